// The small per-mailbox records kept beside an account's messages, in its
// mailbox folder (GetMailboxFolder of the account's MailboxPath):
//   limits.dat      16 bytes: the day and what was sent that day (daily limits)
//   useraccess.dat  88 bytes: last sent, last received, last login and its IP
//   active.dat      any content: its last-write time is the last login of an
//                   account with an inactivity limit
//   login.dat       24 bytes: failed logins since the last success (lock-out)
// and the two account tests built on them: IsAccountActive and
// CheckMailboxQuota.
//
// No function here raises or takes a lock: a record that cannot be read reads
// as zeros, one that cannot be written is not written, and of two updates of
// one file at the same time the last writer wins. A record is written over
// the start of its file in one positioned write (the files are touched at
// every login, so no flushed temporary file is made for them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/record.h"
#include "store/setting_numbers.h"

namespace store {

// TAccountLimitsRecord (limits.dat).
constexpr size_t kAccountLimitsSize = 16;
namespace limitsoff {
constexpr size_t kDay = 0;        // double: the day the counters belong to
constexpr size_t kMessages = 8;   // uint32: messages sent that day
constexpr size_t kKilobytes = 12; // uint32: kilobytes sent that day
}  // namespace limitsoff

// TUserAccessRecord (useraccess.dat).
constexpr size_t kUserAccessSize = 88;
constexpr size_t kUserAccessIPMax = 63;
namespace accessoff {
constexpr size_t kLastSent = 0;       // double
constexpr size_t kLastReceived = 8;   // double
constexpr size_t kLastLogin = 16;     // double
constexpr size_t kLastLoginIP = 24;   // text of at most 63
}  // namespace accessoff

// TLoginFailureRecord (login.dat).
constexpr size_t kLoginFailureSize = 24;
namespace loginoff {
constexpr size_t kCount = 0;        // uint32: failures since the last success
constexpr size_t kLastFailure = 8;  // double
}  // namespace loginoff

// Settings of the configuration record these functions read.
// (Older names of the constants in setting_numbers.h.)
constexpr int kSettingLoginLockout = setting::kLoginLockoutOn;
constexpr int kSettingLockoutFailures = setting::kLoginLockoutFailures;
constexpr int kSettingLockoutMinutes = setting::kLoginLockoutPeriod;
constexpr int kSettingDomainLimits = setting::kDomainLimitsOn;
constexpr int kSettingQuotaWarnings = setting::kQuotaCheckByte;

// The penalty delay of CheckLoginFailures (milliseconds, through
// platform::SleepMs, which tests replace).
constexpr uint32_t kLockoutPenaltyMs = 20000;

// <mailbox folder>limits.dat; `limits` must be 16 bytes. All zero when the
// file is missing or cannot be read.
void ReadAccountLimits(const platform::RecordView& account, platform::RecordView limits);
// Writes limits.dat whole, creating the mailbox folder when needed. False
// when it could not be written.
bool WriteAccountLimits(const platform::RecordView& account, const platform::RecordView& limits);

enum class UserAccessKind : uint8_t { kSent = 0, kReceived = 1, kLogin = 2 };
// Sets the chosen date of useraccess.dat to now (and, for a login with a
// non-empty IP, the IP cut to 63 characters). Nothing happens for an account
// without a mailbox path; the mailbox folder is not created here.
void UpdateUserAccess(const platform::RecordView& account, UserAccessKind kind,
                      std::string_view ip);
// Reads useraccess.dat (88 bytes, zero when missing or short).
void ReadUserAccess(const platform::RecordView& account, platform::RecordView access);

// Write mode (re)creates the file (its folder too when needed) holding
// `text` when given, and answers 0. Read mode answers the age of the file's
// last write in days (now minus its packed time stamp); 0 when it is missing.
double TouchOrAgeActiveFile(std::string_view path, bool write,
                            std::optional<std::string_view> text = std::nullopt);

// False when the account expired before today, or when it has an inactivity
// limit (days, the high half of the 32-bit field at 660) and active.dat is
// older than that in whole days. A missing active.dat passes.
bool IsAccountActive(const platform::RecordView& account);

// Whether a message of messageSize bytes still fits into the mailbox. The
// limit (kB) is the account's own when its limit flag is set, else, with
// domain limits on (setting 160), the domain's mailbox size (domainRecord
// when given, else the record of `domain`; a domain record that cannot be
// loaded lets the message in). No limit or a limit of 0: it fits. With quota
// warnings on (setting 211), percent receives the filling after the message.
bool CheckMailboxQuota(const platform::RecordView& account, int64_t messageSize,
                       std::string_view domain, const platform::RecordView* domainRecord,
                       int32_t& percent);

// Penalty: sleeps 20 s and answers false. Else, with a failure limit
// (setting 244) and a mailbox path: a failure counts up login.dat and
// answers true (locked) when the count reached the limit within the lock-out
// minutes (setting 245) of the previous failure; a success deletes login.dat
// and answers false.
bool CheckLoginFailures(const platform::RecordView& account, bool penalty, bool failed);

}  // namespace store
