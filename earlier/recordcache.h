// The earlier build's two record caches: fixed arrays of entries (accounts:
// first alias, domain, account record; domains: domain name, domain
// record), each with its time of last use (0: the entry is empty; entries
// fill from the start), the time it was filled and the state of the file
// the record was read from.
//
// Sizing (SizeEarlierRecordCaches, at every configuration load): the
// account cache holds setting 228 x 1,048,576 / 8,544 entries in file
// storage when setting 228 is above 0, else none; the domain cache holds
// none. A cache of capacity 0 keeps nothing, so every read goes to the
// file or the database layer. A load that sizes them empties them.
//
// Validity of an entry:
//  - file storage: while its file (users.cfg, domain.cfg) has the state it
//    had when the record was read: the write time to the nanosecond, the
//    size, and this library's own write counter of users.cfg (the earlier
//    store compared a 2-second packed time and the size, so a rewrite of
//    one record within two seconds passed as unchanged);
//  - database storage: for 30 s after it was filled, however often it is
//    read meanwhile (the earlier store counted the 30 s from the last read,
//    so an entry read often enough never expired).
// A valid entry found renews its time of last use. A store overwrites the
// entry of the same key, else the first empty one, else the one used
// longest ago.
//
// Locks: every call takes global lock 4 (a callback never runs under it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "store/accounts.h"

namespace earlier {

// 30 seconds in days.
constexpr double kDatabaseCacheLifetimeDays = 30.0 / 86400.0;
// The nominal bytes of one account entry the memory setting is divided by.
constexpr int64_t kAccountCacheEntryBytes = 8544;

enum class CacheValidation : uint8_t { File, Database };

struct EarlierCacheEntry {
  std::string name;    // first alias or domain name, lower-cased, at most 127 characters
  std::string domain;  // accounts: the domain name, lower-cased; domains: empty
  std::vector<uint8_t> record;
  double lastUse = 0;  // days; 0: empty
  double filled = 0;   // days
  store::UsersFileIdentity file;
};

class EarlierRecordCache {
 public:
  size_t Capacity() const;
  // Reallocates to `capacity` empty entries.
  void Resize(size_t capacity);
  // The first entry with the key decides; a valid one is copied into
  // `record` (its size at most the record's) and renewed. `now` is the
  // file's state (file validation).
  bool Lookup(std::string_view name, std::string_view domain, platform::RecordView record,
              CacheValidation validation, const store::UsersFileIdentity& now);
  void Store(std::string_view name, std::string_view domain, const platform::RecordView& record,
             const store::UsersFileIdentity& file);
  // Copies of the used entries, in array order.
  std::vector<EarlierCacheEntry> UsedEntries() const;
  // Renews the time of last use of the entry with the key, if any.
  void Renew(std::string_view name, std::string_view domain);

 private:
  std::vector<EarlierCacheEntry> entries_;
};

EarlierRecordCache& AccountRecordCache();
EarlierRecordCache& DomainRecordCache();

// The capacities a configuration load gives (from the loaded settings).
size_t AccountCacheCapacityFromSettings();
// Run at every configuration load.
void SizeEarlierRecordCaches();

// The cache key of a name: lower-cased, cut to 127 characters.
std::string CacheKey(std::string_view name);

}  // namespace earlier
