// The API frame in process: Init, the changed flag, Done and the order of
// the reload notifications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/accounts.h"
#include "api/domains.h"
#include "api/frame.h"
#include "api/settings.h"
#include "api/state.h"
#include "api/wiring.h"
#include "core/mime.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "platform/registry.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    api::Wire();
    scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
  }
  void TearDown() override { core::ResetLibraryState(); }

  std::vector<std::string> RunAll() {
    std::vector<std::string> names;
    for (uint8_t n : {0, 1, 2, 3, 4}) {
      names.push_back(core::GetServiceName(n));
      scm->AddRunning(names.back());
    }
    return names;
  }

  // The sample installation loaded, example.test added, and the account
  // joe added to it (its index, or -1).
  int32_t InstallationWithJoe(platform::Record& user) {
    if (!store::CreateSampleInstallation(dir.winPath())) return -1;
    if (api::InitImpl(dir.winPath().c_str()) != 0) return -1;
    platform::Record domain(1169);
    if (api::AddDomainImpl("example.test", domain.data(), 1169) != 0) return -1;
    user.SetText(260, 255, "joe");
    return api::AddUserImpl("example.test", user.data(), 2848);
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm;
};

TEST_F(Frame, SaveNotifiesTheServicesInOrder) {
  RunAll();
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  fake.ClearRequests();
  fake.SetAnswer(core::GetServiceName(2), 0);
  EXPECT_EQ(api::SaveConfigImpl(), 1);  // the control service's post result
  std::vector<std::string> expected;
  for (uint8_t n : {0, 1, 4, 3, 2}) expected.push_back(core::GetServiceName(n) + " 1280 0 0");
  EXPECT_EQ(fake.Commands(), expected);

  fake.ClearRequests();
  api::ReloadServicesImpl();
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{core::GetServiceName(2) + " 1299 0 0"});

  // SpamIndexNow without an address goes to the SMTP pipe only.
  fake.ClearRequests();
  EXPECT_EQ(api::SpamIndexNowImpl(nullptr), 0);
  fake.Drain();
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{core::GetServiceName(0) + " 1440 0 0"});
}

TEST_F(Frame, StoppedServicesAreNotSentAnything) {
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  EXPECT_EQ(api::UpdateConfigurationImpl(), 0);
  fake.Drain();
  EXPECT_TRUE(fake.Commands().empty());
}

TEST_F(Frame, InitLoadsOnlyWhenSettingsChanged) {
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  uint16_t port = 2525;
  ASSERT_EQ(api::SetConfigSettingImpl(27, &port, 2), 0);
  // Nothing saved: Init returns at once and keeps the change.
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  uint32_t v = 0;
  api::GetConfigSettingImpl(27, &v, 4);
  EXPECT_EQ(v, 2525u);
  // Another writer of settings.cfg (even within the same second) makes the
  // next Init load again.
  std::string bytes = dir.read("config/settings.cfg");
  dir.write("config/settings.cfg", bytes);
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  v = 0;
  api::GetConfigSettingImpl(27, &v, 4);
  EXPECT_EQ(v, 25u);
}

TEST_F(Frame, FailedLoadLeavesTheLibraryUninitialised) {
  dir.write("config/.keep", "");
  EXPECT_EQ(api::InitImpl(dir.winPath().c_str()), -4);
  EXPECT_FALSE(api::State().initialised);
  uint32_t v;
  EXPECT_EQ(api::GetConfigSettingImpl(27, &v, 4), -5);
  api::DoneImpl();
  EXPECT_FALSE(dir.exists("config/settings.cfg"));

  // Without a folder: the registry value names the installation.
  testsupport::TempDir reg;
  setenv("MA_REGISTRY_FILE", reg.file("registry").c_str(), 1);
  EXPECT_EQ(api::InitImpl(nullptr), -4);  // no value: nothing to load
  EXPECT_FALSE(api::State().initialised);
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                "InstallDir", dir.path());
  EXPECT_EQ(api::InitImpl(nullptr), 0);
  EXPECT_TRUE(api::State().initialised);
  unsetenv("MA_REGISTRY_FILE");
}

TEST_F(Frame, SpamIndexNowForOneAccount) {
  std::string smtp = RunAll()[0];
  platform::Record user(2848);
  int32_t index = InstallationWithJoe(user);
  ASSERT_GE(index, 0);
  std::vector<std::pair<std::string, bool>> indexed;
  api::State().hooks.indexFolderMessages = [&](const std::string& f, bool spam) {
    indexed.emplace_back(f, spam);
  };
  fake.ClearRequests();
  // Not enabled for indexing (byte 764 is 0): refused, nobody told.
  EXPECT_EQ(api::SpamIndexNowImpl("joe@example.test"), -1);
  EXPECT_EQ(api::SpamIndexNowImpl("nobody@example.test"), -1);
  fake.Drain();
  EXPECT_TRUE(fake.Commands().empty());
  EXPECT_TRUE(indexed.empty());

  ASSERT_EQ(api::LoadUserImpl("example.test", index, user.data(), 2848), 2848);
  user.SetU8(764, 1);
  ASSERT_EQ(api::SaveUserImpl("example.test", index, user.data(), 2848), 0);
  EXPECT_EQ(api::SpamIndexNowImpl("joe@example.test"), 0);
  fake.Drain();
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{smtp + " 1440 0 0"});
  ASSERT_EQ(indexed.size(), 2u);
  EXPECT_FALSE(indexed[0].second);
  EXPECT_TRUE(indexed[1].second);
  EXPECT_EQ(indexed[1].first, indexed[0].first + "~spam\\");
}

// Through the wired anti-spam indexer: the account's inbox goes to the
// genuine queue and its spam folder to the spam queue, each message marked.
TEST_F(Frame, SpamIndexNowQueuesTheAccountsMessages) {
  RunAll();
  platform::Record user(2848);
  user.SetU8(764, 1);
  int32_t index = InstallationWithJoe(user);
  ASSERT_GE(index, 0);
  ASSERT_EQ(api::LoadUserImpl("example.test", index, user.data(), 2848), 2848);
  const std::string inbox = store::GetMailboxFolder(user.Text(1028, 127));
  ASSERT_TRUE(platform::CreateFolders(inbox + "~spam"));
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  ASSERT_TRUE(platform::WriteFileAtomic(inbox + "a.tmp", message));
  ASSERT_TRUE(platform::WriteFileAtomic(inbox + "~spam\\b.tmp", message));
  EXPECT_EQ(api::SpamIndexNowImpl("joe@example.test"), 0);
  EXPECT_EQ(core::GetHeaderValue(inbox + "a.tmp", "X-AntiSpam-Status:"), "0");
  EXPECT_EQ(core::GetHeaderValue(inbox + "~spam\\b.tmp", "X-AntiSpam-Status:"), "1");
  std::vector<platform::DirEntry> genuine, spam;
  const std::string queue = store::ConfigFolder() + "..\\spam\\index\\";
  ASSERT_TRUE(platform::ListFolder(queue + "genuine", "*.tmp", genuine));
  ASSERT_TRUE(platform::ListFolder(queue + "spam", "*.tmp", spam));
  EXPECT_EQ(genuine.size(), 1u);
  EXPECT_EQ(spam.size(), 1u);
  EXPECT_TRUE(store::GetAuthHooks().purgeSpamFolder);
}

}  // namespace

namespace {

// An Init over a folder without a configuration (as every new automation
// object tries the program's folder first) leaves the loaded installation
// in place: a later save still goes there.
TEST_F(Frame, InitOfAnEmptyFolderKeepsTheLoadedInstallation) {
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  const std::string config = store::ConfigFolder();
  uint16_t port = 2727;
  ASSERT_EQ(api::SetConfigSettingImpl(27, &port, 2), 0);
  ASSERT_GE(api::SaveConfigImpl(), 0);  // the stamp no longer matches
  testsupport::TempDir empty;
  EXPECT_EQ(api::InitImpl(empty.winPath().c_str()), -4);
  EXPECT_EQ(store::ConfigFolder(), config);
  EXPECT_TRUE(api::State().initialised);
  ASSERT_GE(api::SaveConfigImpl(), 0);
  EXPECT_FALSE(empty.exists("config"));
}

}  // namespace

namespace {

// Settings 375-381 come from the POP3 service's migration statistics
// (request 4100), asked only while migration is on (setting 365).
TEST_F(Frame, MigrationStatusSettingsFromThePop3Service) {
  RunAll();
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  std::string reply(40, '\0');
  for (int i = 0; i < 5; ++i) reply[i * 4] = static_cast<char>(21 + i);
  const double started = 46000.25, last = 46001.75;
  std::memcpy(&reply[24], &started, 8);
  std::memcpy(&reply[32], &last, 8);
  fake.SetReply(core::GetServiceName(1), 4100, reply);
  uint32_t v = 99;
  api::GetConfigSettingImpl(375, &v, 4);
  EXPECT_EQ(v, 0u);  // migration off: the service is not asked
  store::SetConfigInt(365, 1);
  const uint32_t expected[] = {21, 22, 23, 24, 25, 46000, 46001};
  for (int id = 375; id <= 381; ++id) {
    v = 0;
    api::GetConfigSettingImpl(id, &v, 4);
    EXPECT_EQ(v, expected[id - 375]) << id;
  }
}

// The conversion goes through delivery's seam with the path cut to 255
// characters and the flags as given (the flat export walks no subfolders,
// the account object passes its Recursive on); an empty seam converts
// nothing.
TEST(MailboxConvert, PassesPathAndFlagsToTheSeam) {
  core::ResetLibraryState();
  EXPECT_FALSE(api::MailboxConvertMessagesImpl("one.test\\bob", 1, true));
  std::vector<std::string> calls;
  api::State().hooks.convertMailbox = [&](const std::string& path, bool fromImap, bool recursive) {
    calls.push_back(path.substr(0, 12) + " " + std::to_string(path.size()) + " " +
                    std::to_string(fromImap) + std::to_string(recursive));
    return true;
  };
  EXPECT_TRUE(api::MailboxConvertMessagesImpl("one.test\\bob", 1, true));
  EXPECT_TRUE(api::MailboxConvertMessagesImpl(std::string(300, 'x').c_str(), 0));
  EXPECT_EQ(calls, (std::vector<std::string>{"one.test\\bob 12 11", "xxxxxxxxxxxx 255 00"}));
  core::ResetLibraryState();
}

// A save before any Init has no installation to write to: it answers -5
// and leaves the working folder alone (a settings.cfg there, say an
// installation's config folder the caller runs in, keeps its bytes).
TEST_F(Frame, SaveBeforeInitWritesNothing) {
  dir.write("settings.cfg", "kept");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  bool written = true;
  const int32_t flat = api::SaveConfigImpl();
  const int32_t object = api::SaveConfigImpl(&written);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(flat, -5);
  EXPECT_EQ(object, -5);
  EXPECT_FALSE(written);
  EXPECT_EQ(dir.read("settings.cfg"), "kept");
  EXPECT_FALSE(dir.exists("domains.cfg"));
}

}  // namespace
