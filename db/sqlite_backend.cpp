// The SQLite backend: a database file opened in serialized mode
// (SQLITE_OPEN_FULLMUTEX) with a busy timeout of 5 seconds.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>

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

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr useconds_t kBusyPollUs = 1000;

// Waits for a lock another connection holds, looking again every
// millisecond until the busy timeout. SQLite's own timeout handler backs
// off to 100 ms sleeps: a writer waiting behind another process's
// back-to-back transactions then looks some 50 times in five seconds and
// keeps missing the short gaps between them, and is refused although the
// lock was free many times over.
class BusyWait {
 public:
  static int Handler(void* self, int tries) { return static_cast<BusyWait*>(self)->Again(tries); }

 private:
  int Again(int tries) {
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) since_ = now;  // a new wait
    if (now - since_ >= kBusyTimeout) return 0;
    ::usleep(kBusyPollUs);
    return 1;
  }
  // Called with the connection's mutex held (serialized mode): one
  // waiter of the connection at a time.
  std::chrono::steady_clock::time_point since_;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* h) : h_(h) { sqlite3_busy_handler(h_, &BusyWait::Handler, &busy_); }
  ~SqliteConnection() override {
    sqlite3_busy_handler(h_, nullptr, nullptr);  // busy_ goes with this object
    sqlite3_close_v2(h_);
  }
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
  BusyWait busy_;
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
  return std::make_unique<SqliteConnection>(h);
}

}  // namespace db
