// The rule engine against Debian's spamd, on two rule folders: Debian's
// whole folder as shipped ("full"), and the rules both engines run, written
// from what our loader kept of it ("subset"). The corpus is the comparison
// test's (Python email test messages, the package's samples, the
// anti-virus test mails, 200 generated messages).
// - BM_SAEvaluate/<folder>: messages scored per second on 1 and 8 threads;
// - BM_Spamd/<folder>: in the same run, spamd with 8 children on 127.0.0.1
//   fed by 8 parallel spamc streams, one process per message (counter
//   messages_per_s);
// - BM_SARuleFolderLoad: reading and publishing Debian's whole folder;
//   BM_SARuleFolderReloadWhileScoring: the same while 8 threads score;
// - BM_SACompile1000: 1,000 patterns compiled, alone and while 8 threads
//   score (the compiled patterns of a set take no table lock).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "antispam/regex.h"
#include "antispam/saeval.h"
#include "antispam/sarules.h"
#include "antispam/tests/sa_corpus.h"
#include "bench/bench_support.h"
#include "bench/spamd_peer.h"
#include "platform/fs.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"

namespace {

using namespace antispam;

struct Setup {
  benchsupport::TempFolder dir{"sa_bench"};
  std::string debian, subset, site, fullSite;
  std::shared_ptr<const TSARuleSet> full, shared;
  std::vector<std::string> files;
  bool ok = false;

  Setup() {
    debian = dir.path() + "debian";
    subset = dir.path() + "subset";
    site = dir.path() + "site";
    fullSite = dir.path() + "fullsite";
    if (!corpus::CopyRuleFolder(debian)) return;
    full = ReadSpamAssassinFolder(debian, true);
    if (!corpus::WriteSubsetRules(*full, corpus::SharedSubset(*full), subset)) return;
    shared = ReadSpamAssassinFolder(subset, true);
    if (!benchsupport::WriteSpamdSiteFolder(site)) return;
    if (!benchsupport::WriteSpamdFullSiteFolder(fullSite)) return;
    auto msgs = corpus::Corpus(200, true);
    for (size_t i = 0; i < msgs.size(); ++i) {
      std::string f = dir.path() + "m" + std::to_string(i) + ".eml";
      if (!platform::TryWriteFileAtomic(f, msgs[i].text)) return;
      files.push_back(f);
    }
    // spamd drops root and runs as nobody: the folder must be readable
    chmod(dir.path().c_str(), 0755);
    ok = !files.empty() && !shared->tests.empty() && !full->tests.empty();
  }
};

Setup& S() {
  static Setup s;
  return s;
}

TSACheckData Check() {
  TSACheckData check;
  check.textLimit = 1 << 20;
  return check;
}

// Eight threads scoring the corpus with the current rule set until stopped.
class BackgroundScoring {
 public:
  BackgroundScoring() {
    for (int t = 0; t < 8; ++t)
      threads_.emplace_back([this, t] {
        TSACheckData check = Check();
        for (size_t i = static_cast<size_t>(t) * 37; !stop_.load(); ++i) {
          TSAMessageRecord msg;
          RunSpamAssassin(CurrentSARules(), S().files[i % S().files.size()], check, false, &msg);
          ++scored_;
        }
      });
    while (scored_.load() < 8) std::this_thread::yield();
  }
  ~BackgroundScoring() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t scored() const { return scored_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> scored_{0};
  std::vector<std::thread> threads_;
};

void BM_SARuleFolderLoad(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  for (auto _ : state) LoadSpamAssassinRules(S().debian, false, true);
  state.counters["tests"] = static_cast<double>(CurrentSARules()->tests.size());
}
BENCHMARK(BM_SARuleFolderLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SARuleFolderReloadWhileScoring(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  PublishSARules(S().full);
  BackgroundScoring scoring;
  size_t before = scoring.scored();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) LoadSpamAssassinRules(S().debian, false, true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["scored_per_s"] = static_cast<double>(scoring.scored() - before) / seconds;
}
BENCHMARK(BM_SARuleFolderReloadWhileScoring)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 patterns of Debian's folder compiled and let go; range(0) 1: while
// 8 threads score.
void BM_SACompile1000(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  std::vector<std::pair<std::string, int32_t>> patterns;
  for (const auto& t : S().full->tests) {
    if (t.form != kSARegex || patterns.size() >= 1000) continue;
    size_t last = t.text.rfind('/');
    patterns.emplace_back(t.text.substr(1, last - 1), t.flags);
  }
  std::unique_ptr<BackgroundScoring> scoring;
  if (state.range(0)) {
    PublishSARules(S().full);
    scoring = std::make_unique<BackgroundScoring>();
  }
  for (auto _ : state) {
    std::vector<RegexPatternRef> held;
    held.reserve(patterns.size());
    for (const auto& [p, f] : patterns) held.push_back(RegexCompilePattern(p, f));
    benchmark::DoNotOptimize(held.data());
  }
  state.counters["patterns"] = static_cast<double>(patterns.size());
}
BENCHMARK(BM_SACompile1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 0 the subset, 1 Debian's whole folder.
void BM_SAEvaluate(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  const auto& rules = state.range(0) ? S().full : S().shared;
  TSACheckData check = Check();
  size_t i = static_cast<size_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    TSAMessageRecord msg;
    benchmark::DoNotOptimize(
        RunSpamAssassin(rules, S().files[i++ % S().files.size()], check, false, &msg));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rules"] =
      benchmark::Counter(static_cast<double>(rules->tests.size()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SAEvaluate)->ArgName("full")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// spamd with 8 children on a free loopback port, 8 spamc streams, every
// message of the corpus once; range(0) as above.
void BM_Spamd(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  benchsupport::SpamdRun run;
  const bool full = state.range(0) != 0;
  for (auto _ : state) {
    run = benchsupport::RunSpamdOverFiles(full ? S().debian : S().subset,
                                          full ? S().fullSite : S().site, S().files,
                                          S().dir.path() + "spamd.log", 1, 8, 8);
  }
  if (!run.started) return state.SkipWithError("spamd did not start or answer");
  state.counters["messages_per_s"] = static_cast<double>(run.done) / run.seconds;
  state.counters["failed"] = static_cast<double>(run.failed);
}
BENCHMARK(BM_Spamd)
    ->ArgName("full")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
