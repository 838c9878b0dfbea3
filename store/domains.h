// The domain store: the domain list (domains.cfg, 96-byte entries, with a
// hash index from name to position), the domain records (domain.cfg in
// the domain's configuration folder, 1,169 bytes, scrambled) and their cache, the per-domain files
// bind.dat, the shared files subdomains.dat and diskquot.dat, and adding,
// renaming and deleting domains, in file storage and in database storage
// (storage mode 2 with the database layer bound).
//
// Positions are 0-based; position 0 is the primary domain. The number of
// domains in use is the count field of the configuration record (offset
// 7020), which the store keeps equal to its own count.
//
// Names: a list entry holds at most 94 characters (byte 95 is the
// has-binding flag). Names made only of dots ("." or "..") are refused, and
// no delete or move ever reaches outside the configuration and mail folders.
//
// Locks: lock 0 while the entry array or its index changes, lock 4 around
// the cache, lock 5 (DatabaseLockGuard) around each database call; readers
// of the list take a private shared lock, so lookups are safe while another
// thread changes the list.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "store/domain_fields.h"
#include "store/domainnames.h"

namespace store {

// Calls into the account store (group and list member entries "*@domain").
// Empty ones do nothing.
struct DomainStoreHooks {
  std::function<void(const std::string& oldName, const std::string& newName)> renameGroupMembers;
  std::function<void(const std::string& name)> removeGroupMembers;
  // Whether the anti-spam settings need the database layer (challenge
  // response or the grey list is on).
  std::function<bool()> antispamNeedsDatabase;
  // A build's own form of a looked-up name: it rewrites the name before the
  // list is searched (and before subdomains.dat's patterns). Empty: the
  // name as given.
  std::function<void(std::string& name)> lookupName;
  // A build's own reading of an entry's binding, for the lookups by bound
  // address and the primary domain's binding. Empty: GetDomainBinding.
  std::function<std::string(int32_t index)> entryBinding;
};
DomainStoreHooks& DomainHooks();

// ---- list and index ----
// How a load counts the entries of domains.cfg: as many as the file holds
// whole, except a list not yet converted to 96-byte entries, which is as
// long as the count field says; or, for a build that never trusts the
// count field, always as many as the file holds. Either way the list is
// built aside and installed whole, with the count field set to its length:
// readers see the list before the load or after it.
enum class ListFileCount { FileEntriesOfAConvertedList, FileEntries };
bool LoadDomainList(ListFileCount rule = ListFileCount::FileEntriesOfAConvertedList);
int32_t GetDomainListCount();
// The names of the list, read from one state of it.
std::vector<std::string> GetDomainNames();
std::string GetDomainNameByIndex(int32_t index);
// A caller's position in the list, held by the name it had when the
// caller gave it: after the list was refreshed (under the configuration
// files' lock) to what other processes saved, their adds and deletes may
// have moved it. IndexNow: where that name is now, -1 when it is gone.
// Take it before the lock, ask IndexNow under it.
class HeldDomainName {
 public:
  explicit HeldDomainName(int32_t index) : name_(GetDomainNameByIndex(index)) {}
  int32_t IndexNow() const;

 private:
  std::string name_;
};
// Moves on with every change of the list's names (a load, an add, a
// rename, a removal): an answer remembered with the value it had holds
// while the value is the same.
uint64_t DomainListChanges();
bool GetDomainBindFlag(int32_t index);
void SetDomainBindFlag(int32_t index, bool value);
// False for a name of more than 94 characters.
bool AppendDomainName(std::string_view name, int32_t grow);
// The 96 bytes of a list entry (empty for an index out of range), and a
// write of bytes into it that keeps clear of the name (false, nothing
// written, when they would reach into it or past the entry). For builds
// that keep more than the flag byte beside the name.
std::string GetDomainEntryBytes(int32_t index);
bool SetDomainEntryBytes(int32_t index, size_t offset, std::string_view bytes);
bool RenameDomainListEntry(int32_t index, std::string_view newName);
bool RemoveDomainFromList(int32_t index);
// The entries in use as the bytes of domains.cfg; written whole (temporary
// file renamed over the old one). False when it cannot be written (the old
// file stays).
bool WriteDomainListFile(const std::string& windowsPath);
// Files storage: reads domains.cfg again when another process wrote it since
// this process last read or wrote it (its nanosecond write time or size
// changed); the domain count follows the file. True when it was read.
// Callers hold the configuration files' lock (ConfigFilesLock).
bool RefreshDomainListFromFile();

// ---- lookups ----
int32_t LookupDomainIndex(std::string_view name);
int32_t FindDomainIndex(std::string_view name, bool strict);
// FindDomainIndex and the list's own name at that position, read from one
// state of the list (a removal in between shifts names to other
// positions); name is empty when the answer is -1.
int32_t FindDomainIndexAndName(std::string_view text, bool strict, std::string& name);
bool IsLocalDomain(std::string_view text);
int32_t FindDomainByIPLiteral(std::string& name);
int32_t FindSubdomainTarget(std::string& name);
void ResolveDomainAlias(std::string& name);
bool FindDomainByBoundIP(std::string_view ipList, int32_t& index);
bool IsPrimaryDomainBound();
void DropPrimaryBindingAnswer();
void SetSubdomainsFlag(bool exists);

// ---- records and files ----
bool LoadDomainRecord(std::string_view name, platform::RecordView record);
bool LoadDomainRecordByIndex(platform::RecordView record, int32_t index);
// The caller's record is left as it was.
// SaveDomainRecord for a held copy: under domain.cfg's lock the record as
// stored now is read and only the fields where `ours` differs from `base`
// (what the holder read) are written over it.
bool SaveDomainRecordChanges(platform::RecordView ours, platform::RecordView base, int32_t index,
                             std::string_view actor);
bool SaveDomainRecord(platform::RecordView record, int32_t index, bool created,
                      std::string_view actor);
std::string GetDomainBinding(int32_t index);
// The first line of the domain's bind.dat, trimmed, whatever the entry's
// flag says (empty when there is none).
std::string ReadDomainBindFile(int32_t index);
void SetDomainBinding(int32_t index, std::string_view binding);
std::string ReadKeyLine(std::string_view fileName, std::string_view key);
int32_t ReadKeyLineInt(std::string_view fileName, std::string_view key);
// `record` may be empty (data() null): the domain's own record is read.
bool CheckDomainDiskQuota(std::string_view name, platform::RecordView record, int64_t& used);
bool IsDomainEnabled(std::string_view name);
bool IsDomainUnexpired(std::string_view name);
std::string GetDomainMailboxBase(std::string_view name);
// IsValidDomainName (store/domainnames.h), not empty, not only dots, at most
// 94 characters.
bool IsAcceptableNewDomainName(std::string_view name);

// ---- add, rename, delete ----
bool RegisterNewDomain(std::string_view name, std::string_view actor);
// Takes back RegisterNewDomain's database row (database mode only), for an
// add whose record could not be written.
void UnregisterNewDomain(std::string_view name);
// Takes the domain's row out of the database (database mode; true at once
// otherwise). In database storage that row is the list every process
// loads, so a delete takes it out before anything else: false when the
// database refused (e.g. stayed locked by other writers past its busy
// timeout) and the row is still there; nothing changed then.
bool UnlistDomainInDatabase(std::string_view name);
// Renames the domain at the strict position of oldName (its own stored
// name is used throughout). False when oldName is no domain, the database
// rename fails, or the configuration folder cannot be moved; nothing is
// changed then. Callers hold ConfigFilesLock and save the list, then call
// FinishDomainRename: until then the rename's journal (domainrename.dat in
// the configuration folder) lets the next domain-list load put the folder
// where the list names it, whatever point a crash came at.
bool RenameDomainStore(std::string_view oldName, std::string_view newName);
void FinishDomainRename();
// Puts a domain's configuration folder where the list names it after a
// rename that did not finish (its journal present); the journal goes.
// Run by every domain-list load.
void RecoverDomainRename();
bool DeleteDomainStore(int32_t index, std::string_view actor);
// The same, deleting only the given files of the domain's configuration
// folder, and the folder when it is then empty (other files and the folder
// stay). False when the database's delete or a file's failed.
bool DeleteDomainStore(int32_t index, std::string_view actor,
                       std::initializer_list<std::string_view> ownFiles);
// The same by name, for a domain already taken out of the list.
bool DeleteDomainStoreNamed(const std::string& name, std::string_view actor,
                            std::initializer_list<std::string_view> ownFiles);
// Deletes the given files of the domain's configuration folder (with their
// lock files; users.cfg under its lock) and the folder when it is then
// empty; false when a file stays.
bool RemoveDomainFiles(const std::string& name, std::initializer_list<std::string_view> files);
// The same for a domain already taken out of the list (the list goes
// first, the folders after it): its database row, then its configuration
// folder once no writer of its accounts holds users.cfg.
bool DeleteDomainStoreNamed(const std::string& name, std::string_view actor);
// Whether a writer may still add to the domain: listed (the list file as
// saved by any process), or its domain.cfg still there (a delete takes the
// domain out of the list first, then takes users.cfg's lock before the
// folder or domain.cfg goes).
bool DomainAcceptsWrites(std::string_view name);
// Deletes <folder><name>\ with everything in it, only when the name is a
// plain folder name inside folder; false otherwise.
bool DeleteDomainFolder(const std::string& folder, const std::string& name);

// ---- cache ----
bool InitDomainCache();
// The same with the given capacity (a build whose record has no setting
// for it).
bool InitDomainCache(int32_t capacity);
// A lookup in file storage looks at domain.cfg first; `noFile` (when
// given) is set when it found none there.
bool AccessDomainCache(std::string_view name, platform::RecordView record, bool lookup,
                       bool* noFile = nullptr);
// Every write of a domain record by this library moves the counter, so a
// cached copy is never taken for the new contents.
void NoteDomainRecordWritten(std::string_view name);

// ---- database ----
bool DomainDatabaseMode();

}  // namespace store
