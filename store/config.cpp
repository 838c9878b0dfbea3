#include "platform/process.h"
#include "store/config.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/dns.h"
#include "core/fileops.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/logon.h"
#include "core/mime.h"
#include "core/scramble.h"
#include "core/servicecmd.h"
#include "core/services.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/affinity.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "core/serverstrings.h"
#include "core/serviceapp.h"
#include "core/sessions.h"
#include "core/sockets.h"
#include "store/randomid.h"
#include "store/recordtail.h"
#include "store/config_table.h"
#include "store/dblayer.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"
#include "store/wiring.h"

namespace store {

const char kServerBanner[] = "Halvoric 8.5.0-4";
const char kApiVersion[] = "8.5.0-4";

namespace {

using platform::FieldKind;
using platform::RecordView;

// Versions of the configuration values, unique in the process.
std::atomic<uint64_t> gLastVersion{0};
uint64_t NextVersion() { return gLastVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

// The host name the record holds before any load (15 characters).
constexpr char kPlaceholderHost[] = "mail.localhost.";

const platform::FieldDef* FieldOf(int number) {
  static const std::unordered_map<int, const platform::FieldDef*> index = [] {
    std::unordered_map<int, const platform::FieldDef*> m;
    for (size_t i = 0; i < kConfigFieldCount; ++i)
      m.emplace(kConfigFields[i].field.number, &kConfigFields[i].field);
    return m;
  }();
  auto it = index.find(number);
  return it == index.end() ? nullptr : it->second;
}

int64_t ReadInt(RecordView r, const platform::FieldDef& f) {
  switch (f.kind) {
    case FieldKind::Bool:
    case FieldKind::U8: return r.U8(f.offset);
    case FieldKind::U16: return r.U16(f.offset);
    case FieldKind::I32: return r.I32(f.offset);
    default: return 0;
  }
}

void WriteInt(RecordView r, const platform::FieldDef& f, int64_t v) {
  switch (f.kind) {
    case FieldKind::Bool:
    case FieldKind::U8: r.SetU8(f.offset, static_cast<uint8_t>(v)); break;
    case FieldKind::U16: r.SetU16(f.offset, static_cast<uint16_t>(v)); break;
    case FieldKind::I32: r.SetI32(f.offset, static_cast<int32_t>(v)); break;
    default: break;
  }
}

// Field helpers on a record that the caller already holds.
int64_t Int(RecordView r, int number) {
  const auto* f = FieldOf(number);
  return f ? ReadInt(r, *f) : 0;
}
void SetInt(RecordView r, int number, int64_t v) {
  if (const auto* f = FieldOf(number)) WriteInt(r, *f, v);
}
std::string Text(RecordView r, int number) {
  const auto* f = FieldOf(number);
  return f && f->kind == FieldKind::Text ? r.Text(f->offset, f->size) : std::string();
}
// Sets a text field cut to `cut` characters (the field's own size at most).
void SetText(RecordView r, int number, std::string_view s, size_t cut = 255) {
  const auto* f = FieldOf(number);
  if (!f || f->kind != FieldKind::Text) return;
  if (s.size() > cut) s = s.substr(0, cut);
  r.SetText(f->offset, f->size, s);
}
void DefaultInt(RecordView r, int number, int64_t v) {
  if (Int(r, number) == 0) SetInt(r, number, v);
}

std::string WithBackslash(const std::string& s) {
  return core::AdjustTrailingBackslash(s, true, false);
}

void RunHook(const std::function<void()>& f) {
  if (f) f();
}

// The defaults step on a private copy of the record. `st` is read for the
// folder and override texts and receives the derived values.
void ApplyDefaultsTo(RecordView r, ConfigState& st) {
  const core::Profile& profile = core::Library().profile();
  DefaultInt(r, profile.firstDefaultSetting, 1);
  r.SetU8(cfgoff::kPathDelimiter, '\\');
  st.loadedPathMode = r.U8(cfgoff::kPathMode);
  r.SetU8(cfgoff::kPathMode, 0);

  const std::pair<int, const char*> folders[] = {
      {setting::kTempFolder, "temp\\"}, {setting::kMailFolder, "mail\\"}, {setting::kLogsFolder, "logs\\"}};
  for (auto& [num, sub] : folders) {
    std::string v = Text(r, num);
    if (v.empty()) v = st.installFolder + sub;
    SetText(r, num, WithBackslash(v), 255);
  }
  SetText(r, setting::kDeliveryFolder154, WithBackslash(Text(r, setting::kDeliveryFolder154)), 240);

  if (r.U8(cfgoff::kGroupwareUser) == 0) {
    r.SetText(cfgoff::kGroupwareUser, 127, "gwsuperuser");
    std::string password;
    GenerateRandomHexID(password);
    r.SetText(cfgoff::kGroupwarePassword, 127, password);
  }

  if (Int(r, setting::kLogBufferSize) > 5242880) SetInt(r, setting::kLogBufferSize, 0);
  DefaultInt(r, setting::kServiceWord57, 32768);
  if (Text(r, setting::kDnsServers).empty()) SetText(r, setting::kDnsServers, core::GetDNSServers(), 127);
  DefaultInt(r, setting::kDnsRetries, 1);
  DefaultInt(r, setting::kDnsCacheLimit, 128);
  st.dnsCacheLimit = static_cast<int>(Int(r, setting::kDnsCacheLimit));

  // Every field whose table row gives a plain default (numbers, and texts
  // that do not depend on the installation folder) gets it when 0 / empty.
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigField& cf = kConfigFields[i];
    // Settings past the profile's record do not exist in its build.
    if (cf.field.offset + cf.field.size > r.size()) continue;
    int64_t defaultInt = cf.defaultInt;
    for (const auto& [number, value] : profile.configDefaultOverrides)
      if (number == cf.field.number) defaultInt = value;
    if (cf.field.kind == FieldKind::Text) {
      if (cf.defaultText && std::string_view(cf.defaultText).rfind("<install>", 0) != 0 &&
          r.U8(cf.field.offset) == 0)
        r.SetText(cf.field.offset, cf.field.size, cf.defaultText);
    } else if (defaultInt != 0) {
      if (ReadInt(r, cf.field) == 0) WriteInt(r, cf.field, defaultInt);
    }
  }
  st.socketTimeoutMs = static_cast<uint32_t>(Int(r, setting::kMigrationSocketTimeout) * 1000);

  if (Int(r, setting::kDeliveryOption61) != 0 && r.U8(cfgoff::kClearedBySetting61) != 0)
    r.SetU8(cfgoff::kClearedBySetting61, 0);

  for (int num : {11, 38, 40, 39, 124}) SetText(r, num, core::NormalizeItemList(Text(r, num)), 127);
  // The accounts database's connection text (97) stays as written: a
  // libpq key=value text needs its blanks, a file path may hold them.
  SetText(r, setting::kIpPatternList132, core::NormalizeItemList(Text(r, setting::kIpPatternList132)), 255);

  if (!st.hostOverride.empty()) SetText(r, setting::kHostName, st.hostOverride, 127);
  st.instanceSuffixTrimmed = core::Trim(st.instanceSuffix);
  if (!st.ipListOverride.empty()) SetText(r, setting::kServerIpAddresses, st.ipListOverride, 127);

  uint8_t sep = r.U8(cfgoff::kDetailSeparator);
  st.detailSeparator = sep != 0 ? static_cast<char>(sep) : ':';

  st.forwardFolder = !st.forwardOverride.empty() ? st.forwardOverride : Text(r, setting::kMailFolder) + "forward\\";
  st.retryFolder = !st.retryOverride.empty() ? st.retryOverride : st.forwardFolder + "retry\\";
  st.ipv6DnsServers = Text(r, setting::kDnsServers);
  st.ipv6Sockets = Int(r, setting::kIpv6Sockets) != 0;
}

}  // namespace

ConfigState::ConfigState() {
  values.record = platform::Record(core::Library().profile().configRecordSize);
  FillInitialConfig(values.record);
  hooks = StoreConfigHooks();
  version.store(NextVersion(), std::memory_order_release);
}

ConfigState& Config() { return core::ModuleState<ConfigState>(); }

namespace {

// This thread's copy of the published values, the version it was taken at,
// and how many ConfigReaders of this thread pin it.
struct ReaderCopy {
  uint64_t version = 0;
  std::shared_ptr<const ConfigValues> values;
  int pins = 0;
};

// Each thread's ReaderCopy hangs on a thread-specific key rather than a
// thread_local object: a thread_local with a destructor would keep the
// library from being unloaded (dlclose) while any thread that read the
// configuration lives. A thread's copy goes when the thread ends; at unload
// the key is deleted (copies of threads still running are left behind).
struct ReaderCopyKey {
  pthread_key_t key{};
  bool made = false;
  ReaderCopyKey() {
    made = pthread_key_create(&key, [](void* p) { delete static_cast<ReaderCopy*>(p); }) == 0;
  }
  ~ReaderCopyKey() {
    if (!made) return;
    delete static_cast<ReaderCopy*>(pthread_getspecific(key));
    pthread_setspecific(key, nullptr);
    pthread_key_delete(key);
  }
};
// Made on first use: a library's load hook may read the configuration
// before the globals of this file are constructed.
ReaderCopyKey& TheReaderCopyKey() {
  static ReaderCopyKey key;
  return key;
}

ReaderCopy& ThisThreadCopy() {
  void* p = pthread_getspecific(TheReaderCopyKey().key);
  if (p == nullptr) {
    p = new ReaderCopy;
    if (pthread_setspecific(TheReaderCopyKey().key, p) != 0) std::abort();
  }
  return *static_cast<ReaderCopy*>(p);
}

// Takes the published copy, publishing `values` first when it changed.
void Refresh(ConfigState& st, ReaderCopy& copy) {
  std::shared_ptr<const ConfigValues> unpublished, previous;
  {
    std::lock_guard<std::mutex> l(st.valuesMu);
    const uint64_t v = st.version.load(std::memory_order_relaxed);
    if (st.publishedVersion != v || !st.published) {
      unpublished = std::move(st.published);
      st.published = std::make_shared<const ConfigValues>(st.values);
      st.publishedVersion = v;
    }
    previous = std::move(copy.values);
    copy.values = st.published;
    copy.version = st.publishedVersion;
  }
  // The copies no longer used are released here, outside the lock.
}

const ConfigValues& Current() {
  ConfigState& st = Config();
  ReaderCopy& copy = ThisThreadCopy();
  if (copy.pins == 0 && copy.version != st.version.load(std::memory_order_acquire)) Refresh(st, copy);
  return *copy.values;
}

// Changes the values under the leaf lock and marks them changed.
template <class F>
void EditValues(ConfigState& st, F&& edit) {
  std::lock_guard<std::mutex> l(st.valuesMu);
  edit(st.values);
  st.version.store(NextVersion(), std::memory_order_release);
}

// Copies the folder texts (written under st.mu, which the caller holds) to
// the values.
void SyncFolders(ConfigState& st) {
  EditValues(st, [&](ConfigValues& v) {
    v.installFolder = st.installFolder;
    v.configFolder = st.configFolder;
    v.instanceSuffix = st.instanceSuffix;
  });
}

}  // namespace

std::shared_ptr<const ConfigValues> PublishedConfig() {
  Current();
  return ThisThreadCopy().values;
}

ConfigReader::ConfigReader() : values_(&Current()) { ++ThisThreadCopy().pins; }
ConfigReader::~ConfigReader() { --ThisThreadCopy().pins; }

void FillInitialConfig(RecordView r) {
  r.Zero();
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigField& cf = kConfigFields[i];
    if (cf.field.kind == FieldKind::Text) {
      if (cf.initialText) r.SetText(cf.field.offset, cf.field.size, cf.initialText);
    } else if (cf.initialInt != 0) {
      WriteInt(r, cf.field, cf.initialInt);
    }
  }
  SetText(r, setting::kHostName, kPlaceholderHost, 127);
  r.SetU8(cfgoff::kAntivirusSwitch, 1);
  r.SetU8(cfgoff::kOption254, 1);
  r.SetU8(cfgoff::kDomainListConverted, 1);
}

int64_t ConfigInt(int number) { return Int(Current().record, number); }
std::string ConfigText(int number) { return Text(Current().record, number); }
bool ConfigFlag(int number) { return ConfigInt(number) != 0; }
void SetConfigInt(int number, int64_t v) {
  EditValues(Config(), [&](ConfigValues& c) { SetInt(c.record, number, v); });
}
void SetConfigText(int number, std::string_view s) {
  EditValues(Config(), [&](ConfigValues& c) { SetText(c.record, number, s); });
}
uint8_t ConfigByteAt(size_t offset) { return Current().record.U8(offset); }
std::string ConfigTextAt(size_t offset, size_t maxLen) { return Current().record.Text(offset, maxLen); }
void ReadConfigRecord(const std::function<void(RecordView)>& fn) {
  ConfigReader reader;
  fn(reader.record());
}
void WriteConfigRecord(const std::function<void(RecordView)>& fn) {
  EditValues(Config(), [&](ConfigValues& c) { fn(c.record); });
}

std::string InstallFolder() { return Current().installFolder; }
std::string ConfigFolder() { return Current().configFolder; }
std::string InstanceSuffix() { return Current().instanceSuffix; }
void SetFolders(const std::string& installFolder, const std::string& configFolder) {
  auto& st = Config();
  std::unique_lock l(st.mu);
  st.installFolder = installFolder;
  st.configFolder = configFolder;
  SyncFolders(st);
}
void SetInstanceSuffix(const std::string& suffix) {
  auto& st = Config();
  std::unique_lock l(st.mu);
  st.instanceSuffix = suffix;
  SyncFolders(st);
}

// Hands the values other modules keep from the configuration to them, at
// every load and after the defaults step.
//
// Nothing is locked while the other modules are called: they may read the
// configuration (or take their own locks, which other code holds while it
// reads the configuration).
void PublishConfiguration() {
  auto& st = Config();
  const std::shared_ptr<const ConfigValues> values = PublishedConfig();
  const RecordView r = values->record;
  uint8_t pathMode;
  std::string bindAddress, ipv6DnsServers;
  bool ipv6Sockets;
  std::function<int()> spamMaxThreads;
  {
    std::shared_lock l(st.mu);
    pathMode = st.loadedPathMode;
    bindAddress = st.bindAddress;
    ipv6DnsServers = st.ipv6DnsServers;
    ipv6Sockets = st.ipv6Sockets;
    spamMaxThreads = st.hooks.spamMaxThreads;
  }

  UpdateFolderSettings([&](FolderSettings& folders) {
    folders.installFolder = values->installFolder;
    folders.configFolder = values->configFolder;
    folders.mailFolder = Text(r, setting::kMailFolder);
    folders.instanceSuffix = values->instanceSuffix;
    folders.pathMode = pathMode;
    folders.letterSubfolders = Int(r, setting::kLetterSubfolders) != 0;
    folders.letterCount = static_cast<int32_t>(Int(r, setting::kLetterSubfolderLetters));
    folders.useSizeDat = Int(r, setting::kUseSizeDat) != 0;
    folders.sizeDatMaxAge = static_cast<int32_t>(Int(r, setting::kSizeDatLifetime));
    folders.serverAddresses = Text(r, setting::kServerIpAddresses);
  });

  UpdateLogSettings([&](LogSettings& log) {
    log.logsFolder = Text(r, setting::kLogsFolder);
    const std::pair<int, int> levels[] = {
        {0, setting::kSmtpLogLevel},    {1, setting::kPop3LogLevel},      {2, setting::kImapMigrationLogLevel},
        {3, setting::kControlLogLevel}, {4, setting::kAntivirusLogLevel}, {5, setting::kImLogLevel},
        {7, setting::kGroupwareLogLevel}, {8, setting::kLogType8Level},   {9, setting::kAntispamLogLevel},
        {10, setting::kSipLogLevel}};
    for (auto& [type, number] : levels) log.levels[static_cast<size_t>(type)] = static_cast<int32_t>(Int(r, number));
    log.maintenanceLog = Int(r, setting::kMaintenanceLog) != 0;
    log.timeFormat = static_cast<int32_t>(Int(r, setting::kLogTimeFormat));
    log.bufferSize = static_cast<int32_t>(Int(r, setting::kLogBufferSize));
    log.maxFileSizeKb = static_cast<int32_t>(Int(r, setting::kMaxLogFileSize));
    log.databaseLog = Int(r, setting::kLogToDatabase) != 0;
    log.logConnection = Text(r, setting::kLogDatabaseConnection);
    log.noFileLog = Int(r, setting::kNoLogFiles) != 0;
    log.debuggerLog = Int(r, setting::kLogToDebugOutput) != 0;
    log.syslogLog = Int(r, setting::kLogToSyslog) != 0;
    log.syslogServer = Text(r, setting::kSyslogServer);
    log.hostName = Text(r, setting::kHostName);
  });
  ForgetSyslogAddress();

  GetDbLayerSettings().storageMode = static_cast<int>(Int(r, setting::kStorageMode));
  SetNoDatabaseLock(Int(r, setting::kNoDatabaseLock) != 0);
  SetLimiterLimit(0, static_cast<int32_t>(Int(r, setting::kAntivirusScanLimit)));
  SetLimiterLimit(1, spamMaxThreads ? spamMaxThreads() : 8);
  SetLimiterLimit(2, static_cast<int32_t>(Int(r, setting::kContentFilterLimit)));
  SetLimiterLimit(3, static_cast<int32_t>(Int(r, setting::kLimiter3Limit)));

  core::UpdateServiceSettings([&](core::ServiceSettings& s) { s.installFolder = values->installFolder; });
  core::GetSessionSettings().historyOff = Int(r, setting::kSessionHistoryOff) != 0;
  core::UpdateServiceBindingSettings([&](core::ServiceBindingSettings& binding) {
    binding.outgoingBindAddress = bindAddress;
    binding.serverIPList = Text(r, setting::kServerIpAddresses);
  });

  core::SetSocketConfiguration(ipv6DnsServers, ipv6Sockets);
}

bool LoadConfiguration(bool failIfMissing, bool skipDomainList) {
  return LoadConfiguration(failIfMissing, skipDomainList, ConfigLoadVariant{});
}

bool LoadConfiguration(bool failIfMissing, bool skipDomainList, const ConfigLoadVariant& variant) {
  auto& st = Config();
  bool ok;
  // settings.cfg and domains.cfg are read as one pair: another process's
  // save (which holds the lock exclusively) is seen whole or not at all.
  platform::FileLock filesLock;
  {
    const std::string folder = ConfigFolder();
    if (!folder.empty()) {
      filesLock.Lock(folder + "settings.cfg", platform::LockMode::Shared);
      platform::RemoveStaleTempFiles(folder);
    }
  }
  {
    std::unique_lock l(st.mu);
    if (st.installFolder.empty()) st.installFolder = st.configFolder + "..\\";
    std::string bytes;
    // a read error counts as a file that cannot be opened
    const bool opened = platform::TryReadWholeFile(st.configFolder + "settings.cfg", bytes).ok();
    if (opened) {
      size_t n = std::min(bytes.size(), st.values.record.size());
      core::ScrambleBuffer(bytes.data(), static_cast<int>(n), 0);
      bytes.resize(n);
    }
    ok = opened || !failIfMissing;
    EditValues(st, [&](ConfigValues& v) {
      platform::Record fresh = v.record;  // bytes past the file keep their values
      if (variant.fillInitial) variant.fillInitial(fresh);
      if (opened) fresh.SetBytes(0, bytes);
      st.savedBase = opened ? fresh.ToBytes() : std::string();
      if (variant.afterDefaults) {
        const platform::Record read = fresh;
        ApplyDefaultsTo(fresh, st);
        variant.afterDefaults(read, fresh, st);
      } else {
        ApplyDefaultsTo(fresh, st);
      }
      v.record = std::move(fresh);
      v.installFolder = st.installFolder;
      v.configFolder = st.configFolder;
      v.instanceSuffix = st.instanceSuffix;
    });
  }
  // Calls into other stores, outside the lock: they read the configuration.
  // bind.dat is read before the values are handed on (its bind address
  // overrides path.dat's), and both before the anti-spam settings are read
  // (limiter 1 takes the value of the previous load).
  LoadBindSettings();
  PublishConfiguration();
  RunHook(st.hooks.loadSpamSettings);
  core::LoadServerStrings(ConfigFolder());
  RunStoreHook(st.hooks.setSubdomainsFlag, "setSubdomainsFlag",
               platform::PathExists(ConfigFolder() + "subdomains.dat"));
  core::ConfigureDNSResolver(ConfigText(setting::kDnsServers),
                             static_cast<int32_t>(ConfigInt(setting::kDnsQueryTimeout)),
                             static_cast<int32_t>(ConfigInt(setting::kDnsRetries)),
                             ConfigFlag(setting::kDnsAnswerCache), st.dnsCacheLimit);
  RunStoreHook(st.hooks.dropPrimaryBindingAnswer, "dropPrimaryBindingAnswer");
  if (!skipDomainList) {
    if (core::Library().profile().affinityOnDomainListLoad)
      platform::SetProcessAffinity(!ConfigFlag(setting::kServiceFlag76));
    RunStoreHook(st.hooks.loadDomainList, "loadDomainList");
    RunStoreHook(st.hooks.initAccountCache, "initAccountCache");
    RunStoreHook(st.hooks.initDomainCache, "initDomainCache");
  }
  return ok;
}

void ApplyConfigDefaults() {
  auto& st = Config();
  std::unique_lock l(st.mu);
  EditValues(st, [&](ConfigValues& v) {
    platform::Record copy = v.record;
    ApplyDefaultsTo(copy, st);
    v.record = std::move(copy);
  });
  l.unlock();
  PublishConfiguration();
  RunStoreHook(st.hooks.dropPrimaryBindingAnswer, "dropPrimaryBindingAnswer");
}

ConfigFilesLock::ConfigFilesLock() {
  auto& st = Config();
  const std::string folder = ConfigFolder();
  if (folder.empty()) return;
  if (!lock_.Lock(folder + "settings.cfg", platform::LockMode::Exclusive) &&
      core::EnsureDirectory(folder))
    lock_.Lock(folder + "settings.cfg", platform::LockMode::Exclusive);
  RunStoreHook(st.hooks.refreshDomainList, "refreshDomainList");
}

std::string MergeChangedFields(const std::string& ours, const std::string& base,
                               const std::string& current) {
  std::vector<platform::FieldDef> fields;
  fields.reserve(kConfigFieldCount);
  for (size_t f = 0; f < kConfigFieldCount; ++f) fields.push_back(kConfigFields[f].field);
  std::string out = platform::MergeChangedFields(ours, base, current, fields);
  // The domain count goes with the list this process writes.
  for (size_t i = cfgoff::kDomainCount; i < cfgoff::kDomainCount + 4 && i < ours.size(); ++i)
    out[i] = ours[i];
  return out;
}

namespace {

// domains.cfg is written before settings.cfg, whose count field names its
// length: a save killed between the two leaves the count of the list
// before. A load counts the entries domains.cfg holds; a reader that
// trusts the count field reads, after a killed add, the list without the
// new domain.
bool WriteDomainListOf(ConfigState& st, const std::string& folder) {
  if (st.hooks.writeDomainList) return st.hooks.writeDomainList(folder + "domains.cfg");
  ReportEmptyStoreHook("writeDomainList");
  return true;
}

}  // namespace

bool WriteConfigurationFiles(bool keepBytesPastRecord) {
  (void)keepBytesPastRecord;  // a longer record's tail is always kept (KeepStoredTail)
  ConfigFilesLock filesLock;
  auto& st = Config();
  std::string data, folder;
  {
    ConfigReader reader;
    data = reader.values().record.ToBytes();
    folder = reader.values().configFolder;
  }
  const bool domains = WriteDomainListOf(st, folder);
  const std::string ours = data;
  {
    // Only what this process changed goes over the file as it is now.
    std::string base;
    {
      std::shared_lock l(st.mu);
      base = st.savedBase;
    }
    std::string current;
    if (!base.empty() && platform::TryReadWholeFile(folder + "settings.cfg", current).ok()) {
      current.resize(std::min(current.size(), data.size()));
      core::ScrambleBuffer(current.data(), static_cast<int>(current.size()), 0);
      data = MergeChangedFields(data, base, current);
    }
  }
  core::ScrambleBuffer(data.data(), static_cast<int>(data.size()), 0);
  // A longer build's record (api's fields past this profile's length) keeps
  // its bytes past ours: they are copied from the file as stored.
  KeepStoredTail(folder + "settings.cfg", data, core::kConfigRecordSize);
  // On failure the old settings.cfg is left as it was.
  bool wrote = platform::TryWriteFileAtomic(folder + "settings.cfg", data).ok();
  if (!wrote && core::EnsureDirectory(folder))
    wrote = platform::TryWriteFileAtomic(folder + "settings.cfg", data).ok();
  if (wrote) {
    // What this process holds now counts as saved: a later save writes
    // only changes made after this one.
    std::unique_lock l(st.mu);
    st.savedBase = ours;
  }
  return wrote && domains;
}

void LoadPathOverrides(const std::string& installFolder) {
  auto& st = Config();
  platform::MoveFile(installFolder + "path.cfg", installFolder + "path.dat", false);
  std::string text;
  if (!platform::ReadWholeFile(installFolder + "path.dat", text)) return;
  // Every line counts, blank ones too; lines past line 10 are ignored.
  const std::vector<std::string_view> lines = core::SplitLines(text);
  std::string networkLine;
  {
    std::unique_lock l(st.mu);
    for (size_t i = 0; i < lines.size() && i < 11; ++i) {
      std::string v = core::Trim(core::StripComments(lines[i]));
      if (v.empty()) continue;
      switch (i) {
        case 0: st.configFolder = WithBackslash(v); break;
        case 1: st.pathLine1 = WithBackslash(v); break;
        case 3: st.instanceSuffix = v; break;
        case 4: networkLine = v; break;
        case 5: st.spamFolder = WithBackslash(v); break;
        case 6: st.calendarFolder = WithBackslash(v); break;
        case 7: st.forwardOverride = WithBackslash(v); break;
        case 8: st.retryOverride = WithBackslash(v); break;
        case 9: {
          std::string ips = core::ExtractField(v, 0, '|');
          if (!ips.empty()) st.ipListOverride = ips;
          st.bindAddress = core::ExtractField(v, 1, '|');
          break;
        }
        case 10: st.hostOverride = v; break;
        default: break;
      }
    }
    SyncFolders(st);
  }
  if (!networkLine.empty()) ConnectNetworkDrives(networkLine);
}

void ConnectNetworkDrives(const std::string& line) {
  core::TStringArray items;
  core::SplitToArray(line, '|', items, true);
  for (const auto& item : items) {
    std::string share = core::ExtractField(item, 0, ';');
    std::string user = core::ExtractField(item, 1, ';');
    std::string password = core::ExtractField(item, 2, ';');
    core::ConnectNetworkShare(share, user, password);
  }
}

void LoadBindSettings() {
  auto& st = Config();
  std::string folder = ConfigFolder();
  std::string text;
  if (platform::ReadWholeFile(folder + "bind.dat", text)) {
    core::TStringArray lines;
    core::SplitToArray(text, '\n', lines, true);
    for (auto line : lines) {
      line = core::Trim(core::StripComments(line));
      if (line.empty()) continue;
      line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
      if (line.find('=') == std::string::npos) continue;
      std::string value = core::ExtractField(line, 1, '=', false, true);
      std::string key = platform::AsciiLowerCase(line.substr(0, line.find('=') + 1));
      std::unique_lock l(st.mu);
      if (key == "outgoing_bind=") st.bindAddress = core::Trim(core::ExtractField(value, 0, ';'));
      else if (key == "ipv6_bind=") st.ipv6Bind = value;
    }
  }
  if (ConfigInt(setting::kDomainArchiving) != 0) {
    std::string list = core::LoadFileToString(folder + "archivedomains.dat", false);
    core::TStringArray items;
    core::SplitToArray(list, '\n', items, true);
    std::unique_lock l(st.mu);
    st.archiveDomains = std::move(items);
  }
}

void BroadcastReloadCommand() {
  for (uint8_t service : {0, 1, 3, 4, 2}) core::PostServiceCommand(service, 1280, 257, 0);
}

void NotifyServicesByWindow(bool includeControl) {
  for (uint8_t service : {0, 1, 3, 4}) core::SendServiceWindowMessage(service, 1280, 0, 0);
  if (includeControl) core::SendServiceWindowMessage(2, 1280, 0, 0);
}

bool HandleAntivirusUpdateMessage(const std::string& messageFile) {
  auto& st = Config();
  {
    std::unique_lock l(st.mu);
    if (messageFile == st.lastAntivirusMessage) return false;
    st.lastAntivirusMessage = messageFile;
  }
  std::string subject = core::GetHeaderValue(messageFile, "Subject: ");
  static const std::string kMark = "antivirus active update";
  if (platform::AsciiLowerCase(subject.substr(0, kMark.size())) != kMark) return false;
  bool posted = core::PostServiceCommand(2, 1280, 3, 0) != 0;
  WriteLog(platform::CurrentThreadId(), 0, "SYSTEM",
           std::string("Active Update ") + (posted ? "activated" : "could not be activated"), 1);
  return posted;
}

bool TestDNSServer(const std::string& servers) {
  core::TDnsQuery q;
  q.Timeout = static_cast<int32_t>(ConfigInt(setting::kDnsQueryTimeout));
  q.Server = core::Trim(core::ExtractField(servers, 0, ';'));
  return q.QueryMX(kDnsTestHost) && q.ResponseCode == 0 && q.AnswerCount > 0;
}

std::string GetServerBannerForIP(const std::string& ip) {
  auto& st = Config();
  std::shared_lock l(st.mu);
  if (!ip.empty()) {
    for (const auto& [entryIp, banner] : st.banners)
      if (entryIp == ip) return banner.size() > 127 ? banner.substr(0, 127) : banner;
  }
  return kServerBanner;
}

}  // namespace store
