// The domain store at scale: strict lookup among 1,000 and 10,000 domains
// (the hash index keeps it flat), loading a 10,000-domain list, and adding
// 1,000 domains through the API (each add writes its record and saves the
// configuration and the list).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/domains.h"
#include "api/frame.h"
#include "api/wiring.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/sample_installation.h"

namespace {

namespace fs = std::filesystem;

// A private installation folder, removed at the end.
struct Installation {
  fs::path root;
  // The same folder as a Windows path ending in a backslash, so file names can be appended
  // directly.
  std::string win;
  Installation() {
    std::string tmpl = (fs::temp_directory_path() / "ma-domains-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    win = platform::WindowsPath(root.string()) + "\\";
    fs::create_directories(root / "run");
    // Set before the API starts. The variable belongs to the whole process, so only one
    // Installation may exist at a time.
    setenv("MA_RUN_DIR", (root / "run").c_str(), 1);
    benchsupport::StartSampleApi(win);
  }
  ~Installation() {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
    // With an error code a failed removal does not throw, which in a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::string Name(int i) { return "domain" + std::to_string(i) + ".example.test"; }

// domains.cfg with n entries, and the count field at 0 (taken from the size).
void WriteList(const Installation& inst, int n) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(n) * 96);
  for (int i = 0; i < n; ++i) {
    // One entry is 96 bytes: a length byte, the name, then zeros. Entry 0 holds 20, then
    // domain0.example.test; replace overwrites as many zeros as it puts in, so the entry stays 96
    // bytes long.
    std::string e(96, '\0');
    const std::string name = Name(i);
    e[0] = static_cast<char>(name.size());
    e.replace(1, name.size(), name);
    bytes += e;
  }
  platform::WriteFileAtomic(inst.win + "config\\domains.cfg", bytes);
}

void BM_StrictLookup(benchmark::State& state) {
  Installation inst;
  const int n = static_cast<int>(state.range(0));
  WriteList(inst, n);
  if (api::InitImpl(inst.win.c_str()) != 0 || store::GetDomainListCount() != n) {
    state.SkipWithError("the list did not load");
    return;
  }
  std::vector<std::string> probes;
  // 7919 shares no factor with 1,000 or 10,000, so the probes jump about the list and repeat only
  // after n steps: for n = 1,000 they start 0, 919, 838. Building them here keeps string work out
  // of the loop.
  for (int i = 0; i < 1024; ++i) probes.push_back(Name((i * 7919) % n));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::DomainIndexOf(probes[i++ & 1023]));
  }
}
BENCHMARK(BM_StrictLookup)->Arg(1000)->Arg(10000);

void BM_LoadList10000(benchmark::State& state) {
  Installation inst;
  WriteList(inst, 10000);
  if (api::InitImpl(inst.win.c_str()) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  for (auto _ : state) {
    // Puts the count back to 0, so each load takes it from the file size again instead of starting
    // from the last pass's result.
    store::WriteConfigRecord([](platform::RecordView r) { r.SetI32(store::cfgoff::kDomainCount, 0); });
    store::LoadDomainList();
    if (store::GetDomainListCount() != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_LoadList10000)->Unit(benchmark::kMillisecond);

void BM_Add1000(benchmark::State& state) {
  std::vector<char> record(core::kDomainRecordSize, 0);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Lives in its own block so that setting up and deleting the folder both fall while the
      // clock is stopped.
      Installation inst;
      api::InitImpl(inst.win.c_str());
      state.ResumeTiming();
      for (int i = 0; i < 1000; ++i)
        if (api::AddDomainImpl(Name(i).c_str(), record.data(), static_cast<int32_t>(record.size())) != 0) {
          state.SkipWithError("add failed");
          break;
        }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Add1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
