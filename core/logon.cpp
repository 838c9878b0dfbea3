/*
 * Passes privilege, logon and network share requests straight to the platform layer and returns
 * its answer.
 */
#include "core/logon.h"

#include "platform/logon.h"

namespace core {

bool EnablePrivilege(std::string_view name, bool enable) {
  return platform::EnablePrivilege(name, enable);
}

bool CheckWindowsLogon(std::string_view user, std::string_view domain, std::string_view password) {
  // The token stays local to this check; callers learn only whether the logon succeeded.
  platform::LogonToken token;
  return platform::LogonUser(user, domain, password, platform::LogonKind::Network, token);
}

bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password) {
  return platform::ConnectNetworkShare(remoteName, user, password);
}

}  // namespace core
