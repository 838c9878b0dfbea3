// Configuration backup and restore of a large installation beside tar with
// gzip on the same folders: 10,000 accounts in 100 domains (about 30 MB of
// users.cfg), log files, and a mail folder of messages of 5-200 KB plus one
// large message. Bytes per second of the packed folders, and the process's
// peak resident memory, which must stay flat whatever the largest file.
//
// Sizes: MA_BENCH_FULL=1 gives 200 MB of logs and a 1 GB mail folder with
// one 256 MB message; the default is scaled down (see bench/README.md).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/backup.h"
#include "api/frame.h"
#include "bench/bench_support.h"
#include "core/state.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace {

namespace fs = std::filesystem;

bool Full() { return std::getenv("MA_BENCH_FULL") != nullptr; }
constexpr int64_t kMB = 1048576;

// Mail-like text: words of a small vocabulary, so it compresses as mail does.
std::string TextBlock(size_t size, uint32_t seed) {
  static const char* words[] = {"the", "message", "server", "account", "delivery", "queue",
                                "Received:", "from", "by", "with", "ESMTP", "id", "for",
                                "Subject:", "meeting", "tomorrow", "at", "10:00", "regards"};
  std::string s;
  s.reserve(size + 16);
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += words[(x >> 16) % (sizeof words / sizeof *words)];
    s += (x & 0x700) == 0 ? "\r\n" : " ";
  }
  s.resize(size);
  return s;
}

void WriteFile(const std::string& path, int64_t size, uint32_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string block = TextBlock(static_cast<size_t>(std::min<int64_t>(size, 4 * kMB)), seed);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size()))
    out.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
}

struct Installation {
  benchsupport::TempFolder folder{"ma-backup-bench"};
  benchsupport::TempFolder out{"ma-backup-out"};
  int64_t bytes = 0;  // bytes of the packed folders

  Installation() {
    const std::string root = folder.path();
    benchsupport::StartSampleApi(root);
    api::InitImpl(root.c_str());
    store::SetConfigInt(store::setting::kBackupLogsFolder, 1);  // logs
    store::SetConfigInt(store::setting::kBackupMailFolder, 1);  // mail
    store::SetConfigInt(store::setting::kBackupMessageFiles, 1);  // message files too
    store::WriteConfigurationFiles();
    for (int d = 0; d < 100; ++d) {
      const std::string domain = "d" + std::to_string(d) + ".test";
      benchsupport::WriteUsersFile(root + "config/" + domain + "/users.cfg", 100, [&](int i) {
        return benchsupport::BenchUser("u" + std::to_string(i));
      });
    }
    const int64_t logs = (Full() ? 200 : 40) * kMB;
    for (int i = 0; i * 10 * kMB < logs; ++i)
      WriteFile(root + "logs/smtp-2026" + std::to_string(1000 + i) + ".log", 10 * kMB, 100 + i);
    const int64_t mail = (Full() ? 1024 : 192) * kMB, large = (Full() ? 256 : 64) * kMB;
    WriteFile(root + "mail/d0.test/u0/large.imap", large, 7);
    int64_t written = large;
    for (int i = 0; written < mail; ++i) {
      const int64_t size = (5 + (i * 37) % 196) * 1024;
      WriteFile(root + "mail/d" + std::to_string(i % 100) + ".test/u" + std::to_string(i % 7) + "/" +
                    std::to_string(i) + ".imap",
                size, i);
      written += size;
    }
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) bytes += static_cast<int64_t>(e.file_size());
    api::InitImpl(root.c_str());
  }
  ~Installation() { core::ResetLibraryState(); }
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void PeakMemory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void Shell(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_BackupConfig(benchmark::State& state) {
  auto& inst = Inst();
  for (auto _ : state)
    if (!api::BackupConfigPackage(inst.out.path() + "backup.pak", "", false))
      state.SkipWithError("backup failed");
  state.SetBytesProcessed(state.iterations() * inst.bytes);
  PeakMemory(state);
}
BENCHMARK(BM_BackupConfig)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RestoreConfig(benchmark::State& state) {
  auto& inst = Inst();
  for (auto _ : state)
    if (!api::RestoreConfigPackage(inst.out.path() + "backup.pak", ""))
      state.SkipWithError("restore failed");
  state.SetBytesProcessed(state.iterations() * inst.bytes);
  PeakMemory(state);
}
BENCHMARK(BM_RestoreConfig)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TarCzf(benchmark::State& state) {
  auto& inst = Inst();
  for (auto _ : state)
    Shell(state, "tar czf " + inst.out.path() + "backup.tgz -C " + inst.folder.path() + " .");
  state.SetBytesProcessed(state.iterations() * inst.bytes);
}
BENCHMARK(BM_TarCzf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TarXzf(benchmark::State& state) {
  auto& inst = Inst();
  for (auto _ : state)
    Shell(state, "tar xzf " + inst.out.path() + "backup.tgz -C " + inst.folder.path());
  state.SetBytesProcessed(state.iterations() * inst.bytes);
}
BENCHMARK(BM_TarXzf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
