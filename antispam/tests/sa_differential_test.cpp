// Our rule engine against SpamAssassin (Debian's spamassassin, run by the
// test on files of a private folder, local tests only, Bayes off). Both read
// Debian's own rule folder as shipped. On every rule both run, sub-rules
// ("__" names) included, both must hit the same messages the same number of
// times, and every message must get the same total within 0.01; a
// disagreement is allowed only when sa_expected_differences.txt lists it
// with its cause, and a message's total may differ only by the scores of
// its listed disagreements.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "antispam/saeval.h"
#include "antispam/sarules.h"
#include "antispam/tests/sa_corpus.h"
#include "core/address.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "testsupport/slapd.h"
#include "testsupport/tempdir.h"

namespace antispam {
namespace {

using testsupport::TempDir;

// The plugins whose functions our engine has, as SpamAssassin loads them
// (Check is its rule runner).
const char* kSitePre =
    "loadplugin Mail::SpamAssassin::Plugin::Check\n"
    "loadplugin Mail::SpamAssassin::Plugin::Bayes\n"
    "loadplugin Mail::SpamAssassin::Plugin::HeaderEval\n"
    "loadplugin Mail::SpamAssassin::Plugin::MIMEEval\n"
    "loadplugin Mail::SpamAssassin::Plugin::HTMLEval\n"
    "loadplugin Mail::SpamAssassin::Plugin::WLBLEval\n"
    "loadplugin Mail::SpamAssassin::Plugin::DNSEval\n"
    "loadplugin Mail::SpamAssassin::Plugin::URIDNSBL\n"
    "loadplugin Mail::SpamAssassin::Plugin::SPF\n";

// Address lists the corpus reaches (the generated messages go to
// bob@example.net), given to both engines as a local.cf of the folder.
const char* kLocalCf =
    "more_spam_to bob@example.net\n"
    "all_spam_to *@lottery.example.info\n";

struct Expected {
  std::string rule;
  std::set<std::string> messages;  // empty: any message
  std::string reason;
};

std::vector<Expected> ReadExpected(const std::string& path) {
  std::vector<Expected> out;
  std::string text;
  if (!platform::TryReadWholeFile(path, text)) return out;
  for (std::string_view l : core::SplitLines(text)) {
    std::string line = core::Trim(l);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    core::SplitToArray(line, '\t', f, false);
    if (f.size() < 3) continue;
    Expected e;
    e.rule = core::Trim(f[0]);
    std::vector<std::string> msgs;
    if (core::Trim(f[1]) != "*") core::SplitToArray(f[1], ',', msgs, true);
    e.messages.insert(msgs.begin(), msgs.end());
    e.reason = core::Trim(f[2]);
    out.push_back(std::move(e));
  }
  return out;
}

// One message as an engine scored it.
struct Outcome {
  std::map<std::string, int> hits;       // rule -> times hit (1 unless counted)
  std::map<std::string, double> scores;  // scored rule -> its score
  double total = 0;
};

// The value of one added header of a message, its folded lines joined.
std::string HeaderValue(const std::vector<std::string_view>& lines, size_t& k) {
  std::string v;
  size_t colon = lines[k].find(':');
  v = core::Trim(lines[k].substr(colon + 1));
  while (k + 1 < lines.size() && !lines[k + 1].empty() &&
         (lines[k + 1][0] == ' ' || lines[k + 1][0] == '\t'))
    v += core::Trim(lines[++k]);
  return v;
}

std::vector<Outcome> RunSpamAssassinPeer(const TempDir& dir,
                                         const std::vector<corpus::Message>& msgs,
                                         const std::string& ruleFolder, std::string& log) {
  std::string mbox;
  for (size_t i = 0; i < msgs.size(); ++i)
    mbox += "From corpus-" + std::to_string(i) + "@example.org Thu Dec 17 09:00:00 2026\n" +
            msgs[i].text + "\n";
  dir.write("corpus.mbox", mbox);
  platform::CreateFolders(dir.file("site"));
  dir.write("site/init.pre", kSitePre);
  platform::CreateFolders(dir.file("home"));
  setenv("HOME", dir.file("home").c_str(), 1);
  std::string output;
  int rc = testsupport::RunProgram(
      {"spamassassin", "-L", "-x", "--mbox", "-C", ruleFolder, "--siteconfigpath",
       dir.file("site"), "--cf", "use_bayes 0", "--cf", "report_safe 0", "--cf",
       "add_header all Tests _TESTS(,)_", "--cf", "add_header all Subtests _SUBTESTS(,)_",
       "--cf", "add_header all Scores _TESTSSCORES(,)_", dir.file("corpus.mbox")},
      output);
  log = output.substr(0, 4000);
  // For looking into a disagreement: MA_SA_KEEP=<folder> keeps the corpus
  // and SpamAssassin's output there.
  if (const char* keep = std::getenv("MA_SA_KEEP")) {
    platform::CreateFolders(keep);
    (void)platform::TryWriteFileAtomic(std::string(keep) + "/corpus.mbox", mbox);
    (void)platform::TryWriteFileAtomic(std::string(keep) + "/spamassassin.out", output);
    for (size_t i = 0; i < msgs.size(); ++i)
      (void)platform::TryWriteFileAtomic(std::string(keep) + "/" + msgs[i].name, msgs[i].text);
  }
  if (rc != 0) return {};
  std::vector<Outcome> out(msgs.size());
  std::vector<int> seen(msgs.size(), 0);
  // Each message comes back after its separator line, which names it.
  long current = -1;
  auto lines = core::SplitLines(output);
  auto names = [](const std::string& v) {
    std::vector<std::string> n;
    if (v != "none") core::SplitToArray(v, ',', n, true);
    return n;
  };
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    if (l.rfind("From corpus-", 0) == 0) {
      current = std::strtol(std::string(l.substr(12)).c_str(), nullptr, 10);
      continue;
    }
    if (current < 0 || static_cast<size_t>(current) >= msgs.size()) continue;
    Outcome& o = out[static_cast<size_t>(current)];
    if (l.rfind("X-Spam-Tests: ", 0) == 0) {
      for (const auto& n : names(HeaderValue(lines, k))) o.hits[n] = 1;
      seen[static_cast<size_t>(current)] |= 1;
    } else if (l.rfind("X-Spam-Subtests: ", 0) == 0) {
      // a counted sub-rule is named once per hit
      for (const auto& n : names(HeaderValue(lines, k))) ++o.hits[n];
      seen[static_cast<size_t>(current)] |= 2;
    } else if (l.rfind("X-Spam-Scores: ", 0) == 0) {
      for (const auto& n : names(HeaderValue(lines, k))) {
        size_t eq = n.find('=');
        if (eq == std::string::npos) continue;
        double s = core::StrToFloatNeutral(n.substr(eq + 1));
        o.scores[n.substr(0, eq)] = s;
        o.total += s;
      }
      seen[static_cast<size_t>(current)] |= 4;
    }
  }
  for (int s : seen)
    if (s != 7) return {};
  return out;
}

// Our side: the message file scored with the rules, every hit (sub-rules
// too) with its count.
Outcome RunOurs(const std::shared_ptr<const TSARuleSet>& rules, const std::string& file) {
  TSACheckData check;
  check.textLimit = 1 << 20;
  check.charset = core::NormalizeCharsetName(core::GetMessageCharset(file));
  TSAMessageRecord rec;
  Outcome o;
  o.total = RunSpamAssassin(rules, file, check, false, &rec);
  for (size_t i = 0; i < rec.hits.size(); ++i)
    if (rec.hits[i]) o.hits[rules->tests[i].name] = rec.hits[i];
  for (const auto& [name, score] : rec.hitScores) o.scores[name] = score;
  return o;
}

class SADifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    // Nothing of the outcome may depend on the clock; a time far from the
    // corpus' dates shows it.
    platform::SetFixedUnixTime(platform::UtcDateTimeToUnix(
        platform::EncodeDate(2031, 6, 1) + platform::EncodeTime(3, 0, 0)));
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
};

// Scores as Debian's rule files publish them (score set 0), for rules whose
// score line comes before their definition or that are switched off.
struct PublishedScore {
  const char* rule;
  double score;
};
const PublishedScore kPublished[] = {
    {"DEAR_WINNER", 3.099},         // 50_scores.cf, defined in 72_active.cf
    {"CTYPE_001C_A", 0},            // switched off in 50_scores.cf, defined later
    {"GTUBE", 1000},                // defined and scored in 20_body_tests.cf
    {"NO_RECEIVED", -0.001},
    {"MISSING_HEADERS", 0.915},
    {"EMPTY_MESSAGE", 2.195},
    {"USER_IN_MORE_SPAM_TO", -20},  // 60_welcomelist.cf after its definition
    {"USER_IN_ALL_SPAM_TO", -100},
    {"HTML_MESSAGE", 0.001},
    {"SUBJ_ALL_CAPS", 0.5},
    {"T_DATE_IN_FUTURE_96_Q", 0.01},  // a "T_" rule without a score line
};

TEST_F(SADifferentialTest, SameHitsAndTotalsAsSpamAssassinOnDebiansRuleFolder) {
  TempDir dir;
  ASSERT_TRUE(corpus::CopyRuleFolder(dir.file("debian")));
  dir.write("debian/local.cf", kLocalCf);
  auto rules = ReadSpamAssassinFolder(dir.file("debian"), true);
  ASSERT_GT(rules->tests.size(), 1000u);
  const std::set<std::string> subset = corpus::SharedSubset(*rules);
  ASSERT_GT(subset.size(), 500u);

  for (const auto& p : kPublished) {
    int t = rules->Find(p.rule);
    EXPECT_GE(t, 0) << p.rule;
    if (t < 0) continue;
    EXPECT_NEAR(rules->tests[static_cast<size_t>(t)].Score(0), p.score, 1e-9) << p.rule;
  }

  const auto msgs = corpus::Corpus(200, true);
  ASSERT_GE(msgs.size(), 250u);
  std::string log;
  auto theirs = RunSpamAssassinPeer(dir, msgs, dir.file("debian"), log);
  ASSERT_EQ(theirs.size(), msgs.size()) << "spamassassin did not run:\n" << log;

  std::vector<Outcome> ours;
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::string file = dir.file("m" + std::to_string(i) + ".eml");
    // SpamAssassin's mbox reader keeps the blank line before the next
    // separator as the message's last line; ours reads the same bytes
    ASSERT_TRUE(platform::TryWriteFileAtomic(file, msgs[i].text + "\n"));
    ours.push_back(RunOurs(rules, file));
  }

  // GTUBE is found by both; a published score is SpamAssassin's too.
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].name == "sample-spam.txt") {
      EXPECT_TRUE(theirs[i].hits.count("GTUBE"));
      EXPECT_TRUE(ours[i].hits.count("GTUBE"));
    }
    for (const auto& p : kPublished) {
      auto it = theirs[i].scores.find(p.rule);
      if (it != theirs[i].scores.end()) {
        EXPECT_NEAR(it->second, p.score, 1e-9) << p.rule;
      }
    }
  }

  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto expected = ReadExpected(std::string(src) + "/antispam/tests/sa_expected_differences.txt");
  auto listed = [&](const std::string& rule, const std::string& msg) {
    for (const auto& e : expected)
      if (e.rule == rule && (e.messages.empty() || e.messages.count(msg))) return true;
    return false;
  };

  // Rule by rule: the rules both run, and any other rule either side hit.
  std::set<std::string> compared(subset);
  for (size_t i = 0; i < msgs.size(); ++i) {
    for (const auto& [n, c] : theirs[i].hits) compared.insert(n);
    for (const auto& [n, c] : ours[i].hits)
      if (n.rfind("__", 0) == 0 || ours[i].scores.count(n)) compared.insert(n);
  }
  std::map<std::string, std::set<std::string>> disagreements;  // rule -> messages
  std::set<std::string> usedEntries;
  std::string unexplained, totals;
  size_t pairs = 0, agreeing = 0, sameTotals = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    double explained = 0;
    for (const auto& name : compared) {
      auto a = theirs[i].hits.find(name);
      auto b = ours[i].hits.find(name);
      int ca = a == theirs[i].hits.end() ? 0 : a->second;
      int cb = b == ours[i].hits.end() ? 0 : b->second;
      ++pairs;
      if (ca == cb) {
        ++agreeing;
        continue;
      }
      disagreements[name].insert(msgs[i].name);
      if (listed(name, msgs[i].name)) {
        usedEntries.insert(name);
      } else {
        unexplained += name + "\t" + msgs[i].name + "\ttheirs " + std::to_string(ca) +
                       ", ours " + std::to_string(cb) +
                       (subset.count(name) ? "" : " (a rule our engine does not run)") + "\n";
      }
      auto sa = theirs[i].scores.find(name);
      auto so = ours[i].scores.find(name);
      explained += (sa == theirs[i].scores.end() ? 0 : sa->second) -
                   (so == ours[i].scores.end() ? 0 : so->second);
    }
    double gap = theirs[i].total - ours[i].total;
    if (std::fabs(gap) <= 0.01) ++sameTotals;
    if (std::fabs(gap - explained) > 0.01)
      totals += msgs[i].name + ": theirs " + core::FloatToStrDecimals(3, theirs[i].total) +
                ", ours " + core::FloatToStrDecimals(3, ours[i].total) +
                ", listed differences " + core::FloatToStrDecimals(3, explained) + "\n";
  }
  std::printf(
      "compared %zu rules (%zu both run) on %zu messages: %zu of %zu pairs agree, "
      "%zu rules disagree somewhere, %zu of %zu totals equal\n",
      compared.size(), subset.size(), msgs.size(), agreeing, pairs, disagreements.size(),
      sameTotals, msgs.size());
  EXPECT_TRUE(unexplained.empty()) << "disagreements not in sa_expected_differences.txt:\n"
                                   << unexplained;
  EXPECT_TRUE(totals.empty()) << "totals apart by more than their listed differences:\n"
                              << totals;
  // A listed rule that agrees everywhere is no longer a difference.
  std::string stale;
  for (const auto& e : expected)
    if (!usedEntries.count(e.rule)) stale += e.rule + "\n";
  EXPECT_TRUE(stale.empty()) << "listed but agreeing now:\n" << stale;
}

// Eight threads score messages with Debian's whole rule folder while it is
// read and published again and again: every evaluation keeps the set it
// started with, so each result (total and hit counts) is the one a single
// thread gets.
TEST_F(SADifferentialTest, ResultsStayTheSameWhileDebiansFolderReloads) {
  TempDir dir;
  ASSERT_TRUE(corpus::CopyRuleFolder(dir.file("debian")));
  ASSERT_TRUE(LoadSpamAssassinRules(dir.file("debian"), false, true));
  ASSERT_GT(CurrentSARules()->tests.size(), 1000u);
  auto msgs = corpus::Corpus(24, true);
  std::vector<std::string> files;
  std::vector<Outcome> expected;
  for (size_t i = 0; i < msgs.size(); ++i) {
    files.push_back(dir.file("m" + std::to_string(i) + ".eml"));
    ASSERT_TRUE(platform::TryWriteFileAtomic(files.back(), msgs[i].text));
    expected.push_back(RunOurs(CurrentSARules(), files.back()));
  }
  auto same = [](const Outcome& a, const Outcome& b) {
    return a.total == b.total && a.hits == b.hits;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> differing{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = static_cast<size_t>(t) * 7; !stop.load(); ++k) {
        size_t i = k % files.size();
        if (!same(RunOurs(CurrentSARules(), files[i]), expected[i])) ++differing;
        ++runs;
      }
    });
  }
  const auto first = CurrentSARules();
  for (int r = 0; r < 4; ++r) ASSERT_TRUE(LoadSpamAssassinRules(dir.file("debian"), false, true));
  while (runs.load() < 64) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_NE(CurrentSARules(), first);
  EXPECT_EQ(differing.load(), 0) << "of " << runs.load() << " evaluations";
}

}  // namespace
}  // namespace antispam
