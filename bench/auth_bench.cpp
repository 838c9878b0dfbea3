// Logins per second from 1 and 8 threads against a domain of 10,000
// accounts in file storage (a users.cfg of about 28 MB), with the correct
// password and with a wrong one. The 3-second delay of a refused login is
// replaced by a sleeper that returns at once; the failure lock-out is off,
// so a wrong password writes nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/records.h"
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

constexpr int kAccounts = 10000;

platform::Record User(const std::string& alias) {
  platform::Record r = benchsupport::BenchUser(alias);
  r.SetU8(uo::kMailboxType, 1);
  return r;
}

// A fresh installation with the domain bench.test and its 10,000 accounts;
// removed at exit.
class Installation {
 public:
  Installation() {
    fs::create_directories(Win() + "config/bench.test");
    fs::create_directories(Win() + "mail");
    core::ResetLibraryState();
    platform::SetSleeper([](uint32_t) {});
    benchsupport::UseStoreFolders(Win());
    store::SetConfigText(store::setting::kMailFolder, Win() + "mail/");
    store::WriteConfigRecord(
        [](platform::RecordView r) { r.SetI32(store::cfgoff::kDomainCount, 0); });
    store::AppendDomainName("bench.test", 1);
    benchsupport::WriteUsersFile(Win() + "config\\bench.test\\users.cfg", kAccounts,
                                 [](int i) { return User("user" + std::to_string(i)); });
    store::InitAccountCache();
  }
  ~Installation() {
    core::ResetLibraryState();
    platform::ResetSleeper();
  }
  std::string Win() const { return folder_.path(); }

 private:
  benchsupport::TempFolder folder_{"ma-auth-bench"};
};

Installation& Shared() {
  static Installation inst;
  return inst;
}

std::atomic<uint32_t> next{0};

// Each iteration logs in a different account, spread over the whole file.
void Login(benchmark::State& state, bool correct) {
  Shared();
  platform::Record record(store::kUserRecordSize);
  std::string domain;
  int64_t accepted = 0;
  for (auto _ : state) {
    const uint32_t n = (next.fetch_add(7919) % kAccounts);
    const std::string user = "user" + std::to_string(n);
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

}  // namespace
