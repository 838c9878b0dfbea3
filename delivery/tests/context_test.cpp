// The message context: recipients, attributes, clearing, the remote
// address, queue identifiers, the "Received: " header, generated headers
// and the header rewriting of a context's message.
#include "delivery/context.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"

namespace {

using delivery::TSMTPConnection;
using namespace std::string_literals;

// Stands in for a session's socket with fixed addresses. Setting fail makes both queries throw, as
// a closed connection would.
class FakeSocket : public delivery::Socket {
 public:
  std::string remote = "192.0.2.7", local = "192.0.2.1";
  bool fail = false;
  std::string RemoteAddress() override {
    if (fail) throw std::runtime_error("socket closed");
    return remote;
  }
  std::string LocalAddress() override {
    if (fail) throw std::runtime_error("socket closed");
    return local;
  }
};

class ContextTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  // The clock is fixed because the tests compare dates and message ids literally.
  // ASSERT_NO_FATAL_FAILURE is needed since a fatal assertion inside the helper would only leave
  // the helper, and SetUp would carry on with half an installation.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    // 2025-01-05 09:07:03.042 UTC
    platform::SetFixedUnixTime(1736068023.042);
  }
  void TearDown() override { TearDownInstallation(); }
};

TEST_F(ContextTest, RecipientsAreNormalisedAndCounted) {
  TSMTPConnection c;
  // These values stand for leftovers of an earlier recipient list. They differ from the defaults,
  // so the checks below prove that setting recipients resets them.
  c.ReturnMode = "FULL";
  c.DSNPending = true;
  delivery::SetMessageAttribute(c, 0, 0, "SUCCESS");
  // Five pieces go in: a bare address, a blank, a bracketed address, an empty pair of brackets and
  // an address with blanks inside its brackets. The blank and the empty pair are dropped; the
  // other three come out trimmed, bracketed and each closed by a semicolon.
  delivery::SetContextRecipients(c, "a@local; ;<b@local>;<>; < c@local > ");
  EXPECT_EQ(c.Recipients, "<a@local>;<b@local>;<c@local>;");
  EXPECT_EQ(c.RecipientCount, 3);
  EXPECT_EQ(c.State, 4);
  EXPECT_EQ(c.ReturnMode, "");
  EXPECT_FALSE(c.DSNPending);
  EXPECT_TRUE(c.Attributes.empty());
  EXPECT_EQ(delivery::GetListItem(c.Recipients, 1), "<b@local>");
  // The closing semicolon yields no fourth item; an index past the end answers an empty string.
  EXPECT_EQ(delivery::GetListItem(c.Recipients, 3), "");
  EXPECT_EQ(delivery::GetListItem(" x ; y", 0), "x");
}

// Recipients by index read the same as the list's items, in any order and
// after the list changed under the remembered position.
TEST_F(ContextTest, RecipientsByIndexFollowTheList) {
  TSMTPConnection c;
  delivery::SetContextRecipients(c, "a@x;bb@x;ccc@x");
  const std::vector<std::string> expected = {"<a@x>", "<bb@x>", "<ccc@x>", ""};
  // The order runs forward past the end and then jumps back, so a lookup that could only continue
  // from its last position would fail.
  for (size_t i : {0, 1, 2, 3, 2, 0, 1}) EXPECT_EQ(delivery::RecipientAt(c, i), expected[i]) << i;
  // The last expected entry only serves the index past the end, so it is left out here.
  EXPECT_EQ(delivery::RecipientList(c), std::vector<std::string>(expected.begin(), expected.end() - 1));
  c.CurrentRecipient = 2;
  EXPECT_EQ(delivery::CurrentRecipientAddress(c), "<ccc@x>");
  // Changed in place to a list of the same size, appended to, replaced.
  c.Recipients = "<ccc@x>;<a@x>;<bb@x>;";
  // The new list holds the same three addresses in another order, so its size is unchanged and a
  // check of the size alone would miss the change. Index 2 must now give <bb@x>.
  EXPECT_EQ(delivery::CurrentRecipientAddress(c), "<bb@x>");
  c.Recipients += "<d@x>;";
  EXPECT_EQ(delivery::RecipientAt(c, 3), "<d@x>");
  c.Recipients = "<e@x>;";
  // The list has shrunk to one item, so a position remembered from index 3 no longer lies inside
  // it.
  EXPECT_EQ(delivery::RecipientAt(c, 3), "");
  EXPECT_EQ(delivery::RecipientAt(c, 0), "<e@x>");
  delivery::ClearMessageContext(c, true);
  EXPECT_EQ(delivery::RecipientAt(c, 0), "");
}

TEST_F(ContextTest, AttributesGrowOnlyForValues) {
  TSMTPConnection c;
  // Storing a zero or an empty text at an absent index creates nothing, because reading an absent
  // entry gives the same answer.
  delivery::SetMessageFlag(c, 5, 0);
  delivery::SetMessageAttribute(c, 5, 0, "");
  EXPECT_TRUE(c.Attributes.empty());
  delivery::SetMessageFlag(c, 5, 1);
  // Index 5 needs six entries; the five before it are filled with defaults.
  ASSERT_EQ(c.Attributes.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.Attributes[i].Flag, 0) << i;
  EXPECT_EQ(delivery::GetMessageFlag(c, 5), 1);
  EXPECT_EQ(delivery::GetMessageFlag(c, 9), 0);
  EXPECT_EQ(delivery::GetMessageAttributeText(c, 9), "");
  delivery::SetMessageAttribute(c, 2, 0, std::string(200, 'n'));
  // Attribute texts are cut to 127 characters.
  EXPECT_EQ(delivery::GetMessageAttributeText(c, 2), std::string(127, 'n'));
  // With 1 as the third argument the byte of the value becomes the flag, so "\x02" reads back as
  // 2. With 0, as above, the value is kept as text.
  delivery::SetMessageAttribute(c, 3, 1, "\x02");
  EXPECT_EQ(delivery::GetMessageFlag(c, 3), 2);
}

TEST_F(ContextTest, ContractCutsAndClearing) {
  TSMTPConnection c;
  // Both values are longer than what is kept: 80 characters are cut to 63 and 40 to 31.
  delivery::SetRelayHost(c, std::string(80, 'r'));
  delivery::SetMessageId(c, std::string(40, 'i'));
  EXPECT_EQ(c.RelayHost.size(), 63u);
  EXPECT_EQ(c.MessageId.size(), 31u);

  c.Sender = "<s@x>";
  c.MessageFile = "\\m.tmp";
  delivery::SetContextRecipients(c, "a@x");
  c.Text = "t";
  c.IsSpam = true;
  c.Depth = 3;
  // With true the sender, the message file and state 4 survive while recipients and text go, which
  // leaves the context ready for new recipients. With false, below, everything checked returns to
  // its initial value.
  delivery::ClearMessageContext(c, true);
  EXPECT_EQ(c.Sender, "<s@x>");
  EXPECT_EQ(c.MessageFile, "\\m.tmp");
  EXPECT_EQ(c.State, 4);
  EXPECT_EQ(c.Recipients, "");
  EXPECT_EQ(c.Text, "");
  delivery::ClearMessageContext(c, false);
  EXPECT_EQ(c.State, 0);
  EXPECT_EQ(c.Sender, "");
  EXPECT_EQ(c.MessageFile, "");
  EXPECT_FALSE(c.IsSpam);
  EXPECT_EQ(c.Depth, 0);
}

TEST_F(ContextTest, ContextValuesAndRemoteAddress) {
  TSMTPConnection c;
  c.Sender = "<s@x>";
  c.MessageFile = Spool("Subject: Hi there\r\nX-Tag: 1\r\n\r\n.\r\n");
  delivery::SetContextRecipients(c, "a@x;b@x");
  c.CurrentRecipient = 1;
  // The spooled message has neither a From nor a To header, so both answers come from the context.
  // "To: " gives the recipient at CurrentRecipient, here index 1.
  EXPECT_EQ(delivery::GetContextValue(c, "From: "), "<s@x>");
  EXPECT_EQ(delivery::GetContextValue(c, "To: "), "<b@x>");
  // Other names are looked up in the message's own headers, without regard to case.
  EXPECT_EQ(delivery::GetContextValue(c, "subject:"), "Hi there");

  EXPECT_EQ(delivery::GetSessionRemoteIP(c), "");
  c.HasRemoteIP = true;
  c.RemoteIP = "198.51.100.2";
  EXPECT_EQ(delivery::GetSessionRemoteIP(c), "198.51.100.2");
  auto s = std::make_shared<FakeSocket>();
  c.SessionSocket = s;
  // A live socket takes precedence over the stored address.
  EXPECT_EQ(delivery::GetSessionRemoteIP(c), "192.0.2.7");
  s->fail = true;
  // A socket that throws gives an empty answer: the exception stays inside, and the stored address
  // is not used in its place.
  EXPECT_EQ(delivery::GetSessionRemoteIP(c), "");
}

TEST_F(ContextTest, MessageIdsNeverRepeatWithinTheClock) {
  // Letters: (2025 + 5) mod 26, (1 + 9) mod 26, (5 + 7) mod 26; digits:
  // milliseconds x 100 + seconds. A call in the same millisecond takes the
  // next one, a third call the one after (it used to repeat the first).
  EXPECT_EQ(delivery::MakeMessageId(), "CKM04203");
  // The clock stands still, so the generator steps the milliseconds itself: 42 * 100 + 3 gave
  // 04203, and 43 * 100 + 3 gives 04303.
  EXPECT_EQ(delivery::MakeMessageId(), "CKM04303");
  EXPECT_EQ(delivery::MakeMessageId(), "CKM04403");
  std::set<std::string> ids;
  // A second has 1000 milliseconds, so 5000 different ids cannot come from the millisecond digits
  // alone; the other parts have to move on too.
  for (int i = 0; i < 5000; ++i) ids.insert(delivery::MakeMessageId());
  EXPECT_EQ(ids.size(), 5000u);
}

TEST_F(ContextTest, ReceivedHeaderForms) {
  std::string h;
  // Without a socket the server names itself as the source. A single recipient is named in the
  // header, in brackets even if it came without them.
  delivery::BuildReceivedHeader(nullptr, "", "joe@one.test", h, nullptr);
  EXPECT_EQ(h,
            "Received: from mx.one.test\r\n        by mx.one.test (Halvoric 8.5.0-4) with SMTP id "
            "CKM04203\r\n        for <joe@one.test>; Sun, 05 Jan 2025 09:07:03 -0000\r\n");

  h.clear();
  TSMTPConnection c;
  c.ESMTP = true;
  c.Secure = true;
  // With two recipients the "for" part is left out and a semicolon follows the id directly. The id
  // used is also stored in the context.
  delivery::BuildReceivedHeader(nullptr, "", "<a@local>;<b@local>;", h, &c);
  EXPECT_EQ(h,
            "Received: from mx.one.test\r\n        by mx.one.test (Halvoric 8.5.0-4) with ESMTP "
            "(SSL) id CKM04303;\r\n        Sun, 05 Jan 2025 09:07:03 -0000\r\n");
  EXPECT_EQ(c.MessageId, "CKM04303");

  FakeSocket s;
  // Replaces the reverse lookup with a fixed answer, so the test needs no name server.
  delivery::Hooks().reverseLookup = [](const std::string& ip) {
    return ip == "192.0.2.7" ? "client.example" : "";
  };
  store::SetConfigInt(450, 1);
  h.clear();
  c.Authenticated = true;
  c.Secure = false;
  delivery::BuildReceivedHeader(&s, "helo.example", "", h, &c);
  // The comparison stops before the id, which differs for each header. ESMTP is still set in the
  // context, but Authenticated wins and gives ASMTP.
  EXPECT_EQ(h.substr(0, h.find(" id ")),
            "Received: from helo.example (client.example [192.0.2.7])\r\n        by mx.one.test "
            "(Halvoric 8.5.0-4) with ASMTP");
  // Hidden client details: the HELO name alone; a line break in it folds.
  store::SetConfigInt(120, 1);
  h.clear();
  // The s suffix keeps the zero byte in the string; a plain literal would end before it. The byte
  // must not appear in the header.
  delivery::BuildReceivedHeader(&s, "evil\r\nX-Injected: 1\0"s, "", h, nullptr);
  EXPECT_EQ(h.substr(0, h.find("\r\n        by")), "Received: from evil\r\n X-Injected: 1");
}

TEST_F(ContextTest, GeneratedHeadersAreSafeAndUnique) {
  std::string a, b;
  // The subject holds a line break followed by what looks like a header. It must come out as a
  // continuation line, starting with a space, so that no Bcc header arises.
  delivery::WriteGeneratedHeaders(a, "<>", "joe@one.test", false, false, nullptr,
                                  "Hi\r\nBcc: all@one.test");
  // The fifth argument suppresses the subject, and the fourth, set further below, the Message-Id.
  delivery::WriteGeneratedHeaders(b, "<>", "joe@one.test", false, true, nullptr, "ignored");
  EXPECT_NE(a.find("\r\nDate: Sun, 05 Jan 2025 09:07:03 -0000\r\nFrom: <>\r\nTo: joe@one.test\r\n"
                   "Message-Id: <"),
            std::string::npos);
  EXPECT_NE(a.find("\r\nSubject: Hi\r\n Bcc: all@one.test\r\n"), std::string::npos) << a;
  EXPECT_EQ(b.find("Subject:"), std::string::npos);
  // Cuts out the Message-Id line without its line feed. If the header is absent, find gives npos
  // and substr throws, which fails the test.
  auto id = [](const std::string& h) {
    const size_t p = h.find("Message-Id: <");
    return h.substr(p, h.find('\n', p) - p);
  };
  EXPECT_NE(id(a), id(b));  // the same second, two ids
  EXPECT_NE(id(a).find("@mx.one.test>"), std::string::npos);
  std::string c;
  delivery::WriteGeneratedHeaders(c, "<>", "x", true, true, nullptr, "");
  EXPECT_EQ(c.find("Message-Id"), std::string::npos);
}

TEST_F(ContextTest, HeaderRewritesMakeNewTempFiles) {
  TSMTPConnection c;
  const std::string entry = Spool("Subject: Old\r\nX-A: 1\r\n\r\nbody\r\n.\r\n");
  c.MessageFile = entry;
  // The old subject is removed and the new one goes to the end of the header block, after X-A. Its
  // line break is folded, so X-Evil becomes part of the subject.
  ASSERT_TRUE(delivery::SetContextHeader(c, "Subject: ", "New\r\nX-Evil: 1", false, false));
  const std::string first = c.MessageFile;
  EXPECT_NE(first, entry);
  EXPECT_EQ(first.rfind(dir.winPath() + "temp\\", 0), 0u);
  std::string bytes;
  platform::ReadWholeFile(first, bytes);
  EXPECT_EQ(bytes, "X-A: 1\r\nSubject: New\r\n X-Evil: 1\r\n\r\nbody\r\n.\r\n");
  EXPECT_TRUE(platform::PathExists(entry));  // kept without deleteOld

  ASSERT_TRUE(delivery::AddContextHeader(c, "X-Envelope-To: ", "<joe@one.test>", true));
  // With true as the last argument the file that was replaced is deleted once the new one exists.
  EXPECT_FALSE(platform::PathExists(first));
  ASSERT_TRUE(delivery::RemoveContextHeader(c, "X-A:", true));
  platform::ReadWholeFile(c.MessageFile, bytes);
  // The folded subject keeps both its lines when a neighbouring header is removed.
  EXPECT_EQ(bytes, "Subject: New\r\n X-Evil: 1\r\nX-Envelope-To: <joe@one.test>\r\n\r\nbody\r\n.\r\n");

  // A message that cannot be read: nothing changes, no file is left.
  c.MessageFile = dir.winPath() + "spool\\missing.tmp";
  EXPECT_FALSE(delivery::AddContextHeader(c, "X-B: ", "1", false));
  EXPECT_EQ(c.MessageFile, dir.winPath() + "spool\\missing.tmp");
  size_t temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("temp"))) temps += e.is_regular_file();
  // Three rewrites made three temporary files and the last two each deleted their predecessor, so
  // one remains. The failed call adds none.
  EXPECT_EQ(temps, 1u);
}

}  // namespace
