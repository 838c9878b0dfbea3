// Rule conditions checked from outside: over Python's email test messages,
// header (= { } ~ ^), body (B~) and size (L, G) conditions must agree with
// Debian's sieve-test running the equivalent Sieve tests (header :is /
// :matches / :contains / :regex, body :text :contains, not size :over /
// :under). Cases where the two differ by design are listed, with their
// reasons, in rules_sieve_differences.txt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/scanwords.h"
#include "delivery/rules.h"
#include "fixture.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using delivery::TSMTPConnection;

// These messages come with Python's own test package, which may be installed separately from the
// interpreter; the test checks for the folder before using it.
const char kPythonData[] = "/usr/lib/python3.11/test/test_email/data/";

// One condition written twice, in this program's rule syntax and as a Sieve test. A leading "!" on
// the left corresponds to "not" on the right.
struct Probe {
  std::string rule;
  std::string sieve;
};

// Conditions on header values and body text; values are ASCII so the two
// decoders (ours into the code page, Sieve's into UTF-8) agree.
const Probe kProbes[] = {
    {"H=Subject: This is a test message", "header :is \"subject\" \"This is a test message\""},
    {"H=Subject: lyrics", "header :is \"subject\" \"lyrics\""},
    {"!H=Subject: lyrics", "not header :is \"subject\" \"lyrics\""},
    {"H=MIME-Version: 1.0", "header :is \"mime-version\" \"1.0\""},
    {"H{Subject: Re:", "header :matches \"subject\" \"Re:*\""},
    {"H{Subject: here", "header :matches \"subject\" \"here*\""},
    {"!H{Subject: here", "not header :matches \"subject\" \"here*\""},
    {"H}Subject: message", "header :matches \"subject\" \"*message\""},
    {"H}Subject: fish", "header :matches \"subject\" \"*fish\""},
    {"H~Subject: dingus;perl", "header :contains \"subject\" [\"dingus\", \"perl\"]"},
    {"!H~Subject: test", "not header :contains \"subject\" \"test\""},
    {"H~From: python.org", "header :contains \"from\" \"python.org\""},
    {"H~To: python.org", "header :contains \"to\" \"python.org\""},
    {"H~Content-Type: multipart", "header :contains \"content-type\" \"multipart\""},
    {"H~Content-Type: text/plain", "header :contains \"content-type\" \"text/plain\""},
    {"H^Subject: ^[a-z]+ [a-z]+$", "header :regex \"subject\" \"^[a-z]+ [a-z]+$\""},
    {"H^Subject: t.st", "header :regex \"subject\" \"t.st\""},
    {"!H^From: barry", "not header :regex \"from\" \"barry\""},
    {"B~python", "body :text :contains \"python\""},
    {"B~dingus", "body :text :contains \"dingus\""},
    {"B~hello", "body :text :contains \"hello\""},
    {"B~message", "body :text :contains \"message\""},
    {"!B~the", "not body :text :contains \"the\""},
};

// Sizes just below, at and just above the message's own catch off-by-one errors. Sieve's :over and
// :under are strict, so "at most" is written as "not over". For 1000 bytes, L=999 fails, L=1000
// and G=1000 hold, and G=1001 fails.
std::vector<Probe> SizeProbes(int64_t size) {
  std::vector<Probe> out;
  for (int64_t n : {size - 1, size, size + 1, int64_t{1000}, int64_t{4000}}) {
    const std::string v = std::to_string(n);
    out.push_back({"L=" + v, "not size :over " + v});
    out.push_back({"G=" + v, "not size :under " + v});
  }
  return out;
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a line feed without a CR before it gets one, so "a\nb\r\n" becomes "a\r\nb\r\n". The
    // test for i == 0 comes first so that text[-1] is not read.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Reads the listed differences into a set of keys. If the list cannot be opened the set is empty,
// and each difference found is then reported as unlisted.
std::set<std::string> ExpectedDifferences() {
  std::set<std::string> out;
  const char* src = std::getenv("MA_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/delivery/tests/rules_sieve_differences.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The reason after " #" is cut off. Without one, find answers npos and the whole line is the
    // key, so stray spaces at its end would keep it from matching.
    out.insert(line.substr(0, line.find(" #")));
  }
  return out;
}

class RulesSieveTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireContentFilterHooks();
  }
  void TearDown() override { TearDownInstallation(); }
};

// For each message, all probes go into one Sieve script and one run of sieve-test. The same probes
// are then evaluated by the rule code, and disagreements are collected over all messages before
// being compared with the list.
TEST_F(RulesSieveTest, ConditionsAgreeWithSieve) {
  ASSERT_TRUE(fs::is_directory(kPythonData)) << "python3 test messages missing";
  // sieve-test refuses to run as root: its files belong to nobody then.
  const fs::path work = dir.file("sieve");
  fs::create_directories(work / "mail");
  fs::create_directories(work / "home");
  const bool root = ::getuid() == 0;
  const std::string uid = root ? "65534" : std::to_string(::getuid());
  const std::string gid = root ? "65534" : std::to_string(::getgid());
  // The other user must be able to pass through the installation folder to reach the work folder
  // inside it.
  if (root)
    fs::permissions(work.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  {
    // The inner block closes the stream, so the configuration is completely on disk before
    // sieve-test reads it.
    std::ofstream conf(work / "dovecot.conf");
    conf << "mail_uid = " << uid << "\nmail_gid = " << gid << "\n"
         << "base_dir = " << (work / "run").string() << "\n"
         << "mail_location = maildir:" << (work / "mail").string() << "\n"
         << "mail_home = " << (work / "home").string() << "\n"
         << "log_path = /dev/stderr\n";
  }
  const std::set<std::string> expected = ExpectedDifferences();
  std::set<std::string> differences;
  int compared = 0, held = 0;

  std::vector<fs::path> messages;
  for (const auto& e : fs::directory_iterator(kPythonData))
    if (e.path().filename().string().rfind("msg_", 0) == 0) messages.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes runs repeatable.
  std::sort(messages.begin(), messages.end());
  // A partly installed message set would still pass with far fewer comparisons, so a minimum is
  // required.
  ASSERT_GT(messages.size(), 40u);

  for (const fs::path& path : messages) {
    const std::string name = path.stem().string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    // Both sides get exactly these bytes. The size probes and MessageSize are taken from them as
    // well, so a change in line ends cannot shift the size results.
    const std::string bytes = Crlf(raw.str());
    dir.write("sieve/" + name + ".eml", bytes);

    std::vector<Probe> probes(std::begin(kProbes), std::end(kProbes));
    for (const Probe& p : SizeProbes(static_cast<int64_t>(bytes.size()))) probes.push_back(p);

    std::string script = "require [\"fileinto\", \"copy\", \"body\", \"regex\"];\n";
    std::string rules;
    for (size_t i = 0; i < probes.size(); ++i) {
      // Each probe that holds files a copy into its own folder, p0, p1 and so on. The number is
      // the probe's index, which is how the output is matched up again.
      script += "if " + probes[i].sieve + " { fileinto :copy \"p" + std::to_string(i) + "\"; }\n";
      rules += "0:" + probes[i].rule + "\r\n";
    }
    dir.write("sieve/" + name + ".sieve", script);
    dir.write("sieve/" + name + ".rules", rules);
    if (root) {
      // The files for this message were just created by root, so ownership is handed over again in
      // each pass, right before the run.
      for (const auto& e : fs::recursive_directory_iterator(work))
        (void)::chown(e.path().c_str(), 65534, 65534);
      (void)::chown(work.c_str(), 65534, 65534);
    }
    platform::CaptureOptions options;
    options.timeoutMs = 30000;
    const platform::RunResult run = platform::RunArgsAndCapture(
        {"/usr/bin/sieve-test", "-c", (work / "dovecot.conf").string(),
         (work / (name + ".sieve")).string(), (work / (name + ".eml")).string()},
        options);
    // A failed run must stop the test: its output would name no folders and look as if no
    // condition had held.
    ASSERT_TRUE(run.started && run.exited && run.exitCode == 0)
        << "sieve-test failed for " << name << ":\n" << run.output;
    std::set<size_t> sieveHolds;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("store message in folder: p");
      // The searched text is 26 characters long including the "p", so the number starts right
      // after it. stoul stops at the first character that is no digit.
      if (at != std::string::npos) sieveHolds.insert(std::stoul(line.substr(at + 26)));
    }

    TSMTPConnection c;
    c.MessageFile = dir.winPath() + "sieve\\" + name + ".eml";
    // The size conditions need this set by hand, since no real delivery has filled in the
    // connection.
    c.MessageSize = static_cast<int32_t>(bytes.size());
    c.Sender = "<sender@remote.test>";
    delivery::SetContextRecipients(c, "<a@one.test>;");
    // One scan object serves all probes of a message, and a new one is made for the next message
    // because it is tied to that message's rule file.
    delivery::RuleFileScan scan;
    scan.ruleFile = dir.winPath() + "sieve\\" + name + ".rules";
    for (size_t i = 0; i < probes.size(); ++i) {
      const bool ours = delivery::EvaluateRuleCondition(c, probes[i].rule, scan);
      const bool theirs = sieveHolds.count(i) > 0;
      ++compared;
      held += ours ? 1 : 0;
      if (ours != theirs)
        differences.insert(name + " " + probes[i].rule + (ours ? " ours" : " sieve"));
    }
  }
  // Every difference is listed, and every listed one still occurs.
  for (const std::string& d : differences)
    EXPECT_TRUE(expected.count(d)) << "differs from sieve-test: " << d;
  // The list is checked in this direction too, so an entry has to be removed once both sides
  // agree.
  for (const std::string& d : expected)
    EXPECT_TRUE(differences.count(d)) << "listed difference no longer occurs: " << d;
  // The probes are not vacuous: many hold, many do not.
  EXPECT_GT(held, compared / 10);
  // Between a tenth and nine tenths of the comparisons must hold. With 1000 comparisons, that
  // means more than 100 and fewer than 900, so an evaluator that gives one answer to everything
  // cannot pass.
  EXPECT_LT(held, compared - compared / 10);
}

}  // namespace
