// GroupWare through the automation runtime: calls over the groupware
// service's command channel (a recording fake service) until a BEEP
// connection to our Python BEEP server is open, plain and TLS.
#include "client/com/tests/comhost.h"
#include "client/tests/beep_peers.h"
#include "core/codecs.h"
#include "core/services.h"
#include "core/state.h"
#include "core/tests/net_peers.h"
#include "testsupport/fakeservice.h"

namespace {

using comhost::Bstr;

// Follows FunctionCall along its two routes: the command pipe of a fake service, and a BEEP
// connection once Connect has succeeded. The first test goes from pipe to connection and back,
// comparing the bytes each side received; the second checks that refused connections answer False
// and broken replies come back empty. The fixture makes the certificates once for the suite and
// sets up the run folder before the library is loaded.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 4105 is 0x1009 and gives 09 10 00 00. The unsigned cast keeps the shift
  // well defined for negative values.
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

class GroupWareComTest : public comhost::ClientComTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = new core::netpeers::Certificates;
    std::string error;
    // OpenSSL reads its default CA file from this variable, so the test's own CA can vouch for the
    // peer.
    ASSERT_TRUE(certs_->Make(error)) << error;
    ::setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    core::ResetLibraryState(core::kClientProfile);
    // The service name is worked out under the client profile; the second reset then drops that
    // state before the base class loads the library.
    groupware = core::GetServiceName(4, false);
    core::ResetLibraryState();
    comhost::ClientComTest::SetUp();
  }
  void TearDown() override {
    // The library is unloaded first, while its run folder is still set.
    comhost::ClientComTest::TearDown();
    unsetenv("MA_RUN_DIR");
  }
  std::string CallF(IDispatch* g) {
    return Text(g, "FunctionCall", {sh_text("F"), sh_text("a"), sh_text(""), sh_text(""), sh_text("")});
  }

  testsupport::FakeService fake;
  std::string groupware;
  static core::netpeers::Certificates* certs_;
};
core::netpeers::Certificates* GroupWareComTest::certs_ = nullptr;

TEST_F(GroupWareComTest, PipeRouteUntilConnected) {
  fake.AddPipe(groupware);
  fake.SetReply(groupware, 4105, testsupport::FakeService::Block("from the pipe"));
  IDispatch* g = Create("QuorvelCOM.GroupWare");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(CallF(g), "from the pipe");
  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Gives Rg==;YQ==;;; which is 12 bytes, so the second number of the request below is 16.
  const std::string text = core::Base64Encode("F") + ";" + core::Base64Encode("a") + ";;;";
  EXPECT_EQ(got[0].bytes, LE32(4105) + LE32(static_cast<int32_t>(text.size() + 4)) + text);

  // A failed Connect keeps the pipe route.
  EXPECT_EQ(Text(g, "Connect", {sh_text("127.0.0.1:1"), sh_bool(0)}), "False");
  EXPECT_EQ(CallF(g), "from the pipe");

  beeptest::BeepPeer peer("normal", certs_->path("good.pem"), certs_->path("good.key"));
  ASSERT_TRUE(peer.started()) << peer.log();
  // Both rounds use the same object and peer, which also shows that Connect works again after a
  // Disconnect.
  for (bool tls : {false, true}) {
    IGroupWare* face = Query<IGroupWare>(g, IID_IGroupWare);
    ASSERT_NE(face, nullptr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(face->lpVtbl->Connect(face, Bstr(peer.byName()), tls ? VARIANT_TRUE : VARIANT_FALSE, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE) << tls << peer.log();
    BSTR reply = nullptr;
    EXPECT_EQ(face->lpVtbl->FunctionCall(face, Bstr("F"), Bstr("a"), Bstr(""), Bstr(""), Bstr("\xC3\xA9"), &reply),
              S_OK);
    // The last argument goes in as UTF-8 C3 A9, travels as the single byte E9, as the frame check
    // below shows, and comes back as UTF-8.
    EXPECT_EQ(comhost::Utf8(reply), "reply:F|a|||\xC3\xA9") << "trimmed, in the code page";
    SysFreeString(reply);
    EXPECT_EQ(Text(g, "Disconnect"), "True");
    face->lpVtbl->Release(face);
  }
  const std::string frames = peer.frames();
  // The fields after MSG are channel, message number, continuation mark and sequence number, so 52
  // bytes had already gone out on channel 0.
  EXPECT_NE(frames.find("MSG 0 0 . 52 "), std::string::npos);
  EXPECT_NE(frames.find("Content-Type: application/quorvel-calendar\r\n\r\n" + text +
                        core::Base64Encode("\xE9") + "\r\nEND\r\n"),
            std::string::npos)
      << frames;
  // After Disconnect the pipe takes the calls again.
  EXPECT_EQ(CallF(g), "from the pipe");
}

TEST_F(GroupWareComTest, FailuresGiveAnEmptyReply) {
  IDispatch* g = Create("QuorvelCOM.GroupWare");
  ASSERT_NE(g, nullptr);
  // No pipe was added in this test, so the call has no route at all.
  EXPECT_EQ(CallF(g), "") << "no service";
  {
    beeptest::BeepPeer plain("normal");
    ASSERT_TRUE(plain.started()) << plain.log();
    EXPECT_EQ(Text(g, "Connect", {sh_text(plain.address().c_str()), sh_bool(1)}), "False") << "no TLS offered";
    beeptest::BeepPeer wrong("normal", certs_->path("wrong.pem"), certs_->path("wrong.key"));
    ASSERT_TRUE(wrong.started()) << wrong.log();
    EXPECT_EQ(Text(g, "Connect", {sh_text(wrong.byName().c_str()), sh_bool(1)}), "False") << "certificate of another host";
  }
  // One object goes through all three modes. Each Connect succeeds although the previous
  // connection broke and no Disconnect was called.
  for (const char* mode : {"oversize", "endless", "garbage"}) {
    beeptest::BeepPeer peer(mode);
    ASSERT_TRUE(peer.started()) << peer.log();
    EXPECT_EQ(Text(g, "Connect", {sh_text(peer.address().c_str()), sh_bool(0)}), "True");
    EXPECT_EQ(CallF(g), "") << mode;
    EXPECT_EQ(CallF(g), "") << "the closed connection: " << mode;
  }
}

}  // namespace
