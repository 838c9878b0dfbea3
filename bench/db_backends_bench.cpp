// The database layer on SQLite and on PostgreSQL in the same run, each
// holding 100,000 accounts (100 domains of 1,000): lookup by address
// (DBGetLocalUser), add (DBSaveUsers), login walk by address
// (DBAuthenticateUser/Next/Done), and lookups from 8 threads. At the end
// the PostgreSQL/SQLite ratio of each per-call time is printed.
//
// PostgreSQL is a server of the run's own (testsupport/postgres.h) with
// its durable defaults; SQLite a file in a temporary folder.
#include <benchmark/benchmark.h>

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
  db::ConnectionPtr h = db::OpenConnection(connection, false);
  if (!h || !h->Begin()) return false;
  for (int d = 0; d < kDomains; ++d) {
    for (int i = 0; i < kPerDomain; ++i) {
      const std::string alias = Alias(d * kPerDomain + i);
      const auto rec = Record(alias);
      db::Statement s(h.get(), "INSERT INTO Users (Domain, Position, Aliases, Record) VALUES (?, ?, ?, ?)");
      s.Text(db::Key(DomainName(d))).Int(i).Text(alias + ";" + alias + ".alt").Blob(rec.data(), rec.size());
      if (!s.Done()) return false;
      // The account's alias rows, as the layer writes them with the account.
      for (const std::string& a : {alias, alias + ".alt"}) {
        db::Statement r(h.get(), "INSERT INTO UserAliases (Domain, Alias, Position) VALUES (?, ?, ?)");
        r.Text(db::Key(DomainName(d))).Text(a).Int(i);
        if (!r.Done()) return false;
      }
    }
  }
  return db::Run(h.get(), "COMMIT");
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
  }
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
      std::printf("  %-40s %8.1f us vs %8.1f us  ratio %.1f\n", name.substr(0, at).c_str(),
                  pgTime * 1e6, it->second * 1e6, pgTime / it->second);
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
