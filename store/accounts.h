// The account store: every account of every local domain, kept in
// <config><domain>\users.cfg (2,848-byte records, each scrambled, no header)
// or, in storage mode 2 with the database layer bound, in the database
// layer. Lookup by address (alias domains, address detail, the all-domain
// search), reading by index, enumeration, the alias and mailbox uniqueness
// checks, writing and deleting with their follow-ups, and the account cache.
//
// In memory a record's password is always plain. users.cfg holds it in the
// stored-password form (store/password.h) when encryption is on; so does
// the database layer's copy.
//
// Locks (order 5 -> 4 -> 0 -> 7): lock 5 around each database call, lock 4
// around the cache, lock 0 around every write or delete of a users.cfg.
// Readers take none of them.
//
// Validity of cached data: a cached account and the per-domain alias index
// are used only while users.cfg keeps its nanosecond write time and size
// and the store's own write counter of the domain has not moved, so a
// rewrite within the same second (or two) is never missed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accountrecord.h"
#include "platform/record.h"
#include "store/account_fields.h"

namespace store {

constexpr size_t kUserRecordSize = core::kUserRecordSize;
constexpr size_t kUserEnumContextSize = 3552;

// Field offsets: store/account_fields.h (namespace useroff).
constexpr size_t kNameAndCommentMax = 254;
constexpr size_t kAliasListMax = 255;
constexpr size_t kMailboxNameMax = 127;
constexpr size_t kDeliveryFolderMax = 91;
constexpr size_t kPasswordMax = 127;
constexpr size_t kMailboxPathMax = 127;
constexpr size_t kListDefinitionMax = 255;

enum AccountType : uint8_t {
  kUserAccount = 0,
  kMailingList = 1,
  kExecutableAccount = 2,
  kNotificationAccount = 3,
  kFilterAccount = 4,
  kCatalogAccount = 5,
  kListServer = 6,
  kGroupAccount = 7,
};

// Offsets of the enumeration context (TUserEnumContext).
namespace enumoff {
constexpr size_t kRecord = 0;       // 2,848 bytes
constexpr size_t kOpen = kUserRecordSize;
constexpr size_t kFileState = 2852;  // 332 bytes, the store's own
constexpr size_t kIndex = 3184;      // int32, -1 before the first
constexpr size_t kCount = 3188;      // int32
constexpr size_t kReserved = 3192;   // int32, the database layer's
constexpr size_t kDomain = 3196;     // text of at most 95
constexpr size_t kMode = 3292;
constexpr size_t kQuery = 3293;      // text of at most 255
}  // namespace enumoff

// Calls the store makes into other subsystems. Each one is optional: an
// empty member behaves as described beside it. The deliverable wires them.
struct AccountStoreHooks {
  // ---- delivery ----
  // The welcome message of a new user (messages file, domain, record).
  std::function<void(const std::string&, const std::string&, const platform::RecordView&)>
      createWelcomeMessage;
  // Mailbox layout conversion (mailbox path, from IMAP, first pass, flag);
  // empty: not converted.
  std::function<bool(const std::string&, bool, bool, bool)> convertMailbox;
  // ---- LDAP mirror ---- (record, domain, 0 new / 1 changed / 2 deleted);
  // store::WireLDAP() fills it with store::SyncAccountToLDAP.
  std::function<void(const platform::RecordView&, const std::string&, int)> syncAccountToLDAP;
  // ---- groups ---- (both empty: the group store, store/groups.h)
  // The groups listing an address: one line per group, "group address;details".
  std::function<std::vector<std::string>(const std::string& address)> groupsOfAddress;
  // Replaces (newAddress empty: removes) an address in a group's member
  // file and brings the group's groupware copy up to date; true when the
  // file changed.
  std::function<bool(const std::string& groupLine, const std::string& oldAddress,
                     const std::string& newAddress)>
      replaceGroupMember;
  // The groupware call (function name, up to four parameters) -> answer;
  // empty: core::CallGroupWareFunction over the service channel.
  std::function<std::string(const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&)>
      callGroupWare;
  // ---- the account query filter (enumeration with a query) ----
  // True when the record passes the query; empty: every record passes.
  std::function<bool(std::string_view query, const platform::RecordView& record)> queryFilter;
  // ---- a pause point, for tests ----
  // Called when a lookup by alias (FindAccountIndex) found an account's
  // position, before its caller acts on it: tests put another writer's
  // change there. Empty: nothing.
  std::function<void(std::string_view domain, int32_t position)> positionFound;
};
AccountStoreHooks& AccountHooks();

// ---- alias lists ----
bool IsPhoneNumberItem(std::string_view item);
void SplitAliasesAndNumbers(std::string_view list, std::string& aliases, std::string& numbers);
// listMode: the alias list ("@" fails); else item mode (a mailbox name: ";",
// "[" and "]" fail).
bool IsValidAliasList(std::string_view text, bool listMode);

// ---- the record file ----
// <config><domain>\users.cfg
std::string UsersFilePath(std::string_view domain);
// The state of a users.cfg that cached data is checked against: its
// nanosecond write time and size (what another process's write changes)
// and the library's own write counter of the domain.
struct UsersFileIdentity {
  bool exists = false;
  int64_t timeNs = 0;
  uint64_t size = 0;
  int32_t packedTime = 0;
  uint64_t writeCount = 0;
  bool operator==(const UsersFileIdentity& o) const {
    return exists == o.exists && timeNs == o.timeNs && size == o.size &&
           writeCount == o.writeCount;
  }
};
UsersFileIdentity UsersFileIdentityOf(std::string_view domain);
// Puts the password of a record into its stored form (encrypt) or back into
// plain text. False when the password cannot be stored.
bool CryptRecordPassword(platform::RecordView record, bool encrypt);

// ---- lookups ----
bool FindAccount(std::string_view address, platform::RecordView record, bool followAliasDomains,
                 std::string* foundDomain = nullptr);
bool AccountExists(std::string_view address);
bool FindAccountByString(std::string_view text, platform::RecordView record, std::string& domain);
int32_t ReadAccountRecord(std::string_view domain, platform::RecordView record, int32_t index);
int32_t ReadAccountRecordReal(std::string_view domain, platform::RecordView record, int32_t index);
int32_t FindAccountIndex(std::string_view domain, std::string_view aliasList);

// ---- enumeration ----
bool InitUserEnum(std::string_view domain, platform::RecordView context, std::string_view query,
                  uint8_t mode, int32_t skip);
// True at the end.
bool NextUserEnum(platform::RecordView context);
void DoneUserEnum(platform::RecordView context);

// ---- uniqueness ----
bool CheckNewAlias(std::string_view domain, std::string_view aliasList);
bool CheckForMailbox(std::string_view mailboxName, std::string_view password,
                     std::string_view aliasList, std::string_view domain);

// ---- write and delete ----
// The follow-ups of a write or delete that a build may leave out (all on
// in the current build).
struct AccountFollowUps {
  bool logChange = true;          // the maintenance-log line
  bool groupMembers = true;       // group member files follow a renamed or deleted account
  bool mailboxConversion = true;  // a changed mailbox layout converts the mailbox
  bool groupWare = true;          // group accounts follow into the groupware (and a
                                  // deleted group takes its member file)
};
// Writes a record at `index` (-1, or the record count without a held
// account: appended; the position in `index`).
struct AccountWriteOptions {
  // The record's aliases that the record it replaces does not hold (all of
  // them for an append) must be free: checked under the lock of the write
  // (users.cfg's file lock; for an append in the database, in the insert's
  // transaction), so two writers never both get one.
  bool newAliasesFree = false;
  // An account a caller holds, opened with this first alias: its record is
  // replaced where it is now, found again under the lock of the write;
  // gone: refused, never appended.
  std::string_view heldFirstAlias;
  // Further checks of the write against the record it replaces (zeroed for
  // an append), run under the lock of the write once that record is read:
  // false refuses the write.
  std::function<bool(const platform::RecordView& replaced)> acceptsReplacing;
  AccountFollowUps followUps;
};
bool WriteAccount(std::string_view domain, platform::RecordView record, int32_t& index,
                  std::string_view actor, const AccountWriteOptions& options = {});
// Deletes the record at `index` (or, with `heldFirstAlias`, the account
// with that first alias wherever it is now). `deleted` receives the record
// that went, read under the delete's lock: what goes with the account (its
// mailbox folder) is taken from it.
bool DeleteAccountRecord(std::string_view domain, int32_t index, std::string_view actor,
                         platform::RecordView* deleted = nullptr,
                         std::string_view heldFirstAlias = {},
                         const AccountFollowUps& followUps = {});
bool RenameGroupMembers(std::string_view oldAddress, std::string_view newAddress);
bool RemoveGroupMembers(std::string_view address);
bool SyncGroupToGroupWare(std::string_view domain, const platform::RecordView& group, bool remove);

// ---- the cache ----
void InitAccountCache();
bool AccessAccountCache(std::string_view alias, std::string_view domain,
                        platform::RecordView record, bool lookup);
// Caches a record read from users.cfg while the file was `readAt` (a
// state taken before the read, or checked after it): a write since then
// leaves the entry stale, never wrongly fresh.
bool CacheAccountAsRead(std::string_view alias, std::string_view domain,
                        platform::RecordView record, const UsersFileIdentity& readAt);
// Visits copies of the cached accounts in the cache's order (alias, domain,
// record as cached) until the visitor returns true. The copies are taken
// under lock 4 and visited outside it; whoever acts on one checks that it is
// still current (AccessAccountCache with lookup).
void WalkAccountCache(
    const std::function<bool(const std::string& alias, const std::string& domain,
                             platform::RecordView record)>& visit);
// What a login names, for the walk of the cached accounts it can meet:
// by mailbox name `login`, or (byAddress) `loginAlias` within `loginDomain`
// (lower-cased, as the login holds them).
struct CacheLoginKey {
  bool byAddress = false;
  std::string login;
  std::string loginAlias;
  std::string loginDomain;
};
// As WalkAccountCache, but visits only the cached user accounts the login
// can match (their mailbox name, or an alias item or a group reference
// within the login's domain), still in the cache's order: a visitor that
// passes over every other account sees exactly what the whole walk shows
// it. Only the visited entries are copied. (The entries are found by 64-bit
// hashes of those keys: two keys sharing a hash would add an entry the
// login cannot match, which such a visitor passes over.)
void WalkAccountCacheFor(
    const CacheLoginKey& login,
    const std::function<bool(const std::string& alias, const std::string& domain,
                             platform::RecordView record)>& visit);

// ---- logins ----
// Visits the records of a domain's users.cfg a login can match, decoded, in
// file order, until visit answers true: user accounts whose mailbox name
// (lower-cased) is `login`, or (byAddress) records sharing an item with the
// alias list `login` or naming a group. Found through the domain's index
// and read under its validity rule. False when the index cannot answer (no
// file, or the file changed meanwhile); nothing was visited then, and the
// caller reads the file itself. `readAt` (when given) receives the state
// of the file the visited records were checked against.
bool VisitLoginCandidates(std::string_view domain, bool byAddress, std::string_view login,
                          const std::function<bool(platform::RecordView)>& visit,
                          UsersFileIdentity* readAt = nullptr);

// Every write of a users.cfg by this library moves the domain's counter.
void NoteUsersFileWritten(std::string_view domain);

}  // namespace store
