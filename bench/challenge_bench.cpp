// Challenge-response holds per second: a message from a new sender to one of
// 1,000 accounts (new folder, challenge.dat, the held pair, the Challenge
// row in SQLite, the challenge message generated and handed on), and a
// further message from a pending sender (the pair added to its folder, no
// second challenge), from 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "antispam/challenge.h"
#include "antispam/spamsettings.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "db/dbapi.h"
#include "delivery/context.h"
#include "delivery/hooks.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAccounts = 1000;

class Installation {
 public:
  // The order matters: the state is reset before the folders and settings are filled in, users.cfg
  // is written before the account cache is initialised, and the database library is copied into
  // the install folder before it is loaded.
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "mail");
    fs::create_directories(root_ + "temp");
    fs::create_directories(root_ + "spam");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    store::SetConfigText(store::setting::kTempFolder, root_ + "temp/");
    store::SetConfigText(store::setting::kHostName, "mx.bench.test");
    store::AppendDomainName("bench.test", 1);
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", kAccounts, [](int i) {
      return benchsupport::BenchUser("u" + std::to_string(i));
    });
    store::InitAccountCache();
    fs::copy_file(MA_DB_LIB, root_ + "libmadb.so");
    bound_ = store::LoadDatabaseLibrary();
    antispam::SetSpamFolder(root_ + "spam/");
    antispam::SetSpamChallengeConnection(root_ + "challenge.db");
    const db::ShortText conn(root_ + "challenge.db");
    // The && skips the table creation when the library did not load, so DbEntries is not called
    // through in that case; ready() then reports false.
    bound_ = bound_ && store::DbEntries().DBChallengeCreateTables(conn.data()) == 1;
    antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
      s.SpamChallenge = true;
      s.SpamChallengeGroupWare = false;
      s.SpamChallengeSendOnce = true;
    });
    // Accepts every remote hand-off at once, so the timings hold no network delivery.
    delivery::Hooks().handOffRemote = [](delivery::TSMTPConnection&, const std::string&) {
      return true;
    };
    message_ = root_ + "message.tmp";
    platform::WriteFileAtomic(message_,
                              "From: someone@remote.test\r\nSubject: Hello\r\n\r\n"
                              "A first message from a new sender.\r\n.\r\n");
  }
  // Runs before the members are destroyed, so the library is unloaded and the state reset while
  // folder_ still exists on disk.
  ~Installation() {
    store::UnloadDatabaseLibrary();
    core::ResetLibraryState();
  }
  bool ready() const { return bound_; }
  const std::string& message() const { return message_; }

 private:
  benchsupport::TempFolder folder_{"ma-challenge-bench"};
  std::string root_, message_;
  bool bound_ = false;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

// Shared by all threads and never reset, so a number is not handed out twice, even when the
// benchmark function is entered again for another run.
std::atomic<int64_t> g_sender{0};

// Arg 0: a new sender every time; 1: one pending sender per thread.
void BM_ChallengeHold(benchmark::State& state) {
  Installation& inst = Inst();
  if (!inst.ready()) {
    state.SkipWithError("the database layer cannot be loaded");
    return;
  }
  const bool pending = state.range(0) == 1;
  const std::string own = "t" + std::to_string(state.thread_index()) + "-" +
                          std::to_string(g_sender.fetch_add(1)) + "@remote.test";
  int64_t n = 0;
  for (auto _ : state) {
    const std::string sender =
        pending ? own : std::to_string(g_sender.fetch_add(1)) + "@remote.test";
    delivery::TSMTPConnection c;
    c.MessageFile = inst.message();
    c.MessageSize = 80;
    c.Sender = "<" + sender + ">";
    // Pending senders stay with one account, thread 3 with u3. Otherwise each thread walks u0 to
    // u999 and starts over at u0 on its 1,001st message; threads may share an account, but not a
    // sender.
    const int64_t account = pending ? state.thread_index() : n++ % kAccounts;
    delivery::SetContextRecipients(c, "<u" + std::to_string(account) + "@bench.test>");
    bool handled = false, refuse = false;
    // A true result means the message was not held, which would make the measured rate
    // meaningless, so the run stops with an error.
    if (antispam::HoldForChallenge(c, handled, refuse, false)) {
      state.SkipWithError("a message was not held");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Four combinations run: both arguments, each with 1 and 8 threads. Rates use wall-clock time, so
// they show the throughput of the threads together.
BENCHMARK(BM_ChallengeHold)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
