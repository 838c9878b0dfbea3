// DNS servers for the resolver's tests and benchmarks, started on 127.0.0.1
// at a free port from a private temporary folder and stopped with the
// object: dnsmasq (Debian's dnsmasq-base) serving records given on its
// command line and in an additional hosts file, and the crafted-reply
// server core/tests/dns_crafted.py run by Debian's /usr/bin/python3
// (python3-dnslib). Uses no GoogleTest, so benchmarks can link it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/slapd.h"  // FreeLoopbackPort

namespace testsupport {

class TempDir;

class DnsPeer {
 public:
  DnsPeer();
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  // dnsmasq with "--no-resolv --no-hosts --local=/test/", the given options
  // (e.g. "--host-record=www.test,192.0.2.10") and `hosts` as its
  // --addn-hosts file. False, with error(), when it does not answer.
  bool StartDnsmasq(const std::vector<std::string>& options, const std::string& hosts);
  // dnsmasq with the zone the tests and benchmarks use (records in
  // dnspeer.cpp): www, local (127.0.0.1 and ::1), mx, txt, alias (a CNAME to nowhere), many (60 A
  // records), servfail, empty, the block-list zones bl, allow and wild,
  // all under "test", TTL 300; example.com has an MX record.
  bool StartTestZone();
  // The crafted-reply server; scriptPath is the Linux path of the script.
  bool StartCrafted(const std::string& scriptPath);
  void Stop();

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string server() const;
  const std::string& error() const { return error_; }

 private:
  bool Spawn(const std::vector<std::string>& argv);
  bool WaitUntilAnswering();

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testsupport
