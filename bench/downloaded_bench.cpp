// Downloaded mail: messages per second fetched from dovecot on loopback
// and delivered into a local POP3-layout mailbox (recipient from To:,
// filters off), over POP3 and over IMAP; beside it getmail6 fetching the
// same mailbox over the same protocol into a Maildir. 500 messages of
// 4 KB; every run fetches every message again (kept on the server, no
// UIDL file for us, read_all for getmail).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/downloaded.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/clientthread.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/imapclient.h"
#include "store/pop3client.h"
#include "store/remote.h"
#include "store/setting_numbers.h"
#include "testsupport/dovecot.h"

namespace {

namespace fs = std::filesystem;
// Every pass is expected to deliver this many; the totals are checked against it before a rate is
// reported.
constexpr int kMessages = 500;
constexpr size_t kSize = 4096;

size_t CountFiles(const std::string& folder) {
  size_t n = 0;
  // A folder not made yet counts as empty; the iterator would throw on it.
  if (!fs::exists(folder)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// Holds both ends of the test: a local store with the mailbox ann, and a dovecot whose account dl
// holds the messages. If dovecot does not start, error() is not empty and no messages are loaded,
// so callers check it first.
class Peer {
 public:
  Peer() {
    root_ = folder_.path();
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "temp");
    store::SetConfigText(store::setting::kTempFolder, root_ + "temp/");
    store::SetConfigInt(store::setting::kMigrationSocketTimeout, 60);
    store::AppendDomainName("bench.test", 1);
    // The local user is ann but the remote login is dl, so the recipient has to come from the To:
    // header.
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", 1,
                                 [](int) { return benchsupport::BenchUser("ann"); });
    store::InitAccountCache();
    delivery::WireDownloadedDelivery();
    fs::create_directories(root_ + "dovecot");
    error_ = dovecot_.Start(root_ + "dovecot");
    if (!error_.empty()) return;
    dovecot_.AddUser("dl", "pw");
    for (int i = 0; i < kMessages; ++i) {
      std::string m = "From: sender@far.test\nTo: Ann <ann@bench.test>\nSubject: message " +
                      std::to_string(i) + "\nMessage-Id: <" + std::to_string(i) + "@far.test>\n\n";
      // Adds lines of 76 bytes until kSize is reached, so messages end slightly above it: message
      // 0 has 92 header bytes and 53 lines, 4120 bytes in all with bare LF line ends.
      for (int n = 0; m.size() < kSize; ++n) {
        std::string line = "line " + std::to_string(n) + " ";
        line.resize(75, 'x');
        m += line + "\n";
      }
      dovecot_.Put("dl", "", m);
    }
  }
  // Resets the library while its folder still exists, since members are destroyed after this body.
  ~Peer() { core::ResetLibraryState(); }
  const std::string& error() const { return error_; }
  testsupport::Dovecot& dovecot() { return dovecot_; }
  const std::string& root() const { return root_; }
  std::string MailboxFolder() const { return root_ + "mail/bench.test/ann/"; }

 private:
  // Declared first, so it is destroyed last, after dovecot_, which works inside it.
  benchsupport::TempFolder folder_{"ma-downloaded"};
  std::string root_;
  testsupport::Dovecot dovecot_;
  std::string error_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

void DownloadAndDeliver(benchmark::State& state, bool imap) {
  Peer& peer = ThePeer();
  if (!peer.error().empty()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied with the clock stopped, so the count below sees this pass alone.
    fs::remove_all(peer.MailboxFolder());
    state.ResumeTiming();
    store::ClientThreadParams p;
    p.ip = "127.0.0.1";
    p.port = imap ? peer.dovecot().imapPort() : peer.dovecot().pop3Port();
    p.remote.SetText(store::raoff::kLogin, 127, "dl");
    p.remote.SetText(store::raoff::kPassword, 127, "pw");
    p.remote.SetU8(store::raoff::kUseIMAP, imap ? 1 : 0);
    // Later passes and the getmail benchmarks fetch the same messages again, so they must stay on
    // the server.
    p.remote.SetU8(store::raoff::kKeepMessages, 1);
    p.remote.SetU8(924, 1);  // recipients from the message
    p.tlsMode = 2;
    p.runMode = 0;
    if (imap) store::TIMAPClientThread::Create(std::move(p));
    else store::TPOP3ClientThread::Create(std::move(p));
    // The download runs on a thread of its own; the count must wait for it, and the wait is part
    // of the measured time.
    store::WaitForClientThreads(600000);
    delivered += CountFiles(peer.MailboxFolder());
  }
  // A lost or doubled message shows here: three passes must give 1,500 files.
  if (delivered != static_cast<size_t>(kMessages) * state.iterations()) {
    state.SkipWithError(("delivered " + std::to_string(delivered)).c_str());
    return;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

void Getmail(benchmark::State& state, bool imap) {
  Peer& peer = ThePeer();
  if (!peer.error().empty()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  const std::string dir = peer.root() + "getmail/";
  const std::string maildir = peer.root() + "maildir/";
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, so the file is fully written before getmail reads it.
    std::ofstream rc(dir + "getmailrc");
    rc << "[retriever]\ntype = " << (imap ? "SimpleIMAPRetriever" : "SimplePOP3Retriever")
       << "\nserver = 127.0.0.1\nport = "
       << (imap ? peer.dovecot().imapPort() : peer.dovecot().pop3Port())
       << "\nusername = dl\npassword = pw\n"
       << (imap ? "mailboxes = (\"INBOX\",)\n" : "")
       << "\n[destination]\ntype = Maildir\npath = " << maildir
       // getmail delivers as an unprivileged user only.
       << (::getuid() == 0 ? "\nuser = nobody" : "")
       << "\n\n[options]\nread_all = true\ndelete = false\nverbose = 0\n";
  }
  const std::string command = "/usr/bin/getmail --getmaildir=" + dir + " --rcfile=getmailrc";
  size_t fetched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(maildir);
    // A Maildir needs its three subfolders; the empty name stands for the folder itself. When run
    // as root, they are handed to the unprivileged user that getmail delivers as.
    for (const char* sub : {"", "new", "cur", "tmp"}) {
      fs::create_directories(maildir + sub);
      if (::getuid() == 0 && ::chown((maildir + sub).c_str(), 65534, 65534) != 0) {
        state.SkipWithError("chown failed");
        return;
      }
    }
    // getmail remembers fetched messages in its oldmail files; dropping them starts each pass
    // without that memory.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("oldmail", 0) == 0) fs::remove(e.path());
    state.ResumeTiming();
    // This starts a new process in each pass, so getmail's start-up time counts in its rate.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("getmail failed");
      return;
    }
    fetched += CountFiles(maildir);
  }
  if (fetched != static_cast<size_t>(kMessages) * state.iterations()) {
    state.SkipWithError(("getmail fetched " + std::to_string(fetched)).c_str());
    return;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
}

void BM_Pop3DownloadDeliver(benchmark::State& s) { DownloadAndDeliver(s, false); }
void BM_ImapDownloadDeliver(benchmark::State& s) { DownloadAndDeliver(s, true); }
void BM_GetmailPop3(benchmark::State& s) { Getmail(s, false); }
void BM_GetmailImap(benchmark::State& s) { Getmail(s, true); }
// Real time is needed because the work runs on other threads and processes, whose CPU time the
// benchmark thread would not show. The order puts each getmail run right after ours for the same
// protocol.
BENCHMARK(BM_Pop3DownloadDeliver)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GetmailPop3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImapDownloadDeliver)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GetmailImap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
