// Body rewriting and mailbox conversion: InsertHeaderFooter on a 1 MB
// multipart/alternative message (MB/s of message read), and ConvertMailbox
// of 10,000 messages to the IMAP layout and back (messages/s), beside
// `cp -r` of the same tree as the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/convert.h"
#include "delivery/rewrite.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;

// Times header and footer insertion and mailbox conversion on generated mail, with a plain tree
// copy for comparison. The cases share one temporary installation, built on first use and kept
// until the program exits. The insertion case reads a spool file made once at set-up, while the
// conversion and copy cases each refill the same mailbox folder before their loop, so neither
// depends on which ran first.
constexpr int kMessages = 10000;

struct Setup {
  benchsupport::TempFolder folder{"ma-rewrite-bench"};
  // Members are initialised in declaration order, so folder must stay above root. It is also
  // destroyed after the destructor body, so the library state is reset while the folder object
  // still exists.
  std::string root = folder.path();
  std::string message;  // the 1 MB spool file
  Setup() {
    fs::create_directories(root + "config");
    fs::create_directories(root + "mail");
    fs::create_directories(root + "temp");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root);
    store::SetConfigText(store::setting::kTempFolder, root + "temp/");
    std::ofstream(root + "config/head.txt") << "This message was scanned.\r\n";
    std::ofstream(root + "config/head.htm") << "<p>This message was scanned.</p>\r\n";
    std::ofstream(root + "config/foot.txt") << "-- \r\nSent through bench.test\r\n";
    std::string line(70, 'x');
    // Each line is 72 bytes with its CR LF, so the loop stops after 7,282 lines at 524,304 bytes.
    // The body goes into both parts, which gives the 1 MB.
    std::string body;
    while (body.size() < (1u << 19)) body += line + "\r\n";
    const std::string text =
        "Subject: bench\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        body + "--b\r\nContent-Type: text/html\r\n\r\n<pre>\r\n" + body + "</pre>\r\n--b--\r\n.\r\n";
    message = root + "spool.tmp";
    std::ofstream(message, std::ios::binary) << text;
  }
  ~Setup() { core::ResetLibraryState(); }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_InsertHeaderFooter1MB(benchmark::State& state) {
  Setup& s = S();
  // Taken once, ahead of the loop: the rate counts input bytes, not the longer output.
  const int64_t size = platform::FileSize(s.message);
  for (auto _ : state) {
    std::string out;
    delivery::InsertHeaderFooter(s.message, "head.txt;head.htm", "foot.txt", out, false, false,
                                 nullptr);
    if (out == s.message) state.SkipWithError("nothing inserted");
    platform::DeleteFile(out);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_InsertHeaderFooter1MB)->Unit(benchmark::kMillisecond);

// Expects box to end in a slash, since file names are appended to it directly. The names run from
// 100000.tmp to 109999.tmp, all six digits, so name order equals creation order.
void FillMailbox(const std::string& box) {
  fs::remove_all(box);
  fs::create_directories(box);
  const std::string m = "Subject: m\r\n\r\n..dot line\r\n" + std::string(2000, 'y') + "\r\n.\r\n";
  for (int i = 0; i < kMessages; ++i)
    std::ofstream(box + std::to_string(100000 + i) + ".tmp", std::ios::binary) << m;
}

// One iteration: the whole mailbox to IMAP and back (2 x 10,000 messages).
void BM_ConvertMailbox10k(benchmark::State& state) {
  Setup& s = S();
  const std::string box = s.root + "mail/box/";
  FillMailbox(box);
  for (auto _ : state) {
    // The second argument selects the direction. Converting back restores the starting layout for
    // the next iteration; if the first call fails, the second is not made.
    if (!delivery::ConvertMailbox("box", false, false, true) ||
        !delivery::ConvertMailbox("box", true, false, true))
      state.SkipWithError("nothing converted");
  }
  state.SetItemsProcessed(state.iterations() * 2 * kMessages);
}
BENCHMARK(BM_ConvertMailbox10k)->Unit(benchmark::kMillisecond)->Iterations(2);

// The floor: cp -r of the same tree, twice (one copy per direction).
void BM_CopyTreeFloor10k(benchmark::State& state) {
  Setup& s = S();
  const std::string box = s.root + "mail/box/";
  FillMailbox(box);
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      // With the target still there, cp -r would put the tree inside it as copy/box instead of
      // creating copy afresh.
      fs::remove_all(s.root + "copy");
      const std::string cmd = "cp -r '" + box + "' '" + s.root + "copy'";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kMessages);
}
BENCHMARK(BM_CopyTreeFloor10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
