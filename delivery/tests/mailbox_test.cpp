// Account dispatch, the mailbox store and the delivery driver on a real
// installation, with the accounts in users.cfg files and in a real SQLite
// file through our database layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "delivery/headers.h"
#include "delivery/mailbox.h"
#include "delivery/spamscope.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "store/folders.h"

namespace {

using namespace deliverytest;
using delivery::TSMTPConnection;

// A message in the SMTP data form: lines beginning with "." doubled, ended
// by a "." line.
const std::string kSpooled =
    "From: a@remote.test\r\nSubject: Hello\r\n\r\nline one\r\n..dot line\r\n...\r\n.\r\n";
// The same message as the plain IMAP layout keeps it.
const std::string kPlain = "From: a@remote.test\r\nSubject: Hello\r\n\r\nline one\r\n.dot line\r\n..";

// Runs the tests written with TEST_P twice, once per storage of the accounts: the bool parameter
// goes to SetUpInstallation, false for users.cfg files and true for the SQLite database. A change
// to the store therefore has to give the same delivery results with both.
class DeliveryTest : public ::testing::TestWithParam<bool>, public DeliveryFixture {
 protected:
  // A fatal failure during set-up makes gtest skip the test body, while TearDown still runs and
  // must cope with a half-built installation.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpInstallation(GetParam())); }
  void TearDown() override { TearDownInstallation(); }
};

// The name generator turns the parameter into the end of the test name, so a failing run shows
// "Files" or "Database" instead of an index.
INSTANTIATE_TEST_SUITE_P(Storage, DeliveryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Files"; });

// ---- layouts, byte for byte ----

TEST_P(DeliveryTest, EachLayoutStoresItsOwnForm) {
  AddUser("one.test", "pop", Layout::kPop3);
  AddUser("one.test", "imap", Layout::kImap);
  AddUser("one.test", "env", Layout::kEnvelope);
  // One delivery to three accounts, so the same spool file feeds three layouts and none of them
  // may change it for the next.
  ASSERT_TRUE(Deliver("pop@one.test;imap@one.test;env@one.test", kSpooled));

  EXPECT_EQ(Stored("one.test/pop", ".tmp"), std::vector<std::string>{kSpooled});
  // The IMAP copy loses one dot of each doubled pair, "..dot line" to ".dot line" and "..." to
  // "..", and the final CR LF "." CR LF goes as a whole, so the text ends without a line break.
  EXPECT_EQ(Stored("one.test/imap/inbox", ".imap"), std::vector<std::string>{kPlain});
  EXPECT_EQ(dir.read("mail/one.test/imap/inbox/flagsext.dat"), "");
  // The envelope layout puts two lines, the sender and this one recipient, before the message and
  // leaves the SMTP form behind them untouched.
  EXPECT_EQ(Stored("one.test/env", ".tmp"),
            std::vector<std::string>{"From: <sender@remote.test>\r\nTo: <env@one.test>\r\n" + kSpooled});
  // Only the messages and the flags file: no private or claimed names left.
  EXPECT_EQ(AllMailFiles().size(), 4u);
  // The spool file stays as it was.
  EXPECT_EQ(dir.read("spool/msg.tmp"), kSpooled);
}

TEST_P(DeliveryTest, ImapCopyOfEdgeForms) {
  AddUser("one.test", "imap", Layout::kImap);
  // The terminator counts only as the five bytes CR LF "." CR LF. With bare LF the last "." is an
  // ordinary dotted line: its dot is dropped and the empty line stays, so ".\n" becomes "\n".
  // Without a terminator nothing is cut from the end. With an empty body the five bytes include
  // the blank line's CR LF, which leaves "A: 1\r\n".
  struct Case {
    const char* name;
    std::string spooled, plain;
  } cases[] = {
      {"dot and dot-dot lines", "A: 1\r\n\r\n..\r\n...\r\nx\r\n.\r\n", "A: 1\r\n\r\n.\r\n..\r\nx"},
      {"bare LF, no CR LF terminator", "A: 1\n\nb\n..c\n.\n", "A: 1\n\nb\n.c\n\n"},
      {"no final dot line", "A: 1\r\n\r\nbody\r\n..x\r\n", "A: 1\r\n\r\nbody\r\n.x\r\n"},
      {"empty body", "A: 1\r\n\r\n.\r\n", "A: 1\r\n"},
      {"only the terminator", "\r\n.\r\n", ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's copy, so the check below finds one file and the delivery has to
    // create the folders again.
    fs::remove_all(dir.file("mail/one.test/imap"));
    ASSERT_TRUE(Deliver("imap@one.test", c.spooled)) << c.name;
    EXPECT_EQ(Stored("one.test/imap/inbox", ".imap"), std::vector<std::string>{c.plain}) << c.name;
  }
}

TEST_P(DeliveryTest, Pop3FileIsTheSpoolFileWhateverItsForm) {
  AddUser("one.test", "pop", Layout::kPop3);
  // Bare LF, a missing terminator, an empty message and a doubled dot all pass through unchanged.
  // The empty message is still stored, as a file of no bytes.
  for (const std::string& m : {std::string("A: 1\n\nbare\n.\n"), std::string("A: 1\r\n\r\n"),
                               std::string(), std::string("x\r\n..\r\n.\r\n")}) {
    fs::remove_all(dir.file("mail/one.test/pop"));
    ASSERT_TRUE(Deliver("pop@one.test", m));
    EXPECT_EQ(Stored("one.test/pop", ".tmp"), std::vector<std::string>{m});
  }
}

TEST_P(DeliveryTest, EnvelopeLinesCannotBeInjected) {
  AddUser("one.test", "env", Layout::kEnvelope);
  ASSERT_TRUE(Deliver("env@one.test", "A: 1\r\n\r\n.\r\n", [](TSMTPConnection& c) {
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the trailing NUL; a plain literal would end
    // before it and the NUL would go untested.
    c.Sender = "<x@remote.test>\r\nTo: <admin@one.test>\0"s;
  }));
  const auto files = Stored("one.test/env", ".tmp");
  ASSERT_EQ(files.size(), 1u);
  // The line break in the sender stays but gets a space after it, so the forged "To:" becomes a
  // folded continuation of "From:". The NUL is dropped. The search for the real "To: <env" line
  // cannot stop at the forged one, because of that space.
  EXPECT_EQ(files[0].substr(0, files[0].find("\r\nTo: <env")),
            "From: <x@remote.test>\r\n To: <admin@one.test>");
}

// ---- flags, spam folder and subject tag ----

TEST_P(DeliveryTest, RecipientFlagsAndSpamFolderModes) {
  store::SetConfigInt(253, 1);  // anti-spam on
  bool useSpamFolder = false;
  // The hook captures useSpamFolder by reference, so each case below changes the global setting by
  // assigning the variable.
  delivery::Hooks().spamSettings = [&] {
    delivery::SpamFolderSettings s;
    s.useSpamFolder = useSpamFolder;
    return s;
  };
  // Flag 0 follows IsSpam, 1 means the recipient is already handled, 2 treats the message as spam
  // even when IsSpam is false, and 3 treats it as genuine even when IsSpam is true. For spam,
  // account mode 0 follows the global setting, mode 1 keeps the message out of the spam folder and
  // mode 2 uses that folder even with the global setting off. A folder of "." stands for the
  // mailbox folder itself, where POP3 keeps its inbox.
  struct Case {
    const char* name;
    Layout layout;
    int mode;             // account spam-folder mode (property 64)
    bool useFolder;       // UseSpamFolder
    bool isSpam;
    uint8_t flag;
    const char* folder;   // where the message lands ("" none)
    const char* subject;  // Subject of the stored message
  } cases[] = {
      {"handled recipient", Layout::kPop3, 0, true, true, 1, "", ""},
      {"spam, global folder on", Layout::kPop3, 0, true, true, 0, "~spam", "[Spam] Hi"},
      {"spam, global folder off", Layout::kPop3, 0, false, true, 0, ".", "[Spam] Hi"},
      {"spam, account mode 2, global off", Layout::kImap, 2, false, true, 0, "~spam", "[Spam] Hi"},
      {"spam, account mode 1", Layout::kPop3, 1, true, true, 0, ".", "[Spam] Hi"},
      {"flag 2 on a genuine message", Layout::kImap, 2, false, false, 2, "~spam", "[Spam] Hi"},
      {"flag 3 on spam: inbox, tag removed", Layout::kImap, 2, true, true, 3, "inbox", "Hi"},
      {"flag 3, POP3", Layout::kPop3, 0, true, true, 3, ".", "Hi"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new account for each case, u0 to u7, keeps the file counts apart without cleaning up in
    // between.
    const std::string alias = "u" + std::to_string(n++);
    AddUser("one.test", alias, c.layout, {{64, "", c.mode}});
    useSpamFolder = c.useFolder;
    // Notices pile up over deliveries, so they are emptied before each one.
    notices.clear();
    const bool ok = Deliver(alias + "@one.test", "Subject: [Spam] Hi\r\n\r\nx\r\n.\r\n",
                            [&](TSMTPConnection& ctx) {
                              ctx.IsSpam = c.isSpam;
                              delivery::SetMessageFlag(ctx, 0, c.flag);
                              // Asks for a success notice in all the cases; without the request,
                              // an empty notice list for the handled recipient would prove
                              // nothing.
                              delivery::SetMessageAttribute(ctx, 0, 0, "SUCCESS");
                            });
    EXPECT_TRUE(ok) << c.name;
    const std::string ext = c.layout == Layout::kImap ? ".imap" : ".tmp";
    const std::string base = "one.test/" + alias;
    if (std::string(c.folder).empty()) {
      // Not even the mailbox folder is created for a handled recipient, although the delivery
      // counts as a success.
      EXPECT_FALSE(fs::exists(dir.file("mail/" + base))) << c.name;
      EXPECT_TRUE(notices.empty()) << c.name;  // a handled recipient gets no notice
      continue;
    }
    // For example, case 1 looks in "one.test/u1/~spam" and case 2 in "one.test/u2".
    const std::string where = std::string(c.folder) == "." ? base : base + "/" + c.folder;
    const auto files = Stored(where, ext);
    ASSERT_EQ(files.size(), 1u) << c.name;
    // The search covers the whole line from "Subject: " to CR LF, so an expected "Hi" does not
    // match a subject that still reads "[Spam] Hi".
    EXPECT_NE(files[0].find("Subject: " + std::string(c.subject) + "\r\n"), std::string::npos)
        << c.name << ": " << files[0];
    EXPECT_EQ(notices, std::vector<std::string>{"ok <" + alias + "@one.test>"}) << c.name;
  }
  // Rewritten copies of the message are gone from the temp folder.
  EXPECT_TRUE(fs::is_empty(dir.file("temp")));
}

TEST_P(DeliveryTest, AntiSpamScopeByMode) {
  AddUser("one.test", "on", Layout::kPop3);
  AddUser("one.test", "off", Layout::kPop3, {{72, "", 1}});  // instant anti-spam refused (bit 5)
  SaveDomain(0, [](platform::RecordView d) { d.SetU8(879, 1); });
  store::SetConfigText(413, "on@one.test");
  struct Case {
    int mode;
    const char* address;
    bool enabled;
  } cases[] = {
      {0, "on@one.test", true},  {0, "off@one.test", false}, {0, "none@one.test", false},
      {0, "none@two.test", true},  // domain flag clear: addresses without an account
      {1, "on@one.test", true},  {2, "on@one.test", true},   {2, "off@one.test", false},
      {4, "none@one.test", true}, {4, "on@two.test", false}, {8, "on@one.test", true},
      {8, "off@one.test", false}, {6, "on@one.test", false},
  };
  // Only the mode changes between the rounds. The context is new each time, so no state from an
  // earlier address can decide a later one.
  for (const Case& c : cases) {
    store::SetConfigInt(188, c.mode);
    TSMTPConnection ctx;
    delivery::SetContextRecipients(ctx, c.address);
    EXPECT_EQ(delivery::IsAntiSpamEnabledForRecipients(ctx, nullptr, false, false), c.enabled)
        << c.mode << " " << c.address;
  }
  store::SetConfigInt(188, 8);
  TSMTPConnection ctx;
  // The account that refuses anti-spam comes first and the one that accepts it second: with the
  // third argument true, the second is enough for a yes. CurrentRecipient is still 0 afterwards,
  // so looking through the list does not move the caller's position.
  delivery::SetContextRecipients(ctx, "off@one.test;on@one.test");
  EXPECT_TRUE(delivery::IsAntiSpamEnabledForRecipients(ctx, nullptr, true, false));
  EXPECT_EQ(ctx.CurrentRecipient, 0);
  ctx.OtherRecipients = "off@one.test";
  EXPECT_FALSE(delivery::IsAntiSpamEnabledForRecipients(ctx, nullptr, false, true));
}

// ---- options of the account ----

TEST_P(DeliveryTest, EnvelopeHeaderForwardOnlyAndDoNotStore) {
  AddUser("one.test", "env", Layout::kPop3, {{60, "", 1}});
  // Property 44 makes the account forward only, with addresses in both 45 and 55. Property 32 on
  // the next account suppresses the stored copy but still serves the forward in 45.
  AddUser("one.test", "fwd", Layout::kPop3, {{44, "", 1}, {45, "target@one.test", 0}, {55, "far@remote.test", 0}});
  AddUser("one.test", "keepnot", Layout::kPop3, {{32, "", 1}, {45, "target@one.test", 0}});
  AddUser("one.test", "target", Layout::kPop3);
  ASSERT_TRUE(Deliver("env@one.test;fwd@one.test;keepnot@one.test", "A: 1\r\n\r\nx\r\n.\r\n"));
  // The new header goes after the last existing one and before the blank line, so it stays out of
  // the body.
  EXPECT_EQ(Stored("one.test/env", ".tmp"),
            std::vector<std::string>{"A: 1\r\nX-Envelope-To: <env@one.test>\r\n\r\nx\r\n.\r\n"});
  EXPECT_FALSE(fs::exists(dir.file("mail/one.test/fwd")));
  EXPECT_FALSE(fs::exists(dir.file("mail/one.test/keepnot")));
  // One copy comes from each of the two forwarding accounts.
  EXPECT_EQ(Stored("one.test/target", ".tmp").size(), 2u);
  // A forward goes out as a bare address, without the ";" that follows each entry when the driver
  // hands off a message's own remote recipients.
  EXPECT_EQ(handedOff, std::vector<std::string>{"<far@remote.test>"});
}

// ---- real sizes: recipients, message sizes, header blocks ----

// 70,000 recipients (more than a 16-bit count holds): every one is
// delivered, the local one past 65,535 with its own X-Envelope-To.
TEST_P(DeliveryTest, SeventyThousandRecipientsAreAllDelivered) {
  AddUser("one.test", "last", Layout::kPop3, {{60, "", 1}});
  std::string list;
  // Indexes 0 to 69,998 are remote and the local account is number 69,999, so a 16-bit counter
  // would lose it.
  for (int i = 0; i < 69999; ++i) list += "r" + std::to_string(i) + "@remote.test;";
  list += "last@one.test";
  TSMTPConnection seen;
  ASSERT_TRUE(Deliver(list, "A: 1\r\n\r\nx\r\n.\r\n", [&](TSMTPConnection& c) {
    EXPECT_EQ(c.RecipientCount, 70000u);
    // Cut to 16 bits, index 65,536 would be 0 and give r0.
    EXPECT_EQ(delivery::RecipientAt(c, 65536), "<r65536@remote.test>");
    EXPECT_EQ(delivery::RecipientAt(c, 3), "<r3@remote.test>");  // backwards starts over
    // An index equal to the count is past the end and gives an empty string.
    EXPECT_EQ(delivery::RecipientAt(c, 70000), "");
  }));
  ASSERT_EQ(handedOff.size(), 1u);
  EXPECT_EQ(std::count(handedOff[0].begin(), handedOff[0].end(), ';'), 69999);
  EXPECT_EQ(handedOff[0].rfind("<r69998@remote.test>;"), handedOff[0].size() - 21);
  EXPECT_EQ(Stored("one.test/last", ".tmp"),
            std::vector<std::string>{"A: 1\r\nX-Envelope-To: <last@one.test>\r\n\r\nx\r\n.\r\n"});
}

// A 1 kB message size limit holds for every size the caller hands in,
// also those past 2 and 4 GiB that 32 bits wrap.
TEST_P(DeliveryTest, MessageSizeLimitHoldsPastThirtyTwoBits) {
  AddUser("one.test", "small", Layout::kPop3, {{27, "", 1}});  // 1 kB
  struct Case {
    int64_t size;
    bool stored;
  };
  // The limit is inclusive: 1,024 bytes fit and 1,025 do not. In 32 bits, 2^31 + 100 would turn
  // negative, 2^32 + 100 would become 100 and 2^33 would become 0, and each would slip under the
  // limit.
  const Case cases[] = {{1024, true},
                        {1025, false},
                        {(int64_t{1} << 31) + 100, false},
                        {(int64_t{1} << 32) + 100, false},
                        {(int64_t{1} << 33), false}};
  size_t expected = 0;
  for (const Case& k : cases) {
    // The delivery reports success even when the message is too large to store, so only the file
    // count shows the refusal. The size tested is the one set in the context, not the few bytes of
    // the message.
    ASSERT_TRUE(Deliver("small@one.test", "A: 1\r\n\r\n.\r\n",
                        [&](TSMTPConnection& c) { c.MessageSize = k.size; }));
    // Copies stay in the mailbox, so the count runs on: it becomes 1 with the first case and must
    // stay there.
    expected += k.stored;
    EXPECT_EQ(Stored("one.test/small", ".tmp").size(), expected) << k.size;
  }
}

// X-Envelope-To goes at the end of a 70,000-character header block, never
// inside it.
TEST_P(DeliveryTest, EnvelopeHeaderGoesAfterALongHeaderBlock) {
  AddUser("one.test", "env", Layout::kPop3, {{60, "", 1}});
  std::string head = "From: a@remote.test\r\n";
  // Each round adds 73 characters, a header line and its folded continuation, which makes 73,021
  // with the From line. An offset kept in 16 bits would point into the middle of the block.
  for (int i = 0; i < 1000; ++i) head += "X-L: " + std::string(33, 'l') + "\r\n\t" + std::string(30, 'f') + "\r\n";
  ASSERT_GT(head.size(), 70000u);
  ASSERT_TRUE(Deliver("env@one.test", head + "\r\nbody\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/env", ".tmp"),
            std::vector<std::string>{head + "X-Envelope-To: <env@one.test>\r\n\r\nbody\r\n.\r\n"});
}

TEST_P(DeliveryTest, FailedForwardOfForwardOnlyAccountIsAFailure) {
  AddUser("one.test", "fwd", Layout::kPop3, {{44, "", 1}, {45, "far@remote.test", 0}});
  // A forward-only account keeps no copy, so when the forward fails the message is stored nowhere
  // and the delivery must return false.
  delivery::Hooks().handOffRemote = nullptr;  // nothing can take remote mail
  EXPECT_FALSE(Deliver("fwd@one.test", "A: 1\r\n\r\n.\r\n"));
}

// ---- folders chosen by name stay inside the mailbox ----

TEST_P(DeliveryTest, FoldersOutsideTheMailboxGoToTheInbox) {
  // Detail delivery on (options item "1"), and folders that try to leave.
  AddUser("one.test", "joe", Layout::kImap, {{26, ";1", 0}});
  // Property 26 names the folder for incoming mail. A path with parent steps and one that starts
  // at the root are both refused, and the message goes to the inbox instead of being lost.
  AddUser("one.test", "up", Layout::kImap, {{26, "..\\..\\two.test\\x", 0}});
  AddUser("one.test", "abs", Layout::kImap, {{26, "\\tmp\\evil", 0}});
  AddUser("one.test", "ok", Layout::kImap, {{26, "Lists", 0}});
  // The quotes let the local part carry a ":" and a detail after it. For joe the detail picks the
  // folder, so "work" is created while the one with parent steps falls back to the inbox.
  ASSERT_TRUE(Deliver("\"joe:..\\..\\other\"@one.test;\"joe:work\"@one.test;up@one.test;abs@one.test;ok@one.test",
                      "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/joe/inbox", ".imap").size(), 1u);
  EXPECT_EQ(Stored("one.test/joe/work", ".imap").size(), 1u);
  EXPECT_EQ(Stored("one.test/up/inbox", ".imap").size(), 1u);
  EXPECT_EQ(Stored("one.test/abs/inbox", ".imap").size(), 1u);
  EXPECT_EQ(Stored("one.test/ok/Lists", ".imap").size(), 1u);
  // Looks at the whole mail tree, since a wrongly placed file would not show in the counts of the
  // expected folders.
  for (const std::string& f : AllMailFiles()) {
    EXPECT_EQ(f.rfind("one.test/", 0), 0u) << f;
    EXPECT_EQ(f.find("other"), std::string::npos) << f;
  }
  EXPECT_FALSE(fs::exists(dir.file("mail/two.test")));
  // Without quotes the detail is no detail: an unknown recipient.
  ASSERT_TRUE(Deliver("joe:..\\..\\other@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/joe/inbox", ".imap").size(), 1u);
}

TEST_P(DeliveryTest, RuleFolderOutsideTheMailboxGoesToTheInbox) {
  AddUser("one.test", "joe", Layout::kImap);
  std::string ruleFolder;
  // The rule hook reads ruleFolder by reference when it is called, so one hook serves both
  // deliveries below.
  delivery::Hooks().applyMailboxRules = [&](TSMTPConnection&, const platform::RecordView&,
                                            const std::string&) {
    delivery::DeliveryHooks::RuleFolder r;
    r.matched = true;
    r.folder = ruleFolder;
    return r;
  };
  // A rule gives a full path, and one inside the mailbox is used as it stands.
  ruleFolder = dir.winPath() + "mail\\one.test\\joe\\Rules\\";
  ASSERT_TRUE(Deliver("joe@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/joe/Rules", ".imap").size(), 1u);
  // The path begins with joe's own mailbox and still leaves it through "..", so comparing the
  // beginning alone is not enough to accept it.
  ruleFolder = dir.winPath() + "mail\\one.test\\joe\\..\\..\\two.test\\";
  ASSERT_TRUE(Deliver("joe@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/joe/inbox", ".imap").size(), 1u);
  EXPECT_FALSE(fs::exists(dir.file("mail/two.test")));
}

TEST_P(DeliveryTest, MailboxPathWithParentStepIsRefused) {
  // Property 37 is the path of the mailbox itself. With a parent step in it there is no inbox to
  // fall back to, so the delivery fails. Followed blindly, the path would end in "escape" beside
  // the mail folder, which is why that place is checked too.
  AddUser("one.test", "bad", Layout::kPop3, {{37, "one.test\\..\\..\\escape\\", 0}});
  TSMTPConnection probe;
  EXPECT_FALSE(Deliver("bad@one.test", "A: 1\r\n\r\n.\r\n", [](TSMTPConnection& c) {
    delivery::SetMessageAttribute(c, 0, 0, "success");
  }));
  EXPECT_TRUE(notices.empty());  // no success notice for a failure
  EXPECT_FALSE(fs::exists(dir.file("escape")));
  EXPECT_TRUE(AllMailFiles().empty());
}

// ---- nesting, cycles and duplicates ----

TEST_P(DeliveryTest, DepthLimitStoresNothingAndReportsIt) {
  AddUser("one.test", "joe", Layout::kPop3);
  platform::Record account(store::kUserRecordSize);
  // Loads the record first because the test calls DispatchToAccount directly, without the driver
  // that normally looks the account up.
  ASSERT_TRUE(store::FindAccount("joe@one.test", account, true));
  const std::string file = Spool("A: 1\r\n\r\n.\r\n");
  TSMTPConnection c;
  c.MessageFile = file;
  c.Depth = 32;
  EXPECT_FALSE(delivery::DispatchToAccount(c, account, "<joe@one.test>", -1));
  EXPECT_FALSE(delivery::HandleUnknownRecipient(c, "nobody", "one.test"));
  // A refused call leaves Depth as it found it, so the caller's count stays balanced.
  EXPECT_EQ(c.Depth, 32);
  EXPECT_TRUE(AllMailFiles().empty());
}

TEST_P(DeliveryTest, ForwardingCyclesEndWithoutMultiplying) {
  // Three accounts that forward to the other two: each chain stops at an
  // address it already expanded, so 1 + 2 + 2 copies, not 2^32.
  AddUser("one.test", "a", Layout::kPop3, {{45, "b@one.test;c@one.test", 0}});
  AddUser("one.test", "b", Layout::kPop3, {{45, "a@one.test;c@one.test", 0}});
  AddUser("one.test", "c", Layout::kPop3, {{45, "a@one.test;b@one.test", 0}});
  ASSERT_TRUE(Deliver("a@one.test", "A: 1\r\n\r\n.\r\n"));
  // a is stored once and forwards to b and c. The chain through b stores b and then c, the chain
  // through c stores c and then b, and both stop at addresses already on their own path.
  EXPECT_EQ(Stored("one.test/a", ".tmp").size(), 1u);
  EXPECT_EQ(Stored("one.test/b", ".tmp").size(), 2u);
  EXPECT_EQ(Stored("one.test/c", ".tmp").size(), 2u);

  // With setting 194 every address gets one copy.
  fs::remove_all(dir.file("mail/one.test"));
  store::SetConfigInt(194, 1);
  // The second spelling differs only in case and must count as the same address, so it adds no
  // copy.
  ASSERT_TRUE(Deliver("a@one.test;A@ONE.TEST", "A: 1\r\n\r\n.\r\n"));
  for (const char* who : {"a", "b", "c"})
    EXPECT_EQ(Stored(std::string("one.test/") + who, ".tmp").size(), 1u) << who;
}

TEST_P(DeliveryTest, DomainChainLoopEnds) {
  // one.test sends unknown recipients to x@two.test, two.test back to
  // y@one.test: the chain stops where it began.
  SaveDomain(0, [](platform::RecordView d) {
    // Property 640 set to 1 turns on the forwarding of unknown recipients, and 641 holds the
    // address they go to.
    d.SetU8(640, 1);
    d.SetText(641, 233, "x@two.test");
  });
  SaveDomain(1, [](platform::RecordView d) {
    d.SetU8(640, 1);
    d.SetText(641, 233, "y@one.test");
  });
  // Neither address has an account, so nothing is stored, and ending the loop counts as a success.
  EXPECT_TRUE(Deliver("y@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_TRUE(AllMailFiles().empty());
}

TEST(DeliveredSet, ExactAddressesNotSubstrings) {
  delivery::DeliveredSet set;
  // AddDeliveredAddress returns true when the address was already in the set. The first address
  // contains the second after a ";", so a search in one joined text would wrongly find it.
  EXPECT_FALSE(delivery::AddDeliveredAddress("<x;y@one.test>", &set));
  EXPECT_FALSE(delivery::AddDeliveredAddress("<y@one.test>", &set));  // not shadowed
  // Neither case nor the angle brackets matter in the comparison.
  EXPECT_TRUE(delivery::AddDeliveredAddress("Y@One.Test", &set));
  // Without a set there is nothing to compare with, so no address is a duplicate.
  EXPECT_FALSE(delivery::AddDeliveredAddress("<z@one.test>", nullptr));
  EXPECT_EQ(set.size(), 2u);
}

// ---- recipients without an account ----

TEST_P(DeliveryTest, UnknownRecipientsByDomainRules) {
  AddUser("one.test", "admin", Layout::kPop3);
  AddUser("one.test", "catch", Layout::kPop3);
  SaveDomain(0, [](platform::RecordView d) {
    // The names in property 128 go to the address in 384, matched without regard to case: "ABUSE"
    // reaches admin. Other unknown names go to the catch-all of setting 106, of which only the
    // part before the ";" is used.
    d.SetText(128, 255, "postmaster;abuse");
    d.SetText(384, 255, "admin@one.test");
  });
  store::SetConfigText(106, "catch@one.test;ignored");
  ASSERT_TRUE(Deliver("ABUSE@one.test;nobody@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(Stored("one.test/admin", ".tmp").size(), 1u);
  EXPECT_EQ(Stored("one.test/catch", ".tmp").size(), 1u);

  // A catch-all that cannot store is a failure.
  store::SetConfigText(106, "broken@one.test");
  AddUser("one.test", "broken", Layout::kPop3, {{37, "..\\x\\", 0}});
  EXPECT_FALSE(Deliver("nobody@one.test", "A: 1\r\n\r\n.\r\n"));

  // Mode 2: nothing delivered, and a list copy records the dead address.
  SaveDomain(0, [](platform::RecordView d) { d.SetU8(640, 2); });
  std::vector<std::string> dead;
  delivery::Hooks().recordDeadAddress = [&](const std::string& list, const std::string& a) {
    dead.push_back(list + " " + a);
  };
  EXPECT_TRUE(Deliver("gone@one.test", "A: 1\r\n\r\n.\r\n", [](TSMTPConnection& c) {
    c.FromList = true;
    c.ListFile = "members.dat";
  }));
  // The dead address is recorded without angle brackets, next to the name of the list file it came
  // from.
  EXPECT_EQ(dead, std::vector<std::string>{"members.dat gone@one.test"});
}

TEST_P(DeliveryTest, RelayedDomainHandsOffWithItsHost) {
  SaveDomain(1, [](platform::RecordView d) {
    d.SetU8(store::domoff::kDomainType, 3);
    // The spaces around the host must be trimmed before the hand-off, while the port stays part of
    // it.
    d.SetText(store::domoff::kTypeValue, 62, "  relay.example:2525  ");
  });
  ASSERT_TRUE(Deliver("joe@two.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(handedOff, std::vector<std::string>{"<joe@two.test>;"});
  EXPECT_EQ(relayHosts, std::vector<std::string>{"relay.example:2525"});
}

// ---- the driver ----

TEST_P(DeliveryTest, RemoteListCarriesNotifyValues) {
  ASSERT_TRUE(Deliver("a@remote.test;b@remote.test", "A: 1\r\n\r\n.\r\n", [](TSMTPConnection& c) {
    // The attribute belongs to recipient index 1, so only b carries NOTIFY, with the values in
    // upper case.
    delivery::SetMessageAttribute(c, 1, 0, "success,failure");
  }));
  EXPECT_EQ(handedOff, std::vector<std::string>{"<a@remote.test>;<b@remote.test> NOTIFY=SUCCESS,FAILURE;"});
}

TEST_P(DeliveryTest, ExternalBypassWithoutListSendsLocalMailOut) {
  AddUser("one.test", "joe", Layout::kPop3);
  store::SetConfigInt(198, 1);
  ASSERT_TRUE(Deliver("joe@one.test", "A: 1\r\n\r\n.\r\n"));
  // joe has an account here, yet with setting 198 on and no list of addresses the message is
  // handed off as if it were remote.
  EXPECT_EQ(handedOff, std::vector<std::string>{"<joe@one.test>;"});
  EXPECT_TRUE(AllMailFiles().empty());
}

TEST_P(DeliveryTest, ContextNotReadyIsOnlyCleared) {
  AddUser("one.test", "joe", Layout::kPop3);
  TSMTPConnection c;
  c.MessageFile = Spool("A: 1\r\n\r\n.\r\n");
  c.Recipients = "<joe@one.test>;";
  c.RecipientCount = 1;
  // With false as second argument the call succeeds without delivering, and still empties the
  // recipients and the file name, so the context can take the next message.
  EXPECT_TRUE(delivery::DeliverMessage(c, false));
  EXPECT_EQ(c.Recipients, "");
  EXPECT_EQ(c.MessageFile, "");
  EXPECT_TRUE(AllMailFiles().empty());
}

TEST_P(DeliveryTest, OneFailingRecipientDoesNotStopTheOthers) {
  AddAccountOfType("one.test", "list", store::kMailingList);
  AddAccountOfType("one.test", "odd", 8);
  AddAccountOfType("one.test", "exe", store::kExecutableAccount);
  AddUser("one.test", "joe", Layout::kPop3);
  int listCalls = 0;
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit the hook.
  delivery::Hooks().mailingList = [&](TSMTPConnection&, const platform::RecordView&,
                                      const std::string&) -> bool {
    ++listCalls;
    throw std::runtime_error("list file unreadable");
  };
  EXPECT_FALSE(Deliver("list@one.test;odd@one.test;exe@one.test;joe@one.test;far@remote.test",
                       "A: 1\r\n\r\n.\r\n", [](TSMTPConnection& c) {
                         // The first four recipients ask for a success notice, so the single
                         // notice for joe shows that the three failures produced none.
                         for (size_t i = 0; i < 4; ++i) delivery::SetMessageAttribute(c, i, 0, "SUCCESS");
                       }));
  // An exception from the hook becomes the failure of that one recipient; the list is not tried
  // again and the recipients after it are still served.
  EXPECT_EQ(listCalls, 1);
  EXPECT_EQ(Stored("one.test/joe", ".tmp").size(), 1u);
  EXPECT_EQ(handedOff, std::vector<std::string>{"<far@remote.test>;"});
  EXPECT_EQ(notices, std::vector<std::string>{"ok <joe@one.test>"});

  // Types 6 and 7 are mailing lists too.
  AddAccountOfType("one.test", "ls", store::kListServer);
  delivery::Hooks().mailingList = [&](TSMTPConnection&, const platform::RecordView&,
                                      const std::string&) { return ++listCalls > 0; };
  EXPECT_TRUE(Deliver("ls@one.test", "A: 1\r\n\r\n.\r\n"));
  EXPECT_EQ(listCalls, 2);
}

TEST_P(DeliveryTest, RewrittenFileNeverReplacesTheFileOfEntry) {
  AddAccountOfType("one.test", "list", store::kMailingList);
  const std::string entry = Spool("A: 1\r\n\r\n.\r\n");
  std::string rewritten;
  bool removeEntry = false;
  delivery::Hooks().mailingList = [&](TSMTPConnection& c, const platform::RecordView&,
                                      const std::string&) {
    rewritten = delivery::NewTempFile();
    platform::WriteFileAtomic(rewritten, "rewritten");
    // Must come before the assignment below, while the context still names the entry file.
    if (removeEntry) platform::DeleteFile(c.MessageFile);
    c.MessageFile = rewritten;
    return true;
  };
  TSMTPConnection c;
  c.MessageFile = entry;
  ASSERT_TRUE(delivery::DeliverMessageToRecipients(c, "list@one.test", false));
  // The entry file still exists, so it keeps its content, and the rewritten temporary file is
  // deleted at the end.
  EXPECT_EQ(dir.read("spool/msg.tmp"), "A: 1\r\n\r\n.\r\n");
  EXPECT_FALSE(platform::PathExists(rewritten));

  removeEntry = true;
  TSMTPConnection d;
  d.MessageFile = entry;
  ASSERT_TRUE(delivery::DeliverMessageToRecipients(d, "list@one.test", false));
  // With the entry file gone, the rewritten content takes its place under the old name, so the
  // caller still finds a message there.
  EXPECT_EQ(dir.read("spool/msg.tmp"), "rewritten");
}

TEST_P(DeliveryTest, AddressListExpandsEachItemAlone) {
  AddUser("one.test", "joe", Layout::kPop3);
  AddUser("one.test", "eve", Layout::kPop3);
  delivery::Hooks().expandVariables = [](TSMTPConnection& c, const std::string& text) {
    std::string s = text;
    const size_t p = s.find("%%Sender%%");
    // "%%Sender%%" is 10 characters long, two percent signs on each side of a six-letter name.
    if (p != std::string::npos) s.replace(p, 10, c.Sender);
    return s;
  };
  TSMTPConnection c;
  c.MessageFile = Spool("A: 1\r\n\r\n.\r\n");
  c.Sender = "joe@one.test";
  EXPECT_TRUE(delivery::DeliverToAddressList(c, "%%Sender%%"));
  EXPECT_EQ(Stored("one.test/joe", ".tmp").size(), 1u);
  // A value holding ";" adds no recipient.
  c.Sender = "x@remote.test;eve@one.test";
  // The list is split at ";" before the variables are expanded, so the first item becomes a single
  // bad address and makes the result false. joe, the second item, still gets his copy, and neither
  // half of the value receives one.
  EXPECT_FALSE(delivery::DeliverToAddressList(c, "%%Sender%%;joe@one.test"));
  EXPECT_FALSE(fs::exists(dir.file("mail/one.test/eve")));
  EXPECT_EQ(Stored("one.test/joe", ".tmp").size(), 2u);
  EXPECT_TRUE(handedOff.empty());
}

TEST_P(DeliveryTest, EightThreadsToOneMailbox) {
  AddUser("one.test", "pop", Layout::kPop3);
  AddUser("one.test", "imap", Layout::kImap);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // One counter per thread, so the threads need no lock for them, and the checks run after the
  // join.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "m" + std::to_string(t) + "-" + std::to_string(i) + ".tmp";
        // Each thread writes its own letter, and the filler grows from 3,000 to 5,328 characters,
        // so a mixed or cut file would match no expected text.
        const std::string body = "Subject: " + name + "\r\n\r\n" + std::string(3000 + i * 97, 'a' + t) + "\r\n.\r\n";
        dir.write("spool/" + name, body);
        TSMTPConnection c;
        c.MessageFile = dir.winPath() + "spool\\" + name;
        c.Sender = "<s@remote.test>";
        if (!delivery::DeliverMessageToRecipients(c, "pop@one.test;imap@one.test", true)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "m" + std::to_string(t) + "-" + std::to_string(i) + ".tmp";
      expected.insert("Subject: " + name + "\r\n\r\n" + std::string(3000 + i * 97, 'a' + t) + "\r\n.\r\n");
    }
  const auto pop = Stored("one.test/pop", ".tmp");
  EXPECT_EQ(std::set<std::string>(pop.begin(), pop.end()), expected);
  // The set comparison ignores order but also hides duplicates, so the count is checked as well: 8
  // times 25 makes 200.
  EXPECT_EQ(pop.size(), expected.size());
  const auto imap = Stored("one.test/imap/inbox", ".imap");
  EXPECT_EQ(imap.size(), expected.size());
  std::set<std::string> plain;
  // No filler line begins with a dot, so the plain form differs only by the five bytes of the
  // terminator.
  for (const std::string& s : expected) plain.insert(s.substr(0, s.size() - 5));
  EXPECT_EQ(std::set<std::string>(imap.begin(), imap.end()), plain);
  // 200 files in each mailbox and the one flags file make 401; a leftover temporary name would
  // raise the count.
  EXPECT_EQ(AllMailFiles().size(), 2 * expected.size() + 1);  // + flagsext.dat
}

}  // namespace
