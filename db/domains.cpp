// The domain functions of the database layer, on the Domains table
// (Position, Name, IPBinding, Record) of the accounts database:
//   DBGetDomainCount, DBGetDomains, DBGetDomain, DBSetDomain, DBAddDomain,
//   DBDeleteDomain, DBRenameDomain, DBSetDomainIP.
//
// They use the connection text the layer holds (DBGetConnection) on a
// handle of their own, reopened when that text changes, and create the
// tables when missing (DBCreateTables). Every statement binds its values.
// A domain's accounts (Users rows) follow its rename and go with its
// delete, in the same transaction. Names are looked up with ASCII letters
// lowered (Key), the comparison SQLite's NOCASE makes.
#include <algorithm>
#include <cstring>
#include <string>

#include "db/dbapi.h"
#include "db/backend.h"
#include "core/state.h"

namespace db {
namespace {

constexpr size_t kDomainRecordBytes = core::kDomainRecordSize;
constexpr size_t kEntryBytes = 96;
constexpr size_t kEntryNameMax = 94;  // byte 95 is the has-binding flag

struct DomainTableState {
  CurrentConnection conn;
};

template <class R, class F>
R Locked(R noResult, F&& body) {
  return WithHandle<DomainTableState>(
      noResult, [&](Connection* h, DomainTableState&) -> R { return body(h); });
}

}  // namespace
}  // namespace db

extern "C" {

int32_t DBGetDomainCount(void) {
  return db::Locked<int32_t>(0, [](db::Connection* h) -> int32_t {
    db::Statement s(h, "SELECT COUNT(*) FROM Domains");
    return s.Row() ? static_cast<int32_t>(s.Int64(0)) : 0;
  });
}

int32_t DBGetDomains(unsigned char* entries, int32_t count) {
  if (!entries || count <= 0) return 0;
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    db::Statement s(h,
                    "SELECT Name, IPBinding FROM Domains ORDER BY Position, Name LIMIT ?");
    s.Int(count);
    std::memset(entries, 0, static_cast<size_t>(count) * db::kEntryBytes);
    int32_t i = 0;
    while (i < count && s.Row()) {
      std::string name = db::Lower(s.TextColumn(0));
      if (name.size() > db::kEntryNameMax) name.resize(db::kEntryNameMax);
      unsigned char* e = entries + static_cast<size_t>(i) * db::kEntryBytes;
      e[0] = static_cast<unsigned char>(name.size());
      std::memcpy(e + 1, name.data(), name.size());
      e[95] = s.Column(1).empty() ? 0 : 1;
      ++i;
    }
    return 1;
  });
}

int32_t DBGetDomain(DBTextIn name, unsigned char* record) {
  if (!record) return 0;
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    db::Statement s(h, "SELECT Record FROM Domains WHERE Name = ?");
    s.Text(db::Key(db::ReadShortText(name)));
    if (!s.Row() || s.IsNull(0)) return 0;
    const std::string stored = s.Column(0);
    const size_t n = std::min(stored.size(), db::kDomainRecordBytes);
    std::memset(record, 0, db::kDomainRecordBytes);
    if (n) std::memcpy(record, stored.data(), n);
    return 1;
  });
}

int32_t DBSetDomain(DBTextIn name, const unsigned char* record) {
  if (!record) return 0;
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    db::Statement s(h, "UPDATE Domains SET Record = ? WHERE Name = ?");
    s.Blob(record, db::kDomainRecordBytes).Text(db::Key(db::ReadShortText(name)));
    return s.Done() && h->Changes() > 0 ? 1 : 0;
  });
}

int32_t DBAddDomain(DBTextIn name) {
  const std::string n = db::ReadShortText(name);
  if (n.empty()) return 0;
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    // In a transaction, so that servers adding at once get their own positions.
    return db::InTransaction(h, [&] {
             db::Statement s(h,
                             "INSERT INTO Domains (Position, Name, IPBinding, Record) "
                             "SELECT COALESCE(MAX(Position) + 1, 0), ?, '', NULL FROM Domains");
             s.Text(db::Utf8(db::Lower(n)));
             return s.Done();
           })
               ? 1
               : 0;
  });
}

int32_t DBDeleteDomain(DBTextIn name) {
  const std::string n = db::Key(db::ReadShortText(name));
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    bool found = false;
    const bool ok = db::InTransaction(h, [&] {
      db::Statement d(h, "DELETE FROM Domains WHERE Name = ?");
      d.Text(n);
      if (!d.Done()) return false;
      found = h->Changes() > 0;
      db::Statement u(h, "DELETE FROM Users WHERE Domain = ?");
      u.Text(n);
      db::Statement a(h, "DELETE FROM UserAliases WHERE Domain = ?");
      return u.Done() && a.Text(n).Done();
    });
    return ok && found ? 1 : 0;
  });
}

int32_t DBRenameDomain(DBTextIn oldName, DBTextIn newName) {
  const std::string from = db::Key(db::ReadShortText(oldName));
  const std::string to = db::Utf8(db::Lower(db::ReadShortText(newName)));
  if (to.empty()) return 0;
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    return db::InTransaction(h, [&] {
             db::Statement d(h, "UPDATE Domains SET Name = ? WHERE Name = ?");
             d.Text(to).Text(from);
             if (!d.Done() || h->Changes() == 0) return false;
             const std::string key = db::Key(db::Lower(db::ReadShortText(newName)));
             db::Statement u(h, "UPDATE Users SET Domain = ? WHERE Domain = ?");
             u.Text(key).Text(from);
             if (!u.Done()) return false;
             db::Statement a(h, "UPDATE UserAliases SET Domain = ? WHERE Domain = ?");
             a.Text(key).Text(from);
             return a.Done();
           })
               ? 1
               : 0;
  });
}

int32_t DBSetDomainIP(DBTextIn name, DBTextIn binding) {
  return db::Locked<int32_t>(0, [&](db::Connection* h) -> int32_t {
    db::Statement s(h, "UPDATE Domains SET IPBinding = ? WHERE Name = ?");
    s.Text(db::Utf8(db::ReadShortText(binding))).Text(db::Key(db::ReadShortText(name)));
    return s.Done() && h->Changes() > 0 ? 1 : 0;
  });
}

}  // extern "C"
