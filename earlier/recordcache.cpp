/*
 * Keeps recently read records in memory, so that a repeated read can be answered by Lookup once
 * Store has filled an entry. Used entries stand together at the front of the array, and a zero
 * time of last use marks the end of them, so the scans stop there. The same time picks the entry
 * to replace when the array is full. Sizing must come first: until Resize gives a cache entries,
 * Store drops what it is given and Lookup misses.
 */
#include "earlier/recordcache.h"

#include <algorithm>
#include <cstring>

#include "core/state.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace earlier {

namespace {

// Names that agree in their first 127 characters share one key.
constexpr size_t kKeyMax = 127;
// One lock guards both caches. It is taken inside each method, so two calls in a row are not one
// atomic step.
constexpr uint8_t kCacheLock = 4;

struct CachesState {
  EarlierRecordCache accounts;
  EarlierRecordCache domains;
  // The capacities of the previous sizing.
  size_t accountCapacity = 0;
  size_t domainCapacity = 0;
};

CachesState& Caches() { return core::ModuleState<CachesState>(); }

double Today() { return static_cast<double>(platform::Now()); }

bool Valid(const EarlierCacheEntry& e, CacheValidation validation,
           const store::UsersFileIdentity& now, double today) {
  // With filled at 100.0, the entry holds up to and including about 100.000347, which is 30 /
  // 86400 of a day later.
  if (validation == CacheValidation::Database) return today <= e.filled + kDatabaseCacheLifetimeDays;
  // A record stored while its file did not exist is never valid, even if the file is still absent
  // and the two states are equal.
  return e.file.exists && e.file == now;
}

}  // namespace

std::string CacheKey(std::string_view name) {
  return platform::AnsiLowerCase(name.substr(0, kKeyMax));
}

size_t EarlierRecordCache::Capacity() const {
  store::GlobalLockGuard g(kCacheLock);
  return entries_.size();
}

void EarlierRecordCache::Resize(size_t capacity) {
  store::GlobalLockGuard g(kCacheLock);
  entries_.assign(capacity, EarlierCacheEntry{});
}

// Keys are folded before the lock is taken, as in Store and Renew, so comparing under the lock is
// plain string equality.
bool EarlierRecordCache::Lookup(std::string_view name, std::string_view domain,
                                platform::RecordView record, CacheValidation validation,
                                const store::UsersFileIdentity& now) {
  const std::string n = CacheKey(name), d = CacheKey(domain);
  const double today = Today();
  store::GlobalLockGuard g(kCacheLock);
  for (EarlierCacheEntry& e : entries_) {
    if (e.lastUse == 0) return false;
    if (e.name != n || e.domain != d) continue;
    // A stale entry, or one shorter than the caller's record, is a miss. It stays in place with
    // its old time of use, and a later Store under the same key overwrites it. The length test
    // also keeps the copy below from reading past the stored bytes.
    if (!Valid(e, validation, now, today) || e.record.size() < record.size()) return false;
    std::memcpy(record.data(), e.record.data(), record.size());
    e.lastUse = today;
    return true;
  }
  return false;
}

void EarlierRecordCache::Store(std::string_view name, std::string_view domain,
                               const platform::RecordView& record,
                               const store::UsersFileIdentity& file) {
  const std::string n = CacheKey(name), d = CacheKey(domain);
  const double today = Today();
  store::GlobalLockGuard g(kCacheLock);
  // With no entries there is nothing to replace, and the minimum search below would give the end
  // iterator, which must not be dereferenced.
  if (entries_.empty()) return;
  EarlierCacheEntry* slot = nullptr;
  for (EarlierCacheEntry& e : entries_) {
    // Taking the first empty entry keeps the used ones contiguous, and reaching it proves that the
    // key is not stored yet.
    if (e.lastUse == 0) {
      if (!slot) slot = &e;
      break;
    }
    if (e.name == n && e.domain == d) {
      slot = &e;
      break;
    }
  }
  // No slot here means that the array is full and the key is new. With last uses 5.2, 5.1 and 5.3
  // the second entry is replaced; on a tie the earlier one in the array goes.
  if (!slot) {
    slot = &*std::min_element(entries_.begin(), entries_.end(),
                              [](const EarlierCacheEntry& a, const EarlierCacheEntry& b) {
                                return a.lastUse < b.lastUse;
                              });
  }
  slot->name = n;
  slot->domain = d;
  slot->record.assign(record.data(), record.data() + record.size());
  slot->file = file;
  slot->filled = today;
  // A clock at the epoch would mark the entry empty.
  slot->lastUse = today != 0 ? today : 1e-9;
}

// Returning copies lets the caller walk the entries without holding the lock; later stores do not
// show in them.
std::vector<EarlierCacheEntry> EarlierRecordCache::UsedEntries() const {
  store::GlobalLockGuard g(kCacheLock);
  std::vector<EarlierCacheEntry> used;
  for (const EarlierCacheEntry& e : entries_) {
    if (e.lastUse == 0) break;
    used.push_back(e);
  }
  return used;
}

// Only the time of last use moves. The fill time stays, so renewing protects an entry from
// replacement but does not lengthen its database lifetime, and validity is not checked.
void EarlierRecordCache::Renew(std::string_view name, std::string_view domain) {
  const std::string n = CacheKey(name), d = CacheKey(domain);
  const double today = Today();
  store::GlobalLockGuard g(kCacheLock);
  for (EarlierCacheEntry& e : entries_) {
    if (e.lastUse == 0) return;
    if (e.name == n && e.domain == d) {
      e.lastUse = today != 0 ? today : 1e-9;
      return;
    }
  }
}

EarlierRecordCache& AccountRecordCache() { return Caches().accounts; }
EarlierRecordCache& DomainRecordCache() { return Caches().domains; }

size_t AccountCacheCapacityFromSettings() {
  size_t capacity = 0;  // the base capacity
  const int64_t megabytes = store::ConfigInt(store::setting::kAccountCacheMemory);
  if (store::ConfigInt(store::setting::kStorageMode) == 0 && megabytes > 0) {
    // The division rounds down: a setting of 1 gives 1048576 / 8544 = 122 entries.
    const int64_t entries = megabytes * 1048576 / kAccountCacheEntryBytes;
    capacity = std::max(capacity, static_cast<size_t>(entries));
  }
  return capacity;
}

void SizeEarlierRecordCaches() {
  CachesState& st = Caches();
  if (st.accountCapacity > 0 && st.domainCapacity > 0 &&
      st.accounts.Capacity() == st.accountCapacity && st.domains.Capacity() == st.domainCapacity)
    return;
  st.accountCapacity = AccountCacheCapacityFromSettings();
  st.domainCapacity = 0;  // the base capacity
  st.accounts.Resize(st.accountCapacity);
  st.domains.Resize(st.domainCapacity);
}

}  // namespace earlier
