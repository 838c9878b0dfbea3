/*
 * Drives the loaded library from a test: the environment is set, the library opened, and its
 * functions are then looked up by name and called through plain function pointers. An installation
 * starts with one Init; storage in a database needs a second one, after the changed settings are
 * saved. These steps assert fatally, which only leaves the function that failed, so each call to a
 * helper is wrapped to stop its caller too.
 */
#include "testsupport/apilib.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "core/services.h"
#include "platform/fs.h"
#include "store/sample_installation.h"
#include "store/setting_numbers.h"

namespace testsupport {

void ApiLibrary::Open(const std::string& path, const std::string& runFolder,
                      const std::string& registryFile) {
  setenv("MA_RUN_DIR", runFolder.c_str(), 1);
  // Set before dlopen is tried, so Close also unsets the variable after a failed load.
  opened_ = true;
  if (!registryFile.empty()) {
    setenv("MA_REGISTRY_FILE", registryFile.c_str(), 1);
    registry_ = true;
  }
  // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not at its
  // first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle_, nullptr) << dlerror();
}

void ApiLibrary::Close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  if (opened_) unsetenv("MA_RUN_DIR");
  if (registry_) unsetenv("MA_REGISTRY_FILE");
  opened_ = registry_ = false;
}

// EXPECT is used because a function that returns a value cannot hold a fatal assertion; Bind adds
// the fatal one.
void* ApiLibrary::Symbol(const char* name) const {
  void* p = handle_ ? dlsym(handle_, name) : nullptr;
  EXPECT_NE(p, nullptr) << name;
  return p;
}

std::string ServeService(FakeService& fake, uint8_t n) {
  std::string name = core::GetServiceName(n);
  platform::WriteFileAtomic(fake.runFolder() + "/" + name + ".service", "");
  fake.AddPipe(name);
  return name;
}

void SelectDatabaseStorage(const ApiLibrary& lib, const TempDir& dir, Storage storage) {
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t) = nullptr;
  ASSERT_NO_FATAL_FAILURE(lib.Bind(SetConfigSetting, "SetConfigSetting"));
  ASSERT_NO_FATAL_FAILURE(CopyDatabaseLayer(dir));
  std::string connection;
  ASSERT_NO_FATAL_FAILURE(NewConnectionText(dir, storage, connection));
  const uint8_t mode = 2;
  ASSERT_EQ(SetConfigSetting(store::setting::kStorageMode, &mode, 1), 0);
  ASSERT_EQ(SetConfigSetting(store::setting::kAccountsDatabaseConnection, connection.data(),
                             static_cast<int32_t>(connection.size())),
            0);
}

void InitSampleInstallation(const ApiLibrary& lib, const TempDir& dir, Storage storage) {
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  InitInstallation(lib, dir, storage);
}

void InitInstallation(const ApiLibrary& lib, const TempDir& dir, Storage storage) {
  int32_t (*Init)(const char*) = nullptr;
  int32_t (*SaveConfig)() = nullptr;
  ASSERT_NO_FATAL_FAILURE(lib.Bind(Init, "Init"));
  ASSERT_NO_FATAL_FAILURE(lib.Bind(SaveConfig, "SaveConfig"));
  ASSERT_EQ(Init(dir.winPath().c_str()), 0);
  if (InDatabase(storage)) {
    ASSERT_NO_FATAL_FAILURE(SelectDatabaseStorage(lib, dir, storage));
    // The second Init reads the settings back from disk, so they have to be saved first.
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(dir.winPath().c_str()), 0);  // reloads: settings.cfg changed
  }
}

}  // namespace testsupport
