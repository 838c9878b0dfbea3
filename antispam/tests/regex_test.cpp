#include "antispam/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/fs.h"
#include "store/logwriter.h"
#include "testsupport/tempdir.h"

namespace {

using antispam::RegexCompile;
using antispam::RegexExec;
using antispam::RegexFree;
using antispam::RegexMatch;

class RegexTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }
};

struct MatchCase {
  const char* pattern;
  int32_t flags;
  std::string text;
  bool match;
};

TEST_F(RegexTest, FlagsGiveTheirModifiers) {
  const std::vector<MatchCase> cases = {
      // 1: caseless
      {"viagra", 0, "Buy VIAGRA now", false},
      {"viagra", 1, "Buy VIAGRA now", true},
      {"viagra", 256 | 1, "Buy ViAgRa now", true},
      // 4: multi-line, ^ and $ at every line
      {"^Subject: win$", 0, "From: a\nSubject: win\nTo: b", false},
      {"^Subject: win$", 4, "From: a\nSubject: win\nTo: b", true},
      {"^Subject: win$", 4, "From: a\r\nSubject: win\r\nTo: b", false},  // CR before LF
      {"^Subject: win\\r?$", 4, "From: a\r\nSubject: win\r\nTo: b", true},
      // 8: dot-all, "." crosses line ends
      {"free.money", 0, "free\nmoney", false},
      {"free.money", 8, "free\nmoney", true},
      {"free.money", 4 | 8 | 1, "FREE\nMONEY", true},
      // 256 and bits nobody defines mean nothing
      {"abc", 256, "xxabcxx", true},
      {"ABC", 256 | 2 | 16 | 512, "abc", false},
      {"ABC", 256 | 2 | 16 | 512 | 1, "abc", true},
      // Found anywhere in the text, not anchored
      {"b+", 0, "aaabbbccc", true},
      {"^b", 0, "ab", false},
      {"", 0, "", true},
      // Perl syntax the rule files use
      {"(?i)lottery", 0, "LOTTERY", true},
      {"\\bwin\\b", 0, "winner", false},
      {"\\bwin\\b", 0, "you win!", true},
      {"^(?!.*unsubscribe).*offer", 0, "special offer", true},
      {"^(?!.*unsubscribe).*offer", 0, "unsubscribe from offer", false},
      {"(?<=\\$)\\d{3,}", 0, "only $1000", true},
      {"\\x{e9}t\\x{e9}", 0, "\xE9t\xE9", true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " /" + std::to_string(c.flags) + " on " + c.text);
    EXPECT_EQ(c.match, RegexMatch(c.pattern, c.text, c.flags));
    const int32_t h = RegexCompile(c.pattern, c.flags);
    ASSERT_NE(0, h);
    EXPECT_EQ(c.match ? 1 : 0, RegexExec(h, c.text));
    RegexFree(h);
  }
}

TEST_F(RegexTest, TextsAreBytesNotUtf8) {
  const std::string latin = "Gr\xFC\xDF" "e caf\xE9";  // Windows-1252 bytes
  const std::string brokenUtf8 = "\xC3(\xFF\xFE";
  const std::vector<MatchCase> cases = {
      {"caf.$", 0, latin, true},           // one byte, one character
      {"^Gr..e", 0, latin, true},
      {"\\xE9$", 0, latin, true},
      {"\\xC3\\(", 0, brokenUtf8, true},   // invalid UTF-8 is just bytes
      {"\\xFF\\xFE$", 0, brokenUtf8, true},
      {"[\\x80-\\xFF]{2}", 0, brokenUtf8, true},
      {"after", 0, std::string("before\0after", 12), true},  // the whole text, NUL included
      {"e.a", 8, std::string("e\0a", 3), true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.match, RegexMatch(c.pattern, c.text, c.flags));
  }
  // A pattern cannot switch UTF on; the text stays bytes.
  EXPECT_EQ(0, RegexCompile("(*UTF)caf\xC3\xA9", 0));
  EXPECT_EQ(0, RegexCompile("(*UCP)\\w", 0));
  // A pattern ends at its first NUL byte, as a zero-terminated text does.
  EXPECT_TRUE(RegexMatch(std::string("abc\0zzz", 7), "xabcx", 0));
}

TEST_F(RegexTest, RejectedPatternsAnswerZeroAndFalse) {
  for (const char* p : {"(", "[a-", "a{2,1}", "*x", "(?<name", "\\", "(?P<n>a)(?P<n>b)", "x(?{ 1 })"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(0, RegexCompile(p, 256));
    EXPECT_FALSE(RegexMatch(p, "anything ( [a- x", 256));
    EXPECT_NE("", antispam::RegexCompileError(p, 256));
  }
  EXPECT_EQ(0u, antispam::RegexLiveHandles());
  EXPECT_EQ("", antispam::RegexCompileError("a(b)c", 0));
  // A rejected pattern stays rejected on the next call (also from the cache).
  EXPECT_FALSE(RegexMatch("(", "(", 0));
}

TEST_F(RegexTest, HandlesAreNumbersOfLivePatternsOnly) {
  const int32_t a = RegexCompile("spam", 0);
  const int32_t b = RegexCompile("spam", 0);
  ASSERT_NE(0, a);
  ASSERT_NE(0, b);
  EXPECT_NE(a, b);  // each compile owns its own handle
  EXPECT_EQ(2u, antispam::RegexLiveHandles());
  EXPECT_EQ(1, RegexExec(a, "more spam"));

  RegexFree(a);
  EXPECT_EQ(0, RegexExec(a, "more spam"));  // freed: names nothing
  EXPECT_EQ(1, RegexExec(b, "more spam"));  // the other stays
  RegexFree(a);                             // twice: nothing
  RegexFree(0);
  RegexFree(123456);  // never handed out
  RegexFree(-7);
  EXPECT_EQ(0, RegexExec(0, "spam"));
  EXPECT_EQ(0, RegexExec(987654, "spam"));
  EXPECT_EQ(1u, antispam::RegexLiveHandles());

  // A freed number is not handed out again at once: a stale copy of it
  // cannot run someone else's pattern.
  const int32_t c = RegexCompile("ham", 0);
  EXPECT_NE(a, c);
  EXPECT_EQ(0, RegexExec(a, "ham"));
  RegexFree(b);
  RegexFree(c);
  EXPECT_EQ(0u, antispam::RegexLiveHandles());
}

// A shared pattern lives as long as a holder keeps it, takes no handle, and
// counts its matches, each search going on after the previous match.
TEST_F(RegexTest, SharedPatternsCountMatchesAndLiveWhileHeld) {
  const size_t before = antispam::RegexLivePatterns();
  EXPECT_EQ(nullptr, antispam::RegexCompilePattern("(", 0));
  EXPECT_EQ(before, antispam::RegexLivePatterns());
  struct Case {
    const char* pattern;
    int32_t flags;
    std::string text;
    uint32_t max, count;
  };
  const std::vector<Case> cases = {
      {"word", 0, "word word\nword", 0, 3},
      {"word", 0, "word word\nword", 2, 2},  // stops at the bound
      {"WORD", 1, "word Word", 0, 2},
      {"^\\S", 4, "a\n b\nc\n", 0, 2},     // multi-line anchors
      {"^\\S", 0, "a\nb\nc\n", 0, 1},
      {"x*", 0, "ab", 0, 3},                // empty matches move on by one
      {"aa", 0, "aaaa", 0, 2},              // no overlap
      {"none", 0, "text", 0, 0},
      {"", 0, "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto p = antispam::RegexCompilePattern(c.pattern, c.flags);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.count, antispam::RegexCountMatches(*p, c.text, c.max));
    EXPECT_EQ(c.count > 0, antispam::RegexFinds(*p, c.text));
  }
  auto held = antispam::RegexCompilePattern("spam", 0);
  auto copy = held;
  EXPECT_EQ(before + 1, antispam::RegexLivePatterns());
  EXPECT_EQ(0u, antispam::RegexLiveHandles());  // no table entry
  held.reset();
  EXPECT_TRUE(antispam::RegexFinds(*copy, "more spam"));  // the last holder keeps it
  copy.reset();
  EXPECT_EQ(before, antispam::RegexLivePatterns());
}

TEST_F(RegexTest, TheCacheKeepsFlagsApartAndStaysCorrectPastItsSize) {
  // The same pattern with other flags is another expression.
  EXPECT_FALSE(RegexMatch("abc", "ABC", 0));
  EXPECT_TRUE(RegexMatch("abc", "ABC", 1));
  EXPECT_FALSE(RegexMatch("abc", "ABC", 256));  // 256 means nothing: same as 0
  EXPECT_TRUE(RegexMatch("abc", "ABC", 257));
  // More distinct patterns than the cache holds, twice over, each checked
  // against a text that matches only it.
  const size_t n = antispam::kRegexCacheSize * 2 + 17;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < n; ++i) {
      const std::string p = "^w" + std::to_string(i) + "$";
      ASSERT_TRUE(RegexMatch(p, "w" + std::to_string(i), 0)) << p;
      ASSERT_FALSE(RegexMatch(p, "w" + std::to_string(i + 1), 0)) << p;
    }
  }
  // RegexMatch hands out no handles.
  EXPECT_EQ(0u, antispam::RegexLiveHandles());
}

std::string ReadTree(const std::string& root) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RegexTest, CatastrophicPatternsStopAtTheLimitAsNoMatchLoggedOnce) {
  testsupport::TempDir tmp;
  store::UpdateLogSettings([&](store::LogSettings& ls) {
    ls.logsFolder = tmp.winPath() + "logs\\";
    ls.levels[9] = 3;
  });
  platform::CreateFolders(tmp.winPath() + "logs\\antispam\\");

  struct Case {
    const char* pattern;
    std::string text;     // forces exponential backtracking
    const char* matches;  // a text the pattern still matches
  };
  // Nested quantifiers: exponential backtracking without a limit.
  const std::vector<Case> cases = {
      {"(a+)+$", std::string(40, 'a') + "b", "xaaa"},
      {"(a|aa)+$", std::string(40, 'a') + "b", "baaa"},
      {"^(\\w+\\s?)*$", std::string(40, 'a') + "!", "ab cd"},
  };
  for (const Case& c : cases) {
    const char* p = c.pattern;
    const std::string& text = c.text;
    SCOPED_TRACE(p);
    const uint64_t before = antispam::RegexLimitHits();
    EXPECT_FALSE(RegexMatch(p, text, 0));
    EXPECT_FALSE(RegexMatch(p, text, 0));
    const int32_t h = RegexCompile(p, 0);
    EXPECT_EQ(0, RegexExec(h, text));
    RegexFree(h);
    EXPECT_EQ(before + 3, antispam::RegexLimitHits());
    // The same pattern still matches where it can.
    EXPECT_TRUE(RegexMatch(p, c.matches, 0));
  }

  store::FlushLogBuffers();
  const std::string logs = ReadTree(tmp.path());
  // One line for each pattern the first time it hit the limit: the cached
  // expression and the handle's expression are two compiled patterns.
  EXPECT_EQ(2u, Count(logs, "'(a+)+$' stopped at the")) << logs;
  EXPECT_EQ(2u, Count(logs, "'(a|aa)+$' stopped at the")) << logs;
  EXPECT_EQ(2u, Count(logs, "'^(\\w+\\s?)*$' stopped at the")) << logs;
}

TEST_F(RegexTest, ManyThreadsMatchOneHandleAndTheCacheWhileOthersCompileAndFree) {
  const int32_t shared = RegexCompile("(?i)\\bfree\\s+(money|cash)\\b", 0);
  ASSERT_NE(0, shared);
  auto pattern = antispam::RegexCompilePattern("(?i)\\bfree\\s+(money|cash)\\b", 0);
  ASSERT_NE(nullptr, pattern);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (RegexExec(shared, "get FREE  cash today") != 1) wrong = true;
        if (RegexExec(shared, "freedom of cash") != 0) wrong = true;
        if (antispam::RegexCountMatches(*pattern, "free cash, FREE money", 0) != 2) wrong = true;
        // Distinct patterns per thread churn the cache.
        const std::string p = "^t" + std::to_string(t) + "-" + std::to_string(i % 700) + "$";
        if (!RegexMatch(p, p.substr(1, p.size() - 2), 0)) wrong = true;
        if (RegexMatch(p, "nothing", 0)) wrong = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      const int32_t h = RegexCompile("x" + std::to_string(i), 0);
      if (h == 0 || RegexExec(h, "ax" + std::to_string(i)) != 1) wrong = true;
      RegexFree(h);
      if (RegexExec(h, "ax" + std::to_string(i)) != 0) wrong = true;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  RegexFree(shared);
  EXPECT_EQ(0u, antispam::RegexLiveHandles());
}

}  // namespace
