/* Flat exports of the administration library (libapi.so).
 *
 * Every function has C linkage. Texts are zero-terminated 8-bit strings in
 * the server's code page (Windows-1252). Values travel in caller buffers with
 * an explicit size; results are 32-bit signed integers:
 *    0 or more  success (bytes written, a count, an index or a length)
 *   -1          refused, unknown number, not found, or failed
 *   -3          caller's buffer or size too small, or index out of range
 *   -4          Init could not load the configuration
 *   -5          the library is not initialised (no successful Init yet)
 * The enumeration functions and MailboxConvertMessages return a boolean
 * (non-zero = true); Done and APIDoneUsers return nothing.
 *
 * Value encodings in buffers: texts raw without terminator (a setter trims
 * them); integers as their low 1 to 4 bytes, little-endian; booleans as one
 * byte; dates as 8-byte doubles (days since 1899-12-30); a whole record as
 * zlib-compressed Base64 text.
 *
 * Setting and property numbers (the id of GetConfigSetting, GetUserSetting,
 * GetDomainSetting, GetRASetting, GetScheduleSetting and their setters) are
 * the constants of api/pascal/propnames.pas in the installation (a copy is
 * data/api/pascal/propnames.pas of the source tree): one line per property,
 * "name = number; // type", grouped by record (server settings "cfg_...",
 * account "u_...", domain "dom_...", remote account "rem_...", schedule
 * "sched_..."). The flat
 * functions take the number and never read that file; the automation
 * objects and libsetupvars.so read it to turn names into numbers.
 *
 * Before a successful Init every function answers -5, the record helpers
 * (GetUserSetting, SetDomainDefaults, ...) included, except these:
 *   SetBufferDate, SetBufferTime, GetBufferDate, GetBufferTime
 *                          work on the caller's buffer alone, as after Init;
 *   UpdateConfiguration, ReloadServices
 *                          post their command to the running services and
 *                          answer as after Init (0 when none runs);
 *   MailboxConvertMessages converts the folder it is given (true or false);
 *   APIInitUsers, APIInitUsersQuery, APINextUser
 *                          answer false;
 *   Done                   does nothing.
 * SaveConfig answers -5 and writes nothing.
 */
#ifndef MAILADMIN_API_H
#define MAILADMIN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t api_bool; /* 0 false, non-zero true */

/* Library and configuration */
int32_t Init(const char* path);
void Done(void);
int32_t SaveConfig(void);
int32_t UpdateConfiguration(void);
int32_t ReloadServices(void);
int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size);
int32_t SetConfigSetting(int32_t id, const void* value, int32_t length);
int32_t BackupConfig(const char* packageFile);
int32_t RestoreConfig(const char* packageFile);
int32_t SpamIndexNow(const char* email);
api_bool MailboxConvertMessages(const char* mailboxPath, int32_t fromIMAP, int32_t reserved);
int32_t SetBufferDate(void* buffer, int32_t size, int32_t year, int32_t month, int32_t day);
int32_t SetBufferTime(void* buffer, int32_t size, int32_t hour, int32_t min, int32_t sec,
                      int32_t msec);
int32_t GetBufferDate(const void* buffer, int32_t size, int32_t* year, int32_t* month,
                      int32_t* day);
int32_t GetBufferTime(const void* buffer, int32_t size, int32_t* hour, int32_t* min,
                      int32_t* sec, int32_t* msec);

/* Domains (record: 1,169 bytes) */
int32_t GetDomainCount(void);
int32_t GetDomainList(void* buffer, int32_t size);
int32_t GetDomainName(int32_t index, void* buffer, int32_t size);
int32_t GetDomainIndex(const char* domain);
int32_t LoadDomain(int32_t index, void* buffer, int32_t size);
int32_t SaveDomain(int32_t index, const void* buffer, int32_t size);
int32_t AddDomain(const char* domain, const void* buffer, int32_t size);
int32_t RenameDomain(const char* oldDomain, const char* newDomain);
int32_t DeleteDomain(int32_t index);
int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer,
                         int32_t bufSize);
int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value,
                         int32_t length);
int32_t SetDomainDefaults(void* record, int32_t size, int32_t force);
int32_t GetDomainIP(int32_t index, void* buffer, int32_t size);
int32_t SetDomainIP(int32_t index, const void* value, int32_t length);

/* Accounts (record: 2,848 bytes) */
int32_t GetUserCount(const char* domain);
int32_t GetUserList(const char* domain, void* buffer, int32_t size);
int32_t GetUserIndex(const char* domain, const char* alias);
int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t size);
int32_t SaveUser(const char* domain, int32_t index, const void* buffer, int32_t size);
int32_t AddUser(const char* domain, const void* buffer, int32_t size);
/* DeleteUser deletes the account at a position of the domain's list as the
 * list stands when the delete takes its lock; nothing ties the position to
 * the account the caller looked up. When another process deletes an
 * account before it in between, the position names the next account and
 * DeleteUser deletes that one (answering 0); past the end it answers -1.
 * Where other processes may delete accounts of the domain, delete by name
 * through the automation objects: DomainObject.DeleteAccount(email) and
 * AccountObject.Delete find the account by its alias again under the
 * delete's lock and answer false when it is gone. With the flat calls
 * alone, take the position from GetUserIndex(domain, alias) immediately
 * before DeleteUser; that narrows the gap but does not close it. */
int32_t DeleteUser(const char* domain, int32_t index);
int32_t SetUserDefaults(void* buffer, int32_t size, int32_t force);
/* AuthenticateUser: a plain-password login as a service checks it. user is
 * the account's mailbox name (setting u_mailbox_name, which AddUser sets
 * to the first alias when it is empty; any letter case, searched in every
 * domain); with server setting 115
 * (cfg_login_with_full_address) on it is the address alias@domain instead.
 * Answers 2,848 with the account's record in buffer (password in plain
 * text) and its domain's position in *domainIndex; -1 when refused (the
 * calling thread then waits 3 s, as after a refused service login, and
 * with setting 243 (cfg_login_lockout_on) the failure counts towards the
 * account's lock-out); -3 when size is below 2,848. */
int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                         int32_t* domainIndex, void* buffer, int32_t size);
int32_t GetUserStat(const char* from, const char* to, const char* filter,
                    const char* outputFile);
int32_t CheckPasswordPolicy(const char* password, const char* name, const char* aliases);
int32_t GetUserSetting(const void* record, int32_t size, int32_t id, void* buffer,
                       int32_t bufSize);
int32_t SetUserSetting(void* record, int32_t size, int32_t id, const void* value,
                       int32_t length);
api_bool APIInitUsers(void** handle, const char* domain);
api_bool APIInitUsersQuery(void** handle, const char* domain, const char* query);
api_bool APINextUser(void* handle, void* buffer, int32_t size);
void APIDoneUsers(void* handle);

/* Remote accounts (record: 1,828 bytes) */
int32_t GetRACount(void);
int32_t LoadRA(int32_t index, void* buffer, int32_t size);
int32_t SaveRA(int32_t index, const void* buffer, int32_t size);
int32_t AddRA(const void* buffer, int32_t size);
int32_t DeleteRA(int32_t index);
int32_t GetRASetting(const void* record, int32_t size, int32_t id, void* buffer,
                     int32_t bufSize);
int32_t SetRASetting(void* record, int32_t size, int32_t id, const void* value,
                     int32_t length);

/* Schedules (record: 284 bytes) */
int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item, int32_t id,
                           void* buffer, int32_t bufSize);
int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                           const void* value, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* MAILADMIN_API_H */
