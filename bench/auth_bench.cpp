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

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

constexpr int kAccounts = 10000;

platform::Record User(const std::string& alias) {
  platform::Record r(store::kUserRecordSize);
  r.SetText(uo::kAliasList, 255, alias + ";" + alias + ".alt");
  r.SetText(uo::kMailboxName, 127, alias);
  r.SetText(uo::kPassword, 127, "pw-" + alias);
  r.SetU8(uo::kMailboxType, 1);
  r.SetText(uo::kMailboxPath, 127, "bench.test\\" + alias + "\\");
  return r;
}

// A fresh installation with the domain bench.test and its 10,000 accounts;
// removed at exit.
class Installation {
 public:
  Installation() {
    char tmpl[] = "/tmp/ma-auth-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/config/bench.test");
    fs::create_directories(root_ + "/mail");
    core::ResetLibraryState();
    platform::SetSleeper([](uint32_t) {});
    store::SetFolders(Win(), Win() + "config/");
    auto& folders = store::GetFolderSettings();
    folders.installFolder = Win();
    folders.configFolder = Win() + "config/";
    folders.mailFolder = Win() + "mail/";
    folders.primaryDomainName = [] { return store::GetDomainNameByIndex(0); };
    folders.isLocalDomain = [](const std::string& n) { return store::IsLocalDomain(n); };
    store::SetConfigText(23, Win() + "mail/");
    store::WriteConfigRecord(
        [](platform::RecordView r) { r.SetI32(store::cfgoff::kDomainCount, 0); });
    store::AppendDomainName("bench.test", 1);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(kAccounts) * store::kUserRecordSize);
    for (int i = 0; i < kAccounts; ++i) {
      platform::Record r = User("user" + std::to_string(i));
      core::ScrambleBuffer(r.data(), static_cast<int>(r.size()), 0);
      bytes += r.ToBytes();
    }
    platform::WriteFileAtomic(Win() + "config\\bench.test\\users.cfg", bytes);
    store::InitAccountCache();
  }
  ~Installation() {
    core::ResetLibraryState();
    platform::ResetSleeper();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Win() const { return root_ + "/"; }

 private:
  std::string root_;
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
