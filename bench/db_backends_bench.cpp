// The database layer on SQLite and on PostgreSQL in the same run, each
// holding 100,000 accounts in 100 domains of 1,000 and another 100,000 in
// one domain: lookup by address (DBGetLocalUser), add (DBSaveUsers), login
// walk by address (DBAuthenticateUser/Next/Done), and lookups from 8
// threads. Lookups are timed in a domain of 1,000 accounts and in the one
// of 100,000, beside the same record found by a plain indexed join of the
// SQLite file through SQLite's own C interface (the peer). At the end the
// PostgreSQL/SQLite ratio of each per-call time is printed, and the ratio
// of the lookups at 100,000 accounts per domain to those at 1,000.
//
// PostgreSQL is a server of the run's own (testsupport/postgres.h) with
// its durable defaults; SQLite a file in a temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/accountrecord.h"
#include "core/state.h"
#include "db/backend.h"
#include "db/dbapi.h"
#include "testsupport/postgres.h"

namespace {

using db::ShortText;

constexpr int kDomains = 100;
constexpr int kPerDomain = 1000;
constexpr int kBigDomain = 100000;  // accounts of big.test
constexpr size_t kRecordBytes = core::kUserRecordSize;

std::string DomainName(int d) { return "d" + std::to_string(d) + ".test"; }
std::string Alias(int i) { return "user" + std::to_string(i); }

std::vector<unsigned char> Record(const std::string& alias) {
  std::vector<unsigned char> r(kRecordBytes, 0);
  auto put = [&](size_t off, const std::string& s) {
    r[off] = static_cast<unsigned char>(s.size());
    std::memcpy(r.data() + off + 1, s.data(), s.size());
  };
  put(260, alias + ";" + alias + ".alt");
  put(516, alias);
  put(772, "pw-" + alias);
  return r;
}

// Creates the tables through the layer and writes the accounts (with their
// alias rows) in one transaction on a connection of the run's own.
bool Fill(const std::string& connection) {
  if (DBSetConnection(ShortText(connection).data()) != 1 || DBCreateTables() != 1) return false;
  for (int d = 0; d < kDomains; ++d) DBAddDomain(ShortText(DomainName(d)).data());
  DBAddDomain(ShortText("grow.test").data());
  DBAddDomain(ShortText("big.test").data());
  db::ConnectionPtr h = db::OpenConnection(connection, false);
  if (!h || !h->Begin()) return false;
  auto add = [&](const std::string& domain, int position, const std::string& alias) {
    const auto rec = Record(alias);
    db::Statement s(h.get(), "INSERT INTO Users (Domain, Position, Aliases, Record) VALUES (?, ?, ?, ?)");
    s.Text(db::Key(domain)).Int(position).Text(alias + ";" + alias + ".alt").Blob(rec.data(), rec.size());
    if (!s.Done()) return false;
    // The account's alias rows, as the layer writes them with the account.
    for (const std::string& a : {alias, alias + ".alt"}) {
      db::Statement r(h.get(), "INSERT INTO UserAliases (Domain, Alias, Position) VALUES (?, ?, ?)");
      r.Text(db::Key(domain)).Text(a).Int(position);
      if (!r.Done()) return false;
    }
    return true;
  };
  for (int d = 0; d < kDomains; ++d)
    for (int i = 0; i < kPerDomain; ++i)
      if (!add(DomainName(d), i, Alias(d * kPerDomain + i))) return false;
  for (int i = 0; i < kBigDomain; ++i)
    if (!add("big.test", i, Alias(i))) return false;
  return db::Run(h.get(), "COMMIT") && db::Run(h.get(), "ANALYZE");
}

struct Backends {
  Backends() {
    std::string error;
    if (!pg.Start(&error, true) || !pg.CreateDatabase("bench", &error)) {
      std::fprintf(stderr, "PostgreSQL did not start: %s\n", error.c_str());
      std::exit(1);
    }
    texts["SQLite"] = folder.path() + "accounts.db";
    texts["PostgreSQL"] = pg.Uri("bench");
    for (const auto& [name, text] : texts) {
      if (!Fill(text)) {
        std::fprintf(stderr, "cannot fill %s\n", name.c_str());
        std::exit(1);
      }
    }
  }
  ~Backends() {
    DBDoneConnection();
    core::ResetLibraryState();
  }
  benchsupport::TempFolder folder{"ma-dbbackends-bench"};
  testsupport::PostgresServer pg;
  std::map<std::string, std::string> texts;
};

Backends& Env() {
  static Backends env;
  return env;
}

void Use(const std::string& backend) { DBSetConnection(ShortText(Env().texts[backend]).data()); }

// A spread of existing addresses.
std::string AddressAt(int64_t n) {
  const int i = static_cast<int>((n * 7919) % (kDomains * kPerDomain));
  return Alias(i) + "@" + DomainName(i / kPerDomain);
}

void BM_Lookup(benchmark::State& state, const std::string& backend) {
  if (state.thread_index() == 0) Use(backend);
  std::vector<unsigned char> rec(kRecordBytes);
  int64_t n = state.thread_index() * 100003;
  for (auto _ : state) {
    const ShortText a(AddressAt(n++));
    if (DBGetLocalUser(a.data(), rec.data()) != 1) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// An existing address of a domain of `perDomain` accounts (d0.test or
// big.test), spread over the domain.
std::string AddressIn(int perDomain, int64_t n) {
  const int i = static_cast<int>((n * 7919) % perDomain);
  return Alias(i) + "@" + (perDomain == kBigDomain ? std::string("big.test") : DomainName(0));
}

void BM_LookupInDomainOf(benchmark::State& state, const std::string& backend) {
  Use(backend);
  const int perDomain = static_cast<int>(state.range(0));
  std::vector<unsigned char> rec(kRecordBytes);
  int64_t n = 0;
  for (auto _ : state) {
    const ShortText a(AddressIn(perDomain, n++));
    if (DBGetLocalUser(a.data(), rec.data()) != 1) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer: the same record through an indexed join of the SQLite file,
// with SQLite's C interface alone (one prepared statement, reset per call).
void BM_SqliteJoinInDomainOf(benchmark::State& state) {
  const int perDomain = static_cast<int>(state.range(0));
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(Env().texts["SQLite"].c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open_v2 failed");
    sqlite3_close(h);
    return;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT u.Record FROM UserAliases a JOIN Users u ON u.Domain = a.Domain "
                     "AND u.Position = a.Position WHERE a.Domain = ? AND a.Alias = ?",
                     -1, &st, nullptr);
  std::vector<unsigned char> rec(kRecordBytes);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string address = AddressIn(perDomain, n++);
    const size_t at = address.find('@');
    const std::string alias = address.substr(0, at), domain = address.substr(at + 1);
    sqlite3_bind_text(st, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, alias.data(), static_cast<int>(alias.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("join found nothing");
    else std::memcpy(rec.data(), sqlite3_column_blob(st, 0), kRecordBytes);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  state.SetItemsProcessed(state.iterations());
}

void BM_Add(benchmark::State& state, const std::string& backend) {
  Use(backend);
  // New aliases in every run of the benchmark: the database refuses a
  // second account with one.
  static std::map<std::string, int64_t> next;
  int64_t& n = next[backend];
  const ShortText grow("grow.test");
  for (auto _ : state) {
    auto rec = Record("new" + std::to_string(n++));
    int32_t index = -1;
    if (DBSaveUsers(grow.data(), rec.data(), &index) != 1) state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Login(benchmark::State& state, const std::string& backend) {
  Use(backend);
  std::vector<unsigned char> rec(kRecordBytes);
  int64_t n = 0;
  for (auto _ : state) {
    const ShortText a(AddressAt(n++));
    const DBHandle h = DBAuthenticateUser(a.data(), 1);
    ShortText domain;
    int32_t index = -1;
    if (!h || DBAuthenticateNext(h, 0, rec.data(), domain.data(), &index) != 1)
      state.SkipWithError("login walk failed");
    DBAuthenticateDone(h, 1, index, rec.data(), domain.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  for (const std::string backend : {"SQLite", "PostgreSQL"}) {
    benchmark::RegisterBenchmark(("Lookup/" + backend).c_str(), BM_Lookup, backend)->UseRealTime();
    benchmark::RegisterBenchmark(("Add/" + backend).c_str(), BM_Add, backend)->UseRealTime();
    benchmark::RegisterBenchmark(("Login/" + backend).c_str(), BM_Login, backend)->UseRealTime();
    benchmark::RegisterBenchmark(("Lookup8Threads/" + backend).c_str(), BM_Lookup, backend)
        ->Threads(8)
        ->UseRealTime();
    for (int perDomain : {kPerDomain, kBigDomain})
      benchmark::RegisterBenchmark(("LookupInDomainOf/" + backend).c_str(), BM_LookupInDomainOf, backend)
          ->Arg(perDomain)
          ->UseRealTime();
  }
  for (int perDomain : {kPerDomain, kBigDomain})
    benchmark::RegisterBenchmark("SqliteJoinInDomainOf", BM_SqliteJoinInDomainOf)
        ->Arg(perDomain)
        ->UseRealTime();
}

// The console report, and per benchmark name the real time per call, for
// the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations == 0) continue;
      // Wall time per call (with 8 threads: of all threads' calls together).
      perCall_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }
  void PrintRatios() const {
    std::printf("\nPostgreSQL / SQLite, time per call:\n");
    for (const auto& [name, pgTime] : perCall_) {
      const size_t at = name.find("/PostgreSQL");
      if (at == std::string::npos) continue;
      std::string sqliteName = name;
      sqliteName.replace(at, 11, "/SQLite");
      const auto it = perCall_.find(sqliteName);
      if (it == perCall_.end() || it->second <= 0) continue;
      std::string label = name;  // the benchmark's name without the backend
      label.erase(at, 11);
      std::printf("  %-40s %8.1f us vs %8.1f us  ratio %.1f\n", label.c_str(), pgTime * 1e6,
                  it->second * 1e6, pgTime / it->second);
    }
    std::printf("\nLookups at %d accounts per domain / at %d, time per call:\n", kBigDomain,
                kPerDomain);
    for (const std::string prefix :
         {"LookupInDomainOf/SQLite", "LookupInDomainOf/PostgreSQL", "SqliteJoinInDomainOf"}) {
      const auto small = perCall_.find(prefix + "/" + std::to_string(kPerDomain) + "/real_time");
      const auto big = perCall_.find(prefix + "/" + std::to_string(kBigDomain) + "/real_time");
      if (small == perCall_.end() || big == perCall_.end() || small->second <= 0) continue;
      std::printf("  %-40s %8.1f us vs %8.1f us  ratio %.2f\n", prefix.c_str(), big->second * 1e6,
                  small->second * 1e6, big->second / small->second);
    }
  }

 private:
  std::map<std::string, double> perCall_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env();  // both databases filled before any timing
  Register();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
