/*
 * Reads and writes small fixed-size records in an account's mailbox folder and uses them, with the
 * account record, to judge expiry, inactivity, mailbox room and login lock-out. Record reads go
 * through ReadFixedRecord, which turns a missing or short file into zeros, so a new account needs
 * no case of its own. Updates of useraccess.dat and login.dat ask for an exclusive file lock over
 * the read, the change and the write. The limits.dat pair takes no lock, so nothing here protects
 * a caller's counters between its read and its write.
 */
#include "store/mailboxrecords.h"

#include <cmath>
#include <limits>

#include "core/fileops.h"
#include "core/folders.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "core/strings.h"

namespace store {

namespace {

// The account's own mailbox limit: a flag byte and the limit in kB.
constexpr size_t kAccountLimitFlagOffset = 1285;
constexpr size_t kAccountMailboxLimitOffset = 1288;  // uint32

std::string MailboxPathOf(const platform::RecordView& account) {
  return account.Text(useroff::kMailboxPath, kMailboxPathMax);
}

// Reads the first `record.size()` bytes of a file into `record` (zeroed
// first). False when the file is missing, short or unreadable.
bool ReadFixedRecord(const std::string& path, platform::RecordView record) {
  record.Zero();
  platform::File f;
  if (!f.Open(path, platform::OpenMode::Read)) return false;
  // A buffer of its own keeps the caller's record all zero when the file is short, instead of half
  // filled. A longer file passes, since only its first bytes are read.
  platform::Record buf(record.size());
  size_t got = 0;
  if (!f.TryRead(buf.data(), buf.size(), got) || got != buf.size()) return false;
  record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
  return true;
}

// Writes the record over the start of the file (created when missing) in one
// positioned write: the records are a few bytes, written on every login, so
// they are changed in place rather than through a flushed temporary file.
bool WriteFixedRecord(const std::string& path, const platform::RecordView& record) {
  platform::File f;
  return f.Open(path, platform::OpenMode::OpenAlways) && f.TryWriteAt(0, record.data(), record.size());
}

// Writes the record; when that fails, creates the folder and tries again.
bool WriteFixedRecordCreatingFolder(const std::string& folder, const std::string& path,
                                    const platform::RecordView& record) {
  if (WriteFixedRecord(path, record)) return true;
  if (!core::EnsureDirectory(folder)) return false;
  return WriteFixedRecord(path, record);
}

}  // namespace

void ReadAccountLimits(const platform::RecordView& account, platform::RecordView limits) {
  limits.Zero();
  // A view that is too small stays zeroed and no file is read, because the Slice below needs the
  // full size.
  if (limits.size() < kAccountLimitsSize) return;
  ReadFixedRecord(GetMailboxFolder(MailboxPathOf(account)) + "limits.dat",
                  limits.Slice(0, kAccountLimitsSize));
}

bool WriteAccountLimits(const platform::RecordView& account, const platform::RecordView& limits) {
  if (limits.size() < kAccountLimitsSize) return false;
  const std::string folder = GetMailboxFolder(MailboxPathOf(account));
  return WriteFixedRecordCreatingFolder(folder, folder + "limits.dat",
                                        limits.Slice(0, kAccountLimitsSize));
}

void ReadUserAccess(const platform::RecordView& account, platform::RecordView access) {
  access.Zero();
  if (access.size() < kUserAccessSize) return;
  const std::string mailboxPath = MailboxPathOf(account);
  if (mailboxPath.empty()) return;
  ReadFixedRecord(GetMailboxFolder(mailboxPath) + "useraccess.dat",
                  access.Slice(0, kUserAccessSize));
}

void UpdateUserAccess(const platform::RecordView& account, UserAccessKind kind,
                      std::string_view ip) {
  const std::string mailboxPath = MailboxPathOf(account);
  if (mailboxPath.empty()) return;
  const std::string path = GetMailboxFolder(mailboxPath) + "useraccess.dat";
  platform::FileLock fileLock(path, platform::LockMode::Exclusive);  // read, change, write
  platform::Record rec(kUserAccessSize);
  ReadFixedRecord(path, rec);  // a new or short file starts from zeros
  const platform::DateTime now = platform::Now();
  switch (kind) {
    case UserAccessKind::kSent:
      rec.SetF64(accessoff::kLastSent, now);
      break;
    case UserAccessKind::kReceived:
      rec.SetF64(accessoff::kLastReceived, now);
      break;
    case UserAccessKind::kLogin:
      rec.SetF64(accessoff::kLastLogin, now);
      // A login without an IP keeps the one stored by an earlier login while the date moves on.
      if (!ip.empty()) rec.SetText(accessoff::kLastLoginIP, kUserAccessIPMax, ip);
      break;
  }
  WriteFixedRecord(path, rec);  // the folder is not created here
}

// The age is a fraction of days, 1.5 for 36 hours. A 0 also stands for a missing file, so it is no
// proof of a fresh one.
double TouchOrAgeActiveFile(std::string_view pathView, bool write,
                            std::optional<std::string_view> text) {
  const std::string path(pathView);
  if (write) {
    const std::string_view data = text ? *text : std::string_view();
    if (!platform::TryWriteFileAtomic(path, data)) {
      const size_t cut = path.find_last_of("\\/");
      if (cut != std::string::npos && cut > 0 && core::EnsureDirectory(path.substr(0, cut + 1)))
        (void)platform::TryWriteFileAtomic(path, data);
    }
    return 0;
  }
  const uint32_t stamp = core::GetFileStamp(path);
  if (stamp == 0) return 0;
  return platform::Now() - platform::DosStampToDateTime(stamp);
}

bool IsAccountActive(const platform::RecordView& account) {
  // The expiry day itself is still valid: Now() is cut to the whole day, so an expiry of 45000
  // passes all through day 45000 and first fails at 45001.0.
  if (account.U8(useroff::kExpires) != 0 &&
      std::floor(platform::Now()) > account.F64(useroff::kExpiryDate)) {
    return false;
  }
  // The day count is the high 16 bits only: 0x001E0005 gives 30. A count of 0 turns the test off.
  const uint32_t inactivityDays = account.U32(useroff::kInactivityAndMore) >> 16;
  if (inactivityDays > 0) {
    // Whole days are compared: with a limit of 30, an age of 30.9 becomes 30 and passes, while
    // 31.0 fails.
    const double age = std::trunc(TouchOrAgeActiveFile(
        GetMailboxFolder(MailboxPathOf(account)) + "active.dat", false));
    if (age > 0 && age > static_cast<double>(inactivityDays)) return false;
  }
  return true;
}

bool CheckMailboxQuota(const platform::RecordView& account, int64_t messageSize,
                       std::string_view domain, const platform::RecordView* domainRecord,
                       int32_t& percent) {
  percent = 0;
  int64_t limit = 0;
  // A set flag decides alone: a limit of 0 then means unlimited, and the domain's size is not
  // consulted.
  if (account.U8(kAccountLimitFlagOffset) != 0) {
    limit = account.U32(kAccountMailboxLimitOffset);
  } else if (ConfigInt(setting::kDomainLimitsOn) != 0) {
    if (domainRecord != nullptr && domainRecord->size() >= domoff::kMailboxSize + 4) {
      limit = domainRecord->I32(domoff::kMailboxSize);
    } else {
      platform::Record rec(kDomainRecordSize);
      if (!LoadDomainRecord(domain, rec)) return true;
      limit = rec.I32(domoff::kMailboxSize);
    }
  }
  if (limit == 0) return true;

  int64_t size = 0, count = 0;
  GetFolderSize(GetMailboxFolder(MailboxPathOf(account)), size, count, false, true);
  // A negative messageSize counts as 0, so it cannot make a full mailbox look emptier.
  const int64_t total = size + std::max<int64_t>(0, messageSize);
  // The division drops a started kilobyte: with a limit of 100, a total of 103423 bytes gives 100
  // and fits, 103424 gives 101 and does not.
  const bool fits = total / 1024 <= limit;
  if (ConfigInt(setting::kQuotaCheckByte) != 0) {
    const double p = static_cast<double>(total) / 1024.0 * 100.0 / static_cast<double>(limit);
    const double whole = std::trunc(p);
    // Clamped before the cast, because converting a double outside the int32 range is undefined. A
    // limit of 1 kB against 21474837 kB would already exceed it.
    if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
      percent = std::numeric_limits<int32_t>::max();
    } else if (whole <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
      percent = std::numeric_limits<int32_t>::min();
    } else {
      percent = static_cast<int32_t>(whole);
    }
  }
  return fits;
}

bool CheckLoginFailures(const platform::RecordView& account, bool penalty, bool failed) {
  if (penalty) {
    platform::SleepMs(kLockoutPenaltyMs);
    return false;
  }
  const int64_t limit = ConfigInt(setting::kLoginLockoutFailures);
  const std::string mailboxPath = MailboxPathOf(account);
  if (limit == 0 || mailboxPath.empty()) return false;
  const std::string folder = GetMailboxFolder(mailboxPath);
  const std::string path = folder + "login.dat";
  if (!failed) {
    // Deleted under its lock, so a failure another process is counting
    // is never cut in half; no file, nothing to take back.
    if (!platform::PathExists(path)) return false;
    platform::FileLock fileLock(path, platform::LockMode::Exclusive);
    platform::DeleteFile(path);
    return false;
  }
  platform::FileLock fileLock;  // read, count, write: no failure of another process is lost
  // The lock may fail because the mailbox folder is not there yet, so the folder is created and
  // the lock tried once more.
  if (!fileLock.Lock(path, platform::LockMode::Exclusive) && core::EnsureDirectory(folder))
    fileLock.Lock(path, platform::LockMode::Exclusive);
  platform::Record rec(kLoginFailureSize);
  const bool existed = ReadFixedRecord(path, rec);
  // Taken before the record is overwritten, since the lock-out period is measured from the
  // previous failure, not from this one.
  const platform::DateTime previous = rec.F64(loginoff::kLastFailure);
  const platform::DateTime now = platform::Now();
  uint32_t count = rec.U32(loginoff::kCount);
  if (count != std::numeric_limits<uint32_t>::max()) ++count;  // never wraps back to 0
  rec.SetU32(loginoff::kCount, count);
  rec.SetF64(loginoff::kLastFailure, now);
  if (!WriteFixedRecord(path, rec) && !existed && core::EnsureDirectory(folder)) {
    WriteFixedRecord(path, rec);
  }
  const double minutes = static_cast<double>(ConfigInt(setting::kLoginLockoutPeriod));
  // With a limit of 3 and 10 minutes, failures at 12:00, 12:05 and 12:14 lock on the third: the
  // count is 3 and 12:14 is before 12:15. Dividing by 1440 turns minutes into days.
  return static_cast<int64_t>(count) >= limit && now <= previous + minutes / 1440.0;
}

}  // namespace store
