// Block lists, PTR names and host addresses over dnsmasq and the crafted
// server.
#include "core/dnslookup.h"

#include <gtest/gtest.h>

#include "core/dns.h"
#include "core/state.h"
#include "core/tests/dns_peers.h"
#include "testsupport/tempdir.h"

namespace core {
namespace {

using testpeers::gCrafted;
using testpeers::gZone;

class DnsLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    ConfigureDNSResolver(gZone->server(), 1, 1, true, 128);
  }
  void TearDown() override { ResetLibraryState(); }
  testsupport::TempDir dir_;
};

TEST_F(DnsLookupTest, SingleEntriesFollowRfc5782) {
  struct Row {
    const char* ip;
    const char* entry;
    bool clean;
  };
  const Row rows[] = {
      {"127.0.0.2", "bl.test", false},       // the test entry is listed
      {"127.0.0.1", "bl.test", true},        // and 127.0.0.1 is not
      {"::FFFF:7F00:2", "bl.test", false},   // the IPv6 test entry
      {"::FFFF:7F00:1", "bl.test", true},
      {"127.0.0.2", " bl.test ,1; TXT wanted ", false},
      {"127.0.0.2", "wild.test", true},      // an answer outside 127/8 lists no one
      {"127.0.0.2", "none-such.test", true},
      {"", "bl.test", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.ip) + " " + r.entry);
    std::string text = "untouched";
    EXPECT_EQ(CheckDNSBlockLists(r.ip, "", text, 100, r.entry), r.clean);
    EXPECT_EQ(text, "untouched");
  }
}

TEST_F(DnsLookupTest, ListFileGivesTheEntryOrItsMessage) {
  struct Row {
    const char* file;
    bool clean;
    const char* text;
    int maxLen;
  };
  const Row rows[] = {
      {"# lists\n\n0:  bl.test  \n", false, "bl.test", 100},
      {"none-such.test\nbl.test;Blocked here\n", false, "Blocked here", 100},
      {"bl.test,1;Blocked here\n", false, "Listed: test entry", 100},
      {"1:allow.test\nbl.test\n", true, "untouched", 100},  // the allow list ends the test
      {"wild.test\nnone-such.test\n", true, "untouched", 100},
      {"bl.test;A rather long message\n", false, "A rather", 8},
      {"0:bl.test ; \n", false, "bl.tes", 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    dir_.write("rbl.dat", r.file);
    std::string text = "untouched";
    EXPECT_EQ(CheckDNSBlockLists("127.0.0.2", dir_.winPath() + "rbl.dat", text, r.maxLen, ""), r.clean);
    EXPECT_EQ(text, r.text);
  }
  std::string text = "untouched";
  EXPECT_TRUE(CheckDNSBlockLists("127.0.0.2", dir_.winPath() + "missing.dat", text, 8, ""));
}

TEST_F(DnsLookupTest, FailuresCountAsClean) {
  ConfigureDNSResolver(gCrafted->server(), 1, 1, false, 128);
  dir_.write("rbl.dat", "silence.test;Down\ntxtfail.test,1;Fallback message\n");
  std::string text;
  // The first zone does not answer; the second fails its TXT lookup and
  // lists the address by A: the entry's message is the text.
  EXPECT_FALSE(CheckDNSBlockLists("127.0.0.2", dir_.winPath() + "rbl.dat", text, 100, ""));
  EXPECT_EQ(text, "Fallback message");
}

TEST_F(DnsLookupTest, PtrNames) {
  std::string name;
  EXPECT_TRUE(LookupPTRName("192.0.2.10", name, 100));
  EXPECT_EQ(name, "www.test");
  EXPECT_TRUE(LookupPTRName("2001:db8::10", name, 100));
  EXPECT_EQ(name, "www.test");
  EXPECT_TRUE(LookupPTRName("192.0.2.10", name, 3));
  EXPECT_EQ(name, "www");
  EXPECT_FALSE(LookupPTRName("192.0.2.250", name, 100));  // name error
  EXPECT_EQ(name, "");
  EXPECT_TRUE(LookupPTRName("", name, 100));
  ConfigureDNSResolver(gCrafted->server(), 1, 1, false, 128);
  EXPECT_TRUE(LookupPTRName("192.0.2.10", name, 100));  // no PTR answer: empty
  EXPECT_EQ(name, "");
}

TEST_F(DnsLookupTest, HostAddresses) {
  std::string ip = "x";
  ResolveHostToIP("www.test", ip);
  EXPECT_EQ(ip, "192.0.2.10");
  ResolveHostToIP("alias.test", ip);  // a CNAME to nowhere: unresolved
  EXPECT_EQ(ip, "");
  ResolveHostToIP("none.test", ip);
  EXPECT_EQ(ip, "");
}

}  // namespace
}  // namespace core
