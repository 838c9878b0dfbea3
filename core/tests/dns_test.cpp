// The resolver against real servers on 127.0.0.1: dnsmasq for well-formed
// answers and the crafted-reply script for broken and hostile ones.
#include "core/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/sockets.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/net.h"
#include "core/tests/dns_peers.h"
#include "testsupport/tempdir.h"

namespace core {
namespace {

using testpeers::gCrafted;
using testpeers::gZone;

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    platform::ResetClock();
  }
  void TearDown() override {
    platform::ResetClock();
    ResetLibraryState();
  }
  // The shared configuration with the given servers (time-out 1 s).
  static void Servers(const std::string& servers, bool useCache = false) {
    ConfigureDNSResolver(servers, 1, 1, useCache, 128);
  }
};

std::string Addr(uint32_t a) { return platform::IPv4ToText(a); }

// ---- Packets ----

TEST_F(DnsTest, BuildersWriteRfc1035Forms) {
  TDnsQuery q;
  std::string p;
  q.BuildHeader(0x1234, 16, 1, 1, 2, 3, 4, p);
  EXPECT_EQ(p, std::string("\x12\x34\x81\x00\x00\x01\x00\x02\x00\x03\x00\x04", 12));
  ASSERT_TRUE(q.BuildQuestion("www.Example.test.", 28, 1, p));
  EXPECT_EQ(p, std::string("\x03www\x07" "Example\x04test\x00\x00\x1c\x00\x01", 22));
  ASSERT_TRUE(q.BuildRecord("a.b", 1, 1, 60, std::string("\x7f\x00\x00\x01", 4), p));
  EXPECT_EQ(p, std::string("\x01" "a\x01" "b\x00\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01",
                           19));
  // A label over 63 characters, or an empty one, is refused.
  EXPECT_FALSE(q.BuildQuestion(std::string(64, 'a') + ".test", 1, 1, p));
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(q.BuildQuestion(std::string(63, 'a') + ".test", 1, 1, p));
  EXPECT_FALSE(q.BuildQuestion("a..test", 1, 1, p));
  EXPECT_FALSE(q.QueryA(std::string(64, 'a') + ".test"));
}

// A reply built here: header, one question, the given answers.
std::string Reply(TDnsQuery& q, const std::vector<std::string>& answers, int code = 16) {
  std::string header, question, out;
  q.BuildHeader(7, code, 1, 1, static_cast<int>(answers.size()), 0, 0, header);
  q.BuildQuestion("x.test", 1, 1, question);
  out = header + question;
  for (const auto& a : answers) out += a;
  return out;
}

TEST_F(DnsTest, ParseKeepsTheArrayLimitsAndJoinsTxtStrings) {
  TDnsQuery q;
  std::vector<std::string> answers;
  std::string rr;
  for (int i = 0; i < 60; ++i) {
    q.BuildRecord("x.test", 1, 1, 300 + i, std::string("\x0a\x01\x00", 3) + static_cast<char>(i), rr);
    answers.push_back(rr);
  }
  for (int i = 0; i < 12; ++i) {
    q.BuildRecord("x.test", 16, 1, 5, std::string("\x03one\x03two", 8), rr);
    answers.push_back(rr);
  }
  ASSERT_TRUE(q.ParseResponse(Reply(q, answers)));
  EXPECT_EQ(q.AnswerCount, 72);
  EXPECT_EQ(q.AddressCount, 51);
  EXPECT_EQ(q.HostNameCount, 11);
  EXPECT_EQ(q.GetHostName(0), "onetwo");
  EXPECT_EQ(q.Tags[50], 50);
  EXPECT_EQ(q.Tags[51], -1);
  EXPECT_EQ(q.Names[59], "x.test");
  EXPECT_EQ(q.TTLs[59], 359);
  EXPECT_EQ(q.Types[59], 1);
  EXPECT_EQ(q.Tags[71], -1);
  EXPECT_EQ(Addr(q.GetAddress(50)), "10.1.0.50");
  EXPECT_EQ(q.GetAddress(51), 0u);
  // The resolver's texts hold every answer, also those past the limits.
  const std::vector<std::string> a = q.AnswerTexts(kDnsA);
  ASSERT_EQ(a.size(), 60u);
  EXPECT_EQ(a[59], "10.1.0.59");
  EXPECT_EQ(q.AnswerTexts(kDnsTXT), std::vector<std::string>(12, "onetwo"));

  // A text over 255 characters in two strings: HostNames holds the field's
  // 255 characters, the resolver's text the whole record.
  const std::string first(255, 'a'), second(194, 'b');
  q.BuildRecord("x.test", 16, 1, 5,
                static_cast<char>(255) + first + static_cast<char>(194) + second, rr);
  ASSERT_TRUE(q.ParseResponse(Reply(q, {rr})));
  EXPECT_EQ(q.GetHostName(0), first);
  EXPECT_EQ(q.AnswerTexts(kDnsTXT), std::vector<std::string>{first + second});
  // An empty text is still an answer.
  q.BuildRecord("x.test", 16, 1, 5, std::string(1, '\0'), rr);
  ASSERT_TRUE(q.ParseResponse(Reply(q, {rr})));
  EXPECT_EQ(q.AnswerTexts(kDnsTXT), std::vector<std::string>{""});
  ASSERT_TRUE(q.ParseResponse(Reply(q, answers)));

  // A reply with QR clear is rejected and changes nothing.
  EXPECT_FALSE(q.ParseResponse(Reply(q, {}, 0)));
  EXPECT_EQ(q.AddressCount, 51);
  // So is a broken one (RDLENGTH past the end).
  std::string broken = Reply(q, {rr});
  broken.resize(broken.size() - 2);
  EXPECT_FALSE(q.ParseResponse(broken));
  EXPECT_EQ(q.AnswerCount, 72);
}

// ---- Against dnsmasq ----

TEST_F(DnsTest, AnswersOfEveryTypeFromDnsmasq) {
  TDnsQuery q;
  q.Server = gZone->server();
  ASSERT_TRUE(q.QueryA("www.test"));
  EXPECT_EQ(q.ResponseCode, 0);
  ASSERT_EQ(q.AddressCount, 1);
  EXPECT_EQ(Addr(q.GetAddress(0)), "192.0.2.10");
  EXPECT_EQ(q.TTLs[0], 300);
  EXPECT_EQ(q.QuestionName, "www.test");
  EXPECT_EQ(q.Port, gZone->port());

  ASSERT_TRUE(q.QueryAAAA("www.test"));
  uint8_t v6[16];
  q.GetIPv6Address(0, v6);
  EXPECT_EQ(IPv6AddressToText(v6), "2001:0db8:00:00:00:00:00:10");

  ASSERT_TRUE(q.QueryMX("mx.test"));
  ASSERT_EQ(q.MXCount, 2);
  std::multiset<std::string> mx = {std::to_string(q.MXPreferences[0]) + " " + q.GetMXHost(0),
                                   std::to_string(q.MXPreferences[1]) + " " + q.GetMXHost(1)};
  EXPECT_EQ(mx, (std::multiset<std::string>{"10 mail1.mx.test", "20 mail2.mx.test"}));
  EXPECT_EQ(q.GetMXHost(2), "");

  ASSERT_TRUE(q.QueryTXT("txt.test"));
  EXPECT_EQ(q.GetHostName(0), "part onepart two");

  ASSERT_TRUE(q.QueryPTR("192.0.2.10", true));
  EXPECT_EQ(q.QuestionName, "10.2.0.192.in-addr.arpa");
  EXPECT_EQ(q.GetHostName(0), "www.test");
  ASSERT_TRUE(q.QueryPTR("2001:db8::10", true));
  EXPECT_EQ(q.QuestionName.substr(0, 8), "0.1.0.0.");
  EXPECT_EQ(q.QuestionName.substr(q.QuestionName.size() - 9), ".ip6.arpa");
  EXPECT_EQ(q.GetHostName(0), "www.test");

  // A name error is a successful query without answers, for every type.
  for (int type : {1, 15, 16, 28, 12}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(q.Query("none.test", type));
    EXPECT_EQ(q.ResponseCode, 3);
    EXPECT_EQ(q.AnswerCount, 0);
  }

  // A CNAME to nowhere: an answer, but no address.
  ASSERT_TRUE(q.QueryA("alias.test"));
  EXPECT_EQ(q.AnswerCount, 1);
  EXPECT_EQ(q.AddressCount, 0);
  EXPECT_EQ(q.GetAnswerType(0), 5);
  EXPECT_EQ(q.GetHostName(0), "nowhere.test");
  EXPECT_EQ(q.GetAnswerType(1), 0);
}

TEST_F(DnsTest, CutUdpAnswerIsAskedAgainOverTcp) {
  TDnsQuery q;
  q.Server = gZone->server();
  ASSERT_TRUE(q.QueryA("many.test"));
  EXPECT_FALSE(q.Truncated);
  EXPECT_EQ(q.AnswerCount, 60);
  EXPECT_EQ(q.AddressCount, 51);
  int dropped = 0;
  for (int t : q.Tags) dropped += t == -1;
  EXPECT_EQ(dropped, 9);
  EXPECT_EQ(q.Names[59], "many.test");
  EXPECT_EQ(q.TTLs[59], 300);
}

TEST_F(DnsTest, OutcomeGivesTheFourResolverAnswers) {
  TDnsQuery q;
  q.Server = gZone->server();
  bool ok = q.QueryTXT("txt.test");
  EXPECT_EQ(q.Outcome(ok, kDnsTXT), DnsOutcome::kAnswers);
  EXPECT_EQ(q.AnswerTexts(kDnsTXT), std::vector<std::string>{"part onepart two"});
  ok = q.QueryMX("none.test");
  EXPECT_EQ(q.Outcome(ok, kDnsMX), DnsOutcome::kNoSuchName);
  ok = q.QueryMX("www.test");
  EXPECT_EQ(q.Outcome(ok, kDnsMX), DnsOutcome::kNoData);
  ok = q.QueryA("www.test");
  EXPECT_EQ(q.AnswerTexts(kDnsA), std::vector<std::string>{"192.0.2.10"});
  q.Server = gCrafted->server();
  q.Timeout = 1;
  ok = q.QueryA("silence.test");
  EXPECT_EQ(q.Outcome(ok, kDnsA), DnsOutcome::kTemporaryFailure);
}

// ---- Crafted replies ----

struct CraftedCase {
  const char* name;
  bool ok;
  const char* address;  // first A answer when ok
};

TEST_F(DnsTest, CraftedRepliesAreMatchedAndCheckedBeforeTheyCount) {
  const CraftedCase cases[] = {
      {"good.test", true, "192.0.2.1"},
      {"wrongid.test", true, "192.0.2.1"},    // the stray reply is dropped
      {"otherip.test", true, "192.0.2.1"},    // a reply from 127.0.0.2 too
      {"otherport.test", true, "192.0.2.1"},  // and one from another port
      {"otherq.test", true, "192.0.2.1"},     // and one to another question
      {"qrclear.test", true, "192.0.2.1"},    // and a datagram with QR clear
      {"qronly.test", false, ""},
      {"tc.test", false, ""},        // TC set and nothing on TCP
      {"servfail.test", false, ""},  // RCODE 2 fails the server
      {"empty.test", false, ""},     // an A query answered with no answer
      {"loop.test", false, ""},
      {"fwdptr.test", false, ""},
      {"pastend.test", false, ""},
      {"rdlen.test", false, ""},
      {"counts.test", false, ""},
      {"silence.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDnsQuery q;
    q.Server = gCrafted->server();
    q.Timeout = 1;
    EXPECT_EQ(q.QueryA(c.name), c.ok);
    if (c.ok) {
      ASSERT_EQ(q.AddressCount, 1);
      EXPECT_EQ(Addr(q.GetAddress(0)), c.address);
    }
  }
  // RCODE 3 is a successful query without answers.
  TDnsQuery q;
  q.Server = gCrafted->server();
  ASSERT_TRUE(q.QueryA("nxdomain.test"));
  EXPECT_EQ(q.ResponseCode, 3);
  EXPECT_EQ(q.AnswerCount, 0);
  // A label followed by a pointer reads as the label, a dot and the name.
  ASSERT_TRUE(q.QueryA("compress.test"));
  EXPECT_EQ(q.Names[0], "www.compress.test");
  // A failed query leaves the earlier answers as they were.
  q.Timeout = 1;
  EXPECT_FALSE(q.QueryA("qronly.test"));
  EXPECT_EQ(q.Names[0], "www.compress.test");
}

TEST_F(DnsTest, BrokenRepliesAreNeverCached) {
  Servers(gCrafted->server(), true);
  auto q = NewSharedQuery();
  EXPECT_FALSE(q->QueryA("loop.test"));
  EXPECT_FALSE(q->QueryA("tc.test"));
  EXPECT_TRUE(q->QueryA("good.test"));
  LockDNSCache();
  const size_t count = SharedDNSServerConfig()->Get().CacheList->Count();
  UnlockDNSCache();
  EXPECT_EQ(count, 1u);
}

// ---- Server selection ----

TEST_F(DnsTest, NextServerIsTriedAndTheOneThatAnsweredIsRemembered) {
  struct Row {
    const char* name;
    std::string servers;
    int lastGood;
  };
  const Row rows[] = {
      // server failure, then a good second server
      {"servfail.test", gCrafted->server() + ";" + gZone->server(), 1},
      // NOERROR without an answer to an A query, then a good second server
      {"empty.test", gCrafted->server() + ";" + gZone->server(), 1},
      // a server name that does not resolve is skipped
      {"www.test", "no-such-server.invalid;" + gZone->server(), 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Servers(r.servers);
    SharedDNSServerConfig()->SetLastGood(0);
    auto q = NewSharedQuery();
    ASSERT_TRUE(q->QueryA(r.name));
    EXPECT_EQ(q->ResponseCode, 0);
    EXPECT_EQ(q->AddressCount, 1);
    EXPECT_EQ(SharedDNSServerConfig()->LastGood(), r.lastGood);
  }
  // A reload with fewer servers: a LastGood beyond the list starts at 0.
  Servers(gZone->server());
  auto q = NewSharedQuery();
  ASSERT_TRUE(q->QueryA("www.test"));
  EXPECT_EQ(SharedDNSServerConfig()->LastGood(), 0);
}

TEST_F(DnsTest, ServerListTakesSixteenNonEmptyItems) {
  TDNSServerConfig config;
  SetupDNSServers(config, " a; ;b;", 3, 2, nullptr, true);
  auto s = config.Get();
  EXPECT_EQ(s.Servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Timeout, 3);
  EXPECT_EQ(s.Retries, 2);
  EXPECT_TRUE(s.UseCache);
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "10.0.0." + std::to_string(i) + ";";
  config.SetLastGood(7);
  SetupDNSServers(config, twenty, 5, 1, nullptr, false);
  EXPECT_EQ(config.Get().Servers.size(), 16u);
  EXPECT_EQ(config.Get().Servers[15], "10.0.0.15");
  EXPECT_EQ(config.LastGood(), 7);  // left as it was
}

// ---- The cache ----

TEST_F(DnsTest, CachedAnswerComesBackWithItsTtlLowered) {
  Servers(gZone->server(), true);
  platform::SetFixedUnixTime(1.8e9);
  auto q = NewSharedQuery();
  ASSERT_TRUE(q->QueryA("WWW.test"));
  EXPECT_EQ(q->TTLs[0], 300);
  // Found again, without the server: the configuration points elsewhere now.
  ConfigureDNSResolver(gCrafted->server(), 1, 1, true, 128);
  platform::SetFixedUnixTime(1.8e9 + 100.7);
  auto again = NewSharedQuery();
  ASSERT_TRUE(again->QueryA("www.TEST"));  // names differ only in letter case
  EXPECT_EQ(Addr(again->GetAddress(0)), "192.0.2.10");
  EXPECT_EQ(again->TTLs[0], 200);
  // Expired after 300 s: asked again (the crafted server answers 192.0.2.1).
  platform::SetFixedUnixTime(1.8e9 + 301);
  auto later = NewSharedQuery();
  ASSERT_TRUE(later->QueryA("www.test"));
  EXPECT_EQ(Addr(later->GetAddress(0)), "192.0.2.1");
  // A name error is kept for 60 seconds.
  ConfigureDNSResolver(gZone->server(), 1, 1, true, 128);
  ASSERT_TRUE(later->QueryA("none.test"));
  ConfigureDNSResolver(gCrafted->server(), 1, 1, true, 128);
  platform::SetFixedUnixTime(1.8e9 + 301 + 59);
  ASSERT_TRUE(later->QueryA("none.test"));
  EXPECT_EQ(later->ResponseCode, 3);
  platform::SetFixedUnixTime(1.8e9 + 301 + 61);
  ASSERT_TRUE(later->QueryA("none.test"));
  EXPECT_EQ(later->ResponseCode, 0);
}

TDNSCacheEntry Entry(const std::string& name, double stored, double lifetimeSeconds) {
  TDNSCacheEntry e;
  e.Name = name;
  e.QueryType = 1;
  e.Stored = stored;
  e.Lifetime = lifetimeSeconds / 86400.0;
  return e;
}

TEST_F(DnsTest, FullCacheReplacesTheFirstExpiredElseTheEarliestStored) {
  const double day = 46000;
  const double sec = 1 / 86400.0;
  TDNSCacheList list;
  list.Store(Entry("a", day + 30 * sec, 100), day + 30 * sec, 3);
  list.Store(Entry("b", day + 10 * sec, 100), day + 30 * sec, 3);
  list.Store(Entry("c", day + 10 * sec, 100), day + 30 * sec, 3);
  ASSERT_EQ(list.Count(), 3u);
  // Full, nothing expired: the earliest stored, the first of equals ("b").
  list.Store(Entry("d", day + 40 * sec, 100), day + 40 * sec, 3);
  EXPECT_EQ(list.At(1).Name, "d");
  EXPECT_EQ(list.Find("b", 1, day + 40 * sec), nullptr);
  // At 115 s "c" has expired (stored at 10 s for 100 s), "a" not.
  list.Store(Entry("e", day + 115 * sec, 100), day + 115 * sec, 3);
  EXPECT_EQ(list.At(2).Name, "e");
  EXPECT_NE(list.Find("a", 1, day + 115 * sec), nullptr);
  // The same name and type is overwritten in place.
  list.Store(Entry("a", day + 120 * sec, 500), day + 120 * sec, 3);
  EXPECT_EQ(list.At(0).Name, "a");
  EXPECT_EQ(list.Count(), 3u);
  // Expired entries are skipped by lookups.
  EXPECT_EQ(list.Find("d", 1, day + 141 * sec), nullptr);
  EXPECT_NE(list.Find("a", 1, day + 141 * sec), nullptr);
  // A lowered maximum keeps the entries and stops growing.
  list.Store(Entry("f", day + 150 * sec, 10), day + 150 * sec, 1);
  EXPECT_EQ(list.Count(), 3u);
}

TEST_F(DnsTest, FailureTimerStopsNetworkQueriesForAWhile) {
  const double t0 = 1.8e9;
  auto at = [&](double s) { platform::SetFixedUnixTime(t0 + s); };
  auto query = [] { return NewSharedQuery()->QueryA("www.test"); };
  Servers(gCrafted->server());  // every query fails: server failure
  at(0);
  EXPECT_FALSE(NewSharedQuery()->QueryA("servfail.test"));
  at(10);
  EXPECT_FALSE(NewSharedQuery()->QueryA("servfail.test"));
  at(16);
  EXPECT_FALSE(NewSharedQuery()->QueryA("servfail.test"));
  EXPECT_FALSE(IsDNSAvailable());
  Servers(gZone->server());  // a good server from now on
  at(20);
  EXPECT_FALSE(query());  // not asked
  at(26);
  EXPECT_FALSE(query());  // not asked, but the timer is cleared
  EXPECT_TRUE(IsDNSAvailable());
  at(27);
  EXPECT_TRUE(query());
  // A plain query object ignores the timer.
  at(30);
  NoteDNSResult(false);
  at(46);
  NoteDNSResult(false);
  EXPECT_FALSE(IsDNSAvailable());
  TDnsQuery plain;
  plain.Server = gZone->server();
  EXPECT_TRUE(plain.QueryA("www.test"));
}

TEST_F(DnsTest, HostsFileAnswersItsFirstNameWithoutTheNetwork) {
  testsupport::TempDir dir;
  dir.write("hosts",
            "# comment line\n"
            "::1\tip6-name\n"
            "192.0.2.77\tHostsName second # comment\n"
            "192.0.2.78 HostsName\n");
  SetDNSHostsFilePath(dir.file("hosts"));
  Servers(gCrafted->server(), true);
  auto q = NewSharedQuery();
  ASSERT_TRUE(q->QueryA("HostsName"));
  EXPECT_EQ(Addr(q->GetAddress(0)), "192.0.2.77");
  EXPECT_EQ(q->TTLs[0], 60);
  // The second name of a line and another letter case go to the network
  // (the crafted server answers 192.0.2.1); an IPv6 line is not read.
  for (const char* name : {"second", "hostsname", "ip6-name"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(q->QueryA(name));
    EXPECT_EQ(Addr(q->GetAddress(0)), "192.0.2.1");
  }
  // Hosts entries answer A queries only.
  ASSERT_TRUE(q->QueryMX("HostsName"));
  EXPECT_EQ(q->MXCount, 0);
}

// ---- System configuration ----

TEST_F(DnsTest, SystemServersAndLocalAddresses) {
  testsupport::TempDir dir;
  dir.write("resolv.conf",
            "# generated\nsearch example.test\nnameserver 10.0.0.1\nnameserver ::1\n"
            "nameserver\t10.0.0.2\n");
  SetResolvConfPath(dir.file("resolv.conf"));
  EXPECT_EQ(GetDNSServers(), "10.0.0.1;10.0.0.2");
  SetResolvConfPath(dir.file("missing"));
  EXPECT_EQ(GetDNSServers(), "");
  const std::string local = GetLocalIPAddresses();
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), ';');
  EXPECT_NE((";" + local).find(";127.0.0.1;"), std::string::npos);
}

// ---- Sockets resolve through the resolver ----

// A listening socket on the loopback address of one family; its port.
int Listen(bool v6, uint16_t& port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  platform::SockAddr a = v6 ? platform::MakeIPv6SockAddr(in6addr_loopback.s6_addr, 0)
                            : platform::MakeIPv4SockAddr(htonl(INADDR_LOOPBACK), 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0 || ::listen(fd, 4) != 0)
    return -1;
  platform::NetLocalName(fd, a);
  port = a.port();
  return fd;
}

TEST_F(DnsTest, SocketsFindHostsThroughTheConfiguredServers) {
  Servers(gZone->server());
  uint16_t port4 = 0, port6 = 0;
  const int l4 = Listen(false, port4), l6 = Listen(true, port6);
  ASSERT_GE(l4, 0);
  ASSERT_GE(l6, 0);
  // "local.test" is known to the configured server only.
  EXPECT_EQ(Addr(ResolveHostAddress("local.test", false)), "127.0.0.1");
  EXPECT_EQ(ResolveHostAddress("alias.test", false), 0u);  // a CNAME only: unresolved
  TCustomWinSocket s4;
  EXPECT_EQ(s4.Connect("local.test", "", port4), 0);
  SetSocketConfiguration(gZone->server(), true);
  EXPECT_EQ(ResolveAAAA("local.test"), "00:00:00:00:00:00:00:01");
  EXPECT_EQ(ResolveAAAA("alias.test"), "");
  TCustomWinSocket s6;
  ASSERT_TRUE(s6.IPv6);
  EXPECT_EQ(s6.Connect("local.test", "", port6), 0);
  EXPECT_TRUE(s6.IPv6);
  EXPECT_EQ(s6.GetPeerAddress(), "00:00:00:00:00:00:00:01");
  ::close(l4);
  ::close(l6);
}

// ---- Threads ----

TEST_F(DnsTest, QueriesFromManyThreadsWhileTheServerListIsReloaded) {
  Servers(gZone->server(), true);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    for (int i = 0; !stop; ++i)
      ConfigureDNSResolver(i % 2 ? gZone->server() : gZone->server() + ";" + gZone->server(), 1, 1,
                           i % 3 != 0, 64);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto q = NewSharedQuery();
        const std::string name = i % 2 ? "www.test" : "mx.test";
        if (!(i % 2 ? q->QueryA(name) : q->QueryMX(name))) ++failures;
        (void)t;
      }
    });
  for (auto& t : threads) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace core
