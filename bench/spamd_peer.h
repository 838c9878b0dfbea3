// Debian's spamd as the benchmarks' reference: children on a free loopback
// port with a given rule folder, fed by spamc, one process per message, from
// one or more parallel streams.
#pragma once
#include <atomic>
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

// The plugins our rule engine stands in for, without Bayes: the site folder
// for a run on a whole rule folder (local tests only).
inline bool WriteSpamdFullSiteFolder(const std::string& site) {
  platform::CreateFolders(site);
  return static_cast<bool>(platform::TryWriteFileAtomic(
      site + "/init.pre",
      "loadplugin Mail::SpamAssassin::Plugin::Check\n"
      "loadplugin Mail::SpamAssassin::Plugin::HeaderEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::MIMEEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::HTMLEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::WLBLEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::DNSEval\n"
      "loadplugin Mail::SpamAssassin::Plugin::URIDNSBL\n"
      "loadplugin Mail::SpamAssassin::Plugin::SPF\n"));
}

// Starts spamd with `children` children (rules, site folder; log in
// logFile), waits until it answers, then passes every file through spamc
// `rounds` times, from `streams` parallel streams (each a share of the
// files, one spamc process per message).
inline SpamdRun RunSpamdOverFiles(const std::string& rules, const std::string& site,
                                  const std::vector<std::string>& files,
                                  const std::string& logFile, int rounds, int children = 1,
                                  int streams = 1) {
  SpamdRun run;
  if (files.empty()) return run;
  const uint16_t port = testsupport::FreeLoopbackPort();
  pid_t pid = testsupport::StartChild(
      {"/usr/sbin/spamd", "-L", "-x", "-u", "nobody", "--max-children", std::to_string(children),
       "--min-children", std::to_string(children), "--min-spare", std::to_string(children),
       "--max-spare", std::to_string(children), "-i", "127.0.0.1", "-A", "127.0.0.1", "-p", std::to_string(port), "-C", rules,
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
  // every child up before the clock starts
  for (int i = 0; i < children * 2; ++i) ask(files[0]);
  run.started = true;
  std::atomic<size_t> done{0}, failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < streams; ++w)
    workers.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r)
        for (size_t i = static_cast<size_t>(w); i < files.size();
             i += static_cast<size_t>(streams)) {
          if (!ask(files[i])) ++failed;
          ++done;
        }
    });
  for (auto& t : workers) t.join();
  run.done = done;
  run.failed = failed;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  testsupport::StopChild(pid);
  return run;
}

}  // namespace benchsupport
