#include "api/frame.h"

#include <cstring>

#include "api/accounts.h"
#include "api/buffers.h"
#include "api/state.h"
#include "core/accountrecord.h"
#include "core/folders.h"
#include "core/servicecmd.h"
#include "core/strings.h"
#include "delivery/mailinglist.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/clientthread.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/folders.h"

namespace api {

namespace {
// Account setting 63: the account's folders may be indexed.
constexpr size_t kSpamIndexFlag = 764;
}  // namespace

namespace {
// Shared guards this thread holds (of this library).
thread_local int t_dbUseDepth = 0;
}  // namespace

DbUseGuard::DbUseGuard() {
  if (t_dbUseDepth++ == 0) State().dbUse.lock_shared();
}
DbUseGuard::~DbUseGuard() {
  if (--t_dbUseDepth == 0) State().dbUse.unlock_shared();
}
DbUnloadGuard::DbUnloadGuard() {
  if (t_dbUseDepth > 0) return;
  State().dbUse.lock();
  held_ = true;
  t_dbUseDepth++;  // calls made while unloading take no shared guard
}
DbUnloadGuard::~DbUnloadGuard() {
  if (!held_) return;
  t_dbUseDepth--;
  State().dbUse.unlock();
}

// The settings stamp sees every write: the last-write time in nanoseconds
// (0 when the file is missing).
int64_t GetSettingsFileTime() {
  return platform::FileModTimeNs(store::ConfigFolder() + "settings.cfg");
}

int32_t InitImpl(const char* path) {
  auto& st = State();
  if (st.initialised && GetSettingsFileTime() == st.settingsStamp) return kOk;
  if (!path) return InitFromRegistry();
  std::string install = core::AdjustTrailingBackslash(path, true, true);
  if (install.size() > 255) install.resize(255);
  std::string config = install + "config\\";
  if (config.size() > 255) config.resize(255);
  // A folder that holds no configuration changes nothing: while another
  // object's Init tries the program's folder first, the loaded library keeps
  // working (and saving) on its own installation.
  if (!platform::PathExists(config + "settings.cfg") && !platform::PathExists(install + "path.dat") &&
      !platform::PathExists(install + "path.cfg"))
    return kNotLoadable;
  const bool wasInitialised = st.initialised;
  const std::string oldInstall = store::InstallFolder(), oldConfig = store::ConfigFolder();
  store::SetFolders(install, config);
  store::LoadPathOverrides(install);
  if (!store::LoadConfiguration(true, false)) {
    if (wasInitialised) {  // back to the installation that is loaded
      store::SetFolders(oldInstall, oldConfig);
      store::LoadPathOverrides(oldInstall);
    }
    return kNotLoadable;
  }
  st.settingsStamp = GetSettingsFileTime();
  st.initialised = true;
  return kOk;
}

// A failed load leaves the library uninitialised, so that a later Done
// cannot write the defaults over an existing settings.cfg.
int32_t InitFromRegistry() {
  try {
    auto& hooks = State().hooks;
    std::string value = hooks.registryInstallDir ? hooks.registryInstallDir() : std::string();
    std::string folder = core::AdjustTrailingBackslash(value, true, false);
    if (folder.empty()) return kNotLoadable;
    return InitImpl(folder.c_str());
  } catch (...) {  // the registry hook is another layer's code
    return kNotLoadable;
  }
}

bool InitFromHostFolder() {
  std::string host = platform::ExecutableFolder();
  if (!host.empty() && InitImpl(host.c_str()) == kOk) return true;
  return InitImpl(nullptr) == kOk;
}

void DoneImpl() {
  // Client threads still running (a login check) end first.
  store::StopClientThreads();
  // Mailing-list deliveries finish the batch they are sending, then stop.
  delivery::StopListFanOuts();
  auto& st = State();
  if (st.changed) SaveConfigImpl();
  store::UnloadDatabaseLibrary();  // nothing when it is not bound
}

// Before a load there is no installation: the folders are empty, and the
// files would land in the working folder, over whatever is there.
int32_t SaveConfigImpl(bool* written) {
  if (written) *written = false;
  if (!State().initialised) return kNotInitialised;
  State().changed = false;
  const bool ok = store::WriteConfigurationFiles();
  if (written) *written = ok;
  if (!ok) {
    State().changed = true;
    return kFailed;
  }
  return UpdateConfigurationImpl();
}

int32_t UpdateConfigurationImpl() {
  int32_t r = 0;
  for (uint8_t service : {0, 1, 4, 3, 2}) r = core::PostServiceCommand(service, 1280, 0, 0);
  return r;
}

int32_t ReloadServicesImpl() { return core::PostServiceCommand(2, 1299, 0, 0); }

int32_t SpamIndexNowImpl(const char* email) {
  return SpamIndexNowImpl(email, [](const std::string& genuine, const std::string& spam) {
    const auto& index = State().hooks.indexFolderMessages;
    if (!index) return true;
    try {
      index(genuine, false);
      index(spam, true);
    } catch (...) {
      // A failure while indexing does not fail the call.
    }
    return true;
  });
}

int32_t SpamIndexNowImpl(const char* email, const FolderLearning& learn) {
  auto& st = State();
  if (!st.initialised) return kNotInitialised;
  bool learned = true;
  if (email) {
    std::string alias, domain;
    store::SplitAddress(email, alias, domain);
    int32_t index = GetUserIndexImpl(domain.c_str(), alias.c_str());
    if (index < 0) return kFailed;
    platform::Record account(core::kUserRecordSize);
    if (LoadUserImpl(domain.c_str(), index, account.data(), static_cast<int32_t>(account.size())) < 0)
      return kFailed;
    if (account.U8(kSpamIndexFlag) == 0) return kFailed;
    std::string path = account.Text(store::useroff::kMailboxPath, 127);
    std::string genuine = account.U8(store::useroff::kMailboxType) != 0
                              ? store::GetMailboxFolder(path, true, "")
                              : store::GetMailboxFolder(path);
    std::string spam = store::GetMailboxFolder(path) + "~spam\\";
    learned = learn(genuine, spam);
  }
  core::SendServicePipeMessage(0, 1440, 0, 0, false);
  return learned ? kOk : kFailed;
}

bool MailboxConvertMessagesImpl(const char* mailboxPath, int32_t fromIMAP, bool recursive) {
  std::string path = mailboxPath ? mailboxPath : "";
  if (path.size() > 255) path.resize(255);
  auto& hooks = State().hooks;
  return hooks.convertMailbox ? hooks.convertMailbox(path, fromIMAP != 0, recursive) : false;
}

int32_t SetBufferDateImpl(void* buffer, int32_t size, int32_t y, int32_t m, int32_t d) {
  if (size < 8) return kTooSmall;
  platform::DateTime v = 0;
  if (!platform::TryEncodeDate(y & 0xFFFF, m & 0xFFFF, d & 0xFFFF, v)) v = 0;
  DoubleToBuffer(v, buffer, size);
  return kOk;
}

int32_t SetBufferTimeImpl(void* buffer, int32_t size, int32_t h, int32_t mi, int32_t s,
                          int32_t ms) {
  if (size < 8) return kTooSmall;
  platform::DateTime v = 0;
  if (!platform::TryEncodeTime(h & 0xFFFF, mi & 0xFFFF, s & 0xFFFF, ms & 0xFFFF, v)) v = 0;
  DoubleToBuffer(v, buffer, size);
  return kOk;
}

namespace {
bool ReadBufferDouble(const void* buffer, double& v) {
  std::memcpy(&v, buffer, 8);
  // Values outside the calendar's range cannot be decoded.
  return v == v && v > -693594.0 && v < 2958466.0;
}
}  // namespace

int32_t GetBufferDateImpl(const void* buffer, int32_t size, int32_t* y, int32_t* m, int32_t* d) {
  if (y) *y = 0;
  if (m) *m = 0;
  if (d) *d = 0;
  if (size < 8) return kTooSmall;
  double v;
  if (!ReadBufferDouble(buffer, v)) return kOk;
  int yy, mm, dd;
  platform::DecodeDate(v, yy, mm, dd);
  if (y) *y = yy;
  if (m) *m = mm;
  if (d) *d = dd;
  return kOk;
}

int32_t GetBufferTimeImpl(const void* buffer, int32_t size, int32_t* h, int32_t* mi, int32_t* s,
                          int32_t* ms) {
  if (h) *h = 0;
  if (mi) *mi = 0;
  if (s) *s = 0;
  if (ms) *ms = 0;
  if (size < 8) return kTooSmall;
  double v;
  if (!ReadBufferDouble(buffer, v)) return kOk;
  int hh, mm, ss, mss;
  platform::DecodeTime(v, hh, mm, ss, mss);
  if (h) *h = hh;
  if (mi) *mi = mm;
  if (s) *s = ss;
  if (ms) *ms = mss;
  return kOk;
}

}  // namespace api
