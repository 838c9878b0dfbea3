#include "api/wiring.h"

#include <mutex>

#include "api/state.h"
#include "antispam/spamsettings.h"
#include "platform/registry.h"
#include "store/config.h"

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
  hooks.registryInstallDir = [] {
    return platform::RegistryReadString(
        "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir");
  };
}

void EnsureWired() {
  std::call_once(core::ModuleState<WiredFlag>().once, Wire);
}

}  // namespace api
