// Log lines per second from 8 threads into the daily-file sink, direct and
// buffered.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/state.h"
#include "platform/process.h"
#include "platform/path.h"
#include "store/logwriter.h"

namespace {

// Has several threads write the same log line into one daily file, with a buffer size of 0 or
// 65536. Thread 0 alone prepares the settings and folder before the loop and removes them after
// it.
std::string g_folder;  // Linux path of the bench's log folder

void Setup(int32_t bufferSize) {
  core::ResetLibraryState();
  namespace fs = std::filesystem;
  g_folder = (fs::temp_directory_path() / "ma-logbench").string();
  // The folder name is fixed, so leftovers of an earlier run are removed first.
  fs::remove_all(g_folder);
  fs::create_directories(g_folder);
  store::UpdateLogSettings([&](auto& s) {
    s.logsFolder = platform::WindowsPath(g_folder) + "\\";
    s.levels[0] = 3;
    s.bufferSize = bufferSize;
  });
}

void Teardown() {
  core::ResetLibraryState();  // flushes what is buffered
  std::filesystem::remove_all(g_folder);
}

void LogLines(benchmark::State& state, int32_t bufferSize) {
  // The library holds all threads at the loop's start and end, so no line is written before Setup
  // finishes or after Teardown begins.
  if (state.thread_index() == 0) Setup(bufferSize);
  const uint32_t tid = platform::CurrentThreadId();
  for (auto _ : state) {
    store::WriteLog(tid, 0, "SMTP", "RCPT TO:<someone@example.test> accepted", 1);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) Teardown();
}

void BM_DailyFileDirect(benchmark::State& state) { LogLines(state, 0); }
void BM_DailyFileBuffered(benchmark::State& state) { LogLines(state, 65536); }

BENCHMARK(BM_DailyFileDirect)->Threads(8)->UseRealTime();
BENCHMARK(BM_DailyFileBuffered)->Threads(8)->UseRealTime();

}  // namespace
