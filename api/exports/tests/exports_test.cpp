// libapi.so as a caller sees it: loaded with dlopen, bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "core/services.h"
#include "platform/fs.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/apilib.h"
#include "testsupport/tempdir.h"

namespace {

struct Api : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  void (*Done)();
  int32_t (*SaveConfig)();
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*SetBufferDate)(void*, int32_t, int32_t, int32_t, int32_t);
  int32_t (*GetBufferDate)(const void*, int32_t, int32_t*, int32_t*, int32_t*);
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
    api.Bind(api.Init, "Init");
    api.Bind(api.Done, "Done");
    api.Bind(api.SaveConfig, "SaveConfig");
    api.Bind(api.GetConfigSetting, "GetConfigSetting");
    api.Bind(api.SetConfigSetting, "SetConfigSetting");
    api.Bind(api.SetBufferDate, "SetBufferDate");
    api.Bind(api.GetBufferDate, "GetBufferDate");
  }
  void TearDown() override { api.Close(); }
  // Makes service `n` installed and running: its socket accepts.
  std::string Serve(uint8_t n) { return testsupport::ServeService(fake, n); }
  uint32_t Number(int id) {
    uint32_t v = 0;
    EXPECT_GE(api.GetConfigSetting(id, &v, 4), 1);
    return v;
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  Api api;
};

TEST_F(ExportsTest, InitChangeSaveReloadAndNotify) {
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  std::vector<std::string> names;
  for (uint8_t n : {0, 1, 4, 3, 2}) names.push_back(Serve(n));

  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(Number(27), 25u);
  uint16_t port = 2525;
  EXPECT_EQ(api.SetConfigSetting(27, &port, 2), 0);
  EXPECT_EQ(Number(27), 2525u);
  // A second Init with nothing saved loads nothing: the change stays.
  EXPECT_EQ(api.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(Number(27), 2525u);

  fake.ClearRequests();
  api.Done();  // changed: saves and notifies the five services
  // The services' sockets are served by separate threads of the fake, so
  // the arrival order is not the sending order here; the order itself is
  // checked in process (apiimpl_frame_test) where the fake manager keeps it.
  std::vector<std::string> expected, got = fake.Commands();
  for (auto& n : names) expected.push_back(n + " 1280 0 0");
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // The saved file is read by the next load.
  uint16_t other = 26;
  api.SetConfigSetting(27, &other, 2);
  EXPECT_EQ(api.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(Number(27), 2525u);

  // Done without a change writes nothing and notifies nobody. (The write
  // of 26 above raised the changed flag; only a save lowers it.)
  api.SaveConfig();
  fake.ClearRequests();
  std::string before = dir.read("config/settings.cfg");
  EXPECT_EQ(api.Init(dir.winPath().c_str()), 0);
  api.Done();
  EXPECT_TRUE(fake.Commands().empty());
  EXPECT_EQ(dir.read("config/settings.cfg"), before);
}

TEST_F(ExportsTest, OnlyTheFlatFunctionsAreExported) {
  EXPECT_EQ(dlsym(api.handle(), "_ZN3api8InitImplEPKc"), nullptr);
  EXPECT_EQ(dlsym(api.handle(), "ExtractField"), nullptr);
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
