// Module state of the flat API frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include "core/state.h"

namespace api {

struct AntivirusInfo {
  std::string date;     // at most 31 characters
  std::string version;  // at most 63 characters
  int32_t number = 0;
};

// The migration statistics the POP3 service reports.
struct MigrationStatus {
  uint32_t counters[5] = {0, 0, 0, 0, 0};  // offsets 0, 4, 8, 12, 16
  double started = 0;                       // offset 24
  double finished = 0;                      // offset 32
};

// Calls into subsystems built elsewhere (anti-spam, anti-virus, migration,
// accounts, delivery). An empty hook behaves as "nothing there".
struct ApiHooks {
  std::function<void(std::string& info, std::string& date)> bayesDatabaseInfo;
  std::function<bool(AntivirusInfo&)> antivirusInfo;
  std::function<void(MigrationStatus&)> migrationStatus;
  // Marks the messages of a folder as spam or genuine and copies them into
  // the Bayesian index folders (anti-spam).
  std::function<void(const std::string& folder, bool asSpam)> indexFolderMessages;
  // Mailbox layout conversion (mailbox path, from IMAP, with subfolders)
  // -> any converted.
  std::function<bool(const std::string&, bool, bool)> convertMailbox;
  // The registry value InstallDir (Init without a folder).
  std::function<std::string()> registryInstallDir;
};

struct ApiState {
  std::atomic<bool> initialised{false};
  // Held shared by every call that may reach the database layer, and
  // exclusively by the calls that unload it (DbUseGuard, DbUnloadGuard).
  std::shared_mutex dbUse;
  std::atomic<int64_t> settingsStamp{-1};
  std::atomic<bool> changed{false};
  ApiHooks hooks;
};

inline ApiState& State() { return core::ModuleState<ApiState>(); }

}  // namespace api
