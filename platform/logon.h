// Logon of an account by name, domain and password: the stand-in for the
// Windows logon the system uses to check a password (network logon) and to
// run a program as another account (batch logon).
//
// Linux has no such call for a library to make, so the check goes to a
// logon source that the hosting program installs. Until one is installed
// every logon is refused: nothing is ever accepted on a guess. A source
// decides what a name, domain and password mean (a PAM conversation, a
// directory, a table) and hands back a token naming the Linux account.
//
// Privileges and network disk shares, which have no Linux counterpart, are
// answered here as well (see below).
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class LogonKind {
  Network,  // check a password
  Batch,    // run programs as the account
};

// The result of a successful logon.
struct LogonToken {
  std::string user;
  std::string domain;  // "" when none was given
  uid_t uid = 0;       // the Linux account programs run as
  gid_t gid = 0;
};

class LogonSource {
 public:
  virtual ~LogonSource() = default;
  // True when the account may log on in this way; fills the token.
  // An empty domain means none.
  virtual bool Logon(std::string_view user, std::string_view domain,
                     std::string_view password, LogonKind kind, LogonToken& token) = 0;
};

// Installs the process-wide source (nullptr: none, every logon refused).
void SetLogonSource(std::shared_ptr<LogonSource> source);

// True when the configured source accepts the logon; false when it refuses
// or no source is configured. The password is never logged or kept.
bool LogonUser(std::string_view user, std::string_view domain, std::string_view password,
               LogonKind kind, LogonToken& token);

// Token privileges have no Linux counterpart: a privilege name known to
// the Windows security model ("SeDebugPrivilege", "SeBackupPrivilege", ...)
// is accepted, and nothing changes; an unknown name gives false.
bool EnablePrivilege(std::string_view name, bool enable);
bool IsKnownPrivilege(std::string_view name);

// Network disk shares are not connected by this library on Linux (mounts
// belong to the system's administrator): always false.
bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password);

}  // namespace platform
