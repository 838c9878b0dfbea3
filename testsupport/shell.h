// A shell command line run for its output, as the tests call Debian's
// tools and scripts.
#pragma once
#include <string>

namespace testsupport {

// Runs `command` through /bin/sh and answers what it wrote to its standard
// output; status gets pclose's answer (0 when it exited with 0), or -1
// when it could not be started.
std::string RunShell(const std::string& command, int& status);

}  // namespace testsupport
