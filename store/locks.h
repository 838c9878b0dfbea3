// The global lock table and the concurrency limiters.
//
// Eight numbered sections (0..7) serialise work on shared files, lists,
// caches, the database layer and the log writer across the threads of the
// host process. Each section is recursive for the thread that owns it.
// Four limiters cap how many threads run an anti-virus scan (0), an
// anti-spam check (1) or a content-filter evaluation (2) at once; 3 is kept
// for its setting and has no caller.
//
// Lock hierarchy (outermost first): 1, 2, 3, 5, 4, 0, 6, 7. A thread that
// holds a section may only enter sections that come later in this order
// (re-entering a section it already owns is always allowed). Debug builds
// stop the process on a violation, naming both sections. Lock 7 (the log
// writer) is innermost. EnterLeaveDatabaseLock does not take lock 5 when the
// thread already holds a later section (4, 0, 6, 7) without owning 5: the
// database layer serialises itself, so lock 5 is only an outer grouping.
// See docs/architecture.md, "Lock hierarchy".
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace store {

constexpr int kGlobalLockCount = 8;
constexpr int kLimiterCount = 4;
constexpr uint8_t kDatabaseLock = 5;
constexpr uint8_t kLogLock = 7;

// A recursive section owned by one thread at a time (a Windows critical
// section). Leave by a thread that does not own it does nothing.
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  void Leave();
  bool HeldByCurrentThread() const;

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  uint32_t depth_ = 0;  // touched only by the owner
};

// TConcurrencyLimit: count of threads inside, limit (0 or less: none) and
// the limiter's own section. Count changes only inside the section.
struct TConcurrencyLimit {
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> limit{0};
  CriticalSection section;
};

// The caller's limiter state, kept between enter and leave.
enum : uint8_t { kLimitCounted = 1, kLimitHolding = 2 };
using LimitState = uint8_t;

// Creates (true) the four limiters zeroed and the eight sections, or (false)
// empties the eight sections; the limiters stay. The table is created when
// the library state comes into being, so callers find it ready.
void CreateGlobalLocks(bool create);

// N from 0 to 7; nothing when entry N is empty (or N is out of range).
void EnterGlobalLock(uint8_t n);
void LeaveGlobalLock(uint8_t n);
bool GlobalLockHeldByCurrentThread(uint8_t n);

// Lock 5 around a database-layer call, unless the "no database lock" option
// (setting 176) is on; see the hierarchy note above.
void EnterLeaveDatabaseLock(bool enter);

// Always 0. Enter: counts the caller in when the limit is above 0, and keeps
// the limiter's section when the count reaches the limit. Leave: only when
// the state says counted.
int EnterLeaveLimit(TConcurrencyLimit& limiter, LimitState& state, bool enter);

// The four process-wide limiters (0 anti-virus, 1 anti-spam, 2 content
// filter, 3 unused); nullptr for other numbers.
TConcurrencyLimit* GlobalLimiter(int n);

// Scoped pair of EnterGlobalLock / LeaveGlobalLock.
class GlobalLockGuard {
 public:
  explicit GlobalLockGuard(uint8_t n) : n_(n) { EnterGlobalLock(n_); }
  ~GlobalLockGuard() { LeaveGlobalLock(n_); }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;

 private:
  uint8_t n_;
};

// Scoped pair of EnterLeaveLimit on process-wide limiter N (enter in the
// constructor, leave in the destructor, on every path).
class LimitGuard {
 public:
  explicit LimitGuard(int n) : limiter_(GlobalLimiter(n)) {
    if (limiter_) EnterLeaveLimit(*limiter_, state_, true);
  }
  ~LimitGuard() {
    if (limiter_) EnterLeaveLimit(*limiter_, state_, false);
  }
  LimitGuard(const LimitGuard&) = delete;
  LimitGuard& operator=(const LimitGuard&) = delete;

 private:
  TConcurrencyLimit* limiter_;
  LimitState state_ = 0;
};

// Scoped pair of EnterLeaveDatabaseLock(true/false).
class DatabaseLockGuard {
 public:
  DatabaseLockGuard() { EnterLeaveDatabaseLock(true); }
  ~DatabaseLockGuard() { EnterLeaveDatabaseLock(false); }
  DatabaseLockGuard(const DatabaseLockGuard&) = delete;
  DatabaseLockGuard& operator=(const DatabaseLockGuard&) = delete;
};

// ---- Settings seam: filled by the configuration load ----
struct LockSettings {
  std::atomic<bool> noDatabaseLock{false};  // setting 176
};
LockSettings& GetLockSettings();
void SetNoDatabaseLock(bool on);
// Limits of the four limiters (settings 273, "SpamMaxThreads=", 314, 358),
// set at every configuration load; a count survives the change.
void SetLimiterLimit(int n, int32_t limit);

}  // namespace store
