#include "api/backup.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <vector>

#include "antispam/spamsettings.h"
#include "api/buffers.h"
#include "api/state.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/strings.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/calendar.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/logwriter.h"
#include "store/packages.h"
#include "store/setting_numbers.h"

namespace api {
namespace {


struct BackupPart {
  std::string source;  // folder, ending in "\"
  std::string prefix;
  bool recursive = true;
  std::string exclude;
  int64_t maxSize = 0;
  int32_t maxAgeDays = 0;
};

std::string WithBackslash(std::string_view s) { return core::AdjustTrailingBackslash(s, true, false); }

std::vector<BackupPart> BackupParts() {
  const std::string install = store::InstallFolder();
  std::vector<BackupPart> parts;
  parts.push_back({store::ConfigFolder(), "", true, "", 0, 0});
  parts.push_back({install + "webmail\\config\\", "..\\webmail\\config\\", true, "", 0, 0});
  std::string spam = antispam::SpamFolder();
  if (spam.empty()) spam = install + "spam\\";
  spam = WithBackslash(spam);
  parts.push_back({spam, "..\\spam\\", false, "", 0, 0});
  parts.push_back({spam + "rules\\", "..\\spam\\rules\\", true, "", 0, 0});
  if (store::ConfigFlag(store::setting::kBackupLogsFolder))
    parts.push_back({WithBackslash(store::GetLogSettings()->logsFolder), "..\\logs\\", true, "", 0, 0});
  store::InitCalendarPath();
  parts.push_back({WithBackslash(store::GetCalendarSettings().calendarFolder), "..\\calendar\\", true,
                   "", 0, 0});
  if (store::ConfigFlag(store::setting::kBackupMailFolder)) {
    std::string exclude = "*.tm$;index.dat";
    if (!store::ConfigFlag(store::setting::kBackupMessageFiles)) exclude += ";*.tmp;*.imap";
    // 64-bit: a limit of 2,048 MB and more must not wrap to nothing.
    const int64_t maxSize = store::ConfigInt(store::setting::kBackupLargestFile) * int64_t{1048576};
    parts.push_back({WithBackslash(store::GetFolderSettings()->mailFolder), "..\\mail\\", true, exclude,
                     maxSize, static_cast<int32_t>(store::ConfigInt(store::setting::kBackupOldestFile))});
  }
  core::TStringArray further;
  core::SplitToArray(store::ConfigText(store::setting::kBackupMoreFolders), ';', further, true);
  for (const auto& f : further) {
    const std::string source = core::IsAbsolutePath(f) ? WithBackslash(f) : WithBackslash(install + f);
    parts.push_back({source, "..\\" + WithBackslash(f), true, "", 0, 0});
  }
  return parts;
}

// The name a package is built under before it is renamed into place: a
// save temporary beside it (".<name>.~XXXXXX", never packed), so that a
// backup stopped halfway leaves the package made before under that name as
// it was.
std::string PackageTemporary(const std::string& package) {
  const size_t cut = package.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? "" : package.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? package : package.substr(cut + 1);
  static std::atomic<unsigned> counter{0};
  for (;;) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x",
                  (static_cast<unsigned>(::getpid()) * 7919u + counter.fetch_add(1)) & 0xFFFFFFu);
    const std::string candidate = folder + "." + name + ".~" + suffix;
    if (!platform::PathExists(candidate)) return candidate;
  }
}

// Builds the package with `build` (given the file to write) and renames it
// into place once whole; a failed build leaves nothing behind.
template <class F>
bool BuildWhole(const std::string& package, F&& build) {
  const std::string temporary = PackageTemporary(package);
  // A name at the length limit has no room for the temporary's.
  if (temporary.size() > store::kPackageMaxName) return build(package);
  if (build(temporary) && platform::MoveFile(temporary, package, true)) return true;
  platform::DeleteFile(temporary);
  return false;
}

}  // namespace

bool BackupConfigPackage(std::string_view packageFile, std::string_view folder, bool deleteSource) {
  const std::string package = core::ExpandDateMacros(packageFile);
  if (package.empty() || package.size() > store::kPackageMaxName) return false;
  if (!folder.empty())
    return BuildWhole(package, [&](const std::string& file) {
      return store::BuildPackage(file, folder, false, "", true, "", true, 0, 0, deleteSource);
    });
  // settings.cfg and domains.cfg are packed from one save: their lock is
  // held shared while the package is built (saves wait, loads go on).
  platform::FileLock configFiles;
  if (!store::ConfigFolder().empty())
    configFiles.Lock(store::ConfigFolder() + "settings.cfg", platform::LockMode::Shared);
  return BuildWhole(package, [&](const std::string& file) {
    bool created = false;
    for (const auto& part : BackupParts()) {
      if (part.source.empty() || !platform::IsDirectory(part.source)) continue;
      if (!store::BuildPackage(file, part.source, created, part.prefix, true, part.exclude,
                               part.recursive, part.maxSize, part.maxAgeDays, deleteSource))
        return false;
      created = true;
    }
    return created;
  });
}

bool RestoreConfigPackage(std::string_view packageFile, std::string_view target) {
  if (packageFile.empty() || packageFile.size() > store::kPackageMaxName) return false;
  if (!target.empty()) return store::ExtractPackage(packageFile, target, true, "", 0, "");
  // No domain add, rename, delete or configuration save of another process
  // runs meanwhile; each store file is replaced under its own lock as well.
  store::ConfigFilesLock configFiles;
  if (!store::ExtractPackageWithin(packageFile, store::ConfigFolder(), store::InstallFolder(), true,
                                   "", 0, ""))
    return false;
  store::LoadConfiguration(false, false);
  uint8_t pathMode = 0;
  {
    std::shared_lock lock(store::Config().mu);
    pathMode = store::Config().loadedPathMode;
  }
  if (pathMode != 0) {
    for (int n : {store::setting::kTempFolder, store::setting::kMailFolder, store::setting::kLogsFolder})
      store::SetConfigText(n, "");
    store::WriteConfigurationFiles();
  }
  store::NotifyServicesByWindow(false);
  return true;
}

int32_t BackupConfigImpl(const char* packageFile) {
  if (!State().initialised) return kNotInitialised;
  return BackupConfigPackage(packageFile ? packageFile : "", "", false) ? kOk : kFailed;
}

int32_t RestoreConfigImpl(const char* packageFile) {
  if (!State().initialised) return kNotInitialised;
  return RestoreConfigPackage(packageFile ? packageFile : "", "") ? kOk : kFailed;
}

}  // namespace api
