// Module state: one object per module type, made once even when threads
// reach it first at the same moment, and made afresh after a reset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/state.h"

namespace {

// Counts how often CountedModule is constructed. It is atomic so that the count stays right even
// if several threads were to construct the object at once, which is the failure the first test
// looks for.
std::atomic<int> gMade{0};

struct CountedModule {
  CountedModule() { ++gMade; }
  int value = 7;
};
struct OtherModule {
  int value = 0;
};

TEST(ModuleState, ThreadsArrivingTogetherShareOneObject) {
  core::ResetLibraryState();
  gMade = 0;
  std::atomic<bool> go{false};
  std::vector<CountedModule*> seen(8, nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        CountedModule& m = core::ModuleState<CountedModule>();
        // Each thread writes to its own slot of seen, so the slots need no lock; the main thread
        // reads them after the joins.
        if (seen[t] == nullptr) seen[t] = &m;
        if (seen[t] != &m || m.value != 7) ++bad;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(gMade.load(), 1);
  EXPECT_EQ(bad.load(), 0);
  for (CountedModule* p : seen) EXPECT_EQ(p, &core::ModuleState<CountedModule>());
}

TEST(ModuleState, ResetStartsEveryModuleAgain) {
  core::ResetLibraryState();
  core::ModuleState<OtherModule>().value = 42;
  gMade = 0;
  core::ModuleState<CountedModule>().value = 9;
  EXPECT_EQ(core::ModuleState<OtherModule>().value, 42);

  core::ResetLibraryState(core::kEarlierProfile);
  EXPECT_EQ(core::ModuleState<OtherModule>().value, 0);
  EXPECT_EQ(core::ModuleState<CountedModule>().value, 7);
  // The count is 2: one object before the reset, where 9 was stored, and a new one after it, whose
  // value is 7 again.
  EXPECT_EQ(gMade.load(), 2);
  EXPECT_EQ(core::Library().profile().name, "PeltoCOM");
  core::ResetLibraryState();
  EXPECT_EQ(core::Library().profile().name, "api");
}

}  // namespace
