// A fresh installation for tests of the store and of the layers above it:
// the store's folder settings pointed at a temporary folder, and the
// accounts kept in users.cfg files or in a real database through our
// database layer (libmadb.so of the same build): a SQLite file, or a
// database on the test program's own PostgreSQL server. Part of the
// `testsupport_store` library (links the store).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "testsupport/tempdir.h"

namespace testsupport {

// The account storages a test runs in: files, or storage mode 2 on SQLite
// or on PostgreSQL.
enum class Storage { Files, Database, PostgreSQL };

inline bool InDatabase(Storage s) { return s != Storage::Files; }

// "Files" / "Database" / "PostgreSQL": names of parameterised cases.
std::string StorageName(const ::testing::TestParamInfo<Storage>& info);

// Every storage, for INSTANTIATE_TEST_SUITE_P.
inline auto AllStorages() {
  return ::testing::Values(Storage::Files, Storage::Database, Storage::PostgreSQL);
}

// The connection text of a new database of `storage` (not Files):
// <install>accounts.db for SQLite, a fresh database for PostgreSQL. Fails
// the test fatally when PostgreSQL cannot be had.
void NewConnectionText(const TempDir& dir, Storage storage, std::string& connection);

// libmadb.so of the same build: the build tree's db/ folder, found from the
// running test program (<build>/<folder>/<program>).
std::string BuiltDatabaseLayer();

// Copies the built database layer into the installation folder (where the
// binder looks first). Fails the test fatally when it is missing.
void CopyDatabaseLayer(const TempDir& dir);

// Points the store's module state at `dir` as an installation: config\ and
// mail\ created, installation, configuration and mail folders set (and
// setting 23), and an empty domain list.
void UseStoreInstallation(const TempDir& dir);

// Account storage in the database: the built layer copied into `dir`,
// storage mode 2 over a new database of `storage` (NewConnectionText), the
// layer loaded and connected. Fails the test fatally when a step fails
// (wrap the call in ASSERT_NO_FATAL_FAILURE).
void UseDatabaseStorage(const TempDir& dir, Storage storage = Storage::Database);
// The same over a given connection text.
void UseDatabaseConnection(const TempDir& dir, const std::string& connection);

// A new domain: registered, appended to the domain list, and its
// configuration folder created.
void AddStoreDomain(const TempDir& dir, const std::string& name);

}  // namespace testsupport
