// Message rules: microseconds per message for a global filter.dat of 10,
// 1,000 and 10,000 plain lines (domains and address masks, none matching)
// plus 50 conditions (body, attachment-name, header and sender tests, the
// body and attachment ones answered by one scan pass per file), evaluated
// over 1,000 generated messages of about 4 KB.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "antispam/scanwords.h"
#include "bench_support.h"
#include "core/state.h"
#include "delivery/rules.h"
#include "platform/fs.h"

namespace {

// Measures rule evaluation by writing a generated rule file and a set of messages to a temporary
// folder, then passing one message per iteration through the evaluator. This constant is both the
// number of messages and the fixed iteration count, so a run takes each message exactly once. The
// generators draw from fixed seeds, which keeps the texts the same from run to run.
constexpr int kMessages = 1000;

std::string Word(std::mt19937& rng) {
  std::string w;
  const int n = std::uniform_int_distribution<int>(3, 9)(rng);
  for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
  return w;
}

std::string Message(std::mt19937& rng, int n) {
  std::string m = "From: sender" + std::to_string(n) + "@remote.test\r\nTo: user@local.test\r\n"
                  "Subject: " + Word(rng) + " " + Word(rng) + "\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                  "Content-Type: text/plain\r\n\r\n";
  for (int line = 0; line < 40; ++line) {
    // Words are added until the line has at least 70 characters. The last one adds 4 to 10 with
    // its space, so lines end up 70 to 79 long before CR LF.
    std::string s;
    while (s.size() < 70) s += Word(rng) + " ";
    m += s + "\r\n";
  }
  m += "--b1\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(n) +
       ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n--b1--\r\n.\r\n";
  return m;
}

// Has its own generator, so the rules do not depend on how many messages were made. The plain
// lines come first and the 50 conditions last, ten of each kind: plainLines = 10 gives 61 lines
// with the heading.
std::string RuleFile(int plainLines) {
  std::mt19937 rng(5);
  std::string f = "# generated rules\r\n";
  for (int i = 0; i < plainLines; ++i) {
    switch (i % 3) {
      case 0: f += "0:" + Word(rng) + ".example\r\n"; break;
      case 1: f += "3:@" + Word(rng) + ".test\r\n"; break;
      default: f += "0:" + Word(rng) + "*@*." + Word(rng) + "\r\n"; break;
    }
  }
  for (int i = 0; i < 50; ++i) {
    switch (i % 5) {
      case 0: f += "0:B~" + Word(rng) + Word(rng) + "\r\n"; break;
      case 1: f += "3:A}." + Word(rng) + "\r\n"; break;
      case 2: f += "0:H~Subject: " + Word(rng) + Word(rng) + "\r\n"; break;
      // Word yields letters only, while the generated senders end in a digit, so this address
      // equals none of them.
      case 3: f += "2:S=<" + Word(rng) + "@remote.test>\r\n"; break;
      default: f += "0:!B~" + Word(rng) + "{(0)=& S~nobody@x\r\n"; break;
    }
  }
  return f;
}

void BM_RuleFilePerMessage(benchmark::State& state) {
  core::ResetLibraryState();
  antispam::WireContentFilterHooks();
  benchsupport::TempFolder dir("rules-bench");
  const std::string rules = dir.path() + "filter.dat";
  platform::WriteFileAtomic(rules, RuleFile(static_cast<int>(state.range(0))));
  std::mt19937 rng(9);
  std::vector<std::string> files;
  // Runs parallel to files: the same index gives a message's path and its byte count.
  std::vector<int32_t> sizes;
  for (int i = 0; i < kMessages; ++i) {
    const std::string m = Message(rng, i);
    files.push_back(dir.path() + "m" + std::to_string(i) + ".tmp");
    sizes.push_back(static_cast<int32_t>(m.size()));
    platform::WriteFileAtomic(files.back(), m);
  }
  size_t next = 0, refused = 0;
  for (auto _ : state) {
    // A new context for each message keeps anything set by one evaluation from reaching the next;
    // building it is part of the measured time.
    delivery::TSMTPConnection c;
    c.MessageFile = files[next];
    c.MessageSize = sizes[next];
    c.Sender = "<sender" + std::to_string(next) + "@remote.test>";
    delivery::SetContextRecipients(c, "<user@local.test>;");
    bool deleted = false;
    // A false result counts as a refusal. The total is reported as a counter, so a rule that
    // matched by chance shows up beside the timing.
    if (!delivery::EvaluateRuleFile(c, rules, deleted, delivery::RuleScope::kMessage, 0, ""))
      ++refused;
    next = (next + 1) % files.size();
  }
  state.counters["refused"] = static_cast<double>(refused);
  core::ResetLibraryState();
}
BENCHMARK(BM_RuleFilePerMessage)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(kMessages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
