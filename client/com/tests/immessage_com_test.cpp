// IMMessage through the automation runtime over an installation written by
// the store: the queued element as Python's XML parser reads it from
// pending.dat, the online state from last.dat, and the notification the
// instant-messaging service gets.
#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>

#include "client/com/tests/comhost.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/registry.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"

namespace {

namespace uo = store::useroff;
using comhost::Bstr;

// Runs Python's xml.etree over the queue (UTF-8, its elements wrapped in
// one root) and prints each element as tag, attributes in order, and children.
std::string ParsedQueue(const std::string& path) {
  const std::string script =
      "import re, sys, xml.etree.ElementTree as E\n"
      "data = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
      "root = E.fromstring('<q>' + data + '</q>')\n"
      "for m in root:\n"
      "  print(m.tag, [(k, v) for k, v in m.attrib.items()])\n"
      "  for c in m:\n"
      "    a = [(k, 'STAMP' if k == 'stamp' and re.fullmatch(r'\\d{8}T\\d\\d:\\d\\d:\\d\\d', v) else v)\n"
      "         for k, v in c.attrib.items()]\n"
      "    print(' ', c.tag, repr(c.text), a)\n";
  const std::string scriptPath = path + ".py";
  std::ofstream(scriptPath) << script;
  FILE* p = popen(("/usr/bin/python3 " + scriptPath + " " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

class IMMessageComTest : public comhost::ClientComTest {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    // The installation, written through the store under the client's profile.
    core::ResetLibraryState(core::kClientProfile);
    testsupport::UseStoreInstallation(install);
    testsupport::AddStoreDomain(install, "one.test");
    store::InitAccountCache();
    for (const char* name : {"jo", "off"}) {
      platform::Record r(store::kUserRecordSize);
      r.SetText(uo::kAliasList, 255, name);
      r.SetText(uo::kMailboxName, 127, name);
      r.SetText(uo::kMailboxPath, 127, std::string("one.test\\") + name + "\\");
      int32_t index = -1;
      ASSERT_TRUE(store::WriteAccount("one.test", r, index, ""));
    }
    ASSERT_TRUE(store::WriteConfigurationFiles());
    im = core::GetServiceName(3);
    core::ResetLibraryState();
    // The instant-messaging service runs (status file) and listens.
    std::ofstream(fake.runFolder() + "/" + im + ".service");
    std::ofstream(fake.runFolder() + "/" + im + ".status") << "4 0";
    fake.AddPipe(im);
    comhost::ClientComTest::SetUp();
    ASSERT_TRUE(platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Pelto Mail Server",
                                              "InstallDir", install.path()));
  }
  void TearDown() override {
    comhost::ClientComTest::TearDown();
    unsetenv("MA_RUN_DIR");
  }
  std::string ImFile(const std::string& user, const std::string& name) {
    return install.file("mail/one.test/" + user + "/~im/" + name);
  }
  void Last(const std::string& user, const std::string& text) { install.write("mail/one.test/" + user + "/~im/last.dat", text); }

  testsupport::TempDir install;
  testsupport::FakeService fake;
  std::string im;
};

TEST_F(IMMessageComTest, QueuesTheElementAndNotifiesALiveSession) {
  Last("jo", "17\r\n");
  IDispatch* m = Create("QuorvelCOM.IMMessage");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Text(m, "IsOnline", {sh_text("jo@one.test")}), "True");
  IIMMessage* face = Query<IIMMessage>(m, IID_IIMMessage);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->lpVtbl->put_MessageFrom(face, Bstr("a&b@x.test")), S_OK);
  EXPECT_EQ(face->lpVtbl->put_MessageTo(face, Bstr("jo@one.test")), S_OK);
  EXPECT_EQ(face->lpVtbl->put_MessageType(face, Bstr("chat\"<")), S_OK);
  EXPECT_EQ(face->lpVtbl->put_MessageBody(face, Bstr("1 < 2 & \xC3\xA9")), S_OK);
  EXPECT_EQ(face->lpVtbl->AddAttribute(face, Bstr("id"), Bstr("a")), S_OK);
  EXPECT_EQ(face->lpVtbl->AddAttribute(face, Bstr("lang"), Bstr("'x'")), S_OK);
  EXPECT_EQ(face->lpVtbl->AddTag(face, Bstr("<html>raw</html>")), S_OK);
  VARIANT_BOOL sent = VARIANT_FALSE;
  EXPECT_EQ(face->lpVtbl->SendMessage(face, &sent), S_OK);
  EXPECT_EQ(sent, VARIANT_TRUE);
  // A second send of the same message with its own element name and a subject.
  face->lpVtbl->put_MessageTag(face, Bstr("note"));
  face->lpVtbl->put_MessageSubject(face, Bstr("Hi"));
  EXPECT_EQ(Text(m, "SendMessage"), "True");
  face->lpVtbl->Release(face);

  EXPECT_EQ(ParsedQueue(ImFile("jo", "pending.dat")),
            "message [('from', 'a&b@x.test'), ('to', 'jo@one.test'), ('type', 'chat\"<'), ('id', 'a'), "
            "('lang', \"'x'\")]\n"
            "  body '1 < 2 & \xC3\xA9' []\n"
            "  html 'raw' []\n"
            "  {jabber:x:delay}x None [('from', 'a&b@x.test'), ('stamp', 'STAMP')]\n"
            "note [('from', 'a&b@x.test'), ('to', 'jo@one.test'), ('type', 'chat\"<'), ('id', 'a'), "
            "('lang', \"'x'\")]\n"
            "  subject 'Hi' []\n"
            "  body '1 < 2 & \xC3\xA9' []\n"
            "  html 'raw' []\n"
            "  {jabber:x:delay}x None [('from', 'a&b@x.test'), ('stamp', 'STAMP')]\n");
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{im + " 1281 17 0", im + " 1281 17 0"}));
}

TEST_F(IMMessageComTest, RefusesWhatCannotBeQueued) {
  Last("off", "0\r\n");
  IDispatch* m = Create("QuorvelCOM.IMMessage");
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* what;
    const char* to;
    const char* tag;
    const char* answer;
  } cases[] = {
      {"an element name that is no XML name", "jo@one.test", "a b", "False"},
      {"an element name with markup", "jo@one.test", "x><y", "False"},
      {"no such account", "nobody@one.test", "", "False"},
  };
  Last("jo", "5");
  for (const Case& c : cases) {
    VARIANT to = sh_text(c.to), tag = sh_text(c.tag);
    EXPECT_EQ(sh_put(m, "MessageTo", &to), S_OK);
    EXPECT_EQ(sh_put(m, "MessageTag", &tag), S_OK);
    VariantClear(&to);
    VariantClear(&tag);
    EXPECT_EQ(Text(m, "SendMessage"), c.answer) << c.what;
  }
  EXPECT_FALSE(install.exists("mail/one.test/jo/~im/pending.dat"));
  EXPECT_EQ(Text(m, "IsOnline", {sh_text("off@one.test")}), "False") << "0 on the first line";
  EXPECT_EQ(Text(m, "IsOnline", {sh_text("nobody@one.test")}), "False");

  // Reset forgets the loaded configuration; a new object loads it again.
  Call(m, "Reset");
  EXPECT_EQ(Text(m, "IsOnline", {sh_text("jo@one.test")}), "False");
  IDispatch* again = Create("QuorvelCOM.IMMessage");
  EXPECT_EQ(Text(again, "IsOnline", {sh_text("jo@one.test")}), "True");

  // Without an installation in the registry nothing is loaded.
  ASSERT_TRUE(platform::RegistryDeleteKey("HKEY_LOCAL_MACHINE\\Software\\Quorvel"));
  IDispatch* bare = Create("QuorvelCOM.IMMessage");
  EXPECT_EQ(Text(bare, "IsOnline", {sh_text("jo@one.test")}), "False");
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{});
}

}  // namespace

namespace {

// Objects created on several threads at once each load the shared
// configuration; the loads never overlap and every object sees a whole one.
TEST_F(IMMessageComTest, CreationsOnSeveralThreads) {
  Last("jo", "3");
  std::atomic<int> online{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        IDispatch* m = nullptr;
        if (sh_create("QuorvelCOM.IMMessage", &m) != S_OK || !m) continue;
        VARIANT args[1] = {sh_text("jo@one.test")};
        VARIANT r;
        EXCEPINFO e;
        if (sh_invoke(m, "IsOnline", 0, args, 1, &r, &e) == S_OK && r.vt == VT_BOOL && r.boolVal) online++;
        VariantClear(&args[0]);
        VariantClear(&r);
        m->lpVtbl->Release(m);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(online.load(), 40);
}

}  // namespace

namespace {

// Attribute names are written as given: one that is no XML name, or one
// the element already has, makes SendMessage answer false and queues
// nothing, so the queue always parses.
TEST_F(IMMessageComTest, RefusesAttributeNamesThatWouldNotParse) {
  Last("jo", "0\r\n");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> attributes;
    const char* answer;
  } cases[] = {
      {"markup in the name", {{"n=\"1\"><body>spoofed</body><y", "v"}}, "False"},
      {"a blank in the name", {{"a b", "v"}}, "False"},
      {"an empty name", {{"", "v"}}, "False"},
      {"a digit first", {{"1a", "v"}}, "False"},
      {"the element's own attribute again", {{"from", "v"}}, "False"},
      {"one name twice", {{"id", "1"}, {"id", "2"}}, "False"},
      {"names that parse", {{"id", "1"}, {"lang", "en"}, {"id", ""}}, "True"},
  };
  for (const Case& c : cases) {
    IDispatch* m = Create("QuorvelCOM.IMMessage");
    ASSERT_NE(m, nullptr);
    IIMMessage* face = Query<IIMMessage>(m, IID_IIMMessage);
    ASSERT_NE(face, nullptr);
    face->lpVtbl->put_MessageFrom(face, Bstr("a@x.test"));
    face->lpVtbl->put_MessageTo(face, Bstr("jo@one.test"));
    for (const auto& [name, value] : c.attributes)
      EXPECT_EQ(face->lpVtbl->AddAttribute(face, Bstr(name), Bstr(value)), S_OK) << c.what;
    VARIANT_BOOL sent = VARIANT_TRUE;
    EXPECT_EQ(face->lpVtbl->SendMessage(face, &sent), S_OK) << c.what;
    EXPECT_EQ(sent == VARIANT_TRUE ? "True" : "False", std::string(c.answer)) << c.what;
    face->lpVtbl->Release(face);
  }
  // Only the message with good names was queued, and the queue parses.
  EXPECT_EQ(ParsedQueue(ImFile("jo", "pending.dat")),
            "message [('from', 'a@x.test'), ('to', 'jo@one.test'), ('id', '1'), ('lang', 'en')]\n"
            "  body None []\n"
            "  {jabber:x:delay}x None [('from', 'a@x.test'), ('stamp', 'STAMP')]\n");
}

}  // namespace
