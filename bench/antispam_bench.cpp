// The whole anti-spam check (bypass tests, word scan, Bayesian
// classification against a 100,000-word spam.db, static tests, the rule
// engine with the rules both engines run, the hash test, then the action
// step and the log line): messages checked per second on 1 and 8 threads,
// over the rule-engine comparison's corpus. Beside it, in the same run,
// Debian's spamd (one child, 127.0.0.1) fed by spamc, one process per
// message, on the same rule folder and corpus (BM_SpamdSameCorpus,
// counter messages_per_s).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "antispam/sarules.h"
#include "antispam/spamaction.h"
#include "antispam/spamcheck.h"
#include "antispam/spamsettings.h"
#include "antispam/tests/sa_corpus.h"
#include "bench/bench_support.h"
#include "bench/spamd_peer.h"
#include "core/state.h"
#include "delivery/context.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/setting_numbers.h"

namespace {

using namespace antispam;

constexpr int kDatabaseWords = 100000;

std::string Crlf(const std::string& lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 20);
  for (char ch : lf) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

struct Setup {
  benchsupport::TempFolder dir{"antispam_bench"};
  std::string root, spam, subset, site;
  std::vector<std::string> files;  // our spool files (CR LF)
  std::vector<std::string> plain;  // the same messages for spamc (LF)
  bool ok = false;

  Setup() {
    root = dir.path();
    spam = root + "spam/";
    subset = spam + "rules";
    site = root + "site";
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root);
    platform::CreateFolders(root + "config/bench.test");
    platform::CreateFolders(root + "temp");
    store::SetConfigText(store::setting::kTempFolder, root + "temp/");
    store::AppendDomainName("bench.test", 1);
    SetSpamFolder(spam);

    // The rules both engines run, for ours and for spamd.
    const std::string debian = root + "debian";
    if (!corpus::CopyNumberedRuleFiles(debian)) return;
    auto full = ReadSpamAssassinFolder(debian, true);
    if (!corpus::WriteSubsetRules(*full, corpus::SharedSubset(*full), subset)) return;
    if (!benchsupport::WriteSpamdSiteFolder(site)) return;

    // A word database of 100,000 words in ascending byte order.
    std::vector<std::string> words;
    words.reserve(kDatabaseWords);
    for (int i = 0; i < kDatabaseWords; ++i) words.push_back("w" + std::to_string(i * 7919));
    for (const char* w : {"viagra", "money", "free", "offer", "meeting", "lunch", "report"})
      words.push_back(w);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::string db = std::to_string(words.size()) + "\t5000\t5000\t2024/5/1\tbench\n";
    for (size_t i = 0; i < words.size(); ++i)
      db += words[i] + "\t45000\t" + std::to_string(i % 13) + "\t" + std::to_string(i % 7) + "\n";
    if (!platform::TryWriteFileAtomic(spam + "spam.db", db)) return;

    UpdateSpamSettings([](SpamSettings& s) {
      s = SpamSettings();
      s.SpamHashActive = true;
      s.AddSubject = false;  // the action step runs, the message file stays
      s.IgnoreMessagesLarger = 0;
    });
    SetSpamAssassinRulesLoaded(false);
    SetSpamEngineSwitch(true);
    // No DNS lookups: the shared subset has none, and nothing leaves the
    // machine.
    GetSpamCheckHooks().resolver = [] { return std::unique_ptr<core::TResolver>(); };
    store::SetConfigInt(store::setting::kAntispamLogLevel, 0);

    auto msgs = corpus::Corpus(300);
    for (size_t i = 0; i < msgs.size(); ++i) {
      const std::string f = root + "m" + std::to_string(i) + ".tmp";
      const std::string p = root + "m" + std::to_string(i) + ".eml";
      if (!platform::TryWriteFileAtomic(f, Crlf(msgs[i].text))) return;
      if (!platform::TryWriteFileAtomic(p, msgs[i].text)) return;
      files.push_back(f);
      plain.push_back(p);
    }
    // spamd drops root and runs as nobody: the folders must be readable
    chmod(root.c_str(), 0755);
    chmod(spam.c_str(), 0755);
    ok = !files.empty();
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_WholeCheck(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  size_t i = static_cast<size_t>(state.thread_index()) * 37;
  size_t spam = 0;
  for (auto _ : state) {
    const std::string& file = S().files[i++ % S().files.size()];
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(platform::FileSize(file));
    c.Sender = "<bench@remote.test>";
    delivery::SetContextRecipients(c, "<user@bench.test>");
    std::unique_ptr<delivery::TContentFilterRecord> record;
    CheckMessageSpam(c, record);
    bool handled = false, held = false;
    ProcessSpamResult(c, handled, held);
    spam += c.IsSpam;
    if (c.MessageFile != file) platform::DeleteFile(c.MessageFile);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["spam_share"] =
      benchmark::Counter(static_cast<double>(spam) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_WholeCheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpamdSameCorpus(benchmark::State& state) {
  if (!S().ok) return state.SkipWithError("set-up failed");
  benchsupport::SpamdRun run;
  for (auto _ : state)
    run = benchsupport::RunSpamdOverFiles(S().subset, S().site, S().plain,
                                          S().root + "spamd.log", 1);
  if (!run.started) return state.SkipWithError("spamd did not start or answer");
  state.counters["messages_per_s"] = static_cast<double>(run.done) / run.seconds;
  state.counters["failed"] = static_cast<double>(run.failed);
}
BENCHMARK(BM_SpamdSameCorpus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
