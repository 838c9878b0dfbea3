// The OpenSSL binding, the TLS channel of sockets and https downloads,
// against `openssl s_server -WWW` with certificates made by the test.
#include "core/tls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/digest.h"
#include "core/http.h"
#include "core/sockets.h"
#include "core/state.h"
#include "core/tests/net_peers.h"
#include "platform/fs.h"

namespace core {
namespace {

using netpeers::Certificates;
using netpeers::SServer;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certificates;
    std::string error;
    ASSERT_TRUE(certs_->Make(error)) << error;
    // OpenSSL's default verify paths read the trusted roots from here.
    ::setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ResetLibraryState();
  }
  static Certificates* certs_;
  netpeers::ScopedTmpDir tmp_;
};
Certificates* TlsTest::certs_ = nullptr;

// A socket connected to 127.0.0.1 (by name for "localhost", else by
// address) with a client TLS session of the given method.
struct TlsClient {
  TlsClient(uint16_t port, int method = 2, const std::string& host = "localhost") {
    const bool byName = host == "localhost";
    connected = sock.Connect(byName ? host : "", byName ? "" : host, port) == 0;
    made = CreateSSLClientContext(static_cast<uint8_t>(method), ctx);
    if (connected && made) handshake = sock.StartTLS(ctx, host);
  }
  ~TlsClient() {
    sock.Close();
    SSLFreeContext(ctx);
  }
  bool ok() const { return connected && made && handshake > 0; }
  TCustomWinSocket sock;
  SSLContext ctx = nullptr;
  bool connected = false, made = false;
  int handshake = 0;
};

TEST_F(TlsTest, MethodNumbers) {
  struct Row {
    int method;
    bool made;
  } rows[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {255, false}};
  for (const auto& r : rows) {
    SSLContext ctx = reinterpret_cast<SSLContext>(1);
    EXPECT_EQ(CreateSSLClientContext(static_cast<uint8_t>(r.method), ctx), r.made) << r.method;
    EXPECT_EQ(ctx != nullptr, r.made) << r.method;
    SSLFreeContext(ctx);
  }
  EXPECT_TRUE(LoadOpenSSL());
}

TEST_F(TlsTest, MissingLibraryOrNameFailsEveryContext) {
  struct Row {
    const char* ssl;
    const char* crypto;
    bool bound;
  } rows[] = {
      {"libssl.so.3", "libmissing-crypto.so.3", false},
      {"libmissing-ssl.so.3", "libcrypto.so.3", false},
      {TLS_STUB_MISSING, "libcrypto.so.3", false},  // lacks SSL_pending
      {TLS_STUB_OLDER, "libcrypto.so.3", true},     // older names only
  };
  for (const auto& r : rows) {
    ResetLibraryState();
    SetOpenSSLLibraryNames(r.ssl, r.crypto);
    EXPECT_EQ(LoadOpenSSL(), r.bound) << r.ssl;
    EXPECT_EQ(LoadOpenSSL(), r.bound) << r.ssl;
    if (r.bound) continue;  // the stub's functions do nothing: never called
    for (int i = 0; i < 2; ++i) {
      SSLContext ctx = nullptr;
      EXPECT_FALSE(CreateSSLClientContext(1, ctx)) << r.ssl;
      EXPECT_EQ(ctx, nullptr);
    }
  }
}

TEST_F(TlsTest, NoSessionGivesVerifyResult6) {
  TCustomWinSocket plain;
  bool listed = true, accepted = false;
  int verify = 0;
  EXPECT_FALSE(CheckPeerCertificate("localhost", plain.TLSSession, 1, &listed, accepted, verify));
  EXPECT_EQ(verify, 6);
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(listed);
}

// Every certificate completes the handshake; only the CA-signed one for
// the right name verifies, and only it is downloaded from.
TEST_F(TlsTest, CertificatesDecideTheDownload) {
  struct Row {
    const char* cert;
    const char* host;
    int verify;  // X509 verify result
  } rows[] = {
      {"good", "localhost", 0},
      {"good", "127.0.0.1", 0},  // IP entry of the certificate
      {"self", "localhost", 18},  // self-signed
      {"expired", "localhost", 10},
      {"wrong", "localhost", kVerifyHostMismatch},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.host);
    SServer server;
    ASSERT_TRUE(server.Start(*certs_, r.cert));
    server.Put("a.txt", "hello over tls\n");

    {
      TlsClient c(server.port(), 2, r.host);
      EXPECT_TRUE(c.ok());
      bool accepted = false;
      int verify = -1;
      EXPECT_EQ(CheckPeerCertificate(r.host, c.sock.TLSSession, c.handshake, nullptr, accepted, verify),
                r.verify == 0);
      EXPECT_EQ(verify, r.verify);
      EXPECT_TRUE(accepted);
      c.sock.Close();
      EXPECT_EQ(c.sock.TLSSession, nullptr);
    }

    std::string file;
    DownloadURLToFile("https://" + std::string(r.host) + ":" + std::to_string(server.port()) + "/a.txt",
                      false, "", "", 0, "", file);
    if (r.verify == 0) {
      ASSERT_FALSE(file.empty());
      std::string body;
      ASSERT_TRUE(platform::ReadWholeFile(file, body));
      EXPECT_NE(body.find("hello over tls"), std::string::npos);
      EXPECT_NE(server.Log().find("FILE:a.txt"), std::string::npos);
    } else {
      EXPECT_EQ(file, "");
      EXPECT_EQ(server.Log().find("FILE:"), std::string::npos) << server.Log();
    }
  }
}

TEST_F(TlsTest, ProtocolVersions) {
  struct Row {
    const char* serverFlag;
    int method;
    bool handshake;
  } rows[] = {
      {"-tls1_2", 2, true},
      {"-tls1_3", 2, true},
      {"-tls1_3", 1, true},
      {"-tls1_3", 3, false},  // method 3 is TLS 1.0 only
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.serverFlag) + " method " + std::to_string(r.method));
    SServer server;
    ASSERT_TRUE(server.Start(*certs_, "good", {r.serverFlag}));
    server.Put("v.txt", "version\n");
    EXPECT_EQ(TlsClient(server.port(), r.method).ok(), r.handshake);
    if (r.method == 2) {
      std::string file;
      DownloadURLToFile("https://localhost:" + std::to_string(server.port()) + "/v.txt", true, "",
                        "", 0, "", file);
      std::string body;
      ASSERT_TRUE(platform::ReadWholeFile(file, body));
      EXPECT_EQ(body.rfind("HTTP/1.0 200", 0), 0u);
      EXPECT_EQ(body.substr(body.size() - 8), "version\n");
    }
  }
}

// ReceiveAvailable hands over what the session already decrypted as well
// as what waits on the socket: a 1 MB file arrives whole, no read empty
// before the end.
TEST_F(TlsTest, ReceiveAvailableReadsAMegabyteWhole) {
  std::string big;
  for (int i = 0; big.size() < 1048576; ++i) big += "line " + std::to_string(i) + " of the big file\n";
  big.resize(1048576);
  SServer server;
  ASSERT_TRUE(server.Start(*certs_, "good"));
  server.Put("big.bin", big);
  TlsClient c(server.port(), 1);
  ASSERT_TRUE(c.ok());
  TCustomWinSocket& sock = c.sock;
  const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(sock.SendAll(request.data(), static_cast<int>(request.size())));
  std::string all, data;
  int reads = 0;
  while (sock.ReceiveAvailable(data) && !data.empty()) {
    all += data;
    ++reads;

  }
  size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string body = all.substr(end + 4);
  EXPECT_EQ(body.size(), big.size());
  EXPECT_EQ(SHA1String(body, true), SHA1String(big, true));
  EXPECT_GE(reads, 1);
}

// A peer that is gone while we write: the writes fail, the process lives
// (OpenSSL's own socket writer would raise SIGPIPE).
TEST_F(TlsTest, PeerClosingMidWriteLeavesTheProcessAlive) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  SServer server;
  ASSERT_TRUE(server.Start(*certs_, "good"));
  TlsClient c(server.port());
  ASSERT_TRUE(c.ok());
  TCustomWinSocket& sock = c.sock;
  const std::string request = "GET /missing.txt HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(sock.SendAll(request.data(), static_cast<int>(request.size())));
  std::string reply;
  ReadHTTPReply(sock, false, reply);
  EXPECT_NE(reply.find("HTTP/1.0"), std::string::npos);
  ASSERT_TRUE(sock.Connected);
  // The server goes away; keep writing until the writes fail.
  server.Stop();
  const std::string block(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i)
    failed = sock.SendBuf(block.data(), static_cast<int>(block.size())) == 0;
  EXPECT_TRUE(failed);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Against a TLS 1.3 server that sends its session tickets right after the
// handshake: the tickets are no data. A server answering after the
// socket's receive time-out (the old early end) is still waited for within
// the reply wait; transfers cut short, also by a peer leaving without
// close_notify, fail as they fail in curl (a body without length ends with
// the close, close_notify or not, as in curl).
TEST_F(TlsTest, TlsThirteenTicketsAndCutTransfers) {
  netpeers::HttpPeer peer;
  ASSERT_TRUE(peer.Start("127.0.0.1", certs_->path("good.pem"), certs_->path("good.key")));
  SetHTTPWaits(6000, 1000);
  std::string body;
  for (int i = 0; i < 1024; ++i)
    for (int c = 0; c < 256; ++c) body.push_back(static_cast<char>(c));
  const struct {
    const char* path;
    bool ok;
    std::string want;
  } rows[] = {
      {"/late?ms=2500", true, "late"},  // after 2.5 s; the socket times out at 1 s
      {"/notify", true, body},          // no length, ended with close_notify
      {"/noclose", true, body},         // no length: the close ends it
      {"/cut", false, ""},              // short of its length, no close_notify
      {"/chunked", true, body},
      {"/chunked-cut", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    std::string file, ours, theirs;
    DownloadURLToFile(peer.base() + r.path, false, "", "", 0, "", file);
    if (!file.empty()) {
      EXPECT_TRUE(platform::ReadWholeFile(file, ours));
      platform::DeleteFile(file);
    }
    const int rc = netpeers::CurlFetch(peer.base() + r.path, certs_->path("ca.pem"), 10, theirs);
    EXPECT_EQ(rc == 0, r.ok) << "curl exit " << rc;
    EXPECT_EQ(!file.empty(), r.ok);
    if (r.ok) {
      EXPECT_TRUE(ours == r.want);
      EXPECT_TRUE(theirs == r.want);
    }
  }

  // A silent peer: the tickets that arrived are no data, and no close.
  TlsClient c(peer.port(), 2);
  ASSERT_TRUE(c.ok());
  c.sock.Timeout = 700;
  std::string data = "x";
  EXPECT_FALSE(c.sock.ReceiveAvailable(data));
  EXPECT_EQ(data, "");
  EXPECT_TRUE(c.sock.Connected);
  const std::string request = "GET /late?ms=0 HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(c.sock.SendAll(request.data(), static_cast<int>(request.size())));
  c.sock.Timeout = 5000;
  std::string all;
  while (c.sock.ReceiveAvailable(data) && !data.empty()) all += data;
  EXPECT_EQ(all.substr(all.size() - 4), "late");
}

}  // namespace
}  // namespace core
