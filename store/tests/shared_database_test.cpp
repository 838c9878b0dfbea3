// Two servers, each a process with its own installation folder, keep their
// accounts in one PostgreSQL database and work on them at the same time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "testsupport/installation.h"
#include "testsupport/pgdatabase.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
using platform::Record;

constexpr int kAccounts = 24;

Record Account(const std::string& alias) {
  Record r(store::kUserRecordSize);
  r.SetText(uo::kAliasList, 255, alias);
  r.SetText(uo::kMailboxName, 127, alias);
  r.SetText(uo::kPassword, 127, "pw-" + alias);
  return r;
}

std::string Name(const char* prefix, int server, int i) {
  return prefix + std::to_string(server) + "_" + std::to_string(i);
}

// Rendezvous of the two servers with the test: each says it finished a
// step and waits until the test lets both go on.
struct Barrier {
  int done[2];
  int go[2];
  void Open() {
    if (pipe(done) != 0 || pipe(go) != 0) std::abort();
  }
  void Arrive() const {
    char c = 1;
    if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(90);
  }
};

// One server's whole run; answers the number of faults it saw (each
// described on stderr).
int Server(int me, const std::string& connection, const Barrier& sync) {
  int faults = 0;
  auto fault = [&](const std::string& what) {
    std::fprintf(stderr, "server %d: %s\n", me, what.c_str());
    ++faults;
  };
  const int other = 1 - me;
  core::ResetLibraryState();
  testsupport::TempDir dir;
  testsupport::UseStoreInstallation(dir);
  testsupport::UseDatabaseConnection(dir, connection);
  if (::testing::Test::HasFailure()) return 100;
  // Both installations list the same domains; server 0 registers them in
  // the database.
  for (const char* d : {"shared.test", "s0.test", "s1.test"}) {
    if (me == 0 && !store::RegisterNewDomain(d, "")) fault(std::string("register ") + d);
    if (!store::AppendDomainName(d, 1)) fault(std::string("list ") + d);
    std::filesystem::create_directories(dir.file(std::string("config/") + d));
  }
  store::InitAccountCache();
  sync.Arrive();

  auto login = [&](const std::string& alias, const std::string& domain) {
    Record found(store::kUserRecordSize);
    std::string foundDomain;
    return store::AuthenticateLogin(store::kAuthPlain, alias + "@" + domain, "pw-" + alias, "",
                                    found, foundDomain, "", true, true, false) &&
           foundDomain == domain && found.Text(uo::kMailboxName, 127) == alias;
  };
  auto find = [&](const std::string& alias, const std::string& domain, Record& r) {
    return store::FindAccount(alias + "@" + domain, r, false);
  };

  // 1. Both add to the shared domain and to their own at once, and log in
  //    with what they added.
  for (int i = 0; i < kAccounts; ++i) {
    for (const std::string& domain : {std::string("shared.test"), "s" + std::to_string(me) + ".test"}) {
      Record r = Account(Name("k", me, i));
      int32_t index = -1;
      if (!store::WriteAccount(domain, r, index, "test")) fault("add " + Name("k", me, i) + " to " + domain);
    }
    if (!login(Name("k", me, i), "shared.test")) fault("login " + Name("k", me, i));
  }
  sync.Arrive();

  // 2. Each sees every account of the other; each renames and deletes in
  //    its own domain while logging in to the other's accounts.
  Record r(store::kUserRecordSize);
  for (int i = 0; i < kAccounts; ++i) {
    if (!find(Name("k", other, i), "shared.test", r)) fault("missing shared " + Name("k", other, i));
    if (!find(Name("k", other, i), "s" + std::to_string(other) + ".test", r))
      fault("missing own of other " + Name("k", other, i));
  }
  const std::string mine = "s" + std::to_string(me) + ".test";
  for (int i = 0; i < kAccounts; ++i) {
    const int32_t index = store::FindAccountIndex(mine, Name("k", me, i));
    if (index < 0) {
      fault("index of " + Name("k", me, i));
      continue;
    }
    if (i % 3 == 0) {
      if (!store::DeleteAccountRecord(mine, index, "test")) fault("delete " + Name("k", me, i));
    } else {
      Record renamed = Account(Name("r", me, i));
      int32_t at = index;
      if (!store::WriteAccount(mine, renamed, at, "test")) fault("rename " + Name("k", me, i));
    }
    if (!login(Name("k", other, i), "shared.test")) fault("login other " + Name("k", other, i));
  }
  sync.Arrive();

  // 3. The other's renames and deletes, whole. (Looked up in the database
  //    itself: a lookup through the store's account cache may answer from
  //    a copy for its expiry time, as it should in database mode.)
  const std::string theirs = "s" + std::to_string(other) + ".test";
  for (int i = 0; i < kAccounts; ++i) {
    const bool deleted = i % 3 == 0;
    if (store::FindAccountIndex(theirs, Name("k", other, i)) >= 0)
      fault("old name still there " + Name("k", other, i));
    const int32_t index = store::FindAccountIndex(theirs, Name("r", other, i));
    if ((index >= 0) == deleted) fault("renamed " + Name("r", other, i));
    if (!deleted && (store::ReadAccountRecord(theirs, r, index) <= index ||
                     r.Text(uo::kMailboxName, 127) != Name("r", other, i) ||
                     r.Text(uo::kPassword, 127) != "pw-" + Name("r", other, i) ||
                     !login(Name("r", other, i), theirs)))
      fault("record of " + Name("r", other, i));
  }
  if (store::ReadAccountRecordReal(theirs, r, -1) != kAccounts - (kAccounts + 2) / 3)
    fault("count of " + theirs);
  if (store::ReadAccountRecordReal("shared.test", r, -1) != 2 * kAccounts) fault("count of shared");
  return faults;
}

TEST(SharedDatabase, TwoServersAddRenameDeleteAndLogInAtOnceLosingNothing) {
  std::string connection;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(connection));
  Barrier sync[2];
  pid_t pids[2];
  for (int k = 0; k < 2; ++k) {
    sync[k].Open();
    pids[k] = fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) {
      close(sync[k].go[1]);  // the test's end: its close ends a wait
      close(sync[k].done[0]);
      if (k == 1) {
        for (int fd : {sync[0].done[0], sync[0].done[1], sync[0].go[0], sync[0].go[1]}) close(fd);
      }
      _exit(std::min(Server(k, connection, sync[k]), 99));
    }
  }
  // Three steps, each begun by both servers together.
  for (int step = 0; step < 3; ++step) {
    char c;
    for (auto& s : sync) ASSERT_EQ(read(s.done[0], &c, 1), 1) << "a server ended early";
    for (auto& s : sync) ASSERT_EQ(write(s.go[1], &c, 1), 1);
  }
  for (int k = 0; k < 2; ++k) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
    ASSERT_TRUE(WIFEXITED(status)) << "server " << k;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "server " << k << " saw faults (see its lines above)";
  }
}

}  // namespace
