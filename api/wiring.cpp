#include "api/wiring.h"

#include <mutex>

#include "api/state.h"
#include "antispam/bayesinfo.h"
#include "antispam/spamsettings.h"
#include "platform/registry.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"

namespace api {

namespace {
struct WiredFlag {
  std::once_flag once;
};
}  // namespace

void Wire() {
  auto& config = store::Config().hooks;
  config.loadSpamSettings = [] { antispam::LoadOrSaveSpamSettings("", 0); };
  config.spamMaxThreads = [] { return static_cast<int>(antispam::SpamMaxThreads()); };

  auto& hooks = State().hooks;
  hooks.bayesDatabaseInfo = [](std::string& info, std::string& date) {
    antispam::GetBayesDatabaseInfo(info, date);
  };
  hooks.registryInstallDir = [] {
    return platform::RegistryReadString(
        "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir");
  };
  // The domain store's part of the configuration load and save.
  auto& cfg = store::Config().hooks;
  cfg.loadDomainList = [] { store::LoadDomainList(); };
  cfg.initDomainCache = [] { store::InitDomainCache(); };
  cfg.initAccountCache = [] { store::InitAccountCache(); };
  cfg.writeDomainList = [](const std::string& path) { return store::WriteDomainListFile(path); };
  cfg.dropPrimaryBindingAnswer = [] { store::DropPrimaryBindingAnswer(); };
  cfg.setSubdomainsFlag = [](bool exists) { store::SetSubdomainsFlag(exists); };
  auto& folders = store::GetFolderSettings();
  folders.primaryDomainName = [] { return store::GetDomainNameByIndex(0); };
  folders.isLocalDomain = [](const std::string& name) { return store::IsLocalDomain(name); };
}

void EnsureWired() {
  std::call_once(core::ModuleState<WiredFlag>().once, Wire);
}

}  // namespace api
