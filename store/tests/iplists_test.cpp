/*
 * Runs the store's list checks (IP patterns, item lists, groups, access lists, login limits), its
 * file stamps and its address syntax check against small text files in a temporary folder. The
 * base fixture resets the library state and points its folders at that folder; a test then writes
 * a file or a setting and calls the check, which reads it through those folders. The derived
 * fixture adds a group file and two include files with deliberate cycles. Most tests walk a table
 * of rows, so the order of writes, settings and calls matters only in the tests that change them
 * midway.
 */
#include "store/iplists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "testsupport/tempdir.h"

namespace {

using namespace store;

class IPListsTest : public ::testing::Test {
 protected:
  // The reset comes first, since folders and settings are library-wide and must be set on a fresh
  // state. UTC keeps the file time expected in FileTimeAndSize independent of the machine's zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    SetFolders(dir_.winPath(), dir_.winPath() + "config\\");
    std::filesystem::create_directories(dir_.file("config"));
    // Stands in for the domain table: only two names are local, and they are looked up exactly, in
    // lower case. A test that needs another local domain must add it here.
    UpdateFolderSettings([](FolderSettings& s) {
      s.isLocalDomain = [](const std::string& d) {
        static const std::set<std::string> local = {"local.test", "shielded.test"};
        return local.count(d) > 0;
      };
    });
  }
  void TearDown() override { core::ResetLibraryState(); }
  // Writes with a forward slash through the host path, while the library reaches the same file
  // through the backslash path given to SetFolders.
  void Config(const std::string& name, const std::string& text) {
    dir_.write("config/" + name, text);
  }

  testsupport::TempDir dir_;
};

// ---------------------------------------------------------------- patterns

TEST_F(IPListsTest, PatternAndGroupReferenceShapes) {
  // Both predicates run on every row, and no row expects both to hold: a text is a pattern, a
  // group reference or neither. The row with a trailing blank shows that the pattern check does
  // not trim; the item list does that before it asks.
  struct Case {
    const char* text;
    bool ipPattern;
    bool groupRef;
  } cases[] = {
      {"10.0.0.1", true, false},
      {"10.0.*.*", true, false},
      {"10.0.0.0/8", true, false},
      {"10.0.0.1-20", true, false},
      {"*.*.*.*", true, false},
      {"10.*", false, false},          // five characters or fewer
      {"1.2.3", false, false},
      {"10.0.0.", false, false},       // must end in a digit or "*"
      {"[10.0.0.1]", false, false},    // a bracketed address is neither
      {"host.test", false, false},
      {"10.0.0.1 ", false, false},
      {"[Staff]", false, true},
      {"[staff]", false, true},
      {"[1abc]", false, false},        // second character not a letter
      {"[]", false, false},
      {"[Staff", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPPattern(c.text), c.ipPattern) << c.text;
    EXPECT_EQ(IsGroupReference(c.text), c.groupRef) << c.text;
  }
}

TEST_F(IPListsTest, ItemListsMatchPatterns) {
  struct Case {
    const char* list;
    const char* ip;
    bool expected;
  } cases[] = {
      {"10.0.0.*", "10.0.0.77", true},
      {"10.0.0.*", "10.0.1.77", false},
      {" 192.168.1.5 ; 10.0.0.* ", "10.0.0.1", true},   // items trimmed, no final ";"
      {"192.168.1.5;", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.50", false},
      {"172.16.0.0/12", "172.31.255.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"10.1-5.*.9", "10.3.200.9", true},
      {"10.1-5.*.9", "10.6.200.9", false},
      {"10.*", "10.0.0.1", false},                      // not an IP pattern
      {"", "10.0.0.1", false},
      {" ; ; ", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPInItemList(c.list, c.ip), c.expected) << c.list << " / " << c.ip;
  }
}

TEST_F(IPListsTest, LongListKeepsItsLastItemWhole) {
  // A list of exactly 255 characters ending in "10.0.0.15": its last item
  // must not be read as "10.0.0.1".
  std::string list;
  while (list.size() + 10 < 255 - 9) list += "192.0.2.9;";
  // The loop stops at 24 items, 240 characters; six blanks then bring the list to 246, and the
  // nine characters of the last item end it at 255. The blanks stand in front of that item and are
  // trimmed with it.
  list += std::string(255 - 9 - list.size(), ' ');
  list += "10.0.0.15";
  ASSERT_EQ(list.size(), 255u);
  EXPECT_TRUE(IsIPInItemList(list, "10.0.0.15"));
  EXPECT_FALSE(IsIPInItemList(list, "10.0.0.1"));
  // Longer lists are matched whole.
  std::string longer(600, ' ');
  // The address starts at offset 601, so a list cut at 255 characters would hold nothing but
  // blanks and the match would fail.
  longer += ";10.9.9.9";
  EXPECT_TRUE(IsIPInItemList(longer, "10.9.9.9"));
}

TEST_F(IPListsTest, LocalDomainNamesInListsFollowTheSettingAndTheShield) {
  // The mixed-case name and the blanks around "=" and after ";" must not matter, as the lower-case
  // lookups below still find this line.
  Config("domainshield.dat",
         "# domains admitted only from their own networks\n"
         "Shielded.Test = 10.1.*.*; 192.168.0.0/16\n");
  // The one IP in the list differs from the address tested, so any match has to come from a domain
  // name.
  const char* list = "203.0.113.1;local.test;user@shielded.test;remote.test";

  // With setting 161 at 0, domain names in a list admit nobody, not even through a local domain.
  SetConfigInt(161, 0);
  EXPECT_FALSE(IsIPInItemList(list, "198.51.100.7"));

  SetConfigInt(161, 1);
  EXPECT_TRUE(IsIPInItemList(list, "198.51.100.7"));      // local.test admits all
  EXPECT_FALSE(IsIPInItemList("remote.test", "198.51.100.7"));  // not local
  EXPECT_FALSE(IsIPInItemList("shielded.test", "198.51.100.7"));
  EXPECT_TRUE(IsIPInItemList("user@shielded.test", "10.1.2.3"));
  EXPECT_TRUE(IsIPInItemList("shielded.test", "192.168.7.7"));
  // Nothing follows the "@", and an empty domain is not a local one.
  EXPECT_FALSE(IsIPInItemList("user@", "10.1.2.3"));
}

TEST_F(IPListsTest, DomainShield) {
  // Runs before the file is written, and the calls after it see the new file: its absence must not
  // be remembered.
  EXPECT_TRUE(DomainShieldAllows("local.test", "10.0.0.1"));  // no file
  Config("domainshield.dat",
         "\r\n"
         "other.test=10.9.9.9\r\n"
         "LOCAL.TEST=10.0.0.*;10.2.0.0/16 # office and branch\r\n"
         "local.test=*.*.*.*\r\n"                     // never read: the first line decides
         "open.test=\r\n"
         "no equals sign here\r\n");
  EXPECT_TRUE(DomainShieldAllows("local.test", "10.0.0.1"));
  EXPECT_TRUE(DomainShieldAllows("Local.Test", "10.2.200.1"));
  // The second local.test line would admit this address, so the refusal proves that the search
  // stops at the first line for the domain.
  EXPECT_FALSE(DomainShieldAllows("local.test", "10.3.0.1"));
  EXPECT_FALSE(DomainShieldAllows("open.test", "10.0.0.1"));  // a line without items
  // A domain without a line is open to all, while one with an empty line, as open.test above, is
  // closed to all.
  EXPECT_TRUE(DomainShieldAllows("unlisted.test", "10.3.0.1"));
}

TEST_F(IPListsTest, ListFilesAfterTheList) {
  // A list file may hold several items on one line; comments and empty lines between them are
  // passed over and do not end it.
  Config("relay.dat", "# trusted relays\n192.0.2.1;192.0.2.2\n\n10.5.*.*\n");
  Config("mine.dat", "198.51.100.*\n");
  // The third argument decides whether a file is consulted after the list: 10.5.*.* stands in
  // relay.dat, yet false keeps it out.
  EXPECT_FALSE(IsIPInList("10.5.1.1", "192.0.2.9", false));
  EXPECT_TRUE(IsIPInList("10.5.1.1", "192.0.2.9", true));        // relay.dat
  EXPECT_TRUE(IsIPInList("192.0.2.2", "", true));
  EXPECT_FALSE(IsIPInList("10.5.1.1", "", true, "mine.dat"));
  EXPECT_TRUE(IsIPInList("198.51.100.3", "", true, "mine.dat"));
  // A bare name is looked up in the config folder; a full path is taken as it is.
  EXPECT_TRUE(IsIPInList("198.51.100.3", "", true, dir_.winPath() + "config\\mine.dat"));
  EXPECT_FALSE(IsIPInList("198.51.100.3", "", true, "missing.dat"));
}

// ---------------------------------------------------------------- groups

class GroupsTest : public IPListsTest {
 protected:
  // The base set-up must run first, because it creates the config folder and resets the state.
  void SetUp() override {
    IPListsTest::SetUp();
    // A header counts only as the first line of a block, and only an empty line ends a block.
    // "[Name]" inside a block pulls in another group's members and "{file}" those of a file.
    // MembersOfAGroup and CyclesEndTheSearch depend on these exact lines, blanks included.
    Config("groups.dat",
           "[Decoy]\n"
           "[Staff]\n"                 // a header inside a block: only a member line
           "decoy@x.test\n"
           "\n"
           "# the staff group\n"
           "[Staff]\n"
           "@staff.test\n"
           "Boss@Corp.Test\n"
           "   \n"                      // a line of blanks does not end the block
           "*@wild*.test\n"
           "10.10.*.*\n"
           "[Partners]\n"
           "{partners.txt}\n"
           "[Staff]\n"                  // the group itself: skipped
           "\n"
           "[Partners]\n"
           "@partner.test\n"
           "[Loop]\n"
           "\n"
           "[Loop]\n"
           "[Partners]\n"
           "loop@x.test\n"
           "\n"
           "[A]\n"
           "[B]\n"
           "a@x.test\n"
           "\n"
           "[B]\n"
           "[A]\n"
           "b@x.test\n");
    // Unlike a block in groups.dat, an included file goes on past an empty line: 172.16.*.* below
    // it is still a member.
    Config("partners.txt", "# partner list\nfriend@else.test\n\n172.16.*.*\n{staff-extra.txt}\n");
    Config("staff-extra.txt", "extra@else.test\n{partners.txt}\n");
  }
};

TEST_F(GroupsTest, MembersOfAGroup) {
  struct Case {
    const char* value;
    const char* ip;
    bool expected;
  } cases[] = {
      {"anyone@staff.test", "", true},      // "@domain": every address of the domain
      {"staff.test", "", true},             // a bare domain compares with the domain
      {"Boss@Corp.Test", "", true},         // a whole address: only that one
      {"boss@corp.test", "", false},        // compared exactly
      {"other@corp.test", "", false},
      {"joe@wildcat.test", "", true},
      {"decoy@x.test", "", false},          // in the skipped block only
      {"x@y.test", "10.10.3.4", true},      // IP members test the IP
      {"10.10.3.4", "", true},              // ... or the value when no IP is given
      {"x@y.test", "10.11.3.4", false},
      {"someone@partner.test", "", true},   // through [Partners]
      {"friend@else.test", "", true},       // through the included file
      {"x@y.test", "172.16.9.9", true},
      {"extra@else.test", "", true},        // file including a file including the first
      {"nobody@else.test", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInGroup(c.value, "[Staff]", c.ip), c.expected) << c.value << " / " << c.ip;
  }
  EXPECT_TRUE(IsInGroup("anyone@staff.test", "[STAFF]"));  // headers without regard to case
  EXPECT_FALSE(IsInGroup("anyone@staff.test", "[Nobody]"));
  EXPECT_FALSE(IsInGroup("anyone@staff.test", ""));
}

TEST_F(GroupsTest, CyclesEndTheSearch) {
  // [A] and [B] name each other, as do [Partners] and [Loop]; the files
  // partners.txt and staff-extra.txt include each other.
  EXPECT_TRUE(IsInGroup("a@x.test", "[A]"));
  EXPECT_TRUE(IsInGroup("b@x.test", "[A]"));
  EXPECT_TRUE(IsInGroup("a@x.test", "[B]"));
  // A hit may return before a cycle closes, so the misses are what prove that the search ends:
  // they have to visit every reachable member.
  EXPECT_FALSE(IsInGroup("nobody@x.test", "[A]"));
  EXPECT_TRUE(IsInGroup("loop@x.test", "[Partners]"));
  EXPECT_TRUE(IsInGroup("someone@partner.test", "[Loop]"));
  EXPECT_FALSE(IsInGroup("nobody@x.test", "[Loop]"));
  EXPECT_FALSE(IsInGroup("nobody@x.test", "partners.txt", "", 0, false, false, true));
  EXPECT_FALSE(IsInGroup("nobody@x.test", "[Staff]"));  // every cycle at once
}

TEST_F(GroupsTest, FileAndSubstringModes) {
  // The last argument makes the second one a file name instead of a group. Before it come the
  // limit, the keep-case flag and the substring flag; with the latter off, members match as in a
  // group.
  EXPECT_TRUE(IsInGroup("friend@else.test", "partners.txt", "", 0, false, false, true));
  EXPECT_TRUE(IsInGroup("x@y.test", "partners.txt", "172.16.0.1", 0, false, false, true));
  EXPECT_FALSE(IsInGroup("friend@else.test", "missing.txt", "", 0, false, false, true));

  Config("words.txt", "Casino\nfree money\n");
  // A limit of 0 means none. Otherwise the match must start at or before that position, counted
  // from 1: "casino" starts at 12, so 12 accepts it and 11 does not, and its end may lie beyond
  // the limit.
  struct Case {
    const char* value;
    int limit;
    bool keepCase;
    bool expected;
  } cases[] = {
      {"win at the casino now", 0, false, true},   // member lower-cased
      {"win at the Casino now", 0, false, false},  // the value is searched as it is
      {"win at the Casino now", 0, true, true},
      {"get free money", 0, false, true},
      {"win at the casino now", 12, false, true},  // starts within the limit
      {"win at the casino now", 11, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInGroup(c.value, "words.txt", "", c.limit, c.keepCase, true, true), c.expected)
        << c.value << " " << c.limit;
  }
}

TEST_F(GroupsTest, ListsIntersect) {
  // Plain items compare whole and without regard to case. Only with the groups flag is "[staff]"
  // resolved to its members; without it the text is an ordinary item.
  struct Case {
    const char* a;
    const char* b;
    bool groups;
    bool expected;
  } cases[] = {
      {"john;jo", "JO", false, true},
      {"john", "John", false, true},
      {"john", "johnny", false, false},
      {" john ; mary ", "mary;", false, true},
      {"john;", "", false, false},
      {"", "john", false, false},
      {"john;;", "mary;;", false, false},               // empty items are no items
      {"anyone@staff.test", "[staff];x", true, true},
      {"anyone@staff.test", "[staff];x", false, false},
      {"anyone@staff.test", "[staff]", true, true},     // a single group reference
      {"anyone@elsewhere.test", "[staff];x", true, false},
      {"10.0.0.1;10.0.0.2", "10.0.0.2", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::ListsIntersect(c.a, c.b, c.groups), c.expected)
        << c.a << " / " << c.b << " / " << c.groups;
  }
}

// ---------------------------------------------------------------- access

TEST_F(GroupsTest, AccessListsByTypeAndMode) {
  // Each type reads its own pair of settings, one for the list and one for the mode.
  struct Row {
    int type, listSetting, modeSetting;
  } rows[] = {{0, 93, 92},   {1, 95, 94},   {2, 99, 98},    {3, 256, 255},
              {4, 258, 257}, {8, 295, 296}, {10, 283, 284}, {12, 436, 437}};
  for (const Row& r : rows) {
    SetConfigText(r.listSetting, "10.0.0.*;[Staff]");
    SetConfigInt(r.modeSetting, 0);  // deny list
    EXPECT_TRUE(CheckAccessList("192.0.2.1", r.type)) << r.type;
    EXPECT_FALSE(CheckAccessList("10.0.0.5", r.type)) << r.type;
    EXPECT_FALSE(CheckAccessList("10.10.0.5", r.type)) << r.type;  // a member of [Staff]
    // The same list now works the other way round: each of the three answers flips.
    SetConfigInt(r.modeSetting, 1);  // allow list
    EXPECT_FALSE(CheckAccessList("192.0.2.1", r.type)) << r.type;
    EXPECT_TRUE(CheckAccessList("10.0.0.5", r.type)) << r.type;
    EXPECT_TRUE(CheckAccessList("10.10.0.5", r.type)) << r.type;
    // Emptied so that a later type reading this setting by mistake would find no match and fail
    // its deny checks.
    SetConfigText(r.listSetting, "");
  }
  // Type 13 takes the caller's list in allow mode; unknown types pass.
  EXPECT_TRUE(CheckAccessList("10.0.0.5", 13, "10.0.0.5"));
  EXPECT_FALSE(CheckAccessList("10.0.0.6", 13, "10.0.0.5"));
  // In allow mode an empty list admits nobody.
  EXPECT_FALSE(CheckAccessList("10.0.0.6", 13, ""));
  EXPECT_TRUE(CheckAccessList("10.0.0.6", 5, "10.0.0.5"));
}

TEST_F(IPListsTest, IPLoginRestrictions) {
  EXPECT_TRUE(CheckIPLogin("10.0.0.1", "john@local.test"));  // no file
  Config("iplogin.dat",
         "mary@local.test=192.0.2.*\r\n"
         "John@Local.Test=10.0.0.1;10.0.1.*\r\n"
         "john@local.test=*.*.*.*\r\n"           // never read: the first line decides
         "locked@local.test=\r\n");
  EXPECT_TRUE(CheckIPLogin("10.0.0.1", "john@local.test"));
  EXPECT_TRUE(CheckIPLogin("10.0.1.200", "JOHN@local.test"));
  // Outside the first line's list; the later line for the same account would have let it in.
  EXPECT_FALSE(CheckIPLogin("10.0.2.1", "john@local.test"));
  EXPECT_FALSE(CheckIPLogin("10.0.0.1", "locked@local.test"));  // empty list refuses all
  EXPECT_TRUE(CheckIPLogin("10.0.0.1", "free@local.test"));
  // Without an IP there is nothing to test, so even the account that refuses every address passes.
  EXPECT_TRUE(CheckIPLogin("", "locked@local.test"));
}

// ---------------------------------------------------------------- files

TEST_F(IPListsTest, FileTimeAndSize) {
  Config("domain.cfg", std::string(1169, 'x'));
  Config("other.cfg", "12");
  const std::string cfg = dir_.winPath() + "config\\";
  ASSERT_TRUE(platform::SetFileModTime(cfg + "domain.cfg",
                                       platform::EncodeDate(2024, 7, 15) +
                                           platform::EncodeTime(13, 45, 30)));
  // Both start at values the call must overwrite, so an output left untouched would show.
  int32_t time = -1;
  uint32_t size = 1;
  GetFileTimeAndSize(cfg + "domain.cfg", time, size);
  // 2024-07-15 13:45:30: date (44 << 9 | 7 << 5 | 15), time (13 << 11 | 45 << 5 | 15)
  EXPECT_EQ(static_cast<uint32_t>(time), (((44u << 9) | (7u << 5) | 15u) << 16) |
                                             ((13u << 11) | (45u << 5) | 15u));
  EXPECT_EQ(size, 1169u);

  GetFileTimeAndSize(cfg + "DOM*.cfg", time, size);  // first match of a mask
  EXPECT_EQ(size, 1169u);
  GetFileTimeAndSize(cfg + "o?her.cfg", time, size);
  EXPECT_EQ(size, 2u);
  // A file that is not found sets both outputs to zero instead of leaving the 2 bytes of the call
  // before.
  GetFileTimeAndSize(cfg + "missing.cfg", time, size);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(size, 0u);
  GetFileTimeAndSize(cfg + "*.none", time, size);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(size, 0u);

  // The size keeps its low 32 bits (a sparse file of 4 GiB + 5 bytes).
  std::filesystem::resize_file(dir_.file("config/other.cfg"), (1ull << 32) + 5);
  // 4 GiB + 5 leaves 5 in 32 bits. The time distinguishes this small size from a file not found.
  GetFileTimeAndSize(cfg + "other.cfg", time, size);
  EXPECT_EQ(size, 5u);
  EXPECT_NE(time, 0);
}

TEST_F(IPListsTest, AddressSyntax) {
  const std::string syntax = "501 5.5.4 Syntax error in parameters scanning";
  // Unbalanced brackets are reported before a missing domain, and the reply quotes the address as
  // given, with CR and LF each turned into a blank to keep it on one line. "<>" passes even where
  // a domain is required, while "john@" fails even where none is.
  struct Case {
    std::string address;
    bool requireDomain;
    bool ok;
    std::string reply;
  } cases[] = {
      {"", false, false, syntax},
      {"<john@x.test", false, false, "501 5.5.2 <john@x.test... Unbalanced \"<\""},
      {"john@x.test>>", false, false, "501 5.5.2 john@x.test>>... Unbalanced \">\""},
      {"john@[10.0.0.1", false, false, "501 5.5.2 john@[10.0.0.1... Unbalanced \"[\""},
      {"john@10.0.0.1]", false, false, "501 5.5.2 john@10.0.0.1]... Unbalanced \"]\""},
      {"john", true, false, "501 5.5.2 john... Domain name required"},
      {"<john>", true, false, "501 5.5.2 <john>... Domain name required"},
      {"john", false, true, ""},
      {"<>", true, true, ""},
      {"john@", false, false, syntax},
      {"john@bad_domain.test", false, false, syntax},
      {"john@bad domain.test", false, false, syntax},
      {"<john@x.test>", true, true, ""},
      {"john@[10.0.0.1]", true, true, ""},
      {"john@d\xE9j\xE0.test", true, true, ""},        // codes of 127 and more pass
      {"@relay.test:john@x.test", true, true, ""},     // a route: the domain holds ":"
      {"<\r\njohn", false, false, "501 5.5.2 <  john... Unbalanced \"<\""},
  };
  for (const Case& c : cases) {
    // Preset so that a refusal which forgot to fill the reply would fail the comparison.
    std::string reply = "stale";
    EXPECT_EQ(CheckAddressSyntax(c.address, reply, c.requireDomain), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(reply, c.reply) << c.address;
    }
  }
  std::string reply;
  EXPECT_FALSE(CheckAddressSyntax("<" + std::string(400, 'a'), reply, false));
  // The quoted address alone has 401 characters, so the whole reply is cut at 255.
  EXPECT_EQ(reply.size(), 255u);
}

}  // namespace
