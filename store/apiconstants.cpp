/*
 * Embeds the API constants text in the program and writes it below an installation folder,
 * creating the target folder before the atomic write.
 */
#include "store/apiconstants.h"

#include "platform/fs.h"

namespace store {

namespace {
// Generated from data/api/pascal/propnames.pas by tools/embed_api_constants.py.
constexpr char kText[] =
#include "store/apiconstants_text.inc"
    ;
}  // namespace

// The minus 1 drops the literal's terminating zero, which would otherwise end up in the file.
std::string_view ApiConstantsText() { return std::string_view(kText, sizeof kText - 1); }

bool InstallApiConstants(const std::string& installFolder) {
  std::string base = installFolder;
  if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += '\\';
  std::string folder = base + "api\\" + std::string(kApiConstantsFolder);
  if (!platform::CreateFolders(folder)) return false;
  return platform::TryWriteFileAtomic(folder + std::string(kApiConstantsName), ApiConstantsText()).ok();
}

}  // namespace store
