// The account store on a domain of 100,000 accounts (a users.cfg of about
// 285 MB): warm lookups by alias and by address, an unknown address on an
// unchanged file, and adding 10,000 accounts the way AddUser does (alias
// check, login check, append).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/records.h"
#include "core/state.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

constexpr int kAccounts = 100000;

platform::Record User(const std::string& alias) { return benchsupport::BenchUser(alias); }

// A fresh installation folder with the domains bench.test (100,000
// accounts) and grow.test (empty); removed at exit.
class Installation {
 public:
  Installation() {
    fs::create_directories(Win() + "config/bench.test");
    fs::create_directories(Win() + "config/grow.test");
    fs::create_directories(Win() + "mail");
    Reset();
    benchsupport::WriteUsersFile(Win() + "config\\bench.test\\users.cfg", kAccounts,
                                 [](int i) { return User("user" + std::to_string(i)); });
  }
  ~Installation() { core::ResetLibraryState(); }
  std::string Win() const { return folder_.path(); }
  void Reset() {
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(Win());
    store::SetConfigInt(store::setting::kAccountCacheSize, 1000);
    store::AppendDomainName("bench.test", 1);
    store::AppendDomainName("grow.test", 1);
    store::InitAccountCache();
  }

 private:
  benchsupport::TempFolder folder_{"ma-accounts-bench"};
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_GetUserIndexWarm(benchmark::State& state) {
  Inst();
  store::FindAccountIndex("bench.test", "user1");  // builds the index once
  int i = 0;
  for (auto _ : state) {
    const std::string alias = "user" + std::to_string((i++ * 7919) % kAccounts);
    benchmark::DoNotOptimize(store::FindAccountIndex("bench.test", alias));
  }
}
BENCHMARK(BM_GetUserIndexWarm)->Unit(benchmark::kMicrosecond);

void BM_FindAccountWarm(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  store::FindAccount("user99999@bench.test", r, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FindAccount("user99999@bench.test", r, true));
  }
}
BENCHMARK(BM_FindAccountWarm)->Unit(benchmark::kMicrosecond);

void BM_FindAccountWarmManyAddresses(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  store::FindAccountIndex("bench.test", "user1");
  int i = 0;
  for (auto _ : state) {
    const std::string address = "user" + std::to_string((i++ * 104729) % kAccounts) + "@bench.test";
    benchmark::DoNotOptimize(store::FindAccount(address, r, true));
  }
}
BENCHMARK(BM_FindAccountWarmManyAddresses)->Unit(benchmark::kMicrosecond);

void BM_UnknownAddressUnchangedFile(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  store::FindAccountIndex("bench.test", "user1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FindAccount("nobody@bench.test", r, true));
  }
}
BENCHMARK(BM_UnknownAddressUnchangedFile)->Unit(benchmark::kMicrosecond);

// Adding n accounts to a domain that already holds n: the time per account
// must stay flat as n grows (not quadratic).
void BM_AddAccounts(benchmark::State& state) {
  Inst();
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::DeleteFile(Inst().Win() + "config/grow.test/users.cfg");
    for (int i = 0; i < n; ++i) {
      int32_t index = -1;
      store::WriteAccount("grow.test", User("pre" + std::to_string(i)), index, "");
    }
    ++round;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      const std::string alias = "add" + std::to_string(round) + "x" + std::to_string(i);
      platform::Record r = User(alias);
      if (!store::CheckNewAlias("grow.test", r.Text(uo::kAliasList, 255)))
        state.SkipWithError("alias taken");
      if (store::CheckForMailbox(alias, "pw-" + alias, r.Text(uo::kAliasList, 255), "grow.test"))
        state.SkipWithError("login ambiguous");
      int32_t index = -1;
      if (!store::WriteAccount("grow.test", r, index, "")) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddAccounts)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The share of the cross-process lock in adding accounts: the lock of
// users.cfg taken and released as often as BM_AddAccounts/10000 takes it.
void BM_UsersFileLock(benchmark::State& state) {
  Inst();
  const int n = static_cast<int>(state.range(0));
  const std::string path = store::UsersFilePath("grow.test");
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      platform::FileLock lock(path, platform::LockMode::Exclusive);
      benchmark::DoNotOptimize(lock.held());
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UsersFileLock)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
