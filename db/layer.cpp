// The database layer: SQLite or PostgreSQL, chosen by the connection text.
//
// Connection text: a PostgreSQL connection text ("postgresql://..." or
// libpq's key=value form, db/postgres_backend.cpp) selects PostgreSQL;
// every other text is the path of the SQLite database file, in Windows
// form ("C:\srv\mail\db\accounts.db", mapped like every path by
// platform::NativePath) or as a Linux path; it is created when missing.
// An empty text is no connection.
//
// Every statement binds its values; no caller text becomes SQL text. The
// entry points of this file run under one mutex of the layer; the domain
// and account functions each keep their own handles and locks
// (CurrentConnection, db/backend.h). SQLite is opened in serialized mode
// with a busy timeout, PostgreSQL keeps one connection per calling thread
// at a time, so any number of threads may call at once with or without the
// stores' database lock.
//
// Tables (created by DBCreateTables / DBCreateLogTables /
// DBChallengeCreateTables, all "IF NOT EXISTS"; each backend's definitions
// in its file):
//   Domains(Position, Name, IPBinding, Record)       accounts database
//   Users(Domain, Position, Aliases, Record)         accounts database,
//                                                    index on (Domain, Aliases)
//   UserAliases(Domain, Alias, Position)             accounts database, one
//                                                    row per alias of a Users
//                                                    row, unique per domain
//   Log(Id, LogType, Kind, Instance, Service, ThreadId, LogTime, Message)
//   Challenge(Sender, Recipient, Folder, State, Created)
// Texts are stored as UTF-8 (converted from the 8-bit code page).
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/state.h"
#include "core/strings.h"
#include "db/backend.h"
#include "db/dbapi.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace db {
namespace {

struct LayerState {
  std::recursive_mutex mu;
  std::string connection;                      // current connection text
  ConnectionPtr current;                       // opened on first need
  std::map<std::string, ConnectionPtr> others;  // log and challenge connections
  std::string lastError;
  // Counts DBReloadConfig calls: every group's handle opened under an older
  // value is reopened (the file may have been replaced, e.g. restored).
  std::atomic<uint64_t> generation{0};
};

LayerState& State() { return core::ModuleState<LayerState>(); }

ConnectionPtr Open(LayerState& st, const std::string& connection) {
  if (connection.empty()) {
    st.lastError = "no connection";
    return nullptr;
  }
  return OpenConnection(connection, true, &st.lastError);
}

Connection* Current(LayerState& st) {
  if (st.current && !st.current->Usable()) st.current.reset();
  if (!st.current) st.current = Open(st, st.connection);
  return st.current.get();
}

Connection* Other(LayerState& st, const std::string& connection) {
  if (connection == st.connection) return Current(st);
  auto it = st.others.find(connection);
  if (it != st.others.end() && it->second->Usable()) return it->second.get();
  if (it != st.others.end()) st.others.erase(it);
  ConnectionPtr p = Open(st, connection);
  Connection* h = p.get();
  if (h) st.others.emplace(connection, std::move(p));
  return h;
}

// Steps a statement of handle h to its end; a failure's reason goes to
// lastError.
bool Finish(LayerState& st, Connection* h, Statement& s) {
  if (!s.Done()) {
    st.lastError = h->Error();
    return false;
  }
  return true;
}

bool Exec(LayerState& st, Connection* h, const char* sql) {
  if (!h) return false;
  Statement s(h, sql);
  return Finish(st, h, s);
}

// Runs the statements of one table list in one transaction.
bool ExecAll(LayerState& st, Connection* h,
             const std::vector<const char*> Schema::*list) {
  if (!h) return false;
  if (!Exec(st, h, "BEGIN")) return false;
  for (const char* s : h->Tables().*list) {
    if (!Exec(st, h, s)) {
      Exec(st, h, "ROLLBACK");
      return false;
    }
  }
  return Exec(st, h, "COMMIT");
}

// Runs `body` under the layer's mutex; any exception gives `noResult`.
template <class R, class F>
R Guard(R noResult, F&& body) {
  try {
    LayerState& st = State();
    std::lock_guard<std::recursive_mutex> l(st.mu);
    return body(st);
  } catch (...) {
    return noResult;
  }
}

}  // namespace

void NoteError(const std::string& message) {
  Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    st.lastError = message;
    return 1;
  });
}

uint64_t ReloadGeneration() { return State().generation.load(); }

}  // namespace db

using db::LayerState;
using db::ReadShortText;

namespace db {
namespace {

std::string ChallengeKey(DBTextIn p) { return Utf8(Lower(ReadShortText(p))); }

// A state is one digit "0".."4".
bool ValidChallengeState(const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '4'; }

}  // namespace
}  // namespace db

extern "C" {

// ---- Connection ----

int32_t DBCheckConnection(DBTextIn connection) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::ConnectionPtr h = db::Open(st, ReadShortText(connection));
    return h && db::Exec(st, h.get(), "SELECT 1") ? 1 : 0;
  });
}

int32_t DBSetConnection(DBTextIn connection) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    std::string c = ReadShortText(connection);
    if (c != st.connection) {
      st.current.reset();
      st.connection = std::move(c);
    }
    return 1;
  });
}

int32_t DBGetConnection(DBTextOut connection) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::WriteShortText(connection, st.connection);
    return 1;
  });
}

int32_t DBReloadConfig(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    st.current.reset();
    st.others.clear();
    st.generation.fetch_add(1);
    return db::Current(st) ? 1 : 0;
  });
}

int32_t DBDoneConnection(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    st.current.reset();
    st.others.clear();
    return 1;
  });
}

int32_t DBGetErrorString(DBTextOut message) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::WriteShortText(message, db::FromUtf8(st.lastError));
    return 1;
  });
}

// ---- Tables ----

int32_t DBCreateTables(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::Connection* h = db::Current(st);
    if (!db::ExecAll(st, h, &db::Schema::createTables)) return 0;
    if (!db::FillAliasTable(h)) {
      st.lastError = h->Error();
      return 0;
    }
    return 1;
  });
}

int32_t DBDropTables(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ExecAll(st, db::Current(st), &db::Schema::dropTables)
               ? 1
               : 0;
  });
}

int32_t DBCreateLogTables(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ExecAll(st, db::Current(st), &db::Schema::createLogTables)
               ? 1
               : 0;
  });
}

int32_t DBDropLogTables(void) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ExecAll(st, db::Current(st), &db::Schema::dropLogTables) ? 1 : 0;
  });
}

int32_t DBChallengeCreateTables(DBTextIn connection) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ExecAll(st, db::Other(st, ReadShortText(connection)),
                       &db::Schema::createChallengeTables)
               ? 1
               : 0;
  });
}

int32_t DBChallengeDropTables(DBTextIn connection) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ExecAll(st, db::Other(st, ReadShortText(connection)),
                       &db::Schema::dropChallengeTables)
               ? 1
               : 0;
  });
}

// ---- Logging ----

int32_t DBDoLog(DBTextIn connection, int32_t logType, int32_t kind, DBTextIn instance,
                DBTextIn service, DBTextIn threadId, DBTextIn timeStamp, DBTextIn text) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::Connection* h = db::Other(st, ReadShortText(connection));
    if (!h) return 0;
    db::Statement s(h,
                    "INSERT INTO Log (LogType, Kind, Instance, Service, ThreadId, LogTime, "
                    "Message) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.Int(logType)
        .Int(kind)
        .Text(db::Utf8(ReadShortText(instance)))
        .Text(db::Utf8(ReadShortText(service)))
        .Text(db::Utf8(ReadShortText(threadId)))
        .Text(db::Utf8(ReadShortText(timeStamp)))
        .Text(db::Utf8(ReadShortText(text)));
    return db::Finish(st, h, s) ? 1 : 0;
  });
}

// ---- Challenge-response ----
// One row per (sender, recipient) pair, both kept lower-case so that a pair
// is found whatever the case it arrives in; the state is one character
// ("0".."4"), the folder a challenge folder name or empty.


int32_t DBSenderChallenge(DBTextIn connection, DBTextIn sender, DBTextIn recipient,
                          DBTextOut folder, DBTextOut state) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::Connection* h = db::Other(st, ReadShortText(connection));
    if (!h) return 0;
    db::Statement s(h, "SELECT Folder, State FROM Challenge WHERE Sender = ? AND Recipient = ?");
    s.Text(db::ChallengeKey(sender)).Text(db::ChallengeKey(recipient));
    const db::StepResult r = s.Step();
    if (r == db::StepResult::kError) st.lastError = h->Error();
    if (r != db::StepResult::kRow) return 0;
    db::WriteShortText(folder, s.IsNull(0) ? std::string() : s.TextColumn(0));
    db::WriteShortText(state, s.IsNull(1) ? std::string() : s.TextColumn(1));
    return 1;
  });
}

int32_t DBAddSenderChallenge(DBTextIn connection, DBTextIn sender, DBTextIn recipient,
                             DBTextIn folder, DBTextIn state) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    const std::string from = db::ChallengeKey(sender), to = db::ChallengeKey(recipient);
    const std::string value = ReadShortText(state);
    if (from.empty() || to.empty() || !db::ValidChallengeState(value)) return 0;
    db::Connection* h = db::Other(st, ReadShortText(connection));
    if (!h) return 0;
    // A known pair takes the new state, and the new folder unless that is
    // empty (an administrator adding a sender that is pending keeps the
    // link to its held messages).
    db::Statement s(h,
                    "INSERT INTO Challenge (Sender, Recipient, Folder, State, Created) "
                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (Sender, Recipient) DO UPDATE SET "
                    "Folder = CASE WHEN excluded.Folder = '' THEN Challenge.Folder "
                    "ELSE excluded.Folder END, State = excluded.State");
    s.Text(from).Text(to).Text(db::Utf8(ReadShortText(folder))).Text(value).Real(platform::Now());
    return db::Finish(st, h, s) ? 1 : 0;
  });
}

// A pair removed in the meantime is recorded again, without a folder.
int32_t DBSetSenderChallenge(DBTextIn connection, DBTextIn sender, DBTextIn recipient,
                             DBTextIn state) {
  const db::ShortText noFolder;
  return DBAddSenderChallenge(connection, sender, recipient, noFolder.data(), state);
}

int32_t DBChallengeDeleteEmail(DBTextIn connection, DBTextIn recipient, DBTextIn email) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::Connection* h = db::Other(st, ReadShortText(connection));
    if (!h) return 0;
    db::Statement s(h, "DELETE FROM Challenge WHERE Recipient = ? AND Sender = ?");
    s.Text(db::ChallengeKey(recipient)).Text(db::ChallengeKey(email));
    if (!db::Finish(st, h, s)) return 0;
    return h->Changes() > 0 ? 1 : 0;
  });
}

// The rows of one recipient, ordered by sender, as text: one line per row,
// "sender TAB state TAB folder CR LF" (docs/architecture.md). flags 0 lists
// every row; else bit N (1 << N) selects the rows of state "N". The buffer
// is the layer's (malloc); DBChallengeFreeList gives it back.
int32_t DBChallengeGetList(DBTextIn connection, DBTextIn recipient, int32_t flags, int32_t,
                           int32_t* length, char** buffer) {
  if (length) *length = 0;
  if (buffer) *buffer = nullptr;
  if (!length || !buffer) return 0;
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    db::Connection* h = db::Other(st, ReadShortText(connection));
    if (!h) return 0;
    db::Statement s(h,
                    "SELECT Sender, State, Folder FROM Challenge WHERE Recipient = ? "
                    "ORDER BY Sender");
    s.Text(db::ChallengeKey(recipient));
    std::string out;
    db::StepResult r;
    while ((r = s.Step()) == db::StepResult::kRow) {
      const std::string state = s.IsNull(1) ? std::string() : s.TextColumn(1);
      if (flags != 0) {
        if (!db::ValidChallengeState(state) || (flags & (1 << (state[0] - '0'))) == 0) continue;
      }
      out += s.TextColumn(0) + "\t" + state + "\t" + (s.IsNull(2) ? std::string() : s.TextColumn(2)) +
             "\r\n";
    }
    if (r != db::StepResult::kDone) {
      st.lastError = h->Error();
      return 0;
    }
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0;
    char* p = static_cast<char*>(std::malloc(out.size() + 1));
    if (!p) return 0;
    std::memcpy(p, out.data(), out.size());
    p[out.size()] = 0;
    *buffer = p;
    *length = static_cast<int32_t>(out.size());
    return 1;
  });
}

int32_t DBChallengeFreeList(char** buffer) {
  if (!buffer) return 0;
  std::free(*buffer);
  *buffer = nullptr;
  return 1;
}

// ---- List members ----
// A list's member table is named by the list (table) and its connection
// text "database;address column;rights column;parameters column;": the
// first item is a connection text as DBSetConnection takes it, the address
// column defaults to Email, rights and parameters are optional. Names are
// used only when they name an existing table and columns, quoted as
// identifiers; every value is bound.

namespace db {
namespace {

struct ListSource {
  std::string connection;
  std::string addressColumn = "Email";
  std::string rightsColumn, paramsColumn;
};

ListSource ParseListSource(const std::string& text) {
  ListSource src;
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    items.push_back(item);
    pos = end + 1;
  }
  if (!items.empty()) src.connection = items[0];
  if (items.size() > 1 && !items[1].empty()) src.addressColumn = items[1];
  if (items.size() > 2) src.rightsColumn = items[2];
  if (items.size() > 3) src.paramsColumn = items[3];
  return src;
}

// An identifier quoted for SQL: inside double quotes, a quote doubled.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : Utf8(name)) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char ch : name)
    if (ch < 32) return false;
  return true;
}

// The table's name and columns as the database has them, found without
// regard to case; false when there is no such table. Only names read here
// ever stand in a statement.
bool TableColumns(Connection* h, bool postgres, const std::string& wanted, std::string& table,
                  std::vector<std::string>& columns) {
  if (!ValidName(wanted)) return false;
  {
    Statement s(h, postgres ? "SELECT table_name FROM information_schema.tables WHERE "
                              "table_schema = current_schema() AND lower(table_name) = lower(?)"
                            : "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') "
                              "AND lower(name) = lower(?)");
    s.Text(Utf8(wanted));
    if (!s.Row()) return false;
    table = s.TextColumn(0);
  }
  Statement s(h, postgres ? "SELECT column_name FROM information_schema.columns WHERE "
                            "table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position"
                          : "SELECT name FROM pragma_table_info(?)");
  s.Text(Utf8(table));
  while (s.Row()) columns.push_back(s.TextColumn(0));
  return !columns.empty();
}

// The database's own spelling of a column, "" when the table has none.
std::string ColumnNamed(const std::vector<std::string>& columns, const std::string& wanted) {
  for (const std::string& c : columns)
    if (Lower(c) == Lower(wanted)) return c;
  return "";
}

std::string UrlEncoded(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') out += static_cast<char>(ch);
    else if (ch == ' ') out += '+';
    else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A LIKE pattern that finds `text` anywhere in a value ("!" escapes).
std::string ContainsPattern(const std::string& text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!') out += '!';
    out += ch;
  }
  return out + "%";
}

// The stored values of the address column that a member line reads as the
// address `bare` (any case, with or without a display name or brackets),
// as the member file export writes them and the fan-out reads them back.
bool MemberValues(Connection* h, const std::string& table, const std::string& column,
                  const std::string& bare, std::vector<std::string>& values) {
  const std::string sql = "SELECT DISTINCT " + Quoted(column) + " FROM " + Quoted(table) + " WHERE lower(" +
                          Quoted(column) + ") LIKE ? ESCAPE '!'";
  Statement s(h, sql.c_str());
  s.Text(ContainsPattern(Utf8(Lower(bare))));
  StepResult r;
  while ((r = s.Step()) == StepResult::kRow) {
    if (s.IsNull(0)) continue;
    const std::string value = s.TextColumn(0);
    if (Lower(core::NormalizeAddress(core::Trim(value), true)) == Lower(bare)) values.push_back(s.Column(0));
  }
  return r == StepResult::kDone;
}

// Deletes the rows of the member `bare` (MemberValues) in one write
// transaction of the list's database (which holds no account tables to
// lock, so not Connection::Begin): the rows looked at are the rows
// deleted. `removed` counts them.
bool RemoveMemberRows(LayerState& st, Connection* h, bool postgres, const std::string& table,
                      const std::string& column, const std::string& bare, int64_t& removed) {
  if (!Run(h, postgres ? "BEGIN" : "BEGIN IMMEDIATE")) return false;
  std::vector<std::string> values;
  bool ok = MemberValues(h, table, column, bare, values);
  const std::string sql = "DELETE FROM " + Quoted(table) + " WHERE " + Quoted(column) + " = ?";
  for (size_t i = 0; ok && i < values.size(); ++i) {
    Statement s(h, sql.c_str());
    s.Text(values[i]);
    ok = s.Done();
    if (ok) removed += h->Changes();
  }
  if (!ok) {
    st.lastError = h->Error();
    Run(h, "ROLLBACK");
    removed = 0;
    return false;
  }
  return Run(h, "COMMIT");
}

}  // namespace
}  // namespace db

int32_t DBEmailFile(DBTextIn connection, DBTextIn table, DBTextIn fileName, DBTextIn columns) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    const db::ListSource src = db::ParseListSource(ReadShortText(connection));
    const std::string tableName = ReadShortText(table);
    const std::string file = ReadShortText(fileName);
    if (src.connection.empty() || file.empty()) return 0;
    std::vector<std::string> names = {src.addressColumn};
    if (!src.rightsColumn.empty()) names.push_back(src.rightsColumn);
    if (!src.paramsColumn.empty()) names.push_back(src.paramsColumn);
    std::vector<std::string> tokens;
    {
      const std::string list = ReadShortText(columns);
      size_t pos = 0;
      while (pos < list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        if (!item.empty()) tokens.push_back(item);
        pos = end + 1;
      }
    }
    db::Connection* h = db::Other(st, src.connection);
    if (!h) return 0;
    std::string realTable;
    std::vector<std::string> tableColumns;
    if (!db::TableColumns(h, db::IsPostgresText(src.connection), tableName, realTable, tableColumns)) {
      st.lastError = "no such member table";
      return 0;
    }
    std::vector<std::string> selected;
    for (const std::string& n : names) {
      const std::string real = db::ColumnNamed(tableColumns, n);
      if (real.empty()) {
        st.lastError = "no such member column";
        return 0;
      }
      selected.push_back(real);
    }
    // Token columns that the table lacks give empty values.
    std::vector<bool> present;
    for (const std::string& t : tokens) {
      const std::string real = db::ColumnNamed(tableColumns, t);
      present.push_back(!real.empty());
      if (!real.empty()) selected.push_back(real);
    }
    std::string sql = "SELECT ";
    for (size_t i = 0; i < selected.size(); ++i) sql += (i ? ", " : "") + db::Quoted(selected[i]);
    sql += " FROM " + db::Quoted(realTable);
    db::Statement s(h, sql.c_str());
    std::string out;
    db::StepResult r;
    while ((r = s.Step()) == db::StepResult::kRow) {
      size_t col = 0;
      const std::string address = s.IsNull(0) ? "" : s.TextColumn(col);
      ++col;
      std::string rights, params;
      if (!src.rightsColumn.empty()) {
        rights = s.IsNull(static_cast<int>(col)) ? "" : s.TextColumn(static_cast<int>(col));
        ++col;
      }
      if (!src.paramsColumn.empty()) {
        params = s.IsNull(static_cast<int>(col)) ? "" : s.TextColumn(static_cast<int>(col));
        ++col;
      }
      for (size_t i = 0; i < tokens.size(); ++i) {
        std::string value;
        if (present[i]) {
          value = s.IsNull(static_cast<int>(col)) ? "" : s.TextColumn(static_cast<int>(col));
          ++col;
        }
        if (!params.empty()) params += "&";
        params += db::UrlEncoded(tokens[i]) + "=" + db::UrlEncoded(value);
      }
      if (address.empty() || db::HasLineBreak(address) || db::HasLineBreak(rights) ||
          db::HasLineBreak(params) || address.find(';') != std::string::npos)
        continue;  // no member line can carry it
      out += address + ";" + rights + ";" + params + "\r\n";
    }
    if (r != db::StepResult::kDone) {
      st.lastError = h->Error();
      return 0;
    }
    return platform::WriteFileAtomic(file, out) ? 1 : 0;
  });
}

int32_t DBRemoveEmailList(DBTextIn connection, DBTextIn table, DBTextIn address) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    const std::string connectionText = ReadShortText(connection);
    const std::string tableName = ReadShortText(table);
    const std::string bare = ReadShortText(address);
    if (db::HasNul(connectionText) || db::HasNul(tableName) || db::HasNul(bare)) {
      st.lastError = "a NUL in a member text";
      return 0;
    }
    const db::ListSource src = db::ParseListSource(connectionText);
    if (src.connection.empty() || bare.empty()) return 0;
    db::Connection* h = db::Other(st, src.connection);
    if (!h) return 0;
    std::string realTable;
    std::vector<std::string> tableColumns;
    if (!db::TableColumns(h, db::IsPostgresText(src.connection), tableName, realTable, tableColumns))
      return 0;
    const std::string column = db::ColumnNamed(tableColumns, src.addressColumn);
    if (column.empty()) return 0;
    int64_t removed = 0;
    if (!db::RemoveMemberRows(st, h, db::IsPostgresText(src.connection), realTable, column, bare, removed))
      return 0;
    return removed > 0 ? 1 : 0;
  });
}

// ---- Not implemented yet: each gives its "no result" value ----
// (The domain, account and challenge-response stores add these.)

// The domain functions are in db/domains.cpp.
int32_t DBMakeDomainPrimary(DBTextIn) { return 0; }

// The account functions are in db/accounts.cpp.

int32_t DBGLDeleteOld(DBTextIn, int32_t) { return 0; }
int32_t DBGLGet(DBTextIn, DBTextIn, int32_t*) { return 0; }
int32_t DBGLSet(DBTextIn, DBTextIn, int32_t) { return 0; }
int32_t DBGetChallengeOlderFolders(DBTextIn, int32_t, int32_t* length, char** buffer) {
  if (length) *length = 0;
  if (buffer) *buffer = nullptr;
  return 0;
}
int32_t DBDeleteChallengeFolder(DBTextIn, DBTextIn) { return 0; }
int32_t DBGetChallengeFolder(DBTextIn, DBTextIn, DBTextIn, DBTextOut) { return 0; }
int32_t DBUpdateDB(void) { return 0; }

}  // extern "C"

// ---- Members of a list table, one address at a time ----
// The list server's JOIN and LEAVE. A row's address may carry a display
// name ("Carl <carl@one.test>"); rows are matched by the bare address,
// without regard to case, and new rows hold the bare address.

namespace db {
namespace {

std::string BareLower(const std::string& text) {
  std::string s = text;
  const size_t open = s.rfind('<');
  if (open != std::string::npos) {
    const size_t close = s.find('>', open);
    s = s.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return Lower(s);
}

// The member table of a list source and the database's spelling of its
// address, rights and parameters columns ("" for a column the source does
// not name); false, with the reason in lastError, when one is missing.
struct MemberTable {
  Connection* h = nullptr;
  bool postgres = false;
  std::string table, address, rights, params;
};

// Runs body in a transaction that holds the member table against other
// writers from its start (SQLite: an immediate transaction; PostgreSQL: the
// table locked), so a look and the change it decides are one step.
template <class F>
bool InMemberTransaction(LayerState& st, const MemberTable& t, F&& body) {
  const std::string lock = "LOCK TABLE " + Quoted(t.table) + " IN SHARE ROW EXCLUSIVE MODE";
  const bool begun = t.postgres ? Exec(st, t.h, "BEGIN") && Exec(st, t.h, lock.c_str())
                                : Exec(st, t.h, "BEGIN IMMEDIATE");
  if (!begun || !body()) {
    Run(t.h, "ROLLBACK");
    return false;
  }
  return Exec(st, t.h, "COMMIT");
}

bool OpenMemberTable(LayerState& st, const ListSource& src, const std::string& wanted, MemberTable& t) {
  t.h = Other(st, src.connection);
  if (!t.h) return false;
  t.postgres = IsPostgresText(src.connection);
  std::vector<std::string> columns;
  if (!TableColumns(t.h, t.postgres, wanted, t.table, columns)) {
    st.lastError = "no such member table";
    return false;
  }
  t.address = ColumnNamed(columns, src.addressColumn);
  t.rights = src.rightsColumn.empty() ? "" : ColumnNamed(columns, src.rightsColumn);
  t.params = src.paramsColumn.empty() ? "" : ColumnNamed(columns, src.paramsColumn);
  if (t.address.empty() || (t.rights.empty() && !src.rightsColumn.empty()) ||
      (t.params.empty() && !src.paramsColumn.empty())) {
    st.lastError = "no such member column";
    return false;
  }
  return true;
}

// The stored address values of the rows whose bare address is `bare`.
bool RowsOf(LayerState& st, const MemberTable& t, const std::string& bare, std::vector<std::string>& found) {
  const std::string sql = "SELECT " + Quoted(t.address) + " FROM " + Quoted(t.table);
  Statement s(t.h, sql.c_str());
  StepResult r;
  while ((r = s.Step()) == StepResult::kRow)
    if (!s.IsNull(0) && BareLower(s.TextColumn(0)) == bare) found.push_back(s.Column(0));
  if (r == StepResult::kDone) return true;
  st.lastError = t.h->Error();
  return false;
}

// A text that a member line or a statement value cannot carry.
bool UnfitValue(const std::string& s) { return s.find_first_of(std::string("\r\n;\0", 4)) != std::string::npos; }

// One member change: the table of the list source opened, the rows of the
// bare address found and `change(table, rows)` run, in one transaction that
// holds the table. Its answer (1 or 2) is the result; 0 when anything fails
// or `fit` is false.
template <class F>
int32_t ChangeOneMember(LayerState& st, DBTextIn connection, DBTextIn table, const std::string& bare, bool fit,
                        F&& change) {
  const ListSource src = ParseListSource(ReadShortText(connection));
  if (src.connection.empty() || bare.empty() || UnfitValue(bare) || !fit) {
    st.lastError = "no member address, or a value no member line can carry";
    return 0;
  }
  MemberTable t;
  if (!OpenMemberTable(st, src, ReadShortText(table), t)) return 0;
  int32_t result = 0;
  InMemberTransaction(st, t, [&] {
    std::vector<std::string> found;
    if (!RowsOf(st, t, BareLower(bare), found)) return false;
    result = change(t, found);
    return result != 0;
  });
  return result;
}

}  // namespace
}  // namespace db

extern "C" {

int32_t DBAddListMember(DBTextIn connection, DBTextIn table, DBTextIn address, DBTextIn rights, DBTextIn params) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    const std::string bare = ReadShortText(address), r = ReadShortText(rights), p = ReadShortText(params);
    const bool fit = !db::UnfitValue(r) && p.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    return db::ChangeOneMember(st, connection, table, bare, fit, [&](const db::MemberTable& t, const auto& found) {
      if (!found.empty()) return 2;
      std::string sql = "INSERT INTO " + db::Quoted(t.table) + " (" + db::Quoted(t.address);
      std::string values = "?";
      if (!t.rights.empty()) sql += ", " + db::Quoted(t.rights), values += ", ?";
      if (!t.params.empty()) sql += ", " + db::Quoted(t.params), values += ", ?";
      sql += ") VALUES (" + values + ")";
      db::Statement s(t.h, sql.c_str());
      s.Text(db::Utf8(bare));
      if (!t.rights.empty()) s.Text(db::Utf8(r));
      if (!t.params.empty()) s.Text(db::Utf8(p));
      return db::Finish(st, t.h, s) ? 1 : 0;
    });
  });
}

int32_t DBDeleteListMember(DBTextIn connection, DBTextIn table, DBTextIn address) {
  return db::Guard<int32_t>(0, [&](LayerState& st) -> int32_t {
    return db::ChangeOneMember(st, connection, table, ReadShortText(address), true,
                               [&](const db::MemberTable& t, const auto& found) {
                                 const std::string sql = "DELETE FROM " + db::Quoted(t.table) + " WHERE " +
                                                         db::Quoted(t.address) + " = ?";
                                 for (const std::string& stored : found) {
                                   db::Statement s(t.h, sql.c_str());
                                   s.Text(stored);
                                   if (!db::Finish(st, t.h, s)) return 0;
                                 }
                                 return found.empty() ? 2 : 1;
                               });
  });
}

}  // extern "C"
