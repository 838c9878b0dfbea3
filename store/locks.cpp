/*
 * Keeps the global sections and limiters in one table inside the module state and gives callers
 * numbered access to them. Entering a section passes a range check, the presence flag and, in
 * debug builds, the order check before it can block; leaving skips the presence flag. The database
 * lock adds its own conditions on top of that path. A limiter uses its section as a gate: the
 * caller that fills the last place keeps it, and the state byte carries that fact from enter to
 * leave.
 */
#include "store/locks.h"

#include <cstdio>
#include <cstdlib>

#include "core/state.h"

namespace store {

namespace {

// Position of each section in the lock hierarchy (outermost = 0).
constexpr std::array<int, kGlobalLockCount> kRank = {
    /*0*/ 5, /*1*/ 0, /*2*/ 1, /*3*/ 2, /*4*/ 4, /*5*/ 3, /*6*/ 6, /*7*/ 7};

struct LockTable {
  std::array<CriticalSection, kGlobalLockCount> sections;
  std::array<std::atomic<bool>, kGlobalLockCount> present{};
  std::array<TConcurrencyLimit, kLimiterCount> limiters;
  LockSettings settings;

  // Library start-up: the table exists from the moment the state does.
  LockTable() {
    for (auto& p : present) p.store(true);
  }
};

LockTable& Table() { return core::ModuleState<LockTable>(); }

// Runs before the thread can block, so an inverted order stops the process instead of deadlocking.
// Holding 4 (rank 4) and entering 5 (rank 3) aborts; holding 5 and entering 4 passes.
void CheckOrder(LockTable& t, uint8_t n) {
#ifndef NDEBUG
  if (t.sections[n].HeldByCurrentThread()) return;  // re-entry
  for (int m = 0; m < kGlobalLockCount; ++m) {
    if (kRank[m] > kRank[n] && t.present[m].load() && t.sections[m].HeldByCurrentThread()) {
      std::fprintf(stderr,
                   "lock order violation: entering global lock %d while holding lock %d "
                   "(order 1, 2, 3, 5, 4, 0, 6, 7)\n",
                   n, m);
      std::abort();
    }
  }
#else
  (void)t;
  (void)n;
#endif
}

}  // namespace

void CriticalSection::Enter() {
  const auto me = std::this_thread::get_id();
  // Only this thread ever stores its own id here, so a match proves ownership and depth_ can be
  // changed without taking the mutex again.
  if (owner_.load(std::memory_order_acquire) == me) {
    ++depth_;
    return;
  }
  mu_.lock();
  owner_.store(me, std::memory_order_release);
  depth_ = 1;
}

void CriticalSection::Leave() {
  if (owner_.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
  if (--depth_ == 0) {
    // The owner is cleared before the unlock; afterwards, the store could wipe out the id of the
    // next owner.
    owner_.store(std::thread::id(), std::memory_order_release);
    mu_.unlock();
  }
}

bool CriticalSection::HeldByCurrentThread() const {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void CreateGlobalLocks(bool create) {
  LockTable& t = Table();
  if (create) {
    for (auto& l : t.limiters) {
      l.count.store(0);
      l.limit.store(0);
    }
    for (auto& p : t.present) p.store(true);
  } else {
    // Only the flags change. The section objects stay in place, so a thread still inside one can
    // leave it.
    for (auto& p : t.present) p.store(false);
  }
}

void EnterGlobalLock(uint8_t n) {
  if (n >= kGlobalLockCount) return;
  LockTable& t = Table();
  if (!t.present[n].load()) return;
  CheckOrder(t, n);
  t.sections[n].Enter();
}

void LeaveGlobalLock(uint8_t n) {
  if (n >= kGlobalLockCount) return;
  LockTable& t = Table();
  // A section emptied while held is still left by its owner.
  t.sections[n].Leave();
}

bool GlobalLockHeldByCurrentThread(uint8_t n) {
  if (n >= kGlobalLockCount) return false;
  return Table().sections[n].HeldByCurrentThread();
}

void EnterLeaveDatabaseLock(bool enter) {
  LockTable& t = Table();
  if (t.settings.noDatabaseLock) return;
  CriticalSection& db = t.sections[kDatabaseLock];
  if (enter) {
    if (!db.HeldByCurrentThread()) {
      // Holding a later section without lock 5: taking it now would invert
      // the order; the layer's own serialisation covers this call.
      for (int m = 0; m < kGlobalLockCount; ++m) {
        if (kRank[m] > kRank[kDatabaseLock] && t.sections[m].HeldByCurrentThread()) return;
      }
    }
    EnterGlobalLock(kDatabaseLock);
  } else {
    // Only a thread that took (or re-entered) lock 5 owns it here.
    if (db.HeldByCurrentThread()) LeaveGlobalLock(kDatabaseLock);
  }
}

// With limit 2, the first caller makes the count 1 and releases the section, the second makes it 2
// and keeps it, and a third thread blocks in Enter until the second leaves.
int EnterLeaveLimit(TConcurrencyLimit& limiter, LimitState& state, bool enter) {
  if (enter) {
    // A caller let in without a limit stays uncounted, so its leave does not lower the count even
    // if a limit was set meanwhile.
    state = 0;
    if (limiter.limit.load() > 0) {
      state = kLimitCounted;
      limiter.section.Enter();
      const int32_t count = limiter.count.load() + 1;
      limiter.count.store(count);
      if (count >= limiter.limit.load()) {
        state |= kLimitHolding;  // keep the section until this caller leaves
      } else {
        limiter.section.Leave();
      }
    }
  } else if (state & kLimitCounted) {
    // A holder still owns the section; entering again would raise its depth to 2, and the single
    // Leave below would not release it.
    if (!(state & kLimitHolding)) limiter.section.Enter();
    limiter.count.store(limiter.count.load() - 1);
    limiter.section.Leave();
  }
  return 0;
}

TConcurrencyLimit* GlobalLimiter(int n) {
  if (n < 0 || n >= kLimiterCount) return nullptr;
  return &Table().limiters[n];
}

LockSettings& GetLockSettings() { return Table().settings; }

void SetNoDatabaseLock(bool on) { Table().settings.noDatabaseLock = on; }

void SetLimiterLimit(int n, int32_t limit) {
  if (TConcurrencyLimit* l = GlobalLimiter(n)) l->limit.store(limit);
}

}  // namespace store
