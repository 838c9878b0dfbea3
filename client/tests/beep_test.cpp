// The BEEP client against our Python BEEP server: frame form, greetings and
// the TLS profile, frames split and joined across reads, error frames,
// silence, and hostile servers whose frames are refused without the buffer
// growing.
#include "client/beep.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/tests/beep_peers.h"
#include "core/codecs.h"
#include "core/state.h"
#include "core/tests/net_peers.h"

namespace {

using beeptest::BeepPeer;

// Fixture for every test here. The certificates are made once per suite, because they can be
// shared, while the library state is reset around each test so that no test sees what an earlier
// one left behind.
class BeepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before any TLS connection: SSL_CERT_FILE, set below, points OpenSSL's default
    // trust store at the CA made here, so a peer's certificate can be verified without touching
    // the system's store.
    certs_ = new core::netpeers::Certificates;
    std::string error;
    ASSERT_TRUE(certs_->Make(error)) << error;
    ::setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { core::ResetLibraryState(core::kClientProfile); }
  void TearDown() override { core::ResetLibraryState(); }
  static std::string Cert(const char* name) { return certs_->path(std::string(name) + ".pem"); }
  static std::string Key(const char* name) { return certs_->path(std::string(name) + ".key"); }

  // One call as the groupware object makes it; the trimmed body or "<failed>".
  static std::string Call(client::TBEEPSession& s, const std::string& name) {
    // The two failure texts differ so that a test can tell a call that could not be sent from one
    // whose reply was refused or never came. For "F" the message is "Rg==;cA==;;;", five fields of
    // which three are empty; the expected "reply:F|p|||" shows them decoded.
    std::string frame, type, content;
    if (!client::SendBEEPMessage(core::Base64Encode(name) + ";" + core::Base64Encode("p") + ";;;", "MSG",
                                 "application/quorvel-calendar", s))
      return "<send failed>";
    if (!client::ReadBEEPFrame(s, frame)) return "<failed>";
    // Parsing rewrites `frame` in place to the body, so the text returned below is type, content
    // type and body.
    client::ParseBEEPFrame(frame, type, content, true);
    return type + " " + content + " " + frame;
  }

  // Null outside the suite's set-up and tear-down, so Cert and Key may be called only from a
  // running test.
  static core::netpeers::Certificates* certs_;
};
core::netpeers::Certificates* BeepTest::certs_ = nullptr;

TEST_F(BeepTest, FrameFormAndParsing) {
  std::string frame;
  int32_t seq = 0;
  // The size counts the content header, its blank line and the body, but not the END trailer: 38 +
  // 14 = 52. `seq` advances by the same amount.
  client::BuildBEEPFrame("RPY", "<greeting />\r\n", "application/beep+xml", frame, true, seq, 0, 0);
  EXPECT_EQ(frame, "RPY 0 0 . 0 52\r\nContent-Type: application/beep+xml\r\n\r\n<greeting />\r\nEND\r\n");
  EXPECT_EQ(seq, 52);
  // Without a content type the body follows the header line directly, so the size is 2 and `seq`
  // goes from 52 to 54. The flag false gives "*" instead of "."; the last two arguments are the
  // message number, then the channel.
  client::BuildBEEPFrame("MSG", "ab", "", frame, false, seq, 3, 1);
  EXPECT_EQ(frame, "MSG 1 3 * 52 2\r\nabEND\r\n");
  EXPECT_EQ(seq, 54);

  struct Case {
    std::string frame, type, content, body;
  } cases[] = {
      {"RPY  0 0 . 0 30\r\nContent-type:  text/x \r\n\r\n  body \r\n", "RPY", "text/x", "body"},
      {"ERR 0 0 . 0 5\r\nplain", "ERR", "", "ERR 0 0 . 0 5\r\nplain"},
  };
  // Not const: each case's frame is overwritten by the parse and then compared with the body. The
  // second case has no blank line and keeps its whole text.
  for (Case& c : cases) {
    std::string type, content;
    client::ParseBEEPFrame(c.frame, type, content, true);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(c.frame, c.body);
  }
}

TEST_F(BeepTest, CallsPlainAndOverTls) {
  struct Case {
    const char* what;
    const char* mode;
    bool tls;
    const char* reply;
  } cases[] = {
      {"plain", "normal", false, "RPY application/quorvel-calendar reply:F|p|||"},
      {"tls", "normal", true, "RPY application/quorvel-calendar reply:F|p|||"},
      {"error frame", "err", false, "ERR application/quorvel-calendar reply:F|p|||"},
      {"split across reads", "split", true, "RPY application/quorvel-calendar reply:F|p|||"},
  };
  for (const Case& c : cases) {
    // The certificate is given in the plain cases too, so TLS is offered there and only the
    // client's own flag decides whether it is used.
    BeepPeer peer(c.mode, Cert("good"), Key("good"));
    ASSERT_TRUE(peer.started()) << peer.log();
    client::TBEEPSession s;
    ASSERT_TRUE(client::BEEPConnect(peer.byName(), 1, s, c.tls)) << c.what << peer.log();
    EXPECT_EQ(s.tls, c.tls);
    // Skips the 10 characters of "localhost:".
    EXPECT_EQ(s.port, std::stoi(peer.byName().substr(10)));
    EXPECT_EQ(Call(s, "F"), c.reply) << c.what;
    client::BEEPDisconnect(s);
    EXPECT_FALSE(s.connected);
    if (!c.tls) {
      const std::string frames = peer.frames();
      EXPECT_EQ(frames.substr(0, 16), "RPY 0 0 . 0 52\r\n") << "our greeting first";
      EXPECT_NE(frames.find("MSG 0 0 . 52 "), std::string::npos) << "the call continues the count";
    }
  }
}

TEST_F(BeepTest, TwoFramesInOneReadAreTwoReplies) {
  BeepPeer peer("join");
  ASSERT_TRUE(peer.started()) << peer.log();
  client::TBEEPSession s;
  ASSERT_TRUE(client::BEEPConnect(peer.address(), 0, s, false));
  // Bytes read past the first frame have to stay with the session, or the next call would wait for
  // a reply that never comes.
  EXPECT_EQ(Call(s, "A"), "RPY application/quorvel-calendar reply:A|p|||");
  s.waitMs = 1000;  // the server does not answer again: the second frame is already here
  EXPECT_EQ(Call(s, "B"), "RPY application/quorvel-calendar second");
}

TEST_F(BeepTest, RefusedConnections) {
  struct Case {
    const char* what;
    const char* cert;
    bool tlsOffered;
  } cases[] = {
      {"no TLS profile offered", "", false},
      {"certificate of another host", "wrong", true},
      {"self-signed certificate", "self", true},
  };
  for (const Case& c : cases) {
    // Without an offer both paths must be empty; Cert("") would give ".pem", which the peer takes
    // as a certificate.
    BeepPeer peer("normal", c.tlsOffered ? Cert(c.cert) : "", c.tlsOffered ? Key(c.cert) : "");
    ASSERT_TRUE(peer.started()) << peer.log();
    client::TBEEPSession s;
    EXPECT_FALSE(client::BEEPConnect(peer.byName(), 0, s, true)) << c.what;
    EXPECT_FALSE(s.connected);
    // A failed connect leaves no socket object, unlike a frame refused later, which leaves a
    // closed one.
    EXPECT_EQ(s.socket, nullptr) << c.what;
  }
  client::TBEEPSession s;
  EXPECT_FALSE(client::BEEPConnect("127.0.0.1:1", 0, s, false));
}

// A hostile server costs an empty reply: its frame is refused at the header
// or at its trailer, and the buffer never grows beyond a read while it is
// read (its peak, not what is left after the refusal).
TEST_F(BeepTest, HostileServers) {
  for (const char* mode : {"oversize", "endless", "garbage", "stall", "trailer", "longer"}) {
    BeepPeer peer(mode);
    ASSERT_TRUE(peer.started()) << peer.log();
    client::TBEEPSession s;
    ASSERT_TRUE(client::BEEPConnect(peer.address(), 0, s, false)) << mode;
    // Shortened only after the greeting, so connecting keeps the default wait while a silent
    // server ends the call well within the 10 seconds allowed below.
    s.waitMs = 1500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(s, "F"), "<failed>") << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << mode;
    EXPECT_LE(s.bufferPeak, 2u * client::kMaxBeepHeaderLine + 4096) << mode;
    EXPECT_FALSE(s.socket->Connected) << mode;
    EXPECT_EQ(Call(s, "G"), "<send failed>") << "a refused stream is closed";
  }
}

}  // namespace
