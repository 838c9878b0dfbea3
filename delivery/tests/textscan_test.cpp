// The one-pass scan against the token walk it answers for, and the cases
// where a line-by-line walk went wrong: values cut by byte 255, words
// spread over many encoded lines, long Base64 lines, conditions asked again
// after they were decided, and regular expressions without a budget.
#include "delivery/textscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "antispam/regex.h"
#include "antispam/scanwords.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/filtereval.h"
#include "delivery/textscanmatch.h"
#include "fixture.h"
#include "platform/codepage.h"

namespace {

using delivery::TContentFilterCondition;
using delivery::TContentFilterConditions;
using delivery::TContentFilterRecord;
using delivery::TSMTPConnection;

class TextScanTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireContentFilterHooks();
  }
  void TearDown() override { TearDownInstallation(); }

  TSMTPConnection Ctx(const std::string& bytes) {
    TSMTPConnection c;
    c.MessageFile = Spool(bytes);
    c.MessageSize = static_cast<int32_t>(bytes.size());
    return c;
  }

  // Scans with the conditions; the result of each, in order.
  std::vector<bool> Results(TSMTPConnection& c, const TContentFilterConditions& list) {
    TContentFilterRecord scan;
    scan.Conditions = &list;
    std::vector<bool> out;
    for (const TContentFilterCondition& k : list)
      out.push_back(delivery::EvaluateContentFilterCondition(c, k, scan));
    return out;
  }
};

TContentFilterCondition Cond(uint8_t field, uint8_t comparison, std::string value,
                             uint8_t options = 0) {
  TContentFilterCondition k;
  k.Expression = 0;
  k.HeaderType = field;
  k.ContainType = comparison;
  k.Contain = std::move(value);
  k.Case = options;
  return k;
}

std::string Describe(const TContentFilterCondition& k) {
  return std::to_string(k.HeaderType) + "/" + std::to_string(k.ContainType) + "/" +
         std::to_string(k.Case) + " \"" + k.Contain + "\"";
}

// Scans the message with the conditions and expects each result to equal
// that of the token walk `walk` makes; the number the walk holds true.
size_t ExpectScanEqualsWalk(TSMTPConnection& c, const TContentFilterConditions& list,
                            const std::function<void(TContentFilterRecord&)>& walk) {
  TContentFilterRecord scan;
  scan.Conditions = &list;
  delivery::PrepareTextScan(c, scan);
  TContentFilterRecord walked;
  delivery::AddFilterTextConditions(walked, list);
  walk(walked);
  EXPECT_EQ(scan.ConditionText.size(), walked.ConditionText.size());
  if (scan.ConditionText.size() != walked.ConditionText.size()) return 0;
  size_t pos = 0, differ = 0, held = 0;
  for (const TContentFilterCondition& k : list) {
    const size_t next = walked.ConditionText.find('\xff', pos + 8) + 1;
    held += walked.ConditionText[pos] == '\x01';
    if (scan.ConditionText[pos] != walked.ConditionText[pos] && ++differ <= 10)
      ADD_FAILURE() << Describe(k) << ": scan " << int(scan.ConditionText[pos]) << ", walk "
                    << int(walked.ConditionText[pos]);
    pos = next;
  }
  EXPECT_EQ(0u, differ);
  return held;
}

// Every comparison code with every option mix, over values that sit at line
// starts and ends, inside words, in other case, in item lists (with blank
// and empty items), as whole lines and not at all. The scan answers them
// all from one program; each must equal the token walk over the lines.
TEST_F(TextScanTest, OnePassAnswersEqualTheTokenWalkOverEveryLine) {
  const std::vector<std::string> values = {
      "offer",     "Offer",   "OFFER today",  "special offer",  "today",  "of",
      "fer",       "cheap",   "x",            "nothing here",   "",       "offer;cheap",
      " zz ; Cheap ;",        ";;",           "bargain;none",   "price: 9",
      "\xc4pfel",  "\xe4pfel", "all caps LINE", "offers",        "<b>",    "bold",
      "e-mail",    "mail",     "special",      "\"quoted\"",     "end.",   "line",
      // regular expressions (codes 10 and 11), some only right line by line
      "^line$",    "offer$",   "\\bcheap\\b", "^$",             "[0-9]+ $", "(?i)^all caps",
      "^\\s+price", "e-?mail$", "\\Aline",   "end\\.\\z",   "^(?!ALL).*LINE$", "s\\b.*\\bo",
      "cheap,? ch", "price: 9{2}", "offers?:",  "\\bspecial o+",  "line|none",  "at the end\\.$",
  };
  const std::vector<uint8_t> options = {0, 1, 2, 4, 5, 6};
  TContentFilterConditions list;
  for (uint8_t comparison = 0; comparison <= 11; ++comparison)
    for (uint8_t o : options)
      for (const std::string& v : values) list.push_back(Cond(6, comparison, v, o));
  const std::string body =
      "Special Offer today\r\n"
      "our offers: cheap, cheaper; CHEAPEST\r\n"
      "\r\n"
      "  price: 99 \r\n"
      "\xc4PFEL and <b>bold</b> e-mail\r\n"
      "ALL CAPS LINE\r\n"
      "\"quoted\" at the end.\r\n"
      "line\r\n";
  for (const char* type : {"text/plain", "text/html"}) {
    SCOPED_TRACE(type);
    const std::string message = std::string("Subject: s\r\nContent-Type: ") + type +
                                "\r\n\r\n" + body;
    TSMTPConnection c = Ctx(message);
    const bool html = std::string(type) == "text/html";
    // The walk: every token against every body line.
    ExpectScanEqualsWalk(c, list, [&](TContentFilterRecord& walked) {
      std::string_view rest = body;
      while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        delivery::EvaluateScanTokens(c, walked, rest.substr(0, end), delivery::kPassBody, false,
                                     html);
        rest.remove_prefix(end + 2);
      }
    });
  }
}

// A Base64 or quoted-printable body whose lines each hold a few bytes: a
// value spread over any number of lines is found, with whole-word tests
// across the line ends.
TEST_F(TextScanTest, AValueSpreadOverManyEncodedLinesIsFound) {
  const std::string text = "Dear friend, supercalifragilistic offers await you today";
  struct Encoding {
    const char* name;
    std::string lines;
  };
  std::vector<Encoding> encodings;
  for (size_t width : {3u, 6u, 15u}) {
    std::string b64;
    for (size_t at = 0; at < text.size(); at += width)
      b64 += core::Base64Encode(text.substr(at, width)) + "\r\n";
    encodings.push_back({"base64", b64});
  }
  std::string qp;
  for (size_t at = 0; at < text.size(); at += 4) qp += text.substr(at, 4) + "=\r\n";
  encodings.push_back({"quoted-printable", qp});
  struct Case {
    TContentFilterCondition k;
    bool holds;
  };
  const std::vector<Case> cases = {
      {Cond(6, 4, "supercalifragilistic"), true},
      {Cond(6, 4, "supercalifragilistic", 4), true},   // a whole word
      {Cond(6, 4, "califragilistic", 4), false},       // inside a word
      {Cond(6, 4, "supercali", 4), false},             // the word goes on on a later line
      {Cond(6, 4, "SUPERCALIFRAGILISTIC offers"), true},
      {Cond(6, 4, "SUPERCALIFRAGILISTIC", 1), false},  // case-sensitive
      {Cond(6, 5, "fragilistic offers await"), false},
      {Cond(6, 5, "fragile"), true},
      {Cond(6, 8, "nothing;istic offers aw;x1"), true},
      {Cond(6, 9, "nothing;istic offers aw"), false},
      {Cond(6, 8, "you today", 4), true},               // ends at the end of the text
      {Cond(13, 4, "offers await"), true},
      {Cond(13, 4, "ffers", 4), false},
  };
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.name + std::string(" ") + std::to_string(e.lines.size()));
    const std::string message =
        std::string("Subject: s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: ") +
        e.name + "\r\n\r\n" + e.lines;
    TSMTPConnection c = Ctx(message);
    TContentFilterConditions list;
    for (const Case& k : cases) list.push_back(k.k);
    const std::vector<bool> got = Results(c, list);
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(cases[i].holds, got[i]) << Describe(cases[i].k);
  }
}

TEST_F(TextScanTest, AValueHoldingByte255KeepsIt) {
  // The token keeps the byte (escaped) and ends at the single end byte.
  const std::string value = "a\xff" "b\xfe" "c";
  const std::string token = delivery::EncodeTextCondition(6, 4, value, 0);
  EXPECT_EQ(1u, std::count(token.begin(), token.end(), '\xff'));
  EXPECT_EQ('\xff', token.back());
  EXPECT_EQ(value, delivery::DecodeTokenValue(token.substr(8, token.size() - 9)));
  struct Case {
    const char* body;
    TContentFilterCondition k;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"plain words only", Cond(6, 4, "\xff"), false},
      {"na\xefve \xff end", Cond(6, 4, "\xff"), true},
      {"na\xefve \xff end", Cond(6, 4, "\x9f"), true},      // its capital, case-blind
      {"na\xefve \xff end", Cond(6, 4, "\x9f", 1), false},  // case-sensitive
      {"plain words only", Cond(6, 5, "\xff"), true},
      {"thorn \xfe\xfe here", Cond(6, 4, "\xfe\xfe"), true},
      {"thorn \xfe here", Cond(6, 4, "\xfe\xfe"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    TSMTPConnection c = Ctx(std::string("Subject: s\r\n\r\n") + k.body + "\r\n");
    EXPECT_EQ(k.holds, Results(c, {k.k})[0]) << Describe(k.k);
  }
}

// One Base64 line of many megabytes is decoded block by block: no
// condition sees a text of more than two blocks, and nothing of the line is
// lost at the block edges.
TEST_F(TextScanTest, ALongBase64LineIsDecodedInBlocks) {
  std::string raw(6 * 1024 * 1024, 'q');
  const std::string marker = "needle-in-the-hay";
  raw.replace(delivery::kScanBlockChars / 4 * 3 - 5, marker.size(), marker);  // over a block edge
  raw.replace(raw.size() - marker.size() - 5, marker.size() + 2, " " + marker + " ");
  raw.replace(raw.size() - 3, 3, "END");
  const std::string message =
      "Subject: s\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode(raw) + "\r\n";
  TSMTPConnection c = Ctx(message);
  size_t largest = 0;
  int asked = 0;
  delivery::FilterHooks().regexMatch = [&](std::string_view, std::string_view text, int32_t) {
    largest = std::max(largest, text.size());
    ++asked;
    return false;
  };
  const TContentFilterConditions list = {
      Cond(13, 10, "never"),        // asked of every block through the replaced matcher
      Cond(13, 4, marker, 4),
      Cond(13, 3, "hay END"),       // the end of the last block
      Cond(13, 4, "qneedle"),
  };
  const std::vector<bool> got = Results(c, list);
  EXPECT_FALSE(got[0]);
  EXPECT_TRUE(got[1]);
  EXPECT_TRUE(got[2]);
  EXPECT_TRUE(got[3]);
  EXPECT_GT(asked, 100);
  EXPECT_LE(largest, 2 * delivery::kScanBlockChars / 4 * 3 + 2);
}

TEST_F(TextScanTest, DecidedConditionsAreNotAskedAgain) {
  std::string body;
  for (int i = 0; i < 50; ++i) body += "line " + std::to_string(i) + " with a hit\r\n";
  TSMTPConnection c = Ctx("Subject: s\r\n\r\n" + body);
  std::map<std::string, int> asked;
  delivery::FilterHooks().regexMatch = [&](std::string_view p, std::string_view text, int32_t) {
    ++asked[std::string(p)];
    return text.find(p) != std::string_view::npos;
  };
  const std::vector<bool> got = Results(c, {Cond(6, 10, "hit"), Cond(6, 11, "line 3"),
                                            Cond(6, 11, "absent"), Cond(6, 10, "line 49")});
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(1, asked["hit"]);       // decided on the first line
  EXPECT_EQ(4, asked["line 3"]);    // "line 3" is the fourth line
  EXPECT_EQ(50, asked["absent"]);   // never decided: every line
  EXPECT_EQ(50, asked["line 49"]);  // the last line decides it

  // Attachment names: a decided name condition is not asked again; one
  // that removes attachments is asked for every name.
  std::string files = "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    files += std::string("--b\r\nContent-Type: application/pdf; name=\"") + name + "\"\r\n\r\nx\r\n";
  files += "--b--\r\n";
  TSMTPConnection withFiles = Ctx(files);
  asked.clear();
  int removed = 0;
  delivery::FilterHooks().removeMessageAttachments = [&](TSMTPConnection&, const std::string&,
                                                         const std::string&) { ++removed; };
  EXPECT_EQ(Results(withFiles, {Cond(8, 10, "pdf"), Cond(17, 10, ".pdf")}),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(1, asked["pdf"]);
  EXPECT_EQ(3, asked[".pdf"]);
  EXPECT_EQ(3, removed);
}

// A catastrophic expression stops at the match limit on every line; the
// message's budget ends the regular expressions after a few such lines,
// while the other conditions are still answered to the end.
TEST_F(TextScanTest, CatastrophicExpressionsAreBoundedPerMessage) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += std::string(40, 'x') + "\r\n";
  body += "the last line\r\n";
  TSMTPConnection c = Ctx("Subject: s\r\n\r\n" + body);
  TContentFilterConditions list;
  for (int i = 0; i < 10; ++i)
    list.push_back(Cond(6, 10, "(x+x+)+[^x]|q{" + std::to_string(i + 1) + "}"));
  list.push_back(Cond(6, 4, "last line"));
  list.push_back(Cond(6, 5, "absent"));
  const uint64_t before = antispam::RegexLimitHits();
  const std::vector<bool> got = Results(c, list);
  const uint64_t hits = antispam::RegexLimitHits() - before;
  EXPECT_GE(hits, 1u);
  EXPECT_LE(hits, delivery::kScanRegexMessageBudget / delivery::kScanRegexMatchLimit);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(got[i]);
  EXPECT_TRUE(got[10]);
  EXPECT_TRUE(got[11]);
}

// Scans on many threads share one compiled program (and its compiled
// expressions) and each gives the single-threaded answers.
TEST_F(TextScanTest, ManyThreadsShareOneProgram) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "row " + std::to_string(i) + " of the report\r\n";
  const std::string message =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\n" + body +
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      core::Base64Encode(body) + "\r\n--b--\r\n";
  TSMTPConnection c = Ctx(message);
  TContentFilterConditions list;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i * 7);
    list.push_back(Cond(6, static_cast<uint8_t>(i % 2 ? 4 : 5), "row " + n + " "));
    list.push_back(Cond(13, 10, "^row " + n + "[0-9] of"));
    list.push_back(Cond(6, 8, "absent;ROW " + n + "5", static_cast<uint8_t>(i % 3 == 0 ? 4 : 0)));
  }
  TContentFilterRecord first;
  first.Conditions = &list;
  delivery::PrepareTextScan(c, first);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        TSMTPConnection own;
        own.MessageFile = c.MessageFile;
        TContentFilterRecord scan;
        scan.Conditions = &list;
        delivery::PrepareTextScan(own, scan);
        got[t] = scan.ConditionText;
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(first.ConditionText, g);
}

// The automaton's walk over a text of its own: from the root it skips to
// the next position a pattern may start at, then steps byte by byte. Every
// occurrence must be found, whether the positions are sifted 64 at a time
// or pair by pair: at block edges, in the last bytes, with patterns of one
// and two bytes (which let any byte follow), bytes above 127, folded case,
// and more first bytes than the sifting has sets for.
TEST(TextAutomatonTest, FindsEveryOccurrenceHoweverPositionsAreSkipped) {
  std::mt19937 rng(29);
  auto word = [&](int least, int most, const std::string& alphabet) {
    std::string w(std::uniform_int_distribution<int>(least, most)(rng), ' ');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string wide = lower + "0123456789 .-\xe4\xf6\xfc\xe9\xff\x01\x7f\x80";
  std::string anyByte(256, '\0');
  for (int b = 0; b < 256; ++b) anyByte[b] = static_cast<char>(b);
  struct Case {
    const char* name;
    bool fold;
    std::vector<std::string> patterns;
  };
  std::vector<Case> cases = {
      {"400 words", true, {}},
      {"a few words", true, {"offer", "cheap", "zzz"}},
      {"one- and two-byte patterns", true, {"q", "\xe4", "ab", "x.", "longer one"}},
      {"any bytes, case kept", false, {}},
      {"bytes above 127, folded", true, {"\xc4pfel", "\xe9t\xe9", "\xff\xff", "na\xefve"}},
  };
  for (int i = 0; i < 400; ++i) cases[0].patterns.push_back(word(3, 10, lower));
  for (int i = 0; i < 200; ++i) cases[3].patterns.push_back(word(3, 6, anyByte));
  char fold[256];  // the scan's case folding
  for (int b = 0; b < 256; ++b) fold[b] = platform::AnsiLowerChar(static_cast<char>(b));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> keys;  // as the automaton holds them
    for (const std::string& p : tc.patterns) {
      std::string k = p;
      if (tc.fold)
        for (char& ch : k) ch = fold[static_cast<uint8_t>(ch)];
      keys.push_back(k);
    }
    // Texts: random bytes and mixed-case text with the patterns planted,
    // some across 64-byte edges and in the last bytes.
    std::vector<std::string> texts;
    for (int t = 0; t < 6; ++t) {
      std::string text = word(200, 3000, t % 2 ? wide : anyByte);
      for (int plant = 0; plant < 12; ++plant) {
        std::string p = tc.patterns[rng() % tc.patterns.size()];
        if (tc.fold && plant % 2)
          for (char& ch : p)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        const size_t at = plant < 3 ? 64 * (1 + rng() % (text.size() / 64)) - 1 - plant
                                    : rng() % text.size();
        text.replace(std::min(at, text.size() - 1), 0, p);
      }
      text += tc.patterns[t % tc.patterns.size()];
      texts.push_back(text);
    }
    texts.push_back(tc.patterns[0].substr(0, 1));
    texts.push_back(tc.patterns[0]);
    for (bool vector : {true, false}) {
      SCOPED_TRACE(vector ? "sifted 64 at a time" : "pair by pair");
      delivery::TextAutomaton a;
      for (uint32_t k = 0; k < keys.size(); ++k) a.Add(keys[k], k);
      a.Build(tc.fold ? fold : nullptr, vector);
      for (const std::string& text : texts) {
        std::vector<std::pair<size_t, uint32_t>> found, expected;
        a.ForMatches(text, [&](const delivery::TextAutomaton::Output& o, size_t i) {
          found.emplace_back(i, o.condition);
        });
        std::string folded = text;
        if (tc.fold)
          for (char& ch : folded) ch = fold[static_cast<uint8_t>(ch)];
        for (uint32_t k = 0; k < keys.size(); ++k)
          for (size_t at = folded.find(keys[k]); at != std::string::npos;
               at = folded.find(keys[k], at + 1))
            expected.emplace_back(at + keys[k].size() - 1, k);
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(expected, found) << "text of " << text.size() << " bytes";
      }
    }
  }
}

// Answers are looked up by token: the first of equal tokens answers, a
// token that only appears inside another token's value is no answer (its
// "result" would be a byte of that value), and a condition text changed
// after the first look-up is looked up as it now stands.
TEST(ConditionTokenTest, LooksUpWholeTokensOfTheTextAsItStands) {
  using delivery::EncodeTextCondition;
  using delivery::FindConditionToken;
  const std::string offer = EncodeTextCondition(6, 4, "offer", 0);
  const std::string cheap = EncodeTextCondition(6, 4, "cheap", 0);
  // A value that holds the whole of the "offer" token after its result byte.
  const std::string inside = EncodeTextCondition(6, 4, "x" + offer.substr(1, offer.size() - 2), 0);
  TContentFilterRecord r;
  r.ConditionText = inside + cheap + offer + offer;
  const size_t firstOffer = inside.size() + cheap.size();
  r.ConditionText[firstOffer] = '\x01';
  struct Case {
    std::string token;
    size_t at;
  };
  const std::vector<Case> cases = {
      {offer.substr(1), firstOffer},
      {cheap.substr(1), inside.size()},
      {inside.substr(1), 0},
      {EncodeTextCondition(6, 4, "absent", 0).substr(1), std::string::npos},
      {EncodeTextCondition(6, 5, "offer", 0).substr(1), std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(c.at, FindConditionToken(r, c.token)) << c.token;
  // The text as it stands after changes.
  r.ConditionText = offer;
  EXPECT_EQ(0u, FindConditionToken(r, offer.substr(1)));
  EXPECT_EQ(std::string::npos, FindConditionToken(r, cheap.substr(1)));
  r.ConditionText = cheap + offer;  // the same size as before plus a token
  EXPECT_EQ(cheap.size(), FindConditionToken(r, offer.substr(1)));
  const std::string sameSize = EncodeTextCondition(6, 4, "cheaq", 0) + offer;
  r.ConditionText = sameSize;  // same size, other text
  EXPECT_EQ(std::string::npos, FindConditionToken(r, cheap.substr(1)));
  EXPECT_EQ(cheap.size(), FindConditionToken(r, offer.substr(1)));
  r.ConditionText.clear();
  EXPECT_EQ(std::string::npos, FindConditionToken(r, offer.substr(1)));
}

// Regular expressions over encoded text parts answer as the walk over each
// decoded text together with the previous one: a match across a soft line
// break, anchors at the ends of those texts, and values spread wider than
// two texts (no match) stay as they were, in quoted-printable and Base64,
// plain and HTML, whether the expressions are tried on joined blocks or
// line by line.
TEST_F(TextScanTest, EncodedPartsAnswerAsTheWalkOverEachTextWithThePrevious) {
  const std::vector<std::string> qpLines = {
      "Dear friend, supercali=",
      "fragilistic offers await=",
      " you today",
      "=3D=3D price: 99 =3D=3D",
      "",
      "<b>bold</b> e-=",
      "mail and cheap",
      "ALL CAPS LINE",
      "line",
      "at the end.",
  };
  std::string qp, decoded;
  for (const std::string& l : qpLines) {
    qp += l + "\r\n";
    decoded += core::DecodeLine(core::TransferEncodingCode("quoted-printable"), l);
  }
  std::string b64;
  for (size_t at = 0; at < decoded.size(); at += 12) b64 += core::Base64Encode(decoded.substr(at, 12)) + "\r\n";
  const std::vector<std::string> values = {
      "supercalifragilistic", "^Dear", "^fragilistic", "await you", "today\r?$", "today$",
      "^ you", "^line\r?$", "\\bcheap\\b", "end\\.\r?$", "e-mail", "bold e-mail",
      "^\\s*== price", "offers await you today", "supercalifragilistic offers await you",
      "you today\\s+==", "^ALL", "LINE\\s*$",
      "(?i)all caps", "\\Aline", "^$", "^\r$", "99 =+\r$", "[0-9]{2} ==", "x{0}^mail",
      "supercali$", "^\\w+ (friend|foe)",
  };
  TContentFilterConditions list;
  for (uint8_t comparison : {10, 11})
    for (uint8_t o : {0, 1, 2, 3})
      for (const std::string& v : values) list.push_back(Cond(6, comparison, v, o));
  list.push_back(Cond(13, 10, "cali\\s*fragil"));
  list.push_back(Cond(13, 10, "^fragilistic"));
  for (const char* encoding : {"quoted-printable", "base64"})
    for (const char* type : {"text/plain", "text/html"}) {
      SCOPED_TRACE(std::string(encoding) + " " + type);
      const std::string& lines = std::string(encoding) == "base64" ? b64 : qp;
      const std::string message = std::string("Subject: s\r\nContent-Type: ") + type +
                                  "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + lines;
      TSMTPConnection c = Ctx(message);
      const bool html = std::string(type) == "text/html";
      const int code = core::TransferEncodingCode(encoding);
      // The walk: every token against each decoded text with the one before.
      const size_t held = ExpectScanEqualsWalk(c, list, [&](TContentFilterRecord& walked) {
        std::string previous;
        std::string_view rest = lines;
        while (!rest.empty()) {
          const size_t end = rest.find("\r\n");
          const std::string text = core::DecodeLine(code, rest.substr(0, end));
          for (uint8_t pass : {delivery::kPassBody, delivery::kPassRaw})
            delivery::EvaluateScanTokens(c, walked, previous + text, pass, false, html);
          previous = text;
          rest.remove_prefix(end + 2);
        }
      });
      EXPECT_GT(held, list.size() / 4);  // the table has matches and misses
    }
  // Quoted-printable, plain: the cases the table is about.
  TSMTPConnection c = Ctx("Subject: s\r\nContent-Type: text/plain\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp);
  EXPECT_EQ(Results(c, {Cond(6, 10, "supercalifragilistic"), Cond(6, 10, "^fragilistic"),
                        Cond(6, 10, "supercali$"), Cond(6, 10, "supercalifragilistic offers await you"),
                        Cond(6, 10, "^\\s*== price"), Cond(6, 10, "you today\\s+==")}),
            (std::vector<bool>{true, true, true, false, true, true}));
}

// A regular expression of a quoted-printable part is tried on joined blocks
// of its decoded texts, not on every text: an expression that matches
// nowhere in a part of 2,000 lines runs a few times, not 2,000 times, and
// one that matches runs on its texts only within the block that holds it.
TEST_F(TextScanTest, EncodedPartsAreMatchedInJoinedBlocks) {
  struct Calls {
    std::atomic<int> lines{0}, blocks{0};
  };
  auto calls = std::make_shared<Calls>();
  struct Counting : delivery::TScanRegex {
    std::shared_ptr<const delivery::TScanRegex> inner;
    std::atomic<int>* count = nullptr;
    int Match(std::string_view text, uint32_t limit) const override {
      ++*count;
      return inner->Match(text, limit);
    }
  };
  const auto compile = delivery::FilterHooks().regexCompile;
  ASSERT_TRUE(compile);
  delivery::FilterHooks().regexCompile = [compile, calls](std::string_view p, int32_t flags) {
    auto r = std::make_shared<Counting>();
    r->inner = compile(p, flags);
    if (!r->inner) return std::shared_ptr<const delivery::TScanRegex>();
    r->count = (flags & 4) ? &calls->blocks : &calls->lines;
    return std::shared_ptr<const delivery::TScanRegex>(r);
  };
  std::string body;
  for (int i = 0; i < 2000; ++i)
    body += "line " + std::to_string(i) + " of the part, long enough to be broken in=\r\n two\r\n";
  body += "the needle=\r\n here\r\n";
  TSMTPConnection c = Ctx("Subject: s\r\nContent-Type: text/plain\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + body);
  EXPECT_EQ(Results(c, {Cond(6, 10, "[0-9]{6} of the"), Cond(6, 10, "[a-z]+dle in two")}),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(calls->lines.load(), 0);
  EXPECT_LE(calls->blocks.load(), 2 * 6);  // two expressions, a few blocks of 64 KB
  calls->lines = 0;
  calls->blocks = 0;
  TSMTPConnection found = Ctx("Subject: s\r\nContent-Type: text/plain\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + body);
  EXPECT_EQ(Results(found, {Cond(6, 10, "[a-z]+dle here")}), (std::vector<bool>{true}));
  EXPECT_GT(calls->lines.load(), 0);
  EXPECT_LT(calls->lines.load(), 2000);
  delivery::FilterHooks().regexCompile = compile;
}

}  // namespace

