// The earlier build's login check, its account cache and method names
// beside the current build's, over accounts written by the current store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/state.h"
#include "core/accountrecord.h"
#include "core/digest.h"
#include "core/scramble.h"
#include "earlier/accounts.h"
#include "earlier/logins.h"
#include "earlier/recordcache.h"
#include "earlier/library.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/logon.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/setting_numbers.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

using platform::RecordView;

TEST(EarlierMethodNames, KnownNamesOnly) {
  struct Case {
    const char* name;
    int32_t earlier;
    int32_t current;
  } cases[] = {
      {"PLAIN", 0, 0},    {"plain", 0, 0},  {"MD5", 1, 1},     {"md5", 1, 1},
      {"SHA1", 5, 5},     {"CRAM-MD5", 2, 2}, {"cram-md5", 2, 2},
      {"DIGEST-MD5", -1, 4}, {"SYNCML-MD5", -1, 8}, {"NTLM", -1, 0}, {"", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(earlier::HashMethodFromName(c.name), c.earlier) << c.name;
    EXPECT_EQ(store::HashMethodFromName(c.name), c.current) << c.name;
  }
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Which build's account export writes the accounts.
enum class Writer { Current, Earlier };

// Accounts in two domains, written by the current store (or by the earlier
// AddUser); the clock is fixed and sleeps are recorded.
class EarlierLogins : public ::testing::Test {
 protected:
  virtual Writer writer() const { return Writer::Current; }
  virtual bool encrypted() const { return false; }

  void SetUp() override {
    earlier::ResetEarlierState();
    platform::SetFixedUnixTime(kStart);
    platform::SetSleeper([this](uint32_t ms) { sleeps.push_back(ms); });
    testsupport::UseStoreInstallation(dir);
    store::SetConfigInt(store::setting::kEncryptPasswords, encrypted() ? 1 : 0);
    testsupport::AddStoreDomain(dir, "x.test");
    testsupport::AddStoreDomain(dir, "y.test");
    Add("x.test", "anna;ann", "anna", kPassword);
    Add("x.test", "bob", "bob", "bob-pw");
    Add("y.test", "anna", "anna-y", "y-pw");
    Add("x.test", "chris", "chris", "secret");          // RFC 2831
    Add("x.test", "otp", "otp", "This is a test.");     // RFC 2289
    Add("x.test", "nt", "nt", "Password");              // MS-NLMP 4.2.2
  }
  void TearDown() override {
    earlier::ResetEarlierState();
    platform::ResetSleeper();
    platform::ResetClock();
  }

  int32_t Add(const std::string& domain, const std::string& aliases, const std::string& mailbox,
              const std::string& password) {
    platform::Record r(core::kUserRecordSize);
    r.SetText(store::useroff::kAliasList, 255, aliases);
    r.SetText(store::useroff::kMailboxName, 127, mailbox);
    r.SetText(store::useroff::kPassword, 127, password);
    r.SetText(store::useroff::kMailboxPath, 127,
              dir.winPath() + "mail\\" + domain + "\\" + mailbox + "\\");
    if (writer() == Writer::Earlier) {
      api::State().initialised = true;
      EXPECT_EQ(earlier::AddUser(domain.c_str(), r.data(), static_cast<int32_t>(r.size())), 0);
      return store::FindAccountIndex(domain, aliases);
    }
    int32_t index = -1;
    EXPECT_TRUE(store::WriteAccount(domain, r, index, ""));
    return index;
  }

  bool Login(uint8_t method, const std::string& login, const std::string& response,
             const std::string& challenge = kChallenge, bool ownDomainOnly = false,
             bool noDelay = true, bool useCache = true) {
    found.Zero();
    foundDomain.clear();
    return earlier::AuthenticateLogin(method, login, response, challenge, ownDomainOnly, useCache,
                                      noDelay, "", foundDomain, found);
  }
  bool CurrentLogin(uint8_t method, const std::string& login, const std::string& response,
                    const std::string& challenge) {
    platform::Record out(core::kUserRecordSize);
    std::string domain;
    return store::AuthenticateLogin(method, login, response, challenge, out, domain, "", true,
                                    false, true);
  }
  std::string FoundMailbox() const { return found.Text(store::useroff::kMailboxName, 127); }
  int LoginFailures(const std::string& domain, const std::string& mailbox) {
    const std::string rel = "mail/" + domain + "/" + mailbox + "/login.dat";
    if (!dir.exists(rel)) return -1;
    const std::string bytes = dir.read(rel);
    return bytes.size() < 2 ? -1 : static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
  }
  // Storage mode 0 (plain files: the only mode with an account cache).
  void UseAccountCache(int64_t megabytes) {
    store::SetConfigInt(store::setting::kStorageMode, 0);
    store::SetConfigInt(store::setting::kAccountCacheMemory, megabytes);
    earlier::SizeEarlierRecordCaches();
  }

  static constexpr const char* kPassword = "Secret-1";
  static constexpr const char* kChallenge = "<1.2@host>";
  static constexpr int64_t kStart = 1800000000;
  testsupport::TempDir dir;
  std::vector<uint32_t> sleeps;
  platform::Record found{core::kUserRecordSize};
  std::string foundDomain;
};

// The writing build, and whether passwords are stored encrypted.
class LoginsByWriter : public EarlierLogins,
                       public ::testing::WithParamInterface<std::tuple<Writer, bool>> {
 protected:
  Writer writer() const override { return std::get<0>(GetParam()); }
  bool encrypted() const override { return std::get<1>(GetParam()); }
};

// Methods 0-6 with published vectors, beside the current check, on accounts
// either build wrote: the rows where the builds differ are the upper-case
// digests, the digest realm and the methods the earlier build lacks.
TEST_P(LoginsByWriter, EveryMethodOfTheEarlierBuild) {
  store::SetConfigText(store::setting::kHostName, "elwood.innosoft.com");
  const std::string both = std::string(kChallenge) + kPassword;
  const std::string md5 = core::MD5String(both, true);
  const std::string sha1 = core::SHA1String(both, true);
  const std::string cram = core::HMACMD5(kPassword, kChallenge);
  const std::string saslChallenge =
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
      "charset=utf-8";
  const std::string saslReply =
      "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
      "nc=00000001,cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
      "response=d388dad90d4bbd760a152321f2143af7,qop=auth";
  // The same reply naming another realm: the earlier scheme takes the host
  // name (which the response was computed with), the current one the
  // reply's realm.
  std::string otherRealm = saslReply;
  otherRealm.replace(otherRealm.find("realm=\"elwood"), 13, "realm=\"other.");
  const std::string ntChallenge = Unhex("0123456789abcdef");
  const std::string lm = Unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  const std::string nt = Unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  struct Case {
    const char* what;
    uint8_t method;
    std::string login, response, challenge;
    bool earlier, current;
  } cases[] = {
      {"plain", 0, "anna", kPassword, "", true, true},
      {"plain, other case", 0, "anna", "secret-1", "", false, false},
      {"MD5 lower-case", 1, "anna", md5, kChallenge, true, true},
      {"MD5 upper-case", 1, "anna", platform::AnsiUpperCase(md5), kChallenge, true, false},
      {"MD5 of another password", 1, "anna", core::MD5String(std::string(kChallenge) + "x", true),
       kChallenge, false, false},
      {"CRAM-MD5", 2, "anna", cram, kChallenge, true, true},
      {"CRAM-MD5 upper-case", 2, "anna", platform::AnsiUpperCase(cram), kChallenge, true, false},
      {"CRAM-MD5 RFC 2195", 2, "bob", core::HMACMD5("bob-pw", "<1896.697170952@x>"),
       "<1896.697170952@x>", true, true},
      {"LM response", 3, "nt", lm, ntChallenge, true, true},
      {"LM and NT responses", 3, "nt", lm + nt, ntChallenge, true, true},
      {"LM on another challenge", 3, "nt", lm + nt, Unhex("0123456789abcdee"), false, false},
      {"DIGEST-MD5 RFC 2831", 4, "chris", saslReply, saslChallenge, true, true},
      {"DIGEST-MD5, the reply's realm is not used", 4, "chris", otherRealm, saslChallenge, true,
       false},
      {"DIGEST-MD5, other password", 4, "anna", saslReply, saslChallenge, false, false},
      {"SHA-1 lower-case", 5, "anna", sha1, kChallenge, true, true},
      {"SHA-1 upper-case", 5, "anna", platform::AnsiUpperCase(sha1), kChallenge, true, false},
      {"SHA-1 given for MD5", 1, "anna", sha1, kChallenge, false, false},
      {"OTP words, count 0", 6, "otp", "INCH SEA ANNE LONG AHEM TOUR", "TeSt 0", true, true},
      {"OTP hexadecimal, count 1", 6, "otp", "7965E05436F5029F", "TeSt 1", true, true},
      {"OTP count 99", 6, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 99", true, true},
      {"OTP wrong count", 6, "otp", "BAIL TUFT BITS GANG CHEF THY", "TeSt 98", false, false},
      {"method 7 does not exist here", 7, "anna", kPassword, "", false, false},
      {"method 8 does not exist here", 8, "anna", kPassword, "", false, false},
      {"nor any other number", 200, "anna", kPassword, "", false, false},
  };
  const std::string users = dir.read("config/x.test/users.cfg");
  std::string first = users.substr(0, core::kUserRecordSize);
  core::ScrambleBuffer(first.data(), static_cast<int>(first.size()), 0);
  const std::string stored = platform::RecordView(first.data(), first.size())
                                 .Text(store::useroff::kPassword, 127);
  EXPECT_EQ(stored == kPassword, !encrypted()) << stored;
  for (const Case& c : cases) {
    EXPECT_EQ(Login(c.method, c.login, c.response, c.challenge), c.earlier) << c.what;
    if (c.earlier) {
      EXPECT_EQ(foundDomain, "x.test") << c.what;
      EXPECT_EQ(FoundMailbox(), c.login) << c.what;
      EXPECT_EQ(found.Text(store::useroff::kPassword, 127).empty(), false) << "password plain";
    }
    EXPECT_EQ(CurrentLogin(c.method, c.login, c.response, c.challenge), c.current) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, LoginsByWriter,
                         ::testing::Combine(::testing::Values(Writer::Current, Writer::Earlier),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Writer::Current ? "Current"
                                                                                         : "Earlier") +
                                  (std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

// Which domains a login searches and how it matches there.
TEST_F(EarlierLogins, SearchPlan) {
  struct Case {
    const char* what;
    int64_t fullAddress, separators;  // settings 115 and 121
    bool ownDomainOnly;
    std::string login, password;
    const char* domain;  // nullptr: refused
  } cases[] = {
      {"mailbox name, every domain", 0, 0, false, "anna", kPassword, "x.test"},
      {"mailbox name of the second domain", 0, 0, false, "ANNA-Y", "y-pw", "y.test"},
      {"mailbox name, logins by address", 1, 0, false, "anna", kPassword, nullptr},
      {"mailbox name, own domain only", 0, 0, true, "anna", kPassword, nullptr},
      {"alias and domain", 0, 0, false, "anna@x.test", kPassword, "x.test"},
      {"second alias, any case", 0, 0, false, " Ann@X.Test ", kPassword, "x.test"},
      {"alias of the other domain", 0, 0, false, "anna@y.test", "y-pw", "y.test"},
      {"alias and domain, own domain only", 0, 0, true, "anna@y.test", "y-pw", "y.test"},
      {"alias and domain, logins by address", 1, 0, false, "anna@y.test", "y-pw", "y.test"},
      {"an account of another domain", 0, 0, false, "bob@y.test", "bob-pw", nullptr},
      {"an unknown domain", 0, 0, false, "anna@z.test", kPassword, nullptr},
      {"the mailbox name is no alias", 0, 0, false, "anna-y@y.test", "y-pw", nullptr},
      {"% without normalising", 0, 0, false, "anna%x.test", kPassword, nullptr},
      {"% normalised", 0, 1, false, "anna%x.test", kPassword, "x.test"},
      {"/ normalised", 0, 1, false, "anna/x.test", kPassword, "x.test"},
      {"& is not a separator here", 0, 1, false, "anna&x.test", kPassword, nullptr},
  };
  for (const Case& c : cases) {
    store::SetConfigInt(store::setting::kLoginWithFullAddress, c.fullAddress);
    store::SetConfigInt(store::setting::kNormaliseLoginSeparators, c.separators);
    sleeps.clear();
    const bool ok = Login(0, c.login, c.password, "", c.ownDomainOnly, /*noDelay=*/false);
    EXPECT_EQ(ok, c.domain != nullptr) << c.what;
    if (c.domain) {
      EXPECT_EQ(foundDomain, c.domain) << c.what;
      EXPECT_TRUE(sleeps.empty()) << c.what;
    } else {
      EXPECT_EQ(sleeps, std::vector<uint32_t>{3000}) << c.what;
    }
  }
  EXPECT_EQ(earlier::NormalizeLoginSeparators("a%b/c&d"), "a@b@c&d");
}

// Only user accounts log in: a list, an executable, a notification or a
// catalog account whose bytes at the user layout's mailbox name and
// password offsets hold a name and a password is refused by name and by
// address, as in the current build.
TEST_F(EarlierLogins, OnlyUserAccountsLogIn) {
  for (uint8_t type : {1, 2, 3, 5}) {
    const std::string name = "svc" + std::to_string(type);
    platform::Record r(core::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, type);
    r.SetText(store::useroff::kAliasList, 255, name);
    r.SetText(store::useroff::kMailboxName, 127, name);
    r.SetText(store::useroff::kPassword, 127, "svc-pw");
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
    for (const std::string& login : {name, name + "@x.test"}) {
      EXPECT_FALSE(Login(0, login, "svc-pw")) << int(type) << " " << login;
      EXPECT_FALSE(CurrentLogin(0, login, "svc-pw", "")) << int(type) << " " << login;
    }
  }
  EXPECT_TRUE(Login(0, "anna", kPassword));
}

// A logon source that knows one Windows account.
class OneLogon : public platform::LogonSource {
 public:
  bool Logon(std::string_view user, std::string_view domain, std::string_view password,
             platform::LogonKind, platform::LogonToken& token) override {
    if (user != "winjohn" || domain != "CORP" || password != "W1ndows") return false;
    token.user = std::string(user);
    return true;
  }
};

// Accounts checked by a Windows logon: the earlier build reads the
// account's text as one "domain;user" entry, the current one tries each
// "|" entry.
TEST_F(EarlierLogins, ExternalPasswordsTakeOneEntry) {
  platform::SetLogonSource(std::make_shared<OneLogon>());
  struct Case {
    const char* value;
    bool earlier, current;
  } cases[] = {
      {"CORP;winjohn", true, true},
      {"CORP", false, false},  // the mailbox name is no Windows account
      {"OTHER;x|CORP;winjohn", false, true},
      {"CORP;winjohn|OTHER;x", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mailbox = "ext" + std::to_string(n++);
    platform::Record r(core::kUserRecordSize);
    r.SetText(store::useroff::kAliasList, 255, mailbox);
    r.SetText(store::useroff::kMailboxName, 127, mailbox);
    r.SetU8(store::useroff::kAuthMode, store::kAuthModeWindows);
    r.SetText(store::useroff::kAuthModeValue, 116, c.value);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
    EXPECT_EQ(earlier::CheckExternalPassword(r, "W1ndows", "x.test"), c.earlier) << c.value;
    EXPECT_EQ(store::CheckExternalPassword(r, "W1ndows", "x.test"), c.current) << c.value;
    EXPECT_EQ(Login(0, mailbox, "W1ndows"), c.earlier) << c.value;
    EXPECT_FALSE(earlier::CheckExternalPassword(r, "", "x.test")) << "no empty password";
  }
  platform::SetLogonSource(nullptr);
}

// Domains bound to addresses: with the primary domain bound, the domain
// the caller's IP is bound to comes first (also for a login the plan would
// otherwise not search); a bound domain takes passwords only from its IPs.
TEST_F(EarlierLogins, DomainBindings) {
  Add("x.test", "john", "john", "same");
  Add("y.test", "john2", "john", "same");
  Add("y.test", "eve", "eve", "pw");
  store::SetDomainBinding(1, "10.0.0.2");
  struct Case {
    const char* what;
    bool primaryBound;
    int64_t fullAddress;
    const char* login;
    const char* password;
    const char* ip;
    const char* domain;  // nullptr: refused
  } cases[] = {
      {"primary unbound: every domain in order", false, 0, "john", "same", "10.0.0.2", "x.test"},
      {"outside the binding", false, 0, "eve", "pw", "10.0.0.9", nullptr},
      {"inside the binding", false, 0, "eve", "pw", "10.0.0.2", "y.test"},
      {"no IP: not tested", false, 0, "eve", "pw", "", "y.test"},
      {"primary bound: the IP's domain first", true, 0, "john", "same", "10.0.0.2", "y.test"},
      {"primary bound: its own IP", true, 0, "john", "same", "10.0.0.1", "x.test"},
      {"primary bound, an IP no domain binds", true, 0, "john", "same", "10.0.0.7", nullptr},
      {"logins by address, no domain part, bound IP", true, 1, "john", "same", "10.0.0.2", "y.test"},
      {"logins by address, no domain part, other IP", true, 1, "john", "same", "10.0.0.7", nullptr},
  };
  for (const Case& c : cases) {
    store::SetDomainBinding(0, c.primaryBound ? "10.0.0.1" : "");
    store::SetConfigInt(store::setting::kLoginWithFullAddress, c.fullAddress);
    found.Zero();
    foundDomain.clear();
    const bool ok = earlier::AuthenticateLogin(0, c.login, c.password, "", false, true, true, c.ip,
                                               foundDomain, found);
    EXPECT_EQ(ok, c.domain != nullptr) << c.what;
    EXPECT_EQ(foundDomain, c.domain ? c.domain : "") << c.what;
  }
}

// A successful login marks an account with an inactivity limit (the high
// half of the value at 660) as active; a failed one does not.
TEST_F(EarlierLogins, LoginsOfAccountsWithAnInactivityLimitTouchActiveDat) {
  struct Case {
    const char* mailbox;
    uint32_t value660;
    const char* password;
    bool touched;
  } cases[] = {
      {"idle1", 5u << 16, "pw", true},
      {"idle2", 5u << 16, "wrong", false},
      {"idle3", 65535, "pw", false},
  };
  for (const Case& c : cases) {
    platform::Record r(core::kUserRecordSize);
    r.SetText(store::useroff::kAliasList, 255, c.mailbox);
    r.SetText(store::useroff::kMailboxName, 127, c.mailbox);
    r.SetText(store::useroff::kPassword, 127, "pw");
    r.SetText(store::useroff::kMailboxPath, 127, "x.test\\" + std::string(c.mailbox) + "\\");
    r.SetU32(store::useroff::kInactivityAndMore, c.value660);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
    const std::string active = "mail/x.test/" + std::string(c.mailbox) + "/active.dat";
    if (dir.exists(active)) std::filesystem::remove(dir.file(active));  // the write made it
    EXPECT_EQ(Login(0, c.mailbox, c.password), std::string(c.password) == "pw") << c.mailbox;
    EXPECT_EQ(dir.exists(active), c.touched) << c.mailbox;
  }
}

TEST_F(EarlierLogins, AccountCacheCapacityComesFromTheSettings) {
  struct Case {
    int64_t storageMode, megabytes;
    size_t capacity;
  } cases[] = {{0, 0, 0}, {0, 1, 1048576 / 8544}, {0, 3, 3 * 1048576 / 8544},
               {1, 3, 0}, {2, 3, 0}, {0, -1, 0}};
  for (const Case& c : cases) {
    store::SetConfigInt(store::setting::kAccountCacheMemory, c.megabytes);
    store::SetConfigInt(store::setting::kStorageMode, c.storageMode);
    earlier::SizeEarlierRecordCaches();
    EXPECT_EQ(earlier::AccountRecordCache().Capacity(), c.capacity) << c.megabytes;
    EXPECT_EQ(earlier::DomainRecordCache().Capacity(), 0u);
  }
  store::SetConfigInt(store::setting::kStorageMode, 0);
  // Without a cache every login reads users.cfg: a changed password counts
  // at once.
  UseAccountCache(0);
  ASSERT_TRUE(Login(0, "anna", kPassword));
  EXPECT_TRUE(earlier::AccountRecordCache().UsedEntries().empty());
  const int32_t at = store::FindAccountIndex("x.test", "anna");
  platform::Record r(core::kUserRecordSize);
  ASSERT_GT(store::ReadAccountRecord("x.test", r, at), at);
  r.SetText(store::useroff::kPassword, 127, "Changed-1");
  int32_t index = at;
  ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
  EXPECT_FALSE(Login(0, "anna", kPassword));
  EXPECT_TRUE(Login(0, "anna", "Changed-1"));
}

TEST_F(EarlierLogins, CachedAccountsServeLoginsWhileTheirFileIsUnchanged) {
  UseAccountCache(1);
  ASSERT_EQ(earlier::AccountRecordCache().Capacity(), 1048576u / 8544);
  ASSERT_TRUE(Login(0, "anna", kPassword));  // scanned, then stored
  auto used = earlier::AccountRecordCache().UsedEntries();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].name, "anna");
  EXPECT_EQ(used[0].domain, "x.test");
  const double filled = used[0].filled;

  // A second login is a hit: the entry is renewed, not filled again.
  platform::SetFixedUnixTime(kStart + 60);
  ASSERT_TRUE(Login(0, "anna", kPassword));
  EXPECT_EQ(foundDomain, "x.test");
  used = earlier::AccountRecordCache().UsedEntries();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].filled, filled);
  EXPECT_GT(used[0].lastUse, filled);
  // Without the cache allowed a login neither reads nor fills it.
  ASSERT_TRUE(Login(0, "bob", "bob-pw", "", false, true, /*useCache=*/false));
  EXPECT_EQ(earlier::AccountRecordCache().UsedEntries().size(), 1u);

  // The same record rewritten at once with another password of the same
  // length: users.cfg keeps its size, and the cached entry no longer counts.
  const int32_t at = store::FindAccountIndex("x.test", "anna");
  platform::Record r(core::kUserRecordSize);
  ASSERT_GT(store::ReadAccountRecord("x.test", r, at), at);
  r.SetText(store::useroff::kPassword, 127, "Secret-2");
  int32_t index = at;
  ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
  EXPECT_FALSE(Login(0, "anna", kPassword)) << "the stale entry answered";
  EXPECT_TRUE(Login(0, "anna", "Secret-2"));

  // A configuration load sizes the caches again and so empties them.
  earlier::SizeEarlierRecordCaches();
  EXPECT_TRUE(earlier::AccountRecordCache().UsedEntries().empty());
}

// Logins on several threads through the account cache while another thread
// changes one account's password in the same users.cfg: the other account
// always logs in, a password never set never does, and once the writer is
// done only the last password counts.
TEST_F(EarlierLogins, CachedLoginsOnSeveralThreadsWhileAPasswordChanges) {
  UseAccountCache(1);
  std::atomic<int> delays{0};
  platform::SetSleeper([&delays](uint32_t) { ++delays; });
  const int32_t at = store::FindAccountIndex("x.test", "bob");
  ASSERT_GE(at, 0);
  auto login = [](const std::string& user, const std::string& password) {
    platform::Record out(core::kUserRecordSize);
    std::string domain;
    return earlier::AuthenticateLogin(0, user, password, "", false, true, true, "", domain, out);
  };
  const char* passwords[] = {"bob-1", "bob-2"};
  std::atomic<int> annaRefused{0}, wrongAccepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (!login(t % 2 ? "anna" : "anna@x.test", kPassword)) ++annaRefused;
        if (login("bob", "never-set")) ++wrongAccepted;
        login("bob", passwords[i % 2]);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      platform::Record r(core::kUserRecordSize);
      if (store::ReadAccountRecord("x.test", r, at) <= at) continue;
      r.SetText(store::useroff::kPassword, 127, passwords[i % 2]);
      int32_t index = at;
      store::WriteAccount("x.test", r, index, "");
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(annaRefused.load(), 0);
  EXPECT_EQ(wrongAccepted.load(), 0);
  EXPECT_TRUE(login("bob", passwords[1]));
  EXPECT_FALSE(login("bob", passwords[0]));
}

// The cache array itself: first empty entry, same key overwritten, the one
// used longest ago replaced; file and database validity.
TEST(EarlierRecordCache, FillsReplacesAndExpires) {
  earlier::ResetEarlierState();
  platform::SetFixedUnixTime(1800000000);
  earlier::EarlierRecordCache cache;
  cache.Resize(2);
  store::UsersFileIdentity file;
  file.exists = true;
  file.timeNs = 5;
  file.size = 2848;
  auto record = [](uint8_t tag) {
    platform::Record r(8);
    r.SetU8(0, tag);
    return r;
  };
  auto lookup = [&](const char* name, earlier::CacheValidation v, const store::UsersFileIdentity& now) {
    platform::Record out(8);
    return cache.Lookup(name, "D.test", out, v, now) ? out.U8(0) : 0;
  };
  const auto F = earlier::CacheValidation::File, D = earlier::CacheValidation::Database;
  cache.Store("A", "d.test", record(1), file);
  platform::SetFixedUnixTime(1800000001);
  cache.Store("b", "d.test", record(2), file);
  platform::SetFixedUnixTime(1800000002);
  EXPECT_EQ(lookup("a", F, file), 1);  // keys without regard to case; renews a
  platform::SetFixedUnixTime(1800000003);
  cache.Store("c", "d.test", record(3), file);  // replaces b, used longest ago
  EXPECT_EQ(lookup("b", F, file), 0);
  EXPECT_EQ(lookup("c", F, file), 3);
  cache.Store("a", "d.test", record(4), file);  // same key: overwritten
  EXPECT_EQ(lookup("a", F, file), 4);
  ASSERT_EQ(cache.UsedEntries().size(), 2u);

  store::UsersFileIdentity changed = file;
  changed.writeCount = 1;
  EXPECT_EQ(lookup("a", F, changed), 0) << "another write of the file";
  changed = file;
  changed.timeNs = 6;
  EXPECT_EQ(lookup("a", F, changed), 0) << "the same size, another time";

  // Database validity: 30 s from the fill, however often it is read.
  platform::SetFixedUnixTime(1800000100);
  cache.Store("a", "d.test", record(5), {});
  for (int later : {0, 10, 20, 29}) {
    platform::SetFixedUnixTime(1800000100 + later);
    EXPECT_EQ(lookup("a", D, {}), 5) << later;
  }
  platform::SetFixedUnixTime(1800000131);
  EXPECT_EQ(lookup("a", D, {}), 0) << "expired though read often";

  cache.Resize(0);
  cache.Store("a", "d.test", record(6), file);
  EXPECT_EQ(lookup("a", F, file), 0) << "capacity 0 keeps nothing";
  platform::ResetClock();
}

// Lock-out on: a refused login sleeps 3 s; when the counter locks the
// account, its penalty comes first. The cache and the scan meeting the
// account count it once.
TEST_F(EarlierLogins, DelayAndPenalty) {
  UseAccountCache(1);
  store::SetConfigInt(store::setting::kLoginLockoutOn, 1);
  store::SetConfigInt(store::setting::kLoginLockoutFailures, 3);
  store::SetConfigInt(store::setting::kLoginLockoutPeriod, 10);
  ASSERT_TRUE(Login(0, "bob", "bob-pw", "", false, false));  // cached now
  ASSERT_EQ(earlier::AccountRecordCache().UsedEntries().size(), 1u);
  const std::vector<std::vector<uint32_t>> delays = {{3000}, {3000}, {20000, 3000}};
  for (size_t i = 0; i < delays.size(); ++i) {
    sleeps.clear();
    EXPECT_FALSE(Login(0, "bob", "wrong", "", false, /*noDelay=*/false));
    EXPECT_EQ(LoginFailures("x.test", "bob"), static_cast<int>(i + 1));
    EXPECT_EQ(sleeps, delays[i]) << "failure " << i + 1;
  }
  sleeps.clear();
  EXPECT_FALSE(Login(0, "bob", "wrong", "", false, /*noDelay=*/true));
  EXPECT_EQ(sleeps, std::vector<uint32_t>{20000}) << "noDelay keeps the penalty";
  sleeps.clear();
  EXPECT_FALSE(Login(0, "nobody", "wrong", "", false, true));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(Login(0, "bob", "bob-pw", "", false, false));
  EXPECT_EQ(LoginFailures("x.test", "bob"), -1) << "a success clears the count";
}

}  // namespace

namespace {

// In database storage a cached account lives 30 s from when it was filled,
// however often it is read in between.
TEST(DatabaseAccountCache, ExpiresThirtySecondsAfterItWasFilled) {
  earlier::ResetEarlierState();
  testsupport::TempDir dir;
  testsupport::UseStoreInstallation(dir);
  ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir, testsupport::Storage::Database));
  store::InitAccountCache();
  const int64_t start = 1700000040;  // a whole minute
  platform::SetFixedUnixTime(start);
  std::vector<uint8_t> bytes(core::kUserRecordSize, 0);
  const RecordView r(bytes.data(), bytes.size());
  r.SetText(store::useroff::kAliasList, 255, "anna");
  ASSERT_TRUE(store::AccessAccountCache("anna", "x.test", r, false));
  std::vector<uint8_t> out(core::kUserRecordSize, 0);
  const RecordView o(out.data(), out.size());
  for (int64_t later : {0, 10, 20, 28}) {
    platform::SetFixedUnixTime(start + later);
    EXPECT_TRUE(store::AccessAccountCache("anna", "x.test", o, true)) << later;
  }
  platform::SetFixedUnixTime(start + 32);
  EXPECT_FALSE(store::AccessAccountCache("anna", "x.test", o, true)) << "expired though read often";
  platform::ResetClock();
  earlier::ResetEarlierState();
}

}  // namespace
