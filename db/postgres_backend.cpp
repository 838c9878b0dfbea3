// The PostgreSQL backend over libpq.
//
// Connection text: a "postgresql://" URI or libpq's key=value form, passed
// to libpq as it stands. The layer adds what the text does not say: a
// connect time-out of kConnectTimeoutS seconds and a statement time-out of
// kStatementTimeoutMs (server side, "options=-c statement_timeout=..."),
// and always talks UTF-8. GSSAPI encryption is off unless the text asks for
// it: the Kerberos libraries keep memory past an unload of the layer. Every statement is sent with its values as
// parameters and waited for at most the statement time-out plus a second
// (poll on the socket); a server that does not answer by then loses the
// connection, and the next call opens a new one. Before each statement
// outside a transaction the connection is checked for a server that went
// away (a restart), and reopened.
//
// Results come in binary form: texts and byte strings as their bytes,
// integers big-endian.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "db/backend.h"

namespace db {
namespace {

constexpr int kConnectTimeoutS = 5;
constexpr int kStatementTimeoutMs = 10000;
constexpr int kAnswerGraceMs = 1000;

// Serializes the creation of tables by several servers at once.
#define MA_PG_DDL_LOCK "SELECT pg_advisory_xact_lock(72160016)"

const Schema kPostgresSchema = {
    {MA_PG_DDL_LOCK,
     "CREATE TABLE IF NOT EXISTS Domains (Position INTEGER NOT NULL, "
     "Name TEXT COLLATE \"C\" NOT NULL PRIMARY KEY, "
     "IPBinding TEXT COLLATE \"C\" NOT NULL DEFAULT '', Record BYTEA)",
     "CREATE TABLE IF NOT EXISTS Users (Domain TEXT COLLATE \"C\" NOT NULL, "
     "Position INTEGER NOT NULL, Aliases TEXT COLLATE \"C\" NOT NULL, Record BYTEA NOT NULL, "
     "PRIMARY KEY (Domain, Position))",
     "CREATE INDEX IF NOT EXISTS UsersAliases ON Users (Domain, Aliases, Position)",
     "CREATE TABLE IF NOT EXISTS UserAliases (Domain TEXT COLLATE \"C\" NOT NULL, "
     "Alias TEXT COLLATE \"C\" NOT NULL, Position INTEGER NOT NULL, PRIMARY KEY (Domain, Alias))",
     "CREATE INDEX IF NOT EXISTS UserAliasesPositions ON UserAliases (Domain, Position)"},
    {MA_PG_DDL_LOCK, "DROP TABLE IF EXISTS UserAliases", "DROP TABLE IF EXISTS Users",
     "DROP TABLE IF EXISTS Domains"},
    {MA_PG_DDL_LOCK,
     "CREATE TABLE IF NOT EXISTS Log (Id BIGSERIAL PRIMARY KEY, "
     "LogType INTEGER NOT NULL, Kind INTEGER NOT NULL, Instance TEXT, "
     "Service TEXT, ThreadId TEXT, LogTime TEXT, Message TEXT)"},
    {MA_PG_DDL_LOCK, "DROP TABLE IF EXISTS Log"},
    {MA_PG_DDL_LOCK,
     "CREATE TABLE IF NOT EXISTS Challenge (Sender TEXT NOT NULL, "
     "Recipient TEXT NOT NULL, Folder TEXT, State TEXT, Created DOUBLE PRECISION, "
     "PRIMARY KEY (Sender, Recipient))"},
    {MA_PG_DDL_LOCK, "DROP TABLE IF EXISTS Challenge"},
};

// The values a connection text gives to libpq's keywords (null when the
// text cannot be read).
struct Options {
  explicit Options(const std::string& text) {
    char* err = nullptr;
    opts = PQconninfoParse(text.c_str(), &err);
    if (err) {
      error = err;
      PQfreemem(err);
    }
  }
  ~Options() {
    if (opts) PQconninfoFree(opts);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  std::string Get(const char* key) const {
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (std::strcmp(o->keyword, key) == 0) return o->val ? o->val : "";
    return {};
  }
  PQconninfoOption* opts = nullptr;
  std::string error;
};

std::string Trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// The statement time-out an "options" value sets, else 0.
int StatementTimeoutIn(const std::string& options) {
  const std::string key = "statement_timeout=";
  const size_t p = options.find(key);
  if (p == std::string::npos) return 0;
  return std::atoi(options.c_str() + p + key.size());
}

void IgnoreNotice(void*, const char*) {}

class PgConnection;

class PgQuery : public Query {
 public:
  PgQuery(PgConnection* c, const char* sql);
  ~PgQuery() override { PQclear(res_); }
  bool ok() const override { return true; }
  void BindText(const std::string& s) override { Add(s, 0); }
  void BindInt(int64_t v) override { Add(std::to_string(v), 0); }
  void BindReal(double v) override {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    Add(buf, 0);
  }
  void BindBlob(const void* p, size_t n) override {
    Add(std::string(static_cast<const char*>(p), n), 1);
  }
  StepResult Step() override;
  bool IsNull(int col) const override { return PQgetisnull(res_, row_, col) != 0; }
  int64_t Int64(int col) const override {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row_, col));
    const int n = PQgetlength(res_, row_, col);
    if (n != 2 && n != 4 && n != 8) return 0;
    uint64_t v = (p[0] & 0x80) ? ~uint64_t{0} : 0;  // sign of the value
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
  }
  std::string Column(int col) const override {
    return std::string(PQgetvalue(res_, row_, col),
                       static_cast<size_t>(PQgetlength(res_, row_, col)));
  }

 private:
  void Add(std::string v, int format) {
    values_.push_back(std::move(v));
    formats_.push_back(format);
  }
  PgConnection* c_;
  std::string sql_;
  std::vector<std::string> values_;
  std::vector<int> formats_;
  PGresult* res_ = nullptr;
  int row_ = -1;
  bool ran_ = false;
};

class PgConnection : public Connection {
 public:
  PgConnection(PGconn* c, std::string text, int waitMs)
      : c_(c), text_(std::move(text)), waitMs_(waitMs) {}
  ~PgConnection() override {
    if (c_) PQfinish(c_);
  }
  std::unique_ptr<Query> Prepare(const char* sql) override {
    return std::make_unique<PgQuery>(this, sql);
  }
  int64_t Changes() const override { return changes_; }
  std::string Error() const override { return error_; }
  bool Usable() const override { return c_ && PQstatus(c_) == CONNECTION_OK; }
  bool Begin() override {
    if (!Run(this, "BEGIN")) return false;
    if (Run(this, "LOCK TABLE Domains, Users IN SHARE ROW EXCLUSIVE MODE")) return true;
    Run(this, "ROLLBACK");
    return false;
  }
  const Schema& Tables() const override { return kPostgresSchema; }
  size_t PoolSize() const override { return 8; }

  // Runs one statement; its result (rows or a command's count) or null
  // with the reason in Error().
  PGresult* Execute(const std::string& sql, const std::vector<std::string>& values,
                    const std::vector<int>& formats);

 private:
  void Fail(const char* message) { error_ = WithoutPassword(Trimmed(message), text_); }
  bool EnsureOpen();
  // Waits for the socket; false at the deadline.
  bool Wait(short events, std::chrono::steady_clock::time_point deadline);
  PGresult* TimedOut(PGresult* partial);

  PGconn* c_;
  std::string text_;
  int waitMs_;
  int64_t changes_ = 0;
  std::string error_;
};

PgQuery::PgQuery(PgConnection* c, const char* sql) : c_(c) {
  // "?" -> "$n", outside quoted literals.
  int n = 0;
  bool quoted = false;
  for (const char* p = sql; *p; ++p) {
    if (*p == '\'') quoted = !quoted;
    if (*p == '?' && !quoted) {
      sql_ += "$" + std::to_string(++n);
    } else {
      sql_ += *p;
    }
  }
}

StepResult PgQuery::Step() {
  if (!ran_) {
    ran_ = true;
    res_ = c_->Execute(sql_, values_, formats_);
  }
  if (!res_) return StepResult::kError;
  return ++row_ < PQntuples(res_) ? StepResult::kRow : StepResult::kDone;
}

bool PgConnection::EnsureOpen() {
  if (c_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE) {
    // A server that went away has closed the socket: seen here, not by
    // the statement.
    PQconsumeInput(c_);
    while (PGresult* stale = PQgetResult(c_)) PQclear(stale);
  }
  if (c_ && PQstatus(c_) == CONNECTION_OK) return true;
  if (c_ && PQtransactionStatus(c_) != PQTRANS_UNKNOWN && PQtransactionStatus(c_) != PQTRANS_IDLE) {
    return false;  // a transaction was lost; its caller rolls back
  }
  if (!c_) {
    error_ = "the connection to the database server was closed";
    return false;
  }
  PQreset(c_);
  if (PQstatus(c_) == CONNECTION_OK) return true;
  Fail(PQerrorMessage(c_));
  return false;
}

bool PgConnection::Wait(short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{PQsocket(c_), events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let libpq see the fault
  }
}

PGresult* PgConnection::TimedOut(PGresult* partial) {
  PQclear(partial);
  error_ = "the database server did not answer within " + std::to_string(waitMs_) + " ms";
  // The connection is given up; the server ends the statement at its own
  // time-out.
  PQfinish(c_);
  c_ = nullptr;
  return nullptr;
}

PGresult* PgConnection::Execute(const std::string& sql, const std::vector<std::string>& values,
                                const std::vector<int>& formats) {
  if (!EnsureOpen()) return nullptr;
  std::vector<const char*> v;
  std::vector<int> lengths;
  for (const auto& s : values) {
    v.push_back(s.c_str());
    lengths.push_back(static_cast<int>(s.size()));
  }
  if (!PQsendQueryParams(c_, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(),
                         lengths.data(), formats.data(), 1)) {
    Fail(PQerrorMessage(c_));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
  int flushed;
  while ((flushed = PQflush(c_)) == 1) {
    if (!Wait(POLLIN | POLLOUT, deadline)) return TimedOut(nullptr);
    if (!PQconsumeInput(c_)) break;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(c_)) {
      if (!Wait(POLLIN, deadline)) return TimedOut(last);
      if (!PQconsumeInput(c_)) break;
    }
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    const bool failed = PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK;
    if (last && !failed) {
      PQclear(r);  // the first failure stays
      continue;
    }
    PQclear(last);
    last = r;
    if (PQstatus(c_) != CONNECTION_OK) break;
  }
  if (!last) {
    Fail(PQerrorMessage(c_));
    return nullptr;
  }
  const ExecStatusType status = PQresultStatus(last);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Fail(PQresultErrorMessage(last));
    PQclear(last);
    return nullptr;
  }
  changes_ = std::atoll(PQcmdTuples(last));
  return last;
}

// libpq's keywords, for telling its key=value form from a file path.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    PQconninfoOption* d = PQconndefaults();
    for (PQconninfoOption* o = d; o && o->keyword; ++o) k.insert(o->keyword);
    if (d) PQconninfoFree(d);
    return k;
  }();
  return keywords;
}

}  // namespace

bool IsPostgresText(std::string_view c) {
  while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
  if (c.starts_with("postgresql://") || c.starts_with("postgres://")) return true;
  size_t n = 0;
  while (n < c.size() && ((c[n] >= 'a' && c[n] <= 'z') || c[n] == '_')) ++n;
  if (n == 0) return false;
  size_t eq = n;
  while (eq < c.size() && (c[eq] == ' ' || c[eq] == '\t')) ++eq;
  if (eq >= c.size() || c[eq] != '=') return false;
  return Keywords().count(std::string(c.substr(0, n))) > 0;
}

std::string WithoutPassword(const std::string& message, const std::string& connection) {
  if (!IsPostgresText(connection)) return message;
  std::string out = message;
  // The password as written in a URI's user info (maybe percent-encoded).
  const size_t scheme = connection.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t at = connection.find('@', start);
    const size_t slash = connection.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const size_t colon = connection.find(':', start);
      if (colon != std::string::npos && colon < at)
        ReplaceAll(out, connection.substr(colon + 1, at - colon - 1), "***");
    }
  }
  const Options o(connection);
  ReplaceAll(out, o.Get("password"), "***");
  return out;
}

ConnectionPtr OpenPostgres(const std::string& connection, std::string* error) {
  const Options o(connection);
  if (!o.opts) {
    if (error) *error = WithoutPassword(Trimmed(o.error.c_str()), connection);
    return nullptr;
  }
  const std::string options = o.Get("options");
  int waitMs = kStatementTimeoutMs;
  if (StatementTimeoutIn(options) > 0) waitMs = StatementTimeoutIn(options);
  const std::string connectTimeout = std::to_string(kConnectTimeoutS);
  const std::string defaultOptions = "-c statement_timeout=" + std::to_string(kStatementTimeoutMs);
  // Entries before "dbname" are defaults the text may override; those
  // after it hold whatever the text says.
  const char* keys[] = {"connect_timeout", "options", "gssencmode", "dbname", "client_encoding",
                        nullptr};
  const char* values[] = {connectTimeout.c_str(), defaultOptions.c_str(), "disable",
                          connection.c_str(), "UTF8", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    if (error)
      *error = WithoutPassword(Trimmed(c ? PQerrorMessage(c) : "out of memory"), connection);
    PQfinish(c);
    return nullptr;
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  return std::make_unique<PgConnection>(c, connection, waitMs + kAnswerGraceMs);
}

}  // namespace db
