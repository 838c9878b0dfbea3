// Mailing-list fan-out: one 2 KB post to a list of 1,000, 10,000 and
// 100,000 members (10% local POP3 mailboxes, the rest over 500 remote
// domains), plain and personalised, through the driver with the real
// hand-off (queue files, setting 41 off: up to 101 recipients per file).
// The time is from the post until the fan-out thread ended; the counter
// "s/member" should stay flat as the list grows. Every mailbox file and
// queue file is flushed before it gets its name. The floor beside it:
// `cp -r` of a folder holding the same files the fan-out wrote (the same
// count and bytes, no flush).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/driver.h"
#include "delivery/handoff.h"
#include "delivery/hooks.h"
#include "delivery/mailinglist.h"
#include "delivery/settings.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/setting_numbers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDomains = 500;
constexpr int kMaxMembers = 100000;
constexpr int kLocalAccounts = kMaxMembers / 10;

std::string Stuff(const std::string& m) {
  std::string out;
  bool lineStart = true;
  for (char ch : m) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  return out + ".\r\n";
}

class Installation {
 public:
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "mail/forward");
    fs::create_directories(root_ + "temp");
    fs::create_directories(root_ + "spool");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    store::SetConfigText(store::setting::kTempFolder, root_ + "temp/");
    store::AppendDomainName("bench.test", 1);
    {
      auto& st = store::Config();
      std::unique_lock<std::shared_mutex> l(st.mu);
      st.forwardFolder = root_ + "mail/forward/";
      st.retryFolder = root_ + "mail/forward/retry/";
    }
    store::SetConfigInt(delivery::setting::kBundleByDomain, 0);
    store::SetConfigInt(delivery::setting::kFurtherQueueRecipients, 100);
    // Accounts u0 .. u9999 and the list (last), whose member file and
    // personalisation bit each benchmark sets.
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", kLocalAccounts + 1, [](int i) {
      if (i < kLocalAccounts) return benchsupport::BenchUser("u" + std::to_string(i));
      platform::Record r(store::kUserRecordSize);
      r.SetU8(store::useroff::kAccountType, 1);
      r.SetText(store::useroff::kAliasList, 255, "list");
      return r;
    });
    store::InitAccountCache();
    delivery::WireMailingLists();
    delivery::Hooks().handOffRemote = [](delivery::TSMTPConnection& c, const std::string& list) {
      return delivery::HandOffRemote(c, list);
    };

    std::string m =
        "From: Poster <poster@remote.test>\r\nTo: list@bench.test\r\nSubject: Weekly news\r\n\r\n"
        "Dear {{name}},\r\n\r\n";
    for (int n = 0; m.size() < 2048; ++n) {
      std::string line = "line " + std::to_string(n) + " ";
      line.resize(76, 'x');
      m += line + "\r\n";
    }
    post_ = Stuff(m);
    postFile_ = root_ + "spool/post.tmp";
    platform::WriteFileAtomic(postFile_, post_);
  }
  ~Installation() {
    delivery::StopListFanOuts();
    core::ResetLibraryState();
  }

  const std::string& root() const { return root_; }

  // The list's member file: every tenth member a local account, the others
  // spread over the remote domains; each with a personal value.
  void SetList(int members, bool personalise) {
    std::string text;
    for (int i = 0; i < members; ++i) {
      if (i % 10 == 0) text += "u" + std::to_string(i / 10) + "@bench.test;1;name=Local+" + std::to_string(i) + "\r\n";
      else text += "r" + std::to_string(i) + "@d" + std::to_string(i % kDomains) + ".test;1;name=Remote+" +
                   std::to_string(i) + "\r\n";
    }
    platform::WriteFileAtomic(root_ + "config/members.txt", text);
    platform::Record r(store::kUserRecordSize);
    const int32_t index = store::FindAccountIndex("bench.test", "list");
    store::ReadAccountRecord("bench.test", r, index);
    r.SetText(store::FindUserField(115)->field.offset, 255, "members.txt");
    const uint16_t option = store::FindUserField(146)->field.offset;
    r.SetU8(option, personalise ? (r.U8(option) | 1) : (r.U8(option) & ~1u));
    int32_t at = index;
    store::WriteAccount("bench.test", r, at, "bench");
  }

  // One post to the list; true when the fan-out ended in time.
  bool Post() {
    delivery::TSMTPConnection c;
    c.MessageFile = postFile_;
    c.MessageSize = static_cast<int32_t>(post_.size());
    c.Sender = "<poster@remote.test>";
    if (!delivery::DeliverMessageToRecipients(c, "<list@bench.test>;", false)) return false;
    return delivery::WaitForListFanOuts(3600 * 1000);
  }

  void Clear() {
    fs::remove_all(root_ + "mail/bench.test");
    fs::remove_all(root_ + "mail/forward");
    fs::create_directories(root_ + "mail/forward");
  }
  // The files the last fan-out wrote: mailbox files and queue files.
  size_t Written() const {
    size_t n = 0;
    for (const char* sub : {"mail/bench.test", "mail/forward"})
      if (fs::exists(root_ + sub))
        for (const auto& e : fs::recursive_directory_iterator(root_ + sub))
          if (e.is_regular_file()) ++n;
    return n;
  }

 private:
  benchsupport::TempFolder folder_{"ma-list-bench"};
  std::string root_, post_, postFile_;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

// `cp -r` of a folder; the seconds it took, negative when cp failed.
double CopyFolder(const std::string& from, const std::string& to) {
  char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), const_cast<char*>(from.c_str()),
                  const_cast<char*>(to.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: members, personalised. After the timed fan-outs, the floor of the
// same run: cp -r of a folder holding what the last fan-out wrote (its
// mailbox files and queue files), as "cp s/member" and the ratio.
void BM_ListFanOut(benchmark::State& state) {
  Installation& inst = Inst();
  const int members = static_cast<int>(state.range(0));
  inst.SetList(members, state.range(1) != 0);
  size_t files = 0;
  double posting = 0;  // seconds, summed over the iterations
  for (auto _ : state) {
    state.PauseTiming();
    inst.Clear();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool posted = inst.Post();
    posting += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!posted) {
      state.SkipWithError("the post was not delivered or the fan-out did not end");
      return;
    }
    state.PauseTiming();
    files = inst.Written();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["s/member"] = benchmark::Counter(static_cast<double>(members),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  const std::string from = inst.root() + "floor", to = inst.root() + "copy";
  fs::remove_all(from);
  fs::remove_all(to);
  fs::create_directories(from);
  fs::rename(inst.root() + "mail/bench.test", from + "/bench.test");
  fs::rename(inst.root() + "mail/forward", from + "/forward");
  const double floor = CopyFolder(from, to);
  fs::remove_all(to);
  fs::remove_all(from);
  inst.Clear();
  if (floor <= 0) {
    state.SkipWithError("cp failed");
    return;
  }
  state.counters["cp s/member"] = floor / members;
  state.counters["cp files/s"] = static_cast<double>(files) / floor;
  state.counters["x cp"] = posting / static_cast<double>(state.iterations()) / floor;
}

// 1,000, 10,000 and 100,000 members, plain and personalised; one run of
// each (a run of 100,000 personalised members writes 100,000 files).
void ListArgs(benchmark::internal::Benchmark* b) {
  for (int personal : {0, 1})
    for (int members : {1000, 10000, kMaxMembers}) b->Args({members, personal});
  b->ArgNames({"members", "personal"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}
BENCHMARK(BM_ListFanOut)->Apply(ListArgs);

}  // namespace
