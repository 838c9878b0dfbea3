// Mailing lists: member lines and rights, the fan-out in batches, the size
// limit, moderation by password and by holding, personalisation, dead
// addresses, digests, members from SQLite and PostgreSQL, and stopping a
// fan-out that is under way.
#include "delivery/mailinglist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "delivery/digest.h"
#include "fixture.h"
#include "platform/datetime.h"
#include "store/logwriter.h"
#include "testsupport/pgdatabase.h"
#include "testsupport/slapd.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Field;
using deliverytest::Layout;

class MailingListTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(false)); }
  // Takes the database flag as a parameter so that the derived fixture can repeat the same setup
  // with a database. The hook is set after WireMailingLists, so it is the one in force whatever
  // the wiring installs.
  void Start(bool database) {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(database));
    delivery::WireMailingLists();
    // Logs go below the test's own folder with each level set to 1, because Log() reads them back
    // from there.
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(1);
    });
    for (const char* user : {"bob", "ann", "carl", "dave", "owner"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, Layout::kPop3));
    auto& h = delivery::Hooks();
    // Stands in for remote delivery. It runs on the fan-out's thread while a test may be reading
    // the vectors, hence the lock. It returns true for every batch, so these tests see no failed
    // hand-off.
    h.handOffRemote = [this](delivery::TSMTPConnection& c, const std::string& list) {
      std::lock_guard<std::mutex> l(mu);
      handedOff.push_back(list);
      senders.push_back(c.Sender);
      // The sleep happens with mu held, so a test that polls handedOff may wait this long for the
      // lock.
      if (handOffDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(handOffDelayMs));
      return true;
    };
  }
  // The hook captures this and writes to its members, so running fan-outs have to end before the
  // installation and the fixture go away.
  void TearDown() override {
    delivery::StopListFanOuts();
    TearDownInstallation();
  }

  // Delivers to the list and waits up to 60 seconds for the copies, so callers can read boxes and
  // handedOff without locking. The result is that of Deliver alone; a timeout is reported as a
  // separate, non-fatal failure. The sender argument sets the envelope sender, independent of the
  // From header in the message.
  bool Post(const std::string& message, const std::string& sender = "<sender@remote.test>") {
    const bool ok = Deliver("<team@one.test>;", message, [&](delivery::TSMTPConnection& c) {
      c.Sender = sender;
    });
    EXPECT_TRUE(delivery::WaitForListFanOuts(60000));
    return ok;
  }
  // Reads a mailbox and empties it by deleting its folder. A second call therefore returns only
  // what arrived since the first, and some tests call it just to clear the box. Without a call
  // between two posts the messages add up.
  std::vector<std::string> Box(const std::string& user) {
    std::vector<std::string> got = Stored("one.test/" + user, ".tmp");
    fs::remove_all(dir.file("mail/one.test/" + user));
    return got;
  }
  // Log lines are buffered, so they are flushed before the files are read. The text covers
  // everything logged since the test began, and files are joined in directory order, so callers
  // search it and do not rely on its order.
  std::string Log() {
    store::FlushLogBuffers();
    std::string log;
    if (fs::is_directory(dir.file("logs")))
      for (const auto& e : fs::directory_iterator(dir.file("logs")))
        log += dir.read("logs/" + e.path().filename().string());
    return log;
  }
  // Names of the .tmp files in the list's folder. The day's digest text has the same extension, so
  // the count equals the held messages only while no digest file is there. The order is that of
  // the directory, so taking the first name is meaningful only when there is one.
  std::vector<std::string> HeldFiles() {
    std::vector<std::string> out;
    if (fs::is_directory(dir.file("mail/one.test/team")))
      for (const auto& e : fs::directory_iterator(dir.file("mail/one.test/team")))
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  static std::string Header(const std::string& message, const std::string& name) {
    const size_t at = message.find("\r\n" + name);
    if (at == std::string::npos) return "<none>";
    const size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2 + name.size(), end - at - 2 - name.size());
  }

  // Guards handedOff and senders against the fan-out's thread. Tests that go through Post read
  // them without it, since the fan-out has ended by then.
  std::mutex mu;
  std::vector<std::string> senders;
  // Set this before the delivery starts; 0 means the hook does not sleep at all.
  int handOffDelayMs = 0;
};

// The default envelope sender of Post is the same address as this From header, which is what lets
// the sender's own member line be recognised in the rights test.
const std::string kMessage = "From: Sender <sender@remote.test>\r\nTo: team@one.test\r\nSubject: News\r\n\r\nHello\r\n.\r\n";

TEST_F(MailingListTest, MembersAndRights) {
  dir.write("config/team.txt",
            "bob@one.test\r\n"
            "Ann <ann@one.test>;4\r\n"    // digest only: no single messages
            "carl@one.test;1\r\n"
            "dave@one.test;2\r\n"         // may post, receives nothing
            "sender@remote.test;1\r\n"    // the sender: no copy (setting 117 off)
            "far@remote.test;;x=1\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{155, "", 0}}));
  ASSERT_TRUE(Post(kMessage));
  EXPECT_EQ(Box("bob").size(), 1u);
  EXPECT_EQ(Box("carl").size(), 1u);
  EXPECT_TRUE(Box("ann").empty());
  EXPECT_TRUE(Box("dave").empty());
  // A batch is one string with every recipient written as "<address>;". The line for far has an
  // empty rights field between its two semicolons, so the default applies to it as well.
  EXPECT_EQ(handedOff, (std::vector<std::string>{"<far@remote.test>;"}));
  EXPECT_EQ(senders, (std::vector<std::string>{"<>"}));  // setting 140 = 0

  // Default rights 4: members without rights get the digest only; the
  // sender with setting 117 on gets a copy; the envelope sender of the
  // copies is the first owner (140 = 2).
  handedOff.clear();
  // Box has emptied the mailboxes already, but the recorded batches are kept until a test clears
  // them.
  senders.clear();
  // Of the remote members, only the sender has right 1 of its own, so the hand-off switches from
  // far to the sender. Setting 112 lists two owners separated by a semicolon, and the first one
  // becomes the envelope sender.
  ASSERT_NO_FATAL_FAILURE(TeamList({{155, "", 4}, {117, "", 1}, {140, "", 2}, {112, "owner@one.test;x@y", 0}}));
  ASSERT_TRUE(Post(kMessage));
  EXPECT_TRUE(Box("bob").empty());
  EXPECT_EQ(Box("carl").size(), 1u);
  EXPECT_EQ(handedOff, (std::vector<std::string>{"<sender@remote.test>;"}));
  EXPECT_EQ(senders, (std::vector<std::string>{"<owner@one.test>"}));
}

// 250 remote members and no per-member copies: three deliveries of 100,
// 100 and 50 recipients; with one copy per member, one each.
TEST_F(MailingListTest, BatchesOfAHundred) {
  std::string members;
  // 250 is no multiple of 100, so the last, partly filled batch is covered too.
  for (int i = 0; i < 250; ++i) members += "m" + std::to_string(i) + "@remote.test\r\n";
  dir.write("config/team.txt", members);
  ASSERT_NO_FATAL_FAILURE(TeamList({}));
  ASSERT_TRUE(Post(kMessage));
  ASSERT_EQ(handedOff.size(), 3u);
  std::vector<size_t> sizes;
  // Every recipient ends in one semicolon, so counting them gives the number of recipients in the
  // batch.
  for (const std::string& b : handedOff) sizes.push_back(static_cast<size_t>(std::count(b.begin(), b.end(), ';')));
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  handedOff.clear();
  dir.write("config/team.txt", "a@remote.test\r\nb@remote.test\r\nbob@one.test\r\n");
  // With 141 at 1 each member gets a copy of its own, so the two remote members that would share
  // one batch arrive as two hand-offs.
  ASSERT_NO_FATAL_FAILURE(TeamList({{141, "", 1}}));
  ASSERT_TRUE(Post(kMessage));
  EXPECT_EQ(handedOff, (std::vector<std::string>{"<a@remote.test>;", "<b@remote.test>;"}));
  const auto bob = Box("bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(Header(bob[0], "To: "), "bob@one.test");
}

// The size is compared in whole kilobytes, rounded down: 2,047 / 1,024 gives 1 and passes a limit
// of 1, while 2,048 / 1,024 gives 2 and does not. The sender is a local user so that the reply to
// an oversized message can be read from his box.
TEST_F(MailingListTest, SizeLimitInWholeKilobytes) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{125, "", 1}}, {{1932, 1}}));  // 1 kB
  const std::string head = "From: bob@one.test\r\nSubject: Big\r\n\r\n";
  // The filler makes up what is left after the header and the 3 closing bytes ".\r\n", so the
  // total is exact whatever the length of head.
  std::string fits = head + std::string(2047 - head.size() - 3, 'x') + ".\r\n";  // 2,047 bytes: 1 kB
  ASSERT_EQ(fits.size(), 2047u);
  ASSERT_TRUE(Post(fits, "<bob@one.test>"));
  EXPECT_EQ(Box("carl").size(), 1u);
  // A message that fits brings no reply; this also leaves bob's box empty for the over-limit case.
  EXPECT_TRUE(Box("bob").empty());
  std::string over = head + std::string(2048 - head.size() - 3, 'x') + ".\r\n";
  ASSERT_TRUE(Post(over, "<bob@one.test>"));
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_EQ(Box("bob").size(), 1u);  // the over-limit reply
}

// The envelope sender is the local user bob throughout, because a message that is not approved
// goes back to its sender and has to be readable here.
TEST_F(MailingListTest, ModerationByPassword) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  // Mode 1 with an empty password: a subject passes, no subject goes back
  // to the sender with the approval line on top.
  ASSERT_NO_FATAL_FAILURE(TeamList({{122, "", 1}}));
  ASSERT_TRUE(Post(kMessage, "<bob@one.test>"));
  EXPECT_EQ(Box("carl").size(), 1u);
  ASSERT_TRUE(Post("From: bob@one.test\r\n\r\nNo subject\r\n.\r\n", "<bob@one.test>"));
  EXPECT_TRUE(Box("carl").empty());
  auto back = Box("bob");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("Approval request for list: <team@one.test> from user: <bob@one.test>"), std::string::npos)
      << back[0];

  // A password: in front of the subject (taken out), or in X-Approved.
  ASSERT_NO_FATAL_FAILURE(TeamList({{122, "", 1}, {123, "s3cr3t", 0}}));
  ASSERT_TRUE(Post("From: bob@one.test\r\nSubject: s3cr3t Weekly\r\n\r\nx\r\n.\r\n", "<bob@one.test>"));
  auto got = Box("carl");
  ASSERT_EQ(got.size(), 1u);
  // The password and the blank after it are both gone: "s3cr3t Weekly" reaches the members as
  // "Weekly".
  EXPECT_EQ(Header(got[0], "Subject: "), "Weekly");
  ASSERT_TRUE(Post("From: bob@one.test\r\nX-Approved: s3cr3t\r\nSubject: Other\r\n\r\nx\r\n.\r\n", "<bob@one.test>"));
  got = Box("carl");
  ASSERT_EQ(got.size(), 1u);
  // The subject "Other" holds no password, so the header alone approved the message. It is taken
  // out so that members do not get to see the password.
  EXPECT_EQ(Header(got[0], "X-Approved: "), "<none>");
  ASSERT_TRUE(Post("From: bob@one.test\r\nSubject: guess Weekly\r\n\r\nx\r\n.\r\n", "<bob@one.test>"));
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_EQ(Box("bob").size(), 1u);  // back for approval
}

// In mode 2 an unapproved message is stored in the list's folder and the owner gets a request
// whose subject names the stored file. A reply that carries the name and the password then
// releases or deletes that file.
TEST_F(MailingListTest, HeldMessagesReleasedOrDeleted) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{122, "", 2}, {123, "pw", 0}, {112, "owner@one.test", 0}}, {{2460, 1}}));
  auto hold = [&](const std::string& subject) {
    EXPECT_TRUE(Post("From: bob@one.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n.\r\n", "<bob@one.test>"));
    auto request = Box("owner");
    EXPECT_EQ(request.size(), 1u);
    return request.empty() ? std::string() : request[0];
  };
  std::string request = hold("Plans");
  EXPECT_TRUE(Box("carl").empty());
  ASSERT_EQ(HeldFiles().size(), 1u);
  const std::string name = HeldFiles()[0];
  // The file name stands between "$$Msg-Id:" and "$$", followed by the original subject. An
  // owner's mail program keeps it in the reply, and Reply-To leads that reply back to the list.
  EXPECT_EQ(Header(request, "Subject: "), "$$Msg-Id:" + name + "$$Plans");
  EXPECT_EQ(Header(request, "Reply-To: "), "team@one.test");
  // The owner's reply with the password releases it.
  ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: pw Re: $$Msg-Id:" + name + "$$Plans\r\n\r\nok\r\n.\r\n",
                   "<owner@one.test>"));
  // What arrives is the stored message with the text "body", not the owner's reply, whose text is
  // "ok".
  auto released = Box("carl");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].find("\r\n\r\nbody\r\n"), std::string::npos);
  EXPECT_TRUE(HeldFiles().empty());

  // "-DELETE" deletes the held message; nothing is delivered.
  request = hold("Spam");
  // The first message has been released by now, so this is the only file. at() throws if nothing
  // was held, where [] would be undefined.
  const std::string second = HeldFiles().at(0);
  ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: pw-DELETE $$Msg-Id:" + second + "$$\r\n\r\n.\r\n",
                   "<owner@one.test>"));
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_TRUE(HeldFiles().empty());
  // A name that is a path names nothing.
  hold("Again");
  ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: pw $$Msg-Id:..\\..\\config\\team.txt$$\r\n\r\n.\r\n",
                   "<owner@one.test>"));
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_TRUE(dir.exists("config/team.txt"));
  // The message held last is still waiting: a release with a bad name does not touch it.
  EXPECT_EQ(HeldFiles().size(), 1u);
}

// Without a password anybody could write the release marker: only an
// owner releases, anybody else's try is held for approval itself.
TEST_F(MailingListTest, WithoutAPasswordOnlyOwnersRelease) {
  // Setting 123 is not given here, so the list has no password and the sender's address decides
  // who may release.
  dir.write("config/team.txt", "carl@one.test\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{122, "", 2}, {112, "owner@one.test", 0}}, {{2460, 1}}));
  ASSERT_TRUE(Post("From: bob@one.test\r\nSubject: Held\r\n\r\nheld body\r\n.\r\n", "<bob@one.test>"));
  ASSERT_EQ(Box("owner").size(), 1u);
  // Taken while one file is held. After eve's try there are two, and the first in directory order
  // could be either.
  const std::string name = HeldFiles().at(0);
  ASSERT_TRUE(Post("From: eve@remote.test\r\nSubject: $$Msg-Id:" + name + "$$\r\n\r\n.\r\n", "<eve@remote.test>"));
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_EQ(HeldFiles().size(), 2u);  // eve's try is held too
  EXPECT_NE(Log().find("release by <eve@remote.test> refused"), std::string::npos);
  // The same subject that was refused from eve works from the owner, without any password in
  // front.
  ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: $$Msg-Id:" + name + "$$\r\n\r\n.\r\n", "<owner@one.test>"));
  auto got = Box("carl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("held body"), std::string::npos);
}

// The third field of a member line holds name=value pairs in URL encoding: "+" and "%20" both
// become a blank. Names match regardless of case, so NAME fills {{name}}. A field the member lacks
// becomes empty text, which gives carl "Dear Carl J. of , Carl J.!".
TEST_F(MailingListTest, PersonalisedCopies) {
  dir.write("config/team.txt",
            "bob@one.test;1;name=Bob+Smith&city=Oulu\r\n"
            "carl@one.test;1;NAME=Carl%20J.\r\n");
  const std::string message =
      "From: x@remote.test\r\nSubject: Hi\r\n\r\nDear {{name}} of {{city}}, {{name}}!\r\n"
      "Sent to {{%%Recipient%%}}\r\nNo file: {{%%Include:/etc/hostname%%}}\r\n.\r\n";
  ASSERT_NO_FATAL_FAILURE(TeamList({}, {{2468, 1}}));
  ASSERT_TRUE(Post(message));
  auto bob = Box("bob"), carl = Box("carl");
  ASSERT_EQ(bob.size(), 1u);
  ASSERT_EQ(carl.size(), 1u);
  EXPECT_NE(bob[0].find("Dear Bob Smith of Oulu, Bob Smith!"), std::string::npos) << bob[0];
  EXPECT_NE(carl[0].find("Dear Carl J. of , Carl J.!"), std::string::npos) << carl[0];
  std::string hostname;
  platform::ReadWholeFile("/etc/hostname", hostname);
  hostname = core::Trim(hostname);
  // Searching for an empty string succeeds at position 0, so the check would fail wrongly where
  // the file is missing or empty.
  if (!hostname.empty()) {
    EXPECT_EQ(bob[0].find(hostname), std::string::npos) << bob[0];
  }
  // Only the list-server bits of the option byte: no personalisation.
  ASSERT_NO_FATAL_FAILURE(TeamList({}, {{2468, 4}}));
  ASSERT_TRUE(Post(message));
  bob = Box("bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("Dear {{name}} of {{city}}"), std::string::npos);
}

TEST_F(MailingListTest, DeadAddressesLeaveTheMemberFile) {
  dir.write("config/team.txt", "bob@one.test\r\nGone <gone@one.test>;1\r\ncarl@one.test;1;a=b\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{144, "", 1}}));
  ASSERT_TRUE(Post(kMessage));
  // The bare address is recorded, without the display name or the rights of the member line.
  EXPECT_EQ(dir.read("config/team.txt.rem"), "gone@one.test\r\n");
  ASSERT_TRUE(Post(kMessage));
  // Only the matching line goes. The others keep their rights and extra fields exactly as written.
  EXPECT_EQ(dir.read("config/team.txt"), "bob@one.test\r\ncarl@one.test;1;a=b\r\n");
  EXPECT_FALSE(dir.exists("config/team.txt.rem"));
  // Two copies, because bob's box was not read between the posts.
  EXPECT_EQ(Box("bob").size(), 2u);
}

TEST_F(MailingListTest, DigestFilesPerDay) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{114, "", 1}}));
  platform::SetFixedUnixTime(1798070340);  // 2026-12-23 23:59:00 UTC
  ASSERT_TRUE(Post("From: A <a@remote.test>\r\nTo: team@one.test\r\nSubject: First\r\n line two\r\n\r\nOne\r\n.\r\n"));
  ASSERT_TRUE(Post("From: b@remote.test\r\nReply-To: r@remote.test\r\nSubject: Second\r\n\r\nTwo\r\n.\r\n"));
  platform::SetFixedUnixTime(1798070460);  // a minute past midnight
  ASSERT_TRUE(Post("From: c@remote.test\r\nSubject: Third\r\n\r\nThree\r\n.\r\n"));
  // An index line is the subject followed by the From value in brackets. Only the first line of
  // the folded subject is used, so " line two" is missing.
  EXPECT_EQ(dir.read("mail/one.test/team/20261223.lst"), "First [A <a@remote.test>]\r\nSecond [b@remote.test]\r\n");
  const std::string day = dir.read("mail/one.test/team/20261223.tmp");
  // Each block has a numbered heading, then selected headers, then the body without its closing
  // dot line. The second message has no To header and still gets an empty "To: " line, whereas
  // Reply-To appears only where the message has one.
  EXPECT_EQ(day,
            "----------------------------\r\nMessage 1\r\n----------------------------\r\n\r\n"
            "From: A <a@remote.test>\r\nTo: team@one.test\r\nSubject: First\r\n\r\nOne\r\n\r\n"
            "----------------------------\r\nMessage 2\r\n----------------------------\r\n\r\n"
            "From: b@remote.test\r\nTo: \r\nReply-To: r@remote.test\r\nSubject: Second\r\n\r\nTwo\r\n\r\n");
  EXPECT_EQ(dir.read("mail/one.test/team/20261224.lst"), "Third [c@remote.test]\r\n");
  EXPECT_EQ(Box("carl").size(), 3u);  // members still get single messages
}

// A fan-out under way when the library stops: the batch being delivered
// ends whole, the rest is not delivered and the log says how far it got.
TEST_F(MailingListTest, StoppingAFanOutUnderWay) {
  std::string members;
  // 10,000 members make 100 batches. At 20 ms each the whole fan-out needs at least 2 seconds,
  // which leaves time to stop it in the middle.
  for (int i = 0; i < 10000; ++i) members += "m" + std::to_string(i) + "@remote.test\r\n";
  dir.write("config/team.txt", members);
  ASSERT_NO_FATAL_FAILURE(TeamList({}));
  handOffDelayMs = 20;
  // Deliver is called directly because Post would wait until the fan-out is over.
  ASSERT_TRUE(Deliver("<team@one.test>;", kMessage));
  // Polls for up to 500 times 10 ms until two batches are through. The inner block releases mu
  // before the sleep; otherwise the hook could hardly get on with the next batch.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (handedOff.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // mu must be free here. The batch being delivered needs it inside the hook, so a stop that waits
  // for that batch would never return.
  delivery::StopListFanOuts();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(handedOff.size(), 2u);
  // All 100 batches would mean that the fan-out had finished before it was stopped.
  ASSERT_LT(handedOff.size(), 100u);
  for (const std::string& b : handedOff) EXPECT_EQ(std::count(b.begin(), b.end(), ';'), 100) << b.substr(0, 40);
  const std::string log = Log();
  // The log counts members, not batches: three full batches read as "after 300 of 10000 members".
  EXPECT_NE(log.find("the delivery was stopped after " + std::to_string(handedOff.size() * 100) + " of 10000 members"),
            std::string::npos)
      << log.substr(0, 2000);
  // Nothing of the fan-out is left in the temp folder.
  for (const auto& e : fs::directory_iterator(dir.file("temp"))) ADD_FAILURE() << e.path();
}

// Members from a database table: the same copies from SQLite and from
// PostgreSQL, removals of dead addresses go to the table.
class DatabaseListTest : public MailingListTest {
 protected:
  // Differs from the base fixture only in asking for an installation with a database.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(true)); }
  // Creates and fills the member table with the database's own command-line program, points the
  // list at it and posts twice. The connection argument is used for PostgreSQL only; SQLite gets a
  // file in the test's folder. The copies for bob, carl and ann are appended to results in that
  // order.
  void Run(const std::string& connection, bool postgres) {
    const std::vector<std::string> sql = {
        "CREATE TABLE Members (Email TEXT, Rights TEXT, Extra TEXT, City TEXT);",
        "INSERT INTO Members VALUES ('bob@one.test', '1', NULL, 'Oulu');",
        "INSERT INTO Members VALUES ('Carl <carl@one.test>', NULL, 'x=1', 'Espoo');",
        "INSERT INTO Members VALUES ('ann@one.test', '4', NULL, NULL);",
        "INSERT INTO Members VALUES ('gone@one.test', '1', NULL, NULL);"};
    std::string all;
    for (const std::string& s : sql) all += s + "\n";
    std::string out;
    // ON_ERROR_STOP makes psql return a failure when a statement fails, so a broken table shows up
    // at the check below.
    const std::vector<std::string> argv =
        postgres ? std::vector<std::string>{"psql", "-q", "-v", "ON_ERROR_STOP=1", connection, "-c", all}
                 : std::vector<std::string>{"sqlite3", dir.file("members.db"), all};
    ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    // The setting takes the Windows form of the path, while sqlite3 above is given the host's own
    // form of the same file.
    const std::string db = postgres ? connection : dir.winPath() + "members.db";
    // Setting 115 names the database, the address column, the rights column and the table, and
    // after the two semicolons the column with the extra fields.
    ASSERT_NO_FATAL_FAILURE(TeamList({{119, "", 5}, {144, "", 1}, {115, db + ",Email,Rights,Members;;Extra,", 0}},
                                 {{2468, 1}}));
    // {{City}} is filled from a table column that the setting does not mention, {{x}} from the
    // name=value text in the Extra column.
    const std::string message = "From: x@remote.test\r\nSubject: Hi\r\n\r\nCity: {{City}} {{x}}\r\n.\r\n";
    ASSERT_TRUE(Post(message));
    results.push_back(Box("bob"));
    results.push_back(Box("carl"));
    results.push_back(Box("ann"));
    // gone@one.test has no account: recorded, then removed from the table.
    EXPECT_TRUE(dir.exists("mail/one.test/team/deadaddresses.rem"));
    // The second post applies the removal that the first one recorded. The two Box calls after it
    // only empty the boxes so that a second Run starts clean.
    ASSERT_TRUE(Post(message));
    Box("bob");
    Box("carl");
    EXPECT_FALSE(dir.exists("mail/one.test/team/deadaddresses.rem"));
    std::string rows;
    // COLLATE "C" sorts by byte value, as SQLite does by default, so "Carl" comes before "ann" on
    // both and one expected text serves for the two. -tA drops psql's headings and padding.
    const std::vector<std::string> count =
        postgres ? std::vector<std::string>{"psql", "-tA", connection, "-c", "SELECT Email FROM Members ORDER BY Email COLLATE \"C\""}
                 : std::vector<std::string>{"sqlite3", dir.file("members.db"), "SELECT Email FROM Members ORDER BY 1"};
    ASSERT_EQ(testsupport::RunProgram(count, rows), 0) << rows;
    EXPECT_EQ(rows, "Carl <carl@one.test>\nann@one.test\nbob@one.test\n");
  }
  std::vector<std::vector<std::string>> results;
};

TEST_F(DatabaseListTest, SameCopiesFromSqliteAndPostgres) {
  ASSERT_NO_FATAL_FAILURE(Run("", false));
  // Copied before the PostgreSQL run, because Run appends to results and the vector is cleared for
  // it.
  const auto fromSqlite = results;
  ASSERT_EQ(fromSqlite.size(), 3u);
  ASSERT_EQ(fromSqlite[0].size(), 1u);
  ASSERT_EQ(fromSqlite[1].size(), 1u);
  EXPECT_TRUE(fromSqlite[2].empty());  // digest member
  // bob's Extra is NULL, so {{x}} becomes empty and only the blank in front of it remains.
  EXPECT_NE(fromSqlite[0][0].find("City: Oulu \r\n"), std::string::npos) << fromSqlite[0][0];
  EXPECT_NE(fromSqlite[1][0].find("City: Espoo 1\r\n"), std::string::npos) << fromSqlite[1][0];
  results.clear();
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg, true));
  ASSERT_NO_FATAL_FAILURE(Run(pg, true));
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(results[i].size(), fromSqlite[i].size());
    for (size_t k = 0; k < results[i].size(); ++k) {
      // The same copy but for the trace headers.
      const auto body = [](const std::string& m) { return m.substr(m.find("\r\n\r\n")); };
      EXPECT_EQ(body(results[i][k]), body(fromSqlite[i][k]));
    }
  }
}

}  // namespace

namespace {

// Two processes record dead addresses of one list while a third applies
// them: every address ends up either removed from the member file or still
// in the removal file, and no line is torn.
TEST_F(MailingListTest, DeadAddressFilesShareAcrossProcesses) {
  std::string members;
  for (int i = 0; i < 400; ++i) members += "d" + std::to_string(i) + "@one.test;1\r\n";
  members += "keep@one.test\r\n";
  dir.write("config/team.txt", members);
  const std::string memberFile = dir.winPath() + "config\\team.txt";
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    // The children inherit the whole test process, including gtest's state and this fixture. They
    // must leave through _exit, since returning from the test body would run the teardown and
    // remove the folder the others still work in.
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      bool ok = true;
      // Child 0 takes the even numbers and child 1 the odd ones, 200 each, so every address is
      // recorded exactly once.
      for (int i = p; i < 400; i += 2) {
        delivery::TSMTPConnection c;
        c.ListFile = memberFile;
        // The call stands before "&& ok", so an earlier failure does not keep the remaining
        // addresses from being recorded.
        ok = delivery::RecordDeadAddress(c, "<d" + std::to_string(i) + "@one.test>") && ok;
      }
      _exit(ok ? 0 : 1);
    }
  }
  // Runs while the children are still recording, so removals and new records meet on the same
  // files.
  for (int round = 0; round < 50; ++round) delivery::ApplyMemberRemovals(memberFile, false, "");
  for (pid_t pid : pids) {
    int status = 0;
    // Both children have to be done before the last removal; an address recorded after it would
    // stay in the file and fail the checks.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Picks up whatever was recorded after the last of the 50 rounds.
  delivery::ApplyMemberRemovals(memberFile, false, "");
  // An address that got lost or was written torn would leave its d-line in the member file.
  EXPECT_EQ(dir.read("config/team.txt"), "keep@one.test\r\n");
  EXPECT_FALSE(dir.exists("config/team.txt.rem"));
}

}  // namespace

namespace {

// A release or a delete names held messages only: the list folder's other
// files (the day's digest files, the dead-address and lock files), a link
// that has a held message's name, and a folder of that name are refused
// with a log line and stay as they are; nothing reaches the members.
TEST_F(MailingListTest, ReleaseAndDeleteTakeOnlyHeldMessages) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  dir.write("secret.txt", "outside the list folder\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{122, "", 2}, {123, "pw", 0}, {112, "owner@one.test", 0}}, {{2460, 1}}));
  const std::string folder = "mail/one.test/team/";
  dir.write(folder + "20261218.tmp", "digest text\r\n");
  dir.write(folder + "20261218.lst", "digest index\r\n");
  dir.write(folder + "deadaddresses", "x@one.test\r\n");
  dir.write(folder + "digest", "");
  // The links have names of the held-message form but lead to a file outside the list's folder and
  // to the member file. Following the first would send its text to the members.
  fs::create_symlink(dir.file("secret.txt"), dir.file(folder + "202612180900000001.tmp"));
  fs::create_symlink(dir.file("config/team.txt"), dir.file(folder + "202612180900000002.tmp"));
  fs::create_directory(dir.file(folder + "202612180900000003.tmp"));
  // The last name is a wildcard that would match the three entries before it if it were expanded
  // rather than taken literally.
  const char* names[] = {"20261218.tmp",           "20261218.lst",           "deadaddresses",
                         "digest",                 "202612180900000001.tmp", "202612180900000002.tmp",
                         "202612180900000003.tmp", "2026121809000000*.tmp"};
  for (const char* name : names) {
    // Each of the eight names is tried as a release and as a delete, 16 posts in all.
    for (const char* verb : {"pw", "pw-DELETE"}) {
      SCOPED_TRACE(std::string(verb) + " " + name);
      ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: " + std::string(verb) + " $$Msg-Id:" + name +
                           "$$\r\n\r\nok\r\n.\r\n",
                       "<owner@one.test>"));
      EXPECT_TRUE(Box("carl").empty());
      EXPECT_NE(Log().find(std::string("no held message ") + name), std::string::npos);
    }
  }
  EXPECT_EQ(dir.read(folder + "20261218.tmp"), "digest text\r\n");
  EXPECT_EQ(dir.read(folder + "20261218.lst"), "digest index\r\n");
  EXPECT_EQ(dir.read(folder + "deadaddresses"), "x@one.test\r\n");
  EXPECT_TRUE(dir.exists(folder + "digest"));
  // is_symlink looks at the link itself, so this fails if the link was deleted or replaced, even
  // though its target still exists.
  EXPECT_TRUE(fs::is_symlink(dir.file(folder + "202612180900000001.tmp")));
  EXPECT_TRUE(fs::is_symlink(dir.file(folder + "202612180900000002.tmp")));
  EXPECT_TRUE(fs::is_directory(dir.file(folder + "202612180900000003.tmp")));
  EXPECT_EQ(dir.read("config/team.txt"), "carl@one.test\r\n");

  // A message the hold step wrote is still released.
  ASSERT_TRUE(Post("From: bob@one.test\r\nSubject: Plans\r\n\r\nheld body\r\n.\r\n", "<bob@one.test>"));
  const auto request = Box("owner");
  // The owner's box is read here for the first time, so a count of one also shows that none of the
  // refused tries sent the owner a request.
  ASSERT_EQ(request.size(), 1u);
  const std::string subject = Header(request[0], "Subject: ");
  // rfind with position 0 tests for a prefix. The whole subject of the request is then sent back
  // with the password in front, as an owner's reply would have it.
  ASSERT_EQ(subject.rfind("$$Msg-Id:", 0), 0u) << subject;
  ASSERT_TRUE(Post("From: owner@one.test\r\nSubject: pw " + subject + "\r\n\r\nok\r\n.\r\n", "<owner@one.test>"));
  const auto got = Box("carl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("held body"), std::string::npos);
}

}  // namespace

namespace {

// Encoded words that decode to line breaks (or a NUL) in the headers a
// digest copies: each index line stays one line, the blocks are numbered
// by the index, and no text of the sender's forges a block heading.
TEST_F(MailingListTest, DigestLinesFromEncodedBreaks) {
  dir.write("config/team.txt", "carl@one.test\r\n");
  ASSERT_NO_FATAL_FAILURE(TeamList({{114, "", 1}}));
  platform::SetFixedUnixTime(1798070340);  // 2026-12-23 23:59:00 UTC
  // The decoded subject is cut at its first line break, so "First" is all that reaches the index
  // and the block.
  ASSERT_TRUE(Post("From: a@remote.test\r\nTo: team@one.test\r\n"
                   "Subject: =?utf-8?q?First=0D=0AForged_line=0D=0A-----=0D=0AMessage_7?=\r\n\r\nOne\r\n.\r\n"));
  // All three headers are cut at the break, which also drops the address behind the encoded name:
  // From becomes "B" and To becomes "team". The NUL inside the subject turns into a blank, giving
  // "Se cond".
  ASSERT_TRUE(Post("From: =?utf-8?q?B=0D=0A----------------------------=0D=0AMessage_9?= <b@remote.test>\r\n"
                   "To: =?utf-8?q?team=0Aextra?= <team@one.test>\r\nSubject: =?utf-8?q?Se=00cond=0D?=\r\n\r\nTwo\r\n.\r\n"));
  ASSERT_TRUE(Post("From: c@remote.test\r\nSubject: Third\r\n\r\nThree\r\n.\r\n"));
  EXPECT_EQ(dir.read("mail/one.test/team/20261223.lst"),
            "First [a@remote.test]\r\nSe cond [B]\r\nThird [c@remote.test]\r\n");
  const std::string day = dir.read("mail/one.test/team/20261223.tmp");
  const std::string line = "----------------------------\r\n";
  // The headings run 1, 2, 3, so the "Message 7" and "Message 9" in the senders' headers had no
  // effect on the numbering.
  EXPECT_EQ(day,
            line + "Message 1\r\n" + line + "\r\nFrom: a@remote.test\r\nTo: team@one.test\r\nSubject: First\r\n\r\nOne\r\n\r\n" +
                line + "Message 2\r\n" + line + "\r\nFrom: B\r\nTo: team\r\nSubject: Se cond\r\n\r\nTwo\r\n\r\n" +
                line + "Message 3\r\n" + line + "\r\nFrom: c@remote.test\r\nTo: \r\nSubject: Third\r\n\r\nThree\r\n\r\n");
}

}  // namespace

namespace {

// The per-minute limit (setting 145) counts only members outside the local
// domains: a fan-out whose remote members stay under the limit never
// waits, however many local members it has; one whose remote members
// reach it waits for the next minute (stopped here once it does).
TEST_F(MailingListTest, PerMinuteLimitCountsOnlyRemoteMembers) {
  // Atomic because the sleeper counts on the fan-out's thread while the test reads it.
  std::atomic<int> waits{0};
  // Ignores the requested time and sleeps 5 ms, so a fan-out that waits for the next minute keeps
  // coming back here quickly and can be noticed.
  platform::SetSleeper([&](uint32_t) {
    ++waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // The limit is set to 2 below. The first two rows have one remote member each, first and last in
  // the file, beside three or more local ones; the third has two and reaches the limit.
  const struct {
    const char* members;
    bool waits;
  } rows[] = {
      {"r1@remote.test\r\nbob@one.test\r\nann@one.test\r\ncarl@one.test\r\ndave@one.test\r\nowner@one.test\r\n", false},
      {"bob@one.test\r\nann@one.test\r\ncarl@one.test\r\nr1@remote.test\r\n", false},
      {"r1@remote.test\r\nbob@one.test\r\nr2@remote.test\r\nann@one.test\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    waits = 0;
    dir.write("config/team.txt", row.members);
    ASSERT_NO_FATAL_FAILURE(TeamList({{145, "", 2}}));
    // Not Post, which would sit out its full timeout on a fan-out that is waiting for the next
    // minute.
    ASSERT_TRUE(Deliver("<team@one.test>;", kMessage));
    // Checks every 20 ms whether the fan-out has ended by itself, and stops it as soon as one wait
    // was seen.
    while (!delivery::WaitForListFanOuts(20))
      if (waits > 0) delivery::StopListFanOuts();
    EXPECT_EQ(waits > 0, row.waits);
    // A stopped fan-out may or may not have reached the local members, so their copies are counted
    // only for rows that ran to the end.
    if (!row.waits) {
      for (const char* user : {"bob", "ann", "carl"}) EXPECT_EQ(Box(user).size(), 1u) << user;
    }
    for (const char* user : {"bob", "ann", "carl", "dave", "owner"}) Box(user);
  }
  // The sleeper holds a reference to the local counter and must not outlive this function.
  platform::ResetSleeper();
}

}  // namespace

namespace {

// Dead members of a database list written with a display name or brackets
// leave the table like bare ones, on both databases.
TEST_F(DatabaseListTest, DeadMembersWithDisplayNamesLeaveTheTable) {
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg, true));
  // Both passes use the same installation, so the log of the SQLite pass is still there in the
  // PostgreSQL pass.
  for (const bool postgres : {false, true}) {
    SCOPED_TRACE(postgres ? "PostgreSQL" : "SQLite");
    // One member in each form: a bare address that has an account, a dead one with a display name,
    // and a dead one in brackets and capitals.
    const std::string all =
        "CREATE TABLE Dead (Email TEXT, Rights TEXT);"
        "INSERT INTO Dead VALUES ('bob@one.test', '1');"
        "INSERT INTO Dead VALUES ('Gone <gone@one.test>', '1');"
        "INSERT INTO Dead VALUES ('<LOST@one.test>', NULL);";
    const std::string sqlite = dir.file("dead.db");
    std::string out;
    ASSERT_EQ(testsupport::RunProgram(postgres ? std::vector<std::string>{"psql", "-q", "-v", "ON_ERROR_STOP=1", pg, "-c", all}
                                               : std::vector<std::string>{"sqlite3", sqlite, all},
                                      out),
              0)
        << out;
    const std::string db = postgres ? pg : dir.winPath() + "dead.db";
    ASSERT_NO_FATAL_FAILURE(TeamList({{119, "", 5}, {144, "", 1}, {115, db + ",Email,Rights,Dead;;,", 0}}));
    ASSERT_TRUE(Post(kMessage));
    ASSERT_TRUE(Post(kMessage));  // applies the removals the first recorded
    EXPECT_EQ(Box("bob").size(), 2u);
    EXPECT_FALSE(dir.exists("mail/one.test/team/deadaddresses.rem"));
    std::string rows;
    ASSERT_EQ(testsupport::RunProgram(postgres ? std::vector<std::string>{"psql", "-tA", pg, "-c", "SELECT Email FROM Dead"}
                                               : std::vector<std::string>{"sqlite3", sqlite, "SELECT Email FROM Dead"},
                                      rows),
              0)
        << rows;
    EXPECT_EQ(rows, "bob@one.test\n");
    const std::string log = Log();
    for (const std::string removed : {"gone@one.test removed", "lost@one.test removed"}) {
      size_t seen = 0;
      for (size_t at = log.find(removed); at != std::string::npos; at = log.find(removed, at + 1)) ++seen;
      // The log adds up over the passes: one line per address after SQLite, two after PostgreSQL.
      // A higher count would mean that an address was removed twice.
      EXPECT_EQ(seen, postgres ? 2u : 1u) << removed;
    }
  }
}

}  // namespace
