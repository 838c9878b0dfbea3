// The service-logon grant: gives an account the right to log on as a
// service through the account-rights functions, bound by name from the
// system library (platform/accountrights.h).
#pragma once
#include <cstdint>

namespace installer {

constexpr const char* kServiceLogonRight = "SeServiceLogonRight";
// The policy access the grant asks for: looking names up and adding rights.
uint32_t GrantPolicyAccess();

// 0 granted, 1 account not resolved (or nothing could be bound), 2 a policy
// step failed; `message` (at least 256 bytes, may be null) gets the text.
int32_t AddLogonAsService(const char* account, char* message);

}  // namespace installer
