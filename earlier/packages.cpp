/*
 * Both functions hand straight over to the store's package code, putting the arguments into its
 * order.
 */
#include "earlier/packages.h"

#include "store/packages.h"

namespace earlier {

bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  bool recursive, std::string_view excludeMasks, bool compress,
                  std::string_view prefix) {
  // The neighbouring bools, like the string views, would still compile if swapped, so check the
  // order against the store's declaration.
  return store::BuildPackage(packageFile, source, append, prefix, compress, excludeMasks,
                             recursive, 0, 0, false);
}

bool ExtractPackage(std::string_view packageFile, std::string_view folder, bool overwrite,
                    std::string_view names, int64_t startOffset, std::string_view overwriteList) {
  return store::ExtractPackage(packageFile, folder, overwrite, overwriteList, startOffset, names);
}

}  // namespace earlier
