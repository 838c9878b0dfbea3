// The rule engine demo: loads Debian's SpamAssassin rule folder, scores the
// package's two sample messages and prints the totals, the tests that hit
// and the X-Spam- headers written into each message.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "antispam/saeval.h"
#include "antispam/sarules.h"
#include "core/strings.h"
#include "platform/fs.h"

// Loads the rules, makes an edited copy of the loaded set the current one, and scores both samples
// with that same copy. Each sample is first copied into a temporary work folder, because scoring
// with header writing on changes the message file, and the headers are then read back from that
// copy. A sample that cannot be copied or read back turns the exit status to 1 without stopping
// the other one.
int main(int argc, char** argv) {
  const std::string rulesFolder = argc > 1 ? argv[1] : "/usr/share/spamassassin/";
  const std::string samples = argc > 2 ? argv[2] : "/usr/share/doc/spamassassin/examples/";
  char tmpl[] = "/tmp/mailadmin-sademo-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  antispam::LoadSpamAssassinRules(rulesFolder, false, false);
  // the host name the configuration would give
  auto rules = std::make_shared<antispam::TSARuleSet>(*antispam::CurrentSARules());
  // The host name goes into a copy, so whoever already holds the loaded set sees no change.
  rules->settings.hostName = "mail.example.test";
  antispam::PublishSARules(rules);
  std::printf("rule folder %s: %zu tests, %zu files, required score %.2f\n",
              rulesFolder.c_str(), rules->tests.size(), rules->files.size(),
              rules->settings.requiredHits);
  if (rules->tests.empty()) {
    std::fprintf(stderr, "no rules loaded (is Debian's spamassassin package installed?)\n");
    return 1;
  }

  int status = 0;
  for (const char* name : {"sample-spam.txt", "sample-nonspam.txt"}) {
    const std::string file = work + "/" + name;
    if (!platform::CopyFile(samples + name, file, false)) {
      std::fprintf(stderr, "cannot copy %s%s\n", samples.c_str(), name);
      status = 1;
      continue;
    }
    antispam::TSACheckData check;
    check.textLimit = 256 * 1024;
    antispam::TSAMessageRecord msg;
    double total = antispam::RunSpamAssassin(rules, file, check, true, &msg);
    std::printf("\n== %s: total %.2f (%s)\n", name, total,
                total >= rules->settings.requiredHits ? "spam" : "not spam");
    std::printf("tests: ");
    for (const auto& [test, score] : msg.hitScores) std::printf("%s=%.2f ", test.c_str(), score);
    std::printf("\nheaders written:\n");
    std::string text;
    if (!platform::TryReadWholeFile(file, text)) status = 1;
    bool inHeader = false;
    for (std::string_view line : core::SplitLines(text)) {
      if (line.empty() || line == "\r") break;  // end of the header block
      // A folded header continues on lines that start with a space or tab. Such a line leaves the
      // flag as it was, so it is printed exactly when the header it belongs to is.
      if (line.rfind("X-Spam-", 0) == 0) inHeader = true;
      else if (line[0] != ' ' && line[0] != '\t') inHeader = false;
      // A string_view has no terminating zero, so the length is passed as the precision.
      if (inHeader) std::printf("  %.*s\n", static_cast<int>(line.size()), line.data());
    }
  }
  platform::DeleteTree(work);
  return status;
}
