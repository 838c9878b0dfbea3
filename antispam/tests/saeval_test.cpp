/*
 * Evaluates short rule texts against short mail messages and compares the names of the rules that
 * hit, and often the total score, with values written out beside them. Most tests go through the
 * fixture: the rule text becomes a finished rule set, the message goes to a file, RunSpamAssassin
 * scores that file and fills a message record, and the record's hit names come back as a set. Some
 * tests call the steps below that directly, such as LoadSAMessage, SAHeaderText or ParseSADate, to
 * see what rules are given to read. Two tests use the rule set shared by the whole process: its
 * loader, and threads that score during reloads.
 */
#include "antispam/saeval.h"

#include <gtest/gtest.h>

#include "antispam/tests/sa_helpers.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "antispam/domainkeys.h"
#include "antispam/regex.h"
#include "antispam/spamsettings.h"
#include "core/dns.h"
#include "core/resolver.h"
#include "core/strings.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/setting_numbers.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace antispam {
namespace {

using testsupport::TempDir;
using testing::Crlf;
using testing::Rules;

// Fixture for the evaluations. The base class clears the library state and fixes the clock before
// and after a test, so dates and settings can't leak from one test into the next; the temporary
// folder belongs to the single test.
class SAEvalTest : public testing::FixedClockTest {
 protected:
  // Writes the message (LF lines become CRLF) and evaluates it.
  std::set<std::string> Hits(const std::string& rules, const std::string& message,
                             const TSACheckData& check = {}, double* total = nullptr) {
    // Builds a new rule set on each call, so a test may change the rule text between calls without
    // one set affecting another. A default check carries no client address, no resolver and no
    // Bayes result, which keeps network rules from hitting.
    return HitsWith(Rules(rules), message, check, total);
  }
  // The step both helpers end in. The names come back as a set, so neither the order of evaluation
  // nor a counted rule's repeated matches matter to a comparison. Sub-rules starting with "__" are
  // in the set too and must be listed wherever a whole set is compared.
  std::set<std::string> HitsWith(std::shared_ptr<const TSARuleSet> rules,
                                 const std::string& message, const TSACheckData& check = {},
                                 double* total = nullptr) {
    // Written anew before each evaluation: loading a message can change its file by cutting out
    // earlier X-Spam headers, and several calls of one test use the same name.
    dir_.write("msg.eml", Crlf(message));
    TSAMessageRecord msg;
    double t = RunSpamAssassin(std::move(rules), dir_.file("msg.eml"), check, false, &msg);
    // Left untouched when the caller passes no pointer, so tests that look just at hits can omit
    // it.
    if (total) *total = t;
    auto names = SAHitNames(msg);
    return {names.begin(), names.end()};
  }
  // Holds the message files and goes away with the fixture, so paths taken from it must not
  // outlive the test.
  TempDir dir_;
};

const std::string kPlain =
    "Received: from x ([10.1.2.3]) by y\n"
    "From: Sender Name <Sender@Example.org>\n"
    "To: rcpt@example.net\n"
    "Subject: hello there\n"
    "Message-Id: <abc@example.org>\n"
    "Date: Thu, 17 Dec 2026 11:00:00 +0000\n"
    "\n"
    "Plain body text with a link http://www.example.com/path?q=1 in it.\n";

// ---- The three passes ----

TEST_F(SAEvalTest, RegularExpressionTestsByKind) {
  // One rule for each way a pattern can be tied to part of the message. The rules meant to miss
  // are as important as the others, because the comparison is with the full set: an extra hit
  // fails as surely as a lost one.
  const std::string rules =
      "body BODY_HIT /body text/\n"
      "body BODY_SUBJECT /hello there/\n"  // the body starts with the Subject
      "body BODY_MISS /absent/\n"
      "rawbody RAW_HIT /with a link/\n"
      "header SUBJ Subject =~ /^hello/\n"
      "header SUBJ_CASE Subject =~ /HELLO/i\n"
      "header NOT_SUBJ Subject !~ /^hello/\n"
      "header NEG_MISSING X-Missing !~ /anything/\n"
      "header MISSING X-Missing =~ /^$/\n"  // a missing header reads as ""
      "header MISSING_ANY X-Missing =~ /./\n"
      "header UNSET X-Missing =~ /^fallback$/ [if-unset: fallback]\n"
      "header FROM_ADDR From:addr =~ /^Sender\\@Example\\.org$/\n"
      "header ALL_HDRS ALL =~ /^Message-Id: <abc/m\n"
      "uri URI_HIT /example\\.com\\/path/\n"
      "full FULL_HIT /^Subject: hello.*Plain body/sm\n"
      "header EXISTS_MID exists:Message-Id\n"
      "header EXISTS_NONE exists:X-None\n"
      "header EXISTS_IN_VALUE exists:Sender\n";
  // Five names are absent on purpose. BODY_MISS finds no text, NOT_SUBJ negates a pattern that
  // matches, MISSING_ANY needs one character where the header reads as empty, and EXISTS_NONE has
  // no header. EXISTS_IN_VALUE asks for a header named Sender, a word found here just inside the
  // From value.
  EXPECT_EQ(Hits(rules, kPlain),
            (std::set<std::string>{"BODY_HIT", "BODY_SUBJECT", "RAW_HIT", "SUBJ", "SUBJ_CASE",
                                   "NEG_MISSING", "MISSING", "UNSET", "FROM_ADDR", "ALL_HDRS",
                                   "URI_HIT", "FULL_HIT", "EXISTS_MID"}));
}

TEST_F(SAEvalTest, ScoresAndTotal) {
  // Covers which hits add to the total. A score of 0 switches ZERO off, so a meta naming it sees
  // 0. Names that start with an underscore can hit and feed metas but add nothing, even _ONE with
  // its score line of 5.
  double total = 0;
  auto hits = Hits(
      "body A /body/\nscore A 2.5\n"
      "body B /text/\nscore B -1\n"
      "body ZERO /body/\nscore ZERO 0\n"
      "body __SUB /body/\n"
      "body _ONE /body/\nscore _ONE 5\n"
      "body MISS /nothing/\nscore MISS 3\n"
      "meta SEES_ZERO ZERO\n"
      "meta SEES_SUB __SUB && _ONE\nscore SEES_SUB 0.5\n",
      kPlain, {}, &total);
  // ZERO, SEES_ZERO and MISS are absent; __SUB and _ONE are reported although they add no score.
  EXPECT_EQ(hits, (std::set<std::string>{"A", "B", "__SUB", "_ONE", "SEES_SUB"}));
  // 2.5 for A, -1 for B and 0.5 for SEES_SUB make 2.0. Had _ONE counted, the total would be 7.0.
  EXPECT_DOUBLE_EQ(total, 2.0);
}

TEST_F(SAEvalTest, TotalIsCappedAtAThousandThenTrustedNetworksApply) {
  // 1200 lies above the cap, so the first total shows the cap alone before a network line is
  // added.
  const std::string big = "body BIG /body/\nscore BIG 1200\n";
  double total = 0;
  Hits(big, kPlain, {}, &total);
  EXPECT_EQ(total, 1000);
  // The short form 10/8 stands for the addresses starting with 10, which takes in the client of
  // kPlain. A trusted client turns the capped 1000 into 0.
  Hits(big + "trusted_networks 10/8\n", kPlain, {}, &total);
  EXPECT_EQ(total, 0);  // client 10.1.2.3 from the Received header
  TSACheckData outside;
  outside.clientIP = "192.0.2.1";
  Hits(big + "trusted_networks 10/8\n", kPlain, outside, &total);
  EXPECT_EQ(total, 1000);
  // below the required hits the trusted networks change nothing
  Hits("body SMALL /body/\nscore SMALL 1\ntrusted_networks 10/8\n", kPlain, {}, &total);
  EXPECT_EQ(total, 1);
}

TEST_F(SAEvalTest, ClientAddress) {
  // The total serves as a probe for the address that was chosen: BIG adds 10 to any message with
  // "body" in it, and the trusted network resets that to 0 when the client is 127.0.0.1. A total
  // of 10 therefore means another address or none at all.
  const std::string rules = "body BIG /body/\nscore BIG 10\ntrusted_networks 127.0.0.1\n";
  struct Case {
    std::string headers, callerIP;
    double total;
  };
  const std::vector<Case> cases = {
      // a bracketed address in the Subject is not the client
      {"Subject: see [127.0.0.1]\nReceived: from a ([192.0.2.7]) by b\n", "", 10},
      {"Received: from a ([127.0.0.1]) by b\nReceived: from c ([192.0.2.7])\n", "", 0},
      {"Received: from a ([192.0.2.7]) by b\nReceived: from c ([127.0.0.1])\n", "", 10},
      {"Received: from a ([999.1.1.1]) by b\n", "", 10},
      {"Received: from a (x [not.an.ip]\n [127.0.0.1]) by b\n", "", 0},
      {"Received: from a ([192.0.2.7]) by b\n", "127.0.0.1", 0},
      {"Received: from a ([127.0.0.1]) by b\n", "192.0.2.7", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    TSACheckData check;
    check.clientIP = c.callerIP;
    // Starts at a value no case expects, so a total that was never written can't pass for a real
    // 0.
    double total = -1;
    Hits(rules, c.headers + "\nbody\n", check, &total);
    EXPECT_EQ(total, c.total);
  }
}

TEST_F(SAEvalTest, MetaExpressions) {
  // The scores are chosen to differ from the hit count of 1, so an expression that added scores by
  // mistake would give another answer. T_LOW has no score line and NOHIT never matches this
  // message.
  const std::string tests =
      "body HALF /body/\nscore HALF 0.5\n"
      "body T_LOW /body/\n"
      "body NEG /body/\nscore NEG -2\n"
      "body TWO5 /body/\nscore TWO5 2.5\n"
      "body NOHIT /absent/\n";
  struct Case {
    std::string expr;
    bool hit;
  };
  // Names stand for hit counts. TWO5 + HALF + T_LOW is 1 + 1 + 1 = 3 and reaches 3, while TWO5 +
  // HALF is 2 and not above 2, though their scores would sum to 3.0. HALF * 3 - 2 is 1 * 3 - 2 =
  // 1. An unknown name reads as 0, so adding 1 makes it hit. An open parenthesis or a dangling
  // operator makes the meta miss instead of failing the parse.
  const std::vector<Case> cases = {
      {"HALF", true},  // a hit counts 1 whatever its score
      {"T_LOW", true},
      {"NEG", true},
      {"TWO5 && !NOHIT", true},
      {"TWO5 + HALF + T_LOW >= 3", true},
      {"TWO5 + HALF > 2", false},
      {"TWO5 != NOHIT", true},
      {"!NOHIT", true},
      {"!TWO5", false},
      {"(HALF || NOHIT) && NEG", true},
      {"NOHIT == 0", true},
      {"UNKNOWN_NAME", false},
      {"UNKNOWN_NAME + 1", true},
      {"HALF * 3 - 2 == 1", true},
      {"(TWO5", false},
      {"TWO5 /", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto hits = Hits(tests + "meta M " + c.expr + "\n", kPlain);
    // Looks for M alone, since HALF, T_LOW, NEG and TWO5 hit in all cases.
    EXPECT_EQ(hits.count("M") == 1, c.hit);
  }
}

// A test with "tflags multiple" counts its matches (up to maxhits) and a
// meta test compares the count; any other test counts 1.
TEST_F(SAEvalTest, CountedHitsFeedMetas) {
  // The same pattern appears with a limit, without one and uncounted, so the three counts can be
  // compared on one text. NEVER catches a count that runs past its proper value: it hits if __U
  // goes above 5 or __C goes above its limit of 3.
  const std::string rules =
      "body __C /word/\ntflags __C multiple maxhits=3\n"
      "body __U /word/\ntflags __U multiple\n"
      "body __ONE /word/\n"
      "header __H Received =~ /from/\ntflags __H multiple\n"
      "header __HONE Received =~ /from/\n"
      "meta C3 __C == 3\nmeta U5 __U == 5\nmeta ONE1 __ONE == 1\n"
      "meta H2 __H == 2\nmeta HONE __HONE == 1\nmeta NEVER __U > 5 || __C > 3\n";
  // "word" stands five times, three in the first paragraph and two in the second, so __U reaches 5
  // just when counting goes on across paragraphs. The two Received headers hold one "from" each,
  // which gives __H its 2.
  const std::string message =
      "Received: from a by b\nReceived: from c by d\nSubject: s\n\n"
      "word word\nword\n\nword word\n";
  auto hits = Hits(rules, message);
  // Checks the metas by name, because the sub-rules that feed them are in the result as well.
  for (const char* n : {"C3", "U5", "ONE1", "H2", "HONE"}) EXPECT_TRUE(hits.count(n)) << n;
  EXPECT_FALSE(hits.count("NEVER"));
}

// Body tests see the Subject line, then each paragraph on its own with its
// lines joined by one space; HTML paragraphs and the title end paragraphs
// (the title's opening one leaves an empty line first, as SpamAssassin
// renders it), a line break joins, inline tags glue.
TEST_F(SAEvalTest, BodyParagraphs) {
  // __LINES matches the start of a line once, so its count is the number of lines the body was cut
  // into. LINES4 and LINES5 turn that count into a hit, which exposes an additional or lost empty
  // line that no text pattern would notice.
  const std::string rules =
      "body SUBJ_FIRST /\\Ahello there$/\n"
      "body JOINED /^line one line two$/\n"
      "body PARA_START /^second para/\n"
      "body ACROSS /two second/\n"
      "body TITLE /^offer$/\n"
      "body GLUED /^onetwo$/\n"
      "body BR /^click here tail\\b/\n"
      "body SCRIPT /bad/\n"
      "body __LINES /^/\ntflags __LINES multiple\nmeta LINES4 __LINES == 4\n"
      "meta LINES5 __LINES == 5\n";
  // The body has three lines: the Subject, "line one line two" and "second para". The run of blank
  // lines makes one break and no empty line, so neither LINES4 nor LINES5 hits, and ACROSS fails
  // because no line holds text of both paragraphs.
  EXPECT_EQ(Hits(rules, "Subject: hello there\n\nline one\nline two\n\n\nsecond para\n"),
            (std::set<std::string>{"SUBJ_FIRST", "JOINED", "PARA_START", "__LINES"}));
  // Five lines come out of this source: "x", an empty one, "offer", "onetwo" and "click here
  // tail". The script and style contents both contain "bad", in differing letter case of the tags,
  // and neither may reach the text.
  const std::string html =
      "Subject: x\nContent-Type: text/html\n\n"
      "<html><head><title>offer</title></head><body><p>one<b>two</b></p>"
      "<a href=\"x\">click here</a><br>tail<script>bad()</script><STYLE>p.bad{}</Style>"
      "</body></html>\n";
  EXPECT_EQ(Hits(rules, html),
            (std::set<std::string>{"TITLE", "GLUED", "BR", "__LINES", "LINES5"}));
}

TEST_F(SAEvalTest, MetasSeeLaterMetasAndCyclesCountZero) {
  // OUTER names INNER before it is defined, so metas can't simply be worked out in file order.
  // CYC1 and CYC2 name each other; CYC1 would be true through A, yet a meta in a cycle counts 0.
  // NEEDS_CYCLE then misses and NOT_CYCLE hits.
  auto hits = Hits(
      "body A /body/\n"
      "meta OUTER INNER && A\n"
      "meta INNER A\n"
      "meta CYC1 CYC2 || A\n"
      "meta CYC2 CYC1\n"
      "meta NEEDS_CYCLE CYC1\n"
      "meta NOT_CYCLE !CYC1\n",
      kPlain);
  EXPECT_EQ(hits, (std::set<std::string>{"A", "OUTER", "INNER", "NOT_CYCLE"}));
}

TEST_F(SAEvalTest, LookupLinesNotRedefinedNeverHit) {
  // The line names a list to ask but no eval function to ask it with, so the score alone brings no
  // hit. DnsListTests shows the complete form, where a body line with check_uridnsbl follows the
  // list's line.
  auto hits = Hits("uridnsbl URIBL_X multi.example. A\nscore URIBL_X 3\n", kPlain);
  EXPECT_TRUE(hits.empty());
}

// ---- Header access ----

TEST_F(SAEvalTest, HeaderAccess) {
  // Gives each reading rule something to act on: an encoded Subject, a value folded twice with
  // stray blanks around the folds, a header that occurs twice, and separate To and Cc, Message-Id
  // and Resent-Message-Id headers that special names join.
  const std::string message =
      "From: \"Name\" <User@Example.ORG>\n"
      "To: a@example.net\n"
      "Cc: b@example.net\n"
      "Subject: =?iso-8859-1?q?caf=E9_time?=\n"
      "X-Long: first\n"
      "\tsecond  \n"
      "  third\n"
      "X-Dup: one\n"
      "X-Dup: two\n"
      "Message-Id: <m1@x>\n"
      "Resent-Message-Id: <m2@x>\n"
      "\n"
      "body\n";
  dir_.write("h.eml", Crlf(message));
  TSAMessageRecord msg;
  // An empty rule set is enough here, since just the loaded record is read and no rule is run.
  ASSERT_TRUE(LoadSAMessage(msg, dir_.file("h.eml"), {}, Rules("")));
  struct Case {
    std::string name, value;
    bool found;
  };
  // GetSAHeader gives one tidy value. Letter case of the name is ignored, the first of two X-Dup
  // headers wins, and runs of blanks at folds shrink to one space. ToCc and MESSAGEID join two
  // headers with a line feed. A colon with nothing after it, as in "Cc:", acts like the plain
  // name.
  const std::vector<Case> cases = {
      {"From", "\"Name\" <User@Example.ORG>", true},
      {"from", "\"Name\" <User@Example.ORG>", true},
      {"From:addr", "User@Example.ORG", true},
      {"Subject", "caf\xe9 time", true},
      {"Subject:raw", "=?iso-8859-1?q?caf=E9_time?=", true},
      {"X-Long", "first second third", true},
      {"X-Dup", "one", true},
      {"ToCc", "a@example.net\nb@example.net", true},
      {"MESSAGEID", "<m1@x>\n<m2@x>", true},
      {"X-None", "", false},
      {"X-None:addr", "", false},
      {"Cc:", "b@example.net", true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that forgets to set the flag fails
    // in both directions.
    bool found = !c.found;
    EXPECT_EQ(GetSAHeader(msg, c.name, found), c.value) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    // cached under the name as asked
    EXPECT_EQ(GetSAHeader(msg, c.name, found), c.value) << c.name;
  }
  bool found = false;
  // "ALL" begins with the message's first header, whose name is kept in front of its value.
  EXPECT_EQ(GetSAHeader(msg, "ALL", found).substr(0, 6), "From: ");
  EXPECT_TRUE(found);

  // What header tests match: LF line ends, every header of the name, each
  // value ending LF; unfolded unless raw.
  const std::vector<Case> texts = {
      {"Subject", "caf\xe9 time\n", true},
      {"Subject:raw", "=?iso-8859-1?q?caf=E9_time?=\n", true},
      {"X-Long", "first second   third\n", true},
      {"X-Long:raw", "first\n\tsecond  \n  third\n", true},
      {"X-Dup", "one\ntwo\n", true},
      {"ToCc", "a@example.net\nb@example.net\n", true},
      {"MESSAGEID", "<m1@x>\n<m2@x>\n", true},
      {"From:addr", "User@Example.ORG", true},
      {"X-None", "", false},
  };
  // SAHeaderText keeps more of the source than GetSAHeader. Unfolding turns a line break and the
  // blanks after it into one space but leaves the blanks before it, so "second", two blanks, a
  // fold and "third" end up three blanks apart. The addr form is the exception to the closing line
  // feed.
  for (const auto& c : texts) {
    bool f = !c.found;
    EXPECT_EQ(SAHeaderText(msg, c.name, f), c.value) << c.name;
    EXPECT_EQ(f, c.found) << c.name;
  }
  std::string all = SAHeaderText(msg, "ALL", found);
  EXPECT_EQ(all.substr(0, 6), "From: ");
  // The file has CR LF line ends, and patterns that use "$" or "\n" count on seeing line feeds
  // alone.
  EXPECT_EQ(all.find('\r'), std::string::npos);
  const std::string tail = "X-Dup: two\nMessage-Id: <m1@x>\nResent-Message-Id: <m2@x>\n";
  // Guards the subtraction in the next check: sizes are unsigned, so a text shorter than the tail
  // would wrap round to a huge start position and make substr throw.
  ASSERT_GE(all.size(), tail.size());
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

TEST_F(SAEvalTest, EarlierResultHeadersAreRemovedFromTheFile) {
  // The headers to be cut stand first, in the middle and last, one of them is folded and one name
  // occurs twice. A removal that forgot the continuation line would leave "more" hanging on the
  // header before it.
  dir_.write("x.eml", Crlf("X-Spam-Status: Yes, score=99\nSubject: hi\nX-Spam-Flag: YES\n"
                           "X-Spam-Level: **\n\tmore\nX-Spam-Status: again\n\nbody\n"));
  TSAMessageRecord msg;
  // Loading alone does the removal, before any rule runs. That way a result written by an earlier
  // pass can't be matched by header rules or counted again.
  ASSERT_TRUE(LoadSAMessage(msg, dir_.file("x.eml"), {}, Rules("")));
  // The kept lines must come through byte for byte, CR LF ends and the blank line before the body
  // included.
  EXPECT_EQ(dir_.read("x.eml"), Crlf("Subject: hi\n\nbody\n"));
}

TEST_F(SAEvalTest, AMissingFileScoresZero) {
  TSAMessageRecord msg;
  // The pattern matches any character, so a score of 0 comes from the missing file and not from a
  // rule that had nothing to find. The shorter form in the next check takes no rule set and uses
  // the one loaded for the process.
  EXPECT_EQ(RunSpamAssassin(Rules("body A /./\n"), dir_.file("none.eml"), {}, false, &msg), 0);
  EXPECT_EQ(RunSpamAssassin(dir_.file("none.eml"), {}, true), 0);
}

// ---- Bodies and URIs ----

// Body tests read every text part, whatever its disposition: attached text
// files, the messages of a digest, attached messages; a part of another
// type ends a paragraph. The body is Subject, then one line per paragraph.
TEST_F(SAEvalTest, BodyTestsReadEveryTextPart) {
  // The names are chosen so that a case can be told by the one it hits. DIGEST_HEADERS and BINARY
  // appear in no expected set: the headers of a digest's inner message and the undecoded data of
  // an image must stay out of the body.
  const std::string rules =
      "body ATTACHED /attached words/\n"
      "body DIGEST_INNER /^inner one$/\n"
      "body DIGEST_HEADERS /Subject: ee/\n"
      "body FORWARDED /forwarded words/\n"
      "body NO_SUBTYPE /loose words/\n"
      "body NO_BOUNDARY_LINES /only preamble/\n"
      "body BINARY /QUFBQQ/\n"
      "body ONE_PARAGRAPH /^first second$/\n"
      "body SPLIT /^first$/\n"
      "rawbody RAW_B64 /decoded text/\n";
  struct Case {
    const char* what;
    std::string message;
    std::set<std::string> hits;
  };
  // Parts of a digest are messages by default, so the lines after the delimiter and its blank line
  // are inner headers, not text. Two text parts side by side run together to "first second", which
  // hits ONE_PARAGRAPH and not SPLIT. With an image between them "first" stands alone and the
  // result is reversed. A multipart body without delimiter lines is read as text, so its words are
  // not lost.
  const std::vector<Case> cases = {
      {"text attachment",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
       "Content-Type: text/plain\n\nmain\n--b\nContent-Type: text/plain; name=\"a.txt\"\n"
       "Content-Disposition: attachment; filename=\"a.txt\"\n\nattached words\n--b--\n",
       {"ATTACHED"}},
      {"digest",
       "Subject: s\nContent-Type: multipart/digest; boundary=\"d\"\n\n--d\n\n"
       "Content-Type: text/plain\nSubject: ee\n\ninner one\n--d--\n",
       {"DIGEST_INNER"}},
      {"attached message",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"m\"\n\n--m\n"
       "Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n\nZm9yd2FyZGVkIHdvcmRzCg==\n--m--\n",
       {"FORWARDED"}},
      {"type without subtype", "Subject: s\nContent-Type: text\n\nloose words\n",
       {"NO_SUBTYPE"}},
      {"multipart without its delimiter lines",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"x\"\n\nonly preamble\n",
       {"NO_BOUNDARY_LINES"}},
      {"adjacent text parts",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"p\"\n\n--p\n\nfirst\n--p\n\n"
       "second\n--p--\n",
       {"ONE_PARAGRAPH"}},
      {"a binary part between",
       "Subject: s\nContent-Type: multipart/mixed; boundary=\"p\"\n\n--p\n\nfirst\n--p\n"
       "Content-Type: image/gif\nContent-Transfer-Encoding: base64\n\nQUFBQQ==\n--p\n\n"
       "second\n--p--\n",
       {"SPLIT"}},
      {"base64 text", "Subject: s\nContent-Transfer-Encoding: base64\n\nZGVjb2RlZCB0ZXh0Cg==\n",
       {"RAW_B64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hits(rules, c.message), c.hits) << c.what;
}

TEST_F(SAEvalTest, BodiesOfMultipartMessages) {
  // The same words come once as plain text and once as HTML. The HTML part is quoted-printable,
  // and its link reads as a normal attribute just after decoding, so the URI rule also shows that
  // decoding comes first.
  const std::string message =
      "Subject: parts\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\n"
      "\n"
      "--b1\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "plain words\n"
      "--b1\n"
      "Content-Type: text/html; charset=us-ascii\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "<html><body><p>html <b>words</b></p><a href=3D\"https://shop.example.biz/x\">go</a></body></html>\n"
      "--b1--\n";
  auto hits = Hits(
      "body TEXT /plain words/\n"
      "body HTML_AS_TEXT /html words/\n"
      "body NO_TAGS_IN_BODY /<b>/\n"
      "rawbody TAGS_IN_RAW /<b>words<\\/b>/\n"
      "uri URI /shop\\.example\\.biz/\n"
      "body MIME_HTML eval:check_for_mime_html()\n"
      "body HTML_ONLY eval:check_for_mime_html_only()\n"
      "rawbody TAG_B eval:html_tag_exists('b')\n"
      "rawbody TAG_I eval:html_tag_exists('i')\n"
      "rawbody TAG_BODY eval:html_tag_exists('body')\n"
      "body HTML_MESSAGE eval:html_message()\n"
      "full FULL_EVAL eval:check_for_mime_html()\n",
      message);
  // HTML_ONLY is absent because a plain part stands beside the HTML one, TAG_I because no such tag
  // occurs, and NO_TAGS_IN_BODY because body text is rendered. Raw text keeps its tags, so
  // TAGS_IN_RAW finds "<b>words</b>". FULL_EVAL shows that an eval function works from a "full"
  // line as well.
  EXPECT_EQ(hits, (std::set<std::string>{"TEXT", "HTML_AS_TEXT", "TAGS_IN_RAW", "URI",
                                         "MIME_HTML", "TAG_B", "TAG_BODY", "HTML_MESSAGE",
                                         "FULL_EVAL"}));
  EXPECT_TRUE(Hits("body HTML_MESSAGE eval:html_message()\n", kPlain).empty());
  // Without a plain part the same function hits. The tags are in capitals here, unlike in the
  // message above.
  auto htmlOnly = Hits("body HTML_ONLY eval:check_for_mime_html_only()\n",
                       "Subject: x\nContent-Type: text/html\n\n<HTML><BODY>x</BODY></HTML>\n");
  EXPECT_EQ(htmlOnly, (std::set<std::string>{"HTML_ONLY"}));
}

TEST_F(SAEvalTest, UriList) {
  struct Case {
    std::string body, uris;
  };
  const std::vector<Case> cases = {
      {"go to www.example.com/some/path now", "http://www.example.com\n"},
      {"see www.example.c/x", ""},
      {"see wwwexample", ""},
      {"a https://a.example/1 b http://b.example/2 ftp://c.example/3 mailto:d@example.org",
       "https://a.example/1\nhttp://b.example/2\nftp://c.example/3\nmailto:d@example.org\n"},
      {"twice http://a.example/x and http://a.example/x", "http://a.example/x\n"},  // once
      {"HTTP://UPPER.EXAMPLE/ only", "HTTP://UPPER.EXAMPLE/\n"},  // any case
  };
  for (const auto& c : cases) {
    dir_.write("u.eml", Crlf("Subject: u\n\n" + c.body + "\n"));
    // A new record for each case, since the list is collected in it and would otherwise carry
    // over.
    TSAMessageRecord msg;
    ASSERT_TRUE(LoadSAMessage(msg, dir_.file("u.eml"), {}, Rules("")));
    EXPECT_EQ(msg.uriList, c.uris) << c.body;
  }
}

TEST_F(SAEvalTest, TheTextLimitBoundsWhatIsRead) {
  // Ten thousand characters put the searched word far behind the first limit of 1024 and well
  // inside the second of 20000.
  std::string body(10000, 'a');
  body += " FARAWAY\n";
  TSACheckData check;
  check.textLimit = 1024;
  auto hits = Hits("body FAR /FARAWAY/\nfull FULL_FAR /FARAWAY/\nbody NEAR /aaaa/\n",
                   "Subject: s\n\n" + body, check);
  // NEAR shows that the beginning is still read, so the two misses come from the limit and not
  // from an empty body. The limit holds for "full" rules as well as for the body text.
  EXPECT_EQ(hits, (std::set<std::string>{"NEAR"}));
  check.textLimit = 20000;
  hits = Hits("body FAR /FARAWAY/\nfull FULL_FAR /FARAWAY/\n", "Subject: s\n\n" + body, check);
  EXPECT_EQ(hits, (std::set<std::string>{"FAR", "FULL_FAR"}));
}

// ---- Eval functions ----

TEST_F(SAEvalTest, EvalArguments) {
  // Blanks outside the quotes go and blanks inside stay, either kind of quote works, and a bare
  // argument is accepted. Values remain text: 'undef' and '-3' get their meaning in the function
  // that receives them. A list of blanks gives no argument instead of one empty argument.
  EXPECT_EQ(SAEvalArguments(" 'a', 'b c' ,3 "), (std::vector<std::string>{"a", "b c", "3"}));
  EXPECT_EQ(SAEvalArguments("\"x\""), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(SAEvalArguments("  ").empty());
  EXPECT_EQ(SAEvalArguments("'undef', '-3'"), (std::vector<std::string>{"undef", "-3"}));
  // Takes the bare name, without parentheses or arguments.
  EXPECT_TRUE(SAEvalKnown("check_rbl"));
  EXPECT_FALSE(SAEvalKnown("check_unknown_thing"));
}

TEST_F(SAEvalTest, HeaderEvalFunctions) {
  struct Case {
    std::string rule, headers;
    bool hit;
  };
  // With 'user', letter case counts when other text follows or precedes the name, but a Subject
  // that is nothing but the name matches in any case. A dot is literal, so "b.b" does not find
  // "bxb", and an empty local part finds nothing. For illegal characters both limits must be met:
  // two of four characters are a share of 0.5, which passes 0.2 with a count of 2, but fails at
  // 0.6 or when 3 are needed. A missing header fails even with limits of 0.
  const std::vector<Case> cases = {
      {"check_for_to_in_subject()", "To: Bob <bob@example.org>\nSubject: Hi BOB, news\n", true},
      {"check_for_to_in_subject()", "To: Bob <bob@example.org>\nSubject: Hi there\n", false},
      {"check_for_to_in_subject()", "To: <@example.org>\nSubject: anything\n", false},
      // the forms the rule files use: the local part alone at an end of
      // the Subject, or the whole address as a word
      {"check_for_to_in_subject('user')", "To: Bob <bob@example.org>\nSubject: Hi BOB, news\n", false},
      {"check_for_to_in_subject('user')", "To: bob@example.org\nSubject: bob: your news\n", true},
      {"check_for_to_in_subject('user')", "To: bob@example.org\nSubject: BOB: your news\n", false},
      {"check_for_to_in_subject('user')", "To: bob@example.org\nSubject: News for Bob\n", false},
      {"check_for_to_in_subject('user')", "To: bob@example.org\nSubject: Bob\n", true},
      {"check_for_to_in_subject('user')", "To: bob@example.org\nSubject: Re: bob\n", true},
      {"check_for_to_in_subject('user')", "To: b.b@example.org\nSubject: bxb\n", false},
      {"check_for_to_in_subject('address')", "To: bob@example.org\nSubject: for bob@example.org now\n", true},
      {"check_for_to_in_subject('address')", "To: bob@example.org\nSubject: for bob now\n", false},
      {"subject_is_all_caps()", "Subject: FREE MONEY NOW!!\n", true},
      {"subject_is_all_caps()", "Subject: FREE MONEy NOW\n", false},
      {"subject_is_all_caps()", "Subject: SHORT ONE\n", false},
      {"subject_is_all_caps()", "Subject: 1234567890!!\n", false},
      {"check_illegal_chars('Subject','0.2','2')", "Subject: ab\xe9\xe9\n", true},
      {"check_illegal_chars('Subject','0.6','2')", "Subject: ab\xe9\xe9\n", false},
      {"check_illegal_chars('Subject','0','3')", "Subject: ab\xe9\xe9\n", false},
      {"check_illegal_chars('X-None','0','0')", "Subject: x\n", false},
      {"check_illegal_chars('ALL','0.001','1')", "Subject: \xff\n", true},
      {"check_from_in_whitelist()", "From: A <friend@good.example>\n", true},
      {"check_from_in_whitelist()", "From: A <friend@bad.example>\n", false},
      {"check_from_in_blacklist()", "From: spam@bad.example\n", true},
      {"check_from_in_blacklist()", "From: removed@bad.example\n", false},
      {"check_to_in_whitelist()", "To: me@example.net\n", true},
      {"check_to_in_blacklist()", "To: me@example.net\n", false},
      {"check_to_in_more_spam()", "To: more@example.net\n", true},
      {"check_to_in_all_spam()", "To: all@example.net\n", true},
      {"check_to_in_all_spam()", "Subject: no recipient\n", false},
      {"check_unknown_function()", "Subject: x\n", false},
  };
  const std::string lists =
      "whitelist_from *@good.example\n"
      "blacklist_from spam@bad.example removed@bad.example\n"
      "unblacklist_from removed@bad.example\n"
      "whitelist_from removed@bad.example\n"
      "whitelist_to me@example.net\n"
      "more_spam_to more@example.net\n"
      "all_spam_to all@example.net\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.headers);
    auto hits = Hits(lists + "header E eval:" + c.rule + "\n", c.headers + "\nbody\n");
    EXPECT_EQ(hits.count("E") == 1, c.hit);
  }
}

TEST_F(SAEvalTest, FarawayCharset) {
  struct Case {
    std::string locales, charset;
    bool hit;
  };
  // The result depends on the languages listed as well as on the charset: big5 is far away for
  // "en" alone and accepted once "zh" is added. The empty name is a case of its own, accepted for
  // "en" and not for "ja".
  const std::vector<Case> cases = {
      {"", "big5", false},          // nothing configured
      {"ok_locales en", "big5", true},
      {"ok_locales en zh", "big5", false},
      {"ok_locales en", "iso88591", false},  // a known charset
      {"ok_locales en", "", false},  // "en" accepts the empty name
      {"ok_locales ja", "", true},
  };
  for (const auto& c : cases) {
    TSACheckData check;
    // The charset comes from the caller and not from the message, which has no Content-Type here.
    // The name is in normalized form, without hyphens.
    check.charset = c.charset;
    auto hits = Hits(c.locales + "\nheader F eval:check_for_faraway_charset_in_headers()\n",
                     "Subject: x\n\nbody\n", check);
    EXPECT_EQ(hits.count("F") == 1, c.hit) << c.locales << " / " << c.charset;
  }
}

TEST_F(SAEvalTest, BayesAndScoreSets) {
  // The four numbers of a score line are for the score sets 0 to 3. PLAIN has a different number
  // in each, so its part of the total tells which set was used. The Bayes rules score 0 in the
  // first two sets and are therefore off there.
  const std::string rules =
      "body BAYES_50 eval:check_bayes('0.40', '0.60')\nscore BAYES_50 0 0 1 1\n"
      "body BAYES_99 eval:check_bayes('0.99', '1.00')\nscore BAYES_99 0 0 3 3\n"
      "body PLAIN /body/\nscore PLAIN 1 2 3 4\n";
  struct Case {
    bool available;
    double p;
    std::string extra;
    std::set<std::string> hits;
    double total;
  };
  // With Bayes the set is 2, so 0.5 gives 3 for PLAIN and 1 for BAYES_50, 4 in all; with DNS too
  // it is set 3, and 0.995 gives 4 + 3 = 7. The upper bound is open, so 0.6 misses the range 0.40
  // to 0.60, yet 1.0 still falls in the range that ends at 1.00. "use_bayes 0" brings set 0 back
  // even though a probability is there.
  const std::vector<Case> cases = {
      {false, 0.5, "", {"PLAIN"}, 1},
      {true, 0.5, "", {"PLAIN", "BAYES_50"}, 4},
      {true, 0.5, "use_bayes 0\n", {"PLAIN"}, 1},
      {true, 1.0, "", {"PLAIN", "BAYES_99"}, 6},
      {true, 0.995, "dns_available yes\n", {"PLAIN", "BAYES_99"}, 7},
      {true, 0.6, "", {"PLAIN"}, 3},
      {false, 0.5, "dns_available yes\n", {"PLAIN"}, 2},
  };
  for (const auto& c : cases) {
    TSACheckData check;
    check.bayesAvailable = c.available;
    check.bayesProbability = c.p;
    double total = 0;
    auto hits = Hits(rules + c.extra, "Subject: s\n\nbody\n", check, &total);
    EXPECT_EQ(hits, c.hits) << c.p << c.extra;
    EXPECT_DOUBLE_EQ(total, c.total) << c.p << c.extra;
  }
  auto r = Rules("dns_available yes\n");
  TSACheckData bayes;
  bayes.bayesAvailable = true;
  // DNS adds 1 and Bayes adds 2, so the three checks read 1 + 2 = 3, then 2, then 0.
  EXPECT_EQ(SAScoreSet(*r, bayes), 3);
  EXPECT_EQ(SAScoreSet(*Rules(""), bayes), 2);
  EXPECT_EQ(SAScoreSet(*Rules(""), {}), 0);
}

TEST_F(SAEvalTest, Dates) {
  // now: 2026-12-17 12:00 UTC
  struct Case {
    std::string date;
    double hoursFromNow;  // NAN: unreadable
  };
  // The first four cases are the same moment written in different zones: 14:00 at +0200 and 06:30
  // at -0530 are both 12:00 UTC. Seconds may be absent and the year may have two digits, but the
  // zone may not be missing, and a day of 32, an hour of 25 or an unknown month makes the whole
  // date unreadable.
  const std::vector<Case> cases = {
      {"Thu, 17 Dec 2026 12:00:00 +0000", 0},
      {"Thu, 17 Dec 2026 14:00:00 +0200", 0},
      {"Thu, 17 Dec 2026 06:30:00 -0530", 0},
      {"17 Dec 2026 12:00:00 GMT", 0},
      {"Tue, 15 Dec 2026 12:00:00 +0000", -48},
      {"Sat, 19 Dec 26 12:00 +0000", 48},
      {"Thu, 17 Foo 2026 12:00:00 +0000", NAN},
      {"Thu, 32 Dec 2026 12:00:00 +0000", NAN},
      {"Thu, 17 Dec 2026 25:00:00 +0000", NAN},
      {"Thu, 17 Dec 2026 12:00:00", NAN},
      {"yesterday", NAN},
  };
  const double now = platform::NowUtc();
  for (const auto& c : cases) {
    // The result is a UTC time counted in days, like the clock's own value, and 0 marks a date
    // that can't be read.
    double d = ParseSADate(c.date);
    if (std::isnan(c.hoursFromNow)) {
      EXPECT_EQ(d, 0) << c.date;
    } else {
      // The difference is in days, so 24 turns it into hours. The small tolerance is for fractions
      // of a day, which a double can't hold exactly.
      EXPECT_NEAR((d - now) * 24, c.hoursFromNow, 1e-6) << c.date;
    }
  }
  // A shifted Date is measured against the nearest Received date, never
  // against the clock (which stands in 2026 here).
  const std::string kRcvd = "Received: from a by b; Mon, 15 Dec 2003 12:00:00 +0000\n";
  // Two Received dates 48 hours apart. A Date of 15 December 11:00 is 1 hour before the second and
  // 49 hours before the first, so the range from -2 to 0 fits only when the nearer one is used.
  const std::string kTwo = "Received: from c by d; Wed, 17 Dec 2003 12:00:00 +0000\n" + kRcvd;
  struct Shift {
    std::string received, date, args;
    bool hit;
  };
  // The arguments are hours relative to the Received date, lower bound included and upper bound
  // not. Exactly 48 hours before hits the range -48 to -24, one second more does not, and exactly
  // 24 hours before is already outside. 16:00 at +0200 is 14:00 UTC, 2 hours after, and misses 3
  // to 6, while 16:00 UTC is 4 hours after and hits. 'undef' leaves a side open. If either date is
  // missing or unreadable nothing hits, even with an open side.
  const std::vector<Shift> shifts = {
      {kRcvd, "Sat, 13 Dec 2003 11:59:59 +0000", "'-48', '-24'", false},
      {kRcvd, "Sat, 13 Dec 2003 12:00:00 +0000", "'-48', '-24'", true},  // lower bound holds
      {kRcvd, "Sun, 14 Dec 2003 11:59:59 +0000", "'-48', '-24'", true},
      {kRcvd, "Sun, 14 Dec 2003 12:00:00 +0000", "'-48', '-24'", false},  // upper bound open
      {kRcvd, "Mon, 15 Dec 2003 16:00:00 +0200", "'3', '6'", false},      // zone counted
      {kRcvd, "Mon, 15 Dec 2003 16:00:00 +0000", "'3', '6'", true},
      {kRcvd, "Sat, 1 Jan 2000 00:00:00 +0000", "'undef', '-96'", true},
      {kRcvd, "Sat, 20 Dec 2003 12:00:00 +0000", "'24', 'undef'", true},
      {kTwo, "Mon, 15 Dec 2003 11:00:00 +0000", "'-2', '0'", true},  // the nearest one
      {kTwo, "Mon, 15 Dec 2003 11:00:00 +0000", "'-48', '-24'", false},
      {"", "Sat, 1 Jan 2000 00:00:00 +0000", "'undef', '-96'", false},  // no Received date
      {"Received: from a by b\n", "Sat, 1 Jan 2000 00:00:00 +0000", "'undef', '-96'", false},
      {kRcvd, "garbage", "'undef', '-96'", false},
  };
  for (const auto& s : shifts) {
    auto hits = Hits("header D eval:check_for_shifted_date(" + s.args + ")\n",
                     s.received + "Date: " + s.date + "\nSubject: x\n\nbody\n");
    EXPECT_EQ(hits.count("D") == 1, s.hit) << s.received << s.date << " " << s.args;
  }
}

// ---- DNS lists, SPF, DomainKeys ----

TEST_F(SAEvalTest, DnsListTests) {
  core::TTableResolver zone;
  zone.Add("3.2.1.10.bl.example", core::kDnsA, "127.0.0.2");
  zone.Add("3.2.1.10.bl.example", core::kDnsTXT, "listed for spam");
  zone.Add("3.2.1.10.multi.example", core::kDnsA, "127.0.0.10");
  zone.Add("shop.biz.uri.example", core::kDnsA, "127.0.0.2");
  zone.Add("www.shop.biz", core::kDnsA, "192.0.2.9");
  zone.Add("9.2.0.192.sbl.example", core::kDnsA, "127.0.0.2");
  // A decoy: were the host's address looked up in this list, the answer ending in 2 would make
  // RHS2 hit. The list is asked by domain name, whose answer ends in 4, so RHS4 hits and RHS2 does
  // not.
  zone.Add("9.2.0.192.rhs.example", core::kDnsA, "127.0.0.2");
  zone.Add("shop.biz.rhs.example", core::kDnsA, "127.0.0.4");
  zone.Add("5.0.0.198.uri.example", core::kDnsA, "127.0.0.2");
  const std::string message =
      "Received: from a ([10.1.2.3]) by b\nSubject: s\n\n"
      "buy at http://www.shop.biz/now and http://198.0.0.5/x\n";
  // The list names are written with and without the closing dot to show that both work. A plain
  // number in a sub-test is a bit mask on the last byte of the answer: 10 & 8 is 8 and hits, 10 &
  // 4 is 0 and misses. A full address must be equal to the answer.
  const std::string rules =
      "dns_available yes\n"
      "header RBL eval:check_rbl('set1', 'bl.example.')\n"
      "header RBL_TXT eval:check_rbl_txt('set2', 'bl.example', 'listed for spam')\n"
      "header RBL_SUB_MISS eval:check_rbl('set3', 'bl.example', '127.0.0.3')\n"
      "header MULTI eval:check_rbl('multi', 'multi.example.')\n"
      "header MULTI_8 eval:check_rbl_sub('multi', '8')\n"
      "header MULTI_4 eval:check_rbl_sub('multi', '4')\n"
      "header MULTI_EXACT eval:check_rbl_sub('multi', '127.0.0.10')\n"
      "header NOT_LISTED eval:check_rbl('x', 'other.example.')\n"
      "body SPAMCOP eval:check_spamcop_uri_rbl('uri.example', '127.0.0.2')\n"
      "uridnsbl SBL sbl.example. A\n"
      "body SBL eval:check_uridnsbl('SBL')\n"
      "urirhssub RHS2 rhs.example. A 2\n"
      "body RHS2 eval:check_uridnsbl('RHS2')\n"
      "urirhssub RHS4 rhs.example. A 4\n"
      "body RHS4 eval:check_uridnsbl('RHS4')\n"
      "body NOT_A_TEST eval:check_uridnsbl('NOPE')\n";
  TSACheckData check;
  check.resolver = &zone;
  EXPECT_EQ(Hits(rules, message, check),
            (std::set<std::string>{"RBL", "RBL_TXT", "MULTI", "MULTI_8", "MULTI_EXACT",
                                   "SPAMCOP", "SBL", "RHS4"}));
  // no resolver, no DNS, skipped checks, no SURBL, no client: nothing hits
  EXPECT_TRUE(Hits(rules, message, {}).empty());
  std::string off = rules;
  // Seventeen characters are exactly "dns_available yes", so the rule text must go on starting
  // with that line or this replacement would cut into another rule.
  off.replace(0, 17, "dns_available no\nuse_surbl 0\n");
  EXPECT_TRUE(Hits(off, message, check).empty());
  // The setting stops the lookups of the client's address. Lists asked about links in the body
  // keep working.
  EXPECT_EQ(Hits(rules + "skip_rbl_check 1\n", message, check),
            (std::set<std::string>{"SPAMCOP", "SBL", "RHS4"}));
  // Without a Received header or a caller's address there is no client, and then even the link
  // lists stay silent although the link is listed.
  EXPECT_TRUE(Hits(rules, "Subject: s\n\nhttp://www.shop.biz/now\n", check).empty());
}

TEST_F(SAEvalTest, SpfTests) {
  core::TTableResolver zone;
  zone.Add("example.org", core::kDnsTXT, "v=spf1 ip4:192.0.2.0/24 ~all");
  zone.Add("hard.example", core::kDnsTXT, "v=spf1 -all");
  const std::string rules =
      "use_spf 1\n"
      "header PASS eval:check_for_spf_pass()\n"
      "header FAIL eval:check_for_spf_fail()\n"
      "header SOFT eval:check_for_spf_softfail()\n";
  struct Case {
    std::string ip, sender;
    std::set<std::string> hits;
  };
  const std::vector<Case> cases = {
      {"192.0.2.5", "<a@example.org>", {"PASS"}},
      {"198.51.100.1", "a@example.org", {"SOFT"}},
      {"198.51.100.1", "a@hard.example", {"FAIL"}},
      {"", "a@hard.example", {}},
  };
  for (const auto& c : cases) {
    TSACheckData check;
    check.clientIP = c.ip;
    check.sender = c.sender;
    check.resolver = &zone;
    EXPECT_EQ(Hits(rules, "Subject: s\n\nbody\n", check), c.hits) << c.ip << " " << c.sender;
  }
  TSACheckData check;
  check.clientIP = "192.0.2.5";
  check.sender = "a@example.org";
  check.resolver = &zone;
  // Address, sender and zone are those of a pass; the missing "use_spf 1" is what keeps the rule
  // from hitting.
  EXPECT_TRUE(Hits("header PASS eval:check_for_spf_pass()\n", "Subject: s\n\nb\n", check).empty());
}

TEST_F(SAEvalTest, DomainKeysTests) {
  TempDir keys;
  std::string out;
  // The key pair is made on the spot, so the test needs the openssl program. Its output is shown
  // if a step fails.
  ASSERT_EQ(0, testsupport::RunProgram({"openssl", "genrsa", "-traditional", "-out",
                                        keys.file("k.pem"), "1024"},
                                       out))
      << out;
  ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rsa", "-in", keys.file("k.pem"), "-pubout",
                                        "-out", keys.file("k.pub")},
                                       out))
      << out;
  std::string pub = keys.read("k.pub");
  // Joining the lines between the PEM markers gives the key as one unbroken string, the form the
  // "p=" tag of a key record takes.
  std::string bare;
  for (const auto& line : core::SplitLines(pub))
    if (line.find("-----") == std::string_view::npos) bare += core::Trim(line);
  // Stands in for the DNS query and answers for one selector and domain; another name gives an
  // empty text. It holds a reference to the key string, so it must be taken out again before this
  // test ends.
  SetDomainKeyLookup([&](const std::string& name) {
    return name == "sel._domainkey.example.org" ? "k=rsa; p=" + bare + "\r\n" : std::string();
  });
  const std::string message =
      "From: a@example.org\nTo: b@example.net\nSubject: signed\n\nsigned body\n";
  dir_.write("s.eml", Crlf(message));
  // Signs the file with CR LF line ends, the same form Hits writes, because the signature covers
  // those bytes. The header is put on top of the message afterwards and is not part of what was
  // signed.
  std::string sig = MakeDomainKeySignature(dir_.file("s.eml"), "sel", "example.org", true, "", 0,
                                           0, keys.read("k.pem"));
  ASSERT_FALSE(sig.empty());
  const std::string rules =
      "use_domainkeys 1\n"
      "header DK_SIGNED eval:check_domainkeys_signed()\n"
      "header DK_VERIFIED eval:check_domainkeys_verified()\n"
      "header DK_SOME eval:check_domainkeys_signsome()\n"
      "header DK_ALL eval:check_domainkeys_signall()\n"
      "header DK_TESTING eval:check_domainkeys_testing()\n";
  // A good signature gives DK_VERIFIED and not DK_SIGNED as well; the second stands for a
  // signature that is there but does not verify, as the changed body below shows.
  EXPECT_EQ(Hits(rules, "DomainKey-Signature: " + sig + "\n" + message),
            (std::set<std::string>{"DK_VERIFIED"}));
  std::string tampered = message;
  // The replacement has the same length, so the changed words are the sole difference. The search
  // can't stop at the Subject, where "signed" is followed by a line end.
  tampered.replace(tampered.find("signed body"), 11, "forged body");
  EXPECT_EQ(Hits(rules, "DomainKey-Signature: " + sig + "\n" + tampered),
            (std::set<std::string>{"DK_SIGNED"}));
  EXPECT_TRUE(Hits(rules, message).empty());
  // The signature is valid, but without "use_domainkeys 1" the check is not made.
  EXPECT_TRUE(Hits("header DK_VERIFIED eval:check_domainkeys_verified()\n",
                   "DomainKey-Signature: " + sig + "\n" + message)
                  .empty());
  // Puts the usual lookup back. The replacement is held outside the fixture and would otherwise
  // keep pointing at a string that is gone.
  SetDomainKeyLookup(nullptr);
}

// ---- The anti-spam check's loader ----

TEST_F(SAEvalTest, TheLoaderReloadsAfterEverySettingsRead) {
  // Follows the loader through one life of its "loaded" mark. The steps build on each other: each
  // relies on the folder contents, the settings and the published set left by the step before, so
  // they can't be reordered.
  TempDir spam;
  platform::CreateFolders(spam.file("rules"));
  spam.write("rules/local.cf", "body A /body/\n");
  SetSpamFolder(spam.winPath());
  store::SetConfigText(store::setting::kHostName, "mx.example.test");
  // The setting is kept in hundredths, so 1500 becomes a score cap of 15.
  UpdateSpamSettings([](SpamSettings& s) { s.SpamAssassinMaxScore = 1500; });
  // The mark must be off, or the first call below would take the rules for loaded and read
  // nothing.
  SetSpamAssassinRulesLoaded(false);

  EnsureSpamAssassinRulesLoaded();
  EXPECT_TRUE(SpamAssassinRulesLoaded());
  auto first = CurrentSARules();
  EXPECT_GE(first->Find("A"), 0);
  // The host name and the cap come from the program's settings and not from local.cf, so the
  // loader has to add them to the set it read.
  EXPECT_EQ(first->settings.hostName, "mx.example.test");
  EXPECT_EQ(first->settings.scoreCap, 15);

  // while the mark is set, a changed folder is not read
  spam.write("rules/local.cf", "body B /body/ \n");
  EnsureSpamAssassinRulesLoaded();
  // Compares the pointers, so a reload that merely produced equal rules would fail too.
  EXPECT_EQ(CurrentSARules(), first);

  // a read of spam.dat (even of a missing file) clears the mark
  LoadOrSaveSpamSettings(spam.file("none.dat"), 0);
  EXPECT_FALSE(SpamAssassinRulesLoaded());
  EnsureSpamAssassinRulesLoaded();
  EXPECT_GE(CurrentSARules()->Find("B"), 0);
  // A is gone, so a reload puts a new set in place of the old one and does not add to it.
  EXPECT_EQ(CurrentSARules()->Find("A"), -1);

  // an unchanged folder keeps its tests and takes the current cap
  UpdateSpamSettings([](SpamSettings& s) { s.SpamAssassinMaxScore = 800; });
  // Keeps the earlier set alive, so its patterns can still be compared after a new set has been
  // published.
  auto before = CurrentSARules();
  SetSpamAssassinRulesLoaded(false);
  EnsureSpamAssassinRulesLoaded();
  EXPECT_EQ(CurrentSARules()->settings.scoreCap, 8);
  // the compiled patterns are shared, not compiled again
  ASSERT_FALSE(before->tests.empty());
  // Pointer equality again: a pattern compiled a second time would have another address.
  EXPECT_EQ(CurrentSARules()->tests[0].pattern, before->tests[0].pattern);

  // with the engine off nothing is read, and the mark is set
  UpdateSpamSettings([](SpamSettings& s) { s.SpamAssassinEnabled = false; });
  spam.write("rules/local.cf", "body C /body/\n");
  SetSpamAssassinRulesLoaded(false);
  EnsureSpamAssassinRulesLoaded();
  // The mark is set although nothing was read, so later calls return at once. The missing rule C
  // in the next check proves that the folder was left alone.
  EXPECT_TRUE(SpamAssassinRulesLoaded());
  EXPECT_EQ(CurrentSARules()->Find("C"), -1);
}

// ---- Several threads ----

// Eight threads score while a ninth rewrites and reloads the rule folder
// 100 times: every evaluation keeps the set it started with, so each score
// is one a single thread gets from one of the two rule versions.
TEST_F(SAEvalTest, ScoresWhileRulesReload) {
  TempDir rulesDir;
  // The scores 1, 2, 4 and 8 are powers of two, so every combination of hits has a sum of its own.
  // Version one gives 1 + 2 + 4 = 7 and version two 15; an evaluation that mixed the two, say with
  // S but without M, would give 11 and be noticed.
  const std::string v1 =
      "body A /body/\nscore A 1\nbody B /text/\nscore B 2\nmeta M A && B\nscore M 4\n";
  const std::string v2 = v1 + "header S Subject =~ /hello/\nscore S 8\n";
  rulesDir.write("local.cf", v1);
  LoadSpamAssassinRules(rulesDir.path(), false, false);
  dir_.write("m.eml", Crlf(kPlain));
  const std::string file = dir_.file("m.eml");
  TSACheckData check;
  check.clientIP = "192.0.2.1";
  // The two totals are first taken in a single thread and pinned to 7 and 15, so the threads are
  // compared with known values and not with a result that is already wrong.
  const double s1 = RunSpamAssassin(file, check, false);
  rulesDir.write("local.cf", v2);
  LoadSpamAssassinRules(rulesDir.path(), false, false);
  const double s2 = RunSpamAssassin(file, check, false);
  ASSERT_EQ(s1, 7);
  ASSERT_EQ(s2, 15);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads use the locals of this test by reference, which holds because they are all
    // joined before it returns. The message has no X-Spam headers, so the evaluations have none to
    // cut from the file they share.
    threads.emplace_back([&] {
      while (!stop.load()) {
        double s = RunSpamAssassin(file, check, false);
        // Either version is right, as a reload may fall just before or after the call. Only a
        // total that fits neither counts as bad.
        if (s != s1 && s != s2) ++bad;
        ++runs;
      }
    });
  }
  // Alternates the versions, starting with version two and ending with version one. The threads
  // are not held up, so evaluations and reloads can overlap freely; the wait after the loop makes
  // sure at least 200 were done even if reloading was quick.
  for (int i = 0; i < 100; ++i) {
    rulesDir.write("local.cf", i % 2 ? v1 : v2);
    LoadSpamAssassinRules(rulesDir.path(), false, false);
  }
  while (runs.load() < 200) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // The rule set is shared by the process, so it is emptied here to keep later tests from scoring
  // with it.
  ClearSpamAssassinRules();
}

// The text views as SpamAssassin renders them (each expectation checked
// with Debian's spamassassin): the body's first line is the last Subject
// header, header tests and the Subject functions see every one; HTML text
// has its blanks folded before paragraphs are found, and only paragraphs,
// the title, div and br end lines; blanks beside a paragraph break stay as
// one space; a body of blanks has no text line.
TEST_F(SAEvalTest, TextViewsAsSpamAssassinRendersThem) {
  // __TEXT_LINE counts lines that hold something other than blanks, and the Subject is one of
  // them. A count below 2 thus means that the body added no text, which is how EMPTY finds a blank
  // message. The spaces inside the SPACED and ENDSPACE patterns are part of what is tested.
  const std::string rules =
      "body LAST_SUBJECT /\\Asecond subject$/\n"
      "body FIRST_SUBJECT /first subject/\n"
      "header BOTH_SUBJECTS Subject =~ /^first subject\\nsecond subject$/m\n"
      "header CAPS eval:subject_is_all_caps()\n"
      "body DEAR /^\\s*Dear Friend\\b/i\n"
      "body SPACED /^ Dear friend four $/\n"
      "body ENDSPACE /^end $/\n"
      "body __TEXT_LINE /^\\s*\\S/\n"
      "tflags __TEXT_LINE multiple maxhits=3\n"
      "meta EMPTY __TEXT_LINE < 2\n";
  struct Case {
    const char* what;
    std::string message;
    std::set<std::string> hits;
  };
  const std::string html = "Subject: s\nContent-Type: text/html\n\n";
  // CAPS needs several words and capitals in each Subject header, and a leading "Re:" is set
  // aside. Blank lines in HTML source don't start a line, so "Dear Friend" stays behind "Hello,"
  // and DEAR misses, while a div does start one. List items and cells don't, so "x" remains in
  // front. In the plain case the closing line end turns into the blank that SPACED expects after
  // "four".
  const std::vector<Case> cases = {
      {"two Subject headers", "Subject: first subject\nSubject: second subject\n\nbody text\n",
       {"BOTH_SUBJECTS", "LAST_SUBJECT", "__TEXT_LINE"}},
      {"capitals in one of two", "Subject: FREE MONEY FOR YOU\nSubject: hello there\n\nbody\n",
       {"__TEXT_LINE"}},
      {"capitals, one word", "Subject: FREEMONEYFORYOU\n\nbody\n", {"__TEXT_LINE"}},
      {"capitals after Re:", "Subject: Re: FREE MONEY FOR YOU\n\nbody\n",
       {"CAPS", "__TEXT_LINE"}},
      {"blank lines of HTML source",
       html + "<html><body>\nHello,\n\n   Dear Friend, hi.\n</body></html>\n", {"__TEXT_LINE"}},
      {"div elements", html + "<div>Hello,</div><div>Dear friend</div>\n",
       {"DEAR", "__TEXT_LINE"}},
      {"list items and cells", html + "x<li>Dear friend</li><td>y</td>\n", {"__TEXT_LINE"}},
      {"blanks beside a paragraph break", "Subject: s\n\nend \n\n Dear friend four\n",
       {"DEAR", "SPACED", "ENDSPACE", "__TEXT_LINE"}},
      {"blank body", "Subject: s\n\n \n\t\n", {"EMPTY", "__TEXT_LINE"}},
      {"empty HTML", html + "<html><body><p> </p>\n\n</body></html>\n", {"EMPTY", "__TEXT_LINE"}},
  };
  // Compares whole sets, so each case also checks that the rules written for the other cases stay
  // silent.
  for (const auto& c : cases) EXPECT_EQ(Hits(rules, c.message), c.hits) << c.what;
}

}  // namespace
}  // namespace antispam
