// The rule engine: messages scored per second on 1 and 8 threads, with a
// rule folder holding only the rules both engines run (written from what our
// loader kept of Debian's SpamAssassin rules), over the comparison test's
// corpus. Beside it, in the same run, Debian's spamd (one child, 127.0.0.1)
// fed by spamc, one process per message, on the same folder and corpus
// (BM_Spamd, counter messages_per_s). Also the time to load Debian's whole
// rule folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  std::string debian, subset, site;
  std::shared_ptr<const TSARuleSet> rules;
  std::vector<std::string> files;
  bool ok = false;

  Setup() {
    debian = dir.path() + "debian";
    subset = dir.path() + "subset";
    site = dir.path() + "site";
    if (!corpus::CopyNumberedRuleFiles(debian)) return;
    auto full = ReadSpamAssassinFolder(debian, true);
    if (!corpus::WriteSubsetRules(*full, corpus::SharedSubset(*full), subset)) return;
    rules = ReadSpamAssassinFolder(subset, true);
    if (!benchsupport::WriteSpamdSiteFolder(site)) return;
    auto msgs = corpus::Corpus(300);
    for (size_t i = 0; i < msgs.size(); ++i) {
      std::string f = dir.path() + "m" + std::to_string(i) + ".eml";
      if (!platform::TryWriteFileAtomic(f, msgs[i].text)) return;
      files.push_back(f);
    }
    // spamd drops root and runs as nobody: the folder must be readable
    chmod(dir.path().c_str(), 0755);
    ok = !files.empty() && !rules->tests.empty();
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_SARuleFolderLoad(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  size_t tests = 0;
  for (auto _ : state) tests = ReadSpamAssassinFolder(S().debian, true)->tests.size();
  state.counters["tests"] = static_cast<double>(tests);
}
BENCHMARK(BM_SARuleFolderLoad)->Unit(benchmark::kMillisecond);

void BM_SAEvaluate(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  TSACheckData check;
  check.textLimit = 1 << 20;
  size_t i = static_cast<size_t>(state.thread_index()) * 37;
  for (auto _ : state) {
    TSAMessageRecord msg;
    benchmark::DoNotOptimize(
        RunSpamAssassin(S().rules, S().files[i++ % S().files.size()], check, false, &msg));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rules"] = static_cast<double>(S().rules->tests.size());
}
BENCHMARK(BM_SAEvaluate)->Threads(1)->Threads(8)->UseRealTime();

// spamd with one child on a free loopback port; every message of the corpus
// through spamc once.
void BM_Spamd(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  benchsupport::SpamdRun run;
  for (auto _ : state) {
    run = benchsupport::RunSpamdOverFiles(S().subset, S().site, S().files,
                                          S().dir.path() + "spamd.log", 1);
  }
  if (!run.started) return state.SkipWithError("spamd did not start or answer");
  state.counters["messages_per_s"] = static_cast<double>(run.done) / run.seconds;
  state.counters["failed"] = static_cast<double>(run.failed);
}
BENCHMARK(BM_Spamd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
