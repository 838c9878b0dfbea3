// The automation server of libPeltoCOM.so beside libapi.so's: both
// registered into one registry file over one installation, objects created
// by ProgID and called by name through the C script host, or by slot, and
// both libraries' class factories used from several threads in one
// process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apiobject.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"

namespace {

using testsupport::Storage;

// Both fixtures write the value InstallDir under this key, and the time of that write matters: a
// library loaded after it finds an installation, one loaded before it does not.
constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";
// Byte size of the user record buffers handed to AddUser, LoadUser and the setting functions. The
// tests also touch raw bytes at offsets 0, 665, 774, 775 and 1030, so those positions and this
// size belong to the same record layout.
constexpr int32_t kUser = 2848;
// Byte size of the domain record as libapi.so's exports take it. It is 256 bytes longer than the
// 913 the earlier library knows, which is what the held-domain test relies on.
constexpr int32_t kCurrentDomain = 1169;

// The text from sh_string belongs to the caller, so it is copied and freed here. The variant
// itself is left uncleared; its owner still has to do that.
std::string Str(const VARIANT& v) {
  char* s = sh_string(&v);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

// Looks up which library file is registered for a class. An absent key yields the empty default,
// which equals neither library path and so fails the comparison in the test.
std::string InprocServer(const CLSID& clsid) {
  // A GUID in registry form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. The 39th
  // element is the terminator, which the string built below leaves out so that it does not end up
  // inside the key path.
  OLECHAR text[39];
  StringFromGUID2(&clsid, text, 39);
  return platform::RegistryReadString(
      "HKEY_CLASSES_ROOT\\CLSID\\" + platform::Utf16ToCp1252(std::u16string(text, 38)) +
          "\\InprocServer32",
      "");
}

// A member's dispatch number by name; DISP_E_UNKNOWNNAME as the error.
HRESULT DispId(IDispatch* obj, const char* name, DISPID& id) {
  // The wide copy needs a name of its own: GetIDsOfNames takes non-const string pointers, and the
  // buffer has to live until the call returns.
  std::u16string w = platform::Cp1252ToUtf16(name);
  LPOLESTR names[1] = {w.data()};
  return obj->lpVtbl->GetIDsOfNames(obj, &IID_NULL, names, 1, 0, &id);
}

using RegisterFn = HRESULT (*)();

// Both libraries loaded over one installation, the registry naming it;
// libapi.so and then libPeltoCOM.so registered.
class EarlierComServer : public ::testing::Test {
 protected:
  // Kept apart from Start so that a derived fixture can replace SetUp and pick another storage for
  // its installation.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(Storage::Files)); }
  // The order carries meaning. libapi.so comes first because it sets up the sample installation;
  // InstallDir is written before the second library is opened, so that one finds an installation
  // as it loads; registration comes last. Each step asserts, since the later ones make no sense
  // after a failure.
  void Start(Storage storage) {
    // Both Open calls get the same registry file and the same run folder, so the two libraries see
    // each other's registrations and the same fake service.
    ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, storage));
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
    ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    // Registered second, libPeltoCOM.so takes over the ProgIDs, and Create hands out earlier
    // objects from here on. A test that wants libapi.so's objects registers that library again
    // first.
    ASSERT_EQ(earlier.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  }
  // The references go before the libraries are closed, because Release runs code of the library
  // that made the object. COM is asked last to drop the servers it loaded itself, when no object
  // of the fixture is left to keep them busy.
  void TearDown() override {
    for (IDispatch* obj : owned_) obj->lpVtbl->Release(obj);
    owned_.clear();
    earlier.Close();
    current.Close();
    CoFreeUnusedLibraries();
  }

  // The fixture owns the returned reference and drops it in TearDown, so a test must not release
  // it. A failed creation is recorded without ending the test and gives null.
  IDispatch* Create(const char* progId) {
    IDispatch* obj = nullptr;
    EXPECT_EQ(sh_create(progId, &obj), S_OK) << progId;
    if (obj) owned_.push_back(obj);
    return obj;
  }
  // Moves the reference in a call's result into the fixture's list without adding one. The variant
  // must therefore not be cleared afterwards, or the object would be released twice. A result that
  // is no object, or a null one, gives null.
  IDispatch* Keep(const VARIANT& v) {
    if (v.vt != VT_DISPATCH || !v.pdispVal) return nullptr;
    owned_.push_back(v.pdispVal);
    return v.pdispVal;
  }
  // Calls a member by name and checks the HRESULT against the expected one. It consumes its
  // arguments: they are cleared after the call, so values made in place by sh_text need no
  // cleanup. The result passes to the caller, who has to clear or keep it.
  VARIANT Call(IDispatch* obj, const char* name, std::vector<VARIANT> args = {},
               HRESULT expect = S_OK) {
    VARIANT r;
    EXCEPINFO e;
    const HRESULT hr =
        sh_invoke(obj, name, 0, args.data(), static_cast<unsigned>(args.size()), &r, &e);
    std::string why;
    // The exception record is read for this one result, as it carries a description only when the
    // member raised an exception. The text goes into the failure message and has to be freed.
    if (hr == DISP_E_EXCEPTION) {
      char* text = sh_exception_text(&e);
      why = text ? text : "";
      free(text);
    }
    EXPECT_EQ(hr, expect) << name << " " << why;
    // Clearing also releases an object passed as an argument, so a caller that goes on using the
    // object has to add a reference before the call.
    for (auto& a : args) VariantClear(&a);
    return r;
  }
  // For members that answer with a 32-bit integer. A different type is recorded as a failure but
  // does not stop the test, and the number returned then means nothing.
  int32_t Int(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    EXPECT_EQ(r.vt, VT_I4) << name;
    return r.lVal;
  }
  // VARIANT_TRUE is -1, and the comparison is with that exact value: a member answering 1 would
  // count as false here. The type check tells a real boolean from a number.
  bool True(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    EXPECT_EQ(r.vt, VT_BOOL) << name;
    return r.boolVal == VARIANT_TRUE;
  }
  // An empty variant comes back as "<empty>", which keeps "no value" apart from an empty string.
  // Other types go through the text conversion, so a number can be compared as digits.
  std::string Text(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    std::string s = r.vt == VT_EMPTY ? "<empty>" : Str(r);
    VariantClear(&r);
    return s;
  }
  // True when `obj` is served by libPeltoCOM.so: APIObject's later members
  // are unknown there.
  static bool Earlier(IDispatch* api) {
    // ChallengeResponseList is the first member past the earlier interface (226, after LastErr to
    // DropTables at 201 to 225). Asking for its number tells the servers apart without calling
    // anything that could change the installation.
    DISPID id;
    return DispId(api, "ChallengeResponseList", id) == DISP_E_UNKNOWNNAME;
  }

  // The registry file lives in a folder of its own, outside the installation. Members are
  // destroyed in reverse order, so the library handles go before the fake service and both
  // folders.
  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  testsupport::ApiLibrary current, earlier;
  // One entry stands for one reference to release. An object received twice is listed twice, and
  // that is right as long as each entry came with its own reference.
  std::vector<IDispatch*> owned_;
};

// Runs in parallel with kClassNames: the same index must mean the same class in both, and the loop
// in the first test counts to 6. A class added to one table needs its place in the other and a new
// bound.
const CLSID* const kClasses[] = {&CLSID_APIObject,           &CLSID_DomainObject,
                                 &CLSID_AccountObject,       &CLSID_RemoteAccountObject,
                                 &CLSID_ScheduleObject,      &CLSID_StatisticsObject};
const char* const kClassNames[] = {"APIObject",           "DomainObject",   "AccountObject",
                                   "RemoteAccountObject", "ScheduleObject", "StatisticsObject"};

// Walks one registry file through four states: both libraries registered, the earlier one removed,
// libapi.so registered again, and the earlier one alone. The steps build on one another and cannot
// be reordered.
TEST_F(EarlierComServer, TheLibraryRegisteredLastServesTheProgIDs) {
  auto serverOf = [&](size_t i) { return InprocServer(*kClasses[i]); };
  // The three arguments describe one state: the library file the classes must name, whether a
  // created APIObject must be an earlier one, and whether the QuorvelServer ProgIDs must resolve.
  // That second set of names comes from libapi.so alone.
  auto check = [&](const char* lib, bool earlierObjects, bool quorvelNames) {
    for (size_t i = 0; i < 6; i++) {
      SCOPED_TRACE(kClassNames[i]);
      EXPECT_EQ(serverOf(i), lib);
      const std::string progId = std::string("PeltoCOM.") + kClassNames[i];
      IDispatch* obj = Create(progId.c_str());
      ASSERT_NE(obj, nullptr);
      CLSID clsid;
      // Only the lookup of the second name is tested, not a creation. An unregistered ProgID
      // answers CO_E_CLASSSTRING, so the expected code follows directly from whether libapi.so is
      // registered.
      const std::u16string quorvel =
          platform::Cp1252ToUtf16(std::string("QuorvelServer.") + kClassNames[i]);
      EXPECT_EQ(CLSIDFromProgID(quorvel.c_str(), &clsid), quorvelNames ? S_OK : CO_E_CLASSSTRING);
    }
    // The registry strings could be right while COM still hands out objects of a server loaded
    // before. This check asks the object itself which library it came from.
    EXPECT_EQ(Earlier(Create("PeltoCOM.APIObject")), earlierObjects);
  };
  {
    SCOPED_TRACE("libapi.so, then libPeltoCOM.so");
    check(MA_EARLIER_LIB, true, true);
  }
  // Unregistered, the classes and the PeltoCOM ProgIDs lead back to
  // libapi.so.
  ASSERT_EQ(earlier.Get<RegisterFn>("DllUnregisterServer")(), S_OK);
  {
    SCOPED_TRACE("libPeltoCOM.so unregistered");
    check(MA_API_LIB, false, true);
  }
  // After this both PeltoCOM and QuorvelServer names belong to libapi.so, the same state as after
  // the earlier library was unregistered, but reached by registering.
  ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  {
    SCOPED_TRACE("libapi.so again");
    check(MA_API_LIB, false, true);
  }
  // libPeltoCOM.so alone adds no other names.
  ASSERT_EQ(current.Get<RegisterFn>("DllUnregisterServer")(), S_OK);
  // With libapi.so's entries gone first, whatever resolves now was written by this one
  // registration. That is how the missing QuorvelServer names are shown to be no leftover.
  ASSERT_EQ(earlier.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  {
    SCOPED_TRACE("libPeltoCOM.so alone");
    check(MA_EARLIER_LIB, true, false);
  }
}

// Every member of the current interfaces by name: the earlier objects know
// those of their interfaces, with the same dispatch numbers, and fail the
// lookup of the others.
TEST_F(EarlierComServer, MembersByName) {
  // The number is the one in the current interface, also for members the earlier object lacks;
  // those are then invoked by that number to show that it leads nowhere.
  struct Member {
    const char* name;
    DISPID id;
    bool earlier;
  };
  struct Interface {
    const char* progId;
    std::vector<Member> members;
  };
  // The 25 members both servers share, numbered 201 to 225 without a gap. The members of the
  // current build follow on from there.
  std::vector<Member> api = {
      {"Done", 201, true},          {"Init", 202, true},
      {"UpdateConfiguration", 203, true}, {"ReloadServices", 204, true},
      {"BackupConfig", 205, true},  {"RestoreConfig", 206, true},
      {"SpamIndexNow", 207, true},  {"GetDomainCount", 208, true},
      {"Save", 209, true},          {"DeleteDomain", 210, true},
      {"RenameDomain", 211, true},  {"SetProperty", 212, true},
      {"GetDomainList", 213, true}, {"GetDomain", 214, true},
      {"OpenDomain", 215, true},    {"NewDomain", 216, true},
      {"LastErr", 217, true},       {"GetProperty", 218, true},
      {"GetDomainIndex", 219, true}, {"GetSchedule", 220, true},
      {"SetSchedule", 221, true},   {"GetUserStatistics", 222, true},
      {"GetUserStatisticsDays", 223, true}, {"CreateTables", 224, true},
      {"DropTables", 225, true},
  };
  // The position in this list gives the dispatch number, so the names have to stay in the order of
  // the interface. FTPSyncNow, for example, has index 12 and becomes 238; the 22 names end at 247.
  const char* later[] = {"ChallengeResponseList", "ChallengeResponseAdd", "ChallengeResponseDelete",
                         "ChallengeResponseAuthorize", "ChallengeResponsePath", "AntiVirusUpdate",
                         "AntiSpamUpdate", "SpamCompactDB", "ConnectNow",
                         "RemoteServerWatchdogNow", "TaskEventNow", "RemoteAccountNow",
                         "FTPSyncNow", "ETRNNow", "CheckDBConnection", "CheckDNSServer",
                         "Migration_MigrateMessages", "Migration_MigrateMessagesAccounts",
                         "Migration_Finish", "ProcessUpgradeTasks", "IDNToUTF8", "UTF8ToIDN"};
  // This has to happen before the interface table below is built, because the table copies the
  // vector as it stands at that moment.
  for (size_t i = 0; i < std::size(later); i++)
    api.push_back({later[i], static_cast<DISPID>(226 + i), false});
  // Of the other five interfaces two have grown at the end: ValidateUser (219) on the account and
  // GetSessions (207) on the statistics object. The remaining three are the same in both
  // libraries.
  const Interface interfaces[] = {
      {"PeltoCOM.APIObject", api},
      {"PeltoCOM.AccountObject",
       {{"LastErr", 201, true},      {"Domain", 202, true},        {"New", 203, true},
        {"Open", 204, true},         {"Save", 205, true},          {"Delete", 206, true},
        {"SetProperty", 207, true},  {"GetProperty", 208, true},   {"CanCreateMailbox", 209, true},
        {"Data", 210, true},         {"AuthenticateUser", 211, true}, {"FindInit", 212, true},
        {"FindNext", 213, true},     {"FindDone", 214, true},
        {"MailboxConvertMessages", 215, true}, {"FindInitQuery", 216, true},
        {"EmailAddress", 217, true}, {"AuthenticateUserHash", 218, true},
        {"ValidateUser", 219, false}}},
      {"PeltoCOM.StatisticsObject",
       {{"IsRunning", 201, true},
        {"Reset", 202, true},
        {"Poll", 203, true},
        {"GetProperty", 204, true},
        {"Start", 205, true},
        {"Stop", 206, true},
        {"GetSessions", 207, false}}},
      {"PeltoCOM.DomainObject",
       {{"LastErr", 201, true},     {"Name", 202, true},          {"IPAddress", 203, true},
        {"Open", 204, true},        {"Save", 205, true},          {"New", 206, true},
        {"GetAccountCount", 207, true}, {"GetAccountList", 208, true}, {"GetAccount", 209, true},
        {"DeleteAccount", 210, true}, {"Delete", 211, true},      {"GetProperty", 212, true},
        {"SetProperty", 213, true}, {"OpenAccount", 214, true},   {"NewAccount", 215, true},
        {"GetAccountIndexByAlias", 216, true}, {"Data", 217, true}}},
      {"PeltoCOM.RemoteAccountObject",
       {{"LastErr", 201, true},
        {"Data", 202, true},
        {"New", 203, true},
        {"Open", 204, true},
        {"Save", 205, true},
        {"Delete", 206, true},
        {"SetProperty", 207, true},
        {"GetProperty", 208, true},
        {"DeleteIndex", 209, true},
        {"Count", 210, true},
        {"GetSchedule", 211, true},
        {"SetSchedule", 212, true}}},
      {"PeltoCOM.ScheduleObject",
       {{"LastErr", 201, true},
        {"Data", 202, true},
        {"Add", 203, true},
        {"Delete", 204, true},
        {"Select", 205, true},
        {"Count", 206, true},
        {"GetProperty", 207, true},
        {"SetProperty", 208, true}}},
  };
  for (const Interface& itf : interfaces) {
    IDispatch* obj = Create(itf.progId);
    ASSERT_NE(obj, nullptr) << itf.progId;
    for (const Member& m : itf.members) {
      SCOPED_TRACE(std::string(itf.progId) + "." + m.name);
      // Starts as DISPID_UNKNOWN so that a lookup which reports success without writing a number
      // fails the comparison.
      DISPID id = DISPID_UNKNOWN;
      if (m.earlier) {
        // Fatal, since comparing the number has no meaning once the lookup failed.
        ASSERT_EQ(DispId(obj, m.name, id), S_OK);
        EXPECT_EQ(id, m.id);
      } else {
        EXPECT_EQ(DispId(obj, m.name, id), DISP_E_UNKNOWNNAME);
        // Nor is the dispatch number of the current build's member served.
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        // Invoke is called directly because the script host goes by name, and this name does not
        // resolve. No arguments are passed even where the member would take some: the unknown
        // number has to be noticed before arguments are counted, or the answer would be a
        // different error.
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(obj->lpVtbl->Invoke(obj, m.id, &IID_NULL, 0, DISPATCH_METHOD, &none, &r,
                                      nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
      }
    }
  }
}

// An early-bound caller of the current interfaces reaches the same slots;
// the slots past a shorter interface answer E_NOTIMPL.
TEST_F(EarlierComServer, MembersBySlot) {
  // Calls go straight through the function tables declared for the current interfaces. An earlier
  // object that answers to such an interface needs an entry in every slot a caller can reach,
  // including those it has no code for.
  IDispatch* disp = Create("PeltoCOM.APIObject");
  ASSERT_NE(disp, nullptr);
  IAPIObject* api = nullptr;
  // The interface identifier is the current one, and the earlier object accepts it. That promise
  // is what makes the trailing slots necessary: a shorter table would send the calls below past
  // its end.
  ASSERT_EQ(disp->lpVtbl->QueryInterface(disp, &IID_IAPIObject, reinterpret_cast<void**>(&api)), S_OK);
  // A start value no count can have, so an untouched output shows. The result is then compared
  // with the same member called by name.
  int32_t count = -9;
  EXPECT_EQ(api->lpVtbl->GetDomainCount(api, &count), S_OK);
  EXPECT_EQ(count, Int(disp, "GetDomainCount"));
  // The string stays the test's own through all the calls below and is freed once near the end.
  // The output starts as null and must still be null after a slot that is not implemented, as
  // nobody would free a string from a failed call.
  BSTR a = sh_bstr("x@example.test"), out = nullptr;
  EXPECT_EQ(api->lpVtbl->ChallengeResponseList(api, a, a, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(api->lpVtbl->AntiVirusUpdate(api), E_NOTIMPL);
  EXPECT_EQ(api->lpVtbl->FTPSyncNow(api, 1, 2), E_NOTIMPL);
  EXPECT_EQ(api->lpVtbl->UTF8ToIDN(api, a, &out), E_NOTIMPL);
  api->lpVtbl->Release(api);

  IDispatch* accDisp = Create("PeltoCOM.AccountObject");
  IAccountObject* acc = nullptr;
  ASSERT_EQ(accDisp->lpVtbl->QueryInterface(accDisp, &IID_IAccountObject,
                                            reinterpret_cast<void**>(&acc)),
            S_OK);
  VARIANT_BOOL b = VARIANT_TRUE;
  EXPECT_EQ(acc->lpVtbl->ValidateUser(acc, &b), E_NOTIMPL);
  // New sits in the shared part of the table and works through the same pointer whose last slot
  // has just answered E_NOTIMPL.
  EXPECT_EQ(acc->lpVtbl->New(acc, a, &b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  acc->lpVtbl->Release(acc);

  IDispatch* stDisp = Create("PeltoCOM.StatisticsObject");
  IStatisticsObject* st = nullptr;
  ASSERT_EQ(stDisp->lpVtbl->QueryInterface(stDisp, &IID_IStatisticsObject,
                                           reinterpret_cast<void**>(&st)),
            S_OK);
  BSTR smtp = sh_bstr("SMTP");
  // GetSessions is the seventh member and the first one past the earlier interface, while
  // IsRunning below is the first of the shared ones. For IsRunning only the HRESULT counts here;
  // whether the service runs is tested elsewhere.
  EXPECT_EQ(st->lpVtbl->GetSessions(st, smtp, VARIANT_FALSE, &out), E_NOTIMPL);
  EXPECT_EQ(st->lpVtbl->IsRunning(st, smtp, &b), S_OK);
  st->lpVtbl->Release(st);
  SysFreeString(smtp);
  SysFreeString(a);

  // The current server's objects answer the same slots.
  ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  // The variables are used again for an object of the other library. The first object is still in
  // the fixture's list and lives on beside it, so re-registering affects new objects and not those
  // already handed out.
  disp = Create("PeltoCOM.APIObject");
  ASSERT_EQ(disp->lpVtbl->QueryInterface(disp, &IID_IAPIObject, reinterpret_cast<void**>(&api)), S_OK);
  // A domain in the ASCII form of internationalised names, so the conversion has something to do.
  // The same slot group answered E_NOTIMPL on the earlier object.
  a = sh_bstr("xn--bcher-kva.test");
  EXPECT_EQ(api->lpVtbl->IDNToUTF8(api, a, &out), S_OK);
  EXPECT_NE(out, nullptr);
  SysFreeString(out);
  SysFreeString(a);
  api->lpVtbl->Release(api);
}

// GetProperty reads a setting once into 255 bytes.
TEST_F(EarlierComServer, GetPropertyOfALongSettingIsEmpty) {
  // The member call itself succeeds; the failure shows in the empty value and in LastErr.
  IDispatch* api = Create("PeltoCOM.APIObject");
  for (const char* name : {"cfg_service_block_148", "cfg_schedule_149"}) {
    SCOPED_TRACE(name);
    VARIANT v = Call(api, "GetProperty", {sh_text(name)});
    // The type is checked instead of a text, since an empty string would also look like nothing.
    // An empty variant holds no memory, so it needs no clearing.
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(Int(api, "LastErr"), -3);
  }
  // The counterpart with a one-byte setting. Int insists on an integer result and Text converts
  // the same property to digits, so both views must agree; LastErr is back at 0 after -3, which
  // shows that a good read resets it.
  EXPECT_EQ(Text(api, "GetProperty", {sh_text("cfg_service_byte_13")}),
            std::to_string(Int(api, "GetProperty", {sh_text("cfg_service_byte_13")})));
  EXPECT_EQ(Int(api, "LastErr"), 0);
}

// A script drives PeltoCOM.APIObject by name; libapi.so's flat exports in
// the same process read what it stored, and it reads theirs.
TEST_F(EarlierComServer, BothLibrariesReadEachOthersChanges) {
  // The exports are fetched as plain function pointers, and nothing checks the types given here.
  // They must match the library's own signatures. Records travel as a pointer with a size, domains
  // and accounts by name or position.
  auto getIndex = current.Get<int32_t (*)(const char*)>("GetDomainIndex");
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto getUserIndex = current.Get<int32_t (*)(const char*, const char*)>("GetUserIndex");
  auto loadUser = current.Get<int32_t (*)(const char*, int32_t, void*, int32_t)>("LoadUser");
  auto getUserSetting =
      current.Get<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>("GetUserSetting");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto addUser = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");

  auto init = current.Get<int32_t (*)(const char*)>("Init");

  IDispatch* api = Create("PeltoCOM.APIObject");
  ASSERT_TRUE(Earlier(api));
  // The result is an object, so Keep takes it over. NewDomain only prepares it; the domain enters
  // the installation with Save below.
  IDispatch* domain = Keep(Call(api, "NewDomain", {sh_text("earlier.test")}));
  ASSERT_NE(domain, nullptr);
  ASSERT_TRUE(True(domain, "Save"));
  // libapi.so reads the installation again when initialised.
  ASSERT_EQ(init(dir.winPath().c_str()), 0);
  // Looks the domain up through the other library, which knows it only after the Init just above.
  EXPECT_GE(getIndex("earlier.test"), 0);

  // Opening a domain first reloads what changed since.
  std::vector<char> record(kCurrentDomain, 0);
  // Now the other direction. A zeroed record is enough for a domain, as its name is passed
  // separately. The earlier object gets no Init before the open, so finding the domain depends on
  // its own reload.
  ASSERT_GE(addDomain("current.test", record.data(), kCurrentDomain), 0);
  IDispatch* other = Keep(Call(api, "OpenDomain", {sh_text("current.test")}));
  ASSERT_NE(other, nullptr) << "LastErr " << Int(api, "LastErr");
  EXPECT_EQ(Text(other, "Name"), "current.test");
  EXPECT_NE(Text(api, "GetDomainList").find("current.test"), std::string::npos);

  // An account added by the earlier object is held at the position
  // GetUserIndex reports for its first alias.
  IDispatch* account = Keep(Call(domain, "NewAccount", {sh_text("anna")}));
  ASSERT_NE(account, nullptr);
  // The password is set explicitly because this server's Save does not make one up.
  ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_password"), sh_text("Secret-1")}));
  ASSERT_TRUE(True(account, "Save"));
  // No Init comes between the Save and this lookup, unlike for the new domain: the test expects
  // libapi.so to see a new account in a domain it already knows at once.
  const int32_t at = getUserIndex("earlier.test", "anna");
  ASSERT_GE(at, 0);
  std::vector<char> user(kUser, 0);
  ASSERT_GE(loadUser("earlier.test", at, user.data(), kUser), 0);
  char alias[64] = {};
  // Setting 3 is the first alias and setting 2, used below, the full name. The buffer is zeroed
  // and larger than the value, so it reads as a terminated string.
  ASSERT_GT(getUserSetting(user.data(), kUser, 3, alias, sizeof alias), 0);
  EXPECT_STREQ(alias, "anna");
  // The held position is that account's: a change saved again reaches it.
  ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_full_name"), sh_text("Anna A")}));
  // The second Save of the same object must change the account it added, not add another. The
  // position found above is reused on purpose, and the count of 2 further down would show a
  // duplicate.
  ASSERT_TRUE(True(account, "Save"));
  ASSERT_GE(loadUser("earlier.test", at, user.data(), kUser), 0);
  char name[64] = {};
  ASSERT_GT(getUserSetting(user.data(), kUser, 2, name, sizeof name), 0);
  EXPECT_STREQ(name, "Anna A");

  // An account added through libapi.so is opened by the earlier objects.
  std::vector<char> bert(kUser, 0);
  // The length is passed without a terminator: "bert" is 4 bytes. The alias goes into the record
  // because AddUser takes only the domain by name.
  ASSERT_EQ(setUserSetting(bert.data(), kUser, 3, "bert", 4), 0);
  ASSERT_GE(addUser("earlier.test", bert.data(), kUser), 0);
  // One account from each library: anna from the earlier object and bert from the export.
  EXPECT_EQ(Int(domain, "GetAccountCount"), 2);
  IDispatch* opened = Keep(Call(domain, "OpenAccount", {sh_text("bert")}));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(Text(opened, "EmailAddress"), "bert@earlier.test");
}

// The objects do not initialise the library: loaded while the registry
// named no installation, it answers -5 until APIObject.Init succeeds.
class EarlierComServerUninitialised : public EarlierComServer {
 protected:
  // Takes the base fixture's steps in another order. The earlier library is opened before
  // InstallDir is written, so it loads without an installation; moving the registry write up would
  // make these tests pass through the normal path. Only the earlier library is registered here,
  // and it serves the ProgIDs alone.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, Storage::Files));
    ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_EQ(earlier.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    // Written last so that a later reload can find the installation by itself, without Init being
    // told the folder.
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
  }
};

TEST_F(EarlierComServerUninitialised, CreatingAnObjectDoesNotInitialiseTheLibrary) {
  IDispatch* api = Create("PeltoCOM.APIObject");
  ASSERT_TRUE(Earlier(api));
  // The error comes back as the member's value with a successful HRESULT, and LastErr repeats it.
  // A script therefore has to test for a negative count.
  EXPECT_EQ(Int(api, "GetDomainCount"), -5);
  EXPECT_EQ(Int(api, "LastErr"), -5);
  // Nor does creating any other object.
  for (const char* progId : {"PeltoCOM.DomainObject", "PeltoCOM.AccountObject",
                             "PeltoCOM.StatisticsObject", "PeltoCOM.APIObject"})
    ASSERT_NE(Create(progId), nullptr);
  EXPECT_EQ(Int(api, "GetDomainCount"), -5);
  // Init is given the folder, so it does not depend on the registry. The object that answered -5
  // is used on: it needs no replacing once the library is initialised.
  EXPECT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
  EXPECT_EQ(Int(api, "LastErr"), 0);
  EXPECT_GE(Int(api, "GetDomainCount"), 0);
}

// DomainObject.Open first reloads when settings.cfg changed since the last
// load: here the registry's installation, as no load happened yet.
TEST_F(EarlierComServerUninitialised, OpeningADomainLoadsTheChangedSettings) {
  IDispatch* api = Create("PeltoCOM.APIObject");
  EXPECT_EQ(Int(api, "GetDomainCount"), -5);
  IDispatch* domain = Create("PeltoCOM.DomainObject");
  // The domain does not exist, so Open has to fail; what matters is its side effect. The count is
  // then read through a different object, which shows that the loaded state belongs to the library
  // and not to one object.
  EXPECT_FALSE(True(domain, "Open", {sh_text("any.test")}));
  EXPECT_GE(Int(api, "GetDomainCount"), 0);
}

// So does saving a new domain, which is then added.
TEST_F(EarlierComServerUninitialised, SavingANewDomainLoadsTheChangedSettings) {
  IDispatch* api = Create("PeltoCOM.APIObject");
  EXPECT_EQ(Int(api, "GetDomainCount"), -5);
  IDispatch* domain = Create("PeltoCOM.DomainObject");
  // New fills in the object alone. The count of -5 after it fixes the moment of loading to the
  // Save that follows.
  ASSERT_TRUE(True(domain, "New", {sh_text("fresh.test")}));
  EXPECT_EQ(Int(api, "GetDomainCount"), -5) << "New alone loads nothing";
  EXPECT_TRUE(True(domain, "Save"));
  EXPECT_EQ(Int(domain, "LastErr"), 0);
  // Asked through the APIObject, which never got an Init: the position is there because the Save
  // loaded the settings and added the domain to them.
  EXPECT_GE(Int(api, "GetDomainIndex", {sh_text("fresh.test")}), 0);
}

// A numeric Command that names no property is that setting number (read
// as text, written as the Value's kind); a mistyped name is refused.
TEST_F(EarlierComServer, CommandsThatNameNoProperty) {
  IDispatch* api = Create("PeltoCOM.APIObject");
  // The integer 1 is written as a number into setting 206 and read back as text, which gives the
  // single byte 0x01 and not the digit "1". The number may be passed as an integer or as the text
  // "206"; the lines below cross the two forms.
  EXPECT_TRUE(True(api, "SetProperty", {sh_int(206), sh_int(1)}));
  EXPECT_EQ(Text(api, "GetProperty", {sh_text("206")}), std::string(1, '\x01'));
  EXPECT_TRUE(True(api, "SetProperty", {sh_text("206"), sh_int(0)}));
  // Read without the Text helper: that goes through a null-terminated string, and a value made of
  // one zero byte would look empty.
  VARIANT v = Call(api, "GetProperty", {sh_int(206)});
  ASSERT_EQ(v.vt, VT_BSTR);
  // SysStringLen gives the stored length, so the expected result is one character with the value
  // 0, distinct from a string of length 0.
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), std::u16string(1, u'\0'));
  VariantClear(&v);
  // Setting 0 is left alone by a mistyped name.
  auto getSetting = earlier.Get<int32_t (*)(int32_t, void*, int32_t)>("GetConfigSetting");
  char before[256], after[256];
  const int32_t n = getSetting(0, before, sizeof before);
  // Both directions must raise an exception for the script instead of returning a value or a
  // false.
  Call(api, "SetProperty", {sh_text("cfg_no_such_name"), sh_int(7)}, DISP_E_EXCEPTION);
  Call(api, "GetProperty", {sh_text("cfg_no_such_name")}, DISP_E_EXCEPTION);
  ASSERT_EQ(getSetting(0, after, sizeof after), n);
  // A negative result is an error code. Limiting it to 0 keeps it from turning into a huge length,
  // and two failed reads then compare as equal empty strings.
  EXPECT_EQ(std::string(before, static_cast<size_t>(std::max(n, 0))),
            std::string(after, static_cast<size_t>(std::max(n, 0))));
  // The current server knows numbers of the constants file only.
  ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  // The same number that was accepted above is refused by an object of the other server.
  api = Create("PeltoCOM.APIObject");
  Call(api, "GetProperty", {sh_int(206)}, DISP_E_EXCEPTION);
}

// AuthenticateUserHash takes a method name alone; the account's domain
// becomes the object's.
TEST_F(EarlierComServer, HashLoginsByMethodName) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto addUser = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
  auto init = current.Get<int32_t (*)(const char*)>("Init");
  std::vector<char> record(kCurrentDomain, 0);
  ASSERT_GE(addDomain("login.test", record.data(), kCurrentDomain), 0);
  std::vector<char> user(kUser, 0);
  // Setting 3 is the alias and 33 the password, with lengths of 4 and 6 bytes. The password is
  // stored as given, so the plain method can be tested with the very same text.
  ASSERT_EQ(setUserSetting(user.data(), kUser, 3, "carl", 4), 0);
  ASSERT_EQ(setUserSetting(user.data(), kUser, 33, "Pass-9", 6), 0);
  ASSERT_GE(addUser("login.test", user.data(), kUser), 0);
  ASSERT_EQ(init(dir.winPath().c_str()), 0);
  IDispatch* api = Create("PeltoCOM.APIObject");
  // The domain and account were added through the other library, so this one has to read the
  // installation before it can find them.
  ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
  // The method name as passed, the value to compare with the password, and whether the login must
  // succeed. An empty method has to behave like plain.
  struct Case {
    const char* method;
    const char* hash;
    bool ok;
  } cases[] = {
      {"", "Pass-9", true},         {"plain", "Pass-9", true}, {"PLAIN", "wrong", false},
      {"PLAIN|extra", "Pass-9", false},  // no extra data: an unknown name
      {"bogus", "Pass-9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new object for each case: its Domain starts empty, so an empty one after a refused login
    // was not left behind or cleared, and a filled one comes from this login.
    IDispatch* account = Create("PeltoCOM.AccountObject");
    // The login is the alias alone, without a domain. That the object then reports login.test
    // shows that the account was searched for and its domain taken over.
    EXPECT_EQ(True(account, "AuthenticateUserHash",
                   {sh_text("carl"), sh_text(c.hash), sh_text("192.0.2.1"),
                    sh_text(c.method)}),
              c.ok);
    EXPECT_EQ(Text(account, "Domain"), c.ok ? "login.test" : "");
  }
}

// A new user account saved through each server: libapi.so's sets mailbox
// type 1 before the defaults and makes up a missing password; the earlier
// Save stores the record as it is.
TEST_F(EarlierComServer, NewAccountsAsEachServerSavesThem) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto init = current.Get<int32_t (*)(const char*)>("Init");
  auto getUserIndex = current.Get<int32_t (*)(const char*, const char*)>("GetUserIndex");
  auto loadUser = current.Get<int32_t (*)(const char*, int32_t, void*, int32_t)>("LoadUser");
  auto getUserSetting =
      current.Get<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>("GetUserSetting");
  std::vector<char> record(kCurrentDomain, 0);
  ASSERT_GE(addDomain("saved.test", record.data(), kCurrentDomain), 0);
  // Describes what the stored record must look like: the mailbox type byte and whether a password
  // exists. The earlier case has to come first, because registering libapi.so inside the loop is
  // not undone.
  struct Case {
    bool earlierServer;
    const char* alias;
    char mailboxType;
    bool password;
  } cases[] = {{true, "erik", 0, false}, {false, "cora", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    if (!c.earlierServer) {
      ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    }
    IDispatch* api = Create("PeltoCOM.APIObject");
    ASSERT_EQ(Earlier(api), c.earlierServer);
    ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
    IDispatch* account = Create("PeltoCOM.AccountObject");
    ASSERT_TRUE(True(account, "New", {sh_text((std::string(c.alias) + "@saved.test").c_str())}));
    // No password is set in either case; whether the record has one afterwards depends on the
    // server's Save alone.
    ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_full_name"), sh_text("Someone")}));
    ASSERT_TRUE(True(account, "Save"));
    // libapi.so does the checking for both cases, so it reads the installation again before
    // looking up what the other library may have written.
    ASSERT_EQ(init(dir.winPath().c_str()), 0);
    const int32_t at = getUserIndex("saved.test", c.alias);
    ASSERT_GE(at, 0);
    std::vector<char> user(kUser, 0);
    ASSERT_GE(loadUser("saved.test", at, user.data(), kUser), 0);
    // Offset 665 of the record holds the mailbox type. It is read raw, so no library's view of the
    // value comes between.
    EXPECT_EQ(user[665], c.mailboxType);
    char password[64] = {};
    // The setting call returns the length, so above 0 means that a password is stored; its content
    // is not fixed, since a made-up one cannot be known here.
    EXPECT_EQ(getUserSetting(user.data(), kUser, 33, password, sizeof password) > 0, c.password);
  }
}

// An account held by an earlier object is written back over itself after
// libapi.so deleted an account before it, never over the account that
// moved into its old position.
TEST_F(EarlierComServer, HeldAccountsAreWrittenOverThemselves) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto init = current.Get<int32_t (*)(const char*)>("Init");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto getUserSetting =
      current.Get<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>("GetUserSetting");
  auto addUser = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
  auto deleteUser = current.Get<int32_t (*)(const char*, int32_t)>("DeleteUser");
  auto getUserIndex = current.Get<int32_t (*)(const char*, const char*)>("GetUserIndex");
  auto loadUser = current.Get<int32_t (*)(const char*, int32_t, void*, int32_t)>("LoadUser");
  std::vector<char> record(kCurrentDomain, 0);
  ASSERT_GE(addDomain("held.test", record.data(), kCurrentDomain), 0);
  // Three accounts in a fixed order. If they sit at 0, 1 and 2, deleting the first moves "second"
  // to 0 and "third" to 1. A Save that trusted the position remembered at Open would then write
  // over "third".
  for (const char* alias : {"first", "second", "third"}) {
    std::vector<char> user(kUser, 0);
    ASSERT_EQ(setUserSetting(user.data(), kUser, 3, alias, static_cast<int32_t>(strlen(alias))), 0);
    ASSERT_GE(addUser("held.test", user.data(), kUser), 0);
  }
  IDispatch* api = Create("PeltoCOM.APIObject");
  ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
  IDispatch* account = Create("PeltoCOM.AccountObject");
  ASSERT_TRUE(True(account, "Open", {sh_text("second@held.test")}));
  ASSERT_EQ(init(dir.winPath().c_str()), 0);
  // The deletion goes through the other library while the object holds its account, so the object
  // gets no direct word of the shift.
  ASSERT_GE(deleteUser("held.test", getUserIndex("held.test", "first")), 0);
  ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_full_name"), sh_text("Second")}));
  ASSERT_TRUE(True(account, "Save"));
  // Finds an account by alias and returns its full name. An overwritten account is no longer found
  // under its alias and shows as "<gone>", which differs from one that is there with an empty
  // name.
  auto nameOf = [&](const char* alias) {
    std::vector<char> user(kUser, 0);
    const int32_t at = getUserIndex("held.test", alias);
    if (at < 0 || loadUser("held.test", at, user.data(), kUser) < 0) return std::string("<gone>");
    char text[64] = {};
    getUserSetting(user.data(), kUser, 2, text, sizeof text);
    return std::string(text);
  };
  // "second" carries the new name, and "third" still exists with the empty name it was added with.
  // Together they rule out both a lost write and a misplaced one.
  EXPECT_EQ(nameOf("second"), "Second");
  EXPECT_EQ(nameOf("third"), "");
}

// A list server, stored as a list with the list-server byte, reaches an
// account object as type 6 however the object comes to hold it (Open,
// FindNext), by name and by slot, from either server; written back from
// the enumeration it stays a list server.
TEST_F(EarlierComServer, ListServersShowAsTheirOwnType) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto init = current.Get<int32_t (*)(const char*)>("Init");
  auto earlierInit = earlier.Get<int32_t (*)(const char*)>("Init");
  auto earlierAddUser = earlier.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto getUserIndex = current.Get<int32_t (*)(const char*, const char*)>("GetUserIndex");
  auto loadUser = current.Get<int32_t (*)(const char*, int32_t, void*, int32_t)>("LoadUser");
  std::vector<char> domain(kCurrentDomain, 0);
  ASSERT_GE(addDomain("lists.test", domain.data(), kCurrentDomain), 0);
  // The domain was added through libapi.so; without this Init the earlier library's AddUser would
  // not know it.
  ASSERT_EQ(earlierInit(dir.winPath().c_str()), 0);
  // Byte 0 of the record is the account type. The ordinary account of type 1 is there as a
  // control: a translation applied to everything would show in it.
  for (auto [alias, type] : {std::pair{"server", 6}, std::pair{"plain", 1}}) {
    std::vector<char> user(kUser, 0);
    ASSERT_EQ(setUserSetting(user.data(), kUser, 3, alias, static_cast<int32_t>(strlen(alias))), 0);
    user[0] = static_cast<char>(type);
    ASSERT_EQ(earlierAddUser("lists.test", user.data(), kUser), 0) << alias;
  }
  // The domain holds just these two accounts, so comparing whole maps also finds a missing or an
  // unexpected one.
  const std::map<std::string, int32_t> expected = {{"server@lists.test", 6},
                                                   {"plain@lists.test", 1}};

  // The earlier server runs first and writes the list server back, so the second round also tests
  // that the record it left is still understood by the other server.
  for (const bool earlierServer : {true, false}) {
    SCOPED_TRACE(earlierServer ? "libPeltoCOM.so" : "libapi.so");
    if (!earlierServer) {
      ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    }
    IDispatch* api = Create("PeltoCOM.APIObject");
    ASSERT_EQ(Earlier(api), earlierServer);
    ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));

    // By name.
    IDispatch* opened = Create("PeltoCOM.AccountObject");
    ASSERT_TRUE(True(opened, "Open", {sh_text("server@lists.test")}));
    EXPECT_EQ(Int(opened, "GetProperty", {sh_text("u_account_type")}), 6);
    IDispatch* found = Create("PeltoCOM.AccountObject");
    ASSERT_TRUE(True(found, "FindInit", {sh_text("lists.test")}));
    std::map<std::string, int32_t> byName;
    // FindNext loads the next account into the object itself and returns false at the end, so the
    // address and the type are read from the same object in each step.
    while (True(found, "FindNext"))
      byName[Text(found, "EmailAddress")] = Int(found, "GetProperty", {sh_text("u_account_type")});
    EXPECT_EQ(byName, expected);

    // By slot.
    IAccountObject* acc = nullptr;
    // The object that has just finished an enumeration is used again; FindInit starts it over for
    // the slot calls.
    ASSERT_EQ(found->lpVtbl->QueryInterface(found, &IID_IAccountObject,
                                            reinterpret_cast<void**>(&acc)),
              S_OK);
    BSTR name = sh_bstr("lists.test");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(acc->lpVtbl->FindInit(acc, name, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    SysFreeString(name);
    std::map<std::string, int32_t> bySlot;
    bool wroteServer = false;
    // Both answers are needed: the HRESULT says the call worked, the flag says an account was
    // found. Looking at the HRESULT alone would not end the loop.
    while (acc->lpVtbl->FindNext(acc, &ok) == S_OK && ok == VARIANT_TRUE) {
      BSTR address = nullptr;
      ASSERT_EQ(acc->lpVtbl->get_EmailAddress(acc, &address), S_OK);
      char* text = sh_bstr_utf8(address, nullptr);
      const std::string email = text ? text : "";
      free(text);
      SysFreeString(address);
      // Slot calls take variants by value and leave ownership with the caller, so the test clears
      // them itself, unlike in the by-name helper.
      VARIANT command = sh_text("u_account_type"), type;
      VariantInit(&type);
      ASSERT_EQ(acc->lpVtbl->GetProperty(acc, command, &type), S_OK);
      VariantClear(&command);
      EXPECT_EQ(type.vt, VT_I4);
      bySlot[email] = type.lVal;
      if (email == "server@lists.test") {
        // The record as found goes back with its type and byte.
        VARIANT field = sh_text("u_full_name"), value = sh_text("Lists");
        // The change and the Save happen in the middle of the enumeration. The loop goes on
        // afterwards and must still deliver both accounts.
        ASSERT_EQ(acc->lpVtbl->SetProperty(acc, field, value, &ok), S_OK);
        VariantClear(&field);
        VariantClear(&value);
        ASSERT_EQ(acc->lpVtbl->Save(acc, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // Without this flag a renamed or missing account would skip the branch, and the write-back
        // would go untested unnoticed.
        wroteServer = true;
      }
    }
    acc->lpVtbl->FindDone(acc);
    acc->lpVtbl->Release(acc);
    EXPECT_EQ(bySlot, expected);
    ASSERT_TRUE(wroteServer);

    ASSERT_EQ(init(dir.winPath().c_str()), 0);
    std::vector<char> stored(kUser, 0);
    ASSERT_GE(loadUser("lists.test", getUserIndex("lists.test", "server"), stored.data(), kUser), 0);
    // The record is read back after the full-name change, so a server that saved the type without
    // the matching list-server byte, or the other way round, fails here.
    EXPECT_EQ(stored[0], 6);
    EXPECT_EQ(stored[1030], 1) << "the list-server byte";
  }
}

// A held account is written back as the serving library's SaveUser
// writes: an emptied mail path is made again by that library's rule (the
// earlier one keeps a final "." of the alias).
TEST_F(EarlierComServer, HeldAccountsGetTheServingLibrarysMailPath) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto init = current.Get<int32_t (*)(const char*)>("Init");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto getUserSetting =
      current.Get<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>("GetUserSetting");
  auto addUser = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
  auto getUserIndex = current.Get<int32_t (*)(const char*, const char*)>("GetUserIndex");
  auto loadUser = current.Get<int32_t (*)(const char*, int32_t, void*, int32_t)>("LoadUser");
  std::vector<char> domain(kCurrentDomain, 0);
  ASSERT_GE(addDomain("paths.test", domain.data(), kCurrentDomain), 0);
  {
    std::vector<char> user(kUser, 0);
    // The final dot of the alias is the whole point of the case: the two libraries turn it into
    // different folder names.
    ASSERT_EQ(setUserSetting(user.data(), kUser, 3, "dot.", 4), 0);
    ASSERT_EQ(setUserSetting(user.data(), kUser, 33, "Pass-word-1", 11), 0);
    ASSERT_GE(addUser("paths.test", user.data(), kUser), 0);
  }
  // Both paths are made from the same alias: the earlier library keeps "dot.", the other replaces
  // the dot with an underscore. The earlier case runs first because the registration in the loop
  // stays in force.
  struct Case {
    bool earlierServer;
    const char* path;
  } cases[] = {{true, "paths.test\\dot.\\"}, {false, "paths.test\\dot_\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.earlierServer) {
      ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    }
    IDispatch* api = Create("PeltoCOM.APIObject");
    ASSERT_EQ(Earlier(api), c.earlierServer);
    ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
    IDispatch* account = Create("PeltoCOM.AccountObject");
    ASSERT_TRUE(True(account, "Open", {sh_text("dot.@paths.test")}));
    // An empty path is what makes the Save build a new one. In the second round this also removes
    // the path the first round stored, so the result cannot be a leftover.
    ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_mailbox_path"), sh_text("")}));
    ASSERT_TRUE(True(account, "Save"));
    ASSERT_EQ(init(dir.winPath().c_str()), 0);
    std::vector<char> user(kUser, 0);
    ASSERT_GE(loadUser("paths.test", getUserIndex("paths.test", "dot."), user.data(), kUser), 0);
    char path[300] = {};
    // Setting 37 is the mail path. A length of 0 would pass here, and the comparison below then
    // reports the empty path.
    ASSERT_GE(getUserSetting(user.data(), kUser, 37, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), c.path);
  }
}

// Deletes and renames through the earlier objects leave group member
// files alone, as the earlier SaveUser and DeleteUser do; the current
// server's remove and rename the member there.
TEST_F(EarlierComServer, GroupMemberFilesFollowOnlyTheCurrentServer) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto setUserSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetUserSetting");
  auto addUser = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
  std::vector<char> domain(kCurrentDomain, 0);
  ASSERT_GE(addDomain("groups.test", domain.data(), kCurrentDomain), 0);
  // The prefix keeps the two rounds apart: each has its own group, member file and accounts, so
  // what the first round does cannot change the second one's expected file.
  struct Case {
    bool earlierServer;
    const char* prefix;
    const char* membersAfter;
  } cases[] = {
      {true, "e", "e-anna@groups.test;\r\ne-bert@groups.test;\r\ne-carl@groups.test;\r\n"},
      {false, "c", "c-cora@groups.test;\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string p = std::string(c.prefix) + "-";
    const std::string file = std::string(c.prefix) + ".txt";
    // The file is written by hand with one address per line, ended by a semicolon and CRLF. The
    // comparison at the end is exact, so these separators matter.
    dir.write("config/" + file, p + "anna@groups.test;\r\n" + p + "bert@groups.test;\r\n" + p +
                                    "carl@groups.test;\r\n");
    std::vector<char> group(kUser, 0);
    // Type 7 is the group. The member file's name is stored with its length in byte 774 and the
    // text from 775 on; for "e.txt" the length byte is 5.
    group[0] = 7;
    const std::string team = p + "team";
    ASSERT_EQ(setUserSetting(group.data(), kUser, 3, team.data(), static_cast<int32_t>(team.size())), 0);
    group[774] = static_cast<char>(file.size());
    std::memcpy(&group[775], file.data(), file.size());
    ASSERT_GE(addUser("groups.test", group.data(), kUser), 0);
    // The members exist as real accounts, added through libapi.so in both rounds. The servers
    // differ only in the deletes and the rename that follow.
    for (const char* name : {"anna", "bert", "carl"}) {
      std::vector<char> user(kUser, 0);
      const std::string alias = p + name;
      ASSERT_EQ(setUserSetting(user.data(), kUser, 3, alias.data(), static_cast<int32_t>(alias.size())), 0);
      ASSERT_EQ(setUserSetting(user.data(), kUser, 33, "Pass-word-1", 11), 0);
      ASSERT_GE(addUser("groups.test", user.data(), kUser), 0) << alias;
    }

    if (!c.earlierServer) {
      ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
    }
    IDispatch* api = Create("PeltoCOM.APIObject");
    ASSERT_EQ(Earlier(api), c.earlierServer);
    ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
    IDispatch* account = Create("PeltoCOM.AccountObject");
    ASSERT_TRUE(True(account, "Open", {sh_text((p + "anna@groups.test").c_str())}));
    // First of three ways an account can leave the list under its old address: deleted by the
    // object that holds it, then deleted through its domain, then renamed.
    ASSERT_TRUE(True(account, "Delete"));
    IDispatch* dom = Create("PeltoCOM.DomainObject");
    ASSERT_TRUE(True(dom, "Open", {sh_text("groups.test")}));
    ASSERT_TRUE(True(dom, "DeleteAccount", {sh_text((p + "bert@groups.test").c_str())}));
    // The object whose account was deleted is opened on another one, so it must not hold on to the
    // old state.
    ASSERT_TRUE(True(account, "Open", {sh_text((p + "carl@groups.test").c_str())}));
    ASSERT_TRUE(True(account, "SetProperty", {sh_text("u_alias_list"), sh_text((p + "cora").c_str())}));
    ASSERT_TRUE(True(account, "Save"));
    // In the earlier round the file is unchanged, still with anna, bert and carl. In the other
    // round two lines are gone and carl's has become cora's, which leaves a single line.
    EXPECT_EQ(dir.read("config/" + file), c.membersAfter);
  }
}

// A domain held by an earlier object writes back what it changed: a field
// libapi.so changed meanwhile and the current build's fields past the
// earlier 913 bytes stay.
TEST_F(EarlierComServer, HeldDomainsWriteBackTheirChangesOnly) {
  auto addDomain = current.Get<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
  auto loadDomain = current.Get<int32_t (*)(int32_t, void*, int32_t)>("LoadDomain");
  auto saveDomain = current.Get<int32_t (*)(int32_t, const void*, int32_t)>("SaveDomain");
  auto getIndex = current.Get<int32_t (*)(const char*)>("GetDomainIndex");
  auto getSetting =
      current.Get<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>("GetDomainSetting");
  auto setSetting =
      current.Get<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>("SetDomainSetting");
  std::vector<char> record(kCurrentDomain, 0);
  // Setting 36 is stored before the earlier object opens the domain and must come out at the end
  // as it went in.
  ASSERT_EQ(setSetting(record.data(), kCurrentDomain, 36, "boxes\\", 6), 0);
  ASSERT_GE(addDomain("kept.test", record.data(), kCurrentDomain), 0);
  IDispatch* api = Create("PeltoCOM.APIObject");
  ASSERT_TRUE(True(api, "Init", {sh_text(dir.winPath().c_str())}));
  // From here the object has its own picture of the domain, taken before the next change. Saving
  // that picture whole would undo the change.
  IDispatch* domain = Keep(Call(api, "OpenDomain", {sh_text("kept.test")}));
  ASSERT_NE(domain, nullptr);
  const int32_t at = getIndex("kept.test");
  ASSERT_EQ(loadDomain(at, record.data(), kCurrentDomain), kCurrentDomain);
  // Setting 4 is changed through the export while the object holds the domain. The record is
  // loaded whole and saved whole, so only this field differs.
  ASSERT_EQ(setSetting(record.data(), kCurrentDomain, 4, "chief", 5), 0);
  ASSERT_EQ(saveDomain(at, record.data(), kCurrentDomain), 0);
  // The object's own change, to a different field. It appears below as setting 0.
  ASSERT_TRUE(True(domain, "SetProperty", {sh_text("dom_description"), sh_text("Both")}));
  ASSERT_TRUE(True(domain, "Save"));
  ASSERT_EQ(loadDomain(at, record.data(), kCurrentDomain), kCurrentDomain);
  // Reads a setting from the record by reference, so it sees the fresh load just above. A negative
  // answer gives "<error>", which cannot be taken for an empty value.
  auto text = [&](int32_t id) {
    char out[300] = {};
    const int32_t n = getSetting(record.data(), kCurrentDomain, id, out, sizeof out);
    return n < 0 ? std::string("<error>") : std::string(out, static_cast<size_t>(n));
  };
  // One value from each source: the object's change, the change made meanwhile, and the field
  // stored before both.
  EXPECT_EQ(text(0), "Both");
  EXPECT_EQ(text(4), "chief");
  EXPECT_EQ(text(36), "boxes\\");
}

// The configuration's schedule passes through the earlier ScheduleObject
// (a sibling by ProgID, found again by its Data) and back.
TEST_F(EarlierComServer, SchedulesPassThroughTheEarlierScheduleObject) {
  IDispatch* api = Create("PeltoCOM.APIObject");
  // The returned object is filled from the configuration. Changes to it stay in the object until
  // SetSchedule passes them back.
  IDispatch* schedule = Keep(Call(api, "GetSchedule", {sh_text("cfg_schedule_149")}));
  ASSERT_NE(schedule, nullptr);
  // A Count of 2 makes room for the entry that Select picks; the flag is then set on that selected
  // entry.
  VARIANT count = sh_int(2);
  ASSERT_EQ(sh_put(schedule, "Count", &count), S_OK);
  EXPECT_TRUE(True(schedule, "Select", {sh_int(1)}));
  EXPECT_TRUE(True(schedule, "SetProperty", {sh_text("sched_day_flag_3"), sh_int(1)}));
  VARIANT holder;
  holder.vt = VT_DISPATCH;
  holder.pdispVal = schedule;
  // Call clears its arguments, which releases one reference, and the fixture's list releases
  // another in TearDown. Without this extra one the object would be gone too early.
  schedule->lpVtbl->AddRef(schedule);  // the argument's reference
  EXPECT_TRUE(True(api, "SetSchedule", {sh_text("cfg_schedule_149"), holder}));
  // Asks for a new object, so the values checked below have been through the configuration and are
  // not those of the object edited above. The entry has to be selected again, as the selection was
  // made on the other object.
  IDispatch* again = Keep(Call(api, "GetSchedule", {sh_text("cfg_schedule_149")}));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Int(again, "Count"), 2);
  EXPECT_TRUE(True(again, "Select", {sh_int(1)}));
  EXPECT_EQ(Int(again, "GetProperty", {sh_text("sched_day_flag_3")}), 1);
}

// The domain part of an address keeps its letter case.
TEST_F(EarlierComServer, AddressesKeepTheDomainsLetterCase) {
  IDispatch* account = Create("PeltoCOM.AccountObject");
  ASSERT_TRUE(True(account, "New", {sh_text("Anna@Example.TEST")}));
  EXPECT_EQ(Text(account, "Domain"), "Example.TEST");
  ASSERT_EQ(current.Get<RegisterFn>("DllRegisterServer")(), S_OK);
  // The same address in an object of the other server, which turns the domain part to lower case:
  // "Example.TEST" becomes "example.test".
  account = Create("PeltoCOM.AccountObject");
  ASSERT_TRUE(True(account, "New", {sh_text("Anna@Example.TEST")}));
  EXPECT_EQ(Text(account, "Domain"), "example.test");
}

// Service names of the StatisticsObject: the earlier short names; an
// unknown or empty name selects nothing, so nothing is stopped.
TEST_F(EarlierComServer, StatisticsServiceNames) {
  // Two services are put up; the names control and smtp are the ones that must be found running.
  // The returned text only serves to explain a failure of the last check.
  const std::string control = testsupport::ServeService(fake, 2);
  testsupport::ServeService(fake, 0);
  IDispatch* st = Create("PeltoCOM.StatisticsObject");
  // Covers different letter case, known services that are not up, a misspelt name and the empty
  // name. Letter case must not matter, and a name without a match must be false instead of falling
  // back to some service.
  struct Case {
    const char* name;
    bool running;
  } cases[] = {{"control", true}, {"CONTROL", true}, {"Smtp", true}, {"POP3", false},
               {"GW", false},     {"smpt", false},   {"", false},    {"SIP", false},
               {"LDAP", false}};
  for (const Case& c : cases) EXPECT_EQ(True(st, "IsRunning", {sh_text(c.name)}), c.running) << c.name;
  // The status queries above may have reached the fake service, so its record is emptied; what it
  // holds afterwards comes from the Stop and Poll calls.
  fake.ClearRequests();
  for (const char* unknown : {"smpt", "", "ldap"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(True(st, "Stop", {sh_text(unknown)}));
    EXPECT_FALSE(True(st, "Poll", {sh_text(unknown)}));
  }
  // A false answer alone could also come from a stop that was sent and failed. The empty record
  // shows that nothing was sent.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(True(st, "IsRunning", {sh_text("smtp")}));
  EXPECT_TRUE(True(st, "IsRunning", {sh_text("Control")})) << control;
}

// CreateTables and DropTables of the groupware service: the connection
// goes to calendar.dat and the service makes or drops its tables; only
// while the database layer can be bound.
class EarlierGroupwareTables : public EarlierComServer {
 protected:
  // Left empty on purpose: each test calls Start itself with the storage it needs, so that call
  // has to be its first step.
  void SetUp() override {}
  // Makes the fake groupware service reachable through its pipe and its window, answering 1, which
  // the members take as success. It has to be up before the first table call.
  void Serve() {
    fake.AddPipe("HalvoricCalendar");
    fake.AddWindow("TGroupWareForm");
    fake.SetAnswer("HalvoricCalendar", 1);
  }
};

TEST_F(EarlierGroupwareTables, WithTheDatabaseLayer) {
  ASSERT_NO_FATAL_FAILURE(Start(Storage::Database));
  Serve();
  IDispatch* api = Create("PeltoCOM.APIObject");
  // Drops requests from setting up and creating the object, so the exact command list below holds
  // those of CreateTables alone.
  fake.ClearRequests();
  EXPECT_TRUE(True(api, "CreateTables", {sh_int(2), sh_text("Driver=sqlite;Database=gw.db")}));
  // The comparison includes the order. CreateTables sends 3841 and then 3843; DropTables further
  // down sends 3844 and then 3842, without the opening command 0.
  EXPECT_EQ(fake.Commands(),
            (std::vector<std::string>{"HalvoricCalendar 1280 0 0", "HalvoricCalendar 1280 3841 0",
                                      "HalvoricCalendar 1280 3843 0"}));
  // The whole installation is searched, and one calendar.dat with the connection is enough, so the
  // test does not depend on the folder in which the file lies.
  bool written = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() != "calendar.dat") continue;
    std::string calendar;
    ASSERT_TRUE(platform::ReadWholeFile(entry.path().string(), calendar));
    written = written || calendar.find("Driver=sqlite;Database=gw.db") != std::string::npos;
  }
  EXPECT_TRUE(written) << "calendar.dat holds the connection";
  fake.ClearRequests();
  EXPECT_TRUE(True(api, "DropTables", {sh_int(2)}));
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"HalvoricCalendar 1280 3844 0",
                                                       "HalvoricCalendar 1280 3842 0"}));
  // The layer is bound again: the account tables still answer.
  EXPECT_EQ(Int(api, "GetDomainCount"), 0);
  EXPECT_EQ(Int(api, "LastErr"), 0);
  // The service stays reachable but refuses, and the refusal has to reach the script as false.
  fake.SetAnswer("HalvoricCalendar", 0);
  EXPECT_FALSE(True(api, "CreateTables", {sh_int(2), sh_text("x")}));
}

// While the groupware service makes its tables the database layer is
// released: no other member runs meanwhile, one that comes waits until the
// layer is bound again.
TEST_F(EarlierGroupwareTables, OtherCallsWaitWhileTheLayerIsReleased) {
  ASSERT_NO_FATAL_FAILURE(Start(Storage::Database));
  Serve();
  // Each answer comes in two writes with a pause between.
  fake.SetBehaviour("HalvoricCalendar", testsupport::FakeService::Behaviour::SplitReply);
  // Two objects of the same library: the waiting tested here is between objects, as the lock would
  // be of little use within one alone.
  IDispatch* maker = Create("PeltoCOM.APIObject");
  IDispatch* other = Create("PeltoCOM.APIObject");
  fake.ClearRequests();
  // Set when CreateTables has returned, so the polling loop below does not wait its full time
  // after an early failure.
  std::atomic<bool> finished{false};
  std::thread tables([&] {
    // The arguments live in the thread and are cleared there. The integer owns nothing, so only
    // the text needs it.
    VARIANT args[2] = {sh_int(2), sh_text("Driver=sqlite;Database=gw.db")};
    VARIANT r;
    EXPECT_EQ(sh_invoke(maker, "CreateTables", 0, args, 2, &r, nullptr), S_OK);
    VariantClear(&args[1]);
    finished = true;
  });
  // calendar.dat is written just before the layer is released and the
  // three commands go out (each answer taking its pause).
  auto calendarWritten = [&] {
    // The error code form keeps a folder that cannot be opened from throwing while the other
    // thread is at work. A file caught half written does not contain the text yet and is simply
    // tried again.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), ec)) {
      if (entry.path().filename() != "calendar.dat") continue;
      std::string text;
      if (platform::ReadWholeFile(entry.path().string(), text) &&
          text.find("Driver=sqlite;Database=gw.db") != std::string::npos)
        return true;
    }
    return false;
  };
  // Waits at most 5000 times 200 microseconds, about a second plus the searching. The file is the
  // sign that the other thread is inside CreateTables, which is when the next call has to arrive.
  for (int i = 0; i < 5000 && !calendarWritten() && !finished; i++)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(calendarWritten());
  // Called while the commands are still going out, slowed by the split answers. Without the
  // waiting it would return at once, with fewer than three requests read.
  const int32_t count = Int(other, "GetDomainCount");
  // It returned only after the last command was read.
  EXPECT_EQ(fake.RequestsReadSoFar(), 3u) << "a member ran while the layer was released";
  // Joined only after the number of requests was taken; the other way round it would be 3 whether
  // or not the call had waited.
  tables.join();
  EXPECT_EQ(fake.Commands(),
            (std::vector<std::string>{"HalvoricCalendar 1280 0 0", "HalvoricCalendar 1280 3841 0",
                                      "HalvoricCalendar 1280 3843 0"}));
  // The waiting call gets a normal count, which shows the layer was bound again before it was let
  // through.
  EXPECT_EQ(count, 0);
}

// The service is up and willing, so the false answers come from the missing database layer, and
// they have to come before a command is sent.
TEST_F(EarlierGroupwareTables, WithoutADatabaseLayerNothingIsAsked) {
  ASSERT_NO_FATAL_FAILURE(Start(Storage::Files));
  Serve();
  IDispatch* api = Create("PeltoCOM.APIObject");
  fake.ClearRequests();
  EXPECT_FALSE(True(api, "CreateTables", {sh_int(2), sh_text("x")}));
  EXPECT_FALSE(True(api, "DropTables", {sh_int(2)}));
  EXPECT_TRUE(fake.Commands().empty());
}

// Both servers' objects from eight threads in one process, each library's
// class factories asked directly; afterwards both may be unloaded.
TEST_F(EarlierComServer, BothServersFromEightThreads) {
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  using CanUnloadFn = HRESULT (*)();
  // The class factories are taken from these handles, not through the registry, so both libraries
  // are in use although only one is registered for the ProgIDs.
  testsupport::ApiLibrary* libs[] = {&current, &earlier};
  // Counted instead of asserted: a failure in a worker thread must not leave the round early with
  // objects unreleased, and the main thread checks the sum once.
  std::atomic<int> failures{0};
  auto run = [&](int t) {
    for (int round = 0; round < 6; round++) {
      // Thread and round number together pick the library. Thread 0 starts with libapi.so and
      // thread 1 with the other, then they swap each round, so four threads are in each at a time
      // and every thread uses each library three times.
      testsupport::ApiLibrary& lib = *libs[(t + round) % 2];
      auto getClass = lib.Get<GetClassObjectFn>("DllGetClassObject");
      IClassFactory* factory = nullptr;
      if (getClass(&CLSID_APIObject, &IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
        failures++;
        continue;
      }
      IDispatch* api = nullptr;
      factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IDispatch, reinterpret_cast<void**>(&api));
      // The factory is released before its object is used; the object has to keep its library in
      // use by itself.
      factory->lpVtbl->Release(factory);
      if (!api) {
        failures++;
        continue;
      }
      VARIANT r, arg = sh_text("thread.test");
      // Three conditions count as failure: a failed call, a result that is no integer, and a
      // negative count, which would be an error code.
      if (FAILED(sh_invoke(api, "GetDomainCount", 0, nullptr, 0, &r, nullptr)) || r.vt != VT_I4 ||
          r.lVal < 0)
        failures++;
      // No test domain of this name is made, yet the call itself must succeed, so the result is
      // cleared in that case. Whether it holds an object is not looked at.
      if (SUCCEEDED(sh_invoke(api, "OpenDomain", 0, &arg, 1, &r, nullptr))) VariantClear(&r);
      else failures++;
      VariantClear(&arg);
      arg = sh_text("cfg_service_byte_13");
      if (FAILED(sh_invoke(api, "GetProperty", 0, &arg, 1, &r, nullptr))) failures++;
      VariantClear(&arg);
      VariantClear(&r);
      arg = sh_text("control");
      IDispatch* st = nullptr;
      // Created by ProgID, so it comes from the library registered last, even in rounds where the
      // APIObject came from the other. Such rounds mix objects of both servers in one thread.
      if (sh_create("PeltoCOM.StatisticsObject", &st) == S_OK) {
        if (FAILED(sh_invoke(st, "IsRunning", 0, &arg, 1, &r, nullptr))) failures++;
        st->lpVtbl->Release(st);
      } else {
        failures++;
      }
      VariantClear(&arg);
      api->lpVtbl->Release(api);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back(run, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A server reports S_OK from DllCanUnloadNow when no object or lock is outstanding, so
  // references the fixture may hold must go before the question. Clearing the list keeps TearDown
  // from releasing them again.
  for (IDispatch* obj : owned_) obj->lpVtbl->Release(obj);
  owned_.clear();
  EXPECT_EQ(current.Get<CanUnloadFn>("DllCanUnloadNow")(), S_OK);
  EXPECT_EQ(earlier.Get<CanUnloadFn>("DllCanUnloadNow")(), S_OK);
}

// ---- table steps that fail ----

// The text of every error log (e*.log) below a folder.
std::string ErrorLogsBelow(const std::string& root) {
  // Collects from the whole tree into one text, so a test can look for a line without knowing the
  // log's name or folder. The files come in no fixed order, and lines should be searched for one
  // by one.
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // The shortest name that fits is "e.log" with 5 characters. The length test comes first,
    // because the position for the ending would wrap around on a name shorter than 4.
    if (name.size() < 5 || name[0] != 'e' || name.substr(name.size() - 4) != ".log") continue;
    std::string part;
    if (platform::ReadWholeFile(entry.path().string(), part)) text += part;
  }
  return text;
}

// A groupware command answered with 0 and a database layer that cannot be
// bound again each leave an error-log line; the lost layer fails the call.
TEST_F(EarlierGroupwareTables, FailedStepsLeaveErrorLines) {
  ASSERT_NO_FATAL_FAILURE(Start(Storage::Database));
  Serve();
  IDispatch* api = Create("PeltoCOM.APIObject");
  // DropTables goes on after a refused command: both 3844 and 3842 are expected in the log, in
  // place of a stop at the first.
  fake.SetAnswer("HalvoricCalendar", 0);
  EXPECT_FALSE(True(api, "DropTables", {sh_int(2)}));
  std::string log = ErrorLogsBelow(dir.path());
  for (const char* line : {"DropTables of the groupware service: command 3844 was answered with 0",
                           "DropTables of the groupware service: command 3842 was answered with 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The service makes its tables, but the layer is gone when it is bound
  // again (the other library of this process let it go first).
  fake.SetAnswer("HalvoricCalendar", 1);
  // A library still loaded in the process can be handed out again by name even after its file is
  // gone. Both users have to let go of it for the missing file to matter.
  current.Get<void (*)()>("Done")();
  // Asserted, because without the removal the layer would simply be bound again and the call would
  // succeed.
  ASSERT_TRUE(std::filesystem::remove(dir.file("libmadb.so")));
  // The service answers 1 to its commands now, so the false can only come from the layer that was
  // not bound again.
  EXPECT_FALSE(True(api, "CreateTables", {sh_int(2), sh_text("Driver=sqlite;Database=gw.db")}));
  // The logs are read anew, since the text taken earlier does not contain lines written by this
  // call.
  log = ErrorLogsBelow(dir.path());
  const char* lost =
      "CreateTables of the groupware service: the database layer could not be bound again; "
      "database calls fail until it is";
  EXPECT_NE(log.find(lost), std::string::npos) << log;
}

}  // namespace
