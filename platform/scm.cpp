/*
 * Answers service queries from small files in the run folder and turns start and stop requests
 * into a runner call or a new status file. Each public method that takes a service name passes
 * through IsInstalled first, so the private helpers build paths only from checked names. What
 * Start or Stop writes is what QueryState reads next; nothing is cached between calls. The process
 * helpers stand apart and work on /proc, signals and the launcher.
 */
#include "platform/scm.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/unixsock.h"

namespace platform {

namespace {

// Small files of the run folder, through the file layer.
bool ReadSmallFile(const std::string& path, std::string& out) {
  return ReadWholeFile(path, out);
}

bool WriteSmallFile(const std::string& path, const std::string& data) {
  return WriteFileAtomic(path, data);
}

bool IsRegularFile(const std::string& path) { return IsFile(path); }

// The unsigned cast matters: with a signed char, bytes above 127 would be negative and be cut as
// blanks. Text of blanks only gives an empty string.
std::string Strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

FileServiceManager::FileServiceManager(std::string runFolder, ProgramRunner runner,
                                       ProgramRunner launcher)
    : run_(std::move(runFolder)), runner_(std::move(runner)), launcher_(std::move(launcher)) {
  while (run_.size() > 1 && run_.back() == '/') run_.pop_back();
}

// The name becomes one path component below the run folder, so separators and the two dot entries
// are refused. A NUL would end the path early in C calls.
bool FileServiceManager::ValidName(const std::string& name) const {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string FileServiceManager::ConfigValue(const std::string& name, const std::string& key) {
  std::string text;
  if (!ReadSmallFile(run_ + "/" + name + ".service", text)) return {};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then passes the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = Strip(text.substr(pos, end - pos));
    pos = end + 1;
    // Only the first '=' splits, so "start = run --mode=fast" gives "run --mode=fast". The first
    // matching line wins.
    size_t eq = line.find('=');
    if (eq != std::string::npos && Strip(line.substr(0, eq)) == key)
      return Strip(line.substr(eq + 1));
  }
  return {};
}

bool FileServiceManager::ReadStatus(const std::string& name, uint32_t& state, uint32_t& pid) {
  std::string text;
  if (!ReadSmallFile(run_ + "/" + name + ".status", text)) return false;
  unsigned long s = 0, p = 0;
  // The process id may be absent: "4" gives state 4 and id 0. On failure the caller's values stay
  // untouched.
  if (std::sscanf(text.c_str(), "%lu %lu", &s, &p) < 1 || s < 1 || s > 7) return false;
  state = static_cast<uint32_t>(s);
  pid = static_cast<uint32_t>(p);
  return true;
}

bool FileServiceManager::WriteStatus(const std::string& name, uint32_t state, uint32_t pid) {
  return WriteSmallFile(run_ + "/" + name + ".status",
                        std::to_string(state) + " " + std::to_string(pid) + "\n");
}

bool FileServiceManager::IsInstalled(const std::string& name) {
  return ValidName(name) && IsRegularFile(run_ + "/" + name + ".service");
}

bool FileServiceManager::QueryState(const std::string& name, uint32_t& state) {
  if (!IsInstalled(name)) return false;
  uint32_t pid = 0;
  if (ReadStatus(name, state, pid)) return true;
  ConnectResult r;
  int fd = UnixStreamConnect(run_ + "/" + name, false, r);
  CloseSocket(fd);
  // Busy counts as running too; every other result means stopped, and the query still succeeds.
  state = (r == ConnectResult::Connected || r == ConnectResult::Busy) ? kServiceRunning
                                                                       : kServiceStopped;
  return true;
}

bool FileServiceManager::Start(const std::string& name) {
  if (!IsInstalled(name)) return false;
  std::string cmd = ConfigValue(name, "start");
  // With a configured command the status file is not written here, and the runner's result is the
  // answer.
  if (!cmd.empty()) return runner_ && runner_(cmd, "", run_);
  // No process was started, so id 0 is noted, which ServiceProcessId passes on as unknown.
  return WriteStatus(name, kServiceRunning, 0);
}

bool FileServiceManager::Stop(const std::string& name) {
  if (!IsInstalled(name)) return false;
  std::string cmd = ConfigValue(name, "stop");
  if (!cmd.empty()) return runner_ && runner_(cmd, "", run_);
  return WriteStatus(name, kServiceStopped, 0);
}

uint32_t FileServiceManager::ServiceProcessId(const std::string& name) {
  uint32_t state = 0, pid = 0;
  if (!IsInstalled(name) || !ReadStatus(name, state, pid)) return 0;
  return pid;
}

std::vector<ProcessEntry> FileServiceManager::ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  uid_t self = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Keeps only fully numeric entries: "123" passes, "self" does not.
    if (pid == 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st;
    // A process may end during the scan; its failed lookup skips that entry, not the whole list.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != self) continue;
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    // readlink adds no terminator, so the length comes from n.
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    out.push_back({static_cast<uint32_t>(pid), slash == std::string::npos ? exe : exe.substr(slash + 1)});
  }
  ::closedir(d);
  return out;
}

bool FileServiceManager::TerminateProcess(uint32_t pid) {
  // To kill(), 0 means the caller's whole process group, and 1 is the init process.
  if (pid <= 1 || static_cast<pid_t>(pid) == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool FileServiceManager::LaunchProgram(const std::string& program, const std::string& parameters,
                                       const std::string& folder) {
  if (!IsRegularFile(program) || !launcher_) return false;
  return launcher_(program, parameters, folder);
}

}  // namespace platform
