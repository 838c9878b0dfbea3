// File, folder and process helpers: whole-file reading and writing, folder
// creation and removal, sizes and stamps, running programs (also as another
// account and with their output captured), logons, command-line switches,
// a bandwidth throttle and version comparison.
//
// Paths are Windows-form texts; the file-system layer (platform/fs.h) maps
// them. Every operation reports failure by its result.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/process.h"

namespace core {

// Text files written line by line end their lines with this.
inline constexpr const char* kLineBreak = "\r\n";

// Longest path the file and folder helpers take. Longer names are refused
// (false, -1, 0 or ""), never cut to a shorter name of another file.
constexpr size_t kMaxPathText = 255;

// ---- Files ----

// Copy; with failIfExists an existing destination makes it fail, without it
// the destination is replaced.
bool CopyFileTo(std::string_view source, std::string_view dest, bool failIfExists);
// Move; fails when the destination exists.
bool MoveFileTo(std::string_view source, std::string_view dest);
// Size in bytes of the first entry matching the name (wildcards allowed in
// the last part); -1 when there is none.
int64_t GetFileSizeByName(std::string_view name);
// The same size; 0 when there is none.
int64_t GetFileSizeShort(std::string_view name);
// The packed DOS date-time (local) of the last write of the first entry
// matching the name; 0 when there is none.
uint32_t GetFileStamp(std::string_view name);
// Sets the last write time to the packed DOS date-time (local); the access
// time is kept. False when the file cannot be opened for reading and writing
// or the stamp is no valid date-time.
bool SetFileStamp(std::string_view name, uint32_t stamp);

// The whole file as bytes; "" for an empty name or a file that cannot be
// opened or read. With deleteAfter the file is deleted once it was read whole; a
// file that could not be read is never deleted.
std::string LoadFileToString(std::string_view name, bool deleteAfter = false);
// Writes Data to the file:
// - an empty name gives false;
// - deleteIfEmpty with empty data deletes the file (result: whether that
//   succeeded);
// - append adds Data at the end of an existing file; a missing file is
//   created;
// - otherwise the file is written whole through a temporary file renamed
//   over it (never half-written); when that fails the file's folder is
//   created and the write tried once more. An existing file that cannot be
//   opened for writing is left alone (false).
bool SaveStringToFile(std::string_view data, std::string_view name, bool deleteIfEmpty = false,
                      bool append = false);

// Every double-quoted run (both quotes; an unclosed run goes to the end)
// replaced by the current local date-time formatted with the run's trimmed
// inner text (FormatDateTime).
std::string ExpandDateMacros(std::string_view text);

// The class library's date-time format language: d dd ddd dddd ddddd
// dddddd, m mm mmm mmmm (minutes right after an hour), yy yyyy, h hh, n nn,
// s ss, z zzz, t tt, c, am/pm a/p ampm (12-hour clock), "/" and ":"
// separators, '...' and "..." literals; letters without regard to case. An
// empty format is "c". Regional settings are fixed: short date "m/d/yyyy",
// long date "dddd, mmmm d, yyyy", short time "h:nn AMPM", long time
// "h:nn:ss AMPM", English names.
std::string FormatDateTime(std::string_view format, platform::DateTime dt);

// ---- Folders ----

// Empty stays empty; with toBackslash "/" becomes "\"; a "\" is added when
// the path ends in neither "\" nor "/"; without include the last character
// is then removed.
std::string AdjustTrailingBackslash(std::string_view path, bool include, bool toBackslash = false);
bool IsDirectoryPresent(std::string_view path);
// Not empty, and starts with "/" or "\", or contains ":".
bool IsAbsolutePath(std::string_view path);
// Creates the folder and every missing parent (parents end at "\", "/" or
// ":"); failures are ignored.
void CreateDirectoryTree(std::string_view path);
// True when the folder exists, after CreateDirectoryTree if need be.
bool EnsureDirectory(std::string_view path);
// Deletes the entries of the folder matching the mask ("" is "*.*"): files,
// and with recursive the matching sub-folders the same way. True when the
// folder itself could then be removed. Links are removed, never followed.
bool DeleteDirectoryTree(std::string_view dir, std::string_view mask, bool recursive);
// Copies (or moves, without replacing) every file of srcRoot + subDir to
// dstRoot + subDir, into sub-folders with recursive. True when every copy,
// move and nested call succeeded. Source folders are kept.
bool CopyDirectoryTree(std::string_view srcRoot, std::string_view dstRoot,
                       std::string_view subDir, bool recursive, bool moveFiles);
// Kind 0 temporary folder, 2 system folder (the hosts file is
// platform::HostsFilePath()); "" for other kinds. When the folder is empty
// and noFallback is false, the running program's folder. Ends with "\".
std::string GetSpecialDir(int kind, bool noFallback);
std::string GetTempDir(bool noFallback = false);
std::string GetSystemDir(bool noFallback = false);

// ---- Processes and system ----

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
// with its exit code when the program ended by itself.
bool RunCommandPieces(const std::vector<platform::CommandPiece>& pieces, bool capture,
                      const platform::CaptureOptions& options, int& exitCode,
                      std::string& output);
// Runs an argument vector already split (the program first), as the account
// "<user>;<domain>;<password>" after a batch logon when runAsAccount is not
// empty (a refused logon starts nothing: false). Capture, time-out and
// result as RunCommandPieces.
bool RunArguments(const std::vector<std::string>& args, std::string_view runAsAccount,
                  bool capture, const platform::CaptureOptions& options, int& exitCode,
                  std::string& output);
// Opening a file with the desktop shell: there is no desktop shell on a
// Linux server, so nothing happens.
void ShellExecuteStr(uint64_t window, std::string_view operation, std::string_view file,
                     std::string_view parameters, std::string_view folder, int showCommand);
// True when the name is a known privilege (platform/logon.h); nothing changes.
bool EnablePrivilege(std::string_view name, bool enable);
// A network logon through the configured logon source (platform/logon.h);
// false while none is configured.
bool CheckWindowsLogon(std::string_view user, std::string_view domain, std::string_view password);
// Always false on Linux (platform/logon.h).
bool ConnectNetworkShare(std::string_view remoteName, std::string_view user,
                         std::string_view password);
// A switch of this process's command line ("-name=value", "/name",
// "--name=value"; with charSwitch "-pVALUE" or "-p VALUE").
bool GetCmdLineSwitch(std::string_view name, std::string& value, bool caseSensitive = false,
                      bool charSwitch = false);
// The same over given parameters (without the program name).
bool GetCmdLineSwitchIn(const std::vector<std::string>& params, std::string_view name,
                        std::string& value, bool caseSensitive = false, bool charSwitch = false);
// The system is always of the NT family here.
bool IsWindowsNT();

// Throttle state of one connection.
struct TThrottleState {
  uint32_t BytesPerSecond = 0;  // 0: no limit
  uint32_t NextTick = 0;        // tick count before which the next transfer waits
};
// Sleeps (platform::SleepMs) until NextTick, then sets NextTick to now plus
// the time the transfer of `bytes` takes at the limit. Tick counts wrap.
void ThrottleBandwidth(uint32_t bytes, TThrottleState& state);

// "major.minor.patch[-build]" compared by major, minor, patch (16-bit
// numbers, missing ones 0, the build ignored): true when version >= required.
bool IsVersionAtLeast(std::string_view version, std::string_view required);

}  // namespace core
