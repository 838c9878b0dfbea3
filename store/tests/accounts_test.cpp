// The account store on real configuration folders (file storage) and on a
// real SQLite file through our database layer (database storage).
#include "store/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scramble.h"
#include "core/state.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/logwriter.h"
#include "store/password.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;
namespace uo = store::useroff;

// Builds a record with just these four fields set; the rest stays zero. Type 0 is a user account,
// the only type that the login tests below let match. The mailbox name defaults to empty, so tests
// that log in by mailbox name have to pass one.
Record Account(const std::string& aliases, uint8_t type = 0, const std::string& mailbox = "",
               const std::string& password = "") {
  Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, type);
  r.SetText(uo::kAliasList, 255, aliases);
  r.SetText(uo::kMailboxName, 127, mailbox);
  r.SetText(uo::kPassword, 127, password);
  return r;
}

std::string Aliases(const platform::RecordView& r) { return r.Text(uo::kAliasList, 255); }

// Runs each test once per storage kind, on a new installation with the empty domains one.test and
// two.test. Tests reach the store through its public calls, and in file storage also write
// users.cfg directly to play another program. Db() tells the two kinds apart where their behaviour
// differs.
class AccountStoreTest : public ::testing::TestWithParam<testsupport::Storage> {
 protected:
  bool Db() const { return testsupport::InDatabase(GetParam()); }

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // State left by an earlier test goes first; the installation, the storage and the domains are
    // then built on the clean state, and the account cache starts once they are in place.
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    if (Db()) {
      // A fatal failure inside a helper only returns from that helper. The macro passes it on, so
      // SetUp stops here instead of adding domains to a database that was not set up.
      ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir, GetParam()));
    }
    AddDomain("one.test");
    AddDomain("two.test");
    store::InitAccountCache();
  }
  void TearDown() override {
    core::ResetLibraryState();
    // One test freezes the clock; without this reset the frozen time would reach the tests that
    // run after it.
    platform::ResetClock();
  }
  void AddDomain(const std::string& name) { testsupport::AddStoreDomain(dir, name); }
  // Another program writes one.test's users.cfg as the one record `r`, the
  // same size as before, its write time one nanosecond later.
  void RewriteElsewhere(Record r) {
    const std::string path = dir.file("config/one.test/users.cfg");
    // The old time is taken before the write, because the write itself sets a new one. Adding one
    // nanosecond to it gives a stamp that differs from the old one although the second is normally
    // the same.
    const auto before = fs::last_write_time(path);
    core::ScrambleBuffer(r.data(), 2848, 0);
    dir.write("config/one.test/users.cfg", r.ToBytes());
    fs::last_write_time(path, before + std::chrono::nanoseconds(1));
  }
  int32_t Add(const std::string& domain, Record r) {
    // An index of -1 asks for an append, and WriteAccount puts the new record's position into it.
    // The record is this helper's own copy, so whatever the store changes in it does not reach the
    // caller.
    int32_t index = -1;
    EXPECT_TRUE(store::WriteAccount(domain, r, index, "test"));
    return index;
  }
  std::vector<std::string> AllAliases(const std::string& domain) {
    std::vector<std::string> out;
    Record ctx(store::kUserEnumContextSize);
    // Lists the domain in record order; a domain that cannot be enumerated gives an empty list.
    // NextUserEnum returns true at the end, hence the negation, and the context carries the
    // current account at the same offsets as a user record, so its alias list is read straight
    // from it.
    if (!store::InitUserEnum(domain, ctx, "", 0, 0)) return out;
    while (!store::NextUserEnum(ctx)) out.push_back(ctx.Text(uo::kAliasList, 255));
    store::DoneUserEnum(ctx);
    return out;
  }
  testsupport::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Storage, AccountStoreTest, testsupport::AllStorages(),
                         testsupport::StorageName);

// ---- alias lists (no storage involved; run once) ----

TEST(AliasLists, ValidityPhoneNumbersAndSplit) {
  // The second column switches the rules. In list mode ";" separates aliases and "@" is refused;
  // outside it "@" is accepted and ";" is refused. So "john@x" appears twice with opposite
  // results. The last row shows that an empty list passes this check, although WriteAccount
  // refuses an account without aliases.
  struct Case {
    const char* text;
    bool listMode;
    bool valid;
  } cases[] = {
      {"john;jo", true, true},     {"john@x", true, false},   {"john@x", false, true},
      {"jo[1]", false, false},     {"a;b", false, false},     {"a b", true, false},
      {"a\xe9", true, false},      {"!#$%&'*+-./=?^_{|}~`", true, true}, {"", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(store::IsValidAliasList(c.text, c.listMode), c.valid) << c.text;

  EXPECT_TRUE(store::IsPhoneNumberItem("+420*1"));
  EXPECT_FALSE(store::IsPhoneNumberItem("12a"));
  EXPECT_FALSE(store::IsPhoneNumberItem(""));
  std::string aliases, numbers;
  store::SplitAliasesAndNumbers("1234;john;+420123", aliases, numbers);
  EXPECT_EQ(aliases, "1234;john");  // the first item always counts as an alias
  EXPECT_EQ(numbers, "+420123");
}

// ---- writing and reading ----

TEST_P(AccountStoreTest, AppendRewriteAndRefuseByIndex) {
  // With two records stored, index 0 rewrites, index 2 would append and 5 is refused, because a
  // gap cannot be stored. The refused writes must leave no trace, so the final list holds exactly
  // "a2" and "b".
  EXPECT_EQ(Add("one.test", Account("a")), 0);
  int32_t index = 1;  // equal to the record count: appended
  ASSERT_TRUE(store::WriteAccount("one.test", Account("b"), index, ""));
  EXPECT_EQ(index, 1);
  index = 5;  // past the end: refused, nothing written
  EXPECT_FALSE(store::WriteAccount("one.test", Account("c"), index, ""));
  index = 0;
  ASSERT_TRUE(store::WriteAccount("one.test", Account("a2"), index, ""));
  index = -1;
  EXPECT_FALSE(store::WriteAccount("one.test", Account(""), index, ""));  // no alias list
  EXPECT_EQ(AllAliases("one.test"), (std::vector<std::string>{"a2", "b"}));

  Record r(store::kUserRecordSize);
  // The result is the domain's record count, not a position: reading record 1 of two returns 2,
  // and a domain without accounts returns 0.
  EXPECT_EQ(store::ReadAccountRecord("one.test", r, 1), 2);
  EXPECT_EQ(Aliases(r), "b");
  EXPECT_EQ(store::ReadAccountRecord("two.test", r, 0), 0);
  if (!Db()) {
    // Each record takes 2848 bytes, so two accounts make 5696. A refused write that had still
    // added a record would show up here.
    EXPECT_EQ(fs::file_size(dir.file("config/one.test/users.cfg")), 2u * 2848u);
  }
}

TEST_P(AccountStoreTest, PasswordsAreStoredInTheirStoredFormAndReadPlain) {
  // Setting 205 turns on the encryption of stored passwords. It has to be on before the write,
  // since the stored form is made when the record is written.
  store::SetConfigInt(205, 1);
  Record user = Account("john", 0, "john", "secret");
  Add("one.test", user);
  EXPECT_EQ(user.Text(uo::kPassword, 127), "secret");  // the caller's record stays plain
  if (!Db()) {
    std::string raw = dir.read("config/one.test/users.cfg");
    ASSERT_EQ(raw.size(), 2848u);
    // The same call scrambles and unscrambles, so applying it to the raw file bytes gives back the
    // record as stored, with the password still in its encoded form.
    core::ScrambleBuffer(raw.data(), 2848, 0);
    const std::string stored = Record::FromBytes(raw, 2848).Text(uo::kPassword, 127);
    EXPECT_EQ(stored.rfind("~#1", 0), 0u) << stored;
  }
  Record r(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("john@one.test", r, false));
  EXPECT_EQ(r.Text(uo::kPassword, 127), "secret");

  // A password whose stored form does not fit is refused, not cut.
  int32_t index = -1;
  // The 100 letters would fit the 127-character field as plain text; it is the longer stored form
  // that does not. The record count of 1 afterwards shows that the refused account was not
  // appended.
  EXPECT_FALSE(store::WriteAccount("one.test", Account("long", 0, "long", std::string(100, 'p')),
                                   index, ""));
  EXPECT_EQ(store::ReadAccountRecord("one.test", r, 0), 1);
}

// ---- finding ----

TEST_P(AccountStoreTest, FindAccountWithDetailAliasDomainAndAllDomainSearch) {
  Record user = Account("john;jo", 0, "john");
  user.SetU8(uo::kMailboxType, 1);
  user.SetText(uo::kDeliveryFolder, 91, "inbox;1");
  Add("one.test", user);
  Add("two.test", Account("mary"));

  Record r(store::kUserRecordSize);
  // The part after ":" in a quoted local part is a detail: "jo" finds the account, and "work"
  // replaces the folder in the returned record, giving "work;!". The next lookup, without a
  // detail, must still see "inbox;1", which shows that only the caller's copy was changed.
  ASSERT_TRUE(store::FindAccount("\"jo:work\"@one.test", r, false));
  EXPECT_EQ(Aliases(r), "john;jo");
  EXPECT_EQ(r.Text(uo::kDeliveryFolder, 91), "work;!");
  ASSERT_TRUE(store::FindAccount("JOHN@One.Test", r, false));
  EXPECT_EQ(r.Text(uo::kDeliveryFolder, 91), "inbox;1");  // the stored record is unchanged
  EXPECT_FALSE(store::FindAccount("jo:work@one.test", r, false));  // no quotes: looked up whole
  EXPECT_TRUE(store::FindAccount("jo", r, false));                 // the primary domain
  EXPECT_FALSE(store::FindAccount("mary@one.test", r, false));
  EXPECT_FALSE(store::FindAccount("john@elsewhere.test", r, false));

  // An alias domain leads to its target.
  AddDomain("alias.test");
  Record dom(store::kDomainRecordSize);
  // Type 2 makes the domain an alias, and the type value names its target. The spaces around "
  // two.test " have to be trimmed for the lookup to succeed, and `found` then reports the target,
  // not the domain that was asked for. With the third argument false, as in the last lookup of
  // this block, the alias is not followed.
  dom.SetU8(store::domoff::kDomainType, 2);
  dom.SetText(store::domoff::kTypeValue, 62, " two.test ");
  ASSERT_TRUE(store::SaveDomainRecord(dom, store::FindDomainIndex("alias.test", true), true, ""));
  std::string found;
  ASSERT_TRUE(store::FindAccount("mary@alias.test", r, true, &found));
  EXPECT_EQ(Aliases(r), "mary");
  EXPECT_EQ(found, "two.test");
  EXPECT_FALSE(store::FindAccount("mary@alias.test", r, false));

  if (!Db()) {
    // Setting 88: every domain is searched for an unknown alias of a
    // normal domain; FoundDomain keeps the address's own domain.
    store::SetConfigInt(88, 1);
    Record plain(store::kDomainRecordSize);
    ASSERT_TRUE(store::SaveDomainRecord(plain, 0, true, ""));
    ASSERT_TRUE(store::FindAccount("mary@one.test", r, false, &found));
    EXPECT_EQ(Aliases(r), "mary");
    EXPECT_EQ(found, "one.test");
  }
}

TEST_P(AccountStoreTest, ARewriteWithinTheSameSecondIsNeverHiddenByTheCache) {
  // Freezing the clock puts both writes into the same second, so a cache that compared only size
  // and whole seconds would go on serving password "one".
  platform::SetFixedUnixTime(1700000000);
  Record user = Account("john", 0, "john", "one");
  Add("one.test", user);
  Record r(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("john@one.test", r, false));
  EXPECT_EQ(r.Text(uo::kPassword, 127), "one");
  // Same size, same second.
  user.SetText(uo::kPassword, 127, "two");
  int32_t index = 0;
  const std::string usersCfg = dir.file("config/one.test/users.cfg");
  // Stays empty in database runs, where there is no users.cfg whose time could be put back; the
  // later check of `stamp` relies on that.
  std::optional<fs::file_time_type> stamp;
  if (!Db()) stamp = fs::last_write_time(usersCfg);
  ASSERT_TRUE(store::WriteAccount("one.test", user, index, ""));
  // A file system with coarse time stamps: the rewrite keeps the old time, so
  // only the store's own write counter tells the cache.
  if (stamp) fs::last_write_time(usersCfg, *stamp);
  ASSERT_TRUE(store::FindAccount("john@one.test", r, false));
  EXPECT_EQ(r.Text(uo::kPassword, 127), "two");
  if (!Db()) {
    // Another program rewrites the file with the same size and the same
    // packed (two-second) write time.
    RewriteElsewhere(Account("john", 0, "john", "ext"));
    ASSERT_TRUE(store::FindAccount("john@one.test", r, false));
    EXPECT_EQ(r.Text(uo::kPassword, 127), "ext");
  }
}

TEST_P(AccountStoreTest, IndexAnswersEqualAScanAfterEveryKindOfChange) {
  // Files may hold an alias twice (a write without the alias check); the
  // database refuses a second holder, so there every alias is held once.
  for (int i = 0; i < 30; ++i)
    Add("one.test", Account("u" + std::to_string(i) + ";shared" + std::to_string(Db() ? i : i % 3)));
  if (Db()) {
    // "U1" differs from the stored "u1" only in letter case, so this also proves that the database
    // compares aliases without case. The count of 30 shows that nothing was added.
    Record twice = Account("x;U1");
    int32_t at = -1;
    EXPECT_FALSE(store::WriteAccount("one.test", twice, at, "test"));
    EXPECT_EQ(AllAliases("one.test").size(), 30u);
  }
  // The reference answer: the lowest record whose aliases meet the list, or -1. FindAccountIndex
  // has to agree with it after each change, so an index entry that was not updated shows up as a
  // difference.
  auto scan = [&](const std::string& list) {
    std::vector<std::string> all = AllAliases("one.test");
    for (size_t i = 0; i < all.size(); ++i)
      if (store::ListsIntersect(all[i], list, true)) return static_cast<int32_t>(i);
    return -1;
  };
  auto check = [&] {
    // The queries mix letter case, blanks, lists and misses. In "u5;u3" the answer is the earliest
    // record and not the first alias named: before the changes it is 3, not 5. The empty query
    // must find nobody.
    for (const char* q : {"u0", "U7", " u29 ", "shared2", "x;u12;shared1", "nobody", "u5;u3", ""})
      EXPECT_EQ(store::FindAccountIndex("one.test", q), scan(q)) << q;
  };
  check();
  // Record 4 loses "u4", and in file storage it also moves from "shared1" to "shared0". The index
  // has to drop the old aliases as well as add the new ones.
  int32_t index = 4;
  ASSERT_TRUE(store::WriteAccount("one.test", Account(Db() ? "renamed;shared4" : "renamed;shared0"), index, ""));
  check();
  // Deleting record 0 moves each later account down by one, so the positions kept in an index all
  // become wrong at once. The append that follows brings "u0" back, now at position 29.
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  check();
  Add("one.test", Account("late;u0"));
  check();
  // One taken alias is enough to refuse the list, here "LATE" against "late". The check is made
  // per domain: "u1" is in use in one.test and still free in two.test.
  EXPECT_FALSE(store::CheckNewAlias("one.test", "fresh;LATE"));
  EXPECT_TRUE(store::CheckNewAlias("one.test", "fresh;other"));
  EXPECT_TRUE(store::CheckNewAlias("two.test", "u1"));
  if (!Db()) {
    // Another program replaces the file: the index follows.
    Record a = Account("ext0"), b = Account("u1");
    core::ScrambleBuffer(a.data(), 2848, 0);
    core::ScrambleBuffer(b.data(), 2848, 0);
    dir.write("config/one.test/users.cfg", a.ToBytes() + b.ToBytes());
    EXPECT_EQ(store::FindAccountIndex("one.test", "u1"), 1);
    EXPECT_EQ(store::FindAccountIndex("one.test", "u2"), -1);
    EXPECT_EQ(store::FindAccountIndex("one.test", "ext0"), 0);
  }
}

// The records a login can match, found through the index, equal what a
// scan of the file matches (same records, same order), after every kind of
// change: logins by mailbox name and by address, shared aliases and
// mailbox names, group references, other account types.
TEST_P(AccountStoreTest, LoginCandidatesEqualAScanAfterEveryKindOfChange) {
  if (Db()) GTEST_SKIP() << "the database layer has its own login walk";
  dir.write("config/groups.dat", "[staff]\r\nmary\r\n");
  // The numbers are chosen to overlap. Mailbox "Box" belongs to the multiples of 5, and record 10
  // among them has type 1, so login "box" starts with seven matches: 0, 5, 15, 20, 25, 30 and 35.
  // Record 3 is also of type 1, so "box3" names an existing mailbox and still matches nobody.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    Add("one.test", Account("u" + n + ";shared" + std::to_string(i % 4), i % 7 == 3 ? 1 : 0,
                            i % 5 == 0 ? "Box" : "box" + n, "pw" + n));
  }
  // Makes the login "mary" match through a group: no alias says "mary" yet, but the [staff] group
  // holds her. The reference is spelled "[Staff]", so letter case must not matter either.
  Add("one.test", Account("[Staff];grp", 0, "grp", "g"));
  struct Login {
    bool byAddress;
    const char* text;
  };
  const Login logins[] = {{false, "box"},    {false, "box7"},  {false, "box3"},   {false, "nobox"},
                          {false, ""},       {true, "u7"},     {true, "shared1"}, {true, "shared3"},
                          {true, "x;u12"},   {true, "mary"},   {true, "grp"},     {true, "nobody"},
                          {true, "[staff]"}, {true, "u5;u3"}};
  auto scan = [&](const Login& l) {
    std::vector<std::string> matched;
    Record ctx(store::kUserEnumContextSize);
    if (!store::InitUserEnum("one.test", ctx, "", 0, 0)) return matched;
    while (!store::NextUserEnum(ctx)) {
      if (ctx.U8(uo::kAccountType) != 0) continue;
      const bool match =
          l.byAddress ? store::ListsIntersect(l.text, Aliases(ctx), true)
                      : platform::AnsiLowerCase(ctx.Text(uo::kMailboxName, 127)) == l.text;
      // The password is added to the alias list so that an entry still carrying the old contents
      // of a rewritten record is noticed, and not just a wrong choice of records.
      if (match) matched.push_back(Aliases(ctx) + "/" + ctx.Text(uo::kPassword, 127));
    }
    store::DoneUserEnum(ctx);
    return matched;
  };
  auto check = [&](const char* step) {
    for (const Login& l : logins) {
      std::vector<std::string> matched;
      ASSERT_TRUE(store::VisitLoginCandidates(
          "one.test", l.byAddress, l.text, [&](platform::RecordView r) {
            // The visitor repeats the type and match tests because the walk offers records a login
            // can match, which may be more than those that do. Returning false asks for the next
            // candidate. The lists are compared in order, so a right set in a wrong order fails
            // too.
            if (r.U8(uo::kAccountType) != 0) return false;
            const bool match =
                l.byAddress ? store::ListsIntersect(l.text, Aliases(r), true)
                            : platform::AnsiLowerCase(r.Text(uo::kMailboxName, 127)) == l.text;
            if (match) matched.push_back(Aliases(r) + "/" + r.Text(uo::kPassword, 127));
            return false;
          }))
          << step << " " << l.text;
      EXPECT_EQ(matched, scan(l)) << step << " " << l.text;
    }
  };
  check("built");
  int32_t index = 7;
  // Moves record 7 from "box7" to the shared "box" and from "shared3" to "shared1", so both the
  // mailbox and the alias side of the index have an entry to remove and one to add.
  ASSERT_TRUE(store::WriteAccount("one.test", Account("renamed;shared1", 0, "box", "r"), index, ""));
  check("rewritten");
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  check("deleted");
  Add("one.test", Account("late;u7;mary", 0, "BOX", "late"));
  check("appended");
  // Another program replaces the file: the index follows.
  Record a = Account("u7", 0, "box", "ext"), b = Account("shared1;zz", 0, "box7", "ext2");
  core::ScrambleBuffer(a.data(), 2848, 0);
  core::ScrambleBuffer(b.data(), 2848, 0);
  dir.write("config/one.test/users.cfg", a.ToBytes() + b.ToBytes());
  check("replaced");
  // A domain without users.cfg makes the call return false, and the visitor must not run at all;
  // its ADD_FAILURE would report the first visit.
  EXPECT_FALSE(store::VisitLoginCandidates("two.test", true, "u7", [](platform::RecordView) {
    ADD_FAILURE() << "nothing to visit";
    return true;
  }));  // no users.cfg
}

// A login caches the record it read under the state of users.cfg it read
// it at: a write by another program since then leaves the entry stale.
TEST_P(AccountStoreTest, ARecordCachedAsReadIsStaleOnceTheFileChangedSinceTheRead) {
  if (Db()) GTEST_SKIP() << "users.cfg only";
  Add("one.test", Account("john", 0, "john", "one"));
  store::UsersFileIdentity readAt;
  Record read(store::kUserRecordSize);
  // The visitor copies the record into `read`, which outlives the visit, and returns true to end
  // the walk. `readAt` receives the identity of users.cfg that belongs to this read, and nothing
  // has changed the file yet, so it equals the identity asked for afterwards.
  ASSERT_TRUE(store::VisitLoginCandidates(
      "one.test", true, "john",
      [&](platform::RecordView r) {
        read.SetBytes(0, r.BytesView(0, store::kUserRecordSize));
        return true;
      },
      &readAt));
  EXPECT_EQ(read.Text(uo::kPassword, 127), "one");
  EXPECT_TRUE(readAt == store::UsersFileIdentityOf("one.test"));

  // Another program rewrites the record (same size) before the login
  // caches what it read.
  RewriteElsewhere(Account("john", 0, "john", "ext"));
  // Caching itself succeeds although the file has moved on, because the entry is stored under the
  // older identity. The next lookup compares that with the file as it is now and refuses the
  // entry, so FindAccount reads "ext" from the file. Caching under the current identity instead
  // would keep password "one" alive.
  ASSERT_TRUE(store::CacheAccountAsRead("john", "one.test", read, readAt));
  Record r(store::kUserRecordSize);
  EXPECT_FALSE(store::AccessAccountCache("john", "one.test", r, true));
  ASSERT_TRUE(store::FindAccount("john@one.test", r, false));
  EXPECT_EQ(r.Text(uo::kPassword, 127), "ext");

  // Cached under the file as it is now, the entry serves.
  ASSERT_TRUE(store::CacheAccountAsRead("john", "one.test", r, store::UsersFileIdentityOf("one.test")));
  Record again(store::kUserRecordSize);
  EXPECT_TRUE(store::AccessAccountCache("john", "one.test", again, true));
  EXPECT_EQ(again.Text(uo::kPassword, 127), "ext");
}

TEST_P(AccountStoreTest, GroupReferencesAreFollowedByTheSearch) {
  if (Db()) GTEST_SKIP() << "group references are the file store's";
  dir.write("config/groups.dat", "[staff]\r\nmary\r\n");
  Add("one.test", Account("john"));
  Add("one.test", Account("mary"));
  // The group reference is replaced by its member "mary", who is record 1; a plain text comparison
  // with "[staff]" would find nobody.
  EXPECT_EQ(store::FindAccountIndex("one.test", "[staff]"), 1);
}

TEST_P(AccountStoreTest, FindAccountByStringSearchesNamesInDomainOrder) {
  Record a = Account("john");
  // The name is the part before ";", so "sales" plays no role. The query differs in letter case
  // and has blanks around it, and still has to match. one.test has no accounts, so the search must
  // go on to the second domain and report it.
  a.SetText(uo::kNameAndComment, 254, "John Smith;sales");
  Add("two.test", a);
  Record r(store::kUserRecordSize);
  std::string domain;
  ASSERT_TRUE(store::FindAccountByString(" JOHN smith ", r, domain));
  EXPECT_EQ(domain, "two.test");
  EXPECT_EQ(Aliases(r), "john");
  // Only whole names count: a surname, a part of a name or nothing at all
  // names nobody.
  for (const char* text : {"nobody", "SMITH", "John Smi", "", "   "})
    EXPECT_FALSE(store::FindAccountByString(text, r, domain)) << text;
}

// ---- uniqueness of logins ----

TEST_P(AccountStoreTest, CheckForMailboxFindsAmbiguousLogins) {
  Add("one.test", Account("john", 0, "John", "pw"));
  // Shares mailbox name and password with john. The third case below expects no ambiguity, and it
  // would fail if this account of type 1 were counted.
  Add("one.test", Account("list", 1, "john", "pw"));  // not a user: never counts
  struct Case {
    const char* mailbox;
    const char* password;
    const char* aliases;
    const char* domain;
    bool ambiguous;
  } cases[] = {
      {"john", "pw", "jo", "two.test", true},     // the same login in another domain
      {"JOHN", "pw", "other", "one.test", true},  // another account of the same domain
      {"john", "pw", "john", "one.test", false},  // the account itself
      {"john", "PW", "x", "two.test", false},     // the password differs
      {"mary", "pw", "x", "two.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::CheckForMailbox(c.mailbox, c.password, c.aliases, c.domain), c.ambiguous)
        << c.mailbox << " " << c.domain;
  }
  // Stored while encryption was on: the same login is still found.
  store::SetConfigInt(205, 1);
  Add("two.test", Account("sam", 0, "sam", "pw2"));
  EXPECT_TRUE(store::CheckForMailbox("sam", "pw2", "x", "one.test"));
  EXPECT_TRUE(store::CheckForMailbox("john", "pw", "jo", "two.test"));
  store::SetConfigInt(115, 1);  // logins name the full address
  EXPECT_FALSE(store::CheckForMailbox("john", "pw", "jo", "two.test"));
}

// ---- enumeration ----

TEST_P(AccountStoreTest, EnumerationWalksEveryRecordOnce) {
  Record ctx(store::kUserEnumContextSize);
  // Only file storage is expected to refuse a domain without accounts; in database runs the left
  // side is false and the call is not made.
  EXPECT_FALSE(!Db() && store::InitUserEnum("two.test", ctx, "", 0, 0));  // no users.cfg yet
  Add("one.test", Account("a"));
  Add("one.test", Account("b"));
  ASSERT_TRUE(store::InitUserEnum("one.test", ctx, "", 0, 0));
  // Init sets the count and leaves the index at -1, before the first record; each successful step
  // moves it on by one. After DoneUserEnum the context is marked closed, and a further step
  // reports the end instead of reading.
  EXPECT_EQ(ctx.I32(store::enumoff::kCount), 2);
  EXPECT_EQ(ctx.I32(store::enumoff::kIndex), -1);
  EXPECT_EQ(ctx.Text(store::enumoff::kDomain, 95), "one.test");
  ASSERT_FALSE(store::NextUserEnum(ctx));
  EXPECT_EQ(Aliases(ctx), "a");
  ASSERT_FALSE(store::NextUserEnum(ctx));
  EXPECT_EQ(ctx.I32(store::enumoff::kIndex), 1);
  EXPECT_TRUE(store::NextUserEnum(ctx));
  store::DoneUserEnum(ctx);
  EXPECT_EQ(ctx.U8(store::enumoff::kOpen), 0);
  EXPECT_TRUE(store::NextUserEnum(ctx));  // closed
}

// The enumeration reads ahead in blocks; every record it gives must still be
// the one a read of its open file at that moment gives (a file of its own
// here, opened when the walk starts): own rewrites in place, another
// program's write, appends, and a delete (the file replaced) while it walks.
TEST_P(AccountStoreTest, EnumerationGivesWhatItsFileHoldsWhileTheFileChanges) {
  if (Db()) GTEST_SKIP() << "the database layer walks its own rows";
  const std::string path = dir.file("config/one.test/users.cfg");
  for (int i = 0; i < 300; ++i) Add("one.test", Account("a" + std::to_string(i)));
  Record ctx(store::kUserEnumContextSize);
  ASSERT_TRUE(store::InitUserEnum("one.test", ctx, "", 0, 0));
  platform::File own;
  // A second handle opened at the same moment as the walk. When the delete later replaces the
  // file, both stay on the old one, so this handle keeps giving the expected contents where a
  // fresh open by name would not.
  ASSERT_TRUE(own.Open(path, platform::OpenMode::Read));
  std::vector<std::string> walked;
  // `pos` is the record the next step will give. Each change is made just before that step, then
  // the walk and the second handle are compared for the same position.
  for (int32_t pos = 0;; ++pos) {
    switch (pos) {
      // Record 10 lies five steps ahead and may already sit in the block that was read in advance;
      // serving it from there unchanged would give "a10".
      case 5: {  // our own rewrite in place, inside the block being served
        int32_t index = 10;
        ASSERT_TRUE(store::WriteAccount("one.test", Account("rewritten10"), index, ""));
        break;
      }
      case 20: {  // another program writes record 21 in place
        Record other = Account("external21");
        core::ScrambleBuffer(other.data(), 2848, 0);
        platform::File w;
        ASSERT_TRUE(w.Open(path, platform::OpenMode::ReadWrite));
        // Record 21 starts at byte 21 * 2848 = 59808. The write bypasses the store, so only the
        // file's changed time can tell the walk about it, which is why the time is moved on by a
        // second.
        ASSERT_TRUE(w.TryWriteAt(21 * 2848, other.data(), 2848));
        w.Close();
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
        // Another program's write is looked for once the millisecond moved.
        const uint32_t tick = platform::TickCount();
        while (platform::TickCount() == tick) std::this_thread::sleep_for(std::chrono::microseconds(200));
        break;
      }
      case 140:  // an append: seen at the end
        Add("one.test", Account("appended"));
        break;
      case 200:  // the file is replaced: the walk goes on in the old one
        ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
        break;
      default:
        break;
    }
    const bool end = store::NextUserEnum(ctx);
    std::string raw(2848, '\0');
    size_t got = 0;
    ASSERT_TRUE(own.TryReadAt(static_cast<uint64_t>(pos) * 2848, raw.data(), raw.size(), got));
    // A short read means that the second handle is past the last record, and the walk has to
    // report its end at the same position. This is also the only way out of the loop when the
    // checks succeed.
    if (got < raw.size()) {
      EXPECT_TRUE(end) << pos;
      break;
    }
    ASSERT_FALSE(end) << pos;
    core::ScrambleBuffer(raw.data(), 2848, 0);
    ASSERT_EQ(Aliases(ctx), Aliases(Record::FromBytes(raw, 2848))) << pos;
    walked.push_back(Aliases(ctx));
  }
  store::DoneUserEnum(ctx);
  // 300 accounts plus the one appended at step 140. The delete at step 200 does not lower the
  // number, because the walk stays in the file it opened; in the new file the later records would
  // have moved down and one would have been skipped.
  ASSERT_EQ(walked.size(), 301u);
  EXPECT_EQ(walked[10], "rewritten10");
  EXPECT_EQ(walked[21], "external21");
  EXPECT_EQ(walked[0], "a0");  // deleted after it was read
  EXPECT_EQ(walked[300], "appended");
}

// ---- deleting ----

TEST_P(AccountStoreTest, DeleteShiftsLaterRecordsAndReplacesTheFileWhole) {
  Add("one.test", Account("a"));
  // With one record only index 0 exists. Index 1, equal to the count, would append in WriteAccount
  // but is refused here, and so is -1.
  EXPECT_FALSE(store::DeleteAccountRecord("one.test", 3, ""));
  EXPECT_FALSE(store::DeleteAccountRecord("one.test", 1, ""));  // index == count
  EXPECT_EQ(AllAliases("one.test"), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(store::DeleteAccountRecord("one.test", -1, ""));
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  if (!Db()) {
    EXPECT_TRUE(dir.exists("config/one.test/users.cfg"));
    // Deleting the last account leaves an empty users.cfg, not a missing one, and the temporary
    // file used for the replacement must be gone.
    EXPECT_EQ(fs::file_size(dir.file("config/one.test/users.cfg")), 0u);
    EXPECT_FALSE(dir.exists("config/one.test/users.cfg.tmp"));
  }
  for (const char* a : {"a", "b", "c"}) Add("one.test", Account(a));
  // The raw bytes are kept so that the refused delete can be shown to leave the file untouched,
  // not merely to give the same aliases.
  std::string stored = Db() ? "" : dir.read("config/one.test/users.cfg");
  EXPECT_FALSE(store::DeleteAccountRecord("one.test", 3, ""));  // index == count
  if (!Db()) {
    EXPECT_EQ(dir.read("config/one.test/users.cfg"), stored);
  }
  EXPECT_EQ(AllAliases("one.test"), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 1, ""));
  EXPECT_EQ(AllAliases("one.test"), (std::vector<std::string>{"a", "c"}));
  // "c" was record 2 and is now record 1, so the search must follow the shift as well.
  EXPECT_EQ(store::FindAccountIndex("one.test", "c"), 1);
}

TEST_P(AccountStoreTest, FilesDeletedWithAnAccountStayInsideTheConfigFolder) {
  dir.write("config/cond.txt", "x");
  dir.write("outside.txt", "x");
  // Each of the three accounts has its own type and names its file in a different field.
  // "cond.txt" is taken relative to the config folder and deleted; the other two lead to the same
  // file outside it, one by "..", one by an absolute path, and that file has to survive.
  Record inside = Account("n1", 3);
  inside.SetText(uo::kNotificationConditionFile, 255, "cond.txt");
  Record escape = Account("n2", 4);
  escape.SetText(uo::kRoutingConditionFile, 255, "..\\outside.txt");
  Record absolute = Account("n3", 5);
  absolute.SetText(uo::kCatalogFile, 255, dir.winPath() + "outside.txt");
  Add("one.test", inside);
  Add("one.test", escape);
  Add("one.test", absolute);
  // Index 0 each time, because the remaining accounts move down after a delete.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  EXPECT_FALSE(dir.exists("config/cond.txt"));
  EXPECT_TRUE(dir.exists("outside.txt"));
}

TEST_P(AccountStoreTest, ReadersNeverMissAnAccountWhileOthersAreAddedAndDeleted) {
  Add("one.test", Account("stable", 0, "stable", "pw"));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, reads{0};
  std::thread reader([&] {
    Record r(store::kUserRecordSize);
    while (!stop) {
      // "stable" is record 0 and the temporary accounts come and go at position 1, so its position
      // and contents must not change at any moment. Anything else counts as a miss, including a
      // users.cfg seen half replaced.
      if (store::FindAccountIndex("one.test", "stable") != 0) ++misses;
      if (!store::FindAccount("stable@one.test", r, false) || Aliases(r) != "stable") ++misses;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    Add("one.test", Account("temp" + std::to_string(i)));
    ASSERT_TRUE(store::DeleteAccountRecord("one.test", 1, ""));
  }
  while (reads < 20) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(AllAliases("one.test"), (std::vector<std::string>{"stable"}));
}

// The database layer deletes the number just read with DBGetUsers in the
// domain of that read: another domain read in between must never make a
// deletion hit that other domain.
TEST_P(AccountStoreTest, ADatabaseDeletionNeverHitsTheDomainAnotherThreadReads) {
  if (!Db()) GTEST_SKIP() << "the read-then-delete pair is the database layer's";
  for (int i = 0; i < 3; ++i) Add("two.test", Account("keep" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // Keeps reading record 0 of two.test. If a delete took its number or domain from this read,
    // "keep0" would disappear, which the final list of two.test would show.
    Record r(store::kUserRecordSize);
    while (!stop) store::ReadAccountRecord("two.test", r, 0);
  });
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    Add("one.test", Account("temp" + std::to_string(i)));
    // Failures are counted and checked after the join; a fatal assertion here would leave the
    // function while the reader thread is still running.
    if (!store::DeleteAccountRecord("one.test", 0, "")) ++failed;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(AllAliases("two.test"), (std::vector<std::string>{"keep0", "keep1", "keep2"}));
  EXPECT_EQ(AllAliases("one.test"), std::vector<std::string>{});
}

TEST_P(AccountStoreTest, TheDatabaseLoginWalkOffersCandidatesInDomainOrder) {
  if (!Db()) GTEST_SKIP() << "the walk is the database layer's";
  // two.test gets its account first, so the expected order, one.test before two.test, cannot come
  // from the order of insertion.
  Add("two.test", Account("john", 0, "John", "a"));
  Add("one.test", Account("jo;johnny", 0, "john", "b"));
  Add("one.test", Account("list", 1));
  const auto& f = store::DbEntries();
  auto walk = [&](const std::string& login, int byAddress) {
    std::vector<std::string> out;
    const db::ShortText l(login);
    const DBHandle h = f.DBAuthenticateUser(l.data(), byAddress);
    if (h == 0) return out;
    Record r(store::kUserRecordSize);
    db::ShortText domain;
    int32_t index = -1;
    // The second argument is 0 for the first step and 1 for the later ones. A zero result ends the
    // walk, and the handle is then closed with DBAuthenticateDone, which returns 1. A zero handle
    // means there are no candidates, and nothing is left to close.
    for (int first = 0; f.DBAuthenticateNext(h, first, r.data(), domain.data(), &index); first = 1)
      out.push_back(Aliases(r) + "@" + domain.str() + "#" + std::to_string(index));
    EXPECT_EQ(f.DBAuthenticateDone(h, 0, index, r.data(), domain.data()), 1);
    return out;
  };
  // The number after "#" is the position within the account's own domain, so both matches are 0.
  // The login "JOHN" is compared with mailbox names, not aliases, which is why the account
  // "jo;johnny" is among them.
  EXPECT_EQ(walk("JOHN", 0), (std::vector<std::string>{"jo;johnny@one.test#0", "john@two.test#0"}));
  EXPECT_EQ(walk("johnny@one.test", 1), (std::vector<std::string>{"jo;johnny@one.test#0"}));
  EXPECT_EQ(walk("list@one.test", 1), std::vector<std::string>{});  // only users log in
  EXPECT_EQ(walk("nobody", 0), std::vector<std::string>{});
  // The total counts accounts of other types too: two users and the list.
  EXPECT_EQ(f.DBGetTotalUsers(), 3);
}

// ---- follow-ups ----

TEST_P(AccountStoreTest, FollowUpsGoThroughTheirSeams) {
  std::vector<std::string> calls;
  auto& hooks = store::AccountHooks();
  hooks.createWelcomeMessage = [&](const std::string& file, const std::string& domain,
                                   const platform::RecordView& r) {
    // The welcome file lies in a temporary folder whose name changes from run to run, so only its
    // last 12 characters are kept, the length of "messages.dat".
    calls.push_back("welcome " + domain + " " + Aliases(r) + " " +
                    std::string(file.size() >= 12 ? file.substr(file.size() - 12) : file));
  };
  hooks.convertMailbox = [&](const std::string& path, bool fromImap, bool first, bool) {
    calls.push_back("convert " + path + (fromImap ? " imap" : " pop") + (first ? " 1" : " 2"));
    return true;
  };
  hooks.syncAccountToLDAP = [&](const platform::RecordView& r, const std::string& d, int mode) {
    calls.push_back("ldap " + Aliases(r) + "@" + d + " " + std::to_string(mode));
  };
  // Setting 69 turns on welcome messages; 214 and 109 together turn on the directory mirror.
  // Without them these hooks would not be expected to run.
  store::SetConfigInt(69, 1);
  store::SetConfigInt(214, 1);
  store::SetConfigInt(109, 1);
  Record user = Account("john", 0, "john");
  user.SetText(uo::kMailboxPath, 127, "one.test\\john\\");
  // Puts 30 into the upper 16 bits of the field and leaves the lower half zero: 30 * 65536 =
  // 1966080.
  user.SetU32(uo::kInactivityAndMore, 30u << 16);
  Add("one.test", user);
  EXPECT_TRUE(dir.exists("mail/one.test/john/active.dat"));
  // Changing the mailbox type from 0 to 2 makes the next write convert the mailbox, in two calls:
  // first pass, then second.
  user.SetU8(uo::kMailboxType, 2);
  int32_t index = 0;
  ASSERT_TRUE(store::WriteAccount("one.test", user, index, ""));
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  // The order is part of the check. The mailbox steps come before the directory mirror within one
  // write, and the mirror's last number tells the change: 0 for a new account, 1 for a rewrite, 2
  // for a delete.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "welcome one.test john messages.dat", "ldap john@one.test 0",
                       "convert one.test\\john\\ pop 1", "convert one.test\\john\\ pop 2",
                       "ldap john@one.test 1", "ldap john@one.test 2"}));
}

TEST_P(AccountStoreTest, AGroupIsMirroredIntoTheGroupwareService) {
  std::vector<std::string> calls;
  store::AccountHooks().callGroupWare = [&](const std::string& fn, const std::string& a,
                                            const std::string& b, const std::string&,
                                            const std::string&) {
    calls.push_back(fn + "(" + a + "," + b + ")");
    // The fake service gives back recognisable ids so that the call list shows where each one
    // goes: "S1" from the login is passed to the calls up to the logout, 42 is picked from the
    // "Team" row of the group list, and "G1" from OpenGroup goes to the calls that change the
    // members.
    if (fn == "LoginUser") return std::string("S1");
    if (fn == "GetGroupList") return std::string("name&grp_id\r\nTeam&42\r\n");
    if (fn == "OpenGroup") return std::string("G1");
    return std::string();
  };
  dir.write("config/team.lst", "john@one.test;John S\r\nmary@one.test\r\n");
  Record group = Account("Team", 7);
  group.SetText(uo::kListDefinition, 255, "team.lst");
  group.SetText(uo::kNameAndComment, 254, "The Team;staff");
  group.SetU8(uo::kGroupWareShare, 1);
  Add("one.test", group);
  // The owner address is the first alias in lower case with the domain. The title is the name
  // before ";", encoded so that the blank becomes %20, as "@" becomes %40 in the member addresses.
  // The old members are removed before the file's lines are added, and a line without a name gives
  // an empty UsrFriend.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "LoginUser(,)", "CreateUser(S1,team@one.test)",
                       "GetGroupList(S1,team@one.test)", "OpenGroup(S1,42)",
                       "AddGroup(S1,GrpTitle=The%20Team&GrpShareMode=F&GrpGlobal=1&42)",
                       "DeleteGroupUsers(G1,)",
                       "AddGroupUser(G1,UsrEmail=john%40one.test&UsrFriend=John%20S&)",
                       "AddGroupUser(G1,UsrEmail=mary%40one.test&UsrFriend=&)", "LogoutUser(S1,)"}));
  calls.clear();
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", 0, ""));
  EXPECT_EQ(calls, (std::vector<std::string>{"LoginUser(,)", "DeleteOwner(S1,team@one.test)",
                                             "LogoutUser(S1,)"}));
  EXPECT_FALSE(dir.exists("config/team.lst"));  // the group's member file goes with it
}

TEST_P(AccountStoreTest, GroupMemberFilesFollowAnAccountsPrimaryAddress) {
  dir.write("config/team.lst", "john@one.test;J\r\nmary@one.test;M\r\n");
  Record group = Account("team", 7);
  group.SetText(uo::kListDefinition, 255, "team.lst");
  Add("one.test", group);
  Record john = Account("john", 0, "john", "pw");
  const int32_t j = Add("one.test", john);
  john.SetText(uo::kAliasList, 255, "johnny;john");
  int32_t index = j;
  ASSERT_TRUE(store::WriteAccount("one.test", john, index, ""));
  std::string members = dir.read("config/team.lst");
  EXPECT_EQ(members.find("john@one.test"), std::string::npos) << members;
  EXPECT_NE(members.find("johnny@one.test;J"), std::string::npos) << members;
  // The group is record 0, so john is record 1. Deleting him must remove his line from the member
  // file and leave mary's alone.
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", j, ""));
  members = dir.read("config/team.lst");
  EXPECT_EQ(members.find("johnny"), std::string::npos) << members;
  EXPECT_NE(members.find("mary@one.test"), std::string::npos) << members;
}

// ---- a follow-up that fails ----

// The error log's text (every e*.log file of the logs folder).
std::string ErrorLogText(const testsupport::TempDir& dir) {
  std::string text;
  // With an error code the iterator does not throw when the logs folder is missing; the loop then
  // has nothing to visit and the text stays empty.
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir.file("logs"), ec))
    if (f.path().filename().string().rfind("e", 0) == 0) text += dir.read("logs/" + f.path().filename().string());
  return text;
}

// A follow-up that throws leaves the write or delete standing and an
// error-log line that names the step, the account and the reason.
TEST_P(AccountStoreTest, AFailedFollowUpLeavesAnErrorLine) {
  // The hooks fail while accounts are written and deleted, so the log folder has to be set before
  // that; it is the same folder that ErrorLogText reads.
  store::UpdateLogSettings([&](auto& s) { s.logsFolder = dir.winPath() + "logs\\"; });
  auto& hooks = store::AccountHooks();
  hooks.createWelcomeMessage = [](const std::string&, const std::string&, const platform::RecordView&) {
    throw std::runtime_error("the welcome template is unreadable");
  };
  hooks.syncAccountToLDAP = [](const platform::RecordView&, const std::string&, int mode) {
    // Mode 2 is the delete. Throwing an int there reaches the handling for exceptions that have no
    // message, while the write throws a std::exception and so has a reason to log.
    if (mode == 2) throw 7;  // not a std::exception
    throw std::runtime_error("the directory refused the entry");
  };
  store::SetConfigInt(69, 1);   // welcome messages for new users
  store::SetConfigInt(214, 1);  // the directory mirror (with 109)
  store::SetConfigInt(109, 1);
  Record user = Account("john", 0, "john");
  user.SetText(uo::kMailboxPath, 127, "one.test\\john\\");
  // Add expects the write to succeed although both hooks throw. The mirror's own error line also
  // shows that a failed mailbox step does not keep the later step from running.
  const int32_t index = Add("one.test", user);
  ASSERT_EQ(index, 0);
  ASSERT_TRUE(store::DeleteAccountRecord("one.test", index, ""));
  EXPECT_TRUE(AllAliases("one.test").empty());
  const std::string log = ErrorLogText(dir);
  // The first two lines come from the write and the third from the delete. They are searched for
  // inside the whole log text, so whatever the log puts around them does not matter.
  for (const char* line : {
           "Account john@one.test: the mailbox follow-ups failed: the welcome template is unreadable "
           "(the account change itself stands)",
           "Account john@one.test: the directory mirror failed: the directory refused the entry "
           "(the account change itself stands)",
           "Account john@one.test: the directory mirror failed: an exception of an unknown type "
           "(the account change itself stands)",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
