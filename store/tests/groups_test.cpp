// User groups on real member files, with the accounts in users.cfg files
// (file storage) or in a real SQLite file through our database layer.
#include "store/groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;
namespace uo = store::useroff;
using store::MemberMatch;

// Only a bracket at each end makes a name bracketed, but extraction is looser: it takes what lies
// between the brackets wherever they stand, runs to the end when the closing one is absent, and
// returns text without brackets whole. A caller that needs the difference has to test first.
TEST(BracketedNames, TestAndExtract) {
  struct Case {
    const char* text;
    bool bracketed;
    const char* inner;
  } cases[] = {
      {"[staff@one.test]", true, "staff@one.test"},
      {"[one.test]", true, "one.test"},
      {"[]", true, ""},
      {"", false, ""},
      {"[open", false, "open"},
      {"x[in]y", false, "in"},
      {"plain@one.test", false, "plain@one.test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::IsBracketedName(c.text), c.bracketed) << c.text;
    EXPECT_EQ(store::ExtractBracketedName(c.text), c.inner) << c.text;
  }
}

// Each test runs twice, with the accounts in files (false) and in the database (true); member
// files are plain files in both runs. SetUp chooses the storage before it adds domains and
// accounts, so that they land in it.
class GroupsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    fs::create_directories(dir.file("config/groups"));
    if (GetParam()) {
      // A fatal failure inside a helper ends only that helper; the macro makes SetUp stop too,
      // before it adds accounts to half-made storage.
      ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir));
    }
    AddDomain("one.test");
    AddDomain("two.test");
    store::InitAccountCache();

    AddUser("one.test", "john", "John Smith");
    AddUser("one.test", "mary", "");
    AddUser("two.test", "ann", "Ann Lee");
    AddUser("two.test", "quiet", "", true);  // NoMailingList
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  void AddDomain(const std::string& name) { testsupport::AddStoreDomain(dir, name); }
  void Add(const std::string& domain, Record& r) {
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount(domain, r, index, "test"));
  }
  void AddUser(const std::string& domain, const std::string& alias, const std::string& name,
               bool noMailingList = false) {
    Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, store::kUserAccount);
    r.SetText(uo::kAliasList, 255, alias);
    r.SetText(uo::kNameAndComment, 254, name.empty() ? "" : name + ";comment");
    r.SetU8(765, noMailingList ? 1 : 0);
    Add(domain, r);
  }
  // A group (or list) account whose member file is config/groups/<alias>.txt.
  void AddGroup(const std::string& domain, const std::string& alias, const std::string& members,
                uint8_t type = store::kGroupAccount, char defaultInfo = 0) {
    Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, type);
    r.SetText(uo::kAliasList, 255, alias);
    // The path is relative to the config folder, and the file is named after the alias alone.
    // Groups with the same alias in two domains would share one file, so a test must keep its
    // aliases distinct.
    r.SetText(uo::kListDefinition, 255, "groups\\" + alias + ".txt");
    r.SetU8(store::kGroupDefaultInfoOffset, static_cast<uint8_t>(defaultInfo));
    Add(domain, r);
    dir.write("config/groups/" + alias + ".txt", members);
  }
  std::string Members(const std::string& alias) { return dir.read("config/groups/" + alias + ".txt"); }

  // Destroyed after TearDown has run, so the library state is reset while the installation still
  // exists.
  testsupport::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Storage, GroupsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Files"; });

TEST_P(GroupsTest, MembershipOfAddressesNestedGroupsAndDomains) {
  AddGroup("one.test", "staff",
           "# the staff\r\n"
           "John@One.test;rw\r\n"
           "\r\n"
           "[staff@one.test];self\r\n"
           "[sales@one.test];nested\r\n"
           "[two.test];domain\r\n"
           "outside@example.test\r\n");
  // sales names staff back, so the recursive cases also walk a loop. Its lines end in a bare LF,
  // those of staff in CR LF. rep has the info r here, yet the caller gets nested: the info comes
  // from the line in the group that was asked about.
  AddGroup("one.test", "sales", "rep@example.test;r\n[staff@one.test]\n");
  struct Case {
    const char* address;
    bool recurse;
    bool member;
    const char* info;
  } cases[] = {
      {"john@one.test", true, true, "rw"},
      {"<JOHN@one.test>", true, true, "rw"},
      {"outside@example.test", false, true, ""},
      {"rep@example.test", true, true, "nested"},       // through sales
      {"rep@example.test", false, false, ""},           // nested groups not followed
      {"sales@one.test", false, true, "nested"},        // the group itself, by name
      {"anyone@two.test", false, true, "domain"},       // domain reference
      {"mary@one.test", true, false, ""},
      // The tested address is data, never a mask.
      {"*@one.test", true, false, ""},
      {"*@two.test", false, true, "domain"},  // its domain is two.test all the same
      {"*", true, false, ""},
      {"?ohn@one.test", false, false, ""},
      {"*@example.test", false, false, ""},
      {"", true, false, ""},
  };
  for (const Case& c : cases) {
    std::string info = "stale";
    EXPECT_EQ(store::IsGroupMember(c.address, "[staff@one.test]", c.recurse, &info), c.member)
        << c.address << (c.recurse ? " recursive" : "");
    if (c.member) {
      EXPECT_EQ(info, c.info) << c.address;
    }
  }
  // The same members in pattern mode (the store's own domain searches).
  EXPECT_TRUE(store::IsGroupMember("*@one.test", "staff@one.test", false, nullptr,
                                   MemberMatch::kPattern));
  EXPECT_TRUE(store::IsGroupMember("*@example.test", "staff@one.test", false, nullptr,
                                   MemberMatch::kPattern));
  EXPECT_FALSE(store::IsGroupMember("*@nowhere.test", "staff@one.test", false, nullptr,
                                    MemberMatch::kPattern));
}

TEST_P(GroupsTest, GroupsNamingEachOtherEndTheScan) {
  AddGroup("one.test", "a", "[b@one.test]\r\n[c@one.test]\r\n");
  AddGroup("one.test", "b", "[c@one.test]\r\n[a@one.test]\r\n");
  AddGroup("one.test", "c", "[a@one.test]\r\n[b@one.test]\r\ndeep@example.test;x\r\n");
  EXPECT_TRUE(store::IsGroupMember("deep@example.test", "a@one.test", true));
  EXPECT_FALSE(store::IsGroupMember("missing@example.test", "a@one.test", true));
  std::vector<std::string> list;
  EXPECT_TRUE(store::ScanGroupMembers("[a@one.test]", &list, "", nullptr, true, false));
  EXPECT_EQ(list, std::vector<std::string>{"deep@example.test;x"})
      << "each nested group is listed once";

  // A chain deeper than the nesting bound stops instead of exhausting the stack.
  for (int i = 0; i < store::kMaxGroupNesting + 10; ++i) {
    // Each group names the next, and the last names one that does not exist. The address is in
    // none of them, so what counts below is that the scan returns at all.
    AddGroup("two.test", "g" + std::to_string(i),
             "[g" + std::to_string(i + 1) + "@two.test]\r\n");
  }
  EXPECT_FALSE(store::IsGroupMember("x@example.test", "g0@two.test", true));
}

TEST_P(GroupsTest, ListModeExpandsNestedGroupsAndDomainReferences) {
  AddGroup("one.test", "all", "first@example.test;a\r\n[two.test]\r\n[inner@one.test]\r\n");
  AddGroup("one.test", "inner", "second@example.test;b\r\n", store::kMailingList);
  std::vector<std::string> list;
  EXPECT_TRUE(store::ScanGroupMembers("all@one.test", &list, "", nullptr, true, false));
  // The order is that of the member file, with each reference expanded where it stands. inner is a
  // mailing list and is followed like a group.
  EXPECT_EQ(list, (std::vector<std::string>{"first@example.test;a", "Ann Lee <ann@two.test>",
                                            "second@example.test;b"}))
      << "quiet@two.test is flagged NoMailingList";

  list.clear();
  EXPECT_TRUE(store::ScanGroupMembers("all@one.test", &list, "", nullptr, false, false));
  EXPECT_EQ(list.size(), 2u) << "without recursion nested groups are left out";

  // A member file named directly.
  list.clear();
  // The last argument says that the first is a file path, not a group name.
  EXPECT_TRUE(store::ScanGroupMembers(dir.winPath() + "config\\groups\\inner.txt", &list, "",
                                      nullptr, true, true));
  EXPECT_EQ(list, std::vector<std::string>{"second@example.test;b"});

  // A missing member file: true in list mode, false in test mode.
  fs::remove(dir.file("config/groups/inner.txt"));
  EXPECT_TRUE(store::ScanGroupMembers("inner@one.test", &list, "", nullptr, true, false));
  EXPECT_FALSE(store::IsGroupMember("second@example.test", "inner@one.test", true));
}

TEST_P(GroupsTest, UserAddressListsByScope) {
  Record admin(store::kUserRecordSize);
  admin.SetText(uo::kAliasList, 255, "boss;chief");
  admin.SetU8(uo::kAdminFlag1, 1);
  Add("two.test", admin);
  Record domainAdmin(store::kUserRecordSize);
  domainAdmin.SetText(uo::kAliasList, 255, "keeper");
  domainAdmin.SetU8(uo::kAdminFlag2, 1);
  Add("one.test", domainAdmin);
  AddGroup("one.test", "team", "");

  // Scope 0 lists one domain, 1 lists every domain, 2 and 3 list accounts with the first or second
  // admin flag. Sorting keeps the checks independent of storage order. An unknown domain still
  // returns true, with an empty list.
  auto scope = [](const std::string& domain, int s) {
    std::vector<std::string> list;
    EXPECT_TRUE(store::AddUserAddressesToList(domain, list, s));
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(scope("one.test", 0),
            (std::vector<std::string>{"John Smith <john@one.test>", "keeper@one.test",
                                      "mary@one.test"}));
  EXPECT_EQ(scope("ONE.TEST", 0).size(), 3u);
  EXPECT_TRUE(scope("example.test", 0).empty()) << "not a local domain";
  EXPECT_TRUE(scope("..\\one.test", 0).empty());
  // john, mary and keeper of one.test, ann and boss of two.test. quiet is left out by its flag,
  // and team because it is a group.
  EXPECT_EQ(scope("", 1).size(), 5u);
  EXPECT_EQ(scope("", 2), std::vector<std::string>{"boss@two.test"});
  EXPECT_EQ(scope("", 3), std::vector<std::string>{"keeper@one.test"});
}

TEST_P(GroupsTest, MemberListsWithPlainItemsGroupsAndDomains) {
  AddGroup("one.test", "staff", "john@one.test\r\n");
  // An item in brackets is a reference, and one with @ but no brackets is a plain address. A bare
  // name is read as if it had brackets: two.test is a domain, staff a group of the primary domain,
  // which is one.test here. Empty items match nobody.
  struct Case {
    const char* list;
    const char* address;
    bool member;
  } cases[] = {
      {"someone@example.test;[staff@one.test]", "john@one.test", true},
      {"someone@example.test;staff@one.test", "john@one.test", false},  // plain item
      {"Someone@Example.test", "<SOMEONE@example.test>", true},
      {"two.test", "ann@two.test", true},     // bare name: a domain reference
      {"two.test", "ann@one.test", false},
      {"staff", "john@one.test", true},       // "[staff]": staff of the primary domain
      {"example.test", "john@one.test", false},
      {";;", "john@one.test", false},
      {"", "john@one.test", false},
      {"*@one.test", "john@one.test", false},  // items are not masks either
      {"someone@example.test", "*@example.test", false},
      {"[staff@one.test]", "*@one.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::IsAddressInMemberList(c.address, c.list), c.member)
        << c.list << " / " << c.address;
  }
  std::vector<std::string> list;
  // Spaces around items and the empty item are dropped, and the members of staff take its place
  // between a and b.
  store::MatchMemberList("a@example.test; [staff@one.test] ;;b@example.test", &list, "");
  EXPECT_EQ(list, (std::vector<std::string>{"a@example.test", "john@one.test",
                                            "b@example.test"}));
}

TEST_P(GroupsTest, GroupsOfAMember) {
  AddGroup("one.test", "staff", "john@one.test;rw\r\nann@two.test;r\r\n");
  AddGroup("two.test", "club", "[two.test];d\r\nother@example.test\r\n");
  AddGroup("two.test", "list", "john@one.test\r\n", store::kMailingList);  // not a group
  EXPECT_EQ(store::FindGroupsOfMember("john@one.test"), "staff@one.test;rw");
  // Groups of both domains are searched, and a domain reference counts as membership. Each hit is
  // the group's address with the info of the matching line; CR LF separates the hits.
  EXPECT_EQ(store::FindGroupsOfMember("ann@two.test"), "staff@one.test;r\r\nclub@two.test;d");
  // Without a mode this function takes the address as a mask, unlike IsGroupMember, so john's line
  // is found.
  EXPECT_EQ(store::FindGroupsOfMember("*@one.test"), "staff@one.test;rw");
  EXPECT_EQ(store::FindGroupsOfMember("*@one.test", MemberMatch::kAddress), "")
      << "as an address, *@one.test is nobody's";
  EXPECT_EQ(store::FindGroupsOfMember("nobody@example.test"), "");
}

TEST_P(GroupsTest, ReplacingAndRemovingMembers) {
  AddGroup("one.test", "staff",
           "a@old.test;1\r\n"
           "# note\r\n"
           "b@old.test\r\n"
           "[list@old.test];3\r\n"
           "c@keep.test;4\r\n"
           "a@old.test;5\r\n",
           store::kGroupAccount, 'R');

  // A plain replacement replaces only the last matching line.
  EXPECT_TRUE(store::ReplaceGroupMember("a@old.test;new", "staff@one.test", false, "z@new.test"));
  // The line with info 5 goes and the one with 1 stays. The info new comes from the search text
  // after its semicolon, not from the replaced line.
  EXPECT_EQ(Members("staff"),
            "a@old.test;1\r\n# note\r\nb@old.test\r\n[list@old.test];3\r\nc@keep.test;4\r\n"
            "z@new.test;new\r\n");

  // A replacement holding "*" replaces every matching line; each keeps its
  // own info, a line without one takes the group's default character.
  EXPECT_TRUE(store::ReplaceGroupMember("*@old.test", "staff@one.test", false, "*@new.test"));
  EXPECT_EQ(Members("staff"),
            "# note\r\nc@keep.test;4\r\nz@new.test;new\r\na@new.test;1\r\nb@new.test;R\r\n"
            "[list@new.test];3\r\n");

  // Nothing matches: appended all the same, unless told not to.
  EXPECT_TRUE(store::ReplaceGroupMember("x@example.test;i", "staff@one.test", false, ""));
  // The replacement is empty, so the searched text itself is added: 14 characters of address, 2 of
  // info and 2 of line end make 18.
  EXPECT_EQ(Members("staff").substr(Members("staff").size() - 18), "x@example.test;i\r\n");
  const std::string before = Members("staff");
  // Starts at -1 so that a 0 afterwards must come from the call.
  int matched = -1;
  EXPECT_FALSE(store::ReplaceGroupMember("y@example.test", "staff@one.test", false, "w@x.test",
                                         MemberMatch::kAddress, false, &matched));
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(Members("staff"), before);

  // Removing a member nobody matches rewrites the file unchanged.
  EXPECT_FALSE(store::RemoveGroupMember("nobody@example.test", "staff@one.test"));
  EXPECT_EQ(Members("staff"), before);
  // The result is false here although the line is removed, as it was above when nothing matched,
  // so only the file shows what happened. Letter case does not matter for the match.
  EXPECT_FALSE(store::RemoveGroupMember("C@Keep.test", "staff@one.test"));
  EXPECT_EQ(Members("staff").find("c@keep.test"), std::string::npos);

  // In address mode "*" is a character like any other.
  EXPECT_FALSE(store::RemoveGroupMember("*@new.test", "staff@one.test", MemberMatch::kAddress));
  EXPECT_NE(Members("staff").find("a@new.test"), std::string::npos);

  EXPECT_FALSE(store::ReplaceGroupMember("a@b.test", "nobody@one.test", false, "c@d.test"));
  EXPECT_FALSE(store::ReplaceGroupMember("a@b.test", "john@one.test", false, "c@d.test"))
      << "a user account has no member file";
}

TEST_P(GroupsTest, RenamingAndDeletingADomainChangesOnlyItsMemberLines) {
  AddGroup("one.test", "staff", "john@old.test;rw\r\nmary@old.test\r\n[old.test];d\r\n", 
           store::kGroupAccount, 'R');
  AddGroup("one.test", "refs", "[old.test];d\r\n");
  store::RenameDomainGroupMembers("old.test", "new.test");
  // [old.test] names the domain and not a member, so it is unchanged and moves to the front as the
  // renamed lines go to the end. mary had no info and takes R.
  EXPECT_EQ(Members("staff"), "[old.test];d\r\njohn@new.test;rw\r\nmary@new.test;R\r\n");
  EXPECT_EQ(Members("refs"), "[old.test];d\r\n") << "no member line is added";
  // An empty new name deletes instead of renaming: the lines of john and mary go, and the domain
  // reference stays.
  store::RenameDomainGroupMembers("new.test", "");
  EXPECT_EQ(Members("staff"), "[old.test];d\r\n");
}

}  // namespace
