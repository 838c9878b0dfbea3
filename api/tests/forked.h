// Library runs in processes of their own, for the tests of writers that
// share an installation.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/frame.h"
#include "api/wiring.h"
#include "core/state.h"
#include "store/sample_installation.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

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

// A sample installation made in `dir` (its folder, Windows form, in
// `install`), the services' run folder inside it (MA_RUN_DIR) and the built
// database layer copied in. Fails the test fatally when a step fails.
inline void SampleInstallationWithLayer(const testsupport::TempDir& dir, std::string& install) {
  setenv("MA_RUN_DIR", (dir.path() + "/run").c_str(), 1);
  ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  install = dir.winPath();
  ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
}

}  // namespace apitest
