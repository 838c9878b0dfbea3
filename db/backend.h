// What every part of the database layer uses to reach its database:
// a connection of one backend (SQLite or PostgreSQL, chosen by the
// connection text), a statement with its values bound in order,
// transactions, the stored text form, and the handles a group of functions
// keeps on the layer's current connection.
//
// The functions of the layer write one SQL text for both backends: values
// are "?" placeholders (PostgreSQL's connection numbers them), and only the
// table definitions differ (Schema). Every caller text is a bound value.
//
// Internal to db/: none of these names leave libmadb.so (exports.map).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace db {

// ---- Connection texts ----

// True for a PostgreSQL connection text: a "postgresql://" or
// "postgres://" URI, or libpq's key=value form (the text starts with one of
// libpq's keywords followed by "="). Every other text is the path of a
// SQLite database file.
bool IsPostgresText(std::string_view connection);

// `message` with the password of a PostgreSQL connection text (as written
// and as decoded) replaced by "***"; other texts leave it as it is.
std::string WithoutPassword(const std::string& message, const std::string& connection);

// Records the reason of a failure for DBGetErrorString (db/layer.cpp).
void NoteError(const std::string& message);

// ---- Stored texts ----

// Texts are stored as UTF-8; the layer's callers speak the 8-bit code page.
std::string Utf8(std::string_view s);      // code page -> stored form
std::string FromUtf8(std::string_view s);  // stored form -> code page
std::string Lower(std::string_view s);     // lower case of the code page
// The stored form of a domain name used as a key: ASCII letters lowered,
// other bytes as they are (the comparison SQLite's NOCASE makes).
std::string Key(std::string_view s);

// ---- Account aliases ----

// Fills UserAliases from the Users rows of a database written before that
// table was kept (it is empty while accounts exist), in one write
// transaction; an alias already taken keeps its first holder. True when
// there was nothing to fill. (db/accounts.cpp)
class Connection;
bool FillAliasTable(Connection* h);

// ---- Statements ----

enum class StepResult { kRow, kDone, kError };

// One prepared statement of a backend (see Statement).
class Query {
 public:
  virtual ~Query() = default;
  virtual bool ok() const = 0;
  virtual void BindText(const std::string& stored) = 0;
  virtual void BindInt(int64_t v) = 0;
  virtual void BindReal(double v) = 0;
  virtual void BindBlob(const void* p, size_t n) = 0;
  virtual StepResult Step() = 0;
  virtual bool IsNull(int col) const = 0;
  virtual int64_t Int64(int col) const = 0;
  virtual std::string Column(int col) const = 0;
};

// The table definitions of one backend, each list run in one transaction.
struct Schema {
  std::vector<const char*> createTables, dropTables;
  std::vector<const char*> createLogTables, dropLogTables;
  std::vector<const char*> createChallengeTables, dropChallengeTables;
};

// An open connection to one database.
class Connection {
 public:
  virtual ~Connection() = default;
  // A statement of `sql` ("?" for each value); a statement that fails to
  // prepare binds nothing and steps to kError.
  virtual std::unique_ptr<Query> Prepare(const char* sql) = 0;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  virtual int64_t Changes() const = 0;
  // The reason of the last failure (never holding the password).
  virtual std::string Error() const = 0;
  // False once the connection is known to be lost; the holder opens a new one.
  virtual bool Usable() const = 0;
  // Starts a write transaction: one writer at a time, readers go on.
  virtual bool Begin() = 0;
  virtual const Schema& Tables() const = 0;
  // How many connections of this backend a group of functions keeps.
  virtual size_t PoolSize() const = 0;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Opens the database a connection text names: PostgreSQL for a PostgreSQL
// text (IsPostgresText), else a SQLite file (Windows form, mapped by
// platform::NativePath, or a Linux path; created when missing with
// `create`). Null on failure, the reason then in *error when given.
ConnectionPtr OpenConnection(const std::string& connection, bool create,
                             std::string* error = nullptr);
// The backends (db/sqlite_backend.cpp, db/postgres_backend.cpp).
ConnectionPtr OpenSqlite(const std::string& connection, bool create, std::string* error);
ConnectionPtr OpenPostgres(const std::string& connection, std::string* error);

// A statement with its values bound in order (first call binds value 1).
class Statement {
 public:
  Statement(Connection* h, const char* sql) : q_(h ? h->Prepare(sql) : nullptr) {}
  bool ok() const { return q_ && q_->ok(); }
  // Binders; Text takes the stored form (see Utf8).
  Statement& Text(const std::string& s) {
    if (q_) q_->BindText(s);
    return *this;
  }
  Statement& Int(int64_t v) {
    if (q_) q_->BindInt(v);
    return *this;
  }
  Statement& Real(double v) {
    if (q_) q_->BindReal(v);
    return *this;
  }
  Statement& Blob(const void* p, size_t n) {
    if (q_) q_->BindBlob(p, n);
    return *this;
  }
  StepResult Step() { return ok() ? q_->Step() : StepResult::kError; }
  bool Row() { return Step() == StepResult::kRow; }
  // Steps to the end; true when no step failed.
  bool Done() {
    StepResult r;
    while ((r = Step()) == StepResult::kRow) {
    }
    return r == StepResult::kDone;
  }

  // Column readers of the current row (columns from 0).
  bool IsNull(int col) const { return q_->IsNull(col); }
  int64_t Int64(int col) const { return q_->Int64(col); }
  // Every byte of the value (a blob as stored, a text in its stored form).
  std::string Column(int col) const { return q_->Column(col); }
  // A text value converted to the code page.
  std::string TextColumn(int col) const { return FromUtf8(Column(col)); }

 private:
  std::unique_ptr<Query> q_;
};

// Runs one statement without values to its end.
bool Run(Connection* h, const char* sql);

// Runs body inside a write transaction; rolled back when it answers false.
template <class F>
bool InTransaction(Connection* h, F&& body) {
  if (!h->Begin()) return false;
  if (!body()) {
    Run(h, "ROLLBACK");
    return false;
  }
  return Run(h, "COMMIT");
}

// The handles of one group of functions on the layer's current connection
// (DBGetConnection): opened on first need, reopened when that text changes
// or a handle was lost, the tables created (DBCreateTables) before the
// first is opened. Each group keeps its own, so groups do not wait on one
// another. SQLite keeps one handle per group (serialized mode and the busy
// timeout order its statements); PostgreSQL a few, one per calling thread
// at a time.
class CurrentConnection {
 public:
  // A handle lent to one caller until the lease goes away.
  class Lease {
   public:
    Lease() = default;
    Lease(CurrentConnection* owner, ConnectionPtr h, uint64_t generation)
        : owner_(owner), h_(std::move(h)), generation_(generation) {}
    Lease(Lease&& o) noexcept
        : owner_(o.owner_), h_(std::move(o.h_)), generation_(o.generation_) {
      o.owner_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ && h_) owner_->Give(std::move(h_), generation_);
    }
    Connection* get() const { return h_.get(); }

   private:
    CurrentConnection* owner_ = nullptr;
    ConnectionPtr h_;
    uint64_t generation_ = 0;
  };

  // A handle on the current connection text, waiting while all are lent.
  // Empty when there is no connection, or the tables cannot be created or
  // the database opened; the next call tries again.
  Lease Acquire();

 private:
  void Give(ConnectionPtr h, uint64_t generation);

  std::mutex mu_;
  std::condition_variable freed_;
  std::string connection_;
  std::vector<ConnectionPtr> idle_;
  size_t open_ = 0;          // handles of this generation, idle or lent
  size_t limit_ = 1;         // the backend's pool size, known once one is open
  uint64_t generation_ = 0;  // counts connection texts; older handles close
  uint64_t reload_ = 0;      // ReloadGeneration() the handles were opened under
};

// The number of DBReloadConfig calls so far (layer state): a group whose
// handles were opened under an older value reopens them (the database may
// have been replaced, e.g. restored).
uint64_t ReloadGeneration();

// Runs body(handle, state) with a handle of State's `conn` (State is a
// module state struct, core::ModuleState). No handle or an exception gives
// noResult. Fields of State other than `conn` need their own lock.
template <class State, class R, class F>
R WithHandle(R noResult, F&& body) {
  try {
    State& st = core::ModuleState<State>();
    CurrentConnection::Lease lease = st.conn.Acquire();
    Connection* h = lease.get();
    if (!h) return noResult;
    return body(h, st);
  } catch (...) {
    return noResult;
  }
}

}  // namespace db
