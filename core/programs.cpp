#include "core/programs.h"

#include "core/strings.h"
#include "platform/logon.h"

namespace core {
namespace {

// Splits "<command>|<user>;<domain>;<password>"; false without "|".
bool SplitRunAs(std::string_view line, std::string& command, std::string& user,
                std::string& domain, std::string& password) {
  size_t bar = line.find('|');
  if (bar == std::string_view::npos) return false;
  command = std::string(line.substr(0, bar));
  std::string_view account = line.substr(bar + 1);
  user = ExtractField(account, 0, ';');
  domain = ExtractField(account, 1, ';');
  password = ExtractField(account, 2, ';');
  return true;
}

// Prepares the spawn options for a command line that may be in the run-as
// form. False when the run-as logon is refused.
bool PrepareRun(std::string_view line, std::string& command, platform::LogonToken& token,
                platform::SpawnOptions& opt) {
  opt.ownGroup = true;  // a time-out ends the program's children too
  std::string user, domain, password;
  if (!SplitRunAs(line, command, user, domain, password)) {
    command = std::string(line);
    return true;
  }
  if (!platform::LogonUser(user, domain, password, platform::LogonKind::Batch, token))
    return false;
  opt.runAs = &token;
  return true;
}

}  // namespace

bool RunProgram(std::string_view commandLine, int& exitCode, int showWindow, uint32_t timeoutMs) {
  exitCode = -1;
  std::string command;
  platform::LogonToken token;
  platform::SpawnOptions opt;
  if (!PrepareRun(commandLine, command, token, opt)) return false;
  platform::RunResult r = platform::RunAndWait(command, timeoutMs, opt);
  if (!r.started || !r.exited) return false;  // not started, or killed at the time-out
  exitCode = r.exitCode;
  return true;
}

bool RunProgramCapture(std::string_view commandLine, int& exitCode, int showWindow,
                       std::string& output) {
  output.clear();
  exitCode = 0;
  std::string command;
  platform::LogonToken token;
  platform::CaptureOptions opt;
  if (!PrepareRun(commandLine, command, token, opt.spawn)) return false;
  platform::RunResult r = platform::RunAndCapture(command, opt);
  if (!r.started) return false;
  output = std::move(r.output);
  if (!r.exited) {  // killed: no exit code to report
    exitCode = -1;
    return false;
  }
  exitCode = r.exitCode;
  return true;
}

bool RunCommandPieces(const std::vector<platform::CommandPiece>& pieces, bool capture,
                      const platform::CaptureOptions& options, int& exitCode,
                      std::string& output, platform::RunResult* detail) {
  exitCode = -1;
  output.clear();
  if (detail) *detail = platform::RunResult();
  // The run-as part starts at the first "|" of the configured text.
  std::vector<platform::CommandPiece> command;
  std::string account;
  bool inAccount = false;
  for (const platform::CommandPiece& p : pieces) {
    if (inAccount) {
      if (p.data) return false;  // an account named by an inserted value
      account += p.text;
      continue;
    }
    size_t bar = p.data ? std::string::npos : p.text.find('|');
    if (bar == std::string::npos) {
      command.push_back(p);
      continue;
    }
    command.push_back({p.text.substr(0, bar), false});
    account = p.text.substr(bar + 1);
    inAccount = true;
  }
  bool programHasData = false;
  const std::vector<std::string> args = platform::SplitCommandPieces(command, &programHasData);
  if (args.empty() || programHasData) return false;
  // "|" with nothing behind it still asks for a logon (which then fails).
  if (inAccount && account.empty()) account = ";";
  return RunArguments(args, account, capture, options, exitCode, output, detail);
}

bool RunArguments(const std::vector<std::string>& args, std::string_view account, bool capture,
                  const platform::CaptureOptions& options, int& exitCode, std::string& output,
                  platform::RunResult* detail) {
  exitCode = -1;
  output.clear();
  if (detail) *detail = platform::RunResult();
  if (args.empty()) return false;
  platform::CaptureOptions opt = options;
  // A time-out ends the program's whole process group: a script's own
  // children do not outlive it.
  opt.spawn.ownGroup = true;
  platform::LogonToken token;
  if (!account.empty()) {
    if (!platform::LogonUser(ExtractField(account, 0, ';'), ExtractField(account, 1, ';'),
                             ExtractField(account, 2, ';'), platform::LogonKind::Batch, token))
      return false;
    opt.spawn.runAs = &token;
  }
  platform::RunResult r = capture ? platform::RunArgsAndCapture(args, opt)
                                  : platform::RunArgsAndWait(args, opt.timeoutMs, opt.spawn);
  output = std::move(r.output);
  if (detail) {
    *detail = r;
    detail->output.clear();
  }
  if (!r.started || !r.exited) return false;
  exitCode = r.exitCode;
  return true;
}

void ShellExecuteStr(uint64_t window, std::string_view operation, std::string_view file,
                     std::string_view parameters, std::string_view folder, int showCommand) {}

}  // namespace core
