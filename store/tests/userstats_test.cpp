// User statistics on real mailbox folders: the daily records, the yearly
// files and the export, with the accounts in users.cfg files or in a real
// SQLite file through our database layer.
#include "store/userstats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/mailboxrecords.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;
namespace uo = store::useroff;
namespace so = store::statoff;

// Drives the statistics store with records built by hand and compares its files byte for byte and
// its exports line by line. Stat() packs one day into bytes that a test either places in
// userstat.dat or a ~stat yearly file before an export, or expects to find there after
// AddUserStatistics. The fixture builds a new installation for a test and stops the clock at 15
// January 2026, so "today" and "this year" are known. A test that needs another day or a new year
// moves the clock itself before the next call.
double Day(int y, int m, int d) { return platform::EncodeDate(y, m, d); }
// Unix seconds of a local (here UTC) date at hh:00.
double UnixAt(int y, int m, int d, int hour = 12) {
  // Dates count in days, so an hour is a fraction of one: 12 gives 0.5. The divisor has to be
  // 24.0, as integer division would turn every hour below 24 into midnight.
  return platform::LocalToUnix(Day(y, m, d) + hour / 24.0);
}

// A 32-byte record: received, sent, sent out, and their byte amounts.
std::string Stat(double day, uint32_t r, uint32_t s, uint32_t o, uint32_t rb, uint32_t sb,
                 uint32_t ob) {
  // The 8-byte day and the six 4-byte counters fill all 32 bytes, so comparing two such strings
  // compares every field.
  Record rec(store::kUserStatRecordSize);
  rec.SetF64(so::kDay, day);
  rec.SetU32(so::kReceived, r);
  rec.SetU32(so::kSent, s);
  rec.SetU32(so::kSentOut, o);
  rec.SetU32(so::kReceivedBytes, rb);
  rec.SetU32(so::kSentBytes, sb);
  rec.SetU32(so::kSentOutBytes, ob);
  return rec.Bytes(0, rec.size());
}

std::vector<std::string> Records(const std::string& bytes) {
  std::vector<std::string> out;
  // Only whole records come out: 70 bytes give two, and the last 6 are dropped.
  for (size_t off = 0; off + 32 <= bytes.size(); off += 32) out.push_back(bytes.substr(off, 32));
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // A last line without CRLF still counts. After a final CRLF, start equals the size and the
    // loop ends, so "a\r\nb\r\n" gives two lines and no empty third.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The parameter picks where accounts live: false for users.cfg files, true for the database. The
// expected results are the same for both.
class UserStatsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ, so that the dates a test writes and the day the
    // store works out agree on any machine.
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    if (GetParam()) {
      // A fatal failure inside a helper only leaves that helper; the macro makes SetUp stop as
      // well.
      ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir));
    }
    platform::SetFixedUnixTime(UnixAt(2026, 1, 15));
  }
  void TearDown() override {
    core::ResetLibraryState();
    // The fixed time is process-wide and would otherwise carry over into the tests that run later.
    platform::ResetClock();
  }
  void AddDomain(const std::string& name) { testsupport::AddStoreDomain(dir, name); }
  // A user whose mailbox is mail/<domain>/<first alias>/ (created).
  void AddUser(const std::string& domain, const std::string& aliases, uint8_t type = 0) {
    Record r = User(domain, aliases);
    r.SetU8(uo::kAccountType, type);
    // Index -1 adds a new account instead of replacing one.
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount(domain, r, index, "test"));
    // The folder is made here because statistics are not written for a mailbox whose folder is
    // missing.
    fs::create_directories(dir.file(Mailbox(domain, aliases)));
  }
  Record User(const std::string& domain, const std::string& aliases) {
    Record r(store::kUserRecordSize);
    r.SetText(uo::kAliasList, 255, aliases);
    // With a single alias find() gives npos and substr() keeps the whole text; "john;jo" gives
    // one.test\john\.
    r.SetText(uo::kMailboxPath, 127, domain + "\\" + aliases.substr(0, aliases.find(';')) + "\\");
    return r;
  }
  std::string Mailbox(const std::string& domain, const std::string& aliases) {
    return "mail/" + domain + "/" + aliases.substr(0, aliases.find(';')) + "/";
  }
  std::string Export(const std::string& from, const std::string& to, const std::string& filter,
                     bool perDay = false) {
    const std::string out = dir.winPath() + "export.csv";
    // EXPECT, not ASSERT, because ASSERT returns without a value and this method has to return a
    // string. Repeated calls reuse the same output name, so each export has to replace the one
    // before.
    EXPECT_TRUE(store::ExportUserStatistics(from, to, filter, perDay, out));
    return dir.read("export.csv");
  }

  testsupport::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Storage, UserStatsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Files"; });

// The daily records involve no account store: file storage only.
class DailyStatsTest : public UserStatsTest {};
INSTANTIATE_TEST_SUITE_P(Files, DailyStatsTest, ::testing::Values(false));

TEST_P(DailyStatsTest, DailyRecordsAddUpAndStopAtTheirLimit) {
  fs::create_directories(dir.file("mail/one.test/john"));
  const Record user = User("one.test", "john");
  Record inc(store::kUserStatRecordSize);
  inc.SetF64(so::kDay, 12345);  // not used
  inc.SetU32(so::kReceived, 1);
  inc.SetU32(so::kReceivedBytes, 3000);
  // 256 below the 32-bit limit: the first addition fits, the second would wrap to 0xFFFFFE00.
  inc.SetU32(so::kSentOutBytes, 0xFFFFFF00u);

  store::AddUserStatistics(user, inc);
  std::vector<std::string> recs = Records(dir.read("mail/one.test/john/userstat.dat"));
  ASSERT_EQ(recs.size(), 1u) << "the first message of a day appends a record";
  // The day comes from the clock, not from the increment, and is stored as a whole date without
  // the noon fraction.
  EXPECT_EQ(recs[0], Stat(Day(2026, 1, 15), 1, 0, 0, 3000, 0, 0xFFFFFF00u));

  store::AddUserStatistics(user, inc);
  recs = Records(dir.read("mail/one.test/john/userstat.dat"));
  ASSERT_EQ(recs.size(), 1u) << "further messages of the day add to it";
  EXPECT_EQ(recs[0], Stat(Day(2026, 1, 15), 2, 0, 0, 6000, 0, 0xFFFFFFFFu))
      << "a counter stops at 4,294,967,295 instead of wrapping";

  // Midnight exactly, the first moment that belongs to the new day.
  platform::SetFixedUnixTime(UnixAt(2026, 1, 16, 0));
  inc.SetU32(so::kSentOutBytes, 0);
  inc.SetU32(so::kSent, 4);
  store::AddUserStatistics(user, inc);
  recs = Records(dir.read("mail/one.test/john/userstat.dat"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], Stat(Day(2026, 1, 16), 1, 4, 0, 3000, 0, 0));

  // No mailbox path, or no mailbox folder: nothing is written.
  Record none(store::kUserRecordSize);
  // An empty path joined to the mail folder would name mail/userstat.dat, the file that holds the
  // mail folder's own statistics.
  store::AddUserStatistics(none, inc);
  EXPECT_FALSE(dir.exists("mail/userstat.dat"));
  store::AddUserStatistics(User("one.test", "gone"), inc);
  EXPECT_FALSE(dir.exists("mail/one.test/gone"));
}

TEST_P(DailyStatsTest, NewYearMovesTheRecordsToTheYearlyFileWithoutLosingAny) {
  const std::string box = "mail/one.test/john/";
  fs::create_directories(dir.file(box));
  const Record user = User("one.test", "john");
  Record inc(store::kUserStatRecordSize);
  inc.SetU32(so::kReceived, 1);

  const std::string dec30 = Stat(Day(2025, 12, 30), 5, 0, 0, 0, 0, 0);
  const std::string dec31 = Stat(Day(2025, 12, 31), 6, 0, 0, 0, 0, 0);
  dir.write(box + "userstat.dat", dec30 + dec31);
  store::AddUserStatistics(user, inc);
  // The test never made ~stat, so the move has to create it. The file is named after the year of
  // the records, not the year that has just begun.
  EXPECT_EQ(dir.read(box + "~stat/2025.dat"), dec30 + dec31);
  EXPECT_EQ(dir.read(box + "userstat.dat"), Stat(Day(2026, 1, 15), 1, 0, 0, 0, 0, 0));

  // The next year, with a yearly file already there: the records are added
  // to its end, and the current file starts again.
  const std::string old2026 = Stat(Day(2026, 3, 1), 9, 0, 0, 0, 0, 0);
  dir.write(box + "~stat/2026.dat", old2026);
  platform::SetFixedUnixTime(UnixAt(2027, 1, 1));
  store::AddUserStatistics(user, inc);
  EXPECT_EQ(dir.read(box + "~stat/2026.dat"), old2026 + Stat(Day(2026, 1, 15), 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(dir.read(box + "userstat.dat"), Stat(Day(2027, 1, 1), 1, 0, 0, 0, 0, 0));

  // A yearly name that cannot take the records (a folder stands there): the
  // records stay where they are and the new day is added after them.
  fs::create_directories(dir.file(box + "~stat/2027.dat"));
  // The current file now holds a 2027 record, so the move aims at 2027.dat, where the folder
  // stands.
  platform::SetFixedUnixTime(UnixAt(2028, 2, 2));
  store::AddUserStatistics(user, inc);
  EXPECT_EQ(dir.read(box + "userstat.dat"),
            Stat(Day(2027, 1, 1), 1, 0, 0, 0, 0, 0) + Stat(Day(2028, 2, 2), 1, 0, 0, 0, 0, 0));
}

TEST_P(UserStatsTest, ExportSumsTheRangeAcrossYearlyFiles) {
  AddDomain("one.test");
  AddDomain("two.test");
  AddUser("one.test", "john;jo");
  AddUser("one.test", "mary");
  AddUser("one.test", "list", store::kMailingList);
  AddUser("two.test", "ann");
  const std::string john = Mailbox("one.test", "john");
  // Only 15 December is in the range. Its 1023 bytes sent out and the 1 byte of 2 January make
  // exactly 1 KB, which shows that bytes are added up before they are cut to KB.
  dir.write(john + "~stat/2025.dat", Stat(Day(2025, 11, 30), 100, 100, 100, 100, 100, 100) +
                                         Stat(Day(2025, 12, 15), 1, 2, 3, 2048, 4096, 1023));
  dir.write(john + "userstat.dat", Stat(Day(2026, 1, 2), 10, 20, 30, 1024, 1024, 1) +
                                       Stat(Day(2026, 2, 1), 100, 100, 100, 100, 100, 100));
  dir.write(john + "1.imap", std::string(3000, 'm'));
  // Messages in subfolders count too: 3000 + 2000 bytes are reported as 2 messages and 4 KB,
  // rounded down.
  dir.write(john + "sub/2.tmp", std::string(2000, 'm'));
  Record access(store::kUserAccessSize);
  access.SetF64(store::accessoff::kLastSent, Day(2026, 1, 2) + 0.5);
  // 13:04:05 as a fraction of a day. The access time left unset between the two shows up as an
  // empty column.
  access.SetF64(store::accessoff::kLastLogin, Day(2026, 1, 3) + (13 * 3600 + 4 * 60 + 5) / 86400.0);
  dir.write(john + "useraccess.dat", access.Bytes(0, access.size()));
  dir.write(Mailbox("two.test", "ann") + "userstat.dat",
            Stat(Day(2026, 1, 10), 1, 1, 1, 5000, 0, 0));
  dir.write("mail/userstat.dat", Stat(Day(2026, 1, 5), 7, 0, 0, 0, 0, 0));

  const std::vector<std::string> lines = Lines(Export("2025/12/1", "2026/1/31", ""));
  // Header, john, mary, ann, the "-" line and the "*" line; the mailing list gets none.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], store::kUserStatHeader);
  EXPECT_EQ(lines[1], "one.test,john;jo,11,3,22,5,33,1,2026/01/02 12:00:00,,2026/01/03 13:04:05,2,4");
  EXPECT_EQ(lines[2], "one.test,mary,0,0,0,0,0,0,,,,0,0");
  EXPECT_EQ(lines[3], "two.test,ann,1,4,1,0,1,0,,,,0,0");
  EXPECT_EQ(lines[4], "-,-,7,0,0,0,0,0,,,,0,0") << "the mail folder's own statistics";
  // Received is 11 + 0 + 1 + 7 = 19, so the "-" line is part of the total. Only john has access
  // times and messages, so those columns repeat his.
  EXPECT_EQ(lines[5], "*,*,19,7,23,5,34,1,2026/01/02 12:00:00,,2026/01/03 13:04:05,2,4");

  // Filters: "*" is everything; "@domain" and "local@domain" patterns; with
  // a filter there is no "-" line, but always a "*" line.
  EXPECT_EQ(Lines(Export("2025/12/1", "2026/1/31", "*")).size(), 6u);
  // Matching ignores case and looks at every alias, yet the line shows the full alias list. Lines
  // keep the order of the accounts, not of the patterns: mary comes before ann.
  struct Case {
    const char* filter;
    std::vector<std::string> firstFields;
  } cases[] = {
      {"@two.test", {"two.test,ann", "*,*"}},
      {"ONE.*", {"one.test,john;jo", "one.test,mary", "*,*"}},
      {"jo@one.test", {"one.test,john;jo", "*,*"}},
      {"ann@*;mary@one.test", {"one.test,mary", "two.test,ann", "*,*"}},
      {"nobody@one.test", {"*,*"}},
      {"@", {"*,*"}},  // a filter of one empty domain pattern selects nothing
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = Lines(Export("2025/12/1", "2026/1/31", c.filter));
    std::vector<std::string> fields;
    // Skips the header and cuts each line at its second comma, leaving domain and aliases.
    for (size_t i = 1; i < got.size(); ++i) {
      fields.push_back(got[i].substr(0, got[i].find(',', got[i].find(',') + 1)));
    }
    EXPECT_EQ(fields, c.firstFields) << c.filter;
  }
}

TEST_P(UserStatsTest, ExportOverManyYearsAndAccountsWithoutAMailbox) {
  AddDomain("one.test");
  AddUser("one.test", "john");
  Record noMailbox = User("one.test", "nobox");
  // Written without AddUser, which would give the account a mailbox path and folder.
  noMailbox.SetText(uo::kMailboxPath, 127, "");
  int32_t index = -1;
  ASSERT_TRUE(store::WriteAccount("one.test", noMailbox, index, "test"));
  const std::string john = Mailbox("one.test", "john");
  dir.write(john + "~stat/1999.dat", Stat(Day(1999, 5, 5), 1, 0, 0, 0, 0, 0));
  dir.write(john + "~stat/2025.dat", Stat(Day(2025, 5, 5), 10, 0, 0, 0, 0, 0));
  dir.write(john + "~stat/02025.dat", Stat(Day(2025, 5, 6), 1000, 0, 0, 0, 0, 0));  // not a year name
  dir.write(john + "~stat/notes.dat", Stat(Day(2025, 5, 7), 1000, 0, 0, 0, 0, 0));
  dir.write(john + "userstat.dat", Stat(Day(2026, 1, 2), 100, 0, 0, 0, 0, 0));
  dir.write("mail/userstat.dat", Stat(Day(2026, 1, 5), 7, 0, 0, 0, 0, 0));

  const std::vector<std::string> lines = Lines(Export("1900/1/1", "9999/12/31", ""));
  ASSERT_EQ(lines.size(), 5u);
  // 1 + 10 + 100: each file that counts has its own decimal digit, so a wrong sum shows which one
  // was missed or, with 1000 added, wrongly read.
  EXPECT_EQ(lines[1], "one.test,john,111,0,0,0,0,0,,,,0,0");
  EXPECT_EQ(lines[2], "one.test,nobox,0,0,0,0,0,0,,,,0,0")
      << "no mailbox path: no statistics, not those of the mail folder";
  EXPECT_EQ(lines[3], "-,-,7,0,0,0,0,0,,,,0,0");
  EXPECT_EQ(lines[4], "*,*,118,0,0,0,0,0,,,,0,0");
}

TEST_P(UserStatsTest, ExportPerDayAndRefusals) {
  AddDomain("one.test");
  AddUser("one.test", "john");
  const std::string john = Mailbox("one.test", "john");
  dir.write(john + "~stat/2025.dat", Stat(Day(2025, 12, 31), 1, 2, 3, 1024, 2048, 3072));
  dir.write(john + "userstat.dat", Stat(Day(2026, 1, 2), 4, 5, 6, 4096, 5120, 6144));

  const std::vector<std::string> lines = Lines(Export("2025/12/31", "2026/1/2", "", true));
  ASSERT_EQ(lines.size(), 4u);
  // Each day of the range has an entry ending in ";", including 1 January, which has no record and
  // gives 0. The totals line below keeps plain sums: 1 + 4 = 5.
  EXPECT_EQ(lines[1], "one.test,john,1;0;4;,1;0;4;,2;0;5;,2;0;5;,3;0;6;,3;0;6;,,,,0,0");
  EXPECT_EQ(lines[2], "-,-,0,0,0,0,0,0,,,,0,0");
  EXPECT_EQ(lines[3], "*,*,5,5,7,7,9,9,,,,0,0");

  const std::string out = dir.winPath() + "x.csv";
  // A month of 13 or a word instead of a date is refused, and no output file is left behind.
  EXPECT_FALSE(store::ExportUserStatistics("2026/13/1", "2026/1/2", "", false, out));
  EXPECT_FALSE(store::ExportUserStatistics("2026/1/1", "yesterday", "", false, out));
  EXPECT_FALSE(dir.exists("x.csv"));
  // The export does not create the folder of its output file; it answers false.
  EXPECT_FALSE(store::ExportUserStatistics("2026/1/1", "2026/1/2", "", false,
                                           dir.winPath() + "missing\\x.csv"));
  EXPECT_FALSE(store::ExportUserStatistics("2026/1/1", "2026/1/2", "", false, ""));
}

}  // namespace
