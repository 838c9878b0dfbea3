// Several writers of one installation side by side: two processes (each
// with the library loaded on its own, as the services and the
// administration tools run) or two threads of one process, in file storage
// and in the database (SQLite, PostgreSQL). Each row of the table is a pair
// of conflicting writers run many times over; afterwards nothing is
// duplicated, nothing lost, and no held account undid another's change.
// The thread rows are also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/accounts.h"
#include "api/backup.h"
#include "api/domains.h"
#include "api/frame.h"
#include "api/settings.h"
#include "api/tests/forked.h"
#include "api/wiring.h"
#include "core/scramble.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_numbers.h"
#include "store/folders.h"
#include "store/packages.h"
#include "store/sample_installation.h"
#include "store/setting_numbers.h"
#include "testsupport/child.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
using testsupport::Storage;
constexpr int32_t kSize = 2848;
const char* const kDomain = "one.test";

// ---- what the writers and checks call (in the process they run in) ----

int Fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

platform::Record Account(const std::string& alias, uint8_t type) {
  platform::Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, type);
  r.SetText(uo::kAliasList, 255, alias);
  if (type == store::kUserAccount) r.SetText(uo::kPassword, 127, "pw-" + alias);
  return r;
}
int32_t Add(const std::string& alias, uint8_t type = store::kMailingList) {
  platform::Record r = Account(alias, type);
  return api::AddUserImpl(kDomain, r.data(), kSize);
}
int32_t Count() { return api::GetUserCountImpl(kDomain); }
int32_t IndexOf(const std::string& alias) { return api::GetUserIndexImpl(kDomain, alias.c_str()); }
bool Load(int32_t index, platform::Record& r) {
  return api::LoadUserImpl(kDomain, index, r.data(), kSize) == kSize;
}
std::string FirstAliasAt(int32_t index) {
  platform::Record r(store::kUserRecordSize);
  return Load(index, r) ? r.Text(uo::kAliasList, 255) : "<none>";
}
std::string Comment(const platform::Record& r) { return r.Text(uo::kNameAndComment, 254); }
std::string MarkerOf(const platform::Record& r) {
  return store::GetMailboxFolder(r.Text(uo::kMailboxPath, 127)) + "marker.txt";
}
// User accounts whose mailbox folders hold a marker file.
int AddUsersWithMail(const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const int32_t at = Add(prefix + std::to_string(i), store::kUserAccount);
    platform::Record r(store::kUserRecordSize);
    if (at < 0 || !Load(at, r)) return Fault("add " + prefix + std::to_string(i));
    platform::CreateFolders(store::GetMailboxFolder(r.Text(uo::kMailboxPath, 127)));
    if (!platform::WriteFileAtomic(MarkerOf(r), "mail")) return Fault("marker");
  }
  return 0;
}
// Every account has its mailbox folder, and no folder outlived its account.
int EveryAccountKeepsItsMail(int expectedAccounts) {
  int faults = 0;
  const int32_t n = Count();
  if (n != expectedAccounts)
    faults += Fault("count " + std::to_string(n) + ", expected " + std::to_string(expectedAccounts));
  for (int32_t i = 0; i < n; ++i) {
    platform::Record r(store::kUserRecordSize);
    if (!Load(i, r)) faults += Fault("load " + std::to_string(i));
    else if (!platform::PathExists(MarkerOf(r)))
      faults += Fault("account " + r.Text(uo::kAliasList, 255) + " lost its mail");
  }
  return faults;
}

// ---- running a writer in a process of its own ----

using apitest::Spawn;
using apitest::Start;
using apitest::Wait;

enum class Side { Processes, Threads };

struct WriterCase {
  const char* name;
  std::function<int()> setUp;           // once, before the writers
  std::function<int(int side)> writer;  // side 0 and side 1 at once
  std::function<int()> check;           // afterwards
  bool filesOnly = false;  // what it checks lies in files (users.cfg) only
};

int AddSameAliases(int) {
  // Both sides add the same aliases in the same order; some adds are
  // refused, none is doubled.
  for (int i = 0; i < 120; ++i) Add("same" + std::to_string(i));
  return 0;
}
int CheckSameAliases() {
  int faults = 0;
  const int32_t n = Count();
  if (n != 120) faults += Fault("accounts: " + std::to_string(n));
  std::set<std::string> seen;
  for (int32_t i = 0; i < n; ++i)
    if (!seen.insert(FirstAliasAt(i)).second) faults += Fault("twice: " + FirstAliasAt(i));
  return faults;
}

// Side 0 gives account a<i> the alias n<i>, side 1 gives b<i> the same
// one, each by a save of its account: one of the two saves is refused.
constexpr int kTakenAliases = 40;
int AddAccountPairs() {
  for (int i = 0; i < kTakenAliases; ++i)
    if (Add("a" + std::to_string(i), store::kUserAccount) < 0 ||
        Add("b" + std::to_string(i), store::kUserAccount) < 0)
      return Fault("add pair " + std::to_string(i));
  return 0;
}
int SaveTheSameNewAlias(int side) {
  const std::string own = side == 0 ? "a" : "b";
  for (int i = 0; i < kTakenAliases; ++i) {
    const int32_t at = IndexOf(own + std::to_string(i));
    platform::Record r(store::kUserRecordSize);
    if (at < 0 || !Load(at, r)) return Fault("open " + own + std::to_string(i));
    r.SetText(uo::kAliasList, 255, own + std::to_string(i) + ";n" + std::to_string(i));
    api::SaveUserImpl(kDomain, at, r.data(), kSize);  // refused when the other side was first
  }
  return 0;
}
int CheckEachNewAliasHeldOnce() {
  int faults = 0;
  std::vector<int> holders(kTakenAliases, 0);
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string list = FirstAliasAt(i);
    const size_t sep = list.find(";n");
    if (sep != std::string::npos) ++holders[std::stoi(list.substr(sep + 2))];
  }
  for (int i = 0; i < kTakenAliases; ++i)
    if (holders[i] != 1)
      faults += Fault("n" + std::to_string(i) + " held by " + std::to_string(holders[i]));
  return faults + (Count() == 2 * kTakenAliases ? 0 : Fault("accounts: " + std::to_string(Count())));
}

int DeleteAtRandom(int side) {
  std::mt19937 rng(side + 7);
  for (int i = 0; i < 15; ++i) {
    const int32_t n = Count();
    if (n <= 0) return Fault("empty");
    const int32_t at = static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
    // The other side may delete meanwhile: the last position can go away.
    const int32_t rc = api::DeleteUserImpl(kDomain, at);
    if (rc != 0 && at < Count()) return Fault("delete " + std::to_string(at));
    if (rc != 0) --i;
  }
  return 0;
}

// Side 0 holds "keep" (opened before the other side's deletes move it) and
// saves it; side 1 deletes the accounts before it.
int HeldSavesWhileOthersDelete(int side) {
  if (side == 1) {
    for (int i = 0; i < 30; ++i)
      if (api::DeleteUserImpl(kDomain, 0) != 0) return Fault("delete " + std::to_string(i));
    return 0;
  }
  // Opened as an object opens it: found, then read (again when the other
  // side moved it in between).
  int32_t opened = -1;
  platform::Record r(store::kUserRecordSize);
  for (int tries = 0; tries < 100; ++tries) {
    opened = IndexOf("keep");
    if (opened >= 0 && Load(opened, r) && r.Text(uo::kAliasList, 255) == "keep") break;
    opened = -1;
  }
  if (opened < 0) return Fault("open keep");
  for (int i = 0; i < 60; ++i) {
    r.SetText(uo::kNameAndComment, 254, "c" + std::to_string(i));
    if (api::SaveUserHeld(kDomain, opened, r.data(), kSize, "keep") != 0)
      return Fault("save " + std::to_string(i));
  }
  return 0;
}
int CheckHeldSaves() {
  int faults = 0;
  if (Count() != 2) faults += Fault("accounts: " + std::to_string(Count()));
  platform::Record r(store::kUserRecordSize);
  if (!Load(0, r) || r.Text(uo::kAliasList, 255) != "keep" || Comment(r) != "c59")
    faults += Fault("keep: " + r.Text(uo::kAliasList, 255) + " " + Comment(r));
  if (!Load(1, r) || r.Text(uo::kAliasList, 255) != "z" || Comment(r) != "z")
    faults += Fault("z: " + r.Text(uo::kAliasList, 255) + " " + Comment(r));
  return faults;
}

// Side 0 holds h0..h19 (opened first) and deletes them; side 1 deletes the
// accounts before them by position.
int HeldDeletesWhileOthersDelete(int side) {
  if (side == 1) {
    for (int i = 0; i < 30; ++i)
      if (api::DeleteUserImpl(kDomain, 0) != 0) return Fault("delete " + std::to_string(i));
    return 0;
  }
  std::vector<int32_t> opened;
  for (int i = 0; i < 20; ++i) opened.push_back(IndexOf("h" + std::to_string(i)));
  for (int i = 0; i < 20; ++i)
    if (api::DeleteUserHeld(kDomain, opened[i], "h" + std::to_string(i)) != 0)
      return Fault("delete held h" + std::to_string(i));
  return 0;
}

// Each side changes a setting of its own and saves, over and over: a save
// writes only its own change, never the other side's older value.
int SaveOwnSetting(int side) {
  const int number = side == 0 ? store::setting::kReportSenderMailbox
                               : store::setting::kReportSenderName;
  for (int i = 0; i < 30; ++i) {
    const std::string v = std::to_string(side) + "-" + std::to_string(i);
    if (api::SetConfigSettingImpl(number, v.data(), static_cast<int32_t>(v.size())) != 0 ||
        api::SaveConfigImpl() != 0)
      return Fault("save setting " + v);
  }
  return 0;
}
int CheckOwnSettings() {
  int faults = 0;
  for (int side : {0, 1}) {
    const int number = side == 0 ? store::setting::kReportSenderMailbox
                                 : store::setting::kReportSenderName;
    char buf[256] = {0};
    const int32_t n = api::GetConfigSettingImpl(number, buf, sizeof buf);
    const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (got.find(std::to_string(side) + "-29") == std::string::npos)
      faults += Fault("setting of side " + std::to_string(side) + ": " + got);
  }
  return faults;
}

// Each side holds the domain's record (as a domain object does) and saves
// a field of its own, over and over.
int SaveOwnDomainField(int side) {
  const int id = side == 0 ? store::domainprop::kDescription : store::domainprop::kAdminEmail;
  const int32_t index = api::GetDomainIndexImpl(kDomain);
  std::vector<char> record(1169, 0), loaded(1169, 0);
  if (index < 0 || api::LoadDomainImpl(index, record.data(), 1169) < 0) return Fault("open domain");
  loaded = record;
  for (int i = 0; i < 30; ++i) {
    const std::string v = std::to_string(side) + "-" + std::to_string(i);
    if (api::SetDomainSettingImpl(record.data(), 1169, id, v.data(), static_cast<int32_t>(v.size())) < 0 ||
        api::SaveDomainChangesImpl(index, record.data(), loaded.data(), 1169) != 0)
      return Fault("save domain " + v);
    loaded = record;
  }
  return 0;
}
int CheckOwnDomainFields() {
  int faults = 0;
  std::vector<char> record(1169, 0);
  if (api::LoadDomainImpl(api::GetDomainIndexImpl(kDomain), record.data(), 1169) < 0)
    return Fault("load domain");
  for (int side : {0, 1}) {
    const int id = side == 0 ? store::domainprop::kDescription : store::domainprop::kAdminEmail;
    char buf[256] = {0};
    const int32_t n = api::GetDomainSettingImpl(record.data(), 1169, id, buf, sizeof buf);
    const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (got.find(std::to_string(side) + "-29") == std::string::npos)
      faults += Fault("domain field of side " + std::to_string(side) + ": " + got);
  }
  return faults;
}

// Side 0 adds accounts to gone.test while side 1 deletes the domain: once
// deleted, nothing of it is left, and the name added again is empty.
int AddWhileTheDomainGoes(int side) {
  if (side == 1) {
    usleep(20000);
    const int32_t at = api::GetDomainIndexImpl("gone.test");
    return at >= 0 && api::DeleteDomainImpl(at) == 0 ? 0 : Fault("delete domain");
  }
  for (int i = 0; i < 200; ++i) {
    platform::Record r = Account("late" + std::to_string(i), store::kMailingList);
    api::AddUserImpl("gone.test", r.data(), kSize);  // refused once it is gone
  }
  return 0;
}
int CheckNothingOfTheDomainLeft() {
  int faults = 0;
  if (api::GetDomainIndexImpl("gone.test") >= 0) faults += Fault("still listed");
  if (platform::PathExists(store::ConfigFolder() + "gone.test"))
    faults += Fault("its folder came back");
  std::vector<char> domain(1169, 0);
  if (api::AddDomainImpl("gone.test", domain.data(), 1169) != 0) return faults + Fault("add again");
  if (api::GetUserCountImpl("gone.test") != 0)
    faults += Fault("accounts came back: " + std::to_string(api::GetUserCountImpl("gone.test")));
  return faults;
}

// A restore while another process deletes accounts: the restore answered
// 0, so users.cfg is the package's (p0..p9), never a delete's rewrite of
// the users.cfg from before the restore.
std::string Package(int n) { return store::InstallFolder() + "pkg" + std::to_string(n) + ".dat"; }
int RestoreWhileOthersDelete(int side) {
  if (side == 0) return api::RestoreConfigImpl(Package(0).c_str()) == 0 ? 0 : Fault("restore");
  for (int i = 0; i < 30; ++i) {
    // Deleted as held (by its first alias): a position found before the
    // restore names another account after it.
    const int32_t at = IndexOf("q" + std::to_string(i));
    if (at >= 0) api::DeleteUserHeld(kDomain, at, "q" + std::to_string(i));
  }
  return 0;
}
int CheckRestored() {
  int faults = 0;
  if (Count() != 10) faults += Fault("accounts after the restore: " + std::to_string(Count()));
  for (int i = 0; i < 10; ++i)
    if (IndexOf("p" + std::to_string(i)) < 0) faults += Fault("p" + std::to_string(i) + " missing");
  return faults;
}

// Backups while another process adds domains: each package holds a
// settings.cfg and a domains.cfg of one save (the domain count of the one
// is the length of the other).
int BackupWhileOthersAddDomains(int side) {
  if (side == 0) {
    for (int i = 0; i < 15; ++i)
      if (api::BackupConfigImpl(Package(i).c_str()) != 0) return Fault("backup " + std::to_string(i));
    return 0;
  }
  for (int i = 0; i < 30; ++i) {
    std::vector<char> domain(1169, 0);
    if (api::AddDomainImpl(("b" + std::to_string(i) + ".test").c_str(), domain.data(), 1169) != 0)
      return Fault("add domain " + std::to_string(i));
  }
  return 0;
}
int CheckPackagesHoldOneSave() {
  int faults = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string out = store::InstallFolder() + "unpacked" + std::to_string(i) + "\\";
    if (!store::ExtractPackage(Package(i), out, true, "", 0, "")) {
      faults += Fault("unpack " + std::to_string(i));
      continue;
    }
    std::string settings, domains;
    platform::ReadWholeFile(out + "settings.cfg", settings);
    platform::ReadWholeFile(out + "domains.cfg", domains);
    core::ScrambleBuffer(settings.data(), static_cast<int>(settings.size()), 0);
    const platform::RecordView r(reinterpret_cast<uint8_t*>(settings.data()), settings.size());
    const int32_t count = r.I32(store::cfgoff::kDomainCount);
    if (static_cast<size_t>(count) * 96 != domains.size())
      faults += Fault("package " + std::to_string(i) + ": count " + std::to_string(count) +
                      ", list of " + std::to_string(domains.size() / 96));
    for (const std::string& name : {std::string(".settings.cfg.lock"), std::string(".users.cfg.lock")})
      if (platform::PathExists(out + name) || platform::PathExists(out + "one.test\\" + name))
        faults += Fault("package " + std::to_string(i) + " carries " + name);
  }
  return faults;
}

const std::vector<WriterCase>& Cases() {
  static const std::vector<WriterCase> cases = {
      {"AddUserOfTheSameAliases", [] { return 0; }, AddSameAliases, CheckSameAliases},
      {"SavesGivingTwoAccountsTheSameNewAlias", AddAccountPairs, SaveTheSameNewAlias,
       CheckEachNewAliasHeldOnce},
      {"DeleteUserByPositionDeletesThatAccountsMail",
       [] { return AddUsersWithMail("d", 40); }, DeleteAtRandom,
       [] { return EveryAccountKeepsItsMail(10); }},
      {"HeldAccountSavesWhileOthersDelete",
       [] {
         for (int i = 0; i < 30; ++i)
           if (Add("x" + std::to_string(i)) < 0) return 1;
         platform::Record z = Account("z", store::kMailingList);
         z.SetText(uo::kNameAndComment, 254, "z");
         if (Add("keep") < 0 || api::AddUserImpl(kDomain, z.data(), kSize) < 0) return 1;
         return 0;
       },
       HeldSavesWhileOthersDelete, CheckHeldSaves},
      {"HeldAccountDeletesWhileOthersDelete",
       [] {
         for (int i = 0; i < 30; ++i)
           if (Add("x" + std::to_string(i)) < 0) return 1;
         for (int i = 0; i < 20; ++i)
           if (Add("h" + std::to_string(i)) < 0) return 1;
         return AddUsersWithMail("z", 1);
       },
       HeldDeletesWhileOthersDelete,
       [] { return EveryAccountKeepsItsMail(1) + (FirstAliasAt(0) == "z0" ? 0 : Fault("z0 gone")); }},
      {"ConfigurationSavesKeepEachOthersSettings", [] { return 0; }, SaveOwnSetting,
       CheckOwnSettings},
      {"HeldDomainSavesKeepEachOthersFields", [] { return 0; }, SaveOwnDomainField,
       CheckOwnDomainFields},
      {"AddsIntoADomainBeingDeleted",
       [] {
         std::vector<char> domain(1169, 0);
         if (api::AddDomainImpl("gone.test", domain.data(), 1169) != 0) return 1;
         platform::Record r = Account("first", store::kMailingList);
         return api::AddUserImpl("gone.test", r.data(), kSize) < 0 ? 1 : 0;
       },
       AddWhileTheDomainGoes, CheckNothingOfTheDomainLeft},
      {"RestoreWhileAnotherProcessDeletesAccounts",
       [] {
         for (int i = 0; i < 10; ++i)
           if (Add("p" + std::to_string(i)) < 0) return 1;
         if (api::BackupConfigImpl(Package(0).c_str()) != 0) return Fault("backup");
         for (int i = 0; i < 10; ++i)
           if (api::DeleteUserImpl(kDomain, 0) != 0) return 1;
         for (int i = 0; i < 30; ++i)
           if (Add("q" + std::to_string(i)) < 0) return 1;
         return 0;
       },
       RestoreWhileOthersDelete, CheckRestored, /*filesOnly=*/true},
      {"BackupsWhileAnotherProcessAddsDomains", [] { return 0; }, BackupWhileOthersAddDomains,
       CheckPackagesHoldOneSave},
  };
  return cases;
}

struct Param {
  Storage storage;
  Side side;
  size_t row;
};

class SharedWriters : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", (dir.path() + "/run").c_str(), 1);
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    install = dir.winPath();
    std::string connection;
    if (testsupport::InDatabase(GetParam().storage)) {
      ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
      ASSERT_NO_FATAL_FAILURE(testsupport::NewConnectionText(dir, GetParam().storage, connection));
    }
    // The installation is made in a process of its own: this one never
    // loads the database layer, so no writer inherits its connections.
    ASSERT_EQ(Wait(Spawn([&] {
                if (!Start(install)) return Fault("init");
                if (!connection.empty()) {
                  const uint8_t mode = 2;
                  if (api::SetConfigSettingImpl(store::setting::kStorageMode, &mode, 1) != 0 ||
                      api::SetConfigSettingImpl(store::setting::kAccountsDatabaseConnection,
                                                connection.data(),
                                                static_cast<int32_t>(connection.size())) != 0 ||
                      api::SaveConfigImpl() != 0 || !Start(install))
                    return Fault("database storage");
                }
                std::vector<char> domain(1169, 0);
                if (api::AddDomainImpl(kDomain, domain.data(), 1169) != 0) return Fault("domain");
                return 0;
              })),
              0);
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  int InProcess(const std::function<int()>& body) {
    return Wait(Spawn([&] { return Start(install) ? body() : Fault("init"); }));
  }
  testsupport::TempDir dir;
  std::string install;
};

TEST_P(SharedWriters, ConflictingWritersSideBySide) {
  const WriterCase& c = Cases()[GetParam().row];
  ASSERT_EQ(InProcess(c.setUp), 0) << c.name;
  if (GetParam().side == Side::Processes) {
    const pid_t a = Spawn([&] { return Start(install) ? c.writer(0) : Fault("init"); });
    const pid_t b = Spawn([&] { return Start(install) ? c.writer(1) : Fault("init"); });
    EXPECT_EQ(Wait(a), 0) << c.name;
    EXPECT_EQ(Wait(b), 0) << c.name;
  } else {
    EXPECT_EQ(InProcess([&] {
                int rc[2] = {0, 0};
                std::thread t0([&] { rc[0] = c.writer(0); });
                std::thread t1([&] { rc[1] = c.writer(1); });
                t0.join();
                t1.join();
                return rc[0] + rc[1];
              }),
              0)
        << c.name;
  }
  EXPECT_EQ(InProcess(c.check), 0) << c.name;
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (Storage s : {Storage::Files, Storage::Database, Storage::PostgreSQL})
    for (Side side : {Side::Processes, Side::Threads})
      for (size_t row = 0; row < Cases().size(); ++row)
        if (s == Storage::Files || !Cases()[row].filesOnly) out.push_back({s, side, row});
  return out;
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  const char* storage = info.param.storage == Storage::Files      ? "Files"
                        : info.param.storage == Storage::Database ? "SQLite"
                                                                  : "PostgreSQL";
  return std::string(storage) + (info.param.side == Side::Processes ? "TwoProcesses" : "TwoThreads") +
         Cases()[info.param.row].name;
}

INSTANTIATE_TEST_SUITE_P(Writers, SharedWriters, ::testing::ValuesIn(AllParams()), ParamName);

// ---- held accounts whose positions another writer moves ----

// A byte over a pipe: how the holder and the other writer take turns
// (processes and threads alike).
struct Turns {
  int toOther[2] = {-1, -1}, toHolder[2] = {-1, -1};
  Turns() {
    if (pipe(toOther) != 0 || pipe(toHolder) != 0) std::abort();
  }
  ~Turns() {
    for (int fd : {toOther[0], toOther[1], toHolder[0], toHolder[1]}) close(fd);
  }
  // In a process of its own, each side keeps only its ends: when the other
  // side ends, a read meets the end of the pipe instead of waiting.
  void KeepOtherEnds() {
    close(toOther[1]);
    close(toHolder[0]);
    toOther[1] = toHolder[0] = -1;
  }
  void KeepHolderEnds() {
    close(toOther[0]);
    close(toHolder[1]);
    toOther[0] = toHolder[1] = -1;
  }
  static bool Send(int fd, char c) { return write(fd, &c, 1) == 1; }
  static char Receive(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '\0';
  }
};

// The other writer: deletes the account at position 0 (one of x0..) each
// time the holder asks ('d'), and answers when done; 'q' ends it.
int DeleteFirstOnRequest(Turns& turns) {
  for (;;) {
    const char c = Turns::Receive(turns.toOther[0]);
    if (c != 'd') return c == 'q' ? 0 : Fault("turns");
    const int rc = api::DeleteUserImpl(kDomain, 0);
    if (!Turns::Send(turns.toHolder[1], rc == 0 ? 'k' : 'f')) return Fault("turns");
  }
}
int AskForADelete(Turns& turns) {
  return Turns::Send(turns.toOther[1], 'd') && Turns::Receive(turns.toHolder[0]) == 'k'
             ? 0
             : Fault("delete before the held step");
}

// The held accounts (user accounts h0..h9, after x0..x39, then z) as their
// holder opened them: the position and the first alias, never looked up
// again by the holder.
int AddHeldAccounts() {
  for (int i = 0; i < 40; ++i)
    if (Add("x" + std::to_string(i)) < 0) return Fault("add x" + std::to_string(i));
  for (int i = 0; i < 10; ++i)
    if (Add("h" + std::to_string(i), store::kUserAccount) < 0) return Fault("add h" + std::to_string(i));
  return Add("z") < 0 ? Fault("add z") : 0;
}
std::vector<api::HeldAccount> OpenHeldAccounts() {
  std::vector<api::HeldAccount> held;
  for (int i = 0; i < 10; ++i) {
    const std::string alias = "h" + std::to_string(i);
    held.push_back({kDomain, IndexOf(alias), alias});
  }
  return held;
}
// h0..h4 saved with the comment "saved", h5..h9 deleted; z and the x
// accounts nobody deleted are still there.
int CheckHeldSteps(int deletedBefore) {
  int faults = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string alias = "h" + std::to_string(i);
    const int32_t at = IndexOf(alias);
    platform::Record r(store::kUserRecordSize);
    if (i < 5 && (at < 0 || !Load(at, r) || Comment(r) != "saved"))
      faults += Fault(alias + " not saved");
    if (i >= 5 && at >= 0) faults += Fault(alias + " not deleted");
  }
  if (IndexOf("z") < 0) faults += Fault("z gone");
  for (int i = deletedBefore; i < 40; ++i)
    if (IndexOf("x" + std::to_string(i)) < 0) faults += Fault("x" + std::to_string(i) + " gone");
  return faults;
}

// A held save or delete (h0..h4 saved, h5..h9 deleted) at the position the
// holder opened, each after the other writer deleted another account
// before it: the account is found where it is now.
int HeldStepAtAMovedPosition(Turns& turns, int i, int32_t opened) {
  if (AskForADelete(turns) != 0) return 1;
  const std::string alias = "h" + std::to_string(i);
  if (i >= 5) {
    return api::DeleteUserHeld(kDomain, opened, alias) == 0 ? 0 : Fault("delete held " + alias);
  }
  platform::Record r = Account(alias, store::kUserAccount);
  if (!Load(IndexOf(alias), r)) return Fault("load " + alias);
  r.SetText(uo::kNameAndComment, 254, "saved");
  return api::SaveUserHeld(kDomain, opened, r.data(), kSize, alias) == 0 ? 0
                                                                         : Fault("save held " + alias);
}

class HeldAccountWriters : public SharedWriters {
 protected:
  pid_t SpawnDeleter(Turns& turns) {
    return Spawn([&] {
      turns.KeepOtherEnds();
      return Start(install) ? DeleteFirstOnRequest(turns) : Fault("init");
    });
  }
};

// Holder and deleter side by side (two processes or two threads), taking
// turns so that every held step meets a position another writer moved.
TEST_P(HeldAccountWriters, SavesAndDeletesAtPositionsAnotherWriterMoved) {
  ASSERT_EQ(InProcess(AddHeldAccounts), 0);
  Turns turns;
  auto holder = [&] {
    int faults = 0;
    const std::vector<api::HeldAccount> held = OpenHeldAccounts();
    for (int i = 0; i < 10; ++i) faults += HeldStepAtAMovedPosition(turns, i, held[i].index);
    return faults + (Turns::Send(turns.toOther[1], 'q') ? 0 : Fault("turns"));
  };
  if (GetParam().side == Side::Processes) {
    const pid_t other = SpawnDeleter(turns);
    EXPECT_EQ(InProcess([&] {
                turns.KeepHolderEnds();
                return holder();
              }),
              0);
    EXPECT_EQ(Wait(other), 0);
  } else {
    EXPECT_EQ(InProcess([&] {
                int rc = 0;
                std::thread other([&] { rc = DeleteFirstOnRequest(turns); });
                const int faults = holder();
                other.join();
                return faults + rc;
              }),
              0);
  }
  EXPECT_EQ(InProcess([] { return CheckHeldSteps(10); }), 0);
}

// As an automation object holds its account (api::HeldAccount): another
// process deletes an account before it whenever a lookup by alias has found
// a position and users.cfg's lock is free, i.e. wherever a delete could come
// between a look and the step it decides. Every save and delete still acts
// on the held account. (Files only: in a database every lookup is free.
// Two processes only: within one, deletes wait for the object's step.)
class HeldObjectSteps : public HeldAccountWriters {};

TEST_P(HeldObjectSteps, WithADeleteAfterEveryFreeLookup) {
  ASSERT_EQ(InProcess(AddHeldAccounts), 0);
  Turns turns;
  const pid_t other = SpawnDeleter(turns);
  EXPECT_EQ(InProcess([&] {
              turns.KeepHolderEnds();
              std::vector<api::HeldAccount> held = OpenHeldAccounts();
              const std::string users = store::UsersFilePath(kDomain);
              int faults = 0, asked = 0;
              const auto deleteWhereFree = [&](std::string_view, int32_t) {
                if (!testsupport::FileLockFree(users)) return;
                faults += AskForADelete(turns);
                ++asked;
              };
              const api::HeldAccountEntries entries{
                  [](const char* d, int32_t at, const void* b, int32_t n, std::string_view a) {
                    return api::SaveUserHeld(d, at, b, n, a);
                  },
                  [](const char* d, int32_t at, std::string_view a) {
                    return api::DeleteUserHeld(d, at, a);
                  }};
              for (int i = 0; i < 10; ++i) {
                platform::Record r(store::kUserRecordSize);
                if (!Load(IndexOf(held[i].firstAlias), r)) faults += Fault("load");
                r.SetText(uo::kNameAndComment, 254, "saved");
                // Moved since it was opened or last saved.
                faults += AskForADelete(turns);
                ++asked;
                store::AccountHooks().positionFound = deleteWhereFree;
                const int32_t rc = i < 5 ? api::SaveHeldAccount(held[i], r.data(), kSize, entries)
                                         : api::DeleteHeldAccount(held[i], entries);
                store::AccountHooks().positionFound = nullptr;
                if (rc != 0) faults += Fault("held step on h" + std::to_string(i));
              }
              return faults + (Turns::Send(turns.toOther[1], 'q') ? 0 : Fault("turns")) +
                     CheckHeldSteps(asked);
            }),
            0);
  EXPECT_EQ(Wait(other), 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, HeldObjectSteps,
                         ::testing::Values(Param{Storage::Files, Side::Processes, 0}),
                         [](const auto&) { return std::string("FilesTwoProcesses"); });

std::vector<Param> HeldParams() {
  std::vector<Param> out;
  for (Storage s : {Storage::Files, Storage::Database, Storage::PostgreSQL})
    for (Side side : {Side::Processes, Side::Threads}) out.push_back({s, side, 0});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Writers, HeldAccountWriters, ::testing::ValuesIn(HeldParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           // As ParamName, without a row.
                           const std::string row = Cases()[0].name;
                           const std::string name = ParamName(info);
                           return name.substr(0, name.size() - row.size());
                         });

}  // namespace

// ---- an installation moved from files to the database ----
//
// Domains added while the accounts lived in files, then the storage mode
// switched to the database (SQLite, PostgreSQL): the first load in
// database storage takes the file's list into the database, so the
// domains keep taking accounts, stay listed in their order after later
// loads and domain adds, and can be renamed with their bindings.
namespace {

const std::vector<std::string> kOldDomains = {"old1.test", "old2.test", "gone.test"};

std::vector<std::string> DomainNames() {
  std::vector<std::string> out;
  for (int32_t i = 0; i < api::GetDomainCountImpl(); ++i) {
    char buf[256] = {0};
    out.push_back(api::GetDomainNameImpl(i, buf, sizeof buf) >= 0 ? buf : "<none>");
  }
  return out;
}
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}
int32_t AddTo(const std::string& domain, const std::string& alias) {
  platform::Record r = Account(alias, store::kMailingList);
  return api::AddUserImpl(domain.c_str(), r.data(), kSize);
}
std::string BindingOf(const std::string& domain) {
  char buf[256] = {0};
  const int32_t n = api::GetDomainIPImpl(api::GetDomainIndexImpl(domain.c_str()), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Waits (bounded) for a file another process creates when it reached a step.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 30000; ++i) {
    if (platform::PathExists(path)) return true;
    usleep(1000);
  }
  return false;
}

class MovedToTheDatabase : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(apitest::SampleInstallationWithLayer(dir, install));
    ASSERT_NO_FATAL_FAILURE(testsupport::NewConnectionText(dir, GetParam(), connection));
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  int InProcess(const std::function<int()>& body) {
    return Wait(Spawn([&] { return Start(install) ? body() : Fault("init"); }));
  }
  // In file storage: `domains` added (old2.test bound to an address), then
  // the storage mode set to the database, without a load in it.
  int FileDomainsThenTheSwitch(const std::vector<std::string>& domains) {
    return InProcess([&] {
      for (const std::string& d : domains) {
        std::vector<char> record(1169, 0);
        if (api::AddDomainImpl(d.c_str(), record.data(), 1169) != 0) return Fault("add " + d);
      }
      const int32_t bound = api::GetDomainIndexImpl("old2.test");
      if (bound >= 0 && api::SetDomainIPImpl(bound, "10.0.0.7", 8) != 0) return Fault("bind");
      before = DomainNames();
      const uint8_t mode = 2;
      if (api::SetConfigSettingImpl(store::setting::kStorageMode, &mode, 1) != 0 ||
          api::SetConfigSettingImpl(store::setting::kAccountsDatabaseConnection, connection.data(),
                                    static_cast<int32_t>(connection.size())) != 0 ||
          api::SaveConfigImpl() != 0)
        return Fault("switch to the database");
      return platform::WriteFileAtomic(install + "before.txt", Joined(before)) ? 0 : Fault("note");
    });
  }
  std::string ListBefore() {
    std::string text;
    platform::ReadWholeFile(install + "before.txt", text);
    return text;
  }
  testsupport::TempDir dir;
  std::string install, connection;
  std::vector<std::string> before;
};

TEST_P(MovedToTheDatabase, ListedDomainsTakeAccountsAndStayListed) {
  ASSERT_EQ(FileDomainsThenTheSwitch(kOldDomains), 0);
  const std::string listed = ListBefore();
  EXPECT_EQ(InProcess([&] {
              int faults = 0;
              if (Joined(DomainNames()) != listed) faults += Fault("listed: " + Joined(DomainNames()));
              for (const std::string& d : kOldDomains)
                for (int i = 0; i < 3; ++i)
                  if (AddTo(d, "a" + std::to_string(i)) < 0)
                    faults += Fault("add to " + d + " refused");
              if (api::GetUserCountImpl("old1.test") != 3 ||
                  api::GetUserIndexImpl("old1.test", "a2") != 2)
                faults += Fault("accounts of old1.test not listed");
              // A domain record saved and read back through the database.
              const int32_t at = api::GetDomainIndexImpl("old1.test");
              std::vector<char> record(1169, 0);
              const std::string text = "kept";
              if (api::LoadDomainImpl(at, record.data(), 1169) < 0 ||
                  api::SetDomainSettingImpl(record.data(), 1169, store::domainprop::kDescription,
                                            text.data(), 4) < 0 ||
                  api::SaveDomainImpl(at, record.data(), 1169) != 0)
                faults += Fault("save the domain record");
              return faults;
            }),
            0);
  // A later load, a domain added in the database and a rename: every
  // domain keeps its place, its accounts and its binding.
  EXPECT_EQ(InProcess([&] {
              int faults = 0;
              if (Joined(DomainNames()) != listed) faults += Fault("listed again: " + Joined(DomainNames()));
              std::vector<char> record(1169, 0);
              if (api::AddDomainImpl("new.test", record.data(), 1169) != 0) faults += Fault("add new.test");
              if (api::RenameDomainImpl("old2.test", "renamed.test") != 0) faults += Fault("rename");
              return faults;
            }),
            0);
  std::string expected = listed + "new.test ";
  expected.replace(expected.find("old2.test"), 9, "renamed.test");
  EXPECT_EQ(InProcess([&] {
              int faults = 0;
              if (Joined(DomainNames()) != expected) faults += Fault("after the add: " + Joined(DomainNames()));
              for (const std::string& d : {std::string("old1.test"), std::string("renamed.test")})
                if (api::GetUserCountImpl(d.c_str()) != 3)
                  faults += Fault(d + ": " + std::to_string(api::GetUserCountImpl(d.c_str())) + " accounts");
              if (BindingOf("renamed.test") != "10.0.0.7") faults += Fault("binding: " + BindingOf("renamed.test"));
              std::vector<char> record(1169, 0);
              char buf[64] = {0};
              if (api::LoadDomainImpl(api::GetDomainIndexImpl("old1.test"), record.data(), 1169) < 0 ||
                  api::GetDomainSettingImpl(record.data(), 1169, store::domainprop::kDescription, buf,
                                            sizeof buf) < 0 ||
                  std::string(buf) != "kept")
                faults += Fault(std::string("domain record: ") + buf);
              return faults;
            }),
            0);
}

// Two processes start on the moved installation at once (each load may
// take the list over) and add accounts to every old domain.
TEST_P(MovedToTheDatabase, TwoProcessesTakeTheListOverAtOnce) {
  std::vector<std::string> domains;
  for (int i = 0; i < 40; ++i) domains.push_back("m" + std::to_string(i) + ".test");
  ASSERT_EQ(FileDomainsThenTheSwitch(domains), 0);
  const std::string listed = ListBefore();
  auto side = [&](int me) {
    return Spawn([&, me] {
      if (!Start(install)) return Fault("init");
      int faults = 0;
      for (const std::string& d : domains)
        if (AddTo(d, "p" + std::to_string(me)) < 0) faults += Fault("add to " + d + " refused");
      return faults;
    });
  };
  const pid_t a = side(0), b = side(1);
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  EXPECT_EQ(InProcess([&] {
              int faults = 0;
              if (Joined(DomainNames()) != listed) faults += Fault("listed: " + Joined(DomainNames()));
              for (const std::string& d : domains)
                if (api::GetUserCountImpl(d.c_str()) != 2)
                  faults += Fault(d + ": " + std::to_string(api::GetUserCountImpl(d.c_str())) + " accounts");
              return faults;
            }),
            0);
}

// One process adds accounts to gone.test (listed, taken over by its load)
// while another deletes the domain: the adds before the delete went in,
// the delete takes them all, and no account outlives it.
TEST_P(MovedToTheDatabase, AddsWhileAnotherProcessDeletesTheDomain) {
  ASSERT_EQ(FileDomainsThenTheSwitch(kOldDomains), 0);
  const std::string started = install + "first-added.txt";
  const pid_t adder = Spawn([&] {
    if (!Start(install)) return Fault("init");
    const int faults = AddTo("gone.test", "first") < 0 ? Fault("first add refused") : 0;
    platform::WriteFileAtomic(started, "1");
    for (int i = 0; i < 200; ++i) AddTo("gone.test", "late" + std::to_string(i));  // refused once gone
    return faults;
  });
  const pid_t deleter = Spawn([&] {
    if (!Start(install)) return Fault("init");
    if (!AwaitFile(started)) return Fault("the adder never started");
    const int32_t at = api::GetDomainIndexImpl("gone.test");
    return at >= 0 && api::DeleteDomainImpl(at) == 0 ? 0 : Fault("delete domain");
  });
  EXPECT_EQ(Wait(adder), 0);
  EXPECT_EQ(Wait(deleter), 0);
  EXPECT_EQ(InProcess([&] {
              int faults = 0;
              if (api::GetDomainIndexImpl("gone.test") >= 0) faults += Fault("still listed");
              if (api::GetDomainIndexImpl("old1.test") < 0 || api::GetDomainIndexImpl("old2.test") < 0)
                faults += Fault("other domains lost: " + Joined(DomainNames()));
              std::vector<char> record(1169, 0);
              if (api::AddDomainImpl("gone.test", record.data(), 1169) != 0) return faults + Fault("add again");
              if (api::GetUserCountImpl("gone.test") != 0)
                faults += Fault("accounts came back: " + std::to_string(api::GetUserCountImpl("gone.test")));
              return faults;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Storages, MovedToTheDatabase,
                         ::testing::Values(Storage::Database, Storage::PostgreSQL),
                         testsupport::StorageName);

// ---- a domain delete the database refuses ----

// In database storage the database's list is the one every process loads.
// Under other processes' writes SQLite may stay locked past the busy
// timeout and refuse DeleteDomain's drop of the domain's row; here a
// trigger refuses it every time. The delete then answers a failure and the
// domain stays whole (listed, its account and folder there), never an
// answer of 0 with the domain still listed and its folder gone.
class RefusedDomainDelete : public SharedWriters {};

const char* const kRefuseDomainDeletes =
    "import sqlite3, sys\n"
    "db = sqlite3.connect(sys.argv[1])\n"
    "db.execute(\"CREATE TRIGGER refuse_delete BEFORE DELETE ON Domains \"\n"
    "           \"BEGIN SELECT RAISE(ABORT, 'refused'); END\")\n"
    "db.commit()\n";

TEST_P(RefusedDomainDelete, AnswersAFailureAndLeavesTheDomainWhole) {
  ASSERT_EQ(InProcess([] {
              std::vector<char> domain(1169, 0);
              platform::Record r = Account("first", store::kMailingList);
              return api::AddDomainImpl("gone.test", domain.data(), 1169) == 0 &&
                             api::AddUserImpl("gone.test", r.data(), kSize) >= 0
                         ? 0
                         : Fault("set up");
            }),
            0);
  dir.write("refuse.py", kRefuseDomainDeletes);
  const std::string refuse =
      "/usr/bin/python3 " + dir.file("refuse.py") + " " + dir.file("accounts.db");
  ASSERT_EQ(std::system(refuse.c_str()), 0);
  EXPECT_EQ(InProcess([] {
              const int32_t at = api::GetDomainIndexImpl("gone.test");
              return at >= 0 && api::DeleteDomainImpl(at) != 0 ? 0 : Fault("delete answered 0");
            }),
            0);
  EXPECT_EQ(InProcess([] {
              int faults = 0;
              if (api::GetDomainIndexImpl("gone.test") < 0) faults += Fault("not listed");
              if (api::GetUserCountImpl("gone.test") != 1) faults += Fault("account gone");
              if (!platform::IsDirectory(store::ConfigFolder() + "gone.test"))
                faults += Fault("folder gone");
              return faults;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Database, RefusedDomainDelete,
                         ::testing::Values(Param{Storage::Database, Side::Processes, 0}));

}  // namespace
