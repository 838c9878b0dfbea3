// A test peer as a child process: stdin from /dev/null, stdout and stderr
// to a log file, ended with the test process (even one that crashed).
#pragma once
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (a full path) with argv; cwd "" keeps the current folder.
// The pid, or -1 when fork failed.
pid_t StartChild(const std::vector<std::string>& argv, const std::string& log,
                 const std::string& cwd = "");

// True while pid runs; reaps it (and sets pid to -1) once it has ended.
bool ChildRunning(pid_t& pid);

// SIGTERM, up to two seconds for it to end, then SIGKILL; pid becomes -1.
void StopChild(pid_t& pid);

// Runs body(who), who = 0 .. n-1, each in a forked process; the processes
// start the body together, once all of them exist. Their exit codes in
// order: the body's answer (at most 98), 99 when a start went wrong,
// 128 + the signal for one ended by a signal, -1 when a fork failed.
std::vector<int> RunTogether(int n, const std::function<int(int who)>& body);

// Starts `work` in a forked process and kills it (SIGKILL) `delayUs` after
// the child began it; true when the kill ended it before it ended by
// itself.
bool RunAndKill(const std::function<void()>& work, int64_t delayUs);
// The same, the delay counted from the moment `reached` (looked at over and
// over while the child runs) first answers true: a kill aimed at one step
// of a writer whose other steps take far longer. When the child ends
// before that, it is not killed.
bool RunAndKillAfter(const std::function<void()>& work, const std::function<bool()>& reached,
                     int64_t delayUs);

// Kill times for a writer killed over and over: drawn from [0, span]
// microseconds. With Adapt, they follow the writer's pace on a busy
// machine: a writer that ended before its kill shortens the span, a killed
// one lengthens it.
class KillPace {
 public:
  KillPace(int64_t spanUs, uint32_t seed) : span_(spanUs), random_(seed) {}
  int64_t Next();
  void Adapt(bool killed);

 private:
  int64_t span_;
  std::mt19937 random_;
};

// Whether some process waits for a flock on the file with this inode
// (/proc/locks lists waiters with "->").
bool SomeoneWaitsToLock(ino_t inode);

// Whether a caller could take the lock of the store file `path`
// (platform::FileLock) now: a fresh open of its lock file tries it, which
// any holder excludes, in this process too.
bool FileLockFree(const std::string& path);

// A forked process opens `path` locked (platform::File::TryOpenLocked,
// ReadWrite) and holds it while `waiter` runs on a thread of this process.
// Once someone waits for that lock (or after 5 s), the holder runs `change`
// and ends, which frees the lock; the thread is then joined.
struct LockHolding {
  bool waiterSeen = false;  // someone waited for the holder's lock
  // The holder's exit code: `change`'s answer, 2 when the locked open
  // failed, 3 when the hand-over did; -1 when no holder could be started.
  int holderExit = -1;
};
LockHolding WhileAnotherProcessHoldsTheLock(const std::string& path,
                                            const std::function<int()>& change,
                                            const std::function<void()>& waiter);

// The threads of this process (/proc/self/task).
size_t ProcessThreads();
// A joined thread leaves /proc/self/task a moment after its join returns:
// the count once it is `want` (waiting up to 5 s), or without `want` once
// it no longer changes (three equal looks 10 ms apart).
size_t SettledThreads(size_t want = 0);

}  // namespace testsupport
