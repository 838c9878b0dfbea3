// The virus check of a message: scan selection, the result bits, Debian's
// clamscan as the command-line scanner (a signature database made at test
// time from clamav-testfiles), removal and repair of infected parts, copies
// of infected messages, and the notifications, each read back by Python's
// email package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "antispam/avengines.h"
#include "antispam/viruscheck.h"
#include "core/codecs.h"
#include "core/state.h"
#include "core/templates.h"
#include "delivery/filterhooks.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/tests/fixture.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/logwriter.h"
#include "store/domain_fields.h"
#include "testsupport/shell.h"

namespace fs = std::filesystem;

namespace {

using delivery::TSMTPConnection;

// The trailing slash is part of the value, since file names are appended to it directly.
const char kTestFiles[] = "/usr/share/clamav-testfiles/";

// A missing or unreadable file gives an empty string, not an error, so a caller that depends on
// the contents has to check for that itself. Binary mode keeps CRLF and NUL bytes as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cuts the encoded text into lines of at most 76 characters, each ended by CRLF, the last one too.
// 136 encoded characters become lines of 76 and 60. Empty data gives an empty string, so a part
// built from it has no body lines.
std::string Base64Lines(const std::string& data) {
  const std::string enc = core::Base64Encode(data);
  std::string out;
  for (size_t i = 0; i < enc.size(); i += 76) out += enc.substr(i, 76) + "\r\n";
  return out;
}

// One part for MessageWith, which chooses the part's headers and encoding by whether the name is
// empty.
struct Part {
  std::string name;  // "" a text part
  std::string bytes;
};

// Builds a multipart/mixed message with the fixed boundary XYZ, so the text of a part must not
// hold a line starting with --XYZ. The two addresses go into the header lines only; the envelope
// is set separately in Context, and a test may let the two differ.
std::string MessageWith(const std::vector<Part>& parts, const std::string& from = "carol@one.test",
                        const std::string& to = "alice@one.test") {
  std::string m = "From: Carol <" + from + ">\r\nTo: " + to +
                  "\r\nSubject: files\r\nMessage-ID: <m1@one.test>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\nThis is MIME.\r\n";
  for (const Part& p : parts) {
    m += "--XYZ\r\n";
    if (p.name.empty()) {
      // Text goes in unencoded, which lets a test look for the same bytes in the file after a
      // rewrite.
      m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + p.bytes + "\r\n";
    } else {
      // The name stands in both headers with no escaping, so a quote inside it ends the quoted
      // string early. ScannerFileNameIsOneArgumentAndTheWaitIsBounded uses this to pass hostile
      // names through the parser.
      m += "Content-Type: application/octet-stream; name=\"" + p.name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + p.name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(p.bytes);
    }
  }
  m += "--XYZ--\r\n";
  return m;
}

// Fixture for the tests that need an installation: accounts of one.test, a spool and temp folder,
// and clamscan with a signature database of its own. Settings, scanners and hooks are reached
// through global functions, so SetUp puts the settings the tests lean on back to known values and
// TearDown ends the engines.
class VirusCheck : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    // An ASSERT inside a called function only leaves that function. This macro also stops SetUp,
    // so that nothing below runs on a half-made installation.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    antispam::WireAntivirusHooks();
    // Generated heads as the deliverable wires them.
    core::TemplateHooks().writeGeneratedHeaders =
        [](platform::File& out, std::string_view from, std::string_view to, bool noMessageId,
           bool noSubject, core::SessionSocket* socket, std::string_view subject) {
          return delivery::WriteGeneratedHeaders(out, from, to, noMessageId, noSubject, socket,
                                                 subject);
        };
    // Context uses carol as the default sender and alice as the default recipient; bob stands
    // outside most messages, so mail in his mailbox points to a copy or a misdirected notice.
    for (const char* user : {"alice", "bob", "carol", "admin"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, deliverytest::Layout::kPop3));
    // The notification tests look for the administrator's notices in this account's mailbox.
    SaveDomain(0, [](platform::RecordView r) { r.SetText(384, 255, "admin@one.test"); });
    store::SetConfigInt(15, 0);   // no whole-message copy unless a test wants one
    store::SetConfigInt(159, 0);  // command-line scanners on
    // Tests that want the avast engine set 309 to 1. It starts at 0 so that the command-line
    // scanner gives the verdict.
    store::SetConfigInt(309, 0);
    store::SetConfigInt(310, 0);
    store::SetConfigInt(311, 0);
    store::SetConfigInt(312, 0);
    // The signature database, made here from the package's test files.
    int status = 0;
    // The signature is the MD5 and size of the whole file, so clamscan reports a find only if the
    // check extracted clam.exe byte for byte; one wrongly decoded byte turns the verdict around.
    // The .hdb ending matters too, as ClamAV tells the kind of database by it.
    testsupport::RunShell("sigtool --md5 " + std::string(kTestFiles) + "clam.exe > " +
                              dir.file("sigs.hdb"),
                          status);
    // The shell creates sigs.hdb even when sigtool fails, so the exit status and not the file's
    // presence has to be tested.
    ASSERT_EQ(status, 0) << "sigtool could not make the signature database";
    UseClamscan("%s");
    clamExe = ReadFile(std::string(kTestFiles) + "clam.exe");
    clamZip = ReadFile(std::string(kTestFiles) + "clam.zip");
    // ReadFile returns an empty string when the package is not installed. The tests would then
    // attach an empty file, which is not handed to the scanner, and fail for a reason hard to see.
    ASSERT_FALSE(clamExe.empty());
  }
  // The engines end first, while the installation folder still exists, because
  // RepairedAttachmentIsPutBack places its engine library inside that folder.
  void TearDown() override {
    antispam::DoneAntivirusEngines();
    TearDownInstallation();
  }

  // Replaces the whole scanner list with clamscan alone. The codes are the exit codes that count
  // as infected; clamscan ends with 0 for no find, 1 for a find and 2 for an error, hence the
  // default of 1. A %s in the argument marks where the file name goes; without it the name is
  // appended.
  void UseClamscan(const std::string& fileArgument, const std::string& codes = "1") {
    antispam::SetCommandLineScanners(
        {{"/usr/bin/clamscan", "--no-summary -d " + dir.file("sigs.hdb") + " " + fileArgument,
          codes, false, 0}});
  }
  // Spools the bytes as a message file and fills the envelope the check reads: sender, recipients
  // and the message id that the log lines show. With the default name, a later call in the same
  // test writes over the earlier message, so tests read spool/msg.tmp for the newest one.
  TSMTPConnection Context(const std::string& bytes, const std::string& recipients,
                          const std::string& sender = "<carol@one.test>",
                          const std::string& name = "msg.tmp") {
    // The qualified name is needed: this method hides the fixture's own Context, and an
    // unqualified call would look only at this class.
    TSMTPConnection c = deliverytest::DeliveryFixture::Context(Spool(bytes, name));
    c.Sender = sender;
    delivery::SetContextRecipients(c, recipients);
    delivery::SetMessageId(c, "VIR00001");
    return c;
  }
  // The temp folder holds nothing the check left behind.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> out;
    // Folders are listed as well as files, so an empty working folder left behind fails a test
    // too. The iterator throws if the temp folder itself is gone.
    for (const auto& e : fs::recursive_directory_iterator(dir.file("temp")))
      out.push_back(e.path().filename().string());
    return out;
  }
  // Python's email package reads each check (check_messages.py); its output.
  std::string PythonReads(const std::vector<std::string>& checks, int& status) {
    std::string cmd = std::string("/usr/bin/python3 ") + MA_ANTISPAM_TESTS + "/check_messages.py";
    // Single quotes make each check one shell argument even with spaces in it, so a check must not
    // contain a single quote. It is either a message path alone or path::part=file, where the file
    // holds the bytes expected in that part.
    for (const std::string& s : checks) cmd += " '" + s + "'";
    return testsupport::RunShell(cmd + " 2>&1", status);
  }
  // Returns the paths of the user's stored messages, recognised by the .tmp extension, so that
  // other files in the mailbox folder do not disturb the counts.
  std::vector<std::string> MailboxFiles(const std::string& user) {
    std::vector<std::string> out;
    const fs::path p = dir.file("mail/one.test/" + user);
    // A user without a mailbox folder counts as having no mail; iterating over the missing folder
    // would throw instead.
    if (!fs::is_directory(p)) return out;
    for (const auto& e : fs::directory_iterator(p))
      if (e.is_regular_file() && e.path().extension() == ".tmp") out.push_back(e.path().string());
    // Directory order is unspecified, so the list is sorted to give the same result on each run.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The sample bytes read once in SetUp. Most tests attach clamExe as the file that must be found.
  std::string clamExe, clamZip;
};

TEST(VirusResult, MatchAndSet) {
  struct Case {
    uint8_t result;
    uint8_t wanted;
    bool match;
  };
  // Bit 1 says the message was scanned, and without it none of these rows match. Wanted 0 asks for
  // that bit alone; otherwise one shared bit among 2, 4 and 8 is enough. Result 3 against wanted 6
  // shares bit 2 and matches, while result 9 against 6 shares nothing and does not.
  const std::vector<Case> cases = {
      {0, 0, false}, {8, 8, false},                   // not scanned
      {1, 0, true},  {1, 8, false},  {1 | 8, 8, true}, {1 | 8, 6, false},
      {1 | 2, 6, true}, {1 | 4, 6, true}, {1 | 2, 8, false}, {1 | 2 | 4, 2, true},
      {1 | 8, 1, false},  // bit 1 alone asks for none of 2, 4, 8
  };
  for (const Case& c : cases) {
    TSMTPConnection ctx;
    ctx.VirusResult = c.result;
    EXPECT_EQ(antispam::MatchAntivirusResult(&ctx, c.wanted), c.match)
        << int(c.result) << " " << int(c.wanted);
  }
  // Wanted 0 matches whatever was scanned, so this shows that a null context is refused before the
  // bits are compared.
  EXPECT_FALSE(antispam::MatchAntivirusResult(nullptr, 0));
  TSMTPConnection ctx;
  antispam::SetVirusResult(&ctx, 1);
  antispam::SetVirusResult(&ctx, 8);
  // Results are added as bits and not overwritten: 1 followed by 8 gives 9.
  EXPECT_EQ(ctx.VirusResult, 9);
  antispam::SetVirusResult(nullptr, 2);  // nothing without a context
}

TEST_F(VirusCheck, ScanSelection) {
  // alice: account bit set; bob: not. Domain bit set for one.test.
  platform::Record r(store::kUserRecordSize);
  // Stops the test if the accounts of SetUp cannot be looked up, since the table would then treat
  // known recipients as unknown ones.
  ASSERT_TRUE(store::FindAccount("alice@one.test", r, false));
  // avon is the account that carries the service bit in the table below; bob is created without
  // it.
  ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "avon", deliverytest::Layout::kPop3, {{4, "", 1}}));
  auto domainBit = [&](bool on) {
    SaveDomain(0, [on](platform::RecordView d) {
      // Only bit 0 of the byte is set or cleared, so the domain's other service bits survive each
      // switch.
      d.SetU8(store::domoff::kServiceBits, on ? (d.U8(store::domoff::kServiceBits) | 1)
                                              : (d.U8(store::domoff::kServiceBits) & ~1));
    });
  };
  struct Case {
    int selection;
    bool domainOn;
    std::string recipient;
    int skipOthers;
    std::string members;
    bool scanned;
  };
  // Setting 231 picks the rule. With 1 the domain's and the account's bit must be equal, 3 looks
  // for the recipient in setting 415, 5 goes by the domain's bit alone and 9 by the account's. In
  // the rows for 5, and those for 9 with a known account, the two bits differ, so reading the
  // wrong one would flip the answer.
  const std::vector<Case> cases = {
      {0, false, "<bob@one.test>", 0, "", true},        // bit 0 clear: always
      {1, true, "<avon@one.test>", 0, "", true},        // both bits set
      {1, true, "<bob@one.test>", 0, "", false},        // only the domain's
      {1, false, "<avon@one.test>", 0, "", false},      // only the account's
      {1, false, "<bob@one.test>", 0, "", true},        // both clear: equal
      {3, false, "<bob@one.test>", 0, "bob@one.test", true},
      {3, false, "<alice@one.test>", 0, "bob@one.test", false},
      {5, true, "<bob@one.test>", 0, "", true},
      {5, false, "<avon@one.test>", 0, "", false},
      {9, false, "<avon@one.test>", 0, "", true},
      {9, true, "<bob@one.test>", 0, "", false},
      {17, true, "<avon@one.test>", 0, "", false},      // no such mode
      {9, false, "<nobody@one.test>", 0, "", true},     // no account
      {9, false, "<x@remote.test>", 0, "", true},       // another domain
      {9, false, "<x@remote.test>", 1, "", false},      // ... skipped with 419
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selection) + " " + c.recipient);
    // Each case sets the domain bit and all three settings, so no row depends on the one before
    // it.
    domainBit(c.domainOn);
    store::SetConfigInt(231, c.selection);
    store::SetConfigInt(419, c.skipOthers);
    store::SetConfigText(415, c.members);
    // The choice needs only the recipients, so no message is spooled.
    TSMTPConnection ctx;
    delivery::SetContextRecipients(ctx, c.recipient);
    EXPECT_EQ(antispam::IsVirusScanRequired(&ctx), c.scanned);
  }
  // With no context there is no recipient to choose by, and the message is scanned. The call
  // without a context in Notifications depends on this.
  EXPECT_TRUE(antispam::IsVirusScanRequired(nullptr));

  // A message that is not scanned records nothing.
  store::SetConfigInt(231, 9);
  // bob's account bit is clear, so mode 9 leaves the message out. The attachment is the infected
  // one, so a scan that ran all the same would show in the return value and the result bits.
  TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}}), "<bob@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  EXPECT_EQ(c.VirusResult, 0);
}

TEST_F(VirusCheck, ClamscanFindsTheTestFiles) {
  struct Case {
    std::string label;
    std::string message;
    bool infected;
    uint8_t bits;
  };
  const std::string mbox64 = ReadFile(std::string(kTestFiles) + "clam.exe.mbox.base64");
  const std::string mboxUU = ReadFile(std::string(kTestFiles) + "clam.exe.mbox.uu");
  const std::string clean = ReadFile("/usr/lib/python3.11/test/test_email/data/msg_07.txt");
  // The clean bit 8 needs at least one extracted file: plain text alone gives 1, scanned with
  // neither a find nor a clean verdict. The database knows clam.exe only, so clam.zip is found
  // because clamscan unpacks the archive.
  const std::vector<Case> cases = {
      {"clam.exe attached", MessageWith({{"", "hello"}, {"clam.exe", clamExe}}), true, 1 | 2},
      {"clam.zip attached", MessageWith({{"report.zip", clamZip}}), true, 1 | 2},
      {"Base64 mailbox sample", mbox64, true, 1 | 2},
      {"uuencoded mailbox sample", mboxUU, true, 1 | 2},
      {"clean attachment", MessageWith({{"notes.txt", "just text\r\n"}}), false, 1 | 8},
      {"clean sample message", clean, false, 1 | 8},
      {"nothing to extract", "From: a@one.test\r\nSubject: x\r\n\r\nplain text\r\n", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TSMTPConnection ctx = Context(c.message, "<alice@one.test>");
    // Emptied first so that the name compared below can only come from this check.
    ctx.VirusName.clear();
    EXPECT_EQ(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0), c.infected);
    EXPECT_EQ(ctx.VirusResult, c.bits);
    // An exit code carries no virus name, so a find by a command-line scanner is recorded under
    // this fixed text. The engine test further down gets a real name.
    EXPECT_EQ(ctx.VirusName, c.infected ? "Unknown Virus" : "");
    // The text after the assertion is evaluated only when it fails, so front() is not reached with
    // an empty list.
    EXPECT_TRUE(TempLeftovers().empty()) << TempLeftovers().front();
  }
}

TEST_F(VirusCheck, ScannerFileNameIsOneArgumentAndTheWaitIsBounded) {
  // A name built to split the command or run another one stays one
  // argument (the file is still found), with "%s" or appended.
  for (const std::string& arg : {std::string("%s"), std::string(""), std::string("\"%S\"")}) {
    // The three forms are the plain placeholder, none at all so that the name is appended, and an
    // upper-case placeholder already inside quotes, where quoting the name a second time could
    // split it.
    SCOPED_TRACE(arg);
    UseClamscan(arg);
    TSMTPConnection ctx = Context(
        MessageWith({{"x\" ; touch PWNED; \".exe", clamExe}, {"a b $(touch PWNED2).exe", clamExe}}),
        "<alice@one.test>");
    EXPECT_TRUE(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0));
    EXPECT_EQ(ctx.VirusResult, 1 | 2);
  }
  // Had a shell run part of a name, touch would have made its file relative to the working
  // directory, so both the test's own directory and the temp folder are looked at.
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_FALSE(fs::exists("PWNED2"));
  EXPECT_FALSE(fs::exists(dir.file("temp/PWNED")));

  // Exit codes: a range, and a code outside the list.
  UseClamscan("%s", "0-1");
  TSMTPConnection a = Context(MessageWith({{"notes.txt", "clean\r\n"}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&a, a.MessageFile, 0, 0));  // 0 is listed
  // Semicolons separate single codes. clamscan ends with 1 for this file, which neither 2 nor 3
  // covers, so the find is not reported as infected.
  UseClamscan("%s", "2;3");
  TSMTPConnection b = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&b, b.MessageFile, 0, 0));

  // A scanner past its time limit is killed; the message is not clean.
  antispam::SetCommandLineScanners(
      {{"/usr/bin/python3", "-c \"import time; time.sleep(20)\" %s", "1;timeout=1", false, 0}});
  // The time limit is written in the code list as timeout=1. The attachment is the infected one,
  // yet the script never looks at it, so neither an infected nor a clean verdict would be
  // justified.
  TSMTPConnection s = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  // A steady clock is used because a change of the system time during the wait would distort the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(antispam::CheckMessageForViruses(&s, s.MessageFile, 0, 0));
  // Eight seconds is well above the limit of 1 s, to allow for a slow machine, and well below the
  // 20 s the script would sleep if left running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Exact equality also proves that the scanned bit 1 and the clean bit 8 are absent.
  EXPECT_EQ(s.VirusResult, antispam::kVirusScanFailed);

  // A scanner that deletes infected files: a file gone is infected.
  antispam::SetCommandLineScanners({{"/usr/bin/clamscan",
                                     "--no-summary --remove=yes -d " + dir.file("sigs.hdb"),
                                     "", true, 0}});
  // The code list is empty and the flag after it is true, so the verdict rests on whether the
  // extracted file still exists after the run. With no %s in the arguments, the file name is
  // appended.
  TSMTPConnection d = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&d, d.MessageFile, 0, 0));
  // The counterpart: the scanner leaves this file in place, so the message is not infected.
  TSMTPConnection e = Context(MessageWith({{"ok.txt", "fine\r\n"}}), "<alice@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&e, e.MessageFile, 0, 0));

  // Setting 159 keeps the scanners from running (no engine: nothing scans,
  // so the message is delivered but not called clean).
  store::SetConfigInt(159, 1);
  // A working scanner is configured again, so that setting 159 alone explains why nothing runs.
  UseClamscan("%s");
  TSMTPConnection f = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&f, f.MessageFile, 0, 0));
  EXPECT_EQ(f.VirusResult, antispam::kVirusScanFailed);
}

TEST_F(VirusCheck, BlockedFileTypesAndTheAntivirusLog) {
  // All logs are switched off and then number 4 is switched on, so the text read back below holds
  // that log alone.
  store::UpdateLogSettings([&](store::LogSettings& s) {
    s.logsFolder = dir.winPath() + "logs\\";
    s.levels.fill(0);
    s.levels[4] = 1;
  });
  store::SetConfigInt(151, 1);
  // The list holds the extension in capitals while the attachment is setup.exe, so the comparison
  // has to ignore case.
  antispam::SetBlockedExtensions({".EXE"});
  struct Case {
    std::string name;
    bool blocking;
    bool infected;
  };
  // The body matches no signature, so a find can come only from the extension. The second row
  // shows the list has no effect with setting 267 off, the third that other extensions pass with
  // it on.
  const std::vector<Case> cases = {
      {"setup.exe", true, true}, {"setup.exe", false, false}, {"notes.txt", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.blocking ? " blocked" : ""));
    store::SetConfigInt(267, c.blocking ? 1 : 0);
    TSMTPConnection ctx = Context(MessageWith({{c.name, "MZ harmless"}}), "<alice@one.test>");
    EXPECT_EQ(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0), c.infected);
    EXPECT_EQ(ctx.VirusName, c.infected ? "Blocked File Type" : "");
  }
  // Log lines are buffered; reading the files without this flush could miss the newest ones.
  store::FlushLogBuffers();
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("logs")))
    if (e.is_regular_file()) log += ReadFile(e.path());
  // The size is that of the decoded file: MZ harmless has 11 bytes, about 0.0107 kB, shown as
  // 0.01. The id and the two addresses are those Context put into the envelope.
  EXPECT_NE(log.find("Virus 'Blocked File Type' in 'setup.exe' (0.01kB), VIR00001 "
                     "'<carol@one.test>' '<alice@one.test>'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("No virus in 'notes.txt' (0.01kB)"), std::string::npos) << log;
}

TEST_F(VirusCheck, InfectedAttachmentIsReplacedByTheNotice) {
  // With this value an infected part is taken out and the message goes on, instead of the whole
  // message being reported as infected.
  store::SetConfigInt(14, 2);
  const std::string text = "Hello,\r\nthe files.\r\n";
  // The explicit length is needed because the literal contains a NUL: built without it, the string
  // would end after 8 bytes. The 15 bytes include control and high bytes, so a rewrite that alters
  // binary data shows up.
  const std::string keep = std::string("kept \x01\x02\xff\0 bytes", 15);
  TSMTPConnection c = Context(
      MessageWith({{"", text}, {"clam.exe", clamExe}, {"keep.bin", keep}}), "<alice@one.test>");
  const std::string file = dir.file("spool/msg.tmp");
  // The return value says whether the message is still infected, not whether a virus was found. It
  // is false after the removal, while the result keeps bit 2 to record the find.
  EXPECT_FALSE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  EXPECT_EQ(c.VirusResult, 1 | 2);
  const std::string rewritten = ReadFile(file);
  // The first encoded line of clam.exe is enough to show that its data has left the file.
  EXPECT_EQ(rewritten.find(Base64Lines(clamExe).substr(0, 76)), std::string::npos);
  EXPECT_NE(rewritten.find("The file clam.exe was removed by the antivirus system."), std::string::npos);
  EXPECT_NE(rewritten.find("The virus found was: Unknown Virus"), std::string::npos);
  dir.write("keep.expected", keep);
  int status = 0;
  const std::string out =
      PythonReads({file + "::keep.bin=" + dir.file("keep.expected")}, status);
  EXPECT_EQ(status, 0) << out;
  // The name follows names= directly, so no other attachment name stands before it: clam.exe is no
  // longer listed as an attachment.
  EXPECT_NE(out.find("names=keep.bin"), std::string::npos) << out;
  // The text part is untouched.
  EXPECT_NE(rewritten.find(text), std::string::npos);
  EXPECT_TRUE(TempLeftovers().empty());

  // A message that is the attachment itself keeps its own header lines.
  TSMTPConnection top =
      Context(ReadFile(std::string(kTestFiles) + "clam.exe.mbox.base64"), "<alice@one.test>");
  // This message has no multipart around the attachment, so the notice has to take the place of
  // the body while the From line stays.
  EXPECT_FALSE(antispam::CheckMessageForViruses(&top, top.MessageFile, 0, 0));
  const std::string topText = ReadFile(dir.file("spool/msg.tmp"));
  EXPECT_NE(topText.find("From: test@example.com\r\n"), std::string::npos) << topText;
  EXPECT_NE(topText.find("The file clam.exe was removed"), std::string::npos) << topText;
  EXPECT_EQ(topText.find("Base64"), std::string::npos) << topText;
  const std::string topOut = PythonReads({dir.file("spool/msg.tmp")}, status);
  EXPECT_EQ(status, 0) << topOut;

  // With the whole message scanned too, its copy is infected: not kept.
  store::SetConfigInt(15, 1);
  TSMTPConnection w = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  // Read after Context has spooled the message and before the check runs, so that the comparison
  // below would catch any rewrite.
  const std::string before = ReadFile(dir.file("spool/msg.tmp"));
  // clamscan opens mail files by itself and finds clam.exe inside the whole-message copy. Taking
  // out the part does not undo that find, so the message stays infected and the file is left
  // alone.
  EXPECT_TRUE(antispam::CheckMessageForViruses(&w, w.MessageFile, 0, 0));
  EXPECT_EQ(ReadFile(dir.file("spool/msg.tmp")), before);  // nothing rewritten
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusCheck, RepairedAttachmentIsPutBack) {
  fs::create_directories(dir.file("avast"));
  fs::copy_file(MA_FAKE_AVAST, dir.file("avast/libaswengin.so"));
  store::SetConfigInt(309, 1);
  store::SetConfigInt(158, 1);
  store::SetConfigInt(159, 1);
  // The fake engine reports AVAST-VIRUS and repairs it by overwriting the first letter with x, as
  // the expected bytes below show. The length stays the same, but the part has to be encoded
  // again.
  const std::string bad = "data AVAST-VIRUS data";
  TSMTPConnection c =
      Context(MessageWith({{"", "see attached"}, {"doc.bin", bad}}), "<alice@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  // Bits 1 and 2 stay set after a successful repair: the find is recorded although the message may
  // now be delivered.
  EXPECT_EQ(c.VirusResult, 1 | 2);
  EXPECT_EQ(c.VirusName, "Fake.avast.Virus");
  dir.write("repaired.expected", "data xVAST-VIRUS data");
  int status = 0;
  const std::string out = PythonReads(
      {dir.file("spool/msg.tmp") + "::doc.bin=" + dir.file("repaired.expected")}, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(TempLeftovers().empty());

  // A password-protected file sets bit 4 and counts as clean (172 off).
  TSMTPConnection p = Context(MessageWith({{"p.zip", "PASSWORD-PROTECTED"}}), "<alice@one.test>");
  EXPECT_FALSE(antispam::CheckMessageForViruses(&p, p.MessageFile, 0, 0));
  // 1 + 4 + 8 = 13: scanned, holding a protected file, and still clean. A caller that wants to
  // treat such mail differently has to ask for bit 4.
  EXPECT_EQ(p.VirusResult, 1 | 4 | 8);
}

TEST_F(VirusCheck, CopiesOfInfectedMessages) {
  store::SetConfigInt(51, 1);
  const std::string copies = dir.winPath() + "copies\\";
  // The setting is a list separated by semicolons, here a folder, ending in a backslash, and a
  // mail address. Both receive the copy.
  store::SetConfigText(125, copies + ";bob@one.test");
  TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  EXPECT_TRUE(fs::exists(dir.file("copies/msg.tmp")));
  // The check itself delivers nothing to alice and no notification is on, so the single message at
  // bob can only be the copy.
  ASSERT_EQ(MailboxFiles("bob").size(), 1u);  // the copy
  EXPECT_NE(ReadFile(MailboxFiles("bob")[0]).find("name=\"clam.exe\""), std::string::npos);

  // With 217 the extracted files are copied instead.
  store::SetConfigInt(217, 1);
  // A new folder, so that the copy made above cannot satisfy the next assertion.
  store::SetConfigText(125, dir.winPath() + "copies2\\");
  TSMTPConnection d = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&d, d.MessageFile, 0, 0));
  // The copy holds the decoded bytes of the attachment, not its Base64 text or the message around
  // it.
  EXPECT_EQ(ReadFile(dir.file("copies2/clam.exe")), clamExe);
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusCheck, Notifications) {
  // Settings 71, 75 and 96 switch on the notices to the administrator, the recipients and the
  // sender in that order.
  store::SetConfigInt(71, 1);
  store::SetConfigInt(75, 1);
  store::SetConfigInt(96, 1);
  TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}}, "carol@one.test", "alice@one.test"),
                              "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&c, c.MessageFile, 17, 0));
  std::vector<std::string> checks;
  // Each of the three gets exactly one message, the notice; the infected message itself does not
  // reach alice through the check.
  for (const char* user : {"admin", "alice", "carol"}) {
    SCOPED_TRACE(user);
    const auto files = MailboxFiles(user);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFile(files[0]);
    EXPECT_NE(text.find("Subject: Warning: antivirus system report"), std::string::npos);
    EXPECT_NE(text.find("report-type=virus-report"), std::string::npos);
    EXPECT_NE(text.find("The virus found was: Unknown Virus"), std::string::npos);
    EXPECT_NE(text.find("The message was sent from: Carol <carol@one.test>"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: message/rfc822"), std::string::npos);
    // The notice comes from the domain's mailer address and not from carol, so replies do not go
    // to the sender of the infected mail.
    EXPECT_NE(text.find("<MAILER-DAEMON@one.test>"), std::string::npos) << text.substr(0, 400);
    checks.push_back(files[0]);
  }
  int status = 0;
  std::string out = PythonReads(checks, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(TempLeftovers().empty());
  EXPECT_TRUE(MailboxFiles("bob").empty());

  // Without a context: the administrator's notice also goes to the From
  // address; only the administrator's kind is on.
  store::SetConfigInt(75, 0);
  store::SetConfigInt(96, 0);
  // Without a context there is no envelope sender. The From line names bob, who has received
  // nothing so far, so his count shows that the address was read from the header.
  const std::string file = Spool(MessageWith({{"clam.exe", clamExe}}, "bob@one.test"), "nc.tmp");
  EXPECT_TRUE(antispam::CheckMessageForViruses(nullptr, file, 0, 0));
  // The counts continue from the first half: admin goes from 1 to 2, bob from 0 to 1, and alice
  // stays at 1 because the recipients' kind is now off.
  EXPECT_EQ(MailboxFiles("admin").size(), 2u);
  EXPECT_EQ(MailboxFiles("bob").size(), 1u);
  EXPECT_EQ(MailboxFiles("alice").size(), 1u);
}

TEST_F(VirusCheck, NotificationTemplatesAndBypassFiles) {
  store::SetConfigInt(71, 1);
  store::SetConfigInt(96, 1);
  const std::string config = dir.file("config/");
  // The administrator's own template; the sender's from virusmsg.txt with
  // directives; the sender bypassed on a second run.
  std::ofstream(config + "virusmsgadmin.txt") << "Found %%VirusName%% in a message.\r\n.dot line\r\n";
  // The stream is a temporary that ends with this statement, so the file is written out and closed
  // before the check reads it. The SetSubject line is a directive ended by its closing dollar
  // sign; it sets the header, and the variable in it is expanded as in the text.
  std::ofstream(config + "virusmsg.txt")
      << "$$SetSubject Virus alert for %%VirusName%%$\r\nYour message carried %%VirusName%%.\r\n";
  TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  const auto admin = MailboxFiles("admin");
  const auto sender = MailboxFiles("carol");
  ASSERT_EQ(admin.size(), 1u);
  ASSERT_EQ(sender.size(), 1u);
  const std::string a = ReadFile(admin[0]);
  EXPECT_NE(a.find("Found Unknown Virus in a message."), std::string::npos);
  // A template line starting with a dot is stored with a second one, the escaped form SMTP and
  // POP3 use because a line holding only a dot ends a message there.
  EXPECT_NE(a.find("\r\n..dot line\r\n"), std::string::npos);
  const std::string s = ReadFile(sender[0]);
  EXPECT_NE(s.find("Subject: Virus alert for Unknown Virus"), std::string::npos) << s.substr(0, 600);
  EXPECT_NE(s.find("Your message carried Unknown Virus."), std::string::npos);
  EXPECT_EQ(s.find("multipart/report"), std::string::npos);  // from the template alone
  int status = 0;
  const std::string out = PythonReads({admin[0], sender[0]}, status);
  EXPECT_EQ(status, 0) << out;

  // The prefix s: marks an entry for the sender. The file is written between two checks in the
  // same process, so the second one has to notice it without a restart.
  std::ofstream(config + "virusmsgsenderbypass.txt") << "s:carol@one.test\r\n";
  TSMTPConnection d = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  EXPECT_TRUE(antispam::CheckMessageForViruses(&d, d.MessageFile, 0, 0));
  // The administrator's count still rises from 1 to 2, which shows that the bypass holds back the
  // sender's notice only and not the check as a whole.
  EXPECT_EQ(MailboxFiles("admin").size(), 2u);
  EXPECT_EQ(MailboxFiles("carol").size(), 1u);  // bypassed
}

TEST_F(VirusCheck, AttachmentNames) {
  std::string m = MessageWith({{"", "text"}, {"one.pdf", "1"}, {"two words.txt", "2"}});
  // Searching for the closing form with its two final dashes puts the new part after all the
  // others. The part has no file name, so like the text part it must not appear in the list.
  m.insert(m.find("--XYZ--"), "--XYZ\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n");
  const std::string file = Spool(m);
  EXPECT_EQ(antispam::GetAttachmentNames(file), "one.pdf, two words.txt");
  // A message without attachments and a missing file both give an empty string, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(antispam::GetAttachmentNames(Spool("From: a@b\r\n\r\nbody\r\n", "plain.tmp")), "");
  EXPECT_EQ(antispam::GetAttachmentNames(dir.winPath() + "missing.tmp"), "");
  // Through the variable engine.
  TSMTPConnection c;
  // The variable needs only the path of the message file; the rest of the context stays at its
  // defaults.
  c.MessageFile = file;
  delivery::TemplateContext t(c);
  EXPECT_EQ(core::ExpandVariables(t, "Names: %%AttachmentNames%%"), "Names: one.pdf, two words.txt");
  EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusCheck, DeliveryAndFilterHooks) {
  // An unset hook must end the test here, since the calls below go through it.
  ASSERT_TRUE(delivery::Hooks().checkMessageForViruses);
  ASSERT_TRUE(delivery::FilterHooks().matchAntivirusResult);
  TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}}), "<alice@one.test>");
  // The hooks take the context by reference where the functions behind them take a pointer, so
  // this also tests the adapters between the two.
  EXPECT_TRUE(delivery::Hooks().checkMessageForViruses(c, c.MessageFile, 0, 1));
  // 6 asks for infected or password-protected, 8 for clean. The infected message must match the
  // first and not the second, and the harmless one below the reverse.
  EXPECT_TRUE(delivery::FilterHooks().matchAntivirusResult(c, 6));
  EXPECT_FALSE(delivery::FilterHooks().matchAntivirusResult(c, 8));
  TSMTPConnection ok = Context(MessageWith({{"a.txt", "fine\r\n"}}), "<alice@one.test>");
  EXPECT_FALSE(delivery::Hooks().checkMessageForViruses(ok, ok.MessageFile, 0, 1));
  EXPECT_FALSE(delivery::FilterHooks().matchAntivirusResult(ok, 6));
  EXPECT_TRUE(delivery::FilterHooks().matchAntivirusResult(ok, 8));
}

TEST_F(VirusCheck, RemovalByNameForOtherCallers) {
  const std::string keep = "keep me";
  struct Case {
    std::string label;
    bool removeAll;
    std::string newName;
    std::string expectNames;  // names Python sees afterwards
  };
  // The star in the new name stands for the found one, so old-* turns bad.bin into old-bad.bin. An
  // empty new name takes the part out, and with removeAll set keep.bin goes too although the list
  // names only bad.bin.
  const std::vector<Case> cases = {
      {"renamed with the found name", false, "old-*", "old-bad.bin|keep.bin"},
      {"replaced by an empty multipart", false, "", "keep.bin"},
      {"every attachment", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Spooled anew for each case, because the removal rewrites the file.
    const std::string file = Spool(MessageWith({{"", "body"}, {"bad.bin", "x"}, {"keep.bin", keep}}));
    antispam::TAttachmentList list;
    antispam::AddScanAttachment(list, file, "bad.bin", false, -1, file);
    // Set by hand here; it marks the entry as one whose part is to be taken out or renamed.
    list[0].Status = antispam::kAttachmentRemove;
    EXPECT_TRUE(antispam::RemoveInfectedAttachments(list, true, c.removeAll, c.newName));
    int status = 0;
    const std::string out = PythonReads({dir.file("spool/msg.tmp")}, status);
    EXPECT_EQ(status, 0) << out;
    // The tab after the names ends the field, so the match is exact: a further name after keep.bin
    // fails, and the empty expectation of the last row means no names at all.
    EXPECT_NE(out.find("names=" + c.expectNames + "\t"), std::string::npos) << out;
  }
  // An object of status 1 keeps every file as it is.
  const std::string file = Spool(MessageWith({{"bad.bin", "x"}}));
  const std::string before = ReadFile(dir.file("spool/msg.tmp"));
  antispam::TAttachmentList list;
  antispam::AddScanAttachment(list, file, "bad.bin", false, -1, file);
  list[0].Status = antispam::kAttachmentKeepsMessageInfected;
  // The second entry does ask for removal. The first one alone must keep the file from being
  // rewritten, whatever the others say.
  antispam::AddScanAttachment(list, file, "x", false, -1, file);
  list[1].Status = antispam::kAttachmentRemove;
  EXPECT_FALSE(antispam::RemoveInfectedAttachments(list, false, false, ""));
  EXPECT_EQ(ReadFile(dir.file("spool/msg.tmp")), before);
}

// ---- hostile forms and failing scanners ----

// Quoted-printable as senders write a binary file: every byte outside
// 33..126 (and "=") escaped, soft breaks within 76 characters, the last line
// ended by the line break that belongs to the boundary.
std::string QuotedPrintableLines(const std::string& data) {
  static const char* hex = "0123456789ABCDEF";
  std::string out, line;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and index
  // outside the hex digits.
  for (unsigned char b : data) {
    std::string piece(1, static_cast<char>(b));
    // The equals sign becomes =3D and a space =20. CR and LF are escaped as well, so the only line
    // breaks in the output are soft ones.
    if (b < 33 || b > 126 || b == '=') piece = std::string("=") + hex[b >> 4] + hex[b & 15];
    // The limit is 75 because the soft break adds one more character, which makes 76. The test
    // comes before the piece is added, so an escape such as =3D is never split over two lines.
    if (line.size() + piece.size() > 75) {
      out += line + "=\r\n";
      line.clear();
    }
    line += piece;
  }
  return out + line + "\r\n";
}

// Writes the classic uuencode form: a begin line, data lines of up to 45 bytes each led by their
// length, a line of length zero, and end.
std::string UuencodeLines(const std::string& name, const std::string& data) {
  // A value of 1 to 63 becomes the character 32 places higher, so 45 becomes M. Zero would give a
  // space, which is easily lost at the end of a line, so the backtick stands in for it.
  auto enc = [](unsigned v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
  std::string out = "begin 644 " + name + "\r\n";
  for (size_t i = 0; i < data.size(); i += 45) {
    const std::string chunk = data.substr(i, 45);
    // The length counts data bytes, not characters. The decoder needs it to drop the zero bytes
    // that fill up the last group.
    out += enc(static_cast<unsigned>(chunk.size()));
    for (size_t j = 0; j < chunk.size(); j += 3) {
      // Three bytes become four values of 6 bits. Cat, 0x43 0x61 0x74, gives 16, 54, 5 and 52,
      // written as 0V%T. A short last group keeps the zeros set here.
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && j + k < chunk.size(); ++k) b[k] = static_cast<unsigned char>(chunk[j + k]);
      out += enc(b[0] >> 2);
      out += enc(((b[0] & 3) << 4) | (b[1] >> 4));
      out += enc(((b[1] & 15) << 2) | (b[2] >> 6));
      out += enc(b[2] & 63);
    }
    out += "\r\n";
  }
  return out + "`\r\nend\r\n";
}

// A message of raw parts: each is its header lines and its encoded body.
std::string MessageOfParts(const std::vector<std::string>& parts) {
  std::string m = "From: Carol <carol@one.test>\r\nTo: alice@one.test\r\nSubject: files\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n";
  // Nothing is put between a part and the next boundary, so each part must end with its own CRLF.
  for (const std::string& p : parts) m += "--XYZ\r\n" + p;
  return m + "--XYZ--\r\n";
}

// The file nested `levels` deep: each level a multipart holding a
// message/rfc822 whose body is the next level.
std::string NestedMessage(int levels, const std::string& innermost) {
  std::string m = innermost;
  // Counts down because the wrapping starts at the innermost message, so the outermost level ends
  // up as level 1. With levels 0 the innermost message comes back unchanged; otherwise it must end
  // with CRLF, as the closing boundary follows it directly.
  for (int i = levels; i > 0; --i) {
    const std::string b = "L" + std::to_string(i) + "Z";  // no boundary is a prefix of another
    m = "From: a@one.test\r\nSubject: level " + std::to_string(i) +
        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b +
        "\"\r\n\r\n--" + b + "\r\nContent-Type: message/rfc822\r\n\r\n" + m + "--" + b + "--\r\n";
  }
  return m;
}

// Adds to VirusCheck a second verdict to compare with, from clamscan run on the parts Python
// extracts, and access to the log text, where the cause of a failed scan can be read.
class HostileMail : public VirusCheck {
 protected:
  // clamscan's verdict on the parts Python's email package extracts.
  std::string PythonPartsVerdict(const std::string& file, const std::string& label) {
    int status = 0;
    // The context holds the path in its Windows form, so it is turned into a native one for
    // Python. The label names the folder for the extracted parts and has to differ from case to
    // case.
    const std::string out = testsupport::RunShell(
        std::string("/usr/bin/python3 ") + MA_ANTISPAM_TESTS + "/email_parts_clamscan.py '" +
            platform::NativePath(file) + "' '" + dir.file("py-" + label) + "' '" +
            dir.file("sigs.hdb") + "' 2>&1",
        status);
    EXPECT_EQ(status, 0) << out;
    // The verdict is the first word of the output. If there is no space, the whole output is
    // returned and the caller's comparison fails with it in view.
    return out.substr(0, out.find(' '));
  }
  void LogEverything() {
    store::UpdateLogSettings([&](store::LogSettings& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(1);
    });
  }
  std::string LogText() {
    store::FlushLogBuffers();
    std::string log;
    // With no log folder the answer is an empty text; the iterator below would throw.
    if (!fs::exists(dir.file("logs"))) return log;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("logs")))
      if (e.is_regular_file()) log += ReadFile(e.path());
    return log;
  }
};

// Each form senders use to slip a file past a scanner gives the verdict
// clamscan gives on the parts Python's email package extracts.
TEST_F(HostileMail, VerdictsAgreeWithClamscanOnPythonsParts) {
  // Ends with the blank line that closes the header, so it must be the last header piece of a
  // part.
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string exe64 = Base64Lines(clamExe);
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) {
    // Index 229 is the 230th part. A check that gave up early in a long list of attachments would
    // miss the only infected one.
    const std::string n = "f" + std::to_string(i) + (i == 229 ? ".exe" : ".txt");
    // Empty files are not handed to the scanner: only the 230th runs it.
    many.push_back("Content-Type: application/octet-stream; name=\"" + n + "\"\r\n" + b64 +
                   (i == 229 ? exe64 : std::string()));
  }
  struct Case {
    std::string label;
    std::string message;
    bool infected;
  };
  const std::vector<Case> cases = {
      {"rfc2231 filename*", MessageOfParts({"Content-Type: application/octet-stream\r\n"
                                            "Content-Disposition: attachment; "
                                            "filename*=utf-8''pay%20slip.exe\r\n" + b64 + exe64}),
       true},
      {"rfc2231 sections", MessageOfParts({"Content-Type: application/octet-stream\r\n"
                                           "Content-Disposition: attachment;\r\n"
                                           " filename*0*=utf-8''pay%20;\r\n"
                                           " filename*1*=slip.exe\r\n" + b64 + exe64}),
       true},
      {"rfc2231 name* in the type",
       MessageOfParts({"Content-Type: application/octet-stream; name*=utf-8''r%C3%A9sum%C3%A9.exe\r\n" +
                       b64 + exe64}),
       true},
      {"rfc2231 name, clean file",
       MessageOfParts({"Content-Type: text/plain; name*=utf-8''notes%20.txt\r\n\r\nplain words\r\n"}),
       false},
      {"250 attachments", MessageOfParts(many), true},
      {"40 levels deep",
       NestedMessage(40, MessageOfParts({"Content-Type: application/octet-stream; "
                                         "name=\"deep.exe\"\r\n" + b64 + exe64})),
       true},
      {"quoted-printable", MessageOfParts({"Content-Type: application/octet-stream; name=\"qp.exe\"\r\n"
                                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                           QuotedPrintableLines(clamExe)}),
       true},
      {"uuencode", MessageOfParts({"Content-Type: application/octet-stream; name=\"uu.exe\"\r\n"
                                   "Content-Transfer-Encoding: x-uuencode\r\n\r\n" +
                                   UuencodeLines("uu.exe", clamExe)}),
       true},
      {"zip", MessageOfParts({"Content-Type: application/zip; name=\"report.zip\"\r\n" + b64 +
                              Base64Lines(clamZip)}),
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    TSMTPConnection ctx = Context(c.message, "<alice@one.test>");
    const std::string peer = PythonPartsVerdict(ctx.MessageFile, std::to_string(i));
    // The table is held against Python's answer first, so a badly built sample stops the test here
    // and is not blamed on the check.
    ASSERT_EQ(peer, c.infected ? "infected" : "clean");
    EXPECT_EQ(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0), c.infected);
    EXPECT_EQ(ctx.VirusResult, c.infected ? (1 | 2) : (1 | 8));
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// A message past the check's bounds (more parts than it writes, multipart
// nested deeper than it follows) is reported as not scanned whole, never
// clean; within the bounds the same forms are clean.
TEST_F(HostileMail, MessagesPastTheBoundsAreNotCalledClean) {
  LogEverything();
  // This program ends with 0 whatever it is given, and 0 is not in the code list, so no file is
  // ever infected and only the bounds decide the result.
  antispam::SetCommandLineScanners({{"/bin/true", "%s", "1", false, 0}});
  auto parts = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      // Empty files: extracted and counted, not handed to the scanner.
      out.push_back("Content-Type: text/plain; name=\"p" + std::to_string(i) + ".txt\"\r\n\r\n");
    return out;
  };
  // The leaf is a multipart itself, so 99 wrappers around it make 100 nested multiparts and 101
  // wrappers make 102.
  const std::string leaf = MessageOfParts({"Content-Type: text/plain; name=\"a.txt\"\r\n\r\nx\r\n"});
  struct Case {
    std::string label;
    std::string message;
    uint8_t bits;
    std::string cause;
  };
  // 1001 and 1002 lie on either side of the limit on parts. Past a limit the result is the failed
  // bit alone, even though the files that were reached gave no find.
  const std::vector<Case> cases = {
      {"1001 parts", MessageOfParts(parts(1001)), 1 | 8, ""},
      {"1002 parts", MessageOfParts(parts(1002)), antispam::kVirusScanFailed, "more than 1001 parts"},
      {"99 levels", NestedMessage(99, leaf), 1 | 8, ""},
      {"101 levels", NestedMessage(101, leaf), antispam::kVirusScanFailed,
       "parts nested deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TSMTPConnection ctx = Context(c.message, "<alice@one.test>");
    EXPECT_FALSE(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0));
    EXPECT_EQ(ctx.VirusResult, c.bits);
    EXPECT_EQ(antispam::MatchAntivirusResult(&ctx, antispam::kVirusClean), c.cause.empty());
    EXPECT_EQ(antispam::MatchAntivirusResult(&ctx, antispam::kVirusScanFailed), !c.cause.empty());
    // The log grows from case to case, so only the presence of a cause can be tested. The two
    // causes differ, so neither can be satisfied by the other's line.
    if (!c.cause.empty()) {
      EXPECT_NE(LogText().find("Message not scanned whole: " + c.cause), std::string::npos)
          << LogText();
    }
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// A scanner that could not scan gives the failed-scan result, a log line
// naming the cause and no clean bit; the message is delivered as one that
// was not scanned (no notification).
TEST_F(HostileMail, FailingScannersNeverCallAMessageClean) {
  LogEverything();
  // The administrator's notice is switched on so that the empty mailbox tested at the end of each
  // case proves something.
  store::SetConfigInt(71, 1);
  // The script ends itself by a signal, so there is no exit code to compare with the list.
  const std::string crash = "-c \"import os, signal; os.kill(os.getpid(), signal.SIGSEGV)\" %s";
  struct Case {
    std::string label;
    std::vector<antispam::CommandLineScanner> scanners;
    bool engine;  // the avast engine switched on, its library missing
    std::string cause;
  };
  // Code 2 is not in the list, just as 0 is not, but only 0 may count as no find: clamscan ends
  // with 2 here because its database does not exist. The last row has no scanner at all and relies
  // on an engine whose library is not there.
  const std::vector<Case> cases = {
      {"missing program", {{"/nonexistent/clamscan", "%s", "1", false, 0}}, false,
       "'/nonexistent/clamscan' could not be started"},
      {"SIGSEGV", {{"/usr/bin/python3", crash, "1", false, 0}}, false,
       "'/usr/bin/python3' was ended by signal 11"},
      {"exit code 2", {{"/usr/bin/clamscan", "--no-summary -d " + dir.file("none.hdb") + " %s", "1",
                        false, 0}},
       false, "'/usr/bin/clamscan' ended with exit code 2"},
      {"time-out", {{"/usr/bin/python3", "-c \"import time; time.sleep(20)\" %s", "1;timeout=1",
                     false, 0}},
       false, "gave no answer within 1 s"},
      {"missing engine library", {}, true, "avast did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The engines are ended before each case, so that the next check starts them again with that
    // case's settings.
    antispam::DoneAntivirusEngines();
    antispam::SetCommandLineScanners(c.scanners);
    store::SetConfigInt(309, c.engine ? 1 : 0);
    store::SetConfigInt(159, c.engine ? 1 : 0);
    // Both bodies must give the same result: without an answer from the scanner, an infected file
    // cannot be told from a harmless one.
    for (const std::string& body : {clamExe, std::string("harmless words\r\n")}) {
      TSMTPConnection ctx = Context(MessageWith({{"clam.exe", body}}), "<alice@one.test>");
      EXPECT_FALSE(antispam::CheckMessageForViruses(&ctx, ctx.MessageFile, 0, 0));
      EXPECT_EQ(ctx.VirusResult, antispam::kVirusScanFailed);
      EXPECT_FALSE(antispam::MatchAntivirusResult(&ctx, antispam::kVirusClean));
      // Wanted 0 asks whether the message was scanned. That fails too, as bit 1 is missing, so a
      // filter on scanned mail passes this one by.
      EXPECT_FALSE(antispam::MatchAntivirusResult(&ctx, 0));
      EXPECT_TRUE(antispam::MatchAntivirusResult(&ctx, antispam::kVirusScanFailed));
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("Antivirus - Scan failed for 'clam.exe': "), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_NE(log.find("Message not scanned whole"), std::string::npos) << log;
    EXPECT_TRUE(MailboxFiles("admin").empty());
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// Infected attachments of the same name, in one message or in two, are
// each kept in the copies folder; so are two messages of the same file name.
TEST_F(HostileMail, CopiesOfSameNamedFilesAreAllKept) {
  store::SetConfigInt(51, 1);
  store::SetConfigInt(217, 1);
  store::SetConfigText(125, dir.winPath() + "parts\\");
  // Two files of one name in the first message and one in the second make three copies, of which
  // overwriting by name would leave a single one.
  for (const auto& files : {std::vector<Part>{{"clam.exe", clamExe}, {"clam.exe", clamExe}},
                            std::vector<Part>{{"clam.exe", clamExe}}}) {
    TSMTPConnection c = Context(MessageWith(files), "<alice@one.test>");
    EXPECT_TRUE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  }
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir.file("parts"))) {
    // Only the contents are compared, so the test leaves open how the later copies are named.
    EXPECT_EQ(ReadFile(e.path()), clamExe) << e.path();
    ++kept;
  }
  EXPECT_EQ(kept, 3u);

  store::SetConfigInt(217, 0);
  store::SetConfigText(125, dir.winPath() + "messages\\");
  std::vector<std::string> sent;
  for (int i = 0; i < 2; ++i) {
    // The text parts differ, so a copy that overwrote the other, or was made twice, shows in the
    // comparison of contents.
    TSMTPConnection c = Context(MessageWith({{"clam.exe", clamExe}, {"", "copy " + std::to_string(i)}}),
                                "<alice@one.test>");
    // Read before the check, so the copies are compared with the message as it arrived.
    sent.push_back(ReadFile(dir.file("spool/msg.tmp")));
    EXPECT_TRUE(antispam::CheckMessageForViruses(&c, c.MessageFile, 0, 0));
  }
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(dir.file("messages"))) copies.push_back(ReadFile(e.path()));
  // Both lists are sorted because directory order is unspecified and the copies cannot carry the
  // same file name.
  std::sort(copies.begin(), copies.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(copies, sent);
}

// The result bit of a failed scan beside the others.
TEST(VirusResult, FailedScanBit) {
  struct Case {
    uint8_t result;
    uint8_t wanted;
    bool match;
  };
  // Bit 16 can be asked for without bit 1, unlike the others: result 16 matches wanted 16 but not
  // wanted 0. In 1 + 2 + 16 = 19 a find stands beside a failed scan, and neither hides the other.
  const std::vector<Case> cases = {
      {16, 16, true},  {16, 0, false}, {16, 8, false},     {16, 6, false},
      {1 | 8, 16, false}, {1 | 2 | 16, 2, true}, {1 | 2 | 16, 16, true}, {1 | 2 | 16, 0, true},
  };
  for (const Case& c : cases) {
    TSMTPConnection ctx;
    ctx.VirusResult = c.result;
    EXPECT_EQ(antispam::MatchAntivirusResult(&ctx, c.wanted), c.match)
        << int(c.result) << " " << int(c.wanted);
  }
}

// A part named in RFC 2231 form is matched by its name and renamed as a
// plain one (every section of the old name gone).
TEST_F(HostileMail, RenamingAPartNamedInRfc2231Form) {
  // The two headers carry the same name, once in a single parameter and once split into numbered
  // sections, so both must lead to the same renamed part.
  for (const std::string& disposition :
       {std::string("Content-Disposition: attachment; filename*=utf-8''pay%20slip.exe\r\n"),
        std::string("Content-Disposition: attachment;\r\n filename*0*=utf-8''pay%20;\r\n"
                    " filename*1*=slip.exe\r\n")}) {
    SCOPED_TRACE(disposition);
    const std::string file = Spool(MessageOfParts(
        {"Content-Type: application/octet-stream\r\n" + disposition +
             "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n",
         "Content-Type: text/plain; name=\"keep.bin\"\r\n\r\nkeep\r\n"}));
    antispam::TAttachmentList list;
    // The list holds the decoded name with a space, while the header has %20, so the match works
    // only if the header is decoded first.
    antispam::AddScanAttachment(list, file, "pay slip.exe", false, -1, file);
    list[0].Status = antispam::kAttachmentRemove;
    EXPECT_TRUE(antispam::RemoveInfectedAttachments(list, true, false, "old-*"));
    int status = 0;
    const std::string out = PythonReads({dir.file("spool/msg.tmp")}, status);
    EXPECT_EQ(status, 0) << out;
    // The star takes the decoded name. Python reads it as one name, and the second part keeps its
    // own.
    EXPECT_NE(out.find("names=old-pay slip.exe|keep.bin\t"), std::string::npos) << out;
    // In both forms the old parameter ends its line with slip.exe, so finding that again would
    // mean that a section of the old name was left beside the new one.
    EXPECT_EQ(ReadFile(dir.file("spool/msg.tmp")).find("slip.exe\r\n"), std::string::npos);
  }
}

}  // namespace
