// Our rule engine against SpamAssassin (Debian's spamassassin, run by the
// test on files of a private folder, local tests only): on every rule both
// run, both must hit the same messages, unless the disagreement is listed in
// sa_expected_differences.txt with its reason.
#include <gtest/gtest.h>

#include <cstdlib>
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

std::vector<std::set<std::string>> RunSpamAssassinPeer(const TempDir& dir,
                                                       const std::vector<corpus::Message>& msgs,
                                                       const std::string& ruleFolder,
                                                       std::string& log) {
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
       "add_header all Tests _TESTS(,)_", dir.file("corpus.mbox")},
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
  std::vector<std::set<std::string>> hits(msgs.size());
  if (rc != 0) return {};
  // Each message comes back after its separator line, which names it.
  long current = -1;
  size_t seen = 0;
  auto lines = core::SplitLines(output);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    if (l.rfind("From corpus-", 0) == 0) {
      current = std::strtol(std::string(l.substr(12)).c_str(), nullptr, 10);
      continue;
    }
    if (l.rfind("X-Spam-Tests: ", 0) != 0 || current < 0 ||
        static_cast<size_t>(current) >= msgs.size())
      continue;
    ++seen;
    std::string v = core::Trim(l.substr(14));
    // a long value is folded onto the next lines
    while (k + 1 < lines.size() && !lines[k + 1].empty() &&
           (lines[k + 1][0] == ' ' || lines[k + 1][0] == '\t'))
      v += core::Trim(lines[++k]);
    std::set<std::string> s;
    if (v != "none") {
      std::vector<std::string> names;
      core::SplitToArray(v, ',', names, true);
      s.insert(names.begin(), names.end());
    }
    hits[static_cast<size_t>(current)] = std::move(s);
    current = -1;
  }
  if (seen != msgs.size()) return {};
  return hits;
}

class SADifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    // SpamAssassin measures a shifted Date against the Received stamps, which
    // the corpus fixes; our engine measures it against the clock, so the
    // clock stands at that moment (else the answer depends on the hour).
    platform::SetFixedUnixTime(platform::UtcDateTimeToUnix(
        platform::EncodeDate(2026, 12, 17) + platform::EncodeTime(9, 16, 0)));
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
};

TEST_F(SADifferentialTest, SameHitsAsSpamAssassinOnTheSharedRules) {
  TempDir dir;
  ASSERT_TRUE(corpus::CopyNumberedRuleFiles(dir.file("debian")));
  auto full = ReadSpamAssassinFolder(dir.file("debian"), true);
  ASSERT_GT(full->tests.size(), 1000u);
  const std::set<std::string> subset = corpus::SharedSubset(*full);
  ASSERT_GT(subset.size(), 500u);
  ASSERT_TRUE(corpus::WriteSubsetRules(*full, subset, dir.file("subset")));
  auto rules = ReadSpamAssassinFolder(dir.file("subset"), true);
  // every rule written comes back
  for (const auto& n : subset) ASSERT_GE(rules->Find(n), 0) << n;

  const auto msgs = corpus::Corpus(300);
  ASSERT_GE(msgs.size(), 340u);
  std::string log;
  auto theirs = RunSpamAssassinPeer(dir, msgs, dir.file("subset"), log);
  ASSERT_EQ(theirs.size(), msgs.size()) << "spamassassin did not run:\n" << log;

  std::vector<std::set<std::string>> ours;
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::string file = dir.file("m" + std::to_string(i) + ".eml");
    ASSERT_TRUE(platform::TryWriteFileAtomic(file, msgs[i].text));
    TSACheckData check;
    check.textLimit = 1 << 20;
    check.charset = core::NormalizeCharsetName(core::GetMessageCharset(file));
    TSAMessageRecord rec;
    RunSpamAssassin(rules, file, check, false, &rec);
    std::set<std::string> s;
    for (const auto& n : SAHitNames(rec))
      if (n.rfind("__", 0) != 0) s.insert(n);
    ours.push_back(std::move(s));
  }

  // GTUBE is found by both
  for (size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i].name == "sample-spam.txt") {
      EXPECT_TRUE(theirs[i].count("GTUBE"));
      EXPECT_TRUE(ours[i].count("GTUBE"));
    }

  const char* src = std::getenv("MA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto expected = ReadExpected(std::string(src) + "/antispam/tests/sa_expected_differences.txt");
  std::map<std::string, std::set<std::string>> disagreements;  // rule -> messages
  size_t compared = 0, agreeingHits = 0;
  for (const auto& name : subset) {
    if (name.rfind("__", 0) == 0) continue;
    ++compared;
    for (size_t i = 0; i < msgs.size(); ++i) {
      bool a = theirs[i].count(name), b = ours[i].count(name);
      if (a && b) ++agreeingHits;
      if (a != b) disagreements[name].insert(msgs[i].name + (a ? "(theirs)" : "(ours)"));
    }
  }
  std::printf("compared %zu rules on %zu messages: %zu agreeing hits, %zu rules disagree\n",
              compared, msgs.size(), agreeingHits, disagreements.size());
  std::string unexplained;
  for (const auto& [rule, where] : disagreements) {
    bool listed = false;
    for (const auto& e : expected) {
      if (e.rule != rule) continue;
      if (e.messages.empty()) listed = true;
      else {
        listed = true;
        for (const auto& w : where) {
          std::string m = w.substr(0, w.find('('));
          if (!e.messages.count(m)) listed = false;
        }
      }
    }
    std::string line = rule + "\t";
    for (const auto& w : where) line += w + ",";
    if (!listed) unexplained += line + "\n";
  }
  EXPECT_TRUE(unexplained.empty()) << "disagreements not in sa_expected_differences.txt:\n"
                                   << unexplained;
  // A listed rule that agrees everywhere is no longer a difference.
  std::string stale;
  for (const auto& e : expected)
    if (!disagreements.count(e.rule) && subset.count(e.rule)) stale += e.rule + "\n";
  EXPECT_TRUE(stale.empty()) << "listed but agreeing now:\n" << stale;
}

}  // namespace
}  // namespace antispam
