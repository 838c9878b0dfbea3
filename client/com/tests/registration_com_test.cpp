// What libQuorvelCOM.so registers and removes, and the challenge-response
// class over the SMTP service's command channel (a recording fake service).
#include <fstream>
#include <set>
#include <sstream>

#include "client/com/tests/comhost.h"
#include "core/codecs.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/registry.h"
#include "testsupport/fakeservice.h"

namespace {

using comhost::Bstr;

// Lowest byte first: 4107 is 0x100B and becomes 0B 10 00 00.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// Keeps the file's order and skips empty lines, so the result can be compared whole with an
// expected list. A missing file gives an empty one.
std::vector<std::string> RegistryLines() {
  std::ifstream in(platform::RegistryFilePath());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// The ProgIDs below HKEY_CLASSES_ROOT and the class identifiers with a server.
std::set<std::string> Keys(const std::string& prefix) {
  // Takes the text between the prefix and the next backslash: with "QuorvelCOM." a line for
  // QuorvelCOM.QDP\Clsid gives "QDP". The set folds the several lines of one key into one name.
  std::set<std::string> out;
  const std::string root = "HKEY_CLASSES_ROOT\\" + prefix;
  for (const std::string& l : RegistryLines()) {
    if (l.compare(0, root.size(), root) != 0) continue;
    out.insert(l.substr(root.size(), l.find('\\', root.size()) - root.size()));
  }
  return out;
}

class RegistrationTest : public comhost::ClientComTest {};

TEST_F(RegistrationTest, RegistersItsClassesAndLeavesOthersAlone) {
  // A class of the administration library registered beside ours.
  const std::vector<std::string> foreign = {
      "HKEY_CLASSES_ROOT\\QuorvelServer.APIObject\\Clsid\\@={DA5FB50D-0000-0000-0000-000000000001}",
      "HKEY_CLASSES_ROOT\\CLSID\\{DA5FB50D-0000-0000-0000-000000000001}\\InprocServer32\\@=/opt/libapi.so"};
  for (const std::string& l : foreign) {
    // Splits "key\@=value" at the first "=" and the last backslash before it. The "@" is how the
    // file writes a default value, hence the empty value name in the call.
    size_t eq = l.find('='), slash = l.rfind('\\', eq);
    ASSERT_TRUE(platform::RegistryWriteString(l.substr(0, slash), "", l.substr(eq + 1)));
  }
  ASSERT_EQ(Entry("DllRegisterServer")(), S_OK) << "registering twice is harmless";

  const std::set<std::string> progIds = {"Mailer", "IMMessage", "QDP", "GroupWare", "ChallengeResponse"};
  EXPECT_EQ(Keys("QuorvelCOM."), progIds);
  // The key search sees the foreign class too, so its identifier belongs to the expected set
  // beside our five.
  const std::set<std::string> clsids = {"{AFE68543-8496-11D7-BE4E-00055DDED8D2}",
                                        "{A28A1D40-848B-11D7-BE4E-00055DDED8D2}",
                                        "{49C8CF4C-AEBB-4C03-9F35-0ED32C773EAE}",
                                        "{E840A914-97E6-4BAA-9C15-B9AB6083DA7A}",
                                        "{B01DBBD6-B22F-40BE-ABC1-51602FD684FE}",
                                        "{DA5FB50D-0000-0000-0000-000000000001}"};
  EXPECT_EQ(Keys("CLSID\\"), clsids);
  // Follows each class from its ProgID to its identifier and back again, so a crossed pair of
  // entries would fail.
  for (const char* cls : {"IMMessage", "QDP", "GroupWare", "ChallengeResponse"}) {
    const std::string id = platform::RegistryReadString(std::string("HKEY_CLASSES_ROOT\\QuorvelCOM.") + cls + "\\Clsid", "");
    EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + id + "\\InprocServer32", "ThreadingModel"),
              "Free")
        << cls;
    EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\CLSID\\" + id + "\\ProgID", ""),
              std::string("QuorvelCOM.") + cls);
  }

  ASSERT_EQ(Entry("DllUnregisterServer")(), S_OK);
  // The whole file is compared, so a leftover line, a lost foreign line or a changed order fails.
  EXPECT_EQ(RegistryLines(), foreign) << "only the other library's keys stay";

  // Objects of every registered class are distinct per creation.
  ASSERT_EQ(Entry("DllRegisterServer")(), S_OK);
  // Neither object is released before the comparison, so equal pointers would mean one shared
  // instance.
  IDispatch* a = Create("QuorvelCOM.QDP");
  IDispatch* b = Create("QuorvelCOM.QDP");
  EXPECT_NE(a, b);
}

class ChallengeResponseTest : public comhost::ClientComTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp and removed before the base TearDown, so the variable covers the
    // whole time the library is in use.
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    comhost::ClientComTest::SetUp();
    // The SMTP service's channel name as the library (client profile) forms it.
    core::ResetLibraryState(core::kClientProfile);
    // The name depends on the current profile, so it is read while the client profile is active;
    // the next call puts the default state back.
    smtp = core::GetServiceName(0, false);
    core::ResetLibraryState();
  }
  void TearDown() override {
    unsetenv("MA_RUN_DIR");
    comhost::ClientComTest::TearDown();
  }
  testsupport::FakeService fake;
  std::string smtp;
};

TEST_F(ChallengeResponseTest, CallsTheSmtpServiceAndReturnsItsReply) {
  fake.AddPipe(smtp);
  fake.SetReply(smtp, 4107, testsupport::FakeService::Block("verified\r\nok"));
  IDispatch* d = Create("QuorvelCOM.ChallengeResponse");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d, "FunctionCall", {sh_text("Check"), sh_text(""), sh_text(""), sh_text("")}), "verified\r\nok");

  IChallengeResponse* c = Query<IChallengeResponse>(d, IID_IChallengeResponse);
  ASSERT_NE(c, nullptr);
  BSTR reply = nullptr;
  EXPECT_EQ(c->lpVtbl->FunctionCall(c, Bstr("Release"), Bstr("a@x.test"), Bstr("\xC3\xA9"), Bstr("3"), &reply), S_OK);
  EXPECT_EQ(comhost::Utf8(reply), "verified\r\nok");
  SysFreeString(reply);
  c->lpVtbl->Release(c);

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 2u);
  // An empty argument encodes to nothing but keeps its semicolon. "Check" gives 8 characters, with
  // four semicolons 12, and the length field holds 12 + 4 = 16.
  const std::string first = core::Base64Encode("Check") + ";;;;";
  EXPECT_EQ(got[0].channel, smtp);
  EXPECT_EQ(got[0].bytes, LE32(4107) + LE32(static_cast<int32_t>(first.size() + 4)) + first);
  // The UTF-8 pair C3 A9 must be converted to the single byte E9 before the Base64 step; encoding
  // the UTF-8 form would give other text.
  const std::string second = core::Base64Encode("Release") + ";" + core::Base64Encode("a@x.test") + ";" +
                             core::Base64Encode("\xE9") + ";" + core::Base64Encode("3") + ";";
  EXPECT_EQ(got[1].bytes, LE32(4107) + LE32(static_cast<int32_t>(second.size() + 4)) + second)
      << "the code page's bytes";
}

TEST_F(ChallengeResponseTest, AStoppedServiceGivesAnEmptyReply) {
  IDispatch* d = Create("QuorvelCOM.ChallengeResponse");
  ASSERT_NE(d, nullptr);
  // No channel exists yet, which is the first kind of failure. Below, the channel exists but
  // closes at once. Both must return an empty string with S_OK, since Text expects the call to
  // succeed.
  EXPECT_EQ(Text(d, "FunctionCall", {sh_text("Check"), sh_text("1"), sh_text("2"), sh_text("3")}), "");
  fake.AddPipe(smtp);
  fake.SetBehaviour(smtp, testsupport::FakeService::Behaviour::CloseAtOnce);
  EXPECT_EQ(Text(d, "FunctionCall", {sh_text("Check"), sh_text("1"), sh_text("2"), sh_text("3")}), "");
}

}  // namespace
