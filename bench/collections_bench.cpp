// Expiring keyed collection at 100,000 keys: adding (with the sweep each add
// runs), looking up, and expiry of entries as the clock moves on.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/collections.h"
#include "platform/datetime.h"

namespace {

constexpr int kKeys = 100000;
constexpr double kStart = 1772366400.0;  // 2026-03-01 12:00:00 UTC

int32_t PackedNow() { return static_cast<int32_t>(platform::DateTimeToDosStamp(platform::Now())); }

std::vector<std::string> MakeKeys(int n, const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i) + "@example.org");
  return keys;
}

// A full collection: every add first evicts the oldest entry.
void BM_AddAtCountLimit(benchmark::State& state) {
  platform::SetFixedUnixTime(kStart);
  core::TExpireHashObjectCollection col;
  col.SetMaxCount(kKeys);
  col.SetExpireTime(15);
  const auto keys = MakeKeys(kKeys, "user");
  for (const auto& k : keys) col.Add(k, new core::TExpireObject(PackedNow()));
  const auto fresh = MakeKeys(kKeys, "new");
  size_t i = 0;
  for (auto _ : state) {
    col.Add(fresh[i % fresh.size()] + std::to_string(i / fresh.size()),
            new core::TExpireObject(PackedNow()));
    ++i;
  }
  state.counters["entries"] = col.Count();
  col.ClearAndFree();
  platform::ResetClock();
}
BENCHMARK(BM_AddAtCountLimit);

// Adds that replace the object of a key already held (no count limit).
void BM_AddExistingKey(benchmark::State& state) {
  platform::SetFixedUnixTime(kStart);
  core::TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  const auto keys = MakeKeys(kKeys, "user");
  for (const auto& k : keys) col.Add(k, new core::TExpireObject(PackedNow()));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& k = keys[(i * 7919) % keys.size()];
    core::TObject* old = col.Get(k);
    auto* fresh = new core::TExpireObject(PackedNow());
    if (!col.Add(k, fresh)) delete old;
    ++i;
  }
  col.ClearAndFree();
  platform::ResetClock();
}
BENCHMARK(BM_AddExistingKey);

void BM_Lookup(benchmark::State& state) {
  platform::SetFixedUnixTime(kStart);
  core::TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  const auto keys = MakeKeys(kKeys, "user");
  for (const auto& k : keys) col.Add(k, new core::TExpireObject(PackedNow()));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(col.Get(keys[(i * 7919) % keys.size()]));
    ++i;
  }
  col.ClearAndFree();
  platform::ResetClock();
}
BENCHMARK(BM_Lookup);

// Steady state of expiry: 100,000 entries over the 30-second window; each
// add moves the clock on so that as many entries expire as are added.
void BM_AddWithExpiry(benchmark::State& state) {
  double clock = kStart;
  platform::SetFixedUnixTime(clock);
  core::TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  const double step = 30.0 / kKeys;  // seconds per add
  const auto keys = MakeKeys(kKeys, "user");
  size_t i = 0;
  for (; i < static_cast<size_t>(kKeys); ++i) {
    clock += step;
    platform::SetFixedUnixTime(clock);
    col.Add(keys[i] + "#", new core::TExpireObject(PackedNow()));
  }
  for (auto _ : state) {
    clock += step;
    platform::SetFixedUnixTime(clock);
    col.Add(keys[i % keys.size()] + std::to_string(i / keys.size()), new core::TExpireObject(PackedNow()));
    ++i;
  }
  state.counters["entries"] = col.Count();
  col.ClearAndFree();
  platform::ResetClock();
}
BENCHMARK(BM_AddWithExpiry);

}  // namespace
