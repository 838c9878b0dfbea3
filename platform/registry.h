// Registry stand-in: the few registry values the system reads live in one
// text file of lines "<key path>\<value name>=<value>", e.g.
//   HKEY_LOCAL_MACHINE\Software\Wrenhaven\Halvoric MailServer\InstallDir=/srv/mail/
// Key paths compare without regard to case. The file is $MA_REGISTRY_FILE,
// else /etc/mailadmin/registry. A missing file or key reads as "".
#pragma once
#include <string>
#include <string_view>

namespace platform {

std::string RegistryFilePath();
// Reads a string value; "" when absent.
std::string RegistryReadString(std::string_view keyPath, std::string_view valueName);
// Writes (adds or replaces) a string value; false when the file cannot be written.
bool RegistryWriteString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value);

}  // namespace platform
