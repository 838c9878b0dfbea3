#include "store/domains.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/address.h"
#include "core/collections.h"
#include "core/dns.h"
#include "core/folders.h"
#include "core/scramble.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/recordtail.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domain_fields.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"
#include "store/wiring.h"

namespace store {
namespace {

using platform::RecordView;

constexpr int kOldestEntrySize = 128;
constexpr int kOldestEntryCount = 100;
constexpr int kOlderEntrySize = 32;
// Subdomain targets that lead to further subdomain lines are followed at
// most this deep; a cycle ends the search earlier.
constexpr int kMaxSubdomainDepth = 16;

// An entry of the domain cache. Stamp() is the packed date-time of its last
// use. A copy is valid while domain.cfg keeps its write time (nanoseconds),
// its size and this library's write counter for the domain.
class TDomainCacheObject : public core::TExpireObject {
 public:
  std::string ClassName() const override { return "TDomainCacheObject"; }
  platform::Record record{kDomainRecordSize};
  int64_t fileTimeNs = 0;
  int64_t fileSize = -1;
  uint64_t writeCount = 0;
};

struct DomainStoreState {
  // Guards entries, capacity, count and index for readers; writers also
  // hold global lock 0.
  std::shared_mutex mu;
  std::vector<uint8_t> entries;  // capacity x 96 bytes
  int32_t capacity = 0;
  int32_t count = 0;
  bool haveIndex = false;
  std::unordered_map<std::string, int32_t> index;  // name -> position
  // Moves on with every change of entries or index (under mu, unique): a
  // reader that looked twice knows whether the list changed in between.
  std::atomic<uint64_t> changes{0};

  std::atomic<bool> subdomainsExist{false};
  std::atomic<int> primaryBound{-1};  // -1: not computed since the last load

  // Under global lock 4.
  std::unique_ptr<core::TExpireHashObjectCollection> cache;
  std::unordered_map<std::string, uint64_t> writeCounts;
  // Domains found without a domain.cfg: the millisecond tick of that look
  // and the domain's write counter before it.
  struct NoFile {
    uint32_t tick;
    uint64_t writes;
  };
  std::unordered_map<std::string, NoFile> noDomainFile;

  DomainStoreHooks hooks = StoreDomainHooks();

  // domains.cfg as this process last read or wrote it (nanosecond write
  // time and size); another process's write changes it. Under lock 0.
  int64_t listFileNs = -1;
  int64_t listFileSize = -1;

  // In database storage: the list was read from domains.cfg (the database
  // held none) and is not in the database yet (its take-over failed).
  std::atomic<bool> listWantsRows{false};

  ~DomainStoreState() {
    if (cache) cache->ClearAndFree();
  }
};

DomainStoreState& State() { return core::ModuleState<DomainStoreState>(); }

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

// ---- entries (callers hold st.mu) ----

// The name of the 96-byte entry at e, and a write of it keeping the flag byte.
std::string NameIn(const uint8_t* e) {
  const size_t n = std::min<size_t>(e[0], kDomainEntrySize - 1);
  return std::string(reinterpret_cast<const char*>(e + 1), n);
}

void PutName(uint8_t* e, std::string_view name) {
  const size_t n = std::min(name.size(), kDomainNameMax);
  std::memset(e, 0, kDomainEntryFlag);
  e[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(e + 1, name.data(), n);
}

std::string EntryName(const DomainStoreState& st, int32_t i) {
  return NameIn(st.entries.data() + static_cast<size_t>(i) * kDomainEntrySize);
}

void SetEntryName(DomainStoreState& st, int32_t i, std::string_view name) {
  st.changes.fetch_add(1, std::memory_order_relaxed);
  PutName(st.entries.data() + static_cast<size_t>(i) * kDomainEntrySize, name);
}

void SetCount(DomainStoreState& st, int32_t n) {
  st.count = n;
  WriteConfigRecord([n](RecordView r) { r.SetI32(cfgoff::kDomainCount, n); });
}

void Grow(DomainStoreState& st, int32_t grow) {
  const int32_t newCount = std::max<int32_t>(0, st.count) + grow;
  std::vector<uint8_t> fresh(static_cast<size_t>(std::max(newCount, 0)) * kDomainEntrySize, 0);
  const size_t keep = std::min(fresh.size(), st.entries.size());
  if (keep) std::memcpy(fresh.data(), st.entries.data(), keep);
  st.entries.swap(fresh);
  st.capacity = std::max(newCount, 0);
}

void IndexAll(DomainStoreState& st) {
  st.changes.fetch_add(1, std::memory_order_relaxed);
  st.index.clear();
  st.index.reserve(static_cast<size_t>(std::max(st.count, 0)));
  for (int32_t i = 0; i < st.count && i < st.capacity; ++i) {
    std::string name = EntryName(st, i);
    if (!name.empty()) st.index.try_emplace(std::move(name), i);
  }
  st.haveIndex = true;
}

int32_t IndexOf(DomainStoreState& st, const std::string& lowerName) {
  std::shared_lock l(st.mu);
  if (!st.haveIndex) return -1;
  auto it = st.index.find(lowerName);
  return it == st.index.end() ? -1 : it->second;
}

std::string ConfigFolderText() { return ConfigFolder(); }

// A name that is safe as one folder name below another folder.
bool IsPlainFolderName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

std::string DomainFolder(const std::string& name) { return ConfigFolderText() + name + "\\"; }

bool CachesOff() { return ConfigInt(setting::kCachesOff) != 0; }

uint32_t PackedNow() { return platform::DateTimeToDosStamp(platform::Now()); }

// Binds the database layer and hands it the connection text (setting 97).
void ConnectDomainDatabase() {
  if (!LoadDatabaseLibrary()) return;
  const db::ShortText connection(ConfigText(setting::kAccountsDatabaseConnection));
  DatabaseLockGuard g;
  CallDb(DbEntries().DBSetConnection, int32_t{0}, connection.data());
  CallDb(DbEntries().DBReloadConfig, int32_t{0});
}

int32_t LookupImpl(std::string name, int depth);

int32_t FindIndexImpl(std::string_view name, bool strict, int depth) {
  int32_t i = LookupImpl(Lower(name), depth);
  if (i < 0 && !strict) return 0;
  return i;
}

int32_t SubdomainImpl(std::string& name, int depth) {
  if (depth >= kMaxSubdomainDepth) return -1;
  std::string text;
  if (!platform::TryReadWholeFile(ConfigFolderText() + "subdomains.dat", text)) return -1;
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line = Lower(core::StripComments(raw));
    const size_t eq = line.find('=');
    if (core::Trim(line).empty() || eq == std::string::npos) continue;
    const std::string pattern = core::Trim(line.substr(0, eq));
    const std::string target = core::Trim(line.substr(eq + 1));
    if (!core::MatchWildcard(name, pattern)) continue;
    if (name == target) return -1;
    name = target;
    return FindIndexImpl(target, false, depth + 1);
  }
  return -1;
}

void BuildLookupName(DomainStoreState& st, std::string& name) {
  if (st.hooks.lookupName) st.hooks.lookupName(name);
}

std::string EntryBinding(int32_t index) {
  auto& hooks = State().hooks;
  return hooks.entryBinding ? hooks.entryBinding(index) : GetDomainBinding(index);
}

int32_t LookupImpl(std::string name, int depth) {
  auto& st = State();
  if (name.empty()) return -1;
  BuildLookupName(st, name);
  {
    std::shared_lock l(st.mu);
    if (!st.haveIndex) return -1;
  }
  int32_t pos = IndexOf(st, name);
  if (pos < 0 && ConfigInt(setting::kIpLiteralsAsDomains) != 0 && name.find('[') != std::string::npos)
    pos = FindDomainByIPLiteral(name);
  if (pos < 0 && st.subdomainsExist) pos = SubdomainImpl(name, depth);
  return pos;
}

}  // namespace

DomainStoreHooks& DomainHooks() { return State().hooks; }

uint64_t DomainListChanges() { return State().changes.load(std::memory_order_acquire); }

bool DomainDatabaseMode() { return DatabaseStorageActive(); }

// ---- list and index ----

namespace {

// A list a load builds aside and installs whole (InstallList): readers see
// the list before the load or after it, never a count without its entries.
struct ListImage {
  std::vector<uint8_t> entries;  // count x 96 bytes
  int32_t count = 0;
  uint8_t* At(int32_t i) { return entries.data() + static_cast<size_t>(i) * kDomainEntrySize; }
  void Append(std::string_view name) {
    entries.resize(entries.size() + kDomainEntrySize, 0);
    PutName(At(count++), name);
  }
};

ListImage EmptyEntries(int32_t count) {
  ListImage image;
  image.count = std::max(count, 0);
  image.entries.assign(static_cast<size_t>(image.count) * kDomainEntrySize, 0);
  return image;
}

void InstallList(DomainStoreState& st, ListImage image) {
  GlobalLockGuard g(0);
  std::unique_lock l(st.mu);
  st.entries.swap(image.entries);
  st.capacity = image.count;
  SetCount(st, image.count);
  IndexAll(st);
}

void LowerNames(ListImage& image) {
  for (int32_t i = 0; i < image.count; ++i) {
    uint8_t* e = image.At(i);
    const size_t n = std::min<size_t>(e[0], kDomainEntrySize - 1);
    for (size_t k = 1; k <= n; ++k) e[k] = static_cast<uint8_t>(platform::AnsiLowerChar(static_cast<char>(e[k])));
  }
}

// The database's list; empty when it has none or cannot be read.
ListImage ReadDatabaseList() {
  const DbFunctions& db = DbEntries();
  int32_t n;
  {
    DatabaseLockGuard g;
    n = CallDb(db.DBGetDomainCount, int32_t{0});
  }
  if (n <= 0) return {};
  ListImage image = EmptyEntries(n);
  DatabaseLockGuard g;
  if (!CallDb(db.DBGetDomains, int32_t{0}, image.entries.data(), n)) return {};
  return image;
}

// domains.cfg, else the older list inside settings.cfg (as long as the
// count field says). domains.cfg counts its whole entries: a save killed
// between settings.cfg and domains.cfg leaves a count field of another
// list. Only a list not yet converted to 96-byte entries is as long as the
// count field says (under FileEntriesOfAConvertedList). False when neither
// file can be read.
bool ReadListFile(ListImage& image, int32_t countField, ListFileCount rule) {
  const std::string folder = ConfigFolderText();
  const bool fromList = platform::IsFile(folder + "domains.cfg");
  std::string bytes;
  if (!platform::TryReadWholeFile(folder + (fromList ? "domains.cfg" : "settings.cfg"), bytes).ok())
    return false;
  std::string_view avail(bytes);
  int32_t n = countField;
  if (!fromList) {
    avail = bytes.size() > cfgoff::kOlderDomainList ? avail.substr(cfgoff::kOlderDomainList)
                                                    : std::string_view();
  } else if (n == 0 || rule == ListFileCount::FileEntries ||
             ConfigByteAt(cfgoff::kDomainListConverted) != 0) {
    n = static_cast<int32_t>(bytes.size() / kDomainEntrySize);
  }
  image = EmptyEntries(n);
  const size_t take = std::min(image.entries.size(), avail.size());
  if (take) std::memcpy(image.entries.data(), avail.data(), take);
  if (!fromList) core::ScrambleBuffer(image.entries.data(), static_cast<int>(take), 8);
  return true;
}

// The oldest layout: 128-byte names inside the configuration record, taken
// when the list read holds no first name. True when names were taken.
bool RebuildOldestList(ListImage& image) {
  if (image.count <= 0 || !NameIn(image.At(0)).empty()) return false;
  const int32_t n = std::min(image.count, kOldestEntryCount);
  std::vector<std::string> names;
  ReadConfigRecord([&](RecordView r) {
    for (int32_t i = 0; i < n; ++i)
      names.push_back(r.Text(cfgoff::kOldestDomainList + static_cast<size_t>(i) * kOldestEntrySize,
                             kOldestEntrySize - 1));
  });
  image = ListImage{};
  if (names.empty() || core::Trim(names[0]).empty()) return false;
  for (const std::string& name : names)
    if (!name.empty()) image.Append(Lower(name));
  return true;
}

// A list read as stored before the conversion holds packed 32-byte entries;
// a list rebuilt from the 128-byte names is already in 96-byte entries.
void ConvertLegacyList(ListImage& image) {
  if (RebuildOldestList(image) || ConfigByteAt(cfgoff::kDomainListConverted) != 0) return;
  for (int32_t i = image.count - 1; i >= 0; --i) {
    const uint8_t* src = image.entries.data() + static_cast<size_t>(i) * kOlderEntrySize;
    const size_t len = std::min<size_t>(src[0], kOlderEntrySize - 1);
    const std::string name(reinterpret_cast<const char*>(src + 1), len);
    std::memset(image.At(i), 0, kDomainEntrySize);
    PutName(image.At(i), name);
  }
}

void NoteListFileStamp(DomainStoreState& st) {
  platform::FileInfo info;
  GlobalLockGuard g(0);
  if (platform::GetFileInfo(ConfigFolderText() + "domains.cfg", info)) {
    st.listFileNs = info.modifiedNs;
    st.listFileSize = static_cast<int64_t>(info.size);
  } else {
    st.listFileNs = st.listFileSize = -1;
  }
}

// The list of the files, built aside (legacy layouts converted); false
// when no file could be read (the list is then the oldest layout's, if
// any).
bool ReadFileList(ListImage& image, ListFileCount rule) {
  int32_t countField = 0;
  ReadConfigRecord([&](RecordView r) { countField = std::max(r.I32(cfgoff::kDomainCount), 0); });
  const bool opened = ReadListFile(image, countField, rule);
  if (!opened) image = EmptyEntries(countField);
  ConvertLegacyList(image);
  return opened;
}

}  // namespace

namespace {

// Present while a take-over of the file's list into the database has not
// finished; its lock file orders the database-mode loads and take-overs of
// every process.
std::string TakeOverJournalPath() { return ConfigFolderText() + "domainrows.dat"; }

// The names the database lists, lower-cased.
std::unordered_set<std::string> DatabaseDomainNames() {
  std::unordered_set<std::string> out;
  ListImage image = ReadDatabaseList();
  for (int32_t i = 0; i < image.count; ++i) out.insert(Lower(NameIn(image.At(i)).substr(0, kDomainNameMax)));
  return out;
}

// Gives every domain of the list (as read from domains.cfg) its database
// row, in list order, with its binding; the records stay in domain.cfg
// until saved (a row without one is read from the file). The journal goes
// first and last: until it is gone every load takes the file's list and
// goes on with the rows still missing. Callers hold the configuration
// files' lock (a load shared, a domain add or rename exclusively) and the
// journal's lock.
bool TakeListIntoDatabase() {
  const std::string journal = TakeOverJournalPath();
  if (!platform::PathExists(journal) && !platform::TryWriteFileAtomic(journal, "").ok()) return false;
  const std::unordered_set<std::string> held = DatabaseDomainNames();
  const DbFunctions& db = DbEntries();
  for (int32_t i = 0; i < GetDomainListCount(); ++i) {
    const std::string name = GetDomainNameByIndex(i);
    if (name.empty()) continue;
    const std::string binding = EntryBinding(i);
    const db::ShortText n(name), b(binding);
    DatabaseLockGuard g;
    // The first failure ends the step: the rows made are the list's first
    // ones, and the next take-over adds the others after them, in order.
    if (!held.count(Lower(name)) && !CallDb(db.DBAddDomain, int32_t{0}, n.data())) return false;
    if (!binding.empty() && !CallDb(db.DBSetDomainIP, int32_t{0}, n.data(), b.data())) return false;
  }
  return platform::DeleteFile(journal);
}

// In database storage, a list read from the file whose take-over failed at
// the load is taken over before the database's first domain row is made
// or renamed (else that row alone would become the list). Callers hold the
// configuration files' lock exclusively.
bool EnsureListInDatabase() {
  auto& st = State();
  if (!st.listWantsRows) return true;
  platform::FileLock lock(TakeOverJournalPath(), platform::LockMode::Exclusive);
  st.listWantsRows = !TakeListIntoDatabase();
  return !st.listWantsRows;
}

}  // namespace

bool LoadDomainList(ListFileCount rule) {
  auto& st = State();
  const bool dbMode = GetDbLayerSettings().storageMode == 2;
  const auto& spamHook = st.hooks.antispamNeedsDatabase;
  if (dbMode || ConfigInt(setting::kLogToDatabase) != 0 || (spamHook && spamHook())) ConnectDomainDatabase();
  ListImage image;
  bool result = false, haveList = false, takeOver = false;
  platform::FileLock takeOverLock;
  if (DomainDatabaseMode()) {
    // A load reads the database's list before another process's take-over
    // of the file's list or after it, never half of it.
    takeOverLock.Lock(TakeOverJournalPath(), platform::LockMode::Exclusive);
    // The client build takes the database's list as it comes, also empty.
    const bool fromDbOnly = !core::Library().profile().dbDomainListFallsBackToFile;
    // An unfinished take-over: the file's list is the whole one.
    takeOver = !fromDbOnly && platform::PathExists(TakeOverJournalPath());
    if (!takeOver) image = ReadDatabaseList();
    takeOver = takeOver || (!fromDbOnly && image.count == 0);
    result = true;
    haveList = !takeOver;
  }
  const bool fromFiles = !haveList;
  if (fromFiles) result = ReadFileList(image, rule) || result;
  LowerNames(image);
  InstallList(st, std::move(image));
  if (fromFiles) {
    NoteListFileStamp(st);
    WriteConfigRecord([](RecordView r) { r.SetU8(cfgoff::kDomainListConverted, 1); });
    // Saves killed half-way leave their temporary files in the domain folders.
    for (const std::string& name : GetDomainNames())
      if (IsPlainFolderName(name)) platform::RemoveStaleTempFiles(DomainFolder(name));
  }
  // The file's list taken into the database (once; a journal left by a
  // killed take-over is finished, also for a list emptied since).
  st.listWantsRows =
      takeOver && (GetDomainListCount() > 0 || platform::PathExists(TakeOverJournalPath())) &&
      !TakeListIntoDatabase();
  takeOverLock.Unlock();  // the rename's recovery takes the configuration files' lock
  RecoverDomainRename();
  return result;
}

bool RefreshDomainListFromFile() {
  if (DomainDatabaseMode()) return false;
  auto& st = State();
  const std::string path = ConfigFolderText() + "domains.cfg";
  platform::FileInfo info;
  if (!platform::GetFileInfo(path, info)) return false;
  {
    GlobalLockGuard g(0);
    if (info.modifiedNs == st.listFileNs && static_cast<int64_t>(info.size) == st.listFileSize)
      return false;
  }
  std::string bytes;
  if (!platform::TryReadWholeFile(path, bytes)) return false;
  ListImage image = EmptyEntries(static_cast<int32_t>(bytes.size() / kDomainEntrySize));
  if (!image.entries.empty()) std::memcpy(image.entries.data(), bytes.data(), image.entries.size());
  InstallList(st, std::move(image));
  NoteListFileStamp(st);
  st.primaryBound = -1;
  return true;
}

int32_t GetDomainListCount() {
  auto& st = State();
  std::shared_lock l(st.mu);
  return std::min(st.count, st.capacity);
}

std::vector<std::string> GetDomainNames() {
  auto& st = State();
  std::shared_lock l(st.mu);
  std::vector<std::string> names;
  const int32_t n = std::min(st.count, st.capacity);
  names.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 0; i < n; ++i) names.push_back(EntryName(st, i));
  return names;
}

std::string GetDomainNameByIndex(int32_t index) {
  auto& st = State();
  std::shared_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return {};
  return EntryName(st, index);
}

int32_t HeldDomainName::IndexNow() const {
  if (name_.empty()) return -1;
  const int32_t n = GetDomainListCount();
  for (int32_t i = 0; i < n; ++i)
    if (GetDomainNameByIndex(i) == name_) return i;
  return -1;
}

bool GetDomainBindFlag(int32_t index) {
  auto& st = State();
  std::shared_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return false;
  return st.entries[static_cast<size_t>(index) * kDomainEntrySize + kDomainEntryFlag] != 0;
}

void SetDomainBindFlag(int32_t index, bool value) {
  auto& st = State();
  GlobalLockGuard g(0);
  std::unique_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return;
  uint8_t* e = st.entries.data() + static_cast<size_t>(index) * kDomainEntrySize;
  if (e[0] > kDomainNameMax) return;  // an old 95-character name owns byte 95
  e[kDomainEntryFlag] = value ? 1 : 0;
}

bool AppendDomainName(std::string_view name, int32_t grow) {
  if (name.size() > kDomainNameMax) return false;
  auto& st = State();
  GlobalLockGuard g(0);
  std::unique_lock l(st.mu);
  if (st.count >= st.capacity || grow != 1) Grow(st, grow);
  if (name.empty()) return true;
  if (st.count >= st.capacity) Grow(st, 1);
  std::string lower = Lower(name);
  SetEntryName(st, st.count, lower);
  st.entries[static_cast<size_t>(st.count) * kDomainEntrySize + kDomainEntryFlag] = 0;
  if (!st.haveIndex) IndexAll(st);
  st.index[lower] = st.count;
  SetCount(st, st.count + 1);
  return true;
}

std::string GetDomainEntryBytes(int32_t index) {
  auto& st = State();
  std::shared_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return {};
  return std::string(reinterpret_cast<const char*>(st.entries.data()) + static_cast<size_t>(index) * kDomainEntrySize,
                     kDomainEntrySize);
}

bool SetDomainEntryBytes(int32_t index, size_t offset, std::string_view bytes) {
  auto& st = State();
  GlobalLockGuard g(0);
  std::unique_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return false;
  uint8_t* e = st.entries.data() + static_cast<size_t>(index) * kDomainEntrySize;
  if (offset < 1u + e[0] || offset > kDomainEntrySize || bytes.size() > kDomainEntrySize - offset) return false;
  std::memcpy(e + offset, bytes.data(), bytes.size());
  st.changes.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool RenameDomainListEntry(int32_t index, std::string_view newName) {
  if (newName.size() > kDomainNameMax) return false;
  auto& st = State();
  GlobalLockGuard g(0);
  std::unique_lock l(st.mu);
  if (index < 0 || index >= st.count || index >= st.capacity) return false;
  auto it = st.index.find(EntryName(st, index));
  if (it != st.index.end() && it->second == index) st.index.erase(it);
  std::string lower = Lower(newName);
  SetEntryName(st, index, lower);
  st.index[lower] = index;
  return true;
}

// The later entries move down one place whole (name and binding flag; a
// binding file belongs to the domain's folder and stays), and the index
// follows in the same step: no lookup sees a name at a position it no
// longer has.
bool RemoveDomainFromList(int32_t index) {
  auto& st = State();
  GlobalLockGuard g(0);
  {
    std::unique_lock l(st.mu);
    const int32_t count = std::min(st.count, st.capacity);
    if (index < 0 || index >= count) return false;
    uint8_t* at = st.entries.data() + static_cast<size_t>(index) * kDomainEntrySize;
    std::memmove(at, at + kDomainEntrySize, static_cast<size_t>(count - 1 - index) * kDomainEntrySize);
    std::memset(st.entries.data() + static_cast<size_t>(count - 1) * kDomainEntrySize, 0,
                kDomainEntrySize);
    SetCount(st, count - 1);
    IndexAll(st);
  }
  DropPrimaryBindingAnswer();
  return true;
}

bool WriteDomainListFile(const std::string& windowsPath) {
  auto& st = State();
  std::string bytes;
  {
    std::shared_lock l(st.mu);
    const size_t n = static_cast<size_t>(std::max(0, std::min(st.count, st.capacity)));
    bytes.assign(reinterpret_cast<const char*>(st.entries.data()), n * kDomainEntrySize);
  }
  const bool wrote = platform::TryWriteFileAtomic(windowsPath, bytes).ok();
  if (wrote) NoteListFileStamp(st);
  return wrote;
}

// ---- lookups ----

int32_t LookupDomainIndex(std::string_view name) { return LookupImpl(std::string(name), 0); }

int32_t FindDomainIndex(std::string_view name, bool strict) {
  return FindIndexImpl(name, strict, 0);
}

int32_t FindDomainIndexAndName(std::string_view text, bool strict, std::string& name) {
  auto& st = State();
  for (;;) {
    const uint64_t before = st.changes.load(std::memory_order_acquire);
    const int32_t i = FindIndexImpl(text, strict, 0);
    name = i >= 0 ? GetDomainNameByIndex(i) : std::string();
    if (st.changes.load(std::memory_order_acquire) == before) return i;
  }
}

bool IsLocalDomain(std::string_view text) {
  std::string s = Lower(text);
  if (s.find('@') != std::string::npos && s.find(':') == std::string::npos)
    s = core::GetAddressDomain(s);
  return LookupDomainIndex(s) >= 0;
}

int32_t FindDomainByIPLiteral(std::string& name) {
  if (!name.empty() && name.front() == '[' && name.find(']') == name.size() - 1)
    name = name.substr(1, name.size() - 2);
  if (name.empty()) return -1;
  if (IsPrimaryDomainBound()) {
    int32_t index = -1;
    if (FindDomainByBoundIP(name, index)) {
      name = GetDomainNameByIndex(index);
      return index;
    }
    return -1;
  }
  if (core::Pos(";" + name + ";", ";" + core::GetLocalIPAddresses()) > 0) {
    name = GetDomainNameByIndex(0);
    return 0;
  }
  return -1;
}

int32_t FindSubdomainTarget(std::string& name) { return SubdomainImpl(name, 0); }

void ResolveDomainAlias(std::string& name) {
  if (ConfigInt(setting::kIpLiteralsAsDomains) != 0 && !name.empty() && name.front() == '[')
    FindDomainByIPLiteral(name);
  BuildLookupName(State(), name);
  if (State().subdomainsExist && !platform::IsFile(DomainFolder(name) + "domain.cfg"))
    FindSubdomainTarget(name);
}

bool FindDomainByBoundIP(std::string_view ipList, int32_t& index) {
  const int32_t n = GetDomainListCount();
  for (int32_t i = 0; i < n; ++i) {
    const std::string binding = EntryBinding(i);
    if (binding.empty()) continue;
    if (ListsIntersect(binding, ipList, false)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool IsPrimaryDomainBound() {
  auto& st = State();
  int v = st.primaryBound.load();
  if (v < 0) {
    v = (st.hooks.entryBinding ? !st.hooks.entryBinding(0).empty() : GetDomainBindFlag(0)) ? 1 : 0;
    st.primaryBound = v;
  }
  return v == 1;
}

void DropPrimaryBindingAnswer() { State().primaryBound = -1; }

void SetSubdomainsFlag(bool exists) { State().subdomainsExist = exists; }

// ---- records and files ----

bool LoadDomainRecord(std::string_view name, RecordView record) {
  record.Zero();
  std::string n = Lower(name);
  ResolveDomainAlias(n);
  const bool useCache = !CachesOff();
  bool noFile = false;
  if (useCache && AccessDomainCache(n, record, true, &noFile)) return true;
  if (DomainDatabaseMode()) {
    const db::ShortText text(n);
    platform::Record buf(kDomainRecordSize);
    int32_t ok;
    {
      DatabaseLockGuard g;
      ok = CallDb(DbEntries().DBGetDomain, int32_t{0}, text.data(), buf.data());
    }
    if (ok) {
      record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(buf.data()),
                                          std::min(record.size(), StoredDomainRecordSize())));
      return true;
    }
  }
  if (!IsPlainFolderName(n)) return false;
  // The cache's look at domain.cfg, just now, found none: the answer of
  // this moment is "no record" (a file created since is seen next time).
  if (noFile) return false;
  platform::File f;
  if (!f.Open(DomainFolder(n) + "domain.cfg", platform::OpenMode::Read)) return false;
  // The profile's record; the rest of the layout stays zero.
  const size_t stored = StoredDomainRecordSize();
  platform::Record buf(kDomainRecordSize);
  size_t got = 0;
  while (got < stored) {
    size_t r = 0;
    if (!f.TryRead(buf.data() + got, stored - got, r)) return false;
    if (r == 0) break;
    got += r;
  }
  f.Close();
  core::ScrambleBuffer(buf.data(), static_cast<int>(got), 0);
  record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(buf.data()),
                                      std::min(record.size(), kDomainRecordSize)));
  if (useCache) AccessDomainCache(n, buf, false);
  return true;
}

bool LoadDomainRecordByIndex(RecordView record, int32_t index) {
  std::string name = GetDomainNameByIndex(index);
  if (name.empty()) {
    record.Zero();
    return false;
  }
  return LoadDomainRecord(name, record);
}

namespace {

// Takes domain.cfg's lock (other processes see it), making the domain's
// folder when the lock file cannot be made without it.
void LockDomainFile(platform::FileLock& lock, const std::string& name) {
  const std::string file = DomainFolder(name) + "domain.cfg";
  if (!lock.Lock(file, platform::LockMode::Exclusive) && core::EnsureDirectory(DomainFolder(name)))
    lock.Lock(file, platform::LockMode::Exclusive);
}

// The record into the database. A shorter profile's record keeps the
// stored fields past it (a longer build's), read in the same step.
bool SaveDomainRecordToDatabase(RecordView record, const std::string& name) {
  const db::ShortText text(name);
  platform::Record buf(kDomainRecordSize);
  DatabaseLockGuard g;
  if (StoredDomainRecordSize() < kDomainRecordSize)
    CallDb(DbEntries().DBGetDomain, int32_t{0}, text.data(), buf.data());
  buf.SetBytes(0, std::string_view(reinterpret_cast<const char*>(record.data()),
                                   std::min(record.size(), StoredDomainRecordSize())));
  return CallDb(DbEntries().DBSetDomain, int32_t{0}, text.data(), buf.data()) != 0;
}

}  // namespace

bool SaveDomainRecord(RecordView record, int32_t index, bool created, std::string_view actor) {
  const std::string name = GetDomainNameByIndex(index);
  const bool plainName = IsPlainFolderName(name);
  // Both stores are written under domain.cfg's lock: a shorter build's
  // look at the stored tail and its write are one step for other processes.
  platform::FileLock fileLock;
  if (plainName) LockDomainFile(fileLock, name);
  // In database storage the record goes to the database layer and domain.cfg
  // is still written; the database's answer stands when the file is not.
  bool dbAnswer = false;
  if (DomainDatabaseMode()) {
    dbAnswer = SaveDomainRecordToDatabase(record, name);
    NoteDomainRecordWritten(name);
  }
  if (!plainName) return dbAnswer;
  // The stored form is the scrambled record; the caller's bytes stay as given.
  std::string bytes(StoredDomainRecordSize(), '\0');
  std::memcpy(bytes.data(), record.data(), std::min(record.size(), bytes.size()));
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  const std::string file = DomainFolder(name) + "domain.cfg";
  // A longer build's fields past this profile's record stay as stored.
  KeepStoredTail(file, bytes, kDomainRecordSize);
  bool wrote = platform::TryWriteFileAtomic(file, bytes).ok();
  if (!wrote && core::EnsureDirectory(DomainFolder(name))) wrote = platform::TryWriteFileAtomic(file, bytes).ok();
  NoteDomainRecordWritten(name);
  if (!wrote) return dbAnswer;
  LogConfigChange(actor, "", name, created);
  return true;
}

bool SaveDomainRecordChanges(RecordView ours, RecordView base, int32_t index,
                             std::string_view actor) {
  const std::string name = GetDomainNameByIndex(index);
  platform::FileLock fileLock;
  if (IsPlainFolderName(name))
    fileLock.Lock(DomainFolder(name) + "domain.cfg", platform::LockMode::Exclusive);
  const size_t n = std::min({ours.size(), base.size(), kDomainRecordSize});
  const std::string_view mine(reinterpret_cast<const char*>(ours.data()), n);
  platform::Record current(kDomainRecordSize);
  if (!LoadDomainRecordByIndex(current, index)) return SaveDomainRecord(ours, index, false, actor);
  const std::vector<platform::FieldDef> fields(kDomainFields, kDomainFields + kDomainFieldCount);
  platform::Record merged(kDomainRecordSize);
  merged.SetBytes(0, platform::MergeChangedFields(
                         mine, std::string_view(reinterpret_cast<const char*>(base.data()), n),
                         current.BytesView(0, n), fields));
  return SaveDomainRecord(merged, index, false, actor);
}

std::string GetDomainBinding(int32_t index) {
  if (!GetDomainBindFlag(index)) return {};
  return ReadDomainBindFile(index);
}

std::string ReadDomainBindFile(int32_t index) {
  const std::string name = GetDomainNameByIndex(index);
  if (!IsPlainFolderName(name)) return {};
  std::string text;
  if (!platform::TryReadWholeFile(DomainFolder(name) + "bind.dat", text)) return {};
  const size_t end = text.find_first_of("\r\n");
  std::string line = core::Trim(text.substr(0, end));
  if (line.size() > 255) line.resize(255);
  return line;
}

void SetDomainBinding(int32_t index, std::string_view binding) {
  const std::string name = GetDomainNameByIndex(index);
  if (IsPlainFolderName(name)) {
    const std::string file = DomainFolder(name) + "bind.dat";
    // The folder is created when missing: a binding set before the
    // domain's first file (always so in database storage) is kept.
    if (binding.empty())
      platform::DeleteFile(file);
    else if (!platform::TryWriteFileAtomic(file, std::string(binding) + "\r\n") &&
             core::EnsureDirectory(DomainFolder(name)))
      (void)platform::TryWriteFileAtomic(file, std::string(binding) + "\r\n");
  }
  if (DomainDatabaseMode()) {
    const db::ShortText n(name), b(binding);
    DatabaseLockGuard g;
    CallDb(DbEntries().DBSetDomainIP, int32_t{0}, n.data(), b.data());
  }
  SetDomainBindFlag(index, !binding.empty());
  if (index == 0) DropPrimaryBindingAnswer();
}

std::string ReadKeyLine(std::string_view fileName, std::string_view key) {
  std::string text;
  if (!platform::TryReadWholeFile(fileName, text)) return {};
  const std::string prefix = Lower(key) + "=";
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line = core::StripComments(raw);
    const std::string lower = Lower(line);
    if (lower.rfind(prefix, 0) == 0 || lower.rfind("*=", 0) == 0) {
      std::string value = line.substr(line.find('=') + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      return value;
    }
  }
  return {};
}

int32_t ReadKeyLineInt(std::string_view fileName, std::string_view key) {
  const std::string v = ReadKeyLine(fileName, key);
  return v.empty() ? 0 : core::StrToNum(v);
}

bool CheckDomainDiskQuota(std::string_view name, RecordView record, int64_t& used) {
  int32_t quota;
  if (record.data() && record.size() >= domoff::kDiskQuota + 4) {
    quota = record.I32(domoff::kDiskQuota);
  } else {
    platform::Record own(kDomainRecordSize);
    LoadDomainRecordByIndex(own, FindDomainIndex(name, false));
    quota = own.I32(domoff::kDiskQuota);
  }
  if (quota == 0) quota = ReadKeyLineInt(ConfigFolderText() + "diskquot.dat", name);
  if (quota == 0) return true;
  int64_t size = 0, count = 0;
  const std::string mail = ConfigText(setting::kMailFolder);
  if (IsPlainFolderName(name) && !mail.empty())
    GetFolderSize(core::AdjustTrailingBackslash(mail, true) + std::string(name) + "\\", size, count,
                  false, true);
  used = size;
  return size / 1024 < quota;
}

bool IsDomainEnabled(std::string_view name) {
  platform::Record r(kDomainRecordSize);
  if (!LoadDomainRecordByIndex(r, FindDomainIndex(name, false))) return true;
  return !r.Bool(domoff::kDisabled);
}

bool IsDomainUnexpired(std::string_view name) {
  platform::Record r(kDomainRecordSize);
  if (!LoadDomainRecord(name, r)) return true;
  const double expiry = r.F64(domoff::kExpiryDate);
  if (r.Bool(domoff::kExpires) && expiry != 0 &&
      static_cast<int64_t>(platform::Now()) > static_cast<int64_t>(expiry))
    return false;
  return true;
}

std::string GetDomainMailboxBase(std::string_view name) {
  platform::Record r(kDomainRecordSize);
  if (!LoadDomainRecord(name, r)) return {};
  return r.Text(domoff::kMailboxBase, 127);
}

bool IsAcceptableNewDomainName(std::string_view name) {
  return !name.empty() && name.size() <= kDomainNameMax && IsValidDomainName(name) &&
         IsPlainFolderName(name);
}

// ---- add, rename, delete ----

bool RegisterNewDomain(std::string_view name, std::string_view actor) {
  LogConfigChange(actor, "created", name, false);
  if (!DomainDatabaseMode()) return true;
  // The list not yet in the database goes there whole (the new name, last
  // in the list, with it).
  if (State().listWantsRows) return EnsureListInDatabase();
  const db::ShortText n(name);
  DatabaseLockGuard g;
  return CallDb(DbEntries().DBAddDomain, int32_t{0}, n.data()) != 0;
}

void UnregisterNewDomain(std::string_view name) { UnlistDomainInDatabase(name); }

namespace {

// Whether the database's list holds the name: 1, 0, or -1 when it could
// not be read.
int DatabaseListsDomain(std::string_view name) {
  const DbFunctions& db = DbEntries();
  DatabaseLockGuard g;
  const int32_t n = CallDb(db.DBGetDomainCount, int32_t{-1});
  if (n <= 0) return n < 0 ? -1 : 0;
  std::vector<uint8_t> entries(static_cast<size_t>(n) * kDomainEntrySize, 0);
  if (!CallDb(db.DBGetDomains, int32_t{0}, entries.data(), n)) return -1;
  const std::string wanted = Lower(name);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* e = entries.data() + static_cast<size_t>(i) * kDomainEntrySize;
    const size_t len = std::min<size_t>(e[0], kDomainEntrySize - 1);
    if (std::string(reinterpret_cast<const char*>(e + 1), len) == wanted) return 1;
  }
  return 0;
}

}  // namespace

bool UnlistDomainInDatabase(std::string_view name) {
  if (!DomainDatabaseMode()) return true;
  const db::ShortText n(name);
  {
    DatabaseLockGuard g;
    if (CallDb(DbEntries().DBDeleteDomain, int32_t{0}, n.data()) != 0) return true;
  }
  // Answered 0: refused, or there was no row to delete (a domain listed
  // from domains.cfg before the database held any).
  return DatabaseListsDomain(name) == 0;
}

namespace {

std::string RenameJournalPath() { return ConfigFolderText() + "domainrename.dat"; }

}  // namespace

bool RenameDomainStore(std::string_view oldName, std::string_view newName) {
  const int32_t index = FindDomainIndex(oldName, true);
  if (index < 0) return false;
  const std::string from = GetDomainNameByIndex(index);
  const std::string to = Lower(newName);
  if (from.empty() || to.size() > kDomainNameMax || !IsPlainFolderName(to)) return false;
  // The journal first: a crash at any later point is put right by the next
  // load (RecoverDomainRename).
  if (IsPlainFolderName(from) &&
      !platform::TryWriteFileAtomic(RenameJournalPath(), from + "\r\n" + to + "\r\n").ok())
    return false;
  const bool dbMode = DomainDatabaseMode();
  if (dbMode) {
    const db::ShortText a(from), b(to);
    const bool inDatabase = EnsureListInDatabase();
    DatabaseLockGuard g;
    if (!inDatabase || !CallDb(DbEntries().DBRenameDomain, int32_t{0}, a.data(), b.data())) {
      FinishDomainRename();
      return false;
    }
  }
  // The folder holds the domain's record, accounts and binding; a rename
  // that cannot move it is undone instead of leaving them behind.
  if (IsPlainFolderName(from) && platform::IsDirectory(DomainFolder(from)) &&
      !platform::MoveFile(ConfigFolderText() + from, ConfigFolderText() + to, false)) {
    if (dbMode) {
      const db::ShortText a(to), b(from);
      DatabaseLockGuard g;
      CallDb(DbEntries().DBRenameDomain, int32_t{0}, a.data(), b.data());
    }
    FinishDomainRename();
    return false;
  }
  RenameDomainListEntry(index, to);
  NoteDomainRecordWritten(from);
  NoteDomainRecordWritten(to);
  RunStoreHook(State().hooks.renameGroupMembers, "renameGroupMembers", from, to);
  return true;
}

void FinishDomainRename() { platform::DeleteFile(RenameJournalPath()); }

void RecoverDomainRename() {
  const std::string journal = RenameJournalPath();
  if (!platform::IsFile(journal)) return;
  // No rename runs meanwhile (each holds this lock); a load holding it
  // shared takes it exclusively here.
  platform::FileLock lock(ConfigFolderText() + "settings.cfg", platform::LockMode::Exclusive);
  std::string text;
  if (!platform::TryReadWholeFile(journal, text).ok()) return;
  const std::vector<std::string_view> lines = core::SplitLines(text);
  if (lines.size() < 2) {
    FinishDomainRename();
    return;
  }
  const std::string from(core::Trim(lines[0])), to(core::Trim(lines[1]));
  if (IsPlainFolderName(from) && IsPlainFolderName(to)) {
    // The folder goes where the list (as saved, or as the database holds
    // it) names the domain.
    const bool listsTo = FindDomainIndex(to, true) >= 0;
    const bool listsFrom = FindDomainIndex(from, true) >= 0;
    const std::string want = listsTo ? to : from, other = listsTo ? from : to;
    if ((listsTo || listsFrom) && !platform::IsDirectory(DomainFolder(want)) &&
        platform::IsDirectory(DomainFolder(other))) {
      platform::MoveFile(ConfigFolderText() + other, ConfigFolderText() + want, false);
      NoteDomainRecordWritten(from);
      NoteDomainRecordWritten(to);
    }
  }
  FinishDomainRename();
}

bool DeleteDomainFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || !IsPlainFolderName(name)) return false;
  const std::string base = core::AdjustTrailingBackslash(folder, true);
  const std::string target = base + name + "\\";
  if (!platform::PathIsInside(target, base) || platform::HasParentReference(name)) return false;
  return core::DeleteDirectoryTree(target, "", true);
}

bool DeleteDomainStore(int32_t index, std::string_view actor) {
  return DeleteDomainStoreNamed(GetDomainNameByIndex(index), actor);
}

bool DeleteDomainStoreNamed(const std::string& name, std::string_view actor) {
  if (!name.empty()) RunStoreHook(State().hooks.removeGroupMembers, "removeGroupMembers", name);
  LogConfigChange(actor, "deleted", name, false);
  if (DomainDatabaseMode()) {
    const db::ShortText n(name);
    DatabaseLockGuard g;
    CallDb(DbEntries().DBDeleteDomain, int32_t{0}, n.data());
  }
  if (IsPlainFolderName(name) && platform::IsDirectory(DomainFolder(name))) {
    // A writer of the domain's accounts checks under users.cfg's lock that
    // the domain still takes writes. The folder is moved aside under that
    // lock in one rename (a writer coming later finds no folder and no
    // lock file to create), then deleted.
    const std::string aside = ConfigFolderText() + "." + name + ".~deleted" +
                              std::to_string(::getpid());
    bool moved = false;
    {
      platform::FileLock users(DomainFolder(name) + "users.cfg", platform::LockMode::Exclusive);
      moved = platform::MoveFile(ConfigFolderText() + name, aside, false);
    }
    if (moved) {
      core::DeleteDirectoryTree(aside + "\\", "", true);
    } else {
      DeleteDomainFolder(ConfigFolderText(), name);
    }
  }
  NoteDomainRecordWritten(name);
  return true;
}

bool DeleteDomainStore(int32_t index, std::string_view actor,
                       std::initializer_list<std::string_view> ownFiles) {
  return DeleteDomainStoreNamed(GetDomainNameByIndex(index), actor, ownFiles);
}

bool DeleteDomainStoreNamed(const std::string& name, std::string_view actor,
                            std::initializer_list<std::string_view> ownFiles) {
  if (name.empty()) return false;
  RunStoreHook(State().hooks.removeGroupMembers, "removeGroupMembers", name);
  LogConfigChange(actor, "deleted", name, false);
  bool ok = true;
  if (DomainDatabaseMode()) {
    const db::ShortText n(name);
    DatabaseLockGuard g;
    ok = CallDb(DbEntries().DBDeleteDomain, int32_t{0}, n.data()) != 0;
  }
  if (!RemoveDomainFiles(name, ownFiles)) ok = false;
  NoteDomainRecordWritten(name);
  return ok;
}

bool RemoveDomainFiles(const std::string& name, std::initializer_list<std::string_view> files) {
  if (!IsPlainFolderName(name)) return true;
  const std::string folder = DomainFolder(name);
  if (!platform::IsDirectory(folder)) return true;
  bool ok = true;
  {
    // A writer of the domain's accounts opens users.cfg under this lock.
    platform::FileLock users(folder + "users.cfg", platform::LockMode::Exclusive);
    for (std::string_view file : files) {
      const std::string path = folder + std::string(file);
      if (platform::PathExists(path) && !platform::DeleteFile(path)) ok = false;
    }
  }
  for (std::string_view file : files)
    platform::DeleteFile(platform::LockFileOf(folder + std::string(file)));  // the file's lock goes with it
  if (!platform::PathExists(folder + "users.cfg"))
    platform::DeleteFile(platform::LockFileOf(folder + "users.cfg"));  // the lock taken above
  platform::RemoveFolder(folder);  // only when empty
  return ok;
}

bool DomainAcceptsWrites(std::string_view name) {
  const std::string n(name);
  if (IsPlainFolderName(n) && platform::IsFile(DomainFolder(n) + "domain.cfg")) return true;
  RefreshDomainListFromFile();
  return FindDomainIndex(n, true) >= 0;
}

// ---- cache ----

bool InitDomainCache() { return InitDomainCache(static_cast<int32_t>(ConfigInt(setting::kDomainCacheSize))); }

bool InitDomainCache(int32_t capacity) {
  if (CachesOff()) return true;
  auto& st = State();
  GlobalLockGuard g(4);
  if (!st.cache) st.cache = std::make_unique<core::TExpireHashObjectCollection>();
  st.cache->SetMaxCount(capacity);
  st.cache->SetExpireTime(GetDbLayerSettings().storageMode == 2 ? 15 : 0);
  return true;
}

void NoteDomainRecordWritten(std::string_view name) {
  auto& st = State();
  GlobalLockGuard g(4);
  ++st.writeCounts[Lower(name)];
}

// Domains remembered without a domain.cfg at most (logins name any domain).
constexpr size_t kNoDomainFileMax = 4096;

bool AccessDomainCache(std::string_view name, RecordView record, bool lookup, bool* noFile) {
  auto& st = State();
  const std::string key = Lower(name);
  const uint32_t now = PackedNow();
  const bool dbStorage = GetDbLayerSettings().storageMode == 2;
  platform::FileInfo info;
  bool haveFile = false;
  if (!dbStorage && IsPlainFolderName(key)) {
    // A domain known to have no domain.cfg stays so until this library
    // writes its record (write counter) and, for another process's new
    // file, until the next millisecond tick: the file is looked for at most
    // once a tick, as an enumeration looks for another process's writes.
    const bool remember = noFile && lookup;
    const uint32_t tick = remember ? platform::TickCount() : 0;
    uint64_t writesBefore = 0;
    if (remember) {
      GlobalLockGuard g(4);
      writesBefore = st.writeCounts[key];
      auto it = st.noDomainFile.find(key);
      if (it != st.noDomainFile.end() && it->second.tick == tick &&
          it->second.writes == writesBefore) {
        *noFile = true;
        return false;
      }
    }
    const bool found = platform::GetFileInfo(DomainFolder(key) + "domain.cfg", info);
    haveFile = found && !info.isDir;
    if (remember) {
      *noFile = !found;
      GlobalLockGuard g(4);
      if (found) {
        st.noDomainFile.erase(key);
      } else {
        if (st.noDomainFile.size() >= kNoDomainFileMax) st.noDomainFile.clear();
        st.noDomainFile[key] = {tick, writesBefore};
      }
    }
  }
  GlobalLockGuard g(4);
  if (!st.cache) return false;
  const uint64_t writes = st.writeCounts[key];
  auto* entry = dynamic_cast<TDomainCacheObject*>(st.cache->Get(key));
  if (lookup) {
    if (!entry) return false;
    bool valid;
    if (dbStorage)
      valid = static_cast<uint32_t>(entry->Stamp()) >= now - 15 && entry->writeCount == writes;
    else
      valid = haveFile && entry->fileTimeNs == info.modifiedNs &&
              entry->fileSize == static_cast<int64_t>(info.size) && entry->writeCount == writes;
    if (!valid) {
      st.cache->Remove(key);
      delete entry;
      return false;
    }
    record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(entry->record.data()),
                                        std::min(record.size(), kDomainRecordSize)));
    entry->SetStamp(static_cast<int32_t>(now));
    return true;
  }
  const bool isNew = entry == nullptr;
  if (isNew) entry = new TDomainCacheObject();
  entry->SetStamp(static_cast<int32_t>(now));
  entry->record.Zero();
  entry->record.SetBytes(0, std::string_view(reinterpret_cast<const char*>(record.data()),
                                             std::min(record.size(), kDomainRecordSize)));
  entry->fileTimeNs = haveFile ? info.modifiedNs : 0;
  entry->fileSize = haveFile ? static_cast<int64_t>(info.size) : -1;
  entry->writeCount = writes;
  if (isNew) {
    try {
      st.cache->Add(key, entry);
    } catch (...) {  // a cache that cannot take it (no memory)
      delete entry;
      return false;
    }
  }
  return true;
}

}  // namespace store
