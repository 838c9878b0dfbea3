/*
 * Serves account calls in which a user record travels as a byte buffer of fixed size and a single
 * setting is named by its number. Saving and adding check the buffer, adjust a copy of it and pass
 * that to the shared api functions with the follow-up actions switched off. A setting call tests
 * the number against the ranges, then looks for an override row with its own way of reading or
 * writing the bytes, and otherwise uses the shared property functions. Nothing but constant tables
 * is kept here; the initialised flag lives in the api state.
 */
#include "earlier/accounts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/account_settings.h"
#include "api/accounts.h"
#include "api/buffers.h"
#include "api/state.h"
#include "core/accountrecord.h"
#include "core/lists.h"
#include "core/strings.h"
#include "earlier/helpers.h"
#include "earlier/logins.h"
#include "platform/codepage.h"
#include "store/account_fields.h"
#include "store/auth.h"
#include "store/domains.h"
#include "store/folders.h"

namespace earlier {

using platform::FieldKind;
using platform::RecordView;
using Rule = EarlierUserRule;

// Both ends of a range are included, so 19 is answered and 20 is not. The ranges are tested before
// the override rows are searched, so a new override row has no effect unless its number lies in
// one of them.
const NumberRange kEarlierUserRanges[12] = {
    {0, 5},    {16, 19},  {21, 27},   {30, 34},   {36, 40},   {42, 55},
    {57, 76},  {80, 84},  {112, 154}, {160, 179}, {192, 199}, {208, 214},
};

namespace {

// Signed like the sizes callers pass, so a negative size compares as too small instead of turning
// into a huge unsigned number.
constexpr int32_t kRecordSize = static_cast<int32_t>(core::kUserRecordSize);
constexpr uint8_t kTypeList = 1;
// Callers see this type number, while the stored form is kTypeList with the list-server byte set;
// LoadUser and AddUser translate between the two.
constexpr uint8_t kTypeListServer = 6;
constexpr char kItemSeparator255 = '\xff';

constexpr FieldKind kBool = FieldKind::Bool;
constexpr FieldKind kBit = FieldKind::Bit;
constexpr FieldKind kText = FieldKind::Text;

// {number, offset, kind, size}, how it is read, whether a write goes through
// it or through the current row. A row never writes a byte of another
// field of the current record: the anti-virus flag (4) is read as the
// whole byte 259 but written as its bit 0 (bit 1 is the current build's
// SIP flag, 78), and the mail path (37) is the current row, 127
// characters (bytes 1156 on belong to 77).
constexpr EarlierUserRow kOverrides[] = {
    {{4, 259, kBool, 1}, Rule::WholeByte, /*readOnly=*/true},
    {{21, 657, kBool, 1}, Rule::WholeByte, false},
    {{114, 773, kBool, 1}, Rule::WholeByte, false},
    {{122, 1801, kBool, 1}, Rule::WholeByte, false},
    {{133, 2324, kText, 127}, Rule::Split255, false},
    {{142, 2460, kBool, 1}, Rule::WholeByte, false},
    {{143, 2461, kBit, 0}, Rule::BitAsInteger, false},
    {{149, 774, kText, 255}, Rule::FirstListItem, false},
    {{153, 2461, kBit, 1}, Rule::BitAsInteger, false},
    {{170, 1301, kBool, 1}, Rule::WholeByte, false},
};

// Null means the number has no row of its own and the shared property functions handle it.
const EarlierUserRow* FindOverride(int32_t id) {
  for (const EarlierUserRow& o : kOverrides)
    if (o.field.number == id) return &o;
  return nullptr;
}

bool Initialised() { return api::State().initialised; }

// The buffer must already be checked by the caller. For the bit rule the row's size holds a bit
// number, not a length.
int32_t ReadOverride(const RecordView& r, const EarlierUserRow& row, void* buffer,
                     int32_t bufSize) {
  const platform::FieldDef& o = row.field;
  switch (row.rule) {
    // The byte goes out as it stands, not reduced to 0 or 1.
    case Rule::WholeByte: return api::ByteToBuffer(r.U8(o.offset), buffer, bufSize);
    case Rule::Split255: {
      const std::string t = r.Text(o.offset, o.size);
      // Without a separator find gives npos, and substr then returns the whole text.
      return api::StringToBuffer(t.substr(0, t.find(kItemSeparator255)), buffer, bufSize);
    }
    case Rule::BitAsInteger:
      // With byte 2461 holding 2, setting 143 (bit 0) reads 0 and setting 153 (bit 1) reads 1.
      return api::IntToBuffer((r.U8(o.offset) >> o.size) & 1u, buffer, bufSize);
    case Rule::FirstListItem:
      return api::StringToBuffer(ExtractField(r.Text(o.offset, o.size), 0, ';'), buffer, bufSize);
  }
  return api::kFailed;
}

// Counterpart of ReadOverride: each rule replaces the part that the read returns and puts back
// what shares its field, except that WholeByte overwrites the full byte. That is why a byte shared
// with another flag needs a read-only row.
void WriteOverride(const RecordView& r, const EarlierUserRow& row, const void* value,
                   int32_t length) {
  const platform::FieldDef& o = row.field;
  switch (row.rule) {
    case Rule::WholeByte: r.SetU8(o.offset, api::BufferToBool(value, length) ? 1 : 0); return;
    case Rule::Split255: {
      const std::string old = r.Text(o.offset, o.size);
      const size_t sep = old.find(kItemSeparator255);
      const std::string second = sep == std::string::npos ? std::string() : old.substr(sep + 1);
      // The separator is written even if the old text had none, so the second part keeps its
      // place: "a", 255, "b" set to "c" becomes "c", 255, "b".
      r.SetText(o.offset, o.size, api::BufferToString(value, length) + kItemSeparator255 + second);
      return;
    }
    case Rule::BitAsInteger: {
      const uint8_t mask = static_cast<uint8_t>(1u << o.size);
      const uint8_t b = r.U8(o.offset);
      // Clearing setting 153 in a byte of 3 uses mask 2 and leaves 1, so setting 143 stays set.
      r.SetU8(o.offset, api::BufferToBool(value, length) ? (b | mask) : (b & ~mask));
      return;
    }
    case Rule::FirstListItem: {
      const std::string old = r.Text(o.offset, o.size);
      const size_t sep = old.find(';');
      std::string now = api::BufferToString(value, length);
      // The tail is taken from the semicolon on, so "a;b;c" set to "x" becomes "x;b;c"; a text
      // with no semicolon is replaced completely.
      if (sep != std::string::npos) now += old.substr(sep);
      r.SetText(o.offset, o.size, now);
      return;
    }
  }
}

// A list server travels as a list with the list-server byte set.
void ToStoredType(std::vector<uint8_t>& rec) {
  // Other types pass unchanged, and their list-server byte is left alone.
  if (rec[store::useroff::kAccountType] != kTypeListServer) return;
  rec[store::useroff::kAccountType] = kTypeList;
  rec[store::useroff::kListServerFlag] = 1;
}

// Has to come before CopyOf or any view of the buffer, since those take kRecordSize bytes for
// granted.
bool ValidRecord(const void* buffer, int32_t size) { return buffer && size >= kRecordSize; }

// A write or delete of the earlier store: no maintenance-log line, group
// member files and group accounts in the groupware left as they are, no
// mailbox conversion.
constexpr store::AccountFollowUps kEarlierFollowUps{false, false, false, false};

// A user account without a mail path gets the earlier path (the shared
// write keeps a path it is given).
void FillEarlierMailboxPath(const char* domain, std::vector<uint8_t>& rec) {
  const RecordView r(rec.data(), rec.size());
  if (r.U8(store::useroff::kAccountType) != store::kUserAccount) return;
  if (!r.Text(store::useroff::kMailboxPath, store::kMailboxPathMax).empty()) return;
  std::string name;
  // An unknown domain leaves the path empty and reports nothing here; the shared write that
  // follows gives the result. The path is built from the name the lookup returns, not from the
  // caller's text.
  if (store::FindDomainIndexAndName(domain ? domain : "", true, name) < 0 || name.empty()) return;
  r.SetText(store::useroff::kMailboxPath, store::kMailboxPathMax,
            BuildMailboxPath(name, r.Text(store::useroff::kAliasList, store::kAliasListMax)));
}

// Takes exactly kRecordSize bytes even if the caller's buffer is larger. The caller's record is
// const, so changes are made in this copy.
std::vector<uint8_t> CopyOf(const void* buffer) {
  return std::vector<uint8_t>(static_cast<const uint8_t*>(buffer),
                              static_cast<const uint8_t*>(buffer) + kRecordSize);
}

}  // namespace

std::span<const EarlierUserRow> EarlierUserOverrides() { return kOverrides; }

// The path ends with a delimiter. With letter subfolders off and "/" as the delimiter, domain
// example.com and alias john give "example.com/john/"; otherwise the letters form one more folder
// level before the alias.
std::string BuildMailboxPath(std::string_view domain, std::string_view aliasList) {
  const auto folders = store::GetFolderSettings();
  const char delim = store::PathDelimiter();
  std::string letters;
  if (folders->letterSubfolders && folders->letterCount > 0)
    letters = core::Copy(aliasList, 1, folders->letterCount) + delim;
  return store::StripBadPathChars(std::string(domain) + delim + letters +
                                  core::FirstListItem(aliasList) + delim);
}

bool EarlierUserSettingAnswered(int32_t id) {
  return std::any_of(std::begin(kEarlierUserRanges), std::end(kEarlierUserRanges),
                     [id](const NumberRange& r) { return id >= r.first && id <= r.last; });
}

// Case does not matter, but the spelling must match in full: "cram-md5" is found, while "SHA-1"
// gives -1 like any unknown name.
int32_t HashMethodFromName(std::string_view name) {
  const std::string upper = platform::AnsiUpperCase(name);
  if (upper == "PLAIN") return store::kAuthPlain;
  if (upper == "MD5") return store::kAuthMD5;
  if (upper == "SHA1") return store::kAuthSHA1;
  if (upper == "CRAM-MD5") return store::kAuthCramMD5;
  return -1;
}

// SetUserDefaults passes this function on as a callback, so its parameters have to stay as that
// call expects them.
void ApplyDefaultsIni(store::DefaultsMode mode, std::string_view domain,
                      platform::RecordView record) {
  store::ApplyDefaultsIni(mode, domain, record, {"ServicesAccessSIP", "DomainSIP"});
}

int32_t SetUserDefaults(void* buffer, int32_t size, int32_t force) {
  return api::SetUserDefaultsImpl(buffer, size, force, ApplyDefaultsIni);
}

int32_t GetUserCount(const char* domain) { return api::GetUserCountImpl(domain); }
int32_t GetUserIndex(const char* domain, const char* alias) {
  return api::GetUserIndexImpl(domain, alias);
}
int32_t DeleteUser(const char* domain, int32_t index) { return DeleteUserHeld(domain, index, {}); }

int32_t DeleteUserHeld(const char* domain, int32_t index, std::string_view heldFirstAlias) {
  return api::DeleteUserHeld(domain, index, heldFirstAlias, kEarlierFollowUps);
}

int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t size) {
  const int32_t n = api::LoadUserImpl(domain, index, buffer, size);
  // An error code or short result is returned before the buffer is touched, because the type bytes
  // may not be there to read.
  if (n < kRecordSize) return n;
  auto* rec = static_cast<uint8_t*>(buffer);
  if (rec[store::useroff::kAccountType] == kTypeList && rec[store::useroff::kListServerFlag] != 0)
    rec[store::useroff::kAccountType] = kTypeListServer;
  return n;
}

int32_t SaveUser(const char* domain, int32_t index, const void* buffer, int32_t size) {
  return SaveUserHeld(domain, index, buffer, size, {});
}

int32_t SaveUserHeld(const char* domain, int32_t index, const void* buffer, int32_t size,
                     std::string_view heldFirstAlias) {
  if (!Initialised()) return api::kNotInitialised;
  if (!ValidRecord(buffer, size)) return api::kTooSmall;
  std::vector<uint8_t> rec = CopyOf(buffer);
  FillEarlierMailboxPath(domain, rec);
  return api::SaveUserHeld(domain, index, rec.data(), kRecordSize, heldFirstAlias,
                           kEarlierFollowUps);
}

int32_t AddUser(const char* domain, const void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!ValidRecord(buffer, size)) return api::kTooSmall;
  std::vector<uint8_t> rec = CopyOf(buffer);
  ToStoredType(rec);
  FillEarlierMailboxPath(domain, rec);
  const int32_t n = api::AddUserImpl(domain, rec.data(), kRecordSize, kEarlierFollowUps);
  // Callers get 0 for success, whatever non-negative number the shared function returned; negative
  // codes pass through.
  return n >= 0 ? 0 : n;
}

// Null strings count as empty ones. On success the result is the record size, not 0.
int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                         int32_t* domainIndex, void* buffer, int32_t size) {
  if (!Initialised()) return api::kNotInitialised;
  if (!ValidRecord(buffer, size)) return api::kTooSmall;
  const auto arg = [](const char* s) { return s ? std::string(s) : std::string(); };
  // The login fills a local record, so a failed login leaves the caller's buffer unchanged.
  platform::Record record(core::kUserRecordSize);
  std::string domain;
  if (!AuthenticateLogin(store::kAuthPlain, arg(user), arg(password), "", /*ownDomainOnly=*/false,
                         /*useCache=*/true, /*noDelay=*/false, arg(ip), domain, record))
    return api::kFailed;
  std::memcpy(buffer, record.data(), core::kUserRecordSize);
  // The domain text is set by the login, so the index can be looked up only after it; callers who
  // do not need the index pass null.
  if (domainIndex) *domainIndex = store::FindDomainIndex(domain, false);
  return kRecordSize;
}

int32_t GetUserSetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize) {
  if (!Initialised()) return api::kNotInitialised;
  if (!ValidRecord(record, size)) return api::kTooSmall;
  if (!EarlierUserSettingAnswered(id)) return api::kFailed;
  // The view wants a mutable pointer, hence the cast; this path just reads through it.
  const RecordView r(static_cast<uint8_t*>(const_cast<void*>(record)), core::kUserRecordSize);
  if (const EarlierUserRow* o = FindOverride(id)) {
    if (!buffer || bufSize <= 0) return api::kTooSmall;
    return ReadOverride(r, *o, buffer, bufSize);
  }
  return api::ReadUserProperty(r, id, buffer, bufSize);
}

int32_t SetUserSetting(void* record, int32_t size, int32_t id, const void* value, int32_t length) {
  if (!Initialised()) return api::kNotInitialised;
  if (!ValidRecord(record, size)) return api::kTooSmall;
  if (!EarlierUserSettingAnswered(id)) return api::kFailed;
  // A null value with length 0 is let through and handed on as an empty value.
  if (!value && length > 0) return api::kFailed;
  const RecordView r(static_cast<uint8_t*>(record), core::kUserRecordSize);
  // A read-only row, such as setting 4, falls through to the shared write, which changes its bit
  // without the rest of the byte.
  if (const EarlierUserRow* o = FindOverride(id); o && !o->readOnly) {
    WriteOverride(r, *o, value, length);
    return 0;
  }
  return api::WriteUserProperty(r, id, value, length);
}

}  // namespace earlier
