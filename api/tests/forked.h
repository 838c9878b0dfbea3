// Library runs in processes of their own, for the tests of writers that
// share an installation.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "api/frame.h"
#include "api/wiring.h"
#include "core/state.h"

namespace apitest {

// The library of this process started on the installation (a fresh state).
inline bool Start(const std::string& install) {
  core::ResetLibraryState();
  api::Wire();
  return api::InitImpl(install.c_str()) == 0;
}

// Runs body in a forked process; its exit code (0: all as expected).
inline pid_t Spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(rc > 0 ? std::min(rc, 80) : rc);
  }
  return pid;
}

// The child's exit code, 128 + the signal that ended it, or -1.
inline int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace apitest
