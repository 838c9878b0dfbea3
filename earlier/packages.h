// The earlier build's data packages: the same file format as the store's
// (store/packages.h). The earlier writer has no size or age limits and
// never deletes its sources; its reader is the store's reader, so every
// entry name, with either separator, stays inside the target folder.
#pragma once
#include <cstdint>
#include <string_view>

namespace earlier {

// Packs Source (a folder: its files under their relative path; with
// recursive its subfolders; or one file: Prefix + its name) into
// PackageFile. Append: the package must exist and entries go after its
// last byte (a missing package gives false). ExcludeMasks: ";" list of
// wildcard masks over the lower-cased file name.
bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  bool recursive, std::string_view excludeMasks, bool compress,
                  std::string_view prefix);

// Unpacks into Folder (a relative one below the working folder, as the
// current build takes it); all or nothing, names confined to Folder (see
// store::ExtractPackage).
bool ExtractPackage(std::string_view packageFile, std::string_view folder, bool overwrite,
                    std::string_view names, int64_t startOffset, std::string_view overwriteList);

}  // namespace earlier
