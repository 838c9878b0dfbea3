// Message rules: the line grammar, every action digit in message, domain
// and account scope, parameters, bypass lists of each level, compound
// lines, and rules.dat through the mailbox store's seam.
#include "delivery/rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "antispam/scanwords.h"
#include "core/fileops.h"
#include "core/mime.h"
#include "core/strings.h"
#include "fixture.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/imapfolders.h"
#include "store/setting_numbers.h"

namespace {

using delivery::RuleScope;
using delivery::TSMTPConnection;
using deliverytest::Layout;
namespace fs = std::filesystem;

class PeerSocket : public delivery::Socket {
 public:
  explicit PeerSocket(std::string ip) : ip_(std::move(ip)) {}
  std::string RemoteAddress() override { return ip_; }
  std::string LocalAddress() override { return "192.0.2.1"; }

 private:
  std::string ip_;
};

// The wording is tied to the tables below: "offer" stands in the text part, setup.exe is the one
// attachment name, and the text part has a single line, which OneScanPassPerFile counts on. The
// closing dot line belongs to the spooled bytes and is compared with them, so a change here can
// shift results in several tests.
const std::string kMessage =
    "From: Sender <sender@remote.test>\r\n"
    "To: a@one.test\r\n"
    "Subject: Hello world\r\n"
    "X-Mailer: BulkSender 2.0\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "A special offer for you\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream; name=\"setup.exe\"\r\n"
    "Content-Disposition: attachment; filename=\"setup.exe\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "b2ZmZXIgaW5zaWRl\r\n"
    "--b1--\r\n"
    ".\r\n";

const std::string kPlain =
    "From: sender@remote.test\r\n"
    "Subject: Plain\r\n"
    "\r\n"
    "Nothing to see\r\n"
    ".\r\n";

class RulesTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  // Each setup step that can fail fatally is wrapped, so a broken installation ends the test here
  // instead of producing misleading rule results later.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireContentFilterHooks();
    // With 1 the global and domain files take part. AccountRuleFiles sets it to 0 to show that
    // account files run without it.
    store::SetConfigInt(store::setting::kRulesDeliveryOption, 1);
    // Rule accounts: a and b of one.test and c of two.test have rules
    // (anti-spam index 1..3); d of one.test has none.
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "a", Layout::kPop3, {{1, "", 1}}));
    // Index 2 ties b to the shared file config/antispam/00002.dat, which AccountRuleFiles writes.
    // Changing this number breaks that test.
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "b", Layout::kPop3, {{1, "", 2}}));
    ASSERT_NO_FATAL_FAILURE(AddUser("two.test", "c", Layout::kPop3, {{1, "", 3}}));
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "d", Layout::kPop3));
    auto& h = delivery::Hooks();
    // Records the copy instead of queueing it. The file is read during the call because a text
    // made from an M parameter is gone from the temp folder once the rules have run.
    h.handOffRemote = [this](TSMTPConnection& c, const std::string& list) {
      handedOff.push_back(list);
      copies.push_back(core::LoadFileToString(c.MessageFile));
      copyFiles.push_back(c.MessageFile);
      return true;
    };
    h.storeAsInstantMessage = [this](TSMTPConnection& c, const std::string& target,
                                     const std::string& from, bool deleteFile) {
      instant.push_back(target + "|" + from + "|" + (deleteFile ? "delete" : "keep") + "|" +
                        core::GetFileHeader(c.MessageFile, "Subject: "));
      return true;
    };
    // %%Subject%% is enough of the template engine here.
    h.expandVariables = [](TSMTPConnection& c, const std::string& text) {
      std::string out = text;
      core::ReplaceSubstring(out, "%%Subject%%", core::GetFileHeader(c.MessageFile, "Subject: "),
                             false, true);
      return out;
    };
  }
  void TearDown() override { TearDownInstallation(); }

  // Builds a fresh context, so no recipient flag or spam mark carries over from an earlier run.
  // The recipients are bracketed addresses joined by semicolons. The bytes go to spool/msg.tmp,
  // which ParametersCopyAndText reads back.
  TSMTPConnection Ctx(const std::string& recipients, const std::string& bytes = kMessage) {
    TSMTPConnection c;
    c.MessageFile = Spool(bytes);
    c.MessageSize = static_cast<int32_t>(bytes.size());
    c.Sender = "<Sender@Remote.test>";
    delivery::SetContextRecipients(c, recipients);
    return c;
  }
  // Replaces the whole file. Tests call this repeatedly within one installation and expect the
  // next ApplyMessageRules to go by the new text.
  void Global(const std::string& text) { dir.write("config/filter.dat", text); }
  void DomainRules(const std::string& domain, const std::string& text) {
    dir.write("config/" + domain + "/filter.dat", text);
  }
  // Writes the mailbox's own rule file. It counts just for an account with an anti-spam index
  // other than 0, and it takes the place of the shared antispam file.
  void AccountRules(const std::string& domain, const std::string& alias, const std::string& text) {
    dir.write("mail/" + domain + "/" + alias + "/filter.dat", text);
  }
  // Lists the flags in recipient order. In the tables 1 follows from actions 0 and 2, 2 from
  // action 3, 3 from action 1, and 0 means no mark. For a, c and b, {1, 0, 1} says that both
  // one.test recipients are dropped and c still gets the message.
  static std::vector<int> Flags(const TSMTPConnection& c) {
    std::vector<int> out;
    for (uint32_t i = 0; i < c.RecipientCount; ++i) out.push_back(delivery::GetMessageFlag(c, i));
    return out;
  }

  std::vector<std::string> copies;
  std::vector<std::string> copyFiles;
  std::vector<std::string> instant;
};

// ParseRuleAction answers 0 for a line that just sets the current action, 1 for a plain line and 2
// for a condition line. A condition needs its comparison character within the first four
// characters: "abc~e" gives 2, "abcd~e" gives 1.
TEST_F(RulesTest, ActionPrefix) {
  struct Case {
    const char* line;
    int current;
    int result;
    // The action for this line alone. "2:S=a@b" under current action 0 gives 2 here and leaves the
    // current action at 0, whereas a bare "3" changes both.
    int lineAction;
    int currentAfter;
    // What is left for the condition parser once digit, parameters and separator are removed. For
    // "1(C,S):B~x" that is "B~x", with "C,S" handed out separately and its inner spacing
    // untouched.
    const char* rest;
    const char* parameters;
  } cases[] = {
      {"3", 0, 0, 3, 3, "3", ""},
      {"4", 1, 0, 4, 4, "4", ""},
      {"5", 2, 1, 2, 2, "5", ""},  // not an action digit: a plain line
      {"2:S=a@b", 0, 2, 2, 0, "S=a@b", ""},
      {"1: remote.test", 3, 1, 1, 3, "remote.test", ""},
      {"remote.test", 3, 1, 3, 3, "remote.test", ""},
      {"1(C,S):B~x", 0, 2, 1, 0, "B~x", "C,S"},
      {"0( F:a@b ; c@d ) remote.test", 0, 1, 0, 0, "remote.test", " F:a@b ; c@d "},
      {"0(C:x", 0, 1, 0, 0, "(C:x", ""},  // no ")": only the digit goes
      {"9:x", 0, 1, 0, 0, "9:x", ""},
      {"Subject: x", 0, 1, 0, 0, "Subject: x", ""},  // no condition character in 1-4
      {"abcd~e", 0, 1, 0, 0, "abcd~e", ""},
      {"abc~e", 0, 2, 0, 0, "abc~e", ""},
      {"!B~x", 0, 2, 0, 0, "!B~x", ""},
      {"$x", 0, 2, 0, 0, "$x", ""},
  };
  for (const Case& k : cases) {
    // The junk text proves that the parser clears the parameters even when the line has none. The
    // -1 below does the same for the line's action.
    std::string line = k.line, parameters = "junk";
    int lineAction = -1, current = k.current;
    EXPECT_EQ(delivery::ParseRuleAction(line, lineAction, current, parameters), k.result) << k.line;
    // After answer 0 nothing remains to be evaluated, so the remaining text is left unchecked for
    // the bare digit rows.
    if (k.result != 0) {
      EXPECT_EQ(line, k.rest) << k.line;
    }
    EXPECT_EQ(lineAction, k.lineAction) << k.line;
    EXPECT_EQ(current, k.currentAfter) << k.line;
    EXPECT_EQ(parameters, k.parameters) << k.line;
  }
}

// The prefix is read as modifiers, field letter and comparison. "$#%B~ x " gives options 7, field
// 6, comparison 8 and the trimmed value "x". Without a field letter the field is 11, and without a
// comparison character it is 8.
TEST_F(RulesTest, ConditionPrefix) {
  struct Case {
    const char* line;
    // Negation has no uniform offset: 0, 8, 10 and 12 become 1, 9, 11 and 13, but the starts-with
    // and ends-with codes 2 and 3 become 6 and 7. Code that toggles the lowest bit would break
    // those two.
    int field, comparison;
    bool negated;
    int options;
    const char* value;
  } cases[] = {
      {"Subject: x", 11, 8, false, 0, "Subject: x"},  // no prefix character: nothing removed
      {"~offer", 11, 8, false, 0, "offer"},
      {"B~offer", 6, 8, false, 0, "offer"},
      {"!B~offer", 6, 9, true, 0, "offer"},
      {"H=Subject: Hi", 11, 0, false, 0, "Subject: Hi"},
      {"!H=Subject: Hi", 11, 1, true, 0, "Subject: Hi"},
      {"S{abc", 10, 2, false, 0, "abc"},
      {"!S{abc", 10, 6, true, 0, "abc"},
      {"S}abc", 10, 3, false, 0, "abc"},
      {"!S}abc", 10, 7, true, 0, "abc"},
      {"H^a.+b", 11, 10, false, 0, "a.+b"},
      {"!H^a.+b", 11, 11, true, 0, "a.+b"},
      {"S&[Friends]", 10, 12, false, 0, "[Friends]"},
      {"!S&[Friends]", 10, 13, true, 0, "[Friends]"},
      {"$#%B~ x ", 6, 8, false, 7, "x"},
      {"BS~x", 10, 8, false, 0, "x"},   // a later letter overrides
      {"xyB~x", 6, 8, false, 0, "x"},   // other characters are passed over
      {"Y~X-Mailer", 12, 8, false, 0, "X-Mailer"},
      {"R~two.test", 9, 8, false, 0, "two.test"},
      {"I=192.0.2.7", 15, 0, false, 0, "192.0.2.7"},
      {"P}.example", 19, 3, false, 0, ".example"},
      {"T=", 23, 0, false, 0, ""},
      {"M=", 20, 0, false, 0, ""},
      {"*=", 25, 0, false, 0, ""},
      {"L=100", 26, 0, false, 0, "100"},
      {"G=100", 27, 0, false, 0, "100"},
      {"A~.exe;.scr", 8, 8, false, 0, ".exe;.scr"},
      {"bB~x", 6, 8, false, 0, "x"},       // lower-case letters are no fields
      {"abcdef~x", 11, 8, false, 0, "abcdef~x"},  // comparison after position 5
      {"!$Hello", 11, 9, true, 1, "Hello"},      // only the modifiers are a prefix
      {"Hello", 11, 8, false, 0, "Hello"},
  };
  for (const Case& k : cases) {
    // The parser strips the prefix in place, so it works on a copy and the table's text stays
    // available for the failure message.
    std::string line = k.line;
    // No row expects field 0, so a field the parser failed to set would show up. Comparison 0 is a
    // real result, the one for "=".
    uint8_t field = 0, comparison = 0, options = 0;
    bool negated = false;
    // The parser succeeds even without a prefix. A line like "Hello" becomes a contains test on
    // field 11.
    EXPECT_TRUE(delivery::ParseRuleCondition(line, field, comparison, negated, options));
    EXPECT_EQ(field, k.field) << k.line;
    EXPECT_EQ(comparison, k.comparison) << k.line;
    EXPECT_EQ(negated, k.negated) << k.line;
    EXPECT_EQ(options, k.options) << k.line;
    EXPECT_EQ(line, k.value) << k.line;
  }
  for (int field = 0; field < 30; ++field) {
    // These are the codes the letters B, A, H and Y give in the table above, the conditions on
    // body, attachment names and headers. With the second argument false, no field asks for the
    // message.
    const bool reads = field == 6 || field == 8 || field == 11 || field == 12;
    EXPECT_EQ(delivery::RuleConditionNeedsMessage(field, true), reads) << field;
    EXPECT_FALSE(delivery::RuleConditionNeedsMessage(field, false)) << field;
  }
}

// Text comparisons ignore case unless "$" is given, and a semicolon separates alternatives.
// "H~Subject: nope;wor" holds because the header name applies to each alternative and "wor" occurs
// in "Hello world".
TEST_F(RulesTest, ConditionsOnTheMessage) {
  struct Case {
    const char* condition;
    bool holds;
  } cases[] = {
      {"H=Subject: Hello world", true},
      {"H=Subject: hello WORLD", true},
      {"$H=Subject: hello world", false},
      {"!H=Subject: Hello world", false},
      {"H{Subject: hello", true},
      {"H}Subject: world", true},
      {"!H}Subject: world", false},
      {"H~Subject: nope;wor", true},
      {"H^Subject: ^hel+o\\s", true},
      {"Subject: world", true},  // no prefix character: H~ with the whole text
      {"~Subject: world", true},
      {"B~offer", true},
      {"!B~offer", false},
      {"B~inside", false},       // the attachment's text is no body text
      {"%B~off", false},         // whole words only
      {"B~off", true},
      {"A~.exe;.scr", true},
      {"A}.scr", false},
      {"Y~x-mailer: bulksender", true},
      {"S=<sender@remote.test>", true},
      {"S=sender@remote.test", false},  // the envelope sender keeps its brackets
      {"S{<sender@", true},
      {"R~two.test", true},
      {"R=<a@one.test>;<c@two.test>", true},
      {"I=192.0.2.7", true},
      {"!I=192.0.2.7", false},
      {"T=", false},
      {"!T=", true},
      {"M=", true},
      {"!M=", false},
      {"*=", true},
      {"!*=", true},  // negation has no effect on "*"
  };
  for (const Case& k : cases) {
    TSMTPConnection c = Ctx("<a@one.test>;<c@two.test>;");
    // The address counts for "I=" through this pair of fields, with no session socket present.
    // Plain lines behave differently, as PlainLines shows.
    c.HasRemoteIP = true;
    c.RemoteIP = "192.0.2.7";
    c.IsSpam = true;
    // The scan record is prepared from the file holding the condition.
    dir.write("config/cond.dat", std::string(k.condition) + "\r\n");
    // A new scan record for each condition, because the rule file is rewritten in each round and
    // results prepared from the previous text must not answer the next condition.
    delivery::RuleFileScan scan;
    scan.ruleFile = dir.winPath() + "config\\cond.dat";
    // The condition is passed as text although it also stands in the file. Both must agree, since
    // body and attachment answers come from the scan of that file.
    EXPECT_EQ(delivery::EvaluateRuleCondition(c, k.condition, scan), k.holds) << k.condition;
  }
}

// Both comparisons include the limit itself: at size 1000000, G=1000000 and L=1000000 both hold,
// and their negations both fail.
TEST_F(RulesTest, SizeConditionsAtTheLimit) {
  TSMTPConnection c = Ctx("<a@one.test>;");
  // Overrides the size Ctx took from the spooled bytes. The conditions go by this field, so no
  // message of a million bytes has to be written.
  c.MessageSize = 1000000;
  // No rule file is named, as size conditions do not depend on the message text. One record can
  // therefore serve all rows.
  delivery::RuleFileScan scan;
  struct Case {
    const char* condition;
    bool holds;
  } cases[] = {
      {"G=1000000", true},  {"!G=1000000", false}, {"G=1000001", false}, {"G=999999", true},
      {"L=1000000", true},  {"!L=1000000", false}, {"L=999999", false},  {"L=1000001", true},
  };
  for (const Case& k : cases)
    EXPECT_EQ(delivery::EvaluateRuleCondition(c, k.condition, scan), k.holds) << k.condition;
}

TEST_F(RulesTest, PlainLines) {
  struct Case {
    const char* line;
    bool matched;
  } cases[] = {
      {"remote.test", true},
      {"@remote.test", true},
      {"Remote.TEST", true},
      {"<sender@remote.test>", true},
      {"s*r@remote.*", true},
      {"*@remote.test", true},
      {"x*@remote.test", false},
      {"other.test", false},
      {"remote.*", true},
      {"192.0.2.*", true},
      {"198.51.100.*", false},
      {"0:", false},  // an empty line names nobody
  };
  for (const Case& k : cases) {
    Global(std::string("0:") + k.line + "\r\n");
    TSMTPConnection c = Ctx("<a@one.test>;");
    // The socket supplies the client address that the 192.0.2.* and 198.51.100.* rows are tested
    // against.
    c.SessionSocket = std::make_shared<PeerSocket>("192.0.2.9");
    bool deleted = false;
    // Each line carries action 0 and there is one recipient, so a match shows as a refusal, that
    // is, a false result.
    EXPECT_EQ(delivery::ApplyMessageRules(c, deleted), !k.matched) << k.line;
    EXPECT_FALSE(deleted);
  }
  // The stored remote address is no client address for plain lines.
  Global("0:192.0.2.*\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;");
  c.HasRemoteIP = true;
  c.RemoteIP = "192.0.2.9";
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
}

// Every action digit in each scope. Recipients a, b (one.test) and c
// (two.test); the matching line is a plain line naming the sender's domain.
TEST_F(RulesTest, ActionDigitsInEachScope) {
  // Action 0 refuses the message when the rule covers its sole recipient, but with other
  // recipients present it flags those covered and accepts the rest. That is why the same domain
  // rule gives false with {0} for a alone and true with {1, 0, 1} for a, c and b.
  struct Case {
    RuleScope scope;
    int digit;
    const char* recipients;
    bool result;
    // Set by a global action 2 at once. For domain and account files it takes flag 1 on all
    // recipients: {1, 1} deletes, {1, 0, 1} does not.
    bool deleted;
    bool spam;
    // A global action 1 sets this and clears the spam mark. When domain rules give every recipient
    // flag 3 it is set too, but the spam mark stays as it was.
    bool whitelisted;
    std::vector<int> flags;
  } cases[] = {
      {RuleScope::kMessage, 0, "<a@one.test>;<c@two.test>;", false, false, true, false, {0, 0}},
      {RuleScope::kMessage, 1, "<a@one.test>;<c@two.test>;", true, false, false, true, {0, 0}},
      {RuleScope::kMessage, 2, "<a@one.test>;<c@two.test>;", true, true, true, false, {0, 0}},
      {RuleScope::kMessage, 3, "<a@one.test>;<c@two.test>;", true, false, true, false, {0, 0}},
      {RuleScope::kMessage, 4, "<a@one.test>;<c@two.test>;", true, false, true, false, {0, 0}},
      // domain scope: every recipient of one.test
      {RuleScope::kDomain, 0, "<a@one.test>;<c@two.test>;<b@one.test>;", true, false, true, false, {1, 0, 1}},
      {RuleScope::kDomain, 0, "<a@one.test>;", false, false, true, false, {0}},
      {RuleScope::kDomain, 1, "<a@one.test>;<c@two.test>;<b@one.test>;", true, false, true, false, {3, 0, 3}},
      {RuleScope::kDomain, 2, "<a@one.test>;<c@two.test>;<b@one.test>;", true, false, true, false, {1, 0, 1}},
      {RuleScope::kDomain, 3, "<a@one.test>;<c@two.test>;<b@one.test>;", true, false, true, false, {2, 0, 2}},
      {RuleScope::kDomain, 4, "<a@one.test>;<c@two.test>;<b@one.test>;", true, false, true, false, {0, 0, 0}},
      // unanimous: all recipients agree
      {RuleScope::kDomain, 2, "<a@one.test>;<b@one.test>;", true, true, true, false, {1, 1}},
      {RuleScope::kDomain, 3, "<a@one.test>;<b@one.test>;", true, false, true, false, {2, 2}},
      {RuleScope::kDomain, 1, "<a@one.test>;<b@one.test>;", true, false, true, true, {3, 3}},
      // account scope: only recipient a
      {RuleScope::kAccount, 0, "<a@one.test>;<b@one.test>;", true, false, true, false, {1, 0}},
      {RuleScope::kAccount, 0, "<a@one.test>;", false, false, true, false, {0}},
      {RuleScope::kAccount, 1, "<a@one.test>;<b@one.test>;", true, false, true, false, {3, 0}},
      {RuleScope::kAccount, 2, "<a@one.test>;<b@one.test>;", true, false, true, false, {1, 0}},
      {RuleScope::kAccount, 3, "<a@one.test>;<b@one.test>;", true, false, true, false, {2, 0}},
      {RuleScope::kAccount, 4, "<a@one.test>;<b@one.test>;", true, false, true, false, {0, 0}},
      {RuleScope::kAccount, 2, "<a@one.test>;", true, true, true, false, {1}},
  };
  for (const Case& k : cases) {
    // Removes the rule files of all three scopes, so that the one written below is the only one at
    // work. Removing a file that does not exist is no error.
    fs::remove(dir.file("config/filter.dat"));
    fs::remove(dir.file("config/one.test/filter.dat"));
    fs::remove(dir.file("mail/one.test/a/filter.dat"));
    const std::string line = std::to_string(k.digit) + ":remote.test\r\n";
    if (k.scope == RuleScope::kMessage) Global(line);
    else if (k.scope == RuleScope::kDomain) DomainRules("one.test", line);
    else AccountRules("one.test", "a", line);
    TSMTPConnection c = Ctx(k.recipients);
    c.IsSpam = true;  // action 1 clears it
    bool deleted = false;
    const std::string what = std::to_string(static_cast<int>(k.scope)) + "/" +
                             std::to_string(k.digit) + " " + k.recipients;
    EXPECT_EQ(delivery::ApplyMessageRules(c, deleted), k.result) << what;
    EXPECT_EQ(deleted, k.deleted) << what;
    EXPECT_EQ(c.IsSpam, k.spam) << what;
    EXPECT_EQ(c.SpamWhitelisted, k.whitelisted) << what;
    EXPECT_EQ(Flags(c), k.flags) << what;
    // The spam mark was set beforehand and actions 3 and 4 share the same row values, so these two
    // fields are what shows that action 3 really ran.
    if (k.scope == RuleScope::kMessage && k.digit == 3) {
      EXPECT_EQ(c.SpamReasons & 0x80, 0x80);
      EXPECT_EQ(c.SpamAction, 1);
    }
  }
}

TEST_F(RulesTest, FlagsOfALaterFileReplaceEarlierOnes) {
  // The domain file marks a and b as spam; b's own file clears its flag.
  DomainRules("one.test", "3:remote.test\r\n");
  // Action 4 is not a no-op on flags: it sets b's flag from 2 back to 0. This works because
  // account files run after the domain file.
  AccountRules("one.test", "b", "4:remote.test\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;<b@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_EQ(Flags(c), (std::vector<int>{2, 0}));
  // The recipients disagree, so a's mark stays a matter of that recipient and the message as a
  // whole is not marked as spam.
  EXPECT_FALSE(c.IsSpam);
}

// The first run flags a alone, and b must still get the message, so it is kept. Once b's file
// holds the same rule the flags are {1, 1}, nobody is left to deliver to, and the message is
// deleted.
TEST_F(RulesTest, AttachmentRuleInBothAccountsDeletesTheMessage) {
  AccountRules("one.test", "a", "0:A~.exe;.scr\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;<b@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_EQ(Flags(c), (std::vector<int>{1, 0}));
  EXPECT_FALSE(deleted);
  AccountRules("one.test", "b", "0:A~.exe;.scr\r\n");
  // The second run needs a new context; the old one still carries the flag set for a.
  c = Ctx("<a@one.test>;<b@one.test>;");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_EQ(Flags(c), (std::vector<int>{1, 1}));
  EXPECT_TRUE(deleted);
}

// Walks through which rule file counts for an account. The steps build on one another: files
// written earlier stay in place unless they are removed, so their order matters.
TEST_F(RulesTest, AccountRuleFiles) {
  // Anti-spam index 0: no rules, even with a filter.dat in the mailbox.
  AccountRules("one.test", "d", "0:remote.test\r\n");
  TSMTPConnection c = Ctx("<d@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  // Without a mailbox file the shared antispam\NNNNN.dat counts.
  dir.write("config/antispam/00002.dat", "0:remote.test\r\n");
  c = Ctx("<b@one.test>;");
  // Account b has index 2, so it gets 00002.dat. With b as the only recipient, action 0 refuses
  // the message.
  EXPECT_FALSE(delivery::ApplyMessageRules(c, deleted));
  AccountRules("one.test", "b", "4:remote.test\r\n");
  c = Ctx("<b@one.test>;");
  // The shared file would still refuse, so this pass shows that the mailbox file replaces it
  // rather than being read in addition.
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  // Non-local recipients are passed over; action 0 of a domain file with
  // two recipients handles only its own.
  DomainRules("one.test", "0:remote.test\r\n");
  c = Ctx("<x@far.test>;<a@one.test>;");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_EQ(Flags(c), (std::vector<int>{0, 1}));
  fs::remove(dir.file("config/one.test/filter.dat"));
  // Setting 142 off: no global or domain files, account files still run.
  store::SetConfigInt(store::setting::kRulesDeliveryOption, 0);
  Global("0:remote.test\r\n");
  c = Ctx("<a@one.test>;");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  AccountRules("one.test", "a", "0:remote.test\r\n");
  EXPECT_FALSE(delivery::ApplyMessageRules(c, deleted));
}

// A bare digit sets the action for the lines after it, and a matching line ends the file unless it
// carries C or S. In the first row "3" is remembered, other.test misses, and remote.test matches
// with action 3, so the message is accepted and marked.
TEST_F(RulesTest, CurrentActionAndStopping) {
  struct Case {
    const char* file;
    // R replaces the result that belongs to the action: 0(R:1) accepts and 1(R:0) refuses. Its
    // number is trimmed, so " 1 " counts as 1, while "x1" counts as 0. Unknown items such as X:9
    // and Q change nothing.
    bool result;
    bool spam;
    bool deleted;
  } cases[] = {
      {"3\r\nother.test\r\nremote.test\r\n", true, true, false},
      {"3\r\nother.test\r\n0\r\nremote.test\r\n", false, false, false},
      {"# comment only\r\n\r\n", true, false, false},
      {"remote.test # the default action is 0\r\n", false, false, false},
      // the first match ends the file
      {"3:remote.test\r\n2:remote.test\r\n", true, true, false},
      // C goes on
      {"3(C):remote.test\r\n2:remote.test\r\n", true, true, true},
      // S: pass and go on, further items of the line are not read
      {"0(S,R:0):remote.test\r\n", true, false, false},
      {"0(C,R:0):remote.test\r\n", false, false, false},
      {"0(R:1):remote.test\r\n", true, false, false},
      {"1(R:0):remote.test\r\n", false, false, false},
      {"1(R:x1):remote.test\r\n", false, false, false},
      {"1(R: 1 ):remote.test\r\n", true, false, false},
      {"0(X:9,Q):remote.test\r\n", false, false, false},
  };
  for (const Case& k : cases) {
    Global(k.file);
    TSMTPConnection c = Ctx("<a@one.test>;");
    bool deleted = false;
    EXPECT_EQ(delivery::ApplyMessageRules(c, deleted), k.result) << k.file;
    EXPECT_EQ(c.IsSpam, k.spam) << k.file;
    EXPECT_EQ(deleted, k.deleted) << k.file;
  }
  // A line over 255 characters is cut: the tail never takes part.
  Global("0:S=" + std::string(251, 'x') + "sender@remote.test\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;");
  c.Sender = std::string(251, 'x');
  bool deleted = false;
  EXPECT_FALSE(delivery::ApplyMessageRules(c, deleted));
}

// Uses action 4 throughout, which accepts without marking, so the copies are the one visible
// effect of the rule.
TEST_F(RulesTest, ParametersCopyAndText) {
  // M: URL-decoded text, dots doubled after a line feed, a Date line first.
  Global("4(M:Subject%3A+Note%0D%0A%0D%0A.dot+line,F:x@far.test;y@far.test):remote.test\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  // Both F addresses travel in one hand-off as one list, unlike instant messages, which are stored
  // by one call per address.
  ASSERT_EQ(handedOff.size(), 1u);
  EXPECT_NE(handedOff[0].find("x@far.test"), std::string::npos);
  EXPECT_NE(handedOff[0].find("y@far.test"), std::string::npos);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("Date: ", 0), 0u);
  // The parameter decodes to a subject, an empty line and ".dot line". The leading dot is doubled
  // so that it cannot be taken for the end of the message, and the final dot line is added by the
  // rule code.
  EXPECT_NE(copies[0].find("\r\nSubject: Note\r\n\r\n..dot line\r\n.\r\n"), std::string::npos);
  // The generated text lives in the temp folder just for the hand-off. A file left here would pile
  // up with each matching message.
  EXPECT_TRUE(fs::is_empty(dir.file("temp")));
  // Without M the message itself goes, and stays where it is.
  handedOff.clear();
  copies.clear();
  Global("4(F:x@far.test):remote.test\r\n");
  c = Ctx("<a@one.test>;");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], kMessage);
  // The copy is made from the spooled message itself, so unlike the generated text it must not be
  // removed: delivery to the recipients still needs it.
  EXPECT_EQ(dir.read("spool/msg.tmp"), kMessage);
  // I: the copies are instant messages, one per address.
  handedOff.clear();
  Global("4(I,F:u@one.test;v@far.test):remote.test\r\n");
  c = Ctx("<a@one.test>;");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_TRUE(handedOff.empty());
  // Both addresses take this route, local or not, with an empty sender. "keep" matters because the
  // same message file serves the second address and the delivery after it.
  EXPECT_EQ(instant, (std::vector<std::string>{"u@one.test||keep|Hello world",
                                               "v@far.test||keep|Hello world"}));
}

// Expanding first would let the sender of a message choose who receives copies. Splitting first
// keeps each item of the rule to at most one address.
TEST_F(RulesTest, CopyListIsSplitBeforeExpansion) {
  // The subject holds addresses; expanded whole it would add recipients.
  const std::string bytes =
      "From: sender@remote.test\r\nSubject: evil@bad.test;worse@bad.test\r\n\r\nx\r\n.\r\n";
  Global("4(F:x@far.test;%%Subject%%;;  ):remote.test\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;", bytes);
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  ASSERT_EQ(handedOff.size(), 1u);
  EXPECT_NE(handedOff[0].find("x@far.test"), std::string::npos);
  EXPECT_EQ(handedOff[0].find("bad.test"), std::string::npos);
  // An item expanding to one address is used.
  handedOff.clear();
  c = Ctx("<a@one.test>;", "From: s@remote.test\r\nSubject: <boss@far.test>\r\n\r\nx\r\n.\r\n");
  Global("4(F:%%Subject%%):remote.test\r\n");
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  ASSERT_EQ(handedOff.size(), 1u);
  EXPECT_NE(handedOff[0].find("boss@far.test"), std::string::npos);
}

// Recipients a and b share one.test with c between them, so checking only against the previous
// recipient's domain would run that file twice. Each run leaves one hand-off, which makes a repeat
// visible as a third entry.
TEST_F(RulesTest, EachDomainFileRunsOncePerMessage) {
  DomainRules("one.test", "4(F:copy@far.test):remote.test\r\n");
  DomainRules("two.test", "4(F:copy2@far.test):remote.test\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;<c@two.test>;<b@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  ASSERT_EQ(handedOff.size(), 2u);
  // The files run in the order in which their domains first appear among the recipients: one.test,
  // then two.test.
  EXPECT_NE(handedOff[0].find("copy@far.test"), std::string::npos);
  EXPECT_NE(handedOff[1].find("copy2@far.test"), std::string::npos);
}

// Each level has a list of its own: gabypass.dat for the global file, dabypass.dat for domain
// files and uabypass.dat for account files. A listed sender skips the rules of that level alone,
// so the global action 0 still refuses when the address stands in dabypass.dat.
TEST_F(RulesTest, BypassListsOfEachLevel) {
  struct Case {
    const char* global;
    const char* domain;
    const char* account;
    const char* bypassFile;  // written with the sender's address
    // A true result does not mean that the message is kept. A global action 2 accepts and deletes
    // it, so both columns are needed to tell a bypassed rule from one that ran.
    bool result;
    bool deleted;
  } cases[] = {
      {"2:S=<sender@remote.test>\r\n", nullptr, nullptr, nullptr, true, true},
      {"2:S=<sender@remote.test>\r\n", nullptr, nullptr, "gabypass.dat", true, false},
      {"0:remote.test\r\n", nullptr, nullptr, nullptr, false, false},
      {"0:remote.test\r\n", nullptr, nullptr, "gabypass.dat", true, false},
      {"0:remote.test\r\n", nullptr, nullptr, "dabypass.dat", false, false},  // other level
      {nullptr, "0:remote.test\r\n", nullptr, nullptr, false, false},
      {nullptr, "0:remote.test\r\n", nullptr, "dabypass.dat", true, false},
      {nullptr, "0:remote.test\r\n", nullptr, "uabypass.dat", false, false},
      {nullptr, nullptr, "0:remote.test\r\n", nullptr, false, false},
      {nullptr, nullptr, "0:remote.test\r\n", "uabypass.dat", true, false},
      {nullptr, nullptr, "0:remote.test\r\n", "gabypass.dat", false, false},
      // a later file's bypass list leaves the global file's deletion alone
      {"2:remote.test\r\n", "4:other.test\r\n", nullptr, "dabypass.dat", true, true},
      {"2:remote.test\r\n", nullptr, "4:other.test\r\n", "uabypass.dat", true, true},
  };
  for (const Case& k : cases) {
    // Clears rule files and bypass lists alike. A list left over from an earlier row would switch
    // off the rule under test and look like a match failure.
    for (const char* f : {"config/filter.dat", "config/one.test/filter.dat",
                          "mail/one.test/a/filter.dat", "config/gabypass.dat",
                          "config/dabypass.dat", "config/uabypass.dat"})
      fs::remove(dir.file(f));
    // A null entry means that the file does not exist, which is not the same as an empty one.
    if (k.global) Global(k.global);
    if (k.domain) DomainRules("one.test", k.domain);
    if (k.account) AccountRules("one.test", "a", k.account);
    if (k.bypassFile) dir.write(std::string("config/") + k.bypassFile, "sender@remote.test\r\n");
    TSMTPConnection c = Ctx("<a@one.test>;");
    bool deleted = false;
    const std::string what = std::string(k.global ? k.global : "-") + (k.domain ? k.domain : "-") +
                             (k.account ? k.account : "-") + (k.bypassFile ? k.bypassFile : "-");
    EXPECT_EQ(delivery::ApplyMessageRules(c, deleted), k.result) << what;
    EXPECT_EQ(deleted, k.deleted) << what;
  }
}

// The text "{(0)=" followed by a joiner links two conditions on one line, each with its own field
// and comparison. The action digit stands once at the front and applies to the combined result.
TEST_F(RulesTest, CompoundLines) {
  struct Case {
    const char* line;
    bool refused;
  } cases[] = {
      {"0:S~sender@remote.test{(0)=& B~offer", true},
      {"0:S~sender@remote.test{(0)=& B~nothing", false},
      {"0:S~nobody@remote.test{(0)=& B~offer", false},
      {"0:S~nobody@remote.test{(0)=| B~offer", true},
      {"0:S~nobody@remote.test{(0)=| B~nothing", false},
      {"0:S~sender@remote.test{(0)=x B~nothing", true},  // any other joiner is OR
      // AND before OR: T | T & F is T (left to right it would be F)
      {"0:S~sender@remote.test{(0)=| S~sender@remote.test{(0)=& S~nobody@x", true},
      // F & T | T is T; F & (T | T) would be F
      {"0:S~nobody@x{(0)=& S~sender@remote.test{(0)=| S~sender@remote.test", true},
      {"0:!B~offer{(0)=| !A~.exe", false},
      {"0:B~offer{(0)=& A~.exe{(0)=& H~Subject: hello", true},
  };
  for (const Case& k : cases) {
    Global(std::string(k.line) + "\r\n");
    TSMTPConnection c = Ctx("<a@one.test>;");
    bool deleted = false;
    // Action 0 with a single recipient turns the value of the whole expression into the result:
    // true refuses, false accepts.
    EXPECT_EQ(delivery::ApplyMessageRules(c, deleted), !k.refused) << k.line;
  }
}

TEST_F(RulesTest, OneScanPassPerFile) {
  // Every body and attachment condition of the file is answered by one
  // pass: the one text line meets each of the three body patterns once and
  // the one attachment name the attachment pattern once.
  int calls = 0;
  // Takes a copy of the installed matcher before it is replaced. A reference would end up pointing
  // at the counting wrapper, which would then call itself without end.
  const auto real = delivery::FilterHooks().regexMatch;
  delivery::FilterHooks().regexMatch = [&](std::string_view p, std::string_view t, int32_t f) {
    ++calls;
    return real(p, t, f);
  };
  // The first three patterns match nothing, so evaluation reaches the last line, where "off.r"
  // finds "offer". Action 3 then sets the spam mark, proof that the scan's answers were used.
  Global("0:B^zzz1\r\n0:B^zzz2\r\n0:A^zzz3\r\n3:B^off.r\r\n");
  TSMTPConnection c = Ctx("<a@one.test>;");
  bool deleted = false;
  EXPECT_TRUE(delivery::ApplyMessageRules(c, deleted));
  EXPECT_TRUE(c.IsSpam);
  // Three body patterns on one text line and one attachment pattern on one name make 3 + 1 = 4. A
  // full pass repeated for each of the four rule lines would make 16.
  EXPECT_EQ(calls, 4);
}

// Lines of rules.dat have the form folder;condition, and the first one that holds decides. In the
// first row both conditions hold and Offers wins by its position.
TEST_F(RulesTest, MailboxRulesThroughTheStoreSeam) {
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "m", Layout::kImap));
  fs::create_directories(dir.file("mail/one.test/m/Offers"));
  fs::create_directories(dir.file("mail/one.test/m/Known"));
  // Connects the store to the rule evaluator. The message crosses as an untyped pointer, so the
  // compiler cannot check that the caller passes the kind of object that BeginMailboxRules
  // expects.
  store::MailboxRuleHooks().beginRules = [](void* m) { return delivery::BeginMailboxRules(m); };
  platform::Record account(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("m@one.test", account, false));
  // Expected paths are built from the configured mail folder with Windows separators, matching the
  // form in which the store returns them.
  const std::string mailbox = store::GetFolderSettings()->mailFolder + "one.test\\m\\";
  struct Case {
    const char* rules;
    const char* message;
    const char* folder;  // "" : no rule chose a folder
  } cases[] = {
      {"Offers;B~offer\r\nKnown;S~sender@remote.test\r\n", "msg", "Offers"},
      {"Offers;!B~offer\r\nKnown;S~sender@remote.test\r\n", "msg", "Known"},
      {"Offers;B~offer\r\nKnown;S~sender@remote.test\r\n", "plain", "Known"},
      {"Offers;A}.exe\r\n", "msg", "Offers"},
      {"Offers;$H=Subject: hello world\r\nKnown;H=Subject: hello world\r\n", "msg", "Known"},
      {"Offers;S~nobody@x{(0)=| B~offer\r\n", "msg", ""},  // one condition per rules.dat line
      {"Offers\r\nKnown;B~nothing\r\n", "msg", ""},
  };
  for (const Case& k : cases) {
    dir.write("mail/one.test/m/rules.dat", k.rules);
    // Any name other than "msg" selects kPlain. For that message the rule B~offer fails and the
    // search goes on to Known.
    TSMTPConnection c = Ctx("<m@one.test>;", std::string(k.message) == "msg" ? kMessage : kPlain);
    std::string folder;
    const bool matched = store::ApplyMailboxRules(account, &c, "m@one.test", folder);
    // An empty folder name in the table stands for no match. That covers a joined condition, which
    // is not split here, and a line without a semicolon, which is passed over.
    EXPECT_EQ(matched, *k.folder != 0) << k.rules;
    if (matched) {
      // The result is the full folder path without a trailing separator, not the bare name from
      // the rule. It is checked on a match alone, as there is no folder to compare otherwise.
      EXPECT_EQ(folder, mailbox + k.folder) << k.rules;
    }
  }
}

}  // namespace
