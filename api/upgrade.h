// Upgrade tasks: after the server software was updated from an earlier
// version, the running services are asked to carry out the conversion steps
// of every release skipped, in release order; one release also needs the
// configuration rewritten here.
#pragma once
#include <cstdint>
#include <string>

namespace api {

// A command posted to a service for one step.
struct UpgradeCommand {
  uint8_t service;  // 0 SMTP, 4 groupware
  int32_t msg, wParam, lParam;
};

// One release's step: it runs when the previous version is below
// `threshold`. `rewrite`: the configuration rewrite instead of commands.
struct UpgradeStep {
  const char* threshold;
  UpgradeCommand commands[2];
  uint8_t commandCount;
  bool rewrite;
};
// The steps in release order.
const UpgradeStep* UpgradeSteps(size_t& count);

// Sends the reload broadcast (every call), then the commands of every step
// whose threshold previousVersion (at most 255 characters; a "-build" part
// ignored) is below, in order; the rewrite step reloads the configuration
// from the configuration folder in force, empties the server IP addresses setting unless the
// record's byte 1474 is set, and writes settings.cfg and domains.cfg.
// False only when that rewrite was due and did not work: a configuration
// that cannot be reloaded (not initialised, settings.cfg missing or
// unreadable) is not written at all.
bool RunUpgradeTasks(const std::string& previousVersion);

}  // namespace api
