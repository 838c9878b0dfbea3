// The account store on a domain of 100,000 accounts (a users.cfg of about
// 285 MB): warm lookups by alias and by address, an unknown address on an
// unchanged file, and adding 2,500 / 5,000 / 10,000 accounts the way AddUser
// does (alias check, login check, append). Beside the lookup by address, in
// the same run: SQLite's indexed lookup of the same 100,000 records (address
// primary key, the 2,848-byte record as a blob; exclusive locking, a page
// cache that holds the whole table, every row read once first).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/scramble.h"
#include "core/state.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

constexpr int kAccounts = 100000;

platform::Record User(const std::string& alias) { return benchsupport::BenchUser(alias); }

// The i-th of a sequence that visits every account number in a spread order
// (step prime to kAccounts), computed without overflow for any i.
int Spread(uint64_t i, uint64_t step = 7919) { return static_cast<int>((i * step) % kAccounts); }

// A fresh installation folder with the domains bench.test (100,000
// accounts) and grow.test (empty); removed at exit.
class Installation {
 public:
  Installation() {
    fs::create_directories(Win() + "config/bench.test");
    fs::create_directories(Win() + "config/grow.test");
    fs::create_directories(Win() + "mail");
    Reset();
    benchsupport::WriteUsersFile(Win() + "config\\bench.test\\users.cfg", kAccounts,
                                 [](int i) { return User("user" + std::to_string(i)); });
  }
  ~Installation() { core::ResetLibraryState(); }
  std::string Win() const { return folder_.path(); }
  void Reset() {
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(Win());
    store::SetConfigInt(store::setting::kAccountCacheSize, 1000);
    store::AppendDomainName("bench.test", 1);
    store::AppendDomainName("grow.test", 1);
    store::InitAccountCache();
  }

 private:
  benchsupport::TempFolder folder_{"ma-accounts-bench"};
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_GetUserIndexWarm(benchmark::State& state) {
  Inst();
  store::FindAccountIndex("bench.test", "user1");  // builds the index once
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string alias = "user" + std::to_string(Spread(i++));
    benchmark::DoNotOptimize(store::FindAccountIndex("bench.test", alias));
  }
}
BENCHMARK(BM_GetUserIndexWarm)->Unit(benchmark::kMicrosecond);

void BM_FindAccountWarm(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  store::FindAccount("user99999@bench.test", r, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FindAccount("user99999@bench.test", r, true));
  }
}
BENCHMARK(BM_FindAccountWarm)->Unit(benchmark::kMicrosecond);

// Every address is looked up once before the timing starts, so each timed
// lookup is a cache hit however long the run is.
void BM_FindAccountWarmManyAddresses(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  static const bool warmed = [] {
    platform::Record w(store::kUserRecordSize);
    for (int k = 0; k < kAccounts; ++k)
      if (!store::FindAccount("user" + std::to_string(k) + "@bench.test", w, true)) return false;
    return true;
  }();
  if (!warmed) state.SkipWithError("an account was not found");
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string address = "user" + std::to_string(Spread(i++, 104729)) + "@bench.test";
    benchmark::DoNotOptimize(store::FindAccount(address, r, true));
  }
}
BENCHMARK(BM_FindAccountWarmManyAddresses)->Unit(benchmark::kMicrosecond);

// The same records in SQLite, built once: table users(address primary key,
// record blob), the records as users.cfg holds them.
class SqliteTable {
 public:
  SqliteTable() {
    const std::string file = Inst().Win() + "users.sqlite";
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA cache_size=-1048576");  // 1 GB: the whole table stays in memory
    Exec("PRAGMA journal_mode=OFF");
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE users(address TEXT PRIMARY KEY, record BLOB) WITHOUT ROWID");
    Exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO users VALUES(?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      platform::Record r = User("user" + std::to_string(i));
      core::ScrambleBuffer(r.data(), static_cast<int>(r.size()), 0);
      const std::string address = "user" + std::to_string(i) + "@bench.test";
      sqlite3_bind_text(ins, 1, address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec("COMMIT");
    sqlite3_prepare_v2(db_, "SELECT record FROM users WHERE address = ?", -1, &select_, nullptr);
    platform::Record r(store::kUserRecordSize);
    for (int i = 0; i < kAccounts; ++i)
      if (!Lookup("user" + std::to_string(i) + "@bench.test", r)) ok_ = false;
  }
  ~SqliteTable() {
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_ && select_ != nullptr; }
  // The record of an address, unscrambled as the store gives it.
  bool Lookup(const std::string& address, platform::RecordView out) {
    sqlite3_bind_text(select_, 1, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(select_) == SQLITE_ROW &&
        sqlite3_column_bytes(select_, 0) == static_cast<int>(out.size())) {
      std::memcpy(out.data(), sqlite3_column_blob(select_, 0), out.size());
      core::ScrambleBuffer(out.data(), static_cast<int>(out.size()), 0);
      found = true;
    }
    sqlite3_reset(select_);
    return found;
  }

 private:
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  bool ok_ = true;
};

void BM_SqliteIndexedLookupManyAddresses(benchmark::State& state) {
  static SqliteTable table;
  if (!table.ok()) state.SkipWithError("SQLite table not built");
  platform::Record r(store::kUserRecordSize);
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string address = "user" + std::to_string(Spread(i++, 104729)) + "@bench.test";
    benchmark::DoNotOptimize(table.Lookup(address, r));
  }
}
BENCHMARK(BM_SqliteIndexedLookupManyAddresses)->Unit(benchmark::kMicrosecond);

void BM_UnknownAddressUnchangedFile(benchmark::State& state) {
  Inst();
  platform::Record r(store::kUserRecordSize);
  store::FindAccountIndex("bench.test", "user1");
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FindAccount("nobody@bench.test", r, true));
  }
}
BENCHMARK(BM_UnknownAddressUnchangedFile)->Unit(benchmark::kMicrosecond);

// Adding n accounts to a domain that already holds n: the time per account
// (the per_account counter) must stay flat as n grows (not quadratic).
void BM_AddAccounts(benchmark::State& state) {
  Inst();
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::DeleteFile(Inst().Win() + "config/grow.test/users.cfg");
    for (int i = 0; i < n; ++i) {
      int32_t index = -1;
      store::WriteAccount("grow.test", User("pre" + std::to_string(i)), index, "");
    }
    ++round;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      const std::string alias = "add" + std::to_string(round) + "x" + std::to_string(i);
      platform::Record r = User(alias);
      if (!store::CheckNewAlias("grow.test", r.Text(uo::kAliasList, 255)))
        state.SkipWithError("alias taken");
      if (store::CheckForMailbox(alias, "pw-" + alias, r.Text(uo::kAliasList, 255), "grow.test"))
        state.SkipWithError("login ambiguous");
      int32_t index = -1;
      if (!store::WriteAccount("grow.test", r, index, "")) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_account"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddAccounts)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The share of the cross-process lock in adding accounts: the lock of
// users.cfg taken and released as often as BM_AddAccounts/10000 takes it.
void BM_UsersFileLock(benchmark::State& state) {
  Inst();
  const int n = static_cast<int>(state.range(0));
  const std::string path = store::UsersFilePath("grow.test");
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      platform::FileLock lock(path, platform::LockMode::Exclusive);
      benchmark::DoNotOptimize(lock.held());
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UsersFileLock)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
