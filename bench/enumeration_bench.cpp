// Walking the 100,000 accounts of one domain through the enumeration
// functions (file storage), without a query and with a three-term query.
// Items per second = account records looked at per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/account_settings.h"
#include "api/enumeration.h"
#include "api/frame.h"
#include "api/wiring.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/apiconstants.h"
#include "store/sample_installation.h"

namespace {

// Builds one installation holding a users.cfg of generated accounts and times complete walks over
// it. Both benchmarks call Shared() before their timing loop, so the first of them to run pays for
// writing the file and no measurement includes it. WalkAll then does a full open, read and close
// per iteration and returns how many records came back.
constexpr int kAccounts = 100000;
constexpr char kDomain[] = "example.test";

void SetText(platform::Record& r, int32_t id, const std::string& v) {
  api::WriteUserProperty(r, id, v.data(), static_cast<int32_t>(v.size()));
}

struct Installation {
  Installation() {
    benchsupport::StartSampleApi(folder);
    store::InstallApiConstants(folder);
    api::InitImpl(folder.c_str());
    // users.cfg written directly: one scrambled record after another.
    platform::CreateFolders(folder + "config/" + kDomain + "/");
    benchsupport::WriteUsersFile(folder + "config/" + kDomain + "/users.cfg", kAccounts, [](int i) {
      const char* const names[] = {"Anna", "Bert", "Carla", "Dieter", "Eva", "Frank", "Greta"};
      platform::Record r(store::kUserRecordSize);
      // Accounts 3, 13, 23 and so on get type 1, so the query's first term passes nine accounts in
      // ten.
      uint8_t type = i % 10 == 3 ? 1 : 0;
      api::WriteUserProperty(r, store::accountprop::kAccountType, &type, 1);
      SetText(r, store::accountprop::kFullName,
              std::string(names[i % 7]) + " Number" + std::to_string(i));
      SetText(r, store::accountprop::kAliasList, "user" + std::to_string(i));
      SetText(r, store::accountprop::kMailboxName, "user" + std::to_string(i));
      // 37 and 1000 share no factor, so every run of 1,000 accounts takes each limit from 0 to 999
      // once.
      uint32_t limit = static_cast<uint32_t>((i * 37) % 1000);
      api::WriteUserProperty(r, store::accountprop::kMailboxSizeLimit, &limit, 4);
      return r;
    });
  }
  // Must stay declared before folder, which is initialised from it.
  benchsupport::TempFolder temp{"ma-bench"};
  const std::string folder = temp.path();
};

Installation& Shared() {
  static Installation inst;
  return inst;
}

int64_t WalkAll(const char* query) {
  void* h = nullptr;
  // -1 keeps a failed start apart from a walk that matched nothing, which returns 0.
  if (!api::APIInitUsersQueryImpl(&h, kDomain, query)) return -1;
  std::vector<char> r(store::kUserRecordSize);
  int64_t n = 0;
  while (api::APINextUserImpl(h, r.data(), static_cast<int32_t>(r.size()))) ++n;
  api::APIDoneUsersImpl(h);
  return n;
}

void BM_WalkUnfiltered(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    const int64_t n = WalkAll(nullptr);
    if (n != kAccounts) state.SkipWithError("walk incomplete");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}
BENCHMARK(BM_WalkUnfiltered)->Unit(benchmark::kMillisecond);

void BM_WalkThreeTermQuery(benchmark::State& state) {
  Shared();
  // Account 14 is the first to pass all three terms: type 0, limit 14 * 37 = 518, and name index
  // 14 % 7 = 0, "Anna".
  const char* query =
      "u_account_type = '0' and u_mailbox_size_limit > '500' and u_full_name like 'a%'";
  int64_t found = 0;
  for (auto _ : state) {
    found = WalkAll(query);
    if (found <= 0) state.SkipWithError("query found nothing");
    benchmark::DoNotOptimize(found);
  }
  // Counts all accounts, not the matches, so the rate compares with the unfiltered walk.
  state.SetItemsProcessed(state.iterations() * kAccounts);
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_WalkThreeTermQuery)->Unit(benchmark::kMillisecond);

}  // namespace
