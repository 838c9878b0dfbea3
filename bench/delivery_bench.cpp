// Mailbox delivery: messages per second and stored MB per second into
// POP3- and IMAP-layout mailboxes, for Python's email test messages and
// generated 4 KB, 64 KB and 1 MB messages, to 1 and 1,000 recipients, from
// 1 and 8 threads. Every stored file is flushed to disk before it gets its
// name. Beside it, dovecot delivers the same corpus into Maildir with
// mail_fsync = always, in both of its forms: dovecot-lda (a process per
// message) and its LMTP service over one kept connection per thread.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/state.h"
#include "delivery/driver.h"
#include "delivery/hooks.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/setting_numbers.h"
#include "testsupport/dovecot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kMailboxes = 1000;  // per layout

struct Message {
  std::string plain;    // the message, CR LF lines
  std::string spooled;  // its SMTP data form
  std::string file;     // the spool file
};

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

std::string WithCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string Generated(size_t size) {
  std::string m = "From: bench@remote.test\r\nTo: someone@bench.test\r\nSubject: " +
                  std::to_string(size) + " bytes\r\n\r\n";
  size_t n = 0;
  while (m.size() < size) {
    std::string line = (n % 17 == 0 ? "." : "") + std::string("line ") + std::to_string(n) + " ";
    ++n;
    line.resize(76, 'x');
    m += line + "\r\n";
  }
  return m;
}

class Installation {
 public:
  Installation() {
    root_ = folder_.path();
    fs::create_directories(root_ + "config/bench.test");
    fs::create_directories(root_ + "mail");
    fs::create_directories(root_ + "temp");
    fs::create_directories(root_ + "spool");
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root_);
    store::SetConfigText(store::setting::kTempFolder, root_ + "temp/");
    store::AppendDomainName("bench.test", 1);
    benchsupport::WriteUsersFile(root_ + "config/bench.test/users.cfg", 2 * kMailboxes, [](int i) {
      platform::Record r = benchsupport::BenchUser((i < kMailboxes ? "p" : "m") +
                                                  std::to_string(i % kMailboxes));
      r.SetU8(store::useroff::kMailboxType, i < kMailboxes ? 0 : 1);
      return r;
    });
    store::InitAccountCache();

    // Corpora: 0 Python's email test messages, 1 4 KB, 2 64 KB, 3 1 MB.
    corpora_.resize(4);
    std::vector<fs::path> found;
    for (const auto& d : fs::directory_iterator("/usr/lib")) {
      const fs::path data = d.path() / "test" / "test_email" / "data";
      if (d.path().filename().string().rfind("python3", 0) == 0 && fs::is_directory(data))
        for (const auto& e : fs::directory_iterator(data))
          if (e.path().filename().string().rfind("msg_", 0) == 0) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) {
      std::ifstream in(p, std::ios::binary);
      Add(0, WithCRLF(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    Add(1, Generated(4096));
    Add(2, Generated(65536));
    Add(3, Generated(1 << 20));
    for (int r = 0; r < kMailboxes; ++r) all_[0] += "p" + std::to_string(r) + "@bench.test;";
    for (int r = 0; r < kMailboxes; ++r) all_[1] += "m" + std::to_string(r) + "@bench.test;";
  }
  ~Installation() { core::ResetLibraryState(); }

  const std::string& root() const { return root_; }
  const std::vector<Message>& corpus(int n) const { return corpora_[static_cast<size_t>(n)]; }
  const std::string& everyone(int layout) const { return all_[layout]; }
  void ClearMail() { fs::remove_all(root_ + "mail/bench.test"); }

 private:
  void Add(int corpus, const std::string& plain) {
    Message m;
    m.plain = plain;
    m.spooled = Stuff(plain);
    m.file = root_ + "spool/" + std::to_string(corpus) + "-" +
             std::to_string(corpora_[static_cast<size_t>(corpus)].size()) + ".tmp";
    platform::WriteFileAtomic(m.file, m.spooled);
    corpora_[static_cast<size_t>(corpus)].push_back(m);
  }

  benchsupport::TempFolder folder_{"ma-delivery-bench"};
  std::string root_;
  std::vector<std::vector<Message>> corpora_;
  std::string all_[2];
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

// Args: layout (0 POP3, 1 IMAP), corpus, recipients (1 or 1,000).
void BM_Deliver(benchmark::State& state) {
  Installation& inst = Inst();
  const int layout = static_cast<int>(state.range(0));
  const auto& corpus = inst.corpus(static_cast<int>(state.range(1)));
  const bool many = state.range(2) > 1;
  const std::string one =
      std::string(layout ? "m" : "p") + std::to_string(state.thread_index()) + "@bench.test";
  const std::string& recipients = many ? inst.everyone(layout) : one;
  const int64_t copies = many ? kMailboxes : 1;
  if (state.thread_index() == 0) inst.ClearMail();
  size_t next = static_cast<size_t>(state.thread_index());
  int64_t bytes = 0;
  for (auto _ : state) {
    const Message& m = corpus[next++ % corpus.size()];
    delivery::TSMTPConnection c;
    c.MessageFile = m.file;
    c.MessageSize = static_cast<int64_t>(m.spooled.size());
    c.Sender = "<bench@remote.test>";
    if (!delivery::DeliverMessageToRecipients(c, recipients, false)) {
      state.SkipWithError("a delivery failed");
      break;
    }
    bytes += static_cast<int64_t>(m.spooled.size()) * copies;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["stored/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * copies), benchmark::Counter::kIsRate);
}

void DeliverArgs(benchmark::internal::Benchmark* b) {
  for (int layout : {0, 1}) {
    for (int corpus : {0, 1, 2, 3}) b->Args({layout, corpus, 1});
    for (int corpus : {0, 1}) b->Args({layout, corpus, kMailboxes});
  }
}
BENCHMARK(BM_Deliver)->Apply(DeliverArgs)->ArgNames({"imap", "corpus", "rcpt"})->Threads(1)->Threads(8)->UseRealTime();

// ---- the recipient loop at real sizes ----

// Arg: recipients (10,000 or 70,000, past a 16-bit count), all remote: the
// driver's walk over the list, the local-domain test of each and the one
// hand-off of the rest, which counts that every recipient arrived. The
// figure to compare is the time per recipient of the two sizes.
void BM_RecipientLoop(benchmark::State& state) {
  Installation& inst = Inst();
  const int64_t n = state.range(0);
  std::string list;
  for (int64_t i = 0; i < n; ++i) list += "r" + std::to_string(i) + "@remote.test;";
  auto& hooks = delivery::Hooks();
  const auto saved = hooks.handOffRemote;
  int64_t handed = 0;
  hooks.handOffRemote = [&](delivery::TSMTPConnection&, const std::string& items) {
    handed = std::count(items.begin(), items.end(), ';');
    return true;
  };
  const Message& m = inst.corpus(1)[0];
  for (auto _ : state) {
    delivery::TSMTPConnection c;
    c.MessageFile = m.file;
    c.MessageSize = static_cast<int64_t>(m.spooled.size());
    c.Sender = "<bench@remote.test>";
    handed = 0;
    if (!delivery::DeliverMessageToRecipients(c, list, false) || handed != n) {
      state.SkipWithError("not every recipient was handed on");
      break;
    }
  }
  hooks.handOffRemote = saved;
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["s/rcpt"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecipientLoop)->Arg(10000)->Arg(70000)->ArgName("rcpt")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- dovecot-lda on the same corpus ----

constexpr char kDovecotLda[] = "/usr/lib/dovecot/dovecot-lda";
constexpr char kDovecot[] = "/usr/sbin/dovecot";

// A private dovecot master (for the static user database's auth socket),
// started here and stopped by its process id.
class Dovecot {
 public:
  Dovecot() {
    dir_ = Inst().root() + "dovecot/";
    fs::create_directories(dir_ + "run");
    fs::create_directories(dir_ + "state");
    fs::create_directories(dir_ + "home");
    // Root may not own mail: deliver as nobody then.
    const unsigned uid = getuid() == 0 ? 65534u : getuid(), gid = getuid() == 0 ? 65534u : getgid();
    if (chown((dir_ + "home").c_str(), uid, gid) != 0 && getuid() == 0) return;
    // The delivering user must reach its home below the private folder.
    chmod(Inst().root().c_str(), 0755);
    chmod(dir_.c_str(), 0755);
    std::ofstream conf(dir_ + "dovecot.conf");
    conf << "protocols =\nssl = no\nbase_dir = " << dir_ << "run\nstate_dir = " << dir_
         << "state\nlog_path = " << dir_ << "dovecot.log\nmail_location = maildir:~/Maildir\n"
         << "mail_fsync = always\nfirst_valid_uid = 1\npostmaster_address = postmaster@bench.test\n"
         << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid
         << " home=" << dir_ << "home/%u\n}\npassdb {\n  driver = static\n  args = nopassword=y\n}\n";
    if (getuid() != 0) {
      conf << "default_internal_user = " << getenv("USER") << "\ndefault_login_user = "
           << getenv("USER") << "\n";
    }
    conf.close();
    if (Run({kDovecot, "-c", dir_ + "dovecot.conf"}, "") != 0) {
      std::ifstream log(dir_ + "dovecot.log");
      std::fprintf(stderr, "dovecot: %s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
      return;
    }
    // The master writes its process id once it runs.
    for (int i = 0; i < 200 && (master_ <= 0 || !fs::exists(dir_ + "run/auth-userdb")); ++i) {
      usleep(50000);
      std::ifstream pidFile(dir_ + "run/master.pid");
      pidFile >> master_;
    }
    ok_ = master_ > 0 && fs::exists(dir_ + "run/auth-userdb");
  }
  ~Dovecot() {
    if (master_ > 0) kill(master_, SIGTERM);
  }
  bool ok() const { return ok_; }
  // One delivery: a new dovecot-lda process reading the message.
  bool Deliver(const std::string& plainFile, const std::string& user) {
    return Run({kDovecotLda, "-c", dir_ + "dovecot.conf", "-d", user, "-f", "bench@remote.test"},
               plainFile) == 0;
  }

  static int Run(const std::vector<std::string>& args, const std::string& input) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // The daemon must not keep the benchmark's output open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string dir_;
  pid_t master_ = -1;
  bool ok_ = false;
};

Dovecot& Dove() {
  static Dovecot d;
  return d;
}

// Args: corpus. One recipient, one thread: a process per message.
void BM_DovecotLda(benchmark::State& state) {
  Dovecot& d = Dove();
  if (!d.ok()) {
    state.SkipWithError("dovecot could not be started (package dovecot-core)");
    return;
  }
  const auto& corpus = Inst().corpus(static_cast<int>(state.range(0)));
  // dovecot-lda reads the plain message.
  std::vector<std::string> files;
  for (size_t i = 0; i < corpus.size(); ++i) {
    files.push_back(Inst().root() + "spool/plain-" + std::to_string(state.range(0)) + "-" + std::to_string(i));
    platform::WriteFileAtomic(files.back(), corpus[i].plain);
  }
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const size_t i = next++ % corpus.size();
    if (!d.Deliver(files[i], "joe")) {
      state.SkipWithError("dovecot-lda failed");
      break;
    }
    bytes += static_cast<int64_t>(corpus[i].plain.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DovecotLda)->ArgName("corpus")->DenseRange(0, 3)->Iterations(40)->UseRealTime();

// ---- dovecot's LMTP service on the same corpus ----

// A dovecot with its LMTP service on 127.0.0.1 (started here, from the
// tests' peer launcher), a mailbox per sending thread.
class LmtpPeer {
 public:
  LmtpPeer() {
    dir_ = Inst().root() + "lmtp";
    fs::create_directories(dir_);
    testsupport::DovecotOptions o;
    o.lmtp = true;
    o.extraLines = "mail_fsync = always\n";
    error_ = dovecot_.Start(dir_, o);
    if (!error_.empty()) return;
    std::vector<std::pair<std::string, std::string>> users;
    for (int t = 0; t < 8; ++t) users.push_back({"joe" + std::to_string(t) + "@bench.test", "pw"});
    dovecot_.AddUsers(users);
  }
  const std::string& error() const { return error_; }
  uint16_t port() const { return dovecot_.lmtpPort(); }
  std::string home(const std::string& user) const { return dir_ + "/home/" + user; }

 private:
  std::string dir_;
  testsupport::Dovecot dovecot_;
  std::string error_;
};

LmtpPeer& Lmtp() {
  static LmtpPeer p;
  return p;
}

// One LMTP connection: commands out, replies (multi-line ones whole) in.
class LmtpSession {
 public:
  explicit LmtpSession(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = Reply() == 220 && Send("LHLO bench.test\r\n") && Reply() == 250;
  }
  ~LmtpSession() {
    if (fd_ >= 0) {
      if (ok_ && Send("QUIT\r\n")) Reply();
      ::close(fd_);
    }
  }
  bool ok() const { return ok_; }

  // One message to one recipient, the envelope pipelined (the server offers
  // PIPELINING), the stuffed data with its terminator after the 354.
  bool Deliver(const std::string& recipient, const std::string& stuffed) {
    return Send("MAIL FROM:<bench@remote.test>\r\nRCPT TO:<" + recipient + ">\r\nDATA\r\n") &&
           Reply() == 250 && Reply() == 250 && Reply() == 354 && Send(stuffed) && Reply() == 250;
  }

 private:
  bool Send(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The code of the next reply, -1 when the connection ends.
  int Reply() {
    for (;;) {
      const size_t lf = buf_.find('\n');
      if (lf == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return -1;
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (line.size() >= 4 && line[3] == '-') continue;  // more lines follow
      return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : -1;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// Args: corpus. One kept connection per thread, one recipient per message
// (the thread's own mailbox).
void BM_DovecotLmtp(benchmark::State& state) {
  LmtpPeer& peer = Lmtp();
  if (!peer.error().empty()) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  const auto& corpus = Inst().corpus(static_cast<int>(state.range(0)));
  LmtpSession session(peer.port());
  if (!session.ok()) {
    state.SkipWithError("no LMTP session");
    return;
  }
  const std::string recipient = "joe" + std::to_string(state.thread_index()) + "@bench.test";
  // Each run starts from an empty mailbox, as ours do (dovecot makes it anew).
  std::error_code ec;
  fs::remove_all(peer.home(recipient) + "/Maildir", ec);
  size_t next = static_cast<size_t>(state.thread_index());
  int64_t bytes = 0;
  for (auto _ : state) {
    const Message& m = corpus[next++ % corpus.size()];
    if (!session.Deliver(recipient, m.spooled)) {
      state.SkipWithError("an LMTP delivery failed");
      break;
    }
    bytes += static_cast<int64_t>(m.spooled.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DovecotLmtp)->ArgName("corpus")->DenseRange(0, 3)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
