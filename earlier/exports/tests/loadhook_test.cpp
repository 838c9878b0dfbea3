// Loading libPeltoCOM.so initialises it: the test program's folder holds no
// installation, so the load hook falls back to the registry's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/scramble.h"
#include "platform/registry.h"
#include "testsupport/tempdir.h"

namespace {

// The checks read a setting and the installation folder back through the exported function, so
// they show which installation the load hook settled on.
TEST(EarlierLoadHook, InitialisesOverTheRegistryInstallationWhenTheHostFolderHasNone) {
  testsupport::TempDir registry, inst;
  std::string record(22204, '\0');
  const std::string host = "loaded.example";
  // The host name is held as a length byte followed by its characters: "loaded.example" puts 14
  // here and the text from position 1.
  record[0] = static_cast<char>(host.size());
  record.replace(1, host.size(), host);
  core::ScrambleBuffer(record.data(), static_cast<int>(record.size()), 0);
  inst.write("config/settings.cfg", record);
  // The variable and the registry entry must both exist before dlopen, because the library looks
  // for its installation while it loads.
  ASSERT_EQ(setenv("MA_REGISTRY_FILE", registry.file("registry").c_str(), 1), 0);
  ASSERT_TRUE(platform::RegistryWriteString(
      "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir", inst.winPath()));

  void* lib = dlopen(MA_EARLIER_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<int32_t (*)(int32_t, void*, int32_t)>(dlsym(lib, "GetConfigSetting"));
  ASSERT_NE(get, nullptr);
  char buf[256];
  // A positive answer is the length of the text, so the string is built from n and not from a
  // terminator.
  int32_t n = get(11, buf, sizeof buf);  // no Init called
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), host);
  n = get(266, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), inst.winPath());
  dlclose(lib);
  unsetenv("MA_REGISTRY_FILE");
}

}  // namespace
