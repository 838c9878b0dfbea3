// Hand-off of remote recipients: one 20 KB message to 1,000 and to 10,000
// recipients spread over 500 domains, with setting 41 (one queue file per
// domain) on and off; queue files per second and the time per hand-off.
// Every queue file is flushed to disk before it gets its ".tmp" name. The
// floor beside it: `cp -r` of a folder holding the same queue files (the
// same bytes, no flush).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/handoff.h"
#include "delivery/settings.h"
#include "platform/fs.h"
#include "store/config.h"

// Times the splitting of one message into queue files, and a plain copy of the resulting folder
// for comparison. A single Installation supplies the message, the recipient lists and the queue
// folder to both benchmarks. Each sets the two queue settings first, then empties the folder
// before handing off, because the files are counted by listing that folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Gives 2 recipients per domain at 1,000 recipients and 20 at 10,000.
constexpr int kDomains = 500;

class Installation {
 public:
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config");
    fs::create_directories(root_ + "mail/forward");
    // The reset comes first, so the folders set below apply to the fresh state.
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    {
      auto& st = store::Config();
      // The configuration is shared, so it is written under its exclusive lock; the block releases
      // the lock before the message is built.
      std::unique_lock<std::shared_mutex> l(st.mu);
      st.forwardFolder = root_ + "mail/forward/";
      st.retryFolder = root_ + "mail/forward/retry/";
    }
    std::string m = "From: bench@remote.test\r\nTo: list@bench.test\r\nSubject: 20 KB\r\n\r\n";
    // Lines are padded to 76 characters plus CRLF, so the text passes 20,480 bytes by less than
    // one 78-byte line.
    for (int n = 0; m.size() < 20 * 1024; ++n) {
      std::string line = "line " + std::to_string(n) + " ";
      line.resize(76, 'x');
      m += line + "\r\n";
    }
    // The closing dot line is part of the stored file and is counted in size_.
    m += ".\r\n";
    message_ = root_ + "message.tmp";
    size_ = static_cast<int32_t>(m.size());
    platform::WriteFileAtomic(message_, m);
  }
  // Runs before folder_ is destroyed, so the library state is reset while the folder object still
  // exists.
  ~Installation() { core::ResetLibraryState(); }

  const std::string& root() const { return root_; }
  const std::string& message() const { return message_; }
  int32_t size() const { return size_; }
  std::string Recipients(int n) const {
    std::string list;
    for (int i = 0; i < n; ++i)
      list += "<user" + std::to_string(i) + "@d" + std::to_string(i % kDomains) + ".test>;";
    return list;
  }
  // The folder is made again at once, since QueueFiles would throw on a missing one.
  void ClearQueue() {
    fs::remove_all(root_ + "mail/forward");
    fs::create_directories(root_ + "mail/forward");
  }
  // Looks at the top level only; files in subfolders are not counted.
  size_t QueueFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ + "mail/forward"))
      if (e.is_regular_file()) ++n;
    return n;
  }

 private:
  benchsupport::TempFolder folder_{"ma-handoff-bench"};
  std::string root_, message_;
  int32_t size_ = 0;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

bool HandOff(Installation& inst, const std::string& list) {
  delivery::TSMTPConnection c;
  c.MessageFile = inst.message();
  c.MessageSize = inst.size();
  c.Sender = "<bench@remote.test>";
  return delivery::HandOffRemote(c, list);
}

// Args: recipients, setting 41.
void BM_HandOff(benchmark::State& state) {
  Installation& inst = Inst();
  const int recipients = static_cast<int>(state.range(0));
  store::SetConfigInt(delivery::setting::kBundleByDomain, state.range(1));
  store::SetConfigInt(delivery::setting::kFurtherQueueRecipients, 100);
  const std::string list = inst.Recipients(recipients);
  size_t files = 0;
  for (auto _ : state) {
    // Emptying the queue is untimed, and it keeps QueueFiles from counting earlier iterations'
    // files again.
    state.PauseTiming();
    inst.ClearQueue();
    state.ResumeTiming();
    if (!HandOff(inst, list)) {
      state.SkipWithError("a queue file could not be written");
      break;
    }
    state.PauseTiming();
    files += inst.QueueFiles();
    state.ResumeTiming();
  }
  // The sum over all iterations divided by their number gives the files of one hand-off.
  state.counters["files"] = static_cast<double>(files) / static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.counters["rcpt/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * recipients,
                                                benchmark::Counter::kIsRate);
}
// Recipients 1,000 and 10,000, setting 41 on and off.
void HandOffArgs(benchmark::internal::Benchmark* b) {
  for (int s41 : {1, 0})
    for (int rcpt : {1000, 10000}) b->Args({rcpt, s41});
  b->ArgNames({"rcpt", "s41"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_HandOff)->Apply(HandOffArgs);

// The floor: cp -r of a folder with the queue files of a hand-off (same
// count, same bytes).
void BM_CopyFloor(benchmark::State& state) {
  Installation& inst = Inst();
  // Same settings and arguments as BM_HandOff, so the copied folder has the layout that benchmark
  // produces.
  store::SetConfigInt(delivery::setting::kBundleByDomain, state.range(1));
  store::SetConfigInt(delivery::setting::kFurtherQueueRecipients, 100);
  inst.ClearQueue();
  HandOff(inst, inst.Recipients(static_cast<int>(state.range(0))));
  const size_t files = inst.QueueFiles();
  const std::string from = inst.root() + "mail/forward", to = inst.root() + "copy";
  for (auto _ : state) {
    state.PauseTiming();
    // With an existing target, cp -r would copy into it as copy/forward; removing it keeps every
    // iteration the same operation.
    fs::remove_all(to);
    state.ResumeTiming();
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), const_cast<char*>(from.c_str()),
                    const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = 0;
    // Returns an error number directly instead of setting errno, and looks cp up in PATH.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cp could not be started");
      break;
    }
    int status = 0;
    // Waiting inside the timed part makes the measurement cover the whole copy and reaps the
    // child.
    waitpid(pid, &status, 0);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyFloor)->Apply(HandOffArgs);

}  // namespace
