// The per-mailbox records on a real mail folder: limits.dat, useraccess.dat,
// active.dat, login.dat, the activity test and the mailbox quota.
#include "store/mailboxrecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/folders.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;
namespace uo = store::useroff;

// 2026-03-10 12:00:00 UTC.
constexpr double kNoonUnix = 1773144000.0;

// Each test works on its own mail root with a fixed clock in UTC. Mailbox folders are left out on
// purpose, because the functions differ in whether they create one, and several tests check just
// that.
class MailboxRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    fs::create_directories(dir.file("mail"));
    store::UpdateFolderSettings([&](auto& folders) {
      folders.mailFolder = dir.winPath() + "mail\\";
      folders.configFolder = dir.winPath() + "config\\";
    });
    platform::SetFixedUnixTime(kNoonUnix);
    // Sleeps are recorded instead of waited for, so a test can check the requested time without
    // spending it. The lambda refers to this fixture, so TearDown must remove it before the
    // fixture goes away.
    platform::SetSleeper([this](uint32_t ms) { slept.push_back(ms); });
  }
  void TearDown() override {
    platform::ResetClock();
    platform::ResetSleeper();
    core::ResetLibraryState();
  }
  // A user whose mailbox is mail/<name>/ (not created).
  Record User(const std::string& name = "john") {
    Record r(store::kUserRecordSize);
    r.SetText(uo::kAliasList, 255, name);
    // The path is relative to the mail folder and ends in a backslash. A record made without this
    // call has no mailbox path, which other tests use as a case of its own.
    r.SetText(uo::kMailboxPath, 127, "one.test\\" + name + "\\");
    return r;
  }
  // The same mailbox as in User, written with forward slashes and relative to the temporary
  // folder, for direct file checks.
  std::string Mailbox(const std::string& name = "john") { return "mail/one.test/" + name + "/"; }

  testsupport::TempDir dir;
  std::vector<uint32_t> slept;
};

TEST_F(MailboxRecordsTest, LimitsRoundTripCreatesTheFolderAndReadsZerosWhenMissingOrShort) {
  Record user = User();
  Record limits(store::kAccountLimitsSize);
  // Filling the record with a non-zero pattern proves that the reader clears it when the file is
  // missing, and does not just leave it alone.
  limits.Fill(0, limits.size(), 0xAB);
  store::ReadAccountLimits(user, limits);
  EXPECT_EQ(limits.Bytes(0, 16), std::string(16, '\0')) << "missing file reads as zeros";

  limits.SetF64(store::limitsoff::kDay, 46091.0);
  limits.SetU32(store::limitsoff::kMessages, 7);
  // The value lies above the signed 32-bit range, so a signed conversion on the way to or from the
  // file would show. One 8-byte number and two 4-byte numbers make up the 16 bytes checked below.
  limits.SetU32(store::limitsoff::kKilobytes, 0xFFFFFFF0u);
  ASSERT_TRUE(store::WriteAccountLimits(user, limits));  // the folder did not exist
  EXPECT_EQ(fs::file_size(dir.file(Mailbox() + "limits.dat")), 16u);

  Record back(store::kAccountLimitsSize);
  store::ReadAccountLimits(user, back);
  EXPECT_EQ(back.F64(store::limitsoff::kDay), 46091.0);
  EXPECT_EQ(back.U32(store::limitsoff::kMessages), 7u);
  EXPECT_EQ(back.U32(store::limitsoff::kKilobytes), 0xFFFFFFF0u);

  // Ten bytes would cover the day and part of the next field. The record still holds the values
  // read before, so the check shows that a short file yields neither old nor partial data.
  dir.write(Mailbox() + "limits.dat", std::string(10, '\x01'));
  store::ReadAccountLimits(user, back);
  EXPECT_EQ(back.Bytes(0, 16), std::string(16, '\0')) << "a short file reads as zeros";
}

TEST_F(MailboxRecordsTest, UserAccessSetsOneDateAndKeepsTheStoredIPWithoutANewOne) {
  Record user = User();
  // Unlike writing the limits, this update does nothing when the mailbox folder is missing, so the
  // folder is created by hand before the real steps.
  store::UpdateUserAccess(user, store::UserAccessKind::kLogin, "10.0.0.1");
  EXPECT_FALSE(dir.exists(Mailbox())) << "the mailbox folder is not created here";

  fs::create_directories(dir.file(Mailbox()));
  const double now = platform::Now();
  store::UpdateUserAccess(user, store::UserAccessKind::kLogin, "10.0.0.1");
  // The clock moves one minute before each further update, so every date gets its own value and a
  // write to the wrong field cannot go unnoticed.
  platform::SetFixedUnixTime(kNoonUnix + 60);
  store::UpdateUserAccess(user, store::UserAccessKind::kSent, "192.0.2.9");
  platform::SetFixedUnixTime(kNoonUnix + 120);
  store::UpdateUserAccess(user, store::UserAccessKind::kReceived, "");
  platform::SetFixedUnixTime(kNoonUnix + 180);
  store::UpdateUserAccess(user, store::UserAccessKind::kLogin, "");

  // Three 8-byte dates take 24 bytes, and the address field with room for 63 characters takes the
  // other 64.
  ASSERT_EQ(fs::file_size(dir.file(Mailbox() + "useraccess.dat")), 88u);
  Record access(store::kUserAccessSize);
  store::ReadUserAccess(user, access);
  // Dates count in days, so 60 seconds is 60.0 / 86400. The login date is the one from the last
  // call, although that call brought no address.
  EXPECT_DOUBLE_EQ(access.F64(store::accessoff::kLastSent), now + 60.0 / 86400);
  EXPECT_DOUBLE_EQ(access.F64(store::accessoff::kLastReceived), now + 120.0 / 86400);
  EXPECT_DOUBLE_EQ(access.F64(store::accessoff::kLastLogin), now + 180.0 / 86400);
  EXPECT_EQ(access.Text(store::accessoff::kLastLoginIP, 63), "10.0.0.1")
      << "a login without an IP keeps the stored one; a send never sets it";

  // An address longer than the field is cut to its first 63 characters.
  const std::string longIp(80, '7');
  store::UpdateUserAccess(user, store::UserAccessKind::kLogin, longIp);
  store::ReadUserAccess(user, access);
  EXPECT_EQ(access.Text(store::accessoff::kLastLoginIP, 63), longIp.substr(0, 63));

  Record noPath(store::kUserRecordSize);
  store::UpdateUserAccess(noPath, store::UserAccessKind::kLogin, "10.0.0.2");
  EXPECT_FALSE(dir.exists("mail/useraccess.dat")) << "no mailbox path: nothing is written";
}

// One function does both jobs: with true it writes the file and returns 0, with false it returns
// the file's age in days. A missing file also gives 0, so the result alone cannot tell it from a
// fresh one.
TEST_F(MailboxRecordsTest, ActiveFileWriteCreatesTheFolderAndReadGivesItsAge) {
  const std::string path = dir.winPath() + "mail\\a\\b\\active.dat";
  EXPECT_EQ(store::TouchOrAgeActiveFile(path, false), 0.0) << "missing file";
  EXPECT_EQ(store::TouchOrAgeActiveFile(path, true, "x"), 0.0);
  EXPECT_EQ(dir.read("mail/a/b/active.dat"), "x");
  store::TouchOrAgeActiveFile(path, true);
  EXPECT_EQ(dir.read("mail/a/b/active.dat"), "") << "write mode empties the file";

  // The file is dated back by 31 days and 6 hours. The tolerance of two seconds leaves room for
  // rounding in the stored file time.
  ASSERT_TRUE(platform::SetFileModTime(path, platform::Now() - 31.25));
  EXPECT_NEAR(store::TouchOrAgeActiveFile(path, false), 31.25, 2.0 / 86400);
}

TEST_F(MailboxRecordsTest, AccountActivityByExpiryAndInactivity) {
  // The expiry date is a whole day while the clock stands at noon, so "expires today" shows that
  // the account stays active through its last day.
  const double today = std::floor(platform::Now());
  struct Case {
    const char* what;
    bool expires;
    double expiry;        // days from today
    uint16_t inactivity;  // days, 0 none
    double activeAge;     // days, < 0: no active.dat
    // Inactivity is counted in whole days: with a limit of 30, an age of 30.9 counts as 30 and is
    // still active, while 31.5 counts as 31 and is not. A mailbox without active.dat is active.
    bool active;
  } cases[] = {
      {"no limits", false, -100, 0, -1, true},
      {"expires today", true, 0, 0, -1, true},
      {"expired yesterday", true, -1, 0, -1, false},
      {"expiry flag off", false, -1, 0, -1, true},
      {"30 days, active.dat 31 days old", false, 0, 30, 31.5, false},
      {"30 days, active.dat 30.9 days old", false, 0, 30, 30.9, true},
      {"30 days, no active.dat", false, 0, 30, -1, true},
      {"no limit, old active.dat", false, 0, 0, 400, true},
  };
  for (const Case& c : cases) {
    // Removes the active.dat of the previous case, which would otherwise decide the cases that
    // expect none.
    fs::remove_all(dir.file(Mailbox()));
    Record user = User();
    user.SetU8(uo::kExpires, c.expires ? 1 : 0);
    user.SetF64(uo::kExpiryDate, today + c.expiry);
    // The limit sits in the upper 16 bits, so 30 gives 0x1E1234. The filler in the lower half must
    // be ignored: with a limit of 0 the field is still not zero, yet no limit may apply.
    user.SetU32(uo::kInactivityAndMore, (static_cast<uint32_t>(c.inactivity) << 16) | 0x1234u);
    if (c.activeAge >= 0) {
      const std::string path = dir.winPath() + "mail\\one.test\\john\\active.dat";
      store::TouchOrAgeActiveFile(path, true);
      ASSERT_TRUE(platform::SetFileModTime(path, platform::Now() - c.activeAge));
    }
    EXPECT_EQ(store::IsAccountActive(user), c.active) << c.what;
  }
}

// The mailbox holds 600 kB and, in a subfolder, 400 kB that count, so 1,000 kB are used in every
// case. If the text file counted too, the use would be 1,900 kB and nearly all cases would change.
TEST_F(MailboxRecordsTest, QuotaOfAccountOrDomainWithPercent) {
  fs::create_directories(dir.file(Mailbox() + "sub"));
  dir.write(Mailbox() + "1.imap", std::string(600 * 1024, 'a'));
  dir.write(Mailbox() + "sub/2.tmp", std::string(400 * 1024, 'b'));
  dir.write(Mailbox() + "not-a-message.txt", std::string(900 * 1024, 'c'));  // not counted

  Record account = User();
  Record domain(store::kDomainRecordSize);
  struct Case {
    const char* what;
    bool ownLimit;
    uint32_t accountKb;
    bool domainLimits;
    int32_t domainKb;
    int64_t message;
    bool warnings;
    bool fits;
    int32_t percent;
  } cases[] = {
      {"1,000 kB full, 1,023 bytes fit", true, 1000, false, 0, 1023, true, true, 100},
      {"1,000 kB full, 1,024 bytes do not", true, 1000, false, 0, 1024, true, false, 100},
      {"2,000 kB, half full", true, 2000, false, 0, 0, true, true, 50},
      {"no warnings: percent stays 0", true, 1000, false, 0, 5000, false, false, 0},
      {"own limit 0: no limit", true, 0, true, 10, 1 << 20, true, true, 0},
      {"no own flag, domain limits off", false, 10, false, 10, 1 << 20, true, true, 0},
      {"domain limit 1,000 kB", false, 10, true, 1000, 1024, true, false, 100},
      {"domain limit 4,000 kB", false, 10, true, 4000, 0, true, true, 25},
  };
  for (const Case& c : cases) {
    // Offset 1285 holds the flag for an own limit and 1288 the limit in kB; both are set in every
    // case, since the records are reused.
    account.SetU8(1285, c.ownLimit ? 1 : 0);
    account.SetU32(1288, c.accountKb);
    store::SetConfigInt(store::kSettingDomainLimits, c.domainLimits ? 1 : 0);
    store::SetConfigInt(store::kSettingQuotaWarnings, c.warnings ? 1 : 0);
    domain.SetI32(store::domoff::kMailboxSize, c.domainKb);
    // The odd start value proves that the percentage is written in every case, also as 0 when
    // there is no limit or warnings are off.
    int32_t percent = -7;
    EXPECT_EQ(store::CheckMailboxQuota(account, c.message, "one.test", &domain, percent), c.fits)
        << c.what;
    EXPECT_EQ(percent, c.percent) << c.what;
  }
}

TEST_F(MailboxRecordsTest, QuotaWithADomainRecordThatCannotBeLoadedLetsTheMessageIn) {
  dir.write(Mailbox() + "1.imap", std::string(4096, 'a'));
  Record account = User();
  store::SetConfigInt(store::kSettingDomainLimits, 1);
  int32_t percent = 0;
  // The account has no limit of its own and no domain record is passed, so one has to be found by
  // name. When that fails, even a message of 1 GiB is let in.
  EXPECT_TRUE(store::CheckMailboxQuota(account, 1 << 30, "nowhere.test", nullptr, percent));
}

// A lock needs both a count at the limit of 3 and a previous failure no more than 10 minutes back.
// Each failure is stored even when it does not lock: in the second case the one at minute 61 comes
// too late, but the one at 62 is a minute after it and locks.
TEST_F(MailboxRecordsTest, LoginFailuresLockWithinTheLockOutTime) {
  store::SetConfigInt(store::kSettingLockoutFailures, 3);
  store::SetConfigInt(store::kSettingLockoutMinutes, 10);
  fs::create_directories(dir.file(Mailbox()));
  Record user = User();
  const double minute = 60;
  struct Step {
    double atMinutes;  // from the start
    bool failed;
    bool locked;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"third failure within 10 minutes of the second locks",
       {{0, true, false}, {1, true, false}, {5, true, true}, {6, true, true}}},
      {"third failure an hour after the second does not",
       {{0, true, false}, {1, true, false}, {61, true, false}, {62, true, true}}},
      {"a success in between resets the count",
       {{0, true, false}, {1, true, false}, {2, false, false}, {3, true, false}, {4, true, false},
        {5, true, true}}},
  };
  for (const Case& c : cases) {
    // Each case starts without a stored count, or failures from the case before would lock it too
    // early.
    fs::remove(dir.file(Mailbox() + "login.dat"));
    int n = 0;
    for (const Step& s : c.steps) {
      platform::SetFixedUnixTime(kNoonUnix + s.atMinutes * minute);
      EXPECT_EQ(store::CheckLoginFailures(user, false, s.failed), s.locked)
          << c.what << ", step " << n;
      ++n;
    }
  }
  // With the second argument false no step may ask for a sleep.
  EXPECT_TRUE(slept.empty());

  // The stored form: count at 0, last failure at 8.
  fs::remove(dir.file(Mailbox() + "login.dat"));
  platform::SetFixedUnixTime(kNoonUnix);
  store::CheckLoginFailures(user, false, true);
  store::CheckLoginFailures(user, false, true);
  const std::string bytes = dir.read(Mailbox() + "login.dat");
  ASSERT_EQ(bytes.size(), 24u);
  // The 24 bytes are the count at 0, four zero bytes, the time of the last failure at 8 and eight
  // zero bytes at 16. Checking the unused parts keeps the stored format fixed.
  Record rec(24);
  rec.SetBytes(0, bytes);
  EXPECT_EQ(rec.U32(store::loginoff::kCount), 2u);
  EXPECT_DOUBLE_EQ(rec.F64(store::loginoff::kLastFailure), platform::Now());
  EXPECT_EQ(rec.U32(4), 0u);
  EXPECT_EQ(rec.U64(16), 0u);

  store::CheckLoginFailures(user, false, false);
  EXPECT_FALSE(dir.exists(Mailbox() + "login.dat")) << "a success deletes login.dat";
}

TEST_F(MailboxRecordsTest, LoginFailuresEdges) {
  Record user = User();
  // A failure limit of 0 switches the check off before any file or folder is created.
  store::SetConfigInt(store::kSettingLockoutFailures, 0);
  EXPECT_FALSE(store::CheckLoginFailures(user, false, true));
  EXPECT_FALSE(dir.exists(Mailbox())) << "no failure limit: nothing is touched";

  store::SetConfigInt(store::kSettingLockoutFailures, 1);
  store::SetConfigInt(store::kSettingLockoutMinutes, 10);
  EXPECT_FALSE(store::CheckLoginFailures(user, false, true))
      << "the lock-out time runs from the previous failure: the first one has none";
  EXPECT_TRUE(dir.exists(Mailbox() + "login.dat")) << "the mailbox folder was created";
  // With a limit of 1 the second failure is the first that has an earlier one to measure from, and
  // that one is zero minutes old, so it locks.
  EXPECT_TRUE(store::CheckLoginFailures(user, false, true));

  Record noPath(store::kUserRecordSize);
  EXPECT_FALSE(store::CheckLoginFailures(noPath, false, true));

  // A count at its limit stays there instead of wrapping to 0 (unlocked).
  Record rec(24);
  // The stored failure is dated now, so the lock-out time is met and only the handling of the
  // highest count decides the result.
  rec.SetU32(store::loginoff::kCount, 0xFFFFFFFFu);
  rec.SetF64(store::loginoff::kLastFailure, platform::Now());
  dir.write(Mailbox() + "login.dat", rec.Bytes(0, 24));
  EXPECT_TRUE(store::CheckLoginFailures(user, false, true));
  rec.SetBytes(0, dir.read(Mailbox() + "login.dat"));
  EXPECT_EQ(rec.U32(store::loginoff::kCount), 0xFFFFFFFFu);

  EXPECT_FALSE(store::CheckLoginFailures(user, true, true));
  // The list holds exactly one entry of 20000 ms, so the penalty asks for one sleep of 20 seconds,
  // and none of the earlier calls asked for one.
  EXPECT_EQ(slept, std::vector<uint32_t>{20000}) << "the penalty sleeps through the sleeper";
  EXPECT_TRUE(dir.exists(Mailbox() + "login.dat")) << "the penalty touches no file";
}

}  // namespace
