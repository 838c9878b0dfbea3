// Attachment extraction of 1 MB and 10 MB multipart messages (a text part,
// an HTML part, Base64 attachments of 192 KB and a quoted-printable text
// attachment) in MB/s: ExtractAttachments as the virus check calls it
// (no whole-message copy), beside ripmime unpacking the same file into a
// folder. Rates are per wall-clock second: ripmime runs as a child process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "antispam/attachments.h"
#include "bench_support.h"
#include "core/codecs.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace {

// Generates multipart messages of a requested size and times two unpackers on them. Files writes
// each size to disk at its first request and hands out the path, so both benchmarks read the same
// file. Preparing and emptying output folders happens with the timer paused, which leaves only the
// unpacking in the rates.
std::string MakeMessage(size_t size) {
  // The fixed seed makes a given size produce the same message in every run, so results stay
  // comparable.
  std::mt19937 rng(7);
  // Each pass adds a letter and sometimes a space, so a line ends at 70 or 71 characters.
  auto line = [&rng] {
    std::string s;
    while (s.size() < 70) s += static_cast<char>('a' + rng() % 26), s += (rng() % 6 == 0 ? " " : "");
    return s;
  };
  std::string m =
      "From: sender@remote.test\r\nTo: user@local.test\r\nSubject: quarterly figures\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b-outer\"\r\n\r\n"
      "--b-outer\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  for (int i = 0; i < 200; ++i) m += line() + "\r\n";
  m += "--b-outer\r\nContent-Type: text/html\r\n\r\n<html><body>\r\n";
  for (int i = 0; i < 200; ++i) m += "<p>" + line() + "</p>\r\n";
  m += "</body></html>\r\n--b-outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // =E9 decodes to one byte and the final = is a soft line break, so the 400 lines decode into one
  // long line. Encoded lines stay within the 76 characters quoted-printable permits.
  for (int i = 0; i < 400; ++i) m += line() + "=E9=\r\n";
  m += "\r\n";
  int n = 0;
  // The size is checked only before an attachment, so the message ends somewhat above it. 196,608
  // raw bytes become 262,144 Base64 characters in 3,450 lines, about 269 KB; the 1 MB message
  // therefore gets four attachments.
  while (m.size() < size) {
    m += "--b-outer\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(n) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string raw(192 * 1024, '\0');
    for (char& ch : raw) ch = static_cast<char>(rng());
    const std::string b64 = core::Base64Encode(raw);
    for (size_t at = 0; at < b64.size(); at += 76) m += b64.substr(at, 76) + "\r\n";
    ++n;
  }
  m += "--b-outer--\r\n";
  return m;
}

class Files {
 public:
  static Files& Get() {
    static Files f;
    return f;
  }
  const std::string& Message(size_t mb) {
    // Indexing inserts an empty path for a new size, which marks the file as not yet written. Map
    // references survive later insertions, so callers may keep the returned one.
    std::string& path = messages_[mb];
    if (path.empty()) {
      path = folder_.path() + "msg" + std::to_string(mb) + ".eml";
      platform::WriteFileAtomic(path, MakeMessage(mb * 1024 * 1024));
    }
    return path;
  }
  const std::string& folder() const { return folder_.path(); }

 private:
  benchsupport::TempFolder folder_{"extractbench"};
  std::map<size_t, std::string> messages_;
};

void BM_ExtractAttachments(benchmark::State& state) {
  const std::string& file = Files::Get().Message(static_cast<size_t>(state.range(0)));
  const std::string out = platform::WindowsPath(Files::Get().folder() + "ours/");
  int64_t bytes = 0;
  for (auto _ : state) {
    antispam::TAttachmentList list;
    if (!antispam::ExtractAttachments(file, -1, out, false, false, false, list)) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(list.data());
    // Deleting is untimed and gives the next iteration a folder without the previous files.
    state.PauseTiming();
    antispam::DeleteExtractedFiles(list, out);
    state.ResumeTiming();
    // Adds the nominal size, as BM_Ripmime does, so both rates have the same basis.
    bytes += state.range(0) * 1024 * 1024;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ExtractAttachments)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ripmime unpacking the same file into a folder (one process per message).
void BM_Ripmime(benchmark::State& state) {
  const std::string& file = Files::Get().Message(static_cast<size_t>(state.range(0)));
  const std::string out = Files::Get().folder() + "rip";
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::DeleteTree(out);
    platform::CreateFolders(out);
    state.ResumeTiming();
    const std::string cmd = "ripmime -i " + file + " -d " + out + " --no-nameless >/dev/null 2>&1";
    // system() waits for the child, so the whole process run is timed. A missing program also
    // gives a nonzero status and ends here.
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ripmime (Debian ripmime) failed");
      return;
    }
    bytes += state.range(0) * 1024 * 1024;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Ripmime)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
