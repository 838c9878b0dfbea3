// A test peer as a child process: stdin from /dev/null, stdout and stderr
// to a log file, ended with the test process (even one that crashed).
#pragma once
#include <sys/types.h>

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

}  // namespace testsupport
