/*
 * Passes a logon to whichever source the host has installed in one mutex-guarded, process-wide
 * slot, and answers privilege and share requests without touching the system. A logon copies the
 * shared pointer out under the lock, calls the source with the lock released, and hands over the
 * token after acceptance.
 */
#include "platform/logon.h"

#include <mutex>

#include "platform/codepage.h"

namespace platform {
namespace {

// The source is a process-wide setting of the hosting program, kept like
// the clock source of platform/datetime.cpp.
struct SourceSlot {
  std::mutex mu;
  std::shared_ptr<LogonSource> source;
};

// A function-local static is built on first use, so a call made during static initialisation still
// finds a constructed mutex.
SourceSlot& Slot() {
  static SourceSlot s;
  return s;
}

const char* const kPrivileges[] = {
    "SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeBackupPrivilege",
    "SeChangeNotifyPrivilege", "SeCreateGlobalPrivilege", "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege", "SeCreateSymbolicLinkPrivilege", "SeCreateTokenPrivilege",
    "SeDebugPrivilege", "SeEnableDelegationPrivilege", "SeImpersonatePrivilege",
    "SeIncreaseBasePriorityPrivilege", "SeIncreaseQuotaPrivilege",
    "SeIncreaseWorkingSetPrivilege", "SeLoadDriverPrivilege", "SeLockMemoryPrivilege",
    "SeMachineAccountPrivilege", "SeManageVolumePrivilege", "SeProfileSingleProcessPrivilege",
    "SeRelabelPrivilege", "SeRemoteShutdownPrivilege", "SeRestorePrivilege",
    "SeSecurityPrivilege", "SeShutdownPrivilege", "SeSyncAgentPrivilege",
    "SeSystemEnvironmentPrivilege", "SeSystemProfilePrivilege", "SeSystemtimePrivilege",
    "SeTakeOwnershipPrivilege", "SeTcbPrivilege", "SeTimeZonePrivilege",
    "SeTrustedCredManAccessPrivilege", "SeUndockPrivilege", "SeUnsolicitedInputPrivilege",
};

}  // namespace

void SetLogonSource(std::shared_ptr<LogonSource> source) {
  std::lock_guard<std::mutex> l(Slot().mu);
  Slot().source = std::move(source);
}

bool LogonUser(std::string_view user, std::string_view domain, std::string_view password,
               LogonKind kind, LogonToken& token) {
  // Cleared first, so a refusal cannot leave the account of an earlier logon in the caller's
  // token.
  token = LogonToken{};
  std::shared_ptr<LogonSource> s;
  {
    // This reference keeps the source alive through the call even if SetLogonSource replaces it
    // meanwhile. Since the lock is gone by then, several threads can be inside one source at once.
    std::lock_guard<std::mutex> l(Slot().mu);
    s = Slot().source;
  }
  if (!s || user.empty()) return false;
  // The source works on a local token preset with the requested names; what it wrote before a
  // refusal is discarded.
  LogonToken t;
  t.user = std::string(user);
  t.domain = std::string(domain);
  if (!s->Logon(user, domain, password, kind, t)) return false;
  token = t;
  return true;
}

bool IsKnownPrivilege(std::string_view name) {
  // Privilege names are looked up without regard to case.
  for (const char* p : kPrivileges)
    if (AnsiSameText(name, p)) return true;
  return false;
}

bool EnablePrivilege(std::string_view name, bool enable) { return IsKnownPrivilege(name); }

bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password) {
  return false;
}

}  // namespace platform
