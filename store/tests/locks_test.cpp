#include "store/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "core/state.h"

namespace {

using namespace std::chrono_literals;

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }
};

// True when `f` has not finished after a short wait (it is blocked).
template <class F>
bool StaysBlocked(std::future<F>& f) {
  return f.wait_for(150ms) == std::future_status::timeout;
}

TEST_F(LocksTest, SectionsAreRecursiveAndExcludeOtherThreads) {
  store::EnterGlobalLock(3);
  store::EnterGlobalLock(3);  // the owner does not block itself
  EXPECT_TRUE(store::GlobalLockHeldByCurrentThread(3));

  std::atomic<bool> entered{false};
  auto other = std::async(std::launch::async, [&] {
    store::EnterGlobalLock(3);
    entered = true;
    store::LeaveGlobalLock(3);
  });
  store::LeaveGlobalLock(3);
  EXPECT_TRUE(StaysBlocked(other));  // still held once
  EXPECT_FALSE(entered);
  store::LeaveGlobalLock(3);
  other.get();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(store::GlobalLockHeldByCurrentThread(3));
}

TEST_F(LocksTest, EmptyTableAndBadNumbersDoNothing) {
  store::LeaveGlobalLock(2);  // leave without enter: ignored
  store::CreateGlobalLocks(false);
  store::EnterGlobalLock(0);
  EXPECT_FALSE(store::GlobalLockHeldByCurrentThread(0));
  store::LeaveGlobalLock(0);
  store::EnterGlobalLock(8);
  store::LeaveGlobalLock(200);
  store::CreateGlobalLocks(true);
  store::EnterGlobalLock(0);
  EXPECT_TRUE(store::GlobalLockHeldByCurrentThread(0));
  store::LeaveGlobalLock(0);
}

TEST_F(LocksTest, NoDatabaseLockOptionNeverWaits) {
  std::promise<void> inside, release;
  auto holder = std::async(std::launch::async, [&] {
    store::EnterGlobalLock(5);
    inside.set_value();
    release.get_future().wait();
    store::LeaveGlobalLock(5);
  });
  inside.get_future().wait();

  store::SetNoDatabaseLock(true);
  auto caller = std::async(std::launch::async, [] {
    store::EnterLeaveDatabaseLock(true);
    store::EnterLeaveDatabaseLock(false);
  });
  EXPECT_EQ(caller.wait_for(2s), std::future_status::ready);

  store::SetNoDatabaseLock(false);
  auto waiter = std::async(std::launch::async, [] {
    store::EnterLeaveDatabaseLock(true);
    store::EnterLeaveDatabaseLock(false);
  });
  EXPECT_TRUE(StaysBlocked(waiter));
  release.set_value();
  holder.get();
  waiter.get();
}

TEST_F(LocksTest, DatabaseLockFollowsTheHierarchy) {
  // Outer 5, then 4, 0, 7 (the account store's order), then the database
  // again from inside 7: re-entry of the owned section.
  store::EnterLeaveDatabaseLock(true);
  store::EnterGlobalLock(4);
  store::EnterGlobalLock(0);
  store::EnterGlobalLock(7);
  store::EnterLeaveDatabaseLock(true);
  store::EnterLeaveDatabaseLock(false);
  EXPECT_TRUE(store::GlobalLockHeldByCurrentThread(5));
  store::LeaveGlobalLock(7);
  store::LeaveGlobalLock(0);
  store::LeaveGlobalLock(4);
  store::EnterLeaveDatabaseLock(false);
  EXPECT_FALSE(store::GlobalLockHeldByCurrentThread(5));

  // Holding 0 (or 7) without 5: the database call does not take 5, so a
  // thread inside 5 that waits for 0 cannot deadlock with this one.
  store::EnterGlobalLock(0);
  store::EnterLeaveDatabaseLock(true);
  EXPECT_FALSE(store::GlobalLockHeldByCurrentThread(5));
  store::EnterLeaveDatabaseLock(false);
  store::LeaveGlobalLock(0);
}

// The account store's order (5, 4, 0, 7) against the domain store calling
// the database under 0 and the log writer's database sink under 7, on two
// threads at full speed: no deadlock.
TEST_F(LocksTest, StoreNestingsRunTogetherWithoutDeadlock) {
  auto accountStore = std::async(std::launch::async, [] {
    for (int i = 0; i < 3000; ++i) {
      store::DatabaseLockGuard db;
      store::GlobalLockGuard cache(4);
      store::GlobalLockGuard general(0);
      store::GlobalLockGuard log(7);
    }
  });
  auto domainStoreAndLog = std::async(std::launch::async, [] {
    for (int i = 0; i < 3000; ++i) {
      {
        store::GlobalLockGuard general(0);
        store::DatabaseLockGuard db;
      }
      store::GlobalLockGuard log(7);
      store::DatabaseLockGuard db;
    }
  });
  if (accountStore.wait_for(60s) != std::future_status::ready ||
      domainStoreAndLog.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock between the store nestings";
    std::_Exit(1);  // the blocked threads cannot be joined
  }
}

#ifndef NDEBUG
TEST(LocksDeathTest, InvertedOrderStopsDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        core::ResetLibraryState();
        store::EnterGlobalLock(7);
        store::EnterGlobalLock(0);
      },
      "lock order violation: entering global lock 0 while holding lock 7");
}
#endif

// Limiter cases: limit 2 holds at the second entrant and makes a third wait.
TEST_F(LocksTest, LimiterHoldsAtTheLimit) {
  store::TConcurrencyLimit& lim = *store::GlobalLimiter(0);
  store::SetLimiterLimit(0, 2);

  store::LimitState first = 0xFF;
  store::EnterLeaveLimit(lim, first, true);
  EXPECT_EQ(first, store::kLimitCounted);
  EXPECT_EQ(lim.count.load(), 1);

  std::promise<void> secondIn, secondGo;
  auto second = std::async(std::launch::async, [&] {
    store::LimitState s = 0;
    store::EnterLeaveLimit(lim, s, true);
    EXPECT_EQ(s, store::kLimitCounted | store::kLimitHolding);
    secondIn.set_value();
    secondGo.get_future().wait();
    store::EnterLeaveLimit(lim, s, false);
  });
  secondIn.get_future().wait();
  EXPECT_EQ(lim.count.load(), 2);

  std::atomic<bool> thirdIn{false};
  auto third = std::async(std::launch::async, [&] {
    store::LimitState s = 0;
    store::EnterLeaveLimit(lim, s, true);
    thirdIn = true;
    store::EnterLeaveLimit(lim, s, false);
  });
  EXPECT_TRUE(StaysBlocked(third));
  EXPECT_FALSE(thirdIn);

  secondGo.set_value();
  second.get();
  third.get();
  EXPECT_TRUE(thirdIn);
  store::EnterLeaveLimit(lim, first, false);
  EXPECT_EQ(lim.count.load(), 0);
}

TEST_F(LocksTest, LimiterWithoutLimitDoesNothing) {
  store::TConcurrencyLimit& lim = *store::GlobalLimiter(3);
  store::LimitState s = 0xFF;
  EXPECT_EQ(store::EnterLeaveLimit(lim, s, true), 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(lim.count.load(), 0);
  // Raised between enter and leave: the empty state still leaves nothing.
  store::SetLimiterLimit(3, 1);
  EXPECT_EQ(store::EnterLeaveLimit(lim, s, false), 0);
  EXPECT_EQ(lim.count.load(), 0);
  // Limit 1 behaves as a plain lock held by the one inside.
  store::LimitState a = 0;
  store::EnterLeaveLimit(lim, a, true);
  EXPECT_EQ(a, store::kLimitCounted | store::kLimitHolding);
  store::EnterLeaveLimit(lim, a, false);
  EXPECT_EQ(lim.count.load(), 0);
  EXPECT_EQ(store::GlobalLimiter(4), nullptr);
}

}  // namespace
