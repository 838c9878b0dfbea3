// The automation server of libPeltoCOM.so: the same classes as libapi.so's
// (api/com/), over this library's flat routines, with the shorter
// interfaces (APIObject's first 25 members, AccountObject without
// ValidateUser, StatisticsObject without GetSessions), registered under
// "PeltoCOM" only. Held accounts are written and deleted as this
// library's SaveUser and DeleteUser do (the earlier mail path rule; no
// maintenance-log line, group files and groupware left alone). Creating an object does not initialise the library (its
// load does). Where the members behave differently the routines are here.
//
// Where the earlier server had faults this one keeps the sound form:
//  - CreateTables and DropTables of the groupware service release and bind
//    the database layer again only after every running call has left it
//    (the frame holds the layer for unloading);
//  - their groupware commands and the database layer's re-bind are
//    checked: a command answered with 0 and a failed re-bind leave an
//    error-log line, and a failed re-bind fails the call (all were ignored);
//  - a StatisticsObject name that names no service selects nothing (it was
//    taken for SMTP, so Stop("smpt") stopped SMTP).
#include <cstring>
#include <string>
#include <vector>

#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/state.h"
#include "core/servicecmd.h"
#include "core/state.h"
#include "earlier/accounts.h"
#include "earlier/apiconstants.h"
#include "earlier/calendar.h"
#include "earlier/config.h"
#include "earlier/database.h"
#include "earlier/domains.h"
#include "earlier/library.h"
#include "earlier/logins.h"
#include "earlier/remote.h"
#include "earlier/services.h"
#include "earlier/startup.h"
#include "earlier/userstats.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "store/auth.h"
#include "store/calendar.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/logwriter.h"

namespace api::com {

namespace {

constexpr uint8_t kGroupwareService = 4;
constexpr int32_t kServiceCommand = 1280;
constexpr int32_t kGroupware = 2;  // CreateTables' service number
constexpr uint8_t kErrorLogType = 11;  // the error log (store/logwriter.h)

// GetProperty reads a setting once into 255 bytes: a longer one answers -3.
int32_t ReadSettingOnce(int32_t id, std::string& buffer) {
  constexpr int32_t kSize = 255;
  buffer.assign(kSize, '\0');
  const int32_t r = earlier::GetConfigSetting(id, buffer.data(), kSize);
  if (r >= 0) buffer.resize(std::min<size_t>(static_cast<size_t>(r), buffer.size()));
  return r;
}

int32_t GroupwareCommand(int32_t command) {
  return core::SendServiceCommandWait(kGroupwareService, kServiceCommand, command, 0);
}

// What went wrong in one table step, written to the error log once the
// database layer is bound again (the log may reach it).
class TablesStep {
 public:
  explicit TablesStep(const char* what) : what_(what) {}
  // One groupware command; an answer of 0 (none came, or a refusal) is
  // noted.
  int32_t Command(int32_t command) {
    const int32_t answer = GroupwareCommand(command);
    if (answer == 0) Note("command " + std::to_string(command) + " was answered with 0");
    return answer;
  }
  // Binds the database layer again; a failure is noted and returned.
  bool BindAgain() {
    if (earlier::LoadDatabaseLibrary()) return true;
    Note("the database layer could not be bound again; database calls fail until it is");
    return false;
  }
  // Writes the notes (with the layer bound again, or given up); `result`
  // passes through.
  bool Logged(bool result) const {
    for (const std::string& n : notes_)
      store::WriteLog(platform::CurrentThreadId(), kErrorLogType, "SYSTEM",
                      std::string(what_) + ": " + n, 1);
    return result;
  }

 private:
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  const char* what_;
  std::vector<std::string> notes_;
};

// The groupware service makes (3841, then 3843) or drops (3844, then 3842)
// its tables while this library has the database layer released. True
// when the service answered 1 to 3841 (3842) and the layer is bound again;
// every command answered 0 and a failed re-bind leave an error-log line.
bool CreateTables(int32_t service, const std::string& connection) {
  if (service != kGroupware) return CreateTablesFor(service, connection);
  if (!earlier::LoadDatabaseLibrary()) return false;
  earlier::LoadCalendarSettings("");
  store::CalendarSettings cal = store::GetCalendarSettings();
  cal.ConnectionString = connection.substr(0, 255);
  store::SetCalendarSettings(cal);
  earlier::SaveCalendarSettings("");
  TablesStep step("CreateTables of the groupware service");
  store::UnloadDatabaseLibrary();
  step.Command(0);
  const bool made = step.Command(3841) == 1;
  step.Command(3843);
  const bool bound = step.BindAgain();
  return step.Logged(made && bound);
}

bool DropTables(int32_t service) {
  if (service != kGroupware) return DropTablesFor(service);
  if (!earlier::LoadDatabaseLibrary()) return false;
  earlier::LoadCalendarSettings("");
  TablesStep step("DropTables of the groupware service");
  store::UnloadDatabaseLibrary();
  step.Command(3844);
  const bool dropped = step.Command(3842) == 1;
  const bool bound = step.BindAgain();
  return step.Logged(dropped && bound);
}

// The short names of the services the earlier server knows.
struct ServiceName {
  const char* name;
  uint8_t service;
};
constexpr ServiceName kServiceNames[] = {{"SMTP", 0}, {"POP3", 1}, {"IMAP", 8},   {"IM", 3},
                                         {"GW", 4},   {"CONTROL", 2}, {"FTP", 10}};

std::optional<uint8_t> SelectService(const std::string& name) {
  const std::string upper = platform::AnsiUpperCase(name);
  for (const ServiceName& s : kServiceNames)
    if (upper == s.name) return s.service;
  return std::nullopt;
}

// Method is a method name alone (empty: the plain password); a login by
// alias in any domain, the failure delay on.
bool HashLoginByMethodName(const std::string& user, const std::string& hash,
                           const std::string& ip, const std::string& method,
                           platform::RecordView record, std::string& domain) {
  const int32_t number = method.empty() ? static_cast<int32_t>(store::kAuthPlain)
                                        : earlier::HashMethodFromName(method);
  if (number < 0) return false;
  domain.clear();
  return earlier::AuthenticateLogin(static_cast<uint8_t>(number), user, hash, "",
                                    /*ownDomainOnly=*/false, /*useCache=*/true,
                                    /*noDelay=*/false, ip, domain, record);
}

// A held domain writes back the bytes of its 913 that changed since it was
// loaded; the rest of the stored record (another caller's changes, the
// current build's fields past 913) stays.
int32_t SaveDomainChanges(int32_t index, const void* buffer, const void* loaded, int32_t size) {
  if (!api::State().initialised) return api::kNotInitialised;
  const size_t earlierSize = core::Library().profile().domainRecordSize;
  if (index < 0 || index >= store::GetDomainListCount() || !buffer || !loaded ||
      size < static_cast<int32_t>(earlierSize))
    return api::kTooSmall;
  platform::Record record(store::kDomainRecordSize), base(store::kDomainRecordSize);
  std::memcpy(record.data(), buffer, earlierSize);
  std::memcpy(base.data(), loaded, earlierSize);
  if (!store::SaveDomainRecordChanges(record, base, index, "")) return api::kFailed;
  earlier::UpdateConfiguration();
  return api::kOk;
}

const ServerForm kForm = {
    /*typeLibName=*/"PeltoCOM",
    /*typeLibHelp=*/"PeltoCOM",
    /*aliasPrefix=*/nullptr,
    /*enterLibrary=*/&earlier::EnsureStarted,
    /*startObject=*/[] {},
    /*apiObjectMembers=*/25,
    /*accountObjectMembers=*/18,
    /*statisticsObjectMembers=*/6,
    FlatEntries{
        &earlier::Done,
        &earlier::Init,
        &earlier::UpdateConfiguration,
        &earlier::SaveConfig,
        &earlier::GetConfigSetting,
        &earlier::SetConfigSetting,
        &earlier::BackupConfig,
        &earlier::RestoreConfig,
        [](std::string_view from, std::string_view to, std::string_view filter, bool perDay,
           std::string_view out) { return earlier::ExportUserStatistics(from, to, filter, perDay, out); },
        &earlier::FindDomainIndex,
        &earlier::GetDomainIndex,
        &earlier::DeleteDomain,
        &earlier::RenameDomain,
        &earlier::LoadDomain,
        &earlier::AddDomain,
        &SaveDomainChanges,
        &earlier::GetDomainSetting,
        &earlier::SetDomainSetting,
        &earlier::SetDomainDefaults,
        &earlier::GetDomainBinding,
        &earlier::SetDomainBinding,
        &earlier::GetUserIndex,
        &earlier::LoadUser,
        &earlier::AddUser,
        &earlier::SaveUser,
        &earlier::GetUserSetting,
        &earlier::SetUserSetting,
        &earlier::AuthenticateUser,
        &earlier::SaveUserHeld,
        &earlier::DeleteUserHeld,
        &earlier::LoadRA,
        &earlier::DeleteRA,
        &earlier::GetRASetting,
        &earlier::SetRASetting,
        &earlier::GetScheduleSetting,
        &earlier::SetScheduleSetting,
    },
    /*resolveVariable=*/&earlier::ResolveEarlierVariable,
    /*readConfigSetting=*/&ReadSettingOnce,
    /*createTables=*/&CreateTables,
    /*dropTables=*/&DropTables,
    /*beforeDomainLookup=*/[] { earlier::ReloadIfSettingsChanged(); },
    /*domainsLowerCased=*/false,
    /*selectService=*/&SelectService,
    /*accountSaving=*/AccountSaving::PlainRecord,
    /*hashLogin=*/&HashLoginByMethodName,
};

}  // namespace

const ServerForm& Form() { return kForm; }

}  // namespace api::com
