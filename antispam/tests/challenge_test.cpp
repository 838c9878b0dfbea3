// Challenge-response through the delivery fixture's installation, in file
// and database storage, with the Challenge table checked through Debian's
// sqlite3 program and the challenge messages parsed by Python's email.
#include "antispam/challenge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include "antispam/spamsettings.h"
#include "core/codecs.h"
#include "core/servicecmd.h"
#include "core/services.h"
#include "core/strings.h"
#include "core/state.h"
#include "db/dbapi.h"
#include "delivery/spamscope.h"
#include "delivery/tests/fixture.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/dblayer.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Layout;
using testsupport::Storage;

// The message in wire form: the dot line is still stuffed and the closing "." line is part of the
// bytes, so held and delivered copies can be compared byte for byte.
const std::string kMessage =
    "From: a@remote.test\r\nSubject: Hello there\r\nDate: Thu, 17 Dec 2026 10:00:00 -0000\r\n"
    "\r\nline one\r\n..dot line\r\n.\r\n";

// Runs a shell command; its standard output (and exit status in *status).
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // When popen fails *status is left untouched, so callers start it at -1 and a failed start
  // counts as an error.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status and not the bare exit code; 0 still means a normal exit with code
  // 0.
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Precondition: s holds no single quote of its own, since nothing is escaped.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Each test runs once per storage kind, on an installation with the local accounts joe and ann, a
// fixed clock and challenges switched on. A test passes a context from Incoming to Hold and then
// looks in three places: the folders under spam/challenge, the rows of the Challenge table, and
// the messages captured in sent.
class ChallengeTest : public ::testing::TestWithParam<Storage>,
                      public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    const bool database = testsupport::InDatabase(GetParam());
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(database));
    if (!database) {
      // File storage: the layer is bound for challenge-response alone.
      ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
      ASSERT_TRUE(store::LoadDatabaseLibrary());
    }
    // Database storage keeps the challenge rows in the accounts database.
    dbFile = dir.file(database ? "accounts.db" : "challenge.db");
    // In file storage this names the same file as dbFile, but as the Windows path the code under
    // test works with; dbFile is the host path that sqlite3 gets.
    const std::string connection = database
                                       ? store::ConfigText(store::setting::kAccountsDatabaseConnection)
                                       : dir.winPath() + "challenge.db";
    antispam::SetSpamChallengeConnection(connection);
    const db::ShortText conn(connection);
    // The table must exist before the first hold, which writes its record there.
    // FailedHoldLetsTheMessageGoOn drops it again to show what happens without it.
    ASSERT_EQ(store::DbEntries().DBChallengeCreateTables(conn.data()), 1);
    fs::create_directories(dir.file("spam"));
    antispam::SetSpamFolder(dir.winPath() + "spam\\");
    antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
      s.SpamChallenge = true;
      s.SpamChallengeURL = "";
      s.SpamChallengeGroupWare = false;
    });
    // The port is part of the default link in the challenge, which two tests compare in full.
    store::SetConfigInt(store::setting::kWebInterfacePort, 32000);
    AddUser("one.test", "joe", Layout::kPop3);
    AddUser("one.test", "ann", Layout::kPop3);
    // The clock is pinned because the default challenge quotes the current short date and its test
    // compares every byte.
    platform::SetFixedUnixTime(1797501600);  // 2026-12-17 10:00:00 UTC
    // Takes the place of remote delivery: it notes the recipient list and the file's bytes, then
    // answers with handOffAnswer. The bytes are read during the call, so the tests do not depend
    // on the file outliving it.
    delivery::Hooks().handOffRemote = [this](delivery::TSMTPConnection& c,
                                             const std::string& list) {
      handedOff.push_back(list);
      std::string bytes;
      EXPECT_TRUE(platform::TryReadWholeFile(c.MessageFile, bytes));
      sent.push_back(bytes);
      return handOffAnswer.load();
    };
  }
  void TearDown() override { TearDownInstallation(); }

  // A held message's context, as the SMTP session hands it on.
  delivery::TSMTPConnection Incoming(const std::string& recipients,
                                     const std::string& sender = "<x@remote.test>",
                                     const std::string& bytes = kMessage) {
    // The counter gives each message its own spool file, so one test can have several in play.
    const std::string file = Spool(bytes, "in" + std::to_string(++spooled) + ".tmp");
    delivery::TSMTPConnection c;
    c.MessageFile = file;
    c.MessageSize = static_cast<int32_t>(bytes.size());
    c.Sender = sender;
    delivery::SetContextRecipients(c, recipients);
    return c;
  }
  // HoldForChallenge's answer, with handled and refuse as "h"/"r" marks.
  std::string Hold(delivery::TSMTPConnection& c, bool isSpam = false) {
    bool handled = false, refuse = false;
    // The result is true when the message goes on and false when it was held. The marks are added
    // in a fixed order, so "go r" is a message passed on with the refuse mark.
    const bool go = antispam::HoldForChallenge(c, handled, refuse, isSpam);
    return std::string(go ? "go" : "held") + (handled ? " h" : "") + (refuse ? " r" : "");
  }

  // Rows "sender|recipient|folder|state" through the sqlite3 program.
  std::vector<std::string> Rows() {
    int status = -1;
    // A separate program shows what really reached the file and not what the layer reports; the
    // ORDER BY makes the rows comparable as a vector.
    const std::string out =
        Shell("sqlite3 " + Quoted(dbFile) +
                  " \"SELECT Sender || '|' || Recipient || '|' || Folder || '|' || State FROM "
                  "Challenge ORDER BY Sender, Recipient\"",
              &status);
    EXPECT_EQ(status, 0) << "sqlite3 could not read " << dbFile;
    std::vector<std::string> rows;
    for (auto line : core::SplitLines(out)) rows.emplace_back(line);
    return rows;
  }
  std::vector<std::string> Folders() {
    std::vector<std::string> out;
    // The challenge folder may not exist before the first hold, and directory_iterator throws on a
    // missing path.
    if (!fs::is_directory(dir.file("spam/challenge"))) return out;
    for (const auto& e : fs::directory_iterator(dir.file("spam/challenge")))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before tests compare or index them.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Files of a challenge folder by extension.
  std::vector<std::string> Files(const std::string& folder, const std::string& ext) {
    std::vector<std::string> out;
    // Unlike Folders, this needs the folder to exist, as the iterator throws otherwise. The
    // extension is compared with its dot, as in ".tmp".
    for (const auto& e : fs::directory_iterator(dir.file("spam/challenge/" + folder)))
      if (e.path().extension() == ext) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Record(const std::string& folder, size_t offset) {
    const std::string bytes = dir.read("spam/challenge/" + folder + "/challenge.dat");
    if (bytes.size() != 1024) return "<size " + std::to_string(bytes.size()) + ">";
    // Without the cast, lengths of 128 and more would turn negative where char is signed.
    return bytes.substr(offset + 1, static_cast<unsigned char>(bytes[offset]));
  }

  // Python's email parse of a message file: headers in order, then the body.
  std::string PythonParse(const std::string& bytes) {
    dir.write("parse.eml", bytes);
    // The parser's own list of defects is printed as well, so a test can ask for "D []", a message
    // parsed without complaint. A header smuggled in through a value would show up as an H line of
    // its own.
    const std::string script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
        "for k, v in m.items(): print('H', k, '=', repr(v))\n"
        "print('D', [type(d).__name__ for d in m.defects])\n"
        "print('B', repr(m.get_payload()))\n";
    dir.write("parse.py", script);
    int status = -1;
    const std::string out =
        Shell("/usr/bin/python3 " + Quoted(dir.file("parse.py")) + " " + Quoted(dir.file("parse.eml")),
              &status);
    EXPECT_EQ(status, 0);
    return out;
  }

  // Host path of the file with the Challenge table, for sqlite3.
  std::string dbFile;
  // Bytes of each message handed to remote delivery, in step with handedOff.
  std::vector<std::string> sent;
  // The hook's answer; false makes the hand-off of remote recipients fail.
  std::atomic<bool> handOffAnswer{true};
  int spooled = 0;
};

// Runs each TEST_P of this suite once with file and once with database storage; the plain TESTs at
// the end are not affected.
INSTANTIATE_TEST_SUITE_P(Storage, ChallengeTest,
                         ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

// The whole path: held, challenged, authorised with the typed code, delivered.
TEST_P(ChallengeTest, HoldChallengeAuthoriseDeliver) {
  // The capital J is deliberate input: the row and challenge.dat hold the address in lower case
  // without brackets, while the pair's .dat keeps the list as it came.
  auto c = Incoming("<Joe@one.test>");
  EXPECT_EQ(Hold(c), "held");
  // SpamAction 4 marks a held message; other tests check that messages going on do not carry it.
  EXPECT_EQ(c.SpamAction, 4);
  const auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0];
  EXPECT_TRUE(antispam::IsChallengeFolderName(folder)) << folder;
  // State 2 is the pending state. After the authorisation below the same row reads 1.
  EXPECT_EQ(Rows(), std::vector<std::string>{"x@remote.test|joe@one.test|" + folder + "|2"});

  // challenge.dat and one held pair.
  EXPECT_EQ(Record(folder, 0), "x@remote.test");
  EXPECT_EQ(Record(folder, 256), "joe@one.test");
  const std::string code = Record(folder, 512);
  // The alphabet leaves out I, O, 0 and 1, and the code is two groups of four with a space
  // between.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4} [A-HJ-NP-Z2-9]{4}"))) << code;
  EXPECT_EQ(Record(folder, 768), "");  // no session
  const auto dats = Files(folder, ".dat");
  // The pair's name is not known beforehand, so dats[0] is compared with itself. What this checks
  // is that there are exactly two files and that challenge.dat sorts last.
  ASSERT_EQ(dats, (std::vector<std::string>{dats[0], "challenge.dat"}));
  // Cutting the four characters of ".dat" leaves the base name that the message copy shares with
  // its .tmp extension.
  const std::string pair = dats[0].substr(0, dats[0].size() - 4);
  EXPECT_EQ(dir.read("spam/challenge/" + folder + "/" + pair + ".tmp"), kMessage);
  EXPECT_EQ(dir.read("spam/challenge/" + folder + "/" + dats[0]),
            "x@remote.test\r\n<Joe@one.test>;\r\n1\r\n");
  // While the message is held, nothing may have reached joe's mailbox.
  EXPECT_TRUE(Stored("one.test/joe", ".tmp").empty());

  // The challenge went to the sender, naming the folder.
  ASSERT_EQ(handedOff, std::vector<std::string>{"<x@remote.test>;"});
  const std::string url = "http://mx.one.test:32000/challenge/?folder=" + folder;
  const std::string parsed = PythonParse(sent[0]);
  EXPECT_NE(parsed.find("H Subject = '[Challenge Response] Confirm your email by visiting " + url +
                        "'"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("H To = '<x@remote.test>'"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("H From = 'Challenge Response <challenge-response@localhost>'"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("D []"), std::string::npos) << parsed;

  // A wrong code changes nothing; the typed form is free in case and "-".
  EXPECT_FALSE(antispam::AuthorizeChallenge(folder, "ABCD EFGH", false));
  // The code tried just above cannot match by chance, since generated codes have exactly two
  // digits and it has none.
  EXPECT_FALSE(antispam::AuthorizeChallenge(folder, "", false));
  EXPECT_EQ(Folders().size(), 1u);
  // A code such as "AB3D EF7H" is typed here as "ab3d-ef7h"; index 4 is the gap between the
  // groups.
  std::string typed = platform::AnsiLowerCase(code);
  typed[4] = '-';
  EXPECT_TRUE(antispam::AuthorizeChallenge(folder, typed, false));
  EXPECT_EQ(Stored("one.test/joe", ".tmp"), std::vector<std::string>{kMessage});
  EXPECT_TRUE(Folders().empty());
  // The row outlives the folder. Its change from 2 to 1 is what lets the sender's next message
  // through.
  EXPECT_EQ(Rows(), std::vector<std::string>{"x@remote.test|joe@one.test|" + folder + "|1"});

  // The sender is now authorised for joe: the next message goes on.
  auto next = Incoming("<joe@one.test>");
  // Set beforehand to show that a known, authorised sender clears the spam rating.
  next.IsSpam = true;
  EXPECT_EQ(Hold(next), "go");
  EXPECT_FALSE(next.IsSpam);
  EXPECT_TRUE(Folders().empty());
  // Still the one challenge from the first hold; an authorised sender gets no second.
  EXPECT_EQ(handedOff.size(), 1u);
}

// Pins the built-in challenge text, so a change of wording, spacing or line ending in it fails
// here. The expected body is assembled around the values that vary: sender, recipient list,
// subject, clock date, domain and link.
TEST_P(ChallengeTest, TheDefaultChallengeIsTheKnownTextByteForByte) {
  auto c = Incoming("<joe@one.test>");
  ASSERT_EQ(Hold(c), "held");
  ASSERT_EQ(sent.size(), 1u);
  const std::string folder = Folders().at(0);
  const std::string url = "http://mx.one.test:32000/challenge/?folder=" + folder;
  // 53 is also the length of the notice that the two rules enclose.
  const std::string eq(53, '=');
  const std::string body =
      "Your message\r\n"
      "\r\n"
      "From: <x@remote.test>\r\n"
      "To: <joe@one.test>;\r\n"  // the message's recipient list
      "Subject: Hello there\r\n"
      "Date: 12/17/2026\r\n"  // the short date of the clock
      "\r\n"
      "has been just received by one.test mailserver.\r\n"
      "\r\n"
      "To prove that your message was sent by a human and not a computer, please\r\n"
      "visit the URL below and type in the alphanumeric text you will see in the\r\n"
      "image. You will be asked to do this only once for this recipient.\r\n"
      "\r\n" +
      url + "\r\n" +
      "\r\n"
      "Your message will be automatically deleted in a few days if you do not\r\n"
      "confirm this request.\r\n"
      "\r\n" +
      eq + "\r\nDO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n" + eq + "\r\n";
  const std::string& m = sent[0];
  // The first empty line ends the headers; the + 4 below skips its two CRLF pairs.
  const size_t start = m.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // The body already ends in CRLF, so the added one leaves an empty line before the closing dot.
  EXPECT_EQ(m.substr(start + 4), body + "\r\n.\r\n");
  // The header block is the generated one: no HTML lines for a plain body.
  EXPECT_EQ(m.find("Content-Type"), std::string::npos);
}

// An administrator's challenge.txt: subject line, HTML body; values from
// the held message are folded in headers and dot lines are stuffed.
TEST_P(ChallengeTest, OwnTextIsExpandedFoldedAndStuffed) {
  // The first line of the file becomes the subject and the rest the body. %%...%% marks take
  // values from the held message and %s takes the link, in both parts. The blanks and the empty
  // line after </html> are cut from the body.
  dir.write("spam/challenge.txt",
            "Confirm: %%subject%% %s\r\n"
            "  <html><body>\r\n.hidden %%sender%%\r\n<a href=\"%s\">go</a></body></html>  \r\n\r\n");
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
    s.SpamChallengeURL = "https://confirm.one.test/cr";
    // The recipient list is inserted as it stands, with brackets and semicolon, as the From check
    // below expects.
    s.SpamChallengeMailFrom = "CR for %%recipient%% <cr@one.test>";
  });
  // The encoded subject decodes to "one", a CRLF and then text that looks like a Bcc header.
  // Copied unchanged into the challenge it would add a recipient header, so the line after the
  // break has to begin with a space, which keeps it part of the subject.
  const std::string held =
      "From: a@remote.test\r\nSubject: =?us-ascii?Q?one=0D=0ABcc:_victim@else.test?=\r\n\r\n"
      "body\r\n.\r\n";
  auto c = Incoming("<joe@one.test>", "<x@remote.test>", held);
  ASSERT_EQ(Hold(c), "held");
  ASSERT_EQ(sent.size(), 1u);
  const std::string folder = Folders().at(0);
  // The configured address has no final slash; one is added before the query.
  const std::string url = "https://confirm.one.test/cr/?folder=" + folder;
  const std::string parsed = PythonParse(sent[0]);
  EXPECT_EQ(parsed.find("H Bcc"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("H Content-Type = 'text/html'"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("H MIME-Version = '1.0'"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("H From = 'CR for <joe@one.test>; <cr@one.test>'"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("D []"), std::string::npos) << parsed;
  // A body line that begins with a dot gets a second one, because the receiving side of SMTP
  // removes one.
  EXPECT_NE(sent[0].find("\r\n..hidden <x@remote.test>\r\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("<a href=\"" + url + "\">go</a></body></html>\r\n\r\n.\r\n"),
            std::string::npos)
      << sent[0];
  const size_t subject = sent[0].find("Subject: Confirm: one\r\n Bcc: victim@else.test");
  ASSERT_NE(subject, std::string::npos) << sent[0];
  // In the body the link is followed by a quote mark, so the link with CRLF after it points to the
  // end of the subject, where %s was replaced too.
  EXPECT_NE(sent[0].find(url + "\r\n", subject), std::string::npos);
}

// A further message from a sender still pending joins the first in its folder.
// SpamChallengeSendOnce decides only whether another challenge goes out: one in all when on, two
// when off.
TEST_P(ChallengeTest, PendingSenderIsHeldAgainIntoTheSameFolder) {
  for (bool sendOnce : {true, false}) {
    SCOPED_TRACE(sendOnce);
    antispam::UpdateSpamSettings([&](antispam::SpamSettings& s) { s.SpamChallengeSendOnce = sendOnce; });
    // A sender of its own for each round, so that the second round does not start with the first
    // one's pending row.
    const std::string sender = sendOnce ? "<once@remote.test>" : "<twice@remote.test>";
    sent.clear();
    auto first = Incoming("<ann@one.test>", sender);
    ASSERT_EQ(Hold(first), "held");
    auto second = Incoming("<ann@one.test>", sender);
    ASSERT_EQ(Hold(second), "held");
    EXPECT_EQ(sent.size(), sendOnce ? 1u : 2u);
  }
  // Two sender and recipient pairs make two folders, each with both of its messages.
  const auto folders = Folders();
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& f : folders) EXPECT_EQ(Files(f, ".tmp").size(), 2u);
}

// Known states, one recipient at a time and for the message as a whole.
TEST_P(ChallengeTest, KnownSenderStatesDecide) {
  // The answer is in Hold's form; isSpam and flag are what the context must carry afterwards.
  struct Case {
    std::string state;
    bool separate;
    std::string answer;
    bool isSpam;
    uint8_t flag;  // of the first recipient
  };
  // For the message as a whole, state 1 passes it as not spam, while 0, 3 and 4 set IsSpam, with a
  // refuse mark added for 3 and a handled mark for 4. With separate users the result goes into the
  // recipient's flag and IsSpam stays false.
  const std::vector<Case> cases = {
      {"0", false, "go", true, 0},         {"1", false, "go", false, 0},
      {"3", false, "go r", true, 0},       {"4", false, "go h", true, 0},
      {"0", true, "go", false, delivery::kFlagSpam},
      {"1", true, "go", false, delivery::kFlagGenuine},
      {"4", true, "go", false, delivery::kFlagHandled},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state + (k.separate ? " separate" : ""));
    antispam::UpdateSpamSettings([&](antispam::SpamSettings& s) { s.SpamChallengeSeparateUsers = k.separate; });
    // A new sender per case keeps the row of an earlier case from deciding a later one.
    const std::string sender = "s" + std::to_string(++n) + "@remote.test";
    ASSERT_TRUE(antispam::AddChallengeSender("joe@one.test", sender, k.state));
    auto c = Incoming("<joe@one.test>", "<" + sender + ">");
    EXPECT_EQ(Hold(c), k.answer);
    EXPECT_EQ(c.IsSpam, k.isSpam);
    EXPECT_EQ(delivery::GetMessageFlag(c, 0), k.flag);
    EXPECT_NE(c.SpamAction, 4);
  }
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(sent.empty());

  // Separate users: each recipient by its own state; the new one is held
  // alone (flag 1) and the message goes on for the rest.
  ASSERT_TRUE(antispam::AddChallengeSender("joe@one.test", "mix@remote.test", "1"));
  // This part needs separate users, still switched on by the last case of the table.
  auto c = Incoming("<joe@one.test>;<ann@one.test>", "<mix@remote.test>");
  EXPECT_EQ(Hold(c), "go");
  EXPECT_EQ(delivery::GetMessageFlag(c, 0), delivery::kFlagGenuine);
  EXPECT_EQ(delivery::GetMessageFlag(c, 1), delivery::kFlagHandled);
  ASSERT_EQ(Folders().size(), 1u);
  const std::string folder = Folders()[0];
  const auto dats = Files(folder, ".dat");
  ASSERT_EQ(dats.size(), 2u);
  // The held copy lists ann alone, so releasing it later does not reach joe, for whom the message
  // already went on.
  EXPECT_EQ(dir.read("spam/challenge/" + folder + "/" + dats[0]),
            "mix@remote.test\r\n<ann@one.test>;\r\n1\r\n");
}

// Messages the hold leaves alone.
TEST_P(ChallengeTest, WhatIsNotChallenged) {
  // The null sender is the one bounces carry; there is nobody to send a challenge to.
  auto nullSender = Incoming("<joe@one.test>", "<>");
  EXPECT_EQ(Hold(nullSender), "go");
  auto remote = Incoming("<joe@one.test>;<far@away.test>");
  EXPECT_EQ(Hold(remote), "go");  // not every recipient is local
  auto unknown = Incoming("<nobody@one.test>");
  EXPECT_EQ(Hold(unknown), "go");  // no account, ordinary domain
  auto rated = Incoming("<joe@one.test>");
  EXPECT_EQ(Hold(rated, /*isSpam=*/true), "go");  // already rated spam
  auto genuine = Incoming("<joe@one.test>");
  delivery::SetMessageFlag(genuine, 0, delivery::kFlagGenuine);
  EXPECT_EQ(Hold(genuine), "go");
  auto local = Incoming("<joe@one.test>", "<ann@one.test>");
  local.SenderIsLocal = true;
  // With this value at 1, a local sender writing to its own domain is left alone.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s.SpamChallengeLocalDomains = 1; });
  EXPECT_EQ(Hold(local), "go");  // same domain
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(Rows().empty());

  // Without the database layer nothing is held and the workers refuse.
  store::UnloadDatabaseLibrary();
  // Put to 0 so that the next message goes on for want of the library and not because of this
  // setting.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s.SpamChallengeLocalDomains = 0; });
  auto c = Incoming("<joe@one.test>");
  EXPECT_EQ(Hold(c), "go");
  EXPECT_TRUE(Folders().empty());
  EXPECT_EQ(antispam::GetChallengeList("joe@one.test", ""), "");
  EXPECT_FALSE(antispam::AddChallengeSender("joe@one.test", "a@b.test", "1"));
  // The name has the valid form of 32 hexadecimal characters, so the name check is not what
  // refuses it.
  EXPECT_FALSE(antispam::AuthorizeChallengeFolder(std::string(32, 'a')));
  EXPECT_FALSE(antispam::DeleteChallengeEmail("joe@one.test", "a@b.test", ""));
}

// The challenge-response mode (setting 181, bit 0 on) with the domain flag
// (domain setting 20) and the account's service bit 0x80.
TEST_P(ChallengeTest, ScopeByModeDomainAndAccount) {
  struct Case {
    int mode;
    bool domainFlag, accountRefused;
    bool enabled;
  };
  // Mode 1 is off only when the domain flag and the account's refusal are both set. Mode 5 (1 + 4)
  // follows the domain flag in these rows, even against a refusing account. Mode 9 (1 + 8) is on
  // with both clear and off with both set. Mode 3 (1 + 2) goes by the member list below, so the
  // domain flag does not switch it on.
  const std::vector<Case> cases = {
      {1, false, true, true},  {1, true, false, true},   {1, true, true, false},
      {5, true, true, true},   {5, false, false, false}, {9, false, false, true},
      {9, true, true, false},  {3, true, false, false},
  };
  AddUser("one.test", "scope", Layout::kPop3);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " " + std::to_string(k.domainFlag) + " " +
                 std::to_string(k.accountRefused));
    store::SetConfigInt(store::setting::kChallengeBypassByte, k.mode);
    SaveDomain(0, [&](platform::RecordView d) { d.SetU8(878, k.domainFlag ? 1 : 0); });
    platform::Record a(store::kUserRecordSize);
    ASSERT_TRUE(store::FindAccount("scope@one.test", a, true));
    // The bit is set in the local record, which reaches the check through the pointer; the test
    // does not save it to the account.
    a.SetU8(store::useroff::kServiceRefusals, k.accountRefused ? 0x80 : 0);
    auto c = Incoming("<scope@one.test>");
    EXPECT_EQ(antispam::IsChallengeEnabled(c, &a, false), k.enabled);
  }
  // Mode 2: the member list of setting 414.
  store::SetConfigInt(store::setting::kChallengeBypassByte, 3);
  store::SetConfigText(store::setting::kChallengeResponseText, "joe@one.test");
  // Only joe is on the list. With a last argument of false the answer goes by ann, the first
  // recipient; with true, joe further along is enough.
  auto listed = Incoming("<ann@one.test>;<joe@one.test>");
  EXPECT_FALSE(antispam::IsChallengeEnabled(listed, nullptr, false));
  EXPECT_TRUE(antispam::IsChallengeEnabled(listed, nullptr, true));
  EXPECT_EQ(Hold(listed), "go");  // the first recipient is out of scope
  EXPECT_TRUE(Folders().empty());
}

// A copy or a record that cannot be made leaves the message going on, and
// nothing half-made behind.
TEST_P(ChallengeTest, FailedHoldLetsTheMessageGoOn) {
  auto missing = Incoming("<joe@one.test>");
  // MessageFile is a Windows path, so the name after its last backslash is joined to the host's
  // spool folder.
  fs::remove(dir.file("spool/" + missing.MessageFile.substr(missing.MessageFile.rfind('\\') + 1)));
  EXPECT_EQ(Hold(missing), "go");
  EXPECT_NE(missing.SpamAction, 4);
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(Rows().empty());

  // The table is gone: the record cannot be written.
  {
    // The drop calls the database layer directly, so the test takes the database lock itself; the
    // inner scope gives it back before the next hold.
    store::DatabaseLockGuard lock;
    const db::ShortText conn(antispam::SpamChallengeConnection());
    ASSERT_EQ(store::DbEntries().DBChallengeDropTables(conn.data()), 1);
  }
  // With separate users a held recipient is flagged as handled. Such a flag after a failed hold
  // would mean a message neither held nor delivered, which the flag check below would show.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s.SpamChallengeSeparateUsers = true; });
  auto c = Incoming("<joe@one.test>");
  EXPECT_EQ(Hold(c), "go");
  EXPECT_EQ(delivery::GetMessageFlag(c, 0), 0);  // still to be delivered
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(sent.empty());
}

// Pairs are deleted only once delivered; the folder goes with the last.
TEST_P(ChallengeTest, AuthorisationKeepsWhatWasNotDelivered) {
  auto a = Incoming("<joe@one.test>;<far@away.test>");
  // With the value at 1, one local recipient is enough for a hold; WhatIsNotChallenged sends the
  // same list before changing the setting, and there it goes on.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s.SpamChallengeLocalDomains = 1; });
  ASSERT_EQ(Hold(a), "held");
  auto b = Incoming("<joe@one.test>");
  ASSERT_EQ(Hold(b), "held");
  // Both messages have the same sender and joe as recipient, so they share one folder.
  const std::string folder = Folders().at(0);
  ASSERT_EQ(Files(folder, ".tmp").size(), 2u);

  handOffAnswer = false;  // the remote recipient cannot be handed on
  // The call reports success although a pair is left. Joe gets both messages, the pair of b is
  // deleted, and that of a stays because its remote recipient was not served.
  EXPECT_TRUE(antispam::AuthorizeChallengeFolder(folder));
  EXPECT_EQ(Stored("one.test/joe", ".tmp").size(), 2u);
  EXPECT_EQ(Files(folder, ".tmp").size(), 1u);
  EXPECT_EQ(Files(folder, ".dat").size(), 2u);  // the pair and challenge.dat

  handOffAnswer = true;
  EXPECT_TRUE(antispam::AuthorizeChallengeFolder(folder));
  EXPECT_TRUE(Folders().empty());
  // The remaining pair is delivered to its whole list again, joe included, which makes 2 + 1 = 3
  // messages.
  EXPECT_EQ(Stored("one.test/joe", ".tmp").size(), 3u);
}

// Folder names are exactly 32 lower-case hexadecimal characters; nothing
// outside challenge\ is ever removed.
TEST_P(ChallengeTest, FolderNamesAreCheckedBeforeAnyPathIsMade) {
  // A bystander: seen from spam/challenge, two of the bad names below lead to the config folder
  // and to joe's mailbox beside this file.
  dir.write("mail/one.test/keep.txt", "x");
  const std::string good(32, 'a');
  EXPECT_EQ(antispam::GetChallengeFolderPath(good), dir.winPath() + "spam\\challenge\\" + good + "\\");
  EXPECT_EQ(antispam::GetChallengeFolderPath(""), dir.winPath() + "spam\\challenge\\");
  EXPECT_EQ(antispam::GetChallengeFolderPath("", false), "");
  // One character short, one too long, upper case, a letter past f, and dots or separators. The
  // last three are padded to exactly 32 characters (30 + 2 and 31 + 1), so a check of the length
  // alone would let them pass.
  for (const std::string& bad : std::vector<std::string>
       {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), std::string(32, 'g'),
        "....", "..\\..\\config", "../../mail/one.test/joe", std::string(30, 'a') + "..",
        std::string(31, 'a') + "/", std::string(31, 'a') + "\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(antispam::GetChallengeFolderPath(bad), "");
    EXPECT_FALSE(antispam::AuthorizeChallengeFolder(bad));
    // Gives a wrongly accepted delete a row to remove. Adding the same pair in each round still
    // leaves a single row.
    ASSERT_TRUE(antispam::AddChallengeSender("joe@one.test", "d@remote.test", "2"));
    EXPECT_FALSE(antispam::DeleteChallengeEmail("joe@one.test", "d@remote.test", bad));
  }
  // The pair is still there: a refused folder deletes nothing.
  EXPECT_EQ(Rows(), std::vector<std::string>{"d@remote.test|joe@one.test||2"});
  EXPECT_EQ(dir.read("mail/one.test/keep.txt"), "x");
  EXPECT_TRUE(fs::exists(dir.file("config")));

  // A good folder goes with its row.
  auto c = Incoming("<joe@one.test>", "<d@remote.test>");
  // The row is pending but names no folder yet; the hold still makes one.
  ASSERT_EQ(Hold(c), "held");
  const std::string folder = Folders().at(0);
  // The recipient is matched without regard to case, and row and folder go in one call.
  EXPECT_TRUE(antispam::DeleteChallengeEmail("JOE@one.test", "d@remote.test", folder));
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(Rows().empty());
  // Nothing is left to delete, which is reported as false.
  EXPECT_FALSE(antispam::DeleteChallengeEmail("joe@one.test", "d@remote.test", ""));
}

TEST_P(ChallengeTest, WorkersListAddAndPath) {
  EXPECT_TRUE(antispam::AddChallengeSender("joe@one.test", "b@remote.test", "1"));
  EXPECT_TRUE(antispam::AddChallengeSender("joe@one.test", "a@remote.test", "0"));
  EXPECT_TRUE(antispam::AddChallengeSender("ann@one.test", "c@remote.test", "4"));
  // 7 is not an accepted state. The next line is refused for its tab, which would break the
  // tab-separated lines of GetChallengeList.
  EXPECT_FALSE(antispam::AddChallengeSender("joe@one.test", "e@remote.test", "7"));
  EXPECT_FALSE(antispam::AddChallengeSender("joe@one.test", "e@remote.test\tx", "1"));
  EXPECT_FALSE(antispam::AddChallengeSender("joe@one.test", "", "1"));
  // Each line is sender, state and folder, ordered by sender, so a comes before b although it was
  // added later. The folder field is empty because these rows were not made by a hold.
  EXPECT_EQ(antispam::GetChallengeList("joe@one.test", ""),
            "a@remote.test\t0\t\r\nb@remote.test\t1\t\r\n");
  // The second argument is a position counted from 1, so "2" leaves out the first line. "0" still
  // begins at the first, and text that is not a number gives an empty list.
  EXPECT_EQ(antispam::GetChallengeList("joe@one.test", "2"), "b@remote.test\t1\t\r\n");
  EXPECT_EQ(antispam::GetChallengeList("joe@one.test", "x"), "");
  EXPECT_EQ(antispam::GetChallengeList("ann@one.test", "0"), "c@remote.test\t4\t\r\n");
}

// Eight threads hold a new pair at once: one folder, one row, every message.
TEST_P(ChallengeTest, HoldsOfOnePairAreSerialised) {
  constexpr int kThreads = 8;
  std::vector<delivery::TSMTPConnection> contexts;
  // The contexts are made before any thread starts, because Incoming advances the fixture's plain
  // spool counter.
  for (int i = 0; i < kThreads; ++i) contexts.push_back(Incoming("<joe@one.test>"));
  std::atomic<int> ready{0}, held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // A starting gate: no thread goes on until all eight have counted themselves in, so the
      // holds overlap as much as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      bool handled = false, refuse = false;
      if (!antispam::HoldForChallenge(contexts[i], handled, refuse, false)) held.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.load(), kThreads);
  const auto folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  // One copy per thread, so no message overwrote another in the shared folder.
  EXPECT_EQ(Files(folders[0], ".tmp").size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(sent.size(), 1u);  // sent once
}

// ---- codes and the address book, without an installation ----

TEST(ChallengeCode, FormAndDraws) {
  std::set<std::string> seen;
  const std::regex form("[A-HJ-NP-Z2-9]{8}");
  for (int i = 0; i < 2000; ++i) {
    const std::string code = antispam::MakeChallengeCode();
    ASSERT_EQ(code.size(), 9u);
    ASSERT_EQ(code[4], ' ');
    // Leaves out the space at index 4, which gives the eight characters that the form describes.
    const std::string chars = code.substr(0, 4) + code.substr(5);
    // Exactly two of the eight are digits; the form alone would accept any number of them.
    ASSERT_EQ(std::count_if(chars.begin(), chars.end(), [](char ch) { return ch >= '2' && ch <= '9'; }), 2)
        << code;
    ASSERT_TRUE(std::regex_match(chars, form)) << code;
    seen.insert(code);
    const std::string folder = antispam::MakeChallengeFolderName();
    ASSERT_TRUE(antispam::IsChallengeFolderName(folder)) << folder;
  }
  // Leaves room for a few chance repeats: at least 1991 of the 2000 codes must differ.
  EXPECT_GT(seen.size(), 1990u);
}

// Two processes started in the same second (same clock) draw their own codes
// and folder names.
TEST(ChallengeCode, TwoProcessesInOneSecondDiffer) {
  // Both children start from the same clock and a copy of the same process, so draws that depended
  // on these alone would come out equal.
  platform::SetFixedUnixTime(1797501600);
  std::vector<std::string> draws;
  for (int p = 0; p < 2; ++p) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const std::string s = antispam::MakeChallengeCode() + "|" + antispam::MakeChallengeFolderName();
      const ssize_t w = write(fds[1], s.data(), s.size());
      // _exit skips the exit handlers and stdio buffers copied from the parent, and a short write
      // becomes a failing exit code.
      _exit(w == static_cast<ssize_t>(s.size()) ? 0 : 1);
    }
    // The parent has to close its own writing end, or the read loop would never see the end of the
    // data.
    close(fds[1]);
    std::string got;
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    draws.push_back(got);
  }
  // Comes before the comparisons, so that a failure there does not leave the fixed clock to later
  // tests.
  platform::ResetClock();
  // 9 characters of code, the bar and 32 of folder name; the name therefore starts at index 10.
  ASSERT_EQ(draws[0].size(), 9u + 1 + 32);
  EXPECT_NE(draws[0].substr(0, 9), draws[1].substr(0, 9));
  EXPECT_NE(draws[0].substr(10), draws[1].substr(10));
}

// The address-book question goes to the groupware service as call 4105.
TEST(ChallengeAddressBook, AsksTheGroupwareService) {
  core::ResetLibraryState();
  testsupport::FakeService fake;
  auto scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
  core::UpdateServiceSettings([&](auto& s) {
    s.runFolder = fake.runFolder();
    s.manager = scm;
    // A short limit, so that a missing answer does not hold up the run for long.
    s.pipeTimeoutMs = 400;
  });
  scm->AddRunning("HalvoricCalendar");
  // A reply block of "1" is read as yes and "0" as no.
  fake.SetReply("HalvoricCalendar", 4105, testsupport::FakeService::Block("1"));
  EXPECT_TRUE(antispam::IsAddressBookEmail("joe@one.test", "x@remote.test", 1));
  fake.SetReply("HalvoricCalendar", 4105, testsupport::FakeService::Block("0"));
  EXPECT_FALSE(antispam::IsAddressBookEmail("", "x@remote.test", 0));
  const auto got = fake.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 4105);
  // The fields are Base64 texts joined by semicolons: the question, the account, an empty field,
  // the number and the address looked for. The empty field accounts for the two semicolons in a
  // row.
  const std::string payload = core::Base64Encode("IsAddressBookEmail") + ";" +
                              core::Base64Encode("joe@one.test") + ";;" + core::Base64Encode("1") +
                              ";" + core::Base64Encode("x@remote.test");
  // The payload begins after the first 8 bytes of the request.
  EXPECT_EQ(got[0].bytes.substr(8), payload);
  // Resetting at both ends keeps the fake service and its short limit away from other tests.
  core::ResetLibraryState();
}

}  // namespace
