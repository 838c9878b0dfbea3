// DomainObject, AccountObject, RemoteAccountObject, ScheduleObject,
// StatisticsObject and the upgrade tasks as clients reach them: created by
// ProgID and called by name through the C script host, in file storage and
// in database storage (our libmadb.so over a SQLite file). What they store
// is read back by a second process through the flat exports.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/com/tests/com_fixture.h"
#include "core/digest.h"
#include "core/sessions.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/sample_installation.h"
#include "store/setting_numbers.h"
#include "testsupport/apilib.h"
#include "testsupport/installation.h"

namespace {

using comtest::Str;
using testsupport::Storage;

class ObjectsBase : public comtest::ComFixture {
 protected:
  void SetUpWith(Storage storage) {
    storage_ = storage;
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    ASSERT_NO_FATAL_FAILURE(SetUpRegistry());
    auto init = CallLibrary<int32_t (*)(const char*)>("Init");
    ASSERT_EQ(init(dir.winPath().c_str()), 0);
    if (testsupport::InDatabase(storage)) {
      auto set = CallLibrary<int32_t (*)(int32_t, const void*, int32_t)>("SetConfigSetting");
      ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
      std::string connection;
      ASSERT_NO_FATAL_FAILURE(testsupport::NewConnectionText(dir, storage, connection));
      const uint8_t mode = 2;
      ASSERT_EQ(set(store::setting::kStorageMode, &mode, 1), 0);
      ASSERT_EQ(set(store::setting::kAccountsDatabaseConnection, connection.data(),
                    static_cast<int32_t>(connection.size())),
                0);
      ASSERT_EQ(CallLibrary<int32_t (*)()>("SaveConfig")(), 0);
      ASSERT_EQ(init(dir.winPath().c_str()), 0);
    }
  }
  void TearDownAll() {
    // Every object released: no live object is left, the library may go.
    for (IDispatch* obj : owned_) obj->lpVtbl->Release(obj);
    owned_.clear();
    EXPECT_EQ(CallLibrary<HRESULT (*)()>("DllCanUnloadNow")(), S_OK);
    TearDownRegistry();
  }

  // ---- the flat exports of the same library ----
  void AddDomain(const std::string& name) {
    auto defaults = CallLibrary<int32_t (*)(void*, int32_t, int32_t)>("SetDomainDefaults");
    auto add = CallLibrary<int32_t (*)(const char*, const void*, int32_t)>("AddDomain");
    std::string record(1169, '\0');
    ASSERT_GE(defaults(record.data(), 1169, 1), 0);
    ASSERT_EQ(add(name.c_str(), record.data(), 1169), 0) << name;
  }
  int32_t DomainIndex(const std::string& name) {
    return CallLibrary<int32_t (*)(const char*)>("GetDomainIndex")(name.c_str());
  }
  int32_t DeleteDomain(int32_t index) {
    return CallLibrary<int32_t (*)(int32_t)>("DeleteDomain")(index);
  }
  void AddAccount(const std::string& domain, const std::string& aliases,
                  const std::string& password = "secret1") {
    auto set = CallLibrary<int32_t (*)(void*, int32_t, int32_t, const void*, int32_t)>(
        "SetUserSetting");
    auto add = CallLibrary<int32_t (*)(const char*, const void*, int32_t)>("AddUser");
    std::string record(2848, '\0');
    ASSERT_EQ(set(record.data(), 2848, 3, aliases.data(), static_cast<int32_t>(aliases.size())), 0);
    ASSERT_EQ(set(record.data(), 2848, 33, password.data(), static_cast<int32_t>(password.size())), 0);
    ASSERT_GE(add(domain.c_str(), record.data(), 2848), 0) << aliases;
  }
  int32_t UserIndex(const std::string& domain, const std::string& alias) {
    return CallLibrary<int32_t (*)(const char*, const char*)>("GetUserIndex")(domain.c_str(),
                                                                              alias.c_str());
  }
  int32_t UserCount(const std::string& domain) {
    return CallLibrary<int32_t (*)(const char*)>("GetUserCount")(domain.c_str());
  }
  int32_t DeleteUser(const std::string& domain, int32_t index) {
    return CallLibrary<int32_t (*)(const char*, int32_t)>("DeleteUser")(domain.c_str(), index);
  }

  // What a second process reads through the flat exports (flat_probe.c).
  std::string Probe(const std::string& request) {
    // The folder's final backslash is doubled: before a quote it would
    // escape it.
    platform::RunResult run = RunSecondProcess(std::string("\"") + MA_FLAT_PROBE + "\" \"" +
                                               MA_API_LIB + "\" \"" + dir.winPath() + "\\\" " +
                                               request);
    return run.exitCode == 0 ? run.output : "failed: " + run.output;
  }

  IDispatch* Sibling(IDispatch* from, const char* member, const char* arg) {
    VARIANT v = Call(from, member, {sh_text(arg)});
    EXPECT_EQ(v.vt, VT_DISPATCH) << member << " " << arg;
    return Keep(v);
  }
  void Put(IDispatch* obj, const char* name, VARIANT value) {
    EXPECT_EQ(sh_put(obj, name, &value), S_OK) << name;
    VariantClear(&value);
  }

  Storage storage_ = Storage::Files;
};

// In file storage and in database storage.
class ObjectsTest : public ::testing::TestWithParam<Storage>, public ObjectsBase {
 protected:
  void SetUp() override { SetUpWith(GetParam()); }
  void TearDown() override { TearDownAll(); }
};

// What does not depend on the storage (services, upgrade steps).
class ServiceObjectsTest : public ::testing::Test, public ObjectsBase {
 protected:
  void SetUp() override { SetUpWith(Storage::Files); }
  void TearDown() override { TearDownAll(); }
};

INSTANTIATE_TEST_SUITE_P(BothStorageModes, ObjectsTest,
                         ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

// ---- ScheduleObject ----

TEST_P(ObjectsTest, ScheduleEntriesAddSelectDeleteCount) {
  IDispatch* s = Create("QuorvelServer.ScheduleObject");
  ASSERT_NE(s, nullptr);
  auto entryValue = [&](int32_t entry) {
    EXPECT_TRUE(True(s, "Select", {sh_int(entry)}));
    return Int(s, "GetProperty", {sh_text("sched_entry_number_11")});
  };
  EXPECT_EQ(Int(s, "Count"), 0);
  for (int i = 0; i < 7; i++) EXPECT_TRUE(True(s, "Add")) << i;
  EXPECT_EQ(Int(s, "Count"), 7);
  // The seventh Add selected entry 6.
  EXPECT_TRUE(True(s, "SetProperty", {sh_text("sched_entry_number_11"), sh_int(66)}));
  EXPECT_FALSE(True(s, "Add"));  // no room: nothing changes
  EXPECT_EQ(Int(s, "Count"), 7);
  EXPECT_EQ(entryValue(0), 0);
  EXPECT_EQ(entryValue(6), 66);
  // Out of range: not selected, the selection stays.
  EXPECT_FALSE(True(s, "Select", {sh_int(7)}));
  EXPECT_FALSE(True(s, "Select", {sh_int(-1)}));
  EXPECT_EQ(Int(s, "GetProperty", {sh_text("sched_entry_number_11")}), 66);

  // Three entries 10, 11, 12; deleting entry 1 moves entry 2 down.
  Put(s, "Count", sh_int(3));
  for (int32_t e = 0; e < 3; e++) {
    EXPECT_TRUE(True(s, "Select", {sh_int(e)}));
    EXPECT_TRUE(True(s, "SetProperty", {sh_text("sched_entry_number_11"), sh_int(10 + e)}));
  }
  EXPECT_TRUE(True(s, "Delete", {sh_int(1)}));
  EXPECT_EQ(Int(s, "Count"), 2);
  EXPECT_EQ(Int(s, "GetProperty", {sh_text("sched_entry_number_11")}), 10);  // entry 0 selected
  EXPECT_EQ(entryValue(1), 12);
  // At or past the count nothing is deleted.
  EXPECT_FALSE(True(s, "Delete", {sh_int(5)}));
  EXPECT_FALSE(True(s, "Delete", {sh_int(2)}));
  EXPECT_FALSE(True(s, "Delete", {sh_int(-1)}));
  EXPECT_EQ(Int(s, "Count"), 2);
  // Count: above 7 and below 0 refused; 0 empties for Add.
  Put(s, "Count", sh_int(9));
  Put(s, "Count", sh_int(-1));
  EXPECT_EQ(Int(s, "Count"), 2);
  Put(s, "Count", sh_int(0));
  EXPECT_EQ(Int(s, "Count"), 0);
  EXPECT_TRUE(True(s, "Add"));
  EXPECT_EQ(Int(s, "Count"), 1);
  // A per-entry field of another family is no schedule field.
  Call(s, "GetProperty", {sh_text("rem_name")}, DISP_E_EXCEPTION);
}

// Schedules cross between objects by Data: the configuration's and a
// remote account's.
TEST_P(ObjectsTest, SchedulesCrossByData) {
  IDispatch* api = Create();
  ASSERT_NE(api, nullptr);
  IDispatch* s = Sibling(api, "GetSchedule", "cfg_schedule_149");
  ASSERT_NE(s, nullptr);
  Put(s, "Count", sh_int(2));
  EXPECT_TRUE(True(s, "Select", {sh_int(1)}));
  EXPECT_TRUE(True(s, "SetProperty", {sh_text("sched_time_of_day_seconds"), sh_int(3600)}));
  VARIANT holder;
  holder.vt = VT_DISPATCH;
  holder.pdispVal = s;
  s->lpVtbl->AddRef(s);  // the argument's reference
  EXPECT_TRUE(True(api, "SetSchedule", {sh_text("cfg_schedule_149"), holder}));
  IDispatch* again = Sibling(api, "GetSchedule", "cfg_schedule_149");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Int(again, "Count"), 2);
  EXPECT_TRUE(True(again, "Select", {sh_int(1)}));
  EXPECT_EQ(Int(again, "GetProperty", {sh_text("sched_time_of_day_seconds")}), 3600);

  // Into a remote account's copy, stored by its Save.
  IDispatch* ra = Create("QuorvelServer.RemoteAccountObject");
  EXPECT_TRUE(True(ra, "New"));
  EXPECT_TRUE(True(ra, "SetProperty", {sh_text("rem_name"), sh_text("with schedule")}));
  again->lpVtbl->AddRef(again);
  holder.pdispVal = again;
  EXPECT_TRUE(True(ra, "SetSchedule", {sh_text("rem_schedule"), holder}));
  EXPECT_TRUE(True(ra, "Save"));
  IDispatch* opened = Create("QuorvelServer.RemoteAccountObject");
  EXPECT_TRUE(True(opened, "Open", {sh_int(0)}));
  IDispatch* copy = Sibling(opened, "GetSchedule", "rem_schedule");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Int(copy, "Count"), 2);
  // Not a 284-byte schedule: no object.
  VARIANT v = Call(opened, "GetSchedule", {sh_text("rem_name")});
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// ---- DomainObject ----

TEST_P(ObjectsTest, DomainObjectMembers) {
  IDispatch* api = Create();
  IDispatch* d = Create("QuorvelServer.DomainObject");
  ASSERT_NE(d, nullptr);
  // A fresh object already holds a new domain with the preset aliases.
  EXPECT_EQ(Text(d, "GetProperty", {sh_text("dom_admin_alias")}),
            "postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse");
  EXPECT_TRUE(True(d, "New", {sh_text("one.test")}));
  EXPECT_TRUE(True(d, "SetProperty", {sh_text("dom_description"), sh_text("First")}));
  Put(d, "IPAddress", sh_text("127.0.0.9"));
  EXPECT_TRUE(True(d, "Save"));
  EXPECT_EQ(LastErr(d), 0);
  EXPECT_EQ(Probe("domain one.test 0 4"),
            "index=0\n0=First\n4=postmaster;admin;administrator;supervisor;hostmaster;webmaster;abuse\n");

  // The sibling from APIObject; the binding comes back with Open.
  IDispatch* two = Sibling(api, "NewDomain", "two.test");
  ASSERT_NE(two, nullptr);
  EXPECT_TRUE(True(two, "Save"));
  IDispatch* o = Sibling(api, "OpenDomain", "one.test");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(Text(o, "IPAddress"), "127.0.0.9");
  EXPECT_EQ(Text(o, "Name"), "one.test");
  // Name put is no rename: Save writes the record at the old place.
  Put(o, "Name", sh_text("renamed.test"));
  EXPECT_TRUE(True(o, "SetProperty", {sh_text("dom_description"), sh_text("Again")}));
  EXPECT_TRUE(True(o, "Save"));
  EXPECT_EQ(DomainIndex("renamed.test"), -1);
  EXPECT_EQ(Probe("domain one.test 0"), "index=0\n0=Again\n");

  // A failed add leaves the object new: a later Save adds it.
  IDispatch* n = Create("QuorvelServer.DomainObject");
  EXPECT_TRUE(True(n, "New", {sh_text("one.test")}));
  EXPECT_FALSE(True(n, "Save"));
  EXPECT_EQ(LastErr(n), -1);
  Put(n, "Name", sh_text("three.test"));
  EXPECT_TRUE(True(n, "Save"));
  EXPECT_EQ(DomainIndex("three.test"), 2);

  // Unknown domain; a whole record is longer than the getter's buffer.
  IDispatch* u = Create("QuorvelServer.DomainObject");
  EXPECT_FALSE(True(u, "Open", {sh_text("none.test")}));
  EXPECT_EQ(LastErr(u), -1);
  EXPECT_FALSE(True(u, "Save"));

  // Accounts of the domain (the held name): none yet, then two.
  Put(o, "Name", sh_text("one.test"));
  VARIANT v = Call(o, "GetAccountList");
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), std::u16string(1, u'\0'));
  VariantClear(&v);
  EXPECT_EQ(LastErr(o), 0);
  v = Call(o, "OpenAccount", {sh_text("nobody")});
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(LastErr(o), -1);
  IDispatch* a = Sibling(o, "NewAccount", "ann");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(True(a, "Save"));
  EXPECT_EQ(Text(a, "Domain"), "one.test");
  ASSERT_NO_FATAL_FAILURE(AddAccount("one.test", "bob;robert"));
  v = Call(o, "GetAccountList");
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), std::u16string(u"ann;bob;") + u'\0');
  VariantClear(&v);
  EXPECT_EQ(Int(o, "GetAccountCount"), 2);
  EXPECT_EQ(Text(o, "GetAccount", {sh_int(1)}), "bob");
  EXPECT_EQ(Text(o, "GetAccount", {sh_int(5)}), "");
  EXPECT_LT(LastErr(o), 0);
  EXPECT_EQ(Int(o, "GetAccountIndexByAlias", {sh_text(" robert @ONE.test")}), 1);
  EXPECT_EQ(Int(o, "GetAccountIndexByAlias", {sh_text("bob@two.test")}), -1);
  EXPECT_TRUE(True(o, "DeleteAccount", {sh_text("ann")}));  // no "@": this domain
  EXPECT_EQ(Int(o, "GetAccountCount"), 1);

  // Delete, then the object is new again.
  EXPECT_TRUE(True(n, "Delete"));
  EXPECT_EQ(DomainIndex("three.test"), -1);
  EXPECT_EQ(Text(n, "Name"), "");
  EXPECT_EQ(Probe("domains"), "count=2\nname=one.test\nname=two.test\n");
}

// Another caller's delete moves the positions: a held domain is saved and
// deleted where it is now, never at a neighbour's place; gone, -1.
TEST_P(ObjectsTest, HeldDomainFollowsItsPosition) {
  for (const char* name : {"a.test", "b.test", "c.test", "d.test"})
    ASSERT_NO_FATAL_FAILURE(AddDomain(name));
  IDispatch* api = Create();
  IDispatch* b = Sibling(api, "OpenDomain", "b.test");
  IDispatch* d = Sibling(api, "OpenDomain", "d.test");
  ASSERT_TRUE(b && d);
  ASSERT_EQ(DeleteDomain(0), 0);  // a.test: b.test moves to 0
  EXPECT_TRUE(True(b, "SetProperty", {sh_text("dom_description"), sh_text("B")}));
  EXPECT_TRUE(True(b, "Save"));
  EXPECT_EQ(Probe("domain b.test 0"), "index=0\n0=B\n");
  EXPECT_EQ(Probe("domain c.test 0"), "index=1\n0=\n");
  ASSERT_EQ(DeleteDomain(DomainIndex("b.test")), 0);
  EXPECT_FALSE(True(b, "Save"));
  EXPECT_EQ(LastErr(b), -1);
  EXPECT_FALSE(True(b, "Delete"));
  EXPECT_EQ(Probe("domain c.test 0"), "index=0\n0=\n");
  // d.test moved from 3 to 1: Delete takes it, not c.test.
  EXPECT_TRUE(True(d, "Delete"));
  EXPECT_EQ(Probe("domains"), "count=1\nname=c.test\n");
}

// ---- AccountObject ----

TEST_P(ObjectsTest, AccountObjectMembers) {
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  ASSERT_NO_FATAL_FAILURE(AddDomain("two.test"));
  IDispatch* api = Create();
  IDispatch* a = Create("QuorvelServer.AccountObject");
  ASSERT_NE(a, nullptr);
  // Without "@" the account is in the primary domain; Save without
  // properties: the defaults step and a generated password.
  EXPECT_TRUE(True(a, "New", {sh_text("bob")}));
  EXPECT_EQ(Text(a, "Domain"), "one.test");
  EXPECT_TRUE(True(a, "Save"));
  EXPECT_EQ(LastErr(a), 0);
  const std::string bob = Probe("user one.test bob 25 33");
  const std::string start = "index=0\n25=\\x01\\x00\\x00\\x00\n33=";
  EXPECT_EQ(bob.rfind(start, 0), 0u) << bob;
  EXPECT_GT(bob.size(), start.size() + 1) << "no password";

  // default.ini with setting 77 on: the client's value wins over it.
  dir.write("config/default.ini", "ForwardTo=default@x.test\r\nMaxMessageSize=77\r\n");
  EXPECT_TRUE(True(api, "SetProperty", {sh_text("cfg_apply_default_ini"), sh_int(1)}));
  EXPECT_TRUE(True(a, "New", {sh_text("carol@one.test")}));
  EXPECT_TRUE(True(a, "SetProperty", {sh_text("u_forward_to"), sh_text("client@x.test")}));
  EXPECT_TRUE(True(a, "SetProperty", {sh_text("u_password"), sh_text("pw1")}));
  EXPECT_TRUE(True(a, "SetProperty", {sh_text("u_full_name"), sh_text("Carol")}));
  EXPECT_TRUE(True(a, "Save"));
  EXPECT_EQ(Probe("user one.test carol 45 27"), "index=1\n45=client@x.test\n27=M\\x00\\x00\\x00\n");

  // Aliases: the first one is the address.
  EXPECT_TRUE(True(a, "New", {sh_text("dave@one.test")}));
  EXPECT_TRUE(True(a, "SetProperty", {sh_text("u_alias_list"), sh_text("dave;david")}));
  EXPECT_TRUE(True(a, "Save"));
  EXPECT_EQ(Text(a, "EmailAddress"), "dave@one.test");
  // The domain of an address is taken in lower case.
  EXPECT_TRUE(True(a, "New", {sh_text("Eve@ONE.Test")}));
  EXPECT_EQ(Text(a, "Domain"), "one.test");

  // Walking the domain: True three times (LastErr 0), then False (-1).
  IDispatch* w = Create("QuorvelServer.AccountObject");
  EXPECT_TRUE(True(w, "FindInit", {sh_text("one.test")}));
  EXPECT_EQ(LastErr(w), 0);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(True(w, "FindNext"));
    EXPECT_EQ(LastErr(w), 0);
    seen.push_back(Text(w, "EmailAddress"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bob@one.test", "carol@one.test", "dave@one.test"}));
  // The object is the account found: Save writes it back, adds nothing.
  EXPECT_TRUE(True(w, "SetProperty", {sh_text("u_comment"), sh_text("walked")}));
  EXPECT_TRUE(True(w, "Save"));
  EXPECT_EQ(UserCount("one.test"), 3);
  EXPECT_EQ(Probe("user one.test dave 5"), "index=2\n5=walked\n");
  EXPECT_FALSE(True(w, "FindNext"));
  EXPECT_EQ(LastErr(w), -1);
  EXPECT_TRUE(True(w, "FindInitQuery", {sh_text("one.test"), sh_text("u_full_name = 'carol'")}));
  EXPECT_TRUE(True(w, "FindNext"));
  EXPECT_EQ(Text(w, "EmailAddress"), "carol@one.test");
  EXPECT_FALSE(True(w, "FindNext"));
  if (storage_ == Storage::Files) {
    EXPECT_FALSE(True(w, "FindInit", {sh_text("none.test")}));
    EXPECT_EQ(LastErr(w), -1);
    EXPECT_FALSE(True(w, "FindNext"));
  }

  // Mailbox names: unbound domains share one namespace; a domain with a
  // binding of its own does not. An empty Domain tests the held domain.
  IDispatch* two = Sibling(api, "OpenDomain", "two.test");
  Put(two, "IPAddress", sh_text("10.0.0.2"));
  EXPECT_TRUE(True(two, "Save"));
  const auto mailbox = [&](const char* box, const char* domain) {
    return True(a, "CanCreateMailbox", {sh_text("other"), sh_text(box), sh_text("pw1"), sh_text(domain)});
  };
  EXPECT_FALSE(mailbox("x", "none.test"));
  EXPECT_FALSE(mailbox("carol", "one.test"));
  EXPECT_TRUE(mailbox("newbox", "one.test"));
  EXPECT_TRUE(mailbox("carol", "two.test"));
  EXPECT_TRUE(True(a, "New", {sh_text("someone@two.test")}));
  EXPECT_TRUE(mailbox("carol", ""));
  EXPECT_EQ(LastErr(a), 0);

  // Logins fill the object.
  IDispatch* l = Create("QuorvelServer.AccountObject");
  EXPECT_TRUE(True(l, "AuthenticateUser", {sh_text("carol"), sh_text("pw1"), sh_text("127.0.0.1")}));
  EXPECT_EQ(Text(l, "Domain"), "one.test");
  EXPECT_EQ(Text(l, "GetProperty", {sh_text("u_full_name")}), "Carol");
  EXPECT_TRUE(True(l, "ValidateUser"));
  const std::string challenge = "<1896.697170952@one.test>";
  const std::string hash = core::MD5String(challenge + "pw1", true);
  IDispatch* h = Create("QuorvelServer.AccountObject");
  EXPECT_TRUE(True(h, "AuthenticateUserHash", {sh_text("carol"), sh_text(hash.c_str()),
                                               sh_text("127.0.0.1"), sh_text(("MD5|" + challenge).c_str())}));
  EXPECT_EQ(Text(h, "EmailAddress"), "carol@one.test");
  // Mailbox conversion: the IMAP inbox message becomes a POP3 spool file
  // beside the folders; a mailbox without IMAP messages converts nothing.
  dir.write("mail/one.test/carol/inbox/1.imap", "A: 1\r\n\r\n.x");
  EXPECT_TRUE(True(l, "MailboxConvertMessages", {sh_text("one.test\\carol"), sh_bool(1), sh_bool(1)}));
  std::vector<std::string> spooled;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("mail/one.test/carol")))
    if (e.path().extension() == ".tmp") spooled.push_back(dir.read("mail/one.test/carol/" + e.path().filename().string()));
  EXPECT_EQ(spooled, std::vector<std::string>{"A: 1\r\n\r\n..x\r\n.\r\n"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("mail/one.test/carol/inbox/1.imap")));
  EXPECT_FALSE(True(l, "MailboxConvertMessages", {sh_text("one.test\\carol"), sh_bool(1), sh_bool(1)}));

  // Open: unknown, then known; Delete.
  IDispatch* o = Create("QuorvelServer.AccountObject");
  EXPECT_FALSE(True(o, "Open", {sh_text("nobody@one.test")}));
  EXPECT_EQ(LastErr(o), -1);
  EXPECT_FALSE(True(o, "Save"));
  EXPECT_EQ(UserCount("one.test"), 3);
  EXPECT_TRUE(True(o, "Open", {sh_text("David@one.test")}));
  EXPECT_EQ(Text(o, "EmailAddress"), "dave@one.test");
  EXPECT_TRUE(True(o, "Delete"));
  EXPECT_EQ(UserCount("one.test"), 2);
  EXPECT_EQ(Text(o, "Domain"), "");
}

// A name with a NUL character in it is refused whole: the flat interface
// behind reads up to the NUL, so "bob\0x@one.test" would name bob.
TEST_P(ObjectsTest, NamesWithANulCharacterAreRefused) {
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  ASSERT_NO_FATAL_FAILURE(AddDomain("two.test"));
  ASSERT_NO_FATAL_FAILURE(AddAccount("one.test", "bob", "pw1234"));
  auto withNul = [](const std::string& text) {
    const std::u16string w(text.begin(), text.end());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return v;
  };
  IDispatch* api = Create();
  IDispatch* account = Create("QuorvelServer.AccountObject");
  IDispatch* domain = Create("QuorvelServer.DomainObject");
  const struct {
    IDispatch* object;
    const char* member;
    std::vector<std::string> args;
  } cases[] = {
      {account, "Open", {std::string("bob\0x@one.test", 15)}},
      {account, "New", {std::string("carl\0@one.test", 15)}},
      {account, "AuthenticateUser", {std::string("bob\0x", 5), "pw1234", "127.0.0.1"}},
      {domain, "Open", {std::string("two.test\0x", 10)}},
      {api, "DeleteDomain", {std::string("two.test\0", 9)}},
      {api, "RenameDomain", {"two.test", std::string("t.test\0.x", 9)}},
      {api, "BackupConfig", {std::string("/tmp\0x", 6)}},
  };
  for (const auto& c : cases) {
    std::vector<VARIANT> args;
    for (const std::string& a : c.args) args.push_back(withNul(a));
    VARIANT r = Call(c.object, c.member, args, DISP_E_EXCEPTION);
    VariantClear(&r);
  }
  EXPECT_EQ(Text(account, "EmailAddress"), "@");
  EXPECT_EQ(UserCount("one.test"), 1);
  EXPECT_GE(DomainIndex("two.test"), 0);
  // The same names without the NUL still work.
  EXPECT_TRUE(True(account, "Open", {sh_text("bob@one.test")}));
}

// A held account is saved and deleted where it is now after other
// accounts were deleted; gone, -1; a neighbour never changes.
TEST_P(ObjectsTest, HeldAccountFollowsItsPosition) {
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  for (const char* alias : {"a", "b", "c", "d"}) ASSERT_NO_FATAL_FAILURE(AddAccount("one.test", alias));
  IDispatch* b = Create("QuorvelServer.AccountObject");
  IDispatch* d = Create("QuorvelServer.AccountObject");
  EXPECT_TRUE(True(b, "Open", {sh_text("b@one.test")}));
  EXPECT_TRUE(True(d, "Open", {sh_text("d@one.test")}));
  ASSERT_EQ(DeleteUser("one.test", 0), 0);  // a: b moves to 0
  EXPECT_TRUE(True(b, "SetProperty", {sh_text("u_comment"), sh_text("B")}));
  EXPECT_TRUE(True(b, "Save"));
  EXPECT_EQ(Probe("user one.test b 5"), "index=0\n5=B\n");
  EXPECT_EQ(Probe("user one.test c 5"), "index=1\n5=\n");
  ASSERT_EQ(DeleteUser("one.test", UserIndex("one.test", "b")), 0);
  EXPECT_FALSE(True(b, "Save"));
  EXPECT_EQ(LastErr(b), -1);
  EXPECT_FALSE(True(b, "Delete"));
  EXPECT_EQ(Probe("user one.test c 5"), "index=0\n5=\n");
  // d moved from 3 to 1: Delete takes d, not c.
  EXPECT_TRUE(True(d, "Delete"));
  EXPECT_EQ(UserCount("one.test"), 1);
  EXPECT_EQ(UserIndex("one.test", "c"), 0);
}

// ---- RemoteAccountObject ----

TEST_P(ObjectsTest, RemoteAccountObjectMembers) {
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  IDispatch* r = Create("QuorvelServer.RemoteAccountObject");
  ASSERT_NE(r, nullptr);
  const char* names[] = {"first", "second", "third"};
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(True(r, "New"));
    EXPECT_TRUE(True(r, "SetProperty", {sh_text("rem_name"), sh_text(names[i])}));
    EXPECT_TRUE(True(r, "SetProperty", {sh_text("rem_server"), sh_text("mail.example")}));
    EXPECT_TRUE(True(r, "Save"));
    EXPECT_EQ(Int(r, "Count"), i + 1);
  }
  // The domain left empty became the primary domain's name.
  EXPECT_EQ(Probe("ra 2 224 235"), "count=3\n224=third\n235=one.test\n");
  // Its index is the append's: a second Save changes that record.
  EXPECT_TRUE(True(r, "SetProperty", {sh_text("rem_login"), sh_text("login3")}));
  EXPECT_TRUE(True(r, "Save"));
  EXPECT_EQ(Probe("ra 2 224 227"), "count=3\n224=third\n227=login3\n");

  // A failed Open keeps no position: Save appends nothing.
  IDispatch* f = Create("QuorvelServer.RemoteAccountObject");
  EXPECT_FALSE(True(f, "Open", {sh_int(3)}));
  EXPECT_EQ(LastErr(f), -1);
  EXPECT_FALSE(True(f, "Save"));
  EXPECT_EQ(Int(f, "Count"), 3);

  // The record at the held index is another account now: refused.
  IDispatch* s = Create("QuorvelServer.RemoteAccountObject");
  EXPECT_TRUE(True(s, "Open", {sh_int(1)}));
  EXPECT_EQ(Text(s, "GetProperty", {sh_text("rem_name")}), "second");
  EXPECT_TRUE(True(f, "DeleteIndex", {sh_int(0)}));
  EXPECT_TRUE(True(s, "SetProperty", {sh_text("rem_name"), sh_text("changed")}));
  EXPECT_FALSE(True(s, "Save"));
  EXPECT_FALSE(True(s, "Delete"));
  EXPECT_EQ(Probe("ra 1 224 227"), "count=2\n224=third\n227=login3\n");
  EXPECT_EQ(Probe("ra 0 224"), "count=2\n224=second\n");
  // Opened where it is now: Save and Delete act.
  EXPECT_TRUE(True(s, "Open", {sh_int(0)}));
  EXPECT_TRUE(True(s, "Delete"));
  EXPECT_EQ(Probe("ra 0 224"), "count=1\n224=third\n");
  EXPECT_FALSE(True(s, "DeleteIndex", {sh_int(4)}));
  EXPECT_EQ(LastErr(s), -1);
}

// ---- StatisticsObject ----

// Counters, reset and sessions against the fake service; start and stop
// through the file service manager of the run folder.
TEST_F(ServiceObjectsTest, StatisticsObjectWithTheFakeService) {
  const std::string smtp = testsupport::ServeService(fake, 0);
  std::string counters(120, '\0');
  const double start = 45000.5;
  std::memcpy(&counters[8], &start, 8);
  const int64_t bytes = 1048575;
  std::memcpy(&counters[16], &bytes, 8);
  const int32_t five = 7;
  std::memcpy(&counters[48], &five, 4);
  fake.SetReply(smtp, 4098, counters);
  core::TSessionRecord session;
  core::InitSessionRecord(session, 0, "192.0.2.7", 1, 42);
  const std::string sessions = session.ToBytes();
  fake.SetReply(smtp, 4110, testsupport::FakeService::Block(sessions));
  IDispatch* st = Create("QuorvelServer.StatisticsObject");
  ASSERT_NE(st, nullptr);
  VARIANT v = Call(st, "GetProperty", {sh_text("stat_start_time")});
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_EQ(v.date, 0.0);

  EXPECT_TRUE(True(st, "IsRunning", {sh_text("smtp")}));
  EXPECT_FALSE(True(st, "IsRunning", {sh_text("FTP")}));  // setting 109 off
  fake.ClearRequests();
  // A name that names no service: nothing is asked, started or stopped.
  EXPECT_FALSE(True(st, "IsRunning", {sh_text("typo")}));
  EXPECT_FALSE(True(st, "Poll", {sh_text("typo")}));
  EXPECT_FALSE(True(st, "Reset", {sh_text("")}));
  EXPECT_FALSE(True(st, "Stop", {sh_text("typo")}));
  EXPECT_EQ(Text(st, "GetSessions", {sh_text("typo"), sh_bool(0)}), "");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_FALSE(platform::PathExists(fake.runFolder() + "/" + smtp + ".status"));

  EXPECT_TRUE(True(st, "Poll", {sh_text("Smtp")}));
  v = Call(st, "GetProperty", {sh_text("stat_start_time")});
  EXPECT_EQ(v.date, start);
  EXPECT_EQ(Int(st, "GetProperty", {sh_text("stat_kbytes_1")}), 1023);
  EXPECT_EQ(Int(st, "GetProperty", {sh_int(5)}), 7);
  Call(st, "GetProperty", {sh_text("cfg_smtp_port")}, DISP_E_EXCEPTION);

  // Reset keeps the start date-time, every counter at 0.
  EXPECT_TRUE(True(st, "Reset", {sh_text("SMTP")}));
  Text(st, "GetSessions", {sh_text("SMTP"), sh_bool(1)});
  std::vector<std::string> kinds;
  for (const auto& r : fake.Requests()) {
    if (r.code == 4102) {
      ASSERT_EQ(r.bytes.size(), 125u);
      std::string expected(120, '\0');
      std::memcpy(&expected[8], &start, 8);
      EXPECT_EQ(r.bytes.substr(5), expected);
    }
    if (r.code == 4110) {
      EXPECT_NE(r.bytes.find("0;1"), std::string::npos);
    }
    if (r.code != 0) kinds.push_back(std::to_string(r.code));  // 0: a running test
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"4098", "4098", "4102", "4110"}));
  std::string xml;
  core::SessionsToXML(sessions, xml);
  EXPECT_NE(xml.find("192.0.2.7"), std::string::npos);
  EXPECT_EQ(Text(st, "GetSessions", {sh_text("smtp"), sh_bool(0)}), xml);

  // Start and stop go to the service manager, which reports its outcome.
  EXPECT_TRUE(True(st, "Stop", {sh_text("smtp")}));
  std::string status;
  ASSERT_TRUE(platform::ReadWholeFile(fake.runFolder() + "/" + smtp + ".status", status));
  EXPECT_EQ(status.substr(0, 2), "1 ");
  EXPECT_TRUE(True(st, "Start", {sh_text("SMTP")}));
  ASSERT_TRUE(platform::ReadWholeFile(fake.runFolder() + "/" + smtp + ".status", status));
  EXPECT_EQ(status.substr(0, 2), "4 ");
  EXPECT_FALSE(True(st, "Start", {sh_text("GW")}));  // not installed
}

// ---- upgrade tasks ----

// Commands ("<channel> <msg> <wParam> <lParam>") grouped by channel, each
// group in the order given.
std::map<std::string, std::vector<std::string>> PerChannel(const std::vector<std::string>& commands) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : commands) out[c.substr(0, c.find(' '))].push_back(c);
  return out;
}

TEST_F(ServiceObjectsTest, UpgradeTasksSendTheSkippedSteps) {
  const std::string smtp = testsupport::ServeService(fake, 0);
  const std::string pop3 = testsupport::ServeService(fake, 1);
  const std::string control = testsupport::ServeService(fake, 2);
  const std::string im = testsupport::ServeService(fake, 3);
  const std::string gw = testsupport::ServeService(fake, 4);
  const std::vector<std::string> broadcast = {smtp + " 1280 257 0", pop3 + " 1280 257 0",
                                              im + " 1280 257 0", gw + " 1280 257 0",
                                              control + " 1280 257 0"};
  auto with = [&](std::vector<std::string> steps) {
    std::vector<std::string> all = broadcast;
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
  };
  const std::string s = smtp + " 1280 ", g = gw + " 1280 ";
  struct Row {
    const char* version;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"8.3.18", with({})},
      {"9.0", with({})},
      {"8.3.15", with({s + "4 16", g + "3845 17"})},
      {"8.3.12-1234", with({g + "3845 13", g + "3845 14", s + "4 15", s + "4 16", g + "3845 17"})},
      {"7.0", with({g + "3841 0", s + "2 0", s + "3 1", s + "4 2", s + "4 3", s + "4 4",
                    g + "3845 5", g + "3845 6", g + "3845 8", s + "2 9", s + "2 10", s + "4 11",
                    g + "3845 12", g + "3845 13", g + "3845 14", s + "4 15", s + "4 16",
                    g + "3845 17"})},
  };
  IDispatch* api = Create();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    EXPECT_TRUE(True(api, "SetProperty", {sh_text("cfg_server_ip_addresses"), sh_text("10.0.0.1")}));
    fake.ClearRequests();
    EXPECT_TRUE(True(api, "ProcessUpgradeTasks", {sh_text(row.version)}));
    // Each service receives its commands in table order (the fake records
    // services' channels side by side).
    EXPECT_EQ(PerChannel(fake.Commands()), PerChannel(row.expected));
    // The rewrite reloads the stored configuration, empties setting 39 and
    // writes it: the value set above was never saved.
    const bool rewritten = row.expected.size() > broadcast.size() + 1;
    EXPECT_EQ(Text(api, "GetProperty", {sh_text("cfg_server_ip_addresses")}),
              rewritten ? "" : "10.0.0.1");
  }

  // A configuration that cannot be reloaded is not written: no defaults
  // over a missing settings.cfg; the result says so.
  const std::string cfg = dir.path() + "/config/settings.cfg";
  ASSERT_EQ(std::remove(cfg.c_str()), 0);
  EXPECT_FALSE(True(api, "ProcessUpgradeTasks", {sh_text("8.3.15")}));
  EXPECT_FALSE(platform::PathExists(cfg));
  EXPECT_TRUE(True(api, "ProcessUpgradeTasks", {sh_text("8.3.16")}));
}

// ---- the whole request ----

// APIObject -> OpenDomain -> OpenAccount -> SetProperty by name -> Save;
// another process sees the change.
TEST_P(ObjectsTest, OpenDomainOpenAccountSetPropertySave) {
  ASSERT_NO_FATAL_FAILURE(AddDomain("one.test"));
  ASSERT_NO_FATAL_FAILURE(AddAccount("one.test", "bob"));
  IDispatch* api = Create();
  IDispatch* d = Sibling(api, "OpenDomain", "one.test");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(LastErr(api), 0);
  IDispatch* a = Sibling(d, "OpenAccount", "bob");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(LastErr(d), 0);
  EXPECT_TRUE(True(a, "SetProperty", {sh_text("U_Full_Name"), sh_text("Bob Smith")}));
  EXPECT_TRUE(True(a, "SetProperty", {sh_int(27), sh_int(4096)}));  // by number
  EXPECT_TRUE(True(a, "Save"));
  EXPECT_EQ(LastErr(a), 0);
  EXPECT_EQ(Probe("user one.test bob 2 27"), "index=0\n2=Bob Smith\n27=\\x00\\x10\\x00\\x00\n");
}

// One thread deletes domains and accounts while another saves held
// objects: every save lands on its own record, no neighbour changes.
TEST_P(ObjectsTest, SavesOfHeldObjectsWhileOthersAreDeleted) {
  for (int i = 0; i < 8; i++) ASSERT_NO_FATAL_FAILURE(AddDomain("x" + std::to_string(i) + ".test"));
  ASSERT_NO_FATAL_FAILURE(AddDomain("keep.test"));
  ASSERT_NO_FATAL_FAILURE(AddDomain("after.test"));
  for (int i = 0; i < 12; i++) ASSERT_NO_FATAL_FAILURE(AddAccount("keep.test", "x" + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(AddAccount("keep.test", "keep"));
  ASSERT_NO_FATAL_FAILURE(AddAccount("keep.test", "z"));
  IDispatch* api = Create();
  IDispatch* d = Sibling(api, "OpenDomain", "keep.test");
  IDispatch* a = Sibling(d, "OpenAccount", "keep");
  ASSERT_TRUE(d && a);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::mutex failedMu;
  std::string failed;
  const auto Failed = [&](const std::string& what) {
    failures++;
    std::lock_guard<std::mutex> l(failedMu);
    failed += what + "; ";
  };
  auto getName = CallLibrary<int32_t (*)(int32_t, void*, int32_t)>("GetDomainName");
  std::thread deleter([&] {
    for (int i = 0; i < 8; i++) {
      char name[256] = {0};
      if (getName(0, name, sizeof name) < 0 || name[0] != 'x' || DeleteDomain(0) != 0)
        Failed("delete domain " + std::string(name));
      const int32_t at = UserIndex("keep.test", "x" + std::to_string(i));
      if (at < 0 || DeleteUser("keep.test", at) != 0) Failed("delete x" + std::to_string(i));
      const int32_t more = UserIndex("keep.test", "x" + std::to_string(i + 8));
      if (i + 8 < 12 && (more < 0 || DeleteUser("keep.test", more) != 0))
        Failed("delete x" + std::to_string(i + 8));
    }
    done = true;
  });
  int saves = 0;
  while (!done || saves < 4) {
    const std::string n = std::to_string(saves++);
    if (!True(d, "SetProperty", {sh_text("dom_description"), sh_text(("d" + n).c_str())}) ||
        !True(a, "SetProperty", {sh_text("u_comment"), sh_text(("a" + n).c_str())}))
      Failed("set " + n);
    if (!True(d, "Save")) Failed("domain save " + n + ": " + std::to_string(LastErr(d)));
    if (!True(a, "Save")) Failed("account save " + n + ": " + std::to_string(LastErr(a)));
  }
  deleter.join();
  EXPECT_EQ(failures.load(), 0) << failed;
  const std::string last = std::to_string(saves - 1);
  EXPECT_EQ(Probe("domain keep.test 0"), "index=0\n0=d" + last + "\n");
  EXPECT_EQ(Probe("domain after.test 0"), "index=1\n0=\n");
  EXPECT_EQ(Probe("user keep.test keep 5"), "index=0\n5=a" + last + "\n");
  EXPECT_EQ(Probe("user keep.test z 5"), "index=1\n5=\n");

}

}  // namespace
