// Account authentication on real configuration folders (file storage) and
// on a real SQLite file through our database layer (database storage).
// Delays go through a recording sleeper; the clock is fixed.
#include "store/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/scramble.h"
#include "platform/codepage.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/mailboxrecords.h"
#include "store/otp.h"
#include "testsupport/installation.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;
namespace uo = store::useroff;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A logon source that knows one Windows account.
class OneLogon : public platform::LogonSource {
 public:
  bool Logon(std::string_view user, std::string_view domain, std::string_view password,
             platform::LogonKind, platform::LogonToken& token) override {
    seen.push_back(std::string(user) + "|" + std::string(domain));
    if (user != "winjohn" || domain != "CORP" || password != "W1ndows") return false;
    token.user = std::string(user);
    return true;
  }
  std::vector<std::string> seen;
};

class AuthTest : public ::testing::TestWithParam<testsupport::Storage> {
 protected:
  bool Db() const { return testsupport::InDatabase(GetParam()); }

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    platform::SetFixedUnixTime(1.8e9);
    platform::SetSleeper([this](uint32_t ms) { sleeps.push_back(ms); });
    testsupport::UseStoreInstallation(dir);
    if (Db()) {
      ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir, GetParam()));
    }
    AddDomain("one.test");
    AddDomain("two.test");
    store::InitAccountCache();
    // Stands in for the account store's walk of its cache: the keys the
    // test names, in order, each read through the store's own lookup.
    store::GetAuthHooks().walkAccountCache = [this](const store::CacheLoginKey&,
                                                    const store::AuthHooks::CacheVisitor& visit) {
      store::GlobalLockGuard g(4);
      for (const auto& [alias, domain] : cacheKeys) {
        Record r(store::kUserRecordSize);
        if (!store::AccessAccountCache(alias, domain, r, true)) continue;
        if (visit(alias, domain, r)) return;
      }
    };
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
    platform::ResetSleeper();
    platform::SetLogonSource(nullptr);
  }

  // A domain in the list with its record; `edit` changes the record first.
  void AddDomain(const std::string& name,
                 const std::function<void(platform::RecordView)>& edit = {}) {
    Record rec(store::kDomainRecordSize);
    if (edit) edit(rec);
    fs::create_directories(dir.file("config/" + name));
    ASSERT_TRUE(store::AppendDomainName(name, 1));
    const int32_t index = store::GetDomainListCount() - 1;
    ASSERT_TRUE(store::RegisterNewDomain(name, ""));
    ASSERT_TRUE(store::SaveDomainRecord(rec, index, true, ""));
  }

  Record User(const std::string& domain, const std::string& aliases, const std::string& mailbox,
              const std::string& password) {
    Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, store::kUserAccount);
    r.SetText(uo::kAliasList, 255, aliases);
    r.SetText(uo::kMailboxName, 127, mailbox);
    r.SetText(uo::kPassword, 127, password);
    r.SetU8(uo::kMailboxType, 1);
    const std::string first = aliases.substr(0, aliases.find(';'));
    r.SetText(uo::kMailboxPath, 127, dir.winPath() + "mail\\" + domain + "\\" + first + "\\");
    return r;
  }
  int32_t Add(const std::string& domain, const Record& r) {
    int32_t index = -1;
    Record copy = r;
    EXPECT_TRUE(store::WriteAccount(domain, copy, index, "test"));
    return index;
  }
  int32_t AddUser(const std::string& domain, const std::string& aliases,
                  const std::string& mailbox, const std::string& password) {
    return Add(domain, User(domain, aliases, mailbox, password));
  }
  void Rewrite(const std::string& domain, int32_t index, const Record& r) {
    Record copy = r;
    ASSERT_TRUE(store::WriteAccount(domain, copy, index, "test"));
  }

  bool Login(uint8_t method, const std::string& login, const std::string& response,
             const std::string& challenge = "", const std::string& ip = "",
             bool byAddress = false, bool noDelay = false, bool countFailures = true) {
    found = Record(store::kUserRecordSize);
    foundDomain.clear();
    return store::AuthenticateLogin(method, login, response, challenge, found, foundDomain, ip,
                                    noDelay, byAddress, countFailures);
  }
  std::string FoundMailbox() const { return found.Text(uo::kMailboxName, 127); }

  // The failure count in login.dat; -1 when there is none.
  int LoginFailures(const std::string& domain, const std::string& alias) {
    const std::string rel = "mail/" + domain + "/" + alias + "/login.dat";
    if (!dir.exists(rel)) return -1;
    const std::string bytes = dir.read(rel);
    if (bytes.size() < 4) return -1;
    return static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
  }

  testsupport::TempDir dir;
  std::vector<uint32_t> sleeps;
  std::vector<std::pair<std::string, std::string>> cacheKeys;
  Record found{store::kUserRecordSize};
  std::string foundDomain;
};

INSTANTIATE_TEST_SUITE_P(Storage, AuthTest, testsupport::AllStorages(),
                         testsupport::StorageName);

// ---- names and separators (no storage) ----

TEST(AuthNames, MethodNamesAndSeparators) {
  const std::pair<const char*, uint8_t> names[] = {
      {"MD5", 1},        {"md5", 1},          {"CRAM-MD5", 2}, {"DIGEST-MD5", 4},
      {"sha1", 5},       {"SYNCML-MD5", 8},   {"PLAIN", 0},    {"LOGIN", 0},
      {"", 0},           {" MD5", 0},         {"SHA-1", 0},
  };
  for (const auto& [name, method] : names) EXPECT_EQ(store::HashMethodFromName(name), method) << name;
  EXPECT_EQ(store::NormalizeLoginSeparators("a%b&c/d@e"), "a@b@c@d@e");
}

// ---- every method, with the published vectors ----

TEST_P(AuthTest, EveryMethodWithPublishedVectors) {
  AddUser("one.test", "tim", "tim", "tanstaaftanstaaf");  // RFC 2195
  AddUser("one.test", "chris", "chris", "secret");         // RFC 2831
  AddUser("one.test", "otp", "otp", "This is a test.");    // RFC 2289
  AddUser("one.test", "nt", "nt", "Password");             // MS-NLMP 4.2.2
  AddUser("one.test", "bruce2", "Bruce2", "OhBehave");     // SyncML credential
  AddUser("one.test", "plain", "plain", "Pa55word");
  AddUser("one.test", "nopass", "nopass", "");

  const std::string cram = "<1896.697170952@postoffice.reston.mci.net>";
  const std::string saslChallenge =
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
      "charset=utf-8";
  const std::string saslReply =
      "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
      "nc=00000001,cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
      "response=d388dad90d4bbd760a152321f2143af7,qop=auth";
  const std::string ntChallenge = Unhex("0123456789abcdef");
  const std::string lm = Unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  const std::string nt = Unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  const std::string md5 = core::MD5String("<17.2@x>Pa55word", true);
  const std::string sha1 = core::SHA1String("<17.2@x>Pa55word", true);
  // SIP: a digest over REGISTER with the plain "md5" algorithm.
  const std::string sipChallenge = "Digest realm=\"one.test\", nonce=\"84f1c1ae6cbe\", qop=\"auth\"";
  auto sipReply = [&](const std::string& method, const std::string& password) {
    const std::string r = core::DigestMD5Response(password, "tim", "one.test", "84f1c1ae6cbe",
                                                  "0a4f113b", "00000001", "auth",
                                                  "sip:one.test", "md5", method);
    return "Digest username=\"tim\", realm=\"one.test\", nonce=\"84f1c1ae6cbe\", "
           "uri=\"sip:one.test\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" +
           r + "\"";
  };

  // The one-time password of an empty seed at sequence 0, in hexadecimal.
  store::OTPValue noSeed{};
  ASSERT_TRUE(store::ComputeOTP("This is a test.", "", 0, noSeed));
  std::string otpNoSeed;
  for (uint8_t b : noSeed) otpNoSeed += "0123456789ABCDEF"[b >> 4], otpNoSeed += "0123456789ABCDEF"[b & 15];

  struct Case {
    uint8_t method;
    std::string login, response, challenge;
    bool ok;
    const char* what;
  };
  const std::vector<Case> cases = {
      {0, "plain", "Pa55word", "", true, "plain"},
      {0, "plain", "pa55word", "", false, "plain is case-sensitive"},
      {0, "nopass", "", "", true, "an empty stored password takes an empty response"},
      {0, "nopass", "x", "", false, "... and nothing else"},
      {1, "plain", md5, "<17.2@x>", true, "MD5 lower-case hex"},
      {1, "plain", platform::AnsiUpperCase(md5), "<17.2@x>", false, "MD5 upper-case hex"},
      {2, "tim", "b913a602c7eda7a495b4e6e7334d3890", cram, true, "RFC 2195"},
      {2, "tim", "b913a602c7eda7a495b4e6e7334d3891", cram, false, "RFC 2195 altered"},
      {3, "nt", lm, ntChallenge, true, "LM response"},
      {3, "nt", lm + nt, ntChallenge, true, "LM and NT responses"},
      {3, "nt", lm + nt, Unhex("0123456789abcdee"), false, "LM on another challenge"},
      {4, "chris", saslReply, saslChallenge, true, "RFC 2831"},
      {4, "tim", saslReply, saslChallenge, false, "RFC 2831 reply, other password"},
      {5, "plain", sha1, "<17.2@x>", true, "SHA1"},
      {5, "plain", md5, "<17.2@x>", false, "SHA1 given an MD5"},
      {6, "otp", "INCH SEA ANNE LONG AHEM TOUR", "TeSt 0", true, "RFC 2289 count 0 words"},
      {6, "otp", "9E876134D90499DD", "TeSt   0", true, "RFC 2289 count 0 hex, spaces"},
      {6, "otp", "7965E05436F5029F", "TeSt 1", true, "RFC 2289 count 1"},
      {6, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 99", true, "RFC 2289 count 99"},
      {6, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 98", false, "RFC 2289 wrong count"},
      {6, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt", false, "no sequence number"},
      {6, "otp", "INCH SEA ANNE LONG AHEM TOUR", "TeSt", true, "no sequence number: 0"},
      {6, "otp", otpNoSeed, "", true, "empty challenge: no seed, sequence 0"},
      {6, "otp", otpNoSeed, "TeSt", false, "empty seed's password, other seed"},
      {7, "tim", sipReply("REGISTER", "tanstaaftanstaaf"), sipChallenge, true, "SIP REGISTER"},
      {7, "tim", sipReply("INVITE", "tanstaaftanstaaf"), sipChallenge, false, "SIP other method"},
      {7, "tim", sipReply("REGISTER", "x"), sipChallenge, false, "SIP other password"},
      {8, "Bruce2", "Zz6EivR3yeaaENcRN6lpAQ==", "Nonce", true, "SyncML credential"},
      {8, "Bruce2", "Zz6EivR3yeaaENcRN6lpAQ==", "Other", false, "SyncML other nonce"},
      {9, "plain", "Pa55word", "", false, "method 9"},
      {255, "plain", "Pa55word", "", false, "method 255"},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    EXPECT_EQ(Login(c.method, c.login, c.response, c.challenge), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(foundDomain, "one.test") << c.what;
      EXPECT_EQ(platform::AnsiLowerCase(FoundMailbox()), platform::AnsiLowerCase(c.login))
          << c.what;
    } else {
      EXPECT_EQ(sleeps, std::vector<uint32_t>{3000}) << c.what;
    }
  }
}

// ---- login matching ----

TEST_P(AuthTest, MailboxNamesAndAddresses) {
  AddUser("one.test", "john;jd", "John", "one");
  AddUser("two.test", "john", "john", "two");
  AddUser("two.test", "mary;m", "mary", "m");

  struct Case {
    std::string login, password;
    bool byAddress;
    const char* domain;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"JOHN", "one", false, "one.test"},          // any letter case, trimmed below
      {"  john\t", "two", false, "two.test"},      // the scan goes on after a mismatch
      {"jd", "one", false, nullptr},               // an alias is no mailbox name
      {"john@one.test", "one", false, nullptr},    // no mailbox is named so
      {"jd@one.test", "one", true, "one.test"},    // by address: any alias
      {"JD@ONE.TEST", "one", true, "one.test"},
      {"jd@two.test", "one", true, nullptr},       // the alias of another domain
      {"john", "one", true, nullptr},              // by address needs "@"
      {"m@unknown.test", "m", true, nullptr},      // an unknown domain scans nothing
      {"m@two.test", "m", true, "two.test"},
  };
  for (const auto& c : cases) {
    const bool ok = Login(0, c.login, c.password, "", "", c.byAddress);
    EXPECT_EQ(ok, c.domain != nullptr) << c.login;
    if (c.domain && ok) {
      EXPECT_EQ(foundDomain, c.domain) << c.login;
    }
  }

  // Logins by full address as a setting, and the separators of setting 121.
  store::SetConfigInt(115, 1);
  EXPECT_FALSE(Login(0, "john", "one"));
  EXPECT_TRUE(Login(0, "jd@one.test", "one"));
  EXPECT_FALSE(Login(0, "jd%one.test", "one"));
  store::SetConfigInt(121, 1);
  EXPECT_TRUE(Login(0, "jd%one.test", "one"));
  EXPECT_TRUE(Login(0, "jd/one.test", "one"));
}

TEST_P(AuthTest, OnlyUserAccountsLogIn) {
  Record list = User("one.test", "list", "list", "pw");
  list.SetU8(uo::kAccountType, store::kMailingList);
  Add("one.test", list);
  Record noMethod = User("one.test", "nomethod", "nomethod", "pw");
  noMethod.SetU8(uo::kAuthMode, store::kAuthModeNone);
  Add("one.test", noMethod);
  EXPECT_FALSE(Login(0, "list", "pw"));
  EXPECT_FALSE(Login(0, "nomethod", "pw"));
  EXPECT_FALSE(Login(2, "nomethod", core::HMACMD5("pw", "<c>"), "<c>"));
}

// ---- IP bindings ----

TEST_P(AuthTest, DomainBindings) {
  AddUser("one.test", "john", "john", "same");
  AddUser("two.test", "john", "john", "same");
  AddUser("two.test", "eve", "eve", "pw");
  store::SetConfigInt(243, 1);  // failure records on

  // An IP bound to two.test makes it the first domain scanned.
  store::SetDomainBinding(1, "10.0.0.2");
  EXPECT_TRUE(Login(0, "john", "same", "", "10.0.0.9"));
  EXPECT_EQ(foundDomain, "one.test");
  // two.test refuses IPs outside its binding; a failure record of the
  // account still goes with the correct password.
  Login(0, "eve", "bad");
  EXPECT_EQ(LoginFailures("two.test", "eve"), 1);
  EXPECT_FALSE(Login(0, "eve", "pw", "", "10.0.0.9"));
  EXPECT_EQ(LoginFailures("two.test", "eve"), -1);
  EXPECT_TRUE(Login(0, "eve", "pw", "", "10.0.0.2"));
  EXPECT_TRUE(Login(0, "eve", "pw", ""));  // no IP given: not tested

  // Once the primary domain has a binding, the bound domain comes first.
  store::SetDomainBinding(0, "10.0.0.1");
  EXPECT_TRUE(Login(0, "john", "same", "", "10.0.0.2"));
  EXPECT_EQ(foundDomain, "two.test");
  // A login with "@" in an unknown domain scans nothing, unless the IP is
  // bound to a domain (the database layer answers by the login's domain).
  if (!Db()) {
    AddUser("two.test", "x", "x@elsewhere.test", "pw");
    EXPECT_FALSE(Login(0, "x@elsewhere.test", "pw", "", "10.0.0.3"));
    EXPECT_TRUE(Login(0, "x@elsewhere.test", "pw", "", "10.0.0.2"));
    EXPECT_EQ(foundDomain, "two.test");
  }
}

// ---- lock-out and delays ----

TEST_P(AuthTest, LockOutCountsOncePerAttemptAndAddsThePenalty) {
  AddUser("one.test", "john", "john", "right");
  store::SetConfigInt(243, 1);
  store::SetConfigInt(244, 3);
  store::SetConfigInt(245, 10);
  cacheKeys = {{"john", "one.test"}};

  ASSERT_TRUE(Login(0, "john", "right"));  // found by the scan, now cached
  EXPECT_TRUE(store::AccessAccountCache("john", "one.test", found, true));
  EXPECT_TRUE(sleeps.empty());

  // The cache and then the store meet the account: one failure each time.
  const std::vector<std::vector<uint32_t>> delays = {{3000}, {3000}, {3000, 20000}, {3000, 20000}};
  for (size_t i = 0; i < delays.size(); ++i) {
    sleeps.clear();
    EXPECT_FALSE(Login(0, "john", "wrong"));
    EXPECT_EQ(LoginFailures("one.test", "john"), static_cast<int>(i + 1));
    EXPECT_EQ(sleeps, delays[i]) << "failure " << i + 1;
  }
  // NoDelay drops the 3 seconds, never the penalty.
  sleeps.clear();
  EXPECT_FALSE(Login(0, "john", "wrong", "", "", false, /*noDelay=*/true));
  EXPECT_EQ(sleeps, std::vector<uint32_t>{20000});
  // Without counting failures there is no delay at all.
  sleeps.clear();
  EXPECT_FALSE(Login(0, "john", "wrong", "", "", false, false, /*countFailures=*/false));
  EXPECT_TRUE(sleeps.empty());

  // A success clears the count; a failure an hour after the last one does
  // not lock.
  sleeps.clear();
  EXPECT_TRUE(Login(0, "john", "right"));
  EXPECT_EQ(LoginFailures("one.test", "john"), -1);
  EXPECT_TRUE(sleeps.empty());
  Login(0, "john", "wrong");
  Login(0, "john", "wrong");
  platform::SetFixedUnixTime(1.8e9 + 3600);
  sleeps.clear();
  EXPECT_FALSE(Login(0, "john", "wrong"));
  EXPECT_EQ(LoginFailures("one.test", "john"), 3);
  EXPECT_EQ(sleeps, std::vector<uint32_t>{3000});

  // With the lock-out off nothing is counted.
  store::SetConfigInt(243, 0);
  ASSERT_TRUE(Login(0, "john", "right"));
  EXPECT_EQ(LoginFailures("one.test", "john"), 3);
}

// ---- the cache step ----

TEST_P(AuthTest, CacheStepAnswersOnlyWhileFresh) {
  const int32_t one = AddUser("one.test", "john", "john", "a");
  AddUser("two.test", "john", "john", "b");
  cacheKeys = {{"john", "two.test"}, {"john", "one.test"}};

  ASSERT_TRUE(Login(0, "john", "b"));  // the scan: one.test refuses, two.test takes it
  EXPECT_EQ(foundDomain, "two.test");
  // one.test's john gets the same password; the scan would now find him
  // first, but the cached two.test account answers before any scan.
  Rewrite("one.test", one, User("one.test", "john", "john", "b"));
  ASSERT_TRUE(Login(0, "john", "b"));
  EXPECT_EQ(foundDomain, "two.test");

  // A password changed behind the cache is never taken in its old form.
  Rewrite("two.test", 0, User("two.test", "john", "john", "c"));
  EXPECT_FALSE(Login(0, "john", "a"));
  EXPECT_TRUE(Login(0, "john", "c"));
  EXPECT_EQ(foundDomain, "two.test");

  // With the cache off nothing is cached or asked.
  store::SetConfigInt(420, 1);
  EXPECT_TRUE(Login(0, "john", "b"));
  EXPECT_EQ(foundDomain, "one.test");
}

// ---- alias domains ----

TEST_P(AuthTest, AliasDomainLoginsReachTheTarget) {
  AddUser("one.test", "john", "john", "pw");
  AddDomain("alias.test", [](platform::RecordView r) {
    r.SetU8(store::domoff::kDomainType, 2);
    r.SetText(store::domoff::kTypeValue, 62, " one.test ");
  });
  EXPECT_TRUE(Login(0, "john@alias.test", "pw", "", "", true));
  EXPECT_EQ(foundDomain, "one.test");
  sleeps.clear();
  EXPECT_FALSE(Login(0, "john@alias.test", "bad", "", "", true));
  EXPECT_EQ(sleeps, std::vector<uint32_t>{3000});  // one delay, not one per domain
  // Only logins that count failures take the alias step.
  EXPECT_FALSE(Login(0, "john@alias.test", "pw", "", "", true, false, false));
}

// A login domain in the list without a record is no alias domain; once
// another process writes a record that makes it one, its logins reach the
// target (from the next millisecond tick on).
TEST_P(AuthTest, ADomainMadeAnAliasDomainByAnotherProcess) {
  if (Db()) GTEST_SKIP() << "domain.cfg only";
  AddUser("one.test", "john", "john", "pw");
  fs::create_directories(dir.file("config/later.test"));
  ASSERT_TRUE(store::AppendDomainName("later.test", 1));
  EXPECT_FALSE(Login(0, "john@later.test", "pw", "", "", true));
  EXPECT_FALSE(Login(0, "john@later.test", "pw", "", "", true));

  Record dom(store::kDomainRecordSize);
  dom.SetU8(store::domoff::kDomainType, 2);
  dom.SetText(store::domoff::kTypeValue, 62, "one.test");
  std::string bytes = dom.ToBytes();
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  ASSERT_TRUE(testsupport::WriteFromAnotherProcess(dir.file("config/later.test/domain.cfg"), bytes));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_TRUE(Login(0, "john@later.test", "pw", "", "", true));
  EXPECT_EQ(foundDomain, "one.test");
}

// ---- external checks ----

TEST_P(AuthTest, WindowsLogonAndLdapBind) {
  Record win = User("one.test", "john", "john", "stale");
  win.SetU8(uo::kAuthMode, store::kAuthModeWindows);
  win.SetText(uo::kAuthModeValue, 116, "OTHER;nobody|CORP;winjohn");
  const int32_t winIndex = Add("one.test", win);
  Record ldap = User("one.test", "mary;m", "mary", "");
  ldap.SetU8(uo::kAuthMode, store::kAuthModeLDAP);
  ldap.SetText(uo::kAuthModeValue, 116, "ldap1.test:3389;mary.s|[10.1.1.1];ms@corp.test");
  Add("one.test", ldap);

  // Without a logon source nobody is a Windows account.
  EXPECT_FALSE(Login(0, "john", "W1ndows"));
  auto source = std::make_shared<OneLogon>();
  platform::SetLogonSource(source);
  EXPECT_FALSE(Login(0, "john", ""));  // an empty password is never checked
  EXPECT_TRUE(source->seen.empty());
  EXPECT_TRUE(Login(0, "john", "W1ndows"));
  EXPECT_EQ(source->seen, (std::vector<std::string>{"nobody|OTHER", "winjohn|CORP"}));
  // The store keeps the password the logon accepted.
  Record stored(store::kUserRecordSize);
  ASSERT_GT(store::ReadAccountRecord("one.test", stored, winIndex), 0);
  EXPECT_EQ(stored.Text(uo::kPassword, 127), "W1ndows");
  EXPECT_EQ(found.Text(uo::kPassword, 127), "W1ndows");
  EXPECT_FALSE(Login(0, "john", "stale"));

  // LDAP without the client library refuses; with it, each entry binds in
  // turn, the server and bind name carrying over.
  EXPECT_FALSE(Login(0, "mary", "secret"));
  std::vector<std::string> binds;
  store::GetAuthHooks().ldapSimpleBind = [&](const std::string& host, uint16_t port,
                                             const std::string& dn, const std::string& pw) {
    binds.push_back(host + ":" + std::to_string(port) + " " + dn);
    return port == 389 && dn == "ms@corp.test" && pw == "secret";
  };
  EXPECT_TRUE(Login(0, "mary", "secret"));
  EXPECT_EQ(binds, (std::vector<std::string>{"ldap1.test:3389 mary.s@one.test",
                                             "10.1.1.1:389 ms@corp.test"}));
  // A challenge method checks the copy the store keeps.
  EXPECT_TRUE(Login(2, "mary", core::HMACMD5("secret", "<c1>"), "<c1>"));

  // A password the store cannot keep (its stored form would not fit) is
  // still the one the caller's record holds; the store keeps the old copy.
  store::GetAuthHooks().ldapSimpleBind = [](const std::string&, uint16_t, const std::string&,
                                            const std::string&) { return true; };
  store::SetConfigInt(205, 1);
  const std::string longPassword(100, 'L');
  EXPECT_TRUE(Login(0, "mary", longPassword));
  EXPECT_EQ(found.Text(uo::kPassword, 127), longPassword);
  EXPECT_TRUE(Login(2, "mary", core::HMACMD5("secret", "<c2>"), "<c2>"));
}

// ---- after a login ----

TEST_P(AuthTest, InactivityLimitTouchesActiveFile) {
  Record r = User("one.test", "john", "john", "pw");
  r.SetU32(uo::kInactivityAndMore, 30u << 16);
  Add("one.test", r);
  fs::remove(dir.file("mail/one.test/john/active.dat"));  // the save made one
  ASSERT_FALSE(Login(0, "john", "bad"));
  EXPECT_FALSE(dir.exists("mail/one.test/john/active.dat"));
  ASSERT_TRUE(Login(0, "john", "pw"));
  EXPECT_TRUE(dir.exists("mail/one.test/john/active.dat"));
}

// ---- ValidateAccountAccess ----

TEST_P(AuthTest, ServiceRefusalsAndAccountState) {
  Record base = User("one.test", "john", "john", "pw");
  struct Case {
    std::function<void(platform::RecordView)> edit;
    uint8_t service;
    bool ok;
    const char* what;
  };
  const std::vector<Case> cases = {
      {nullptr, store::kAccessSMTP, true, "plain user"},
      {[](auto r) { r.SetU8(uo::kAccountType, store::kMailingList); r.SetU8(uo::kAccountDisabled, 1); },
       store::kAccessPOP3, true, "not a user: always"},
      {[](auto r) { r.SetU8(uo::kAccountDisabled, 1); }, store::kAccessSMTP, false, "disabled"},
      {[](auto r) { r.SetU8(uo::kExpires, 1); r.SetF64(uo::kExpiryDate, platform::Now() - 2); },
       store::kAccessSMTP, false, "expired"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 1 << 1); }, store::kAccessSMTP, false, "SMTP bit"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 1 << 1); }, store::kAccessPOP3, true, "SMTP bit, POP3"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 1 << 2); }, store::kAccessIMAP, false, "mail bit, IMAP"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 1 << 2); }, store::kAccessPOP3, false, "mail bit, POP3"},
      {[](auto r) { r.SetU8(uo::kMailboxType, 2); }, store::kAccessPOP3, false, "type 2, POP3"},
      {[](auto r) { r.SetU8(uo::kMailboxType, 2); }, store::kAccessIMAP, true, "type 2, IMAP"},
      {[](auto r) { r.SetU8(uo::kMailboxType, 0); }, store::kAccessIMAP, false, "type 0, IMAP"},
      {[](auto r) { r.SetU8(uo::kMailboxType, 0); }, store::kAccessPOP3, true, "type 0, POP3"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 1 << 4); }, store::kAccessWebMail, false, "web mail"},
      {[](auto r) { r.SetU8(uo::kServiceRefusals, 0xFF); }, 7, true, "other services: common checks"},
  };
  for (const auto& c : cases) {
    Record r = base;
    if (c.edit) c.edit(r);
    EXPECT_EQ(store::ValidateAccountAccess(r, c.service, "one.test", "10.0.0.1"), c.ok) << c.what;
  }
  // The login is recorded (setting 141 is on by default).
  Record access(store::kUserAccessSize);
  store::ReadUserAccess(base, access);
  EXPECT_EQ(access.F64(store::accessoff::kLastLogin), platform::Now());
  EXPECT_EQ(access.Text(store::accessoff::kLastLoginIP, 63), "10.0.0.1");

  // The IP login restriction and spam-folder purging.
  dir.write("config/iplogin.dat", "john@one.test=10.0.0.5\r\n");
  store::SetConfigInt(308, 1);
  EXPECT_FALSE(store::ValidateAccountAccess(base, store::kAccessPOP3, "one.test", "10.0.0.1"));
  EXPECT_TRUE(store::ValidateAccountAccess(base, store::kAccessPOP3, "one.test", "10.0.0.5"));
  int purged = 0;
  store::GetAuthHooks().purgeSpamFolder = [&](const platform::RecordView&) { ++purged; };
  for (uint8_t s : {0, 1, 2, 3, 4, 5, 8}) store::ValidateAccountAccess(base, s, "one.test", "10.0.0.5");
  EXPECT_EQ(purged, 4);  // setting 253 is on by default: services 1 to 4
}

TEST_P(AuthTest, DisabledAndExpiredDomains) {
  AddDomain("off.test", [](platform::RecordView r) { r.SetU8(store::domoff::kDisabled, 1); });
  AddDomain("old.test", [](platform::RecordView r) {
    r.SetU8(store::domoff::kExpires, 1);
    r.SetF64(store::domoff::kExpiryDate, platform::Now() - 5);
  });
  const Record u = User("off.test", "john", "john", "pw");
  EXPECT_TRUE(store::ValidateAccountAccess(u, store::kAccessSMTP, "off.test", ""));
  store::SetConfigInt(160, 1);
  EXPECT_FALSE(store::ValidateAccountAccess(u, store::kAccessSMTP, "off.test", ""));
  EXPECT_TRUE(store::ValidateAccountAccess(u, store::kAccessSMTP, "one.test", ""));
  EXPECT_TRUE(store::ValidateAccountAccess(u, store::kAccessSMTP, "old.test", ""));
  store::SetConfigInt(242, 1);
  EXPECT_FALSE(store::ValidateAccountAccess(u, store::kAccessSMTP, "old.test", ""));
}

TEST_P(AuthTest, ServiceGroupRules) {
  // flags: the domain's byte 876 (IM), 877 (groupware), bit 1 of 61 (SIP).
  AddDomain("on.test", [](platform::RecordView r) {
    r.SetU8(876, 1);
    r.SetU8(877, 1);
    r.SetU8(store::domoff::kServiceBits, 2);
  });
  AddDomain("off.test");
  // In the list, with no record to read.
  ASSERT_TRUE(store::AppendDomainName("norecord.test", 1));
  // The group off.test's staff, whose member file names mary.
  dir.write("config/staff.txt", "mary@off.test;Mary\r\n");
  Record staff(store::kUserRecordSize);
  staff.SetU8(uo::kAccountType, store::kGroupAccount);
  staff.SetText(uo::kAliasList, 255, "staff");
  staff.SetText(uo::kListDefinition, 255, "staff.txt");
  Add("off.test", staff);

  struct Rule {
    uint8_t service;
    int modeSetting;
    int groupSetting;
    size_t denyOffset;
    uint8_t denyBit;
  };
  const Rule rules[] = {{store::kAccessIM, 237, 418, uo::kServiceRefusals, 1 << 3},
                        {store::kAccessGroupWare, 238, 416, uo::kServiceRefusals, 1 << 6},
                        {store::kAccessSIP, 398, 417, uo::kServiceFlags, 1 << 1}};
  struct Case {
    int mode;
    const char* domain;
    bool accountDenied;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, "off.test", true, true},         {2, "off.test", true, true},
      {9, "on.test", false, true},         {9, "on.test", true, false},
      {1, "on.test", false, true},         {1, "on.test", true, false},
      {1, "off.test", false, false},
      {1, "off.test", true, false},        // both deny: refused
      {5, "on.test", true, true},          {5, "off.test", false, false},
      {7, "off.test", true, true},
      {1, "norecord.test", false, false},  // no domain record: refused
      {5, "norecord.test", false, false},
      {3, "norecord.test", false, false},
  };
  for (const Rule& rule : rules) {
    for (const Case& c : cases) {
      store::SetConfigInt(rule.modeSetting, c.mode);
      Record u = User(c.domain, "john", "john", "pw");
      if (c.accountDenied) u.SetU8(rule.denyOffset, rule.denyBit);
      EXPECT_EQ(store::ValidateAccountAccess(u, rule.service, c.domain, ""), c.ok)
          << "service " << int(rule.service) << " mode " << c.mode << " " << c.domain
          << (c.accountDenied ? " denied" : "");
    }
    // Mode 3: the group's member list decides: an address, or a group.
    store::SetConfigInt(rule.modeSetting, 3);
    store::SetConfigText(rule.groupSetting, "john@off.test;[staff@off.test]");
    for (const auto& [alias, ok] : {std::pair{"john", true}, {"mary", true}, {"eve", false}}) {
      EXPECT_EQ(store::ValidateAccountAccess(User("off.test", alias, alias, "pw"), rule.service,
                                             "off.test", ""),
                ok)
          << "service " << int(rule.service) << " mode 3 " << alias;
    }
    store::SetConfigInt(rule.modeSetting, 0);
  }
}

}  // namespace
