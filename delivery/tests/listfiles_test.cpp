// Address list files (scopes, includes, IP and host lines, the .local.dat
// companion) and the mailing-list posting check with its member lines.
#include <gtest/gtest.h>

#include "delivery/listfiles.h"
#include "delivery/members.h"
#include "delivery/settings.h"
#include "delivery/srs.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"

namespace {

using namespace deliverytest;

// Runs the address list matcher and the mailing-list posting check against real files in a test
// installation. List text goes to disk through Config, Message builds the envelope to test, and
// the list checks answer 0 for listed and 1 for not listed. Config overwrites a file of the same
// name, and many cases rely on that to change a list between two checks. The resolver hook and the
// rewriting secret are settings outside the message, so a test sets them before the check that
// needs them.
class ListFilesTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false)); }
  void TearDown() override { TearDownInstallation(); }
  // Returns the full path so that a call can stand directly as the file argument of a check. A
  // failed write is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  std::string Config(const std::string& name, const std::string& text) {
    const std::string path = store::ConfigFolder() + name;
    EXPECT_TRUE(platform::WriteFileAtomic(path, text));
    return path;
  }
  // Recipients are given in angle brackets with ";" between them, as in "<b@x>;<joe@example>".
  static delivery::TSMTPConnection Message(const std::string& sender, const std::string& recipients,
                                           const std::string& ip = "") {
    delivery::TSMTPConnection c;
    c.Sender = sender;
    delivery::SetContextRecipients(c, recipients);
    // An empty ip leaves HasRemoteIP untouched, which is how the cases without a client address
    // are made.
    if (!ip.empty()) {
      c.HasRemoteIP = true;
      c.RemoteIP = ip;
    }
    return c;
  }
};

TEST_F(ListFilesTest, LinesScopesAndClientAddresses) {
  // The stub knows one host and answers an empty string for others, which stands for a failed
  // lookup. The a: cases therefore need no DNS.
  delivery::Hooks().resolveHostToIP = [](const std::string& host) {
    return host == "relay.example" ? std::string("10.0.0.7") : std::string();
  };
  struct Case {
    const char* what;
    std::string list;
    // An empty address checks the message's own recipients; a filled one takes their place. With
    // the list "joe@example" and a message to <joe@example>, the address "<b@x>" gives 1.
    std::string sender, recipients, ip, address;
    int expected;
  };
  // Scope rows come in pairs with the two sides swapped: "r:@example" gives 0 when joe@example
  // receives and 1 when the same address sends.
  const Case cases[] = {
      {"r: lists mail to the domain", "r:@example", "<a@other>", "<joe@example>", "", "", 0},
      {"r: not mail from it", "r:@example", "<joe@example>", "<a@other>", "", "", 1},
      {"s: lists mail from the domain", "s:*@example", "<joe@example>", "<a@other>", "", "", 0},
      {"s: not mail to it", "s:*@example", "<a@other>", "<joe@example>", "", "", 1},
      {"plain domain either side", "example", "<a@other>", "<b@x>;<joe@example>", "", "", 0},
      {"plain domain, sender side", "@example", "<joe@example>", "<a@other>", "", "", 0},
      {"address pattern", "jo?@*.example", "<a@other>", "<joe@mx.example>", "", "", 0},
      {"address pattern needs the whole address", "joe@example", "<a@other>", "<joe@example.org>", "", "", 1},
      {"lines are lower-cased", "JOE@Example", "<a@other>", "<Joe@EXAMPLE>", "", "", 0},
      {"comments and blanks", "# list\n\n  joe@example  // note\n", "<a@other>", "<joe@example>", "", "", 0},
      {"only comments", "# nothing\n/* here */\n", "<a@other>", "<joe@example>", "", "", 1},
      {"IP pattern with a client address", "10.0.0.*", "<a@other>", "<b@x>", "10.0.0.7", "", 0},
      {"IP pattern without a client address", "10.0.0.*", "<a@other>", "<b@x>", "", "", 1},
      {"another letter makes an IP line", "i:10.0.0.7", "<a@other>", "<b@x>", "10.0.0.7", "", 0},
      {"IP line does not match other clients", "10.0.0.1-10.0.0.5", "<a@other>", "<b@x>", "10.0.0.7", "", 1},
      {"a: host resolves to the client", "a:relay.example", "<a@other>", "<b@x>", "10.0.0.7", "", 0},
      {"a: host that does not resolve", "a:nowhere.example", "<a@other>", "<b@x>", "10.0.0.7", "", 1},
      {"a: without a client address", "a:relay.example", "<a@other>", "<b@x>", "", "", 1},
      {"given address is the only recipient", "joe@example", "<a@other>", "<joe@example>", "", "<b@x>", 1},
      {"given address listed", "joe@example", "<a@other>", "<b@x>", "", "joe@example", 0},
      {"no other recipients", "late@example", "<a@other>", "<b@x>", "", "", 1},
  };
  for (const Case& c : cases) {
    // Every row rewrites the same list.dat, so a check that kept an earlier row's text for this
    // path would fail here.
    const std::string file = Config("list.dat", c.list);
    const delivery::TSMTPConnection m = Message(c.sender, c.recipients, c.ip);
    EXPECT_EQ(delivery::CheckListFile(m, file, c.address), c.expected) << c.what;
  }
  delivery::TSMTPConnection m = Message("<a@other>", "<b@x>");
  // OtherRecipients is searched as well as the envelope: the table's last row has the same sender,
  // recipient and list, and gives 1 without it.
  m.OtherRecipients = "Late <late@example>";
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "late@example"), ""), 0);
  // A list file that does not exist lists nobody; it is not reported as a separate error value.
  EXPECT_EQ(delivery::CheckListFile(m, store::ConfigFolder() + "missing.dat", ""), 1);

  delivery::Hooks().resolveHostToIP = nullptr;
  EXPECT_EQ(delivery::CheckListFile(Message("<a@other>", "<b@x>", "10.0.0.7"),
                                    Config("list.dat", "a:relay.example"), ""),
            1)
      << "without a resolver the lookup failed";
}

TEST_F(ListFilesTest, IncludesFollowOnceAlongAChain) {
  const delivery::TSMTPConnection m = Message("<a@other>", "<joe@example>");
  Config("other.dat", "joe@example\n");
  // A bare include name is looked up in the configuration folder. The first line does not match,
  // so the 0 can only come from other.dat.
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "nobody@x\n{other.dat}\n"), ""), 0);
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "{" + store::ConfigFolder() + "other.dat}"), ""), 0)
      << "absolute include";
  // A file including itself and an include that does not exist both add nothing, and the check
  // still ends with 1.
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "{list.dat}\n{missing.dat}\n"), ""), 1);
  // A cycle of three files ends; a later line of the first file still counts.
  Config("b.dat", "{c.dat}\n");
  // c.dat points back to both files before it, so the walk from list.dat to b.dat to c.dat meets
  // two files already visited.
  Config("c.dat", "{list.dat}\n{b.dat}\n");
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "{b.dat}\njoe@example\n"), ""), 0);
  // The same cycle without the address line gives 1, which shows that the 0 above came from that
  // line and not from the cycle.
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "{b.dat}\n"), ""), 1);
  // Names keep their letter case.
  Config("Mixed.dat", "joe@example\n");
  // Address lines are lower-cased before matching; doing the same to an include name would look
  // for mixed.dat, which was never written.
  EXPECT_EQ(delivery::CheckListFile(m, Config("list.dat", "{Mixed.dat}\n"), ""), 0);
}

// Files that include the next one twice, 30 levels deep: each file is read
// once per check (2^30 readings otherwise), found or not found.
TEST_F(ListFilesTest, EachFileIsReadOncePerCheck) {
  const delivery::TSMTPConnection m = Message("<a@other>", "<joe@example>");
  for (int i = 0; i < 30; ++i) {
    const std::string next = "{l" + std::to_string(i + 1) + ".dat}\n";
    // The address in each file never matches, so the search has to go on into the includes, and
    // the doubled include doubles the paths at every level.
    Config("l" + std::to_string(i) + ".dat", "x" + std::to_string(i) + "@nowhere\n" + next + next);
  }
  // With no match at the bottom, the check cannot stop early and has to exhaust the whole chain.
  Config("l30.dat", "nobody@example\n");
  EXPECT_EQ(delivery::CheckListFile(m, store::ConfigFolder() + "l0.dat", ""), 1);
  Config("l30.dat", "joe@example\n");
  // Only the last file changed, so the match has to come up through all 30 levels. The record of
  // files already read must start afresh with each check, or l0.dat would be skipped here.
  EXPECT_EQ(delivery::CheckListFile(m, store::ConfigFolder() + "l0.dat", ""), 0);
}

TEST_F(ListFilesTest, LocalCompanionListsTheSendersOwnLocalDomain) {
  // The list holds only a comment, so any 0 below is due to the companion file.
  const std::string file = Config("list.dat", "# empty\n");
  const delivery::TSMTPConnection m = Message("<joe@one.test>", "<ann@one.test>");
  EXPECT_EQ(delivery::CheckListFile(m, file, "ann@one.test"), 1);
  // The companion's name is the list's full file name with ".local.dat" added. It is empty here:
  // its existence is enough.
  Config("list.dat.local.dat", "");
  EXPECT_EQ(delivery::CheckListFile(m, file, "ann@one.test"), 0);
  EXPECT_EQ(delivery::CheckListFile(m, file, "ann@two.test"), 1) << "another domain";
  EXPECT_EQ(delivery::CheckListFile(m, file, ""), 1) << "whole-message checks never take it";
  // Sender and address share a domain again, but remote.test is not one of the installation's
  // domains, so sharing alone is not enough.
  const delivery::TSMTPConnection foreign = Message("<joe@remote.test>", "<ann@remote.test>");
  EXPECT_EQ(delivery::CheckListFile(foreign, file, "ann@remote.test"), 1) << "not a local domain";
}

TEST_F(ListFilesTest, AddressListFileTestsOnlyTheSender) {
  // The address is tested as a sender, so an r: line naming it gives 1 while the s: line below
  // gives 0.
  const std::string file = Config("bypass.dat", "r:joe@example\n");
  EXPECT_EQ(delivery::CheckAddressListFile("joe@example", file), 1);
  Config("bypass.dat", "s:joe@example\n");
  EXPECT_EQ(delivery::CheckAddressListFile("joe@example", file), 0);
  Config("bypass.dat", "*.example\n");
  EXPECT_EQ(delivery::CheckAddressListFile("<joe@mx.example>", file), 0);
  EXPECT_EQ(delivery::CheckAddressListFile("joe@example.org", file), 1);
  EXPECT_EQ(delivery::CheckAddressListFile("joe@example", store::ConfigFolder() + "none.dat"), 1);
}

TEST_F(ListFilesTest, MemberLines) {
  const struct {
    std::string line;
    // True reduces the first field to the plain address; false keeps the display name and
    // brackets. Both trim the surrounding blanks.
    bool bare;
    std::string address, rights;
  } cases[] = {
      {"Joe <joe@x>;2;name=Joe", true, "joe@x", "2"},
      {"Joe <joe@x>;2", false, "Joe <joe@x>", "2"},
      {"  ann@x  ", true, "ann@x", ""},
      {"<ann@x>; 5 ;", true, "ann@x", "5"},
  };
  for (const auto& c : cases) {
    // SplitMemberLine shortens its first argument in place, so it gets a copy and the table row
    // stays whole for the failure message.
    std::string line = c.line, rights;
    delivery::SplitMemberLine(line, rights, c.bare);
    EXPECT_EQ(line, c.address) << c.line;
    EXPECT_EQ(rights, c.rights) << c.line;
  }
  // rights, bit, default -> has
  EXPECT_TRUE(delivery::MemberHasRight("2", 2, 0));
  // Rights are a sum of bits: 5 is 4 + 1 and lacks the posting bit 2.
  EXPECT_FALSE(delivery::MemberHasRight("5", 2, 0));
  EXPECT_TRUE(delivery::MemberHasRight("", 2, 0)) << "no rights, no default: 3";
  EXPECT_TRUE(delivery::MemberHasRight("0", 1, 0));
  // Stored rights of "0" act like missing ones here: with default 0 they have bit 1 but not bit 4,
  // as 3 would.
  EXPECT_FALSE(delivery::MemberHasRight("0", 4, 0));
  EXPECT_FALSE(delivery::MemberHasRight("", 2, 1)) << "the list's default";
  EXPECT_TRUE(delivery::MemberHasRight("", 4, 4));

  std::string connection, table;
  // The fourth comma field becomes the table name, the second ";" part is dropped, and the queries
  // of the third part are appended to the connection fields.
  delivery::SplitDatabaseMemberSpec("dsn,user,pass,members;ignored;q0,q1", connection, table);
  EXPECT_EQ(connection, "dsn;user;pass;q0;q1");
  EXPECT_EQ(table, "members");
}

TEST_F(ListFilesTest, PostersByMemberSource) {
  // Joe carries only the flag in field 36 and ann only the one in field 38, so each passes one
  // administrator source and fails the other.
  AddUser("one.test", "joe", Layout::kPop3, {{36, "", 1}});
  AddUser("one.test", "ann", Layout::kPop3, {{38, "", 1}});
  Config("members.dat",
         "Joe <joe@remote.test>;2\n"
         "reader@remote.test;1\n"
         "*@friends.test;3\n"
         "plain@remote.test\n");
  // Builds the list's account record in memory: field 119 selects where members come from, 115
  // holds the member text and 155 the default rights.
  auto list = [&](int source, const std::string& memberText, int defaults) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, 1);
    DeliveryFixture::Set(r, 119, "", source);
    DeliveryFixture::Set(r, 115, memberText, 0);
    DeliveryFixture::Set(r, 155, "", defaults);
    return r;
  };
  // The check decodes rewritten senders with this stored secret, so it has to equal the "k" used
  // for encoding below.
  store::SetConfigText(delivery::setting::kSenderRewritingSecret, "k");
  const std::string srs = delivery::SRSEncode("k", delivery::SRSEncode("k", "joe@remote.test", "a.test"), "b.test");
  // The same address made with another secret, and one whose sender part
  // was changed after hashing: neither counts as the member.
  const std::string foreign = delivery::SRSEncode("other", "joe@remote.test", "a.test");
  std::string forged = delivery::SRSEncode("k", "joe@evil.test", "a.test");
  // The 9 is the length of "evil.test". The hash still belongs to the old domain, so the address
  // now names a real member but must be refused.
  forged.replace(forged.find("evil.test"), 9, "remote.test");
  const struct {
    const char* what;
    int source;
    std::string memberText;
    int defaults;
    std::string sender;
    bool may;
  } cases[] = {
      {"member with the posting right", 0, "members.dat", 0, "<JOE@remote.test>", true},
      {"member without it", 0, "members.dat", 0, "reader@remote.test", false},
      {"wildcard line", 0, "members.dat", 0, "any@friends.test", true},
      {"no rights: default 3", 0, "members.dat", 0, "plain@remote.test", true},
      {"no rights: the list's default", 0, "members.dat;x", 1, "plain@remote.test", false},
      {"not a member", 0, "members.dat", 0, "stranger@remote.test", false},
      {"SRS sender decoded", 0, "members.dat", 0, srs, true},
      {"SRS sender of another secret", 0, "members.dat", 0, foreign, false},
      {"SRS sender changed after hashing", 0, "members.dat", 0, forged, false},
      {"missing member file", 0, "none.dat", 0, "joe@remote.test", false},
      {"null sender", 0, "members.dat", 0, "<>", false},
      {"any account", 1, "", 0, "ann@one.test", true},
      {"any account of all domains", 2, "", 0, "joe@one.test", true},
      {"not an account", 2, "", 0, "joe@remote.test", false},
      {"first administrator flag", 3, "", 0, "joe@one.test", true},
      {"first administrator flag missing", 3, "", 0, "ann@one.test", false},
      {"second administrator flag", 4, "", 0, "ann@one.test", true},
      {"second administrator flag missing", 4, "", 0, "joe@one.test", false},
      // Our database layer does not export members yet.
      {"database members", 5, "dsn,u,p,t;;q0,q1", 0, "joe@remote.test", false},
  };
  for (const auto& c : cases) {
    delivery::TSMTPConnection m;
    m.Sender = c.sender;
    // A fresh message carries only the sender, so the answer depends on the sender and the list
    // record alone.
    EXPECT_EQ(delivery::CheckListPoster(m, list(c.source, c.memberText, c.defaults)), c.may) << c.what;
  }
  // Checked after the loop, so a temporary file left behind by any row, refused ones included,
  // would show.
  EXPECT_TRUE(fs::is_empty(dir.file("temp"))) << "the export file is removed";
}

}  // namespace
