// Service properties as data, the run switches, the service-mode flag and
// the local bind address of client sockets.
#include "core/serviceapp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/state.h"
#include "platform/registry.h"
#include "testsupport/tempdir.h"

namespace {

using core::TCurrentStatus;
using core::TService;
using core::TServiceType;
using core::TStartType;

TEST(ServiceProperties, DefaultsAndNumericValues) {
  TService s;
  s.Name = "HalvoricSMTP";
  EXPECT_TRUE(s.RestartOnFailure);
  EXPECT_EQ(s.WaitHint, 5000u);
  EXPECT_TRUE(s.AllowStop);
  EXPECT_TRUE(s.AllowPause);
  // As long as DisplayName is empty, the service name takes its place.
  EXPECT_EQ(s.GetDisplayName(), "HalvoricSMTP");
  s.DisplayName = "SMTP Server";
  EXPECT_EQ(s.GetDisplayName(), "SMTP Server");
  EXPECT_EQ(s.ErrorControlValue(), 1u);

  // For Win32 the value is 0x10, or 0x20 when shared, and interactive adds 0x100, so both together
  // give 0x120. Device ignores the two flags.
  struct { TServiceType type; bool interactive, shared; uint32_t value; } types[] = {
      {TServiceType::Win32, false, false, 0x10}, {TServiceType::Win32, false, true, 0x20},
      {TServiceType::Win32, true, false, 0x110}, {TServiceType::Win32, true, true, 0x120},
      {TServiceType::Device, true, true, 1},
      {TServiceType::Device, false, false, 1},   {TServiceType::FileSystem, false, false, 2}};
  for (auto t : types) {
    s.ServiceType = t.type;
    s.Interactive = t.interactive;
    EXPECT_EQ(s.ServiceTypeValue(t.shared), t.value);
  }
  // Boot and System keep their values 0 and 1 for a Device. A Win32 service cannot start that
  // early, so both turn into 2, the value of Auto.
  struct { TStartType start; TServiceType type; uint32_t value; } starts[] = {
      {TStartType::Boot, TServiceType::Win32, 2},   {TStartType::Boot, TServiceType::Device, 0},
      {TStartType::System, TServiceType::Win32, 2}, {TStartType::System, TServiceType::Device, 1},
      {TStartType::Auto, TServiceType::Win32, 2},   {TStartType::Manual, TServiceType::Win32, 3},
      {TStartType::Disabled, TServiceType::Win32, 4}};
  for (auto t : starts) {
    s.StartType = t.start;
    s.ServiceType = t.type;
    EXPECT_EQ(s.StartTypeValue(), t.value);
  }

  EXPECT_EQ(s.DependencyList(), "");
  s.Dependencies = {{"Tcpip", false}, {"NetGroup", true}};
  // Each name ends in a zero byte, a group has "+" in front, and one more zero closes the list: 6
  // + 10 + 1 = 17 bytes. The length is given because a plain literal would stop at the first zero.
  // No dependencies give an empty string, without the closing zero.
  EXPECT_EQ(s.DependencyList(), std::string("Tcpip\0+NetGroup\0\0", 17));
}

TEST(ServiceProperties, FailureActionsAndStatusReports) {
  TService s;
  core::TFailureActions fa;
  // A new service restarts on failure by default, so there is one action with no delay. The false
  // result further down, with the property off, tells the caller that there is nothing to set.
  ASSERT_TRUE(s.GetFailureActions(fa));
  EXPECT_EQ(fa.ResetPeriod, 0u);
  EXPECT_EQ(fa.RebootMessage, "");
  EXPECT_EQ(fa.Command, "");
  ASSERT_EQ(fa.Actions.size(), 1u);
  EXPECT_EQ(fa.Actions[0].Type, 1u);
  EXPECT_EQ(fa.Actions[0].Delay, 0u);
  s.RestartOnFailure = false;
  EXPECT_FALSE(s.GetFailureActions(fa));

  // The object remembers the last check point. Repeated pending reports count 0, 1, 2, by which
  // the service manager sees progress, and the Running report sets it back to 0. The order of
  // these calls therefore matters. A pending report also accepts no controls.
  auto r = s.ReportStatus(TCurrentStatus::StartPending, false);
  EXPECT_EQ(r.CurrentState, 2u);
  EXPECT_EQ(r.ControlsAccepted, 0u);
  EXPECT_EQ(r.CheckPoint, 0u);
  EXPECT_EQ(r.WaitHint, 5000u);
  EXPECT_EQ(s.ReportStatus(TCurrentStatus::StartPending, false).CheckPoint, 1u);
  EXPECT_EQ(s.ReportStatus(TCurrentStatus::StartPending, false).CheckPoint, 2u);
  r = s.ReportStatus(TCurrentStatus::Running, false);
  EXPECT_EQ(r.CheckPoint, 0u);
  EXPECT_EQ(r.ControlsAccepted, core::kAcceptStop | core::kAcceptPauseContinue | core::kAcceptShutdown);
  s.AllowPause = false;
  s.AllowStop = false;
  // Shutdown is still accepted after stop and pause are both switched off.
  EXPECT_EQ(s.ReportStatus(TCurrentStatus::Paused, true).ControlsAccepted, core::kAcceptShutdown);
  s.ServiceSpecificExitCode = 7;
  r = s.ReportStatus(TCurrentStatus::Stopped, false);
  // A service-specific code other than 0 puts 1066 into the Win32 code, the Windows value that
  // refers the reader to the specific one.
  EXPECT_EQ(r.Win32ExitCode, 1066u);
  EXPECT_EQ(r.ServiceSpecificExitCode, 7u);
}

TEST(ServiceProperties, DescriptionGoesToTheRegistry) {
  // The registry is redirected to a file in this folder through the environment, so the variable
  // must be set before the first registry call and removed at the end.
  testsupport::TempDir t;
  ::setenv("MA_REGISTRY_FILE", t.file("registry").c_str(), 1);
  TService s;
  s.Name = "HalvoricSMTP";
  s.Description = "Sends and receives mail";
  ASSERT_TRUE(s.WriteDescription());
  EXPECT_EQ(platform::RegistryReadString(
                "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\HalvoricSMTP", "Description"),
            "Sends and receives mail");
  s.Description = "";
  ASSERT_TRUE(s.WriteDescription());  // written as an empty value
  EXPECT_EQ(platform::RegistryReadString(
                "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\HalvoricSMTP", "Description"),
            "");
  // The file text is searched too, to show that an empty description is stored as a value and not
  // left out.
  EXPECT_NE(t.read("registry").find("\\Services\\HalvoricSMTP\\Description="), std::string::npos);
  ::unsetenv("MA_REGISTRY_FILE");
}

TEST(ServiceApplication, SwitchesAndTexts) {
  using M = core::TServiceRunMode;
  // A switch needs "/", "-" or "--" in front and its case is ignored, so the bare word "install"
  // means a normal run. Silent is found on its own, with or without a mode.
  struct { std::vector<std::string> args; M mode; bool silent; } rows[] = {
      {{}, M::Run, false},
      {{"/install"}, M::Install, false},
      {{"-UNINSTALL", "--silent"}, M::Uninstall, true},
      {{"install"}, M::Run, false},
      {{"/Silent"}, M::Run, true},
  };
  for (const auto& r : rows) {
    auto s = core::ParseServiceRunSwitches(r.args);
    EXPECT_EQ(s.Mode, r.mode);
    EXPECT_EQ(s.Silent, r.silent);
  }
  TService svc;
  svc.Name = "HalvoricPOP3";
  // The last argument chooses between the install and the uninstall wording.
  EXPECT_EQ(core::ServiceInstallFailedText(svc, "Access is denied", false),
            "Service \"HalvoricPOP3\" failed to install with error: \"Access is denied\"");
  EXPECT_EQ(core::ServiceInstallFailedText(svc, "x", true),
            "Service \"HalvoricPOP3\" failed to uninstall with error: \"x\"");
  EXPECT_EQ(core::ServiceInstalledText(false), "Service installed successfully");
  EXPECT_EQ(core::ServiceInstalledText(true), "Service uninstalled successfully");
  // The step name comes from the control number, here 4 for "interrogate". The numbers 0 and 6
  // have none and give an empty string, as checked below.
  EXPECT_EQ(core::ServiceFailedText(core::ServiceControlStep(4), "boom"),
            "Service failed on interrogate: boom");
  EXPECT_EQ(core::ServiceCustomFailedText(200, "bad"), "Service failed in custom message(200): bad");
  EXPECT_EQ(core::ServiceControlStep(0), "");
  EXPECT_EQ(core::ServiceControlStep(6), "");
}

TEST(ServiceMode, SwitchesTurnItOff) {
  // The mode is on unless one of the known switches is present. A value may follow, as in
  // "--systray=1", but a shortened "/sys" does not count, nor does the word without its prefix.
  struct { std::vector<std::string> args; bool on; } rows[] = {
      {{}, true},           {{"/systray"}, false},    {{"-NoDaemon"}, false},
      {{"systray"}, true},  {{"--systray=1"}, false}, {{"/x", "/sys"}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(core::ServiceModeFromParameters(r.args), r.on);
  core::ResetLibraryState();
  EXPECT_TRUE(core::IsServiceMode());  // this test program runs without those switches
  // An explicit setting overrides what the command line gave. The reset at the end keeps it from
  // reaching later tests.
  core::SetServiceMode(false);
  EXPECT_FALSE(core::IsServiceMode());
  core::ResetLibraryState();
}

std::string BoundAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char buf[64];
  // inet_ntop returns a pointer into the local buffer. The text is copied into the returned string
  // before that buffer goes away.
  return ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
}

TEST(ServiceBinding, BindAddressChoice) {
  core::ResetLibraryState();
  EXPECT_EQ(core::ServiceBindAddress(), "");
  // The list is split at ";" and its first entry is used with the blanks removed.
  core::UpdateServiceBindingSettings([&](auto& b) { b.serverIPList = " 127.0.0.1 ; 10.1.1.1"; });
  EXPECT_EQ(core::ServiceBindAddress(), "127.0.0.1");
  // The list is still set here, so this shows which setting wins and not merely that the second
  // one works.
  core::UpdateServiceBindingSettings([&](auto& b) { b.outgoingBindAddress = "127.0.0.2"; });
  EXPECT_EQ(core::ServiceBindAddress(), "127.0.0.2");  // the IP list is ignored
  core::UpdateServiceBindingSettings([&](auto& b) { b.serverIPList = ""; });
  EXPECT_EQ(core::ServiceBindAddress(), "127.0.0.2");

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(core::SetSocketBindAddress(fd));
  EXPECT_EQ(BoundAddress(fd), "127.0.0.2");
  ::close(fd);

  core::UpdateServiceBindingSettings([&](auto& b) { b.outgoingBindAddress = ""; });
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With neither setting filled the call succeeds and leaves the choice of address to the system.
  // False is kept for an address that cannot be used, such as the host name below.
  EXPECT_TRUE(core::SetSocketBindAddress(fd));  // nothing to bind
  EXPECT_EQ(BoundAddress(fd), "0.0.0.0");
  core::UpdateServiceBindingSettings([&](auto& b) { b.outgoingBindAddress = "mail.example.com"; });
  EXPECT_FALSE(core::SetSocketBindAddress(fd));
  ::close(fd);
  core::ResetLibraryState();
}

}  // namespace
