// Logins in file storage. The 3-second delay of a refused login is replaced
// by a sleeper that returns at once; the failure lock-out is off, so a wrong
// password writes nothing.
//
// - Logins by mailbox name from 1 and 8 threads against the 10,000
//   accounts of n10000.test, right and wrong passwords.
// - Logins by address (full-address logins on) among 1,000 / 10,000 /
//   100,000 accounts of one domain, right and wrong password, with the
//   account cache off (nothing cached, nothing stored), with the cache
//   holding 50,000 accounts of another domain (the accounts logged in are
//   cached as they come), and with those and every account of the domain
//   cached before the timing. The cost must not grow with the number of
//   accounts, and stay within a few times the warm FindAccount measured in
//   the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

constexpr int kSettingFullAddressLogins = store::setting::kLoginWithFullAddress;
constexpr int kSettingCacheOff = store::setting::kCachesOff;
constexpr int kSettingCacheCapacity = store::setting::kAccountCacheSize;
constexpr int kCacheFill = 50000;

platform::Record User(const std::string& alias) {
  platform::Record r = benchsupport::BenchUser(alias);
  r.SetU8(uo::kMailboxType, 1);
  return r;
}

// Account names of a domain of n accounts: "n<n>-<i>" in domain n<n>.test.
std::string Domain(int n) { return "n" + std::to_string(n) + ".test"; }
std::string Alias(int n, int i) { return "n" + std::to_string(n) + "-" + std::to_string(i); }

// A fresh installation with the domains n1000.test, n10000.test,
// n100000.test and n50000.test (the accounts that fill the cache); removed
// at exit.
class Installation {
 public:
  Installation() {
    fs::create_directories(Win() + "mail");
    core::ResetLibraryState();
    platform::SetSleeper([](uint32_t) {});
    benchsupport::UseStoreFolders(Win());
    store::SetConfigText(store::setting::kMailFolder, Win() + "mail/");
    store::SetConfigInt(kSettingCacheCapacity, 1000);
    store::WriteConfigRecord(
        [](platform::RecordView r) { r.SetI32(store::cfgoff::kDomainCount, 0); });
    for (int n : {1000, 10000, 100000, kCacheFill}) {
      fs::create_directories(Win() + "config/" + Domain(n));
      store::AppendDomainName(Domain(n), 1);
      benchsupport::WriteUsersFile(Win() + "config/" + Domain(n) + "/users.cfg", n,
                                   [n](int i) { return User(Alias(n, i)); });
      store::FindAccountIndex(Domain(n), Alias(n, 0));  // the index, built once
    }
    store::InitAccountCache();
    // The login's cache step, as the deliverable wires it.
    store::GetAuthHooks().walkAccountCache = [](const store::CacheLoginKey& login,
                                                const store::AuthHooks::CacheVisitor& visit) {
      store::WalkAccountCacheFor(login, visit);
    };
  }
  ~Installation() {
    core::ResetLibraryState();
    platform::ResetSleeper();
  }
  std::string Win() const { return folder_.path(); }
  // Caches the 50,000 accounts of n50000.test (once).
  void FillCache() {
    if (filled_) return;
    filled_ = true;
    platform::Record r(store::kUserRecordSize);
    for (int i = 0; i < kCacheFill; ++i)
      store::FindAccount(Alias(kCacheFill, i) + "@" + Domain(kCacheFill), r, true);
  }

 private:
  benchsupport::TempFolder folder_{"ma-auth-bench"};
  bool filled_ = false;
};

Installation& Shared() {
  static Installation inst;
  return inst;
}

std::atomic<uint32_t> next{0};

// Each iteration logs in a different account of n10000.test by mailbox
// name, spread over the whole file.
void Login(benchmark::State& state, bool correct) {
  Shared();
  if (state.thread_index() == 0) {
    store::SetConfigInt(kSettingFullAddressLogins, 0);
    store::SetConfigInt(kSettingCacheOff, 0);
  }
  platform::Record record(store::kUserRecordSize);
  std::string domain;
  int64_t accepted = 0;
  for (auto _ : state) {
    const uint32_t n = (next.fetch_add(7919) % 10000);
    const std::string user = Alias(10000, static_cast<int>(n));
    const std::string password = correct ? "pw-" + user : "wrong";
    accepted += store::AuthenticateLogin(store::kAuthPlain, user, password, "", record, domain,
                                         "10.0.0.1", false, false, true);
  }
  if (accepted != (correct ? state.iterations() : 0)) state.SkipWithError("unexpected answer");
  state.SetItemsProcessed(state.iterations());
}

void BM_LoginCorrectPassword(benchmark::State& state) { Login(state, true); }
void BM_LoginWrongPassword(benchmark::State& state) { Login(state, false); }

BENCHMARK(BM_LoginCorrectPassword)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoginWrongPassword)->Threads(1)->Threads(8)->UseRealTime();

// Args: accounts in the domain, right password (1/0), cache (0 off; 1
// holding the 50,000 accounts of n50000.test, the domain's accounts are
// cached as they log in; 2 the same with every account of the domain
// logged in once before the timing).
void BM_LoginByAddress(benchmark::State& state) {
  Installation& inst = Shared();
  const int n = static_cast<int>(state.range(0));
  const bool correct = state.range(1) != 0;
  const int cache = static_cast<int>(state.range(2));
  store::SetConfigInt(kSettingFullAddressLogins, 1);
  store::SetConfigInt(kSettingCacheOff, cache != 0 ? 0 : 1);
  if (cache != 0) inst.FillCache();
  platform::Record record(store::kUserRecordSize);
  std::string domain;
  if (cache == 2) {
    for (int k = 0; k < n; ++k) {
      const std::string user = Alias(n, k);
      store::AuthenticateLogin(store::kAuthPlain, user + "@" + Domain(n), "pw-" + user, "", record,
                               domain, "10.0.0.1", false, false, true);
    }
  }
  int64_t accepted = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string user = Alias(n, static_cast<int>((i++ * 7919) % static_cast<uint64_t>(n)));
    const std::string password = correct ? "pw-" + user : "wrong";
    accepted += store::AuthenticateLogin(store::kAuthPlain, user + "@" + Domain(n), password, "",
                                         record, domain, "10.0.0.1", false, false, true);
  }
  store::SetConfigInt(kSettingFullAddressLogins, 0);
  store::SetConfigInt(kSettingCacheOff, 0);
  if (accepted != (correct ? state.iterations() : 0)) state.SkipWithError("unexpected answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginByAddress)
    ->ArgNames({"accounts", "right", "cache"})
    ->ArgsProduct({{1000, 10000, 100000}, {1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The reference: a warm FindAccount of one address among 100,000.
void BM_FindAccountWarm(benchmark::State& state) {
  Shared();
  platform::Record r(store::kUserRecordSize);
  const std::string address = Alias(100000, 99999) + "@" + Domain(100000);
  store::FindAccount(address, r, true);
  for (auto _ : state) benchmark::DoNotOptimize(store::FindAccount(address, r, true));
}
BENCHMARK(BM_FindAccountWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
