// Sockets to listeners on 127.0.0.1 and ::1, and the IPv6 text helpers.
#include "core/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/state.h"
#include "platform/datetime.h"
#include "testsupport/dnspeer.h"

namespace core {
namespace {

// A listening socket on the loopback address of one family.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. A failed bind or listen does not throw, so callers check ok() before they use the
  // port.
  explicit Listener(bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // The backlog lets the kernel complete a connection before anyone accepts it. That is why the
    // tests can call Connect first and accept afterwards on the same thread.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 4) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  // Owned by this object and closed in the destructor; fd() only lends it out for accepting.
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// The socket configuration is shared library state that one of the tests changes, so it is reset
// on both sides of each test.
class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override { ResetLibraryState(); }
};

TEST_F(SocketsTest, StreamToIPv4AndIPv6Loopback) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    Listener l(v6);
    ASSERT_TRUE(l.ok());
    TCustomWinSocket s;
    // The family has to be chosen before Connect, which opens the socket.
    s.IPv6 = v6;
    ASSERT_EQ(s.Connect("", v6 ? "::1" : "127.0.0.1", l.port()), 0);
    EXPECT_TRUE(s.Connected);
    // Addresses come back in the library's own long form, without "::" and with at least two
    // digits in each group.
    EXPECT_EQ(s.GetPeerAddress(), v6 ? "00:00:00:00:00:00:00:01" : "127.0.0.1");
    EXPECT_EQ(s.GetLocalAddress(), v6 ? "00:00:00:00:00:00:00:01" : "127.0.0.1");
    // The handle must not leak into a program started with exec.
    EXPECT_NE(::fcntl(s.Handle, F_GETFD) & FD_CLOEXEC, 0);

    TCustomWinSocket server(s.AcceptConnection(l.fd()));
    ASSERT_TRUE(server.Connected);
    EXPECT_TRUE(s.SendAll("hello world", 11));
    std::string got;
    // Timeout is in milliseconds and bounds the wait, so lost data fails the test instead of
    // hanging it.
    server.Timeout = 2000;
    ASSERT_TRUE(server.ReceiveAvailable(got));
    EXPECT_EQ(got, "hello world");

    // Connecting a connected socket answers -1 and keeps the connection.
    EXPECT_EQ(s.Connect("", "127.0.0.1", l.port()), -1);
    EXPECT_TRUE(s.SendAll("x", 1));
    ASSERT_TRUE(server.ReceiveAvailable(got));
    EXPECT_EQ(got, "x");

    // The peer closes: sends fail without SIGPIPE and SendAll says so.
    server.Close();
    bool allSent = true;
    std::string block(65536, 'z');
    // The first sends after the peer's close can still succeed, because the data only goes into
    // the local buffer. The peer's kernel then answers with a reset and a later send fails, so up
    // to 50 blocks of 64 KiB are tried.
    for (int i = 0; i < 50 && allSent; ++i) allSent = s.SendAll(block.data(), static_cast<int>(block.size()));
    EXPECT_FALSE(allSent);
    s.Close();
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.Handle, -1);
    EXPECT_EQ(s.GetPeerAddress(), "");
  }
}

// Close winds the connection down in order (the peer reads its end);
// CloseByReset resets it (the peer's read fails with a reset).
TEST_F(SocketsTest, CloseInOrderOrByReset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "CloseByReset" : "Close");
    Listener l(false);
    ASSERT_TRUE(l.ok());
    TCustomWinSocket s;
    ASSERT_EQ(s.Connect("", "127.0.0.1", l.port()), 0);
    // Accepted as a plain descriptor, so that the result and errno of recv can be checked
    // directly.
    const int peer = ::accept(l.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(s.SendAll("bye", 3));
    char buf[16];
    // Reading the three bytes empties the stream, so the next recv can meet only the end of the
    // connection or the reset.
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 3);
    if (reset) s.CloseByReset();
    else s.Close();
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.Handle, -1);
    // Cleared so that an old ECONNRESET cannot satisfy the check below.
    errno = 0;
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (reset) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(n, 0);
    }
    s.CloseByReset();  // a closed socket: nothing happens
    ::close(peer);
  }
}

TEST_F(SocketsTest, BandwidthLimitDelaysTheNextSend) {
  Listener l(false);
  ASSERT_TRUE(l.ok());
  TCustomWinSocket s;
  ASSERT_EQ(s.Connect("", "127.0.0.1", l.port()), 0);
  TCustomWinSocket server(s.AcceptConnection(l.fd()));
  uint32_t slept = 0;
  // Adds up the requested waits instead of sleeping. It refers to the local slept, so it has to be
  // removed before the test returns.
  platform::SetSleeper([&](uint32_t ms) { slept += ms; });
  s.SetBandwidth(1000);
  std::string block(500, 'b');
  EXPECT_TRUE(s.SendAll(block.data(), 500));
  EXPECT_TRUE(s.SendAll(block.data(), 500));  // waits for the first 500 bytes' half second
  platform::ResetSleeper();
  // 500 bytes at 1000 bytes per second take 500 ms. The clock is not replaced here, so real time
  // spent between the two sends shortens the wait, and anything from 400 to 500 ms is accepted.
  EXPECT_GE(slept, 400u);
  EXPECT_LE(slept, 500u);
  // SetBandwidth sets the receiving limit along with the sending one.
  EXPECT_EQ(s.ReceiveThrottle.BytesPerSecond, 1000u);
}

TEST_F(SocketsTest, FailedConnectsReportAndOpenRaises) {
  const uint16_t closed = testsupport::FreeLoopbackPort();
  TCustomWinSocket s;
  // Connect returns the system's error number, 111 being ECONNREFUSED on Linux, and leaves no open
  // handle behind. Open, below, turns the same failure into an exception.
  EXPECT_EQ(s.Connect("", "127.0.0.1", closed), 111);
  EXPECT_EQ(s.Handle, -1);
  EXPECT_FALSE(s.Connected);
  try {
    s.Open("", "127.0.0.1", closed);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Socket error: Connection refused (111), on API 'open'");
  }
  // An unresolved target is never dialled (not at 0.0.0.0, not at the
  // invalid-address value).
  EXPECT_EQ(s.Connect("no-such-host.invalid", "", closed), kSocketHostUnresolved);
  // With neither host nor address there is nothing to resolve, which gives the same code as an
  // unknown host.
  EXPECT_EQ(s.Connect("", "", closed), kSocketHostUnresolved);
  EXPECT_EQ(s.Connect("", "255.255.255.255x", closed), kSocketHostUnresolved);
  EXPECT_EQ(s.Handle, -1);
  EXPECT_THROW(s.Open("no-such-host.invalid", "", closed), ESocketError);
  // SendAll on a socket that is not connected sends nothing and says so.
  EXPECT_FALSE(s.SendAll("x", 1));
}

TEST_F(SocketsTest, DatagramSocketRecordsItsTargetAndThenTheSender) {
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);

  TCustomWinSocket s;
  // Set before Connect, which then opens a UDP socket and records the target. No listener is
  // needed.
  s.Datagram = true;
  ASSERT_EQ(s.Connect("", "127.0.0.1", ntohs(a.sin_port)), 0);
  EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  EXPECT_EQ(s.RemoteAddress.port(), ntohs(a.sin_port));
  EXPECT_EQ(s.SendBuf("ping", 4), 4);
  char buf[16];
  sockaddr_in from{};
  len = sizeof from;
  // The sender's address is kept in from, because the second socket needs it to reach s.
  ASSERT_EQ(::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  // The answer comes from another socket: after the receive it is the peer.
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::sendto(other, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), len), 5);
  std::string got;
  s.Timeout = 2000;
  // A UDP socket connected in the kernel would drop datagrams from other senders. This receive
  // therefore works only while Connect merely records the target.
  ASSERT_TRUE(s.ReceiveAvailable(got));
  EXPECT_EQ(got, "pong!");
  EXPECT_NE(s.RemoteAddress.port(), ntohs(a.sin_port));
  EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  // Nothing more waiting: false after the time-out.
  s.Timeout = 10;
  EXPECT_FALSE(s.ReceiveAvailable(got));
  // An unresolved target gives a count of 0, not an exception.
  EXPECT_EQ(s.SendTo("x", 1, "no-such-host.invalid", "", 9), 0);
  ::close(peer);
  ::close(other);
}

TEST_F(SocketsTest, IPv6SocketsFallBackToIPv4) {
  // The second argument makes new sockets start with IPv6 set. The listener below is IPv4 only, so
  // a successful connection proves the fallback.
  SetSocketConfiguration("", true);
  Listener l(false);
  ASSERT_TRUE(l.ok());
  {
    // An IPv4 text is connected over IPv4.
    TCustomWinSocket s;
    EXPECT_TRUE(s.IPv6);
    ASSERT_EQ(s.Connect("", "127.0.0.1", l.port()), 0);
    EXPECT_FALSE(s.IPv6);
  }
  {
    // A host without an AAAA answer (no DNS server for it): IPv4, and the
    // object stays on IPv4.
    TCustomWinSocket s;
    ASSERT_EQ(s.Connect("localhost", "", l.port()), 0);
    EXPECT_FALSE(s.IPv6);
    EXPECT_EQ(s.GetPeerAddress(), "127.0.0.1");
  }
}

TEST_F(SocketsTest, IPv6Texts) {
  struct Row {
    const char* in;
    const char* text;
  };
  // A group whose high byte is zero is written with two digits, otherwise with four: 1 gives "01"
  // and db8 gives "0db8". Letters come out in lower case, and spaces around the input are ignored.
  const Row rows[] = {
      {"::1", "00:00:00:00:00:00:00:01"},
      {"2001:db8::1", "2001:0db8:00:00:00:00:00:01"},
      {"::", "00:00:00:00:00:00:00:00"},
      {"fe80::", "fe80:00:00:00:00:00:00:00"},
      {" 1:2:3:4:5:6:7:ABCD ", "01:02:03:04:05:06:07:abcd"},
      {"::ffff:7f00:2", "00:00:00:00:00:ffff:7f00:02"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    uint8_t a[16];
    ASSERT_TRUE(IPv6TextToBinary(r.in, a));
    EXPECT_EQ(IPv6AddressToText(a), r.text);
    uint8_t again[16];
    // The long form has to be readable again and give the same 16 bytes.
    ASSERT_TRUE(IPv6TextToBinary(IPv6AddressToText(a), again));
    EXPECT_EQ(std::memcmp(a, again, 16), 0);
  }
  // In order: two "::", nine groups, too few groups without "::", five digits in a group, a digit
  // that is not hexadecimal, and a dotted IPv4 ending, which this parser does not take.
  for (const char* bad : {"1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3", "12345::", "::g", "::1.2.3.4"}) {
    SCOPED_TRACE(bad);
    uint8_t a[16];
    EXPECT_FALSE(IPv6TextToBinary(bad, a));
  }
  // An address has 32 hexadecimal digits, written last digit first: the 1 of "::1" followed by 31
  // zeros.
  std::string loop = "1";
  for (int i = 0; i < 31; ++i) loop += ".0";
  EXPECT_EQ(IPv6ReverseNibbles("::1"), loop);
  EXPECT_EQ(IPv6ReverseNibbles(""), "");
  EXPECT_EQ(ReverseAddress("2001:db8::10"),
            "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
  EXPECT_EQ(ReverseIPv4("192.0.2.1"), "1.2.0.192");
  // The parts are reversed as they stand, without asking for four of them.
  EXPECT_EQ(ReverseAddress("10.1"), "1.10");
  EXPECT_TRUE(IsIPv6Address("::1"));
  EXPECT_FALSE(IsIPv6Address("127.0.0.1"));
}

TEST_F(SocketsTest, IPv6NetworkTest) {
  struct Row {
    const char* ip;
    const char* network;
    int prefix;
    bool inside;
  };
  // Only the first prefix bits are compared. With 33, the top bit of the third group decides: 7fff
  // has it clear and is inside, 8000 has it set and is outside. Prefix 0 compares nothing, so even
  // "::" is inside "ffff::", while -1 and 129 are refused although the addresses would match on 32
  // bits.
  const Row rows[] = {
      {"2001:db8:1234::5", "2001:db8::", 32, true},
      {"2001:db9::1", "2001:db8::", 32, false},
      {"2001:db7:ffff::1", "2001:db8::", 32, false},
      {"2001:db8::5", "2001:db8::7", 64, true},  // host bits of the network masked
      {"2001:db8::7", "2001:db8::7", 128, true},
      {"2001:db8::8", "2001:db8::7", 128, false},
      {"2001:db8:8000::", "2001:db8::", 33, false},
      {"2001:db8:7fff::", "2001:db8::", 33, true},
      {"ffff::1", "::", 0, true},
      {"::", "ffff::", 0, true},
      {"2001:db8::1", "2001:db8::", -1, false},
      {"2001:db8::1", "2001:db8::", 129, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.ip) + " in " + r.network + "/" + std::to_string(r.prefix));
    EXPECT_EQ(IsIPv6InNetwork(r.ip, r.network, r.prefix), r.inside);
  }
}

}  // namespace
}  // namespace core
