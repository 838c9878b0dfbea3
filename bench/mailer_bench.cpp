// Messages per second sent by Mailer (one SMTP session per message) to
// Postfix's smtp-sink on loopback, beside Postfix's smtp-source sending the
// same message sizes to the same sink with as many sessions at once. Both
// open one connection per message: smtp-source runs without -d (which would
// send every message of a session over one connection).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/mailer.h"
#include "core/state.h"
#include "platform/process.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"

namespace {

// Task switches (voluntary and forced) of this process's threads, or of
// its children that have been waited for.
double TaskSwitches(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// smtp-sink on 127.0.0.1 for the whole run.
class Sink {
 public:
  Sink() {
    port_ = testsupport::FreeLoopbackPort();
    pid_ = testsupport::StartChild({"/usr/sbin/smtp-sink", "-u", "nobody",
                                    "127.0.0.1:" + std::to_string(port_), "512"},
                                   "/tmp/mailer_bench_sink.log");
    for (int i = 0; i < 500 && !Accepting(port_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = Accepting(port_);
  }
  ~Sink() { testsupport::StopChild(pid_); }
  bool ok() const { return ok_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

// A text body of `size` bytes in 78-character lines.
std::string Body(size_t size) {
  std::string body;
  body.reserve(size + 80);
  while (body.size() + 80 <= size) body += std::string(76, 'x') + "\r\n";
  body += std::string(size - body.size(), 'y');
  return body;
}

// One round of each sender, `messages` messages of `size` bytes with
// `senders` sending at once; returns the seconds the round took, or a
// negative value with `error` set.
double MailerRound(std::vector<client::Mailer>& mailers, int messages, std::string& error) {
  const int senders = static_cast<int>(mailers.size());
  std::vector<std::thread> threads;
  std::vector<std::string> errors(mailers.size());
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < senders; s++)
    threads.emplace_back([&, s] {
      for (int i = s; i < messages; i += senders)
        if (mailers[s].SendMail() != client::kSent) {
          errors[s] = "send failed: " + mailers[s].response;
          return;
        }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& e : errors)
    if (!e.empty()) {
      error = e;
      return -1;
    }
  return seconds;
}

double SmtpSourceRound(int size, int senders, int messages, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  platform::RunResult r = platform::RunArgsAndCapture(
      {"/usr/sbin/smtp-source", "-s", std::to_string(senders), "-m", std::to_string(messages), "-l",
       std::to_string(size), "-f", "bench@example.org", "-t", "sink@example.org", TheSink().host()});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.exitCode != 0) {
    error = "smtp-source failed: " + r.output;
    return -1;
  }
  return seconds;
}

// Mailer and smtp-source take turns, one round each per iteration, so both
// see the same load on a shared machine. Counters: messages per second of
// each, and Mailer's rate over smtp-source's.
void BM_MailerBesideSmtpSource(benchmark::State& state) {
  if (!TheSink().ok()) {
    state.SkipWithError("smtp-sink did not start");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const int senders = static_cast<int>(state.range(1));
  const int messages = size > 100000 ? 200 : 2000;
  core::ResetLibraryState(core::kClientProfile);
  std::vector<client::Mailer> mailers(static_cast<size_t>(senders));
  for (auto& m : mailers) {
    m.remoteHost = TheSink().host();
    m.fromAddress = "bench@example.org";
    m.mailFrom = "bench@example.org";
    m.subject = "bench";
    m.AddAddress("sink@example.org", "Sink", client::AddressKind::To);
    m.SetBody(Body(static_cast<size_t>(size)));
  }
  double mailerSeconds = 0, sourceSeconds = 0, mailerSwitches = 0, sourceSwitches = 0;
  for (auto _ : state) {
    std::string error;
    const double selfBefore = TaskSwitches(RUSAGE_SELF);
    const double a = MailerRound(mailers, messages, error);
    mailerSwitches += TaskSwitches(RUSAGE_SELF) - selfBefore;
    const double childrenBefore = TaskSwitches(RUSAGE_CHILDREN);
    const double b = a < 0 ? -1 : SmtpSourceRound(size, senders, messages, error);
    sourceSwitches += TaskSwitches(RUSAGE_CHILDREN) - childrenBefore;
    if (a < 0 || b < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    mailerSeconds += a;
    sourceSeconds += b;
    state.SetIterationTime(a + b);
  }
  const double sent = static_cast<double>(state.iterations()) * messages;
  state.counters["mailer_msg_per_s"] = sent / mailerSeconds;
  state.counters["smtp_source_msg_per_s"] = sent / sourceSeconds;
  state.counters["ratio"] = sourceSeconds / mailerSeconds;
  // Task switches per message (the caller threads' included for Mailer).
  state.counters["mailer_switches_per_msg"] = mailerSwitches / sent;
  state.counters["smtp_source_switches_per_msg"] = sourceSwitches / sent;
}
BENCHMARK(BM_MailerBesideSmtpSource)
    ->Args({4096, 1})
    ->Args({4096, 8})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 8})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
