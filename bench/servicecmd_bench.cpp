// Round trips over the service command channel to the fake service.
//
// The benchmark programs are built without the test tree, so the fake
// service and its temporary folder are compiled in here from their sources.
#include <benchmark/benchmark.h>

#include "core/servicecmd.h"
#include "core/services.h"
#include "core/state.h"
#include "testsupport/fakeservice.cpp"
#include "testsupport/tempdir.cpp"

namespace {

struct Setup {
  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm =
      std::make_shared<testsupport::FakeServiceManager>(&fake);
  Setup() {
    core::ResetLibraryState();
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    scm->AddRunning("HalvoricSMTP");
    fake.SetAnswer("HalvoricSMTP", 1);
  }
  ~Setup() { core::ResetLibraryState(); }
};

// A command with an answer (4099): connect, write 20 bytes, read the answer.
void BM_CommandRoundTrip(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    int32_t r = core::SendServiceCommandWait(0, 1280, 0, 0);
    if (r != 1) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// A notification without an answer (4096), with the running test first.
void BM_PostCommand(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    int32_t r = core::PostServiceCommand(0, 1280, 0, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostCommand)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
