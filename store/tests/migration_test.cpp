// The migration queue, its error file and log, and the statistics of the
// POP3 service, against the fake service channel.
#include "store/migration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/scramble.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/process.h"
#include "store/config.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace mo = store::migoff;
using platform::Record;
using testsupport::FakeService;

// Each test gets a temporary installation of its own and a fake service channel. The fake manager
// reports HalvoricPOP3 as running, so requests the library sends to that service are recorded in
// fake and can be compared.
class MigrationQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log test compares whole time stamps, so the zone is pinned to UTC; tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    scm->AddRunning("HalvoricPOP3");
  }
  void TearDown() override {
    core::ResetLibraryState();
    // Undoes the fixed time set by the log test, which would otherwise stay in force for later
    // tests in the same process.
    platform::ResetClock();
  }
  // The records of migrate.dat as stored, and with their passwords plain.
  std::vector<Record> Stored(bool plain) {
    std::string data = dir.read("config/migrate.dat");
    std::vector<Record> out;
    // Records lie back to back, 256 bytes each, and a shorter tail is ignored: 600 bytes would
    // give two records.
    for (size_t at = 0; at + 256 <= data.size(); at += 256) {
      Record r(256);
      std::memcpy(r.data(), data.data() + at, 256);
      // The password field takes 48 bytes from offset 64. Running the scramble over stored bytes
      // gives the plain text back, so one helper serves both views.
      if (plain) core::ScrambleBuffer(r.data() + 64, 48, 0);
      out.push_back(r);
    }
    return out;
  }
  // Sets just the login, password and state. The limits 63 and 47 are the longest texts these two
  // fields take.
  Record Make(const std::string& login, const std::string& pass, uint8_t state) {
    Record r(256);
    r.SetText(mo::kLogin, 63, login);
    r.SetText(mo::kPassword, 47, pass);
    r.SetU8(mo::kState, state);
    return r;
  }

  // Members are destroyed in reverse order, so scm, which was given the address of fake, must stay
  // declared after it.
  testsupport::TempDir dir;
  FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm;
};

TEST_F(MigrationQueueTest, LinesBecomeRecords) {
  store::SetConfigInt(373, 2);  // IMAP source
  // An empty login or target in an accepted row means "not compared", while the password is
  // compared even when empty. The long rows sit at the field limits: 63 login characters pass and
  // 64 fail, 48 password characters fail, and so does a target of 120 + 7 = 127 against a limit of
  // 126.
  struct Case {
    std::string line;
    bool refused;
    const char* login;
    const char* password;
    const char* target;
  } cases[] = {
      {"john:secret:one.test", false, "john", "secret", "john@one.test"},
      {" mary : pw : boss@two.test ", false, "mary", "pw", "boss@two.test"},
      {"ann:a:b:c:one.test", false, "ann", "a:b:c", "ann@one.test"},  // ":" in the password
      {"bob::one.test", false, "bob", "", "bob@one.test"},
      {"nodomain:pw", true, "", "", ""},
      {"alone", true, "", "", ""},
      {":pw:one.test", true, "", "", ""},
      {std::string(64, 'l') + ":pw:one.test", true, "", "", ""},
      {std::string(63, 'l') + ":pw:x", false, "", "pw", ""},
      {"p:" + std::string(48, 'p') + ":one.test", true, "", "", ""},
      {"t:pw:" + std::string(120, 'd') + "@x.test", true, "", "", ""},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // The result is true for a refused line, the reverse of the other calls in this test file.
    EXPECT_EQ(store::ParseMigrationLine(c.line), c.refused) << c.line;
    // A refused line must add nothing to the queue; the size check of the next accepted row would
    // notice an extra record.
    if (c.refused) continue;
    ++expected;
    std::vector<Record> plain = Stored(true);
    ASSERT_EQ(plain.size(), expected) << c.line;
    const Record& r = plain.back();
    if (*c.login) {
      EXPECT_EQ(r.Text(mo::kLogin, 63), c.login);
    }
    EXPECT_EQ(r.Text(mo::kPassword, 47), c.password);
    if (*c.target) {
      EXPECT_EQ(r.Text(mo::kTarget, 126), c.target);
    }
    EXPECT_EQ(r.U8(mo::kState), 1);
    // The source setting 2 is stored in the record as protocol 1.
    EXPECT_EQ(r.U8(mo::kProtocol), 1);
    EXPECT_EQ(r.Text(mo::kIP, 14), "");
  }
  // Only the password bytes are scrambled in the file.
  std::vector<Record> raw = Stored(false);
  EXPECT_EQ(raw[0].Text(mo::kLogin, 63), "john");
  EXPECT_NE(raw[0].Bytes(64, 48), Stored(true)[0].Bytes(64, 48));
  EXPECT_EQ(raw[0].Text(mo::kTarget, 126), "john@one.test");
}

// The first argument picks the operation: 1 appends a record, 2 rewrites the one with the same
// login and password, 3 reads that one into the caller's record.
TEST_F(MigrationQueueTest, RecordsMatchLoginInAnyCaseAndPasswordExactly) {
  ASSERT_TRUE(store::UpdateMigrateRecord(1, Make("John", "Secret", 1)));
  ASSERT_TRUE(store::UpdateMigrateRecord(1, Make("mary", "pw", 1)));
  Record r = Make("JOHN", "secret", 0);
  EXPECT_FALSE(store::UpdateMigrateRecord(3, r));  // password differs in case
  r = Make("JOHN", "Secret", 0);
  ASSERT_TRUE(store::UpdateMigrateRecord(3, r));
  // The read replaced the caller's spelling JOHN and state 0 with what is stored.
  EXPECT_EQ(r.Text(mo::kLogin, 63), "John");
  EXPECT_EQ(r.U8(mo::kState), 1);

  Record done = Make("mary", "pw", 2);
  done.SetText(mo::kTarget, 126, "mary@one.test");
  ASSERT_TRUE(store::UpdateMigrateRecord(2, done));
  EXPECT_EQ(done.Text(mo::kPassword, 47), "pw");  // the caller's copy stays plain
  std::vector<Record> plain = Stored(true);
  // Still two records: the rewrite went over the second one in place instead of appending.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].U8(mo::kState), 2);
  EXPECT_EQ(plain[1].Text(mo::kPassword, 47), "pw");

  EXPECT_FALSE(store::UpdateMigrateRecord(2, Make("nobody", "x", 2)));
  EXPECT_FALSE(store::UpdateMigrateRecord(1, Make("", "x", 1)));  // empty login
  fs::remove(dir.file("config/migrate.dat"));
  Record again = Make("John", "Secret", 0);
  EXPECT_FALSE(store::UpdateMigrateRecord(3, again));  // rewrite and read need the file
  EXPECT_FALSE(fs::exists(dir.file("config/migrate.dat")));
}

TEST_F(MigrationQueueTest, QueueAndFinishTalkToThePop3Service) {
  // Of the five lines, the empty one and the one of blanks are skipped and "broken" has no colon,
  // so a and b are queued. The call still returns true, as it does for a missing file.
  dir.write("bulk.txt", "a:1:one.test\r\n\r\n   \r\n b:2:one.test \r\nbroken\r\n");
  EXPECT_TRUE(store::QueueMigrationAccounts(false, "", "", "", dir.file("bulk.txt")));
  EXPECT_TRUE(store::QueueMigrationAccounts(true, "c", "x:y", "one.test", ""));
  EXPECT_TRUE(store::QueueMigrationAccounts(false, "", "", "", dir.file("missing.txt")));
  std::vector<Record> plain = Stored(true);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[2].Text(mo::kPassword, 47), "x:y");
  // One command for each call, however many accounts it queued, and even for the call whose file
  // is missing.
  EXPECT_EQ(fake.Commands(),
            (std::vector<std::string>{"HalvoricPOP3 1536 2 0", "HalvoricPOP3 1536 2 0",
                                      "HalvoricPOP3 1536 2 0"}));

  // A record in state 0 gives result 1; failing that, one in state 1 gives 0; with neither the
  // result is 2. Command 1 is sent in each case, and command 2, the one queueing sends, follows
  // only for result 0.
  struct Case {
    std::vector<uint8_t> states;
    int result;
    std::vector<std::string> commands;
  } cases[] = {
      {{}, 2, {"HalvoricPOP3 1536 1 0"}},
      {{2, 2}, 2, {"HalvoricPOP3 1536 1 0"}},
      {{1, 2, 0}, 1, {"HalvoricPOP3 1536 1 0"}},
      {{1, 2}, 0, {"HalvoricPOP3 1536 1 0", "HalvoricPOP3 1536 2 0"}},
  };
  for (const Case& c : cases) {
    fs::remove(dir.file("config/migrate.dat"));
    int n = 0;
    for (uint8_t s : c.states) ASSERT_TRUE(store::UpdateMigrateRecord(1, Make("u" + std::to_string(n++), "p", s)));
    // Drops the commands of the previous row, which would otherwise be counted with this one's.
    fake.ClearRequests();
    EXPECT_EQ(store::FinishMigration(), c.result);
    EXPECT_EQ(fake.Commands(), c.commands);
  }
  // A missing queue counts as empty.
  fs::remove(dir.file("config/migrate.dat"));
  EXPECT_EQ(store::FinishMigration(), 2);
}

TEST_F(MigrationQueueTest, StatusFromTheService) {
  std::string reply(48, '\0');
  // Five little-endian 32-bit numbers, 10 to 14, of which only the low byte is set: i = 2 puts 12
  // at offset 8. The two doubles follow at 24 and 32.
  for (int i = 0; i < 5; ++i) reply[i * 4] = static_cast<char>(10 + i);
  const double day = 46000.5;
  std::memcpy(&reply[24], &day, 8);
  std::memcpy(&reply[32], &day, 8);
  reply[40] = 'X';  // beyond the record: not copied
  fake.SetReply("HalvoricPOP3", 4100, reply);
  Record status(40);
  // Filled with a non-zero byte so that the zeros expected below prove the call clears the record
  // even when it fails.
  status.Fill(0, 40, 0xEE);
  EXPECT_FALSE(store::QueryMigrationStatus(status));  // migration off: not asked
  EXPECT_EQ(status.Bytes(0, 40), std::string(40, '\0'));
  EXPECT_TRUE(fake.Requests().empty());

  store::SetConfigInt(365, 1);
  ASSERT_TRUE(store::QueryMigrationStatus(status));
  EXPECT_EQ(status.Bytes(0, 40), reply.substr(0, 40));
  // A successful query also renews the copy the library keeps.
  EXPECT_EQ(store::MigrationStatusCopy().Bytes(0, 40), reply.substr(0, 40));
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The request is the number 4100, 0x1004, low byte first. The length is given because the string
  // holds zero bytes.
  EXPECT_EQ(fake.Requests()[0].bytes, std::string("\x04\x10\x00\x00", 4));

  // A service that is not there: false, zeroed.
  fake.RemovePipe("HalvoricPOP3");
  EXPECT_FALSE(store::QueryMigrationStatus(status));
  EXPECT_EQ(status.Bytes(0, 40), std::string(40, '\0'));
}

// A service that takes the question and never answers costs one wait for
// the whole group of status settings, not one per setting.
TEST_F(MigrationQueueTest, AStalledServiceIsWaitedForOnce) {
  core::UpdateServiceSettings([](core::ServiceSettings& s) { s.pipeTimeoutMs = 300; });
  store::SetConfigInt(365, 1);
  fake.SetBehaviour("HalvoricPOP3", testsupport::FakeService::Behaviour::Stall);
  Record status(40);
  // Each call fails, yet the count below is one request: after the first timeout the later calls
  // must fail without asking again.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(store::QueryMigrationStatus(status));
  fake.Drain();
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(status.Bytes(0, 40), std::string(40, '\0'));
}

TEST_F(MigrationQueueTest, LogAndErrorFile) {
  platform::SetFixedUnixTime(1700000000);  // 2023-11-14 22:13:20 UTC
  EXPECT_FALSE(store::WriteMigrationLog(0xAB, "nothing"));  // no log file set
  // A file name of blanks counts as none.
  store::SetConfigText(368, "   ");
  EXPECT_FALSE(store::WriteMigrationLog(0xAB, "nothing"));
  store::SetConfigText(368, dir.file("migrate.log"));
  // Only the text up to the first line break is logged, so one call makes one line. The number is
  // padded to eight hex digits: 0xAB becomes 000000AB.
  EXPECT_TRUE(store::WriteMigrationLog(0xAB, "'a@one.test' migrated, 3 messages\r\nsecond line"));
  EXPECT_TRUE(store::WriteMigrationLog(0x12345678, "two"));
  EXPECT_EQ(dir.read("migrate.log"),
            "[000000AB] Tue, 14 Nov 2023 22:13:20 -0000 'a@one.test' migrated, 3 messages\r\n"
            "[12345678] Tue, 14 Nov 2023 22:13:20 -0000 two\r\n");

  // Unlike the log, the error file keeps line breaks inside the text and adds one at the end.
  EXPECT_TRUE(store::AppendMigrationError("first\r\nmore"));
  EXPECT_TRUE(store::AppendMigrationError("second"));
  EXPECT_EQ(dir.read("config/migrate.err"), "first\r\nmore\r\nsecond\r\n");
}

}  // namespace
