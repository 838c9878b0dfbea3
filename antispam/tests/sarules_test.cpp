/*
 * Checks how SpamAssassin rule text becomes a TSARuleSet: tests, scores, settings, conditional
 * blocks and the order of meta tests. Most cases hand a string to Parse, which runs
 * ParseSpamAssassinText and then FinishSpamAssassinRules on a set of its own, and look the result
 * up by name. The folder cases write files into a temporary directory and call
 * LoadSpamAssassinRules, which replaces the set shared through CurrentSARules, FindSATest and
 * GetTestScore. Because that set outlives a call, the fixture resets the library state around each
 * test. The expected values are tables of literal input and result, so a change in parsing shows
 * up as a changed row.
 */
#include "antispam/sarules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/regex.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "testsupport/tempdir.h"

namespace antispam {
namespace {

using testsupport::TempDir;

// Base of the test cases here. Tests that only call Parse work on local sets, while those that
// load a folder change the library-wide set, hence the reset on both sides.
class SARulesTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }

  // Each call starts with an empty set and a new parse state, so no score, setting or open block
  // carries over from an earlier call. The finishing step must come after the whole text, since a
  // meta may name tests that are defined further down.
  TSARuleSet Parse(const std::string& text) {
    TSARuleSet rules;
    TSAParseState state;
    ParseSpamAssassinText(rules, state, text);
    FinishSpamAssassinRules(rules);
    return rules;
  }
};

// The pointer goes into r.tests, so it is valid only while that set lives and is unchanged; keep
// the set in a variable instead of passing a temporary. An unknown name gives nullptr, which is
// why callers assert before they read fields.
const TSAFilter* TestOf(const TSARuleSet& r, const std::string& name) {
  int i = r.Find(name);
  return i < 0 ? nullptr : &r.tests[static_cast<size_t>(i)];
}

// ---- Test definitions ----

TEST_F(SARulesTest, DefinitionLinesGiveTheirFields) {
  struct Case {
    std::string line, name;
    uint8_t kind, form;
    int32_t flags;
    std::string text, target, argument;
    bool negate;
  };
  // In the flags column each regex row holds 256. The letter "i" adds 1 (257), and "sm" adds 8 and
  // 4. The uri row and the MESSAGEID header row show 260 without any letter, so the extra 4 there
  // comes from the kind of test or the header name, not from the pattern.
  const std::vector<Case> cases = {
      {"body  B1 /abc/i", "B1", kSABody, kSARegex, 257, "/abc/i", "", "", false},
      {"body\tB2\t/a b  c/", "B2", kSABody, kSARegex, 256, "/a b  c/", "", "", false},
      {"rawbody R1 /x/sm", "R1", kSARawBody, kSARegex, 256 | 8 | 4, "/x/sm", "", "", false},
      {"full F1 /x/", "F1", kSAFull, kSARegex, 256, "/x/", "", "", false},
      {"uri U1 /\\.example\\.com/", "U1", kSAUri, kSARegex, 260, "/\\.example\\.com/", "", "",
       false},
      {"body M1 m{a/b}i", "M1", kSABody, kSARegex, 257, "/a/b/i", "", "", false},
      {"header H1 Subject =~ /free/i", "H1", kSAHeader, kSARegex, 257, "/free/i", "Subject", "",
       false},
      {"header H2 From:addr !~ /@/", "H2", kSAHeader, kSARegex, 256, "/@/", "From:addr", "", true},
      {"header H3 X-Foo =~ /^bar$/ [if-unset: bar]", "H3", kSAHeader, kSARegex, 256, "/^bar$/",
       "X-Foo", "bar", false},
      {"header H4 MESSAGEID =~ /@localhost/", "H4", kSAHeader, kSARegex, 260, "/@localhost/",
       "MESSAGEID", "", false},
      {"header H5 exists:X-Mailer", "H5", kSAHeader, kSAExists, 0, "exists:X-Mailer", "X-Mailer",
       "", false},
      {"header H6 eval:check_illegal_chars('Subject','0.5','2')", "H6", kSAHeader, kSAEval, 0,
       "eval:check_illegal_chars('Subject','0.5','2')", "check_illegal_chars",
       "'Subject','0.5','2'", false},
      {"body E1 eval:check_for_mime_html()", "E1", kSABody, kSAEval, 0,
       "eval:check_for_mime_html()", "check_for_mime_html", "", false},
      {"full E2 eval:f(g(1), 2)", "E2", kSAFull, kSAEval, 0, "eval:f(g(1), 2)", "f", "g(1), 2",
       false},
      {"meta MT (A && !B) || C > 1", "MT", kSAMeta, kSANoForm, 0, "(A && !B) || C > 1", "", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TSARuleSet r = Parse(c.line);
    const TSAFilter* t = TestOf(r, c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->form, c.form);
    EXPECT_EQ(t->flags, c.flags);
    EXPECT_EQ(t->text, c.text);
    // The target depends on the form: the header name for header patterns and "exists:", the
    // function name for "eval:", and empty for body patterns and metas.
    EXPECT_EQ(t->target, c.target);
    // For an eval this is everything between the outer parentheses, so "f(g(1), 2)" gives "g(1),
    // 2" with the inner pair intact. For a header pattern it is the [if-unset: ...] value, "bar"
    // in H3.
    EXPECT_EQ(t->argument, c.argument);
    EXPECT_EQ(t->negate, c.negate);
    // A compiled pattern exists exactly for the regex form; code that runs exists, eval or meta
    // tests must not dereference it.
    EXPECT_EQ(t->pattern != nullptr, c.form == kSARegex);
    // No row has a score line, and no name starts with "T_", so all four scores stay at the
    // default of 1.
    for (double s : t->scores) EXPECT_EQ(s, 1.0);
  }
}

TEST_F(SARulesTest, InvalidTestsAreDroppedButMetasStay) {
  // The bad lines fail in different ways: no delimiter, a pattern that does not compile, nothing
  // after the name, a header operator without a pattern, and an unclosed brace. GOOD at the end
  // shows that a bad line does not stop the parse.
  TSARuleSet r = Parse(
      "body BAD1 abc\n"
      "body BAD2 /(/\n"
      "body BAD3\n"
      "header BAD4 Subject =~ nothing\n"
      "body BAD5 m{abc\n"
      "meta BROKEN (A &&\n"
      "body GOOD /ok/\n");
  for (const char* n : {"BAD1", "BAD2", "BAD3", "BAD4", "BAD5"}) EXPECT_LT(r.Find(n), 0) << n;
  const TSAFilter* m = TestOf(r, "BROKEN");
  ASSERT_NE(m, nullptr);
  // A meta that cannot be parsed keeps its entry with a null expression, so other rules can still
  // find its name, but evaluation has to allow for the null.
  EXPECT_EQ(m->meta, nullptr);
  EXPECT_NE(TestOf(r, "GOOD"), nullptr);
  EXPECT_EQ(r.tests.size(), 2u);
  // a pattern that did not compile is held by no test
  size_t held = 0;
  for (const auto& t : r.tests) held += t.pattern != nullptr;
  EXPECT_EQ(held, 1u);
}

TEST_F(SARulesTest, NamesAreKeptWholeAndCaseCounts) {
  // The name has 48 characters and the second rule uses its first 32. If names were cut at 32,
  // both lines would define one test and the "/y/" line would replace "/x/".
  const std::string longName = "A_VERY_LONG_RULE_NAME_OF_MORE_THAN_32_CHARACTERS";
  TSARuleSet r = Parse("body " + longName + " /x/\nbody " + longName.substr(0, 32) + " /y/\n" +
                       "body lower /z/\n");
  ASSERT_NE(TestOf(r, longName), nullptr);
  ASSERT_NE(TestOf(r, longName.substr(0, 32)), nullptr);
  EXPECT_EQ(TestOf(r, longName)->text, "/x/");
  EXPECT_EQ(TestOf(r, longName.substr(0, 32))->text, "/y/");
  EXPECT_EQ(r.Find("LOWER"), -1);
  // Indexes follow the order of definition: the two long names take 0 and 1, so this one is 2.
  EXPECT_EQ(r.Find("lower"), 2);
}

TEST_F(SARulesTest, ALaterDefinitionReplacesTheEarlierOne) {
  // Replacement works field by field. For URIBL_X the body line sets kind, form and target, while
  // the lookup kind and zone from the uridnsbl line stay, because the eval needs them. For H the
  // negation and the header name of the first line must go, or the body test would inherit them.
  TSARuleSet r = Parse(
      "uridnsbl URIBL_X multi.example.org. A 2\n"
      "body URIBL_X eval:check_uridnsbl('URIBL_X')\n"
      "header H Subject !~ /a/\n"
      "score H 3\n"
      "body H /b/\n");
  const TSAFilter* u = TestOf(r, "URIBL_X");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->kind, kSABody);
  EXPECT_EQ(u->form, kSAEval);
  EXPECT_EQ(u->lookupKind, kSAUriDnsbl);
  EXPECT_EQ(u->zoneDefinition, "multi.example.org. A 2");
  EXPECT_EQ(u->target, "check_uridnsbl");
  const TSAFilter* h = TestOf(r, "H");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind, kSABody);
  EXPECT_FALSE(h->negate);  // the body line has no operator
  EXPECT_EQ(h->target, "");
  EXPECT_EQ(h->scores[0], 3.0);  // the score line still counts
  // Redefinition reuses the entry, so four defining lines leave two tests and an index found
  // earlier still fits its name.
  EXPECT_EQ(r.tests.size(), 2u);
}

TEST_F(SARulesTest, UriListLookupLinesHoldTheirZone) {
  TSARuleSet r = Parse(
      "uridnsbl L1 sbl.example.org. TXT\n"
      "urirhsbl L2 rhs.example.org. A\n"
      "urirhssub L3 a-rather-long-zone-name.example.org. A 2\n");
  const uint8_t kinds[] = {kSAUriDnsbl, kSAUriRhsbl, kSAUriRhssub};
  for (int i = 0; i < 3; ++i) {
    const TSAFilter* t = TestOf(r, "L" + std::to_string(i + 1));
    ASSERT_NE(t, nullptr);
    // A lookup line without a body line has kind kSAMeta but form kSAEval. The kind alone
    // therefore does not identify a real meta expression; lookupKind must be checked as well.
    EXPECT_EQ(t->kind, kSAMeta);
    EXPECT_EQ(t->form, kSAEval);
    EXPECT_EQ(t->lookupKind, kinds[i]);
  }
  EXPECT_EQ(TestOf(r, "L3")->zoneDefinition, "a-rather-long-zone-name.example.org. A 2");
}

// ---- score and describe ----

TEST_F(SARulesTest, ScoreLines) {
  TSARuleSet r = Parse(
      "score EARLY 5\n"
      "body EARLY /x/\n"
      "body ONE /x/\nscore ONE 2.5\n"
      "body FOUR /x/\nscore FOUR 1 2,5 -3\n"
      "body T_TEST /x/\nscore T_TEST\n"
      "body PLAIN /x/\nscore PLAIN\n"
      "score MISSING 4\n"
      "body AGAIN /x/\nscore AGAIN 7\nbody AGAIN /y/\n"
      "score TWICE 2\nbody TWICE /x/\nscore TWICE 3 4 5 6\n"
      "body T_UNSCORED /x/\n"
      "body NICE /x/\ntflags NICE nice\n"
      "body NICE_SCORED /x/\ntflags NICE_SCORED nice\nscore NICE_SCORED 2\n");
  // Copies the four scores so that they compare as a vector. The pointer is not checked, so call
  // it only with names the text defines.
  auto scores = [&](const char* n) {
    const TSAFilter* t = TestOf(r, n);
    return std::vector<double>(t->scores, t->scores + 4);
  };
  // a score line counts wherever it stands, the last one of a name winning
  EXPECT_EQ(scores("EARLY"), (std::vector<double>{5, 5, 5, 5}));
  EXPECT_EQ(scores("ONE"), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  EXPECT_FALSE(TestOf(r, "ONE")->fourScores);
  // A comma counts as a decimal point, so "2,5" is one number, 2.5, and not two. Three numbers are
  // given, and the fourth place becomes 0 instead of repeating the last one.
  EXPECT_EQ(scores("FOUR"), (std::vector<double>{1, 2.5, -3, 0}));
  EXPECT_TRUE(TestOf(r, "FOUR")->fourScores);
  // A score line without a number leaves the default in place, which is 0.01 for names starting
  // with "T_" and 1 for others such as PLAIN.
  EXPECT_EQ(scores("T_TEST"), (std::vector<double>{0.01, 0.01, 0.01, 0.01}));
  EXPECT_EQ(scores("PLAIN"), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(scores("AGAIN"), (std::vector<double>{7, 7, 7, 7}));
  EXPECT_EQ(scores("TWICE"), (std::vector<double>{3, 4, 5, 6}));
  EXPECT_EQ(scores("T_UNSCORED"), (std::vector<double>{0.01, 0.01, 0.01, 0.01}));
  // The nice flag turns the default 1 into -1, but it does not touch a score that was given:
  // NICE_SCORED stays at 2.
  EXPECT_EQ(scores("NICE"), (std::vector<double>{-1, -1, -1, -1}));
  EXPECT_EQ(scores("NICE_SCORED"), (std::vector<double>{2, 2, 2, 2}));
  // A score line alone creates no test.
  EXPECT_EQ(r.Find("MISSING"), -1);
  EXPECT_EQ(TestOf(r, "FOUR")->Score(2), -3);
  // Valid indexes are 0 to 3; one outside that range gives 0 instead of reading past the array.
  EXPECT_EQ(TestOf(r, "FOUR")->Score(4), 0);
  EXPECT_EQ(TestOf(r, "FOUR")->Score(-1), 0);
}

TEST_F(SARulesTest, FlagLinesSetCounting) {
  // A tflags line may stand before its test, as with EARLY. A later line for the same name
  // replaces the earlier one as a whole, so "publish" takes "multiple" away from LAST.
  TSARuleSet r = Parse(
      "tflags EARLY multiple maxhits=3\n"
      "body EARLY /x/\n"
      "body PLAIN /x/\ntflags PLAIN nice\n"
      "body ALL /x/\ntflags ALL multiple\n"
      "body LAST /x/\ntflags LAST multiple\ntflags LAST publish\n");
  struct Case {
    const char* name;
    bool multiple;
    uint32_t maxHits;
  } cases[] = {{"EARLY", true, 3}, {"PLAIN", false, 0}, {"ALL", true, 0}, {"LAST", false, 0}};
  for (const auto& c : cases) {
    const TSAFilter* t = TestOf(r, c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->multiple, c.multiple) << c.name;
    // Zero means that no maxhits= was given, as in ALL, which is multiple without a stated limit.
    EXPECT_EQ(t->maxHits, c.maxHits) << c.name;
  }
}

TEST_F(SARulesTest, DescribeIsTrimmedAndCut) {
  TSARuleSet r = Parse(
      "describe X before\n"
      "body X /x/\n"
      "describe X   Some words here   \n"
      "body Y /y/\n"
      "describe Y " + std::string(60, 'd') + "\n");
  EXPECT_EQ(TestOf(r, "X")->description, "Some words here");
  // Sixty characters go in and the first 50 are kept.
  EXPECT_EQ(TestOf(r, "Y")->description, std::string(50, 'd'));
}

// ---- Settings ----

TEST_F(SARulesTest, SettingKeywords) {
  // The values are written in several notations on purpose: a decimal comma, 0x and $ for
  // hexadecimal, and yes as well as 1. The last line must have no effect, or requiredHits would
  // end as 9 instead of 4.5.
  TSARuleSet r = Parse(
      "required_hits 4,5\n"
      "use_bayes 0\n"
      "fold_headers 1\n"
      "subject_tag [SPAM] here\n"
      "rewrite_subject 1\n"
      "report_safe 0x2\n"
      "bayes_auto_learn 1\n"
      "dns_available yes\n"
      "skip_rbl_check 1\n"
      "rbl_timeout $1E\n"
      "use_spf 1\n"
      "use_surbl 0\n"
      "use_domainkeys 1\n"
      "report_contact postmaster@example.org\n"
      "Required_hits 9\n");  // keywords are case-sensitive
  const TSASettings& s = r.settings;
  EXPECT_EQ(s.requiredHits, 4.5);
  EXPECT_FALSE(s.useBayes);
  EXPECT_TRUE(s.foldHeaders);
  EXPECT_EQ(s.subjectTag, "[SPAM] here");
  EXPECT_TRUE(s.rewriteSubject);
  EXPECT_EQ(s.reportSafe, 2);
  EXPECT_TRUE(s.bayesAutoLearn);
  EXPECT_TRUE(s.dnsAvailable);
  EXPECT_TRUE(s.skipRblChecks);
  // "$1E" is hexadecimal: 16 + 14 = 30.
  EXPECT_EQ(s.rblTimeout, 30);
  EXPECT_TRUE(s.useSpf);
  EXPECT_FALSE(s.useSurbl);
  EXPECT_TRUE(s.useDomainKeys);
  EXPECT_EQ(s.reportContact, "postmaster@example.org");

  // required_score sets the same field as required_hits. Bayes is on by default, so the false
  // result below shows that the value 2 was read and taken as off.
  TSARuleSet d = Parse("dns_available no\nuse_bayes 2\nrequired_score 5\n");
  EXPECT_FALSE(d.settings.dnsAvailable);
  EXPECT_FALSE(d.settings.useBayes);  // only 1 is on
  EXPECT_EQ(d.settings.requiredHits, 5);
}

TEST_F(SARulesTest, DefaultsAfterLoading) {
  // Empty text still goes through both parse steps, so these are the values any rule file starts
  // from.
  TSARuleSet r = Parse("");
  EXPECT_EQ(r.settings.requiredHits, 3.0);
  EXPECT_EQ(r.settings.subjectTag, "*****SPAM*****");
  EXPECT_EQ(r.settings.rblTimeout, 15);
  EXPECT_TRUE(r.settings.useBayes);
  EXPECT_TRUE(r.settings.useSurbl);
  EXPECT_FALSE(r.settings.dnsAvailable);
}

TEST_F(SARulesTest, OkLocales) {
  struct Case {
    std::string line;
    std::vector<std::string> charsets;
  };
  // An unknown locale is skipped and case does not matter, so "KO xx" equals "ko". The word all
  // empties the list even when another locale precedes it. An empty list and the single empty
  // entry that "en" gives are different results.
  const std::vector<Case> cases = {
      {"ok_locales en", {""}},
      {"ok_locales ko th", {"euckr", "ksc56011987", "tis620"}},
      {"ok_locales KO xx", {"euckr", "ksc56011987"}},
      {"ok_locales ko all", {}},
      {"ok_locales all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The "ja" line comes first so that each case also shows that a later ok_locales line replaces
    // the list instead of adding to it.
    EXPECT_EQ(Parse("ok_locales ja\n" + c.line).settings.acceptedCharsets, c.charsets);
  }
  EXPECT_EQ(Parse("ok_locales ru").settings.acceptedCharsets.size(), 9u);
}

TEST_F(SARulesTest, AddressLists) {
  TSARuleSet r = Parse(
      "whitelist_from Friend@Example.org *@trusted.example\n"
      "blacklist_from bad@example.org\n"
      "whitelist_to me@example.org\n"
      "more_spam_to more@example.org\n"
      "all_spam_to all@example.org\n"
      "blacklist_to b@example.org\n"
      "unblacklist_from friend@example.org\n");
  const auto& l = r.settings.addressLists;
  // Entries keep the order of the text, and a line with two addresses gives two entries. The
  // unblacklist_from line adds none, which leaves seven.
  ASSERT_EQ(l.size(), 7u);
  struct Want {
    uint8_t kind, direction;
    std::string address;
    bool removed;
  };
  const Want want[] = {
      {kSAWhite, kSAFromSender, "friend@example.org", true},  // removed by unblacklist_from
      {kSAWhite, kSAFromSender, "*@trusted.example", false},
      {kSABlack, kSAFromSender, "bad@example.org", false},
      {kSAWhite, kSAToRecipient, "me@example.org", false},
      {kSAMoreSpam, kSAToRecipient, "more@example.org", false},
      {kSAAllSpam, kSAToRecipient, "all@example.org", false},
      {kSABlack, kSAToRecipient, "b@example.org", false},
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(l[i].listKind, want[i].kind) << i;
    EXPECT_EQ(l[i].direction, want[i].direction) << i;
    EXPECT_EQ(l[i].address, want[i].address) << i;
    EXPECT_EQ(l[i].removed, want[i].removed) << i;
  }
  EXPECT_TRUE(Parse("blacklist_from a@b\nunwhitelist_from a@b\n").settings.addressLists[0].removed);
}

TEST_F(SARulesTest, GeneratedHeadersAndReport) {
  TSARuleSet r = Parse(
      "add_header all Old x\n"
      "clear_headers\n"
      "add_header spam Flag _YESNOCAPS_\n"
      "add_header ham Ham yes\n"
      "add_header all Status _YESNO_, score=_HITS_  tests=_TESTS_\n"
      "add_header other Odd \" v \"\n"
      "remove_header ham Ham\n"
      "report first\n"
      "clear_report_template\n"
      "report   Spam on _HOSTNAME_  \n"
      "report \" pts rule\"\n"
      "report\n");
  const auto& h = r.settings.headers;
  // clear_headers drops Old, and the four headers after it remain. remove_header marks its entry
  // instead of erasing it, so Ham still holds index 1.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].kind, 0);
  EXPECT_EQ(h[0].name, "Flag");
  EXPECT_EQ(h[0].value, "_YESNOCAPS_");
  EXPECT_TRUE(h[1].removed);
  EXPECT_EQ(h[2].kind, 2);
  EXPECT_EQ(h[2].value, "_YESNO_, score=_HITS_  tests=_TESTS_");
  // The unknown word "other" is treated like all, which is kind 2 in the Status entry above.
  EXPECT_EQ(h[3].kind, 2);
  // Quotes are taken off and the blanks inside them kept, the way to write a value that starts or
  // ends with a blank.
  EXPECT_EQ(h[3].value, " v ");
  // Each report line is trimmed, unquoted and ended with CRLF, so a bare "report" gives an empty
  // line. "first" is gone because the template was cleared after it.
  EXPECT_EQ(r.settings.reportTemplate, "Spam on _HOSTNAME_\r\n pts rule\r\n\r\n");
}

TEST_F(SARulesTest, TrustedNetworks) {
  // Prefixes of 8 and 16 and addresses with a trailing dot are filled up to four parts with "*".
  // The /24 form stays as written, so whoever matches these patterns has to handle both shapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10/8", "10.*.*.*"},
      {"192.168/16", "192.168.*.*"},
      {"192.168.", "192.168.*.*"},
      {"172.16.5.", "172.16.5.*"},
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"127.0.0.1", "127.0.0.1"},
      {"1.2.3.*", "1.2.3.*"},
  };
  for (const auto& [word, pattern] : cases) EXPECT_EQ(SATrustedNetworkPattern(word), pattern) << word;
  TSARuleSet r = Parse("trusted_networks 10/8 127.0.0.1\nclear_trusted_networks\ntrusted_networks 192.168.\n");
  EXPECT_EQ(r.settings.trustedNetworks, (std::vector<std::string>{"192.168.*.*"}));
}

// ---- Comments ----

TEST_F(SARulesTest, Comments) {
  // An unescaped "#" cuts the rest of the line but leaves the blank before it. An escaped one
  // loses its backslash and stays, so a pattern can contain "#"; in the fifth row the first is
  // kept and the second starts the comment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# body X /x/", ""},
      {"   # indented", ""},
      {"body X /x/ # note", "body X /x/ "},
      {"body X /a\\#b/", "body X /a#b/"},
      {"body X /a\\#b/ # c # d", "body X /a#b/ "},
      {"body X /a/", "body X /a/"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(StripSAComment(line), want) << line;
  TSARuleSet r = Parse("body X /a\\#b/i # a comment\n#body Y /y/\n");
  ASSERT_NE(TestOf(r, "X"), nullptr);
  EXPECT_EQ(TestOf(r, "X")->text, "/a#b/i");
  EXPECT_EQ(r.Find("Y"), -1);
}

// ---- Conditional blocks ----

TEST_F(SARulesTest, ConditionValues) {
  // The first two rows place the reported version from 3.001005 up to, but not including,
  // 3.004000. Each can() is false, so rules offered as a fallback for older versions are chosen.
  // What cannot be parsed is false too: "(version >= 3" fails for its missing parenthesis although
  // the comparison itself would hold.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"(version >= 3.001005)", true},
      {"(version >= 3.004000)", false},
      {"(version < 4.000000)", true},
      {"!((version >= 3.004000))", true},
      {"can(Mail::SpamAssassin::Conf::feature_bug6558_free)", false},
      {"!can(Mail::SpamAssassin::Conf::feature_welcomelist_blocklist)", true},
      {"!(can(Mail::SpamAssassin::Plugin::BodyEval::has_check_body_length))", true},
      {"plugin(Mail::SpamAssassin::Plugin::SPF)", true},
      {"!plugin(Mail::SpamAssassin::Plugin::ReplaceTags)", true},
      {"!plugin(Mail::SpamAssassin::Plugin::DNSEval)", false},
      {"!(!plugin(Mail::SpamAssassin::Plugin::DKIM))", false},
      {"perl_version >= 5.010000", true},
      {"plugin(Mail::SpamAssassin::Plugin::SPF) && version >= 3.000000", true},
      {"(version >= 3", false},
      {"unknown_name", false},
      {"", false},
      {"can(", false},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(EvaluateSACondition(c), want) << c;
}

TEST_F(SARulesTest, PluginTable) {
  for (const char* p : {"Mail::SpamAssassin::Plugin::SPF", "Mail::SpamAssassin::Plugin::HeaderEval",
                        "Mail::SpamAssassin::Plugin::MIMEEval", "Mail::SpamAssassin::Plugin::WLBLEval",
                        "Mail::SpamAssassin::Plugin::DNSEval", "Mail::SpamAssassin::Plugin::URIDNSBL",
                        "Mail::SpamAssassin::Plugin::Bayes", "Mail::SpamAssassin::Plugin::HTMLEval"})
    EXPECT_TRUE(SAPluginPresent(p)) << p;
  // The whole name must match, including case: "spf" and "SPFX" are not found although SPF is
  // present.
  for (const char* p : {"Mail::SpamAssassin::Plugin::DKIM", "Mail::SpamAssassin::Plugin::ReplaceTags",
                        "Mail::SpamAssassin::Plugin::MIMEHeader", "Mail::SpamAssassin::Plugin::spf",
                        "SPFX", ""})
    EXPECT_FALSE(SAPluginPresent(p)) << p;
}

TEST_F(SARulesTest, ConditionalBlocksChooseOneArm) {
  // The nested block stands in an arm that is not taken. Its own condition is true, yet neither
  // its body nor its else may load, so skipping has to follow the nesting and not just the
  // innermost condition.
  TSARuleSet r = Parse(
      "ifplugin Mail::SpamAssassin::Plugin::SPF\n"
      "  body IN_PRESENT /a/\n"
      "else\n"
      "  body IN_PRESENT_ELSE /a/\n"
      "endif\n"
      "ifplugin Mail::SpamAssassin::Plugin::DKIM\n"
      "  body IN_ABSENT /a/\n"
      "  if (version >= 3.000000)\n"
      "    body NESTED_IN_ABSENT /a/\n"
      "  else\n"
      "    body NESTED_ELSE_IN_ABSENT /a/\n"
      "  endif\n"
      "else\n"
      "  body ABSENT_ELSE /a/\n"
      "endif\n"
      "if (version >= 3.004000)\n"
      "  body NEWER /a/\n"
      "  score FALLBACK 9\n"
      "endif\n"
      "if !plugin(Mail::SpamAssassin::Plugin::ReplaceTags)\n"
      "  body FALLBACK /a/\n"
      "  score FALLBACK 2\n"
      "endif\n"
      "if garbage ((\n"
      "  body UNPARSABLE /a/\n"
      "endif\n"
      "endif\n"  // a stray endif is ignored
      "body AFTER /a/\n");
  for (const char* n : {"IN_PRESENT", "ABSENT_ELSE", "FALLBACK", "AFTER"})
    EXPECT_NE(r.Find(n), -1) << n;
  for (const char* n : {"IN_PRESENT_ELSE", "IN_ABSENT", "NESTED_IN_ABSENT", "NESTED_ELSE_IN_ABSENT",
                        "NEWER", "UNPARSABLE"})
    EXPECT_EQ(r.Find(n), -1) << n;
  // The score of 9 stands in a skipped block and must leave no trace, even though score lines may
  // precede their test.
  EXPECT_EQ(TestOf(r, "FALLBACK")->scores[0], 2);
}

// ---- Meta expressions at load ----

TEST_F(SARulesTest, MetaOrderFollowsDependencies) {
  // FIRST is written before SECOND, which it needs, so the order of the text would be wrong for
  // evaluation. The CYC pair and SELF cannot be ordered at all.
  TSARuleSet r = Parse(
      "meta FIRST SECOND && A\n"
      "meta SECOND A || B\n"
      "body A /a/\n"
      "body B /b/\n"
      "meta CYC1 CYC2\n"
      "meta CYC2 CYC1 && A\n"
      "meta SELF SELF || A\n"
      "meta USES_CYCLE CYC1 || A\n"
      "meta UNKNOWN NOPE + 1\n");
  // Gives the place of a test in the evaluation order, or -1 when it is left out. metaOrder holds
  // indexes into tests, not names.
  auto pos = [&](const char* n) {
    int i = r.Find(n);
    auto it = std::find(r.metaOrder.begin(), r.metaOrder.end(), i);
    return it == r.metaOrder.end() ? -1 : static_cast<int>(it - r.metaOrder.begin());
  };
  ASSERT_GE(pos("FIRST"), 0);
  EXPECT_LT(pos("SECOND"), pos("FIRST"));
  EXPECT_EQ(pos("CYC1"), -1);
  EXPECT_EQ(pos("CYC2"), -1);
  EXPECT_EQ(pos("SELF"), -1);
  // A meta that merely refers to a cycle is not part of it and keeps its place in the order.
  EXPECT_GE(pos("USES_CYCLE"), 0);
  EXPECT_GE(pos("UNKNOWN"), 0);
  const TSAFilter* u = TestOf(r, "UNKNOWN");
  EXPECT_EQ(u->metaNames, (std::vector<std::string>{"NOPE"}));
  // -1 marks a name without a test, so a reference has to be checked before it is used as an
  // index.
  EXPECT_EQ(u->metaRefs, (std::vector<int>{-1}));
}

// ---- Folders ----

class SARulesFolderTest : public SARulesTest {
 protected:
  // googletest builds a new fixture object for each test, so each one starts with its own
  // directory.
  TempDir dir_;
  std::string folder() const { return dir_.path() + "/"; }
};

TEST_F(SARulesFolderTest, FileOrderAndCustomRules) {
  // T is defined in four places, so its final text tells which file was read last. Names sort as
  // text, giving 10_a, 20_b, 9_z; then come the custom folder and finally local.cf.
  dir_.write("20_b.cf", "body T /twenty/\nbody ONLY20 /x/\n");
  dir_.write("10_a.cf", "body T /ten/\nscore T 1\n");
  dir_.write("9_z.cf", "body T /nine/\n");
  dir_.write("a_skip.cf", "body NOT_NUMBERED /x/\n");
  dir_.write("30_c.txt", "body WRONG_EXTENSION /x/\n");
  platform::CreateFolder(dir_.file("custom"));
  dir_.write("custom/mine.rules", "body T /custom/\nbody CUSTOM /x/\n");
  dir_.write("local.cf", "score T 4\n");
  LoadSpamAssassinRules(folder(), false, false);
  auto r = CurrentSARules();
  ASSERT_GE(r->Find("T"), 0);
  EXPECT_EQ(r->tests[r->Find("T")].text, "/custom/");
  EXPECT_EQ(r->tests[r->Find("T")].scores[0], 4);
  EXPECT_GE(r->Find("ONLY20"), 0);
  EXPECT_GE(r->Find("CUSTOM"), 0);
  EXPECT_EQ(r->Find("NOT_NUMBERED"), -1);
  EXPECT_EQ(r->Find("WRONG_EXTENSION"), -1);
  // Three numbered files, one custom file and local.cf; the two files skipped for their name or
  // extension are not recorded.
  ASSERT_EQ(r->files.size(), 5u);
  EXPECT_NE(r->files[0].path.find("10_a.cf"), std::string::npos);
  EXPECT_NE(r->files[1].path.find("20_b.cf"), std::string::npos);
  EXPECT_NE(r->files[2].path.find("9_z.cf"), std::string::npos);
  EXPECT_NE(r->files[4].path.find("local.cf"), std::string::npos);

  // The third argument leaves out the custom folder. The second is false, so the set is loaded
  // again although no file changed.
  LoadSpamAssassinRules(folder(), false, true);
  r = CurrentSARules();
  EXPECT_EQ(r->Find("CUSTOM"), -1);
  EXPECT_EQ(r->tests[r->Find("T")].text, "/nine/");  // digit 9 after digit 2
  EXPECT_EQ(FindSATest("T"), r->Find("T"));
  EXPECT_EQ(GetTestScore(FindSATest("T"), 0), 4);
  EXPECT_EQ(GetTestScore(FindSATest("T"), 7), 0);
  // A failed FindSATest can be passed straight on: test -1 scores 0.
  EXPECT_EQ(GetTestScore(-1, 0), 0);

  ClearSpamAssassinRules();
  EXPECT_EQ(FindSATest("T"), -1);
  // After clearing there is still a current set, empty and with default settings, so it can be
  // read without a null check.
  EXPECT_EQ(CurrentSARules()->settings.requiredHits, 3.0);
}

TEST_F(SARulesFolderTest, OnlyWhenChangedWatchesEveryFile) {
  dir_.write("local.cf", "body L /x/\n");
  LoadSpamAssassinRules(folder(), true, false);
  auto first = CurrentSARules();
  ASSERT_EQ(first->tests.size(), 1u);
  EXPECT_EQ(first->files.size(), 1u);

  // the same files: nothing is loaded
  LoadSpamAssassinRules(folder(), true, false);
  // This compares the shared pointers, not the contents: an unchanged folder must keep the very
  // same set. Holding the older sets in variables also keeps their addresses from being reused, so
  // the inequality checks below are reliable.
  EXPECT_EQ(CurrentSARules(), first);

  // a rewrite within the same second with the same size is seen (nanoseconds)
  platform::FileInfo before;
  ASSERT_TRUE(platform::GetFileInfo(dir_.file("local.cf"), before));
  // One letter changes and the length stays the same, so only the modification time can reveal the
  // rewrite.
  dir_.write("local.cf", "body M /x/\n");
  platform::FileInfo after;
  ASSERT_TRUE(platform::GetFileInfo(dir_.file("local.cf"), after));
  if (after.modifiedNs == before.modifiedNs) {
    // a coarse file-system clock: the size tells instead
    dir_.write("local.cf", "body MM /x/\n");
  }
  LoadSpamAssassinRules(folder(), true, false);
  auto second = CurrentSARules();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Find("L"), -1);

  // a changed numbered file is seen, local.cf unchanged
  dir_.write("50_scores.cf", "body S /x/\n");
  LoadSpamAssassinRules(folder(), true, false);
  auto third = CurrentSARules();
  EXPECT_NE(third, second);
  EXPECT_GE(third->Find("S"), 0);

  // a file removed is seen
  platform::DeleteFile(dir_.file("50_scores.cf"));
  LoadSpamAssassinRules(folder(), true, false);
  EXPECT_EQ(CurrentSARules()->Find("S"), -1);

  // an evaluation holding the earlier set keeps its tests and patterns
  EXPECT_EQ(first->tests.size(), 1u);
  // Shared ownership keeps the first set and its compiled pattern usable after several reloads; a
  // caller that keeps the pointer can finish its work on it.
  EXPECT_TRUE(RegexFinds(*first->tests[0].pattern, "x"));
}

TEST_F(SARulesFolderTest, ReleasedSetsGiveTheirPatternsBack) {
  dir_.write("local.cf", "body A /a/\nbody B /b/\n");
  // Counted from a base so that patterns alive for other reasons do not matter.
  size_t base = RegexLivePatterns();
  LoadSpamAssassinRules(folder(), false, false);
  EXPECT_EQ(RegexLivePatterns(), base + 2);
  auto held = CurrentSARules();
  LoadSpamAssassinRules(folder(), false, false);
  // Two sets of two patterns are alive: the new current one and the one kept by held. Without held
  // the second load would leave the count at base + 2.
  EXPECT_EQ(RegexLivePatterns(), base + 4);
  held.reset();
  EXPECT_EQ(RegexLivePatterns(), base + 2);
  ClearSpamAssassinRules();
  EXPECT_EQ(RegexLivePatterns(), base);
}

TEST_F(SARulesFolderTest, AMissingFolderLoadsNothing) {
  // A missing folder is not an error: the call returns true and the current set is empty, with
  // default settings.
  EXPECT_TRUE(LoadSpamAssassinRules(dir_.file("none"), true, false));
  EXPECT_TRUE(CurrentSARules()->tests.empty());
  EXPECT_EQ(CurrentSARules()->settings.requiredHits, 3.0);
}

TEST_F(SARulesFolderTest, ConditionalBlocksEndWithTheirFile) {
  // The block has no endif, and its plugin is absent. If the skipping state carried over to the
  // next file, B would be lost as well.
  dir_.write("10_a.cf", "ifplugin Mail::SpamAssassin::Plugin::DKIM\nbody A /a/\n");
  dir_.write("20_b.cf", "body B /b/\n");
  LoadSpamAssassinRules(folder(), false, false);
  EXPECT_EQ(FindSATest("A"), -1);
  EXPECT_GE(FindSATest("B"), 0);
}

// The rule files of Debian's spamassassin package.
TEST_F(SARulesTest, LoadsTheDistributedRuleFolder) {
  const std::string folder = "/usr/share/spamassassin/";
  // Needs the package on the machine; without it the test fails here instead of being skipped.
  ASSERT_TRUE(platform::IsFile(folder + "50_scores.cf")) << "the spamassassin package is missing";
  LoadSpamAssassinRules(folder, false, false);
  auto r = CurrentSARules();
  // counts is indexed by kind, so it needs a place for each kind value; enlarge it when a kind is
  // added.
  size_t counts[6] = {0, 0, 0, 0, 0, 0}, metas = 0, regex = 0, evals = 0, exists = 0;
  for (const auto& t : r->tests) {
    ++counts[t.kind];
    // Lookup lines carry the meta kind too, so they are excluded here to count only real
    // expressions.
    if (t.kind == kSAMeta && t.lookupKind == kSANoLookup) ++metas;
    if (t.form == kSARegex) ++regex;
    if (t.form == kSAEval) ++evals;
    if (t.form == kSAExists) ++exists;
  }
  std::printf("tests %zu: header %zu body %zu uri %zu rawbody %zu full %zu meta %zu; regex %zu "
              "eval %zu exists %zu; %zu files\n",
              r->tests.size(), counts[kSAHeader], counts[kSABody], counts[kSAUri],
              counts[kSARawBody], counts[kSAFull], metas, regex, evals, exists, r->files.size());
  EXPECT_GT(regex, 1000u);
  EXPECT_GT(metas, 500u);
  EXPECT_GT(exists, 10u);
  EXPECT_GE(r->files.size(), 59u);
  // GTUBE, with its score from 50_scores.cf
  int gtube = r->Find("GTUBE");
  ASSERT_GE(gtube, 0);
  EXPECT_EQ(r->tests[static_cast<size_t>(gtube)].form, kSARegex);
  EXPECT_GE(r->tests[static_cast<size_t>(gtube)].scores[0], 1000);
  // The default is 3.0, so 5 shows that settings are taken from the files as well.
  EXPECT_EQ(r->settings.requiredHits, 5);
  EXPECT_EQ(r->settings.reportSafe, 1);
  EXPECT_FALSE(r->settings.headers.empty());
  // every meta parsed, and the order covers nearly all of them
  size_t unparsed = 0;
  for (const auto& t : r->tests)
    if (t.kind == kSAMeta && t.lookupKind == kSANoLookup && !t.meta) ++unparsed;
  EXPECT_EQ(unparsed, 0u);
  // Metas in a cycle are left out of the order, so full equality is not required. With 501 metas
  // the integer division gives 450, and at least 451 must be ordered.
  EXPECT_GT(r->metaOrder.size(), metas * 9 / 10);
}

// A pattern may be written "m" with any delimiter, as Perl reads it; a
// bracket closes with its pair. Each gives the same test as "/.../".
TEST_F(SARulesTest, PatternsWithAnyDelimiter) {
  struct Case {
    std::string line, text;
    int32_t flags;
  };
  // The stored text is rewritten with slashes and inner slashes are not escaped, as in "/a/b/", so
  // it cannot be split again at the first inner slash. Brackets are counted: "m(a(b)c)" closes at
  // the last parenthesis and gives "a(b)c". The uri rows add 4 to the flags, so with "i" they
  // reach 256 + 4 + 1 = 261.
  const std::vector<Case> cases = {
      {"uri P m%^https?://[^/?&\\#]*\\b[0-9a-f]{6,}\\b%i", "/^https?://[^/?&#]*\\b[0-9a-f]{6,}\\b/i",
       261},
      {"uri P m;://0x[0-9A-F]{8,}[:/];i", "/://0x[0-9A-F]{8,}[:/]/i", 261},
      {"uri P m,^https?://x\\.example/,", "/^https?://x\\.example//", 260},
      {"body P m'a(b)c'", "/a(b)c/", 256},
      {"body P m!x y!i", "/x y/i", 257},
      {"body P m~a/b~", "/a/b/", 256},
      {"body P m(a(b)c)", "/a(b)c/", 256},
      {"body P m[ab]", "/ab/", 256},
      {"body P m<a>", "/a/", 256},
      {"header P Subject =~ m|free|i", "/free/i", 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TSARuleSet r = Parse(c.line);
    const TSAFilter* t = TestOf(r, "P");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->form, kSARegex);
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(t->flags, c.flags);
    EXPECT_NE(t->pattern, nullptr);
  }
  // no closing delimiter, flags that are not letters, a letter after "m"
  TSARuleSet r = Parse("body B1 m;abc\nbody B2 m;a;x1\nbody B3 mabcm\nbody B4 m abc \n");
  for (const char* n : {"B1", "B2", "B3", "B4"}) EXPECT_LT(r.Find(n), 0) << n;
}

}  // namespace
}  // namespace antispam
