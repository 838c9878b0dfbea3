// Outside check of the POP3 layout: a stored ".tmp" file, sent as it stands
// as the DATA of an SMTP transaction to python3-aiosmtpd (started here on
// 127.0.0.1), arrives as the message that was spooled.
#include "core/address.h"
#include "delivery/handoff.h"
#include "delivery/srs.h"
#include "delivery/tests/fixture.h"
#include "delivery/tests/smtp_peer.h"

namespace {

using namespace deliverytest;

// The SMTP data form of a message that ends with CR LF.
std::string Stuff(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char ch : message) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  return out + ".\r\n";
}

class ReplayTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false)); }
  void TearDown() override { TearDownInstallation(); }
};

TEST_F(ReplayTest, StoredSpoolFileReplaysAsTheMessage) {
  SmtpSink sink(dir);
  ASSERT_GT(sink.port(), 0) << "python3-aiosmtpd could not be started";
  AddUser("one.test", "pop", Layout::kPop3);
  AddUser("one.test", "imap", Layout::kImap);

  const std::vector<std::string> messages = {
      "From: a@remote.test\r\nSubject: dots\r\n\r\n.\r\n..\r\n.leading\r\nend\r\n",
      "Subject: empty body\r\n\r\n",
      "Subject: long\r\n\r\n" + std::string(900, 'x') + "\r\n" + std::string(20000, 'y').replace(0, 1, ".") + "\r\n",
      "Subject: last line dot\r\n\r\nbody\r\n.\r\n",
  };
  int n = 0;
  for (std::string m : messages) {
    // Lines longer than the sink allows are split into 900-byte lines.
    std::string wrapped;
    size_t col = 0;
    for (char ch : m) {
      if (ch == '\r' || ch == '\n') col = 0;
      else if (++col > 900) {
        wrapped += "\r\n";
        col = 1;
      }
      wrapped += ch;
    }
    m = wrapped;
    ++n;
    fs::remove_all(dir.file("mail/one.test"));
    ASSERT_TRUE(Deliver("pop@one.test;imap@one.test", Stuff(m))) << n;
    const auto stored = Stored("one.test/pop", ".tmp");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Stuff(m)) << n;
    // The IMAP copy is the message without the last line end.
    EXPECT_EQ(Stored("one.test/imap/inbox", ".imap"), std::vector<std::string>{m.substr(0, m.size() - 2)}) << n;

    SmtpClient client(sink.port());
    ASSERT_TRUE(client.Transaction(stored[0])) << n;
    EXPECT_EQ(sink.Received(n), m) << n;
  }
}

// A queue file read as the SMTP service reads it (envelope lines, then the
// message in its SMTP data form) and replayed with the envelope's sender
// and recipients arrives as the message that was handed off.
TEST_F(ReplayTest, QueueFileReplaysWithItsEnvelope) {
  SmtpSink sink(dir);
  ASSERT_GT(sink.port(), 0) << "python3-aiosmtpd could not be started";
  {
    auto& st = store::Config();
    std::unique_lock<std::shared_mutex> l(st.mu);
    st.forwardFolder = dir.winPath() + "mail\\forward\\";
    st.retryFolder = dir.winPath() + "mail\\forward\\retry\\";
  }
  delivery::Hooks().handOffRemote = delivery::HandOffRemote;
  store::SetConfigInt(41, 1);
  store::SetConfigInt(421, 10);
  store::SetConfigInt(318, 1);
  store::SetConfigText(319, "replay secret");

  const std::vector<std::string> messages = {
      "Subject: dots\r\nFrom: a@remote.test\r\n\r\n.\r\n..\r\n.leading\r\nend\r\n",
      "Subject: empty body\r\n\r\n",
      "Subject: long\r\n\r\n" + std::string(900, 'x') + "\r\n" + std::string(800, 'y').replace(0, 1, ".") + "\r\n",
      "Subject: last line dot\r\n\r\nbody\r\n.\r\n",
      "To: first@far.test\r\nSubject: starts like an envelope line\r\n\r\nbody\r\n",
  };
  int n = 0;
  for (const std::string& m : messages) {
    ++n;
    fs::remove_all(dir.file("mail/forward"));
    ASSERT_TRUE(Deliver("<a@far.test>;<b@far.test>", Stuff(m), [](delivery::TSMTPConnection& c) {
      delivery::SetMessageAttribute(c, 1, 0, "failure");
    })) << n;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("mail/forward")))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u) << n;
    ASSERT_EQ(names[0].substr(names[0].size() - 4), ".tmp");
    const std::string queued = dir.read("mail/forward/" + names[0]);

    // The service's reading: envelope lines up to the first other line.
    std::string from;
    std::vector<std::string> to;
    size_t pos = 0;
    for (;;) {
      const size_t lf = queued.find("\r\n", pos);
      ASSERT_NE(lf, std::string::npos);
      const std::string line = queued.substr(pos, lf - pos);
      if (line.rfind("From: ", 0) == 0) from = line.substr(6);
      else if (line.rfind("To: ", 0) == 0) to.push_back(line.substr(4, line.find(" NOTIFY=") - 4));
      else if (line.rfind("MsgID: ", 0) != 0) break;
      pos = lf + 2;
    }
    const std::string data = queued.substr(pos);
    EXPECT_EQ(delivery::SRSDecode(from, true), "<sender@remote.test>") << n;
    ASSERT_EQ(to, (std::vector<std::string>{"<a@far.test>", "<b@far.test>"})) << n;
    EXPECT_NE(queued.find("To: <b@far.test> NOTIFY=FAILURE\r\n"), std::string::npos) << n;

    SmtpClient client(sink.port());
    ASSERT_TRUE(client.Transaction(data, from, to)) << n;
    const std::string arrived = sink.Received(n);
    if (n == 5) {
      // Its first line would read as an envelope line: a trace line comes first.
      EXPECT_EQ(arrived.substr(0, 15), "Received: from ");
      EXPECT_EQ(arrived.substr(arrived.size() - m.size()), m);
    } else {
      EXPECT_EQ(arrived, m) << n;
    }
    EXPECT_EQ(sink.Envelope(n), core::NormalizeAddress(from, true) + "\na@far.test\nb@far.test\n") << n;
  }
}

}  // namespace
