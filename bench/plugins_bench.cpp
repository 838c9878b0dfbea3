// Filter plug-ins and executable-account programs: the sample plug-in
// loaded, called and unloaded for each message (as delivery does) beside
// calls to the same plug-in kept loaded; programs started per message
// (/bin/true through an executable account of kind 0).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/accountrecord.h"
#include "core/state.h"
#include "delivery/context.h"
#include "delivery/plugins.h"
#include "delivery/specialaccounts.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace {

// State shared by the benchmarks below: one message file and one connection context that names it.
// Members are initialised in declaration order, so root can take its path from folder, and both
// are ready before the constructor body runs.
struct Setup {
  benchsupport::TempFolder folder{"ma-plugins-bench"};
  std::string root = folder.path();
  delivery::TSMTPConnection c;
  Setup() {
    std::filesystem::create_directories(root + "config");
    std::filesystem::create_directories(root + "temp");
    // The reset comes before the store folders and the temp setting, so that these are applied to
    // fresh state.
    core::ResetLibraryState();
    benchsupport::UseStoreFolders(root);
    store::SetConfigText(store::setting::kTempFolder, root + "temp/");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any benchmark reads it.
    std::ofstream(root + "msg.tmp") << "Subject: bench\r\n\r\nbody\r\n.\r\n";
    c.MessageFile = root + "msg.tmp";
    c.Sender = "<sender@remote.test>";
    delivery::SetContextRecipients(c, "<a@one.test>;<b@two.test>;");
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_PluginLoadedPerMessage(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    bool accepted = false;
    benchmark::DoNotOptimize(delivery::CallFilterPlugin(s.c, MA_SAMPLE_FILTER, true, accepted));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginLoadedPerMessage);

void BM_PluginKeptLoaded(benchmark::State& state) {
  Setup& s = S();
  // Loading and symbol lookup stay outside the timed loop. RTLD_NOW resolves the plug-in's
  // functions here, so the first timed call does not pay for lazy binding.
  void* library = dlopen(MA_SAMPLE_FILTER, RTLD_NOW | RTLD_LOCAL);
  auto proc = reinterpret_cast<PeltoFilterProc2Fn>(dlsym(library, "PeltoFilterProc2"));
  for (auto _ : state) {
    // Building the fields is timed along with the call, because it is repeated for each message
    // even when the library stays loaded.
    const delivery::FilterFields fields = delivery::MakeFilterFields(s.c);
    benchmark::DoNotOptimize(delivery::CallFilterProc2(proc, fields, s.c));
  }
  // Unloading waits until the loop has ended, since proc points into the library.
  dlclose(library);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginKeptLoaded);

void BM_ProgramRuns(benchmark::State& state) {
  Setup& s = S();
  // The account exists only as this in-memory record, so no users file is needed; the field
  // offsets are looked up once, before timing starts.
  platform::Record account(core::kUserRecordSize);
  account.SetU8(store::useroff::kAccountType, 2);
  account.SetText(store::FindUserField(store::accountprop::kExecProgram)->field.offset, 255,
                  "/bin/true");
  account.SetText(store::FindUserField(store::accountprop::kExecText81)->field.offset, 255,
                  "%%Subject%% x");
  account.SetU8(store::FindUserField(store::accountprop::kExecNumber83)->field.offset, 0);
  for (auto _ : state) benchmark::DoNotOptimize(delivery::RunAccountExecutable(s.c, account));
  state.SetItemsProcessed(state.iterations());
}
// The program runs in another process, whose CPU time is not part of this thread's, so rates are
// based on wall-clock time.
BENCHMARK(BM_ProgramRuns)->UseRealTime();

}  // namespace
