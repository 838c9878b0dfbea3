#include "antispam/bayes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "antispam/spamsettings.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "testsupport/tempdir.h"

namespace {

using antispam::ClassifyWordList;
using antispam::TDBWordList;
using antispam::TWordList;

class BayesTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
  std::string Db(const std::string& name, const std::string& text) {
    tmp_.write(name, text);
    return tmp_.winPath() + name;
  }
  testsupport::TempDir tmp_;
};

int32_t CountOf(const TWordList& l, const std::string& w) {
  const auto* r = l.Find(w);
  return r ? r->Count : -1;
}

TEST_F(BayesTest, AddTextSplitsCountsAndSkipsWords) {
  TWordList l;
  EXPECT_EQ(";fw;re;", l.StopList);
  EXPECT_EQ(4, l.AddText("Hello WORLD, 19.99 a fw. re.. hello; World"));
  EXPECT_EQ(2, CountOf(l, "hello"));
  EXPECT_EQ(2, CountOf(l, "world"));
  EXPECT_EQ(2, l.Count());  // the price, "a", fw and re are skipped
  EXPECT_FALSE(l.EightBit);

  TWordList w;
  const std::string sixty(60, 'x');
  EXPECT_EQ(2, w.AddText("see " + sixty + "!"));
  ASSERT_EQ(2, w.Count());
  EXPECT_EQ(1, CountOf(w, std::string(50, 'x')));
  EXPECT_EQ(1, CountOf(w, sixty));  // looked up as its first 50 characters

  // Word characters: $ - . @ \ and 8-bit bytes join; others separate.
  TWordList c;
  c.AddText("Caf\xC9 user@host.example $money dom\\user x-y,under_score 1,000 3.. ..a");
  EXPECT_TRUE(c.EightBit);
  for (const char* word : {"caf\xE9", "user@host.example", "$money", "dom\\user", "x-y", "under",
                           "score", "..a"})
    EXPECT_EQ(1, CountOf(c, word)) << word;
  EXPECT_EQ(8, c.Count());
  c.AddText("plain");
  EXPECT_FALSE(c.EightBit);  // cleared by every AddText

  // The list iterates in byte order.
  std::string order;
  for (const auto& [word, r] : c.Words()) order += word + " ";
  EXPECT_EQ("$money ..a caf\xE9 dom\\user plain score under user@host.example x-y ", order);
}

TEST_F(BayesTest, SkippedCharsetKeepsOnlyTheFirstLinkHost) {
  TWordList l;
  l.SkippedCharset = true;
  EXPECT_EQ(0, l.AddText("\xB2\xE2\xCA\xD4 no link here"));
  EXPECT_EQ(0, l.Count());
  EXPECT_GT(l.AddText("\xB2\xE2 visit HTTP://Shop.Example/deal now"), 0);
  EXPECT_EQ(1, CountOf(l, "shop.example"));
  EXPECT_EQ(-1, CountOf(l, "visit"));
}

TEST_F(BayesTest, SplitTrailingWordCarriesAWordCutAtTheLineEnd) {
  struct Case {
    std::string text, keep, tail;
  } cases[] = {
      {"", "", ""},
      {"free mon", "free", "mon"},
      {"free money ", "free money ", ""},
      {"free, mon", "free,", "mon"},
      {"nospace", "nospace", ""},
      {"a\xE9\xE9", "a\xE9\xE9", ""},
      {"x =3Dab", "x ", "3Dab"},  // "=" separates
  };
  for (auto& c : cases) {
    std::string text = c.text, tail = "stale";
    antispam::SplitTrailingWord(text, tail);
    EXPECT_EQ(c.keep, text) << c.text;
    EXPECT_EQ(c.tail, tail) << c.text;
  }
}

TEST_F(BayesTest, LoadReadsTheHeaderAndAtMostNRecords) {
  const std::string file = Db("spam.db",
                              "4\t10\t20\t2024/5/17\tv2.1\r\n"
                              "alpha\t45000\t3\t0\r\n"
                              "\r\n"
                              "beta\t45001\t0\t7\n"
                              "gamma\tx\t2\t2\n"
                              "delta\t1\t1\t1\n"
                              "epsilon\t1\t1\t1\n");
  TDBWordList db;
  ASSERT_TRUE(db.Load(file, false));
  EXPECT_EQ(10, db.GenuineMessages);
  EXPECT_EQ(20, db.SpamMessages);
  EXPECT_EQ("2024/5/17", db.Date);
  EXPECT_EQ("v2.1", db.Version);
  EXPECT_EQ(4, db.Count());  // N = 4: epsilon is beyond
  EXPECT_EQ(nullptr, db.Find("epsilon"));
  ASSERT_NE(nullptr, db.Find("gamma"));
  EXPECT_EQ(0, db.Find("gamma")->Count);  // not a number
  EXPECT_EQ(45001, db.Find("beta")->Count);
  EXPECT_EQ(6, db.GenuineWords);
  EXPECT_EQ(10, db.SpamWords);
  ASSERT_NE(nullptr, db.Custom);  // made even when not used

  // Header only: no records.
  TDBWordList h;
  ASSERT_TRUE(h.Load(file, true));
  EXPECT_EQ(0, h.Count());
  EXPECT_EQ(20, h.SpamMessages);

  // A header promising more than the file holds, or a negative count.
  TDBWordList big;
  ASSERT_TRUE(big.Load(Db("big.db", "2000000000\t1\t1\t2024/1/1\tv\nonly\t1\t2\t3\n"), false));
  EXPECT_EQ(1, big.Count());
  TDBWordList neg;
  ASSERT_TRUE(neg.Load(Db("neg.db", "-5\t1\t1\t2024/1/1\tv\nonly\t1\t2\t3\n"), false));
  EXPECT_EQ(0, neg.Count());

  // Lines are read to 255 characters, words keep 51.
  TDBWordList longWords;
  const std::string w70(70, 'w');
  ASSERT_TRUE(longWords.Load(Db("long.db", "1\t1\t1\td\tv\n" + w70 + "\t1\t2\t3\n"), false));
  EXPECT_EQ(std::string(51, 'w'), longWords.Words().begin()->first);

  TDBWordList missing;
  EXPECT_FALSE(missing.Load(tmp_.winPath() + "none.db", false));
  EXPECT_EQ(0, missing.Count());
}

TEST_F(BayesTest, LearnAddsAndForgetTakesAwayDownToZero) {
  platform::SetFixedUnixTime(1700000000);  // 2023-11-14
  TDBWordList db;
  db.Load(Db("spam.db", "1\t5\t5\t2024/1/1\tv\nwin\t100\t2\t1\n"), false);
  TWordList msg;
  msg.AddText("win win prize");
  ASSERT_TRUE(db.Learn(msg, 1, false, true));
  EXPECT_EQ(3, db.Find("win")->Spam);
  EXPECT_EQ(2, db.Find("win")->Genuine);
  EXPECT_EQ(1, db.Find("prize")->Spam);
  EXPECT_EQ(static_cast<int32_t>(std::floor(platform::Now())), db.Find("win")->Count);
  EXPECT_EQ(6, db.SpamMessages);
  EXPECT_EQ(1 + 3, db.SpamWords);

  // Re-learned as genuine with forget: the spam side drops by the
  // occurrences, never below 0 (win had 3, loses 2; prize had 1, loses 1).
  ASSERT_TRUE(db.Learn(msg, 10, true, false));
  EXPECT_EQ(1, db.Find("win")->Spam);
  EXPECT_EQ(4, db.Find("win")->Genuine);
  EXPECT_EQ(0, db.Find("prize")->Spam);
  EXPECT_EQ(0, db.SpamMessages);  // 6 - 10 stops at 0
  EXPECT_EQ(15, db.GenuineMessages);
  EXPECT_EQ(1, db.SpamWords);  // 4 - 3

  // With the custom database in use, learning goes there.
  TDBWordList withCustom;
  withCustom.UseCustom = true;
  withCustom.Load(Db("c.db", "0\t1\t1\td\tv\n"), false);
  withCustom.Learn(msg, 1, false, true);
  EXPECT_EQ(nullptr, withCustom.Find("win"));
  EXPECT_EQ(2, withCustom.Custom->Find("win")->Spam);
}

double Classify(const TWordList& w, const TDBWordList& db, uint8_t method = 1) {
  double p = -1;
  EXPECT_FALSE(ClassifyWordList(&w, &db, p, method));
  return p;
}

TEST_F(BayesTest, ClassificationFollowsRobinsonAndFisher) {
  // 100 spam, 100 genuine messages; "viagra" seen 400 times in spam: f close to 1.
  TDBWordList db;
  db.Load(Db("spam.db",
             "4\t100\t100\t2024/1/1\tv\n"
             "lunch\t1\t400\t0\n"
             "meeting\t1\t400\t0\n"
             "pills\t1\t0\t400\n"
             "viagra\t1\t0\t400\n"),
          false);
  TWordList none;
  EXPECT_DOUBLE_EQ(0.5, Classify(none, db));  // no words
  TWordList spam;
  spam.AddText("viagra pills");
  EXPECT_GT(Classify(spam, db), 0.99);
  TWordList ham;
  ham.AddText("lunch meeting");
  EXPECT_LT(Classify(ham, db), 0.01);
  // Geometric mean: a / (a + b) with a the mean of f, b of 1 - f.
  const double f = (0.225 + 400 * 1.0) / (0.45 + 400);
  EXPECT_NEAR(f, Classify(spam, db, 0), 1e-12);
  EXPECT_EQ(0.0, Classify(spam, db, 7));  // no such method
  double p = -1;
  EXPECT_FALSE(ClassifyWordList(nullptr, &db, p, 1));
  EXPECT_EQ(0.0, p);

  // Unknown words: skipped (IgnoreMissing, the default) or 0.5.
  TWordList unknown;
  unknown.AddText("zebra quokka");
  EXPECT_DOUBLE_EQ(0.5, Classify(unknown, db));
  antispam::UpdateSpamSettings([](auto& s) { s.SpamBayesianIgnoreMissing = false; });
  EXPECT_NEAR(0.5, Classify(unknown, db), 1e-9);
  TWordList mixed;
  mixed.AddText("viagra zebra quokka");
  const double withHalves = Classify(mixed, db);
  EXPECT_GT(withHalves, 0.5);
  EXPECT_LT(withHalves, Classify(spam, db));

  // Three words of f = 0.99: P close to 1 (chi-square of three 0.99's).
  TDBWordList three;
  // f = (0.225 + n p) / (0.45 + n) = 0.99 with p = 1: n = 0.2475 / 0.01 = 24.75 -> use
  // counts that give p = 1 and large n instead and check monotony.
  three.Load(Db("three.db", "3\t1\t1\td\tv\na1\t1\t0\t45\na2\t1\t0\t45\na3\t1\t0\t45\n"), false);
  TWordList a;
  a.AddText("a1 a2 a3");
  EXPECT_GT(Classify(a, three), 0.98);
}

// A damaged spam.db with negative counts: they count as 0, so every
// probability stays a number between 0 and 1.
TEST_F(BayesTest, NegativeCountsInTheDatabaseCountAsZero) {
  struct Case {
    const char* file;
    double low, high;
  };
  const std::vector<Case> cases = {
      {"2\t-5\t10\td\tv\nwin\t1\t3\t9\nlose\t1\t9\t3\n", 0.0, 1.0},
      {"2\t10\t-10\td\tv\nwin\t1\t3\t9\nlose\t1\t9\t3\n", 0.0, 1.0},
      {"2\t10\t10\td\tv\nwin\t1\t-3\t9\nlose\t1\t9\t-30\n", 0.0, 1.0},
      // win only in spam, lose counts as unseen (0.5): clearly spam
      {"2\t10\t10\td\tv\nwin\t1\t-300\t90\nlose\t1\t-2\t-2\n", 0.6, 1.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    TDBWordList db;
    db.Load(Db("neg.db", k.file), false);
    TWordList w;
    w.AddText("win lose");
    for (uint8_t method : {0, 1}) {
      const double p = Classify(w, db, method);
      EXPECT_FALSE(std::isnan(p));
      EXPECT_GE(p, k.low);
      EXPECT_LE(p, k.high);
    }
  }
}

TEST_F(BayesTest, CustomDatabaseCountsAloneOrAddedToTheMainOnes) {
  tmp_.write("spam.db", "2\t10\t10\td\tv\nboth\t1\t0\t10\nmainonly\t1\t10\t0\n");
  tmp_.write("spam.db.usr", "2\t10\t10\td\tv\nboth\t1\t30\t0\ncustomonly\t1\t0\t5\n");
  TDBWordList db;
  db.UseCustom = true;
  ASSERT_TRUE(db.Load(tmp_.winPath() + "spam.db", false));
  ASSERT_EQ(2, db.Custom->Count());
  auto f = [](double spam, double genuine, double S, double G) {
    const double s = spam / S, g = genuine / G;
    const double p = s + g == 0 ? 0.5 : s / (s + g);
    const double n = spam + genuine;
    return (0.225 + n * p) / (0.45 + n);
  };
  // Messages 20 / 20 with the custom counts; method 0 on one word gives f.
  TWordList one;
  one.AddText("customonly");
  EXPECT_NEAR(f(5, 0, 20, 20), Classify(one, db, 0), 1e-12);
  TWordList both;
  both.AddText("both");
  EXPECT_NEAR(f(10, 30, 20, 20), Classify(both, db, 0), 1e-12);
  TWordList mainOnly;
  mainOnly.AddText("mainonly");
  EXPECT_NEAR(f(0, 10, 20, 20), Classify(mainOnly, db, 0), 1e-12);
  // Without the custom flag the .usr file is not read.
  TDBWordList plain;
  plain.Load(tmp_.winPath() + "spam.db", false);
  EXPECT_EQ(0, plain.Custom->Count());
  EXPECT_DOUBLE_EQ(0.5, Classify(one, plain));
}

TEST_F(BayesTest, ManyStrongWordsKeepTheirProductInRange) {
  // 150 words with f near 1e-4: the product of the f's is far below the
  // smallest double; folded into log sums early, P equals the value from
  // plain log sums.
  std::string file = "200\t1000000\t1\td\tv\n";
  std::string text;
  for (int i = 0; i < 200; ++i) {
    char w[16];
    snprintf(w, sizeof w, "w%03d", i);
    file += std::string(w) + "\t1\t" + std::to_string(5000 + i) + "\t0\n";
    text += std::string(w) + " ";
  }
  TDBWordList db;
  db.Load(Db("spam.db", file), false);
  TWordList words;
  words.AddText(text);
  std::vector<double> fs;
  for (int i = 0; i < 200; ++i) {
    const double n = 5000 + i;
    fs.push_back(0.225 / (0.45 + n));  // p = 0
  }
  std::sort(fs.begin(), fs.end(),
            [](double a, double b) { return std::fabs(a - 0.5) > std::fabs(b - 0.5); });
  long double ls = 0, lq = 0;
  for (int i = 0; i < 150; ++i) {
    ls += std::log(static_cast<long double>(fs[i]));
    lq += std::log1p(-static_cast<long double>(fs[i]));
  }
  const double h = antispam::ChiSquareProbability(300, -2 * static_cast<double>(lq));
  const double s = antispam::ChiSquareProbability(300, -2 * static_cast<double>(ls));
  EXPECT_NEAR((h - s + 1) / 2, Classify(words, db), 1e-9);
  EXPECT_LT(Classify(words, db), 0.01);
}

TEST_F(BayesTest, GammaFunctionsAtKnownPoints) {
  struct Case {
    double a, x, p;
  } cases[] = {
      {1, 1, 0.63212055882855767},  {0.5, 2, 0.95449973610364158},
      {3, 2.5, 0.45618688411667},   {10, 5, 0.031828057306204811},
      {100, 90, 0.15822098918643},  {2, 0.1, 0.0046788401604445},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(c.p, antispam::IncompleteGammaP(c.a, c.x), 1e-6) << c.a << " " << c.x;
    EXPECT_NEAR(1 - c.p, antispam::IncompleteGammaQ(c.a, c.x), 1e-6) << c.a << " " << c.x;
  }
  EXPECT_NEAR(0.6321, antispam::ChiSquareProbability(2, 2), 1e-4);
  EXPECT_EQ(0, antispam::IncompleteGammaP(1, 0));
  EXPECT_EQ(0, antispam::IncompleteGammaP(0, 1));
  EXPECT_EQ(1, antispam::IncompleteGammaQ(1, -1));
  EXPECT_NEAR(std::log(24.0), antispam::LogGamma(5), 1e-12);
  EXPECT_NEAR(0.5 * std::log(M_PI), antispam::LogGamma(0.5), 1e-12);
  EXPECT_NEAR(std::log(2 * std::sqrt(M_PI)), antispam::LogGamma(-0.5), 1e-12);
  for (double x : {0.0, -1.0, -7.0, 2e36}) EXPECT_EQ(0, antispam::LogGamma(x)) << x;
}

TEST_F(BayesTest, SharedDatabaseLoadsOnceFromTheAntispamFolder) {
  tmp_.write("spam.db", "1\t3\t4\td\tv9\nword\t1\t1\t1\n");
  antispam::SetSpamFolder(tmp_.winPath());
  auto a = antispam::EnsureBayesDatabaseLoaded();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("v9", a->Version);
  EXPECT_TRUE(a->UseCustom);  // SpamUseCustomDB's default
  tmp_.write("spam.db", "0\t0\t0\td\tother\n");
  EXPECT_EQ(a, antispam::EnsureBayesDatabaseLoaded());  // kept, not read again
  core::ResetLibraryState();
  antispam::SetSpamFolder(tmp_.winPath() + "missing\\");
  auto b = antispam::EnsureBayesDatabaseLoaded();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, b->Count());
  TWordList w;
  w.AddText("word");
  EXPECT_DOUBLE_EQ(0.5, Classify(w, *b));
}

// The gamma functions against mpmath (Debian python3-mpmath) on a grid.
TEST_F(BayesTest, GammaFunctionsEqualMpmathOnAGrid) {
  const char* script =
      "/usr/bin/python3 -c \""
      "import mpmath\n"
      "mpmath.mp.dps = 30\n"
      "for a in [0.1, 0.5, 1, 1.5, 2, 3, 5, 10, 25, 50, 100, 150, 300]:\n"
      "  for x in [0.01, 0.1, 0.5, 1, 2, 5, 10, 20, 50, 100, 150, 200, 400]:\n"
      "    print(a, x, mpmath.gammainc(a, 0, x, regularized=True), mpmath.loggamma(a))\n"
      "\"";
  FILE* p = popen(script, "r");
  ASSERT_NE(nullptr, p);
  double a, x, pv, lg;
  int n = 0;
  while (fscanf(p, "%lf %lf %lf %lf", &a, &x, &pv, &lg) == 4) {
    ++n;
    EXPECT_NEAR(pv, antispam::IncompleteGammaP(a, x), 1e-6) << "P(" << a << ", " << x << ")";
    EXPECT_NEAR(1 - pv, antispam::IncompleteGammaQ(a, x), 1e-6) << "Q(" << a << ", " << x << ")";
    EXPECT_NEAR(pv, antispam::ChiSquareProbability(2 * a, 2 * x), 1e-6);
    EXPECT_NEAR(lg, antispam::LogGamma(a), 1e-6 * std::max(1.0, std::fabs(lg)));
  }
  EXPECT_EQ(0, pclose(p));
  EXPECT_EQ(13 * 13, n);  // python3-mpmath missing: the script fails and this fails
}

// Also run under ThreadSanitizer by `make tsan` (cmake/folders.cmake lists
// it), or alone:
//   cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DMA_TSAN=ON -DMA_TESTS=ON
//   cmake --build build/tsan -j4 --target antispam_bayes_test
//   build/tsan/antispam/antispam_bayes_test --gtest_filter=*ClassifyWhileOneLearns*
TEST_F(BayesTest, EightThreadsClassifyWhileOneLearns) {
  std::string file = "100\t50\t50\td\tv\n";
  for (int i = 0; i < 100; ++i) {
    char w[16];
    snprintf(w, sizeof w, "t%03d", i);
    file += std::string(w) + "\t1\t" + std::to_string(i) + "\t" + std::to_string(100 - i) + "\n";
  }
  TDBWordList db;
  db.Load(Db("spam.db", file), false);
  std::atomic<bool> done{false}, bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      TWordList w;
      w.AddText("t00" + std::to_string(t) + " t05" + std::to_string(t) + " new" +
                std::to_string(t));
      while (!done) {
        double p = -1;
        ClassifyWordList(&w, &db, p, 1);
        if (!(p >= 0 && p <= 1)) bad = true;
      }
    });
  }
  std::thread learner([&] {
    for (int m = 0; m < 10000; ++m) {
      TWordList w;
      w.AddText("t0" + std::to_string(m % 100) + " new" + std::to_string(m % 8) + " m" +
                std::to_string(m));
      db.Learn(w, 1, m % 3 == 0, m % 2 == 0);
    }
    done = true;
  });
  learner.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
  EXPECT_GE(db.Count(), 10000);
}

}  // namespace
