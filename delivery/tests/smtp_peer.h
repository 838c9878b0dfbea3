// python3-aiosmtpd as the SMTP peer of delivery tests: a sink started on
// 127.0.0.1 by the test (a child process, stopped when its standard input
// closes) that stores each message's DATA and envelope, and a client that
// runs one SMTP transaction with given bytes as DATA.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tempdir.h"

extern char** environ;

namespace deliverytest {

namespace fs = std::filesystem;

inline const char kSinkScript[] = R"PY(
import os, socket, sys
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
sys.stdin.read()
c.stop()
)PY";

// The SMTP sink as a child process; stopped when its standard input closes.
class SmtpSink {
 public:
  explicit SmtpSink(const testsupport::TempDir& dir) : dir_(dir) {
    dir.write("sink.py", kSinkScript);
    fs::create_directories(dir.file("received"));
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string script = dir.file("sink.py"), out = dir.file("received");
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(out.c_str()), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdin_ = fds[1];
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(dir.file("received/port")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(dir.file("received/port"))) port_ = std::stoi(dir.read("received/port"));
  }
  ~SmtpSink() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string Received(int n) const { return dir_.read("received/" + std::to_string(n) + ".eml"); }
  // MAIL FROM and each RCPT TO of transaction n, one per line.
  std::string Envelope(int n) const { return dir_.read("received/" + std::to_string(n) + ".eml.env"); }

 private:
  const testsupport::TempDir& dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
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
