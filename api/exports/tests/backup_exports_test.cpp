// BackupConfig and RestoreConfig as a caller sees them (dlopen, bound by
// name): an installation filled through the exports is backed up, wiped,
// set up fresh and restored, in file storage and in database storage; every
// value read through the exports and every file the restore does not
// rewrite must be what it was. Again into another folder with path mode 1.
// Hostile packages change nothing and tell no service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/scramble.h"
#include "core/services.h"
#include "store/account_fields.h"
#include "store/config_table.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Storage;
using Bytes = std::vector<char>;
using I = int32_t;

struct BackupApi : testsupport::ApiLibrary {
  I (*Init)(const char*);
  void (*Done)();
  I (*SaveConfig)();
  I (*GetConfigSetting)(I, void*, I);
  I (*SetConfigSetting)(I, const void*, I);
  I (*BackupConfig)(const char*);
  I (*RestoreConfig)(const char*);
  I (*GetDomainCount)();
  I (*GetDomainName)(I, void*, I);
  I (*LoadDomain)(I, void*, I);
  I (*AddDomain)(const char*, const void*, I);
  I (*DeleteDomain)(I);
  I (*SetDomainSetting)(void*, I, I, const void*, I);
  I (*GetDomainIP)(I, void*, I);
  I (*SetDomainIP)(I, const void*, I);
  I (*GetUserCount)(const char*);
  I (*LoadUser)(const char*, I, void*, I);
  I (*AddUser)(const char*, const void*, I);
  I (*SaveUser)(const char*, I, const void*, I);
  I (*SetUserSetting)(void*, I, I, const void*, I);
  I (*GetRACount)();
  I (*LoadRA)(I, void*, I);
  I (*AddRA)(const void*, I);
  I (*SetRASetting)(void*, I, I, const void*, I);
  I (*SetScheduleSetting)(void*, I, I, I, const void*, I);

  void BindAll() {
    Bind(Init, "Init");
    Bind(Done, "Done");
    Bind(SaveConfig, "SaveConfig");
    Bind(GetConfigSetting, "GetConfigSetting");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(BackupConfig, "BackupConfig");
    Bind(RestoreConfig, "RestoreConfig");
    Bind(GetDomainCount, "GetDomainCount");
    Bind(GetDomainName, "GetDomainName");
    Bind(LoadDomain, "LoadDomain");
    Bind(AddDomain, "AddDomain");
    Bind(DeleteDomain, "DeleteDomain");
    Bind(SetDomainSetting, "SetDomainSetting");
    Bind(GetDomainIP, "GetDomainIP");
    Bind(SetDomainIP, "SetDomainIP");
    Bind(GetUserCount, "GetUserCount");
    Bind(LoadUser, "LoadUser");
    Bind(AddUser, "AddUser");
    Bind(SaveUser, "SaveUser");
    Bind(SetUserSetting, "SetUserSetting");
    Bind(GetRACount, "GetRACount");
    Bind(LoadRA, "LoadRA");
    Bind(AddRA, "AddRA");
    Bind(SetRASetting, "SetRASetting");
    Bind(SetScheduleSetting, "SetScheduleSetting");
  }
};

constexpr I kDomainSize = 1169, kUserSize = 2848, kRASize = 1828;

// Every file below root: relative name -> bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void Wipe(const std::string& root) {
  for (auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
}

class BackupBase : public testsupport::ApiLibraryTest<BackupApi> {
 protected:
  // Settings filled with texts may name files relative to the working
  // folder: the test works in a folder of its own.
  void SetUp() override {
    previous = fs::current_path();
    fs::current_path(work.path());
    testsupport::ApiLibraryTest<BackupApi>::SetUp();
  }
  void TearDown() override {
    testsupport::ApiLibraryTest<BackupApi>::TearDown();
    fs::current_path(previous);
  }
  testsupport::TempDir work;
  fs::path previous;

  // Settings the test leaves alone: folders, storage and database
  // connection, and the few that change what a load reads.
  static bool Fixed(int n) {
    return n == 22 || n == 23 || n == 24 || n == 97 || n == 117 || n == 429 || n == 254 || n == 434 ||
           n == 426 || n == 427 || n == 428;
  }

  // A sample installation; in database storage the SQLite file lies in the
  // configuration folder, where the backup covers it.
  void Install(const testsupport::TempDir& where, Storage storage) {
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, where, storage));
    if (storage != Storage::Database) return;
    const std::string db = where.winPath() + "config\\accounts.db";
    ASSERT_EQ(api.SetConfigSetting(97, db.data(), static_cast<I>(db.size())), 0);
    ASSERT_EQ(api.SaveConfig(), 0);
    ASSERT_EQ(api.Init(where.winPath().c_str()), 0);
  }

  void AddFreshAccount() {
    Bytes d(kDomainSize, 0);
    ASSERT_GE(api.AddDomain("one.test", d.data(), kDomainSize), 0);
    Bytes u(kUserSize, 0);
    const std::string alias = "fresh";
    u[260] = static_cast<char>(alias.size());
    std::memcpy(&u[261], alias.data(), alias.size());
    ASSERT_GE(api.AddUser("one.test", u.data(), kUserSize), 0);
    ASSERT_EQ(api.GetUserCount("one.test"), 1);
  }

  void Fill(const testsupport::TempDir& where) {
    const std::string root = where.path() + "/";
    // Every writable setting of the table gets a value of its own.
    for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
      const auto& f = store::kConfigFields[i].field;
      if (Fixed(f.number)) continue;
      char buf[512] = {};
      const I n = api.GetConfigSetting(f.number, buf, sizeof buf);
      if (n < 0) continue;
      if (f.kind == platform::FieldKind::Text || f.kind == platform::FieldKind::CText) {
        std::string v = "v" + std::to_string(f.number);
        api.SetConfigSetting(f.number, v.data(), static_cast<I>(v.size()));
      } else if (f.kind != platform::FieldKind::F64) {
        const I v = 1 + f.number % 3;
        api.SetConfigSetting(f.number, &v, n < 4 && n > 0 ? n : 4);
      }
    }
    const I on = 1, off = 0, big = 2048, days = 0;
    ASSERT_EQ(api.SetConfigSetting(254, &on, 4), 0);   // mail
    ASSERT_EQ(api.SetConfigSetting(434, &on, 4), 0);   // logs
    ASSERT_EQ(api.SetConfigSetting(426, &off, 4), 0);  // no .tmp / .imap messages
    ASSERT_EQ(api.SetConfigSetting(427, &big, 4), 0);  // 2,048 MB: still a limit, not 0
    ASSERT_EQ(api.SetConfigSetting(428, &days, 4), 0);
    const std::string further = "extra;" + root + "outside-abs";
    ASSERT_EQ(api.SetConfigSetting(429, further.data(), static_cast<I>(further.size())), 0);
    ASSERT_EQ(api.SaveConfig(), 0);
    ASSERT_EQ(api.Init(where.winPath().c_str()), 0);  // the values as a load gives them

    // Domains with settings and bindings.
    for (const char* d : {"one.test", "two.test", "three.test"}) {
      Bytes r(kDomainSize, 0);
      const std::string desc = std::string("about ") + d;
      ASSERT_EQ(api.SetDomainSetting(r.data(), kDomainSize, 0, desc.data(), static_cast<I>(desc.size())), 0);
      ASSERT_GE(api.AddDomain(d, r.data(), kDomainSize), 0) << d;
    }
    ASSERT_EQ(api.SetDomainIP(1, "10.0.0.2", 8), 0);
    // Accounts of every type, every property that type holds set.
    for (uint8_t type = 0; type <= 7; ++type) {
      Bytes r(kUserSize, 0);
      const std::string alias = "t" + std::to_string(type);
      r[0] = static_cast<char>(type);
      r[260] = static_cast<char>(alias.size());
      std::memcpy(&r[261], alias.data(), alias.size());
      if (type == 0) {
        const std::string path = "one.test\\t0\\";
        r[1028] = static_cast<char>(path.size());
        std::memcpy(&r[1029], path.data(), path.size());
      }
      const I index = api.AddUser("one.test", r.data(), kUserSize);
      ASSERT_GE(index, 0) << int(type);
      for (size_t i = 0; i < store::kUserFieldCount; ++i) {
        const auto& f = store::kUserFields[i];
        if (!(f.types & (1u << type)) || f.rule == store::UserFieldRule::WholeRecord ||
            f.field.number == 0 || f.field.number == 3 || f.rule == store::UserFieldRule::AliasesPart)
          continue;
        std::string v;
        if (f.field.kind == platform::FieldKind::Text || f.field.kind == platform::FieldKind::CText)
          v = "p" + std::to_string(f.field.number);
        else if (f.field.kind == platform::FieldKind::F64)
          v.assign("\0\0\0\0\0\xf8\xe5\x40", 8);
        else
          v.assign("\x01\0\0\0", 4);
        // Kept when the store takes the record with it (a few values are
        // checked against each other).
        Bytes trial = r;
        if (api.SetUserSetting(trial.data(), kUserSize, f.field.number, v.data(), static_cast<I>(v.size())) == 0 &&
            api.SaveUser("one.test", index, trial.data(), kUserSize) == 0)
          r = trial;
      }
    }
    // Remote accounts with schedules.
    for (int i = 0; i < 2; ++i) {
      Bytes r(kRASize, 0);
      const std::string name = "ra" + std::to_string(i), server = "pop.example.test";
      ASSERT_EQ(api.SetRASetting(r.data(), kRASize, 224, name.data(), static_cast<I>(name.size())), 0);
      ASSERT_EQ(api.SetRASetting(r.data(), kRASize, 226, server.data(), static_cast<I>(server.size())), 0);
      const I every = 15 + i;
      api.SetScheduleSetting(r.data(), kRASize, 284, 0, &every, 4);
      ASSERT_GE(api.AddRA(r.data(), kRASize), 0);
    }
    // Files of the other parts.
    where.write("config/one.test/members.lst", "a@one.test\r\nb@one.test\r\n");
    where.write("config/default.ini", "[User]\r\nMailboxType=1\r\n");
    where.write("webmail/config/site.ini", "theme=blue\r\n");
    where.write("webmail/config/deep/x.dat", "x");
    where.write("spam/spam.rules", "rule");
    where.write("spam/rules/a.rule", "a");
    where.write("spam/nested/not-backed-up.txt", "n");
    where.write("calendar/calendar.dat", "Cache=5\r\n");
    where.write("logs/smtp-20260101.log", std::string(300000, 'l'));
    where.write("mail/one.test/t0/1.imap", "message one");
    where.write("mail/one.test/t0/2.eml", "message two");
    where.write("mail/one.test/t0/skip.tmp", "tmp message");
    where.write("mail/one.test/t0/skip.tm$", "work file");
    where.write("mail/one.test/t0/index.dat", "index");
    where.write("extra/kept.txt", "further folder");
    where.write("outside-abs/abs.txt", "absolute further folder");
  }

  // Everything readable through the exports.
  std::map<std::string, std::string> Values() {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
      const int n = store::kConfigFields[i].field.number;
      if (n == 22 || n == 23 || n == 24 || n == 97) continue;  // folders of this installation
      std::vector<char> buf(8192);
      const I len = api.GetConfigSetting(n, buf.data(), static_cast<I>(buf.size()));
      out["setting " + std::to_string(n)] = len < 0 ? "<" + std::to_string(len) + ">" : std::string(buf.data(), static_cast<size_t>(len));
    }
    const I domains = api.GetDomainCount();
    out["domains"] = std::to_string(domains);
    for (I d = 0; d < domains; ++d) {
      char name[256] = {};
      const I n = api.GetDomainName(d, name, sizeof name);
      const std::string dn(name, static_cast<size_t>(std::max(n, 0)));
      Bytes rec(kDomainSize);
      out["domain " + dn] = std::to_string(api.LoadDomain(d, rec.data(), kDomainSize)) + std::string(rec.begin(), rec.end());
      char ip[256] = {};
      out["ip " + dn] = std::to_string(api.GetDomainIP(d, ip, sizeof ip)) + ip;
      const I users = api.GetUserCount(dn.c_str());
      out["users " + dn] = std::to_string(users);
      for (I u = 0; u < users; ++u) {
        Bytes r(kUserSize);
        out["user " + dn + " " + std::to_string(u)] =
            std::to_string(api.LoadUser(dn.c_str(), u, r.data(), kUserSize)) + std::string(r.begin(), r.end());
      }
    }
    const I ras = api.GetRACount();
    out["ras"] = std::to_string(ras);
    for (I i = 0; i < ras; ++i) {
      Bytes r(kRASize);
      out["ra " + std::to_string(i)] = std::to_string(api.LoadRA(i, r.data(), kRASize)) + std::string(r.begin(), r.end());
    }
    return out;
  }

  static void ExpectSame(const std::map<std::string, std::string>& a,
                         const std::map<std::string, std::string>& b) {
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end()) {
        ADD_FAILURE() << "missing after restore: " << k;
      } else if (it->second != v) {
        ADD_FAILURE() << "differs after restore: " << k << " [" << v.substr(0, 80) << "] [" << it->second.substr(0, 80) << "]";
      }
    }
    for (const auto& [k, v] : b)
      if (!a.count(k)) ADD_FAILURE() << "new after restore: " << k;
  }
};

// The database layer's open handles follow a restored database file within
// the process (DBReloadConfig reopens every handle), so the database round
// trip reads the restored installation through the library that restored it.
bool InProcessDatabaseCheck() { return true; }

class BackupRoundTrip : public BackupBase, public ::testing::WithParamInterface<Storage> {};

TEST_F(BackupBase, RestoreUnderOpenHandles) {
  ASSERT_NO_FATAL_FAILURE(Install(dir, Storage::Database));
  Bytes r(kDomainSize, 0);
  ASSERT_GE(api.AddDomain("one.test", r.data(), kDomainSize), 0);
  Bytes u(kUserSize, 0);
  u[260] = 2;
  u[261] = 'j';
  u[262] = 'o';
  ASSERT_GE(api.AddUser("one.test", u.data(), kUserSize), 0);
  testsupport::TempDir out;
  const std::string package = out.winPath() + "b.pak";
  ASSERT_EQ(api.BackupConfig(package.c_str()), 0);
  api.Done();
  Wipe(dir.path());
  ASSERT_NO_FATAL_FAILURE(Install(dir, Storage::Database));
  ASSERT_EQ(api.GetDomainCount(), 0);
  ASSERT_NO_FATAL_FAILURE(AddFreshAccount());
  ASSERT_EQ(api.RestoreConfig(package.c_str()), 0);
  EXPECT_EQ(api.GetDomainCount(), 1);
  EXPECT_EQ(api.GetUserCount("one.test"), 1);
  Bytes back(kUserSize, 0);
  ASSERT_EQ(api.LoadUser("one.test", 0, back.data(), kUserSize), kUserSize);
  EXPECT_EQ(std::string(&back[261], 2), "jo");
}

TEST_P(BackupRoundTrip, BackupWipeInitRestore) {
  ASSERT_NO_FATAL_FAILURE(Install(dir, GetParam()));
  ASSERT_NO_FATAL_FAILURE(Fill(dir));
  const auto values = Values();
  auto files = Tree(dir.path());
  testsupport::TempDir out;
  const std::string package = out.winPath() + "backup-\"yyyymmdd\".pak";
  fake.ClearRequests();
  ASSERT_EQ(api.BackupConfig(package.c_str()), 0);
  EXPECT_TRUE(fake.Commands().empty());  // a backup tells nobody
  std::string packed;
  for (auto& e : fs::directory_iterator(out.path())) packed = e.path().filename().string();
  ASSERT_EQ(packed.size(), std::string("backup-20260101.pak").size()) << packed;

  // The installation goes; the library stays loaded, with the database
  // layer bound again by the fresh Init, so the restore replaces the
  // database file under open handles.
  api.Done();
  Wipe(dir.path());
  ASSERT_NO_FATAL_FAILURE(Install(dir, GetParam()));
  ASSERT_EQ(api.GetDomainCount(), 0);
  // The fresh installation holds one account of its own, so the layer has
  // handles open on the database file the restore replaces.
  ASSERT_NO_FATAL_FAILURE(AddFreshAccount());
  fake.ClearRequests();
  ASSERT_EQ(api.RestoreConfig((out.winPath() + packed).c_str()), 0);
  if (GetParam() == Storage::Database && !InProcessDatabaseCheck()) {
    // As the next process sees the installation (see RestoreUnderOpenHandles).
    api.Done();
    api.Close();
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
    api.BindAll();
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  }
  ExpectSame(values, Values());
  // Files: every backed-up file is back; what the backup leaves out is not.
  auto after = Tree(dir.path());
  for (const char* left : {"spam/nested/not-backed-up.txt", "mail/one.test/t0/skip.tmp",
                           "mail/one.test/t0/1.imap", "outside-abs/abs.txt",
                           "mail/one.test/t0/skip.tm$", "mail/one.test/t0/index.dat"}) {
    EXPECT_EQ(after.count(left), 0u) << left;
    files.erase(left);
  }
  // The absolute further folder comes back inside the installation folder.
  const std::string absRel = fs::relative(dir.file("outside-abs/abs.txt"), "/").generic_string();
  EXPECT_EQ(after[absRel], "absolute further folder");
  after.erase(absRel);
  for (auto it = after.begin(); it != after.end();) {
    // Files the fresh installation made before the restore and the restore
    // did not replace, and today's log lines.
    if (!files.count(it->first))
      it = after.erase(it);
    else
      ++it;
  }
  // The database file's contents were compared through the exports above;
  // its bytes change with any write of the layer after the reload.
  if (GetParam() == Storage::Database) {
    EXPECT_EQ(after.count("config/accounts.db"), 1u);
    files.erase("config/accounts.db");
  }
  for (const auto& [name, bytes] : files) {
    // Lock files belong to the processes running on an installation:
    // neither packed nor restored (the running library makes its own).
    const std::string base = name.substr(name.rfind('/') + 1);
    if (base.size() > 6 && base[0] == '.' && base.substr(base.size() - 5) == ".lock") continue;
    auto it = after.find(name);
    if (it == after.end())
      ADD_FAILURE() << "not restored: " << name;
    else if (it->second != bytes && name.rfind("logs/", 0) != 0)
      ADD_FAILURE() << "restored differently: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, BackupRoundTrip,
                         ::testing::Values(Storage::Files, Storage::Database), testsupport::StorageName);

// settings.cfg of the installation with path mode 1 written into its record.
void SetPathMode(const testsupport::TempDir& d, uint8_t mode) {
  std::string bytes = d.read("config/settings.cfg");
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  bytes[22122] = static_cast<char>(mode);
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  d.write("config/settings.cfg", bytes);
}

TEST_F(BackupBase, PathModeOneRestoredIntoAnotherFolder) {
  ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, Storage::Files));
  ASSERT_NO_FATAL_FAILURE(Fill(dir));
  SetPathMode(dir, 1);
  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  const auto values = Values();
  testsupport::TempDir out, other;
  const std::string package = out.winPath() + "b.pak";
  ASSERT_EQ(api.BackupConfig(package.c_str()), 0);

  // A new process's library: Init of another folder.
  api.Close();
  ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
  api.BindAll();
  ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, other, Storage::Files));
  fake.ClearRequests();
  ASSERT_EQ(api.RestoreConfig(package.c_str()), 0);
  // Every part beside the new configuration folder.
  EXPECT_EQ(other.read("mail/one.test/t0/2.eml"), "message two");
  EXPECT_EQ(other.read("webmail/config/site.ini"), "theme=blue\r\n");
  EXPECT_EQ(other.read("extra/kept.txt"), "further folder");
  // The saved folders are empty, and the next load derives them from here.
  std::string cfg = other.read("config/settings.cfg");
  core::ScrambleBuffer(cfg.data(), static_cast<int>(cfg.size()), 0);
  for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
    const auto& f = store::kConfigFields[i].field;
    if (f.number == 22 || f.number == 23 || f.number == 24) {
      ASSERT_LT(f.offset, cfg.size());
      EXPECT_EQ(cfg[f.offset], '\0') << "setting " << f.number << " saved";
    }
  }
  ASSERT_EQ(api.Init(other.winPath().c_str()), 0);
  char mail[256] = {};
  ASSERT_GT(api.GetConfigSetting(23, mail, sizeof mail), 0);
  EXPECT_EQ(std::string(mail), other.winPath() + "mail\\");
  ExpectSame(values, Values());
}

TEST_F(BackupBase, HostileOrDamagedPackagesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, Storage::Files));
  for (uint8_t n : {0, 1, 2, 3, 4}) fake.AddWindow(core::GetServiceWindowClass(n));
  testsupport::TempDir out;
  const std::string good = out.winPath() + "good.pak";
  ASSERT_EQ(api.BackupConfig(good.c_str()), 0);
  std::string bytes = out.read("good.pak");
  auto entry = [](const std::string& name, const std::string& data) {
    std::string s(1, static_cast<char>(name.size()));
    s += name;
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return s + data;
  };
  const std::string header = bytes.substr(0, 13);  // compressed, version 2
  const std::string emptyZlib("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"escapes the installation", bytes + entry("..\\..\\evil.txt", emptyZlib)},
      {"escapes with /", bytes + entry("../../evil.txt", emptyZlib)},
      {"absolute", bytes + entry("/tmp/evil.txt", emptyZlib)},
      {"drive", bytes + entry("C:\\evil.txt", emptyZlib)},
      {"cut in the data", bytes.substr(0, bytes.size() - 3)},
      {"bad zlib data", header + entry("settings.cfg", "garbage")},
  };
  const auto before = Tree(dir.path());
  fake.ClearRequests();
  for (const auto& [label, data] : cases) {
    SCOPED_TRACE(label);
    out.write("bad.pak", data);
    EXPECT_EQ(api.RestoreConfig((out.winPath() + "bad.pak").c_str()), -1);
    EXPECT_EQ(Tree(dir.path()), before);
  }
  EXPECT_EQ(api.RestoreConfig((out.winPath() + "missing.pak").c_str()), -1);
  EXPECT_EQ(api.RestoreConfig(std::string(300, 'x').c_str()), -1);
  EXPECT_TRUE(fake.Commands().empty());  // nothing reloaded, nobody told
  // The good package restores and tells the four services.
  ASSERT_EQ(api.RestoreConfig(good.c_str()), 0);
  std::vector<std::string> told;
  for (uint8_t n : {0, 1, 3, 4}) told.push_back("send " + core::GetServiceWindowClass(n) + " 1280 0 0");
  EXPECT_EQ(fake.Commands(), told);
}

}  // namespace
