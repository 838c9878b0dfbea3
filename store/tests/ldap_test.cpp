// The LDAP binding inside the store: the texts it builds (DN and filter
// escapes, the "%s" suffix, the entry's attributes), slapd.conf, and, against
// a real slapd on loopback, the bypass list, refused and unauthenticated
// binds and a server that never answers.
#include "store/ldap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/lists.h"
#include "core/state.h"
#include "platform/record.h"
#include "platform/registry.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "testsupport/installation.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
using platform::Record;

constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

Record User(const std::string& aliases, const std::string& name, uint8_t type = 0) {
  Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, type);
  r.SetText(uo::kAliasList, 255, aliases);
  r.SetText(uo::kNameAndComment, 254, name);
  if (type == 0) r.SetText(uo::kMailboxName, 127, core::FirstListItem(aliases));
  return r;
}

std::vector<std::string> Values(const store::TLDAPAttribs& attribs, const std::string& name) {
  for (const auto& a : attribs) {
    if (name == a.name) return a.values;
  }
  return {};
}

// The registry stand-in of a test: its own file, InstallDir = the folder.
class Registry {
 public:
  explicit Registry(const testsupport::TempDir& dir) {
    setenv("MA_REGISTRY_FILE", dir.file("registry").c_str(), 1);
    platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath());
  }
  ~Registry() { unsetenv("MA_REGISTRY_FILE"); }
};

// ---- texts ----

TEST(LdapTexts, EscapesFollowRfc4514AndRfc4515) {
  const struct {
    const char* value;
    const char* dn;
    const char* filter;
  } cases[] = {
      {"john@one.test", "john@one.test", "john@one.test"},
      {"a+b@x", "a\\+b@x", "a+b@x"},
      {"a=b,c;d", "a\\=b\\,c\\;d", "a=b,c;d"},
      {"back\\slash", "back\\\\slash", "back\\5cslash"},
      {"#lead", "\\#lead", "#lead"},
      {"mid#dle", "mid#dle", "mid#dle"},
      {" both ", "\\ both\\ ", " both "},
      {"\"q\" <a>", "\\\"q\\\" \\<a\\>", "\"q\" <a>"},
      {"*(x)*", "*(x)*", "\\2a\\28x\\29\\2a"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::EscapeDNValue(c.value), c.dn) << c.value;
    EXPECT_EQ(store::EscapeFilterValue(c.value), c.filter) << c.value;
  }
  EXPECT_EQ(store::EscapeDNValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(store::EscapeFilterValue(std::string("a\0b", 3)), "a\\00b");
}

TEST(LdapTexts, SuffixGetsTheDomainByTextReplacement) {
  const struct {
    const char* suffix;
    const char* domain;
    const char* dn;
  } cases[] = {
      {"dc=example,dc=test", "one.test", "dc=example,dc=test"},
      {"ou=%s,dc=example,dc=test", "one.test", "ou=one.test,dc=example,dc=test"},
      {"ou=%s,o=%s", "a.test", "ou=a.test,o=a.test"},
      // No format call: other "%" sequences stay, the domain is a DN value.
      {"ou=%s,o=100%d%n", "a+b.test", "ou=a\\+b.test,o=100%d%n"},
      {"ou=%s", "caf\xe9.test", "ou=caf\xc3\xa9.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::FillSuffix(c.suffix, c.domain), c.dn) << c.suffix;
}

TEST(LdapTexts, AttributesOfAnAccount) {
  const struct {
    const char* aliases;
    const char* name;
    std::vector<std::string> cn, givenName, sn, mail;
  } cases[] = {
      {"john;jd", "John Smith", {"John Smith", "john@one.test"}, {"John"}, {"Smith"},
       {"john@one.test", "jd@one.test"}},
      {"ann", "Ann", {"Ann", "ann@one.test"}, {}, {"Ann"}, {"ann@one.test"}},
      {"jrr", "John Ronald Tolkien;the author", {"John Ronald Tolkien", "jrr@one.test"}, {"John"},
       {"Ronald Tolkien"}, {"jrr@one.test"}},
      {"bob;b2", "", {"bob", "bob@one.test"}, {}, {"bob"}, {"bob@one.test", "b2@one.test"}},
      {"eve", ";only a comment", {"eve", "eve@one.test"}, {}, {"eve"}, {"eve@one.test"}},
      // The address as the name is one cn value, not two.
      {"max", "MAX@one.test", {"MAX@one.test"}, {}, {"MAX@one.test"}, {"max@one.test"}},
      // Windows-1252 letters go out as UTF-8.
      {"rene", "Ren\xe9 M\xfcller", {"Ren\xc3\xa9 M\xc3\xbcller", "rene@one.test"},
       {"Ren\xc3\xa9"}, {"M\xc3\xbcller"}, {"rene@one.test"}},
      {"a+b;#c", "A, B = \\C", {"A, B = \\C", "a+b@one.test"}, {"A,"}, {"B = \\C"},
       {"a+b@one.test", "#c@one.test"}},
  };
  for (const auto& c : cases) {
    const Record r = User(c.aliases, c.name);
    // An add leaves out an attribute without values; a replace names it
    // empty, so that the old values go.
    const auto added = store::BuildAccountAttribs(r, "one.test", store::kLDAPModAdd);
    bool namesGivenName = false;
    for (const auto& a : added) {
      EXPECT_FALSE(a.values.empty()) << a.name;
      namesGivenName |= std::string(a.name) == "givenName";
    }
    EXPECT_EQ(namesGivenName, !c.givenName.empty());
    const auto attribs = store::BuildAccountAttribs(r, "one.test", store::kLDAPModReplace);
    EXPECT_EQ(attribs.size(), 5u) << c.name;
    EXPECT_EQ(Values(attribs, "objectClass"), std::vector<std::string>{"inetOrgPerson"});
    EXPECT_EQ(Values(attribs, "cn"), c.cn) << c.name;
    EXPECT_EQ(Values(attribs, "givenName"), c.givenName) << c.name;
    EXPECT_EQ(Values(attribs, "sn"), c.sn) << c.name;
    EXPECT_EQ(Values(attribs, "mail"), c.mail) << c.name;
    for (const auto& a : attribs) EXPECT_EQ(a.operation, store::kLDAPModReplace) << a.name;
  }
}

// ---- slapd.conf ----

TEST(SlapdConf, ValuesComeFromTheInstallationsServerConfiguration) {
  const struct {
    const char* text;
    bool read;
    const char* suffix;
    const char* rootDN;
  } cases[] = {
      {"suffix \"dc=a,dc=test\"\nrootdn \"cn=admin,dc=a,dc=test\"\nrootpw x\n", true,
       "dc=a,dc=test", "cn=admin,dc=a,dc=test"},
      {"SUFFIX\tdc=a\r\nUserSuffix  \"ou=%s,dc=a\"  \r\n\r\n# rootdn cn=no\nrootdn cn=x\n", true,
       "ou=%s,dc=a", "cn=x"},
      {"suffix dc=first\nsuffix dc=second\n", true, "dc=second", ""},  // a later line wins
      {"database mdb\n", true, "", ""},
      {nullptr, false, "", ""},  // no file
  };
  for (const auto& c : cases) {
    core::ResetLibraryState();
    testsupport::TempDir dir;
    Registry registry(dir);
    if (c.text) dir.write("ldap/slapd.conf", c.text);
    EXPECT_EQ(store::LoadSlapdConf(), c.read);
    EXPECT_EQ(store::LDAPUserSuffix(), c.suffix);
    EXPECT_EQ(store::LDAPRootDN(), c.rootDN);
  }
  core::ResetLibraryState();
}

// ---- against slapd ----

class LdapMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::LoadLDAPLibrary());
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    ASSERT_NO_FATAL_FAILURE(testsupport::AddStoreDomain(dir, "one.test"));
    store::WireLDAP();
    store::SetConfigInt(214, 1);
    store::SetConfigInt(109, 1);
    store::UpdateFolderSettings([](store::FolderSettings& s) { s.serverAddresses = "127.0.0.1"; });
  }
  void TearDown() override { core::ResetLibraryState(); }

  // slapd running and the installation's slapd.conf naming it, with the
  // given administrator password.
  void StartServer(const std::string& libraryPassword,
                   const testsupport::SlapdOptions& options = {}) {
    const std::string error = slapd.Start(dir.file("slapd"), options);
    ASSERT_EQ(error, "");
    store::SetConfigInt(18, slapd.port());
    dir.write("ldap/slapd.conf", "suffix \"dc=example,dc=test\"\nrootdn \"" +
                                     slapd.options().rootDN + "\"\nrootpw " + libraryPassword +
                                     "\n");
  }
  void Save(const Record& r) {
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, ""));
  }
  bool Mirrored(const std::string& address) {
    return !slapd.Search("dc=example,dc=test",
                         "(cn=" + store::EscapeFilterValue(address) + ")")
                .empty();
  }

  testsupport::TempDir dir;
  Registry registry{dir};
  testsupport::Slapd slapd;
};

TEST_F(LdapMirror, BypassedAddressesAreNeverMirrored) {
  ASSERT_NO_FATAL_FAILURE(StartServer(slapd.options().rootPassword));
  dir.write("config/ldapbypass.dat", "skip@one.test\r\nother@two.test\r\n");
  std::vector<std::string> asked;
  store::GetLDAPHooks().checkAddressListFile = [&](const std::string& address,
                                                   const std::string& file) {
    asked.push_back(address);
    EXPECT_EQ(file, dir.winPath() + "config\\ldapbypass.dat");
    const std::string text = dir.read("config/ldapbypass.dat");
    return text.find(address + "\r\n") == 0 || text.find("\n" + address + "\r\n") != std::string::npos
               ? 0
               : 1;
  };
  Save(User("skip", "Skip Me"));
  Save(User("keep", "Keep Me"));
  Save(User("skipper", "Not Listed"));  // only whole lines match
  EXPECT_EQ(asked, (std::vector<std::string>{"skip@one.test", "keep@one.test", "skipper@one.test"}));
  EXPECT_FALSE(Mirrored("skip@one.test"));
  EXPECT_TRUE(Mirrored("keep@one.test"));
  EXPECT_TRUE(Mirrored("skipper@one.test"));

  // Without the list check nothing is mirrored while the list exists.
  store::GetLDAPHooks().checkAddressListFile = nullptr;
  Save(User("late", "Late"));
  EXPECT_FALSE(Mirrored("late@one.test"));
}

TEST_F(LdapMirror, ARefusedBindChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer("not-the-password"));
  Save(User("john", "John Smith"));
  EXPECT_FALSE(Mirrored("john@one.test"));
}

TEST_F(LdapMirror, AnEmptyAdministratorPasswordNeverBinds) {
  // slapd answers an unauthenticated bind with 53 by default; other servers
  // accept it. This one is made to accept it and to let anybody write, so
  // a change sent after such a bind would show.
  testsupport::SlapdOptions open;
  open.globalLines = "allow bind_anon_cred\n";
  open.databaseLines = "access to * by * write\n";
  ASSERT_NO_FATAL_FAILURE(StartServer("", open));
  Save(User("john", "John Smith"));
  EXPECT_FALSE(Mirrored("john@one.test"));
  EXPECT_FALSE(store::LDAPSimpleBind("127.0.0.1", slapd.port(), slapd.options().rootDN, ""));
  EXPECT_TRUE(store::LDAPSimpleBind("127.0.0.1", slapd.port(), slapd.options().rootDN,
                                    slapd.options().rootPassword));
}

TEST_F(LdapMirror, HostsThatAreNoHostNameAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer(slapd.options().rootPassword));
  const std::string dn = slapd.options().rootDN, pw = slapd.options().rootPassword;
  EXPECT_TRUE(store::LDAPSimpleBind("localhost", slapd.port(), dn, pw));
  for (const char* host : {"127.0.0.1/??sub", "127.0.0.1 ldap://10.0.0.1", "user@127.0.0.1", ""}) {
    EXPECT_FALSE(store::LDAPSimpleBind(host, slapd.port(), dn, pw)) << host;
  }
}

// A server that accepts connections and never answers holds neither an
// account save nor a login for longer than one time-out.
TEST_F(LdapMirror, ASilentServerIsGivenUpAfterTheTimeOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // connections complete; nothing is read
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  store::SetConfigInt(18, port);
  dir.write("ldap/slapd.conf", "suffix dc=example,dc=test\nrootdn cn=admin,dc=example,dc=test\n"
                               "rootpw secret\n");

  const auto start = std::chrono::steady_clock::now();
  bool bound = true;
  std::thread login([&] { bound = store::LDAPSimpleBind("127.0.0.1", port, "cn=x@y", "pw"); });
  Save(User("john", "John Smith"));
  login.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_FALSE(bound);
  // One time-out each (5 s), side by side; far below a hang.
  EXPECT_LT(seconds.count(), 30);
  ::close(fd);
}

// An account saved while mirroring was off has no entry: its next save
// finds none to modify and adds it; its deletion removes the entry.
TEST_F(LdapMirror, AnAccountWithoutEntryIsAddedOnSaveAndRemovedOnDelete) {
  ASSERT_NO_FATAL_FAILURE(StartServer(slapd.options().rootPassword));
  store::SetConfigInt(214, 0);
  int32_t index = -1;
  ASSERT_TRUE(store::WriteAccount("one.test", User("mary", "Mary Major"), index, ""));
  ASSERT_GE(index, 0);
  EXPECT_FALSE(Mirrored("mary@one.test"));

  store::SetConfigInt(214, 1);
  ASSERT_TRUE(store::WriteAccount("one.test", User("mary", "Mary Major"), index, ""));
  EXPECT_TRUE(Mirrored("mary@one.test"));

  ASSERT_TRUE(store::DeleteAccountRecord("one.test", index, ""));
  EXPECT_FALSE(Mirrored("mary@one.test"));
}

TEST_F(LdapMirror, OnlyUserAccountsAreMirrored) {
  ASSERT_NO_FATAL_FAILURE(StartServer(slapd.options().rootPassword));
  Save(User("team", "Team List", store::kMailingList));
  Save(User("staff", "Staff Group", store::kGroupAccount));
  Save(User("run", "Program", store::kExecutableAccount));
  Save(User("john", "John Smith"));
  const auto entries = slapd.Search("dc=example,dc=test", "(objectClass=inetOrgPerson)");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].dn, "cn=john@one.test,dc=example,dc=test");
}

}  // namespace
