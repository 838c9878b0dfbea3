// Module state access (core::ModuleState<T>) from 1 and 8 threads: every
// global-lock enter and every log line pays it.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/state.h"

namespace {

struct BenchModuleA {
  uint64_t n = 0;
};
struct BenchModuleB {
  uint64_t n = 0;
};

void BM_ModuleState(benchmark::State& state) {
  core::ModuleState<BenchModuleA>();
  core::ModuleState<BenchModuleB>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&core::ModuleState<BenchModuleA>());
    benchmark::DoNotOptimize(&core::ModuleState<BenchModuleB>());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ModuleState)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
