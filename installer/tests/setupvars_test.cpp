// The setting bridge as an installer calls it: a host program (a second
// process) fills its variables and calls libsetupvars.so bound by name; the
// administration library is registered in a private registry and serves a
// sample installation that this process reads through libapi.so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/instvars.h"
#include "installer/settingbridge.h"
#include "macom.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "store/sample_installation.h"
#include "testsupport/tempdir.h"

namespace {

constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

struct HostRun {
  int exitCode = -1;
  int result = -1;
  std::map<std::string, std::string> vars;  // slot name -> value
  std::vector<std::string> order;           // slot names in slot order
  std::string output;
};

// A host table of four slots for a call made in this process.
struct InProcessTable {
  InProcessTable() {
    block.maxCount = 4;
    block.nameWidth = 32;
    block.valueWidth = 64;
    block.names = names.data();
    block.values = values.data();
  }
  std::vector<char> names = std::vector<char>(4 * 32), values = std::vector<char>(4 * 64);
  INSTALLER_VARIABLES block{};
};

// The description of this thread's error object ("" for none); reading it
// clears it.
std::string ThreadErrorText() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return "";
  BSTR text = nullptr;
  info->lpVtbl->GetDescription(info, &text);
  std::string out = platform::Utf16ToCp1252(std::u16string_view(text, SysStringLen(text)));
  SysFreeString(text);
  info->lpVtbl->Release(info);
  return out;
}

class SetupVars : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    setenv("MA_REGISTRY_FILE", (dir.path() + "/registry").c_str(), 1);
    setenv("MA_RUN_DIR", dir.file("run").c_str(), 1);
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
    Register(true);
  }
  void TearDown() override {
    CloseApi();
    unsetenv("MA_REGISTRY_FILE");
    unsetenv("MA_RUN_DIR");
  }

  void Register(bool on) {
    void* lib = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, on ? "DllRegisterServer" : "DllUnregisterServer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), S_OK);
    dlclose(lib);
  }

  // The host program in a second process: "get" or "set", the table's slot
  // count, the slots to fill first.
  HostRun Host(const std::string& op, int slots, const std::vector<std::string>& fill) {
    std::vector<std::string> args = {MA_INSTALLER_HOST, MA_SETUPVARS_LIB, op, std::to_string(slots)};
    args.insert(args.end(), fill.begin(), fill.end());
    platform::CaptureOptions options;
    options.timeoutMs = 60000;
    options.captureStderr = false;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    platform::RunResult run = platform::RunArgsAndCapture(args, options);
    if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    HostRun out;
    out.exitCode = run.exitCode;
    out.output = run.output;
    size_t pos = 0;
    while (pos < run.output.size()) {
      size_t end = run.output.find('\n', pos);
      if (end == std::string::npos) end = run.output.size();
      const std::string line = run.output.substr(pos, end - pos);
      pos = end + 1;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "result") out.result = std::atoi(value.c_str());
      else if (name != "count") {
        out.vars[name] = value;
        out.order.push_back(name);
      }
    }
    return out;
  }
  HostRun Get(const std::string& setting, int slots = 8) {
    return Host("get", slots, {"%M_ZRX_SETTING%=" + setting});
  }

  // libapi.so in this process, for reading what the bridge should see.
  int32_t (*Bind(const char* name))(int32_t, void*, int32_t) {
    if (!api_) {
      api_ = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
      EXPECT_NE(api_, nullptr) << dlerror();
      auto init = reinterpret_cast<int32_t (*)(const char*)>(dlsym(api_, "Init"));
      EXPECT_EQ(init(dir.winPath().c_str()), 0);
    }
    return reinterpret_cast<int32_t (*)(int32_t, void*, int32_t)>(dlsym(api_, name));
  }
  void CloseApi() {
    if (api_) {
      reinterpret_cast<void (*)()>(dlsym(api_, "Done"))();
      dlclose(api_);
    }
    api_ = nullptr;
  }

  testsupport::TempDir dir;
  void* api_ = nullptr;
};

// Every kind of setting reads as GetConfigSetting of libapi.so gives it.
TEST_F(SetupVars, ReadsEqualTheAdministrationLibrary) {
  struct Case {
    const char* name;
    int number;
    int bytes;  // integer width; 0 for text
  } cases[] = {
      {"cfg_smtp_port", 27, 2},          // 16-bit
      {"cfg_service_flag_42", 42, 1},    // boolean
      {"cfg_service_byte_37", 37, 1},    // byte
      {"cfg_service_number_52", 52, 4},  // 32-bit
      {"cfg_host_name", 11, 0},          // text
      {"cfg_mail_folder", 23, 0},        // text
  };
  auto get = Bind("GetConfigSetting");
  ASSERT_NE(get, nullptr);
  for (const Case& c : cases) {
    unsigned char buf[4096] = {};
    ASSERT_GE(get(c.number, buf, sizeof buf), 0) << c.name;
    std::string expected;
    if (c.bytes == 0) {
      expected = reinterpret_cast<const char*>(buf);
    } else {
      int64_t v = 0;
      if (c.bytes == 4) {
        int32_t x;
        std::memcpy(&x, buf, 4);
        v = x;
      } else {
        uint32_t x = 0;
        std::memcpy(&x, buf, static_cast<size_t>(c.bytes));
        v = x;
      }
      expected = std::to_string(v);
    }
    HostRun run = Get(c.name);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.result, 1) << c.name;
    EXPECT_EQ(run.vars["%M_ERROR%"], "0") << c.name;
    EXPECT_EQ(run.vars["%M_ZRX_BUFFER%"], expected) << c.name;
  }
  // The sample's values, so an empty read cannot pass for a match.
  EXPECT_EQ(Get("cfg_smtp_port").vars["%M_ZRX_BUFFER%"], "25");
  EXPECT_EQ(Get("CFG_HOST_NAME").vars["%M_ZRX_BUFFER%"], "mail.example.test");
}

// A write is saved: a new process reads it, and so does libapi.so after a
// reload. The table had neither M_ERROR nor M_ZRX_BUFFER's echo: M_ERROR
// is added in the next free slot.
TEST_F(SetupVars, WritesAreSavedForOtherProcesses) {
  HostRun set = Host("set", 3, {"%M_ZRX_SETTING%=cfg_smtp_port", "%M_ZRX_BUFFER%=2626"});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_EQ(set.result, 1);
  EXPECT_EQ(set.order, (std::vector<std::string>{"%M_ZRX_SETTING%", "%M_ZRX_BUFFER%", "%M_ERROR%"}));
  EXPECT_EQ(set.vars["%M_ERROR%"], "0");
  EXPECT_EQ(Get("cfg_smtp_port").vars["%M_ZRX_BUFFER%"], "2626");
  auto get = Bind("GetConfigSetting");
  uint16_t port = 0;
  ASSERT_GE(get(27, &port, sizeof port), 0);
  EXPECT_EQ(port, 2626);

  HostRun text = Host("set", 4, {"%M_ZRX_SETTING%=cfg_host_name", "%M_ZRX_BUFFER%=mx.other.test"});
  EXPECT_EQ(text.vars["%M_ERROR%"], "0");
  EXPECT_EQ(Get("cfg_host_name").vars["%M_ZRX_BUFFER%"], "mx.other.test");
}

// The administration library refuses: "2", the value untouched.
TEST_F(SetupVars, RefusedNamesGiveTwo) {
  HostRun get = Host("get", 4, {"%M_ZRX_SETTING%=cfg_no_such_setting", "%M_ZRX_BUFFER%=old"});
  EXPECT_EQ(get.result, 1);
  EXPECT_EQ(get.vars["%M_ERROR%"], "2");
  EXPECT_EQ(get.vars["%M_ZRX_BUFFER%"], "");
  HostRun set = Host("set", 4, {"%M_ZRX_SETTING%=cfg_no_such_setting", "%M_ZRX_BUFFER%=1"});
  EXPECT_EQ(set.result, 1);
  EXPECT_EQ(set.vars["%M_ERROR%"], "2");
  // An empty name is no setting either.
  EXPECT_EQ(Get("").vars["%M_ERROR%"], "2");
  // A setting whose value is empty is no refusal.
  HostRun empty = Host("set", 4, {"%M_ZRX_SETTING%=cfg_host_name", "%M_ZRX_BUFFER%="});
  EXPECT_EQ(empty.vars["%M_ERROR%"], "0");
  HostRun read = Get("cfg_host_name");
  EXPECT_EQ(read.vars["%M_ERROR%"], "0");
  EXPECT_EQ(read.vars["%M_ZRX_BUFFER%"], "");
  // Without an installation Init fails: "2" and nothing written.
  ASSERT_TRUE(platform::RegistryDeleteKey(kInstallKey));
  HostRun noInstall = Host("set", 4, {"%M_ZRX_SETTING%=cfg_smtp_port", "%M_ZRX_BUFFER%=26"});
  EXPECT_EQ(noInstall.vars["%M_ERROR%"], "2");
  ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
  EXPECT_EQ(Get("cfg_smtp_port").vars["%M_ZRX_BUFFER%"], "25");
}

// Without the administration library registered the bridge fails: "1" and
// result 0 from both exports; the error object tells why.
TEST_F(SetupVars, AnUnregisteredLibraryGivesOne) {
  Register(false);
  for (const char* op : {"get", "set"}) {
    HostRun run = Host(op, 4, {"%M_ZRX_SETTING%=cfg_smtp_port", "%M_ZRX_BUFFER%=26"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.result, 0) << op;
    EXPECT_EQ(run.vars["%M_ERROR%"], "1") << op;
  }
  InProcessTable table;
  INSTALLER_VARIABLES& block = table.block;
  EXPECT_EQ(installer::GetZRXConfigSetting(&block), 0);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR text = nullptr;
  info->lpVtbl->GetDescription(info, &text);
  EXPECT_EQ(platform::Utf16ToCp1252(std::u16string_view(text, SysStringLen(text))),
            "Could not create SmartComObject.  [0x80040154] Class not registered");
  SysFreeString(text);
  info->lpVtbl->Release(info);
}

// A host slot named without percent signs is another variable: the framed
// one is added. A full table cannot take M_ERROR: the export says so.
TEST_F(SetupVars, UnframedNamesAndAFullTable) {
  HostRun run = Host("get", 4, {"M_ERROR=9", "%M_ZRX_SETTING%=cfg_smtp_port"});
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.vars["M_ERROR"], "9");
  EXPECT_EQ(run.order, (std::vector<std::string>{"M_ERROR", "%M_ZRX_SETTING%", "%M_ERROR%", "%M_ZRX_BUFFER%"}));
  EXPECT_EQ(run.vars["%M_ERROR%"], "0");
  EXPECT_EQ(run.vars["%M_ZRX_BUFFER%"], "25");
  // Room for M_ERROR but not for the value read: the export says so.
  HostRun noBuffer = Host("get", 3, {"M_ERROR=9", "%M_ZRX_SETTING%=cfg_smtp_port"});
  EXPECT_EQ(noBuffer.result, 0);
  EXPECT_EQ(noBuffer.vars["%M_ERROR%"], "0");

  HostRun full = Host("get", 1, {"%M_ZRX_SETTING%=cfg_smtp_port"});
  EXPECT_EQ(full.result, 0);
  EXPECT_EQ(full.order, (std::vector<std::string>{"%M_ZRX_SETTING%"}));
  HostRun fullSet = Host("set", 2, {"%M_ZRX_SETTING%=cfg_smtp_port", "%M_ZRX_BUFFER%=2727"});
  EXPECT_EQ(fullSet.result, 0);
  EXPECT_EQ(Get("cfg_smtp_port").vars["%M_ZRX_BUFFER%"], "2727");  // the write itself was made
}

// A value the setting cannot hold (a port beyond 16 bits, a negative one)
// or one that is no number: "2", and the setting keeps its value.
TEST_F(SetupVars, ValuesThatDoNotFitOrConvertAreRefused) {
  struct Case {
    const char* value;
    const char* error;
    const char* after;
  };
  const Case cases[] = {
      {"2626", "0", "2626"}, {"99999", "2", "2626"},        {"-5", "2", "2626"},
      {"not-a-number", "2", "2626"}, {"65535", "0", "65535"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    HostRun set = Host("set", 4, {"%M_ZRX_SETTING%=cfg_smtp_port", std::string("%M_ZRX_BUFFER%=") + k.value});
    ASSERT_EQ(set.exitCode, 0) << set.output;
    EXPECT_EQ(set.vars["%M_ERROR%"], k.error);
    EXPECT_EQ(Get("cfg_smtp_port").vars["%M_ZRX_BUFFER%"], k.after);
  }
}

// ---- Without the constants file ----

// An installation without api\pascal\propnames.pas: a setting given by
// number is read and written as with the file; a name is refused with an
// error text that names the missing file.
TEST_F(SetupVars, ASettingByNumberNeedsNoConstantsFile) {
  ASSERT_TRUE(platform::DeleteFile(dir.winPath() + "api\\pascal\\propnames.pas"));
  HostRun byNumber = Get("27");
  ASSERT_EQ(byNumber.exitCode, 0) << byNumber.output;
  EXPECT_EQ(byNumber.vars["%M_ERROR%"], "0");
  EXPECT_EQ(byNumber.vars["%M_ZRX_BUFFER%"], "25");
  EXPECT_EQ(Get("11").vars["%M_ZRX_BUFFER%"], "mail.example.test");
  HostRun set = Host("set", 4, {"%M_ZRX_SETTING%=27", "%M_ZRX_BUFFER%=2525"});
  EXPECT_EQ(set.vars["%M_ERROR%"], "0");
  EXPECT_EQ(Get("27").vars["%M_ZRX_BUFFER%"], "2525");
  // A number that names no setting stays refused.
  EXPECT_EQ(Get("99999").vars["%M_ERROR%"], "2");

  HostRun byName = Get("cfg_smtp_port");
  EXPECT_EQ(byName.result, 1);
  EXPECT_EQ(byName.vars["%M_ERROR%"], "2");
  // The error object the refusal leaves (read in this process).
  InProcessTable table;
  INSTALLER_VARIABLES& block = table.block;
  std::string("%M_ZRX_SETTING%").copy(block.names, 31);
  std::string("cfg_smtp_port").copy(block.values, 63);
  block.count = 1;
  ThreadErrorText();
  EXPECT_EQ(installer::GetZRXConfigSetting(&block), 1);
  EXPECT_EQ(installer::GetInstallerVariable(block, "M_ERROR"), "2");
  EXPECT_EQ(ThreadErrorText(), "Property cfg_smtp_port not found: the constants file " + dir.winPath() +
                                   "api\\pascal\\propnames.pas is missing");
}

// An exception that ends a call is reported with its own text, not as a
// failed object creation.
TEST(SettingBridgeErrors, AnExceptionIsReportedWithItsText) {
  const std::string message = installer::ExceptionMessage(std::runtime_error("no room for the value"));
  EXPECT_EQ(message, "The setting bridge failed: no room for the value");
  EXPECT_EQ(installer::BridgeErrorText(message, static_cast<int32_t>(E_UNEXPECTED)),
            "The setting bridge failed: no room for the value.  [0x8000ffff] Catastrophic failure");
  EXPECT_EQ(installer::ExceptionMessage(std::runtime_error("")), "The setting bridge failed: no reason given");
}

}  // namespace

