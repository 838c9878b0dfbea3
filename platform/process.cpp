/*
 * Starts child programs, waits for them within a time limit and optionally collects their output.
 * A command line is first cut into arguments by SplitUnits; Spawn then starts the program
 * directly, with no shell, and the parent polls waitpid, killing the child when time runs out. The
 * capture path also reads a pipe, and copes with the child ending and the pipe closing in either
 * order.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/path.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void RealSleepMs(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  // After a signal nanosleep has put the unslept time into ts, so the loop sleeps just the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

int StatusToExitCode(int status) {
  if (status == -1) return -1;  // reaped elsewhere: no status known
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by SIGKILL (9) gives 137, the same as a plain exit with 137; StatusToSignal tells the
  // two apart.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int StatusToSignal(int status) {
  return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Spawns argv with the given standard output (-1: inherit the caller's).
bool Spawn(const std::vector<std::string>& args, const SpawnOptions& opt, int outFd,
           bool errToo, pid_t& pid) {
  if (args.empty() || args[0].empty()) return false;
  if (opt.runAs && opt.runAs->uid != ::geteuid()) return false;  // no account switch

  std::string program = args[0];
  // A name holding a separator is started as a path; a bare name such as "ls" is looked up in PATH
  // by posix_spawnp.
  bool isPath = program.find_first_of("\\/") != std::string::npos;
  if (isPath) program = NativePath(program);

  std::vector<std::string> argvStore = args;
  argvStore[0] = program;
  std::vector<char*> argv;
  // These pointers refer into argvStore, which must stay unchanged until the spawn call returns.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // The duplicate is not close-on-exec, so descriptor 1 survives the exec while the pipe's own
    // descriptors close.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    if (errToo) posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  }
  std::string folder;
  if (!opt.workingFolder.empty()) {
    folder = NativePath(opt.workingFolder);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
  }
  // Blocked and ignored signals are inherited through exec, so the child gets an empty mask and
  // default actions instead of the host's. SIGKILL and SIGSTOP are left out because their action
  // cannot be set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);  // the child's own id becomes the group's
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  int rc = isPath ? posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                  : posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

// Non-blocking check; true when the child has ended (status filled).
bool Reaped(pid_t pid, int& status) {
  for (;;) {
    // Success frees the process id for reuse, so callers must not wait for or signal pid
    // afterwards.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child any more (reaped elsewhere)
      status = -1;
      return true;
    }
    return false;
  }
}

// Waits up to ms (kInfiniteWait: no limit); true when the child ended.
bool WaitChild(pid_t pid, uint32_t ms, int& status) {
  auto start = Clock::now();
  long step = 1;
  for (;;) {
    if (Reaped(pid, status)) return true;
    if (ms != kInfiniteWait && MsSince(start) >= static_cast<long>(ms)) return false;
    // Sleeps grow through 1, 2, 4, 8 and 16 to 32 ms, so a short-lived child is noticed quickly
    // and a long one costs little. Near the limit the sleep is cut to the time left.
    long left = ms == kInfiniteWait ? step : std::min<long>(step, static_cast<long>(ms) - MsSince(start));
    if (left > 0) RealSleepMs(left);
    if (step < 20) step *= 2;
  }
}

// Kills the child (with its process group when it leads one of its own) and
// waits for it.
void KillAndReap(pid_t pid, bool group) {
  // A negative id signals the whole group, reaching descendants that stayed in it. The child has
  // not been reaped yet, so the number still belongs to it.
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what the pipe holds now, keeping at most `limit` bytes in out (0: no
// limit; the rest is dropped and noted in truncated); false once the pipe
// reached its end.
bool Drain(int fd, std::string& out, size_t limit, bool& truncated) {
  char buf[2048];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t take = static_cast<size_t>(n);
      // With a limit of 10 and 8 bytes held, a read of 5 keeps 2. Reading goes on past the limit
      // so that the child does not block on a full pipe.
      if (limit != 0 && out.size() + take > limit) {
        take = limit - std::min(limit, out.size());
        truncated = true;
      }
      out.append(buf, take);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe counts as still open. This needs a non-blocking fd; otherwise the read would
    // wait for more.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

namespace {

// One unit of a command line being split: a configured character, a
// character of an inserted value, or the mark an empty inserted value leaves.
struct CommandUnit {
  char c;
  uint8_t kind;  // 0 configured, 1 data, 2 empty data
};

bool IsConfiguredBlank(const CommandUnit& u) { return u.kind == 0 && IsBlank(u.c); }
bool IsConfiguredQuote(const CommandUnit& u) { return u.kind == 0 && u.c == '"'; }

// Blanks and quotes have their special meaning just in configured units, so an inserted value
// containing them cannot split an argument or open a quoted part.
std::vector<std::string> SplitUnits(const std::vector<CommandUnit>& s, bool* programHasData) {
  std::vector<std::string> out;
  if (programHasData) *programHasData = false;
  size_t i = 0, n = s.size();
  while (i < n && IsConfiguredBlank(s[i])) ++i;
  if (i >= n) return out;

  // The program name: no backslash or quote processing.
  std::string prog;
  bool progData = false;
  auto take = [&](const CommandUnit& u) {
    if (u.kind != 0) progData = true;
    if (u.kind != 2) prog += u.c;
  };
  if (IsConfiguredQuote(s[i])) {
    ++i;
    while (i < n && !IsConfiguredQuote(s[i])) take(s[i++]);
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !IsConfiguredBlank(s[i])) take(s[i++]);
  }
  out.push_back(prog);
  if (programHasData) *programHasData = progData;

  for (;;) {
    while (i < n && IsConfiguredBlank(s[i])) ++i;
    if (i >= n) break;
    std::string cur;
    size_t backslashes = 0;
    int quotes = 0;  // odd: inside quotes
    while (i < n) {
      const CommandUnit& u = s[i];
      if (u.kind != 0) {  // inserted data: taken as it is
        // An empty value adds no character, but its mark has already started an argument, so an
        // empty string is passed on.
        if (u.kind == 1) cur += u.c;
        backslashes = 0;
        ++i;
        continue;
      }
      char c = u.c;
      if (IsBlank(c) && quotes == 0) break;
      if (c == '\\') {
        cur += c;
        ++backslashes;
        ++i;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote count in pairs: a\\"b c" keeps one of the two and opens
        // quotes, giving a\b c as one argument. An odd one escapes the quote: a\"b gives a"b.
        if (backslashes % 2 == 0) {
          cur.erase(cur.size() - backslashes / 2);
          ++quotes;
        } else {
          cur.erase(cur.size() - backslashes / 2 - 1);
          cur += '"';
        }
        backslashes = 0;
        ++i;
        while (i < n && IsConfiguredQuote(s[i])) {
          // In "a""b" the second and third quotes together yield a literal one, giving a"b. That
          // also ends the quoted part, so a blank after it would end the argument.
          if (++quotes == 3) {
            cur += '"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      cur += c;
      backslashes = 0;
      ++i;
    }
    out.push_back(cur);
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<CommandUnit> units;
  units.reserve(s.size());
  for (char c : s) units.push_back({c, 0});
  return SplitUnits(units, nullptr);
}

std::vector<std::string> SplitCommandPieces(const std::vector<CommandPiece>& pieces,
                                            bool* programHasData) {
  std::vector<CommandUnit> units;
  for (const CommandPiece& p : pieces) {
    if (p.data && p.text.empty()) units.push_back({'\0', 2});
    for (char c : p.text) units.push_back({c, static_cast<uint8_t>(p.data ? 1 : 0)});
  }
  return SplitUnits(units, programHasData);
}

// Splitting comes before expansion, so a value with blanks or quotes stays within its argument:
// two arguments remain two even if one expands to "a b". The program name is expanded as well.
std::vector<std::string> ExpandCommandArguments(
    std::string_view commandLine, const std::function<std::string(const std::string&)>& expand) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (expand)
    for (std::string& a : args) a = expand(a);
  return args;
}

RunResult RunAndWait(std::string_view commandLine, uint32_t timeoutMs,
                     const SpawnOptions& options) {
  return RunArgsAndWait(SplitCommandLine(commandLine), timeoutMs, options);
}

RunResult RunArgsAndWait(const std::vector<std::string>& args, uint32_t timeoutMs,
                         const SpawnOptions& options) {
  RunResult r;
  pid_t pid;
  if (!Spawn(args, options, -1, false, pid)) return r;
  r.started = true;
  int status = 0;
  if (WaitChild(pid, timeoutMs, status)) {
    r.exited = true;
    r.exitCode = StatusToExitCode(status);
    r.signal = StatusToSignal(status);
  } else {
    KillAndReap(pid, options.ownGroup);
    r.killed = true;
  }
  return r;
}

RunResult RunAndCapture(std::string_view commandLine, const CaptureOptions& options) {
  return RunArgsAndCapture(SplitCommandLine(commandLine), options);
}

RunResult RunArgsAndCapture(const std::vector<std::string>& args, const CaptureOptions& options) {
  RunResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  // Keep the write end clear of the standard descriptors the child remaps.
  for (int k = 0; k < 2; ++k) {
    // If the host has closed a standard descriptor, pipe2 can return 0 to 2, which Spawn's
    // redirections would overwrite. A failed move leaves -1, caught below.
    if (fds[k] <= 2) {
      int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
      ::close(fds[k]);
      fds[k] = moved;
    }
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return r;
  }
  pid_t pid;
  // The parent closes its write end straight after this call; while it stayed open, the read end
  // would not reach its end.
  bool ok = Spawn(args, options.spawn, fds[1], options.captureStderr, pid);
  ::close(fds[1]);
  if (!ok) {
    ::close(fds[0]);
    return r;
  }
  r.started = true;
  int rd = fds[0];
  ::fcntl(rd, F_SETFL, ::fcntl(rd, F_GETFL) | O_NONBLOCK);

  auto start = Clock::now();
  Clock::time_point exitedAt;
  bool childDone = false, open = true;
  int status = 0;
  for (;;) {
    if (!childDone && Reaped(pid, status)) {
      childDone = true;
      exitedAt = Clock::now();
      r.exited = true;
      r.exitCode = StatusToExitCode(status);
      r.signal = StatusToSignal(status);
      // Collects what the child wrote just before it ended, which may still be in the pipe.
      if (open) open = Drain(rd, r.output, options.maxOutput, r.truncated);
    }
    if (!open && childDone) break;
    // A descendant that inherited the pipe can hold it open after the child has gone; the grace
    // time limits the wait for it.
    if (childDone && MsSince(exitedAt) >= static_cast<long>(options.graceMs)) break;
    if (!open) {
      // The output ended while the child still runs: give it the grace time.
      if (WaitChild(pid, options.graceMs, status)) {
        r.exited = true;
        r.exitCode = StatusToExitCode(status);
      r.signal = StatusToSignal(status);
      } else {
        KillAndReap(pid, options.spawn.ownGroup);
        r.killed = true;
      }
      break;
    }
    if (!childDone && options.timeoutMs != kInfiniteWait &&
        MsSince(start) >= static_cast<long>(options.timeoutMs)) {
      KillAndReap(pid, options.spawn.ownGroup);
      r.killed = true;
      Drain(rd, r.output, options.maxOutput, r.truncated);
      break;
    }
    struct pollfd p = {rd, POLLIN, 0};
    // The child's end need not wake poll, so waits are kept to 20 ms and Reaped is asked again.
    // Afterwards they shrink to the grace left: with 100 ms allowed and 90 passed, 10.
    int wait = 20;
    if (childDone)
      wait = static_cast<int>(std::max<long>(
          0, std::min<long>(wait, static_cast<long>(options.graceMs) - MsSince(exitedAt))));
    int pr = ::poll(&p, 1, wait);
    if (pr > 0) open = Drain(rd, r.output, options.maxOutput, r.truncated);
  }
  ::close(rd);
  return r;
}

std::vector<std::string> ProcessArguments() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t p = 0;
  while (p < all.size()) {
    // Arguments are separated by zero bytes, and two in a row mean an empty argument. The closing
    // zero adds no extra entry, and an unterminated tail is kept.
    size_t z = all.find('\0', p);
    if (z == std::string::npos) z = all.size();
    out.push_back(all.substr(p, z - p));
    p = z + 1;
  }
  return out;
}

uint32_t TickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now().time_since_epoch())
                .count();
  // Wraps to 0 after 2^32 ms, about 49.7 days; an unsigned 32-bit difference of two values stays
  // right across one wrap.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

}  // namespace platform
