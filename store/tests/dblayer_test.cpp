// The binder against real shared libraries: our SQLite layer (libmadb.so)
// copied into a temporary installation folder, and a layer lacking names.
#include "store/dblayer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Points the installation and log folders into a temporary directory, so that a test decides which
// libmadb.so can be found and can read the log it caused.
class DbLayerBinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected log name e20231114.log and time 22:13:20 are UTC, so the local zone must not
    // shift them.
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    store::UpdateFolderSettings([&](auto& s) { s.installFolder = dir.winPath() + "inst\\"; });
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.hostProgramName = "host";
    });
    platform::SetFixedUnixTime(1'700'000'000);  // 2023-11-14 22:13:20
  }
  void TearDown() override {
    core::ResetLibraryState();  // releases the library
    platform::ResetClock();
  }
  void Install(const char* built, const std::string& rel) {
    fs::create_directories(fs::path(dir.file(rel)).parent_path());
    fs::copy_file(built, dir.file(rel), fs::copy_options::overwrite_existing);
  }
  testsupport::TempDir dir;
};

// Reads the table names through SQLite itself, not through the bound layer, so the answer does not
// depend on the code under test. Opening read-only never creates the file: a database that was not
// written gives an empty list.
std::vector<std::string> Tables(const std::string& file) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &st, nullptr);
    // A failed prepare leaves st null; the loop is then skipped, and sqlite3_finalize accepts
    // null.
    while (st && sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  // SQLite usually returns a handle even when the open fails, so the close belongs outside the
  // success branch.
  sqlite3_close(h);
  return out;
}

TEST_F(DbLayerBinderTest, LoadsFromTheLibFolderAndReachesARealDatabase) {
  Install(MA_DB_LIB_PATH, "inst/lib/libmadb.so");
  EXPECT_FALSE(store::IsDatabaseLibraryBound());
  ASSERT_TRUE(store::LoadDatabaseLibrary());
  EXPECT_TRUE(store::LoadDatabaseLibrary());  // already bound
  EXPECT_FALSE(dir.exists("logs"));           // nothing to report

  // Every name is bound.
  const store::DbFunctions& f = store::DbEntries();
  int bound = 0;
#define COUNT_BOUND(R, NAME, PARAMS) bound += f.NAME != nullptr;
  MA_DB_FUNCTIONS(COUNT_BOUND)
#undef COUNT_BOUND
  EXPECT_EQ(bound, 55);

  // Storage mode 2 end to end: connect, create the tables, in a real file.
  store::GetDbLayerSettings().storageMode = 2;
  EXPECT_TRUE(store::DatabaseStorageActive());
  const db::ShortText conn(dir.winPath() + "accounts.db");
  // The second argument of CallDb is the answer for a call that cannot be made; with 0 there, a 1
  // must come from the layer.
  EXPECT_EQ(store::CallDb(f.DBCheckConnection, 0, conn.data()), 1);
  {
    // Connection and configuration are changed under one hold of the lock, which ends with this
    // block, before the tables are created.
    store::DatabaseLockGuard lock;
    EXPECT_EQ(store::CallDb(f.DBSetConnection, 0, conn.data()), 1);
    EXPECT_EQ(store::CallDb(f.DBReloadConfig, 0), 1);
  }
  EXPECT_EQ(store::CallDb(f.DBCreateTables, 0), 1);
  EXPECT_EQ(Tables(dir.file("accounts.db")), (std::vector<std::string>{"Domains", "UserAliases", "Users"}));
  db::ShortText got;
  EXPECT_EQ(store::CallDb(f.DBGetConnection, 0, got.data()), 1);
  EXPECT_EQ(got.str(), conn.str());
  // A function the layer does not build yet answers "no result".
  db::ShortText empty("");
  EXPECT_EQ(store::CallDb(f.DBAddSenderChallenge, 0, conn.data(), empty.data(), empty.data(),
                          empty.data(), empty.data()),
            0);

  store::UnloadDatabaseLibrary();
  EXPECT_FALSE(store::IsDatabaseLibraryBound());
  EXPECT_FALSE(store::DatabaseStorageActive());
  // The same call gave 1 while the library was bound; with the entry gone, the fallback 0 comes
  // back.
  EXPECT_EQ(store::CallDb(store::DbEntries().DBCheckConnection, 0, conn.data()), 0);
  store::UnloadDatabaseLibrary();  // nothing bound: nothing happens
}

TEST_F(DbLayerBinderTest, MissingLibraryIsLoggedOnceAndRetried) {
  EXPECT_FALSE(store::LoadDatabaseLibrary());
  EXPECT_FALSE(store::IsDatabaseLibraryBound());
  const std::string log = dir.read("logs/e20231114.log");
  // Comparing the whole file proves that one failed load writes exactly one line.
  EXPECT_EQ(log, "SYSTEM          [0000] 22:13:20 host function LoadLibrary('" + dir.winPath() +
                     "inst\\libmadb.so') error 2 : No such file or directory\r\n");
  // The next call tries again and finds it.
  Install(MA_DB_LIB_PATH, "inst/libmadb.so");
  EXPECT_TRUE(store::LoadDatabaseLibrary());
}

TEST_F(DbLayerBinderTest, MissingNamesAndFaultsAreFailedCalls) {
  Install(MA_PARTIAL_DB_LIB_PATH, "inst/libmadb.so");
  ASSERT_TRUE(store::LoadDatabaseLibrary());  // bound all the same
  const store::DbFunctions& f = store::DbEntries();
  // Names are bound one by one: a missing one leaves its own pointer null and does not fail the
  // load.
  EXPECT_NE(f.DBCheckConnection, nullptr);
  EXPECT_EQ(f.DBDoLog, nullptr);
  const db::ShortText t("x");
  EXPECT_EQ(store::CallDb(f.DBCheckConnection, 0, t.data()), 1);
  // An index lookup passes -1 as its fallback, because 0 could be a real position.
  EXPECT_EQ(store::CallDb(f.DBGetUsersIndex, -1, t.data(), t.data()), -1);  // empty entry
  // The exception stops inside CallDb, and the caller sees the fallback 0.
  EXPECT_EQ(store::CallDb(f.DBCreateTables, 0), 0);                          // threw
  store::UnloadDatabaseLibrary();  // no DBDoneConnection exported: still released
  EXPECT_FALSE(store::IsDatabaseLibraryBound());
}

TEST(DatabaseSyntaxTest, TypeDecidesTheFlags) {
  struct Case {
    int type;
    bool magicQuotes, odbcCursors;
  } cases[] = {{0, true, false}, {3, true, true}, {1, false, true}, {2, false, true}};
  for (const auto& c : cases) {
    // Each type starts from the same pair. Type 1, for instance, must turn {true, false} into
    // {false, true}, so both flags have to be written; type 0 ends where it started.
    store::DatabaseSyntax flags{true, false};  // as read from the file
    EXPECT_TRUE(store::ApplyDatabaseSyntax(c.type, flags));
    EXPECT_EQ(flags.MagicQuotes, c.magicQuotes) << c.type;
    EXPECT_EQ(flags.ODBCCursors, c.odbcCursors) << c.type;
  }
  store::DatabaseSyntax flags{true, false};
  EXPECT_TRUE(store::ResetDatabaseSyntax(flags));
  EXPECT_FALSE(flags.MagicQuotes);
  EXPECT_TRUE(flags.ODBCCursors);
}

}  // namespace
