// The download clients against dovecot on loopback: 2,000 messages of
// 10 KB, 1,000 of 100 KB (and 100 of 1 MB, to show memory flat in message
// size) over IMAP and over POP3, in messages and megabytes per second with
// the peak resident size; beside them Python's imaplib (one FETCH 1:* of
// all messages, and two fetches per message) and poplib (UIDL, then RETR
// each) on the same mailboxes in the same run. And CheckFolderACL on a
// 1,000-line acl.dat.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/clientthread.h"
#include "store/config.h"
#include "store/imapclient.h"
#include "store/pop3client.h"
#include "store/setting_numbers.h"
#include "store/sharedimap.h"
#include "testsupport/dovecot.h"

namespace {

namespace fs = std::filesystem;

struct Mailbox {
  const char* user;
  int count;
  size_t size;
};
constexpr Mailbox kMailboxes[] = {
    {"m100k", 1000, 100 * 1024}, {"m1m", 100, 1024 * 1024}, {"m10k", 2000, 10 * 1024}};

class Peer {
 public:
  Peer() {
    const std::string root = folder_.path();
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root);
    store::SetConfigInt(store::setting::kMigrationSocketTimeout, 60);
    fs::create_directories(root + "dovecot");
    error_ = dovecot_.Start(root + "dovecot");
    if (!error_.empty()) return;
    std::vector<std::pair<std::string, std::string>> users;
    for (const Mailbox& m : kMailboxes) users.push_back({m.user, "pw"});
    dovecot_.AddUsers(users);
    for (const Mailbox& m : kMailboxes) {
      std::string body = "Subject: bench\n\n";
      while (body.size() < m.size) body += std::string(75, 'x') + "\n";
      for (int i = 0; i < m.count; ++i) dovecot_.Put(m.user, "", body);
    }
    // Every message stays on the server (keep messages, no UIDL file), and
    // each download is thrown away.
    store::ClientDeliveryHooks().deliverDownloadedMessage =
        [](store::TPOP3ClientConnection& c, uint8_t, core::TCustomWinSocket*, int) {
          platform::DeleteFile(c.messageFile);
          return true;
        };
  }
  const std::string& error() const { return error_; }
  testsupport::Dovecot& dovecot() { return dovecot_; }
  const std::string& root() const { return folder_.path(); }

 private:
  benchsupport::TempFolder folder_{"ma-migration"};
  testsupport::Dovecot dovecot_;
  std::string error_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

double PeakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void Download(benchmark::State& state, bool imap) {
  Peer& peer = ThePeer();
  if (!peer.error().empty()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  const Mailbox& m = kMailboxes[state.range(0)];
  store::TClientHostState host;
  for (auto _ : state) {
    store::ClientThreadParams p;
    p.ip = "127.0.0.1";
    p.port = imap ? peer.dovecot().imapPort() : peer.dovecot().pop3Port();
    p.remote.SetText(store::raoff::kLogin, 127, m.user);
    p.remote.SetText(store::raoff::kPassword, 127, "pw");
    p.remote.SetU8(store::raoff::kUseIMAP, imap ? 1 : 0);
    p.remote.SetU8(store::raoff::kKeepMessages, 1);
    p.tlsMode = 2;
    p.runMode = 0;
    p.host = &host;
    if (imap) store::TIMAPClientThread::Create(std::move(p));
    else store::TPOP3ClientThread::Create(std::move(p));
    store::WaitForClientThreads(600000);
  }
  const int32_t done = imap ? host.imapDownloaded.load() : host.pop3Downloaded.load();
  if (done != m.count * static_cast<int32_t>(state.iterations())) {
    state.SkipWithError("not every message was downloaded");
    return;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(done) * static_cast<double>(m.size) / (1024.0 * 1024.0),
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = PeakRssMB();
  state.SetLabel(std::to_string(m.count) + " x " + std::to_string(m.size / 1024) + " KB");
}

void BM_ImapDownload(benchmark::State& state) { Download(state, true); }
void BM_Pop3Download(benchmark::State& state) { Download(state, false); }
BENCHMARK(BM_ImapDownload)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Pop3Download)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Args: mailbox, form (0 imaplib with one FETCH 1:*, 1 imaplib with two
// fetches per message, 2 poplib, 3 imaplib with one FETCH 1:* after a
// read-only EXAMINE). The time is Python's own, from connecting
// to logging out.
void BM_PythonFetch(benchmark::State& state) {
  Peer& peer = ThePeer();
  if (!peer.error().empty()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  const Mailbox& m = kMailboxes[state.range(0)];
  static const char* const kForms[] = {"imap-bulk", "imap-each", "pop3", "imap-examine"};
  const int form = static_cast<int>(state.range(1));
  const uint16_t port = form == 2 ? peer.dovecot().pop3Port() : peer.dovecot().imapPort();
  const std::string command = std::string("/usr/bin/python3 " MA_BENCH_SOURCE_DIR "/bench/mail_fetch_peer.py ") +
                              kForms[form] + " " + std::to_string(port) + " " + m.user + " pw";
  int64_t done = 0;
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double seconds = 0;
    long long messages = 0, bytes = 0;
    const int got = p ? std::fscanf(p, "%lf %lld %lld", &seconds, &messages, &bytes) : 0;
    const int rc = p ? ::pclose(p) : -1;
    if (got != 3 || rc != 0 || messages != m.count) {
      state.SkipWithError("the Python client failed (python3)");
      return;
    }
    state.SetIterationTime(seconds);
    done += messages;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(done) * static_cast<double>(m.size) / (1024.0 * 1024.0),
      benchmark::Counter::kIsRate);
  state.SetLabel(std::string(kForms[form]) + ", " + std::to_string(m.count) + " x " +
                 std::to_string(m.size / 1024) + " KB");
}
BENCHMARK(BM_PythonFetch)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})
    ->ArgNames({"mailbox", "form"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseManualTime();

// CheckFolderACL on a 1,000-line acl.dat whose last line names the user.
void BM_CheckFolderACL(benchmark::State& state) {
  Peer& peer = ThePeer();
  const std::string file = peer.root() + "acl.dat";
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 999; ++i)
      f << "user" << i << "@bench.test,Team=lrs;Team/Sub=lrswi\r\n";
    f << "reader@bench.test,Other=l;Team=lrswipcd;*=lr\r\n";
  }
  std::string rights;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::CheckFolderACL(file, "Team\\Sub", "reader@bench.test", rights));
  }
  if (rights != "lrswipcd") state.SkipWithError(("unexpected rights " + rights).c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckFolderACL);

}  // namespace
