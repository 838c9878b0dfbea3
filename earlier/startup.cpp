/*
 * Brings an installation into use and reloads it when settings.cfg changes. Init derives the
 * folders from a path, lays path.cfg over them, checks that settings.cfg can be read, and only
 * then publishes the result to the shared configuration state and loads it; if that load fails, an
 * installation loaded before is put back. A successful Init records the folder and file time that
 * ReloadIfSettingsChanged works from. Init takes initMu, which is not recursive, so its callers
 * must not hold it.
 */
#include "earlier/startup.h"

#include <vector>

#include "api/buffers.h"
#include "api/frame.h"
#include "api/state.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/strings.h"
#include "earlier/config.h"
#include "earlier/services.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "store/config.h"
#include "store/dblayer.h"

namespace earlier {

namespace {

constexpr size_t kMaxFolder = 255;

std::string WithBackslash(const std::string& s) { return core::AdjustTrailingBackslash(s, true, false); }

// The folder texts and path.cfg values of one installation, as the
// configuration state holds them.
struct Installation {
  std::string installFolder, configFolder;
  std::string pathLine1, instanceSuffix, spamFolder, calendarFolder;
  std::string forwardOverride, retryOverride, ipListOverride, bindAddress, hostOverride;
};

Installation Current() {
  store::ConfigState& st = store::Config();
  std::shared_lock l(st.mu);
  // Filled by position: the order has to match the members of Installation, and since all are
  // strings a swap would still compile.
  return {st.installFolder,  st.configFolder,    st.pathLine1,     st.instanceSuffix,
          st.spamFolder,     st.calendarFolder,  st.forwardOverride, st.retryOverride,
          st.ipListOverride, st.bindAddress,     st.hostOverride};
}

void Install(const Installation& in) {
  store::ConfigState& st = store::Config();
  {
    std::unique_lock l(st.mu);
    st.pathLine1 = in.pathLine1;
    st.spamFolder = in.spamFolder;
    st.calendarFolder = in.calendarFolder;
    st.forwardOverride = in.forwardOverride;
    st.retryOverride = in.retryOverride;
    st.ipListOverride = in.ipListOverride;
    st.bindAddress = in.bindAddress;
    st.hostOverride = in.hostOverride;
  }
  store::SetFolders(in.installFolder, in.configFolder);
  store::SetInstanceSuffix(in.instanceSuffix);
}

// The values of path.cfg over `in` (an empty line changes nothing).
void ApplyOverrides(const PathOverrides& p, Installation& in) {
  const auto& l = p.lines;
  if (!l[0].empty()) in.configFolder = WithBackslash(l[0]);
  if (!l[1].empty()) in.pathLine1 = WithBackslash(l[1]);
  if (!l[3].empty()) in.instanceSuffix = l[3];
  if (!l[5].empty()) in.spamFolder = WithBackslash(l[5]);
  if (!l[6].empty()) in.calendarFolder = WithBackslash(l[6]);
  if (!l[7].empty()) in.forwardOverride = WithBackslash(l[7]);
  if (!l[8].empty()) in.retryOverride = WithBackslash(l[8]);
  if (!l[9].empty()) {
    const std::string ips = core::ExtractField(l[9], 0, '|');
    if (!ips.empty()) in.ipListOverride = ips;
    in.bindAddress = core::ExtractField(l[9], 1, '|');
  }
  if (!l[10].empty()) in.hostOverride = l[10];
}

std::string RegistryInstallDir() {
  return platform::RegistryReadString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                      "InstallDir");
}

}  // namespace

EarlierStartState& StartState() { return core::ModuleState<EarlierStartState>(); }

PathOverrides ReadPathOverrides(const std::string& installFolder) {
  PathOverrides p;
  std::string text;
  if (!platform::ReadWholeFile(installFolder + "path.cfg", text)) return p;
  p.read = true;
  const std::vector<std::string_view> lines = core::SplitLines(text);
  // Entry i holds line i counted from zero; lines past the eleventh are ignored, and entries the
  // file is too short for stay empty.
  for (size_t i = 0; i < lines.size() && i < p.lines.size(); ++i) p.lines[i] = core::Trim(lines[i]);
  return p;
}

int32_t Init(const char* path) {
  if (!path) return InitFromRegistry();
  EarlierStartState& es = StartState();
  std::lock_guard<std::mutex> initLock(es.initMu);
  api::ApiState& api = api::State();

  Installation next;
  next.installFolder = core::AdjustTrailingBackslash(path, true, true);
  if (next.installFolder.size() > kMaxFolder) next.installFolder.resize(kMaxFolder);
  next.configFolder = next.installFolder + "config\\";
  if (next.configFolder.size() > kMaxFolder) next.configFolder.resize(kMaxFolder);
  // Taken before Install overwrites the state, both to carry values over and to roll back.
  const Installation previous = Current();
  // The same installation keeps the values of path.cfg lines left empty;
  // another one starts from none.
  if (api.initialised && previous.installFolder == next.installFolder) {
    Installation kept = previous;
    kept.installFolder = next.installFolder;
    kept.configFolder = next.configFolder;
    next = kept;
  }
  const PathOverrides overrides = ReadPathOverrides(next.installFolder);
  ApplyOverrides(overrides, next);

  // A folder whose settings.cfg cannot be read changes nothing.
  std::string probe;
  if (!platform::TryReadWholeFile(next.configFolder + "settings.cfg", probe).ok())
    return api::kNotLoadable;

  // LoadEarlierConfiguration is given no folder, so the state has to describe the new installation
  // first.
  Install(next);
  if (!overrides.lines[4].empty()) store::ConnectNetworkDrives(overrides.lines[4]);
  if (!LoadEarlierConfiguration(true, false)) {
    // settings.cfg went away meanwhile: back to the installation loaded.
    if (api.initialised) {
      Install(previous);
      LoadEarlierConfiguration(false, false);
    }
    return api::kNotLoadable;
  }
  // A failed Init returns before this point and leaves the old stamp and folder in place.
  api.settingsStamp = api::GetSettingsFileTime();
  es.initFolder = next.installFolder;
  api.initialised = true;
  return api::kOk;
}

int32_t InitFromRegistry() {
  // The try also covers Init, so an exception from the registry read or from the load becomes
  // kNotLoadable.
  try {
    const std::string folder = core::AdjustTrailingBackslash(RegistryInstallDir(), true, false);
    if (folder.empty()) return api::kNotLoadable;
    return Init(folder.c_str());
  } catch (...) {  // the registry stand-in reads a file another program writes
    return api::kNotLoadable;
  }
}

void StartLibrary(const std::string& hostFolder) {
  EarlierStartState& es = StartState();
  es.loading = true;
  try {
    if (!hostFolder.empty()) Init(hostFolder.c_str());
    // The initialised flag, not the return value of Init, decides whether the registry is tried.
    if (!api::State().initialised) InitFromRegistry();
  } catch (...) {  // a failed start leaves the library as it was
  }
  es.loading = false;
}

bool ReloadIfSettingsChanged() {
  api::ApiState& api = api::State();
  if (api::GetSettingsFileTime() == api.settingsStamp) return false;
  std::string folder;
  {
    EarlierStartState& es = StartState();
    // Held only for the copy: Init locks the same mutex and would deadlock if it were still held
    // below.
    std::lock_guard<std::mutex> l(es.initMu);
    folder = es.initFolder;
  }
  if (folder.empty()) InitFromRegistry();
  else Init(folder.c_str());
  return true;
}

// Before a load there is no installation: the files would land in the
// working folder, over whatever is there.
int32_t SaveConfig() {
  api::ApiState& api = api::State();
  if (!api.initialised) return api::kNotInitialised;
  // Cleared before writing, so a change flagged while the files are being written is not lost. A
  // failed write sets it again, and Done then retries the save.
  api.changed = false;
  if (!WriteEarlierConfigurationFiles()) {
    api.changed = true;
    return api::kFailed;
  }
  return UpdateConfiguration();
}

void Done() {
  // Pending changes are written before the database library is unloaded; a failed save does not
  // stop the unload.
  if (api::State().changed) SaveConfig();
  store::UnloadDatabaseLibrary();
}

}  // namespace earlier
