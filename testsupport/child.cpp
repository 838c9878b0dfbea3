/*
 * Forks child processes for tests and reports how they ended. Long-lived peers are started with
 * exec and followed by pid; the other helpers run a function in a forked copy of the test process
 * and use pipes to agree on the moment it begins. Those copies leave through _exit, so the exit
 * handlers and static destructors of the test process do not run a second time. Helpers that look
 * at locks and threads read their state from /proc or probe it directly.
 */
#include "testsupport/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/filelock.h"
#include "platform/fs.h"

namespace testsupport {

pid_t StartChild(const std::vector<std::string>& argv, const std::string& log,
                 const std::string& cwd) {
  // Everything the child needs is prepared before fork: between fork and
  // exec it only makes system calls.
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which outlive the exec; execv also needs the null
  // entry that ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The peer ends with the thread that started it. A server that changes
    // its credentials (dnsmasq) clears this: StopChild ends it then.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never arrive. A changed
    // parent pid shows this, and the child ends at once.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Opened before chdir, so a relative log path counts from the caller's folder and not from
    // cwd.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : pid;
}

bool ChildRunning(pid_t& pid) {
  if (pid <= 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    // Once reaped, the number may be given to another process; -1 keeps a later StopChild from
    // signalling that one.
    pid = -1;
    return false;
  }
  return true;
}

void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (!ChildRunning(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::vector<int> RunTogether(int n, const std::function<int(int who)>& body) {
  std::vector<int> codes(static_cast<size_t>(n), -1);
  int go[2];
  if (pipe(go) != 0) return codes;
  // Output still buffered at the fork would be copied into each child and printed again by its own
  // flush.
  std::fflush(nullptr);
  std::vector<pid_t> children(static_cast<size_t>(n), -1);
  for (int who = 0; who < n; ++who) {
    const pid_t pid = fork();
    if (pid == 0) {
      // While a child kept its own write end open, its read could never see the end of the pipe if
      // the parent sent no byte.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(99);
      // This code remains when the body throws.
      int rc = 97;
      try {
        rc = body(who);
      } catch (...) {
      }
      std::fflush(nullptr);
      // The clamp keeps the body's answer apart from 99 and the signal codes: 200 becomes 98, and
      // -1 becomes 0.
      _exit(std::clamp(rc, 0, 98));
    }
    children[static_cast<size_t>(who)] = pid;
  }
  close(go[0]);
  // One byte for each process that was started; closing the pipe ends the
  // wait of any other.
  for (pid_t pid : children)
    if (pid > 0 && write(go[1], "g", 1) != 1) break;
  close(go[1]);
  for (int who = 0; who < n; ++who) {
    const pid_t pid = children[static_cast<size_t>(who)];
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) continue;
    // A child ended by SIGKILL (9) is reported as 137.
    codes[static_cast<size_t>(who)] =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return codes;
}

bool RunAndKill(const std::function<void()>& work, int64_t delayUs) {
  // The condition holds at the first look, so the delay counts from the child's start byte.
  return RunAndKillAfter(work, [] { return true; }, delayUs);
}

bool RunAndKillAfter(const std::function<void()>& work, const std::function<bool()>& reached,
                     int64_t delayUs) {
  int started[2];
  if (pipe(started) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : started) close(fd);
    return false;
  }
  if (pid == 0) {
    close(started[0]);
    // The byte tells the parent that the child is running, so the time the fork took is not part
    // of the delay.
    if (write(started[1], "s", 1) != 1) _exit(2);
    work();
    _exit(0);
  }
  close(started[1]);
  char c;
  bool go = read(started[0], &c, 1) == 1;
  close(started[0]);
  int status = 0;
  while (go && !reached()) {
    // The child is already reaped here, so returning now avoids a kill on a pid that is no longer
    // ours.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // ended by itself
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  if (go) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // A child that ended during the delay stays a zombie until waitpid, and the late kill does not
  // change its status. It therefore shows a normal exit, and the answer is false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int64_t KillPace::Next() { return std::uniform_int_distribution<int64_t>(0, span_)(random_); }

void KillPace::Adapt(bool killed) {
  // A span of 1000 becomes 1101 after a kill and 700 after a miss, but a miss never takes it below
  // 50. The added 1 lets small spans grow too: 5 * 11 / 10 is still 5.
  span_ = killed ? span_ * 11 / 10 + 1 : std::max<int64_t>(span_ * 7 / 10, 50);
}

bool SomeoneWaitsToLock(ino_t inode) {
  std::ifstream in("/proc/locks");
  // The colon and the space enclose the whole inode field, so inode 12 matches neither 312 nor
  // 123.
  const std::string id = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

bool FileLockFree(const std::string& path) {
  const int fd = ::open(platform::LockFileOf(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // no lock file yet: nobody holds it
  // A lock won by this probe is released again by the close that follows.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

LockHolding WhileAnotherProcessHoldsTheLock(const std::string& path,
                                            const std::function<int()>& change,
                                            const std::function<void()>& waiter) {
  LockHolding r;
  int ready[2], go[2];
  if (::pipe(ready) != 0) return r;
  if (::pipe(go) != 0) {
    for (int fd : ready) ::close(fd);
    return r;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    platform::File f;
    if (!f.TryOpenLocked(path, platform::OpenMode::ReadWrite)) _exit(2);
    uint64_t device = 0, inode = 0;
    char ch = 0;
    if (!f.Identity(device, inode) || ::write(ready[1], &inode, sizeof inode) != sizeof inode ||
        ::read(go[0], &ch, 1) != 1)
      _exit(3);
    _exit(change());  // the lock goes with the process
  }
  uint64_t inode = 0;
  if (holder > 0 && ::read(ready[0], &inode, sizeof inode) == sizeof inode) {
    std::thread t(waiter);
    for (int i = 0; i < 500 && !SomeoneWaitsToLock(static_cast<ino_t>(inode)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.waiterSeen = SomeoneWaitsToLock(static_cast<ino_t>(inode));
    // Sent even when no waiter was seen: the holder keeps the lock until it reads this byte, and a
    // waiter blocked on it would never let the join return.
    const char ch = 'g';
    (void)!::write(go[1], &ch, 1);
    t.join();
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  int status = 0;
  if (holder > 0 && ::waitpid(holder, &status, 0) == holder)
    r.holderExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

size_t ProcessThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

size_t SettledThreads(size_t want) {
  size_t last = ProcessThreads(), same = 0;
  // A process has at least one thread, so 0 can stand for no wanted count. Counts of 5, 4, 4, 4
  // then end the loop, as the last two looks raise `same` to 2.
  for (int i = 0; i < 500 && last != want && (want != 0 || same < 2); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = ProcessThreads();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace testsupport
