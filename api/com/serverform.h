// What the automation servers built from these classes differ in: the
// library's flat routines the members call, the length of each interface,
// registration names, and the few members that behave differently. Each
// server library defines Form() once (libapi.so in api/exports/comform.cpp,
// libPeltoCOM.so in earlier/com/form.cpp); the classes read it and never
// ask which library they are in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/propnames.h"
#include "platform/record.h"

namespace api::com {

// The flat routines of the serving library (results as the flat exports
// answer them).
struct FlatEntries {
  void (*done)();
  int32_t (*init)(const char* path);
  int32_t (*updateConfiguration)();
  // 0 when the configuration was written, else a negative result.
  int32_t (*saveConfig)();
  int32_t (*getConfigSetting)(int32_t id, void* buffer, int32_t size);
  int32_t (*setConfigSetting)(int32_t id, const void* value, int32_t length);
  int32_t (*backupConfig)(const char* packageFile);
  int32_t (*restoreConfig)(const char* packageFile);
  bool (*exportUserStatistics)(std::string_view from, std::string_view to,
                               std::string_view filter, bool perDay,
                               std::string_view outputFile);
  // domains
  int32_t (*findDomain)(std::string_view name);  // position, -1 none
  int32_t (*getDomainIndex)(const char* domain);
  int32_t (*deleteDomain)(int32_t index);
  int32_t (*renameDomain)(const char* oldDomain, const char* newDomain);
  int32_t (*loadDomain)(int32_t index, void* buffer, int32_t size);
  int32_t (*addDomain)(const char* domain, const void* buffer, int32_t size);
  // Writes what changed between `loaded` and `buffer` (a library that
  // writes whole records ignores `loaded`).
  int32_t (*saveDomainChanges)(int32_t index, const void* buffer, const void* loaded,
                               int32_t size);
  int32_t (*getDomainSetting)(const void* record, int32_t size, int32_t id, void* buffer,
                              int32_t bufSize);
  int32_t (*setDomainSetting)(void* record, int32_t size, int32_t id, const void* value,
                              int32_t length);
  int32_t (*setDomainDefaults)(void* record, int32_t size, int32_t force);
  std::string (*getDomainBinding)(int32_t index);
  bool (*setDomainBinding)(int32_t index, std::string_view text);
  // accounts
  int32_t (*getUserIndex)(const char* domain, const char* alias);
  int32_t (*loadUser)(const char* domain, int32_t index, void* buffer, int32_t size);
  int32_t (*addUser)(const char* domain, const void* buffer, int32_t size);
  int32_t (*saveUser)(const char* domain, int32_t index, const void* buffer, int32_t size);
  int32_t (*getUserSetting)(const void* record, int32_t size, int32_t id, void* buffer,
                            int32_t bufSize);
  int32_t (*setUserSetting)(void* record, int32_t size, int32_t id, const void* value,
                            int32_t length);
  int32_t (*authenticateUser)(const char* user, const char* password, const char* ip,
                              int32_t* domainIndex, void* buffer, int32_t size);
  // saveUser and a delete for an account a caller holds, opened with the
  // first alias `heldFirstAlias`: found again under the lock of the write
  // (gone: -1), never written over a neighbour.
  int32_t (*saveUserHeld)(const char* domain, int32_t index, const void* buffer, int32_t size,
                          std::string_view heldFirstAlias);
  int32_t (*deleteUserHeld)(const char* domain, int32_t index, std::string_view heldFirstAlias);
  // remote accounts and schedules
  int32_t (*loadRA)(int32_t index, void* buffer, int32_t size);
  int32_t (*deleteRA)(int32_t index);
  int32_t (*getRASetting)(const void* record, int32_t size, int32_t id, void* buffer,
                          int32_t bufSize);
  int32_t (*setRASetting)(void* record, int32_t size, int32_t id, const void* value,
                          int32_t length);
  int32_t (*getScheduleSetting)(const void* schedule, int32_t size, int32_t item, int32_t id,
                                void* buffer, int32_t bufSize);
  int32_t (*setScheduleSetting)(void* schedule, int32_t size, int32_t item, int32_t id,
                                const void* value, int32_t length);
};

// How AccountObject keeps a new account. (A held account is written back
// only over the account it loaded, in either form.)
enum class AccountSaving : uint8_t {
  // Save of a new account applies the default.ini defaults once (mailbox
  // type 1 first), generates a missing password and holds the position
  // AddUser answers.
  DefaultsAndHeldWrites,
  // Save of a new account adds the record as it is and holds the position
  // GetUserIndex reports for its first alias; it is no longer new even when
  // the add failed. SetProperty applies the defaults once, leaving the
  // mailbox type as it is.
  PlainRecord,
};

// A hash login of AuthenticateUserHash: Method as the client passed it;
// the account found goes to `record` and its domain to `domain`.
using HashLogin = bool (*)(const std::string& user, const std::string& hash,
                           const std::string& ip, const std::string& method,
                           platform::RecordView record, std::string& domain);

struct ServerForm {
  // Registration: ProgIDs <typeLibName>.<class>; aliasPrefix (or null) is
  // a second ProgID registered for each class.
  const char* typeLibName;
  const char* typeLibHelp;
  const char* aliasPrefix;
  // Every member frame and creation first brings the library's state up.
  void (*enterLibrary)();
  // What creating any object does besides clearing it.
  void (*startObject)();
  // Members of the type library's interfaces that have a dispatch number
  // (the later slots of a shorter interface answer E_NOTIMPL).
  size_t apiObjectMembers;
  size_t accountObjectMembers;
  size_t statisticsObjectMembers;
  FlatEntries flat;
  // Setting number and value type of a property Command (as
  // api::ResolveVariable).
  ResolvedVariable (*resolveVariable)(std::string_view command, bool commandEmptyVariant,
                                      std::optional<ValueKind> value, PropFamily family);
  // APIObject.GetProperty's read of a setting: the result, `buffer` cut to
  // it when it is 0 or more.
  int32_t (*readConfigSetting)(int32_t id, std::string& buffer);
  // APIObject.CreateTables / DropTables; they run with the database layer
  // held for unloading (no other call inside it).
  bool (*createTables)(int32_t service, const std::string& connection);
  bool (*dropTables)(int32_t service);
  // DomainObject.Open, and Save of a new domain, first call this.
  void (*beforeDomainLookup)();
  // Whether the domain part of an address is lower-cased when split.
  bool domainsLowerCased;
  // The service a StatisticsObject name selects; none for an unknown name.
  std::optional<uint8_t> (*selectService)(const std::string& name);
  AccountSaving accountSaving;
  HashLogin hashLogin;
};

const ServerForm& Form();

}  // namespace api::com
