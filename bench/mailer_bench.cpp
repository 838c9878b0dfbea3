// Messages per second sent by Mailer (one SMTP session per message) to
// Postfix's smtp-sink on loopback, beside Postfix's smtp-source sending the
// same message sizes to the same sink with as many sessions at once. Both
// open one connection per message: smtp-source runs without -d (which would
// send every message of a session over one connection).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "client/mailer.h"
#include "core/state.h"
#include "platform/process.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"

namespace {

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

void BM_MailerToSmtpSink(benchmark::State& state) {
  if (!TheSink().ok()) {
    state.SkipWithError("smtp-sink did not start");
    return;
  }
  if (state.thread_index() == 0) core::ResetLibraryState(core::kClientProfile);
  client::Mailer m;
  m.remoteHost = TheSink().host();
  m.fromAddress = "bench@example.org";
  m.mailFrom = "bench@example.org";
  m.subject = "bench";
  m.AddAddress("sink@example.org", "Sink", client::AddressKind::To);
  m.SetBody(Body(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    if (m.SendMail() != client::kSent) {
      state.SkipWithError(("send failed: " + m.response).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MailerToSmtpSink)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime();

// smtp-source: `messages` messages of the size, `sessions` at once; one
// benchmark iteration is one run of the program.
void BM_SmtpSourceToSmtpSink(benchmark::State& state) {
  if (!TheSink().ok()) {
    state.SkipWithError("smtp-sink did not start");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  const int sessions = static_cast<int>(state.range(1));
  const int messages = size > 100000 ? 200 : 2000;
  for (auto _ : state) {
    platform::RunResult r = platform::RunArgsAndCapture(
        {"/usr/sbin/smtp-source", "-s", std::to_string(sessions), "-m", std::to_string(messages), "-l",
         std::to_string(size), "-f", "bench@example.org", "-t", "sink@example.org", TheSink().host()});
    if (r.exitCode != 0) {
      state.SkipWithError(("smtp-source failed: " + r.output).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.SetBytesProcessed(state.iterations() * messages * static_cast<int64_t>(size));
}
BENCHMARK(BM_SmtpSourceToSmtpSink)
    ->Args({4096, 1})
    ->Args({4096, 8})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
