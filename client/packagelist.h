// The listing of a data package's entries (the format of store/packages.h),
// read entry by entry without unpacking anything.
#pragma once
#include <string>
#include <string_view>

namespace client {

// Listing := one line per entry, "<name>;<stored size>" + CRLF, the names
// exactly as stored and the size as the bytes the entry occupies in the
// package. False (empty listing) when the file cannot be opened; a package
// cut short lists the entries before the damaged one and answers true.
bool ListPackageFiles(std::string_view packageFile, std::string& listing);

}  // namespace client
