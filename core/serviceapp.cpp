/*
 * Turns the plain fields of a TService into the numbers, strings and status reports that the
 * Windows service interface defines, without calling a service manager. It also reads the install
 * switches, words the result messages, and decides whether the program runs as a service.
 * ReportStatus builds on the type and control helpers and remembers the last state between calls.
 * The service mode and the bind settings live in one module state, and SetSocketBindAddress
 * applies the latter to a client socket.
 */
#include "core/serviceapp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "core/cmdline.h"
#include "core/published.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/version.h"
#include "platform/registry.h"

namespace core {

// ---- Service properties ----

std::string TService::GetDisplayName() const { return DisplayName.empty() ? Name : DisplayName; }

// Driver types return at once, so neither sharing nor Interactive affects them. An interactive
// Win32 service gives 0x10 | 0x100 = 0x110 alone and 0x120 in a shared process.
uint32_t TService::ServiceTypeValue(bool sharedProcess) const {
  switch (ServiceType) {
    case TServiceType::Device: return kServiceKernelDriver;
    case TServiceType::FileSystem: return kServiceFileSystemDriver;
    case TServiceType::Win32: break;
  }
  // The interactive flag stays when the program holds several services:
  // shared-process only takes the place of own-process.
  uint32_t v = sharedProcess ? kServiceWin32ShareProcess : kServiceWin32OwnProcess;
  if (Interactive) v |= kServiceInteractiveProcess;
  return v;
}

// Only Device keeps the codes 0 and 1; a FileSystem service set to Boot yields 2, like a Win32
// one.
uint32_t TService::StartTypeValue() const {
  switch (StartType) {
    case TStartType::Boot: return ServiceType == TServiceType::Device ? 0 : 2;
    case TStartType::System: return ServiceType == TServiceType::Device ? 1 : 2;
    case TStartType::Auto: return 2;
    case TStartType::Manual: return 3;
    case TStartType::Disabled: return 4;
  }
  return 2;
}

// The cast relies on the enum order, Ignore = 0 to Critical = 3, which matches the Windows codes.
uint32_t TService::ErrorControlValue() const { return static_cast<uint32_t>(ErrorSeverity); }

// A service "Tcpip" and a group "Net" give "Tcpip\0+Net\0\0", 12 characters. Because of the
// embedded zeros, use the string's size and not a C-string length.
std::string TService::DependencyList() const {
  if (Dependencies.empty()) return {};
  std::string out;
  for (const auto& d : Dependencies) {
    if (d.IsGroup) out += '+';
    out += d.Name;
    out += '\0';
  }
  out += '\0';
  return out;
}

bool TService::GetFailureActions(TFailureActions& actions) const {
  if (!RestartOnFailure) return false;
  // Clears what the caller passed in, so a reused object ends up with exactly one action.
  actions = TFailureActions{};
  actions.Actions.push_back({1, 0});
  return true;
}

// With both Allow flags on, the result is 4 | 1 | 2 = 7; without AllowStop it is 6.
uint32_t TService::ControlsAccepted(TCurrentStatus state) const {
  if (state == TCurrentStatus::StartPending) return 0;
  uint32_t c = kAcceptShutdown;
  if (AllowStop) c |= kAcceptStop;
  if (AllowPause) c |= kAcceptPauseContinue;
  return c;
}

TServiceStatusReport TService::ReportStatus(TCurrentStatus state, bool sharedProcess) {
  TServiceStatusReport r;
  r.ServiceType = ServiceTypeValue(sharedProcess);
  r.CurrentState = static_cast<uint32_t>(state);
  r.ControlsAccepted = ControlsAccepted(state);
  bool pending = state == TCurrentStatus::StartPending || state == TCurrentStatus::StopPending ||
                 state == TCurrentStatus::ContinuePending || state == TCurrentStatus::PausePending;
  // Must run before lastState_ is overwritten. StartPending reported three times gives 0, 1, 2,
  // then Running gives 0. The initial lastState_ of 0 equals no state, so a first report starts at
  // 0.
  checkPoint_ = (pending && lastState_ == r.CurrentState) ? checkPoint_ + 1 : 0;
  lastState_ = r.CurrentState;
  r.CheckPoint = checkPoint_;
  r.WaitHint = WaitHint;
  r.ServiceSpecificExitCode = ServiceSpecificExitCode;
  // A nonzero service-specific code takes precedence: Win32ExitCode is then reported as 1066,
  // which tells Windows to read the specific code instead.
  r.Win32ExitCode = ServiceSpecificExitCode != 0 ? kErrorServiceSpecific : Win32ExitCode;
  return r;
}

bool TService::WriteDescription() const {
  return platform::RegistryWriteString(
      "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\" + Name, "Description",
      Description);
}

// ---- The application's command line ----

TServiceRunSwitches ParseServiceRunSwitches(const std::vector<std::string>& parameters) {
  TServiceRunSwitches r;
  std::string value;
  r.Silent = GetCmdLineSwitchIn(parameters, "silent", value);
  // Install wins when both switches are given. Only the presence of a switch counts; value is
  // discarded.
  if (GetCmdLineSwitchIn(parameters, "install", value)) r.Mode = TServiceRunMode::Install;
  else if (GetCmdLineSwitchIn(parameters, "uninstall", value)) r.Mode = TServiceRunMode::Uninstall;
  return r;
}

std::string ServiceInstallFailedText(const TService& s, std::string_view error, bool uninstall) {
  return "Service \"" + s.GetDisplayName() + "\"" +
         (uninstall ? " failed to uninstall with error: \"" : " failed to install with error: \"") +
         std::string(error) + "\"";
}

std::string ServiceInstalledText(bool uninstall) {
  return uninstall ? "Service uninstalled successfully" : "Service installed successfully";
}

std::string ServiceFailedText(std::string_view step, std::string_view message) {
  return "Service failed on " + std::string(step) + ": " + std::string(message);
}

std::string ServiceCustomFailedText(int code, std::string_view message) {
  return "Service failed in custom message(" + std::to_string(code) + "): " + std::string(message);
}

std::string ServiceControlStep(int code) {
  static const char* const kSteps[] = {"stop", "pause", "continue", "interrogate", "shutdown"};
  // The range test guards the array index: code 3 reads kSteps[2], "continue", while 0 and 6 give
  // "".
  return code >= 1 && code <= 5 ? kSteps[code - 1] : "";
}

// ---- Service mode ----

namespace {

// mu guards serviceMode, which stays empty until it is first computed or set. The binding is
// reached without mu, through its own Get and Update.
struct ServiceAppModule {
  std::mutex mu;
  std::optional<bool> serviceMode;
  Published<ServiceBindingSettings> binding;
};

ServiceAppModule& Module() { return ModuleState<ServiceAppModule>(); }

}  // namespace

bool ServiceModeFromParameters(const std::vector<std::string>& parameters) {
  std::string value;
  return !GetCmdLineSwitchIn(parameters, "systray", value) &&
         !GetCmdLineSwitchIn(parameters, "nodaemon", value);
}

bool IsServiceMode() {
  ServiceAppModule& m = Module();
  std::lock_guard<std::mutex> l(m.mu);
  // Computed once under the lock and then kept, so an earlier SetServiceMode call prevents the
  // command line from being read. The switch rule is repeated from ServiceModeFromParameters;
  // change both together.
  if (!m.serviceMode) {
    std::string value;
    m.serviceMode = IsWindowsNT() && !GetCmdLineSwitch("systray", value) &&
                    !GetCmdLineSwitch("nodaemon", value);
  }
  return *m.serviceMode;
}

void SetServiceMode(bool on) {
  ServiceAppModule& m = Module();
  std::lock_guard<std::mutex> l(m.mu);
  m.serviceMode = on;
}

// ---- Local bind address ----

std::shared_ptr<const ServiceBindingSettings> GetServiceBindingSettings() { return Module().binding.Get(); }
void UpdateServiceBindingSettings(const std::function<void(ServiceBindingSettings&)>& edit) {
  Module().binding.Update(edit);
}

std::string ServiceBindAddress() {
  // Holding the snapshot keeps the reference below valid even if an update publishes new settings
  // meanwhile.
  const auto snapshot = Module().binding.Get();
  const ServiceBindingSettings& b = *snapshot;
  // An address of blanks only counts as unset and falls through to the IP list.
  if (!Trim(b.outgoingBindAddress).empty()) return Trim(b.outgoingBindAddress);
  return Trim(ExtractField(b.serverIPList, 0, ';', false, true));
}

bool SetSocketBindAddress(int socketFd) {
  std::string addr = ServiceBindAddress();
  if (addr.empty()) return true;
  // Zeroed storage leaves the port at 0, so the system picks a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  socklen_t flen = sizeof family;
  // The socket's own family, not the look of the address, decides how the text is parsed.
  if (::getsockopt(socketFd, SOL_SOCKET, SO_DOMAIN, &family, &flen) != 0) return false;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  } else if (family == AF_INET6) {
    std::string a6 = addr;
    // Strips the brackets of a "[...]" address; a bare "[]" stays as it is and is then refused by
    // inet_pton.
    if (a6.size() > 2 && a6.front() == '[' && a6.back() == ']') a6 = a6.substr(1, a6.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, a6.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  } else {
    return false;
  }
  return ::bind(socketFd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace core
