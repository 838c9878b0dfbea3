/*
 * Checks how the outcome of a spam test becomes text: template tokens expanded to strings, a MIME
 * boundary chosen, and a message file on disk given new headers, a tagged subject or a report
 * wrapper. Record builds a scored message from rule text, and the first tests pass it straight to
 * ExpandSATemplate. The file tests go through Apply, which writes a message, runs
 * ApplySpamAssassinResult on it and reads the same file back. Expected dates and boundaries depend
 * on the clock the fixture supplies.
 */
#include "antispam/saresult.h"

#include <gtest/gtest.h>

#include "antispam/tests/sa_helpers.h"

#include <string>
#include <vector>

#include "core/state.h"
#include "core/strings.h"
#include "platform/datetime.h"
#include "testsupport/tempdir.h"

namespace antispam {
namespace {

using testsupport::TempDir;
using testing::Crlf;
using testing::Rules;

// Hits, total and other score are given separately and never reconciled, so a test can pair one
// small hit with any total it needs.
class SAResultTest : public testing::FixedClockTest {
 protected:
  // A message record with the given hits (name, score, description).
  TSAMessageRecord Record(const std::vector<std::pair<std::string, double>>& hits, double total,
                          double other, const std::string& settings = "",
                          const std::string& textBody = "") {
    // The settings come first and must end in a newline, or the first "body" line would run on
    // from the last setting.
    std::string text = settings;
    // Each hit also needs a rule of the same name, since the summary takes its description from
    // the rule set.
    for (const auto& [name, score] : hits)
      text += "body " + name + " /x/\nscore " + name + " " + core::FloatToStrDecimals(2, score) +
              "\ndescribe " + name + " Description of " + name + "\n";
    auto rules = Rules(text);
    rules->settings.hostName = "mail.example.org";
    TSAMessageRecord msg;
    msg.rules = rules;
    msg.hitScores = hits;
    msg.total = total;
    msg.check.otherScore = other;
    msg.textBody = textBody;
    return msg;
  }
};

TEST_F(SAResultTest, SimpleTokens) {
  // The score shown is total plus other, 5.5 + 0.25 = 5.75, which passes the required 5. The
  // non-zero other score is also what puts OTHER in the test lists, where it prints with one
  // decimal (0.3) while named hits print with two.
  auto msg = Record({{"A", 2.5}, {"B", 3}}, 5.5, 0.25,
                    "required_hits 5\nbayes_auto_learn 1\nreport_contact admin@example.org\n");
  msg.check.bayesProbability = 0.987;
  struct Case {
    std::string templ, want;
  };
  // Stars drop the fraction, so 5.75 gives five. Unknown tokens and a token without its closing
  // underscore stay as typed.
  const std::vector<Case> cases = {
      {"_HOSTNAME_", "mail.example.org"},
      {"_AUTOLEARN_", "Yes"},
      {"_YESNOCAPS_ _YESNO_", "YES Yes"},
      {"_HITS_", "5.75"},
      {"_SCORE_", "5.75"},
      {"_REQD_", "5.00"},
      {"_VERSION_ (_SUBVERSION_)", "3.1 (1.5)"},
      {"_BAYES_", "0.99"},
      {"_CONTACTADDRESS_", "admin@example.org"},
      {"a_HITS_b_HITS_", "a5.75b5.75"},
      {"_UNKNOWN_ _HITS", "_UNKNOWN_ _HITS"},
      {"_TESTS_", "A,B,OTHER"},
      {"_TESTS(, )_", "A, B, OTHER"},
      {"_TESTSSCORES(,)_", "A=2.50,B=3.00,OTHER=0.3"},
      {"_STARS(x)_", "xxxxx"},
      {"_STARS_", "*****"},
  };
  for (const auto& c : cases) {
    // The second argument is false for header text and true for report text; only header text may
    // be folded.
    EXPECT_EQ(ExpandSATemplate(c.templ, false, msg), c.want) << c.templ;
  }
  std::string date = ExpandSATemplate("_DATE_", false, msg);
  EXPECT_NE(date.find("Dec 2026"), std::string::npos) << date;
  // With no hits and a zero other score the test list is empty, and the closing bar makes that
  // visible.
  auto ham = Record({}, 1, 0, "required_hits 5\n");
  EXPECT_EQ(ExpandSATemplate("_YESNOCAPS_ _YESNO_ _AUTOLEARN_ _TESTS_|", false, ham), "NO No No |");
}

TEST_F(SAResultTest, StarsAndParameterisedForms) {
  struct Case {
    double total, other;
    std::string templ, want;
  };
  // Stars stop at 50, a negative score gives none, and only the first character in the brackets is
  // used: 2.9 + 0.2 = 3.1 gives "+++", not "+-". The form met first decides which one is replaced,
  // so a later token with another parameter is left alone.
  const std::vector<Case> cases = {
      {57.8, 0, "_STARS(*)_", std::string(50, '*')},
      {-3, 0, "[_STARS(*)_]", "[]"},
      {2.9, 0.2, "_STARS(+-)_", "+++"},
      {2, 0, "_STARS(*)_ _STARS(*)_", "** **"},
      {2, 0, "_STARS(*)_ _STARS(#)_", "** _STARS(#)_"},
      {2, 0, "_STARS(#)_ _STARS_", "## _STARS_"},
      {2, 0, "_TESTS_ _TESTSSCORES_", "A A=2.00"},
  };
  for (const auto& c : cases) {
    auto msg = Record({{"A", 2}}, c.total, c.other);
    EXPECT_EQ(ExpandSATemplate(c.templ, false, msg), c.want) << c.templ << " " << c.total;
  }
}

TEST_F(SAResultTest, SummaryAndPreview) {
  auto msg = Record({{"SHORT", 2.5}, {"A_VERY_LONG_RULE_NAME_BEYOND_WIDTH", -1}, {"HUGE", 1000}},
                    1001.5, 0.5, "", "line one\r\nline\ttwo    spaced\n" + std::string(600, 'z'));
  std::string s = ExpandSATemplate("_SUMMARY_", true, msg);
  // The score column is four wide and drops decimals when they don't fit, as for 1000. Names are
  // cut or padded to 22 characters, but the description is still found by the full name.
  EXPECT_EQ(s,
            " 2.5 SHORT                  Description of SHORT\r\n"
            "-1.0 A_VERY_LONG_RULE_NAME_ Description of A_VERY_LONG_RULE_NAME_BEYOND_WIDTH\r\n"
            "1000 HUGE                   Description of HUGE\r\n"
            " 0.5 OTHER                  \r\n");
  std::string p = ExpandSATemplate("_PREVIEW_", true, msg);
  // Line breaks, tabs and runs of spaces each become one space. The body is over 600 characters
  // long, so the size check below proves that the preview is cut.
  EXPECT_EQ(p.substr(0, 30), "line one line two spaced zzzzz");
  EXPECT_LE(p.size(), 256u);
}

TEST_F(SAResultTest, HeaderValuesFoldWhenAsked) {
  auto msg = Record({{"A", 1}}, 1, 0, "fold_headers 1\n");
  std::string longText;
  // Builds 200 characters, long enough to need a fold.
  for (int i = 0; i < 30; ++i) longText += "word" + std::to_string(i) + " ";
  std::string folded = ExpandSATemplate(longText, false, msg);
  EXPECT_NE(folded.find("\r\n\t"), std::string::npos);
  EXPECT_EQ(ExpandSATemplate(longText, true, msg), longText);  // the report is not folded
  auto plain = Record({{"A", 1}}, 1, 0);
  EXPECT_EQ(ExpandSATemplate(longText, false, plain), longText);
}

TEST_F(SAResultTest, ReportBoundaryNeverOccursInTheMessage) {
  const uint32_t stamp = 0x5A8B6000;
  std::string first = SAReportBoundary(stamp, "");
  EXPECT_EQ(first, "--=_5A8B6000.48BF3678");
  // The text already holds the first boundary, so the same stamp must yield another one.
  std::string second = SAReportBoundary(stamp, "text\r\n" + first + "\r\n");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.rfind("--=_", 0), 0u);
  EXPECT_EQ(SAReportBoundary(0x123, ""), "--=_0123.1234575B");  // even digit counts
}

class SAResultFileTest : public SAResultTest {
 protected:
  TempDir dir_;
  // Writes m.eml afresh on each call, so several calls in one test don't see each other's changes.
  // The total doubles as RULE_A's score.
  std::string Apply(const std::string& settings, const std::string& message, double total,
                    double other = 0) {
    dir_.write("m.eml", Crlf(message));
    auto msg = Record({{"RULE_A", total}}, total, other, settings);
    msg.fileName = dir_.file("m.eml");
    msg.textBody = "the body";
    ApplySpamAssassinResult(msg, total);
    return dir_.read("m.eml");
  }
};

// The subject is an encoded word that reads "hello you", which lets tests tell a decoded subject
// from an untouched one.
const std::string kMessage =
    "From: a@example.org\nTo: b@example.net\nSubject: =?utf-8?q?hello_you?=\n"
    "Date: Thu, 17 Dec 2026 11:00:00 +0000\nMessage-Id: <m@x>\n\nthe body\n";

TEST_F(SAResultFileTest, HeadersByKind) {
  const std::string settings =
      "required_hits 5\n"
      "add_header spam Flag _YESNOCAPS_\n"
      "add_header ham Ham yes\n"
      "add_header all Status _YESNO_, score=_HITS_ tests=_TESTS_\n"
      "add_header all Gone x\n"
      "remove_header all Gone\n";
  std::string spam = Apply(settings, kMessage, 6);
  // New headers go after the existing ones, just before the blank line, in the order of their
  // add_header lines.
  EXPECT_NE(spam.find("Message-Id: <m@x>\r\nX-Spam-Flag: YES\r\n"
                      "X-Spam-Status: Yes, score=6.00 tests=RULE_A\r\n\r\nthe body"),
            std::string::npos)
      << spam;
  EXPECT_EQ(spam.find("X-Spam-Ham"), std::string::npos);
  EXPECT_EQ(spam.find("X-Spam-Gone"), std::string::npos);
  // 4.9 is below the required 5, so the ham header replaces the spam one while the "all" header
  // appears in both cases.
  std::string ham = Apply(settings, kMessage, 4.9);
  EXPECT_NE(ham.find("X-Spam-Ham: yes\r\nX-Spam-Status: No, score=4.90 tests=RULE_A\r\n"),
            std::string::npos)
      << ham;
  EXPECT_EQ(ham.find("X-Spam-Flag"), std::string::npos);
  // the other tests' score makes the message spam
  std::string withOther = Apply(settings, kMessage, 4, 1.5);
  EXPECT_NE(withOther.find("X-Spam-Status: Yes, score=5.50 tests=RULE_A,OTHER"),
            std::string::npos)
      << withOther;
}

TEST_F(SAResultFileTest, ScoreCapAndSubjectRewrite) {
  dir_.write("m.eml", Crlf(kMessage));
  auto msg = Record({{"RULE_A", 30}}, 30, 2,
                    "rewrite_subject 1\nsubject_tag  [SPAM]  \nadd_header all Score _HITS_\n");
  msg.fileName = dir_.file("m.eml");
  // The rule set is copied, changed and put back in the record before the call, so the cap is in
  // force when the file is rewritten.
  auto rules = std::make_shared<TSARuleSet>(*msg.rules);
  rules->settings.scoreCap = 10;
  msg.rules = rules;
  ApplySpamAssassinResult(msg, 30);
  std::string out = dir_.read("m.eml");
  // The cap limits the rule total only: 30 becomes 10, then the other score of 2 is added, giving
  // 12.00.
  EXPECT_NE(out.find("X-Spam-Score: 12.00\r\n"), std::string::npos) << out;
  // Spaces around the configured tag are trimmed to a single separator, and the old subject is
  // decoded before it is joined on.
  EXPECT_NE(out.find("Subject: [SPAM] hello you\r\n"), std::string::npos) << out;
  // no Subject: one is added
  std::string added = Apply("rewrite_subject 1\n", "From: a@b\n\nx\n", 5);
  EXPECT_NE(added.find("Subject: *****SPAM*****\r\n"), std::string::npos) << added;
  // not spam: untouched subject
  std::string ham = Apply("rewrite_subject 1\n", kMessage, 1);
  EXPECT_NE(ham.find("Subject: =?utf-8?q?hello_you?=\r\n"), std::string::npos);
}

TEST_F(SAResultFileTest, ReportMessage) {
  const std::string settings =
      "report_safe 1\nrequired_hits 5\nadd_header all Status _YESNO_\n"
      "clear_report_template\nreport Spam on _HOSTNAME_: _HITS_ points\nreport _SUMMARY_\n";
  // The lone dot ends the stored message. It has to stay last in the file, after the closing
  // boundary, and not end up inside the enclosed original.
  std::string message = kMessage + ".\n";
  std::string out = Apply(settings, message, 7);
  // Recomputes the boundary from the current time, so it matches the one in the file only while
  // the clock stands still.
  const std::string boundary = SAReportBoundary(
      platform::DateTimeToDosStamp(platform::Now()), Crlf(kMessage));
  // The outer message keeps the original headers and gains the MIME and X-Spam ones; the enclosed
  // copy is the original without additions.
  const std::string want =
      "From: a@example.org\r\nTo: b@example.net\r\nSubject: =?utf-8?q?hello_you?=\r\n"
      "Date: Thu, 17 Dec 2026 11:00:00 +0000\r\nMessage-Id: <m@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"
      "X-Spam-Status: Yes\r\n"
      "\r\n--" + boundary + "\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: inline\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\n"
      "Spam on mail.example.org: 7.00 points\r\n"
      " 7.0 RULE_A                 Description of RULE_A\r\n\r\n"
      "--" + boundary + "\r\n"
      "Content-Type: message/rfc822; x-spam-type=original\r\n"
      "Content-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
      Crlf(kMessage) + "--" + boundary + "--\r\n\r\n.\r\n";
  EXPECT_EQ(out, want);

  // report_safe 2 encloses the message as text; ham gets no report
  std::string two = Apply("report_safe 2\nrequired_hits 5\n", kMessage, 7);
  EXPECT_NE(two.find("Content-Type: text/plain; x-spam-type=original\r\n"), std::string::npos);
  EXPECT_EQ(Apply("report_safe 1\nrequired_hits 5\n", kMessage, 2), Crlf(kMessage));

  // a message holding the usual boundary gets another one
  std::string tricky = kMessage + "--" + boundary + "--\n";
  std::string wrapped = Apply("report_safe 1\nrequired_hits 5\n", tricky, 7);
  // Skips the 10 characters of boundary=" to reach the value; the first match is in the header, as
  // the body holds only the bare boundary.
  size_t open = wrapped.find("boundary=\"") + 10;
  std::string used = wrapped.substr(open, wrapped.find('"', open) - open);
  EXPECT_NE(used, boundary);
  EXPECT_EQ(Crlf(tricky).find(used), std::string::npos);
}

TEST_F(SAResultFileTest, AnUnwritableFolderLeavesTheMessage) {
  auto msg = Record({{"RULE_A", 9}}, 9, 0, "report_safe 1\nadd_header all S x\n");
  msg.fileName = dir_.file("missing/m.eml");
  ApplySpamAssassinResult(msg, 9);  // nothing to write to, nothing thrown
  // The missing folder must not be created as a side effect either.
  EXPECT_FALSE(dir_.exists("missing"));
}

}  // namespace
}  // namespace antispam
