/*
 * Tests how mail filter conditions are judged, from one comparison on a header up to condition
 * lists, the single pass over a message's parts and outside programs. A test spools a message
 * through Ctx and hands the context that describes it to the delivery functions. Message parts are
 * read once into a TContentFilterRecord, which then answers later conditions, so another message
 * needs a new record. The fixture's hooks note what they were asked, which lets tests check the
 * order and number of calls as well as the answers. The program tests add real variable expansion,
 * log files and small shell scripts.
 */
#include "delivery/filtereval.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "antispam/scanwords.h"
#include "core/codecs.h"
#include "core/templates.h"
#include "delivery/textscan.h"
#include "fixture.h"
#include "platform/datetime.h"
#include "platform/process.h"
#include "platform/record.h"
#include "store/logwriter.h"

namespace {

using delivery::TContentFilterCondition;
using delivery::TContentFilterConditions;
using delivery::TContentFilterRecord;
using delivery::TSMTPConnection;

// Each test runs on a new fixture object, and the hooks set in SetUp capture a pointer to it. They
// must be assigned again for each test, or a hook would write into vectors that no longer exist.
class FilterEvalTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireContentFilterHooks();
    // External plug-ins answer by their command text: "yes..." true.
    delivery::FilterHooks().callFilterPlugin = [this](TSMTPConnection&, const std::string& cmd,
                                                      bool) {
      // Recorded before answering, so ran lists the commands in the order they were evaluated; a
      // skipped condition leaves no entry.
      ran.push_back(cmd);
      // Starting at position 0, rfind can match at the beginning of the text alone, which makes
      // this a prefix test: "yesB" gives true, "noB" false.
      return cmd.rfind("yes", 0) == 0;
    };
    delivery::FilterHooks().removeMessageAttachments =
        [this](TSMTPConnection& c, const std::string& name, const std::string& repl) {
          // The spool file is read at the moment of the call, so the entry also shows the state
          // the message was in when the removal was asked for.
          removed.push_back(name + "|" + repl + "|" + dir.read("spool/" + spoolName));
        };
  }
  void TearDown() override { TearDownInstallation(); }

  // The default name is shared: a second call without a name uses the same spool path, which an
  // earlier context still points at. Pass another name when both messages must stay readable.
  // spoolName follows the latest call.
  TSMTPConnection Ctx(const std::string& bytes, const std::string& name = "msg.tmp") {
    spoolName = name;
    TSMTPConnection c;
    c.MessageFile = Spool(bytes, name);
    c.MessageSize = static_cast<int32_t>(bytes.size());
    c.Sender = "<sender@remote.test>";
    delivery::SetContextRecipients(c, "<a@one.test>;<b@two.test>;");
    return c;
  }

  std::vector<std::string> ran;
  std::vector<std::string> removed;
  std::string spoolName;
};

// The From name is a Q encoded word, where =F6 is one byte, and the subject a B encoded word for
// "Cheap Watches for you". The tables below match these headers literally, so an edit here needs
// the same edit there.
const std::string kMessage =
    "From: =?iso-8859-1?Q?J=F6rg?= <joerg@remote.test>\r\n"
    "To: Anna <a@one.test>\r\n"
    "Cc: b@two.test\r\n"
    "Reply-To: back@remote.test\r\n"
    "Date: Tue, 15 Nov 2023 10:00:00 +0000\r\n"
    "Subject: =?utf-8?B?Q2hlYXAgV2F0Y2hlcyBmb3IgeW91?=\r\n"
    "X-Mailer: BulkSender 2.0\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
    "\r\n"
    "Hello there\r\n";

// The text argument stays empty, so what is compared has to come from the message or the
// connection, as the field number selects.
TEST_F(FilterEvalTest, FieldsGiveTheirTexts) {
  TSMTPConnection c = Ctx(kMessage);
  // These values stand in the connection and not in the message. Field 4 joins the two recipients
  // from Ctx with this other one, while field 9 gives the other one alone.
  c.RelayHost = "relay.remote.test";
  c.HasRemoteIP = true;
  c.RemoteIP = "192.0.2.7";
  c.OtherRecipients = "<c@x.test>;";
  struct Case {
    uint8_t field, comparison, options;
    const char* value;
    bool holds;
  } cases[] = {
      {0, 4, 0, "j\xF6rg", true},              // decoded, lower-cased
      {0, 4, 1, "j\xF6rg", false},             // case-sensitive: "J\xF6rg"
      {1, 0, 0, "anna <a@one.test>", true},
      {2, 0, 0, "cheap watches for you", true},
      {3, 0, 0, "b@two.test", true},
      {4, 0, 0, "<a@one.test>;<b@two.test>;<c@x.test>", true},  // final ";" removed
      {9, 4, 0, "<c@x.test>", true},
      {5, 2, 0, "tue, 15 nov", true},
      {7, 0, 0, "back@remote.test", true},
      {10, 0, 0, "<sender@remote.test>", true},
      {11, 0, 0, "X-Mailer: bulksender 2.0", true},
      {11, 0, 0, "X-Mailer:bulksender 2.0", false},  // without the blank a letter is lost
      {11, 0, 0, "X-Mailer:Xbulksender 2.0", true},
      {12, 4, 0, "x-mailer: bulksender", true},
      {15, 0, 0, "192.0.2.7", true},
      {16, 0, 0, "relay.remote.test", true},
      {22, 0, 0, "iso-8859-1", true},
      {21, 0, 0, "", true},   // nothing: the empty text
      {99, 0, 0, "", true},   // unknown field: the empty text
      {2, 0, 0, "", false},
      // Fields answered without comparison.
      {14, 5, 0, "whatever", true},
      {25, 1, 0, "", true},
      {20, 0, 0, "", false},
      {20, 1, 0, "", true},  // IsSpam false, negative code inverts
      {23, 0, 0, "", false},
      {28, 11, 0, "", true},
      {26, 0, 0, "100000", true},  // 100000 >= size
      {26, 0, 0, "0", false},      // only an empty message
      {27, 0, 0, "0", true},
      {27, 5, 0, "0", false},
  };
  // For field 26 the value is read as a number and holds when it is at least the message size.
  // Field 27 holds with 0 for this non-empty message, and the negative code 5 turns that answer
  // into false.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.field) + "/" + std::to_string(k.comparison) + " " + k.value);
    EXPECT_EQ(k.holds, delivery::EvaluateCondition(c, k.field, k.comparison, k.options, "", k.value));
  }
  TSMTPConnection empty = Ctx("", "empty.tmp");
  EXPECT_TRUE(delivery::EvaluateCondition(empty, 26, 0, 0, "", "0"));
  // A missing message file gives empty header values.
  TSMTPConnection missing = Ctx(kMessage);
  // Changing the path alone makes the lookup fail at opening the file, while sender, size and
  // recipients stay filled.
  missing.MessageFile += ".gone";
  EXPECT_TRUE(delivery::EvaluateCondition(missing, 2, 0, 0, "", ""));
}

// Field 6 takes the text passed in, so codes can be tried on any string. Many codes come in pairs
// of a test and its opposite: 0 and 1 for equal, 4 and 5 for contains, 8 and 9 for an item of a
// list, 10 and 11 for a pattern.
TEST_F(FilterEvalTest, ComparisonCodesAndOptions) {
  TSMTPConnection c = Ctx(kMessage);
  struct Case {
    // The options are bits: 1 keeps case, 2 removes tags, 4 asks for whole words. With 4 the
    // search goes on after a failed hit: in "so cheapest, cheap!" the first "cheap" runs on into a
    // letter, and the second one counts.
    uint8_t comparison, options;
    std::string text, value;
    bool holds;
  } cases[] = {
      {0, 0, "Cheap Watches", "cheap watches", true},
      {0, 1, "Cheap Watches", "cheap watches", false},
      {1, 0, "Cheap", "dear", true},
      {2, 0, "Cheap watches", "cheap", true},
      {2, 0, "Very cheap", "cheap", false},
      {2, 4, "Cheapest deal", "cheap", false},  // whole words
      {3, 0, "buy now", "now", true},
      {3, 4, "buy snow", "now", false},
      {3, 4, "now", "now", true},
      {3, 4, "buy-now", "now", true},
      {4, 0, "a cheap deal", "cheap", true},
      {4, 4, "cheapest", "cheap", false},
      {4, 4, "so cheapest, cheap!", "cheap", true},
      {5, 0, "a cheap deal", "cheap", false},
      {6, 0, "x cheap", "cheap", true},
      {7, 0, "buy now", "now", false},
      {8, 0, "Rolex replica offer", "watches; replica", true},  // items trimmed
      {8, 0, "Rolex offer", "watches; replica", false},
      {9, 0, "Rolex offer", "watches; replica", true},
      {10, 0, "Order VIAGRA now", "^order\\s+v.agra", true},  // caseless by default
      {10, 1, "Order VIAGRA now", "^order\\s+v.agra", false},
      {10, 0, "Order", "(", false},  // rejected pattern
      {11, 0, "Order VIAGRA now", "cialis", true},
      {14, 0, "x", "y", false},  // unknown code: never
      {200, 0, "x", "x", false},
      // Option 2 removes tags only when the text holds "<".
      {4, 2, "<b>he</b>llo", "hello", true},
      {4, 0, "<b>he</b>llo", "hello", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.comparison) + "/" + std::to_string(k.options) + " " + k.text +
                 " ~ " + k.value);
    EXPECT_EQ(k.holds, delivery::EvaluateCondition(c, 6, k.comparison, k.options, k.text, k.value));
  }
}

// Codes 12 and 13 take the value as the name of a list file, here with one address on a line, and
// must give opposite answers for the same sender.
TEST_F(FilterEvalTest, GroupAndListFileMembership) {
  dir.write("config/vip.dat", "boss@one.test\r\nceo@two.test\r\n");
  TSMTPConnection c = Ctx(kMessage);
  c.Sender = "boss@one.test";
  EXPECT_TRUE(delivery::EvaluateCondition(c, 10, 12, 0, "", "vip.dat"));
  EXPECT_FALSE(delivery::EvaluateCondition(c, 10, 13, 0, "", "vip.dat"));
  c.Sender = "nobody@one.test";
  EXPECT_FALSE(delivery::EvaluateCondition(c, 10, 12, 0, "", "vip.dat"));
  EXPECT_TRUE(delivery::EvaluateCondition(c, 10, 13, 0, "", "vip.dat"));
}

// The value becomes "Anna" before the comparison. The To header starts with that name, so code 2,
// begins with, holds; the unexpanded %%Recipient%% would not match.
TEST_F(FilterEvalTest, VariablesInTheValueAreExpanded) {
  delivery::Hooks().expandVariables = [](TSMTPConnection&, const std::string& text) {
    std::string s = text;
    const std::string key = "%%Recipient%%";
    const size_t at = s.find(key);
    if (at != std::string::npos) s.replace(at, key.size(), "Anna");
    return s;
  };
  TSMTPConnection c = Ctx(kMessage);
  EXPECT_TRUE(delivery::EvaluateCondition(c, 1, 2, 0, "", "%%Recipient%%"));
}

// A condition of kind k with the given fields.
TContentFilterCondition Cond(uint8_t kind, std::function<void(TContentFilterCondition&)> edit = {}) {
  TContentFilterCondition k;
  k.Expression = kind;
  // The edit runs on a condition that already has its defaults, so a test sets just the fields its
  // kind reads. It is called before Cond returns, which is why callers may capture locals by
  // reference.
  if (edit) edit(k);
  return k;
}
// Kind 4 through the plug-in hook: "yes" answers true, "no" false.
TContentFilterCondition Ext(const std::string& cmd, bool andOp = false, int open = 0,
                            int close = 0, bool negate = false) {
  // The And flag joins a condition to the one before it, and the bracket counts stand before and
  // after it. In "yes | (no & no)" that is one left bracket on noB and one right bracket on noC.
  return Cond(4, [&](TContentFilterCondition& k) {
    k.Contain = cmd;
    k.MessageSize = 0x100;  // low byte: type 0
    k.And = andOp;
    k.BracketsLeft = static_cast<uint16_t>(open);
    k.BracketsRight = static_cast<uint16_t>(close);
    k.LogicalNot = negate;
  });
}

// MessageSize changes its meaning with the kind: a byte count for kind 2, a type for 4, a set of
// bits for 6, a percentage for 8 and a score for 9.
TEST_F(FilterEvalTest, ConditionKinds) {
  TSMTPConnection c = Ctx(kMessage);
  // The size rows sit exactly on the limit and one byte to each side. Both directions are strict,
  // so a message equal to the limit is neither larger nor smaller.
  const int32_t size = c.MessageSize;
  // Stored in hundredths of a percent but compared as whole percent: 8750 / 100 gives 87, so 87 >
  // 87 fails although the exact value is 87.5.
  c.SpamProbability = 8750;  // 87 %
  c.SpamScore = 450;
  TContentFilterRecord scan;
  struct Case {
    const char* what;
    TContentFilterCondition k;
    bool holds;
  } cases[] = {
      {"size equal, smaller", Cond(2, [&](auto& k) { k.MessageSize = size; k.MessageSizeSmaller = 1; }), false},
      {"size equal, larger", Cond(2, [&](auto& k) { k.MessageSize = size; }), false},
      {"size larger", Cond(2, [&](auto& k) { k.MessageSize = size - 1; }), true},
      {"size smaller", Cond(2, [&](auto& k) { k.MessageSize = size + 1; k.MessageSizeSmaller = 1; }), true},
      {"always", Cond(3), true},
      {"kind 1", Cond(1), false},
      {"kind 11", Cond(11), false},
      {"kind 255", Cond(255), false},
      {"external yes", Ext("yes"), true},
      {"external no", Ext("no"), false},
      {"external type 7", Cond(4, [](auto& k) { k.Contain = "yes"; k.MessageSize = 7; }), false},
      {"web address without its hook", Cond(4, [](auto& k) { k.Contain = "yes"; k.MessageSize = 3; }), false},
      {"no defect in the message", Cond(7, [](auto& k) { k.Case = 0xff; }), false},
      {"bayes 87 > 86", Cond(8, [](auto& k) { k.MessageSize = 86; }), true},
      {"bayes 87 > 87", Cond(8, [](auto& k) { k.MessageSize = 87; }), false},
      {"bayes 87 < 88", Cond(8, [](auto& k) { k.MessageSize = 88; k.MessageSizeSmaller = 1; }), true},
      {"score 450 > 449", Cond(9, [](auto& k) { k.MessageSize = 449; }), true},
      {"score 450 < 450", Cond(9, [](auto& k) { k.MessageSize = 450; k.MessageSizeSmaller = 1; }), false},
      {"field 2 via kind 0", Cond(0, [](auto& k) { k.HeaderType = 2; k.ContainType = 4; k.Contain = "watches"; }), true},
      {"antivirus without its hook", Cond(0, [](auto& k) { k.HeaderType = 24; k.Case = 1; }), false},
      {"no IP: not listed", Cond(5), false},
      // Local parties: sender remote.test is not local; both recipients are.
      {"sender local", Cond(6, [](auto& k) { k.MessageSize = 0; }), false},
      {"sender not local", Cond(6, [](auto& k) { k.MessageSize = 2; }), true},
      {"recipients local", Cond(6, [](auto& k) { k.MessageSize = 1; }), true},
      {"no recipient local", Cond(6, [](auto& k) { k.MessageSize = 1 | 2; }), false},
      {"first recipient exists", Cond(6, [](auto& k) { k.MessageSize = 1 | 4 | 8; }), true},
      {"first recipient does not exist", Cond(6, [](auto& k) { k.MessageSize = 1 | 4; }), false},
  };
  // The account must exist before the loop, since the kind 6 rows with bit 4 look it up. The table
  // above merely stores conditions and can be built earlier.
  AddUser("one.test", "a", deliverytest::Layout::kPop3);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.holds, delivery::EvaluateContentFilterCondition(c, k.k, scan));
  }
  // Recipients none of them local.
  delivery::SetContextRecipients(c, "<x@far.test>;<y@far2.test>;");
  EXPECT_TRUE(delivery::EvaluateContentFilterCondition(c, Cond(6, [](auto& k) { k.MessageSize = 3; }), scan));
  // A local sender whose account must not exist.
  c.Sender = "ghost@one.test";
  // Bit 4 without bit 8 holds for a missing account, so ghost gives true and the existing user a
  // gives false below, until 8 is added.
  EXPECT_TRUE(delivery::EvaluateContentFilterCondition(c, Cond(6, [](auto& k) { k.MessageSize = 4; }), scan));
  c.Sender = "a@one.test";
  EXPECT_FALSE(delivery::EvaluateContentFilterCondition(c, Cond(6, [](auto& k) { k.MessageSize = 4; }), scan));
  EXPECT_TRUE(delivery::EvaluateContentFilterCondition(c, Cond(6, [](auto& k) { k.MessageSize = 4 | 8; }), scan));
  // Kind 7 reads the message file itself: an end-of-file mark is defect 4.
  TSMTPConnection marked = Ctx(kMessage + "\x1a\r\n", "marked.tmp");
  EXPECT_TRUE(delivery::EvaluateContentFilterCondition(marked, Cond(7, [](auto& k) { k.Case = 4; }), scan));
  EXPECT_FALSE(delivery::EvaluateContentFilterCondition(marked, Cond(7, [](auto& k) { k.Case = 8; }), scan));
}

// The 42-byte window, Base64-encoded.
std::string Window(bool days, std::vector<int> allowed, bool time, double start, double end,
                   bool dates = false, double first = 0, double last = 0) {
  // Zero bytes leave unlisted days and unused parts off. The fields are packed without gaps: day
  // flag at 0, seven day bytes from 1, time flag at 8 with doubles at 9 and 17, date flag at 25
  // with doubles at 26 and 34, ending at 34 + 8 = 42.
  std::string b(delivery::kTimeWindowSize, '\0');
  platform::RecordView w(b.data(), b.size());
  w.SetBool(0, days);
  // Day 0 is Sunday, so Wednesday, day 3, has its byte at offset 4. A day above 6 would write into
  // the time part.
  for (int d : allowed) w.SetU8(1 + d, 1);
  w.SetBool(8, time);
  w.SetF64(9, start);
  w.SetF64(17, end);
  w.SetBool(25, dates);
  w.SetF64(26, first);
  w.SetF64(34, last);
  return core::Base64Encode(b);
}

// Times are fractions of a day added to a day number, so 23:30 on the Wednesday is 45245 + 23.5 /
// 24. When the end is not after the start, the span crosses midnight: 22-06 holds at 23:30, past
// the start, and at 05:00, before the end, but 12:00 is neither.
TEST_F(FilterEvalTest, TimeWindows) {
  // 2023-11-15 is a Wednesday (weekday 3 from Sunday); day number 45245.
  const double wed = 45245;
  // The inclusive rows use 0.25 and 0.5 instead of multiples of h, because those are exact in
  // binary and a rounded product could miss the limit.
  const double h = 1.0 / 24;
  struct Case {
    const char* what;
    std::string window;
    double now;
    bool holds;
  } cases[] = {
      {"22-06 at 23:30", Window(false, {}, true, 22 * h, 6 * h), wed + 23.5 * h, true},
      {"22-06 at 05:00", Window(false, {}, true, 22 * h, 6 * h), wed + 5 * h, true},
      {"22-06 at 12:00", Window(false, {}, true, 22 * h, 6 * h), wed + 12 * h, false},
      {"06-12 at 12:00 (inclusive)", Window(false, {}, true, 0.25, 0.5), wed + 0.5, true},
      {"06-12 at 06:00 (inclusive)", Window(false, {}, true, 0.25, 0.5), wed + 0.25, true},
      {"09-17 at 08:59", Window(false, {}, true, 9 * h, 17 * h), wed + 8.98 * h, false},
      {"start equals end: across midnight", Window(false, {}, true, 9 * h, 9 * h), wed + 3 * h, true},
      {"Wednesday allowed", Window(true, {3}, false, 0, 0), wed + 0.5, true},
      {"only weekend", Window(true, {0, 6}, false, 0, 0), wed + 0.5, false},
      {"Sunday", Window(true, {0}, false, 0, 0), wed + 4 + 0.5, true},
      {"Saturday", Window(true, {6}, false, 0, 0), wed + 3 + 0.5, true},
      {"date range", Window(false, {}, false, 0, 0, true, wed - 1, wed), wed + 0.9, true},
      {"after range", Window(false, {}, false, 0, 0, true, wed - 5, wed - 1), wed + 0.1, false},
      {"all three", Window(true, {3}, true, 22 * h, 2 * h, true, wed, wed), wed + 23 * h, true},
      {"not Base64: all off", "!!not base64!!", wed + 0.3, true},
      {"empty", "", wed, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The days, time and date parts must hold together, and a part switched off counts as holding.
    // A date range takes in its whole last day: 45245.9 is still within a range ending at 45245.
    EXPECT_EQ(k.holds, delivery::TimeWindowHolds(k.window, k.now));
  }
  // Kind 10 reads the clock.
  platform::SetFixedUnixTime(1700087400);  // 2023-11-15 22:30 UTC (TZ=UTC)
  TSMTPConnection c = Ctx(kMessage);
  TContentFilterRecord scan;
  // The fixed time is 81000 seconds, or 22.5 hours, past midnight. Swapping start and end between
  // the two calls puts it inside the first window, which crosses midnight, and outside the second.
  EXPECT_TRUE(delivery::EvaluateContentFilterCondition(
      c, Cond(10, [&](auto& k) { k.Contain = Window(false, {}, true, 22 * h, 6 * h); }), scan));
  EXPECT_FALSE(delivery::EvaluateContentFilterCondition(
      c, Cond(10, [&](auto& k) { k.Contain = Window(false, {}, true, 6 * h, 22 * h); }), scan));
}

// Without brackets the list is folded from left to right, with no precedence for AND. A true
// result makes a following OR pointless, and a false one a following AND, so that condition is
// skipped; the fold still goes on, as a later operator can change the result.
TEST_F(FilterEvalTest, ConditionsCombineLeftToRightSkippingOnlyWhatCannotMatter) {
  TSMTPConnection c = Ctx(kMessage);
  struct Case {
    const char* what;
    TContentFilterConditions list;
    bool holds;
    // Compared with ran. "(yes | no) & no" is false with or without its brackets, and it is the
    // run of noB that shows brackets switch the skipping off.
    std::vector<std::string> evaluated;
  } cases[] = {
      // A OR B AND C = ((A OR B) AND C): A true skips B only; C decides.
      {"yes | yes & no", {Ext("yesA"), Ext("yesB"), Ext("noC", true)}, false, {"yesA", "noC"}},
      {"yes | no & yes", {Ext("yesA"), Ext("noB"), Ext("yesC", true)}, true, {"yesA", "yesC"}},
      {"no & yes | yes", {Ext("noA"), Ext("yesB", true), Ext("yesC")}, true, {"noA", "yesC"}},
      {"no & yes | no", {Ext("noA"), Ext("yesB", true), Ext("noC")}, false, {"noA", "noC"}},
      {"no | no", {Ext("noA"), Ext("noB")}, false, {"noA", "noB"}},
      {"not no", {Ext("noA", false, 0, 0, true)}, true, {"noA"}},
      {"empty list", {}, false, {}},
      // Brackets: every condition is evaluated and the string decides.
      // yes | (no & no) = 1; left to right without brackets would be 0.
      {"yes | (no & no)", {Ext("yesA"), Ext("noB", false, 1), Ext("noC", true, 0, 1)}, true,
       {"yesA", "noB", "noC"}},
      {"(yes | no) & no", {Ext("yesA", false, 1), Ext("noB", false, 0, 1), Ext("noC", true)},
       false, {"yesA", "noB", "noC"}},
      {"no & (yes | yes)", {Ext("noA"), Ext("yesB", true, 1), Ext("yesC", false, 0, 1)}, false,
       {"noA", "yesB", "yesC"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The hook keeps appending to ran, so without this a row would also see the commands of the
    // rows before it.
    ran.clear();
    TContentFilterRecord scan;
    EXPECT_EQ(k.holds, delivery::EvaluateContentFilter(c, k.list, scan));
    EXPECT_EQ(k.evaluated, ran);
  }
}

// ---- the one-pass scan ----

// A condition of kind 0 on a scanned field.
TContentFilterCondition Scan(uint8_t field, uint8_t comparison, const std::string& value,
                             uint8_t options = 0, bool andOp = false) {
  return Cond(0, [&](TContentFilterCondition& k) {
    k.HeaderType = field;
    k.ContainType = comparison;
    k.Contain = value;
    k.Case = options;
    k.And = andOp;
  });
}

// The first call with a new record makes the pass over the file for the record's whole condition
// list, and later calls read the stored answers. Conditions must therefore be set before the first
// call, and the list must outlive the record's use of it.
bool Holds(TSMTPConnection& c, TContentFilterRecord& scan, const TContentFilterCondition& k) {
  return delivery::EvaluateContentFilterCondition(c, k, scan);
}

// The Base64 body "Buy our amazing product today" split so that "amazing"
// is cut across two encoded lines.
std::string SplitWordMessage() {
  // The 11 bytes of the first piece encode to 16 characters with padding at the end, so each line
  // decodes on its own. The word appears only when "ama" is carried over and joined to "zing".
  const std::string a = core::Base64Encode("Buy our ama");
  const std::string b = core::Base64Encode("zing product today");
  // Words are placed to show which parts were read: "amazing" also stands in the preamble and the
  // attachment, "font" is nothing but a tag, and "payload" is found in the encoded attachment
  // alone.
  return "From: x@remote.test\r\n"
         "Subject: offer\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "preamble text amazing\r\n"
         "--outer\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         a + "\r\n" + b +
         "\r\n"
         "--outer\r\n"
         "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
         "\r\n"
         "--inner\r\n"
         "Content-Type: text/html\r\n"
         "\r\n"
         "<html><body><b>Bold</b> <font>claim</font></body></html>\r\n"
         "--inner--\r\n"
         "--outer\r\n"
         "Content-Type: application/octet-stream; name=\"invoice.exe\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"invoice.exe\"\r\n"
         "\r\n" +
         core::Base64Encode("MZ secret payload amazing") +
         "\r\n"
         "--outer--\r\n"
         "epilogue\r\n";
}

TEST_F(FilterEvalTest, ScanAnswersBodyAttachmentAndRawConditions) {
  TSMTPConnection c = Ctx(SplitWordMessage());
  const TContentFilterConditions list = {
      Scan(6, 4, "amazing"),           // 0 body, split across encoded lines
      Scan(6, 4, "font", 2),           // 1 HTML part with tags removed: no "font"
      Scan(6, 4, "claim", 2),          // 2 text of the HTML part
      Scan(6, 4, "payload"),           // 3 only in the attachment: not body
      Scan(8, 3, ".exe"),              // 4 attachment name
      Scan(14, 0, ""),                 // 5 any attachment
      Scan(13, 4, "payload"),          // 6 raw: decoded lines of every part
      Scan(13, 4, "x-unknown-header"), // 7
      Scan(6, 5, "preamble"),          // 8 negative: preamble is no content
      Scan(6, 5, "amazing"),           // 9 negative, matched
      Scan(6, 13, "nofile.dat"),       // 10 code 13 starts true
      Scan(13, 4, "content-disposition: attachment"),  // 11 raw header blocks
      Scan(6, 4, "epilogue"),          // 12 epilogue is no content
  };
  // Paired with the list by index, so both must be changed together.
  const bool expected[] = {true, false, true, false, true, true, true, false,
                           true, false, true, true, false};
  TContentFilterRecord scan;
  scan.Conditions = &list;
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i], Holds(c, scan, list[i]));
  }
  EXPECT_TRUE(scan.Scanned);
  EXPECT_TRUE(scan.ScanBody);
  EXPECT_TRUE(scan.ScanAttachmentNames);
  EXPECT_TRUE(scan.ScanRaw);
  // The plain and the HTML part count once each under their own kind; the multipart containers and
  // the attachment count as neither.
  EXPECT_EQ(1, scan.HtmlParts);
  EXPECT_EQ(1, scan.TextParts);

  // The tokens keep their byte form: result, ";", field, ";", code, ";", options, ";", value, 255.
  EXPECT_EQ(std::string("\x01;\x06;\x04;\x00;amazing\xff", 13), scan.ConditionText.substr(0, 13));

  // A second scan of the same record does not read the file again.
  dir.write("spool/" + spoolName, "Subject: gone\r\n\r\nnothing\r\n");
  // The file on disk no longer contains "amazing", so a true answer can come from nothing but the
  // record.
  EXPECT_TRUE(Holds(c, scan, list[0]));
}

// Fields 17 and 18 ask for a removal when an attachment name matches. Field 18 packs two things
// into its value, divided by ";": "[removed];invoice" looks for "invoice" and hands over
// "[removed]" as the replacement.
TEST_F(FilterEvalTest, AttachmentRemovalWaitsUntilThePassEnded) {
  TSMTPConnection c = Ctx(SplitWordMessage());
  const TContentFilterConditions list = {
      Scan(17, 3, ".exe"),
      Scan(18, 4, "[removed];invoice"),
      Scan(6, 4, "amazing"),
  };
  TContentFilterRecord scan;
  scan.Conditions = &list;
  EXPECT_TRUE(Holds(c, scan, list[0]));
  EXPECT_TRUE(Holds(c, scan, list[1]));
  EXPECT_TRUE(Holds(c, scan, list[2]));
  // Each removal was asked once, after the scan (the body condition had
  // seen the whole file), with the replacement text for field 18.
  ASSERT_EQ(2u, removed.size());
  EXPECT_EQ(0u, removed[0].find("invoice.exe||"));
  EXPECT_EQ(0u, removed[1].find("invoice.exe|[removed]|"));
}

// An image body is not text, so "amazing" inside it goes unseen, which makes the positive
// condition false and the negative one true. The attachment name comes from the name parameter of
// Content-Type, as there is no Content-Disposition.
TEST_F(FilterEvalTest, NegativeBodyConditionOnAMessageWithoutTextParts) {
  TSMTPConnection c = Ctx(
      "Subject: pic\r\nContent-Type: image/png; name=a.png\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode("binary amazing") + "\r\n");
  const TContentFilterConditions list = {Scan(6, 5, "amazing"), Scan(6, 4, "amazing"),
                                         Scan(8, 0, "a.png")};
  TContentFilterRecord scan;
  scan.Conditions = &list;
  EXPECT_TRUE(Holds(c, scan, list[0]));
  EXPECT_FALSE(Holds(c, scan, list[1]));
  EXPECT_TRUE(Holds(c, scan, list[2]));
  EXPECT_EQ(0, scan.TextParts);

  // A message file that cannot be opened: positive false, negative true.
  TSMTPConnection gone = Ctx("x");
  gone.MessageFile += ".missing";
  TContentFilterRecord s2;
  s2.Conditions = &list;
  EXPECT_TRUE(Holds(gone, s2, list[0]));
  EXPECT_FALSE(Holds(gone, s2, list[1]));
}

// The text has 880 + 8 + 10 = 898 bytes, which encode to 300 groups of four characters. The word
// begins near character 1,175, so a reader that took in just the first part of the line would miss
// it.
TEST_F(FilterEvalTest, LongEncodedLinesAreDecodedWhole) {
  // One Base64 line of 1,200 characters; the word sits near its end.
  const std::string text = std::string(880, 'a') + " needle " + std::string(10, 'b');
  TSMTPConnection c = Ctx(
      "Subject: long\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode(text) + "\r\n");
  const TContentFilterConditions list = {Scan(6, 4, "needle")};
  TContentFilterRecord scan;
  scan.Conditions = &list;
  EXPECT_TRUE(Holds(c, scan, list[0]));
}

// Level i opens boundary b0, b1 and so on and declares the next one, and none is closed. A scan
// that called itself for each level would need 20,000 nested calls and could run out of stack.
TEST_F(FilterEvalTest, DeeplyNestedMultipartsNeedNoRecursion) {
  std::string m = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  const int depth = 20000;
  for (int i = 0; i < depth; ++i)
    m += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
         std::to_string(i + 1) + "\"\r\n\r\n";
  m += "--b" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep needle\r\n";
  TSMTPConnection c = Ctx(m);
  const TContentFilterConditions list = {Scan(6, 4, "needle")};
  TContentFilterRecord scan;
  scan.Conditions = &list;
  EXPECT_TRUE(Holds(c, scan, list[0]));
  EXPECT_EQ(1, scan.TextParts);
}

// CollectWords is enough to make PrepareTextScan read the message, without a condition list. The
// record holds the words through a base type, so the cast checks for the antispam class before
// they are used.
TEST_F(FilterEvalTest, ScanCollectsTheMessageWordsForTheClassifier) {
  TSMTPConnection c = Ctx(SplitWordMessage());
  TContentFilterRecord scan;
  scan.CollectWords = true;
  delivery::PrepareTextScan(c, scan);
  ASSERT_NE(nullptr, scan.WordList);
  auto* words = dynamic_cast<antispam::TScanWords*>(scan.WordList.get());
  ASSERT_NE(nullptr, words);
  EXPECT_TRUE(scan.BodyAddedWords);
  const auto& w = words->List;
  for (const char* word : {"offer", "x@remote.test", "amazing", "product", "bold", "claim"})
    EXPECT_NE(nullptr, w.Find(word)) << word;
  EXPECT_EQ(nullptr, w.Find("ama"));      // the cut word was carried whole
  EXPECT_EQ(nullptr, w.Find("font"));     // tags removed from HTML parts
  EXPECT_EQ(nullptr, w.Find("payload"));  // attachments give no words
  EXPECT_EQ(nullptr, w.Find("preamble"));
  EXPECT_FALSE(w.SkippedCharset);

  // A part in a skipped character set switches the list to links only.
  TSMTPConnection big5 = Ctx(
      "Subject: hi\r\nContent-Type: text/plain; charset=BIG5\r\n\r\n\xA4\xA4\xA4\xE5 words\r\n",
      "big5.tmp");
  TContentFilterRecord s2;
  s2.CollectWords = true;
  delivery::PrepareTextScan(big5, s2);
  auto* w2 = dynamic_cast<antispam::TScanWords*>(s2.WordList.get());
  ASSERT_NE(nullptr, w2);
  // "words" is plain ASCII and could be read, yet it is dropped with the rest of the part's
  // ordinary words.
  EXPECT_TRUE(w2->List.SkippedCharset);
  EXPECT_EQ(nullptr, w2->List.Find("words"));

  // 8-bit text without a declared character set is marked.
  TSMTPConnection raw8 = Ctx("Subject: hi\r\n\r\ncaf\xE9 ol\xE9\r\n", "raw8.tmp");
  TContentFilterRecord s3;
  s3.CollectWords = true;
  delivery::PrepareTextScan(raw8, s3);
  auto* w3 = dynamic_cast<antispam::TScanWords*>(s3.WordList.get());
  ASSERT_NE(nullptr, w3);
  EXPECT_TRUE(w3->List.CharsetMissing);
}

// ---- external filter programs (type 2) ----

class FilterProgramTest : public FilterEvalTest {
 protected:
  // The base SetUp comes first because it makes the installation that the logs and scripts are put
  // into. The expansion set after it is the real one, so %%Subject%% carries whatever a test wrote
  // in the header.
  void SetUp() override {
    FilterEvalTest::SetUp();
    delivery::Hooks().expandVariables = [](TSMTPConnection& c, const std::string& text) {
      delivery::TemplateContext m(c);
      return core::ExpandVariables(m, text);
    };
    std::filesystem::create_directories(dir.file("logs"));
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(3);
    });
  }
  // A program that writes its arguments, one a line, to args.txt and ends
  // with the given code; its Windows-form path.
  std::string Program(const std::string& name, const std::string& body) {
    // The first line makes this a shell script, and the permission set below lets it be started.
    // Without that right, a test that expects no run would pass for the wrong reason.
    dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir.file("bin/" + name), std::filesystem::perms::owner_all);
    return dir.winPath() + "bin\\" + name;
  }
  // The exit code is part of the name, so recorders with different codes can stand side by side.
  // They share one args.txt in their folder, which a later run overwrites.
  std::string Recorder(int exitCode) {
    return Program("rec" + std::to_string(exitCode),
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
                   "exit " + std::to_string(exitCode));
  }
  // A run without arguments leaves an empty file, so "<not run>" keeps that case apart. A test
  // that expects no run must first delete the file of an earlier one.
  std::string Args() { return std::filesystem::exists(dir.file("bin/args.txt")) ? dir.read("bin/args.txt") : "<not run>"; }
  std::string Logs() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("logs")))
      if (e.is_regular_file()) all += dir.read(std::filesystem::relative(e.path(), dir.file("")).string());
    return all;
  }
};

// A non-zero exit code means the condition holds: 0 gives false, 1 and 3 give true.
TEST_F(FilterProgramTest, ExitCodeDecidesAndTheMessageFileIsTheLastArgument) {
  TSMTPConnection c = Ctx(kMessage);
  const std::string native = dir.file("spool/msg.tmp");
  struct Case {
    int exitCode;
    bool holds;
  } cases[] = {{0, false}, {1, true}, {3, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exitCode);
    const std::string prog = Recorder(k.exitCode);
    EXPECT_EQ(k.holds, delivery::RunContentFilterExternal(c, 2, prog + " -x"));
    EXPECT_EQ("-x\n" + native + "\n", Args());
    EXPECT_NE(std::string::npos,
              Logs().find("Executable " + prog + " -x \"" + c.MessageFile + "\" Success [" +
                          std::to_string(k.exitCode) + "]"));
  }
  // A "|" without variables: only the text before it runs, without the file.
  EXPECT_TRUE(delivery::RunFilterProgram(c, Recorder(1) + " a b | ignored;;"));
  EXPECT_EQ("a\nb\n", Args());
}

// The subject holds the characters that divide a command: quotes, blanks, "|" and ";". An inserted
// value must take no part in that division, or this subject would turn into several arguments and
// its tail into a logon.
TEST_F(FilterProgramTest, InsertedValuesStayInsideTheirArgument) {
  // A subject that would add arguments, quote, and reach the run-as part.
  const std::string hostile = "x\" y \" z | root;;secret";
  TSMTPConnection c = Ctx("Subject: " + hostile + "\r\nFrom: a@b.test\r\n\r\nbody\r\n");
  const std::string prog = Recorder(2);
  EXPECT_TRUE(delivery::RunFilterProgram(c, prog + " \"[%%Subject%%]\" %%Subject%% last"));
  EXPECT_EQ("[" + hostile + "]\n" + hostile + "\nlast\n", Args());
}

// The subject is the path of a program that exists and could run, so refusing "%%Subject%% a"
// depends on where the name came from and not on a file that cannot be found.
TEST_F(FilterProgramTest, RefusalsTimeLimitAndNoPasswordInTheLog) {
  TSMTPConnection c = Ctx("Subject: " + Recorder(1) + "\r\n\r\nbody\r\n");
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      // The program itself named by an inserted value is never started.
      {"program from the message", "%%Subject%% a"},
      // Run-as with a refused logon: nothing starts.
      {"run-as refused", Recorder(1) + " %%Subject%%|someone;dom;S3cretPw"},
      {"missing program", dir.winPath() + "bin\\missing"},
      {"empty command", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(dir.file("bin/args.txt"));
    EXPECT_FALSE(delivery::RunFilterProgram(c, k.command));
    EXPECT_EQ("<not run>", Args());
  }
  // A program still running at the limit is ended and counts as a failure.
  const std::string slow = Program("slow", "exec sleep 30");
  // The script uses exec, which replaces the shell with sleep, so ending the started process ends
  // the sleep as well.
  const uint32_t start = platform::TickCount();
  EXPECT_FALSE(delivery::RunFilterProgram(c, slow + " %%Subject%%", 300));
  // The bound leaves room for slow machines but is below the 30 seconds of the sleep, so it fails
  // if the program was waited for. The unsigned difference stays right when the tick count wraps.
  EXPECT_LT(platform::TickCount() - start, 20000u);
  const std::string logs = Logs();
  // The log shows the command as configured, with %%Subject%% unexpanded, and nothing of the
  // run-as part may reach it.
  EXPECT_NE(std::string::npos, logs.find("Executable " + slow + " %%Subject%% Failure"));
  EXPECT_EQ(std::string::npos, logs.find("S3cretPw"));
  EXPECT_EQ(std::string::npos, logs.find("someone"));
}

}  // namespace
