// APIObject: server-wide configuration by property name or number, the
// domain list, configuration schedules, database tables, service actions.
// Members in the binding slot order of IAPIObject (include/apiobject.h).
#include <cstring>

#include "api/backup.h"
#include "api/buffers.h"
#include "api/com/comserver.h"
#include "api/domains.h"
#include "api/frame.h"
#include "api/schedules.h"
#include "api/settings.h"
#include "api/state.h"
#include "api/upgrade.h"
#include "antispam/challenge.h"
#include "antispam/spamsettings.h"
#include "core/idn.h"
#include "core/servicecmd.h"
#include "db/dbapi.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/calendar.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/locks.h"
#include "store/migration.h"
#include "store/setting_numbers.h"
#include "store/userstats.h"

namespace api::com {

namespace {

// CreateTablesFor cuts the log connection text to this many bytes before storing and using it. The
// accounts connection may have 255.
constexpr size_t kLogDbConnectionMax = 125;

// The state behind one IAPIObject pointer. The members below are free functions placed in a
// function table. Each gets the interface pointer, finds this object through Self and does its
// work inside Run, either directly or by way of Flat, Plain, Post or DomainSibling.
class APIObject : public ObjectBase {
 public:
  APIObject();
  // Raw result of the last member that records one, starting at 0. It can hold a positive count,
  // index or length as well as a negative error code, and GetLastErr hides the positive ones.
  // Members built on Plain or Post, and both schedule members, leave it as it was.
  int32_t lastErr = 0;
};

// The downcast is unchecked, so This must belong to an object created as an APIObject. It must not
// be null either, which Run tests first.
APIObject& Self(IAPIObject* This) { return static_cast<APIObject&>(*macom::Object::From(This)); }

// Common entry of the members. The body receives the object, and RunMember gets the interface
// identity and class name along with it. Set unloads for a member that may unload the database
// layer, as Done, ProcessUpgradeTasks and the table members for service 2 do.
HRESULT Run(IAPIObject* This, const std::function<void(APIObject&)>& body, bool unloads = false) {
  if (!This) return E_POINTER;
  APIObject& self = Self(This);
  return RunMember(self, IID_IAPIObject, u"QuorvelServer.APIObject", [&] { body(self); }, unloads);
}

// A flat result as the BOOL result and LastErr.
HRESULT Flat(IAPIObject* This, VARIANT_BOOL* result, const std::function<int32_t()>& call) {
  // Checked before anything else, so a call without a place for its result changes nothing and
  // leaves LastErr alone.
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    int32_t r = call();
    // The raw code is kept, while the caller sees just True or False. A script that gets False
    // reads LastErr next to learn the reason, for example -5 for a server that is not initialised.
    self.lastErr = r;
    *result = Bool(IsResultOK(r));
  });
}

// A BOOL result that leaves LastErr alone.
HRESULT Plain(IAPIObject* This, VARIANT_BOOL* result, const std::function<bool()>& call,
              bool unloads = false) {
  // After a False from such a member, LastErr still describes an earlier call, so it can't be used
  // to explain this one.
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) { *result = Bool(call()); }, unloads);
}

// Posts the command and returns without an answer from the service. The HRESULT therefore says
// nothing about whether the requested work succeeded. Where an answer is needed, the table
// functions below use SendServiceCommandWait instead.
HRESULT Post(IAPIObject* This, uint8_t service, int32_t msg, int32_t wParam, int32_t lParam) {
  return Run(This, [&](APIObject&) { core::PostServiceCommand(service, msg, wParam, lParam); });
}

// Empty text: the flat function is given no value.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The return value of the read doubles as the length: 40 leaves a string of 40 bytes, while 0 or a
// negative error gives an empty string. The connection texts written by CreateTablesFor have at
// most 255 bytes and so fit the buffer.
std::string ConfigText(int32_t id) {
  std::string buf(256, '\0');
  int32_t r = Form().flat.getConfigSetting(id, buf.data(), static_cast<int32_t>(buf.size()));
  buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return buf;
}

// Runs `call` with the layer switched to `connection`, then switches back.
// Lock 5 is held throughout, so no other caller of the layer works on the
// switched connection.
int32_t WithConnection(const std::string& connection, int32_t (*store::DbFunctions::*entry)(void)) {
  // The entry parameter selects one function pointer field of this table, so the caller decides
  // which kind of tables is created or dropped. The library has to be loaded before this point,
  // and both callers see to that.
  const auto& db = store::DbEntries();
  // Taken before the current connection is read and released when the function returns, after the
  // switch back. A narrower scope would let another caller run on the temporary connection, or
  // change the one that is about to be restored.
  store::DatabaseLockGuard lock5;
  db::ShortText old, next(connection);
  store::CallDb(db.DBGetConnection, int32_t{0}, old.data());
  store::CallDb(db.DBSetConnection, int32_t{0}, static_cast<DBTextIn>(next.data()));
  // The entry takes no parameters, so the zero is an argument for CallDb itself. The result is
  // held in a local because the old connection must be restored before returning, whether the
  // entry succeeded or not.
  int32_t r = store::CallDb(db.*entry, int32_t{0});
  store::CallDb(db.DBSetConnection, int32_t{0}, static_cast<DBTextIn>(old.data()));
  return r;
}

}  // namespace

// Service 0 is the accounts database, 1 the log, 2 the calendar and 3 the challenge-response
// tables; other numbers give false. Each branch stores the connection before it asks for the
// tables, so the new connection stays configured even when creating them fails.
bool CreateTablesFor(int32_t service, const std::string& connection) {
  switch (service) {
    case 0:
    case 1: {
      if (!store::LoadDatabaseLibrary()) return false;
      // One cut text serves both the setting and the table creation, so the tables are made on
      // exactly the connection that is stored. With service 1 and 200 bytes of input, the first
      // 125 are kept; with service 0 all 200 are.
      std::string text = connection.substr(0, service == 0 ? 255 : kLogDbConnectionMax);
      Form().flat.setConfigSetting(service == 0 ? store::setting::kAccountsDatabaseConnection : store::setting::kLogDatabaseConnection, text.data(),
                           static_cast<int32_t>(text.size()));
      Form().flat.saveConfig();
      return WithConnection(text, service == 0 ? &store::DbFunctions::DBCreateTables
                                               : &store::DbFunctions::DBCreateLogTables) != 0;
    }
    case 2: {
      // The calendar tables are made by a service in answer to the commands below, not through
      // this process's database layer. The layer is still unloaded when this branch returns, which
      // is why CreateTables announces an unload for service 2.
      store::UnloadDatabaseLibrary();
      // The whole settings structure is written back below. Loading it first keeps the other
      // calendar settings at their stored values while the connection is replaced.
      store::LoadCalendarSettings("");
      store::CalendarSettings cal = store::GetCalendarSettings();
      cal.ConnectionString = connection.substr(0, 255);
      store::SetCalendarSettings(cal);
      // The commands carry numbers and no connection text, so the new connection has to be saved
      // before they are sent.
      store::SaveCalendarSettings("");
      core::SendServiceCommandWait(4, 1280, 0, 0);
      // This second answer alone decides the result, and only the value 1 counts as success. The
      // answer to the command before it is not examined.
      return core::SendServiceCommandWait(4, 1280, 3841, 0) == 1;
    }
    case 3: {
      if (!store::LoadDatabaseLibrary()) return false;
      // Mode 0 loads and mode 1 saves. Loading first keeps the other spam settings intact when the
      // file is saved with the new connection.
      antispam::LoadOrSaveSpamSettings("", 0);
      antispam::SetSpamChallengeConnection(connection);
      // Without a spam folder there is nothing to save the connection to,
      // and the tables are created all the same; a folder whose file cannot
      // be written is a failure.
      if (!antispam::LoadOrSaveSpamSettings("", 1) && platform::IsDirectory(antispam::SpamFolder())) return false;
      db::ShortText text(connection);
      return store::CallDb(store::DbEntries().DBChallengeCreateTables, int32_t{0},
                           static_cast<DBTextIn>(text.data())) != 0;
    }
    default:
      return false;
  }
}

// Counterpart of CreateTablesFor with the same service numbers. It takes no connection: each
// branch works on the one already configured, and that setting is left in place after the tables
// are gone.
bool DropTablesFor(int32_t service) {
  switch (service) {
    case 0:
    case 1:
      if (!store::LoadDatabaseLibrary()) return false;
      // With no stored connection ConfigText gives an empty text, and the layer is then switched
      // to that empty text for the drop.
      return WithConnection(ConfigText(service == 0 ? store::setting::kAccountsDatabaseConnection : store::setting::kLogDatabaseConnection),
                            service == 0 ? &store::DbFunctions::DBDropTables
                                         : &store::DbFunctions::DBDropLogTables) != 0;
    case 2: {
      if (!store::LoadDatabaseLibrary()) return false;
      store::LoadCalendarSettings("");
      // The layer is unloaded while the service drops the calendar tables, then loaded again
      // below.
      store::UnloadDatabaseLibrary();
      int32_t r = core::SendServiceCommandWait(4, 1280, 3842, 0);
      // Runs whatever the service answered, so later calls find the layer loaded again. The answer
      // waits in r for that reason. CreateTablesFor has no such reload.
      store::LoadDatabaseLibrary();
      return r == 1;
    }
    case 3: {
      if (!store::LoadDatabaseLibrary()) return false;
      antispam::LoadOrSaveSpamSettings("", 0);
      db::ShortText text(antispam::SpamChallengeConnection());
      return store::CallDb(store::DbEntries().DBChallengeDropTables, int32_t{0},
                           static_cast<DBTextIn>(text.data())) != 0;
    }
    default:
      return false;
  }
}

namespace {

// A sibling DomainObject opened on (or prepared as) Domain.
HRESULT DomainSibling(IAPIObject* This, BSTR domain, VARIANT* result, const char* member) {
  if (!ClearOut(result)) return E_POINTER;
  // OpenSibling creates the object, calls the named member on it with the domain and receives the
  // address of lastErr for the outcome. With a null object the result stays as ClearOut left it,
  // so the caller has to look at LastErr rather than the HRESULT.
  return Run(This, [&](APIObject& self) {
    if (IDispatch* obj = OpenSibling("PeltoCOM.DomainObject", member, domain, &self.lastErr)) {
      result->vt = VT_DISPATCH;
      result->pdispVal = obj;  // the creation's reference goes to the caller
    }
  });
}

// ---- members, in slot order ----

HRESULT Done(IAPIObject* This) {
  return Run(
      This,
      [](APIObject& self) {
        // Setting LastErr to 0 afterwards wipes out the error of an earlier member.
        // UpdateConfiguration and ReloadServices do the same, as none of the three returns a
        // result.
        Form().flat.done();
        self.lastErr = 0;
      },
      true);
}

HRESULT Init(IAPIObject* This, BSTR path, VARIANT_BOOL* result) {
  return Flat(This, result, [&] {
    // The local string must outlive the call, because OrNull returns a pointer into it. An empty
    // path reaches init as a null pointer.
    std::string p = NameFromBstr(path);
    return Form().flat.init(OrNull(p));
  });
}

HRESULT UpdateConfiguration(IAPIObject* This) {
  return Run(This, [](APIObject& self) {
    Form().flat.updateConfiguration();
    self.lastErr = 0;
  });
}

HRESULT ReloadServices(IAPIObject* This) {
  return Run(This, [](APIObject& self) {
    ReloadServicesImpl();
    self.lastErr = 0;
  });
}

// Into / from the package file Path: 0, -1 failed, -5 not initialised.
HRESULT BackupConfig(IAPIObject* This, BSTR path, VARIANT_BOOL* result) {
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // during the call. Unlike Init, an empty path is passed here as empty text, not as null.
  return Flat(This, result, [&] { return Form().flat.backupConfig(NameFromBstr(path).c_str()); });
}

HRESULT RestoreConfig(IAPIObject* This, BSTR path, VARIANT_BOOL* result) {
  return Flat(This, result, [&] { return Form().flat.restoreConfig(NameFromBstr(path).c_str()); });
}

HRESULT SpamIndexNow(IAPIObject* This, BSTR email, VARIANT_BOOL* result) {
  return Flat(This, result, [&] {
    std::string e = NameFromBstr(email);
    return SpamIndexNowImpl(OrNull(e));
  });
}

HRESULT GetDomainCount(IAPIObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    // The same number goes to the caller and to LastErr, so an error code appears as a negative
    // count. A count of 12 is stored as 12, but LastErr then reads 0.
    self.lastErr = GetDomainCountImpl();
    *result = self.lastErr;
  });
}

// A failed write reports False and LastErr -1.
HRESULT Save(IAPIObject* This, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    // Any result from 0 upwards counts as written. Negative codes are folded into kFailed, so
    // their differences are not visible to the caller.
    const bool written = Form().flat.saveConfig() >= 0;
    self.lastErr = written ? kOk : kFailed;
    *result = Bool(written);
  });
}

HRESULT DeleteDomain(IAPIObject* This, BSTR domain, VARIANT_BOOL* result) {
  return Flat(This, result, [&] {
    // Tested before the lookup, so an uninitialised server is reported as such and not as an
    // unknown domain. The cast gives both returns of the lambda the same type, which its deduced
    // return type requires.
    if (!State().initialised) return static_cast<int32_t>(kNotInitialised);
    // The lookup result is handed straight on, so deleteDomain also receives whatever findDomain
    // answers for an unknown name.
    return Form().flat.deleteDomain(Form().flat.findDomain(NameFromBstr(domain)));
  });
}

HRESULT RenameDomain(IAPIObject* This, BSTR oldDomain, BSTR newDomain, VARIANT_BOOL* result) {
  return Flat(This, result, [&] {
    std::string o = NameFromBstr(oldDomain), n = NameFromBstr(newDomain);
    return Form().flat.renameDomain(o.c_str(), n.c_str());
  });
}

HRESULT SetProperty(IAPIObject* This, VARIANT command, VARIANT value, VARIANT_BOOL* result) {
  return Flat(This, result, [&] {
    // SetPropertyPattern works out the setting number and the bytes of the value, then hands both
    // to the lambda. The Config family has to match the one used in GetProperty, or the same name
    // could resolve differently for reading and writing.
    return SetPropertyPattern(command, value, PropFamily::Config,
                              [](int32_t id, const void* data, int32_t length) {
                                return Form().flat.setConfigSetting(id, data, length);
                              });
  });
}

HRESULT GetLastErr(IAPIObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  // Positive values are counts, indexes or lengths, not errors, so they read as 0: a stored 3
  // gives 0, a stored -5 gives -5. Reading does not reset the value.
  return Run(This, [&](APIObject& self) { *result = self.lastErr > 0 ? 0 : self.lastErr; });
}

// Room for every name and the final zero byte; read again when the list
// grew meanwhile.
HRESULT GetDomainList(IAPIObject* This, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    std::string buf;
    int32_t r = ReadZeroList(GetDomainCountImpl, 96, GetDomainListImpl, buf);
    self.lastErr = r;
    *result = ToBstr(ZeroListText(buf, r));
  });
}

HRESULT GetDomain(IAPIObject* This, int32_t index, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    // LastErr is 0 even for a negative index. Such an index never reaches the store and is
    // answered with empty text.
    self.lastErr = 0;
    *result = ToBstr(index >= 0 ? store::GetDomainNameByIndex(index) : std::string());
  });
}

HRESULT OpenDomain(IAPIObject* This, BSTR domain, VARIANT* result) {
  return DomainSibling(This, domain, result, "Open");
}

HRESULT NewDomain(IAPIObject* This, BSTR domain, VARIANT* result) {
  return DomainSibling(This, domain, result, "New");
}

HRESULT GetProperty(IAPIObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    // The null stands where a value would go, since reading has none. The number selects the
    // setting, and the type decides how its bytes become a VARIANT.
    ResolvedVariable rv = ResolveCommand(command, nullptr, PropFamily::Config);
    std::string buf;
    int32_t r = Form().readConfigSetting(rv.number, buf);
    self.lastErr = r;
    // A length of 0 is still converted, so an empty setting differs from a failed read, which
    // leaves the result as ClearOut set it.
    if (r >= 0) *result = BufferToVariant(rv.type, buf);
  });
}

HRESULT GetDomainIndex(IAPIObject* This, BSTR domain, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject& self) {
    std::string d = NameFromBstr(domain);
    // A found index and an error code share this one number. Index 0 is not negative and therefore
    // no error.
    self.lastErr = Form().flat.getDomainIndex(d.c_str());
    *result = self.lastErr;
  });
}

HRESULT GetSchedule(IAPIObject* This, VARIANT command, VARIANT* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) {
    ResolvedVariable rv = ResolveCommand(command, nullptr, PropFamily::Config);
    // ScheduleSibling gets a reader instead of the data and supplies the buffer and size itself.
    // The lambda borrows rv by reference, so it must not be kept beyond this call.
    IDispatch* obj = ScheduleSibling(
        [&](void* buf, int32_t size) { return Form().flat.getConfigSetting(rv.number, buf, size); });
    // Without an object the result stays cleared and LastErr is not updated, so callers have to
    // test the returned VARIANT.
    if (obj) {
      result->vt = VT_DISPATCH;
      result->pdispVal = obj;
    }
  });
}

HRESULT SetSchedule(IAPIObject* This, VARIANT command, VARIANT schedule, VARIANT_BOOL* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) {
    ResolvedVariable rv = ResolveCommand(command, nullptr, PropFamily::Config);
    std::string buf;
    // A value that is no schedule ends here without writing the setting, and the caller sees the
    // False that ClearOut has already stored.
    if (!ScheduleOf(schedule, buf)) return;
    *result = Bool(IsResultOK(Form().flat.setConfigSetting(rv.number, buf.data(), kScheduleRecordSize)));
  });
}

// Shared body of the two exported statistics members, which differ in perDay. It has no slot of
// its own in the function table.
HRESULT UserStatistics(IAPIObject* This, BSTR from, BSTR to, BSTR filter, BSTR output, bool perDay,
                       VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    // Plain has no error code to pass on, so an uninitialised server and an empty output name both
    // appear as a bare False.
    if (!State().initialised) return false;
    std::string out = NameFromBstr(output);
    if (out.empty()) return false;
    return Form().flat.exportUserStatistics(FromBstr(from), FromBstr(to), FromBstr(filter), perDay, out);
  });
}

HRESULT GetUserStatistics(IAPIObject* This, BSTR from, BSTR to, BSTR filter, BSTR output,
                          VARIANT_BOOL* result) {
  return UserStatistics(This, from, to, filter, output, false, result);
}

HRESULT GetUserStatisticsDays(IAPIObject* This, BSTR from, BSTR to, BSTR filter, BSTR output,
                              VARIANT_BOOL* result) {
  return UserStatistics(This, from, to, filter, output, true, result);
}

HRESULT CreateTables(IAPIObject* This, int32_t service, BSTR connection, VARIANT_BOOL* result) {
  // The unload flag has to agree with the branches of CreateTablesFor and DropTablesFor that call
  // UnloadDatabaseLibrary. At present that is service 2 in both.
  return Plain(
      This, result, [&] { return Form().createTables(service, FromBstr(connection)); }, service == 2);
}

HRESULT DropTables(IAPIObject* This, int32_t service, VARIANT_BOOL* result) {
  return Plain(This, result, [&] { return Form().dropTables(service); }, service == 2);
}

// Challenge-response: the held senders of a recipient and their folders.
HRESULT ChallengeResponseList(IAPIObject* This, BSTR recipient, BSTR flags, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) {
    *result = ToBstr(antispam::GetChallengeList(NameFromBstr(recipient), FromBstr(flags)));
  });
}
HRESULT ChallengeResponseAdd(IAPIObject* This, BSTR recipient, BSTR email, BSTR state,
                             VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    // Addresses, folders, domain names and file paths are converted with NameFromBstr, free text
    // such as this state with FromBstr. Keep to that split when adding arguments.
    return antispam::AddChallengeSender(NameFromBstr(recipient), NameFromBstr(email), FromBstr(state));
  });
}
HRESULT ChallengeResponseDelete(IAPIObject* This, BSTR recipient, BSTR email, BSTR folder,
                                VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    return antispam::DeleteChallengeEmail(NameFromBstr(recipient), NameFromBstr(email), NameFromBstr(folder));
  });
}
HRESULT ChallengeResponseAuthorize(IAPIObject* This, BSTR folder, VARIANT_BOOL* result) {
  return Plain(This, result, [&] { return antispam::AuthorizeChallengeFolder(NameFromBstr(folder)); });
}
HRESULT ChallengeResponsePath(IAPIObject* This, BSTR folder, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) {
    *result = ToBstr(antispam::GetChallengeFolderPath(NameFromBstr(folder)));
  });
}

// Five of these members send message 1280 to service 2, and wParam alone tells them apart: 3, 6,
// 4, 5 and 7. Giving one number to two members would make them trigger the same action.
// RemoteAccountNow and ETRNNow both use 1, which is distinct because they address services 1 and
// 0.
HRESULT AntiVirusUpdate(IAPIObject* This) { return Post(This, 2, 1280, 3, 0); }
HRESULT AntiSpamUpdate(IAPIObject* This) { return Post(This, 2, 1280, 6, 0); }
HRESULT SpamCompactDB(IAPIObject* This) { return Post(This, 0, 1440, 3, 0); }
HRESULT ConnectNow(IAPIObject* This) { return Post(This, 2, 1290, 0, 0); }
HRESULT RemoteServerWatchdogNow(IAPIObject* This) { return Post(This, 2, 1280, 4, 0); }
HRESULT TaskEventNow(IAPIObject* This, int32_t index) { return Post(This, 2, 1280, 5, index); }
HRESULT RemoteAccountNow(IAPIObject* This, int32_t index) { return Post(This, 1, 1280, 1, index); }
HRESULT FTPSyncNow(IAPIObject* This, int32_t host, int32_t item) {
  // Two numbers share lParam, host in the upper 16 bits and item in the lower: host 2 and item 5
  // give 0x00020005, or 131077. The item must lie between 0 and 65535, since higher bits would mix
  // into the host. Shifting as unsigned avoids overflow of a signed value.
  return Post(This, 2, 1280, 7,
              static_cast<int32_t>((static_cast<uint32_t>(host) << 16) | static_cast<uint32_t>(item)));
}
HRESULT ETRNNow(IAPIObject* This, int32_t index) { return Post(This, 0, 1280, 1, index); }

HRESULT CheckDBConnection(IAPIObject* This, BSTR connection, VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    // DbEntries is used right below, so the library has to be loaded first. If that fails, the
    // answer is False, the same as for a connection that does not work.
    if (!store::LoadDatabaseLibrary()) return false;
    db::ShortText text(FromBstr(connection));
    return store::CallDb(store::DbEntries().DBCheckConnection, int32_t{0},
                         static_cast<DBTextIn>(text.data())) != 0;
  });
}

HRESULT CheckDNSServer(IAPIObject* This, BSTR dns, VARIANT_BOOL* result) {
  return Plain(This, result, [&] { return store::TestDNSServer(FromBstr(dns)); });
}

// Mailbox migration (store/migration.h).
HRESULT MigrateMessages(IAPIObject* This, VARIANT_BOOL single, BSTR user, BSTR pass, BSTR domain,
                        BSTR bulkFile, VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    // VARIANT_TRUE is -1, so the flag is compared with 0 and not with 1.
    return store::QueueMigrationAccounts(single != 0, NameFromBstr(user), FromBstr(pass),
                                         NameFromBstr(domain), NameFromBstr(bulkFile));
  });
}
HRESULT MigrateMessagesAccounts(IAPIObject* This, VARIANT_BOOL single, BSTR user, BSTR pass,
                                BSTR bulkFile, VARIANT_BOOL* result) {
  return Plain(This, result, [&] {
    return store::MigrateAccountsNow(single != 0, NameFromBstr(user), FromBstr(pass),
                                     NameFromBstr(bulkFile));
  });
}
HRESULT MigrationFinish(IAPIObject* This, int32_t* result) {
  if (!ClearOut(result)) return E_POINTER;
  return Run(This, [&](APIObject&) { *result = store::FinishMigration(); });
}

// True unless the configuration rewrite was due and failed; it may unload
// the database layer.
HRESULT ProcessUpgradeTasks(IAPIObject* This, BSTR previousVersion, VARIANT_BOOL* result) {
  return Plain(
      This, result, [&] { return RunUpgradeTasks(FromBstr(previousVersion)); }, true);
}

// "xn--" labels to Unicode, returned as UTF-8 with each byte one character
// of the code page.
HRESULT IDNToUTF8(IAPIObject* This, BSTR idn, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  // For example, "xn--mnchen-3ya" becomes the seven characters of "münchen". In UTF-8 the ü takes
  // two bytes, C3 BC, so the returned text has eight characters.
  return Run(This, [&](APIObject&) {
    *result = ToBstr(platform::Utf16ToUtf8(core::IDNToUnicode(FromBstr(idn))));
  });
}

// The reverse: the code page's characters read as UTF-8 bytes, labels with
// non-ASCII characters become "xn--" and Punycode.
HRESULT UTF8ToIDN(IAPIObject* This, BSTR utf8, BSTR* result) {
  if (!ClearOut(result)) return E_POINTER;
  // Expects the form that IDNToUTF8 returns: the eight-character text for "münchen" is first
  // joined back into seven characters, then encoded as "xn--mnchen-3ya".
  return Run(This, [&](APIObject&) {
    *result = ToBstr(core::UnicodeToIDN(platform::Utf8ToUtf16(FromBstr(utf8))));
  });
}

// Entries are matched to slots by position. The assertions below check the layout of the
// structure, not this list, and two neighbours with equal signatures, such as AntiVirusUpdate and
// AntiSpamUpdate, could be swapped without a compile error.
const IAPIObjectVtbl kVtbl = {
    MACOM_DISPATCH_INIT(IAPIObject),
    Done, Init, UpdateConfiguration, ReloadServices, BackupConfig, RestoreConfig, SpamIndexNow,
    GetDomainCount, Save, DeleteDomain, RenameDomain, SetProperty, GetLastErr, GetDomainList,
    GetDomain, OpenDomain, NewDomain, GetProperty, GetDomainIndex, GetSchedule, SetSchedule,
    GetUserStatistics, GetUserStatisticsDays, CreateTables, DropTables, ChallengeResponseList,
    ChallengeResponseAdd, ChallengeResponseDelete, ChallengeResponseAuthorize,
    ChallengeResponsePath, AntiVirusUpdate, AntiSpamUpdate, SpamCompactDB, ConnectNow,
    RemoteServerWatchdogNow, TaskEventNow, RemoteAccountNow, FTPSyncNow, ETRNNow,
    CheckDBConnection, CheckDNSServer, MigrateMessages, MigrateMessagesAccounts, MigrationFinish,
    ProcessUpgradeTasks, IDNToUTF8, UTF8ToIDN};

// The binding slots (offset on 32-bit Windows / 4).
static_assert(offsetof(IAPIObjectVtbl, Done) == 7 * sizeof(void*));
// Seven slots come first, three of IUnknown and four of IDispatch, so the first own member sits at
// 7 and this one at 8.
static_assert(offsetof(IAPIObjectVtbl, Init) == 8 * sizeof(void*));
static_assert(offsetof(IAPIObjectVtbl, Save) == 15 * sizeof(void*));
static_assert(offsetof(IAPIObjectVtbl, SetProperty) == 18 * sizeof(void*));
static_assert(offsetof(IAPIObjectVtbl, get_LastErr) == 19 * sizeof(void*));
static_assert(offsetof(IAPIObjectVtbl, GetProperty) == 24 * sizeof(void*));
static_assert(offsetof(IAPIObjectVtbl, UTF8ToIDN) == 53 * sizeof(void*));
// With 47 own members the table has 54 slots, the last being 53. Adding or removing a member stops
// the build here until the counts are brought into line.
static_assert(sizeof(IAPIObjectVtbl) == (7 + 47) * sizeof(void*));

using V = IAPIObjectVtbl;
// Connects each slot with the name and dispatch number that late-bound clients use. The numbers do
// not follow the position: LastErr stands before GetDomainList but has 217, not 213. Clients may
// have stored these numbers, so existing ones must not change. The first 25 entries must stay Done
// to DropTables, because kShortInfo uses the front of this same array.
const MACOM_MEMBER kMembers[] = {
    MACOM_METHOD(V, Done, 201),
    MACOM_METHOD_RET(V, Init, 202),
    MACOM_METHOD(V, UpdateConfiguration, 203),
    MACOM_METHOD(V, ReloadServices, 204),
    MACOM_METHOD_RET(V, BackupConfig, 205),
    MACOM_METHOD_RET(V, RestoreConfig, 206),
    MACOM_METHOD_RET(V, SpamIndexNow, 207),
    MACOM_METHOD_RET(V, GetDomainCount, 208),
    MACOM_METHOD_RET(V, Save, 209),
    MACOM_METHOD_RET(V, DeleteDomain, 210),
    MACOM_METHOD_RET(V, RenameDomain, 211),
    MACOM_METHOD_RET(V, SetProperty, 212),
    MACOM_GET(V, get_LastErr, "LastErr", 217),
    MACOM_METHOD_RET(V, GetDomainList, 213),
    MACOM_METHOD_RET(V, GetDomain, 214),
    MACOM_METHOD_RET(V, OpenDomain, 215),
    MACOM_METHOD_RET(V, NewDomain, 216),
    MACOM_METHOD_RET(V, GetProperty, 218),
    MACOM_METHOD_RET(V, GetDomainIndex, 219),
    MACOM_METHOD_RET(V, GetSchedule, 220),
    MACOM_METHOD_RET(V, SetSchedule, 221),
    MACOM_METHOD_RET(V, GetUserStatistics, 222),
    MACOM_METHOD_RET(V, GetUserStatisticsDays, 223),
    MACOM_METHOD_RET(V, CreateTables, 224),
    MACOM_METHOD_RET(V, DropTables, 225),
    MACOM_METHOD_RET(V, ChallengeResponseList, 226),
    MACOM_METHOD_RET(V, ChallengeResponseAdd, 227),
    MACOM_METHOD_RET(V, ChallengeResponseDelete, 228),
    MACOM_METHOD_RET(V, ChallengeResponseAuthorize, 229),
    MACOM_METHOD_RET(V, ChallengeResponsePath, 230),
    MACOM_METHOD(V, AntiVirusUpdate, 231),
    MACOM_METHOD(V, AntiSpamUpdate, 232),
    MACOM_METHOD(V, SpamCompactDB, 233),
    MACOM_METHOD(V, ConnectNow, 234),
    MACOM_METHOD(V, RemoteServerWatchdogNow, 235),
    MACOM_METHOD(V, TaskEventNow, 236),
    MACOM_METHOD(V, RemoteAccountNow, 237),
    MACOM_METHOD(V, FTPSyncNow, 238),
    MACOM_METHOD(V, ETRNNow, 239),
    MACOM_METHOD_RET(V, CheckDBConnection, 240),
    MACOM_METHOD_RET(V, CheckDNSServer, 241),
    MACOM_METHOD_RET(V, Migration_MigrateMessages, 242),
    MACOM_METHOD_RET(V, Migration_MigrateMessagesAccounts, 243),
    MACOM_METHOD_RET(V, Migration_Finish, 244),
    MACOM_METHOD_RET(V, ProcessUpgradeTasks, 245),
    MACOM_METHOD_RET(V, IDNToUTF8, 246),
    MACOM_METHOD_RET(V, UTF8ToIDN, 247),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 47);

const MACOM_INTERFACE kInfo = {"IAPIObject", &IID_IAPIObject, 47, kMembers};

// The interface of the first 25 members (Done to DropTables): the later
// slots answer E_NOTIMPL and their names are unknown.
constexpr size_t kShortMembers = 25;
// The table keeps its full size although 25 members work. A client that calls a later slot reaches
// a stub there instead of reading beyond the end of the table.
const IAPIObjectVtbl kShortVtbl = {
    MACOM_DISPATCH_INIT(IAPIObject),
    Done, Init, UpdateConfiguration, ReloadServices, BackupConfig, RestoreConfig, SpamIndexNow,
    GetDomainCount, Save, DeleteDomain, RenameDomain, SetProperty, GetLastErr, GetDomainList,
    GetDomain, OpenDomain, NewDomain, GetProperty, GetDomainIndex, GetSchedule, SetSchedule,
    GetUserStatistics, GetUserStatisticsDays, CreateTables, DropTables,
    NOT_IMPLEMENTED(ChallengeResponseList), NOT_IMPLEMENTED(ChallengeResponseAdd),
    NOT_IMPLEMENTED(ChallengeResponseDelete), NOT_IMPLEMENTED(ChallengeResponseAuthorize),
    NOT_IMPLEMENTED(ChallengeResponsePath), NOT_IMPLEMENTED(AntiVirusUpdate),
    NOT_IMPLEMENTED(AntiSpamUpdate), NOT_IMPLEMENTED(SpamCompactDB), NOT_IMPLEMENTED(ConnectNow),
    NOT_IMPLEMENTED(RemoteServerWatchdogNow), NOT_IMPLEMENTED(TaskEventNow),
    NOT_IMPLEMENTED(RemoteAccountNow), NOT_IMPLEMENTED(FTPSyncNow), NOT_IMPLEMENTED(ETRNNow),
    NOT_IMPLEMENTED(CheckDBConnection), NOT_IMPLEMENTED(CheckDNSServer),
    NOT_IMPLEMENTED(MigrateMessages), NOT_IMPLEMENTED(MigrateMessagesAccounts),
    NOT_IMPLEMENTED(MigrationFinish), NOT_IMPLEMENTED(ProcessUpgradeTasks),
    NOT_IMPLEMENTED(IDNToUTF8), NOT_IMPLEMENTED(UTF8ToIDN)};
// Slot 7 + 25 - 1 = 31 has to be DropTables. This ties the short count to the place where the
// stubs begin.
static_assert(offsetof(IAPIObjectVtbl, DropTables) == (7 + kShortMembers - 1) * sizeof(void*));
// Shares kMembers but stops after 25 entries, so name lookup never gets to the members that are
// stubs.
const MACOM_INTERFACE kShortInfo = {"IAPIObject", &IID_IAPIObject, static_cast<UINT>(kShortMembers), kMembers};

// The form is read when the object is created, and the object keeps its choice. Table and
// description are chosen by the same test and must agree, or names would be offered for slots that
// are stubs. A member count other than 25 selects the full interface.
APIObject::APIObject()
    : ObjectBase(Form().apiObjectMembers == kShortMembers ? &kShortVtbl : &kVtbl,
                 Form().apiObjectMembers == kShortMembers ? kShortInfo : kInfo, Com().counts) {}

}  // namespace

// Gives the full description of 47 members, also when new objects are created with the short one.
const MACOM_INTERFACE& APIObjectInfo() { return kInfo; }

IDispatch* CreateAPIObject() {
  // Must come before the construction, because the constructor already reads Form() and Com().
  InitForObject();
  // No pointer to the object is kept here. Its lifetime depends on the reference count, and the
  // caller has to release the returned interface.
  return (new APIObject)->Dispatch();
}

}  // namespace api::com
