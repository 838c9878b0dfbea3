// The shared routines in the client library's build: one table runs each
// under the administration library's profile and under the client's, and
// the stored records of the longer build survive a save by the client.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "antispam/spamsettings.h"
#include "core/address.h"
#include "core/scramble.h"
#include "core/serverstrings.h"
#include "core/servertexts.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/affinity.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/config_table.h"
#include "store/domains.h"
#include "store/logwriter.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

// Stands in for the system's processor binding: it offers three processors, accepts any set and
// merely notes it, so the test process itself is never bound.
class RecordingAffinity : public platform::AffinityControl {
 public:
  bool Available() override { return true; }
  platform::ProcessorSet SystemProcessors() override { return {0, 1, 2}; }
  bool Bind(const platform::ProcessorSet& set) override {
    bound.push_back(set);
    return true;
  }
  // Sets in the order of the Bind calls; the affinity row checks both their number and their
  // order.
  std::vector<platform::ProcessorSet> bound;
};

// Turns {0} and {0, 1, 2} into "{0,}{0,1,2,}". No calls at all give an empty string, which is what
// the administration profile is expected to produce.
std::string Sets(const std::vector<platform::ProcessorSet>& sets) {
  std::string out;
  for (const auto& s : sets) {
    out += "{";
    for (int p : s) out += std::to_string(p) + ",";
    out += "}";
  }
  return out;
}

class ProfileTest : public ::testing::Test {
 protected:
  // Affinity control, clock and library state are shared by the process. TZ is not restored here,
  // so a row that changes it must do so itself.
  void TearDown() override {
    platform::ResetAffinityControl();
    platform::ResetClock();
    core::ResetLibraryState();
  }
  // A fresh state under `p` with an installation in a new folder.
  void Start(const core::Profile& p) {
    // The profile is set before the installation is opened, so that the store is set up under it.
    // Assigning dir then replaces the folder of the run before.
    core::ResetLibraryState(p);
    dir = std::make_unique<testsupport::TempDir>();
    testsupport::UseStoreInstallation(*dir);
  }
 public:
  // Public because the row functions reach it through a ProfileTest reference, and a derived test
  // class may not use a protected member that way.
  std::unique_ptr<testsupport::TempDir> dir;
};

TEST_F(ProfileTest, SharedRoutinesUnderBothProfiles) {
  struct Row {
    const char* name;
    // A row returns its findings as one string, so results of different kinds can share the same
    // comparison and sit side by side for the two profiles.
    std::function<std::string(ProfileTest&)> run;
    std::string api, client;
  } rows[] = {
      {"date of the 5th",
       [](ProfileTest&) {
         core::TSystemTime t;
         // Day of week 2 is Tuesday, counting from Sunday as 0. The zone is passed as text, so
         // this row does not depend on TZ.
         t.wYear = 2024, t.wMonth = 3, t.wDay = 5, t.wDayOfWeek = 2, t.wHour = 9, t.wMinute = 7, t.wSecond = 3;
         return core::FormatRFC822Date(t, false, "+0100");
       },
       "Tue, 05 Mar 2024 09:07:03 +0100", "Tue, 5 Mar 2024 09:07:03 +0100"},
      {"address domain in capitals",
       [](ProfileTest&) { return core::GetAddressDomain("Ann <ann@Example.ORG>"); }, "example.org",
       "Example.ORG"},
      {"service names",
       [](ProfileTest&) {
         // Number 6, and number 3 with the extra flag, give the same text under both profiles; the
         // other names change their prefix with the profile.
         return core::GetServiceName(0) + " " + core::GetServiceName(8) + " " + core::GetServiceName(10) +
                " " + core::GetServiceName(12) + " " + core::GetServiceName(4) + " " + core::GetServiceName(6) +
                " " + core::GetServiceName(3, true);
       },
       "HalvoricSMTP HalvoricPOP3 HalvoricControl HalvoricIM HalvoricCalendar QWebMail IM",
       "PeltoSMTP PeltoPOP3 PeltoControl PeltoIM PeltoCalendar QWebMail IM"},
      {"window captions",
       [](ProfileTest&) {
         return core::GetServiceWindowTitle(3) + "|" + core::GetServiceWindowTitle(12) + "|" +
                core::GetServiceWindowTitle(0);
       },
       "Instant Messaging|Instant Messaging|SMTP", "Instant Messaging Server|Instant Messaging Server|SMTP"},
      {"log types",
       [](ProfileTest&) {
         // An empty path means that the profile has no log of this type. Type 13 exists in both
         // and shows that the lookup itself works.
         const std::string m = store::GetLogFilePrefix(14, 1, false).path;
         const std::string e = store::GetLogFilePrefix(13, 1, false).path;
         return std::string(m.empty() ? "no 14" : "14") + (e.empty() ? " no 13" : " 13");
       },
       "14 13", "no 14 13"},
      {"defaults step",
       [](ProfileTest&) {
         store::ApplyConfigDefaults();
         std::string out;
         for (int n : {146, 439, 444, 309, 312}) out += std::to_string(store::ConfigInt(n)) + " ";
         return out;
       },
       "6 1800 240 0 1 ", "8 7200 0 1 0 "},
      {"anti-spam keys written and read",
       [](ProfileTest& t) {
         const std::string file = t.dir->winPath() + "spam.dat";
         // Both keys are in the file, but the client takes up just the second: its threshold stays
         // at 10 instead of 77.
         platform::WriteFileAtomic(file, "SpamHashThreshold=77\r\nSpamChallengeExpires=33\r\n");
         antispam::LoadOrSaveSpamSettings(file, 0);
         const antispam::SpamSettings s = antispam::GetSpamSettings();
         // Mode 0 above read the file and mode 1 writes it back. The client's save leaves out the
         // hash keys, so the text is read again to look for them.
         antispam::LoadOrSaveSpamSettings(file, 1);
         std::string text;
         platform::ReadWholeFile(file, text);
         return std::to_string(s.SpamHashThreshold) + " " + std::to_string(s.SpamChallengeExpires) +
                (text.find("SpamHash") != std::string::npos ? " hash keys" : " no hash keys");
       },
       "77 33 hash keys", "10 33 no hash keys"},
      {"server strings",
       [](ProfileTest& t) {
         t.dir->write("config/strings.dat", "stMaxSizeString='Quota'\r\nstMaxList='Too long'\r\n");
         // Clears texts left by earlier rows before loading. The client then keeps its built-in
         // text for stMaxSizeString although the file names one, and takes stMaxList from the
         // file.
         core::ResetServerTexts();
         core::LoadServerStrings(t.dir->winPath() + "config\\");
         const std::string out = core::ServerText(core::ServerTextId::stMaxSizeString) + "|" +
                                 core::ServerText(core::ServerTextId::stMaxList);
         core::ResetServerTexts();
         return out;
       },
       "Quota|Too long", "Mailbox has exceeded the limit|Too long"},
      {"log line",
       [](ProfileTest& t) {
         setenv("TZ", "Europe/Prague", 1);
         tzset();
         platform::SetFixedUnixTime(1709626023.0);  // Tue 5 Mar 2024 09:07:03 +0100
         store::UpdateLogSettings([&](auto& s) { s.logsFolder = t.dir->winPath() + "logs\\"; });
         // The session number comes out with 4 hex digits or with 8, by profile. The text is cut
         // at the line feed and trimmed, so "second" does not appear.
         store::WriteLog(0x1A2B, 11, "SMTP", "  first line \nsecond", 1);
         std::string text;
         // The file name carries the date of the fixed clock, so the clock must be set before the
         // line is written.
         platform::ReadWholeFile(t.dir->winPath() + "logs\\e20240305.log", text);
         platform::ResetClock();
         unsetenv("TZ");
         tzset();
         return text;
       },
       "SMTP            [1A2B] 09:07:03 first line\r\n",
       "SMTP            [00001A2B] Tue, 5 Mar 2024 09:07:03 +0100 first line\r\n"},
      {"processor affinity at the load",
       [](ProfileTest&) {
         auto control = std::make_shared<RecordingAffinity>();
         platform::SetAffinityControl(control);
         // The setting is saved to disk because LoadConfiguration reads it from there. At 1 the
         // client binds to {0}; at 0, further down, it binds to the whole set from
         // SystemProcessors.
         store::SetConfigInt(76, 1);
         store::WriteConfigurationFiles();
         store::LoadConfiguration(false, true);  // without the domain list: no binding
         store::LoadConfiguration(false, false);
         store::SetConfigInt(76, 0);
         store::WriteConfigurationFiles();
         store::LoadConfiguration(false, false);
         platform::ResetAffinityControl();
         // Still readable after the reset, since the local shared pointer keeps the recorder
         // alive.
         return Sets(control->bound);
       },
       "", "{0,}{0,1,2,}"},
  };
  // Start gives each run a new folder and state, so the client never sees files that the
  // administration run of the same row has written.
  for (const auto& row : rows) {
    Start(core::kApiProfile);
    EXPECT_EQ(row.run(*this), row.api) << row.name << " (api)";
    Start(core::kClientProfile);
    EXPECT_EQ(row.run(*this), row.client) << row.name << " (client)";
  }
}

// Setting 441 onwards and the domain fields past 1,041 belong to the
// longer build: the client reads its own length and keeps the rest as
// stored when it saves.
TEST_F(ProfileTest, ClientSavesKeepTheLongerBuildsFields) {
  Start(core::kApiProfile);
  testsupport::AddStoreDomain(*dir, "tail.test");
  // Settings 449 and 441 lie past the client's length and must survive its save; 27 lies inside it
  // and is the one the client will change.
  store::SetConfigInt(449, 77);
  store::SetConfigInt(441, 3);
  store::SetConfigInt(27, 2525);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  platform::Record domain(core::kDomainRecordSize);
  // A varied pattern makes a shifted, cleared or swapped byte visible. Byte 64 becomes 64 * 31 + 7
  // = 1991, which is 199 in eight bits, so the client's later 9 is a real change.
  for (size_t i = 0; i < domain.size(); i++) domain.SetU8(i, static_cast<uint8_t>(i * 31 + 7));
  ASSERT_TRUE(store::SaveDomainRecord(domain, 0, true, ""));
  const std::string settingsBefore = dir->read("config/settings.cfg");
  const std::string domainBefore = dir->read("config/tail.test/domain.cfg");
  // The client reads 28,057 of these bytes, which leaves a tail of 26. For the domain record it
  // reads 1,041 of 1,169, leaving 128.
  ASSERT_EQ(settingsBefore.size(), 28083u);
  ASSERT_EQ(domainBefore.size(), 1169u);

  core::ResetLibraryState(core::kClientProfile);
  // Opens the same folder again under the client profile. Start would not do here, as it creates a
  // new one.
  testsupport::UseStoreInstallation(*dir);
  ASSERT_TRUE(store::LoadConfiguration(true, false));
  EXPECT_EQ(store::ConfigInt(27), 2525);
  store::SetConfigInt(27, 26);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  // Sized to the client's own length, so the last 128 bytes never pass through its memory and must
  // be kept by the save itself.
  platform::Record clientDomain(1041);
  ASSERT_TRUE(store::LoadDomainRecord("tail.test", clientDomain));
  clientDomain.SetU8(64, 9);
  ASSERT_TRUE(store::SaveDomainRecord(clientDomain, store::LookupDomainIndex("tail.test"), false, ""));

  const std::string settingsAfter = dir->read("config/settings.cfg");
  const std::string domainAfter = dir->read("config/tail.test/domain.cfg");
  ASSERT_EQ(settingsAfter.size(), 28083u);
  ASSERT_EQ(domainAfter.size(), 1169u);
  // The tails are compared as stored, in scrambled form, so they must match byte for byte on disk.
  EXPECT_EQ(settingsAfter.substr(28057), settingsBefore.substr(28057));
  EXPECT_EQ(domainAfter.substr(1041), domainBefore.substr(1041));
  // Guards against an empty success: had the client written nothing, the tail checks would pass as
  // well.
  EXPECT_NE(settingsAfter.substr(0, 28057), settingsBefore.substr(0, 28057)) << "the client's change";
  std::string plain = domainAfter;
  // The stored record is scrambled; running the buffer through this call gives the plain bytes, of
  // which number 64 must be the 9 set by the client.
  core::ScrambleBuffer(plain.data(), static_cast<int>(plain.size()), 0);
  EXPECT_EQ(static_cast<uint8_t>(plain[64]), 9);

  // The administration library reads its fields back.
  core::ResetLibraryState(core::kApiProfile);
  testsupport::UseStoreInstallation(*dir);
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(store::ConfigInt(449), 77);
  EXPECT_EQ(store::ConfigInt(441), 3);
  // The client's 26, not the 2525 first stored: both builds find this setting in the same place.
  EXPECT_EQ(store::ConfigInt(27), 26);
}

// The same with the files written by libapi.so itself: its settings.cfg
// and a domain.cfg it created come back byte for byte past the client's
// lengths after the client saved both.
TEST_F(ProfileTest, FilesWrittenByTheAdministrationLibrarySurviveClientSaves) {
  testsupport::TempDir install;
  ASSERT_TRUE(store::CreateSampleInstallation(install.winPath()));
  {
    // The block ends the service and the library before the client part starts, so the files read
    // below are in their final state.
    testsupport::FakeService fake;
    testsupport::ApiLibrary api;
    // A fatal failure inside Open would merely leave Open; the macro makes it stop this test
    // before unbound functions are called.
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
    int32_t (*Init)(const char*) = nullptr;
    int32_t (*SaveConfig)() = nullptr;
    int32_t (*SetConfigSetting)(int32_t, const void*, int32_t) = nullptr;
    int32_t (*AddDomain)(const char*, const void*, int32_t) = nullptr;
    api.Bind(Init, "Init");
    api.Bind(SaveConfig, "SaveConfig");
    api.Bind(SetConfigSetting, "SetConfigSetting");
    api.Bind(AddDomain, "AddDomain");
    ASSERT_EQ(Init(install.winPath().c_str()), 0);
    const int32_t level = 2, lines = 77;
    // Values go in by address with their size in bytes, 4 for an int32_t. A negative result means
    // failure here, while Init must return exactly 0.
    ASSERT_GE(SetConfigSetting(445, &level, 4), 0);
    ASSERT_GE(SetConfigSetting(449, &lines, 4), 0);
    std::string domain(1169, '\0');
    // Fills just the 128 bytes past the client's length and leaves the rest zero. Byte 1041
    // becomes 1041 * 13 + 1 = 13534, which is 222 in eight bits.
    for (size_t i = 1041; i < domain.size(); i++) domain[i] = static_cast<char>(i * 13 + 1);
    ASSERT_GE(AddDomain("tail.test", domain.data(), static_cast<int32_t>(domain.size())), 0);
    ASSERT_GE(SaveConfig(), 0);
    api.Close();
  }
  const std::string settingsBefore = install.read("config/settings.cfg");
  const std::string domainBefore = install.read("config/tail.test/domain.cfg");
  ASSERT_EQ(settingsBefore.size(), 28083u);
  ASSERT_EQ(domainBefore.size(), 1169u);

  core::ResetLibraryState(core::kClientProfile);
  // This installation is not the fixture's dir, so its root and config folder are named directly.
  store::SetFolders(install.winPath(), install.winPath() + "config\\");
  ASSERT_TRUE(store::LoadConfiguration(true, false));
  store::SetConfigInt(27, 2626);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  platform::Record record(1041);
  ASSERT_TRUE(store::LoadDomainRecord("tail.test", record));
  record.SetU8(64, 1);
  ASSERT_TRUE(store::SaveDomainRecord(record, store::LookupDomainIndex("tail.test"), false, ""));

  const std::string settingsAfter = install.read("config/settings.cfg");
  const std::string domainAfter = install.read("config/tail.test/domain.cfg");
  ASSERT_EQ(settingsAfter.size(), 28083u);
  ASSERT_EQ(domainAfter.size(), 1169u);
  // Same split as in the test before, but the bytes now come from the built library, so its file
  // layout is checked too.
  EXPECT_EQ(settingsAfter.substr(28057), settingsBefore.substr(28057));
  EXPECT_EQ(domainAfter.substr(1041), domainBefore.substr(1041));
  EXPECT_NE(settingsAfter, settingsBefore);
  EXPECT_NE(domainAfter, domainBefore);
}

// In database mode an empty domain table is the client's whole list; the
// administration library falls back to domains.cfg.
TEST_F(ProfileTest, DatabaseModeDomainListWithAnEmptyTable) {
  for (const core::Profile* p : {&core::kApiProfile, &core::kClientProfile}) {
    Start(*p);
    testsupport::AddStoreDomain(*dir, "file.test");
    // Writes the files while file.test is still listed, so that the administration library has
    // something to fall back on once storage moves to the database.
    ASSERT_TRUE(store::WriteConfigurationFiles());
    ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(*dir));
    store::LoadDomainList();
    // The profile is told apart by its address, so the loop must go over pointers to the two
    // constants and not over copies.
    EXPECT_EQ(store::GetDomainListCount(), p == &core::kApiProfile ? 1 : 0) << p->name;
  }
}

}  // namespace
