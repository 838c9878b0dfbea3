// The configuration load hands the DNS settings to the resolver and the
// socket module; TestDNSServer asks a real server (dnsmasq).
#include <gtest/gtest.h>

#include "core/dns.h"
#include "core/sockets.h"
#include "core/state.h"
#include "store/config.h"
#include "testsupport/dnspeer.h"
#include "testsupport/tempdir.h"

namespace {

// Every test begins with a configuration loaded from a new temporary folder, and Reload passes
// later changes through the files, not just through memory.
class DnsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
    ASSERT_TRUE(store::LoadConfiguration(false, true));
  }
  void TearDown() override { core::ResetLibraryState(); }

  // Saves the changed settings and loads them again.
  void Reload() {
    // The order matters: loading before the write would read the old values back.
    ASSERT_TRUE(store::WriteConfigurationFiles());
    ASSERT_TRUE(store::LoadConfiguration(true, true));
  }

  testsupport::TempDir dir;
};

TEST_F(DnsConfig, LoadSetsUpTheResolverAndTheSockets) {
  store::SetConfigText(40, "10.0.0.1; 10.0.0.2:5353");
  store::SetConfigInt(72, 2);
  store::SetConfigInt(302, 3);
  store::SetConfigInt(230, 1);
  store::SetConfigInt(306, 7);
  store::SetConfigInt(180, 1);
  Reload();
  // Held across the second load below, which must update this same object rather than replace it.
  auto config = core::SharedDNSServerConfig();
  ASSERT_TRUE(config);
  const auto s = config->Get();
  // Split at the semicolon, with the blank dropped and the port kept as part of the server text.
  EXPECT_EQ(s.Servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2:5353"}));
  EXPECT_EQ(s.Timeout, 2);
  EXPECT_EQ(s.Retries, 3);
  EXPECT_TRUE(s.UseCache);
  EXPECT_TRUE(s.CacheList);
  EXPECT_EQ(core::DNSCacheLimit(), 7);
  EXPECT_EQ(core::IPv6DNSServers(), "10.0.0.1;10.0.0.2:5353");
  EXPECT_TRUE(core::IPv6SocketsDefault());
  // A later load keeps the same configuration and cache list.
  store::SetConfigInt(306, 0);
  store::SetConfigInt(180, 0);
  Reload();
  EXPECT_EQ(core::SharedDNSServerConfig(), config);
  EXPECT_EQ(config->Get().CacheList, s.CacheList);
  // A stored 0 means the limit of 128, not an unlimited or empty cache.
  EXPECT_EQ(core::DNSCacheLimit(), 128);
  EXPECT_FALSE(core::IPv6SocketsDefault());
}

TEST_F(DnsConfig, EmptyServerSettingTakesTheSystemServers) {
  dir.write("resolv.conf", "nameserver 10.9.9.1\nnameserver 10.9.9.2\n");
  // Redirecting the path keeps the servers of the test machine out of the result.
  core::SetResolvConfPath(dir.file("resolv.conf"));
  store::SetConfigText(40, "");
  Reload();
  // The servers found in resolv.conf are also put into setting 40, joined by semicolons.
  EXPECT_EQ(store::ConfigText(40), "10.9.9.1;10.9.9.2");
  EXPECT_EQ(core::SharedDNSServerConfig()->Get().Servers.size(), 2u);
}

TEST_F(DnsConfig, TestDNSServerAsksOnlyTheFirstServer) {
  testsupport::DnsPeer zone;
  ASSERT_TRUE(zone.StartTestZone()) << zone.error();
  store::SetConfigInt(72, 1);
  EXPECT_TRUE(store::TestDNSServer(" " + zone.server() + " ;10.255.255.1"));
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  // The working server stands second here, so a fall-through to it would give true.
  EXPECT_FALSE(store::TestDNSServer(closed + ";" + zone.server()));
  EXPECT_FALSE(store::TestDNSServer(""));
}

}  // namespace
