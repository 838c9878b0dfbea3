// Configuration settings by number from 1 and 8 threads, and the Init path
// that finds settings.cfg unchanged.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "api/frame.h"
#include "api/settings.h"
#include "api/wiring.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "store/sample_installation.h"
#include "store/setting_numbers.h"
#include <stdlib.h>

#include <string>

#include "platform/fs.h"

namespace {

// The folder is prepared by StartSampleApi before InitImpl reads it. Members are initialised in
// declaration order, so temp must stay above folder, which takes its path, and both exist before
// the constructor body runs.
struct Installation {
  Installation() {
    benchsupport::StartSampleApi(folder);
    api::InitImpl(folder.c_str());
  }
  benchsupport::TempFolder temp{"ma-bench"};
  const std::string folder = temp.path();
};

// The static is built once, on the first call, even when eight threads arrive together. Benchmarks
// call this ahead of their loops to keep the setup out of the timing.
Installation& Shared() {
  static Installation inst;
  return inst;
}

void BM_GetConfigSetting(benchmark::State& state) {
  Shared();
  uint32_t v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::GetConfigSettingImpl(store::setting::kSmtpPort, &v, 4));
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the 8-thread rate count all threads' calls against wall time, not CPU time.
BENCHMARK(BM_GetConfigSetting)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetConfigText(benchmark::State& state) {
  Shared();
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::GetConfigSettingImpl(store::setting::kReportSenderMailbox, buf, sizeof buf));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetConfigText)->Threads(1)->Threads(8)->UseRealTime();

void BM_SetConfigSetting(benchmark::State& state) {
  Shared();
  uint32_t v = 2525;
  for (auto _ : state) {
    // Length 2 passes only the first two bytes of v; on a little-endian machine these hold 2525
    // (0x09DD) whole.
    benchmark::DoNotOptimize(api::SetConfigSettingImpl(store::setting::kSmtpPort, &v, 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetConfigSetting)->Threads(1)->Threads(8)->UseRealTime();

void BM_InitUnchanged(benchmark::State& state) {
  Installation& inst = Shared();
  std::string folder = inst.folder;
  for (auto _ : state) {
    // The constructor of Installation has already run InitImpl on this folder, so every timed call
    // is a repeat.
    benchmark::DoNotOptimize(api::InitImpl(folder.c_str()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InitUnchanged);

}  // namespace
