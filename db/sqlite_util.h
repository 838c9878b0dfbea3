// The pieces every part of the database layer uses to reach SQLite: opening
// a database file from a connection text, the stored text form, a prepared
// statement with its values bound in order, transactions, and the handle a
// group of functions keeps on the layer's current connection.
//
// Internal to db/: none of these names leave libmadb.so (exports.map).
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/state.h"

namespace db {

struct CloseDb {
  void operator()(sqlite3* h) const { sqlite3_close_v2(h); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

// Opens the database file a connection text names (Windows form, mapped by
// platform::NativePath, or a Linux path) in serialized mode
// (SQLITE_OPEN_FULLMUTEX) with a busy timeout of 5 seconds; with `create`
// the file is created when missing. Null on failure, SQLite's reason then
// in *error when given.
DbPtr OpenDatabase(const std::string& connection, bool create, std::string* error = nullptr);

// Texts are stored as UTF-8; the layer's callers speak the 8-bit code page.
std::string Utf8(std::string_view s);      // code page -> stored form
std::string FromUtf8(std::string_view s);  // stored form -> code page
std::string Lower(std::string_view s);     // lower case of the code page

// A prepared statement with its values bound in order (first call binds
// parameter 1). A statement that failed to prepare binds nothing and steps
// to SQLITE_ERROR.
class Statement {
 public:
  Statement(sqlite3* h, const char* sql);
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return st_ != nullptr; }

  // Binders; Text takes the stored form (see Utf8).
  Statement& Text(const std::string& s);
  Statement& Int(int64_t v);
  Statement& Real(double v);
  Statement& Blob(const void* p, size_t n);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return st_; }

  // Column readers of the current row (columns from 0).
  int Type(int col) const { return sqlite3_column_type(st_, col); }
  int64_t Int64(int col) const { return sqlite3_column_int64(st_, col); }
  // Every byte of the value (a blob as stored, a text in its stored form).
  std::string Column(int col) const;
  // A text value converted to the code page.
  std::string TextColumn(int col) const { return FromUtf8(Column(col)); }
  // A text value as SQLite's zero-terminated text ("" for NULL).
  const char* CText(int col) const;

 private:
  sqlite3_stmt* st_ = nullptr;
  int idx_ = 1;
};

// Runs one statement without values to its end.
bool Run(sqlite3* h, const char* sql);

// Runs body inside a write transaction; rolled back when it answers false.
template <class F>
bool InTransaction(sqlite3* h, F&& body) {
  if (!Run(h, "BEGIN IMMEDIATE")) return false;
  if (!body()) {
    Run(h, "ROLLBACK");
    return false;
  }
  return Run(h, "COMMIT");
}

// A handle of one group of functions on the layer's current connection
// (DBGetConnection), opened on first need and reopened when that text
// changes; the tables are created (DBCreateTables) before it is opened.
// Each group keeps its own, so groups do not wait on one another; SQLite's
// serialized mode and the busy timeout order their statements.
class CurrentConnection {
 public:
  std::mutex& mutex() { return mu_; }
  // Only under mutex(). Null when there is no connection, or the tables
  // cannot be created or the file opened; the next call tries again.
  sqlite3* Handle();

 private:
  std::mutex mu_;
  std::string connection_;
  DbPtr handle_;
};

// Runs body(handle, state) under the lock of State's `conn` (State is a
// module state struct, core::ModuleState). No handle or an exception gives
// noResult.
template <class State, class R, class F>
R WithHandle(R noResult, F&& body) {
  try {
    State& st = core::ModuleState<State>();
    std::lock_guard<std::mutex> l(st.conn.mutex());
    sqlite3* h = st.conn.Handle();
    if (!h) return noResult;
    return body(h, st);
  } catch (...) {
    return noResult;
  }
}

}  // namespace db
