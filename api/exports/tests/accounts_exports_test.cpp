// The account exports of libapi.so as a caller sees them: loaded with
// dlopen, bound by name, and run through one table in file storage and in
// database storage (storage mode 2 over our SQLite layer, libmadb.so copied
// into the installation folder). Every account property number takes part
// in a round trip through SetUserSetting, AddUser, LoadUser and
// GetUserSetting.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/account_fields.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Drives the account exports against a real installation folder, checking both the returned codes
// and what ends up on disk. The fixture opens the library, creates the sample installation in the
// requested storage mode and adds two empty domains; records are then built in memory by Account,
// passed to the exports and read back by Load or List. The parameterised tests run once per
// storage mode and expect the same results from each. One plain test has to run before any Init in
// the process.
constexpr int32_t kRecord = 2848;

// The pointers have no initial value, so nothing may be called through them before BindAll has
// run.
struct AccountApi : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*GetUserCount)(const char*);
  int32_t (*GetUserList)(const char*, void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*SetUserDefaults)(void*, int32_t, int32_t);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(GetConfigSetting, "GetConfigSetting");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(GetUserCount, "GetUserCount");
    Bind(GetUserList, "GetUserList");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(LoadUser, "LoadUser");
    Bind(SaveUser, "SaveUser");
    Bind(AddUser, "AddUser");
    Bind(DeleteUser, "DeleteUser");
    Bind(SetUserDefaults, "SetUserDefaults");
    Bind(GetUserSetting, "GetUserSetting");
    Bind(SetUserSetting, "SetUserSetting");
  }
};

// A record of the given type with a Pascal-style alias list and mailbox
// fields (offsets of the account record).
std::vector<char> Account(uint8_t type, const std::string& aliases, const std::string& mailbox = "",
                          const std::string& password = "", const std::string& path = "") {
  // The record starts zeroed, so a text that is not passed reads as empty. The mailbox texts are
  // written for type 0 only, because other types use the bytes from 516 on for a different layout.
  std::vector<char> r(kRecord, 0);
  auto text = [&](size_t off, const std::string& s) {
    // One length byte, then the characters without a terminator: "john;jo" puts 7 at 260 and the
    // text at 261 to 267. The fields start 256 bytes apart, so a text may have at most 255
    // characters.
    r[off] = static_cast<char>(s.size());
    std::memcpy(&r[off + 1], s.data(), s.size());
  };
  r[0] = static_cast<char>(type);
  text(260, aliases);
  if (type == 0) {
    text(516, mailbox);
    text(772, password);
    text(1028, path);
  }
  return r;
}

std::string Text(const std::vector<char>& r, size_t off) {
  // The cast matters from length 128 on: where char is signed, the byte would read as negative and
  // turn into a huge size.
  return std::string(&r[off + 1], static_cast<unsigned char>(r[off]));
}

class AccountExportsBase : public testsupport::ApiLibraryTest<AccountApi> {};

// Runs before any Init of this process.
TEST_F(AccountExportsBase, EveryAccountExportTestsInitialisationFirst) {
  std::vector<char> r(kRecord, 0);
  EXPECT_EQ(api.GetUserCount("a.test"), -5);
  EXPECT_EQ(api.GetUserList("a.test", r.data(), kRecord), -5);
  EXPECT_EQ(api.GetUserIndex("a.test", "x"), -5);
  // Size 10 is far too small, yet the answer is -5: initialisation is tested before the record
  // size. The buffer itself is not null, so the frame lets the call through.
  EXPECT_EQ(api.LoadUser("a.test", 0, r.data(), 10), -5);
  EXPECT_EQ(api.SaveUser("a.test", 0, r.data(), 10), -5);
  EXPECT_EQ(api.AddUser("a.test", r.data(), 10), -5);
  EXPECT_EQ(api.DeleteUser("a.test", 0), -5);
  EXPECT_EQ(api.SetUserDefaults(r.data(), 10, 1), -5);
}

using testsupport::Storage;

class AccountExportsTest : public AccountExportsBase,
                           public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    AccountExportsBase::SetUp();
    // A fatal failure in the base SetUp only leaves that function; without this check the code
    // below would call through unbound pointers.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, GetParam()));
    std::vector<char> domain(1169, 0);
    // Only a non-negative result is required, since the position depends on how many domains the
    // sample installation already has.
    ASSERT_GE(api.AddDomain("one.test", domain.data(), 1169), 0);
    ASSERT_GE(api.AddDomain("two.test", domain.data(), 1169), 0);
    char mail[256] = {};
    // Passing 255 of the 256 zeroed bytes keeps a final zero, which the assignment to a string
    // below relies on.
    ASSERT_GT(api.GetConfigSetting(23, mail, sizeof mail - 1), 0);
    mailFolder = mail;
  }
  // Sends the setting as a four-byte integer.
  void Set(int32_t id, int32_t value) { ASSERT_EQ(api.SetConfigSetting(id, &value, 4), 0); }
  std::vector<char> Load(const char* domain, int32_t index) {
    std::vector<char> r(kRecord, 0);
    EXPECT_EQ(api.LoadUser(domain, index, r.data(), kRecord), kRecord) << domain << " " << index;
    return r;
  }
  std::string List(const char* domain) {
    // Filled with "x" so that the separating zeros in the result must come from the library. The
    // string is built from the returned length because it contains those zeros.
    std::vector<char> buf(4096, 'x');
    const int32_t n = api.GetUserList(domain, buf.data(), static_cast<int32_t>(buf.size()));
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf.data(), static_cast<size_t>(n));
  }
  std::string mailFolder;  // Windows form, ending in "\"
};

INSTANTIATE_TEST_SUITE_P(BothStorageModes, AccountExportsTest,
                         testsupport::AllStorages(),
                         testsupport::StorageName);

TEST_P(AccountExportsTest, OneTableOfAccountOperations) {
  const auto john = Account(0, "john;jo", "", "pw1");
  const auto news = Account(6, "news");
  struct Row {
    const char* what;
    // Each row holds a function, so building the table calls no export; the calls happen in the
    // loop below.
    std::function<int32_t()> call;
    int32_t expected;
  };
  // The rows form one sequence, and later ones depend on what earlier ones stored. "x;JO" is
  // refused because john already has jo, case ignored; mailbox "JOHN" with "pw1" clashes with the
  // login derived for john. After two additions the count is 2, so saving at index 2 appends while
  // index 9 fails. Inserting or moving a row can change the results of those after it.
  const std::vector<Row> rows = {
      {"empty domain count", [&] { return api.GetUserCount("one.test"); }, 0},
      {"empty domain list", [&] { return api.GetUserList("one.test", (void*)std::string(8, 'x').data(), 8); }, 1},
      {"add a user", [&] { return api.AddUser("one.test", john.data(), kRecord); }, 0},
      {"add a list server", [&] { return api.AddUser("one.test", news.data(), kRecord); }, 1},
      {"alias already used", [&] { auto r = Account(0, "x;JO"); return api.AddUser("one.test", r.data(), kRecord); }, -1},
      {"alias used in another domain only", [&] { auto r = Account(0, "jo", "jo2", "other"); return api.AddUser("two.test", r.data(), kRecord); }, 0},
      {"the same login and password in the same domain", [&] { auto r = Account(0, "mary", "JOHN", "pw1"); return api.AddUser("one.test", r.data(), kRecord); }, -1},
      {"at sign in the alias list", [&] { auto r = Account(1, "a@b"); return api.AddUser("one.test", r.data(), kRecord); }, -1},
      {"bracket in the mailbox name", [&] { auto r = Account(0, "brk", "a[1]"); return api.AddUser("one.test", r.data(), kRecord); }, -1},
      {"empty alias list", [&] { auto r = Account(0, ""); return api.AddUser("one.test", r.data(), kRecord); }, -1},
      {"record too small", [&] { return api.AddUser("one.test", john.data(), kRecord - 1); }, -3},
      {"unknown domain", [&] { return api.AddUser("nowhere.test", news.data(), kRecord); }, -1},
      {"count", [&] { return api.GetUserCount("one.test"); }, 2},
      {"count of an unknown domain", [&] { return api.GetUserCount("nowhere.test"); }, -1},
      {"index by alias", [&] { return api.GetUserIndex("one.test", "NEWS"); }, 1},
      {"index by a list", [&] { return api.GetUserIndex("one.test", "x;jo"); }, 0},
      {"index of nobody", [&] { return api.GetUserIndex("one.test", "nobody"); }, -1},
      {"load past the end", [&] { std::vector<char> r(kRecord); return api.LoadUser("one.test", 2, r.data(), kRecord); }, -1},
      {"load a negative index", [&] { std::vector<char> r(kRecord); return api.LoadUser("one.test", -1, r.data(), kRecord); }, -1},
      {"load into a small buffer", [&] { std::vector<char> r(kRecord); return api.LoadUser("one.test", 0, r.data(), kRecord - 1); }, -3},
      {"save unchanged", [&] { auto r = Load("one.test", 0); return api.SaveUser("one.test", 0, r.data(), kRecord); }, 0},
      {"save taking another account's alias", [&] { auto r = Load("one.test", 0); r[260] = 0; auto a = Account(0, "john;news"); std::memcpy(&r[260], &a[260], 256); return api.SaveUser("one.test", 0, r.data(), kRecord); }, -1},
      {"save at the record count appends", [&] { auto r = Account(1, "sales"); return api.SaveUser("one.test", 2, r.data(), kRecord); }, 0},
      {"save past the end", [&] { auto r = Account(1, "late"); return api.SaveUser("one.test", 9, r.data(), kRecord); }, -1},
      {"save with a small size", [&] { auto r = Account(1, "x"); return api.SaveUser("one.test", 0, r.data(), kRecord - 1); }, -3},
      {"count after the append", [&] { return api.GetUserCount("one.test"); }, 3},
      {"list into a small buffer", [&] { std::vector<char> b(10); return api.GetUserList("one.test", b.data(), 10); }, -3},
      {"delete an index past the end", [&] { return api.DeleteUser("one.test", 7); }, -1},
      {"delete of an unknown domain", [&] { return api.DeleteUser("nowhere.test", 0); }, -1},
  };
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.what;

  // Each account appears by its first alias, so jo is missing, and an extra zero ends the list: 5
  // + 5 + 6 + 1 = 17 bytes. The length is given because the literal contains zeros.
  EXPECT_EQ(List("one.test"), std::string("john\0news\0sales\0\0", 17));
  // Derived on save: the mailbox name and path; the list server reads as 6.
  const auto j = Load("one.test", 0);
  // The record was added with an empty mailbox name, so this one was taken from the first alias.
  EXPECT_EQ(Text(j, 516), "john");
  EXPECT_EQ(Text(j, 772), "pw1");
  EXPECT_FALSE(Text(j, 1028).empty());
  EXPECT_EQ(Text(j, 1028).back(), '\\');
  const auto n = Load("one.test", 1);
  EXPECT_EQ(n[0], 6);
  EXPECT_EQ(n[1030], 1);
  // The caller's buffer was never changed.
  EXPECT_EQ(Text(john, 516), "");
}

TEST_P(AccountExportsTest, PasswordPolicyAndDefaults) {
  Set(155, 1);
  Set(156, 8);
  // With 155 on and 156 at 8, the three characters of "abc" are refused and the nine of
  // "abcdefgh1" are accepted.
  auto weak = Account(0, "weak", "weak", "abc");
  EXPECT_EQ(api.AddUser("one.test", weak.data(), kRecord), -1);
  auto strong = Account(0, "strong", "strong", "abcdefgh1");
  EXPECT_EQ(api.AddUser("one.test", strong.data(), kRecord), 0);

  dir.write("config/default.ini", "MaxMessageSize=1234\r\n");
  std::vector<char> r(kRecord, 0);
  // Without force the call gives 0 and leaves the record alone. Testing one byte is enough, as the
  // low byte of 1234 is 0xD2 and would show.
  EXPECT_EQ(api.SetUserDefaults(r.data(), kRecord, 0), 0);  // setting 77 off
  EXPECT_EQ(r[760], 0);
  EXPECT_EQ(api.SetUserDefaults(r.data(), kRecord - 1, 1), -3);
  EXPECT_EQ(api.SetUserDefaults(r.data(), kRecord, 1), kRecord);
  int32_t v;
  // Copied out because the field lies inside a char buffer, where reading it through an int32_t
  // pointer would break the aliasing rules.
  std::memcpy(&v, &r[760], 4);
  EXPECT_EQ(v, 1234);
}

TEST_P(AccountExportsTest, DeleteRemovesOnlyAMailboxFolderInsideTheMailFolder) {
  const std::string mail = mailFolder;
  // The library gives Windows paths, while the filesystem calls of the test need forward slashes.
  auto nativeOf = [](std::string p) {
    for (char& c : p)
      if (c == '\\') c = '/';
    return p;
  };
  fs::create_directories(nativeOf(mail) + "one.test/john/inbox");
  fs::create_directories(dir.file("elsewhere/keep"));
  // A path relative to the mail folder; the next one is a full path outside it, and ".\" stands
  // for the mail folder itself.
  auto john = Account(0, "john", "john", "pw", "one.test\\john\\");
  auto away = Account(0, "away", "away", "pw2", dir.winPath() + "elsewhere\\");
  auto dot = Account(0, "dot", "dot", "pw3", ".\\");
  auto list = Account(1, "list");
  // Plants john's path in a type 1 record. If deletion read these bytes without looking at the
  // type, john's folder would go with the list.
  std::memcpy(&list[1028], &john[1028], 128);  // list bytes at the mailbox-path offset
  // The exact positions are asserted because the deletions below use them as numbers. They run
  // from 3 down to 0, so that removing one account does not shift those still to be deleted.
  ASSERT_EQ(api.AddUser("one.test", john.data(), kRecord), 0);
  ASSERT_EQ(api.AddUser("one.test", away.data(), kRecord), 1);
  ASSERT_EQ(api.AddUser("one.test", dot.data(), kRecord), 2);
  ASSERT_EQ(api.AddUser("one.test", list.data(), kRecord), 3);

  EXPECT_EQ(api.DeleteUser("one.test", 3), 0);  // a list never deletes a folder
  EXPECT_TRUE(fs::exists(nativeOf(mail) + "one.test/john/inbox"));
  EXPECT_EQ(api.DeleteUser("one.test", 2), 0);  // the mail folder itself stays
  EXPECT_TRUE(fs::exists(nativeOf(mail) + "one.test"));
  EXPECT_EQ(api.DeleteUser("one.test", 1), 0);  // outside the mail folder: kept
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/keep")));
  EXPECT_EQ(api.DeleteUser("one.test", 0), 0);
  EXPECT_FALSE(fs::exists(nativeOf(mail) + "one.test/john"));
  EXPECT_EQ(api.GetUserCount("one.test"), 0);
  // An empty domain still yields the closing zero, hence one byte.
  EXPECT_EQ(List("one.test"), std::string(1, '\0'));
}

// A mailbox folder goes with its account only when it lies below the
// domain's folder and no other account of the domain keeps its mailbox in
// it, at it or above it; otherwise only the account goes.
TEST_P(AccountExportsTest, DeleteKeepsAFolderOtherAccountsUse) {
  auto nativeOf = [](std::string p) {
    for (char& c : p)
      if (c == '\\') c = '/';
    return p;
  };
  const std::string domainFolder = nativeOf(mailFolder) + "one.test/";
  // The inbox folders give each mailbox some content, so a deletion has to take a whole tree and
  // not just an empty folder.
  for (const char* f : {"anna/inbox", "bob/inbox", "bob/sub/inbox", "carl/inbox"})
    fs::create_directories(domainFolder + f);
  fs::create_directories(nativeOf(mailFolder) + "two.test/zed/inbox");
  struct Row {
    const char* alias;
    const char* path;
  } rows[] = {
      {"anna", "one.test\\anna\\"},
      {"whole", "one.test\\"},         // the domain's folder itself
      {"bob", "one.test\\bob\\"},
      {"nested", "one.test\\bob\\sub\\"},  // inside bob's folder
      {"twin", "one.test\\carl\\"},
      {"carl", "one.test\\carl\\"},    // the same folder as twin
      {"stray", "two.test\\zed\\"},     // another domain's folder
  };
  for (const Row& r : rows) {
    // All rows share the password "pw", so the mailbox name must differ per row: the same login
    // and password twice in a domain is refused.
    auto a = Account(0, r.alias, r.alias, "pw", r.path);
    ASSERT_GE(api.AddUser("one.test", a.data(), kRecord), 0) << r.alias;
  }
  auto del = [&](const char* alias) {
    // Looked up afresh for each deletion, because positions change as accounts go.
    const int32_t i = api.GetUserIndex("one.test", alias);
    EXPECT_GE(i, 0) << alias;
    return api.DeleteUser("one.test", i);
  };
  // The domain's folder and another domain's folder stay.
  EXPECT_EQ(del("whole"), 0);
  EXPECT_TRUE(fs::exists(domainFolder + "anna/inbox"));
  EXPECT_EQ(del("stray"), 0);
  EXPECT_TRUE(fs::exists(nativeOf(mailFolder) + "two.test/zed/inbox"));
  // Nested folders: neither goes while the other account is there.
  EXPECT_EQ(del("bob"), 0);
  EXPECT_TRUE(fs::exists(domainFolder + "bob/sub/inbox"));
  EXPECT_EQ(del("nested"), 0);  // bob is gone now: its own folder goes
  EXPECT_FALSE(fs::exists(domainFolder + "bob/sub"));
  // A shared folder stays until its last account goes.
  EXPECT_EQ(del("twin"), 0);
  EXPECT_TRUE(fs::exists(domainFolder + "carl/inbox"));
  EXPECT_EQ(del("carl"), 0);
  EXPECT_FALSE(fs::exists(domainFolder + "carl"));
  EXPECT_EQ(del("anna"), 0);
  EXPECT_FALSE(fs::exists(domainFolder + "anna"));
  // The domain's folder outlives its last mailbox.
  EXPECT_TRUE(fs::exists(domainFolder));
  EXPECT_EQ(api.GetUserCount("one.test"), 0);
}

// Every property number: set on a new record, stored with AddUser, read
// back with LoadUser; the value read must be the value set, except where
// saving derives the field.
TEST_P(AccountExportsTest, EveryPropertyNumberSurvivesTheStore) {
  // The password check must be off, or generated passwords such as "pwp16" could be refused for
  // reasons that have nothing to do with the property.
  Set(155, 0);
  int done = 0;
  for (size_t i = 0; i < store::kUserFieldCount; ++i) {
    const store::UserField& f = store::kUserFields[i];
    const int id = f.field.number;
    // The accounts stay in the domain for the whole loop, so alias, mailbox name and password are
    // all made from the property number to keep them from clashing.
    const std::string alias = "p" + std::to_string(id);
    // A record whose layout holds the property.
    const uint8_t type = (f.types & store::kTypeUser) ? 0
                         : (f.types & store::kTypeList) ? 1
                         : (f.types & store::kTypeGroup) ? 7
                                                          : static_cast<uint8_t>(__builtin_ctz(f.types));
    auto r = Account(type, alias, type == 0 ? alias : "", type == 0 ? "pw" + alias : "",
                     type == 0 ? "one.test\\" + alias + "\\" : "");
    std::string value;
    switch (f.field.kind) {
      case platform::FieldKind::Text:
      case platform::FieldKind::CText:
        value = "v" + std::to_string(id);
        break;
      case platform::FieldKind::F64: {
        // Exactly representable in binary, so the value can be compared byte by byte.
        const double d = 45000.5;
        value.assign(reinterpret_cast<const char*>(&d), 8);
        break;
      }
      default:
        // The integer 1 in little-endian order; the length 4 is needed because the literal
        // contains zeros.
        value = std::string("\x01\0\0\0", 4);
        break;
    }
    std::vector<char> before(kRecord);
    if (f.rule == store::UserFieldRule::WholeRecord || id == 0 || id == 3 ||
        f.rule == store::UserFieldRule::AliasesPart) {
      // The type, the alias list and the whole record are what the store
      // files the account by: read back as they were written.
    } else {
      ASSERT_EQ(api.SetUserSetting(r.data(), kRecord, id, value.data(),
                                   static_cast<int32_t>(value.size())),
                0)
          << id;
    }
    char want[1024] = {}, got[1024] = {};
    // The expectation is read from the record before it is stored, not taken from value, so any
    // conversion made by SetUserSetting is already in it and only changes made by saving or
    // loading can cause a difference.
    const int32_t wn = api.GetUserSetting(r.data(), kRecord, id, want, sizeof want);
    const int32_t index = api.AddUser("one.test", r.data(), kRecord);
    ASSERT_GE(index, 0) << "property " << id;
    std::vector<char> back(kRecord);
    ASSERT_EQ(api.LoadUser("one.test", index, back.data(), kRecord), kRecord) << id;
    const int32_t gn = api.GetUserSetting(back.data(), kRecord, id, got, sizeof got);
    // A negative result code is treated as an empty text, here and for the value read back.
    std::string expected(want, static_cast<size_t>(std::max(wn, 0)));
    // Saving a user gives its mailbox path a trailing backslash.
    if (type == 0 && f.field.offset == store::useroff::kMailboxPath &&
        f.rule == store::UserFieldRule::Plain)
      expected += '\\';
    if (id == 6) {  // the whole record: the saved copy carries the derived fields
      EXPECT_GT(gn, 0);
    } else {
      EXPECT_EQ(std::string(got, static_cast<size_t>(std::max(gn, 0))), expected)
          << "property " << id;
    }
    ++done;
  }
  // Guards against a later edit that skips properties: a continue placed before the counter would
  // make the totals differ.
  EXPECT_EQ(done, static_cast<int>(store::kUserFieldCount));
}

}  // namespace
