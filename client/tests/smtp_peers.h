// The SMTP servers of the client tests: aiosmtpd (smtp_peer.py) started in
// a private folder, and a scripted server on a thread for exact replies.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// the script is asked with the line "<data>". Marks in a reply (or the
// greeting):
//   "<split>"  the parts around it are sent 30 ms apart;
//   "<fin>" at the end: the reply and the server's close (FIN) leave in one
//              segment; the server answers nothing more and reads on until
//              the client closes;
//   "<flood N>UNIT<end>TAIL": UNIT sent N times (0: over and over), then
//              TAIL, from one 64 KB block;
//   "<trickle>UNIT": the bytes of UNIT one at a time, 20 ms apart, over
//              and over.
// Floods and trickles end when the client goes or after 10 s.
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
  // Writes all of `data` unless the client goes, the server stops or
  // `until` passes first.
  bool SendAll(int fd, const char* data, size_t size, std::chrono::steady_clock::time_point until) {
    while (size > 0 && !stop_ && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return size == 0;
  }
  void Flood(int fd, const std::string& text) {
    const size_t space = text.find('>');
    const size_t end = text.find("<end>");
    long count = std::stol(text.substr(7, space - 7));
    const std::string unit = text.substr(space + 1, end - space - 1);
    const std::string tail = end == std::string::npos ? std::string() : text.substr(end + 5);
    std::string block;
    while (block.size() + unit.size() <= 65536) block += unit;
    const long perBlock = static_cast<long>(block.size() / unit.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (long left = count; count == 0 || left > 0; left -= perBlock) {
      const size_t units = count == 0 ? perBlock : std::min(left, perBlock);
      if (!SendAll(fd, block.data(), units * unit.size(), until)) return;
    }
    SendAll(fd, tail.data(), tail.size(), until);
  }
  void Trickle(int fd, const std::string& unit) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; SendAll(fd, &unit[i % unit.size()], 1, until); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // False once the server has closed its side ("<fin>").
  bool Send(int fd, std::string text) {
    if (text.rfind("<flood ", 0) == 0) {
      Flood(fd, text);
      return true;
    }
    if (text.rfind("<trickle>", 0) == 0) {
      Trickle(fd, text.substr(9));
      return true;
    }
    const bool fin = text.size() >= 5 && text.compare(text.size() - 5, 5, "<fin>") == 0;
    if (fin) {
      // Held back until the close, which then goes with the reply.
      text.resize(text.size() - 5);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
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
    if (fin) ::shutdown(fd, SHUT_WR);
    return !fin;
  }
  void Serve() {
    if (!Readable(listen_)) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    bool answering = Send(fd, greeting_);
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
        if (!answering) continue;
        const std::string reply = script_(line);
        if (reply == "<close>") {
          ending_ = "server";
          closed = true;
          break;
        }
        if (!reply.empty()) answering = Send(fd, reply);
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
