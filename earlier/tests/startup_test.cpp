// Start-up of the earlier build: the host folder and the registry fall-back,
// Init over another installation, the reload of the initialised folder,
// path.cfg, and readers while the library reloads.
#include "earlier/startup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/state.h"
#include "core/scramble.h"
#include "earlier/config.h"
#include "earlier/domains.h"
#include "earlier/library.h"
#include "platform/registry.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

// Length in bytes of the settings record that WriteHost builds.
constexpr size_t kEarlierSize = 22204;
// The start-up code looks for InstallDir under this same key, so the two must agree or the
// registry cases find nothing.
constexpr char kRegistryKey[] = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

// An installation whose settings.cfg names the host `host` (setting 11).
struct Installation {
  testsupport::TempDir dir;
  // Without a host no settings.cfg is written, which gives the tests a folder that exists but
  // cannot be loaded.
  explicit Installation(const std::string& host = "") {
    if (!host.empty()) WriteHost(host);
  }
  void WriteHost(const std::string& host) const {
    // The record starts as zeros, and the host is stored with its length in front: "a.example"
    // becomes a byte 9 followed by nine characters. The length has one byte, so a host may have at
    // most 255 characters.
    std::string record(kEarlierSize, '\0');
    record[0] = static_cast<char>(host.size());
    record.replace(1, host.size(), host);
    // The whole record is scrambled before it is written, because the library expects settings.cfg
    // in that form.
    core::ScrambleBuffer(record.data(), static_cast<int>(record.size()), 0);
    dir.write("config/settings.cfg", record);
  }
  std::string folder() const { return dir.winPath(); }
};

// Gives either the setting's text or "error " with the negative code, so one string comparison
// covers both outcomes. The text is built from the returned length and does not rely on a
// terminating zero.
std::string Setting(int id) {
  char buf[512];
  int32_t n = earlier::GetConfigSetting(id, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(n);
  return std::string(buf, static_cast<size_t>(n));
}

class EarlierStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable points the registry at a file in this test's own folder. It is set before the
    // reset and removed only after the one in TearDown, so both resets run with the test's
    // registry in place.
    setenv("MA_REGISTRY_FILE", registry.file("registry").c_str(), 1);
    earlier::ResetEarlierState();
  }
  void TearDown() override {
    earlier::ResetEarlierState();
    unsetenv("MA_REGISTRY_FILE");
  }
  // The assertion sits in a void helper, so a failure leaves only this helper and the calling test
  // continues.
  void RegistryNames(const Installation& inst) {
    ASSERT_TRUE(platform::RegistryWriteString(kRegistryKey, "InstallDir", inst.folder()));
  }
  testsupport::TempDir registry;
};

TEST_F(EarlierStartup, TheHostFolderFirstThenTheRegistry) {
  Installation host("host.example"), registered("registered.example"), bare;
  struct Case {
    const char* name;
    const Installation* hostFolder;
    const Installation* registryFolder;  // null: the registry names none
    std::string hostName;                // setting 11 after the start
  };
  // The bare folder has no settings, so the second case moves on to the registry. In the third
  // nothing is left to load, and the setting answers -5, the code of a library that is not
  // initialised.
  const Case cases[] = {
      {"host folder with settings", &host, &registered, "host.example"},
      {"host folder without", &bare, &registered, "registered.example"},
      {"neither", &bare, nullptr, "error -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    earlier::ResetEarlierState();
    // The key is deleted for each case, otherwise the folder registered by the second would also
    // answer the third.
    platform::RegistryDeleteKey(kRegistryKey);
    if (c.registryFolder) RegistryNames(*c.registryFolder);
    earlier::StartLibrary(c.hostFolder->folder());
    EXPECT_EQ(Setting(11), c.hostName);
    EXPECT_EQ(api::State().initialised.load(), c.hostName != "error -5");
  }
}

TEST_F(EarlierStartup, AFailedInitKeepsTheLoadedInstallation) {
  Installation a("a.example"), empty;
  ASSERT_EQ(earlier::Init(a.folder().c_str()), 0);
  // The result -4 means that the folder has no settings to load. The checks after it show that
  // this failure leaves the host, the folder and the initialised flag of the first Init alone.
  EXPECT_EQ(earlier::Init(empty.folder().c_str()), -4);
  EXPECT_TRUE(api::State().initialised);
  EXPECT_EQ(Setting(11), "a.example");
  EXPECT_EQ(Setting(266), a.folder());
  // A library that was never initialised stays so.
  earlier::ResetEarlierState();
  EXPECT_EQ(earlier::Init(empty.folder().c_str()), -4);
  EXPECT_EQ(Setting(11), "error -5");
  EXPECT_EQ(earlier::GetDomainCount(), -5);
}

TEST_F(EarlierStartup, EveryInitRereadsAndAReloadKeepsToItsFolder) {
  Installation a("a.example"), b("b.example");
  // The registry names b on purpose: a reload that went through the registry again, and not back
  // to the folder of the last Init, would answer b.example.
  RegistryNames(b);
  ASSERT_EQ(earlier::Init(a.folder().c_str()), 0);
  EXPECT_FALSE(earlier::ReloadIfSettingsChanged());
  a.WriteHost("a2.example");
  ASSERT_EQ(earlier::Init(a.folder().c_str()), 0);
  EXPECT_EQ(Setting(11), "a2.example");

  a.WriteHost("a3.example");
  // The rewritten file is as long as before, since the record has a fixed length, so its size
  // alone cannot reveal the change.
  EXPECT_TRUE(earlier::ReloadIfSettingsChanged());
  EXPECT_EQ(Setting(266), a.folder()) << "not the registry's installation";
  EXPECT_EQ(Setting(11), "a3.example");
  EXPECT_FALSE(earlier::ReloadIfSettingsChanged());

  // A reload that fails keeps what was loaded.
  std::filesystem::remove(a.dir.file("config/settings.cfg"));
  // True means that a change was noticed, not that the new settings were loaded: here the file is
  // gone and the old values stay.
  EXPECT_TRUE(earlier::ReloadIfSettingsChanged());
  EXPECT_TRUE(api::State().initialised);
  EXPECT_EQ(Setting(11), "a3.example");
  EXPECT_EQ(Setting(266), a.folder());
}

TEST_F(EarlierStartup, PathOverridesComeFromPathCfgOnly) {
  Installation inst("file.example");
  // Line 10 only (lines are counted from 0, empty ones too); path.dat is
  // not read.
  inst.dir.write("path.cfg", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n  cfg.example  \r\n");
  inst.dir.write("path.dat", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\ndat.example\r\n");
  ASSERT_EQ(earlier::Init(inst.folder().c_str()), 0);
  EXPECT_EQ(Setting(11), "cfg.example");
  EXPECT_EQ(Setting(170), inst.folder() + "config\\");
  EXPECT_TRUE(inst.dir.exists("path.cfg")) << "read where it is";

  // The forward folder from line 7; with line 8 empty the retry folder
  // stays under the mail folder.
  inst.dir.write("path.cfg", "\n\n\n\n\n\n\n\\srv\\fwd\n\n");
  ASSERT_EQ(earlier::Init(inst.folder().c_str()), 0);
  // The mail folder is fetched before the lock below is taken. After that the fields are read
  // directly, which is why this code has to hold the lock itself.
  const std::string mail = store::ConfigText(23);
  ASSERT_FALSE(mail.empty());
  std::shared_lock l(store::Config().mu);
  EXPECT_EQ(store::Config().forwardFolder, "\\srv\\fwd\\");
  EXPECT_EQ(store::Config().retryFolder, mail + "forward\\retry\\");
}

TEST_F(EarlierStartup, ReadersNeverSeeAnUninitialisedLibraryDuringReloads) {
  Installation a("a.example"), b("b.example");
  ASSERT_EQ(earlier::Init(a.folder().c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string host = Setting(11);
        // A reader may meet either installation, so both hosts are accepted. Anything else counts
        // as bad, including the "error -5" of a moment without a loaded library.
        if (host != "a.example" && host != "b.example") ++bad;
      }
    });
  for (int i = 0; i < 40; ++i) {
    // Starts with b, because a is already loaded, so each round really switches the installation.
    // The failing Init after it must not clear the library for the readers even briefly.
    EXPECT_EQ(earlier::Init((i % 2 ? a : b).folder().c_str()), 0);
    EXPECT_EQ(earlier::Init("/nonexistent/folder"), -4);
  }
  // The readers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// Every setting the earlier build answers from its record lies inside its
// 22,204 bytes.
TEST(EarlierSettingTable, EveryAnsweredFieldFitsTheEarlierRecord) {
  for (int n = 0; n <= 500; ++n) {
    const platform::FieldDef* f = earlier::EarlierSettingField(n);
    // A null pointer means that the number is not answered from the record, so there is no field
    // to check.
    if (f) {
      EXPECT_TRUE(earlier::FieldFits(*f, 22204)) << n;
    }
  }
}

}  // namespace

namespace {

// Readers of the domain list on four threads while Init loads the same
// installation again and again: every count and every list read is the
// five domains saved, never none and never a part of them.
TEST_F(EarlierStartup, DomainReadersSeeTheWholeListDuringReloads) {
  Installation inst("a.example");
  ASSERT_EQ(earlier::Init(inst.folder().c_str()), 0);
  std::string expected;
  std::vector<char> record(913, 0);
  for (const char* name : {"one.test", "two.test", "three.test", "four.test", "five.test"}) {
    ASSERT_EQ(earlier::AddDomain(name, record.data(), 913), 0) << name;
    // The expected list is each name with a zero byte after it and one more zero at the end: 9 + 9
    // + 11 + 10 + 10 + 1 = 50 bytes.
    expected += std::string(name) + '\0';
  }
  expected += '\0';
  // Loads the folder again before the readers start, which shows that the added domains were saved
  // and come back from disk.
  ASSERT_EQ(earlier::Init(inst.folder().c_str()), 0);
  ASSERT_EQ(earlier::GetDomainCount(), 5);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, wrongCounts{0}, wrongLists{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (earlier::GetDomainCount() != 5) ++wrongCounts;
        char buf[256] = {0};
        // A negative result is tested first. The comparison then covers all 50 bytes, so the
        // second zero at the end also proves that no further name follows.
        if (earlier::GetDomainList(buf, sizeof buf) < 0 || std::string(buf, expected.size()) != expected)
          ++wrongLists;
        ++reads;
      }
    });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(earlier::Init(inst.folder().c_str()), 0);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrongCounts.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(wrongLists.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace

TEST_F(EarlierStartup, SaveBeforeInitWritesNothing) {
  testsupport::TempDir work;
  // The test works inside a folder with a settings.cfg of its own. A save made with an empty
  // installation path would become a relative one and overwrite this file.
  work.write("settings.cfg", "kept");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  // The result is only stored here and checked once the old working directory is back, because the
  // later tests run in the same process.
  const int32_t saved = earlier::SaveConfig();
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(saved, -5);
  EXPECT_EQ(work.read("settings.cfg"), "kept");
  EXPECT_FALSE(work.exists("domains.cfg"));
}
