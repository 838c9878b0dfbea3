/*
 * Gives a test a new database on the shared server; a failed ASSERT returns at once, so
 * `connection` then keeps the caller's old value.
 */
#include "testsupport/pgdatabase.h"

#include <gtest/gtest.h>

#include "testsupport/postgres.h"

namespace testsupport {

void NewPostgresDatabase(std::string& connection, bool keyValue) {
  std::string error;
  PostgresServer* server = SharedPostgres(&error);
  ASSERT_NE(server, nullptr) << "PostgreSQL did not start: " << error;
  const std::string name = server->NewDatabase(&error);
  ASSERT_FALSE(name.empty()) << error;
  connection = keyValue ? server->KeyValue(name) : server->Uri(name);
}

}  // namespace testsupport
