// The entry points of libPeltoCOM.so. The library carries its own module
// state (core::Library), which runs under the earlier profile from the
// moment the library is loaded; every export frame makes sure of it too.
// Loading the library initialises it: the load hook hands the host
// program's folder to earlier::StartLibrary (Init over that folder, else
// over the registry's installation folder), on the loading thread.
#include <cstdint>

#include "api/account_settings.h"
#include "api/accounts.h"
#include "api/enumeration.h"
#include "api/frame.h"
#include "earlier/accounts.h"
#include "earlier/config.h"
#include "earlier/domains.h"
#include "earlier/library.h"
#include "earlier/remote.h"
#include "earlier/spam.h"
#include "earlier/services.h"
#include "earlier/startup.h"
#include "earlier/userstats.h"
#include "platform/fs.h"

// Gives C callers flat entry points that forward to the C++ functions in earlier:: and, where the
// two builds share the work, to the Impl functions in api::. A call first has its sized buffers
// tested, which can answer -3 at once, and then runs inside Guard, which makes sure of the module
// state, holds the database guard and turns an exception into a fixed result. Done alone takes the
// unload guard instead. Records live in the caller's memory: a Load export fills one, the setting
// exports read or change it there, and a Save or Add export stores it.
#define EARLIER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs inside the dynamic loader, before the host's load call returns, so there is no caller to
// hand a result to and no exception may leave it. After a failed start the host sees the failure
// in its next calls: GetDomainIndex, for one, then answers kNotInitialised.
__attribute__((constructor)) void StartEarlierLibrary() {
  try {
    earlier::EnsureStarted();
    earlier::StartLibrary(platform::ExecutableFolder());
  } catch (...) {  // a failed start leaves the library uninitialised
  }
}

// Runs f under the shared database-use guard (Done unloads the database
// layer only when no other call runs); any exception becomes the export's
// failure result.
template <class R, class F>
R Guard(R failure, F&& f) {
  // R comes from the failure argument alone, so f's result is converted to that type. f runs to
  // its end before Guard returns, which is why the exports' lambdas may capture their parameters
  // by reference.
  try {
    earlier::EnsureStarted();
    // Held until f's result is ready, and released by unwinding when f throws, so a failed call
    // never keeps Done waiting. It covers one export call, not a sequence of them.
    api::DbUseGuard use;
    return f();
  } catch (...) {  // the export frame: a fault becomes the failure result
    return failure;
  }
}

// A caller's buffer that is missing while its size says it holds bytes.
bool MissingBuffer(const void* p, int32_t size) { return p == nullptr && size > 0; }

}  // namespace

// The earlier:: prefix matters here and in the exports below: inside the lambda a plain Init would
// name this export itself and recurse without end. An exception answers -4 here, where most other
// exports use -1.
EARLIER_EXPORT int32_t Init(const char* path) {
  return Guard(-4, [&] { return earlier::Init(path); });
}
// Does not go through Guard: the shared guard would make this call itself one of the running calls
// that the unload has to wait for. With no return value, a failure stays silent.
EARLIER_EXPORT void Done(void) {
  try {
    earlier::EnsureStarted();
    api::DbUnloadGuard unload;
    earlier::Done();
  } catch (...) {  // the export frame
  }
}
EARLIER_EXPORT int32_t SaveConfig(void) {
  return Guard(-1, [] { return earlier::SaveConfig(); });
}
// Tells the services to reload their configuration: 0, or -1 when a
// running service could not be told.
EARLIER_EXPORT int32_t UpdateConfiguration(void) {
  return Guard(-1, [] { return earlier::UpdateConfiguration(); });
}
// Command 1299 to the control service (the earlier service table).
EARLIER_EXPORT int32_t ReloadServices(void) {
  return Guard(-1, [] { return api::ReloadServicesImpl(); });
}
// A C string comes without a size, so there is nothing to test here; a null pointer is passed on
// as it is. The same holds for the name, path and filter arguments of the other exports.
EARLIER_EXPORT int32_t SpamIndexNow(const char* email) {
  return Guard(-1, [&] { return earlier::SpamIndexNow(email); });
}
// The conversion writes and reads the earlier message files (wired in
// earlier/library.cpp); subfolders are not walked.
EARLIER_EXPORT int32_t MailboxConvertMessages(const char* mailboxPath, int32_t fromIMAP,
                                              int32_t /*reserved*/) {
  // The bool becomes 1 or 0, and an exception also gives 0, so a caller can't tell a fault from a
  // conversion that answered false. The third parameter is ignored but keeps its place in the C
  // signature.
  return Guard(0, [&] { return api::MailboxConvertMessagesImpl(mailboxPath, fromIMAP) ? 1 : 0; });
}
EARLIER_EXPORT int32_t SetBufferDate(void* buffer, int32_t size, int32_t year, int32_t month,
                                     int32_t day) {
  // Tested ahead of Guard, so -3 wins over every other answer, even while the library is
  // uninitialised. A null buffer with size 10 ends here; a null buffer with size 0 or less goes
  // on, and the function behind decides.
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return api::SetBufferDateImpl(buffer, size, year, month, day); });
}
EARLIER_EXPORT int32_t SetBufferTime(void* buffer, int32_t size, int32_t hour, int32_t min,
                                     int32_t sec, int32_t msec) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return api::SetBufferTimeImpl(buffer, size, hour, min, sec, msec); });
}
EARLIER_EXPORT int32_t GetBufferDate(const void* buffer, int32_t size, int32_t* year,
                                     int32_t* month, int32_t* day) {
  // Only the sized buffer is tested. The pointers that receive year, month and day are passed on
  // unchecked, as are those of GetBufferTime.
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return api::GetBufferDateImpl(buffer, size, year, month, day); });
}
EARLIER_EXPORT int32_t GetBufferTime(const void* buffer, int32_t size, int32_t* hour,
                                     int32_t* min, int32_t* sec, int32_t* msec) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return api::GetBufferTimeImpl(buffer, size, hour, min, sec, msec); });
}
EARLIER_EXPORT int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::GetConfigSetting(id, buffer, size); });
}
EARLIER_EXPORT int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  // No -3 test for the value: as in the other Set exports that take a value and a length, a null
  // value is left to the function behind, where it can have a meaning (see SetDomainIP).
  return Guard(-1, [&] { return earlier::SetConfigSetting(id, value, length); });
}

// ---- domains (earlier/domains.h) ----
EARLIER_EXPORT int32_t GetDomainCount(void) {
  // An exception gives -1, so a caller must test for a negative number before using the count as a
  // loop limit.
  return Guard(-1, [] { return earlier::GetDomainCount(); });
}
EARLIER_EXPORT int32_t GetDomainList(void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::GetDomainList(buffer, size); });
}
EARLIER_EXPORT int32_t GetDomainName(int32_t index, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::GetDomainName(index, buffer, size); });
}
EARLIER_EXPORT int32_t GetDomainIndex(const char* domain) {
  // -1 is also the answer for a name that is no local domain, so a fault during the lookup looks
  // the same as a name not found.
  return Guard(-1, [&] { return earlier::GetDomainIndex(domain); });
}
EARLIER_EXPORT int32_t LoadDomain(int32_t index, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  // Needs room for the 913-byte record and answers 913 on success. A non-null buffer of 912 bytes
  // passes the test above and is refused behind it with kTooSmall.
  return Guard(-1, [&] { return earlier::LoadDomain(index, buffer, size); });
}
EARLIER_EXPORT int32_t SaveDomain(int32_t index, const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  // Takes the first 913 bytes and ignores the rest of a larger buffer. The services are told after
  // the record is saved, but whether that worked doesn't change the answer.
  return Guard(-1, [&] { return earlier::SaveDomain(index, buffer, size); });
}
EARLIER_EXPORT int32_t AddDomain(const char* domain, const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  // The record must be complete before the call, since it is stored together with the new name.
  // The new domain goes to the end of the list, and the answer is a status, not its index.
  return Guard(-1, [&] { return earlier::AddDomain(domain, buffer, size); });
}
EARLIER_EXPORT int32_t RenameDomain(const char* oldDomain, const char* newDomain) {
  // Either name being null is refused behind this call with kTooSmall, once the library is
  // initialised.
  return Guard(-1, [&] { return earlier::RenameDomain(oldDomain, newDomain); });
}
EARLIER_EXPORT int32_t DeleteDomain(int32_t index) {
  // Later domains move down one position: after index 2 is deleted, the former index 3 answers to
  // 2. Indexes a caller kept from before must be looked up again.
  return Guard(-1, [&] { return earlier::DeleteDomain(index); });
}
EARLIER_EXPORT int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer,
                                        int32_t bufSize) {
  // Two buffers, two tests: the record is read and the other buffer receives the value, and either
  // one missing gives -3.
  if (MissingBuffer(record, size) || MissingBuffer(buffer, bufSize)) return -3;
  return Guard(-1, [&] { return earlier::GetDomainSetting(record, size, id, buffer, bufSize); });
}
EARLIER_EXPORT int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value,
                                        int32_t length) {
  if (MissingBuffer(record, size)) return -3;
  // Changes only the caller's copy of the record; nothing reaches domain.cfg until SaveDomain is
  // called with it. A null value with a positive length is answered with kFailed, not -3.
  return Guard(-1, [&] { return earlier::SetDomainSetting(record, size, id, value, length); });
}
EARLIER_EXPORT int32_t SetDomainDefaults(void* record, int32_t size, int32_t force) {
  if (MissingBuffer(record, size)) return -3;
  // Without force, and with the apply-defaults setting at 0, the record stays untouched and the
  // answer is 0; otherwise the defaults are merged into it and the answer is 913.
  return Guard(-1, [&] { return earlier::SetDomainDefaults(record, size, force); });
}
EARLIER_EXPORT int32_t GetDomainIP(int32_t index, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::GetDomainIP(index, buffer, size); });
}
EARLIER_EXPORT int32_t SetDomainIP(int32_t index, const void* value, int32_t length) {
  // A null value with length 0 is a valid call that removes the binding, so no missing-buffer test
  // belongs here. The text needs no terminator; of a length of 300 the first 255 bytes are used.
  return Guard(-1, [&] { return earlier::SetDomainIP(index, value, length); });
}

// ---- accounts (earlier/accounts.h) ----
EARLIER_EXPORT int32_t GetUserCount(const char* domain) {
  return Guard(-1, [&] { return earlier::GetUserCount(domain); });
}
EARLIER_EXPORT int32_t GetUserIndex(const char* domain, const char* alias) {
  return Guard(-1, [&] { return earlier::GetUserIndex(domain, alias); });
}
EARLIER_EXPORT int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::LoadUser(domain, index, buffer, size); });
}
EARLIER_EXPORT int32_t SaveUser(const char* domain, int32_t index, const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::SaveUser(domain, index, buffer, size); });
}
EARLIER_EXPORT int32_t AddUser(const char* domain, const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::AddUser(domain, buffer, size); });
}
EARLIER_EXPORT int32_t DeleteUser(const char* domain, int32_t index) {
  return Guard(-1, [&] { return earlier::DeleteUser(domain, index); });
}
EARLIER_EXPORT int32_t GetUserList(const char* domain, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return api::GetUserListImpl(domain, buffer, size); });
}
EARLIER_EXPORT int32_t SetUserDefaults(void* buffer, int32_t size, int32_t force) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::SetUserDefaults(buffer, size, force); });
}
EARLIER_EXPORT int32_t CheckPasswordPolicy(const char* password, const char* name,
                                           const char* aliases) {
  // An exception answers 0 here, not -1; any other number is the policy check's own, passed
  // through unchanged.
  return Guard(0, [&] { return api::CheckPasswordPolicyImpl(password, name, aliases); });
}
EARLIER_EXPORT int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                                        int32_t* domainIndex, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] {
    // Only the record buffer was tested above; the domainIndex pointer is handed on as the caller
    // gave it.
    return earlier::AuthenticateUser(user, password, ip, domainIndex, buffer, size);
  });
}
EARLIER_EXPORT int32_t GetUserSetting(const void* record, int32_t size, int32_t id, void* buffer,
                                      int32_t bufSize) {
  if (MissingBuffer(record, size) || MissingBuffer(buffer, bufSize)) return -3;
  return Guard(-1, [&] { return earlier::GetUserSetting(record, size, id, buffer, bufSize); });
}
EARLIER_EXPORT int32_t SetUserSetting(void* record, int32_t size, int32_t id, const void* value,
                                      int32_t length) {
  if (MissingBuffer(record, size)) return -3;
  return Guard(-1, [&] { return earlier::SetUserSetting(record, size, id, value, length); });
}

// ---- the account walk (api/enumeration.h): the records of the account
// store, a list server handed back as type 6 as LoadUser does ----
EARLIER_EXPORT int32_t APIInitUsers(void** handle, const char* domain) {
  // Opens a walk: the handle stored here goes to APINextUser until that answers 0, then to
  // APIDoneUsers. The result is 1 or 0, with 0 for an exception too. The database guard is not
  // held between these calls.
  return Guard(0, [&] { return api::APIInitUsersImpl(handle, domain) ? 1 : 0; });
}
EARLIER_EXPORT int32_t APIInitUsersQuery(void** handle, const char* domain, const char* query) {
  return Guard(0, [&] { return api::APIInitUsersQueryImpl(handle, domain, query) ? 1 : 0; });
}
EARLIER_EXPORT int32_t APINextUser(void* handle, void* buffer, int32_t size) {
  // 0 and not -3, because callers loop while the answer is non-zero and would take -3 for another
  // record.
  if (MissingBuffer(buffer, size)) return 0;
  return Guard(0, [&] { return api::APINextUserImpl(handle, buffer, size) ? 1 : 0; });
}
EARLIER_EXPORT void APIDoneUsers(void* handle) {
  Guard(0, [&] {
    api::APIDoneUsersImpl(handle);
    // Guard needs a value to return; this one is dropped, since the export returns nothing.
    return 0;
  });
}

// ---- remote accounts, schedules, backup (earlier/remote.h) ----
EARLIER_EXPORT int32_t GetRACount(void) {
  return Guard(-1, [] { return earlier::GetRACount(); });
}
EARLIER_EXPORT int32_t LoadRA(int32_t index, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::LoadRA(index, buffer, size); });
}
EARLIER_EXPORT int32_t SaveRA(int32_t index, const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::SaveRA(index, buffer, size); });
}
EARLIER_EXPORT int32_t AddRA(const void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::AddRA(buffer, size); });
}
EARLIER_EXPORT int32_t DeleteRA(int32_t index) {
  return Guard(-1, [&] { return earlier::DeleteRA(index); });
}
EARLIER_EXPORT int32_t GetRASetting(const void* record, int32_t size, int32_t id, void* buffer,
                                    int32_t bufSize) {
  if (MissingBuffer(record, size) || MissingBuffer(buffer, bufSize)) return -3;
  return Guard(-1, [&] { return earlier::GetRASetting(record, size, id, buffer, bufSize); });
}
EARLIER_EXPORT int32_t SetRASetting(void* record, int32_t size, int32_t id, const void* value,
                                    int32_t length) {
  if (MissingBuffer(record, size)) return -3;
  return Guard(-1, [&] { return earlier::SetRASetting(record, size, id, value, length); });
}
EARLIER_EXPORT int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item, int32_t id,
                                          void* buffer, int32_t bufSize) {
  if (MissingBuffer(schedule, size) || MissingBuffer(buffer, bufSize)) return -3;
  return Guard(-1, [&] {
    // item picks the entry within the schedule buffer and id the field of that entry; both are
    // passed on without a range test here.
    return earlier::GetScheduleSetting(schedule, size, item, id, buffer, bufSize);
  });
}
EARLIER_EXPORT int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                                          const void* value, int32_t length) {
  if (MissingBuffer(schedule, size)) return -3;
  return Guard(-1, [&] {
    return earlier::SetScheduleSetting(schedule, size, item, id, value, length);
  });
}
EARLIER_EXPORT int32_t BackupConfig(const char* packageFile) {
  return Guard(-1, [&] { return earlier::BackupConfig(packageFile); });
}
EARLIER_EXPORT int32_t RestoreConfig(const char* packageFile) {
  return Guard(-1, [&] { return earlier::RestoreConfig(packageFile); });
}

// ---- user statistics (earlier/userstats.h) ----
EARLIER_EXPORT int32_t GetUserStat(const char* from, const char* to, const char* filter,
                                   const char* outputFile) {
  // All four arguments are C strings and the result goes to outputFile, so there is no sized
  // buffer to test and -3 never comes from this frame.
  return Guard(-1, [&] { return earlier::GetUserStat(from, to, filter, outputFile); });
}
