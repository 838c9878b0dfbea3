// Message composition of Mailer: exact bytes at a fixed clock and zone,
// the address lists, dot-stuffing, header encoding, refused header text,
// and Python's email package reading what was composed.
#include "client/mailer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/digest.h"
#include "core/state.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/process.h"
#include "testsupport/tempdir.h"

namespace client {
namespace {

// Lower-cases the digest so that it can be compared as plain text with the lines the Python script
// prints in PythonEmailReadsComposedMessages.
std::string Md5(const std::string& bytes) { return platform::AsciiLowerCase(core::MD5String(bytes, true)); }

// Tuesday 2024-03-05 08:07:03 UTC: 09:07:03 in Prague (+0100).
constexpr double kClock = 1709626023.0;
// The boundary the generator gives at that clock.
const std::string kBoundary = "--=40369965371048168606";

// Date and boundary both come from the clock, so exact comparison works only while clock and zone
// are pinned. Tests of pure text functions use the MailerText suite instead and do without this
// setup.
class MailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client profile has to be chosen before anything is composed: it decides, for example,
    // that the Date field says "5 Mar" and not "05 Mar".
    core::ResetLibraryState(core::kClientProfile);
    setenv("TZ", "Europe/Prague", 1);
    // Makes the C library take up the changed TZ; a conversion such as localtime_r need not reread
    // the variable by itself.
    tzset();
    platform::SetFixedUnixTime(kClock);
  }
  // Clock, zone and library state belong to the whole process, so they are put back here or they
  // would leak into whichever test runs next.
  void TearDown() override {
    platform::ResetClock();
    unsetenv("TZ");
    tzset();
    core::ResetLibraryState();
  }
  testsupport::TempDir dir;
};

// The whole message is compared as one string, so the order of the header fields, the blank lines
// and the final end mark are checked as well as the values.
TEST_F(MailerTest, ComposesExactMessages) {
  // The explicit length keeps the leading NUL, at which a plain literal would end. The six bytes
  // 00 01 02 78 79 7A become the AAECeHl6 expected below.
  dir.write("data.bin", std::string("\x00\x01\x02xyz", 6));
  dir.write("Logo.PNG", "PNG!");
  const std::string bin = dir.winPath() + "\\data.bin";
  const std::string logo = dir.winPath() + "\\Logo.PNG";
  // A part starts with two hyphens and the boundary; the line that closes the last part has two
  // more hyphens behind it.
  const std::string d = "--" + kBoundary;
  struct Case {
    const char* name;
    std::function<void(Mailer&)> fill;
    std::string expected;
  } cases[] = {
      {"plain text, stuffed body",
       [](Mailer& m) {
         m.subject = "Report";
         m.fromName = "Ann";
         m.fromAddress = "ann@example.org";
         m.AddAddress("bob@example.org", "Bob", AddressKind::To);
         // The first and third lines start with a dot and get a second one; "a" and "c" stay as
         // they are. The composer then adds CRLF and the end mark ".".
         m.SetBody(".first\r\na\r\n.b\r\nc");
       },
       "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\nMIME-Version: 1.0\r\nSubject: Report\r\n"
       "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
       "Content-Type: text/plain\r\n\r\n..first\r\na\r\n..b\r\nc\r\n\r\n.\r\n"},
      {"no address lists, HTML with charset and encoding, empty sender",
       [](Mailer& m) {
         // Without addresses the To, Cc and Reply-To fields are left out, while Subject and From
         // are written even when empty, as "From: <>".
         m.isHtml = true;
         m.charset = "utf-8";
         m.transferEncoding = "8bit";
         m.SetBody("<p>x</p>");
       },
       "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\nMIME-Version: 1.0\r\nSubject: \r\n"
       "From: <>\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\n<p>x</p>\r\n\r\n.\r\n"},
      {"To, Cc and Reply-To, custom headers",
       [](Mailer& m) {
         m.AddAddress("a@x.test", "", AddressKind::To);
         m.AddAddress("b@x.test", "B", AddressKind::To);
         m.AddAddress("c@x.test", "C", AddressKind::Cc);
         m.AddAddress("r@x.test", "", AddressKind::ReplyTo);
         // Blanks around a custom header are trimmed. In the next one, CRLF followed by a space is
         // a continuation of the same field and is kept as given.
         m.AddCustomHeader("  X-One: 1 ");
         m.AddCustomHeader("X-Two: folded\r\n line");
         m.SetBody("b");
       },
       "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\nMIME-Version: 1.0\r\nSubject: \r\nFrom: <>\r\n"
       "To: <a@x.test>; B <b@x.test>\r\nCc: C <c@x.test>\r\nReply-To: <r@x.test>\r\n"
       "Content-Type: text/plain\r\nX-One: 1\r\nX-Two: folded\r\n line\r\n\r\nb\r\n\r\n.\r\n"},
      {"attachment and embedded image",
       [&](Mailer& m) {
         m.subject = "Report";
         m.fromName = "Ann";
         m.fromAddress = "ann@example.org";
         // With attachments the top Content-Type is multipart/mixed, so the charset moves down to
         // the header of the text part.
         m.charset = "windows-1252";
         m.AddAddress("bob@example.org", "Bob", AddressKind::To);
         m.AddCustomHeader("X-Custom: 1");
         m.SetBody("body text");
         m.AddAttachment(bin);
         // The type is found although the extension is in capitals, and the second argument
         // becomes the part's Content-ID. data.bin has no such id, so its part carries no
         // Content-ID line.
         m.AddAttachment(logo, "logo1");
         // A file that does not exist raises no error here: its part is still written, with the
         // name and the base64 header but no content.
         m.AddAttachment(dir.winPath() + "\\missing.txt");
       },
       "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\nMIME-Version: 1.0\r\nSubject: Report\r\n"
       "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
       "Content-Type: multipart/mixed; boundary=\"" + kBoundary + "\"\r\nX-Custom: 1\r\n\r\n" +
           d + "\r\nContent-Type: text/plain; charset=\"windows-1252\"\r\n\r\nbody text\r\n\r\n" +
           d + "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\nAAECeHl6\r\n\r\n" +
           d + "\r\nContent-Type: image/png; name=\"Logo.PNG\"\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-ID: logo1\r\n\r\nUE5HIQ==\r\n\r\n" +
           d + "\r\nContent-Type: application/octet-stream; name=\"missing.txt\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n\r\n" +
           d + "--\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    Mailer m;
    c.fill(m);
    EXPECT_EQ(m.BuildMessage(), c.expected) << c.name;
  }
}

// A second build gives the same header text: the cleaned lists and custom
// headers stored by the first are not changed by the second.
TEST_F(MailerTest, BuildingAgainstGivesTheSameText) {
  Mailer m;
  m.AddAddress("a@x.test", "A", AddressKind::To);
  m.AddAddress("c@x.test", "", AddressKind::Cc);
  m.AddCustomHeader("X-A: 1");
  const std::string first = m.BuildMessage();
  EXPECT_EQ(m.toList(), "A <a@x.test>");
  // The line break is stored in front of the custom header, not behind it, so the text can follow
  // directly on the last field before it.
  EXPECT_EQ(m.customHeaders(), "\r\nX-A: 1");
  EXPECT_EQ(m.BuildMessage(), first);
}

TEST_F(MailerTest, AddressMethods) {
  struct Case {
    const char* email;
    const char* name;
    AddressKind kind;
    // The envelope list ends its entries with ";" and the header lists with "; ". Bcc reaches the
    // envelope alone, so no header reveals it; Reply-To reaches its header alone, so nothing is
    // delivered to it.
    const char* envelope, *to, *cc, *replyTo;
  } cases[] = {
      {"", "a@x.test", AddressKind::To, "<a@x.test>;", "<a@x.test>; ", "", ""},
      {"Bob", "a@x.test", AddressKind::To, "<a@x.test>;", "Bob <a@x.test>; ", "", ""},
      {"<a@x.test>", "Ann Lee", AddressKind::Cc, "<a@x.test>;", "", "Ann Lee <a@x.test>; ", ""},
      {"a@x.test", "", AddressKind::Bcc, "<a@x.test>;", "", "", ""},
      {"a@x.test", "R", AddressKind::ReplyTo, "", "", "", "R <a@x.test>; "},
  };
  for (const auto& c : cases) {
    Mailer m;
    m.AddAddress(c.email, c.name, c.kind);
    EXPECT_EQ(m.recipients, c.envelope) << c.email << "/" << c.name;
    EXPECT_EQ(m.toList(), c.to) << c.email << "/" << c.name;
    EXPECT_EQ(m.ccList(), c.cc) << c.email << "/" << c.name;
    EXPECT_EQ(m.replyToList(), c.replyTo) << c.email << "/" << c.name;
  }
  Mailer m;
  m.AddAddress("a@x.test", "", AddressKind::To);
  m.AddAddress("b@x.test", "", AddressKind::Bcc);
  EXPECT_EQ(m.recipients, "<a@x.test>;<b@x.test>;");
  m.userName = "u";
  m.password = "p";
  // Has to empty the envelope list together with the To list, or a reused Mailer would still
  // deliver to the earlier addresses.
  m.ResetRecipients();
  EXPECT_EQ(m.recipients, "");
  EXPECT_EQ(m.toList(), "");
  m.subject = "s";
  // Puts the host back to "localhost" and clears the subject, but keeps the login, so one Mailer
  // can send several messages under the same account.
  m.Reset();
  EXPECT_EQ(m.remoteHost, "localhost");
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.userName, "u");
  EXPECT_EQ(m.password, "p");
}

// A dot is doubled at the start of the text and after a line feed, with or without a CR before it;
// "a.b" is untouched. A line holding just "." must change, since SMTP reads it as the end of the
// data.
TEST(MailerText, DotStuffing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\n.b\r\nc", "a\r\n..b\r\nc"},
      {".", ".."},
      {".first", "..first"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb"},
      {"a\n.\nb", "a\n..\nb"},
      {"a.b", "a.b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuffText(c.in), c.out) << c.in;
}

TEST(MailerText, EncodeHeaderAndCleanList) {
  // The literal is split before "e" because a hex escape would take that letter as a further
  // digit. An empty charset is written as us-ascii.
  EXPECT_EQ(EncodeHeader("Gr\xFC\xDF" "e", ""), "=?us-ascii?Q?Gr=FC=DFe?=");
  EXPECT_EQ(EncodeHeader("a b=c?", "windows-1252"), "=?windows-1252?Q?a b=3Dc?" "?=");
  EXPECT_EQ(CleanAddressList(" A <a@x>; B <b@x>; "), "A <a@x>; B <b@x>");
  EXPECT_EQ(CleanAddressList(""), "");
}

// No value given to a header field may start a header line of its own;
// NUL bytes are dropped.
TEST_F(MailerTest, LineBreaksNeverStartAHeader) {
  // CRLF followed by a space or tab is a fold and passes in custom headers and the subject. A bare
  // CR or LF, or CRLF with other text behind it, is refused; an address may not even be folded.
  struct Case {
    const char* name;
    // The Add methods check their arguments at once. Subject, sender name and charset are plain
    // fields, so their rows call BuildMessage, where the check takes place.
    std::function<void(Mailer&)> call;
    bool refused;
  } cases[] = {
      {"custom header with CRLF", [](Mailer& m) { m.AddCustomHeader("X-A: 1\r\nBcc: e@x.test"); }, true},
      {"custom header with LF", [](Mailer& m) { m.AddCustomHeader("X-A: 1\nBcc: e@x.test"); }, true},
      {"custom header with CR", [](Mailer& m) { m.AddCustomHeader("X-A: 1\rBcc: e@x.test"); }, true},
      {"custom header with a blank fold line", [](Mailer& m) { m.AddCustomHeader("X-A: 1\r\n \r\nB: 2"); }, true},
      {"custom header folded", [](Mailer& m) { m.AddCustomHeader("X-A: 1\r\n\t2"); }, false},
      {"name with LF", [](Mailer& m) { m.AddAddress("a@x.test", "A\nBcc: e@x.test", AddressKind::To); }, true},
      {"address with CR LF", [](Mailer& m) { m.AddAddress("a@x.test\r\n b", "", AddressKind::To); }, true},
      {"content id with LF", [](Mailer& m) { m.AddAttachment("f.png", "c\nX: 1"); }, true},
      {"subject with CR LF", [](Mailer& m) { m.subject = "s\r\nBcc: e@x.test"; (void)m.BuildMessage(); }, true},
      {"subject folded", [](Mailer& m) { m.subject = "s\r\n t"; (void)m.BuildMessage(); }, false},
      {"sender name with LF", [](Mailer& m) { m.fromName = "A\nX: 1"; (void)m.BuildMessage(); }, true},
      {"charset with LF", [](Mailer& m) { m.charset = "utf-8\nX: 1"; (void)m.BuildMessage(); }, true},
  };
  for (const auto& c : cases) {
    Mailer m;
    if (c.refused) EXPECT_THROW(c.call(m), MailerInputError) << c.name;
    else EXPECT_NO_THROW(c.call(m)) << c.name;
  }
  // The length of 8 counts the embedded NUL, so that it really reaches the function; 7 characters
  // come back.
  EXPECT_EQ(CheckedHeaderText(std::string("Sub\0ject", 8), false, "x"), "Subject");
  // A send with a refused field ends with code -1 and no session.
  Mailer m;
  m.remoteHost = "127.0.0.1:1";
  // Sent as it stands, this value would put a second command on the wire. SendMail reports the
  // refusal through its return code, where BuildMessage throws.
  m.helo = "h\r\nRSET";
  EXPECT_EQ(m.SendMail(), kSendFailed);
  EXPECT_EQ(m.response, "");
  // A custom header line starting with "." is stuffed in the data.
  Mailer dot;
  dot.AddCustomHeader(".");
  // Undoubled, this line would be CRLF "." CRLF and end the message inside its header.
  EXPECT_NE(dot.BuildMessage().find("\r\n..\r\n\r\n"), std::string::npos);
}

TEST_F(MailerTest, AppendBodyFromFileStuffsAndMissingFilesAddNothing) {
  dir.write("body.txt", ".x\r\n.y");
  Mailer m;
  // The body ends with a line break, so the file's first dot stands at a line start and is doubled
  // like its second. The missing file leaves the body as it was.
  m.SetBody("a\r\n");
  m.AppendBodyFromFile(dir.winPath() + "\\body.txt");
  m.AppendBodyFromFile(dir.winPath() + "\\none.txt");
  EXPECT_EQ(m.body(), "a\r\n..x\r\n..y");
}

// Python's email package reads the composed message (as the server stores
// it: stuffing undone, end mark removed) without defects, and the parts
// decode to the files' bytes.
TEST_F(MailerTest, PythonEmailReadsComposedMessages) {
  std::string big;
  // The i / 13 term shifts the pattern as it runs, so lost or swapped stretches show in the MD5.
  // 300,000 bytes make 400,000 base64 characters, enough for a long attachment.
  for (uint32_t i = 0; i < 300000; i++) big += static_cast<char>((i * 7919u + i / 13) & 0xFFu);
  dir.write("big.bin", big);
  dir.write("pic.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
  Mailer m;
  m.subject = EncodeHeader("Gr\xFC\xDF" "e", "windows-1252");
  m.fromName = "Ann";
  m.fromAddress = "ann@example.org";
  m.charset = "us-ascii";
  m.AddAddress("bob@example.org", "Bob", AddressKind::To);
  m.AddAddress("cc@example.org", "", AddressKind::Cc);
  m.AddCustomHeader("X-Mailer-Test: 1");
  m.SetBody(".leading dot\r\nline\r\n.\r\nend");
  m.AddAttachment(dir.winPath() + "\\big.bin");
  m.AddAttachment(dir.winPath() + "\\pic.gif", "pic1");
  std::string text = m.BuildMessage();
  ASSERT_EQ(text.substr(text.size() - 5), "\r\n.\r\n");
  // Drops "." CRLF but leaves the CRLF before it, which ends the last line of the message.
  text.resize(text.size() - 3);
  std::string stored;
  for (size_t i = 0; i < text.size(); i++) {
    // Looks at the previous character of the composed text, so one dot goes per line: of "..", the
    // first follows a line feed and is skipped, the second follows a dot and stays.
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) continue;
    stored += text[i];
  }
  dir.write("message.eml", stored);
  // The environment must hold MA_SOURCE_DIR, the folder below which the script is found.
  const std::string script = std::string(std::getenv("MA_SOURCE_DIR")) + "/client/tests/parse_message.py";
  platform::RunResult run = platform::RunArgsAndCapture({"/usr/bin/python3", script, dir.file("message.eml")});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The parts are expected in the order they were added, text first. Its digest covers one more
  // CRLF than SetBody was given, because the composer ends the text with one.
  const std::string expected = "defects 0\n"
                               "part text/plain " + Md5(".leading dot\r\nline\r\n.\r\nend\r\n") + "\n"
                               "part application/octet-stream " + Md5(big) + "\n"
                               "part image/gif " + Md5(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)) + "\n";
  EXPECT_EQ(run.output, expected);
}

}  // namespace
}  // namespace client

namespace client {
namespace {

// A file appended in the middle of a line continues that line: its first
// byte is doubled only where the body so far ends a line (or is empty).
TEST_F(MailerTest, AppendBodyFromFileStuffsOnlyRealLineStarts) {
  // After "abc" the dot of ".x" is in mid-line and stays single, while ".y" after the file's own
  // CRLF is doubled. In the third row the line end is split: the body gives the CR, the file the
  // LF, and the dot then counts as a line start.
  struct Case {
    const char* body;
    const char* file;
    const char* expected;
  } cases[] = {
      {"abc", ".x\r\nsecond\r\n", "abc.x\r\nsecond\r\n"},
      {"abc", "..\r\n.y", "abc..\r\n..y"},
      {"abc\r", "\n.x", "abc\r\n..x"},
      {"abc\r\n", ".x", "abc\r\n..x"},
      {"", ".x", "..x"},
      {"abc", "x.\r\n", "abcx.\r\n"},
  };
  for (const auto& c : cases) {
    dir.write("part.txt", c.file);
    Mailer m;
    m.SetBody(c.body);
    m.AppendBodyFromFile(dir.winPath() + "\\part.txt");
    EXPECT_EQ(m.body(), c.expected) << c.body << " + " << c.file;
  }
  // Two files: the second continues the first's last line.
  dir.write("one.txt", "a");
  dir.write("two.txt", ".b");
  // The empty body takes "a" without a line break, so the dot of the second file lands in mid-line
  // and the result is "a.b", not "a..b".
  Mailer m;
  m.AppendBodyFromFile(dir.winPath() + "\\one.txt");
  m.AppendBodyFromFile(dir.winPath() + "\\two.txt");
  EXPECT_EQ(m.body(), "a.b");
}

}  // namespace
}  // namespace client
