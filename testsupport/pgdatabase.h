// For GoogleTest programs: a fresh database on the program's shared
// PostgreSQL server (testsupport/postgres.h). A server that cannot start
// fails the test.
#pragma once
#include <string>

namespace testsupport {

// Creates a database of a new name and sets `connection` to its URI
// ("postgresql://matest:<password>@127.0.0.1:<port>/<name>"), or with
// `keyValue` to libpq's key=value form. Fails the test fatally when the
// server cannot start or createdb fails (wrap in ASSERT_NO_FATAL_FAILURE).
void NewPostgresDatabase(std::string& connection, bool keyValue = false);

}  // namespace testsupport
