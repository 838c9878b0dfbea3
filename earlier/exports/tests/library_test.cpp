// libPeltoCOM.so as callers see it: loaded with dlopen beside libapi.so in
// one process, each library answering from its own code and its own module
// state, and exporting nothing but its entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testsupport/fakeservice.h"

namespace {

using UpdateConfigurationFn = int32_t (*)();

// The defined dynamic symbols of a shared library, as nm -D lists them.
std::set<std::string> ExportedNames(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t blank = s.rfind(' ');
    if (blank != std::string::npos) names.insert(s.substr(blank + 1));
  }
  EXPECT_EQ(pclose(p), 0) << command;
  return names;
}

TEST(EarlierLibrary, ExportsOnlyItsEntryPoints) {
  EXPECT_EQ(ExportedNames(MA_EARLIER_LIB),
            (std::set<std::string>{"Init", "Done", "SaveConfig", "UpdateConfiguration",
                                   "GetConfigSetting", "SetConfigSetting", "GetDomainCount",
                                   "GetDomainList", "GetDomainName", "GetDomainIndex", "LoadDomain",
                                   "SaveDomain", "AddDomain", "RenameDomain", "DeleteDomain",
                                   "GetDomainSetting", "SetDomainSetting", "SetDomainDefaults",
                                   "GetDomainIP", "SetDomainIP", "GetUserCount", "GetUserIndex",
                                   "LoadUser", "SaveUser", "AddUser", "DeleteUser",
                                   "AuthenticateUser", "GetUserSetting", "SetUserSetting",
                                   "GetRACount", "LoadRA", "SaveRA", "AddRA", "DeleteRA",
                                   "GetRASetting", "SetRASetting", "GetScheduleSetting",
                                   "SetScheduleSetting", "BackupConfig", "RestoreConfig",
                                   "GetUserStat", "ReloadServices", "SpamIndexNow",
                                   "MailboxConvertMessages", "GetBufferDate", "SetBufferDate",
                                   "GetBufferTime", "SetBufferTime", "GetUserList",
                                   "SetUserDefaults", "CheckPasswordPolicy", "APIInitUsers",
                                   "APIInitUsersQuery", "APINextUser", "APIDoneUsers",
                                   "DllGetClassObject", "DllCanUnloadNow",
                                   "DllRegisterServer", "DllUnregisterServer"}));
}

TEST(EarlierLibrary, LoadsBesideTheCurrentLibraryAndKeepsToItsOwnCode) {
  testsupport::FakeService fake;
  const char* services[][2] = {{"HalvoricSMTP", "TSMTPForm"},
                               {"HalvoricPOP3", "TPOP3Form"},
                               {"HalvoricControl", "TControlForm"},
                               {"HalvoricIM", "TIMForm"},
                               {"HalvoricCalendar", "TGroupWareForm"}};
  for (auto& s : services) {
    fake.AddPipe(s[0]);
    fake.AddWindow(s[1]);  // a service whose window exists counts as running
  }
  fake.SetAnswer("HalvoricControl", 9);
  ASSERT_EQ(setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1), 0);

  // Also with the current library's names made global first: the earlier
  // library still binds only its own.
  for (int mode : {RTLD_LOCAL, RTLD_GLOBAL}) {
    SCOPED_TRACE(mode == RTLD_LOCAL ? "local" : "global");
    void* apiLib = dlopen(MA_API_LIB, RTLD_NOW | mode);
    ASSERT_NE(apiLib, nullptr) << dlerror();
    void* earlierLib = dlopen(MA_EARLIER_LIB, RTLD_NOW | mode);
    ASSERT_NE(earlierLib, nullptr) << dlerror();

    auto earlierUpdate =
        reinterpret_cast<UpdateConfigurationFn>(dlsym(earlierLib, "UpdateConfiguration"));
    auto apiUpdate = reinterpret_cast<UpdateConfigurationFn>(dlsym(apiLib, "UpdateConfiguration"));
    ASSERT_NE(earlierUpdate, nullptr);
    ASSERT_NE(apiUpdate, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(earlierUpdate), reinterpret_cast<void*>(apiUpdate));
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(earlierUpdate), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libPeltoCOM.so"), std::string::npos);

    // Both tell every running service (the order across services is checked
    // in-process, earlier_services_test, where the fake manager keeps it);
    // the current library answers what the control service's channel took
    // (1: written), the earlier one 0 when every running service took it.
    const std::vector<std::string> all = {"HalvoricCalendar 1280 0 0", "HalvoricControl 1280 0 0",
                                          "HalvoricIM 1280 0 0", "HalvoricPOP3 1280 0 0",
                                          "HalvoricSMTP 1280 0 0"};
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    fake.ClearRequests();
    EXPECT_EQ(earlierUpdate(), 0);
    EXPECT_EQ(sorted(fake.Commands()), all);
    fake.ClearRequests();
    EXPECT_EQ(apiUpdate(), 1);
    EXPECT_EQ(sorted(fake.Commands()), all);
    // Loading the current library changed nothing in the earlier one.
    fake.ClearRequests();
    EXPECT_EQ(earlierUpdate(), 0);
    EXPECT_EQ(sorted(fake.Commands()), all);

    dlclose(earlierLib);
    dlclose(apiLib);
  }
  unsetenv("MA_RUN_DIR");
}

}  // namespace
