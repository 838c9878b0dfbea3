// Peers of the TLS and download tests, started from a private temporary
// folder on loopback and stopped with their objects: `openssl s_server -WWW`
// with certificates made here, and core/tests/http_peer.py (a recording
// HTTP server, also the tests' proxy) run by /usr/bin/python3.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/slapd.h"  // FreeLoopbackPort, RunProgram
#include "testsupport/tempdir.h"

namespace core::netpeers {

inline std::string SourceDir() {
  const char* dir = std::getenv("MA_SOURCE_DIR");
  return dir ? dir : ".";
}

inline bool Accepting(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process in `cwd`, output to `log`, ended with the object.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv and waits until address:port accepts connections.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log,
             const std::string& address, uint16_t port) {
    pid_ = testsupport::StartChild(argv, log, cwd);
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Accepting(address, port)) return true;
      if (!testsupport::ChildRunning(pid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void Stop() { testsupport::StopChild(pid_); }

 private:
  pid_t pid_ = -1;
};

inline bool Run(const std::vector<std::string>& argv, std::string* error) {
  std::string out;
  int rc = testsupport::RunProgram(argv, out);
  if (rc != 0 && error) *error += argv[0] + " " + argv[1] + ": " + out + "\n";
  return rc == 0;
}

// The test certificates in one folder: a CA (ca.pem), and key + certificate
// pairs good (CA-signed for localhost and 127.0.0.1), self (self-signed
// localhost), expired (CA-signed, ended a day ago), wrong (CA-signed for
// other.test).
class Certificates {
 public:
  bool Make(std::string& error) {
    const std::string d = dir_.path() + "/";
    bool ok = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   d + "ca.key", "-out", d + "ca.pem", "-days", "30", "-subj", "/CN=Test CA"},
                  &error);
    ok = ok && Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d + "self.key", "-out", d + "self.pem", "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"},
                   &error);
    ok = ok && Signed("good", "localhost", "DNS:localhost,IP:127.0.0.1", "30", error);
    ok = ok && Signed("expired", "localhost", "DNS:localhost,IP:127.0.0.1", "-1", error);
    ok = ok && Signed("wrong", "other.test", "DNS:other.test", "30", error);
    return ok;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  bool Signed(const std::string& name, const std::string& cn, const std::string& san,
              const std::string& days, std::string& error) {
    const std::string d = dir_.path() + "/";
    dir_.write(name + ".ext", "subjectAltName=" + san + "\n");
    return Run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + name + ".key",
                "-out", d + name + ".csr", "-subj", "/CN=" + cn},
               &error) &&
           Run({"/usr/bin/openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem",
                "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + name + ".pem", "-days", days,
                "-extfile", d + name + ".ext"},
               &error);
  }
  testsupport::TempDir dir_;
};

// openssl s_server -WWW serving the files of its folder (docroot/).
class SServer {
 public:
  bool Start(const Certificates& certs, const std::string& name,
             const std::vector<std::string>& extra = {}) {
    port_ = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",
                                     certs.path(name + ".pem"), "-key", certs.path(name + ".key"),
                                     "-WWW", "-no_dhe"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return process_.Start(argv, dir_.path(), dir_.file("log"), "127.0.0.1", port_);
  }
  void Put(const std::string& file, const std::string& bytes) const { dir_.write(file, bytes); }
  // What the server printed (a "FILE:<name>" line for every file served).
  std::string Log() const { return dir_.read("log"); }
  uint16_t port() const { return port_; }
  void Stop() { process_.Stop(); }

 private:
  testsupport::TempDir dir_;
  Process process_;
  uint16_t port_ = 0;
};

// TMPDIR (the download folder) points at a private folder while it lives.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    const char* t = std::getenv("TMPDIR");
    had_ = t != nullptr;
    old_ = t ? t : "";
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (had_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::string old_;
  bool had_ = false;
};

struct Request {
  std::string line;
  std::map<std::string, std::string> headers;
  bool has(const std::string& h) const { return headers.count(h) != 0; }
};

// core/tests/http_peer.py on the given loopback address.
class HttpPeer {
 public:
  // With a certificate and its key: HTTPS (TLS 1.3), named "localhost".
  bool Start(const std::string& address, const std::string& cert = "",
             const std::string& key = "") {
    address_ = address;
    tls_ = !cert.empty();
    port_ = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/core/tests/http_peer.py",
                                     address, std::to_string(port_), dir_.file("requests")};
    if (tls_) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    return process_.Start(argv, dir_.path(), dir_.file("out"), address, port_);
  }
  // Accepting() connects without a request; only requests are recorded.
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    if (!dir_.exists("requests")) return out;
    std::istringstream in(dir_.read("requests"));
    std::string l;
    while (std::getline(in, l)) {
      if (l.rfind("REQ ", 0) == 0) {
        out.push_back(Request{l.substr(4), {}});
      } else if (l.rfind("H ", 0) == 0 && !out.empty()) {
        size_t c = l.find(": ");
        out.back().headers[l.substr(2, c - 2)] = c == std::string::npos ? "" : l.substr(c + 2);
      }
    }
    return out;
  }
  void Clear() const { dir_.write("requests", ""); }
  // "http://<address>:<port>"
  std::string base() const {
    return tls_ ? "https://localhost:" + std::to_string(port_)
                : "http://" + address_ + ":" + std::to_string(port_);
  }
  uint16_t port() const { return port_; }

 private:
  testsupport::TempDir dir_;
  Process process_;
  std::string address_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// What curl makes of a download (its exit code; the body in `body` when 0):
// HTTP/1.0 like ours, the test CA trusted.
inline int CurlFetch(const std::string& url, const std::string& caFile, double maxSeconds,
                     std::string& body) {
  testsupport::TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--http1.0", "-o", dir.file("out"),
                                   "--max-time", std::to_string(maxSeconds)};
  if (!caFile.empty()) {
    argv.push_back("--cacert");
    argv.push_back(caFile);
  }
  argv.push_back(url);
  std::string out;
  const int rc = testsupport::RunProgram(argv, out);
  body = rc == 0 && dir.exists("out") ? dir.read("out") : "";
  return rc;
}

}  // namespace core::netpeers
