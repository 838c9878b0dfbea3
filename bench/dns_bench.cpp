// A lookups per second against a local dnsmasq (started here on 127.0.0.1):
// uncached (every query goes to the server) and cached (every query found
// in the answer cache), from 1 and 16 threads, with 128 and 4,096 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dns.h"
#include "testsupport/dnspeer.h"

namespace {

// Started at first use, stopped when the program ends.
testsupport::DnsPeer& Zone() {
  static testsupport::DnsPeer zone;
  static const bool started = [] {
    if (!zone.StartTestZone()) {
      std::fprintf(stderr, "dnsmasq: %s\n", zone.error().c_str());
      std::exit(1);
    }
    return true;
  }();
  (void)started;
  return zone;
}

std::string Name(int64_t i) { return "n" + std::to_string(i) + ".wild.test"; }

void BM_UncachedA(benchmark::State& state) {
  if (state.thread_index() == 0) core::ConfigureDNSResolver(Zone().server(), 2, 2, false, 128);
  int64_t i = state.thread_index() * 10000000;
  int64_t failed = 0;
  for (auto _ : state) {
    auto q = core::NewSharedQuery();
    failed += !q->QueryA(Name(i++));
  }
  state.SetItemsProcessed(state.iterations());
  // Datagrams the busy server dropped (each costs a time-out).
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_UncachedA)->Threads(1)->Threads(16)->UseRealTime();

void BM_CachedA(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    core::ConfigureDNSResolver(Zone().server(), 5, 1, true, entries);
    for (int i = 0; i < entries; ++i) core::NewSharedQuery()->QueryA(Name(i));
  }
  int64_t i = state.thread_index() * 7919;
  for (auto _ : state) {
    auto q = core::NewSharedQuery();
    if (!q->QueryA(Name(i++ % entries))) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedA)->Arg(128)->Arg(4096)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
