// The global configuration record and the files around it: settings.cfg
// (the record, scrambled), path.dat (folder overrides), bind.dat and
// archivedomains.dat, the defaults step, the save, and the reload
// notifications.
//
// Concurrency: readers never take a lock a writer waits for. The record and
// the three folder texts (ConfigValues) are changed by writers under a leaf
// lock and published as an immutable copy; each thread keeps the copy it
// read last and takes a new one only when a writer has changed something
// since (one atomic load per read when nothing changed). A load builds the
// new record privately and installs it whole, so a reader sees the old or
// the new record, never a half-loaded or scrambled one. Calls into other
// stores made by the load (domain list, caches, anti-spam settings) run
// after the install, outside every lock. The other fields of ConfigState
// are guarded by its `mu`.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/filelock.h"
#include "platform/record.h"

namespace store {

// Calls the load and the save make into stores built elsewhere. Each is
// optional; an empty one does nothing. The deliverable wires them at start.
struct ConfigHooks {
  std::function<void()> loadSpamSettings;     // anti-spam settings, default file, read
  std::function<void()> loadDomainList;       // domain list (file or database)
  std::function<void()> initAccountCache;
  std::function<void()> initDomainCache;
  std::function<void()> dropPrimaryBindingAnswer;
  std::function<void(bool exists)> setSubdomainsFlag;
  // Writes the domain list entries to the given domains.cfg path; false when
  // the file could not be created.
  std::function<bool(const std::string& windowsPath)> writeDomainList;
  // Reads the domain list again when another process changed domains.cfg.
  std::function<void()> refreshDomainList;
  // The anti-spam engine's concurrency value as last read (8 before).
  std::function<int()> spamMaxThreads;
};

// What readers of the configuration see, published as one value.
struct ConfigValues {
  platform::Record record;
  std::string installFolder;  // ends in "\"
  std::string configFolder;   // ends in "\"
  std::string instanceSuffix;
};

struct ConfigState {
  ConfigState();

  // Guards the fields from here to `hooks`; the folder texts are kept in
  // step with `values` (written under mu, then published).
  mutable std::shared_mutex mu;

  std::string installFolder;  // ends in "\"
  std::string configFolder;   // ends in "\"

  // path.dat
  std::string pathLine1, instanceSuffix, spamFolder, calendarFolder;
  std::string forwardOverride, retryOverride, ipListOverride, bindAddress, hostOverride;
  // derived at every load
  std::string instanceSuffixTrimmed, forwardFolder, retryFolder;
  uint8_t loadedPathMode = 0;
  char detailSeparator = ':';
  uint32_t socketTimeoutMs = 0;
  int dnsCacheLimit = 0;
  std::string ipv6DnsServers;
  bool ipv6Sockets = false;
  // bind.dat, archivedomains.dat
  std::string ipv6Bind;
  std::vector<std::string> archiveDomains;
  // banner table: (IP text, banner text)
  std::vector<std::pair<std::string, std::string>> banners;
  std::string lastAntivirusMessage;

  ConfigHooks hooks;

  // The record as settings.cfg held it when this process last read or
  // wrote it (empty: none read). A save writes over the file as it is then
  // only what this process changed since (WriteConfigurationFiles).
  std::string savedBase;

  // The values as writers change them (under valuesMu, a leaf lock: nothing
  // else is locked or called while it is held), the copy last published for
  // readers and its version, and the version of `values` (process-wide
  // unique, so a thread's copy of an earlier state never passes for current).
  mutable std::mutex valuesMu;
  ConfigValues values;
  std::shared_ptr<const ConfigValues> published;
  uint64_t publishedVersion = 0;
  std::atomic<uint64_t> version{0};
};

ConfigState& Config();

// The published configuration as this thread last read it, brought up to
// date first unless a ConfigReader of this thread is alive. Holding the
// pointer keeps that copy; it never changes.
std::shared_ptr<const ConfigValues> PublishedConfig();

// Pins this thread's copy of the published configuration while it lives:
// every read of the configuration on this thread (nested ones too) sees
// that one copy. Takes no lock unless a writer changed something since this
// thread's last read.
class ConfigReader {
 public:
  ConfigReader();
  ~ConfigReader();
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  const ConfigValues& values() const { return *values_; }
  // A view of the record for reading only.
  platform::RecordView record() const { return values_->record; }

 private:
  const ConfigValues* values_;
};

// Offsets of fields without a setting number.
namespace cfgoff {
constexpr size_t kAntivirusSwitch = 247;
constexpr size_t kOption254 = 254;
constexpr size_t kClearedBySetting61 = 1444;
constexpr size_t kUpgradeFlag = 1474;
constexpr size_t kDomainListConverted = 7001;
constexpr size_t kDomainCount = 7020;
constexpr size_t kOldestDomainList = 7024;
constexpr size_t kOlderDomainList = 20344;
constexpr size_t kPathDelimiter = 22121;
constexpr size_t kPathMode = 22122;
constexpr size_t kCalendarByte = 23394;
constexpr size_t kGroupwareUser = 26710;      // 127 characters
constexpr size_t kGroupwarePassword = 26838;  // 127 characters
constexpr size_t kDetailSeparator = 24186;
}  // namespace cfgoff

// The initial contents of the record (before any load).
void FillInitialConfig(platform::RecordView rec);

// ---- reading and writing fields by setting number ----
int64_t ConfigInt(int number);          // integer kinds and flags
std::string ConfigText(int number);     // text kinds
bool ConfigFlag(int number);
void SetConfigInt(int number, int64_t v);
void SetConfigText(int number, std::string_view s);
// Raw access for the few fields without a number.
uint8_t ConfigByteAt(size_t offset);
std::string ConfigTextAt(size_t offset, size_t maxLen);
// Runs fn with the published record (for reading; no lock is held, so fn
// may read the configuration again), or with the record writers change
// under the leaf lock (fn must not read or write the configuration).
void ReadConfigRecord(const std::function<void(platform::RecordView)>& fn);
void WriteConfigRecord(const std::function<void(platform::RecordView)>& fn);

std::string InstallFolder();
std::string ConfigFolder();
std::string InstanceSuffix();  // path.dat line 4 as written
void SetFolders(const std::string& installFolder, const std::string& configFolder);
void SetInstanceSuffix(const std::string& suffix);

// ---- the load and the save ----
bool LoadConfiguration(bool failIfMissing, bool skipDomainList);
// Where another build's load differs, as data and leaves its variant passes.
struct ConfigLoadVariant {
  // When set, the bytes a shorter settings.cfg does not reach take these
  // initial contents (instead of keeping the values of the last load).
  std::function<void(platform::RecordView)> fillInitial;
  // Runs on the new record right after the defaults step, with the record
  // as read (before the defaults), while the load holds the configuration's
  // locks: it must not read or write the configuration through the calls
  // above; `st` is the state whose fields it may set.
  std::function<void(platform::RecordView read, platform::RecordView record, ConfigState& st)>
      afterDefaults;
};
bool LoadConfiguration(bool failIfMissing, bool skipDomainList, const ConfigLoadVariant& variant);
void ApplyConfigDefaults();  // on the live record
// Writes domains.cfg (through the hook) and then settings.cfg, whose count
// field names the list's length, under ConfigFilesLock; true only when
// every file was written. A save killed between the two leaves the count
// of the list before (a load counts domains.cfg's entries). settings.cfg is
// read again under that lock and only the fields this process changed
// since its last load or save are written over it (MergeChangedFields):
// another process's save in between is kept.
bool WriteConfigurationFiles(bool keepBytesPastRecord = false);  // the flag: see KeepStoredTail
// The record to write: `current` (the file now) with every field where
// `ours` differs from `base` taken from `ours` (a text or number whole,
// single bits of bit fields and of bytes outside the field table one by
// one). The domain count is always ours (domains.cfg is written with it).
std::string MergeChangedFields(const std::string& ours, const std::string& base,
                               const std::string& current);

// The lock of the configuration files (settings.cfg and domains.cfg, which
// carry the domain count between them), shared with other processes: the
// lock file of settings.cfg. It is the outermost lock of the system (taken
// before any global section); once held, the domain list is brought up to
// what other processes wrote (the refreshDomainList hook). A domain add,
// rename or delete holds it from before its change until its save, so two
// processes never write lists that lack each other's change. Re-entrant
// within a thread.
class ConfigFilesLock {
 public:
  ConfigFilesLock();
  ConfigFilesLock(const ConfigFilesLock&) = delete;
  ConfigFilesLock& operator=(const ConfigFilesLock&) = delete;

 private:
  platform::FileLock lock_;
};
// Hands the loaded values to the modules that keep their own copy (folders,
// log writer, database layer, locks and limiters, service channel).
void PublishConfiguration();
void LoadPathOverrides(const std::string& installFolder);
void ConnectNetworkDrives(const std::string& line);
void LoadBindSettings();

void BroadcastReloadCommand();
void NotifyServicesByWindow(bool includeControl);
// Delivery calls this for each message file: an "Antivirus Active Update"
// message asks the control service to run the anti-virus update.
bool HandleAntivirusUpdateMessage(const std::string& messageFile);
std::string GetServerBannerForIP(const std::string& ip);
// Asks the first ";" item of servers (trimmed) for the MX records of
// kDnsTestHost, waiting setting 72 seconds: true when it answered without
// error and with at least one record.
bool TestDNSServer(const std::string& servers);
// A name that has an MX record (a null MX, RFC 7505, counts).
inline constexpr char kDnsTestHost[] = "example.com";

// The product name and version of the server banner, and the API version.
extern const char kServerBanner[];  // "Halvoric 8.5.0-4"
extern const char kApiVersion[];    // "8.5.0-4"

}  // namespace store
