/*
 * Gives the database layer its SQLite access: CurrentConnection::Handle asks the layer for its
 * connection text, has the tables created, then opens the file through OpenDatabase. Statement
 * runs SQL on such a handle, its binders sharing one running parameter index, so values must be
 * bound in the SQL's order.
 */
#include "db/sqlite_util.h"

#include "db/dbapi.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace db {

DbPtr OpenDatabase(const std::string& connection, bool create, std::string* error) {
  sqlite3* h = nullptr;
  const std::string path = platform::NativePath(connection);
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  DbPtr p(h);  // closed on failure too
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied out before p closes it on return; h is
    // null when SQLite could not allocate one.
    if (error) *error = h ? sqlite3_errmsg(h) : "cannot open the database";
    return nullptr;
  }
  sqlite3_busy_timeout(h, 5000);
  return p;
}

std::string Utf8(std::string_view s) { return platform::Cp1252ToUtf8(s); }
std::string FromUtf8(std::string_view s) { return platform::Utf8ToCp1252(s); }
std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

Statement::Statement(sqlite3* h, const char* sql) {
  if (h && sqlite3_prepare_v2(h, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
}

Statement& Statement::Text(const std::string& s) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so s may be a temporary.
  if (st_) sqlite3_bind_text(st_, idx_++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Int(int64_t v) {
  if (st_) sqlite3_bind_int64(st_, idx_++, v);
  return *this;
}

Statement& Statement::Real(double v) {
  if (st_) sqlite3_bind_double(st_, idx_++, v);
  return *this;
}

Statement& Statement::Blob(const void* p, size_t n) {
  if (st_) sqlite3_bind_blob(st_, idx_++, p, static_cast<int>(n), SQLITE_TRANSIENT);
  return *this;
}

std::string Statement::Column(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  // A NULL value and an empty one both come back as an empty string; Type tells them apart.
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// The pointer is SQLite's own and ends with the next Step or the statement's destruction.
const char* Statement::CText(int col) const {
  const unsigned char* t = sqlite3_column_text(st_, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

bool Run(sqlite3* h, const char* sql) {
  Statement s(h, sql);
  // A statement that yields a row counts as failed: "SELECT 1" stops at SQLITE_ROW.
  return s.ok() && s.Step() == SQLITE_DONE;
}

sqlite3* CurrentConnection::Handle() {
  ShortText text;
  if (!DBGetConnection(text.data())) return nullptr;
  std::string connection = text.str();
  if (connection.empty()) return nullptr;
  // After a failed attempt the text matches but handle_ is null, so this test falls through and
  // opens again.
  if (handle_ && connection == connection_) return handle_.get();
  handle_.reset();
  connection_ = std::move(connection);
  if (!DBCreateTables()) return nullptr;
  handle_ = OpenDatabase(connection_, false);
  return handle_.get();
}

}  // namespace db
