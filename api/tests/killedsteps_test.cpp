// Steps that change several files, or a file and a folder, killed
// (SIGKILL) at random points over and over: after every kill a fresh
// process loads the installation, finds it whole, and finds every change
// the killed process reported done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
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
#include "store/folders.h"
#include "store/packages.h"
#include "store/sample_installation.h"
#include "store/setting_numbers.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
constexpr int32_t kSize = 2848;
constexpr int kKills = 100;

int Fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

using apitest::Spawn;
using apitest::Start;
using apitest::Wait;

int32_t AddUserWithMail(const std::string& domain, const std::string& alias) {
  platform::Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, store::kUserAccount);
  r.SetText(uo::kAliasList, 255, alias);
  r.SetText(uo::kPassword, 127, "pw-" + alias);
  const int32_t at = api::AddUserImpl(domain.c_str(), r.data(), kSize);
  if (at < 0 || api::LoadUserImpl(domain.c_str(), at, r.data(), kSize) != kSize) return -1;
  const std::string folder = store::GetMailboxFolder(r.Text(uo::kMailboxPath, 127));
  platform::CreateFolders(folder);
  return platform::WriteFileAtomic(folder + "marker.txt", "mail") ? at : -1;
}
bool HasMail(const std::string& domain, int32_t index, std::string* alias = nullptr) {
  platform::Record r(store::kUserRecordSize);
  if (api::LoadUserImpl(domain.c_str(), index, r.data(), kSize) != kSize) return false;
  if (alias) *alias = r.Text(uo::kAliasList, 255);
  return platform::PathExists(store::GetMailboxFolder(r.Text(uo::kMailboxPath, 127)) + "marker.txt");
}
std::vector<char> EmptyDomain() { return std::vector<char>(1169, 0); }

// The steps reported done, one line each, in a file the killed process
// appends to (O_APPEND writes of whole lines).
struct Progress {
  std::string path;
  void Note(const std::string& line) const { platform::AppendToFile(path, line + "\n"); }
  std::vector<std::string> Lines() const {
    std::string text;
    platform::ReadWholeFile(path, text);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t p = text.find('\n'); p != std::string::npos; start = p + 1, p = text.find('\n', start))
      out.push_back(text.substr(start, p - start));
    return out;
  }
};

struct KilledStep {
  const char* name;
  std::function<int()> setUp;
  std::function<void(const Progress&)> loop;  // runs until killed
  std::function<int(const Progress&)> check;  // after each kill
  int maxDelayMs;                              // kills come up to this long into the loop
  bool filesOnly = false;  // what it changes lies in files only (no database rows)
};

constexpr int kAccounts = 6;

// Renames back and forth: the domain is listed under one of its names, its
// folder is there, its accounts are all reachable.
void RenameLoop(const Progress& progress) {
  for (int i = 0;; ++i) {
    const std::string from = api::GetDomainIndexImpl("ra.test") >= 0 ? "ra.test" : "rb.test";
    const std::string to = from == "ra.test" ? "rb.test" : "ra.test";
    if (api::RenameDomainImpl(from.c_str(), to.c_str()) != 0) _exit(70);
    progress.Note(to);
  }
}
int CheckRename(const Progress&) {
  const bool a = api::GetDomainIndexImpl("ra.test") >= 0, b = api::GetDomainIndexImpl("rb.test") >= 0;
  if (a == b) return Fault(a ? "listed under both names" : "not listed");
  const std::string name = a ? "ra.test" : "rb.test";
  // The folder holds domain.cfg (and users.cfg in files storage).
  if (!platform::IsFile(store::ConfigFolder() + name + "\\domain.cfg"))
    return Fault("the list names " + name + ", its folder is elsewhere");
  if (api::GetUserCountImpl(name.c_str()) != kAccounts)
    return Fault("accounts of " + name + ": " + std::to_string(api::GetUserCountImpl(name.c_str())));
  for (int32_t i = 0; i < kAccounts; ++i)
    if (!HasMail(name, i)) return Fault("account " + std::to_string(i) + " lost its mail");
  return 0;
}

// Adds domains and deletes them: every listed domain has its folder and
// its accounts; a delete reported done stays done.
void DeleteDomainLoop(const Progress& progress) {
  for (int i = 0;; ++i) {
    const std::string name = "del" + std::to_string(getpid()) + "x" + std::to_string(i) + ".test";
    auto record = EmptyDomain();
    if (api::AddDomainImpl(name.c_str(), record.data(), 1169) != 0) _exit(71);
    for (int k = 0; k < 3; ++k)
      if (AddUserWithMail(name, "u" + std::to_string(k) + "d" + name.substr(3, name.size() - 8)) < 0)
        _exit(72);  // mailbox names of their own: logins by mailbox name stay unique
    progress.Note("+" + name);
    if (api::DeleteDomainImpl(api::GetDomainIndexImpl(name.c_str())) != 0) _exit(73);
    progress.Note("-" + name);
  }
}
int CheckDeleteDomain(const Progress& progress) {
  int faults = 0;
  const int32_t n = api::GetDomainCountImpl();
  for (int32_t d = 0; d < n; ++d) {
    char buf[256] = {0};
    if (api::GetDomainNameImpl(d, buf, sizeof buf) < 0) return Fault("domain name");
    const std::string name = buf;
    if (name.rfind("del", 0) != 0) continue;
    // A domain whose add finished keeps every account and its mail until
    // its delete takes it out of the list.
    bool added = false;
    for (const std::string& line : progress.Lines()) added = added || line == "+" + name;
    if (!added) continue;
    if (api::GetUserCountImpl(name.c_str()) != 3) faults += Fault(name + " lost accounts");
    for (int32_t i = 0; i < 3 && i < api::GetUserCountImpl(name.c_str()); ++i)
      if (!HasMail(name, i)) faults += Fault(name + " account lost its mail");
  }
  for (const std::string& line : progress.Lines())
    if (line[0] == '-' && api::GetDomainIndexImpl(line.substr(1).c_str()) >= 0)
      faults += Fault("deleted domain came back: " + line);
  return faults;
}

// Deletes accounts (record and mailbox folder) and adds new ones: every
// account still listed has its mail; deletes reported done stay done.
void DeleteUserLoop(const Progress& progress) {
  for (int i = 0;; ++i) {
    const std::string alias = "n" + std::to_string(getpid()) + "x" + std::to_string(i);
    if (AddUserWithMail("one.test", alias) < 0) _exit(74);
    progress.Note("+" + alias);
    std::string gone;
    platform::Record r(store::kUserRecordSize);
    if (api::LoadUserImpl("one.test", 0, r.data(), kSize) != kSize) _exit(75);
    gone = r.Text(uo::kAliasList, 255);
    if (api::DeleteUserImpl("one.test", 0) != 0) _exit(76);
    progress.Note("-" + gone);
  }
}
int CheckDeleteUser(const Progress& progress) {
  int faults = 0;
  const int32_t n = api::GetUserCountImpl("one.test");
  if (n < kAccounts) faults += Fault("accounts: " + std::to_string(n));
  const auto lines = progress.Lines();
  for (int32_t i = 0; i < n; ++i) {
    std::string alias;
    if (HasMail("one.test", i, &alias)) continue;
    // An account whose add (record, then its folder) was killed has no
    // mail yet; one whose add was reported done must keep it.
    const bool added = alias.rfind("base", 0) == 0 ||
                       std::find(lines.begin(), lines.end(), "+" + alias) != lines.end();
    if (added) faults += Fault("account " + alias + " lost its mail");
  }
  for (const std::string& line : lines)
    if (line[0] == '-' && api::GetUserIndexImpl("one.test", line.c_str() + 1) >= 0)
      faults += Fault(line.substr(1) + " came back");
  return faults;
}

// Packages are written to and restored from a folder no backup packs.
std::string PackagePath(const std::string& name) {
  return store::InstallFolder() + "backups\\" + name + ".pkg";
}

// The entry names of a package, read as the format lays them out; false
// when the file is not a whole package (cut inside an entry, or no header).
bool PackageNames(const std::string& package, std::vector<std::string>& names) {
  std::string bytes;
  if (!platform::ReadWholeFile(package, bytes) || bytes.size() < store::kPackageHeaderSize ||
      bytes.compare(0, 4, store::kPackageMagic) != 0)
    return false;
  size_t at = store::kPackageHeaderSize;
  while (at < bytes.size()) {
    const size_t len = static_cast<unsigned char>(bytes[at]);
    if (at + 1 + len + 4 > bytes.size()) return false;
    names.push_back(bytes.substr(at + 1, len));
    uint32_t size = 0;
    for (int b = 3; b >= 0; --b) size = size << 8 | static_cast<unsigned char>(bytes[at + 1 + len + b]);
    at += 1 + len + 4 + size;
    if (at > bytes.size()) return false;
  }
  return true;
}

// Backs up over two package names in turn, saving a setting before each:
// a package reported made stays whole though a later backup to its name
// was killed halfway.
void BackupLoop(const Progress& progress) {
  for (int i = 0;; ++i) {
    const std::string value = "v" + std::to_string(i);
    if (api::SetConfigSettingImpl(store::setting::kReportSenderName, value.data(),
                                  static_cast<int32_t>(value.size())) != 0 ||
        api::SaveConfigImpl() != 0)
      _exit(77);
    const std::string name = "pkg" + std::to_string(i % 2);
    if (api::BackupConfigImpl(PackagePath(name).c_str()) != 0) _exit(78);
    progress.Note(name);
  }
}
int CheckBackups(const Progress& progress) {
  int faults = 0;
  std::vector<std::string> reference;
  if (!PackageNames(PackagePath("reference"), reference)) return Fault("reference package");
  const auto lines = progress.Lines();
  for (const std::string name : {"pkg0", "pkg1"}) {
    if (std::find(lines.begin(), lines.end(), name) == lines.end()) continue;
    std::vector<std::string> names;
    if (!PackageNames(PackagePath(name), names)) {
      faults += Fault(name + " reported made is not whole");
      continue;
    }
    for (const std::string& entry : reference)
      if (std::find(names.begin(), names.end(), entry) == names.end())
        faults += Fault(name + " lacks " + entry);
    const std::string scratch = store::InstallFolder() + "backups\\check\\";
    if (!store::ExtractPackage(PackagePath(name), scratch, true, "", 0, ""))
      faults += Fault(name + " does not unpack");
    platform::DeleteTree(scratch);
  }
  return faults;
}

// Restores two packages in turn: one made while the domain was named
// ra.test, one after its rename to rb.test. Whatever file a kill stops
// at, the list names the domain under one name whose folder holds its
// accounts.
void RestoreLoop(const Progress& progress) {
  for (int i = 0;; ++i) {
    const std::string name = i % 2 == 0 ? "before-rename" : "after-rename";
    if (api::RestoreConfigImpl(PackagePath(name).c_str()) != 0) _exit(79);
    progress.Note(name);
  }
}
int CheckRestore(const Progress&) {
  // A killed restore's staging folder goes with the next restore: at most
  // the one of the worker killed last is there.
  std::vector<platform::DirEntry> staging;
  platform::ListFolder(store::InstallFolder(), "~unpack-*", staging);
  if (staging.size() > 1) return Fault("staging folders left: " + std::to_string(staging.size()));
  if (api::GetDomainCountImpl() != 1)
    return Fault("domains listed: " + std::to_string(api::GetDomainCountImpl()));
  const bool a = api::GetDomainIndexImpl("ra.test") >= 0, b = api::GetDomainIndexImpl("rb.test") >= 0;
  if (a == b) return Fault(a ? "listed under both names" : "not listed");
  const std::string name = a ? "ra.test" : "rb.test";
  if (!platform::IsFile(store::ConfigFolder() + name + "\\domain.cfg"))
    return Fault("the list names " + name + ", its folder is not there");
  if (api::GetUserCountImpl(name.c_str()) != kAccounts)
    return Fault("accounts of " + name + ": " + std::to_string(api::GetUserCountImpl(name.c_str())));
  platform::Record r(store::kUserRecordSize);
  for (int32_t i = 0; i < kAccounts; ++i)
    if (api::LoadUserImpl(name.c_str(), i, r.data(), kSize) != kSize ||
        r.Text(uo::kAliasList, 255) != "r" + std::to_string(i))
      return Fault("account " + std::to_string(i) + " of " + name);
  return 0;
}

const std::vector<KilledStep>& Steps() {
  static const std::vector<KilledStep> steps = {
      {"RenameDomain",
       [] {
         auto record = EmptyDomain();
         if (api::AddDomainImpl("ra.test", record.data(), 1169) != 0) return 1;
         for (int i = 0; i < kAccounts; ++i)
           if (AddUserWithMail("ra.test", "r" + std::to_string(i)) < 0) return 1;
         return 0;
       },
       RenameLoop, CheckRename, 80},
      {"DeleteDomain", [] { return 0; }, DeleteDomainLoop, CheckDeleteDomain, 200},
      {"DeleteUser",
       [] {
         auto record = EmptyDomain();
         if (api::AddDomainImpl("one.test", record.data(), 1169) != 0) return 1;
         for (int i = 0; i < kAccounts; ++i)
           if (AddUserWithMail("one.test", "base" + std::to_string(i)) < 0) return 1;
         return 0;
       },
       DeleteUserLoop, CheckDeleteUser, 80},
      {"BackupConfig",
       [] {
         auto record = EmptyDomain();
         if (api::AddDomainImpl("one.test", record.data(), 1169) != 0) return 1;
         for (int i = 0; i < kAccounts; ++i)
           if (AddUserWithMail("one.test", "b" + std::to_string(i)) < 0) return 1;
         platform::CreateFolders(store::InstallFolder() + "backups\\");
         return api::BackupConfigImpl(PackagePath("reference").c_str()) == 0 ? 0 : Fault("backup");
       },
       BackupLoop, CheckBackups, 150},
      {"RestoreConfig",
       [] {
         auto record = EmptyDomain();
         if (api::AddDomainImpl("ra.test", record.data(), 1169) != 0) return 1;
         for (int i = 0; i < kAccounts; ++i)
           if (AddUserWithMail("ra.test", "r" + std::to_string(i)) < 0) return 1;
         platform::CreateFolders(store::InstallFolder() + "backups\\");
         if (api::BackupConfigImpl(PackagePath("before-rename").c_str()) != 0 ||
             api::RenameDomainImpl("ra.test", "rb.test") != 0 ||
             api::BackupConfigImpl(PackagePath("after-rename").c_str()) != 0)
           return Fault("packages");
         return 0;
       },
       RestoreLoop, CheckRestore, 100, /*filesOnly=*/true},
  };
  return steps;
}

struct Param {
  size_t row;
  bool database;  // accounts and domains in the database layer (SQLite)
};

class KilledSteps : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", (dir.path() + "/run").c_str(), 1);
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    install = dir.winPath();
    if (!GetParam().database) return;
    ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
    const std::string connection = dir.winPath() + "accounts.db";
    ASSERT_EQ(InProcess([&] {
                const uint8_t mode = 2;
                return api::SetConfigSettingImpl(store::setting::kStorageMode, &mode, 1) == 0 &&
                               api::SetConfigSettingImpl(
                                   store::setting::kAccountsDatabaseConnection, connection.data(),
                                   static_cast<int32_t>(connection.size())) == 0 &&
                               api::SaveConfigImpl() == 0
                           ? 0
                           : Fault("database storage");
              }),
              0);
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  int InProcess(const std::function<int()>& body) {
    return Wait(Spawn([&] { return Start(install) ? body() : Fault("init"); }));
  }
  void KillRepeatedly(const KilledStep& step, uint32_t seed);
  testsupport::TempDir dir;
  std::string install;
};

TEST_P(KilledSteps, EveryKillLeavesAnInstallationALoadAccepts) {
  KillRepeatedly(Steps()[GetParam().row], static_cast<uint32_t>(GetParam().row) + 11);
}

void KilledSteps::KillRepeatedly(const KilledStep& step, uint32_t seed) {
  ASSERT_EQ(InProcess(step.setUp), 0) << step.name;
  const Progress progress{dir.path() + "/progress.txt"};
  std::mt19937 rng(seed);
  for (int kill = 0; kill < kKills; ++kill) {
    const size_t before = progress.Lines().size();
    const pid_t worker = Spawn([&] {
      if (!Start(install)) return Fault("init");
      progress.Note("started");
      step.loop(progress);
      return 0;
    });
    // The kill comes once the worker is past its start-up, in its loop.
    for (int waited = 0; progress.Lines().size() == before && waited < 30000; ++waited) usleep(1000);
    usleep(static_cast<useconds_t>(rng() % (step.maxDelayMs * 1000)));
    ::kill(worker, SIGKILL);
    const int rc = Wait(worker);
    ASSERT_EQ(rc, 128 + SIGKILL) << step.name << ": the worker stopped by itself (" << rc << ")";
    ASSERT_EQ(InProcess([&] { return step.check(progress); }), 0)
        << step.name << " after kill " << kill;
  }
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (bool database : {false, true})
    for (size_t row = 0; row < Steps().size(); ++row)
      if (!database || !Steps()[row].filesOnly) out.push_back({row, database});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledSteps, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.database ? "SQLite" : "Files") +
                                  Steps()[info.param.row].name;
                         });

}  // namespace

// ---- the domain list taken into the database, killed ----
//
// An installation with many domains in file storage switched to the
// database (a new SQLite file each round): the first load's take-over of
// the list is killed at a random point, and the next load lists every
// domain in its order, takes accounts, and leaves the list whole in the
// database for the load after it.
namespace {

constexpr int kTakenDomains = 60;

std::string TakenDomain(int i) { return "t" + std::to_string(i) + ".test"; }

std::string ListedNames() {
  std::string out;
  for (int32_t i = 0; i < api::GetDomainCountImpl(); ++i) {
    char buf[256] = {0};
    out += (api::GetDomainNameImpl(i, buf, sizeof buf) >= 0 ? std::string(buf) : "<none>") + " ";
  }
  return out;
}

int SetStorage(uint8_t mode, const std::string& connection) {
  return api::SetConfigSettingImpl(store::setting::kStorageMode, &mode, 1) == 0 &&
                 api::SetConfigSettingImpl(store::setting::kAccountsDatabaseConnection,
                                           connection.data(),
                                           static_cast<int32_t>(connection.size())) == 0 &&
                 api::SaveConfigImpl() == 0
             ? 0
             : Fault("storage mode " + std::to_string(mode));
}

class KilledTakeOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(apitest::SampleInstallationWithLayer(dir, install));
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  int InProcess(const std::function<int()>& body) {
    return Wait(Spawn([&] { return Start(install) ? body() : Fault("init"); }));
  }
  std::string Connection(int round) const { return install + "accounts" + std::to_string(round) + ".db"; }
  testsupport::TempDir dir;
  std::string install;
};

TEST_F(KilledTakeOver, EveryKillLeavesTheWholeListToTheNextLoad) {
  std::string expected;
  ASSERT_EQ(InProcess([&] {
              for (int i = 0; i < kTakenDomains; ++i) {
                auto record = EmptyDomain();
                if (api::AddDomainImpl(TakenDomain(i).c_str(), record.data(), 1169) != 0)
                  return Fault("add " + TakenDomain(i));
              }
              return 0;
            }),
            0);
  ASSERT_EQ(InProcess([&] {
              expected = ListedNames();
              return platform::WriteFileAtomic(install + "expected.txt", expected) ? 0 : 1;
            }),
            0);
  platform::ReadWholeFile(install + "expected.txt", expected);
  // How long a whole take-over takes here: the kills come within it.
  ASSERT_EQ(InProcess([&] { return SetStorage(2, Connection(-1)); }), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(InProcess([&] { return SetStorage(2, Connection(0)); }), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(29);
  int unfinished = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t worker = Spawn([&] { return Start(install) ? 0 : Fault("init"); });
    usleep(static_cast<useconds_t>(rng() % static_cast<uint64_t>(span + 1)));
    ::kill(worker, SIGKILL);
    Wait(worker);
    if (platform::PathExists(dir.file("config/domainrows.dat"))) ++unfinished;
    ASSERT_EQ(InProcess([&] {
                int faults = 0;
                if (ListedNames() != expected) faults += Fault("listed: " + ListedNames());
                platform::Record r(store::kUserRecordSize);
                r.SetU8(uo::kAccountType, store::kMailingList);
                r.SetText(uo::kAliasList, 255, "k" + std::to_string(kill));
                const std::string last = TakenDomain(kTakenDomains - 1);
                if (api::AddUserImpl(last.c_str(), r.data(), kSize) < 0) faults += Fault("add to " + last);
                // The list the next load reads from the database; then a
                // new database for the next round.
                if (!Start(install)) return faults + Fault("init again");
                if (ListedNames() != expected) faults += Fault("in the database: " + ListedNames());
                return faults + SetStorage(2, Connection(kill + 1));
              }),
              0)
        << "after kill " << kill;
  }
  std::printf("take-overs killed before they finished: %d of %d\n", unfinished, kKills);
}

}  // namespace

// ---- the domain list and its count ----
// settings.cfg holds the count field, domains.cfg the entries; a save
// writes both. Adds and deletes among 300 domains are killed at random
// points: after every kill a load lists exactly the domains domains.cfg
// holds (none without a name, none lost that nobody deleted, none that
// nobody added), each with its folder, and the next save writes the count
// of the list it writes.
namespace {

constexpr int kBaseDomains = 300;

std::string BaseDomain(int i) { return "base" + std::to_string(i) + ".test"; }

// The names of domains.cfg's whole 96-byte entries, as another program
// reads them.
std::vector<std::string> ListFileNames() {
  std::string bytes;
  platform::ReadWholeFile(store::ConfigFolder() + "domains.cfg", bytes);
  std::vector<std::string> names;
  for (size_t at = 0; at + 96 <= bytes.size(); at += 96)
    names.push_back(bytes.substr(at + 1, std::min<size_t>(static_cast<unsigned char>(bytes[at]), 95)));
  return names;
}

int32_t CountField() {
  std::string bytes;
  if (!platform::ReadWholeFile(store::ConfigFolder() + "settings.cfg", bytes) ||
      bytes.size() < store::cfgoff::kDomainCount + 4)
    return -1;
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  int32_t n = 0;
  std::memcpy(&n, bytes.data() + store::cfgoff::kDomainCount, 4);
  return n;
}

std::vector<std::string> LoadedNames() {
  std::vector<std::string> names;
  for (int32_t i = 0; i < api::GetDomainCountImpl(); ++i) {
    char buf[256] = {0};
    api::GetDomainNameImpl(i, buf, sizeof buf);
    names.emplace_back(buf);
  }
  return names;
}

int AddBaseDomains() {
  auto record = EmptyDomain();
  for (int i = 0; i < kBaseDomains; ++i)
    if (api::AddDomainImpl(BaseDomain(i).c_str(), record.data(), 1169) != 0) return Fault("base domains");
  return 0;
}

// Adds domains, each announced ("?name") before and reported ("+name")
// after its add.
void AddDomainsLoop(const Progress& progress) {
  auto record = EmptyDomain();
  for (int i = 0;; ++i) {
    const std::string name = "add" + std::to_string(getpid()) + "x" + std::to_string(i) + ".test";
    progress.Note("?" + name);
    if (api::AddDomainImpl(name.c_str(), record.data(), 1169) != 0) _exit(71);
    progress.Note("+" + name);
  }
}

// Deletes the domain in the middle of the list ("~name" before, "-name"
// after) and adds one in its place.
void DeleteMiddleDomainsLoop(const Progress& progress) {
  auto record = EmptyDomain();
  for (int i = 0;; ++i) {
    char buf[256] = {0};
    if (api::GetDomainNameImpl(api::GetDomainCountImpl() / 2, buf, sizeof buf) < 0) _exit(72);
    const std::string gone = buf;
    progress.Note("~" + gone);
    if (api::DeleteDomainImpl(api::GetDomainCountImpl() / 2) != 0) _exit(73);
    progress.Note("-" + gone);
    const std::string name = "rep" + std::to_string(getpid()) + "x" + std::to_string(i) + ".test";
    progress.Note("?" + name);
    if (api::AddDomainImpl(name.c_str(), record.data(), 1169) != 0) _exit(74);
    progress.Note("+" + name);
  }
}

int CheckListAgainstFile(const Progress& progress) {
  const std::vector<std::string> file = ListFileNames(), listed = LoadedNames();
  if (listed != file)
    return Fault("the load lists " + std::to_string(listed.size()) + " domains, domains.cfg holds " +
                 std::to_string(file.size()));
  std::set<std::string> named, deleting, deleted, adding, added;
  for (const std::string& line : progress.Lines()) {
    const std::string name = line.substr(1);
    switch (line[0]) {
      case '?': adding.insert(name); break;
      case '+': added.insert(name); break;
      case '~': deleting.insert(name); break;
      case '-': deleted.insert(name); break;
      default: break;
    }
  }
  int faults = 0;
  for (const std::string& name : listed) {
    if (name.empty()) faults += Fault("a domain without a name");
    else if (name.rfind("base", 0) != 0 && !adding.count(name)) faults += Fault("invented: " + name);
    else if (deleted.count(name)) faults += Fault("deleted domain came back: " + name);
    else if (!platform::IsFile(store::ConfigFolder() + name + "\\domain.cfg"))
      faults += Fault(name + " is listed without its folder");
    named.insert(name);
  }
  for (int i = 0; i < kBaseDomains; ++i) added.insert(BaseDomain(i));
  for (const std::string& name : added)
    if (!named.count(name) && !deleting.count(name)) faults += Fault("lost: " + name);
  // A save writes the count of the list it writes.
  if (api::SaveConfigImpl() != 0) return Fault("save");
  if (CountField() != static_cast<int32_t>(ListFileNames().size()))
    faults += Fault("count field " + std::to_string(CountField()) + " beside " +
                    std::to_string(ListFileNames().size()) + " entries");
  return faults;
}

const std::vector<KilledStep>& DomainListSteps() {
  static const std::vector<KilledStep> steps = {
      {"AddDomain", AddBaseDomains, AddDomainsLoop, CheckListAgainstFile, 100, true},
      {"DeleteDomain", AddBaseDomains, DeleteMiddleDomainsLoop, CheckListAgainstFile, 100, true},
  };
  return steps;
}

class KilledDomainListSteps : public KilledSteps {};

TEST_P(KilledDomainListSteps, TheLoadListsWhatDomainsCfgHolds) {
  KillRepeatedly(DomainListSteps()[GetParam().row], static_cast<uint32_t>(GetParam().row) + 23);
}

INSTANTIATE_TEST_SUITE_P(Files, KilledDomainListSteps,
                         ::testing::Values(Param{0, false}, Param{1, false}),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return DomainListSteps()[info.param.row].name;
                         });

}  // namespace
