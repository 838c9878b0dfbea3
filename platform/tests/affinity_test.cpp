/*
 * Checks processor binding in two ways: through a recording control installed in place of the
 * system one, and through the kernel's own answer for real threads. The recording tests install
 * their control, make the calls and reset it before checking, so a failed assertion cannot leave
 * it installed for later tests.
 */
#include "platform/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

std::vector<int> ThreadProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread, so the result depends on where this runs. The list
  // comes out ascending.
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

class RecordingAffinity : public platform::AffinityControl {
 public:
  explicit RecordingAffinity(bool available) : available_(available) {}
  bool Available() override { return available_; }
  platform::ProcessorSet SystemProcessors() override { return {0, 1, 2, 3}; }
  bool Bind(const platform::ProcessorSet& set) override {
    bound.push_back(set);
    return true;
  }
  std::vector<platform::ProcessorSet> bound;

 private:
  bool available_;
};

TEST(Affinity, InstalledControlSeesTheRequestedSets) {
  auto control = std::make_shared<RecordingAffinity>(true);
  platform::SetAffinityControl(control);
  EXPECT_TRUE(platform::SetProcessAffinity(false));
  EXPECT_TRUE(platform::SetProcessAffinity(true));
  platform::ResetAffinityControl();
  ASSERT_EQ(control->bound.size(), 2u);
  EXPECT_EQ(control->bound[0], (platform::ProcessorSet{0}));
  EXPECT_EQ(control->bound[1], (platform::ProcessorSet{0, 1, 2, 3}));
}

TEST(Affinity, MissingControlChangesNothing) {
  // With Available() false the request must fail without reaching Bind.
  auto control = std::make_shared<RecordingAffinity>(false);
  platform::SetAffinityControl(control);
  EXPECT_FALSE(platform::SetProcessAffinity(false));
  platform::ResetAffinityControl();
  EXPECT_TRUE(control->bound.empty());
}

// The system control binds the calling thread; the thread that started it
// keeps its own set.
TEST(Affinity, SystemControlBindsTheCallingThreadOnly) {
  const std::vector<int> before = ThreadProcessors();
  ASSERT_FALSE(before.empty());
  std::vector<int> alone, all;
  // Binding happens in a worker so the test's own thread keeps its set. The join makes both
  // vectors readable without a lock; a failed bind leaves them empty.
  std::thread worker([&] {
    if (!platform::SetProcessAffinity(false)) return;
    alone = ThreadProcessors();
    if (platform::SetProcessAffinity(true)) all = ThreadProcessors();
  });
  worker.join();
  // Where the allowed set lacks processor 0, say {2, 3}, the single-processor result is not
  // checked.
  if (before.front() == 0) {
    EXPECT_EQ(alone, std::vector<int>{0});
  }
  EXPECT_EQ(all, before) << "all processors the process may use";
  EXPECT_EQ(ThreadProcessors(), before);
}

}  // namespace
