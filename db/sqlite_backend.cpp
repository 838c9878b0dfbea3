// The SQLite backend: a database file opened in serialized mode
// (SQLITE_OPEN_FULLMUTEX) with a busy timeout of 5 seconds.
#include <sqlite3.h>

#include "db/backend.h"
#include "platform/path.h"

namespace db {
namespace {

const Schema kSqliteSchema = {
    {"CREATE TABLE IF NOT EXISTS Domains (Position INTEGER NOT NULL, "
     "Name TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, "
     "IPBinding TEXT NOT NULL DEFAULT '', Record BLOB)",
     "CREATE TABLE IF NOT EXISTS Users (Domain TEXT NOT NULL COLLATE NOCASE, "
     "Position INTEGER NOT NULL, Aliases TEXT NOT NULL, Record BLOB NOT NULL, "
     "PRIMARY KEY (Domain, Position))",
     "CREATE INDEX IF NOT EXISTS UsersAliases ON Users (Domain, Aliases, Position)",
     "CREATE TABLE IF NOT EXISTS UserAliases (Domain TEXT NOT NULL, Alias TEXT NOT NULL, "
     "Position INTEGER NOT NULL, PRIMARY KEY (Domain, Alias))",
     "CREATE INDEX IF NOT EXISTS UserAliasesPositions ON UserAliases (Domain, Position)"},
    {"DROP TABLE IF EXISTS UserAliases", "DROP TABLE IF EXISTS Users", "DROP TABLE IF EXISTS Domains"},
    {"CREATE TABLE IF NOT EXISTS Log (Id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "LogType INTEGER NOT NULL, Kind INTEGER NOT NULL, Instance TEXT, "
     "Service TEXT, ThreadId TEXT, LogTime TEXT, Message TEXT)"},
    {"DROP TABLE IF EXISTS Log"},
    {"CREATE TABLE IF NOT EXISTS Challenge (Sender TEXT NOT NULL, "
     "Recipient TEXT NOT NULL, Folder TEXT, State TEXT, Created REAL, "
     "PRIMARY KEY (Sender, Recipient))"},
    {"DROP TABLE IF EXISTS Challenge"},
};

class SqliteQuery : public Query {
 public:
  SqliteQuery(sqlite3* h, const char* sql) {
    if (sqlite3_prepare_v2(h, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~SqliteQuery() override { sqlite3_finalize(st_); }
  bool ok() const override { return st_ != nullptr; }
  void BindText(const std::string& s) override {
    sqlite3_bind_text(st_, idx_++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void BindInt(int64_t v) override { sqlite3_bind_int64(st_, idx_++, v); }
  void BindReal(double v) override { sqlite3_bind_double(st_, idx_++, v); }
  void BindBlob(const void* p, size_t n) override {
    sqlite3_bind_blob(st_, idx_++, p, static_cast<int>(n), SQLITE_TRANSIENT);
  }
  StepResult Step() override {
    if (!st_) return StepResult::kError;
    switch (sqlite3_step(st_)) {
      case SQLITE_ROW: return StepResult::kRow;
      case SQLITE_DONE: return StepResult::kDone;
      default: return StepResult::kError;
    }
  }
  bool IsNull(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int64(int col) const override { return sqlite3_column_int64(st_, col); }
  std::string Column(int col) const override {
    const void* p = sqlite3_column_blob(st_, col);
    const int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int idx_ = 1;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* h) : h_(h) {}
  ~SqliteConnection() override { sqlite3_close_v2(h_); }
  std::unique_ptr<Query> Prepare(const char* sql) override {
    return std::make_unique<SqliteQuery>(h_, sql);
  }
  int64_t Changes() const override { return sqlite3_changes(h_); }
  std::string Error() const override { return sqlite3_errmsg(h_); }
  bool Usable() const override { return true; }
  bool Begin() override { return Run(this, "BEGIN IMMEDIATE"); }
  const Schema& Tables() const override { return kSqliteSchema; }
  size_t PoolSize() const override { return 1; }

 private:
  sqlite3* h_;
};

}  // namespace

ConnectionPtr OpenSqlite(const std::string& connection, bool create, std::string* error) {
  sqlite3* h = nullptr;
  const std::string path = platform::NativePath(connection);
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = h ? sqlite3_errmsg(h) : "cannot open the database";
    sqlite3_close_v2(h);
    return nullptr;
  }
  sqlite3_busy_timeout(h, 5000);
  return std::make_unique<SqliteConnection>(h);
}

}  // namespace db
