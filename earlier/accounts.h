// The earlier build's account exports over the current account store
// (store/accounts.h, users.cfg of 2,848-byte records; both builds read and
// write the same files under the same cross-process lock).
//
// Where the builds differ:
//  - AddUser answers 0 (not the new position) and stores a list-server
//    account (type 6) as a list (type 1) with the list-server byte (1030)
//    set; LoadUser hands such a record back as type 6. SaveUser stores the
//    type as given.
//  - AddUser and SaveUser derive an empty mail path by the earlier rule
//    (BuildMailboxPath); their writes and DeleteUser's delete write no
//    maintenance-log line, leave group member files and the groupware
//    alone and convert no mailbox.
//  - Account settings: 144 numbers are answered (kEarlierUserRanges), each
//    as the current build answers it except the rows of
//    EarlierUserOverrides (booleans of whole bytes, the byte-255 split of
//    133, the flag bits as integers of the buffer's width, 149 as the
//    first list item).
//  - Logins (AuthenticateUser) run the earlier check (earlier/logins.h:
//    methods 0-6, its search plan, cache, delay and penalty); the method
//    names are "MD5", "SHA1", "CRAM-MD5" and "PLAIN".
//
// Where the earlier store had faults this one keeps the sound form:
//  - an unknown method name is refused (-1), not taken for a plain text;
//  - AddUser and SaveUser work on a copy of the caller's buffer;
//  - a setting never writes a byte or bit of another field of the current
//    record (both builds keep accounts in one users.cfg): the mail path
//    (37) is cut to the current field's 127 characters (the earlier build
//    took 255, running into 77), and the anti-virus flag (4), read as the
//    whole byte 259, is written as its bit 0 only (bit 1 is 78);
//  - writes, deletes and the file a notification account names are the
//    current store's: users.cfg is replaced atomically under its lock, and
//    only files inside the account's own folders are removed.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "earlier/overlay.h"
#include "platform/record.h"
#include "store/defaults.h"

namespace earlier {

// The numbers the earlier build answers (inclusive ranges).
extern const NumberRange kEarlierUserRanges[12];

// How an earlier row is read and written where it differs from the
// current row of its number.
enum class EarlierUserRule : uint8_t {
  WholeByte,      // boolean: the whole byte
  Split255,       // first of two items split at the byte 255; set keeps the second
  BitAsInteger,   // the bit as an integer of the buffer's width
  FirstListItem,  // first ";" item; set keeps the later items
};

struct EarlierUserRow {
  platform::FieldDef field;  // number, offset, kind, size (bit number of a bit)
  EarlierUserRule rule;
  bool readOnly;  // read through this row, written through the current row
};

// The rows that differ from the current build's (every other answered
// number is read and written through the current row).
std::span<const EarlierUserRow> EarlierUserOverrides();

// Whether the earlier build answers an account setting number.
bool EarlierUserSettingAnswered(int32_t id);

// The method number of a client's method name; -1 for a name the earlier
// build does not know.
int32_t HashMethodFromName(std::string_view name);

// The mail path of a new account: domain "\" (the first N letters of the
// alias list "\" with letter subfolders on, N setting 304) first alias
// "\", without the characters path names may not hold; no domain mailbox
// base and no replacement of a final ".".
std::string BuildMailboxPath(std::string_view domain, std::string_view aliasList);

// default.ini as the current build applies it, without the keys
// "ServicesAccessSIP" and "DomainSIP": the earlier records keep other
// values in those bytes (the anti-virus flags of 259 and 61, whole bytes).
void ApplyDefaultsIni(store::DefaultsMode mode, std::string_view domain,
                      platform::RecordView record);

// SaveUser and DeleteUser for an account a caller holds, opened with the
// first alias `heldFirstAlias` (api::SaveUserHeld): found again under the
// lock of the write, never written over a neighbour.
int32_t SaveUserHeld(const char* domain, int32_t index, const void* buffer, int32_t size,
                     std::string_view heldFirstAlias);
int32_t DeleteUserHeld(const char* domain, int32_t index, std::string_view heldFirstAlias);

// Flat exports.
int32_t GetUserCount(const char* domain);
int32_t GetUserIndex(const char* domain, const char* alias);
int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t size);
int32_t SaveUser(const char* domain, int32_t index, const void* buffer, int32_t size);
int32_t AddUser(const char* domain, const void* buffer, int32_t size);
int32_t DeleteUser(const char* domain, int32_t index);
int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                         int32_t* domainIndex, void* buffer, int32_t size);
int32_t GetUserSetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize);
int32_t SetUserSetting(void* record, int32_t size, int32_t id, const void* value, int32_t length);
// The current SetUserDefaults with the earlier default.ini keys
// (ApplyDefaultsIni above).
int32_t SetUserDefaults(void* buffer, int32_t size, int32_t force);

}  // namespace earlier
