// A fresh installation for tests of the store and of the layers above it:
// the store's folder settings pointed at a temporary folder, and the
// accounts kept in users.cfg files or in a real SQLite file through our
// database layer (libmadb.so of the same build). Part of the
// `testsupport_store` library (links the store).
#pragma once
#include <string>

#include "testsupport/tempdir.h"

namespace testsupport {

// libmadb.so of the same build: the build tree's db/ folder, found from the
// running test program (<build>/<folder>/<program>).
std::string BuiltDatabaseLayer();

// Copies the built database layer into the installation folder (where the
// binder looks first). Fails the test fatally when it is missing.
void CopyDatabaseLayer(const TempDir& dir);

// Points the store's module state at `dir` as an installation: config\ and
// mail\ created, installation, configuration and mail folders set (and
// setting 23), the primary-domain and local-domain hooks wired to the domain
// store, and an empty domain list.
void UseStoreInstallation(const TempDir& dir);

// Account storage in the database: the built layer copied into `dir`,
// storage mode 2 over <install>accounts.db, the layer loaded and connected.
// Fails the test fatally when a step fails (wrap the call in
// ASSERT_NO_FATAL_FAILURE).
void UseDatabaseStorage(const TempDir& dir);

// A new domain: registered, appended to the domain list, and its
// configuration folder created.
void AddStoreDomain(const TempDir& dir, const std::string& name);

}  // namespace testsupport
