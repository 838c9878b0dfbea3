// The flat exports libPeltoCOM.so shares with libapi.so beyond the record
// exports: every name of the current library binds in the earlier one, and
// the service, spam, conversion, buffer, account list, defaults, password
// and account walk exports answer over one installation both builds serve,
// each side by side with the current build.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "store/apiconstants.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Storage;

// Size in bytes of an account record. Each account buffer here is allocated and passed with this
// size, LoadUser answers it on success, and SetUserDefaults refuses a buffer one byte shorter with
// -3.
constexpr int32_t kUser = 2848;
constexpr int32_t kCurrentDomain = 1169;
// Offset of the byte that marks an account for spam learning: SpamIndexNow accepts the account
// with 1 here and answers -1 for the one left at 0.
constexpr size_t kSpamIndexByte = 764;

// The flat exports of libapi.so as its version script lists them (the four
// automation entry points left out).
std::vector<std::string> CurrentFlatExports() {
  // The path is built from the source file's own path and read at run time, so the source tree
  // must still be reachable where the test was compiled.
  const fs::path map = fs::path(__FILE__).parent_path() / "../../../api/exports/api.map";
  std::ifstream in(map);
  EXPECT_TRUE(in.good()) << map;
  std::vector<std::string> names;
  bool global = false;
  for (std::string line; std::getline(in, line);) {
    // Stripping blanks and semicolons turns "  Init;" into "Init" and lets the section labels be
    // compared whole. Tabs stay, and two names on one line would run together, so the map needs
    // one name per line, indented with spaces.
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == ';'; }),
               line.end());
    if (line == "global:") global = true;
    else if (line == "local:") global = false;
    else if (global && !line.empty() && line.rfind("Dll", 0) != 0) names.push_back(line);
  }
  return names;
}

TEST(EarlierFlatExports, EveryFlatExportOfTheCurrentLibraryBinds) {
  const auto names = CurrentFlatExports();
  // The count guards the loop below: a map that was missing or misread would give an empty or
  // short list, and the loop would pass without checking much. It has to change whenever a flat
  // export is added or removed.
  EXPECT_EQ(names.size(), 55u);
  // RTLD_NOW resolves the library's undefined functions at once, so a missing dependency fails
  // here and not at a later call.
  void* lib = dlopen(MA_EARLIER_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string& name : names) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  dlclose(lib);
}

// One loaded library with its exports as typed function pointers. Both builds use the same
// signatures, so a test can make the same call on each and compare. The pointers have no initial
// value and may be called only after Open and BindAll.
struct Lib : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  // Answers the record size on success, not 0.
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*ReloadServices)();
  int32_t (*SpamIndexNow)(const char*);
  int32_t (*MailboxConvertMessages)(const char*, int32_t, int32_t);
  int32_t (*SetBufferDate)(void*, int32_t, int32_t, int32_t, int32_t);
  int32_t (*SetBufferTime)(void*, int32_t, int32_t, int32_t, int32_t, int32_t);
  int32_t (*GetBufferDate)(const void*, int32_t, int32_t*, int32_t*, int32_t*);
  int32_t (*GetBufferTime)(const void*, int32_t, int32_t*, int32_t*, int32_t*, int32_t*);
  // Answers the bytes written, counting the zero after each alias and the closing one; -1 for an
  // unknown domain and -3 for a buffer that is too small.
  int32_t (*GetUserList)(const char*, void*, int32_t);
  int32_t (*SetUserDefaults)(void*, int32_t, int32_t);
  int32_t (*CheckPasswordPolicy)(const char*, const char*, const char*);
  // The walk functions report the other way round from most exports here: nonzero means a walk was
  // opened and 0 means there is none, with the handle set to null.
  int32_t (*APIInitUsers)(void**, const char*);
  int32_t (*APIInitUsersQuery)(void**, const char*, const char*);
  int32_t (*APINextUser)(void*, void*, int32_t);
  void (*APIDoneUsers)(void*);

  // An exported name carries no signature, so each pointer type above must match the export
  // exactly; a wrong parameter list would still bind and go wrong only when called.
  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(LoadUser, "LoadUser");
    Bind(AddUser, "AddUser");
    Bind(GetUserSetting, "GetUserSetting");
    Bind(SetUserSetting, "SetUserSetting");
    Bind(ReloadServices, "ReloadServices");
    Bind(SpamIndexNow, "SpamIndexNow");
    Bind(MailboxConvertMessages, "MailboxConvertMessages");
    Bind(SetBufferDate, "SetBufferDate");
    Bind(SetBufferTime, "SetBufferTime");
    Bind(GetBufferDate, "GetBufferDate");
    Bind(GetBufferTime, "GetBufferTime");
    Bind(GetUserList, "GetUserList");
    Bind(SetUserDefaults, "SetUserDefaults");
    Bind(CheckPasswordPolicy, "CheckPasswordPolicy");
    Bind(APIInitUsers, "APIInitUsers");
    Bind(APIInitUsersQuery, "APIInitUsersQuery");
    Bind(APINextUser, "APINextUser");
    Bind(APIDoneUsers, "APIDoneUsers");
  }

  // An account record: type, alias list and password.
  std::vector<char> Account(uint8_t type, const std::string& aliases) const {
    // Starting from zeros keeps the fields that are not set below at a known value, which the
    // byte-for-byte record comparisons rely on.
    std::vector<char> r(kUser, 0);
    r[0] = static_cast<char>(type);
    EXPECT_EQ(SetUserSetting(r.data(), kUser, 3, aliases.data(), static_cast<int32_t>(aliases.size())), 0);
    EXPECT_EQ(SetUserSetting(r.data(), kUser, 33, "pw-1", 4), 0);
    // The name is the first alias: "anna;ann" gives "anna". Without a semicolon find returns npos
    // and substr takes the whole text, so "lists" stays "lists".
    const std::string name = aliases.substr(0, aliases.find(';'));
    EXPECT_EQ(SetUserSetting(r.data(), kUser, 2, name.data(), static_cast<int32_t>(name.size())), 0);
    return r;
  }
  // Reads a setting as text, using the returned length and not a terminator. A negative answer
  // becomes text such as "<-3>", so a failed read shows its code in the failed comparison.
  std::string Text(const void* record, int32_t id) const {
    char buf[512];
    const int32_t n = GetUserSetting(record, kUser, id, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  // Looks the index up anew on each call and then loads by it. An unknown alias fails the test but
  // still returns a zeroed record, so the caller can go on.
  std::vector<char> Load(const std::string& alias) const {
    std::vector<char> r(kUser, 0);
    const int32_t index = GetUserIndex("shared.test", alias.c_str());
    EXPECT_GE(index, 0) << alias;
    if (index >= 0) {
      EXPECT_EQ(LoadUser("shared.test", index, r.data(), kUser), kUser) << alias;
    }
    return r;
  }
  // The records a walk returns (query null: APIInitUsers).
  std::vector<std::vector<char>> Walk(const char* query) const {
    std::vector<std::vector<char>> out;
    void* h = nullptr;
    const int32_t ok = query ? APIInitUsersQuery(&h, "shared.test", query)
                             : APIInitUsers(&h, "shared.test");
    EXPECT_NE(ok, 0);
    if (!ok) return out;
    // One buffer serves the whole walk; push_back copies it before the next record overwrites it.
    std::vector<char> r(kUser);
    while (APINextUser(h, r.data(), kUser)) out.push_back(r);
    APIDoneUsers(h);
    return out;
  }
};

// Both libraries open over one installation with the domain "shared.test".
class BothBuildsIn : public ::testing::TestWithParam<Storage> {
 protected:
  // The order matters: the current build creates the installation and the domain first, so the
  // earlier build's Init already finds "shared.test". A fatal failure inside a helper only leaves
  // that helper, hence the ASSERT_NO_FATAL_FAILURE wrappers.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(current.BindAll());
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, GetParam()));
    ASSERT_TRUE(store::InstallApiConstants(dir.path()));
    std::vector<char> domain(kCurrentDomain, 0);
    ASSERT_GE(current.AddDomain("shared.test", domain.data(), kCurrentDomain), 0);
    ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(earlier.BindAll());
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  }
  // Runs before the members are destroyed, so both libraries are closed while the folders and the
  // fake service still exist.
  void TearDown() override {
    earlier.Close();
    current.Close();
  }
  // Both builds read the installation again (after the other one wrote).
  void Reload() {
    ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  }
  // The Linux folder of an account's mailbox (its mail path below mail/).
  std::string MailboxFolder(const std::string& alias) {
    // Setting 37 holds the path with backslashes. Callers append names such as "good.tmp" straight
    // to the result, so the path has to end in a separator.
    std::string path = current.Text(current.Load(alias).data(), 37);
    std::replace(path.begin(), path.end(), '\\', '/');
    return dir.file("mail/" + path);
  }

  // Members are destroyed in reverse order, so the folders and the service, declared first,
  // outlive the libraries that use them.
  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  Lib current, earlier;
};

// A suite of its own over the same set-up, so that its tests can be instantiated with a different
// list of storages.
class BothBuilds : public BothBuildsIn {};

TEST_P(BothBuildsIn, AccountListAndWalkReturnTheEarlierRecords) {
  auto anna = current.Account(0, "anna;ann");
  ASSERT_GE(current.AddUser("shared.test", anna.data(), kUser), 0);
  auto server = earlier.Account(6, "lists");  // a list server, stored as a list
  // The earlier AddUser must answer exactly 0, even for a second or third account; for the current
  // one any value from 0 up passes.
  ASSERT_EQ(earlier.AddUser("shared.test", server.data(), kUser), 0);
  auto bert = earlier.Account(0, "bert");
  ASSERT_EQ(earlier.AddUser("shared.test", bert.data(), kUser), 0);
  ASSERT_NO_FATAL_FAILURE(Reload());

  char a[256] = {}, b[256] = {};
  const int32_t n = earlier.GetUserList("shared.test", a, sizeof a);
  ASSERT_EQ(n, current.GetUserList("shared.test", b, sizeof b));
  // "anna", "lists" and "bert" with a zero each take 5 + 6 + 5 bytes, and the closing zero makes
  // 17. The length is passed because the string would otherwise end at the first zero.
  EXPECT_EQ(std::string(a, static_cast<size_t>(n)), std::string("anna\0lists\0bert\0\0", 17));
  // Five bytes would hold "anna" and its zero, but a partial list is not accepted as an answer.
  EXPECT_EQ(earlier.GetUserList("shared.test", a, 5), -3);
  EXPECT_EQ(earlier.GetUserList("nowhere.test", a, sizeof a), -1);

  // The walk hands back each record as the earlier LoadUser does, in order.
  const auto walked = earlier.Walk(nullptr);
  ASSERT_EQ(walked.size(), 3u);
  const char* aliases[] = {"anna", "lists", "bert"};
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i], earlier.Load(aliases[i])) << aliases[i];
  }
  EXPECT_EQ(walked[1][0], 6) << "the list server as type 6";
  const auto queried = earlier.Walk("u_full_name like 'b%'");
  ASSERT_EQ(queried.size(), 1u);
  EXPECT_EQ(earlier.Text(queried[0].data(), 3), "bert");
  // A domain without a store: no walk, a null handle, in both builds and
  // both storages.
  void* e = &e;
  // Both handles start out non-null, with their own address as a handy value, so the null checks
  // below prove that the failed call cleared them.
  void* c = &c;
  EXPECT_EQ(earlier.APIInitUsers(&e, "nowhere.test"), 0);
  EXPECT_EQ(current.APIInitUsers(&c, "nowhere.test"), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(earlier.APIInitUsersQuery(&e, "nowhere.test", "u_alias = 'x'"), 0);
  EXPECT_EQ(current.APIInitUsersQuery(&c, "nowhere.test", "u_alias = 'x'"), 0);
  if (e) earlier.APIDoneUsers(e);
  if (c) current.APIDoneUsers(c);
  earlier.APIDoneUsers(nullptr);  // nothing to end
}

TEST_P(BothBuildsIn, SpamIndexNowAnswersAFailedLearningRun) {
  auto learner = current.Account(0, "learner");
  // Set before AddUser, so the mark is stored with the account and both builds read it after
  // Reload.
  learner[kSpamIndexByte] = 1;
  ASSERT_GE(current.AddUser("shared.test", learner.data(), kUser), 0);
  auto other = current.Account(0, "other");
  ASSERT_GE(current.AddUser("shared.test", other.data(), kUser), 0);
  ASSERT_NO_FATAL_FAILURE(Reload());
  const std::string box = MailboxFolder("learner");
  // Creates the mailbox folder too, as the parent of "~spam". The learning run then finds one good
  // message and one spam message.
  fs::create_directories(box + "~spam");
  std::ofstream(box + "good.tmp") << "Subject: g\r\n\r\nbody\r\n";
  std::ofstream(box + "~spam/s.tmp") << "Subject: s\r\n\r\nbody\r\n";

  EXPECT_EQ(earlier.SpamIndexNow("learner@shared.test"), 0);
  EXPECT_EQ(earlier.SpamIndexNow("other@shared.test"), -1) << "not marked for learning";
  EXPECT_EQ(earlier.SpamIndexNow("nobody@shared.test"), -1);

  // A mark that is no number ends the earlier run: failure, where the
  // current build reads it as 0 and answers success.
  std::ofstream(box + "bad.tmp") << "X-AntiSpam-Status: word\r\nSubject: b\r\n\r\nbody\r\n";
  EXPECT_EQ(earlier.SpamIndexNow("learner@shared.test"), -1);
  EXPECT_EQ(current.SpamIndexNow("learner@shared.test"), 0);
}

TEST_P(BothBuildsIn, MailboxConversionWritesTheEarlierImapHeader) {
  const std::string message = "Subject: m\r\n\r\nbody";  // spooled with CR LF "." CR LF
  // Each build converts its own copy, because a conversion changes the folder it works on.
  for (const char* box : {"early", "late"}) {
    fs::create_directories(dir.file(std::string("mail/") + box));
    std::ofstream(dir.file(std::string("mail/") + box + "/1.tmp"), std::ios::binary)
        << message << "\r\n.\r\n";
  }
  ASSERT_EQ(earlier.MailboxConvertMessages("early", 0, 0), 1);
  ASSERT_EQ(current.MailboxConvertMessages("late", 0, 0), 1);
  // Returns the single file in a folder. An empty folder gives an empty path, so the caller's
  // checks fail in an orderly way instead of reading past the vector.
  auto only = [](const std::string& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? fs::path() : files[0];
  };
  const fs::path early = only(dir.file("mail/early/inbox"));
  EXPECT_TRUE(std::regex_match(early.filename().string(), std::regex("1-[0-9A-F]{24}\\.imap")))
      << early;
  std::ifstream in(early, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Needed before the substr calls: 24 hex digits and CR LF make the 26 header bytes, and
  // substr(26) throws on anything shorter.
  ASSERT_GE(bytes.size(), 26u);
  EXPECT_TRUE(std::regex_match(bytes.substr(0, 26), std::regex("[0-9A-F]{24}\r\n")));
  // What follows the header is the bare message: the spool's closing dot line is gone, and the way
  // back to POP3 must add it again.
  EXPECT_EQ(bytes.substr(26), message);
  const fs::path late = only(dir.file("mail/late/inbox"));
  EXPECT_EQ(late.filename(), "1.imap");

  // Back to POP3: the header line is dropped again.
  ASSERT_EQ(earlier.MailboxConvertMessages("early", 1, 0), 1);
  std::ifstream back(dir.file("mail/early/1.tmp"), std::ios::binary);
  const std::string spooled((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(spooled, message + "\r\n.\r\n");
  // A folder that leads out of the mail folder is refused with 0, where the conversions above
  // answer 1.
  EXPECT_EQ(earlier.MailboxConvertMessages("../outside", 0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Storages, BothBuildsIn, ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

TEST_P(BothBuilds, BufferDatesAndTimesAreTheCurrentBuilds) {
  struct Case {
    int32_t y, m, d, h, mi, s, ms;
  } cases[] = {{2024, 2, 29, 23, 59, 59, 999}, {1899, 12, 30, 0, 0, 0, 0}, {1, 1, 1, 12, 0, 0, 1}};
  // The cases cover a leap day in its last millisecond, a midnight with all time fields zero, and
  // year 1.
  for (const Case& c : cases) {
    double e = -1, k = -1;
    ASSERT_EQ(earlier.SetBufferDate(&e, 8, c.y, c.m, c.d), 0);
    ASSERT_EQ(current.SetBufferDate(&k, 8, c.y, c.m, c.d), 0);
    // Comparing bytes is stricter than comparing doubles: it would also tell -0.0 from 0.0.
    EXPECT_EQ(std::memcmp(&e, &k, 8), 0) << c.y;
    int32_t y = 0, m = 0, d = 0;
    // The earlier build reads the value the current one wrote, so this checks the exchange between
    // the builds and not just a round trip within one.
    ASSERT_EQ(earlier.GetBufferDate(&k, 8, &y, &m, &d), 0);
    EXPECT_EQ(std::vector<int32_t>({y, m, d}), std::vector<int32_t>({c.y, c.m, c.d}));
    ASSERT_EQ(earlier.SetBufferTime(&e, 8, c.h, c.mi, c.s, c.ms), 0);
    ASSERT_EQ(current.SetBufferTime(&k, 8, c.h, c.mi, c.s, c.ms), 0);
    EXPECT_EQ(std::memcmp(&e, &k, 8), 0) << c.h;
    int32_t h = 0, mi = 0, s = 0, ms = 0;
    ASSERT_EQ(earlier.GetBufferTime(&k, 8, &h, &mi, &s, &ms), 0);
    EXPECT_EQ(std::vector<int32_t>({h, mi, s, ms}), std::vector<int32_t>({c.h, c.mi, c.s, c.ms}));
  }
  double v = 0;
  int32_t y = 0, m = 0, d = 0;
  EXPECT_EQ(earlier.SetBufferDate(&v, 7, 2024, 1, 1), -3);
  EXPECT_EQ(earlier.GetBufferDate(&v, 7, &y, &m, &d), -3);
  EXPECT_EQ(earlier.SetBufferDate(nullptr, 8, 2024, 1, 1), -3);
  EXPECT_EQ(earlier.GetBufferTime(nullptr, 8, &y, &m, &d, &y), -3);
  // Month 13 is not reported as an error: the call answers 0, and only the value 0.0 shows that
  // there is no such date.
  ASSERT_EQ(earlier.SetBufferDate(&v, 8, 2024, 13, 1), 0);
  EXPECT_EQ(v, 0.0) << "a date that does not exist";
}

TEST_P(BothBuilds, ReloadServicesTellsTheControlService) {
  const std::string control = testsupport::ServeService(fake, 2);
  // Drops whatever was logged while the service was set up, so that the log holds this call's
  // commands alone.
  fake.ClearRequests();
  const int32_t e = earlier.ReloadServices();
  const auto told = fake.Commands();
  fake.ClearRequests();
  EXPECT_EQ(e, current.ReloadServices());
  EXPECT_EQ(told, fake.Commands());
  // Pins the command itself; two empty logs would also have passed the comparison above.
  EXPECT_EQ(told, std::vector<std::string>{control + " 1299 0 0"});
}

// default.ini's "ServicesAccessSIP" sets a bit of byte 259 in the current
// account record; the earlier record keeps its anti-virus flag there as a
// whole byte, which the key must not change.
TEST_P(BothBuilds, EarlierAccountDefaultsLeaveTheAntivirusByteAlone) {
  // Written after both builds ran Init and without a Reload, so the test expects SetUserDefaults
  // itself to pick the file up. A key of 0 sets its bit: the SMTP key gives 2 in byte 1294 of both
  // records, the SIP key 2 in byte 259 of the current one only.
  dir.write("config/default.ini", "ServicesAccessSIP=0\r\nServicesAccessSMTP=0\r\n");
  std::vector<char> e(kUser, 0), c(kUser, 0);
  ASSERT_EQ(earlier.SetUserDefaults(e.data(), kUser, 1), kUser);
  ASSERT_EQ(current.SetUserDefaults(c.data(), kUser, 1), kUser);
  EXPECT_EQ(e[259], 0);
  EXPECT_EQ(c[259], 2);
  EXPECT_EQ(e[1294], 2) << "other keys as in the current build";
  EXPECT_EQ(c[1294], 2);
  EXPECT_EQ(earlier.SetUserDefaults(e.data(), kUser - 1, 1), -3);
}

TEST_P(BothBuilds, PasswordPolicyOfTheSharedSettings) {
  struct Case {
    const char* password;
    const char* name;
    const char* aliases;
  } cases[] = {{"short", "Anna Smith", "anna"},  {"long-enough-9", "Anna Smith", "anna"},
               {"anna-is-here-1", "Anna Smith", "anna"}, {"", "", ""}};
  // Setting 155 switches the policy and 156 holds the length. The current build must save before
  // the earlier one runs Init, or the earlier build would judge by the previous round's settings.
  for (int on : {0, 1}) {
    const int32_t length = 8;
    ASSERT_EQ(current.SetConfigSetting(155, &on, 4), 0);
    ASSERT_EQ(current.SetConfigSetting(156, &length, 4), 0);
    ASSERT_EQ(current.SaveConfig(), 0);
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
    for (const Case& c : cases) {
      // Mostly a comparison between the builds. "anna-is-here-1" has 14 characters, so its length
      // of over 8 leaves the name inside it as the point of interest.
      const int32_t e = earlier.CheckPasswordPolicy(c.password, c.name, c.aliases);
      EXPECT_EQ(e, current.CheckPasswordPolicy(c.password, c.name, c.aliases)) << c.password;
      if (!on) {
        EXPECT_EQ(e, 1) << c.password;
      }
    }
    // A fixed expectation beside the comparisons: "short" has 5 characters against the 8 set
    // above, so it is refused with 0 when the policy is on and accepted with 1 when it is off.
    EXPECT_EQ(earlier.CheckPasswordPolicy("short", "", ""), on ? 0 : 1);
  }
}

// These tests run on file storage alone, while those of BothBuildsIn run once for each storage.
INSTANTIATE_TEST_SUITE_P(Files, BothBuilds, ::testing::Values(Storage::Files),
                         testsupport::StorageName);

}  // namespace
