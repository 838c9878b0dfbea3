// The anti-virus engines with stand-in engine libraries (fakeengine.c,
// loaded by full path from the installation folder) and a stand-in scan
// daemon on 127.0.0.1 (fake_scand.py): engine order and fall-through,
// password-protected files, start-up failures, repair, engine information,
// the daemon's replies and its silence.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "antispam/avengines.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "testsupport/child.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace fs = std::filesystem;

namespace {

class Engines : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    setenv("FAKE_AV_LOG", dir.file("calls.log").c_str(), 1);
    // Environment variables outlive a test: the start-up and repair tests leave FAKE_AV_FAIL_AVAST
    // and FAKE_AV_NO_REPAIR set, and without this a later test in the same process would inherit
    // the failure.
    unsetenv("FAKE_AV_FAIL_AVAST");
    unsetenv("FAKE_AV_FAIL_SYMC");
    unsetenv("FAKE_AV_FAIL_RVAV");
    unsetenv("FAKE_AV_NO_REPAIR");
  }
  // Runs before dir is destroyed, so the engines are shut down while their libraries and logs
  // still exist. In tests without a daemon, StopChild gets -1.
  void TearDown() override {
    antispam::DoneAntivirusEngines();
    core::ResetLibraryState();
    testsupport::StopChild(daemon);
  }

  // Only adds libraries: false leaves one copied earlier in place, so a test that needs it gone
  // has to delete it or switch the engine off.
  void Install(bool avast, bool symc, bool rvav) {
    if (avast) Copy(MA_FAKE_AVAST, "avast/libaswengin.so");
    if (symc) Copy(MA_FAKE_SYMC, "symcsapi/libsymcsapi.so");
    if (rvav) Copy(MA_FAKE_RVAV, "librvav.so");
  }
  void Copy(const std::string& from, const std::string& rel) {
    fs::create_directories(fs::path(dir.file(rel)).parent_path());
    fs::copy_file(from, dir.file(rel), fs::copy_options::overwrite_existing);
  }
  // Each value goes to the switch as it is, and only 1 means on. StartUpAndFailures passes 2 to
  // show that.
  void Use(int avast, int symc, int daemonOn, int rvav) {
    store::SetConfigInt(309, avast);
    store::SetConfigInt(310, symc);
    store::SetConfigInt(311, daemonOn);
    store::SetConfigInt(312, rvav);
  }
  // Starts the stand-in daemon in a mode; fails the test when it does not
  // come up.
  void StartDaemon(const std::string& mode, uint32_t waitMs = 30000) {
    const std::string portFile = dir.file("daemon.port");
    daemon = testsupport::StartChild({"/usr/bin/python3", std::string(MA_ANTISPAM_TESTS) + "/fake_scand.py",
                                      portFile, dir.file("daemon.log"), mode},
                                     dir.file("daemon.out"));
    // Waits up to 100 x 50 ms = 5 s for the script to write its port. A port file left by an
    // earlier daemon would end the wait at once and give the old port, so it is removed before a
    // restart.
    for (int i = 0; i < 100 && !fs::exists(portFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A fatal assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(fs::exists(portFile)) << "the stand-in scan daemon did not start";
    // A fresh structure replaces all the settings, so a test that wants daemon parameters sets
    // them after this call.
    antispam::ScanDaemonSettings s;
    s.port = static_cast<uint16_t>(std::stoi(dir.read("daemon.port")));
    s.replyWaitMs = waitMs;
    antispam::SetScanDaemonSettings(s);
  }
  std::string File(const std::string& name, const std::string& content) {
    dir.write(name, content);
    return dir.winPath() + name;
  }
  // No log yet means no engine was called. It reads as empty text, so searches in it simply find
  // nothing.
  std::string Calls() { return dir.exists("calls.log") ? dir.read("calls.log") : std::string(); }
  std::string DaemonLog() { return dir.exists("daemon.log") ? dir.read("daemon.log") : std::string(); }
  void ClearLogs() {
    fs::remove(dir.file("calls.log"));
    fs::remove(dir.file("daemon.log"));
  }

  testsupport::TempDir dir;
  pid_t daemon = -1;
};

TEST_F(Engines, AskedInOrderUntilOneFindsAVirus) {
  Install(true, true, true);
  Use(1, 1, 1, 1);
  ASSERT_NO_FATAL_FAILURE(StartDaemon("normal"));
  struct Case {
    std::string content;
    bool infected;
    std::string name;
    std::vector<std::string> asked;  // engines whose scan ran, in order
  };
  const std::vector<Case> cases = {
      {"AVAST-VIRUS", true, "Fake.avast.Virus", {"avast"}},
      {"SYMC-VIRUS", true, "Fake.symc.Virus", {"avast", "symc"}},
      {"DAEMON-VIRUS", true, "Fake.daemon.Virus", {"avast", "symc", "daemon"}},
      {"RVAV-VIRUS", true, "Fake.rvav.Virus", {"avast", "symc", "daemon", "rvav"}},
      {"nothing here", false, "", {"avast", "symc", "daemon", "rvav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Every case scans the same file name, so calls logged for the case before would count as
    // calls of this one.
    ClearLogs();
    const std::string file = File("sample.bin", c.content);
    std::string name;
    // A value no scan gives: the check below for 0 on a clean file shows that flags is written
    // even when nothing is found.
    int32_t flags = 99;
    EXPECT_EQ(antispam::ScanFileWithEngines(file, name, flags), c.infected);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(flags, c.infected ? 1 : 0);
    const std::string calls = Calls();
    const std::string daemonLog = DaemonLog();
    // Filled in this fixed sequence whatever the order in the logs. It tells which engines ran;
    // their order follows from comparing the cases.
    std::vector<std::string> asked;
    if (calls.find("avast avfilesScanReal " + dir.file("sample.bin")) != std::string::npos) asked.push_back("avast");
    if (calls.find("symc ScanClientScanFile " + dir.file("sample.bin")) != std::string::npos) asked.push_back("symc");
    if (daemonLog.find("SCAN \"" + dir.file("sample.bin") + "\"") != std::string::npos) asked.push_back("daemon");
    if (calls.find("rvav RVAV_ScanFile " + dir.file("sample.bin")) != std::string::npos) asked.push_back("rvav");
    EXPECT_EQ(asked, c.asked) << calls << daemonLog;
    // Each file has its own client connection, closed again.
    if (std::find(asked.begin(), asked.end(), "symc") != asked.end()) {
      EXPECT_NE(calls.find("symc ScanClientStartUp server:127.0.0.1:1344"), std::string::npos);
      EXPECT_NE(calls.find("symc ScanResultsFree"), std::string::npos);
      EXPECT_NE(calls.find("symc ScanClientShutDown"), std::string::npos);
    }
  }
  std::string none;
  int32_t noFlags = 0;
  EXPECT_FALSE(antispam::ScanFileWithEngines("", none, noFlags));
}

TEST_F(Engines, PasswordProtectedFiles) {
  Install(true, false, true);
  for (int engine : {309, 312}) {
    for (int report : {0, 1}) {
      SCOPED_TRACE(std::to_string(engine) + " report " + std::to_string(report));
      antispam::DoneAntivirusEngines();
      Use(engine == 309, 0, 0, engine == 312);
      // Setting 172 decides only whether such a file counts as infected. With 0 the scan gives
      // false and no name, with 1 true and "Password Protected"; flags is 2 both times, so a
      // caller can tell it from a clean file.
      store::SetConfigInt(172, report);
      std::string name;
      int32_t flags = 0;
      const bool infected = antispam::ScanFileWithEngines(File("p.zip", "PASSWORD-PROTECTED"), name, flags);
      EXPECT_EQ(flags, 2);
      EXPECT_EQ(infected, report == 1);
      EXPECT_EQ(name, report ? "Password Protected" : "");
    }
  }
}

TEST_F(Engines, StartUpAndFailures) {
  // 309 and 312 on without the avast library: RVAV alone runs.
  Install(false, false, true);
  Use(1, 0, 0, 1);
  // One engine that starts is enough for success, although avast is switched on and has no
  // library.
  EXPECT_TRUE(antispam::InitAntivirusEngines());
  std::string name;
  int32_t flags = 0;
  EXPECT_TRUE(antispam::ScanFileWithEngines(File("v.bin", "RVAV-VIRUS"), name, flags));
  EXPECT_EQ(name, "Fake.rvav.Virus");
  EXPECT_EQ(Calls().find("avast"), std::string::npos);

  // An engine whose start-up fails is left off; none left: no start.
  antispam::DoneAntivirusEngines();
  setenv("FAKE_AV_FAIL_RVAV", "1", 1);
  Use(0, 0, 0, 1);
  EXPECT_FALSE(antispam::InitAntivirusEngines());
  EXPECT_FALSE(antispam::ScanFileWithEngines(File("v.bin", "RVAV-VIRUS"), name, flags));
  antispam::AntivirusEngineInfo info;
  EXPECT_FALSE(antispam::GetAntivirusEngineInfo(info));

  // No engine switched on (a value other than 1 is off).
  antispam::DoneAntivirusEngines();
  Use(2, 0, 0, 0);
  EXPECT_FALSE(antispam::InitAntivirusEngines());

  // An avast engine whose work handle cannot be made scans nothing (clean).
  antispam::DoneAntivirusEngines();
  unsetenv("FAKE_AV_FAIL_RVAV");
  // librvav.so is still in the folder from the first step; switch 312 at 0 keeps it out.
  Install(true, false, false);
  setenv("FAKE_AV_FAIL_AVAST", "1", 1);
  Use(1, 0, 0, 0);
  // Start-up succeeds because the work handle is made only when a file is scanned, unlike the RVAV
  // failure above, which already shows at start-up.
  EXPECT_TRUE(antispam::InitAntivirusEngines());
  name.clear();
  EXPECT_FALSE(antispam::ScanFileWithEngines(File("v.bin", "AVAST-VIRUS"), name, flags));
  EXPECT_EQ(flags, 0);
}

TEST_F(Engines, ShutDownClosesWorkHandles) {
  Install(true, false, false);
  Use(1, 0, 0, 0);
  std::string name;
  int32_t flags = 0;
  for (int i = 0; i < 3; ++i) antispam::ScanFileWithEngines(File("c.bin", "clean"), name, flags);
  // RTLD_NOLOAD gives a handle only to a library already loaded, so this looks at the engine's own
  // copy and its counters.
  void* lib = dlopen(dir.file("avast/libaswengin.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto works = reinterpret_cast<int32_t (*)()>(dlsym(lib, "fake_open_works"));
  ASSERT_NE(works, nullptr);
  // Three scans opened three handles and two are closed by now; the last one is left for the
  // shut-down to close.
  EXPECT_EQ(works(), 1);  // the persistent handle of the first scan
  // The dlopen above added a reference. Without this the library would stay loaded after the
  // shut-down and the last check would fail.
  dlclose(lib);
  antispam::DoneAntivirusEngines();
  EXPECT_FALSE(antispam::AntivirusEnginesStarted());
  const std::string calls = Calls();
  EXPECT_NE(calls.find("avast avworkCleanup"), std::string::npos);
  // Every handle opened was closed.
  size_t opened = 0, closed = 0;
  // The ++p steps past the hit, as find would otherwise return the same position for ever.
  for (size_t p = 0; (p = calls.find("avworkInitialize", p)) != std::string::npos; ++p) ++opened;
  for (size_t p = 0; (p = calls.find("avworkClose", p)) != std::string::npos; ++p) ++closed;
  EXPECT_EQ(opened, 3u);
  EXPECT_EQ(closed, 3u);
  EXPECT_EQ(dlopen(dir.file("avast/libaswengin.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Engines, RepairWithTheAvastEngine) {
  Install(true, false, false);
  Use(1, 0, 0, 0);
  ASSERT_TRUE(antispam::InitAntivirusEngines());
  const std::string file = File("r.bin", "head AVAST-VIRUS tail");
  EXPECT_TRUE(antispam::RepairInfectedFile(file));
  EXPECT_EQ(dir.read("r.bin"), "head xVAST-VIRUS tail");
  setenv("FAKE_AV_NO_REPAIR", "1", 1);
  // The first repair destroyed the marker, so the file is written again under the same path;
  // otherwise the failure could come from a clean file.
  File("r.bin", "head AVAST-VIRUS tail");
  EXPECT_FALSE(antispam::RepairInfectedFile(file));
  // A clean file is not "repaired".
  EXPECT_FALSE(antispam::RepairInfectedFile(File("ok.bin", "fine")));
}

TEST_F(Engines, EngineInformation) {
  Install(true, false, false);
  Use(1, 0, 0, 0);
  antispam::AntivirusEngineInfo info;
  ASSERT_TRUE(antispam::GetAntivirusEngineInfo(info));
  EXPECT_EQ(info.date, "12/17/2026");
  EXPECT_EQ(info.version, "2B.3C.4D");  // last six hex digits of 0x1A2B3C4D
  EXPECT_EQ(info.count, 4321);

  // The daemon's greeting replaces what avast gave.
  antispam::DoneAntivirusEngines();
  Use(1, 0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon("normal"));
  ASSERT_TRUE(antispam::GetAntivirusEngineInfo(info));
  EXPECT_EQ(info.version, "8.5.1");
  EXPECT_EQ(info.date, "12/1/2026");
  // info still holds 4321 from the avast part, so 0 shows that the count is replaced too and no
  // old value stays beside the daemon's version.
  EXPECT_EQ(info.count, 0);
}

TEST_F(Engines, DaemonParametersAndClosedConnections) {
  Use(0, 0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon("normal"));
  // Starts from the current settings to keep the port StartDaemon stored; a new structure would
  // lose it.
  antispam::ScanDaemonSettings s = antispam::GetScanDaemonSettings();
  s.parameters = "archives=on";
  antispam::SetScanDaemonSettings(s);
  std::string name;
  int32_t flags = 0;
  EXPECT_TRUE(antispam::ScanFileWithEngines(File("d.bin", "DAEMON-VIRUS"), name, flags));
  EXPECT_EQ(name, "Fake.daemon.Virus");
  EXPECT_NE(DaemonLog().find("PARM archives=on\n"), std::string::npos);

  // A daemon that closes at once, and none at all: clean.
  testsupport::StopChild(daemon);
  fs::remove(dir.file("daemon.port"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon("close"));
  name.clear();
  EXPECT_FALSE(antispam::ScanFileWithEngines(File("d.bin", "DAEMON-VIRUS"), name, flags));
  EXPECT_EQ(flags, 0);
  // The settings keep the port of the stopped daemon, so the next scan tries to connect where
  // nothing listens.
  testsupport::StopChild(daemon);
  EXPECT_FALSE(antispam::ScanFileWithEngines(File("d.bin", "DAEMON-VIRUS"), name, flags));
}

TEST_F(Engines, SilentDaemonCostsOneWait) {
  Use(0, 0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(StartDaemon("silent", 1000));
  std::string name;
  int32_t flags = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(antispam::ScanFileWithEngines(File("s.bin", "DAEMON-VIRUS"), name, flags));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900);
  // With a wait of 1000 ms, two waits would take at least 2000 ms. The limits leave room for timer
  // error below and a slow machine above.
  EXPECT_LT(ms, 1900);  // one wait, not one per step of the exchange
  // The silence falls where the greeting is due, so the scan gives up before it sends a file name.
  EXPECT_EQ(DaemonLog().find("SCAN"), std::string::npos);
}

TEST_F(Engines, ScansFromManyThreads) {
  Install(true, false, true);
  Use(1, 0, 0, 1);
  const std::string infected = File("t1.bin", "RVAV-VIRUS");
  const std::string clean = File("t2.bin", "clean");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string name;
        int32_t flags = 0;
        // Neighbouring threads start on different files: thread 0 begins with the infected one,
        // thread 1 with the clean one. A result that leaked between threads would show as a wrong
        // answer or name.
        const bool bad = (i + t) % 2 == 0;
        if (antispam::ScanFileWithEngines(bad ? infected : clean, name, flags) != bad) ++wrong;
        if (bad && name != "Fake.rvav.Virus") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An engine that could not scan a file never makes it clean: the scan
// names why (each engine switched on that did not start, a work handle or
// connection that failed, a daemon that closed or is not there), and a
// file every ready engine examined has no failure.
TEST_F(Engines, FailuresAreNamedNotClean) {
  struct Case {
    std::string label;
    bool avast, symc, rvav;         // libraries installed
    int useAvast, useSymc, useRvav;
    const char* failEnv;            // a stand-in told to fail, or nullptr
    std::string daemonMode;         // "" no daemon switched on; "absent": on, not running
    std::string failure;            // "" every ready engine examined the file
  };
  const std::vector<Case> cases = {
      {"every engine answers", true, true, true, 1, 1, 1, nullptr, "", ""},
      {"no library at all", false, false, false, 1, 0, 0, nullptr, "",
       "no anti-virus engine could be started (avast did not start)"},
      {"avast missing beside RVAV", false, false, true, 1, 0, 1, nullptr, "", "avast did not start"},
      {"avast work handle", true, false, false, 1, 0, 0, "FAKE_AV_FAIL_AVAST", "",
       "avast: no work handle"},
      {"symcsapi connection", false, true, false, 0, 1, 0, "FAKE_AV_FAIL_SYMC", "",
       "symcsapi: no connection to"},
      {"daemon closes", false, false, false, 0, 0, 0, nullptr, "close", "no greeting"},
      {"daemon absent", false, false, false, 0, 0, 0, nullptr, "absent", "no connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // SetUp runs once for the whole table, so each case clears engines, daemon, port file and
    // libraries itself. The engines go first, before their library files are deleted.
    antispam::DoneAntivirusEngines();
    testsupport::StopChild(daemon);
    daemon = -1;
    fs::remove(dir.file("daemon.port"));
    for (const char* rel : {"avast", "symcsapi", "librvav.so"}) fs::remove_all(dir.file(rel));
    Install(c.avast, c.symc, c.rvav);
    if (c.failEnv) setenv(c.failEnv, "1", 1);
    Use(c.useAvast, c.useSymc, c.daemonMode.empty() ? 0 : 1, c.useRvav);
    if (!c.daemonMode.empty()) {
      // For "absent" a daemon is started and stopped again, which leaves the settings with a real
      // port that no longer answers.
      ASSERT_NO_FATAL_FAILURE(StartDaemon(c.daemonMode == "absent" ? "normal" : c.daemonMode));
      if (c.daemonMode == "absent") {
        testsupport::StopChild(daemon);
        daemon = -1;
      }
    }
    // The start value shows that a complete scan empties the text, instead of leaving it as it
    // was.
    std::string name, failure = "unset";
    int32_t flags = 0;
    EXPECT_FALSE(antispam::ScanFileWithEngines(File("c.bin", "clean words"), name, flags, &failure));
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    if (c.failEnv) unsetenv(c.failEnv);
  }
}

}  // namespace
