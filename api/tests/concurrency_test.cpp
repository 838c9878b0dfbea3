// Many threads of one process using the store while the configuration is
// reloaded: every value a load publishes (folders, log settings, service
// settings) is read whole, the old or the new one. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/accounts.h"
#include "api/domains.h"
#include "api/settings.h"
#include "core/serviceapp.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/logwriter.h"
#include "testsupport/apisample.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
constexpr int32_t kSize = 2848;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
    std::vector<char> domain(1169, 0);
    ASSERT_EQ(api::AddDomainImpl("one.test", domain.data(), 1169), 0);
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  int32_t AddAccount(const std::string& alias) {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, 1);
    r.SetText(uo::kAliasList, 255, alias);
    return api::AddUserImpl("one.test", r.data(), kSize);
  }
  testsupport::FakeService fake;
  testsupport::TempDir dir;
};

TEST_F(Concurrency, ReloadsWhileEightThreadsReadLogAndLookUp) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(AddAccount("u" + std::to_string(i)), i);
  const std::string mailA = dir.winPath() + "mailA\\", mailB = dir.winPath() + "mailB\\";
  store::SetConfigText(23, mailA);
  store::SetConfigText(24, dir.winPath() + "logs\\");
  store::SetConfigInt(100, 1);  // SMTP log, ordinary lines
  ASSERT_TRUE(store::WriteConfigurationFiles());
  ASSERT_TRUE(store::LoadConfiguration(true, false));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, rounds{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!stop) {
        const std::string folder = store::GetMailboxFolder("one.test\\u1\\");
        if (folder != mailA + "one.test\\u1\\" && folder != mailB + "one.test\\u1\\") ++bad;
        store::WriteLog(static_cast<uint32_t>(t + 1), 0, "SMTP", "reader line", 1);
        if (api::GetUserIndexImpl("one.test", ("u" + std::to_string(t)).c_str()) != t) ++bad;
        if (!store::AccountExists("u" + std::to_string(t + 8) + "@one.test")) ++bad;
        const auto log = store::GetLogSettings();
        if (log->logsFolder != dir.winPath() + "logs\\") ++bad;
        core::ServiceBindAddress();
        if (core::GetServiceSettings()->installFolder != dir.winPath()) ++bad;
        ++rounds;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    store::SetConfigText(23, i % 2 ? mailA : mailB);
    ASSERT_TRUE(store::WriteConfigurationFiles());
    ASSERT_TRUE(store::LoadConfiguration(true, false));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rounds.load(), 0);
  store::FlushLogBuffers();
  EXPECT_TRUE(dir.exists("logs"));
}

TEST_F(Concurrency, ThreadsAddingSavingAndDeletingAccountsLoseNone) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (AddAccount("t" + std::to_string(t) + "n" + std::to_string(i)) < 0) ++failed;
        if (i % 5 == 4 && api::DeleteUserImpl("one.test", 0) != 0) ++failed;
        if (i % 10 == 0) store::WriteConfigurationFiles();
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(api::GetUserCountImpl("one.test"), kThreads * (kEach - kEach / 5));
}

// Eight threads read settings through the export path, the store and a
// callback that reads again while a writer reloads settings.cfg 100 times
// (domain list, caches and the values handed to other modules included).
// Every read sees one whole load: the port and the host name of file A or of
// file B, never one of each, and never a reader waiting out the reloads.
TEST_F(Concurrency, SettingsReadsWhileAWriterReloadsAHundredTimes) {
  const std::string settings = store::ConfigFolder() + "settings.cfg";
  const std::string hostA(40, 'a'), hostB(60, 'b');
  std::string fileA, fileB;
  store::SetConfigInt(27, 2525);
  store::SetConfigText(11, hostA);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  ASSERT_TRUE(platform::ReadWholeFile(settings, fileA));
  store::SetConfigInt(27, 2626);
  store::SetConfigText(11, hostB);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  ASSERT_TRUE(platform::ReadWholeFile(settings, fileB));
  ASSERT_TRUE(store::LoadConfiguration(true, false));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, rounds{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        uint32_t port = 0;
        if (api::GetConfigSettingImpl(27, &port, 4) < 0 || (port != 2525 && port != 2626)) ++bad;
        char host[256] = {};
        if (api::GetConfigSettingImpl(11, host, sizeof host) < 0 ||
            (std::string(host) != hostA && std::string(host) != hostB))
          ++bad;
        store::ReadConfigRecord([&](platform::RecordView) {
          // A read inside the callback sees the same load as the callback.
          const int64_t p = store::ConfigInt(27);
          const std::string h = store::ConfigText(11);
          if (!(p == 2525 && h == hostA) && !(p == 2626 && h == hostB)) ++bad;
          if (store::ConfigFolder().empty()) ++bad;
        });
        ++rounds;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(platform::WriteFileAtomic(settings, i % 2 ? fileA : fileB));
    ASSERT_TRUE(store::LoadConfiguration(true, false));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(store::ConfigInt(27), 2525);
}

}  // namespace
