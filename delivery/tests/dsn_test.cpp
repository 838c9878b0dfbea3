// Delivery status notifications: the delivered and relayed reports sent to
// the envelope sender, the failed form of the status part, the returned
// header block, and the values that must not break a header. Every report
// is read back by Python's email package and by Debian's flufl.bounce
// (delivery/tests/dsn_check.py), beside the RFC 3464 samples among the
// email package's test messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/servertexts.h"
#include "delivery/downloaded.h"
#include "delivery/dsn.h"
#include "delivery/tests/fixture.h"
#include "platform/fs.h"
#include "testsupport/shell.h"

namespace {

namespace fs = std::filesystem;
using delivery::DsnAction;
using delivery::TSMTPConnection;

// The trailing slash matters, because the sample names are appended to this path directly. The
// folder belongs to the Python 3.11 test package, so that version has to be installed for the
// sample test to find its files.
const char kEmailData[] = "/usr/lib/python3.11/test/test_email/data/";

// The fields dsn_check.py prints for one file.
using Reading = std::map<std::string, std::string>;

// Joins the gtest fixture with a mail installation on disk. A test builds a context with Reported,
// lets the delivery code write a report, fetches it from alice's mailbox with Reports or from a
// file, and hands the bytes to Read or ReadOne, which run the Python checker. The assertions thus
// cover both the raw bytes and what an independent mail parser makes of them.
class DeliveryStatus : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper only. The macro makes SetUp stop
    // as well, so that no test runs on a half-built installation.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    for (const char* user : {"alice", "bob"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, deliverytest::Layout::kPop3));
    // Settings 73 and 74 supply the sender of the reports: with these values the From line is
    // expected as the display name Mail Delivery followed by postmaster at the domain one.test.
    store::SetConfigText(73, "postmaster");
    store::SetConfigText(74, "Mail Delivery");
    platform::SetFixedUnixTime(1700000000);
  }
  void TearDown() override { TearDownInstallation(); }

  // The default sender is a local mailbox, so a report sent back to it lands where Reports looks.
  // The recipients are one local and one remote address, each closed by a semicolon as the list
  // format has it. The spool name is fixed, so a test works with one such context at a time.
  TSMTPConnection Reported(const std::string& bytes, const std::string& sender = "<alice@one.test>") {
    TSMTPConnection c = Context(Spool(bytes, "reported.tmp"));
    c.Sender = sender;
    delivery::SetContextRecipients(c, "<bob@one.test>;<carol@two.test>;");
    delivery::SetMessageId(c, "ABC00001");
    return c;
  }
  // The reports that reached alice's mailbox.
  std::vector<std::string> Reports() { return Stored("one.test/alice", ".tmp"); }

  // Runs the checker once over a list of files and parses one output line per file. A line holds
  // items separated by tabs: an item without an equals sign is the file name, the others are key
  // and value. For example "a.eml", tab, "defects=0" becomes file → a.eml and defects → 0.
  std::vector<Reading> Read(const std::vector<std::string>& files) {
    // A std::string must not be built from a null pointer, so a missing variable is reported here
    // and the path then falls back to the current folder.
    const char* src = std::getenv("MA_SOURCE_DIR");
    EXPECT_NE(src, nullptr);
    std::string cmd = "/usr/bin/python3 '" + std::string(src ? src : ".") +
                      "/delivery/tests/dsn_check.py'";
    // The quotes keep blanks in a path from splitting it into two arguments. A path passed in must
    // not itself contain a single quote, which would end the quoting.
    for (const std::string& f : files) cmd += " '" + f + "'";
    int status = -1;
    // Standard error is merged into the output so that a Python traceback shows up in the failure
    // message below. Such lines would also be parsed as readings, which the count check at the end
    // catches.
    const std::string out = testsupport::RunShell(cmd + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    std::vector<Reading> readings;
    size_t from = 0;
    while (from < out.size()) {
      size_t lf = out.find('\n', from);
      // A last line without a line feed still counts: it ends at the end of the output, and the
      // next start then lies past the end and stops the loop.
      if (lf == std::string::npos) lf = out.size();
      const std::string line = out.substr(from, lf - from);
      from = lf + 1;
      Reading r;
      size_t at = 0;
      // With "<=" an empty item after a closing tab is still read. The loop ends because the last
      // item sets the position to one past the line's size: for "f", tab, "a=1" (5 characters) the
      // positions are 0, 2 and 6.
      while (at <= line.size()) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos) tab = line.size();
        const std::string item = line.substr(at, tab - at);
        // The split is at the first equals sign, so a value may contain more of them: "a=b=c"
        // gives the key a and the value "b=c".
        const size_t eq = item.find('=');
        if (eq == std::string::npos) r["file"] = item;
        else r[item.substr(0, eq)] = item.substr(eq + 1);
        at = tab + 1;
      }
      readings.push_back(r);
    }
    // Callers index the readings by the position of the file in their list, so a missing or extra
    // line would shift the results. The check is not a fatal one because gtest allows those only
    // in functions that return void.
    EXPECT_EQ(readings.size(), files.size()) << out;
    return readings;
  }
  // Goes through a fixed file name that the next call writes again. When the checker printed
  // nothing the result is an empty map, and the caller's at() then throws, which fails the test
  // instead of passing on missing data.
  Reading ReadOne(const std::string& bytes) {
    dir.write("report.eml", bytes);
    const auto r = Read({dir.file("report.eml")});
    return r.empty() ? Reading{} : r[0];
  }
};

// The closing line with a single dot is part of the message file as the spool holds it. The words
// "body line" serve as a marker: tests search for them to see whether the body was returned.
std::string SmallMessage() {
  return "From: Alice <alice@one.test>\r\nTo: bob@one.test\r\nSubject: hello\r\n"
         "Message-ID: <m1@one.test>\r\n\r\nbody line\r\n.\r\n";
}

// A delivery report returning the header block, as the checker reads it.
void ExpectHeaderReport(const Reading& r) {
  EXPECT_EQ(r.at("type"), "multipart/report");
  EXPECT_EQ(r.at("report-type"), "delivery-status");
  EXPECT_EQ(r.at("mime"), "1.0");
  // The order of the parts is compared too: the readable text, the status fields, then the
  // returned headers. The type text/rfc822-headers, in place of message/rfc822, announces a header
  // block without a body.
  EXPECT_EQ(r.at("parts"), "text/plain,message/delivery-status,text/rfc822-headers");
}

TEST_F(DeliveryStatus, TheSamplesReadAsReferences) {
  // The checker and flufl.bounce agree with the RFC 3464 samples: the form
  // our reports take is msg_43's (text, status, header block).
  const std::string d = kEmailData;
  // The readings come back in the order of the arguments, so r[3] is msg_43. msg_25 takes part
  // through the exit status and the line count that Read checks.
  const auto r = Read({d + "msg_05.txt", d + "msg_16.txt", d + "msg_25.txt", d + "msg_43.txt"});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].at("type"), "multipart/report");
  EXPECT_EQ(r[1].at("bounced"), "jangel1@cougar.noc.ucla.edu");
  EXPECT_EQ(r[3].at("parts"), "text/plain,message/delivery-status,text/rfc822-headers");
  EXPECT_EQ(r[3].at("report-type"), "delivery-status");
  // Looks for containment rather than equality, so other addresses in the sample's bounce list do
  // not matter.
  EXPECT_NE(r[3].at("bounced").find("xxx@dot.ca.gov"), std::string::npos);
}

TEST_F(DeliveryStatus, NoReportForSendersWithoutALocalPart) {
  // The four forms are the null sender, an empty string, an address with nothing before the at
  // sign, and blanks. A report itself travels with the null sender, so answering that form would
  // let reports answer reports.
  for (const std::string sender : {"<>", "", "<@one.test>", "  "}) {
    SCOPED_TRACE(sender);
    TSMTPConnection c = Reported(SmallMessage(), sender);
    delivery::SendDeliveryStatus(c, true, "<bob@one.test>;", "");
  }
  EXPECT_TRUE(Reports().empty());
  // A refused report must not leave a partly written file behind. The spooled message does not
  // disturb this check, as it lies in another folder.
  EXPECT_TRUE(fs::is_empty(dir.file("temp")));
}

// Runs SendDeliveryStatus for its success and relay forms, checks the stored bytes field by field,
// then has the same bytes read by the Python checker.
TEST_F(DeliveryStatus, DeliveredAndRelayedReports) {
  struct Case {
    std::string label;
    // False does not stand for a failure here: it selects the report for a message relayed to
    // another host, which still has the status 2.0.0.
    bool success;
    // An empty value must leave out both the "(id ...)" in the sentence and the
    // Original-Envelope-ID field.
    std::string envelopeId;
    std::string remote;
    std::string subject;
    std::string sentence;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"delivered with an envelope id", true, "ENV-77", "", "Delivery notification (success)",
       "Your message (id ENV-77) was successfully delivered to:", "delivered"},
      {"delivered without", true, "", "", "Delivery notification (success)",
       "Your message was successfully delivered to:", "delivered"},
      {"relayed", false, "", "mx.remote.test", "Delivery notification (mail relayed)",
       "Your message was successfully relayed to mx.remote.test. The message was addressed to:",
       "relayed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Empties alice's mailbox so that the count of one below refers to the report of this case
    // alone.
    fs::remove_all(dir.file("mail/one.test/alice"));
    TSMTPConnection c = Reported(SmallMessage());
    c.EnvelopeId = k.envelopeId;
    // Asks for the full message, although the checks below expect the header block only. The
    // caller's value has to be the same after the call, since the context goes on being used.
    c.ReturnMode = "FULL";
    delivery::SendDeliveryStatus(c, k.success, "<bob@one.test>;<carol@two.test>;", k.remote);
    EXPECT_EQ(c.ReturnMode, "FULL");  // restored
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0];
    // The leading line break in these searches ties the text to the start of a line, so the same
    // words in the middle of a line would not satisfy them.
    EXPECT_NE(text.find("\r\nFrom: Mail Delivery <postmaster@one.test>\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nTo: <alice@one.test>\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nSubject: " + k.subject + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nThe original message was received at "), std::string::npos);
    // The recipient list is split at its semicolons and written with one address per line,
    // directly after the sentence.
    EXPECT_NE(text.find("\r\n" + k.sentence + "\r\n<bob@one.test>\r\n<carol@two.test>\r\n"),
              std::string::npos)
        << text;
    const bool relayedText =
        text.find(core::ServerText(core::ServerTextId::stRelayedText)) != std::string::npos;
    EXPECT_EQ(relayedText, !k.success);
    // Comparing the two truth values checks both directions at once: the field must be there when
    // an id was given and must be missing when none was. The Remote-MTA check below works the same
    // way for relayed mail.
    EXPECT_EQ(text.find("Original-Envelope-ID: ENV-77\r\n") != std::string::npos,
              !k.envelopeId.empty());
    EXPECT_EQ(text.find("Remote-MTA: DNS; mx.remote.test\r\n") != std::string::npos, !k.success);
    EXPECT_NE(text.find("Reporting-MTA: DNS; mx.one.test\r\n"), std::string::npos);
    // The header block comes back, the body does not.
    EXPECT_NE(text.find("\r\nReturn-Path: <alice@one.test>\r\nFrom: Alice <alice@one.test>\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("body line"), std::string::npos);
    // The closing boundary ends in two hyphens and is followed by the dot line that ends a stored
    // message.
    EXPECT_TRUE(text.ends_with("--\r\n.\r\n"));

    const Reading r = ReadOne(text);
    ExpectHeaderReport(r);
    // The checker prints each recipient as address, action and status divided by slashes, and
    // joins them with semicolons. The angle brackets of the envelope form are gone by then.
    EXPECT_EQ(r.at("recipients"), "bob@one.test/" + k.action + "/2.0.0;carol@two.test/" +
                                      k.action + "/2.0.0");
    EXPECT_EQ(r.at("bounced"), "");  // a success is no bounce
    EXPECT_EQ(r.at("defects"), "0");
  }
}

TEST_F(DeliveryStatus, FailedFormIsReadAsABounce) {
  // The failed form is put together from its building blocks here: the test writes the head and
  // the text part, WriteDeliveryStatusParts adds to the string, and AppendOriginalMessage finishes
  // the file.
  TSMTPConnection c = Reported(SmallMessage());
  c.Sender = "<alice@one.test>";
  // The boundary declared in this head has to fit the calls below, which take it as a delimiter
  // line: "B1" in the head, "--B1" as the argument.
  std::string out =
      "From: postmaster@one.test\r\nTo: alice@one.test\r\nSubject: failed\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; "
      "boundary=\"B1\"\r\n\r\n--B1\r\n\r\nNot delivered.\r\n\r\n";
  // One recipient has angle brackets and the other has none; the checker must read both as bare
  // addresses.
  delivery::WriteDeliveryStatusParts(c, out, "--B1", DsnAction::kFailed,
                                     {"<bob@one.test>", "carol@two.test"}, "mx.remote.test");
  dir.write("failed.eml", out);
  // The string has to be on disk first, because this call appends to a file. The two flags say
  // that the message file has no envelope lines to skip and that the header block is enough.
  ASSERT_TRUE(delivery::AppendOriginalMessage(dir.winPath() + "failed.eml", c.MessageFile, "--B1",
                                              false, false));
  const std::string text = dir.read("failed.eml");
  // The search stops after the label Last-Attempt-Date, so the order of the fields is checked
  // without fixing the form of the date.
  EXPECT_NE(text.find("Action: failed\r\nStatus: 5.0.0\r\nRemote-MTA: DNS; mx.remote.test\r\n"
                      "Last-Attempt-Date: "),
            std::string::npos);
  const auto r = Read({dir.file("failed.eml")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at("bounced"), "bob@one.test,carol@two.test");
  EXPECT_EQ(r[0].at("recipients"), "bob@one.test/failed/5.0.0;carol@two.test/failed/5.0.0");
  EXPECT_EQ(r[0].at("defects"), "0");
}

TEST_F(DeliveryStatus, ReturnedPart) {
  std::string longHeaders = "From: alice@one.test\r\nSubject: long\r\n";
  for (int i = 0; i < 200; ++i)
    longHeaders += "X-Trace-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
  const std::string body10k = std::string(100, 'b') + "\r\n";
  std::string bigBody;
  // One line is 102 bytes with its line end, so the body comes to 10,200 bytes.
  for (int i = 0; i < 100; ++i) bigBody += body10k;
  struct Case {
    std::string label;
    std::string message;
    // The number of lines at the top of the message file that hold the envelope and are not part
    // of the message. Zero means that the file starts with the message's own headers.
    uint32_t envelopeLines;
    bool full;
    std::vector<std::string> present, absent;
  };
  // The searches also fix how the part ends: the last header line, an empty line, then the
  // boundary. In the full case the last body line runs straight into the boundary, which shows
  // that the dot line of the message file was not copied along.
  const std::vector<Case> cases = {
      {"a 10 kB body stays out", "From: alice@one.test\r\nSubject: s\r\n\r\n" + bigBody + ".\r\n",
       0, false, {"Return-Path: <alice@one.test>\r\nFrom: alice@one.test\r\nSubject: s\r\n\r\n\r\n--"},
       {"bbbb"}},
      {"a long header block ends after the line that reaches 4096 bytes",
       longHeaders + "\r\nbody\r\n.\r\n", 0, false, {"X-Trace-78: ", "\r\n\r\n\r\n--"},
       {"X-Trace-79: ", "body\r\n"}},
      {"envelope lines are skipped",
       "From: <x@remote.test>\r\nTo: <bob@one.test>\r\nTo: <eve@one.test>\r\nSubject: s\r\n\r\nb\r\n.\r\n",
       3, false, {"Return-Path: <alice@one.test>\r\nSubject: s\r\n"}, {"eve@one.test"}},
      {"a full return copies the whole message", "From: alice@one.test\r\nSubject: s\r\n\r\n" +
       bigBody + ".\r\n", 0, true, {"Content-Type: message/rfc822", "\r\n" + body10k + "--B1--\r\n.\r\n"},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // WriteDeliveryStatusParts has no argument for the full return, while AppendOriginalMessage is
    // given one. The setting, the mode and that argument must agree, or the announced content type
    // would not fit the content that follows.
    store::SetConfigInt(265, k.full ? 1 : 0);
    TSMTPConnection c = Reported(k.message);
    c.EnvelopeLines = k.envelopeLines;
    c.ReturnMode = k.full ? "FULL" : "HDRS";
    std::string out = "MIME-Version: 1.0\r\nContent-Type: multipart/report; "
                      "report-type=delivery-status; boundary=\"B1\"\r\n\r\n--B1\r\n\r\ntext\r\n\r\n";
    delivery::WriteDeliveryStatusParts(c, out, "--B1", DsnAction::kDelivered, {"<bob@one.test>"}, "");
    dir.write("r.eml", out);
    ASSERT_TRUE(delivery::AppendOriginalMessage(dir.winPath() + "r.eml", c.MessageFile, "--B1",
                                                k.envelopeLines != 0, k.full));
    const std::string text = dir.read("r.eml");
    for (const std::string& p : k.present) EXPECT_NE(text.find(p), std::string::npos) << p;
    for (const std::string& a : k.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
    EXPECT_TRUE(text.ends_with("--B1--\r\n.\r\n"));
    const Reading r = ReadOne(text);
    EXPECT_EQ(r.at("defects"), "0");
    EXPECT_EQ(r.at("parts"), std::string("text/plain,message/delivery-status,") +
                                 (k.full ? "message/rfc822" : "text/rfc822-headers"));
  }
  // The 4096-byte rule: the copied header lines reach it with their last line.
  store::SetConfigInt(265, 0);
  TSMTPConnection c = Reported(longHeaders + "\r\nbody\r\n.\r\n");
  // Starting from an empty file leaves nothing in it but what AppendOriginalMessage writes, so the
  // byte count below is not mixed with other headers.
  dir.write("r2.eml", "");
  ASSERT_TRUE(delivery::AppendOriginalMessage(dir.winPath() + "r2.eml", c.MessageFile, "--B", false,
                                              false));
  std::string copied = dir.read("r2.eml");
  copied = copied.substr(0, copied.find("\r\n\r\n"));
  size_t bytes = 0, lastLine = 0;
  // Adds up the line lengths without their line ends and remembers the last one. The last line has
  // no line end left after the cut above, so it ends at the end of the text.
  for (size_t from = 0; from <= copied.size();) {
    size_t e = copied.find("\r\n", from);
    if (e == std::string::npos) e = copied.size();
    bytes += e - from;
    lastLine = e - from;
    from = e + 2;
  }
  // Together the two checks say that copying stops with the line that reaches the limit: 4131
  // bytes are at least 4096, and without the last 52 there are 4079, which is still below it.
  EXPECT_GE(bytes, delivery::kReturnedHeaderBytes);
  EXPECT_LT(bytes - lastLine, delivery::kReturnedHeaderBytes);
  // A message that cannot be read still gets the end of the report.
  dir.write("r3.eml", "");
  ASSERT_TRUE(delivery::AppendOriginalMessage(dir.winPath() + "r3.eml", dir.winPath() + "missing.tmp",
                                              "--B", false, false));
  // With no message to copy, what remains is the end of an empty header block, the closing
  // boundary and the dot line, so the report stays well formed.
  EXPECT_EQ(dir.read("r3.eml"), "\r\n\r\n--B--\r\n.\r\n");
}

TEST_F(DeliveryStatus, OutsideValuesNeverStartAHeaderOrField) {
  // The message has an Original-Envelope-Id header of its own. It belongs to the returned block
  // and has to come back as it was, whatever happens to the envelope id set below.
  TSMTPConnection c = Reported(
      "From: alice@one.test\r\nOriginal-Envelope-Id: <x@y>\r\nSubject: s\r\n\r\nb\r\n.\r\n");
  // Line breaks are put into three values: the envelope id, the recipient list and the remote host
  // name. Written out unchanged, each would begin a new line that a reader takes for a field.
  c.EnvelopeId = "E1\r\nBcc: eve@evil.test";
  delivery::SendDeliveryStatus(c, false, "<bob@one.test>\r\nX-Injected: 1;", "mx\r\nX-Remote: 1");
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The texts may still occur inside a line; what is ruled out is that one of them begins a line.
  for (const char* line : {"\r\nBcc:", "\r\nX-Injected:", "\r\nX-Remote:"})
    EXPECT_EQ(reports[0].find(line), std::string::npos) << line;
  EXPECT_NE(reports[0].find("\r\nOriginal-Envelope-Id: <x@y>\r\n"), std::string::npos);
  const Reading r = ReadOne(reports[0]);
  EXPECT_EQ(r.at("defects"), "0");
  EXPECT_EQ(r.at("parts"), "text/plain,message/delivery-status,text/rfc822-headers");
}

TEST_F(DeliveryStatus, DeliveryAsksThroughItsHook) {
  // The delivery code reaches the report through this hook, so it has to be set before Deliver
  // runs.
  delivery::Hooks().sendDeliveryStatus = [](TSMTPConnection& c, bool ok, const std::string& a) {
    delivery::SendDeliveryStatus(c, ok, a, "");
  };
  ASSERT_TRUE(Deliver("<bob@one.test>;", SmallMessage(), [](TSMTPConnection& c) {
    c.Sender = "<alice@one.test>";
    // SUCCESS among these keywords is what asks for a report on a message that was delivered.
    delivery::SetMessageAttribute(c, 0, 0, "SUCCESS,FAILURE");
  }));
  EXPECT_EQ(Stored("one.test/bob", ".tmp").size(), 1u);
  const auto reports = Reports();
  // Exactly one report also shows that delivering the report did not call for another one.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReadOne(reports[0]).at("recipients"), "bob@one.test/delivered/2.0.0");
  // The report itself, from "<>", asks for nothing more.
  EXPECT_NE(reports[0].find("Delivery notification (success)"), std::string::npos);
}

// ---- rejection reports, long header lines, the return mode ----

// The lines of a text without their CR LF.
std::vector<std::string> LinesOf(const std::string& text) {
  // Splits at CR LF pairs only, so a lone LF stays inside its line. An empty line in the middle is
  // kept, while a closing line end adds no extra entry: "a", CR LF, CR LF, "b" gives "a", "" and
  // "b".
  std::vector<std::string> out;
  for (size_t from = 0; from < text.size();) {
    size_t e = text.find("\r\n", from);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(from, e - from));
    from = e + 2;
  }
  return out;
}

// The returned headers of this message declare a multipart type and a boundary of their own. They
// have to remain plain content of the report's last part and must not change how the report is
// split.
std::string MultipartMessage() {
  return "From: Carol <carol@one.test>\r\nTo: bob@one.test\r\nSubject: parts\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"in-1\"\r\n\r\n"
         "--in-1\r\nContent-Type: text/plain\r\n\r\nsecret body\r\n--in-1--\r\n.\r\n";
}

TEST_F(DeliveryStatus, TheRejectReportIsADeliveryReportNamingEveryRecipient) {
  struct Case {
    const char* label;
    std::string message;
  } cases[] = {
      {"plain", SmallMessage()},
      {"multipart", MultipartMessage()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string msg = Spool(k.message, "m.tmp");
    const std::string report = dir.winPath() + "reject.eml";
    // The sender is passed with a display name, while the Return-Path line expected below has the
    // bare address in angle brackets.
    ASSERT_TRUE(delivery::WriteRejectReport(msg, report, "Carol <carol@one.test>",
                                            "<bob@one.test>;<dave@two.test>;"));
    const std::string text = dir.read("reject.eml");
    // The texts stay those of the warning.
    EXPECT_NE(text.find("\r\nSubject: Warning: message cannot be accepted, message rejected\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nWarning: message cannot be accepted, message rejected\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\nThe original message was received at "), std::string::npos);
    EXPECT_NE(text.find("\r\nReturn-Path: <carol@one.test>\r\nFrom: "), std::string::npos) << text;
    // Each search matters for one of the two messages: "secret body" for the multipart one and
    // "body line" for the plain one.
    EXPECT_EQ(text.find("secret body"), std::string::npos);
    EXPECT_EQ(text.find("body line"), std::string::npos);
    EXPECT_TRUE(text.ends_with("--\r\n.\r\n"));
    const Reading r = ReadOne(text);
    ExpectHeaderReport(r);
    EXPECT_EQ(r.at("recipients"), "bob@one.test/failed/5.0.0;dave@two.test/failed/5.0.0");
    EXPECT_EQ(r.at("bounced"), "bob@one.test,dave@two.test");
    EXPECT_EQ(r.at("defects"), "0");
  }
  // A report that cannot be written leaves nothing.
  const std::string msg = Spool(SmallMessage(), "m.tmp");
  // The folder in the path does not exist. The call has to return false, and it must not create
  // that folder on the way.
  EXPECT_FALSE(delivery::WriteRejectReport(msg, dir.winPath() + "no\\such\\r.eml", "c@one.test",
                                           "<bob@one.test>;"));
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

// A returned header line over 998 characters is folded before blanks (the
// field unchanged once unfolded) or, without blanks, cut at 998; both kinds
// of report.
TEST_F(DeliveryStatus, LongHeaderLinesAreFoldedOrCut) {
  // Grows by " w0", " w1" and so on to at least 100,000 characters, so a blank is never far away
  // and the line can be folded without a cut.
  std::string words = "X-Words:";
  for (int i = 0; words.size() < 100000; ++i) words += " w" + std::to_string(i);
  const std::string solid = "X-Solid: " + std::string(100000, 's');
  // A run of 3000 blanks offers many places to fold, but breaking inside it could produce a line
  // of blanks alone, which some readers take for the end of the headers.
  const std::string spaced = "X-Spaced: a" + std::string(3000, ' ') + "b";
  struct Case {
    // An empty value in present means that the whole field is compared after unfolding; otherwise
    // the report must contain this text at the start of a line.
    std::string line, present;
  } cases[] = {
      {words, ""},  // compared unfolded
      {solid, "X-Solid:\r\n " + std::string(997, 's') + "\r\n"},
      {spaced, "X-Spaced: a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line.substr(0, 10));
    fs::remove_all(dir.file("mail/one.test/alice"));
    TSMTPConnection c = Reported("From: alice@one.test\r\n" + k.line + "\r\n\r\nbody\r\n.\r\n");
    delivery::SendDeliveryStatus(c, true, "<bob@one.test>;", "");
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The same message file goes into a rejection report, which joins the list so that one loop
    // checks both kinds.
    ASSERT_TRUE(delivery::WriteRejectReport(c.MessageFile, dir.winPath() + "reject.eml",
                                            "alice@one.test", "<bob@one.test>;"));
    reports.push_back(dir.read("reject.eml"));
    for (const std::string& text : reports) {
      for (const std::string& line : LinesOf(text)) {
        // The lines come without CR LF, which is how the limit of 998 is counted.
        EXPECT_LE(line.size(), 998u) << line.substr(0, 60);
        EXPECT_FALSE(!line.empty() && line.find_first_not_of(" \t") == std::string::npos);
      }
      if (k.present.empty()) {
        std::string unfolded = text;
        // Unfolding removes the two characters CR LF in front of a blank and leaves the blank,
        // since folding had put the break before it. What results must be the original line,
        // character for character.
        for (size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(at, 2);
        EXPECT_NE(unfolded.find("\r\n" + k.line + "\r\n"), std::string::npos);
      } else {
        EXPECT_NE(text.find("\r\n" + k.present), std::string::npos);
      }
      const Reading r = ReadOne(text);
      EXPECT_EQ(r.at("defects"), "0");
      EXPECT_EQ(r.at("parts"), "text/plain,message/delivery-status,text/rfc822-headers");
    }
  }
}

// The return mode is a keyword: any case of HDRS returns the header block.
TEST_F(DeliveryStatus, TheReturnModeIsReadInAnyCase) {
  // With the setting on, the mode alone decides. The table shows that an empty mode counts as a
  // full return and that blanks around the keyword are ignored.
  store::SetConfigInt(265, 1);
  struct Case {
    std::string mode;
    bool full;
  } cases[] = {{"HDRS", false}, {"hdrs", false}, {"Hdrs", false}, {" hdrs ", false},
               {"FULL", true},  {"full", true},  {"", true}};
  for (const Case& k : cases) {
    fs::remove_all(dir.file("mail/one.test/alice"));
    TSMTPConnection c = Reported(SmallMessage());
    c.ReturnMode = k.mode;
    EXPECT_EQ(delivery::ReturnsFullMessage(c), k.full) << k.mode;
    std::string out = "MIME-Version: 1.0\r\nContent-Type: multipart/report; "
                      "report-type=delivery-status; boundary=\"B1\"\r\n\r\n--B1\r\n\r\nt\r\n\r\n";
    delivery::WriteDeliveryStatusParts(c, out, "--B1", DsnAction::kFailed, {"<bob@one.test>"}, "");
    dir.write("r.eml", out);
    // The flag comes from ReturnsFullMessage, so the copied content follows the same decision that
    // the type of the part is checked against below.
    ASSERT_TRUE(delivery::AppendOriginalMessage(dir.winPath() + "r.eml", c.MessageFile, "--B1",
                                                false, delivery::ReturnsFullMessage(c)));
    const std::string text = dir.read("r.eml");
    EXPECT_EQ(text.find("body line") != std::string::npos, k.full) << k.mode;
    const Reading r = ReadOne(text);
    EXPECT_EQ(r.at("parts"), std::string("text/plain,message/delivery-status,") +
                                 (k.full ? "message/rfc822" : "text/rfc822-headers"))
        << k.mode;
    EXPECT_EQ(r.at("bounced"), "bob@one.test");
  }
}

}  // namespace
