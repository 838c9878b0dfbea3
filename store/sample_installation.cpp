/*
 * Builds a minimal server folder tree under one base path. The subfolders come first because both
 * configuration files are then written into config\, and the first step that fails ends the work
 * with false, leaving in place what was made before it.
 */
#include "store/sample_installation.h"

#include "core/scramble.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/record.h"
#include "store/apiconstants.h"
#include "store/config.h"

namespace store {

bool CreateSampleInstallation(const std::string& folder, const std::string& hostName) {
  std::string base = folder;
  if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += '\\';
  for (const char* sub : {"config\\", "mail\\", "logs\\", "temp\\"})
    if (!platform::CreateFolders(base + sub)) return false;
  platform::Record rec(core::Library().profile().configRecordSize);
  FillInitialConfig(rec);
  rec.SetText(0, 127, hostName);
  // Absolute temp, mail and logs folders, as an installer writes them.
  std::string win = platform::WindowsPath(base);
  rec.SetText(256, 255, win + "temp\\");
  rec.SetText(512, 255, win + "mail\\");
  rec.SetText(768, 255, win + "logs\\");
  std::string bytes = rec.ToBytes();
  // Scrambling changes the bytes in place, so each field has to be set before the record is turned
  // into bytes.
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  return platform::TryWriteFileAtomic(base + "config\\settings.cfg", bytes) &&
         platform::TryWriteFileAtomic(base + "config\\domains.cfg", "") && InstallApiConstants(base);
}

}  // namespace store
