/*
 * Points the store at a temporary folder and, for the database storages, copies in the built
 * layer, loads it and connects it. The settings belong to the store module, not to an object here,
 * so they outlive these calls. Steps report failure through fatal assertions, which leave only the
 * function they stand in; nested calls are therefore wrapped.
 */
#include "testsupport/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "db/dbapi.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/setting_numbers.h"
#include "testsupport/pgdatabase.h"

namespace testsupport {

namespace fs = std::filesystem;

// readlink adds no terminator, so its result sets the length. /b/tests/prog gives
// /b/db/libmadb.so; a failed read gives an empty text.
std::string BuiltDatabaseLayer() {
  char buf[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return (fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path() / "db" /
          "libmadb.so")
      .string();
}

void CopyDatabaseLayer(const TempDir& dir) {
  const std::string layer = BuiltDatabaseLayer();
  ASSERT_TRUE(fs::exists(layer)) << layer << " (build the madb target)";
  // copy_file throws when the target exists, so a folder can take the layer only once.
  fs::copy_file(layer, dir.file("libmadb.so"));
}

void UseStoreInstallation(const TempDir& dir) {
  fs::create_directories(dir.file("config"));
  fs::create_directories(dir.file("mail"));
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  store::UpdateFolderSettings([&](auto& folders) {
    folders.installFolder = dir.winPath();
    folders.configFolder = dir.winPath() + "config\\";
    folders.mailFolder = dir.winPath() + "mail\\";
  });
  store::SetConfigText(store::setting::kMailFolder, dir.winPath() + "mail\\");
  store::WriteConfigRecord(
      [](platform::RecordView r) { r.SetI32(store::cfgoff::kDomainCount, 0); });
}

std::string StorageName(const ::testing::TestParamInfo<Storage>& info) {
  switch (info.param) {
    case Storage::Files: return "Files";
    case Storage::Database: return "Database";
    case Storage::PostgreSQL: return "PostgreSQL";
  }
  return "Unknown";
}

// The text comes back through a reference because fatal assertions need a function returning void.
void NewConnectionText(const TempDir& dir, Storage storage, std::string& connection) {
  if (storage == Storage::PostgreSQL) {
    ASSERT_NO_FATAL_FAILURE(NewPostgresDatabase(connection));
  } else {
    connection = dir.winPath() + "accounts.db";
  }
}

void UseDatabaseStorage(const TempDir& dir, Storage storage) {
  std::string text;
  // Without the wrapper a failure would go on to connect with an empty text.
  ASSERT_NO_FATAL_FAILURE(NewConnectionText(dir, storage, text));
  UseDatabaseConnection(dir, text);
}

void UseDatabaseConnection(const TempDir& dir, const std::string& text) {
  // The file must be in place before the library is loaded below, and the connection is set
  // through the loaded library.
  ASSERT_NO_FATAL_FAILURE(CopyDatabaseLayer(dir));
  store::SetConfigText(store::setting::kAccountsDatabaseConnection, text);
  store::GetDbLayerSettings().storageMode = 2;
  ASSERT_TRUE(store::LoadDatabaseLibrary());
  const db::ShortText connection(text);
  ASSERT_EQ(store::DbEntries().DBSetConnection(connection.data()), 1);
  ASSERT_TRUE(store::DatabaseStorageActive());
}

// The folder is created only once the name is both registered and listed.
void AddStoreDomain(const TempDir& dir, const std::string& name) {
  ASSERT_TRUE(store::RegisterNewDomain(name, ""));
  ASSERT_TRUE(store::AppendDomainName(name, 1));
  fs::create_directories(dir.file("config/" + name));
}

}  // namespace testsupport
