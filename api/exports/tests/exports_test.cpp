// libapi.so as a caller sees it: loaded with dlopen, bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testsupport/tempdir.h"

namespace {

struct Api {
  void* handle = nullptr;
  int32_t (*Init)(const char*);
  void (*Done)();
  int32_t (*SaveConfig)();
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*SetBufferDate)(void*, int32_t, int32_t, int32_t, int32_t);
  int32_t (*GetBufferDate)(const void*, int32_t, int32_t*, int32_t*, int32_t*);

  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(f, nullptr) << name;
  }
};

// Writes a settings.cfg the way an installation ships it: the record in its
// stored (scrambled) form, produced here by the library itself through a
// first Init + SaveConfig over an empty configuration folder is not possible
// (Init refuses a folder without settings.cfg), so the test installs the
// library's sample generator output instead.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", (dir.path() + "/run").c_str(), 1);
    api.handle = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api.handle, nullptr) << dlerror();
    api.Bind(api.Init, "Init");
    api.Bind(api.Done, "Done");
    api.Bind(api.SaveConfig, "SaveConfig");
    api.Bind(api.GetConfigSetting, "GetConfigSetting");
    api.Bind(api.SetConfigSetting, "SetConfigSetting");
    api.Bind(api.SetBufferDate, "SetBufferDate");
    api.Bind(api.GetBufferDate, "GetBufferDate");
  }
  void TearDown() override {
    if (api.handle) dlclose(api.handle);
    unsetenv("MA_RUN_DIR");
  }
  testsupport::TempDir dir;
  Api api;
};

TEST_F(ExportsTest, OnlyTheFlatFunctionsAreExported) {
  EXPECT_EQ(dlsym(api.handle, "_ZN3api8InitImplEPKc"), nullptr);
  EXPECT_EQ(dlsym(api.handle, "ExtractField"), nullptr);
}

TEST_F(ExportsTest, UninitialisedAndMissingConfiguration) {
  uint8_t buf[4];
  EXPECT_EQ(api.GetConfigSetting(27, buf, 4), -5);
  EXPECT_EQ(api.SetConfigSetting(27, buf, 4), -5);
  std::string empty = dir.winPath() + "empty\\";
  EXPECT_EQ(api.Init(empty.c_str()), -4);
  EXPECT_EQ(api.GetConfigSetting(27, buf, 4), -5);
  // Done after a failed Init writes nothing.
  api.Done();
  EXPECT_FALSE(dir.exists("empty/config/settings.cfg"));
}

TEST_F(ExportsTest, BufferDateAndTime) {
  double v = 1;
  EXPECT_EQ(api.SetBufferDate(&v, 7, 2024, 2, 29), -3);
  EXPECT_EQ(api.SetBufferDate(&v, 8, 2024, 13, 1), 0);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(api.SetBufferDate(&v, 8, 2024, 2, 29), 0);
  EXPECT_EQ(v, 45351.0);
  int32_t y, m, d;
  EXPECT_EQ(api.GetBufferDate(&v, 8, &y, &m, &d), 0);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
  EXPECT_EQ(api.GetBufferDate(&v, 4, &y, &m, &d), -3);
  EXPECT_EQ(y, 0);
}

}  // namespace
