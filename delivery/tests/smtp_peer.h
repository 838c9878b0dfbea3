// python3-aiosmtpd as the SMTP peer of delivery tests: a sink started on
// 127.0.0.1 by the test (a child process, stopped when its standard input
// closes) that stores each message's DATA and envelope, and a client that
// runs one SMTP transaction with given bytes as DATA.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace deliverytest {

namespace fs = std::filesystem;

inline const char kSinkScript[] = R"PY(
import os, signal, socket, sys
from aiosmtpd.controller import Controller

out = sys.argv[1]

class Sink:
    def __init__(self):
        self.n = 0
    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        name = os.path.join(out, "%d.eml" % self.n)
        with open(name + ".part", "wb") as f:
            f.write(envelope.original_content)
        with open(name + ".env.part", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        os.rename(name + ".env.part", name + ".env")
        os.rename(name + ".part", name)
        return "250 OK"

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
c = Controller(Sink(), hostname="127.0.0.1", port=port)
c.start()
with open(os.path.join(out, "port.part"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(out, "port.part"), os.path.join(out, "port"))
signal.pause()  # until SIGTERM ends it
)PY";

// The SMTP sink as a child process, stopped with the object (or with the
// test process).
class SmtpSink {
 public:
  explicit SmtpSink(const testsupport::TempDir& dir) : dir_(dir) {
    dir.write("sink.py", kSinkScript);
    fs::create_directories(dir.file("received"));
    pid_ = testsupport::StartChild({"/usr/bin/python3", dir.file("sink.py"), dir.file("received")},
                                   dir.file("sink.log"));
    for (int i = 0; i < 200 && testsupport::ChildRunning(pid_) && !fs::exists(dir.file("received/port")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(dir.file("received/port"))) port_ = std::stoi(dir.read("received/port"));
  }
  ~SmtpSink() { testsupport::StopChild(pid_); }
  int port() const { return port_; }
  std::string Received(int n) const { return dir_.read("received/" + std::to_string(n) + ".eml"); }
  // MAIL FROM and each RCPT TO of transaction n, one per line.
  std::string Envelope(int n) const { return dir_.read("received/" + std::to_string(n) + ".eml.env"); }

 private:
  const testsupport::TempDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One SMTP transaction whose DATA is `data` exactly as given.
class SmtpClient {
 public:
  explicit SmtpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SmtpClient() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Reply() {
    std::string line;
    char ch;
    while (read(fd_, &ch, 1) == 1) {
      line += ch;
      if (ch == '\n') {
        if (line.size() >= 4 && line[3] == '-') {
          line.clear();
          continue;
        }
        break;
      }
    }
    return line.substr(0, 3);
  }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  bool Transaction(const std::string& data, const std::string& from = "<sender@remote.test>",
                   const std::vector<std::string>& to = {"<someone@replay.test>"}) {
    if (!ok_ || Reply() != "220") return false;
    Send("HELO replay.test\r\n");
    if (Reply() != "250") return false;
    Send("MAIL FROM:" + from + "\r\n");
    if (Reply() != "250") return false;
    for (const std::string& rcpt : to) {
      Send("RCPT TO:" + rcpt + "\r\n");
      if (Reply() != "250") return false;
    }
    Send("DATA\r\n");
    if (Reply() != "354") return false;
    Send(data);
    if (Reply() != "250") return false;
    Send("QUIT\r\n");
    Reply();
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace deliverytest
