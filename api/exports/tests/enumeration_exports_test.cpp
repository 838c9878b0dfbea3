// Account enumeration as a caller of libapi.so sees it: loaded with dlopen,
// bound by name, in file storage and in database storage (storage mode 2
// over our SQLite layer). The accounts are generated from a small model;
// what each query should find is worked out from the model in the test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/apiconstants.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Compares walks over stored accounts with a model kept in the test. Generate makes the accounts,
// Add turns one into a record and stores it, Walk opens a handle and collects primary aliases
// until no record is left, and Expected applies the same condition to the model in C++. Results
// are compared as ordered lists, so a missing, repeated or misplaced account fails. A handle has
// to be opened before records are fetched and is given back with APIDoneUsers. Further tests cover
// stale or invalid handles, odd domain texts and parallel walks.
constexpr int32_t kRecord = 2848;
constexpr int32_t kDomainRecord = 1169;

// The calls that start or advance a walk answer nonzero for success and 0 for failure or the end,
// unlike the other exports, where negative means an error.
struct Api : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*APIInitUsers)(void**, const char*);
  int32_t (*APIInitUsersQuery)(void**, const char*, const char*);
  int32_t (*APINextUser)(void*, void*, int32_t);
  void (*APIDoneUsers)(void*);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(AddUser, "AddUser");
    Bind(DeleteUser, "DeleteUser");
    Bind(GetUserSetting, "GetUserSetting");
    Bind(SetUserSetting, "SetUserSetting");
    Bind(APIInitUsers, "APIInitUsers");
    Bind(APIInitUsersQuery, "APIInitUsersQuery");
    Bind(APINextUser, "APINextUser");
    Bind(APIDoneUsers, "APIDoneUsers");
  }
};

// Changes only A to Z and does not depend on the locale; other bytes stay as they are.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
// The search may match only at position 0, so it does not run on through the text.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& p) {
  // The size is compared first, because the subtraction is unsigned and would wrap for a text
  // shorter than the ending.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// One generated account, as the test means it.
struct Account {
  uint8_t type = 0;  // 0 user, 1 list, 2 executable
  bool listServer = false;
  std::string fullName;
  std::string aliases;
  uint32_t limit = 0;  // users only (property 40)
  uint8_t disabled = 0;  // users only (property 17)
};

// Depends on i alone, so every run sees the same accounts. First names repeat after 7 and last
// names advance every 7: 0 is Anna Smith, 7 is Anna Olsen, and 35 is Anna Smith again.
std::vector<Account> Generate(int n) {
  const char* const first[] = {"Anna", "Bert", "Carla", "Dieter", "Eva", "Frank", "Greta"};
  const char* const last[] = {"Smith", "Olsen", "Baker", "Nguyen", "Adams"};
  std::vector<Account> out;
  for (int i = 0; i < n; ++i) {
    Account a;
    a.fullName = std::string(first[i % 7]) + " " + last[(i / 7) % 5];
    a.aliases = "user" + std::to_string(i);
    // Every third account gets a second alias, as in "user3;Alt3". The capital A lets queries show
    // that case is ignored.
    if (i % 3 == 0) a.aliases += ";Alt" + std::to_string(i);
    if (i % 10 == 3) {
      a.type = 1;
      // Half of the lists are list servers: 3 and 23 are, 13 and 33 are not.
      a.listServer = i % 20 == 3;
    } else if (i % 10 == 7) {
      a.type = 2;
    } else {
      // Spreads the limits over 0 to 999 without following the order of the accounts: 14 gets 518,
      // while 28 gets 36.
      a.limit = static_cast<uint32_t>((i * 37) % 1000);
      a.disabled = i % 4 == 0 ? 1 : 0;
    }
    out.push_back(a);
  }
  return out;
}

using testsupport::Storage;

class EnumerationExportsBase : public testsupport::ApiLibraryTest<Api> {};

// Runs before any Init of this process.
TEST_F(EnumerationExportsBase, NothingAnswersBeforeInit) {
  // An address that is never followed; it only shows whether the call wrote to the handle.
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* h = sentinel;
  EXPECT_EQ(api.APIInitUsers(&h, "example.test"), 0);
  EXPECT_EQ(h, sentinel);  // not touched
  EXPECT_EQ(api.APIInitUsersQuery(&h, "example.test", "true"), 0);
  EXPECT_EQ(h, sentinel);
  char buf[kRecord];
  // A plain buffer stands in for a handle, and it has to be refused without its uninitialised
  // content mattering.
  EXPECT_EQ(api.APINextUser(buf, buf, kRecord), 0);
  api.APIDoneUsers(buf);
  api.APIDoneUsers(nullptr);
}

class EnumerationExports : public EnumerationExportsBase,
                           public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    EnumerationExportsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    // The installation is created first, then the constants are placed in its folder, and only
    // then is Init called.
    ASSERT_TRUE(store::InstallApiConstants(dir.path()));
    ASSERT_NO_FATAL_FAILURE(testsupport::InitInstallation(api, dir, GetParam()));
    std::vector<char> domain(kDomainRecord, 0);
    ASSERT_EQ(api.AddDomain("example.test", domain.data(), kDomainRecord), 0);
  }

  void SetText(std::vector<char>& r, int32_t id, const std::string& v) {
    // ASSERT leaves only this helper, so callers that must stop have to ask HasFatalFailure.
    ASSERT_EQ(api.SetUserSetting(r.data(), kRecord, id, v.data(), static_cast<int32_t>(v.size())), 0)
        << id;
  }
  void SetInt(std::vector<char>& r, int32_t id, uint32_t v, int32_t len) {
    // With a length of 1 the call gets the first byte of v, which is its value only on a
    // little-endian machine and for values below 256.
    ASSERT_EQ(api.SetUserSetting(r.data(), kRecord, id, &v, len), 0) << id;
  }
  void Add(const Account& a, const std::string& domain = "example.test") {
    std::vector<char> r(kRecord, 0);
    SetInt(r, 0, a.type, 1);
    SetText(r, 2, a.fullName);
    SetText(r, 3, a.aliases);
    // Lists and executables have no limit or disabled flag set, which agrees with the zeros they
    // keep in the model.
    if (a.type == 0) {
      SetInt(r, 40, a.limit, 4);
      SetInt(r, 17, a.disabled, 1);
    }
    if (a.listServer) SetInt(r, 116, 1, 1);
    ASSERT_GE(api.AddUser(domain.c_str(), r.data(), kRecord), 0) << a.aliases;
  }
  void AddAll(const std::vector<Account>& accounts) {
    for (const Account& a : accounts) {
      Add(a);
      // Stops at the first account that failed, so one cause does not give hundreds of messages.
      if (HasFatalFailure()) return;
    }
  }
  std::string Text(const std::vector<char>& r, int32_t id) {
    char buf[512];
    const int32_t n = api.GetUserSetting(r.data(), kRecord, id, buf, sizeof buf);
    // An error code becomes text such as "<-3>", which cannot be taken for one of the generated
    // values.
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  // The primary alias of every record a walk returns; query null: APIInitUsers.
  std::vector<std::string> Walk(const char* query, std::vector<uint8_t>* types = nullptr,
                                const std::string& domain = "example.test") {
    std::vector<std::string> out;
    void* h = nullptr;
    const int32_t ok = query ? api.APIInitUsersQuery(&h, domain.c_str(), query)
                             : api.APIInitUsers(&h, domain.c_str());
    EXPECT_NE(ok, 0) << (query ? query : "(no query)");
    if (!ok) return out;
    EXPECT_NE(h, nullptr);
    std::vector<char> r(kRecord);
    while (api.APINextUser(h, r.data(), kRecord)) {
      std::string aliases = Text(r, 3);
      // Without a semicolon find returns npos and substr keeps the whole text: "user3;Alt3" gives
      // "user3", and "user4" stays.
      out.push_back(aliases.substr(0, aliases.find(';')));
      // The type is the first byte of the record.
      if (types) types->push_back(static_cast<uint8_t>(r[0]));
    }
    api.APIDoneUsers(h);
    return out;
  }
  // The result keeps the order of the model, which is the order in which the accounts were added.
  static std::vector<std::string> Expected(const std::vector<Account>& accounts,
                                           const std::function<bool(const Account&)>& keep) {
    std::vector<std::string> out;
    for (const Account& a : accounts)
      if (keep(a)) out.push_back(a.aliases.substr(0, a.aliases.find(';')));
    return out;
  }
  bool InDatabase() const { return testsupport::InDatabase(GetParam()); }
};

TEST_P(EnumerationExports, WalkReturnsEveryAccountInOrder) {
  const auto accounts = Generate(40);
  AddAll(accounts);
  std::vector<uint8_t> types;
  EXPECT_EQ(Walk(nullptr, &types), Expected(accounts, [](const Account&) { return true; }));
  ASSERT_EQ(types.size(), accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    // a list served as a list server is reported as type 6
    const uint8_t want = accounts[i].listServer ? 6 : accounts[i].type;
    EXPECT_EQ(types[i], want) << accounts[i].aliases;
  }
  // An empty query walks every account as well; the domain in any case.
  EXPECT_EQ(Walk("", nullptr, "EXAMPLE.Test"), Walk(nullptr));
}

TEST_P(EnumerationExports, QueriesOverGeneratedAccounts) {
  const auto accounts = Generate(300);
  AddAll(accounts);
  if (HasFatalFailure()) return;
  auto lowerName = [](const Account& a) { return AsciiLower(a.fullName); };
  struct Case {
    const char* query;
    std::function<bool(const Account&)> keep;
  };
  // Limits must compare as numbers: user2 has 74, which as text would be greater than '500'. The
  // alias list is compared as a whole, so 'USER43' matches because account 43 has no second alias.
  // Lists and executables count as limit 0, so the condition for less than 100 includes them.
  const Case cases[] = {
      {"u_account_type = '0'", [](const Account& a) { return a.type == 0; }},
      {"u_account_type = '1'", [](const Account& a) { return a.type == 1; }},
      {"u_full_name like 'a%' or u_full_name like '%olsen'",
       [&](const Account& a) {
         // Anna Olsen meets both halves of the "or" and must still appear only once.
         return StartsWith(lowerName(a), "a") || EndsWith(lowerName(a), "olsen");
       }},
      {"u_account_type = '0' and u_mailbox_size_limit > '500' and u_account_disabled = '0'",
       [](const Account& a) { return a.type == 0 && a.limit > 500 && a.disabled == 0; }},
      {"u_alias_list like '%;alt%'", [](const Account& a) { return a.aliases.find(";Alt") != std::string::npos; }},
      {"U_ALIAS_LIST = 'USER43'", [](const Account& a) { return AsciiLower(a.aliases) == "user43"; }},
      {"not (u_full_name like '%smith') and u_mailbox_size_limit < '100'",
       [&](const Account& a) { return !EndsWith(lowerName(a), "smith") && a.limit < 100; }},
      {"u_full_name like '_va %' and u_account_type <> '2'",
       [&](const Account& a) { return StartsWith(lowerName(a), "eva ") && a.type != 2; }},
      {"u_comment like '%'", [](const Account&) { return true; }},
      {"u_full_name = 'nobody'", [](const Account&) { return false; }},
      {"u_no_such_property = '1'", [](const Account&) { return false; }},
      {"u_account_type = ", [](const Account&) { return false; }},
  };
  for (const Case& c : cases) {
    // An unknown property and an incomplete query still open a walk, as Walk requires, but it
    // returns no account.
    EXPECT_EQ(Walk(c.query), Expected(accounts, c.keep)) << c.query;
  }
}

TEST_P(EnumerationExports, AccountValuesNeverChangeTheQuery) {
  // Each name would change the condition if it were pasted into the query text. With the first, =
  // 'nobody' would gain an "or" that is true for everybody.
  const char* const hostile[] = {"x' or 'a'='a", "') or (true", "u_account_type", "u_full_name = '",
                                 "1 or 1"};
  std::vector<Account> accounts;
  int i = 0;
  for (const char* name : hostile) {
    Account a;
    a.fullName = name;
    a.aliases = "h" + std::to_string(i++);
    accounts.push_back(a);
    Add(a);
  }
  EXPECT_EQ(Walk("u_full_name <> 'nobody'"), Expected(accounts, [](const Account&) { return true; }));
  EXPECT_TRUE(Walk("u_full_name = 'nobody'").empty());
  EXPECT_TRUE(Walk("u_full_name = 'x'").empty());
  // h2 and h3 have names that begin with a property name; they must be compared as plain text and
  // not be replaced by the property's value.
  EXPECT_EQ(Walk("u_full_name like 'u%'"), (std::vector<std::string>{"h2", "h3"}));
}

// A buffer below 2,848 bytes gets nothing, and the record stays for the
// next call.
TEST_P(EnumerationExports, SmallBufferLosesNoRecord) {
  const auto accounts = Generate(5);
  AddAll(accounts);
  void* h = nullptr;
  ASSERT_NE(api.APIInitUsers(&h, "example.test"), 0);
  std::vector<char> r(kRecord);
  std::vector<std::string> seen;
  ASSERT_NE(api.APINextUser(h, r.data(), kRecord), 0);
  seen.push_back(Text(r, 3));
  // The walk now stands before the second record, so a lost record would show as a missing user1.
  char small[100];
  EXPECT_EQ(api.APINextUser(h, small, sizeof small), 0);
  EXPECT_EQ(api.APINextUser(h, nullptr, kRecord), 0);
  // One byte below the record size is already too small. The answer 0 is the same as at the end of
  // a walk, so a caller cannot tell the two apart.
  EXPECT_EQ(api.APINextUser(h, r.data(), kRecord - 1), 0);
  while (api.APINextUser(h, r.data(), kRecord)) seen.push_back(Text(r, 3));
  api.APIDoneUsers(h);
  std::vector<std::string> want;
  for (const auto& a : accounts) want.push_back(a.aliases);
  EXPECT_EQ(seen, want);
}

TEST_P(EnumerationExports, HandlesAreChecked) {
  AddAll(Generate(3));
  void* h = nullptr;
  ASSERT_NE(api.APIInitUsers(&h, "example.test"), 0);
  std::vector<char> r(kRecord);
  ASSERT_NE(api.APINextUser(h, r.data(), kRecord), 0);
  api.APIDoneUsers(h);
  api.APIDoneUsers(h);  // freed: nothing happens
  // A freed handle has to be recognised as such, not followed.
  EXPECT_EQ(api.APINextUser(h, r.data(), kRecord), 0);

  // A second walk is not disturbed by the stale handle.
  void* h2 = nullptr;
  ASSERT_NE(api.APIInitUsers(&h2, "example.test"), 0);
  // If the second walk had been given the same handle value as the first, this call would end it
  // and the count below would not reach 3.
  api.APIDoneUsers(h);
  int n = 0;
  while (api.APINextUser(h2, r.data(), kRecord)) ++n;
  EXPECT_EQ(n, 3);
  api.APIDoneUsers(h2);

  // Addresses that were never handles.
  char junk[4096] = {};
  // The memory is readable and zeroed, yet it must be refused because it was never given out as a
  // handle.
  EXPECT_EQ(api.APINextUser(junk, r.data(), kRecord), 0);
  api.APIDoneUsers(junk);
  EXPECT_EQ(api.APINextUser(nullptr, r.data(), kRecord), 0);
  EXPECT_EQ(api.APIInitUsers(nullptr, "example.test"), 0);
}

TEST_P(EnumerationExports, DomainsWithoutAStore) {
  void* h = reinterpret_cast<void*>(0x1234);
  // A domain text that would reach outside the configuration folder.
  for (const char* d : {"..", "..\\config", "../example.test", "c:\\x", "example.test\\..\\.."}) {
    EXPECT_EQ(api.APIInitUsersQuery(&h, d, "true"), 0) << d;
    // After Init a refused start sets the handle to null, whereas before Init it is left alone.
    EXPECT_EQ(h, nullptr) << d;
  }
  // Set again, so that the null expected below can only come from the next call.
  h = reinterpret_cast<void*>(0x1234);
  const int32_t ok = api.APIInitUsersQuery(&h, "nosuch.test", "true");
  if (!InDatabase()) {
    EXPECT_EQ(ok, 0);  // no users.cfg
    EXPECT_EQ(h, nullptr);
  } else if (ok) {
    // the database layer starts an empty walk
    std::vector<char> r(kRecord);
    EXPECT_EQ(api.APINextUser(h, r.data(), kRecord), 0);
    api.APIDoneUsers(h);
  }
}

// Different handles walked on different threads at the same time.
TEST_P(EnumerationExports, HandlesOnSeveralThreads) {
  const auto accounts = Generate(60);
  AddAll(accounts);
  if (HasFatalFailure()) return;
  const char* const queries[] = {"u_account_type = '0'", "u_full_name like '%e%'",
                                 "u_alias_list like '%;alt%'", ""};
  std::vector<std::vector<std::string>> want;
  // The expected lists come from walks made one after another, before any thread starts.
  for (const char* q : queries) want.push_back(Walk(q));
  // Five threads per query. All slots exist before the threads start, so the outer vector never
  // moves and each thread writes only to its own slot.
  std::vector<std::vector<std::string>> got(4 * 5);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // lives until the threads are joined.
    threads.emplace_back([&, t] {
      void* h = nullptr;
      // A start that fails leaves the slot empty, and the comparison after the join reports it.
      if (!api.APIInitUsersQuery(&h, "example.test", queries[t % 4])) return;
      std::vector<char> r(kRecord);
      char buf[512];
      while (api.APINextUser(h, r.data(), kRecord)) {
        const int32_t n = api.GetUserSetting(r.data(), kRecord, 3, buf, sizeof buf);
        std::string aliases(buf, n > 0 ? static_cast<size_t>(n) : 0);
        got[t].push_back(aliases.substr(0, aliases.find(';')));
      }
      api.APIDoneUsers(h);
    });
  }
  // The results may be read only once every thread has finished.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t % 4]) << queries[t % 4];
  // A fixed number guards against both sides being wrong in the same way: 60 less 6 and 6 leaves
  // 48.
  EXPECT_EQ(want[0].size(), 48u);  // 60 accounts: 6 lists, 6 executables
}

INSTANTIATE_TEST_SUITE_P(BothStorageModes, EnumerationExports,
                         testsupport::AllStorages(),
                         testsupport::StorageName);

}  // namespace
