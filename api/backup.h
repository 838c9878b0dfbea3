// Configuration backup and restore: the configuration folder and the folders
// around it (web mail configuration, anti-spam, logs, calendar, mail and
// further folders) packed into one data package (store/packages.h) under
// names relative to the configuration folder, and unpacked again over the
// installation, followed by a reload and the services' reload notice.
#pragma once
#include <cstdint>
#include <string_view>

namespace api {

// Folder empty: every part of the backup (settings 434, 254, 426-429);
// else that one folder. The package name's double-quoted runs become the
// current date and time. False when the package cannot be written, a part
// failed, or the name is over 255 characters. The package is built under a
// temporary name beside it and renamed into place once whole: a backup that
// fails or is stopped leaves an earlier package of that name as it was.
bool BackupConfigPackage(std::string_view packageFile, std::string_view folder, bool deleteSource);

// Target empty: the package unpacked over the installation (names relative
// to the configuration folder, none leaving the installation folder), the
// configuration reloaded, settings 22-24 emptied when the restored path mode
// is not 0, services 0, 1, 3 and 4 told. A package that cannot be opened or
// is damaged or hostile changes nothing, reloads nothing, tells nobody:
// false. Target not empty: the package unpacked into Target only.
bool RestoreConfigPackage(std::string_view packageFile, std::string_view target);

// The exports: 0, -1 failed, -5 not initialised.
int32_t BackupConfigImpl(const char* packageFile);
int32_t RestoreConfigImpl(const char* packageFile);

}  // namespace api
