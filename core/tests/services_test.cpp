// The service table, the service windows and service control, against the
// fake service and the fake service manager (nothing on the machine is
// started or stopped).
#include "core/services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/state.h"
#include "platform/datetime.h"
#include "testsupport/fakeservice.h"

namespace {

using testsupport::FakeService;
using testsupport::FakeServiceManager;

TEST(ServiceTable, NamesFilesAndWindows) {
  core::ResetLibraryState();
  struct Row {
    uint8_t n;
    const char *shortName, *name, *exe, *cls, *title, *stats;
  } rows[] = {
      {0, "SMTP", "HalvoricSMTP", "smtp.exe", "TSMTPForm", "SMTP", "SMTP"},
      {1, "POP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3", "POP3"},
      {2, "Control", "HalvoricControl", "control.exe", "TControlForm", "Control", "CONTROL"},
      {3, "IM", "HalvoricIM", "im.exe", "TIMForm", "Instant Messaging", "IM"},
      {4, "GroupWare", "HalvoricCalendar", "cal.exe", "TGroupWareForm", "GroupWare", "GW"},
      {6, "WebMail", "QWebMail", "webmail.exe", "TWebMailForm", "Quorvel Web Mail", ""},
      {7, "Control", "HalvoricControl", "", "TControlForm", "Control", "LDAP"},
      {8, "POP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3", "IMAP"},
      {10, "Control", "HalvoricControl", "control.exe", "TControlForm", "Control", "FTP"},
      {12, "IM", "HalvoricIM", "im.exe", "TIMForm", "Instant Messaging", "SIP"},
      {5, "", "", "", "", "", ""},
      {9, "", "", "", "", "", ""},
      {11, "", "", "", "", "", ""},
      {14, "", "", "", "", "", ""},
      {255, "", "", "", "", "", ""},
  };
  for (const auto& r : rows) {
    std::string exe;
    core::GetServiceExeName(r.n, exe);
    EXPECT_EQ(core::GetServiceName(r.n, true), r.shortName) << int(r.n);
    EXPECT_EQ(core::GetServiceName(r.n, false), r.name) << int(r.n);
    EXPECT_EQ(exe, r.exe) << int(r.n);
    EXPECT_EQ(core::GetServiceWindowClass(r.n), r.cls) << int(r.n);
    EXPECT_EQ(core::GetServiceWindowTitle(r.n), r.title) << int(r.n);
    EXPECT_EQ(core::GetServiceStatisticsName(r.n), r.stats) << int(r.n);
  }
  // 13: only a short name, the host program's file name.
  EXPECT_EQ(core::GetServiceName(13, false), "");
  EXPECT_EQ(core::GetServiceName(13, true), "core_services_test");
  core::UpdateServiceSettings([&](auto& s) { s.hostProgramFile = "host.exe"; });
  EXPECT_EQ(core::GetServiceName(13, true), "host.exe");

  // The client library's prefix.
  core::ResetLibraryState(core::kClientProfile);
  EXPECT_EQ(core::GetServiceName(0, false), "PeltoSMTP");
  EXPECT_EQ(core::GetServiceName(4, false), "PeltoCalendar");
  EXPECT_EQ(core::GetServiceName(6, false), "QWebMail");
  EXPECT_EQ(core::GetServiceName(0, true), "SMTP");
  core::ResetLibraryState();
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
      s.windowTimeoutMs = 500;
      s.installFolder = "C:\\srv\\mail\\";
    });
    // A clock that moves only when the code sleeps.
    now = 1700000000.0;
    platform::SetClockSource([this] { return now; });
    platform::SetSleeper([this](uint32_t ms) { now += ms / 1000.0; });
  }
  void TearDown() override {
    platform::ResetClock();
    platform::ResetSleeper();
    core::ResetLibraryState();
  }

  double now = 0;
  FakeService fake;
  std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>(&fake);
};

TEST_F(ControlTest, WindowMessages) {
  EXPECT_EQ(core::FindServiceWindow(0), 0u);
  EXPECT_EQ(core::SendServiceWindowMessage(0, 1280, 0, 0), 0);
  EXPECT_FALSE(core::PostServiceWindowMessage(0, 1280, 0, 0));
  EXPECT_TRUE(fake.Requests().empty());

  fake.AddWindow("TPOP3Form");
  fake.SetAnswer("TPOP3Form", 42);
  EXPECT_NE(core::FindServiceWindow(1), 0u);
  EXPECT_NE(core::FindServiceWindow(8), 0u);  // IMAP shares the POP3 window
  EXPECT_EQ(core::FindServiceWindow(5), 0u);
  EXPECT_EQ(core::SendServiceWindowMessage(1, 1280, 0, 0), 42);
  EXPECT_TRUE(core::PostServiceWindowMessage(8, 1536, 0, 0));
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"send TPOP3Form 1280 0 0",
                                                       "post TPOP3Form 1536 0 0"}));
  auto got = fake.Requests();
  EXPECT_EQ(got[1].bytes, std::string("\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
}

TEST_F(ControlTest, RunningTest) {
  scm->Install("HalvoricSMTP", platform::kServiceRunning);
  scm->Install("HalvoricPOP3", platform::kServiceStopped);
  EXPECT_TRUE(core::IsServiceInstalled("HalvoricSMTP"));
  EXPECT_FALSE(core::IsServiceInstalled("HalvoricIM"));
  EXPECT_FALSE(core::IsServiceInstalled(""));
  EXPECT_TRUE(core::QueryServiceState("HalvoricSMTP", 4));
  EXPECT_FALSE(core::QueryServiceState("HalvoricSMTP", 1));
  EXPECT_TRUE(core::IsServiceInState(0, 4));
  EXPECT_FALSE(core::IsServiceInState(1, 4));
  EXPECT_FALSE(core::IsServiceInState(3, 4));
  // A desktop program with its window counts as running, whatever the state.
  fake.AddWindow("TIMForm");
  EXPECT_TRUE(core::IsServiceInState(3, 4));
  EXPECT_TRUE(core::IsServiceInState(12, 1));
  fake.AddWindow("TPOP3Form");
  EXPECT_TRUE(core::IsServiceInState(1, 4));
}

// A service that ignores the stop request: only its own process is ended.
TEST_F(ControlTest, StopThatTimesOutEndsOnlyTheServiceProcess) {
  scm->Install("HalvoricSMTP", platform::kServiceRunning, 4242);
  scm->IgnoreStop("HalvoricSMTP");
  scm->AddProcess(4242, "smtp.exe");
  scm->AddProcess(777, "smtp.exe");  // another program of the same file
  double before = now;
  core::StartStopService(0, false, true);
  EXPECT_GE(now - before, 10.0);
  EXPECT_EQ(scm->Actions(), (std::vector<std::string>{"stop HalvoricSMTP", "terminate 4242"}));
  ASSERT_EQ(scm->ListProcesses().size(), 1u);
  EXPECT_EQ(scm->ListProcesses()[0].pid, 777u);

  // Without waiting nothing is ended.
  scm->Install("HalvoricPOP3", platform::kServiceRunning, 99);
  scm->IgnoreStop("HalvoricPOP3");
  core::StartStopService(1, false, false);
  EXPECT_EQ(scm->Actions().back(), "stop HalvoricPOP3");
}

TEST_F(ControlTest, StartAndStopThroughTheServiceManager) {
  scm->Install("HalvoricIM", platform::kServiceStopped, 5);
  core::StartStopService(3, true, true);
  EXPECT_TRUE(core::QueryServiceState("HalvoricIM", 4));
  core::StartStopService(12, false, true);
  EXPECT_TRUE(core::QueryServiceState("HalvoricIM", 1));
  // A service that does not start in time is left alone.
  scm->IgnoreStart("HalvoricIM");
  double before = now;
  core::StartStopService(3, true, true);
  EXPECT_GE(now - before, 10.0);
  EXPECT_EQ(scm->Actions(),
            (std::vector<std::string>{"start HalvoricIM", "stop HalvoricIM", "start HalvoricIM"}));
}

TEST_F(ControlTest, DesktopProgramsStartAndClose) {
  // Not installed: started from the installation folder as a desktop program.
  scm->AddProgramFile("/srv/mail/control.exe");
  core::StartStopService(2, true, false);
  core::StartStopService(4, true, false);  // missing program file: nothing runs
  core::StartStopService(7, true, true);   // LDAP has no program file
  EXPECT_EQ(scm->Actions(),
            (std::vector<std::string>{"launch /srv/mail/control.exe /systray /srv/mail/",
                                      "launch /srv/mail/cal.exe /systray /srv/mail/"}));

  // Stop: WM_CLOSE to the window, then wait until it is gone.
  fake.AddWindow("TSMTPForm");
  fake.CloseWindowOn("TSMTPForm", core::kWmClose);
  core::StartStopService(0, false, true);
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"send TSMTPForm 16 0 0"}));
  EXPECT_EQ(core::FindServiceWindow(0), 0u);
  // No window: nothing is sent.
  core::StartStopService(0, false, true);
  EXPECT_EQ(fake.Commands().size(), 1u);
}

TEST_F(ControlTest, KillProcessByName) {
  scm->AddProcess(1, "SMTP.EXE");
  scm->AddProcess(2, "smtp.exe");
  scm->AddProcess(3, "pop3.exe");
  EXPECT_TRUE(core::KillProcessByName("smtp"));
  EXPECT_FALSE(core::KillProcessByName("cal"));
  EXPECT_FALSE(core::KillProcessByName(""));
  EXPECT_EQ(scm->Actions(), (std::vector<std::string>{"terminate 1", "terminate 2"}));
  EXPECT_TRUE(core::KillProcessByName("POP3.exe"));
  EXPECT_FALSE(core::TerminateProcessById(12345));
}

}  // namespace

namespace {

// The default service manager over the run folder runs the configured
// start command (here a shell line that only writes the status file).
TEST(DefaultServiceManager, RunsTheConfiguredStartCommand) {
  core::ResetLibraryState();
  testsupport::FakeService fake;  // only for its private run folder
  core::UpdateServiceSettings([&](auto& s) {
    s.runFolder = fake.runFolder();
    s.controlWaitMs = 5000;
  });
  {
    std::ofstream f(fake.runFolder() + "/HalvoricSMTP.service");
    f << "start=/bin/sh -c \"echo 4 77 > HalvoricSMTP.status\"\n";
  }
  EXPECT_TRUE(core::IsServiceInstalled("HalvoricSMTP"));
  EXPECT_TRUE(core::QueryServiceState("HalvoricSMTP", 1));
  core::StartStopService(0, true, true);
  EXPECT_TRUE(core::QueryServiceState("HalvoricSMTP", 4));
  EXPECT_EQ(core::ServiceManagerInUse().ServiceProcessId("HalvoricSMTP"), 77u);
  // Without a stop command, stopping writes the status.
  core::StartStopService(0, false, true);
  EXPECT_TRUE(core::QueryServiceState("HalvoricSMTP", 1));
  core::ResetLibraryState();
}

}  // namespace
