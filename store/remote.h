// The remote-account store: mailboxes on other servers whose mail the POP3
// service collects. Their definitions are the fixed-size records of
// <config>remote.cfg: record n at byte n x 1,828, no header, each record
// scrambled (ScrambleBuffer, offset 0, whole record) as it is stored. The
// remote password is stored only scrambled with its record.
//
// TRemoteAccountRecord, 1,828 bytes (texts: N characters in N + 1 bytes):
//   0     63 name            64    191 local recipients
//   256   284-byte collection schedule (TScheduleRecord)
//   540   255 remote server  796   127 login name
//   924   delivery byte      925   63 text          989  60 text
//   1050  IMAP (0: POP3)     1051..1053 booleans     1054 127 password
//   1182  63 text            1246  23 bytes unused
//   1269  TLS mode           1270..1273 booleans
//   1274  u16 days to keep   1276  u16 messages per collection (0: no limit)
//   1278  32 bytes unused    1310  APOP  1311 keep messages on the server
//   1312  255 UIDL work file, relative to the configuration folder
//   1568  260 bytes unused
// The work files of an account are the UIDL file and the same name with
// ".hdr", ".dom" and ".rt" appended.
//
// Every change (write or delete, also a refused or failed one) tells the
// POP3 service to reload: command 1280 (0, 0), sent only while it runs.
// Writers and the delete hold global lock 0; readers take no lock. Writers
// replace remote.cfg whole (a temporary file renamed over it), so the POP3
// service never reads a half-written record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/record.h"

namespace store {

constexpr size_t kRemoteAccountSize = 1828;

namespace raoff {
constexpr size_t kName = 0;             // 63 characters
constexpr size_t kRecipients = 64;      // 191 characters
constexpr size_t kSchedule = 256;       // 284 bytes
constexpr size_t kServer = 540;         // 255 characters
constexpr size_t kLogin = 796;          // 127 characters
constexpr size_t kPassword = 1054;      // 127 characters
constexpr size_t kUseIMAP = 1050;
constexpr size_t kTLSMode = 1269;
constexpr size_t kDaysToKeep = 1274;    // u16
constexpr size_t kMaxMessages = 1276;   // u16
constexpr size_t kUseAPOP = 1310;
constexpr size_t kKeepMessages = 1311;
constexpr size_t kWorkFile = 1312;      // 255 characters
}  // namespace raoff

// <config>remote.cfg
std::string RemoteAccountsFile();

// The number of records in remote.cfg (0 when it is missing). When the
// count is above 0 and index is a record of the file (0 <= index < count),
// that record is read into `record` and unscrambled; otherwise, and after
// a read error, `record` is left as it was. `record` must hold 1,828 bytes.
int32_t ReadRemoteAccount(platform::RecordView record, int32_t index);

// What tells one remote account from another: its name, server and login.
struct RemoteAccountIdentity {
  std::string name, server, login;
  bool operator==(const RemoteAccountIdentity&) const = default;
};
RemoteAccountIdentity IdentityOfRemoteAccount(const platform::RecordView& record);

// Writes the record at index (-1: append; index equal to the count also
// appends). Any other index is refused (false, nothing written). The
// caller's record is never changed. False on a write error or when the
// configuration folder cannot be written. With `expect` (a held account)
// the record is written only over the record at index while that still is
// the account (checked under the store's locks), never appended.
// `written` receives the index the record went to.
bool WriteRemoteAccount(platform::RecordView record, int32_t index,
                        const RemoteAccountIdentity* expect = nullptr, int32_t* written = nullptr);

// Removes record index and then its work files. False when remote.cfg is
// missing, when index is not a record of the file (nothing is changed) or
// on an error (remote.cfg is left as it was and no work file is touched).
// Only work files inside the configuration folder are deleted. With
// `expect`, only while the record at index is that account.
bool DeleteRemoteAccount(int32_t index, const RemoteAccountIdentity* expect = nullptr);

}  // namespace store
