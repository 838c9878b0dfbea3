/*
 * Grants logon rights to local Unix users by adding text lines to a rights store file, behind
 * functions shaped like the Windows policy calls. A caller loads the module, binds the functions
 * by name, turns an account name into a binary identifier, opens a policy, adds rights and closes
 * the handle. The handle carries the store path and the access asked for, and adding rights checks
 * that access again before it touches the file. The lookup reports failure through a per-thread
 * error number, while the policy functions return a status that can be mapped to one. The
 * withheld-name list is shared by the whole process and guarded by a mutex.
 */
#include "platform/accountrights.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace platform {

namespace {

thread_local uint32_t tLastError = 0;

constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";
constexpr uint8_t kUnixUserAuthority = 22;

// The rights the store takes; others are "no such privilege".
constexpr std::string_view kKnownRights[] = {
    "SeServiceLogonRight",     "SeBatchLogonRight",     "SeInteractiveLogonRight",
    "SeNetworkLogonRight",     "SeDenyServiceLogonRight", "SeDenyBatchLogonRight",
    "SeDenyInteractiveLogonRight", "SeDenyNetworkLogonRight"};

// What an LsaHandle points to. It holds no open descriptor, so each add reaches the file again by
// its path.
struct Policy {
  std::string store;  // Windows form
  uint32_t access = 0;
};

struct Withheld {
  std::mutex mu;
  std::vector<std::string> names;
};
Withheld& WithheldNames() {
  static Withheld w;  // reset by WithholdSystemFunctions({})
  return w;
}
bool IsWithheld(std::string_view name) {
  Withheld& w = WithheldNames();
  std::lock_guard<std::mutex> l(w.mu);
  return std::find(w.names.begin(), w.names.end(), name) != w.names.end();
}

// The module handle callers get for the system library: its address only
// tells that it was loaded.
int gModuleTag = 0;

// The length counts bytes, so it is halved to get UTF-16 units: 38 bytes give the 19 characters of
// "SeServiceLogonRight".
std::string TextOf(const LsaUnicodeString& s) {
  if (!s.buffer) return "";
  return Utf16ToCp1252(std::u16string_view(s.buffer, s.length / 2));
}

// Causes that a caller could tell apart get their own status; any other errno ends as an internal
// database error.
uint32_t StatusOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kStatusAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return kStatusObjectNameNotFound;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
      return kStatusInsufficientResources;
    default:
      return kStatusInternalDbError;
  }
}

// "<name>", ".\<name>" or "<this host>\<name>": the user name, else "".
std::string LocalUserName(std::string_view account) {
  // A bare name is taken as local. With a prefix of another machine the result is empty, which the
  // lookup reports as not mapped.
  const size_t slash = account.rfind('\\');
  if (slash == std::string_view::npos) return std::string(account);
  const std::string_view prefix = account.substr(0, slash);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  if (prefix == "." || AnsiSameText(prefix, host)) return std::string(account.substr(slash + 1));
  return "";
}

}  // namespace

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t error) { tLastError = error; }

std::string AccountRightsStorePath() {
  std::string install = RegistryReadString(kInstallKey, "InstallDir");
  if (install.empty()) return "";
  if (install.back() != '\\' && install.back() != '/') install += '\\';
  return install + "config\\accountrights.dat";
}

std::string SidToText(const void* sid, size_t size) {
  const auto* p = static_cast<const uint8_t*>(sid);
  // The fixed head is 8 bytes: revision, sub-authority count and a six-byte authority.
  if (!p || size < 8 || p[0] != 1) return "";
  const size_t count = p[1];
  // Each sub-authority adds 4 bytes, so a count of 2 needs 16 bytes in all.
  if (size < 8 + 4 * count) return "";
  uint64_t authority = 0;
  // The authority is stored high byte first, unlike the sub-authorities: bytes 0 0 0 0 0 22 give
  // 22.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
  std::string text = "S-1-" + std::to_string(authority);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, p + 8 + 4 * i, 4);  // little-endian sub-authorities
    text += "-" + std::to_string(v);
  }
  return text;
}

int LookupAccountNameA(const char* system, const char* account, void* sid, uint32_t* sidSize,
                       char* domain, uint32_t* domainSize, int* use) {
  if (!account || !sidSize || !domainSize) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (system && *system) {  // only the local system has accounts here
    SetLastError(kErrorNoneMapped);
    return 0;
  }
  const std::string name = LocalUserName(account);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result when the user does not exist, so both have to be
  // checked.
  if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      !found) {
    SetLastError(kErrorNoneMapped);
    return 0;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  const std::string domainName = AnsiUpperCase(host);
  constexpr uint32_t kSidBytes = 16;
  // Also serves as the size query: a caller may pass null buffers or zero sizes and gets both
  // needed sizes back. The domain size asked for includes the terminator, the one returned on
  // success does not: host "mail" asks for 5 and then reports 4.
  if (*sidSize < kSidBytes || !sid || *domainSize <= domainName.size() || !domain) {
    *sidSize = kSidBytes;
    *domainSize = static_cast<uint32_t>(domainName.size() + 1);
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  // Revision 1, two sub-authorities, authority 22; the sub-authorities 1 and the user id follow at
  // offset 8, so user id 1000 reads as S-1-22-1-1000.
  uint8_t bytes[kSidBytes] = {1, 2, 0, 0, 0, 0, 0, kUnixUserAuthority};
  const uint32_t sub[2] = {1, static_cast<uint32_t>(found->pw_uid)};
  std::memcpy(bytes + 8, sub, sizeof sub);
  std::memcpy(sid, bytes, kSidBytes);
  *sidSize = kSidBytes;
  std::memcpy(domain, domainName.c_str(), domainName.size() + 1);
  *domainSize = static_cast<uint32_t>(domainName.size());
  if (use) *use = kSidTypeUser;
  SetLastError(0);
  return 1;
}

uint32_t LsaOpenPolicy(const LsaUnicodeString* system, const void* attributes, uint32_t access,
                       LsaHandle* policy) {
  if (!policy || !attributes) return kStatusInvalidParameter;
  *policy = nullptr;
  if (system && system->length != 0) return kStatusObjectNameNotFound;  // local system only
  const std::string store = AccountRightsStorePath();
  if (store.empty()) return kStatusObjectNameNotFound;
  const std::string native = NativePath(store);
  // The store is opened as the access asks: for writing only when rights may
  // be added. A folder in its place, or no permission, refuses the open.
  const bool write = (access & kPolicyCreateAccount) != 0;
  const int fd = ::open(native.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A missing store is accepted for read-only access, since no rights have been granted yet;
    // with write access the open would have created it.
    if (!(errno == ENOENT && !write)) return StatusOfErrno(errno);
  } else {
    struct stat st {};
    // Opening a folder read-only succeeds, so the file type has to be checked separately.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return kStatusAccessDenied;
  }
  *policy = new Policy{store, access};
  return kStatusSuccess;
}

uint32_t LsaAddAccountRights(LsaHandle handle, const void* sid, const LsaUnicodeString* rights,
                             uint32_t count) {
  auto* policy = static_cast<Policy*>(handle);
  if (!policy || !sid || !rights || count == 0) return kStatusInvalidParameter;
  const uint32_t needed = kPolicyLookupNames | kPolicyCreateAccount;
  // Both bits are required, 0x810 together; a policy opened with only one of them cannot add
  // rights.
  if ((policy->access & needed) != needed) return kStatusAccessDenied;
  const auto* p = static_cast<const uint8_t*>(sid);
  // The size comes from the identifier's own count byte, so the caller must pass a buffer that
  // really holds 8 + 4 * count bytes.
  const std::string account = SidToText(sid, 8 + 4 * static_cast<size_t>(p[1]));
  if (account.empty()) return kStatusInvalidParameter;
  std::vector<std::string> wanted;
  // All names are checked before the lock is taken, so one unknown right leaves the store
  // unchanged. The match is case-sensitive.
  for (uint32_t i = 0; i < count; ++i) {
    const std::string right = TextOf(rights[i]);
    if (std::find(std::begin(kKnownRights), std::end(kKnownRights), right) == std::end(kKnownRights))
      return kStatusNoSuchPrivilege;
    wanted.push_back(right);
  }
  // Read, add what is missing and replace the file, all under its lock.
  FileLock lock(policy->store, LockMode::Exclusive);
  std::string text;
  // A store that does not exist yet counts as empty.
  if (FsResult r = TryReadWholeFile(policy->store, text); !r && r.error() != ENOENT)
    return StatusOfErrno(r.error());
  std::string added;
  for (const std::string& right : wanted) {
    const std::string line = account + "\t" + right + "\r\n";
    // The line must start the file or follow a line feed, and it includes its CR LF, so part of a
    // longer line is not taken for a match.
    const bool present = text.rfind(line, 0) == 0 || text.find("\n" + line) != std::string::npos;
    // The search in the new lines drops a right named twice in the same call.
    if (!present && added.find(line) == std::string::npos) added += line;
  }
  // Rights already present are a success, and the file is not rewritten.
  if (added.empty()) return kStatusSuccess;
  // An unfinished last line is ended first, or the first new line would be joined to it.
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  if (FsResult r = TryWriteFileAtomic(policy->store, text + added); !r)
    return StatusOfErrno(r.error());
  return kStatusSuccess;
}

uint32_t LsaClose(LsaHandle handle) {
  // The handle is invalid afterwards; a null handle is harmless.
  delete static_cast<Policy*>(handle);
  return kStatusSuccess;
}

uint32_t LsaNtStatusToWinError(uint32_t status) {
  switch (status) {
    case kStatusSuccess: return 0;
    case kStatusInvalidParameter: return kErrorInvalidParameter;
    case kStatusAccessDenied: return kErrorAccessDenied;
    case kStatusObjectNameNotFound: return kErrorFileNotFound;
    case kStatusNoSuchPrivilege: return kErrorNoSuchPrivilege;
    case kStatusInsufficientResources: return kErrorNoSystemResources;
    case kStatusInternalDbError: return kErrorInternalDbError;
    default: return kErrorMessageNotFound;
  }
}

void* LoadSystemLibrary(std::string_view name) {
  std::string lower = AsciiLowerCase(name);
  // "ADVAPI32.DLL" becomes "advapi32".
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) lower.resize(lower.size() - 4);
  if (lower != "advapi32" || IsWithheld("*")) return nullptr;
  return &gModuleTag;
}

void* GetSystemProcAddress(void* module, std::string_view name) {
  // Withholding is checked at binding time, so a pointer obtained earlier keeps working.
  if (module != &gModuleTag || IsWithheld(name)) return nullptr;
  struct Entry {
    std::string_view name;
    void* fn;
  };
  const Entry table[] = {
      {"LookupAccountNameA", reinterpret_cast<void*>(&LookupAccountNameA)},
      {"LsaOpenPolicy", reinterpret_cast<void*>(&LsaOpenPolicy)},
      {"LsaAddAccountRights", reinterpret_cast<void*>(&LsaAddAccountRights)},
      {"LsaClose", reinterpret_cast<void*>(&LsaClose)},
      {"LsaNtStatusToWinError", reinterpret_cast<void*>(&LsaNtStatusToWinError)},
  };
  for (const Entry& e : table)
    if (e.name == name) return e.fn;
  return nullptr;
}

void FreeSystemLibrary(void*) {}

void WithholdSystemFunctions(std::vector<std::string> names) {
  Withheld& w = WithheldNames();
  std::lock_guard<std::mutex> l(w.mu);
  // The new list replaces the old one rather than adding to it.
  w.names = std::move(names);
}

}  // namespace platform
