// The message template engine: an autoresponder template of 40 lines with
// 20 references over a 100 KB message (templates expanded per second), and
// ExpandMessageFileVariables over a 5 MB message beside a plain copy of the
// same file (MB/s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/strings.h"
#include "core/templates.h"
#include "platform/fs.h"

namespace {

// The lambda runs once, on the first call, so later calls return the same path without creating
// anything. The process id in the name keeps two runs at the same time out of each other's files,
// and the trailing backslash lets callers append a bare file name.
std::string Folder() {
  static const std::string f = [] {
    std::string name = platform::TempFolder() + "templates-bench-" + std::to_string(getpid()) + "\\";
    platform::CreateFolders(name);
    return name;
  }();
  return f;
}

// A message of about `size` bytes: usual headers and a plain-text body;
// every `refEvery`-th body line (0: none) holds a reference.
std::string WriteMessage(const std::string& name, size_t size, int refEvery) {
  std::string m =
      "Received: from relay.example.net ([192.0.2.1])\r\n\tby mx.example.org; Tue, 3 Jun 2025 "
      "10:00:00 +0000\r\nFrom: \"Jane Sender\" <jane@example.net>\r\nTo: \"Help\" "
      "<help@example.org>\r\nSubject: =?utf-8?Q?Question_about_the_caf=C3=A9?=\r\n"
      "Message-ID: <1@example.net>\r\nContent-Type: text/plain\r\n\r\n";
  // The size is tested before each append, so the message can end up to one line longer than
  // `size`. The headers count towards it.
  for (int l = 0; m.size() < size; ++l) {
    if (refEvery > 0 && l % refEvery == 0) m += "Dear %%From_Name%%, about %%Subject%%:\r\n";
    else m += "Line " + std::to_string(l) + " of the message body, some words to read.\r\n";
  }
  const std::string path = Folder() + name;
  platform::WriteFileAtomic(path, m);
  return path;
}

// 40 lines, 20 references: the shape of an autoresponder.
std::vector<std::string> Autoresponder() {
  const char* refs[] = {"%%From_Name%%",  "%%Subject%%",     "%%Date%%",        "%%From_Email%%",
                        "%%To_Email%%",   "%%Message-Id%%",  "%%Sender_Domain%%", "%%Time%%",
                        "%%Recipient_Alias%%", "%%Size%%",   "%%Header X-Note%%", "%%From_Domain%%",
                        "%%Copy Subject 0 20%%", "%%RFC822_Date%%", "%%Sender_Email%%",
                        "%%To_Name%%",    "%%Current_Recipient%%", "%%SpamScore%%",
                        "%%FormatDateTime yyyy-mm-dd%%", "%%Body 200%%"};
  std::vector<std::string> lines = {"$$SetSubject Re: %%Subject%%$",
                                    "$$SetHeader X-Autoreply: yes$"};
  // The two directives above already count, so i runs from 0 to 37: 20 lines with a reference,
  // then 18 plain ones. refs has exactly 20 entries, so the bound on i below must change together
  // with that table.
  for (int i = 0; lines.size() < 40; ++i) {
    if (i < 20) lines.push_back(std::string("Line with ") + refs[i] + " in it.");
    else lines.push_back("A plain line of the reply text, number " + std::to_string(i) + ".");
  }
  return lines;
}

void BM_AutoresponderTemplate(benchmark::State& state) {
  core::TemplateValues m;
  m.messageFile = WriteMessage("reply-source.eml", 100 * 1024, 0);
  m.sender = "<jane@example.net>";
  m.recipients = "<help@example.org>;";
  m.messageSize = 100 * 1024;
  const auto lines = Autoresponder();
  // One iteration expands all 40 lines, which is why an iteration counts as one item below.
  // Message and template are built before the loop and stay out of the timing.
  for (auto _ : state) {
    for (const auto& line : lines) {
      bool keep = true;
      benchmark::DoNotOptimize(core::ExpandVariablesCore(m, line, keep, nullptr, {true, false}));
    }
  }
  state.SetItemsProcessed(state.iterations());  // templates expanded
}
BENCHMARK(BM_AutoresponderTemplate)->Unit(benchmark::kMicrosecond);

constexpr size_t kBig = 5 * 1024 * 1024;

void BM_ExpandMessageFile(benchmark::State& state) {
  const std::string original = WriteMessage("big-source.eml", kBig, static_cast<int>(state.range(0)));
  const std::string work = Folder() + "big.eml";
  core::TemplateValues m;
  m.messageFile = work;
  for (auto _ : state) {
    // The work file is copied afresh with the clock stopped, so each iteration starts from the
    // same contents whatever the previous expansion did to the file.
    state.PauseTiming();
    platform::CopyFile(original, work, false);
    state.ResumeTiming();
    if (!core::ExpandMessageFileVariables(m)) state.SkipWithError("expansion failed");
  }
  // The rate uses the nominal 5 MB; the real file is longer by less than one line.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBig));
}
// Arg: every n-th body line holds references (0: none).
BENCHMARK(BM_ExpandMessageFile)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

// The baseline for BM_ExpandMessageFile with argument 0: the source has the same contents, and
// here the copy itself is timed.
void BM_PlainCopy(benchmark::State& state) {
  const std::string original = WriteMessage("copy-source.eml", kBig, 0);
  const std::string copy = Folder() + "copy.eml";
  for (auto _ : state) platform::CopyFile(original, copy, false);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace
