// Running programs (each the leader of a process group of its own, so a
// time-out or a kill ends the children it started too): a command line
// (also as another account, through the
// "<command>|<user>;<domain>;<password>" form), with a bounded wait and
// with its output captured; a configured command line into which values
// were inserted, run as an argument vector so an inserted value never
// becomes a program or an account; and the desktop shell's "open", which
// does nothing on a Linux server. The processes themselves are
// platform/process.h's.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace core {

// Runs the command line ("<command>|<user>;<domain>;<password>" runs it as
// that account after a batch logon) and waits up to timeoutMs
// (platform::kInfiniteWait: no limit). exitCode is -1 unless the program
// ended in time. True when it ran and ended by itself; false when it could
// not be started, the logon failed, or it was killed at the time-out.
// The show-window value has no meaning on Linux.
bool RunProgram(std::string_view commandLine, int& exitCode, int showWindow, uint32_t timeoutMs);
// Runs the command line (run-as form allowed) and collects its standard
// output and error, in the order written. True with its exit code when it
// ended by itself. A program still running after its output ended is given
// a grace time and then killed: false, exitCode -1 (the output read so far
// is kept). False with exitCode 0 when it could not be started.
bool RunProgramCapture(std::string_view commandLine, int& exitCode, int showWindow,
                       std::string& output);
// Runs a configured command line into which values were inserted
// (platform::SplitCommandPieces): the configured text alone is split and may
// carry the run-as form ("|" in the configured text); a program name or
// run-as account holding an inserted value is refused (false, nothing
// started). With capture the output is collected into output (bounded by
// options.maxOutput); options.timeoutMs bounds the wait either way. True
// with its exit code when the program ended by itself. detail (when given)
// gets how the run went (started, killed at the time-out, ended by a
// signal).
bool RunCommandPieces(const std::vector<platform::CommandPiece>& pieces, bool capture,
                      const platform::CaptureOptions& options, int& exitCode,
                      std::string& output, platform::RunResult* detail = nullptr);
// Runs an argument vector already split (the program first), as the account
// "<user>;<domain>;<password>" after a batch logon when runAsAccount is not
// empty (a refused logon starts nothing: false). Capture, time-out and
// result as RunCommandPieces. The program leads a process group of its
// own; a time-out kills the whole group.
bool RunArguments(const std::vector<std::string>& args, std::string_view runAsAccount,
                  bool capture, const platform::CaptureOptions& options, int& exitCode,
                  std::string& output, platform::RunResult* detail = nullptr);
// Opening a file with the desktop shell: there is no desktop shell on a
// Linux server, so nothing happens.
void ShellExecuteStr(uint64_t window, std::string_view operation, std::string_view file,
                     std::string_view parameters, std::string_view folder, int showCommand);

}  // namespace core
