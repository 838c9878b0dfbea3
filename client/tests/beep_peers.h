// Our Python BEEP server (beep_peer.py) started for one test on 127.0.0.1 at
// a free port from a private folder, and stopped with the test.
#pragma once
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace beeptest {

class BeepPeer {
 public:
  // mode: see beep_peer.py; cert and key given: the TLS profile is offered.
  explicit BeepPeer(const std::string& mode, const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(std::getenv("MA_SOURCE_DIR")) + "/client/tests/beep_peer.py",
                                     dir_.path(), mode};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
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
  ~BeepPeer() { testsupport::StopChild(pid_); }
  bool started() const { return port_ != 0; }
  std::string log() const { return dir_.exists("peer.log") ? dir_.read("peer.log") : ""; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string byName() const { return "localhost:" + std::to_string(port_); }
  // Every frame the server read, as it arrived.
  std::string frames() const { return dir_.exists("frames.log") ? dir_.read("frames.log") : ""; }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace beeptest
