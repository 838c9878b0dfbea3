// Downloaded mail end to end: the POP3 and IMAP download clients fetch a
// mailbox from Debian's dovecot (started here on loopback) and delivery
// runs the whole pipeline on each message: clamscan as the command-line
// virus scanner (signatures made from clamav-testfiles), the anti-spam
// check with Debian's spamassassin rules (GTUBE), a message rule that
// refuses a sender, and the duplicate check of one run. The UIDL file
// keeps the next run from fetching again; a failed delivery leaves the
// message on the server and is retried.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "antispam/spamaction.h"
#include "antispam/spamcheck.h"
#include "antispam/spamsettings.h"
#include "antispam/tests/sa_corpus.h"
#include "antispam/viruscheck.h"
#include "core/codecs.h"
#include "core/templates.h"
#include "delivery/downloaded.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/tests/fixture.h"
#include "delivery/textscan.h"
#include "store/clientthread.h"
#include "store/config.h"
#include "store/imapclient.h"
#include "store/logwriter.h"
#include "store/pop3client.h"
#include "store/remote.h"
#include "store/setting_numbers.h"
#include "testsupport/dovecot.h"
#include "testsupport/shell.h"

namespace {

namespace fs = std::filesystem;
using antispam::SpamSettings;

// Fetches mail over POP3 or IMAP from one shared dovecot and checks where each message ends up.
// SetUp installs the delivery, virus and spam hooks and gives the test a mailbox user of its own;
// the test then puts messages on the server, builds a session from Params and lets RunSession wait
// for the client threads to end. Only after that do Mailbox, Holding and LeftInTemp read the
// folders, so the checks see finished work.
const char kTestFiles[] = "/usr/share/clamav-testfiles/";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The text part carries the words the test searches for. The attachment decodes to the unchanged
// bytes of exe, as the signature is a hash of the whole file.
std::string VirusMessage(const std::string& exe) {
  std::string m =
      "From: v@far.test\nTo: ann@one.test\nSubject: invoice\nMessage-Id: <virus@far.test>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\n"
      "Content-Type: text/plain\n\nsee the file\n--XYZ\n"
      "Content-Type: application/octet-stream; name=\"clam.exe\"\n"
      "Content-Disposition: attachment; filename=\"clam.exe\"\n"
      "Content-Transfer-Encoding: base64\n\n";
  const std::string b64 = core::Base64Encode(exe);
  // Base64 lines in a mail hold at most 76 characters. substr shortens the last piece by itself:
  // 100 characters give one line of 76 and one of 24.
  for (size_t i = 0; i < b64.size(); i += 76) m += b64.substr(i, 76) + "\n";
  m += "--XYZ--\n";
  return m;
}

class DownloadedEndToEnd : public ::testing::TestWithParam<bool>,
                           public deliverytest::DeliveryFixture {
 protected:
  // Runs once before the first test of the suite, so the POP3 and IMAP tests share this server.
  static void SetUpTestSuite() {
    peerDir_ = new testsupport::TempDir;
    dovecot_ = new testsupport::Dovecot;
    const std::string err = dovecot_->Start(peerDir_->path());
    ASSERT_EQ(err, "") << "dovecot could not start";
  }
  // The server goes first because it was started on the folder that peerDir_ owns.
  static void TearDownTestSuite() {
    delete dovecot_;
    delete peerDir_;
    dovecot_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(dovecot_, nullptr);
    // A failed ASSERT inside a helper only leaves that helper; this wrapper makes SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    store::SetConfigInt(12, 20);  // client time-out, seconds
    fs::create_directories(dir.file("logs"));
    store::UpdateLogSettings([&](auto& s) { s.logsFolder = dir.winPath() + "logs\\"; });
    ASSERT_NO_FATAL_FAILURE(AddUser("one.test", "ann", deliverytest::Layout::kPop3));
    delivery::WireDownloadedDelivery();
    // Takes the place of the outgoing queue: notes each call and answers with handOffWorks, so a
    // test can make delivery fail at will. It captures this, so it must not be called once the
    // fixture is gone.
    delivery::Hooks().handOffRemote = [this](delivery::TSMTPConnection&, const std::string& l) {
      handedOff.push_back(l);
      return handOffWorks;
    };
    core::TemplateHooks().writeGeneratedHeaders =
        [](platform::File& out, std::string_view from, std::string_view to, bool noMessageId,
           bool noSubject, core::SessionSocket* socket, std::string_view subject) {
          return delivery::WriteGeneratedHeaders(out, from, to, noMessageId, noSubject, socket,
                                                 subject);
        };

    // The virus check: clamscan with signatures of the package's test file.
    antispam::WireAntivirusHooks();
    store::SetConfigInt(15, 0);
    store::SetConfigInt(159, 0);
    for (int n : {309, 310, 311, 312}) store::SetConfigInt(n, 0);
    int status = 0;
    testsupport::RunShell("sigtool --md5 " + std::string(kTestFiles) + "clam.exe > " +
                              dir.file("sigs.hdb"),
                          status);
    ASSERT_EQ(status, 0) << "sigtool could not make the signature database";
    // With -d clamscan loads this database instead of the installed ones, so the result doesn't
    // depend on them. It exits with 1 when it finds a virus.
    antispam::SetCommandLineScanners(
        {{"/usr/bin/clamscan", "--no-summary -d " + dir.file("sigs.hdb") + " %s", "1", false, 0}});
    clamExe = ReadFile(std::string(kTestFiles) + "clam.exe");
    ASSERT_FALSE(clamExe.empty());

    // The anti-spam check with the rule engine and the spam folder.
    fs::create_directories(dir.file("spam"));
    antispam::SetSpamFolder(dir.winPath() + "spam\\");
    ASSERT_TRUE(antispam::corpus::CopyNumberedRuleFiles(dir.file("spam/rules")))
        << "Debian's spamassassin rules are missing";
    antispam::UpdateSpamSettings([](SpamSettings& s) {
      s = SpamSettings();
      s.SpamBayesian = false;
      s.AutoIndexing = false;
      s.UseSpamFolder = true;
    });
    antispam::SetSpamEngineSwitch(true);
    antispam::GetSpamCheckHooks().resolver = [] { return std::unique_ptr<core::TResolver>(); };
    delivery::Hooks().checkMessageSpam =
        [](delivery::TSMTPConnection& c, std::unique_ptr<delivery::TContentFilterRecord>& r) {
          antispam::CheckMessageSpam(c, r);
        };
    delivery::Hooks().processSpamResult = [](delivery::TSMTPConnection& c, bool& h, bool& held) {
      return antispam::ProcessSpamResult(c, h, held);
    };
    delivery::Hooks().spamSettings = [] {
      delivery::SpamFolderSettings s;
      s.useSpamFolder = true;
      return s;
    };

    store::SetConfigInt(61, 1);                                      // anti-virus on
    store::SetConfigInt(253, 1);                                     // anti-spam on
    store::SetConfigInt(store::setting::kRulesDeliveryOption, 1);    // message rules on
    dir.write("config/filter.dat", "0:refused.test\r\n");
    // serial_ is static and grows over the whole suite, so no two tests share a mailbox or a UIDL
    // file: a first test over POP3 gets pop1, an IMAP test after it imap2.
    user = std::string(GetParam() ? "imap" : "pop") + std::to_string(++serial_);
    dovecot_->AddUser(user, "pw");
  }
  void TearDown() override {
    // The threads come first: a client still running could use the hooks and folders that the next
    // steps take away.
    store::StopClientThreads();
    antispam::SetCommandLineScanners({});
    antispam::SetSpamEngineSwitch(false);
    TearDownInstallation();
  }

  // Port, kUseIMAP and the thread class in RunSession all follow GetParam and have to agree.
  // kKeepMessages isn't set here; a test that wants the mail to stay on the server adds it.
  store::ClientThreadParams Params() {
    store::ClientThreadParams p;
    p.ip = "127.0.0.1";
    p.port = GetParam() ? dovecot_->imapPort() : dovecot_->pop3Port();
    p.remote.SetText(store::raoff::kName, 63, "remote " + user);
    p.remote.SetText(store::raoff::kLogin, 127, user);
    p.remote.SetText(store::raoff::kPassword, 127, "pw");
    p.remote.SetU8(store::raoff::kUseIMAP, GetParam() ? 1 : 0);
    p.remote.SetU8(924, 1);   // recipients from the message
    p.remote.SetU8(1273, 1);  // one copy of a Message-Id per run
    p.tlsMode = 2;
    p.runMode = 0;
    return p;
  }
  // Moves its own copy of the parameters into the thread, so a test can pass the same p again. On
  // a time-out the ASSERT only leaves this function; the test goes on.
  void RunSession(store::ClientThreadParams p) {
    if (GetParam()) store::TIMAPClientThread::Create(std::move(p));
    else store::TPOP3ClientThread::Create(std::move(p));
    ASSERT_TRUE(store::WaitForClientThreads(120000));
  }
  // Every file below ann's mailbox (relative name, contents).
  std::vector<std::pair<std::string, std::string>> Mailbox() {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path root = dir.file("mail/one.test/ann");
    // Before the first delivery the folder may not exist; that counts as an empty mailbox, where
    // the iterator would throw.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().extension() == ".tmp")
        out.push_back({fs::relative(e.path(), root).string(), ReadFile(e.path().string())});
    // Directory order is unspecified; sorting lets two snapshots be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t Holding(const std::string& text) {
    size_t n = 0;
    for (const auto& [name, bytes] : Mailbox()) n += bytes.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> LeftInTemp() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("temp")))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  static testsupport::TempDir* peerDir_;
  static testsupport::Dovecot* dovecot_;
  static int serial_;
  std::string user, clamExe;
  bool handOffWorks = true;
};
testsupport::TempDir* DownloadedEndToEnd::peerDir_ = nullptr;
testsupport::Dovecot* DownloadedEndToEnd::dovecot_ = nullptr;
int DownloadedEndToEnd::serial_ = 0;

// Five messages go in and two files come out: the first clean one and the GTUBE one. The virus,
// the refused sender and the repeated Message-Id account for the other three.
TEST_P(DownloadedEndToEnd, EachMessageLandsWhereTheSettingsSayAndIsFetchedOnce) {
  const std::string clean =
      "From: Fay <fay@far.test>\nTo: Ann <ann@one.test>\nSubject: lunch\n"
      "Message-Id: <clean-1@far.test>\n\nclean body about lunch\n";
  dovecot_->Put(user, "", clean);
  dovecot_->Put(user, "",
                "From: s@far.test\nTo: ann@one.test\nSubject: offer\nMessage-Id: <gtube@far.test>\n\n"
                "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n");
  dovecot_->Put(user, "", VirusMessage(clamExe));
  dovecot_->Put(user, "",
                "From: x@refused.test\nTo: ann@one.test\nSubject: refused by rule\n"
                "Message-Id: <refused@refused.test>\n\nrule body\n");
  dovecot_->Put(user, "", clean);  // the same Message-Id again

  store::ClientThreadParams p = Params();
  // With the messages kept on the server, only the UIDL file can stop the second run from fetching
  // them again.
  p.remote.SetU8(store::raoff::kKeepMessages, 1);
  p.remote.SetText(store::raoff::kWorkFile, 255, "uidl\\" + user + ".uidl");
  RunSession(p);

  const auto box = Mailbox();
  EXPECT_EQ(Holding("clean body about lunch"), 1u);
  EXPECT_EQ(Holding("GTUBE"), 1u);
  for (const auto& [name, bytes] : box) {
    if (bytes.find("GTUBE") != std::string::npos) {
      // rfind with start 0 can match only at the beginning, so this tests for the prefix ~spam/.
      EXPECT_EQ(name.rfind("~spam/", 0), 0u) << name;
    }
    if (bytes.find("clean body") != std::string::npos) {
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
  }
  EXPECT_EQ(Holding("see the file"), 0u) << "the infected message was delivered";
  EXPECT_EQ(Holding("rule body"), 0u) << "the refused message was delivered";
  EXPECT_EQ(box.size(), 2u);
  EXPECT_TRUE(handedOff.empty()) << "no report goes to an outside sender";
  EXPECT_TRUE(LeftInTemp().empty());

  // Every message handled is recorded; the next run fetches nothing.
  const std::string uidl = dir.read("config/uidl/" + user + ".uidl");
  // Five lines, one for each message on the server: those refused or dropped as duplicates count
  // as handled too, or they would be fetched again on the next run.
  EXPECT_EQ(std::count(uidl.begin(), uidl.end(), '\n'), 5) << uidl;
  EXPECT_EQ(dovecot_->Messages(user, "").size(), 5u);
  RunSession(p);
  EXPECT_EQ(Mailbox(), box);
  EXPECT_EQ(dir.read("config/uidl/" + user + ".uidl"), uidl);
}

// The first run fails at the hand-off, the second succeeds and empties the server, the third finds
// nothing to fetch.
TEST_P(DownloadedEndToEnd, AFailedDeliveryStaysOnTheServerAndIsRetried) {
  // Each message needs its own Message-Id, since Params asks for one copy of an id per run; with
  // equal ids fewer than three would reach the hand-off.
  for (int i = 0; i < 3; ++i)
    dovecot_->Put(user, "",
                  "From: f@far.test\nTo: out@far.test\nSubject: m" + std::to_string(i) +
                      "\nMessage-Id: <m" + std::to_string(i) + "@far.test>\n\nforwarded body\n");
  store::ClientThreadParams p = Params();
  // The remote recipients only, handed on to the outgoing queue.
  p.remote.SetU8(924, 0);
  p.remote.SetText(store::raoff::kRecipients, 191, "out@far.test");
  store::SetConfigInt(store::setting::kRulesDeliveryOption, 0);

  handOffWorks = false;
  RunSession(p);
  EXPECT_EQ(handedOff.size(), 3u);
  EXPECT_EQ(dovecot_->Messages(user, "").size(), 3u) << "a failed delivery deleted the message";
  EXPECT_TRUE(LeftInTemp().empty());

  handOffWorks = true;
  // handedOff still holds the three failed tries; without clearing it the next count would be 6.
  handedOff.clear();
  RunSession(p);
  EXPECT_EQ(handedOff.size(), 3u);
  EXPECT_EQ(dovecot_->Messages(user, "").size(), 0u);
  RunSession(p);
  EXPECT_EQ(handedOff.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DownloadedEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IMAP" : "POP3"; });

}  // namespace
