// One caller's writes through the flat functions on the sample
// installation, files storage: adding accounts, deleting them, saving an
// account, saving the configuration and saving a domain record. What the
// locks that other processes see cost a single caller shows when this
// program is built and run at two versions side by side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/accounts.h"
#include "api/domains.h"
#include "api/frame.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/record.h"
#include "store/accounts.h"

namespace {

namespace uo = store::useroff;
constexpr int32_t kSize = 2848;

class Installation {
 public:
  Installation() {
    benchsupport::StartSampleApi(folder_.path());
    api::InitImpl(folder_.path().c_str());
  }
  ~Installation() { core::ResetLibraryState(); }

 private:
  benchsupport::TempFolder folder_{"ma-writers-bench"};
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

int32_t AddAlias(const char* domain, const std::string& alias) {
  platform::Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, store::kMailingList);
  r.SetText(uo::kAliasList, 255, alias);
  return api::AddUserImpl(domain, r.data(), kSize);
}

int Round() {
  static int round = 0;
  return round++;
}

std::string NewDomain() {
  const std::string name = "w" + std::to_string(Round()) + ".test";
  std::vector<char> record(1169, 0);
  api::AddDomainImpl(name.c_str(), record.data(), 1169);
  return name;
}

// Adding state.range(0) accounts to an empty domain (alias check, append).
void BM_AddUser(benchmark::State& state) {
  Inst();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string domain = NewDomain();
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i)
      if (AddAlias(domain.c_str(), "a" + std::to_string(i)) < 0) state.SkipWithError("add");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddUser)->Arg(1000)->Unit(benchmark::kMillisecond);

// Deleting every account of a domain of state.range(0), first one first.
void BM_DeleteUser(benchmark::State& state) {
  Inst();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string domain = NewDomain();
    for (int i = 0; i < state.range(0); ++i) AddAlias(domain.c_str(), "d" + std::to_string(i));
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i)
      if (api::DeleteUserImpl(domain.c_str(), 0) != 0) state.SkipWithError("delete");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeleteUser)->Arg(300)->Unit(benchmark::kMillisecond);

// Saving one account of a domain of 300 over and over.
void BM_SaveUser(benchmark::State& state) {
  Inst();
  static const std::string domain = [] {
    const std::string d = NewDomain();
    for (int i = 0; i < 300; ++i) AddAlias(d.c_str(), "s" + std::to_string(i));
    return d;
  }();
  platform::Record r(store::kUserRecordSize);
  api::LoadUserImpl(domain.c_str(), 150, r.data(), kSize);
  int n = 0;
  for (auto _ : state) {
    r.SetText(uo::kNameAndComment, 254, "c" + std::to_string(n++));
    if (api::SaveUserImpl(domain.c_str(), 150, r.data(), kSize) != 0) state.SkipWithError("save");
  }
}
BENCHMARK(BM_SaveUser)->Unit(benchmark::kMicrosecond);

// Saving the configuration (settings.cfg and domains.cfg) after a change.
void BM_SaveConfig(benchmark::State& state) {
  Inst();
  bool written = false;
  for (auto _ : state) {
    api::SaveConfigImpl(&written);
    if (!written) state.SkipWithError("save");
  }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

// Saving a domain record.
void BM_SaveDomain(benchmark::State& state) {
  Inst();
  static const std::string domain = NewDomain();
  const int32_t index = api::GetDomainIndexImpl(domain.c_str());
  std::vector<char> record(1169, 0);
  api::LoadDomainImpl(index, record.data(), 1169);
  for (auto _ : state)
    if (api::SaveDomainImpl(index, record.data(), 1169) != 0) state.SkipWithError("save");
}
BENCHMARK(BM_SaveDomain)->Unit(benchmark::kMicrosecond);

}  // namespace
