/*
 * Runs a DNS server as a child process and reports success only after it has answered a probe
 * query. Each start picks a port first, because the command line, the probe and server() all use
 * it, and then goes through Spawn. The server's output goes to a log in the private folder; when
 * the probe fails, that log becomes part of the error text and the child is stopped.
 */
#include "testsupport/dnspeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace testsupport {

DnsPeer::DnsPeer() : dir_(std::make_unique<TempDir>()) {}
DnsPeer::~DnsPeer() { Stop(); }

std::string DnsPeer::server() const { return "127.0.0.1:" + std::to_string(port_); }

bool DnsPeer::Spawn(const std::vector<std::string>& argv) {
  pid_ = StartChild(argv, dir_->file("peer.log"));
  if (pid_ < 0) {
    pid_ = -1;
    error_ = "cannot start " + argv[0] + ": " + std::strerror(errno);
    return false;
  }
  return WaitUntilAnswering();
}

bool DnsPeer::WaitUntilAnswering() {
  // Any reply to a query for "ready.test" means the server is up.
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                 5, 'r', 'e', 'a', 'd', 'y', 4, 't', 'e', 's', 't', 0,
                                 0, 1, 0, 1};
  // UDP gives no sign that a server is listening, so the query is sent again and again until a
  // reply comes or the time is up.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!up && std::chrono::steady_clock::now() < until) {
    // A server that has already exited, for example over a bad option, ends the wait early.
    if (!ChildRunning(pid_)) break;
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit also sets the pace of the repeats, since a query sent before the server has
    // bound its port is lost.
    if (::poll(&p, 1, 200) > 0) {
      unsigned char buf[512];
      // A DNS header is 12 bytes long; a shorter datagram or a failed recv (-1) does not count as
      // an answer.
      up = ::recv(fd, buf, sizeof buf, 0) >= 12;
    }
  }
  ::close(fd);
  if (!up) {
    std::ifstream in(dir_->file("peer.log"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    error_ = "DNS peer did not answer on port " + std::to_string(port_) + ": " + text;
    Stop();
  }
  return up;
}

bool DnsPeer::StartDnsmasq(const std::vector<std::string>& options, const std::string& hosts) {
  port_ = FreeLoopbackPort();
  dir_->write("hosts", hosts);
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground",
                                   "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                   "--local=/test/", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=" + std::to_string(port_),
                                   "--pid-file=", "--addn-hosts=" + dir_->file("hosts"),
                                   "--log-facility=" + dir_->file("dnsmasq.log")};
  // Run as root, dnsmasq would change to "nobody" and lose the private folder.
  if (::geteuid() == 0) argv.push_back("--user=root");
  // The caller's options follow the fixed ones, which stay in force beside them.
  argv.insert(argv.end(), options.begin(), options.end());
  return Spawn(argv);
}

bool DnsPeer::StartTestZone() {
  std::string hosts;
  for (int i = 1; i <= 60; ++i) hosts += "10.1.0." + std::to_string(i) + " many.test\n";
  const std::string v6listed = "2.0.0.0.0.0.f.7.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0";
  return StartDnsmasq(
      {"--local-ttl=300",
       "--host-record=www.test,192.0.2.10,2001:db8::10",
       "--mx-host=mx.test,mail1.mx.test,10",
       "--mx-host=mx.test,mail2.mx.test,20",
       "--mx-host=example.com,mail.example.com,10",
       "--txt-record=txt.test,part one,part two",
       "--cname=alias.test,nowhere.test",
       "--host-record=local.test,127.0.0.1,::1",
       "--host-record=servfail.test,192.0.2.20",
       "--host-record=empty.test,192.0.2.21",
       // RFC 5782 section 5: 127.0.0.2 (and ::FFFF:7F00:2) listed, 127.0.0.1 not.
       "--host-record=2.0.0.127.bl.test,127.0.0.2",
       "--txt-record=2.0.0.127.bl.test,Listed: test entry",
       "--host-record=" + v6listed + ".bl.test,127.0.0.2",
       "--host-record=2.0.0.127.allow.test,127.0.0.2",
       // A zone that answers every name with an address outside 127.0.0.0/8.
       "--address=/wild.test/192.0.2.99"},
      hosts);
}

bool DnsPeer::StartCrafted(const std::string& scriptPath) {
  port_ = FreeLoopbackPort();
  return Spawn({"/usr/bin/python3", scriptPath, std::to_string(port_)});
}

// StopChild ignores a pid of -1 and leaves -1 behind, so stopping twice, or stopping a peer that
// never started, does nothing.
void DnsPeer::Stop() { StopChild(pid_); }

}  // namespace testsupport
