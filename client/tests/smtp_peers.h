// The SMTP servers of the client tests: aiosmtpd (smtp_peer.py) started in
// a private folder, and a scripted server on a thread for exact replies.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace smtptest {

// aiosmtpd on 127.0.0.1; fails the test when it does not start.
class AioPeer {
 public:
  explicit AioPeer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(std::getenv("MA_SOURCE_DIR")) + "/client/tests/smtp_peer.py",
                                     dir_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = testsupport::StartChild(argv, dir_.file("peer.log"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && testsupport::ChildRunning(pid_)) {
      if (dir_.exists("port")) {
        port_ = std::stoi(dir_.read("port"));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~AioPeer() { testsupport::StopChild(pid_); }
  bool started() const { return port_ != 0; }
  std::string log() const { return dir_.exists("peer.log") ? dir_.read("peer.log") : ""; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string hostByName() const { return "localhost:" + std::to_string(port_); }
  // Message n (from 1) as received, and its envelope lines; "" when none.
  std::string message(int n) const {
    const std::string f = std::to_string(n) + ".eml";
    return dir_.exists(f) ? dir_.read(f) : "";
  }
  std::string envelope(int n) const {
    const std::string f = std::to_string(n) + ".env";
    return dir_.exists(f) ? dir_.read(f) : "";
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One connection, answered by a script: the greeting, then for each
// command line the reply the script gives ("" sends nothing, "<close>"
// closes). After a 354 reply the data up to CRLF "." CRLF is collected and
// the script is asked with the line "<data>".
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& line)>;
  ScriptedServer(std::string greeting, Script script) : greeting_(std::move(greeting)), script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  // How the connection ended, once it has: "reset" (the client reset it),
  // "closed" (the client closed it in order), "server" (the script closed
  // it first), "" (it did not end).
  std::string ending() {
    if (thread_.joinable()) thread_.join();
    return ending_;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> l(mu_);
    return commands_;
  }
  std::string data() {
    std::lock_guard<std::mutex> l(mu_);
    return data_;
  }

 private:
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Send(int fd, const std::string& text) {
    // Sent in pieces when the script marks them with "<split>".
    size_t start = 0;
    for (;;) {
      const size_t mark = text.find("<split>", start);
      const std::string piece = text.substr(start, mark == std::string::npos ? std::string::npos : mark - start);
      (void)!::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (mark == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      start = mark + 7;
    }
  }
  void Serve() {
    if (!Readable(listen_)) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    Send(fd, greeting_);
    std::string buffer;
    bool inData = false;
    char chunk[4096];
    while (Readable(fd)) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ending_ = n == 0 ? "closed" : errno == ECONNRESET ? "reset" : "error";
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      bool closed = false;
      for (;;) {
        std::string line;
        if (inData) {
          const size_t end = buffer.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          {
            std::lock_guard<std::mutex> l(mu_);
            data_ = buffer.substr(0, end + 5);
          }
          buffer.erase(0, end + 5);
          inData = false;
          line = "<data>";
        } else {
          const size_t end = buffer.find("\r\n");
          if (end == std::string::npos) break;
          line = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          std::lock_guard<std::mutex> l(mu_);
          commands_.push_back(line);
        }
        const std::string reply = script_(line);
        if (reply == "<close>") {
          ending_ = "server";
          closed = true;
          break;
        }
        if (!reply.empty()) Send(fd, reply);
        if (reply.rfind("354", 0) == 0) inData = true;
      }
      if (closed) break;
    }
    ::close(fd);
  }

  std::string greeting_;
  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string ending_;  // the serving thread's until it ends
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_;
};

// A script that accepts everything.
inline std::string Accepting(const std::string& line) {
  if (line == "DATA") return "354 go ahead\r\n";
  if (line == "QUIT") return "221 bye\r\n";
  return "250 ok\r\n";
}

}  // namespace smtptest
