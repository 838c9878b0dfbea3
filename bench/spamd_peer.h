// Debian's spamd as the benchmarks' reference: one child on a free loopback
// port with a given rule folder, fed by spamc, one process per message.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"

namespace benchsupport {

// The site folder spamd reads its plugins from: the checks the shared rule
// subset needs.
inline bool WriteSpamdSiteFolder(const std::string& site) {
  platform::CreateFolders(site);
  return static_cast<bool>(platform::TryWriteFileAtomic(
      site + "/init.pre",
      "loadplugin Mail::SpamAssassin::Plugin::Check\n"
      "loadplugin Mail::SpamAssassin::Plugin::HeaderEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::MIMEEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::HTMLEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::WLBLEval\n"));
}

struct SpamdRun {
  bool started = false;
  size_t done = 0;
  size_t failed = 0;
  double seconds = 0;
};

// Starts spamd (rules, site folder; log in logFile), waits until it
// answers, then passes every file through spamc `rounds` times.
inline SpamdRun RunSpamdOverFiles(const std::string& rules, const std::string& site,
                                  const std::vector<std::string>& files,
                                  const std::string& logFile, int rounds) {
  SpamdRun run;
  if (files.empty()) return run;
  const uint16_t port = testsupport::FreeLoopbackPort();
  pid_t pid = testsupport::StartChild(
      {"/usr/sbin/spamd", "-L", "-x", "-u", "nobody", "--max-children", "1", "--min-children",
       "1", "-i", "127.0.0.1", "-A", "127.0.0.1", "-p", std::to_string(port), "-C", rules,
       "--siteconfigpath", site, "-s", "stderr"},
      logFile);
  if (pid < 0) return run;
  const std::string portText = std::to_string(port);
  auto ask = [&](const std::string& file) {
    std::string out;
    // -x: a failure is an error, not "not spam"; -c: exit 0 ham, 1 spam
    int rc = testsupport::RunProgram({"spamc", "-x", "-c", "-d", "127.0.0.1", "-p", portText},
                                     out, file);
    return rc == 0 || rc == 1;
  };
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = ask(files[0]);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    testsupport::StopChild(pid);
    return run;
  }
  run.started = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& f : files) {
      if (!ask(f)) ++run.failed;
      ++run.done;
    }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  testsupport::StopChild(pid);
  return run;
}

}  // namespace benchsupport
