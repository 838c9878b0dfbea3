/*
 * Carries out the follow-up work due after a change of version. RunUpgradeTasks first broadcasts a
 * reload, then walks kSteps in table order and, for each threshold the previous version has not
 * reached, posts the step's service commands and, where marked, rewrites the configuration files.
 * A failed rewrite makes the result false but does not stop later steps.
 */
#include "api/upgrade.h"

#include "api/state.h"
#include "core/servicecmd.h"
#include "core/version.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace api {
namespace {

constexpr int32_t kCommand = 1280;
constexpr uint8_t kSMTP = 0;
constexpr uint8_t kGroupware = 4;
constexpr size_t kKeepSetting39Offset = 1474;  // a byte without a setting number
constexpr size_t kVersionMax = 255;

// A row holds the threshold, its commands as service, message, wParam and lParam, the command
// count and the rewrite flag. The posting loop relies on the count, so change it together with the
// list.
const UpgradeStep kSteps[] = {
    {"7.1.3", {{kGroupware, kCommand, 3841, 0}, {kSMTP, kCommand, 2, 0}}, 2, false},
    {"7.4.6", {{kSMTP, kCommand, 3, 1}, {kSMTP, kCommand, 4, 2}}, 2, false},
    {"7.4.7", {{kSMTP, kCommand, 4, 3}, {kSMTP, kCommand, 4, 4}}, 2, false},
    {"7.6.1", {{kGroupware, kCommand, 3845, 5}}, 1, false},
    {"7.6.3", {{kGroupware, kCommand, 3845, 6}}, 1, false},
    {"7.7.2", {{kGroupware, kCommand, 3845, 8}}, 1, false},
    {"8.2.10", {{kSMTP, kCommand, 2, 9}}, 1, false},
    {"8.2.13", {{kSMTP, kCommand, 2, 10}}, 1, false},
    {"8.3.11", {{kSMTP, kCommand, 4, 11}}, 1, false},
    {"8.3.12", {{kGroupware, kCommand, 3845, 12}}, 1, false},
    {"8.3.13", {{kGroupware, kCommand, 3845, 13}}, 1, false},
    {"8.3.14", {{kGroupware, kCommand, 3845, 14}}, 1, false},
    {"8.3.15", {{kSMTP, kCommand, 4, 15}}, 1, false},
    {"8.3.16", {}, 0, true},
    {"8.3.17", {{kSMTP, kCommand, 4, 16}}, 1, false},
    {"8.3.18", {{kGroupware, kCommand, 3845, 17}}, 1, false},
};

// The configuration rewrite: nothing is written unless the reload worked.
bool RewriteConfiguration() {
  if (!State().initialised || store::ConfigFolder().empty()) return false;
  if (!store::LoadConfiguration(/*failIfMissing=*/true, /*skipDomainList=*/false)) {
    store::WriteLog(platform::CurrentThreadId(), 11, "SYSTEM", "Upgrade: the configuration could not be reloaded; nothing written", 1);
    return false;
  }
  store::UnloadDatabaseLibrary();
  // This changes the setting in memory only; the write below puts it on disk, so it has to come
  // after the reload and before the write.
  if (store::ConfigByteAt(kKeepSetting39Offset) == 0) store::SetConfigText(store::setting::kServerIpAddresses, "");
  return store::WriteConfigurationFiles();
}

}  // namespace

const UpgradeStep* UpgradeSteps(size_t& count) {
  count = sizeof kSteps / sizeof kSteps[0];
  return kSteps;
}

bool RunUpgradeTasks(const std::string& previousVersion) {
  const std::string version = previousVersion.substr(0, kVersionMax);
  store::BroadcastReloadCommand();
  bool ok = true;
  for (const UpgradeStep& step : kSteps) {
    // Coming from 8.3.15, the rows up to and including 8.3.15 are skipped; the rewrite of 8.3.16
    // and the commands of 8.3.17 and 8.3.18 still run.
    if (core::IsVersionAtLeast(version, step.threshold)) continue;
    for (uint8_t i = 0; i < step.commandCount; i++) {
      const UpgradeCommand& c = step.commands[i];
      core::PostServiceCommand(c.service, c.msg, c.wParam, c.lParam);
    }
    if (step.rewrite && !RewriteConfiguration()) ok = false;
  }
  return ok;
}

}  // namespace api
