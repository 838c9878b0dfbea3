// AuthenticateUser as a caller sees it: libapi.so loaded with dlopen, bound
// by name, run through one table of logins in file storage and in database
// storage (storage mode 2 over our SQLite layer, libmadb.so copied into the
// installation folder). Inside the loaded library a refused login really
// waits 3 seconds, so the refused cases run side by side on threads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/scramble.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

constexpr int32_t kRecord = 2848;
constexpr int32_t kDomainRecord = 1169;

struct AuthApi : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*SetDomainIP)(int32_t, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*AuthenticateUser)(const char*, const char*, const char*, int32_t*, void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(SetDomainIP, "SetDomainIP");
    Bind(AddUser, "AddUser");
    Bind(AuthenticateUser, "AuthenticateUser");
  }
};

class AuthExportsBase : public testsupport::ApiLibraryTest<AuthApi> {};

// Runs before any Init of this process.
TEST_F(AuthExportsBase, RefusesBeforeInit) {
  char buf[kRecord] = {};
  int32_t index = 7;
  EXPECT_EQ(api.AuthenticateUser("john", "pw", "", &index, buf, kRecord), -5);
  EXPECT_EQ(api.AuthenticateUser("john", "pw", "", &index, buf, 10), -5);
  EXPECT_EQ(index, 7);
}

using testsupport::Storage;

class AuthExportsTest : public AuthExportsBase, public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    AuthExportsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, Storage::Files));
    const uint8_t on = 1;
    ASSERT_EQ(api.SetConfigSetting(205, &on, 1), 0);  // passwords stored encrypted
    if (testsupport::InDatabase(GetParam())) {
      ASSERT_NO_FATAL_FAILURE(testsupport::SelectDatabaseStorage(api, dir, GetParam()));
    }
    ASSERT_EQ(api.SaveConfig(), 0);
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
    std::vector<char> domain(kDomainRecord, 0);
    ASSERT_EQ(api.AddDomain("one.test", domain.data(), kDomainRecord), 0);
    ASSERT_EQ(api.AddDomain("two.test", domain.data(), kDomainRecord), 0);
  }

  void AddUser(const std::string& domain, const std::string& aliases, const std::string& mailbox,
               const std::string& password, uint8_t type = 0) {
    platform::Record r(kRecord);
    r.SetU8(uo::kAccountType, type);
    r.SetText(uo::kAliasList, 255, aliases);
    if (type == 0) {
      r.SetText(uo::kMailboxName, 127, mailbox);
      r.SetText(uo::kPassword, 127, password);
    }
    ASSERT_GE(api.AddUser(domain.c_str(), r.data(), kRecord), 0) << aliases;
  }

};

TEST_P(AuthExportsTest, PlainLogins) {
  AddUser("one.test", "john;jd", "John", "S3cret!");
  AddUser("two.test", "john", "john", "other");
  AddUser("two.test", "mary", "mary", "m4ry");
  AddUser("two.test", "team", "", "", /*mailing list*/ 1);
  const std::string bound = "10.0.0.2";
  ASSERT_EQ(api.SetDomainIP(1, bound.data(), static_cast<int32_t>(bound.size())), 0);

  struct Accepted {
    const char* user;
    const char* password;
    const char* ip;
    int32_t domainIndex;
    const char* aliases;
  };
  const Accepted accepted[] = {
      {"john", "S3cret!", "", 0, "john;jd"},
      {" JOHN ", "S3cret!", nullptr, 0, "john;jd"},  // trimmed, any case, no IP
      {"john", "other", "10.0.0.2", 1, "john"},      // the scan goes on to two.test
      {"mary", "m4ry", "10.0.0.2", 1, "mary"},
      {"mary", "m4ry", "", 1, "mary"},               // no IP: the binding is not tested
  };
  for (const auto& c : accepted) {
    std::vector<char> buf(kRecord + 10, 'x');
    int32_t index = -9;
    ASSERT_EQ(api.AuthenticateUser(c.user, c.password, c.ip, &index, buf.data(), kRecord + 10),
              kRecord)
        << c.user << "/" << c.password;
    const platform::RecordView r(buf.data(), kRecord);
    EXPECT_EQ(index, c.domainIndex) << c.user;
    EXPECT_EQ(r.Text(uo::kAliasList, 255), c.aliases);
    EXPECT_EQ(r.Text(uo::kPassword, 127), c.password);  // plain, though stored encrypted
    EXPECT_EQ(buf[kRecord], 'x');                       // nothing past the record
  }
  if (GetParam() == Storage::Files) {
    // What came back plain is held encrypted in users.cfg.
    std::string stored = dir.read("config/one.test/users.cfg").substr(0, kRecord);
    core::ScrambleBuffer(stored.data(), kRecord, 0);
    EXPECT_EQ(platform::RecordView(stored.data(), kRecord).Text(uo::kPassword, 127).substr(0, 3),
              "~#1");
  }
  // The domain index may be left out.
  std::vector<char> buf(kRecord);
  EXPECT_EQ(api.AuthenticateUser("john", "S3cret!", "", nullptr, buf.data(), kRecord), kRecord);
  // Too small or no buffer: -3, before any check of the login.
  int32_t index = -9;
  EXPECT_EQ(api.AuthenticateUser("john", "S3cret!", "", &index, buf.data(), kRecord - 1), -3);
  EXPECT_EQ(api.AuthenticateUser("john", "S3cret!", "", &index, nullptr, kRecord), -3);
  EXPECT_EQ(index, -9);

  // Refused logins, each delayed 3 s inside the library: run side by side.
  struct Refused {
    const char* user;
    const char* password;
    const char* ip;
    const char* what;
  };
  const Refused refused[] = {
      {"john", "s3cret!", "", "wrong letter case"},
      {"nobody", "S3cret!", "", "no such mailbox"},
      {"jd", "S3cret!", "", "an alias is no mailbox name"},
      {"mary", "m4ry", "10.0.0.9", "outside the domain's binding"},
      {"mary", "", "", "empty password"},
      {"team", "", "", "a mailing list"},
      {nullptr, nullptr, nullptr, "nothing given"},
  };
  std::vector<int32_t> results(std::size(refused), 0);
  std::vector<std::vector<char>> buffers(std::size(refused), std::vector<char>(kRecord, 'y'));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(refused); ++i) {
    threads.emplace_back([&, i] {
      int32_t idx = -9;
      results[i] = api.AuthenticateUser(refused[i].user, refused[i].password, refused[i].ip, &idx,
                                        buffers[i].data(), kRecord);
      if (idx != -9) results[i] = 1000;  // the index is written on success only
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(results[i], -1) << refused[i].what;
    EXPECT_EQ(buffers[i], std::vector<char>(kRecord, 'y')) << refused[i].what;
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, AuthExportsTest,
                         testsupport::AllStorages(),
                         testsupport::StorageName);

}  // namespace
