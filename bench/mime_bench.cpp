// Header reading over 1,000 stored messages: one header value, every
// occurrence of a header, the whole header block, and the decoded body.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/mime.h"
#include "platform/fs.h"

namespace {

// One iteration reads this many files, and the same constant feeds SetItemsProcessed, so the
// reported items per second are messages per second. The benchmarks below share one folder and
// only read from it, so they can run in any order or singly.
constexpr int kMessages = 1000;

// A folder of messages that looks like a delivery queue: a dozen Received
// lines, the usual headers (some folded), a two-part body.
class MessageFolder {
 public:
  MessageFolder() {
    // The process id keeps two runs at the same time out of each other's folder. The trailing
    // separator is needed because file names are appended directly.
    folder_ = platform::TempFolder() + "mime-bench-" + std::to_string(getpid()) + "\\";
    platform::CreateFolders(folder_);
    for (int i = 0; i < kMessages; ++i) {
      std::string m;
      // Each Received header is folded once, with a tab on its second line. The modulo keeps the
      // minute at two digits: r = 11 gives 10:01, not 10:011.
      for (int r = 0; r < 12; ++r)
        m += "Received: from relay" + std::to_string(r) + ".example.net ([192.0.2." +
             std::to_string(r) + "])\r\n\tby mx.example.org with ESMTP id " + std::to_string(i) +
             "; Tue, 3 Jun 2025 10:0" + std::to_string(r % 10) + ":00 +0000\r\n";
      // The subject is two encoded words on two lines. The space between encoded words is dropped
      // and "_" stands for a space, so message 7 decodes to "Report number 7".
      m += "From: \"Sender " + std::to_string(i) + "\" <sender" + std::to_string(i) +
           "@example.net>\r\nTo: user@example.org\r\nDate: Tue, 3 Jun 2025 10:00:00 +0000\r\n"
           "Message-ID: <" + std::to_string(i) + "@example.net>\r\n"
           "Subject: =?utf-8?Q?Report_number?=\r\n =?utf-8?Q?_" + std::to_string(i) + "?=\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b" +
           std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      // =C3=A9 is one UTF-8 letter in quoted-printable, so the body reader has real decoding to do
      // on each line.
      for (int l = 0; l < 40; ++l) m += "Line " + std::to_string(l) + " of the caf=C3=A9 report.\r\n";
      m += "--b" + std::to_string(i) + "\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b" +
           std::to_string(i) + "--\r\n";
      std::string name = folder_ + std::to_string(i) + ".eml";
      platform::WriteFileAtomic(name, m);
      files_.push_back(name);
    }
  }
  ~MessageFolder() { platform::DeleteTree(folder_); }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string folder_;
  std::vector<std::string> files_;
};

// Built on the first call. Every benchmark calls this before its loop, so writing the files is
// never timed; the static's destructor removes the folder at normal exit.
const MessageFolder& Folder() {
  static MessageFolder f;
  return f;
}

void BM_GetFileHeader(benchmark::State& state) {
  const auto& files = Folder().files();
  for (auto _ : state) {
    for (const auto& f : files) benchmark::DoNotOptimize(core::GetFileHeader(f, "Subject: "));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_GetFileHeader)->Unit(benchmark::kMillisecond);

void BM_EveryReceivedHeader(benchmark::State& state) {
  const auto& files = Folder().files();
  for (auto _ : state) {
    for (const auto& f : files)
      benchmark::DoNotOptimize(core::GetHeaderValue(f, "Received: ", 2));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_EveryReceivedHeader)->Unit(benchmark::kMillisecond);

void BM_ReadHeaderBlock(benchmark::State& state) {
  const auto& files = Folder().files();
  // Declared outside the loop so that the string's buffer can be reused from file to file.
  std::string headers;
  for (auto _ : state) {
    for (const auto& f : files) {
      core::ReadHeaderBlock(f, headers);
      benchmark::DoNotOptimize(headers.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReadHeaderBlock)->Unit(benchmark::kMillisecond);

void BM_ReadMessageBody(benchmark::State& state) {
  const auto& files = Folder().files();
  for (auto _ : state) {
    for (const auto& f : files) {
      // Both start afresh for each file, so no text or index carries over from the previous
      // message.
      std::string body;
      int index = 0;
      core::ReadMessageBody(f, body, 0, index);
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReadMessageBody)->Unit(benchmark::kMillisecond);

}  // namespace
