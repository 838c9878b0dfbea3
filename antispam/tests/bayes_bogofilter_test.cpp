// Classification against Debian's bogofilter: one set of generated counts in
// our spam.db and in bogofilter's word list (bogoutil -l); messages of at
// most 150 distinct lower-case words are classified by both. bogofilter runs
// with Robinson's s = 0.45, x = 0.5 and a minimum deviation that keeps every
// known word (-m 0.000001,0.45,0.5; a 0 there means "not given").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/bayes.h"
#include "core/state.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace {

using testsupport::RunShell;

// Draws a random vocabulary with counts, writes it once in each program's format, and lets both
// classify the same 25 random messages. For each message the sets of words found must be equal
// before the probabilities are compared, so a difference in splitting text shows apart from a
// difference in the arithmetic. Our side reads the body directly, while bogofilter reads a message
// file and its answer is parsed from the printed text.
TEST(BayesBogofilter, SameTokensAndSpamicityAsBogofilter) {
  core::ResetLibraryState();
  testsupport::TempDir tmp;
  // The fixed seed repeats the same words and messages on each run; one more or one fewer draw
  // changes everything drawn after it.
  std::mt19937 rng(20240517);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // 400 words of 3-12 lower-case letters with counts that are never both 0.
  std::set<std::string> vocabulary;
  while (vocabulary.size() < 400) {
    std::string w;
    for (int i = pick(3, 12); i > 0; --i) w += static_cast<char>('a' + pick(0, 25));
    vocabulary.insert(w);
  }
  const int spamMessages = 500, goodMessages = 700;
  std::string ours = std::to_string(vocabulary.size()) + "\t" + std::to_string(goodMessages) +
                     "\t" + std::to_string(spamMessages) + "\t2024/5/17\tgenerated\n";
  // bogofilter wants spam before good, while spam.db has good before spam, here and in each word's
  // line.
  std::string theirs =
      ".MSG_COUNT " + std::to_string(spamMessages) + " " + std::to_string(goodMessages) + "\n";
  for (const std::string& w : vocabulary) {  // std::set: byte order, as spam.db wants
    int spam = pick(0, 200), good = pick(0, 200);
    if (spam + good == 0) spam = 1;
    ours += w + "\t45000\t" + std::to_string(good) + "\t" + std::to_string(spam) + "\n";
    theirs += w + " " + std::to_string(spam) + " " + std::to_string(good) + "\n";
  }
  tmp.write("spam.db", ours);
  tmp.write("words.txt", theirs);
  int status = 0;
  RunShell("bogoutil -l " + tmp.file("wordlist.db") + " < " + tmp.file("words.txt") + " 2>&1", status);
  ASSERT_EQ(0, status) << "bogoutil (Debian bogofilter) did not load the word list";

  antispam::TDBWordList db;
  ASSERT_TRUE(db.Load(tmp.winPath() + "spam.db", false));
  ASSERT_EQ(400, db.Count());

  const std::vector<std::string> words(vocabulary.begin(), vocabulary.end());
  for (int m = 0; m < 25; ++m) {
    // The first two messages take the ends of the range, 1 and 150 words. Above 150 our classifier
    // keeps only the strongest words, so the results could differ.
    const int distinct = m == 0 ? 1 : m == 1 ? 150 : pick(2, 150);
    std::vector<std::string> chosen = words;
    std::shuffle(chosen.begin(), chosen.end(), rng);
    chosen.resize(distinct);
    std::string body;
    // About one word in five is written twice, so both programs must treat a repeated word alike.
    for (const std::string& w : chosen) body += w + (pick(0, 4) == 0 ? " " + w : "") + " ";
    tmp.write("msg.txt", "Subject: \n\n" + body + "\n");
    // With -e the exit code is 0 for spam and good mail alike, so another status means an error.
    const std::string out =
        RunShell("bogofilter -C -d " + tmp.path() + " -m 0.000001,0.45,0.5 -vvv -e < " +
                tmp.file("msg.txt") + " 2>&1",
            status);
    ASSERT_EQ(0, status) << out;
    std::set<std::string> tokens;
    double spamicity = -1;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t q = line.find('"');
      // Word lines start with two spaces and hold the word in quotes; other quoted output is
      // passed over.
      if (q != std::string::npos && line.compare(0, 2, "  ") == 0)
        tokens.insert(line.substr(q + 1, line.find('"', q + 1) - q - 1));
      const size_t s = line.find("spamicity=");
      if (s != std::string::npos) spamicity = std::stod(line.substr(s + 10));
    }
    antispam::TWordList list;
    list.AddText(body);
    std::set<std::string> ourTokens;
    for (const auto& [w, r] : list.Words()) ourTokens.insert(w);
    SCOPED_TRACE("message " + std::to_string(m) + " with " + std::to_string(distinct) + " words");
    EXPECT_EQ(ourTokens, tokens);
    double p = -1;
    antispam::ClassifyWordList(&list, &db, p, 1);
    EXPECT_NEAR(spamicity, p, 1e-5) << out.substr(0, 200);
  }
  core::ResetLibraryState();
}

}  // namespace
