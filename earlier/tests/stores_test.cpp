// The earlier build's strings.dat names, calendar.dat and database binding,
// each beside the current build's behaviour on the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/serverstrings.h"
#include "core/servertexts.h"
#include "core/state.h"
#include "earlier/calendar.h"
#include "earlier/database.h"
#include "earlier/library.h"
#include "earlier/serverstrings.h"
#include "platform/datetime.h"
#include "store/calendar.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/folders.h"
#include "store/logwriter.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using core::ServerTextId;

// Build choice, folders and clock are process-wide, so TearDown resets them for the next test. The
// clock reset is there for derived fixtures that fix the time; this fixture's own SetUp leaves the
// clock alone.
class EarlierStores : public ::testing::Test {
 protected:
  void SetUp() override { Use(core::kApiProfile); }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  // The build is picked by the address of the profile, not by its content: a copy of
  // kEarlierProfile would take the other branch. The folders are set after the reset in either
  // branch, so a test that switches builds halfway still works in its own temp folder.
  void Use(const core::Profile& p) {
    if (&p == &core::kEarlierProfile) earlier::ResetEarlierState();
    else core::ResetLibraryState(p);
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  }
  testsupport::TempDir dir;
};

// ---- strings.dat ----

TEST_F(EarlierStores, StringsDatNamesOfEachBuild) {
  // One strings.dat line and the text it should replace. Two rows may share an id, one with each
  // build's spelling of the name.
  struct Case {
    const char* line;
    ServerTextId id;
    bool current, earlier;  // whether the build takes the line
  };
  // Three groups of rows: five texts whose name differs between the builds (a pair of rows each),
  // four names that the current build alone takes, and stDeliveryTo, which both take.
  const std::vector<Case> cases = {
      {"stOriginalMessageAt='X'", ServerTextId::stOriginalMessageAt, true, false},
      {"stOriginalMessage='X'", ServerTextId::stOriginalMessageAt, false, true},
      {"stWhileTalkingTo='X'", ServerTextId::stWhileTalkingTo, true, false},
      {"stWhileTalking='X'", ServerTextId::stWhileTalkingTo, false, true},
      {"stWhileMXTo='X'", ServerTextId::stWhileMXTo, true, false},
      {"stWhileMX='X'", ServerTextId::stWhileMXTo, false, true},
      {"stCouldNotConnectHost='X'", ServerTextId::stCouldNotConnectHost, true, false},
      {"stCouldNotConnect='X'", ServerTextId::stCouldNotConnectHost, false, true},
      {"stCouldNotConnectToDNSServer='X'", ServerTextId::stCouldNotConnectToDNSServer, true, false},
      {"stCouldNotConnectToDNS='X'", ServerTextId::stCouldNotConnectToDNSServer, false, true},
      {"stMaxSizeString='X'", ServerTextId::stMaxSizeString, true, false},
      {"stWarningDomainSpace='X'", ServerTextId::stWarningDomainSpace, true, false},
      {"stWarningDomainSpaceText='X'", ServerTextId::stWarningDomainSpaceText, true, false},
      {"stCouldNotSSLVerify='X'", ServerTextId::stCouldNotSSLVerify, true, false},
      {"stDeliveryTo='X'", ServerTextId::stDeliveryTo, true, true},
  };
  for (const Case& c : cases) {
    // The file holds just this one line, and Use resets the texts before each load, so a match
    // can't be left over from the row or build before.
    dir.write("config/strings.dat", std::string(c.line) + "\r\n");
    for (int build = 0; build < 2; ++build) {
      Use(build == 0 ? core::kApiProfile : core::kEarlierProfile);
      if (build == 0) core::LoadServerStrings(dir.winPath() + "config\\");
      else earlier::LoadServerStrings(dir.winPath() + "config\\");
      // The quotes are not part of the value: 'X' in the file is read back as X. A line the build
      // does not take leaves the text at something other than X.
      const bool taken = core::ServerText(c.id) == "X";
      EXPECT_EQ(taken, build == 0 ? c.current : c.earlier) << c.line << " build " << build;
    }
  }
}

// Walks the ids by number and compares the two builds' sets of names. The check is on the
// difference, not on totals, so a new text that both builds know does not break it.
TEST_F(EarlierStores, TheEarlierBuildKnowsFourNamesFewer) {
  int current = 0, earlierCount = 0;
  std::set<std::string> earlierNames;
  for (int i = 0; i < core::kServerTextCount; ++i) {
    auto id = static_cast<ServerTextId>(i);
    if (!core::ServerTextReplaceable(id)) continue;
    ++current;
    // An empty name means the earlier build can't replace this text, so the id counts for the
    // current build alone.
    std::string name = earlier::EarlierServerTextName(id);
    if (name.empty()) continue;
    ++earlierCount;
    EXPECT_TRUE(earlierNames.insert(name).second) << name;  // no name twice
  }
  // The four missing names are those the table above marks as taken by the current build only,
  // such as stMaxSizeString.
  EXPECT_EQ(earlierCount, current - 4);
}

// ---- calendar.dat ----

TEST_F(EarlierStores, CalendarFileOfEachBuild) {
  // Both saves below write the same settings, so the differences between the two files come from
  // the writers alone. The attachments and other fields keep the values the reset gave them.
  store::CalendarSettings s = store::GetCalendarSettings();
  s.ConnectionString = "Provider=x;Data Source=y";
  s.Cache = 128;
  store::SetCalendarSettings(s);
  store::SaveCalendarSettings("");
  earlier::SaveCalendarSettings(dir.winPath() + "earlier.dat");
  const std::string current = dir.read("calendar/calendar.dat");
  const std::string earlierFile = dir.read("earlier.dat");
  // Splits at CRLF and drops the line ends. The last line must end in CRLF as well, since the
  // search for the next line starts two characters after the one found.
  auto lines = [](const std::string& t) {
    std::vector<std::string> out;
    for (size_t p = 0; p < t.size();) {
      size_t e = t.find("\r\n", p);
      out.push_back(t.substr(p, e - p));
      p = e + 2;
    }
    return out;
  };
  // For the current file the number of lines is enough here; the earlier file, one line shorter,
  // is compared line by line, order included.
  EXPECT_EQ(lines(current).size(), 11u);
  EXPECT_EQ(lines(earlierFile),
            (std::vector<std::string>{"MagicQuotes=0", "ODBCCursors=0", "AutoCreate=1",
                                      "ConnectionString=Provider=x;Data Source=y",
                                      "CalendarSender=", "CalendarFrom=", "CalendarAnonymous=1",
                                      "Cache=128", "CalendarSourceDSN=", "CalendarDestDSN="}));
}

// Loads the same line in both builds and compares what arrives in the shared calendar settings.
TEST_F(EarlierStores, CalendarLinesReadByEachBuild) {
  struct Case {
    const char* line;
    int32_t currentCache, earlierCache;
    std::string currentSender, earlierSender;
  };
  // 64 and an empty sender are the values after a reset, so they show that a line changed nothing.
  // A cache of 2000 comes back as 1024, while 300 stays. Blanks inside a value tell the builds
  // apart: the current one keeps the three in "Cal   Admin", the earlier one cuts them to one.
  const std::vector<Case> cases = {
      {"Cache=300", 300, 300, "", ""},
      {"  Cache  =  2000  ", 1024, 1024, "", ""},
      {"cache = 200", 200, 200, "", ""},
      {"CalendarSender =  Cal   Admin  ", 64, 64, "Cal   Admin", "Cal Admin"},
      {"CalendarSender=", 64, 64, "", ""},  // an empty value is skipped
      {"Cache", 64, 64, "", ""},
  };
  for (const Case& c : cases) {
    dir.write("calendar/calendar.dat", std::string(c.line) + "\r\n");
    // The reset in Use has to come before each load, or the earlier build would start from what
    // the current build has just read.
    Use(core::kApiProfile);
    store::LoadCalendarSettings("");
    EXPECT_EQ(store::GetCalendarSettings().Cache, c.currentCache) << c.line;
    EXPECT_EQ(store::GetCalendarSettings().CalendarSender, c.currentSender) << c.line;
    Use(core::kEarlierProfile);
    earlier::LoadCalendarSettings("");
    EXPECT_EQ(store::GetCalendarSettings().Cache, c.earlierCache) << c.line;
    EXPECT_EQ(store::GetCalendarSettings().CalendarSender, c.earlierSender) << c.line;
  }
  // The earlier load derives no attachments folder and ignores the
  // attachments key.
  dir.write("calendar/calendar.dat", "CalendarAttachments=files\\\r\n");
  // The file asks for "files\", yet the setting keeps its default "attachments\" and the derived
  // folder stays empty.
  Use(core::kEarlierProfile);
  earlier::LoadCalendarSettings("");
  EXPECT_EQ(store::GetCalendarSettings().CalendarAttachments, "attachments\\");
  EXPECT_EQ(store::GetCalendarSettings().attachmentsFolder, "");
  // A file that cannot be opened changes nothing.
  earlier::LoadCalendarSettings(dir.winPath() + "none.dat");
  // There is no Use before this last load, so the 64 is what the previous load left.
  EXPECT_EQ(store::GetCalendarSettings().Cache, 64);
}

// ---- database binding ----

class EarlierDatabaseBinding : public EarlierStores {
 protected:
  // Replaces the base SetUp without calling it, so no build or folder is chosen until a test calls
  // Prepare. The time zone and clock are fixed so that log times don't depend on the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetFixedUnixTime(1'700'000'000);
  }
  // Use comes first because it resets the library; settings made before it could be lost. The
  // install folder is where the layer is looked for, and the logs folder lies in the temp folder
  // so a test can see whether anything was logged.
  void Prepare(const core::Profile& p) {
    Use(p);
    store::UpdateFolderSettings([&](auto& s) { s.installFolder = dir.winPath() + "inst\\"; });
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.hostProgramName = "host";
    });
  }
  // Puts a copy of the database layer built for the tests at a path relative to the temp folder,
  // making the parent folders first. A file already there is overwritten.
  void Install(const std::string& rel) {
    fs::create_directories(fs::path(dir.file(rel)).parent_path());
    fs::copy_file(MA_DB_LIB_PATH, dir.file(rel), fs::copy_options::overwrite_existing);
  }
};

TEST_F(EarlierDatabaseBinding, BindsItsOwnNamesFromTheLibFolder) {
  Install("inst/lib/libmadb.so");
  const auto names = earlier::EarlierDatabaseNames();
  ASSERT_EQ(names.size(), 48u);
  // A linear search by text; it tells which entries the earlier build is expected to bind.
  auto listed = [&](std::string_view n) {
    for (auto x : names)
      if (x == n) return true;
    return false;
  };
  for (int build = 0; build < 2; ++build) {
    Prepare(build == 0 ? core::kApiProfile : core::kEarlierProfile);
    ASSERT_TRUE(build == 0 ? store::LoadDatabaseLibrary() : earlier::LoadDatabaseLibrary());
    const store::DbFunctions& f = store::DbEntries();
    // The current build binds every entry its layer has; the earlier one
    // only those of its 48 names (no DBAuthenticate..., DBGL..., DBUpdateDB).
#define CHECK_ENTRY(R, NAME, PARAMS)                                              \
  EXPECT_EQ(f.NAME != nullptr, build == 0 || listed(#NAME)) << #NAME << " " << build;
    // Expands to one check for each entry in the layer's function table. In build 0 every pointer
    // must be set; in build 1 a pointer must be set exactly when its name is listed, so a stray
    // binding fails as well as a missing one.
    MA_DB_FUNCTIONS(CHECK_ENTRY)
#undef CHECK_ENTRY
    store::UnloadDatabaseLibrary();
  }
  // The loop ended with an unload, so the library is loaded again for the checks by name.
  Prepare(core::kEarlierProfile);
  ASSERT_TRUE(earlier::LoadDatabaseLibrary());
  EXPECT_EQ(store::DbEntries().DBAuthenticateUser, nullptr);
  EXPECT_NE(store::DbEntries().DBGetLocalUser, nullptr);
  // A name the layer does not export is no address.
  EXPECT_EQ(store::DatabaseLibrarySymbol("DBChallengeConvertDB"), nullptr);
  EXPECT_NE(store::DatabaseLibrarySymbol("DBGetLocalUser"), nullptr);
}

// The earlier build goes first on purpose: once the current build has logged, the logs folder
// exists and could no longer show that the earlier one stayed silent.
TEST_F(EarlierDatabaseBinding, AMissingLayerIsLoggedOnlyByTheCurrentBuild) {
  Prepare(core::kEarlierProfile);
  EXPECT_FALSE(earlier::LoadDatabaseLibrary());
  EXPECT_FALSE(dir.exists("logs"));
  Prepare(core::kApiProfile);
  EXPECT_FALSE(store::LoadDatabaseLibrary());
  EXPECT_TRUE(dir.exists("logs"));
  // Found on the next call once it is there.
  Install("inst/libmadb.so");
  // This time the layer lies in the install folder itself, not in its lib subfolder, so the test
  // also covers that second place.
  Prepare(core::kEarlierProfile);
  EXPECT_TRUE(earlier::LoadDatabaseLibrary());
}

}  // namespace
