// The LDAP mirror and the LDAP password check as a caller of libapi.so sees
// them: the library loaded with dlopen, accounts changed through AddUser,
// SaveUser and DeleteUser, logins through AuthenticateUser, against a real
// slapd started on 127.0.0.1 for each test; the directory read back with
// ldapsearch. The library finds the server's slapd.conf through the
// registry stand-in's InstallDir (<install>ldap\slapd.conf).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/record.h"
#include "platform/registry.h"
#include "store/account_fields.h"
#include "store/ldap.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;
using testsupport::LdapEntry;
using testsupport::Storage;
using Strings = std::vector<std::string>;

constexpr int32_t kRecord = 2848;
constexpr int32_t kDomainRecord = 1169;
constexpr const char* kBase = "dc=example,dc=test";
constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

struct LdapApi : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*AuthenticateUser)(const char*, const char*, const char*, int32_t*, void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(AddUser, "AddUser");
    Bind(SaveUser, "SaveUser");
    Bind(LoadUser, "LoadUser");
    Bind(DeleteUser, "DeleteUser");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(AuthenticateUser, "AuthenticateUser");
  }
};

platform::Record Account(const std::string& aliases, const std::string& name, uint8_t type = 0,
                         const std::string& password = "pw") {
  platform::Record r(kRecord);
  r.SetU8(uo::kAccountType, type);
  r.SetText(uo::kAliasList, 255, aliases);
  r.SetText(uo::kNameAndComment, 254, name);
  if (type == 0) {
    r.SetText(uo::kMailboxName, 127, aliases.substr(0, aliases.find(';')));
    r.SetText(uo::kPassword, 127, password);
  }
  return r;
}

class LdapExports : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = dir.file("registry");
    setenv("MA_REGISTRY_FILE", registry.c_str(), 1);
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
    unsetenv("MA_REGISTRY_FILE");
  }
  void TearDown() override { api.Close(); }

  // slapd running; the library's slapd.conf is the server's own, with the
  // given further lines (which the server does not know, such as
  // "usersuffix") and administrator password.
  void StartServer(const std::string& libraryLines = "", const std::string& libraryPassword = "") {
    ASSERT_EQ(slapd.Start(dir.file("slapd")), "");
    const std::string password =
        libraryPassword.empty() ? slapd.options().rootPassword : libraryPassword;
    std::string conf = slapd.ConfigText();
    conf.replace(conf.find("rootpw "), std::string::npos,
                 "rootpw " + password + "\n" + libraryLines);
    dir.write("ldap/slapd.conf", conf);
  }

  // libapi.so opened on the installation, mirroring on, the directory
  // server at 127.0.0.1 and slapd's port; the domain one.test.
  void OpenLibrary(Storage storage = Storage::Files, bool fresh = true) {
#ifdef MA_API_LIB
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder(), registry));
#endif
    api.BindAll();
    if (fresh) {
      ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, storage));
    } else {
      ASSERT_NO_FATAL_FAILURE(testsupport::InitInstallation(api, dir, Storage::Files));
      return;
    }
    Set(214, 1);
    Set(109, 1);
    Set(18, slapd.port());
    Set(205, 1);  // passwords stored encrypted
    const std::string loopback = "127.0.0.1";
    ASSERT_EQ(api.SetConfigSetting(39, loopback.data(), static_cast<int32_t>(loopback.size())), 0);
    ASSERT_EQ(api.SaveConfig(), 0);
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
    std::vector<char> domain(kDomainRecord, 0);
    ASSERT_EQ(api.AddDomain("one.test", domain.data(), kDomainRecord), 0);
  }
  void Set(int32_t id, int32_t value) { ASSERT_EQ(api.SetConfigSetting(id, &value, 4), 0) << id; }

  int32_t Add(const platform::Record& r) {
    const int32_t i = api.AddUser("one.test", r.data(), kRecord);
    EXPECT_GE(i, 0) << r.Text(uo::kAliasList, 255);
    return i;
  }
  void Save(const std::string& alias, const platform::Record& r) {
    const int32_t i = api.GetUserIndex("one.test", alias.c_str());
    ASSERT_GE(i, 0) << alias;
    ASSERT_EQ(api.SaveUser("one.test", i, r.data(), kRecord), 0) << alias;
  }

  // The entry of the account whose first address is `address` (cn holds
  // it), or none.
  std::vector<LdapEntry> Entry(const std::string& address, const std::string& base = kBase) {
    return slapd.Search(base, "(cn=" + store::EscapeFilterValue(address) + ")");
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  testsupport::Slapd slapd;
  LdapApi api;
  std::string registry;
};

class LdapMirrorExports : public LdapExports, public ::testing::WithParamInterface<Storage> {};

TEST_P(LdapMirrorExports, AddModifyDeleteReachTheDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(OpenLibrary(GetParam()));

  // Added.
  Add(Account("john;jd", "John Smith;sales"));
  auto e = Entry("john@one.test");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].dn, "cn=john@one.test,dc=example,dc=test");
  EXPECT_EQ(e[0].values("objectClass"), Strings{"inetOrgPerson"});
  EXPECT_EQ(e[0].values("cn"), (Strings{"John Smith", "john@one.test"}));
  EXPECT_EQ(e[0].values("givenName"), Strings{"John"});
  EXPECT_EQ(e[0].values("sn"), Strings{"Smith"});
  EXPECT_EQ(e[0].values("mail"), (Strings{"john@one.test", "jd@one.test"}));

  // Changed: every value replaced, the address kept as a cn value (without
  // it the directory refuses the change: the RDN must stay in the entry);
  // a given name the account no longer has is gone.
  Save("john", Account("john;jt", "Jon"));
  e = Entry("john@one.test");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].values("cn"), (Strings{"Jon", "john@one.test"}));
  EXPECT_EQ(e[0].values("givenName"), Strings{});
  EXPECT_EQ(e[0].values("sn"), Strings{"Jon"});
  EXPECT_EQ(e[0].values("mail"), (Strings{"john@one.test", "jt@one.test"}));

  // Changed while the entry is missing (32): added again.
  ASSERT_EQ(slapd.Modify("dn: cn=john@one.test,dc=example,dc=test\nchangetype: delete\n"), "");
  ASSERT_TRUE(Entry("john@one.test").empty());
  Save("john", Account("john;jt", "Jonathan Q Public"));
  e = Entry("john@one.test");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].values("givenName"), Strings{"Jonathan"});
  EXPECT_EQ(e[0].values("sn"), Strings{"Q Public"});

  // Deleted.
  Add(Account("mary", "Mary"));
  ASSERT_EQ(api.DeleteUser("one.test", api.GetUserIndex("one.test", "john")), 0);
  EXPECT_TRUE(Entry("john@one.test").empty());
  EXPECT_EQ(Entry("mary@one.test").size(), 1u);

  // Lists, groups and the other special accounts are never mirrored.
  Add(Account("team", "Team", 1));
  Add(Account("staff", "Staff", 7));
  Add(Account("notify", "Notices", 3));
  EXPECT_EQ(slapd.Search(kBase, "(objectClass=inetOrgPerson)").size(), 1u);
}

TEST_P(LdapMirrorExports, NamesAndAddressesOfEveryShape) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(OpenLibrary(GetParam()));
  const struct {
    const char* aliases;
    std::string name;
    const char* dn;  // as the server shows it (specials in hex)
    Strings cn, givenName, sn, mail;
  } cases[] = {
      {"one", "Cher", "cn=one@one.test", {"Cher", "one@one.test"}, {}, {"Cher"},
       {"one@one.test"}},
      {"three", "Anna Maria Lopez", "cn=three@one.test", {"Anna Maria Lopez", "three@one.test"},
       {"Anna"}, {"Maria Lopez"}, {"three@one.test"}},
      {"empty;e2", "", "cn=empty@one.test", {"empty", "empty@one.test"}, {}, {"empty"},
       {"empty@one.test", "e2@one.test"}},
      {"a+b", "Plus, Comma", "cn=a\\2Bb@one.test", {"Plus, Comma", "a+b@one.test"}, {"Plus,"},
       {"Comma"}, {"a+b@one.test"}},
      {"x=y", "Equal = Sign", "cn=x\\3Dy@one.test", {"Equal = Sign", "x=y@one.test"}, {"Equal"},
       {"= Sign"}, {"x=y@one.test"}},
      {"#hash", "#Hash \\Back", "cn=\\23hash@one.test", {"#Hash \\Back", "#hash@one.test"},
       {"#Hash"}, {"\\Back"}, {"#hash@one.test"}},
      {"blank", " Leading Blank", "cn=blank@one.test", {"Leading Blank", "blank@one.test"},
       {"Leading"}, {"Blank"}, {"blank@one.test"}},
      {"rene", "Ren\xe9 \xc6sir", "cn=rene@one.test",
       {"Ren\xc3\xa9 \xc3\x86sir", "rene@one.test"}, {"Ren\xc3\xa9"}, {"\xc3\x86sir"},
       {"rene@one.test"}},
  };
  for (const auto& c : cases) {
    Add(Account(c.aliases, c.name));
    const std::string address = std::string(c.aliases).substr(0, std::string(c.aliases).find(';')) +
                                "@one.test";
    const auto e = Entry(address);
    ASSERT_EQ(e.size(), 1u) << c.aliases;
    EXPECT_EQ(e[0].dn, std::string(c.dn) + "," + kBase) << c.aliases;
    EXPECT_EQ(e[0].values("cn"), c.cn) << c.aliases;
    EXPECT_EQ(e[0].values("givenName"), c.givenName) << c.aliases;
    EXPECT_EQ(e[0].values("sn"), c.sn) << c.aliases;
    EXPECT_EQ(e[0].values("mail"), c.mail) << c.aliases;
    // A change reaches the same entry.
    platform::Record changed = Account(c.aliases, c.name + " Jr");
    Save(std::string(c.aliases).substr(0, std::string(c.aliases).find(';')), changed);
    const auto after = Entry(address);
    ASSERT_EQ(after.size(), 1u) << c.aliases;
    EXPECT_EQ(after[0].dn, e[0].dn);
    EXPECT_NE(after[0].values("sn"), c.sn) << c.aliases;
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, LdapMirrorExports,
                         ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

// "usersuffix" names where accounts go (slapd itself does not know the
// directive: it runs from a copy without it); "%s" takes the domain.
TEST_F(LdapExports, UserSuffixesWithAndWithoutTheDomain) {
  const struct {
    const char* line;
    const char* parent;  // the entry the suffix names, added first
    const char* parentObject;
    const char* base;
  } cases[] = {
      {"usersuffix \"ou=people,dc=example,dc=test\"\n", "ou=people", "organizationalUnit",
       "ou=people,dc=example,dc=test"},
      {"usersuffix ou=%s,dc=example,dc=test\n", "ou=one.test", "organizationalUnit",
       "ou=one.test,dc=example,dc=test"},
      {"usersuffix\t\"o=%s,ou=mail,dc=example,dc=test\"\n", "ou=mail", "organizationalUnit",
       "o=one.test,ou=mail,dc=example,dc=test"},
  };
  ASSERT_NO_FATAL_FAILURE(StartServer());
  bool fresh = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string server = dir.read("ldap/slapd.conf");
    dir.write("ldap/slapd.conf", server.substr(0, server.find("usersuffix")) + c.line);
    std::string ldif = "dn: " + std::string(c.parent) + "," + kBase + "\nobjectClass: " +
                       c.parentObject + "\n" + "ou: " +
                       std::string(c.parent).substr(3) + "\n";
    ASSERT_EQ(slapd.Modify(ldif), "");
    if (std::string(c.base).rfind("o=one.test", 0) == 0) {
      ASSERT_EQ(slapd.Modify("dn: o=one.test,ou=mail,dc=example,dc=test\nobjectClass: "
                             "organization\no: one.test\n"),
                "");
    }
    // slapd.conf is read once per process: a new copy of the library.
    api.Close();
    ASSERT_NO_FATAL_FAILURE(OpenLibrary(Storage::Files, fresh));
    fresh = false;
    const std::string alias = "user" + std::string(c.parent).substr(3, 3);
    Add(Account(alias, "Suffix Test"));
    const auto e = Entry(alias + "@one.test");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].dn, "cn=" + alias + "@one.test," + c.base);
  }
}

// ---- logins in authentication mode 2 ----

class LdapLogins : public LdapExports {
 protected:
  void SetUp() override {
    LdapExports::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(OpenLibrary());
    down = testsupport::FreeLoopbackPort();
    // The accounts are mirrored, then given a directory password.
    for (const char* alias : {"mary", "carl"}) {
      Add(Account(alias, "Login Test"));
      ASSERT_EQ(slapd.Modify("dn: cn=" + std::string(alias) + "@one.test," + kBase +
                             "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                             DirectoryPassword(alias) + "\n"),
                "");
    }
  }
  static std::string DirectoryPassword(const std::string& alias) { return "Dir-" + alias + "-9f2"; }
  std::string Dn(const std::string& alias) const {
    return "cn=" + alias + "@one.test," + std::string(kBase);
  }
  std::string Server(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }
  // An account of its own that logs in by LDAP with the given entries.
  void AddLdapAccount(const std::string& alias, const std::string& entries) {
    platform::Record r = Account(alias, "Login Test", 0, "stale");
    r.SetU8(uo::kAuthMode, 2);
    r.SetText(uo::kAuthModeValue, 116, entries);
    Add(r);
  }
  int32_t Login(const std::string& user, const std::string& password) {
    std::vector<char> buf(kRecord);
    int32_t index = -1;
    return api.AuthenticateUser(user.c_str(), password.c_str(), "", &index, buf.data(), kRecord);
  }

  uint16_t down = 0;
};

TEST_F(LdapLogins, EachEntryBindsInTurnCarryingServerAndBindDnOver) {
  const std::string up = Server(slapd.port()), off = Server(down);
  const std::string right = DirectoryPassword("mary");
  const struct {
    std::string entries;
    std::string password;
    bool accepted;
    const char* what;
  } cases[] = {
      {up + ";" + Dn("mary"), right, true, "right password"},
      {up + ";" + Dn("mary"), "Dir-mary-9F2", false, "wrong password"},
      {up + ";" + Dn("mary"), "", false, "empty password"},
      {up + ";" + Dn("carl"), right, false, "another entry's password"},
      {off + ";" + Dn("mary"), right, false, "server down"},
      {off + ";" + Dn("mary") + "|" + up, right, true, "bind DN carried to the next server"},
      {up + ";" + Dn("carl") + "|;" + Dn("mary"), right, true, "server carried to the next DN"},
      {up, right, false, "no DN: alias@domain is no DN here"},
      {"[127.0.0.1]:" + std::to_string(slapd.port()) + ";" + Dn("mary"), right, true,
       "IP in brackets"},
  };
  // Refused logins wait 3 seconds inside the library: every case has an
  // account of its own and they all log in side by side.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NO_FATAL_FAILURE(AddLdapAccount("login" + std::to_string(i), cases[i].entries));
  }
  std::vector<int32_t> results(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = Login("login" + std::to_string(i), cases[i].password); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], cases[i].accepted ? kRecord : -1) << cases[i].what;
  }
}

// Eight threads log in while another saves accounts over and over; every
// log level is on, and no password ends up in a log file.
TEST_F(LdapLogins, ConcurrentLoginsAndSavesKeepPasswordsOutOfTheLogs) {
  for (int32_t id : {100, 105, 271, 110, 151, 224, 177, 270, 351, 394}) Set(id, 3);
  Set(445, 1);
  ASSERT_EQ(api.SaveConfig(), 0);
  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(AddLdapAccount("login", Server(slapd.port()) + ";" + Dn("mary")));
  for (int i = 0; i < 4; ++i) Add(Account("saved" + std::to_string(i), "Saved User", 0, "Pw-saved"));

  std::atomic<int> accepted{0}, refused{0};
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int round = 0; !stop; ++round) {
      for (int i = 0; i < 4; ++i) {
        const std::string alias = "saved" + std::to_string(i);
        Save(alias, Account(alias, "Saved User Round" + std::to_string(round), 0, "Pw-saved"));
      }
    }
  });
  std::vector<std::thread> logins;
  for (int t = 0; t < 8; ++t) {
    logins.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (Login("login", DirectoryPassword("mary")) == kRecord) ++accepted;
      }
      // One refused login each (a wrong password is no less secret).
      if (Login("login", "Wrong-" + std::to_string(t) + "-Pw") == -1) ++refused;
    });
  }
  for (auto& t : logins) t.join();
  stop = true;
  saver.join();
  EXPECT_EQ(accepted.load(), 80);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(Entry("saved0@one.test").size(), 1u);

  size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir.file("logs"))) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    for (const std::string& secret :
         {DirectoryPassword("mary"), std::string("Wrong-"), std::string("Pw-saved"),
          slapd.options().rootPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << f.path() << ": " << secret;
    }
  }
  EXPECT_GT(files, 0u);  // the logs were written
}

}  // namespace
