// Running programs: the stand-in for process creation from a Windows
// command line. A program is started with posix_spawn, never through a
// shell; its argument vector is split from the command line by the Windows
// rules, so no character of the line is ever interpreted by a shell.
//
// Program lookup: a first argument holding "\" or "/" is a path (mapped with
// NativePath, a drive "X:" dropped); a bare name is searched on $PATH.
// A child gets /dev/null as standard input unless captured otherwise, the
// default signal dispositions and an empty signal mask, and no descriptor of
// this process (every descriptor of the file layer is close-on-exec).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logon.h"

namespace platform {

constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// Splits a command line by the rules of the Windows command-line parser:
// - the first argument (the program) ends at the first blank or tab, or,
//   when it starts with a double quote, at the next double quote; backslashes
//   in it are taken as they are;
// - the other arguments are separated by blanks and tabs outside quotes;
//   double quotes switch quoting on and off and are removed; 2n backslashes
//   before a quote give n backslashes (the quote switches quoting), 2n+1
//   backslashes before a quote give n backslashes and a literal quote;
//   backslashes not before a quote are literal; inside quotes a doubled
//   quote gives one literal quote and ends the quoted part; every third of a
//   run of quotes is a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// ---- Command lines with inserted values ----
// A configured command line into which values from outside (a message's
// Subject, a sender address) were inserted is split by its configured text
// alone: the characters of a data piece never act as blanks, quotes or
// backslash escapes; each lands in the argument it stands in as plain data.
// So an inserted value never adds, ends or splits an argument, and a data
// piece, even an empty one, always makes the argument it stands in exist
// ("prog %%v%% x" gives three arguments whatever v holds).
struct CommandPiece {
  std::string text;
  bool data = false;  // an inserted value (true) or configured text (false)
};
// The Windows rules of SplitCommandLine applied to the configured pieces.
// programHasData (when given) tells whether the program name (argument 0)
// holds a character of a data piece; callers refuse to start such a command.
std::vector<std::string> SplitCommandPieces(const std::vector<CommandPiece>& pieces,
                                            bool* programHasData = nullptr);
// Splits the configured command line first and then expands each argument
// on its own (expand gets one argument and answers its expanded text).
std::vector<std::string> ExpandCommandArguments(
    std::string_view commandLine, const std::function<std::string(const std::string&)>& expand);

struct SpawnOptions {
  // Run under this account (from LogonUser with LogonKind::Batch). Only the
  // account the process already runs as can be used: switching to another
  // Linux account is not supported and makes the start fail.
  const LogonToken* runAs = nullptr;
  // Working folder (Windows form); "" keeps the caller's.
  std::string workingFolder;
  // Start the program as the leader of a process group of its own; a kill
  // at the time-out then ends the whole group (the children a script
  // started too), not only the program.
  bool ownGroup = false;
};

struct RunResult {
  bool started = false;   // the program was started
  bool exited = false;    // it ended by itself and was waited for
  bool killed = false;    // it was killed after a time-out or its grace time
  int exitCode = -1;      // its exit status when it exited; 128 + signal
                          // number when a signal ended it; -1 otherwise
  int signal = 0;         // the signal that ended it, 0 when none did
  std::string output;     // captured standard output and error (capture form)
  bool truncated = false; // output past CaptureOptions::maxOutput was dropped
};

// Starts the program and waits up to timeoutMs (kInfiniteWait: no limit).
// At the time-out the child is killed (SIGKILL) and reaped: killed = true,
// exited = false, exitCode -1.
RunResult RunAndWait(std::string_view commandLine, uint32_t timeoutMs,
                     const SpawnOptions& options = {});
// The same for an argument vector already split (the program first).
RunResult RunArgsAndWait(const std::vector<std::string>& args, uint32_t timeoutMs,
                         const SpawnOptions& options = {});

struct CaptureOptions {
  SpawnOptions spawn;
  bool captureStderr = true;  // standard error into the same pipe, in order
  // Overall limit; at the time-out the child is killed (killed = true).
  uint32_t timeoutMs = kInfiniteWait;
  // After the child exited, output still arriving from a process it left
  // behind holding the pipe is read for at most this long; after the pipe
  // reached its end while the child still runs, the child gets this long to
  // exit before it is killed.
  uint32_t graceMs = 500;
  // Most bytes of output kept (0: no limit). Output past it is still read,
  // so the child never blocks on a full pipe, but dropped (truncated = true).
  size_t maxOutput = 0;
};

// Starts the program with its standard output (and error) on a pipe and
// collects everything it writes. Never waits for a grandchild that keeps the
// pipe open: reading stops when the child exited and the grace time passed.
RunResult RunAndCapture(std::string_view commandLine, const CaptureOptions& options = {});
// The same for an argument vector already split (the program first).
RunResult RunArgsAndCapture(const std::vector<std::string>& args,
                            const CaptureOptions& options = {});

// The parameters of this process's command line, the program name first
// (from /proc/self/cmdline).
std::vector<std::string> ProcessArguments();

// Milliseconds of a monotonic clock, as a 32-bit counter that wraps
// (the system's tick counter).
uint32_t TickCount();
// The calling thread's id (the kernel's thread id), as logs and session
// records show it.
uint32_t CurrentThreadId();

}  // namespace platform
