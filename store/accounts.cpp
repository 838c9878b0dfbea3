#include "store/accounts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/collections.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/scramble.h"
#include "core/servicecmd.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/lists.h"
#include "db/dbapi.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/calendar.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/password.h"
#include "store/setting_numbers.h"
#include "store/sharedimap.h"

namespace store {

namespace {

constexpr uint8_t kErrorLogType = 11;  // the error log (store/logwriter.h)

constexpr int32_t kRecordBytes = static_cast<int32_t>(kUserRecordSize);
// Records read at once by a sequential scan.
constexpr size_t kScanBatch = 64;

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

struct AccountStoreState;

// ---- the cache entry ----
class TAccountCacheObject : public core::TExpireObject {
 public:
  // Takes its login keys out of the store's index (IndexCacheEntry) however
  // it goes: dropped by the collection itself (expiry, count limit) or by
  // the store.
  ~TAccountCacheObject() override;
  AccountStoreState* indexedIn = nullptr;  // lock 4
  std::string ClassName() const override { return "TAccountCacheObject"; }
  std::string alias, domain;
  int32_t fileTime = 0;     // packed write time of users.cfg when cached
  uint32_t fileSize = 0;    // low 32 bits of its size
  int64_t fileTimeNs = 0;   // nanosecond write time
  uint64_t writeCount = 0;  // the domain's write counter
  // The record as cached, its bytes from the store's pool (recordPool).
  explicit TAccountCacheObject(std::pmr::memory_resource* pool) : packed_(pool) {}
  void Store(const platform::RecordView& r);
  // The whole record back into out (kUserRecordSize bytes).
  void Load(uint8_t* out) const;

 private:
  // Most of a record is zero: it is kept as its runs of non-zero 8-byte
  // words, each after a header of two 16-bit numbers (first word, words).
  // A cache of many accounts then takes a fraction of the memory, and a
  // new entry touches little fresh memory.
  std::pmr::vector<uint8_t> packed_;
};

static_assert(kUserRecordSize % 8 == 0, "records are packed in 8-byte words");
constexpr size_t kRecordWords = kUserRecordSize / 8;

void TAccountCacheObject::Store(const platform::RecordView& r) {
  const uint8_t* src = r.data();
  alignas(8) uint8_t out[kUserRecordSize + 4 * (kRecordWords / 2 + 1)];
  size_t n = 0;
  auto word = [&](size_t w) {
    uint64_t v;
    std::memcpy(&v, src + w * 8, 8);
    return v;
  };
  for (size_t w = 0; w < kRecordWords;) {
    if (word(w) == 0) {
      ++w;
      continue;
    }
    size_t end = w + 1;
    while (end < kRecordWords && word(end) != 0) ++end;
    const uint16_t head[2] = {static_cast<uint16_t>(w), static_cast<uint16_t>(end - w)};
    std::memcpy(out + n, head, 4);
    std::memcpy(out + n + 4, src + w * 8, (end - w) * 8);
    n += 4 + (end - w) * 8;
    w = end;
  }
  packed_.assign(out, out + n);
}

void TAccountCacheObject::Load(uint8_t* out) const {
  std::memset(out, 0, kUserRecordSize);
  const uint8_t* p = packed_.data();
  const uint8_t* end = p + packed_.size();
  while (p < end) {
    uint16_t head[2];
    std::memcpy(head, p, 4);
    std::memcpy(out + size_t{head[0]} * 8, p + 4, size_t{head[1]} * 8);
    p += 4 + size_t{head[1]} * 8;
  }
}

// The identity of a users.cfg as far as cached data is concerned.
using FileIdentity = UsersFileIdentity;

// Alias items and user mailbox names of one domain's users.cfg, by record
// position, valid for one file identity.
struct DomainIndex {
  FileIdentity identity;
  int32_t count = 0;
  std::unordered_map<std::string, int32_t> firstByItem;               // lower-cased item
  // Later records naming an item an earlier record names (rare).
  std::unordered_map<std::string, std::vector<int32_t>> laterByItem;
  // Records with a group reference among their items: a login by address
  // can match them through the group.
  std::vector<int32_t> withGroupItems;
  std::unordered_map<std::string, std::vector<int32_t>> usersByMailbox;  // lower-cased name
  // The file the index was built from, kept open for reading candidates
  // (pread from several threads at once) while fewer than
  // kMaxOpenIndexFiles are kept; else nullptr and the file is opened per
  // read. Appends go to the same file; a replaced users.cfg gets a new
  // index.
  std::shared_ptr<platform::File> file;
};
constexpr int kMaxOpenIndexFiles = 128;

// An open enumeration of a users.cfg. Records are read ahead in blocks; a
// block serves only while the open file keeps the size and write time it
// had when the block was read and the domain's write counter has not moved
// (the rule of every cached view of users.cfg; EnumBlockHolds), else it is
// read again from the next record on, so each record is the one a read at
// that moment gives.
struct OpenEnum {
  platform::File file;
  std::string domainKey;   // lower-cased domain (write counter)
  int32_t nextRecord = 0;  // next record number to read
  std::string block;       // raw records blockFirst .. blockFirst + blockCount - 1
  int32_t blockFirst = 0;
  int32_t blockCount = 0;
  uint64_t blockFileSize = 0;
  int64_t blockFileTimeNs = 0;
  uint64_t blockWrites = 0;
  uint32_t blockCheckedTick = 0;  // platform::TickCount() of the last look
};
// Records an enumeration reads at once.
constexpr size_t kEnumBlock = 128;

struct AccountStoreState {
  AccountStoreHooks hooks;
  // lock 4: the bytes of the cached records. A pool of equal blocks keeps
  // the allocator's cost flat however many accounts are cached and gone.
  std::pmr::unsynchronized_pool_resource recordPool{
      std::pmr::pool_options{0, kUserRecordSize}};
  // lock 4
  std::unique_ptr<core::TExpireHashObjectCollection> cache;
  // lock 4: every cached account a login can meet, by the hash of each of
  // its login keys (LoginKeysOf); an entry leaves it when it goes. Its
  // nodes come from the pool too.
  std::pmr::unordered_multimap<uint64_t, const TAccountCacheObject*> cacheByLogin{&recordPool};
  // leaf mutex: counters, indexes, open enumerations
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> writeCounts;
  std::unordered_map<std::string, std::shared_ptr<const DomainIndex>> indexes;
  // Index files kept open (DomainIndex::file), shared with their closers.
  std::shared_ptr<std::atomic<int>> openIndexFiles = std::make_shared<std::atomic<int>>(0);
  std::map<uint64_t, std::unique_ptr<OpenEnum>> enums;
  uint64_t nextEnumId = 1;

  ~AccountStoreState() {
    if (cache) cache->ClearAndFree();
  }
};

AccountStoreState& State() { return core::ModuleState<AccountStoreState>(); }

bool CacheOff() { return ConfigInt(setting::kCachesOff) != 0; }

uint64_t WriteCount(const std::string& lowerDomain) {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.writeCounts.find(lowerDomain);
  return it == st.writeCounts.end() ? 0 : it->second;
}

FileIdentity IdentityOf(std::string_view domain) {
  FileIdentity id;
  const std::string lower = Lower(domain);
  id.writeCount = WriteCount(lower);
  platform::FileInfo info;
  if (platform::GetFileInfo(UsersFilePath(domain), info) && !info.isDir) {
    id.exists = true;
    id.timeNs = info.modifiedNs;
    id.size = info.size;
    id.packedTime = static_cast<int32_t>(platform::DateTimeToDosStamp(info.modified));
  }
  return id;
}

// ---- record helpers ----
std::string AliasesOf(const platform::RecordView& r) {
  return r.Text(useroff::kAliasList, kAliasListMax);
}
std::string FirstAlias(const platform::RecordView& r) { return core::FirstListItem(AliasesOf(r)); }

bool HasGroupReference(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const std::string& i) { return IsGroupReference(i); });
}

// Reads `n` scrambled records at record number `first`; the number of whole
// records read; 0 after a read error.
size_t ReadRecords(platform::File& f, int32_t first, size_t n, std::string& buf) {
  buf.resize(n * kUserRecordSize);
  size_t got = 0;
  if (!f.TryReadAt(static_cast<uint64_t>(first) * kUserRecordSize, buf.data(), buf.size(), got)) got = 0;
  return got / kUserRecordSize;
}

// Unscrambles a record read from the file and decrypts its password.
void DecodeRecord(platform::RecordView r) {
  core::ScrambleBuffer(r.data(), kRecordBytes, 0);
  CryptRecordPassword(r, false);
}

// Walks users.cfg record by record (read-only) until fn answers true; the
// position of that record, -1 when none (or no file). fn sees the record
// decoded.
template <class Fn>
int32_t ScanFile(std::string_view domain, Fn&& fn) {
  platform::File f;
  if (!f.Open(UsersFilePath(domain), platform::OpenMode::Read)) return -1;
  std::string buf;
  int32_t pos = 0;
  for (;;) {
    const size_t n = ReadRecords(f, pos, kScanBatch, buf);
    for (size_t i = 0; i < n; ++i, ++pos) {
      platform::RecordView r(buf.data() + i * kUserRecordSize, kUserRecordSize);
      DecodeRecord(r);
      if (fn(r)) return pos;
    }
    if (n < kScanBatch) return -1;
  }
}

void IndexRecord(DomainIndex& idx, const platform::RecordView& r, int32_t pos) {
  bool group = false;
  for (std::string& item : core::LowerListItems(AliasesOf(r))) {
    if (!group && IsGroupReference(item)) {
      group = true;
      idx.withGroupItems.push_back(pos);
    }
    auto [it, fresh] = idx.firstByItem.emplace(item, pos);
    if (!fresh && it->second != pos) {
      auto& later = idx.laterByItem[item];
      if (later.empty() || later.back() != pos) later.push_back(pos);
    }
  }
  if (r.U8(useroff::kAccountType) == kUserAccount) {
    idx.usersByMailbox[Lower(r.Text(useroff::kMailboxName, kMailboxNameMax))].push_back(pos);
  }
}

// Builds the index of a domain's file; nullptr when the file is missing or
// changed while it was read.
std::shared_ptr<const DomainIndex> BuildIndex(std::string_view domain) {
  const FileIdentity before = IdentityOf(domain);
  if (!before.exists) return nullptr;
  auto idx = std::make_shared<DomainIndex>();
  auto file = std::make_unique<platform::File>();
  platform::File& f = *file;
  if (!f.Open(UsersFilePath(domain), platform::OpenMode::Read)) return nullptr;
  std::string buf;
  int32_t pos = 0;
  for (;;) {
    const size_t n = ReadRecords(f, pos, kScanBatch, buf);
    for (size_t i = 0; i < n; ++i, ++pos) {
      char* p = buf.data() + i * kUserRecordSize;
      // Only the fields the index needs are unscrambled.
      core::ScrambleBuffer(p, 1, 0);
      core::ScrambleBuffer(p + useroff::kAliasList, kAliasListMax + 1, useroff::kAliasList);
      core::ScrambleBuffer(p + useroff::kMailboxName, kMailboxNameMax + 1, useroff::kMailboxName);
      IndexRecord(*idx, platform::RecordView(p, kUserRecordSize), pos);
    }
    if (n < kScanBatch) break;
  }
  idx->count = pos;
  idx->identity = before;
  if (!(IdentityOf(domain) == before)) return nullptr;
  auto open = State().openIndexFiles;
  if (open->fetch_add(1) < kMaxOpenIndexFiles) {
    idx->file = std::shared_ptr<platform::File>(file.release(), [open](platform::File* kept) {
      delete kept;
      open->fetch_sub(1);
    });
  } else {
    open->fetch_sub(1);
  }
  return idx;
}

// The index held for a domain, whether or not it is still valid (whoever
// uses it checks the file's identity after reading); nullptr when none.
std::shared_ptr<const DomainIndex> HeldIndex(std::string_view domain) {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  auto it = st.indexes.find(Lower(domain));
  return it == st.indexes.end() ? nullptr : it->second;
}

// The valid index of a domain, built when missing or stale.
std::shared_ptr<const DomainIndex> GetIndex(std::string_view domain) {
  const std::string key = Lower(domain);
  const FileIdentity now = IdentityOf(domain);
  if (!now.exists) return nullptr;
  auto& st = State();
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.indexes.find(key);
    if (it != st.indexes.end() && it->second->identity == now) return it->second;
  }
  auto built = BuildIndex(domain);
  if (built) {
    std::lock_guard<std::mutex> l(st.mu);
    st.indexes[key] = built;
  }
  return built;
}

// Reads one record (decoded) at pos; false when it is not there.
bool ReadOne(std::string_view domain, int32_t pos, platform::RecordView out) {
  platform::File f;
  if (out.size() < kUserRecordSize || !f.Open(UsersFilePath(domain), platform::OpenMode::Read))
    return false;
  size_t got = 0;
  if (!f.TryReadAt(static_cast<uint64_t>(pos) * kUserRecordSize, out.data(), kUserRecordSize, got) ||
      got != kUserRecordSize)
    return false;
  DecodeRecord(out);
  return true;
}

// Position of the first record whose alias list shares an item with
// aliasList (groups followed), and that record; -1 when none. The answer is
// the one a scan of the file gives; the index only avoids the scan.
int32_t FindInFile(std::string_view domain, std::string_view aliasList, platform::RecordView out) {
  const std::vector<std::string> items = core::LowerListItems(aliasList);
  if (items.empty()) return -1;
  if (!HasGroupReference(items)) {
    auto idx = GetIndex(domain);
    if (idx) {
      int32_t best = -1;
      for (const std::string& item : items) {
        auto it = idx->firstByItem.find(item);
        if (it != idx->firstByItem.end() && (best < 0 || it->second < best)) best = it->second;
      }
      if (best < 0) return -1;
      if (out.data() == nullptr) return best;
      alignas(8) uint8_t bytes[kUserRecordSize];
      platform::RecordView r(bytes, kUserRecordSize);
      if (ReadOne(domain, best, r) && ListsIntersect(AliasesOf(r), aliasList, true)) {
        out.SetBytes(0, r.BytesView(0, kUserRecordSize));
        return best;
      }
      // The file changed under us: fall through to the scan.
    }
  }
  return ScanFile(domain, [&](const platform::RecordView& r) {
    if (!ListsIntersect(AliasesOf(r), aliasList, true)) return false;
    if (out.data()) out.SetBytes(0, r.BytesView(0, kUserRecordSize));
    return true;
  });
}

// After our own append at `pos` under lock 0: an index that was valid just
// before the write is brought forward instead of being rebuilt.
void NoteAppend(const std::string& domain, const FileIdentity& before,
                const platform::RecordView& plain, int32_t pos) {
  const std::string key = Lower(domain);
  auto& st = State();
  std::shared_ptr<const DomainIndex> old;
  {
    std::lock_guard<std::mutex> l(st.mu);
    ++st.writeCounts[key];
    auto it = st.indexes.find(key);
    if (it == st.indexes.end()) return;
    old = it->second;
    st.indexes.erase(it);
  }
  if (!(old->identity == before) || old->count != pos) return;
  // Copy-on-write would copy every entry; the index is private to the
  // store, so the one held here is taken over (no reader keeps it).
  // (use_count is read before a second pointer to it is made here)
  const bool shared = old.use_count() > 1;  // a reader holds it
  auto next = shared ? std::make_shared<DomainIndex>(*old) : std::const_pointer_cast<DomainIndex>(old);
  IndexRecord(*next, plain, pos);
  next->count = pos + 1;
  next->identity = IdentityOf(domain);
  std::lock_guard<std::mutex> l(st.mu);
  st.indexes[key] = next;
}

// ---- database calls ----
const DbFunctions& Db() { return DbEntries(); }

// The record as the database layer keeps it: password in the stored form.
bool DbSave(std::string_view domain, platform::RecordView record, int32_t& index) {
  platform::Record copy(kUserRecordSize);
  copy.SetBytes(0, record.Bytes(0, kUserRecordSize));
  if (!CryptRecordPassword(copy, true)) return false;
  DatabaseLockGuard g;
  const db::ShortText d(domain);
  return CallDb(Db().DBSaveUsers, 0, d.data(), copy.data(), &index) != 0;
}

void AfterDbRead(platform::RecordView r) { CryptRecordPassword(r, false); }

// ---- follow-ups ----
std::string AddressOf(std::string_view alias, std::string_view domain) {
  return std::string(alias) + "@" + std::string(domain);
}

bool LdapMirrorOn() { return ConfigInt(setting::kLdapMirroring) != 0 && ConfigInt(setting::kLdapMirrorAndFtpSwitch) != 0; }

// A file named in a record, relative to the configuration folder, deleted
// with the account only when it lies inside the configuration folder.
void DeleteConfigFile(const std::string& name) {
  if (core::Trim(name).empty()) return;
  const std::string path = ExpandConfigPath(name, ConfigFolder());
  if (!platform::PathIsInside(path, ConfigFolder())) return;
  platform::DeleteFile(path);
}

void TypeCleanUp(const platform::RecordView& r) {
  switch (r.U8(useroff::kAccountType)) {
    case kNotificationAccount:
      DeleteConfigFile(r.Text(useroff::kNotificationConditionFile, 255));
      break;
    case kFilterAccount:
      DeleteConfigFile(r.Text(useroff::kRoutingConditionFile, 255));
      break;
    case kCatalogAccount:
      DeleteConfigFile(r.Text(useroff::kCatalogFile, 255));
      break;
    default:
      break;
  }
}

void LogFollowUpFailure(std::string_view step, std::string_view account, std::string_view reason) {
  WriteLog(platform::CurrentThreadId(), kErrorLogType, "SYSTEM",
           "Account " + std::string(account) + ": " + std::string(step) + " failed: " +
               std::string(reason) + " (the account change itself stands)",
           1);
}

// Runs one follow-up of a write or delete. A follow-up never changes the
// result of the write or delete; its failure leaves an error-log line that
// names the step, the account and the reason.
template <class F>
void FollowUp(std::string_view step, std::string_view account, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogFollowUpFailure(step, account, e.what());
  } catch (...) {  // a hook's own exception type: logged as such
    LogFollowUpFailure(step, account, "an exception of an unknown type");
  }
}

// Whether the enumeration's block holds record pos and still shows the file
// as it is: this library's own writes are seen at once (write counter);
// another program's write is looked for (size and write time of the open
// file) once per millisecond tick, finer than the file's write time itself.
bool EnumBlockHolds(OpenEnum& e, int32_t pos) {
  if (pos < e.blockFirst || pos >= e.blockFirst + e.blockCount) return false;
  if (WriteCount(e.domainKey) != e.blockWrites) return false;
  const uint32_t tick = platform::TickCount();
  if (tick == e.blockCheckedTick) return true;
  uint64_t size = 0;
  int64_t timeNs = 0;
  if (!e.file.SizeAndTimeNs(size, timeNs)) return false;
  if (size != e.blockFileSize || timeNs != e.blockFileTimeNs) return false;
  e.blockCheckedTick = tick;
  return true;
}

// Reads the block starting at the next record; false at the end (or when
// nothing can be read). A block read while the file changed keeps only
// its first record, and is read again for the next one.
bool FillEnumBlock(OpenEnum& e) {
  e.blockFirst = e.nextRecord;
  e.blockCount = 0;
  uint64_t size = 0, sizeAfter = 0;
  int64_t timeNs = 0, timeAfter = 0;
  const uint64_t writes = WriteCount(e.domainKey);
  const uint32_t tick = platform::TickCount();
  if (!e.file.SizeAndTimeNs(size, timeNs)) return false;
  const size_t n = ReadRecords(e.file, e.nextRecord, kEnumBlock, e.block);
  if (n == 0) return false;
  e.blockCount = static_cast<int32_t>(n);
  e.blockFileSize = size;
  e.blockFileTimeNs = timeNs;
  e.blockWrites = writes;
  e.blockCheckedTick = tick;
  if (!e.file.SizeAndTimeNs(sizeAfter, timeAfter) || sizeAfter != size || timeAfter != timeNs ||
      WriteCount(e.domainKey) != writes) {
    e.blockCount = 1;  // the next record is read anew
  }
  return true;
}

}  // namespace

AccountStoreHooks& AccountHooks() { return State().hooks; }

// ---- alias lists ----

bool IsPhoneNumberItem(std::string_view item) {
  if (item.empty()) return false;
  for (char c : item) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '+')) return false;
  }
  return true;
}

void SplitAliasesAndNumbers(std::string_view list, std::string& aliases, std::string& numbers) {
  aliases.clear();
  numbers.clear();
  core::TStringArray items;
  core::SplitToArray(list, ';', items, true);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string& target = (i > 0 && IsPhoneNumberItem(items[i])) ? numbers : aliases;
    if (!target.empty()) target += ';';
    target += items[i];
  }
}

bool IsValidAliasList(std::string_view text, bool listMode) {
  static constexpr std::string_view kExtra = "!#$%&'*+-./;=?@[]^_{|}~`";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c > 127) return false;
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9');
    if (!letterOrDigit && kExtra.find(ch) == std::string_view::npos) return false;
    if (listMode && ch == '@') return false;
    if (!listMode && (ch == ';' || ch == '[' || ch == ']')) return false;
  }
  return true;
}

// ---- the record file ----

std::string UsersFilePath(std::string_view domain) {
  return ConfigFolder() + std::string(domain) + "\\users.cfg";
}

bool CryptRecordPassword(platform::RecordView record, bool encrypt) {
  std::string pw = record.Text(useroff::kPassword, kPasswordMax);
  if (pw.empty()) return true;
  if (!CryptStoredPassword(pw, encrypt)) return false;
  if (pw.size() > kPasswordMax) return false;  // never cut a stored form
  record.SetText(useroff::kPassword, kPasswordMax, pw);
  return true;
}

void NoteUsersFileWritten(std::string_view domain) {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  ++st.writeCounts[Lower(domain)];
}

// ---- the cache ----

void InitAccountCache() {
  if (CacheOff()) return;
  int64_t capacity = ConfigInt(setting::kAccountCacheSize);
  const int64_t mb = ConfigInt(setting::kAccountCacheMemory);
  if (GetDbLayerSettings().storageMode == 0 && mb != 0) {
    capacity = std::max<int64_t>(capacity, mb * 1048576 / 11392);
  }
  GlobalLockGuard g(4);
  auto& st = State();
  if (!st.cache) st.cache = std::make_unique<core::TExpireHashObjectCollection>();
  st.cache->SetMaxCount(static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX)));
  st.cache->SetExpireTime(DatabaseStorageActive() ? 15 : 0);
}

namespace {

// The longest part of a domain name a login by address compares.
constexpr size_t kLoginDomainMax = 127;

// A login key as a 64-bit hash (FNV-1a) of its text, fed in pieces.
class LoginKeyHash {
 public:
  LoginKeyHash& Add(std::string_view text) {
    for (unsigned char c : text) {
      h_ ^= c;
      h_ *= 1099511628211ull;
    }
    return *this;
  }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 14695981039346656037ull;
};

// The login keys under which a login can meet a cached account: "m" + its
// mailbox name (logins by mailbox name), and within its domain "a" + each
// alias item and, with a group reference among them, "g" (logins by
// address). Only user accounts log in. Each key is kept as its hash.
std::vector<uint64_t> LoginKeysOf(std::string_view domain, const platform::RecordView& r) {
  std::vector<uint64_t> keys;
  if (r.U8(useroff::kAccountType) != kUserAccount) return keys;
  keys.push_back(LoginKeyHash().Add("m").Add(Lower(r.Text(useroff::kMailboxName, kMailboxNameMax))).Value());
  const std::string_view d = domain.substr(0, kLoginDomainMax);
  bool group = false;
  for (const std::string& item : core::LowerListItems(AliasesOf(r))) {
    if (!group && IsGroupReference(item)) {
      group = true;
      keys.push_back(LoginKeyHash().Add("g").Add(d).Value());
    }
    keys.push_back(LoginKeyHash().Add("a").Add(d).Add("\n").Add(item).Value());
  }
  return keys;
}

std::vector<uint64_t> LoginKeysOf(const CacheLoginKey& login) {
  std::vector<uint64_t> keys;
  if (!login.byAddress) {
    keys.push_back(LoginKeyHash().Add("m").Add(login.login).Value());
    return keys;
  }
  keys.push_back(LoginKeyHash().Add("g").Add(login.loginDomain).Value());
  for (const std::string& item : core::LowerListItems(login.loginAlias))
    keys.push_back(LoginKeyHash().Add("a").Add(login.loginDomain).Add("\n").Add(item).Value());
  return keys;
}

std::vector<uint64_t> LoginKeysOf(const TAccountCacheObject& e) {
  alignas(8) uint8_t bytes[kUserRecordSize];
  e.Load(bytes);
  return LoginKeysOf(e.domain, platform::RecordView(bytes, kUserRecordSize));
}

// Under lock 4 (IndexCacheEntry and UnindexCacheEntry).
void UnindexCacheEntry(TAccountCacheObject* e) {
  if (!e->indexedIn) return;
  auto& byLogin = e->indexedIn->cacheByLogin;
  e->indexedIn = nullptr;
  for (uint64_t k : LoginKeysOf(*e)) {
    auto [it, end] = byLogin.equal_range(k);
    while (it != end) it = it->second == e ? byLogin.erase(it) : std::next(it);
  }
}

TAccountCacheObject::~TAccountCacheObject() { UnindexCacheEntry(this); }

// The entry holds `record` (as just stored).
void IndexCacheEntry(AccountStoreState& st, TAccountCacheObject* e, std::string_view domain,
                     const platform::RecordView& record) {
  UnindexCacheEntry(e);
  const std::vector<uint64_t> keys = LoginKeysOf(domain, record);
  e->indexedIn = &st;
  try {
    for (uint64_t k : keys) st.cacheByLogin.emplace(k, e);
  } catch (...) {
    UnindexCacheEntry(e);
    throw;
  }
}

// The cache step with the identity of users.cfg given: a record read from
// the file is stored with the identity taken before it was read, so a
// write in between leaves the entry stale, never wrongly fresh.
bool CacheStep(std::string_view alias, std::string_view domain, platform::RecordView record,
               bool lookup, const FileIdentity& id) {
  auto& st = State();
  const bool dbMode = DatabaseStorageActive();
  const std::string key = AddressOf(alias, domain);
  const int32_t now = static_cast<int32_t>(platform::DateTimeToDosStamp(platform::Now()));
  GlobalLockGuard g(4);
  if (!st.cache) return false;
  auto* entry = dynamic_cast<TAccountCacheObject*>(st.cache->Get(key));
  if (lookup) {
    if (!entry) return false;
    bool valid;
    if (dbMode) {
      valid = entry->Stamp() >= now - st.cache->ExpireTime();
    } else {
      valid = id.exists && entry->fileTime == id.packedTime &&
              entry->fileSize == static_cast<uint32_t>(id.size) && entry->fileTimeNs == id.timeNs &&
              entry->writeCount == id.writeCount;
    }
    if (!valid) {
      st.cache->Remove(key);
      delete entry;
      return false;
    }
    alignas(8) uint8_t bytes[kUserRecordSize];
    entry->Load(bytes);
    record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(bytes), kUserRecordSize));
    // In database storage the stamp is when the entry was filled: renewed
    // on a hit, a hot entry would never expire and a changed password or a
    // disabled account would keep working from the cache.
    if (!dbMode) entry->SetStamp(now);
    return true;
  }
  const bool fresh = entry == nullptr;
  if (fresh) {
    entry = new TAccountCacheObject(&st.recordPool);
  } else if (entry->indexedIn && LoginKeysOf(*entry) != LoginKeysOf(domain, record)) {
    UnindexCacheEntry(entry);  // indexed again below under its new keys
  }
  entry->alias = std::string(alias);
  entry->domain = std::string(domain);
  entry->fileTime = dbMode ? 0 : id.packedTime;
  entry->fileSize = dbMode ? 0 : static_cast<uint32_t>(id.size);
  entry->fileTimeNs = dbMode ? 0 : id.timeNs;
  entry->writeCount = dbMode ? 0 : id.writeCount;
  entry->Store(record);
  entry->SetStamp(now);
  if (fresh) {
    try {
      st.cache->Add(key, entry);
    } catch (...) {
      // the cache could not take it (out of memory): the login goes on
      // without caching, and the entry is freed
      delete entry;
      return false;
    }
  }
  try {
    if (!entry->indexedIn) IndexCacheEntry(st, entry, domain, record);
  } catch (...) {
    // the walk by candidates must never miss an entry: drop it
    st.cache->Remove(key);
    delete entry;
    return false;
  }
  return true;
}

}  // namespace

bool AccessAccountCache(std::string_view alias, std::string_view domain,
                        platform::RecordView record, bool lookup) {
  // The file's identity is taken before lock 4 (no file I/O under it).
  const FileIdentity id = DatabaseStorageActive() ? FileIdentity{} : IdentityOf(domain);
  return CacheStep(alias, domain, record, lookup, id);
}

bool CacheAccountAsRead(std::string_view alias, std::string_view domain,
                        platform::RecordView record, const UsersFileIdentity& readAt) {
  return CacheStep(alias, domain, record, false, readAt);
}

UsersFileIdentity UsersFileIdentityOf(std::string_view domain) { return IdentityOf(domain); }

void WalkAccountCache(
    const std::function<bool(const std::string& alias, const std::string& domain,
                             platform::RecordView record)>& visit) {
  struct Copy {
    std::string alias, domain;
    platform::Record record;
  };
  std::vector<Copy> copies;
  {
    auto& st = State();
    GlobalLockGuard g(4);
    if (!st.cache) return;
    for (core::TObject* o = st.cache->First(); o; o = st.cache->Next()) {
      if (auto* entry = dynamic_cast<TAccountCacheObject*>(o)) {
        copies.push_back({entry->alias, entry->domain, platform::Record(kUserRecordSize)});
        entry->Load(copies.back().record.data());
      }
    }
  }
  for (auto& c : copies)
    if (visit(c.alias, c.domain, c.record)) return;
}

void WalkAccountCacheFor(
    const CacheLoginKey& login,
    const std::function<bool(const std::string& alias, const std::string& domain,
                             platform::RecordView record)>& visit) {
  struct Copy {
    int64_t place;
    std::string alias, domain;
    size_t at;  // offset of its record in the copied bytes
  };
  std::vector<Copy> copies;
  // A login meets one or two cached accounts as a rule: their records are
  // copied to the stack.
  constexpr size_t kOnStack = 4;
  alignas(8) uint8_t onStack[kOnStack * kUserRecordSize];
  std::string onHeap;
  const std::vector<uint64_t> keys = LoginKeysOf(login);
  {
    auto& st = State();
    GlobalLockGuard g(4);
    if (!st.cache) return;
    std::vector<const TAccountCacheObject*> taken;
    for (uint64_t k : keys) {
      auto [it, end] = st.cacheByLogin.equal_range(k);
      for (; it != end; ++it) {
        const TAccountCacheObject* e = it->second;
        if (std::find(taken.begin(), taken.end(), e) != taken.end()) continue;
        taken.push_back(e);
        copies.push_back({st.cache->WalkPositionOf(e), e->alias, e->domain, 0});
      }
    }
    if (taken.size() > kOnStack) onHeap.resize(taken.size() * kUserRecordSize);
    uint8_t* bytes = taken.size() > kOnStack ? reinterpret_cast<uint8_t*>(onHeap.data()) : onStack;
    for (size_t i = 0; i < taken.size(); ++i) {
      copies[i].at = i * kUserRecordSize;
      taken[i]->Load(bytes + copies[i].at);
    }
  }
  uint8_t* bytes = onHeap.empty() ? onStack : reinterpret_cast<uint8_t*>(onHeap.data());
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return a.place < b.place; });
  for (auto& c : copies)
    if (visit(c.alias, c.domain, platform::RecordView(bytes + c.at, kUserRecordSize))) return;
}

// ---- lookups ----

namespace {

bool FindInDomain(const std::string& alias, const std::string& domain, platform::RecordView record) {
  const bool useCache = !CacheOff();
  const std::string la = Lower(alias), ld = Lower(domain);
  if (DatabaseStorageActive()) {
    if (useCache && AccessAccountCache(la, ld, record, true)) return true;
    bool found;
    {
      DatabaseLockGuard g;
      const db::ShortText a(AddressOf(alias, domain));
      found = CallDb(Db().DBGetLocalUser, 0, a.data(), record.data()) != 0;
    }
    if (!found) return false;
    AfterDbRead(record);
    if (useCache) AccessAccountCache(la, ld, record, false);
    return true;
  }
  const FileIdentity id = IdentityOf(domain);
  if (useCache && CacheStep(la, ld, record, true, id)) return true;
  if (FindInFile(domain, alias, record) < 0) return false;
  if (useCache) CacheStep(la, ld, record, false, id);
  return true;
}

}  // namespace

bool FindAccount(std::string_view address, platform::RecordView record, bool followAliasDomains,
                 std::string* foundDomain) {
  std::string alias, domain;
  SplitAddress(address, alias, domain);
  domain = Lower(domain);
  if (foundDomain) *foundDomain = domain;
  ResolveDomainAlias(domain);
  if (alias.empty() || !IsLocalDomain(domain)) return false;

  std::string detail;
  if (alias.find('"') != std::string::npos) {
    alias.erase(std::remove(alias.begin(), alias.end(), '"'), alias.end());
    char sep;
    {
      std::shared_lock<std::shared_mutex> l(Config().mu);
      sep = Config().detailSeparator ? Config().detailSeparator : ':';
    }
    const size_t p = alias.find(sep);
    if (p != std::string::npos) {
      detail = alias.substr(p + 1, 127);
      alias.resize(p);
    }
  }

  bool found = FindInDomain(alias, domain, record);
  if (!found && !DatabaseStorageActive() && ConfigInt(setting::kFindAccountsInAllDomains) != 0) {
    platform::Record dom(kDomainRecordSize);
    if (LoadDomainRecord(domain, dom) && dom.U8(domoff::kDomainType) == 0) {
      const int32_t n = GetDomainListCount();
      for (int32_t i = 0; i < n && !found; ++i) {
        found = FindInFile(GetDomainNameByIndex(i), alias, record) >= 0;
      }
    }
  }

  if (found && !detail.empty() && record.U8(useroff::kAccountType) == kUserAccount) {
    const uint8_t mt = record.U8(useroff::kMailboxType);
    const std::string folder = record.Text(useroff::kDeliveryFolder, kDeliveryFolderMax);
    if ((mt == 1 || mt == 2) && core::ExtractField(folder, 1, ';').find('1') != std::string::npos) {
      record.SetText(useroff::kDeliveryFolder, kDeliveryFolderMax, detail + ";!");
    }
  }

  if (!found && followAliasDomains) {
    platform::Record dom(kDomainRecordSize);
    if (LoadDomainRecord(domain, dom) && dom.U8(domoff::kDomainType) == 2) {
      const std::string target = core::Trim(dom.Text(domoff::kTypeValue, 62));
      found = FindAccount(core::Trim(alias) + "@" + target, record, false, nullptr);
      if (foundDomain) *foundDomain = target;
    }
  }
  return found;
}

bool AccountExists(std::string_view address) {
  platform::Record r(kUserRecordSize);
  return FindAccount(address, r, true, nullptr);
}

// Whether a name-and-comment field names `text` whole: the full name, or
// one whole ";"-separated entry of the field (an address kept there),
// compared without regard to case. A text only contained in a name (a
// surname, a part of an address) is no match.
static bool NameFieldMatches(std::string_view field, const std::string& needle) {
  const std::string lower = Lower(field);
  size_t start = 0;
  while (start <= lower.size()) {
    const size_t end = std::min(lower.find(';', start), lower.size());
    if (core::Trim(std::string_view(lower).substr(start, end - start)) == needle) return true;
    start = end + 1;
  }
  return false;
}

bool FindAccountByString(std::string_view text, platform::RecordView record, std::string& domain) {
  const std::string needle = Lower(core::Trim(text));
  if (needle.empty()) return false;
  if (DatabaseStorageActive()) {
    // The layer finds names that contain the text; only a whole match counts.
    platform::Record found(kUserRecordSize);
    {
      DatabaseLockGuard g;
      const db::ShortText t(needle);
      db::ShortText d;
      if (CallDb(Db().DBFindUserString, 0, t.data(), found.data(), d.data()) != 0) {
        AfterDbRead(found);
        if (NameFieldMatches(found.Text(useroff::kNameAndComment, kNameAndCommentMax), needle)) {
          record.SetBytes(0, found.BytesView(0, kUserRecordSize));
          domain = d.str();
          return true;
        }
      }
    }
    const int32_t domains = GetDomainListCount();
    for (int32_t i = 0; i < domains; ++i) {
      const std::string name = GetDomainNameByIndex(i);
      const int32_t n = ReadAccountRecord(name, found, -1);
      for (int32_t k = 0; k < n; ++k) {
        if (ReadAccountRecord(name, found, k) <= k) break;
        if (NameFieldMatches(found.Text(useroff::kNameAndComment, kNameAndCommentMax), needle)) {
          record.SetBytes(0, found.BytesView(0, kUserRecordSize));
          domain = name;
          return true;
        }
      }
    }
    return false;
  }
  const int32_t n = GetDomainListCount();
  for (int32_t i = 0; i < n; ++i) {
    const std::string name = GetDomainNameByIndex(i);
    const int32_t pos = ScanFile(name, [&](const platform::RecordView& r) {
      if (!NameFieldMatches(r.Text(useroff::kNameAndComment, kNameAndCommentMax), needle))
        return false;
      record.SetBytes(0, r.BytesView(0, kUserRecordSize));
      return true;
    });
    if (pos >= 0) {
      domain = name;
      return true;
    }
  }
  return false;
}

int32_t ReadAccountRecord(std::string_view domain, platform::RecordView record, int32_t index) {
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    const db::ShortText d(domain);
    const int32_t n = CallDb(Db().DBGetUsers, 0, d.data(), record.data(), index);
    if (n > 0) AfterDbRead(record);
    return n;
  }
  platform::File f;
  if (!f.Open(UsersFilePath(domain), platform::OpenMode::Read)) return 0;
  uint64_t size = 0;
  if (!f.TrySize(size)) return 0;
  const int32_t count = static_cast<int32_t>(size / kUserRecordSize);
  if (count > 0 && index >= 0 && index < count) {
    std::string buf;
    if (ReadRecords(f, index, 1, buf) == 1) {
      record.SetBytes(0, buf);
      DecodeRecord(record);
    }
  }
  return count;
}

int32_t ReadAccountRecordReal(std::string_view domain, platform::RecordView record, int32_t index) {
  if (GetDbLayerSettings().storageMode == 2) {
    if (!IsDatabaseLibraryBound()) return -1;
    DatabaseLockGuard g;
    const db::ShortText d(domain);
    const int32_t n = CallDb(Db().DBGetUsersReal, -1, d.data(), record.data(), index);
    if (n > 0) AfterDbRead(record);
    return n;
  }
  return ReadAccountRecord(domain, record, index);
}

int32_t FindAccountIndex(std::string_view domain, std::string_view aliasList) {
  int32_t found = -1;
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    const db::ShortText d(domain), a(aliasList);
    found = CallDb(Db().DBGetUsersIndex, -1, d.data(), a.data());
  } else {
    found = FindInFile(domain, aliasList, platform::RecordView());
  }
  const auto& paused = State().hooks.positionFound;
  if (found >= 0 && paused) paused(domain, found);
  return found;
}

// ---- logins ----

namespace {

// The candidates of a login from one index, read from the index's own open
// file, then checked against the file's identity and decoded; visited only
// when the file still is what the index describes (else false).
bool VisitIndexCandidates(std::string_view domain, const DomainIndex& idx, bool byAddress,
                          std::string_view login,
                          const std::function<bool(platform::RecordView)>& visit,
                          UsersFileIdentity* readAt) {
  std::vector<int32_t> positions;
  auto add = [&](const std::vector<int32_t>& more) {
    positions.insert(positions.end(), more.begin(), more.end());
  };
  if (!byAddress) {
    auto it = idx.usersByMailbox.find(std::string(login));
    if (it != idx.usersByMailbox.end()) add(it->second);
  } else {
    for (const std::string& item : core::LowerListItems(login)) {
      auto first = idx.firstByItem.find(item);
      if (first == idx.firstByItem.end()) continue;
      positions.push_back(first->second);
      auto later = idx.laterByItem.find(item);
      if (later != idx.laterByItem.end()) add(later->second);
    }
    add(idx.withGroupItems);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  platform::File own;
  platform::File* f = idx.file.get();
  if (!f && !positions.empty()) {
    if (!own.Open(UsersFilePath(domain), platform::OpenMode::Read)) return false;
    f = &own;
  }
  // A login has one or two candidates as a rule: they are read on the stack.
  constexpr size_t kOnStack = 4;
  alignas(8) uint8_t onStack[kOnStack * kUserRecordSize];
  std::string onHeap;
  uint8_t* buf = onStack;
  if (positions.size() > kOnStack) {
    onHeap.resize(positions.size() * kUserRecordSize);
    buf = reinterpret_cast<uint8_t*>(onHeap.data());
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    size_t got = 0;
    if (!f->TryReadAt(static_cast<uint64_t>(positions[i]) * kUserRecordSize, buf + i * kUserRecordSize,
                      kUserRecordSize, got) ||
        got != kUserRecordSize)
      return false;
  }
  // What was read (or that nothing is there) holds only while the file is
  // unchanged.
  if (!(IdentityOf(domain) == idx.identity)) return false;
  if (readAt) *readAt = idx.identity;
  for (size_t i = 0; i < positions.size(); ++i) {
    platform::RecordView r(buf + i * kUserRecordSize, kUserRecordSize);
    DecodeRecord(r);
    if (visit(r)) break;
  }
  return true;
}

}  // namespace

bool VisitLoginCandidates(std::string_view domain, bool byAddress, std::string_view login,
                          const std::function<bool(platform::RecordView)>& visit,
                          UsersFileIdentity* readAt) {
  // The index held is tried first and checked after reading; a stale one
  // is built again once.
  auto idx = HeldIndex(domain);
  if (idx && VisitIndexCandidates(domain, *idx, byAddress, login, visit, readAt)) return true;
  idx = GetIndex(domain);
  return idx && VisitIndexCandidates(domain, *idx, byAddress, login, visit, readAt);
}

// ---- enumeration ----

bool InitUserEnum(std::string_view domain, platform::RecordView context, std::string_view query,
                  uint8_t mode, int32_t skip) {
  context.Zero();
  context.SetU8(enumoff::kMode, mode);
  context.SetText(enumoff::kQuery, 255, query);
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    const db::ShortText d(domain);
    return CallDb(Db().DBInitUsers, 0, d.data(), static_cast<void*>(context.data()), -1, skip) != 0;
  }
  auto e = std::make_unique<OpenEnum>();
  if (!e->file.Open(UsersFilePath(domain), platform::OpenMode::Read)) return false;
  uint64_t size = 0;
  if (!e->file.TrySize(size)) return false;
  const int32_t count = static_cast<int32_t>(size / kUserRecordSize);
  e->nextRecord = std::max<int32_t>(0, skip);
  e->domainKey = Lower(domain);
  auto& st = State();
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(st.mu);
    id = st.nextEnumId++;
    st.enums.emplace(id, std::move(e));
  }
  context.SetU64(enumoff::kFileState, id);
  context.SetI32(enumoff::kCount, count);
  context.SetI32(enumoff::kIndex, -1);
  context.SetU8(enumoff::kOpen, 1);
  context.SetText(enumoff::kDomain, 95, domain);
  return true;
}

bool NextUserEnum(platform::RecordView context) {
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    const bool end = CallDb(Db().DBNextUser, 1, static_cast<void*>(context.data())) != 0;
    if (!end) AfterDbRead(context.Slice(enumoff::kRecord, kUserRecordSize));
    return end;
  }
  if (context.U8(enumoff::kOpen) == 0) return true;
  auto& st = State();
  OpenEnum* e;
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.enums.find(context.U64(enumoff::kFileState));
    if (it == st.enums.end()) return true;
    e = it->second.get();
  }
  const std::string query = context.Text(enumoff::kQuery, 255);
  platform::RecordView rec = context.Slice(enumoff::kRecord, kUserRecordSize);
  for (;;) {
    if (!EnumBlockHolds(*e, e->nextRecord) && !FillEnumBlock(*e)) return true;
    const size_t at = static_cast<size_t>(e->nextRecord - e->blockFirst) * kUserRecordSize;
    ++e->nextRecord;
    std::memcpy(rec.data(), e->block.data() + at, kUserRecordSize);
    DecodeRecord(rec);
    if (query.empty() || !st.hooks.queryFilter || st.hooks.queryFilter(query, rec)) break;
  }
  context.SetI32(enumoff::kIndex, context.I32(enumoff::kIndex) + 1);
  return false;
}

void DoneUserEnum(platform::RecordView context) {
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    CallDb(Db().DBDoneUsers, 0, static_cast<void*>(context.data()));
    context.SetU8(enumoff::kOpen, 0);
    return;
  }
  if (context.U8(enumoff::kOpen) != 0) {
    auto& st = State();
    std::lock_guard<std::mutex> l(st.mu);
    st.enums.erase(context.U64(enumoff::kFileState));
  }
  context.SetU8(enumoff::kOpen, 0);
}

// ---- uniqueness ----

bool CheckNewAlias(std::string_view domain, std::string_view aliasList) {
  if (DatabaseStorageActive()) {
    DatabaseLockGuard g;
    const db::ShortText a(aliasList), d(domain);
    return CallDb(Db().DBCheckNewAlias, 0, a.data(), d.data()) != 0;
  }
  return FindInFile(domain, aliasList, platform::RecordView()) < 0;
}

bool CheckForMailbox(std::string_view mailboxName, std::string_view password,
                     std::string_view aliasList, std::string_view domain) {
  if (ConfigInt(setting::kLoginWithFullAddress) != 0) return false;
  const int32_t d = FindDomainIndex(domain, false);
  const std::string binding = d >= 0 ? GetDomainBinding(d) : std::string();
  if (DatabaseStorageActive()) {
    // The layer compares passwords as stored; a record may hold the plain
    // form (written while encryption was off) or the stored form.
    std::string stored(password);
    const bool hasStoredForm = CryptStoredPassword(stored, true) && stored != password;
    const bool bound = IsPrimaryDomainBound();
    DatabaseLockGuard g;
    const db::ShortText m(mailboxName), a(aliasList),
        dn(d >= 0 ? GetDomainNameByIndex(d) : std::string());
    auto ask = [&](std::string_view form) {
      const db::ShortText p(form);
      return CallDb(Db().DBCheckForMailbox, 0, m.data(), p.data(), a.data(), bound ? 1 : 0,
                    dn.data()) != 0;
    };
    return ask(password) || (hasStoredForm && ask(stored));
  }
  const std::string wanted = Lower(mailboxName);
  const int32_t n = GetDomainListCount();
  for (int32_t i = 0; i < n; ++i) {
    if (!binding.empty()) {
      if (i == d) continue;
      if (!ListsIntersect(GetDomainBinding(i), binding, false)) continue;
    }
    const std::string name = GetDomainNameByIndex(i);
    auto matches = [&](const platform::RecordView& r) {
      if (r.U8(useroff::kAccountType) != kUserAccount) return false;
      if (Lower(r.Text(useroff::kMailboxName, kMailboxNameMax)) != wanted) return false;
      if (r.Text(useroff::kPassword, kPasswordMax) != password) return false;
      return i != d || !ListsIntersect(AliasesOf(r), aliasList, true);
    };
    auto idx = GetIndex(name);
    if (idx) {
      auto it = idx->usersByMailbox.find(wanted);
      if (it == idx->usersByMailbox.end()) continue;
      platform::Record r(kUserRecordSize);
      for (int32_t pos : it->second) {
        if (ReadOne(name, pos, r) && matches(r)) return true;
      }
      continue;
    }
    if (ScanFile(name, matches) >= 0) return true;
  }
  return false;
}

// ---- write and delete ----

namespace {

// Tries of a database write or delete refused because another server
// changed the position between the read and the write.
constexpr int kMovedRetries = 50;

// The items of `list` that `held` does not hold, as a ";" list.
std::string NewItems(const std::string& list, const std::string& held) {
  const std::vector<std::string> had = core::LowerListItems(held);
  std::string out;
  for (const std::string& item : core::LowerListItems(list)) {
    if (std::find(had.begin(), had.end(), item) != had.end()) continue;
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

// The position of the account whose first alias is `firstAlias` (letter
// case aside): `index` when it is still there, else wherever it is now;
// its record in `out`. False when it is gone. Callers hold the lock of
// the write that follows.
// In the database another server may move it between the lookup and the
// read (the write's transaction checks again): looked up anew then.
bool LocateHeld(const std::string& domain, std::string_view firstAlias, int32_t& index,
                platform::RecordView out) {
  const std::string wanted = Lower(firstAlias);
  if (index >= 0 && ReadAccountRecord(domain, out, index) > index &&
      Lower(FirstAlias(out)) == wanted)
    return true;
  for (int attempt = 0; attempt < kMovedRetries; ++attempt) {
    const int32_t found = FindAccountIndex(domain, firstAlias);
    if (found < 0) return false;
    if (ReadAccountRecord(domain, out, found) > found && Lower(FirstAlias(out)) == wanted) {
      index = found;
      return true;
    }
  }
  return false;
}

}  // namespace

bool WriteAccount(std::string_view domainView, platform::RecordView record, int32_t& index,
                  std::string_view actor, const AccountWriteOptions& options) {
  const std::string_view heldFirstAlias = options.heldFirstAlias;
  const std::string domain(domainView);
  const std::string aliases = AliasesOf(record);
  if (aliases.empty()) return false;
  const bool held = !heldFirstAlias.empty();
  if (held && index < 0) return false;
  bool isNew = index == -1;
  platform::Record old(kUserRecordSize);
  bool aliasChanged = false, convertLayout = false;
  const bool isUser = record.U8(useroff::kAccountType) == kUserAccount;
  // What the write replaces is read under the same lock as the write.
  auto noteOld = [&] {
    if (isNew) return;
    // An index with no record yet (an append) renames nothing.
    aliasChanged = !AliasesOf(old).empty() && FirstAlias(old) != FirstAlias(record);
    if (isUser) {
      convertLayout = (old.U8(useroff::kMailboxType) == 0) != (record.U8(useroff::kMailboxType) == 0);
    }
  };

  bool ok = false;
  if (DatabaseStorageActive()) {
    // Lock 5 keeps this process's other readers from moving the layer's
    // last read between the read and the write; other servers are kept out
    // by the write's own transaction, which refuses when the position was
    // read before another server's change of it. Then it is read again.
    DatabaseLockGuard g;
    for (int attempt = 0; attempt < kMovedRetries && !ok; ++attempt) {
      if (!isNew) {
        old.Zero();
        if (held && !LocateHeld(domain, heldFirstAlias, index, old)) return false;
        if (!held) ReadAccountRecord(domain, old, index);
        // An update's new aliases: checked under lock 5 (this process).
        const std::string added = NewItems(aliases, AliasesOf(old));
        if (options.newAliasesFree && !added.empty() && !CheckNewAlias(domain, added)) return false;
      }
      if (options.acceptsReplacing && !options.acceptsReplacing(old)) return false;
      if (isNew && options.newAliasesFree) index = kDBAppendIfAliasesFree;
      ok = DbSave(domain, record, index);
      if (!ok && index == kDBAppendIfAliasesFree) index = -1;
      if (ok || isNew) break;
      // Refused: another server changed the position meanwhile (try again)
      // or the write itself is refused (stop).
      platform::Record now(kUserRecordSize);
      ReadAccountRecord(domain, now, index);
      if (FirstAlias(now) == FirstAlias(old) && AliasesOf(now) == AliasesOf(old)) break;
    }
    noteOld();
    if (ok && !isNew && !CacheOff()) {
      AccessAccountCache(Lower(FirstAlias(record)), Lower(domain), record, false);
    }
  } else {
    platform::Record copy(kUserRecordSize);
    copy.SetBytes(0, record.Bytes(0, kUserRecordSize));
    if (!CryptRecordPassword(copy, true)) return false;  // cannot be stored whole
    core::ScrambleBuffer(copy.data(), kRecordBytes, 0);
    GlobalLockGuard g(0);
    const std::string path = UsersFilePath(domain);
    // Other processes append and rewrite users.cfg too: the append slot is
    // taken from the size, the record replaced and the aliases checked under
    // the file's lock.
    platform::FileLock fileLock;
    platform::File f;
    if (!fileLock.Lock(path, platform::LockMode::Exclusive)) {
      if (!DomainAcceptsWrites(domain)) return false;
      core::EnsureDirectory(ConfigFolder() + domain);
      fileLock.Lock(path, platform::LockMode::Exclusive);
    }
    // A domain deleted meanwhile (by another process) takes no account and
    // gets no folder back: its delete takes it out of the list first, then
    // moves the folder aside under this lock, so users.cfg opens here only
    // while the domain is there.
    if (!f.Open(path, platform::OpenMode::ReadWrite)) {
      if (!DomainAcceptsWrites(domain)) return false;
      core::EnsureDirectory(ConfigFolder() + domain);
      if (!f.Open(path, platform::OpenMode::OpenAlways)) return false;
    }
    {
      const FileIdentity before = IdentityOf(domain);
      uint64_t size = 0;
      if (!f.TrySize(size)) {
        NoteUsersFileWritten(domain);
        return false;
      }
      const int32_t count = static_cast<int32_t>(size / kUserRecordSize);
      bool appended = false;
      if (held) {
        // A held account is written where it is now; gone: refused.
        if (!LocateHeld(domain, heldFirstAlias, index, old)) return false;
      } else if (isNew || index == count) {
        isNew = true;
        index = count;
        appended = true;
      } else if (index < 0 || index > count) {
        return false;
      } else {
        ReadOne(domain, index, old);
      }
      // Aliases the replaced record did not hold must be free.
      const std::string added = NewItems(aliases, appended ? std::string() : AliasesOf(old));
      if (options.newAliasesFree && !added.empty() &&
          FindInFile(domain, added, platform::RecordView()) >= 0)
        return false;
      if (options.acceptsReplacing && !options.acceptsReplacing(old)) return false;
      noteOld();
      if (!f.TryWriteAt(static_cast<uint64_t>(index) * kUserRecordSize, copy.data(),
                        kUserRecordSize)) {
        NoteUsersFileWritten(domain);
        return false;
      }
      f.Close();
      if (appended) {
        NoteAppend(domain, before, record, index);
      } else {
        NoteUsersFileWritten(domain);
      }
      ok = true;
    }
  }
  if (!ok) return false;

  auto& hooks = State().hooks;
  const std::string first = FirstAlias(record);
  const AccountFollowUps& follow = options.followUps;
  const std::string address = AddressOf(first, domain);
  if (follow.logChange)
    FollowUp("the maintenance-log line", address, [&] { LogConfigChange(actor, "", address, isNew); });
  if (aliasChanged && follow.groupMembers) {
    FollowUp("the group member rename", address,
             [&] { RenameGroupMembers(AddressOf(FirstAlias(old), domain), address); });
  }
  if (isUser) {
    FollowUp("the mailbox follow-ups", address, [&] {
      const std::string mailboxPath = record.Text(useroff::kMailboxPath, kMailboxPathMax);
      const std::string folder = GetMailboxFolder(mailboxPath);
      if (isNew && ConfigInt(setting::kWelcomeMessageNewUsers) != 0 &&
          record.U8(useroff::kSkipWelcomeMessage) == 0 && hooks.createWelcomeMessage) {
        hooks.createWelcomeMessage(ConfigFolder() + "messages.dat", domain, record);
      }
      if ((record.U8(useroff::kResponder) & 2) == 0) platform::DeleteFile(folder + "respond.dat");
      if ((record.U32(useroff::kInactivityAndMore) >> 16) != 0 &&
          !platform::PathExists(folder + "active.dat")) {
        core::EnsureDirectory(folder);
        platform::WriteFileAtomic(folder + "active.dat", "");
      }
      if (convertLayout && follow.mailboxConversion && hooks.convertMailbox) {
        const bool fromImap = old.U8(useroff::kMailboxType) != 0;
        if (hooks.convertMailbox(mailboxPath, fromImap, true, true)) {
          hooks.convertMailbox(mailboxPath, fromImap, false, true);
        }
      }
    });
  }
  if (record.U8(useroff::kAccountType) == kGroupAccount && follow.groupWare) {
    FollowUp("the groupware mirror", address, [&] {
      if (aliasChanged) SyncGroupToGroupWare(domain, old, true);
      SyncGroupToGroupWare(domain, record, false);
    });
  }
  if (LdapMirrorOn() && hooks.syncAccountToLDAP) {
    FollowUp("the directory mirror", address,
             [&] { hooks.syncAccountToLDAP(record, domain, isNew ? 0 : 1); });
  }
  return true;
}

bool DeleteAccountRecord(std::string_view domainView, int32_t index, std::string_view actor,
                         platform::RecordView* deletedOut, std::string_view heldFirstAlias,
                         const AccountFollowUps& followUps) {
  if (index == -1) return false;
  const std::string domain(domainView);
  const bool held = !heldFirstAlias.empty();
  platform::Record deleted(kUserRecordSize);
  bool ok = false;
  if (DatabaseStorageActive()) {
    {
      // The layer deletes the number just read with DBGetUsers, in the
      // domain of that read: both calls stay under one hold of lock 5 so
      // that no other read of this process comes between them. The layer
      // deletes only while the row is still the one read (another server
      // may have deleted before it); else it is read again.
      DatabaseLockGuard g;
      const db::ShortText d(domain);
      for (int attempt = 0; attempt < kMovedRetries && !ok; ++attempt) {
        deleted.Zero();
        if (held) {
          if (!LocateHeld(domain, heldFirstAlias, index, deleted)) break;
          // LocateHeld answers the record decoded: read it as stored again
          // (another server may have moved it once more).
          if (CallDb(Db().DBGetUsers, 0, d.data(), deleted.data(), index) <= index ||
              Lower(FirstAlias(deleted)) != Lower(heldFirstAlias))
            continue;
        } else {
          const int32_t n = CallDb(Db().DBGetUsers, 0, d.data(), deleted.data(), index);
          if (n <= index || index < 0) break;
        }
        ok = CallDb(Db().DBDeleteUsers, 0, index) != 0;
      }
    }
    if (ok) {
      AfterDbRead(deleted);
      // The account's files go only once the record is gone.
      if (ok)
        FollowUp("the removal of its files", AddressOf(FirstAlias(deleted), domain),
                 [&] { TypeCleanUp(deleted); });
    }
  } else {
    // The remaining records are written to a temporary file, which then
    // replaces users.cfg in one rename: there is never a moment without it.
    GlobalLockGuard g(0);
    const std::string path = UsersFilePath(domain);
    platform::FileLock fileLock(path, platform::LockMode::Exclusive);
    // A held account is deleted where it is now (another process's delete
    // may have moved it); gone: refused.
    if (held && !LocateHeld(domain, heldFirstAlias, index, deleted)) return false;
    std::string tmp;  // a name of its own: another process may delete at once
    platform::File in, out;
    if (!in.Open(path, platform::OpenMode::Read)) return false;
    // A temporary file that is not renamed over users.cfg goes.
    struct TmpGuard {
      std::string& name;
      ~TmpGuard() {
        if (!name.empty()) platform::DeleteFile(name);
      }
    } tmpGuard{tmp};
    {
      uint64_t size = 0;
      if (!in.TrySize(size)) return false;
      const int32_t count = static_cast<int32_t>(size / kUserRecordSize);
      if (index < 0 || index >= count) return false;
      if (!out.CreateTempBeside(path, tmp)) return false;
      std::string buf;
      int32_t pos = 0;
      while (pos < count) {
        const size_t want = std::min<size_t>(kScanBatch * 16, static_cast<size_t>(count - pos));
        const size_t n = ReadRecords(in, pos, want, buf);
        if (n == 0) return false;  // read error: users.cfg stays as it was
        for (size_t i = 0; i < n; ++i) {
          const char* p = buf.data() + i * kUserRecordSize;
          if (pos + static_cast<int32_t>(i) == index) {
            deleted.SetBytes(0, std::string_view(p, kUserRecordSize));
          } else if (!out.TryWrite(p, kUserRecordSize)) {
            return false;
          }
        }
        pos += static_cast<int32_t>(n);
      }
      if (!out.TrySync()) return false;
      out.Close();
      in.Close();
    }
    // One rename replaces users.cfg: there is never a moment without it.
    ok = platform::MoveFile(tmp, path, true);
    if (ok) tmp.clear();
    NoteUsersFileWritten(domain);
    if (!ok) return false;
    DecodeRecord(deleted);
    const std::string gone = AddressOf(FirstAlias(deleted), domain);
    FollowUp("the removal of its files", gone, [&] { TypeCleanUp(deleted); });
    if (followUps.logChange)
      FollowUp("the maintenance-log line", gone,
               [&] { LogConfigChange(actor, "deleted", gone, false); });
  }
  if (!ok) return false;
  if (deletedOut && deletedOut->size() >= kUserRecordSize)
    deletedOut->SetBytes(0, deleted.BytesView(0, kUserRecordSize));

  auto& hooks = State().hooks;
  const std::string address = AddressOf(FirstAlias(deleted), domain);
  if (LdapMirrorOn() && hooks.syncAccountToLDAP) {
    FollowUp("the directory mirror", address, [&] { hooks.syncAccountToLDAP(deleted, domain, 2); });
  }
  if (followUps.groupMembers)
    FollowUp("the group member removal", address, [&] { RemoveGroupMembers(address); });
  if (deleted.U8(useroff::kAccountType) == kGroupAccount && followUps.groupWare) {
    FollowUp("the groupware mirror", address, [&] {
      SyncGroupToGroupWare(domain, deleted, true);
      DeleteConfigFile(deleted.Text(useroff::kListDefinition, kListDefinitionMax));
    });
  }
  return true;
}


bool SyncGroupToGroupWare(std::string_view domain, const platform::RecordView& group, bool remove) {
  const uint8_t share = group.U8(useroff::kGroupWareShare);
  if (share == 0) return false;
  auto& hooks = State().hooks;
  const std::string listDef = group.Text(useroff::kListDefinition, kListDefinitionMax);
  std::vector<std::string> lines;
  const std::string memberFile = core::FirstListItem(listDef);
  if (!core::Trim(memberFile).empty()) {
    std::string text;
    if (platform::ReadWholeFile(ExpandConfigPath(memberFile, ConfigFolder()), text)) {
      core::SplitString(text, '\n', lines, true);
    }
  }
  const std::string address = Lower(FirstAlias(group) + "@" + std::string(domain));
  std::string title = core::ExtractField(group.Text(useroff::kNameAndComment, kNameAndCommentMax), 0,
                                         ';');
  if (title.empty()) title = address;
  bool result = false;
  if (ConfigInt(setting::kGroupwareSyncOff) == 0) {
    auto call = [&](const std::string& fn, const std::string& a, const std::string& b = {}) {
      if (hooks.callGroupWare) return hooks.callGroupWare(fn, a, b, "", "");
      std::string reply;
      if (!core::CallGroupWareFunction(reply, fn, a, b, "", "")) reply.clear();
      return reply;
    };
    const std::string session = call("LoginUser", ConfigTextAt(cfgoff::kGroupwareUser, 127),
                                     ConfigTextAt(cfgoff::kGroupwarePassword, 127));
    if (!session.empty()) {
      if (remove) {
        call("DeleteOwner", session, address);
      } else {
        call("CreateUser", session, address);
        std::string answer = call("GetGroupList", session, address);
        THeaderIndexList header;
        ParseGroupWareReply(answer, header);
        core::TStringList rows;
        core::SplitString(answer, '\n', rows, true);
        if (!rows.empty()) {
          std::string groupId;
          GetReplyField(rows[0], "GRP_ID", header, groupId);
          const std::string groupSession = call("OpenGroup", session, groupId);
          if (!groupSession.empty()) {
            call("AddGroup", session,
                 "GrpTitle=" + core::URLEncode(title) + "&GrpShareMode=F&GrpGlobal=" +
                     std::to_string(share) + "&" + groupId);
            call("DeleteGroupUsers", groupSession);
            for (const std::string& line : lines) {
              call("AddGroupUser", groupSession,
                   "UsrEmail=" + core::URLEncode(core::ExtractField(line, 0, ';')) +
                       "&UsrFriend=" + core::URLEncode(core::ExtractField(line, 1, ';')) + "&");
            }
          }
        }
      }
      call("LogoutUser", session);
      result = true;
    }
  }
  SetSharedFolder(address, title, lines, remove);
  return result;
}

}  // namespace store
