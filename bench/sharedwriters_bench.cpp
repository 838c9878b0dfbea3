// Single-caller cost of two writers of shared files: a message appended to
// an account's instant-message queue (~im\pending.dat, a 200-byte body; the
// queue is emptied every 1,000 appends, outside the timing) and one
// sighting counted by the anti-spam hash test (one message, threshold out
// of reach).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "antispam/spamcheck.h"
#include "antispam/spamsettings.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/context.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/imstore.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;

// Builds a small mail installation in a temporary folder, with one domain, one account and one
// spool message, and times two operations that write to files in it. Both cases take the same
// instance from Inst(), which is constructed on first use and lasts until the program exits. The
// constructor resets the library state before it sets folders and settings, and writes the
// domain's users file before it starts the account cache. The destructor body resets the state
// again before the folder member is destroyed.
class Installation {
 public:
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "mail/bench.test/im/~im");
    fs::create_directories(root_ + "spam");
    fs::create_directories(root_ + "spool");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    store::AppendDomainName("bench.test", 1);
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", 1,
                                 [](int) { return benchsupport::BenchUser("im"); });
    store::InitAccountCache();
    platform::WriteFileAtomic(root_ + "mail/bench.test/im/~im/last.dat", "0\r\n");
    antispam::SetSpamFolder(root_ + "spam/");
    antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
      // Just below 2,147,483,647, the top of a signed 32-bit integer. At one sighting per
      // iteration, it would take two thousand million iterations to get there.
      s.SpamHashThreshold = 2000000000;
      s.SpamHashThresholdExpire = 60;
    });
    message_ = root_ + "spool/msg.tmp";
    platform::WriteFileAtomic(message_, "From: ann@remote.test\r\nSubject: same\r\n\r\nbody\r\n.\r\n");
  }
  ~Installation() { core::ResetLibraryState(); }

  const std::string& root() const { return root_; }
  const std::string& message() const { return message_; }

 private:
  benchsupport::TempFolder folder_{"ma-sharedwriters-bench"};
  std::string root_, message_;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_InstantMessageAppend(benchmark::State& state) {
  Installation& inst = Inst();
  const std::string queue = inst.root() + "mail/bench.test/im/~im/pending.dat";
  const std::string body(200, 'b');
  int64_t n = 0;
  for (auto _ : state) {
    // n is raised before the test, so the queue is removed just ahead of appends 1,000, 2,000 and
    // so on. It restarts at 0 whenever the library calls this function again, while the file
    // stays, so a later call first adds to what an earlier one left.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      fs::remove(queue);
      state.ResumeTiming();
    }
    if (!store::StoreIMOfflineMessage("a@remote.test", "im@bench.test", "", body, "chat", "", "", {})) {
      state.SkipWithError("an append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstantMessageAppend)->Unit(benchmark::kMicrosecond);

void BM_HashSighting(benchmark::State& state) {
  Installation& inst = Inst();
  // One context serves the whole loop because message and recipient never change, which leaves
  // only the check itself in the timing.
  delivery::TSMTPConnection c;
  c.MessageFile = inst.message();
  delivery::SetContextRecipients(c, "<a@bench.test>");
  for (auto _ : state) benchmark::DoNotOptimize(antispam::CheckMessageHash(c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashSighting)->Unit(benchmark::kMicrosecond);

}  // namespace
