// Account settings by number and the password policy check as a caller of
// libapi.so sees them: loaded with dlopen, bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/tempdir.h"

namespace {

// Checks three exports through the built shared library, so the exported names and C signatures
// are tested along with the results. Each test opens the library in a fresh temporary folder,
// binds the functions by name and closes it afterwards. Except for the first test, which needs an
// uninitialised library, they call InitSample before anything else. Account records here are plain
// 2,848-byte vectors in the test's memory and are never added to a domain.
constexpr int32_t kSize = 2848;

struct Api : testsupport::ApiLibrary {
  int32_t (*Init)(const char*) = nullptr;
  void (*Done)() = nullptr;
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t) = nullptr;
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t) = nullptr;
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t) = nullptr;
  int32_t (*CheckPasswordPolicy)(const char*, const char*, const char*) = nullptr;
};

class AccountSettingsExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, dir.path() + "/run"));
    api.Bind(api.Init, "Init");
    api.Bind(api.Done, "Done");
    api.Bind(api.SetConfigSetting, "SetConfigSetting");
    api.Bind(api.GetUserSetting, "GetUserSetting");
    api.Bind(api.SetUserSetting, "SetUserSetting");
    api.Bind(api.CheckPasswordPolicy, "CheckPasswordPolicy");
  }
  void TearDown() override { api.Close(); }
  void InitSample() {
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  }
  // A failure code comes back as text such as "<-3>", so a failed read shows up in the comparison
  // and cannot be mistaken for an empty value.
  std::string Get(const std::vector<uint8_t>& rec, int32_t id) {
    std::vector<char> buf(8192);
    int32_t n = api.GetUserSetting(rec.data(), kSize, id, buf.data(), 8192);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf.data(), static_cast<size_t>(n));
  }
  int32_t Set(std::vector<uint8_t>& rec, int32_t id, const std::string& v) {
    return api.SetUserSetting(rec.data(), kSize, id, v.data(), static_cast<int32_t>(v.size()));
  }
  void Setting(int32_t id, uint8_t v) { ASSERT_EQ(api.SetConfigSetting(id, &v, 1), 0) << id; }

  testsupport::TempDir dir;
  Api api;
};

// Runs first in the process: nothing answers before Init.
TEST_F(AccountSettingsExports, EveryExportTestsInitialisationFirst) {
  std::vector<uint8_t> rec(kSize, 0);
  char buf[16];
  EXPECT_EQ(api.GetUserSetting(rec.data(), kSize, 16, buf, 16), -5);
  EXPECT_EQ(api.SetUserSetting(rec.data(), kSize, 16, "x", 1), -5);
  // Null pointers with size 0 pass MissingBuffer, so this call reaches the initialisation check
  // and gives -5, not -3.
  EXPECT_EQ(api.GetUserSetting(nullptr, 0, 7, nullptr, 0), -5);
  EXPECT_EQ(api.CheckPasswordPolicy("a", "b", "c"), -5);
}

TEST_F(AccountSettingsExports, CallerRecordChangedByNumber) {
  InitSample();
  std::vector<uint8_t> rec(kSize, 0);
  ASSERT_EQ(Set(rec, 3, "john;j.doe;555"), 0);
  ASSERT_EQ(Set(rec, 16, " john "), 0);
  ASSERT_EQ(Set(rec, 33, "secret"), 0);
  // One 32-bit value fills two places: the high half, 3, is found at byte 1018 and the low half,
  // 4, at byte 1024. The two-byte read further down gets the low half only.
  uint32_t limit = 0x00030004;
  ASSERT_EQ(api.SetUserSetting(rec.data(), kSize, 58, &limit, 4), 0);
  uint8_t allowed = 0;
  ASSERT_EQ(api.SetUserSetting(rec.data(), kSize, 69, &allowed, 1), 0);  // SMTP refused

  // Set as " john ", so the surrounding spaces are dropped; the two reads after it show the alias
  // list split into its names and the trailing "555".
  EXPECT_EQ(Get(rec, 16), "john");
  EXPECT_EQ(Get(rec, 79), "john;j.doe");
  EXPECT_EQ(Get(rec, 85), "555");
  EXPECT_EQ(Get(rec, 33), "secret");
  EXPECT_EQ(rec[1018], 3);
  EXPECT_EQ(rec[1024], 4);
  EXPECT_EQ(rec[1294], 0x02);
  uint16_t two = 0;
  ASSERT_EQ(api.GetUserSetting(rec.data(), kSize, 58, &two, 2), 2);
  EXPECT_EQ(two, 4);

  // The whole record crosses as compressed text.
  const std::string text = Get(rec, 6);
  // Starting from 0xFF makes the comparison strict: a byte that the import leaves alone differs
  // from the original.
  std::vector<uint8_t> copy(kSize, 0xFF);
  ASSERT_EQ(Set(copy, 6, text), 0);
  EXPECT_EQ(copy, rec);

  // Result codes.
  char buf[4];
  EXPECT_EQ(api.GetUserSetting(rec.data(), kSize - 1, 16, buf, 4), -3);
  EXPECT_EQ(api.SetUserSetting(rec.data(), kSize - 1, 16, "x", 1), -3);
  EXPECT_EQ(api.GetUserSetting(rec.data(), kSize, 7, buf, 4), -1);
  EXPECT_EQ(api.SetUserSetting(rec.data(), kSize, 215, "x", 1), -1);
  EXPECT_EQ(api.GetUserSetting(rec.data(), kSize, 3, buf, 4), -3);  // text longer than 4
  api.Done();
}

TEST_F(AccountSettingsExports, PasswordPolicyCheck) {
  InitSample();
  EXPECT_EQ(api.CheckPasswordPolicy("x", "x", "x"), 1);  // no policy
  Setting(155, 1);
  Setting(156, 6);
  Setting(157, 2);
  Setting(247, 1);
  // Six letters without a digit or a symbol fail; "abc12!" is just as long but has two digits and
  // a "!".
  EXPECT_EQ(api.CheckPasswordPolicy("abcdef", "", ""), 0);
  EXPECT_EQ(api.CheckPasswordPolicy("abc12!", "", ""), 1);
  Setting(183, 1);
  // The password equals the name up to the "@" when case is ignored, so it is refused; the next
  // call is refused for an alias in the same way.
  EXPECT_EQ(api.CheckPasswordPolicy("Johnny12!", "johnny12!@example.com", ""), 0);
  EXPECT_EQ(api.CheckPasswordPolicy("xyz12!", "john", "jo;XYZ12!"), 0);
  EXPECT_EQ(api.CheckPasswordPolicy("xyz12!", "john", "jo;johnny"), 1);
  EXPECT_EQ(api.CheckPasswordPolicy(nullptr, nullptr, nullptr), 0);
  Setting(155, 0);
  // With setting 155 off again, even a null password passes, which was refused two lines up.
  EXPECT_EQ(api.CheckPasswordPolicy(nullptr, nullptr, nullptr), 1);
}

}  // namespace
