// APIObject as clients reach it: registered by DllRegisterServer into a
// temporary registry file, created by ProgID and called by name through the
// C script host (GetIDsOfNames + Invoke), or by slot as the installer
// bridge calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/propnames.h"
#include "apiobject.h"
#include "com/server.h"
#include "core/services.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"
#include "api/com/tests/com_fixture.h"

namespace {

using comtest::kInstallKey;
using comtest::Str;

// An object of another server whose Data names a number: no object of
// libapi.so has that token, so nothing is read from it.
struct IDataHolder;
struct IDataHolderVtbl {
  MACOM_IDISPATCH_SLOTS(IDataHolder)
  HRESULT (*get_Data)(IDataHolder* This, int32_t* result);
};
struct IDataHolder {
  const IDataHolderVtbl* lpVtbl;
};
macom::ServerCounts g_holderCounts;
HRESULT HolderData(IDataHolder*, int32_t* result) {
  *result = 1;  // the first token a library hands out, or an address
  return S_OK;
}
const IDataHolderVtbl kHolderVtbl = {MACOM_DISPATCH_INIT(IDataHolder), HolderData};
const IID kHolderIid = {0x1234, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const MACOM_MEMBER kHolderMembers[] = {MACOM_GET(IDataHolderVtbl, get_Data, "Data", 1)};
const MACOM_INTERFACE kHolderInfo = {"IDataHolder", &kHolderIid, 1, kHolderMembers};
struct DataHolder : macom::Object {
  DataHolder() : macom::Object(&kHolderVtbl, kHolderInfo, g_holderCounts) {}
};

class ApiObjectTest : public ::testing::Test, public comtest::ComFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    ASSERT_NO_FATAL_FAILURE(SetUpRegistry());
  }
  void TearDown() override { TearDownRegistry(); }

  // A domain added through the flat export.
  void AddDomain(const char* name) {
    auto defaults = CallLibrary<int32_t (*)(void*, int32_t, int32_t)>("SetDomainDefaults");
    auto add = CallLibrary<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
    std::string record(1169, '\0');
    ASSERT_GE(defaults(record.data(), 1169, 1), 0);
    ASSERT_EQ(add(name, record.data(), 1169), 0);
  }
};

TEST_F(ApiObjectTest, RegistrationTable) {
  struct Row {
    const char* progId;
    const CLSID* clsid;  // null: not registered
  };
  const Row rows[] = {
      {"QuorvelServer.APIObject", &CLSID_APIObject},
      {"PeltoCOM.APIObject", &CLSID_APIObject},
      {"QuorvelServer.DomainObject", &CLSID_DomainObject},
      {"PeltoCOM.DomainObject", &CLSID_DomainObject},
      {"QuorvelServer.AccountObject", &CLSID_AccountObject},
      {"PeltoCOM.AccountObject", &CLSID_AccountObject},
      {"QuorvelServer.RemoteAccountObject", &CLSID_RemoteAccountObject},
      {"PeltoCOM.RemoteAccountObject", &CLSID_RemoteAccountObject},
      {"QuorvelServer.ScheduleObject", &CLSID_ScheduleObject},
      {"PeltoCOM.ScheduleObject", &CLSID_ScheduleObject},
      {"QuorvelServer.StatisticsObject", &CLSID_StatisticsObject},
      {"PeltoCOM.StatisticsObject", &CLSID_StatisticsObject},
      {"QuorvelServer.ServiceObject", nullptr},
      {"PeltoCOM.ServiceObject", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.progId);
    std::u16string name = platform::Cp1252ToUtf16(row.progId);
    CLSID clsid;
    if (row.clsid) {
      ASSERT_EQ(CLSIDFromProgID(name.c_str(), &clsid), S_OK);
      EXPECT_TRUE(IsEqualCLSID(&clsid, row.clsid));
      IDispatch* obj = Create(row.progId);  // a factory for every registered class
      EXPECT_NE(obj, nullptr);
    } else {
      EXPECT_EQ(CLSIDFromProgID(name.c_str(), &clsid), CO_E_CLASSSTRING);
    }
  }
  const std::string key = "HKEY_CLASSES_ROOT\\CLSID\\{DA5FB50D-5C7B-44C8-869F-1418BF7FACFF}";
  EXPECT_EQ(platform::RegistryReadString(key + "\\InprocServer32", "ThreadingModel"), "Free");
  struct stat a, b;
  ASSERT_EQ(stat(platform::RegistryReadString(key + "\\InprocServer32", "").c_str(), &a), 0);
  ASSERT_EQ(stat(MA_API_LIB, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // this library's file
  EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\PeltoCOM.APIObject\\Clsid", ""),
            "{DA5FB50D-5C7B-44C8-869F-1418BF7FACFF}");
  EXPECT_TRUE(platform::RegistryKeyExists(
      "HKEY_CLASSES_ROOT\\TypeLib\\{AB7585C3-0D63-42F5-8022-0217B4761519}\\1.0"));

  // The seventh coclass has no factory.
  void* obj = nullptr;
  EXPECT_EQ(CoCreateInstance(&CLSID_ServiceObject, nullptr, CLSCTX_SERVER, &IID_IDispatch, &obj),
            REGDB_E_CLASSNOTREG);
  // Registered, but the library has no factory for it.
  ASSERT_EQ(MacomRegisterClass(&CLSID_ServiceObject, nullptr, "", MA_API_LIB, "Free"), S_OK);
  EXPECT_EQ(CoCreateInstance(&CLSID_ServiceObject, nullptr, CLSCTX_SERVER, &IID_IDispatch, &obj),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(MacomUnregisterClass(&CLSID_ServiceObject, nullptr), S_OK);

  for (IDispatch* obj : owned_) obj->lpVtbl->Release(obj);
  owned_.clear();
  ASSERT_EQ(CallLibrary<HRESULT (*)()>("DllUnregisterServer")(), S_OK);
  for (const auto& row : rows) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(platform::Cp1252ToUtf16(row.progId).c_str(), &clsid),
              CO_E_CLASSSTRING)
        << row.progId;
  }
  EXPECT_FALSE(platform::RegistryKeyExists(key));
  EXPECT_FALSE(platform::RegistryKeyExists("HKEY_CLASSES_ROOT\\TypeLib\\{AB7585C3-0D63-42F5-8022-0217B4761519}"));
}

// Every cfg_ name of the constants file: GetProperty by name equals the
// flat GetConfigSetting of the same library, by the name's value type.
TEST_F(ApiObjectTest, GetPropertyEqualsGetConfigSettingForEveryName) {
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(dir.winPath() + "api\\pascal\\propnames.pas", text));
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  auto get = CallLibrary<int32_t (*)(int32_t, void*, int32_t)>("GetConfigSetting");
  int checked = 0;
  for (const auto& e : api::ParseApiConstants(text)) {
    if (e.name.rfind("cfg_", 0) != 0) continue;
    SCOPED_TRACE(e.name);
    std::string buf(32768, '\0');
    int32_t r = get(e.value, buf.data(), static_cast<int32_t>(buf.size()));
    VARIANT v = Call(obj, "GetProperty", {sh_text(e.name.c_str())});
    if (r < 0) {
      EXPECT_EQ(v.vt, VT_EMPTY);
      EXPECT_EQ(LastErr(obj), r);
      continue;
    }
    buf.resize(static_cast<size_t>(r));
    EXPECT_EQ(LastErr(obj), 0);
    if (e.type == api::kPropText) {
      ASSERT_EQ(v.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), platform::Cp1252ToUtf16(buf));
    } else if (e.type == api::kPropDate) {
      ASSERT_EQ(v.vt, VT_DATE);
      double d = 0;
      std::memcpy(&d, buf.data(), std::min<size_t>(8, buf.size()));
      EXPECT_EQ(v.date, d);
    } else {
      ASSERT_EQ(v.vt, VT_I4);
      uint32_t n = 0;
      std::memcpy(&n, buf.data(), std::min<size_t>(4, buf.size()));
      EXPECT_EQ(static_cast<uint32_t>(v.lVal), n);
    }
    VariantClear(&v);
    checked++;
  }
  EXPECT_GT(checked, 300);
}

TEST_F(ApiObjectTest, PropertiesAndDomains) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  // A text of 300 characters passes only its first 255.
  EXPECT_TRUE(True(obj, "SetProperty", {sh_text("cfg_access_list_0"), sh_text(std::string(300, 'x').c_str())}));
  VARIANT v = Call(obj, "GetProperty", {sh_text("CFG_ACCESS_LIST_0")});
  EXPECT_EQ(Str(v), std::string(255, 'x'));
  VariantClear(&v);
  // A one-byte setting holding 200 reads 200; by number as well as by name.
  EXPECT_TRUE(True(obj, "SetProperty", {sh_int(13), sh_text("200")}));
  v = Call(obj, "GetProperty", {sh_text("cfg_service_byte_13")});
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 200);
  EXPECT_EQ(LastErr(obj), 0);  // the positive byte count reads 0
  // An unknown name fails the call with the table's message.
  VARIANT args[1] = {sh_text("cfg_Nothing")};
  EXCEPINFO e;
  VARIANT r;
  EXPECT_EQ(sh_invoke(obj, "GetProperty", 0, args, 1, &r, &e), DISP_E_EXCEPTION);
  char* msg = sh_exception_text(&e);
  EXPECT_STREQ(msg, "Property cfg_nothing not found");
  free(msg);
  VariantClear(&args[0]);
  // A name of another family is not a setting.
  Call(obj, "GetProperty", {sh_text("u_max_message_size")}, DISP_E_EXCEPTION);

  // Domains: the list, by index, by name.
  v = Call(obj, "GetDomainCount");
  const int32_t count = v.lVal;
  EXPECT_TRUE(True(obj, "Init", {sh_text("")}));  // the registry's folder
  for (int32_t i = count - 1; i >= 0; i--) {
    VARIANT name = Call(obj, "GetDomain", {sh_int(i)});
    EXPECT_TRUE(True(obj, "DeleteDomain", {name}));
  }
  v = Call(obj, "GetDomainList");
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), std::u16string(1, u'\0'));
  EXPECT_EQ(LastErr(obj), 0);  // flat result 1
  VariantClear(&v);
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  ASSERT_NO_FATAL_FAILURE(AddDomain("two.test"));
  v = Call(obj, "GetDomainList");
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)),
            std::u16string(u"one.test;two.test;") + u'\0');
  VariantClear(&v);
  v = Call(obj, "GetDomain", {sh_int(-1)});
  EXPECT_EQ(Str(v), "");
  EXPECT_EQ(LastErr(obj), 0);
  VariantClear(&v);
  v = Call(obj, "GetDomainIndex", {sh_text("two.test")});
  EXPECT_EQ(v.lVal, 1);
  v = Call(obj, "GetDomainIndex", {sh_text("none.test")});
  EXPECT_EQ(v.lVal, -1);
  EXPECT_EQ(LastErr(obj), -1);
  EXPECT_TRUE(True(obj, "RenameDomain", {sh_text("one.test"), sh_text("three.test")}));
  EXPECT_FALSE(True(obj, "RenameDomain", {sh_text("one.test"), sh_text("four.test")}));
  EXPECT_EQ(LastErr(obj), -1);

  // Siblings: a domain object opened on a domain, none for an unknown one;
  // no schedule object for a setting that is not a schedule.
  v = Call(obj, "OpenDomain", {sh_text("two.test")});
  ASSERT_EQ(v.vt, VT_DISPATCH);
  EXPECT_EQ(LastErr(obj), 0);
  VariantClear(&v);
  v = Call(obj, "OpenDomain", {sh_text("none.test")});
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(LastErr(obj), -1);
  v = Call(obj, "GetSchedule", {sh_text("cfg_access_list_0")});
  EXPECT_EQ(v.vt, VT_EMPTY);
  // A schedule argument that holds no object, or one without Data.
  Call(obj, "SetSchedule", {sh_text("cfg_access_list_0"), sh_int(5)}, DISP_E_EXCEPTION);
  VARIANT other;
  other.vt = VT_DISPATCH;
  other.pdispVal = Create();
  other.pdispVal->lpVtbl->AddRef(other.pdispVal);  // the call's argument holds one
  Call(obj, "SetSchedule", {sh_text("cfg_access_list_0"), other}, DISP_E_EXCEPTION);

  // A Data value that names no live schedule object of the library.
  VARIANT holder;
  holder.vt = VT_DISPATCH;
  holder.pdispVal = (new DataHolder)->Dispatch();
  EXPECT_FALSE(True(obj, "SetSchedule", {sh_text("cfg_access_list_0"), holder}));
  EXPECT_EQ(g_holderCounts.objects.load(), 0);

  // Not built yet: False or empty.
  // Backup into a package, restore from it; a missing package fails.
  EXPECT_TRUE(True(obj, "BackupConfig", {sh_text(dir.file("b.pkg").c_str())}));
  EXPECT_TRUE(dir.exists("b.pkg"));
  EXPECT_TRUE(True(obj, "RestoreConfig", {sh_text(dir.file("b.pkg").c_str())}));
  EXPECT_FALSE(True(obj, "RestoreConfig", {sh_text(dir.file("none.pkg").c_str())}));
  EXPECT_EQ(LastErr(obj), -1);
  EXPECT_FALSE(True(obj, "CheckDNSServer", {sh_text("")}));  // no server named
  EXPECT_FALSE(True(obj, "ChallengeResponseAdd", {sh_text("a@b"), sh_text("c@d"), sh_text("1")}));
  v = Call(obj, "Migration_Finish");
  EXPECT_EQ(v.lVal, 2);  // an empty migration queue is all finished
  EXPECT_FALSE(True(obj, "CreateTables", {sh_int(5), sh_text("x")}));
  EXPECT_FALSE(True(obj, "DropTables", {sh_int(-1)}));
}

// Neither the program's folder nor the registry names an installation: the
// object is still made, and what it calls reports "not initialised".
TEST_F(ApiObjectTest, CreatedWithoutAnInstallation) {
  ASSERT_TRUE(platform::RegistryDeleteKey(kInstallKey));
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  VARIANT v = Call(obj, "GetDomainCount");
  EXPECT_EQ(v.lVal, -5);
  EXPECT_EQ(LastErr(obj), -5);
  EXPECT_FALSE(True(obj, "Init", {sh_text("")}));
  EXPECT_EQ(LastErr(obj), -4);
  EXPECT_TRUE(True(obj, "Init", {sh_text(dir.winPath().c_str())}));
  v = Call(obj, "GetProperty", {sh_text("cfg_smtp_port")});
  EXPECT_EQ(v.lVal, 25);
}

// IDN names: the UTF-8 bytes travel as characters of the code page.
TEST_F(ApiObjectTest, IdnConversions) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  // "m\xC3\xBCnchen.de" is UTF-8 for "münchen.de", here as two characters.
  const std::string utf8AsText = platform::Cp1252ToUtf8("m\xC3\xBCnchen.de");
  VARIANT v = Call(obj, "IDNToUTF8", {sh_text("xn--mnchen-3ya.de")});
  EXPECT_EQ(Str(v), utf8AsText);
  VariantClear(&v);
  v = Call(obj, "UTF8ToIDN", {sh_text(utf8AsText.c_str())});
  EXPECT_EQ(Str(v), "xn--mnchen-3ya.de");
  VariantClear(&v);
  v = Call(obj, "UTF8ToIDN", {sh_text("plain.example")});
  EXPECT_EQ(Str(v), "plain.example");
  VariantClear(&v);
}

TEST_F(ApiObjectTest, ServiceCommandsAsTheServicesReceiveThem) {
  const std::string smtp = testsupport::ServeService(fake, 0);
  const std::string pop3 = testsupport::ServeService(fake, 1);
  const std::string control = testsupport::ServeService(fake, 2);
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  struct Row {
    const char* member;
    std::vector<int32_t> args;
    std::string expected;
  };
  const Row rows[] = {
      {"AntiVirusUpdate", {}, control + " 1280 3 0"},
      {"AntiSpamUpdate", {}, control + " 1280 6 0"},
      {"SpamCompactDB", {}, smtp + " 1440 3 0"},
      {"ConnectNow", {}, control + " 1290 0 0"},
      {"RemoteServerWatchdogNow", {}, control + " 1280 4 0"},
      {"TaskEventNow", {9}, control + " 1280 5 9"},
      {"RemoteAccountNow", {2}, pop3 + " 1280 1 2"},
      {"FTPSyncNow", {3, 5}, control + " 1280 7 196613"},
      {"ETRNNow", {4}, smtp + " 1280 1 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    fake.ClearRequests();
    std::vector<VARIANT> args;
    for (int32_t a : row.args) args.push_back(sh_int(a));
    VARIANT r = Call(obj, row.member, args);
    EXPECT_EQ(r.vt, VT_EMPTY);
    EXPECT_EQ(fake.Commands(), std::vector<std::string>{row.expected});
  }
}

TEST_F(ApiObjectTest, SaveReportsAFailedWrite) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(True(obj, "Save"));
  EXPECT_EQ(LastErr(obj), 0);
  // settings.cfg cannot be replaced: a folder with a file stands there.
  const std::string cfg = dir.path() + "/config/settings.cfg";
  ASSERT_EQ(std::remove(cfg.c_str()), 0);
  ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0);
  dir.write("config/settings.cfg/keep", "x");
  EXPECT_FALSE(True(obj, "Save"));
  EXPECT_EQ(LastErr(obj), -1);
  EXPECT_EQ(CallLibrary<int32_t (*)()>("SaveConfig")(), -1);
}

// setupvars reads without Init (slot 24), then writes: Init (8) with a null
// path, SetProperty (18), Save (15), Done (7); another process sees it.
TEST_F(ApiObjectTest, InstallerBridgeSlots) {
  IAPIObject* obj = nullptr;
  ASSERT_EQ(CoCreateInstance(&CLSID_APIObject, nullptr, CLSCTX_INPROC_SERVER, &IID_IAPIObject,
                             reinterpret_cast<void**>(&obj)),
            S_OK);
  VARIANT name;
  VariantInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = sh_bstr("cfg_smtp_port");
  VARIANT value;
  ASSERT_EQ(obj->lpVtbl->GetProperty(obj, name, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 25);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(obj->lpVtbl->Init(obj, nullptr, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  VARIANT port = sh_int(2626);
  ASSERT_EQ(obj->lpVtbl->SetProperty(obj, name, port, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  ASSERT_EQ(obj->lpVtbl->Save(obj, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  ASSERT_EQ(obj->lpVtbl->Done(obj), S_OK);
  VariantClear(&name);
  obj->lpVtbl->Release(obj);
  CloseLibrary();
  CoFreeUnusedLibraries();

  platform::RunResult run = RunSecondProcess(
      std::string("\"") + MA_SCRIPT_PROGRAM + "\" QuorvelServer.APIObject get GetProperty cfg_smtp_port");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "2626\n");
}

TEST_F(ApiObjectTest, CreateAndDropTablesWithTheDatabaseLayer) {
  ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
  const std::string groupware = testsupport::ServeService(fake, 4);
  fake.SetAnswer(groupware, 1);
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  const std::string accounts = dir.path() + "/other-accounts.db";
  const std::string logs = dir.path() + "/logs.db";
  EXPECT_TRUE(True(obj, "CheckDBConnection", {sh_text(accounts.c_str())}));
  EXPECT_TRUE(True(obj, "CreateTables", {sh_int(0), sh_text(accounts.c_str())}));
  EXPECT_TRUE(dir.exists("other-accounts.db"));
  VARIANT v = Call(obj, "GetProperty", {sh_text("cfg_accounts_database_connection")});
  EXPECT_EQ(Str(v), accounts);
  VariantClear(&v);
  EXPECT_TRUE(True(obj, "CreateTables", {sh_int(1), sh_text(logs.c_str())}));
  EXPECT_TRUE(dir.exists("logs.db"));
  EXPECT_TRUE(True(obj, "CreateTables", {sh_int(3), sh_text((dir.path() + "/cr.db").c_str())}));
  // A spam folder whose spam.dat cannot be replaced (a folder stands in its
  // way): the connection is not saved, and the call says so.
  ASSERT_TRUE(platform::CreateFolders(dir.winPath() + "spam\\spam.dat\\"));
  EXPECT_FALSE(True(obj, "CreateTables", {sh_int(3), sh_text((dir.path() + "/cr.db").c_str())}));
  ASSERT_TRUE(platform::RemoveFolder(dir.winPath() + "spam\\spam.dat"));
  EXPECT_TRUE(True(obj, "DropTables", {sh_int(0)}));
  EXPECT_TRUE(True(obj, "DropTables", {sh_int(1)}));
  EXPECT_TRUE(True(obj, "DropTables", {sh_int(3)}));

  // Groupware: the calendar settings take the connection, the service is
  // asked to create (3841) and drop (3842) its tables.
  fake.ClearRequests();
  EXPECT_TRUE(True(obj, "CreateTables", {sh_int(2), sh_text("Calendar;Conn")}));
  std::string calendar;
  ASSERT_TRUE(platform::ReadWholeFile(dir.winPath() + "calendar\\calendar.dat", calendar));
  EXPECT_NE(calendar.find("Calendar;Conn"), std::string::npos);
  EXPECT_TRUE(True(obj, "DropTables", {sh_int(2)}));
  std::vector<std::string> got = fake.Commands();
  EXPECT_EQ(got, (std::vector<std::string>{groupware + " 1280 0 0", groupware + " 1280 3841 0",
                                           groupware + " 1280 3842 0"}));
  fake.SetAnswer(groupware, 0);
  EXPECT_FALSE(True(obj, "DropTables", {sh_int(2)}));
}

// The challenge-response members over the database layer's Challenge table.
TEST_F(ApiObjectTest, ChallengeResponseMembers) {
  ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(True(obj, "CreateTables", {sh_int(3), sh_text((dir.path() + "/cr.db").c_str())}));
  EXPECT_TRUE(True(obj, "ChallengeResponseAdd", {sh_text("joe@one.test"), sh_text("b@x.test"), sh_text("1")}));
  EXPECT_TRUE(True(obj, "ChallengeResponseAdd", {sh_text("joe@one.test"), sh_text("a@x.test"), sh_text("3")}));
  EXPECT_FALSE(True(obj, "ChallengeResponseAdd", {sh_text("joe@one.test"), sh_text("c@x.test"), sh_text("9")}));
  EXPECT_EQ(Text(obj, "ChallengeResponseList", {sh_text("joe@one.test"), sh_text("")}),
            "a@x.test\t3\t\r\nb@x.test\t1\t\r\n");
  EXPECT_EQ(Text(obj, "ChallengeResponseList", {sh_text("joe@one.test"), sh_text("8")}),
            "a@x.test\t3\t\r\n");
  const std::string root = Text(obj, "ChallengeResponsePath", {sh_text("")});
  EXPECT_EQ(root.substr(root.size() - 10), "challenge\\") << root;
  EXPECT_EQ(Text(obj, "ChallengeResponsePath", {sh_text(std::string(32, 'e').c_str())}),
            root + std::string(32, 'e') + "\\");
  EXPECT_EQ(Text(obj, "ChallengeResponsePath", {sh_text("..\\..")}), "");
  EXPECT_TRUE(True(obj, "ChallengeResponseDelete", {sh_text("joe@one.test"), sh_text("a@x.test"), sh_text("")}));
  EXPECT_FALSE(True(obj, "ChallengeResponseDelete", {sh_text("joe@one.test"), sh_text("b@x.test"), sh_text("..")}));
  EXPECT_EQ(Text(obj, "ChallengeResponseList", {sh_text("joe@one.test"), sh_text("")}),
            "b@x.test\t1\t\r\n");
  // No such folder: nothing to authorise.
  EXPECT_FALSE(True(obj, "ChallengeResponseAuthorize", {sh_text(std::string(32, 'e').c_str())}));
  EXPECT_TRUE(True(obj, "DropTables", {sh_int(3)}));
}

// Eight threads create objects and call them, one object is shared by all,
// and one thread keeps unloading the database layer (Done) meanwhile.
TEST_F(ApiObjectTest, EightThreadsAndDone) {
  ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
  IDispatch* shared = Create();
  ASSERT_NE(shared, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        IDispatch* obj = nullptr;
        if (sh_create("QuorvelServer.APIObject", &obj) != S_OK) {
          failures++;
          continue;
        }
        VARIANT args[2] = {sh_text("cfg_service_byte_13"), sh_int(t)};
        VARIANT r;
        if (sh_invoke(obj, "SetProperty", 0, args, 2, &r, nullptr) != S_OK) failures++;
        if (sh_invoke(shared, "GetProperty", 0, args, 1, &r, nullptr) != S_OK || r.vt != VT_I4)
          failures++;
        VariantClear(&args[0]);
        if (t == 0) {
          if (sh_invoke(obj, "Done", 0, nullptr, 0, &r, nullptr) != S_OK) failures++;
        } else {
          VARIANT conn = sh_text((dir.path() + "/t.db").c_str());
          if (sh_invoke(shared, "CheckDBConnection", 0, &conn, 1, &r, nullptr) != S_OK)
            failures++;
          VariantClear(&conn);
        }
        obj->lpVtbl->Release(obj);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  owned_.clear();
  shared->lpVtbl->Release(shared);
  // No live object is left: the library may go.
  EXPECT_EQ(CallLibrary<HRESULT (*)()>("DllCanUnloadNow")(), S_OK);
}

// SetProperty of integer settings: a value outside the field (a port of
// 99999, -5) or one that is no number at all answers False with LastErr -1,
// and the setting keeps its value; by name and by number alike.
TEST_F(ApiObjectTest, IntegersThatDoNotFitOrConvertAreRefused) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  struct Case {
    const char* label;
    VARIANT command;
    VARIANT value;
    bool accepted;
    int32_t after;  // cfg_smtp_port (27) or cfg_service_byte_13 afterwards
    const char* read;
  };
  const std::vector<Case> cases = {
      {"a port", sh_text("cfg_smtp_port"), sh_text("2626"), true, 2626, "cfg_smtp_port"},
      {"above 16 bits", sh_text("cfg_smtp_port"), sh_text("99999"), false, 2626, "cfg_smtp_port"},
      {"negative", sh_text("cfg_smtp_port"), sh_text("-5"), false, 2626, "cfg_smtp_port"},
      {"as an integer", sh_text("cfg_smtp_port"), sh_int(70000), false, 2626, "cfg_smtp_port"},
      {"by number", sh_int(27), sh_int(-1), false, 2626, "cfg_smtp_port"},
      {"no number", sh_text("cfg_smtp_port"), sh_text("not-a-number"), false, 2626, "cfg_smtp_port"},
      {"empty text", sh_text("cfg_smtp_port"), sh_text(""), false, 2626, "cfg_smtp_port"},
      {"beyond 32 bits", sh_text("cfg_smtp_port"), sh_text("4294967296"), false, 2626, "cfg_smtp_port"},
      {"top of the range", sh_text("cfg_smtp_port"), sh_text("65535"), true, 65535, "cfg_smtp_port"},
      {"a byte above 255", sh_text("cfg_service_byte_13"), sh_text("256"), false, 0, "cfg_service_byte_13"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    VARIANT command = k.command, value = k.value;
    EXPECT_EQ(True(obj, "SetProperty", {command, value}), k.accepted);
    EXPECT_EQ(LastErr(obj), k.accepted ? 0 : -1);
    VARIANT v = Call(obj, "GetProperty", {sh_text(k.read)});
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, k.after);
    VariantClear(&v);
  }
}

}  // namespace

