// Logons and privileges as the system's callers ask for them: checking a
// user's password with a network logon, enabling a privilege, connecting a
// network share. Each answers through the logon source of platform/logon.h
// (none configured: every logon is refused); nothing here keeps state.
#pragma once
#include <string_view>

namespace core {

// True when the name is a known privilege (platform/logon.h); nothing changes.
bool EnablePrivilege(std::string_view name, bool enable);
// A network logon through the configured logon source (platform/logon.h);
// false while none is configured.
bool CheckWindowsLogon(std::string_view user, std::string_view domain, std::string_view password);
// Always false on Linux (platform/logon.h).
bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password);

}  // namespace core
