// Account rights: the stand-in for the local security authority's policy
// functions that the installer's service-logon grant binds by name.
//
// - Accounts are the system's users (getpwnam). An account's security
//   identifier is S-1-22-1-<uid> (the Unix-user authority 22), stored in
//   the binary form: revision 1, two sub-authorities, 16 bytes.
// - The policy is a rights store file under the installation's
//   configuration folder, <InstallDir>\config\accountrights.dat, one line
//   "<identifier> TAB <right>" CR LF per account and right. Every change is
//   a whole-file replace under the file's cross-process lock.
// - Status codes are NT status values; LsaNtStatusToWinError maps the ones
//   these functions give to Windows error numbers. The thread's last error
//   (GetLastError) is set by LookupAccountNameA.
// - The functions are found by name through a module handle, as a caller
//   binds them from the system library ("advapi32"). Tests may withhold
//   names or the whole library.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// NT status values used here.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusNoSuchPrivilege = 0xC0000060;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
constexpr uint32_t kStatusInternalDbError = 0xC0000158;

// Windows error numbers used here.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorMessageNotFound = 317;  // no Windows error for the status
constexpr uint32_t kErrorNoSuchPrivilege = 1313;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorInternalDbError = 1383;
constexpr uint32_t kErrorNoSystemResources = 1450;

// Policy access rights.
constexpr uint32_t kPolicyCreateAccount = 0x00000010;
constexpr uint32_t kPolicyLookupNames = 0x00000800;
constexpr uint32_t kPolicyAllAccess = 0x000F0FFF;

constexpr size_t kMaxSidSize = 68;
constexpr int kSidTypeUser = 1;

// The thread's last Windows error.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// A counted UTF-16 text (lengths in bytes), as the policy functions take
// right names.
struct LsaUnicodeString {
  uint16_t length = 0;
  uint16_t maximumLength = 0;
  const char16_t* buffer = nullptr;
};

using LsaHandle = void*;

// The functions, with the signatures callers bind.
using LookupAccountNameAFn = int (*)(const char* system, const char* account, void* sid,
                                     uint32_t* sidSize, char* domain, uint32_t* domainSize,
                                     int* use);
using LsaOpenPolicyFn = uint32_t (*)(const LsaUnicodeString* system, const void* attributes,
                                     uint32_t access, LsaHandle* policy);
using LsaAddAccountRightsFn = uint32_t (*)(LsaHandle policy, const void* sid,
                                           const LsaUnicodeString* rights, uint32_t count);
using LsaCloseFn = uint32_t (*)(LsaHandle policy);
using LsaNtStatusToWinErrorFn = uint32_t (*)(uint32_t status);

int LookupAccountNameA(const char* system, const char* account, void* sid, uint32_t* sidSize,
                       char* domain, uint32_t* domainSize, int* use);
uint32_t LsaOpenPolicy(const LsaUnicodeString* system, const void* attributes, uint32_t access,
                       LsaHandle* policy);
uint32_t LsaAddAccountRights(LsaHandle policy, const void* sid, const LsaUnicodeString* rights,
                             uint32_t count);
uint32_t LsaClose(LsaHandle policy);
uint32_t LsaNtStatusToWinError(uint32_t status);

// Module handles: "advapi32" (any case, with or without ".dll") gives a
// handle; a function is found by its exact name. Null when withheld.
void* LoadSystemLibrary(std::string_view name);
void* GetSystemProcAddress(void* module, std::string_view name);
void FreeSystemLibrary(void* module);

// For tests: withhold a function name ("*" withholds the library itself);
// an empty list restores everything.
void WithholdSystemFunctions(std::vector<std::string> names);

// The identifier's text ("S-1-22-1-1000"); "" for a malformed one.
std::string SidToText(const void* sid, size_t size);
// The rights store file (Windows form); "" when no installation is named.
std::string AccountRightsStorePath();

}  // namespace platform
