#include "store/imapfiles.h"

#include "core/folders.h"
#include "platform/fs.h"
#include "store/folders.h"

namespace store {

bool ClearFolderFlagsFile(std::string_view folder) {
  const std::string f = core::AdjustTrailingBackslash(folder, true);
  const std::string file = f + "flagsext.dat";
  // Every delivery into the folder clears the flags: after the first one
  // the file is already empty and stays as it is.
  platform::FileInfo info;
  if (platform::GetFileInfo(file, info) && !info.isDir && info.size == 0) return true;
  core::EnsureDirectory(f);
  return platform::TryWriteFileAtomic(file, "").ok();
}

std::string MakeIMAPMessageFileName(std::string_view name, bool isFileName) {
  if (isFileName) return std::string(name) + ".imap";
  const std::string base = MakeUniqueFileName(name, "", false);
  // The claimed extension-less name stays reserved while the ".imap" one is
  // in use; drop it so the folder holds only message files.
  const std::string result = base + ".imap";
  if (!base.empty()) platform::DeleteFile(base);
  return result;
}

}  // namespace store
