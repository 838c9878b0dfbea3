// The LDAP mirror and the LDAP password check against slapd on loopback:
// accounts mirrored per second (each a connection, a bind and one change:
// new entries added, then the same entries modified) and simple-bind
// logins per second from 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/record.h"
#include "platform/registry.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/ldap.h"
#include "store/setting_numbers.h"
#include "testsupport/slapd.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

// Runs a private slapd and measures account mirroring and password checks against it. Dir() starts
// the server and points the store's settings at it on first use, and the benchmarks share that one
// instance. The two mirror benchmarks are linked by nextAccount: the first adds entries and
// advances it, the second reads it to know which entries it can modify. The login benchmark uses
// its own entry, added when the directory starts.
constexpr const char* kUserDN = "cn=login@bench.test,dc=example,dc=test";
constexpr const char* kUserPassword = "Bench-Login-Pw";

// slapd in a private folder, the installation's slapd.conf naming it and
// the store's settings pointing at it; removed at exit.
class Directory {
 public:
  Directory() {
    const std::string root = folder_.path();
    // Start and Modify report failure as text; an empty string means success.
    const std::string error = slapd_.Start(root + "slapd");
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    fs::create_directories(root + "ldap");
    std::ofstream(root + "ldap/slapd.conf") << slapd_.ConfigText();
    // Set before the registry write below, which records this temporary folder as the
    // installation.
    setenv("MA_REGISTRY_FILE", (root + "registry").c_str(), 1);
    platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                  "InstallDir", root);
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root);
    store::SetConfigInt(store::setting::kLdapPort, slapd_.port());
    store::UpdateFolderSettings([](store::FolderSettings& s) { s.serverAddresses = "127.0.0.1"; });
    // The login entry's cn repeats the one in its DN, and sn is there because inetOrgPerson
    // requires it.
    const std::string added =
        slapd_.Modify(std::string("dn: ") + kUserDN +
                      "\nobjectClass: inetOrgPerson\ncn: login@bench.test\nsn: Login\n"
                      "userPassword: " + kUserPassword + "\n");
    if (!added.empty()) {
      std::fprintf(stderr, "%s\n", added.c_str());
      std::abort();
    }
  }
  ~Directory() {
    slapd_.Stop();
    core::ResetLibraryState();
    unsetenv("MA_REGISTRY_FILE");
  }
  uint16_t port() const { return slapd_.port(); }

 private:
  // Declared before slapd_, so it is destroyed after it.
  benchsupport::TempFolder folder_{"ma-ldap-bench"};
  testsupport::Slapd slapd_;
};

Directory& Dir() {
  static Directory dir;
  return dir;
}

// The number alone fixes aliases and mailbox: 5 gives "user5;user5.alt" and "user5". The same
// number with another name is thus a change to the same account.
platform::Record Account(int i, const std::string& name) {
  platform::Record r(store::kUserRecordSize);
  const std::string alias = "user" + std::to_string(i);
  r.SetText(uo::kAliasList, 255, alias + ";" + alias + ".alt");
  r.SetText(uo::kMailboxName, 127, alias);
  r.SetText(uo::kNameAndComment, 254, name);
  return r;
}

// Never set back, because the library may call a benchmark function several times while finding an
// iteration count, and each add needs an unused number.
std::atomic<int> nextAccount{0};

void BM_MirrorNewAccount(benchmark::State& state) {
  Dir();
  for (auto _ : state) {
    store::SyncAccountToLDAP(Account(nextAccount++, "Bench User"), "bench.test", 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MirrorNewAccount)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MirrorChangedAccount(benchmark::State& state) {
  Dir();
  // Cycles through the accounts added so far: a count of 3 gives 0, 1, 2, 0. When this benchmark
  // runs alone the count is 0, and the fallback divisor 1 avoids a division by zero.
  const int count = nextAccount.load();
  int i = 0;
  for (auto _ : state) {
    store::SyncAccountToLDAP(Account(i++ % (count ? count : 1), "Changed Bench User"),
                             "bench.test", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MirrorChangedAccount)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LdapLogin(benchmark::State& state) {
  const uint16_t port = Dir().port();
  // An untimed trial login, because the loop does not check results and would otherwise time
  // refusals as logins.
  if (!store::LDAPSimpleBind("127.0.0.1", port, kUserDN, kUserPassword)) {
    state.SkipWithError("the directory refused the login");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::LDAPSimpleBind("127.0.0.1", port, kUserDN, kUserPassword));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LdapLogin)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
