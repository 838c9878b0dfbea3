// A shell command line run for its output, as the tests call Debian's
// tools and scripts.
#pragma once
#include <string>

namespace testsupport {

// Runs `command` through /bin/sh and answers what it wrote to its standard
// output; status gets pclose's answer (0 when it exited with 0), or -1
// when it could not be started.
std::string RunShell(const std::string& command, int& status);

// Puts `bytes` into the file `path` as another process would: written
// beside it, then moved over it by /bin/mv. True when that worked.
bool WriteFromAnotherProcess(const std::string& path, const std::string& bytes);

}  // namespace testsupport
