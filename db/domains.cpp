// The domain functions of the database layer, on the Domains table
// (Position, Name, IPBinding, Record) of the accounts database:
//   DBGetDomainCount, DBGetDomains, DBGetDomain, DBSetDomain, DBAddDomain,
//   DBDeleteDomain, DBRenameDomain, DBSetDomainIP.
//
// They use the connection text the layer holds (DBGetConnection) on a
// handle of their own, reopened when that text changes, and create the
// tables when missing (DBCreateTables). Every statement binds its values.
// A domain's accounts (Users rows) follow its rename and go with its
// delete, in the same transaction.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.h"
#include "db/dbapi.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace db {
namespace {

constexpr size_t kDomainRecordBytes = 1169;
constexpr size_t kEntryBytes = 96;
constexpr size_t kEntryNameMax = 94;  // byte 95 is the has-binding flag

struct CloseHandle {
  void operator()(sqlite3* h) const { sqlite3_close_v2(h); }
};

struct DomainTableState {
  std::mutex mu;
  std::string connection;
  std::unique_ptr<sqlite3, CloseHandle> handle;
};

DomainTableState& Tables() { return core::ModuleState<DomainTableState>(); }

// The handle for the layer's current connection, opened on first need.
sqlite3* Handle(DomainTableState& st) {
  ShortText text;
  if (!DBGetConnection(text.data())) return nullptr;
  const std::string connection = text.str();
  if (connection.empty()) return nullptr;
  if (st.handle && connection == st.connection) return st.handle.get();
  st.handle.reset();
  st.connection = connection;
  if (!DBCreateTables()) return nullptr;
  sqlite3* h = nullptr;
  const std::string path = platform::NativePath(connection);
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(h);
    return nullptr;
  }
  sqlite3_busy_timeout(h, 5000);
  st.handle.reset(h);
  return h;
}

std::string Utf8(std::string_view s) { return platform::Cp1252ToUtf8(s); }
std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

// A prepared statement with its values bound in order.
class Statement {
 public:
  Statement(sqlite3* h, const char* sql) {
    if (h && sqlite3_prepare_v2(h, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return st_ != nullptr; }
  Statement& Text(const std::string& s) {
    if (st_) sqlite3_bind_text(st_, idx_++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int64_t v) {
    if (st_) sqlite3_bind_int64(st_, idx_++, v);
    return *this;
  }
  Statement& Blob(const void* p, size_t n) {
    if (st_) sqlite3_bind_blob(st_, idx_++, p, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  int idx_ = 1;
};

bool Run(sqlite3* h, const char* sql) {
  Statement s(h, sql);
  return s.ok() && s.Step() == SQLITE_DONE;
}

template <class R, class F>
R Locked(R noResult, F&& body) {
  try {
    DomainTableState& st = Tables();
    std::lock_guard<std::mutex> l(st.mu);
    sqlite3* h = Handle(st);
    if (!h) return noResult;
    return body(h);
  } catch (...) {
    return noResult;
  }
}

// Runs body inside a transaction; rolled back when it answers false.
template <class F>
bool InTransaction(sqlite3* h, F&& body) {
  if (!Run(h, "BEGIN IMMEDIATE")) return false;
  if (!body()) {
    Run(h, "ROLLBACK");
    return false;
  }
  return Run(h, "COMMIT");
}

}  // namespace
}  // namespace db

extern "C" {

int32_t DBGetDomainCount(void) {
  return db::Locked<int32_t>(0, [](sqlite3* h) -> int32_t {
    db::Statement s(h, "SELECT COUNT(*) FROM Domains");
    return s.Step() == SQLITE_ROW ? static_cast<int32_t>(sqlite3_column_int64(s.get(), 0)) : 0;
  });
}

int32_t DBGetDomains(unsigned char* entries, int32_t count) {
  if (!entries || count <= 0) return 0;
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    db::Statement s(h,
                    "SELECT Name, IPBinding FROM Domains ORDER BY Position, Name LIMIT ?");
    s.Int(count);
    std::memset(entries, 0, static_cast<size_t>(count) * db::kEntryBytes);
    int32_t i = 0;
    int rc;
    while (i < count && (rc = s.Step()) == SQLITE_ROW) {
      const unsigned char* n = sqlite3_column_text(s.get(), 0);
      const unsigned char* b = sqlite3_column_text(s.get(), 1);
      std::string name = db::Lower(platform::Utf8ToCp1252(n ? reinterpret_cast<const char*>(n) : ""));
      if (name.size() > db::kEntryNameMax) name.resize(db::kEntryNameMax);
      unsigned char* e = entries + static_cast<size_t>(i) * db::kEntryBytes;
      e[0] = static_cast<unsigned char>(name.size());
      std::memcpy(e + 1, name.data(), name.size());
      e[95] = (b && *b) ? 1 : 0;
      ++i;
    }
    return 1;
  });
}

int32_t DBGetDomain(DBTextIn name, unsigned char* record) {
  if (!record) return 0;
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    db::Statement s(h, "SELECT Record FROM Domains WHERE Name = ?");
    s.Text(db::Utf8(db::ReadShortText(name)));
    if (s.Step() != SQLITE_ROW || sqlite3_column_type(s.get(), 0) != SQLITE_BLOB) return 0;
    const void* p = sqlite3_column_blob(s.get(), 0);
    const size_t n = std::min<size_t>(static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)),
                                      db::kDomainRecordBytes);
    std::memset(record, 0, db::kDomainRecordBytes);
    if (p && n) std::memcpy(record, p, n);
    return 1;
  });
}

int32_t DBSetDomain(DBTextIn name, const unsigned char* record) {
  if (!record) return 0;
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    db::Statement s(h, "UPDATE Domains SET Record = ? WHERE Name = ?");
    s.Blob(record, db::kDomainRecordBytes).Text(db::Utf8(db::ReadShortText(name)));
    return s.Step() == SQLITE_DONE && sqlite3_changes(h) > 0 ? 1 : 0;
  });
}

int32_t DBAddDomain(DBTextIn name) {
  const std::string n = db::ReadShortText(name);
  if (n.empty()) return 0;
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    db::Statement s(h,
                    "INSERT INTO Domains (Position, Name, IPBinding, Record) "
                    "SELECT COALESCE(MAX(Position) + 1, 0), ?, '', NULL FROM Domains");
    s.Text(db::Utf8(db::Lower(n)));
    return s.Step() == SQLITE_DONE ? 1 : 0;
  });
}

int32_t DBDeleteDomain(DBTextIn name) {
  const std::string n = db::Utf8(db::ReadShortText(name));
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    bool found = false;
    const bool ok = db::InTransaction(h, [&] {
      db::Statement d(h, "DELETE FROM Domains WHERE Name = ?");
      d.Text(n);
      if (d.Step() != SQLITE_DONE) return false;
      found = sqlite3_changes(h) > 0;
      db::Statement u(h, "DELETE FROM Users WHERE Domain = ?");
      u.Text(n);
      return u.Step() == SQLITE_DONE;
    });
    return ok && found ? 1 : 0;
  });
}

int32_t DBRenameDomain(DBTextIn oldName, DBTextIn newName) {
  const std::string from = db::Utf8(db::ReadShortText(oldName));
  const std::string to = db::Utf8(db::Lower(db::ReadShortText(newName)));
  if (to.empty()) return 0;
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    return db::InTransaction(h, [&] {
             db::Statement d(h, "UPDATE Domains SET Name = ? WHERE Name = ?");
             d.Text(to).Text(from);
             if (d.Step() != SQLITE_DONE || sqlite3_changes(h) == 0) return false;
             db::Statement u(h, "UPDATE Users SET Domain = ? WHERE Domain = ?");
             u.Text(to).Text(from);
             return u.Step() == SQLITE_DONE;
           })
               ? 1
               : 0;
  });
}

int32_t DBSetDomainIP(DBTextIn name, DBTextIn binding) {
  return db::Locked<int32_t>(0, [&](sqlite3* h) -> int32_t {
    db::Statement s(h, "UPDATE Domains SET IPBinding = ? WHERE Name = ?");
    s.Text(db::Utf8(db::ReadShortText(binding))).Text(db::Utf8(db::ReadShortText(name)));
    return s.Step() == SQLITE_DONE && sqlite3_changes(h) > 0 ? 1 : 0;
  });
}

}  // extern "C"
