// Running programs with a bounded wait.
#include "core/programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/tempdir.h"

namespace {

// Whether a process is still running (a zombie left for its reaper counts
// as ended).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  const size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// A script that starts a child of its own and waits: the time-out ends the
// script and its child, with or without captured output.
TEST(RunArguments, TimeOutEndsTheProgramsChildrenToo) {
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    const std::string script = "sleep 60 & echo $! > " + pidFile + "; wait";
    platform::CaptureOptions options;
    options.timeoutMs = 500;
    int exitCode = 0;
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(core::RunArguments({"/bin/sh", "-c", script}, "", capture, options, exitCode,
                                    output));
    EXPECT_EQ(-1, exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::ifstream in(pidFile);
    pid_t child = 0;
    ASSERT_TRUE(in >> child) << "the script did not start its child";
    bool running = true;
    for (int i = 0; i < 100 && (running = Running(child)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running) << "the script's child " << child << " outlived the time-out";
    if (running) ::kill(child, SIGKILL);
  }
}

}  // namespace
