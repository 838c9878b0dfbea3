// The service-application group: the properties with which a server program
// runs as a service (with its description and restart after a failure), the
// service-mode flag of the running program, and the local bind address that
// client sockets of the migration take (ServiceBinding).
//
// On Linux nothing here registers with a service manager or runs a control
// dispatcher: the service properties are data (what an installer writes:
// the description, the numeric type/start/error values, the dependency list,
// the failure actions and the status report of a state).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ---- Service properties ----

enum class TServiceType { Win32, Device, FileSystem };
enum class TStartType { Boot, System, Auto, Manual, Disabled };
enum class TErrorSeverity { Ignore, Normal, Severe, Critical };
// Reported as the values 1 to 7 in this order.
enum class TCurrentStatus { Stopped = 1, StartPending, StopPending, Running, ContinuePending,
                            PausePending, Paused };

struct TDependency {
  std::string Name;
  bool IsGroup = false;
};

// Failure actions set at install when RestartOnFailure is on: reset period
// 0, no reboot message, no command, one action: restart after 0 ms.
struct TFailureActions {
  uint32_t ResetPeriod = 0;
  std::string RebootMessage;
  std::string Command;
  struct Action {
    uint32_t Type;   // 1 = restart the service
    uint32_t Delay;  // milliseconds
  };
  std::vector<Action> Actions;
};

// One status report.
struct TServiceStatusReport {
  uint32_t ServiceType = 0;
  uint32_t CurrentState = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
};

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceWin32ShareProcess = 0x20;
constexpr uint32_t kServiceKernelDriver = 0x1;
constexpr uint32_t kServiceFileSystemDriver = 0x2;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kAcceptShutdown = 0x4;
constexpr uint32_t kErrorServiceSpecific = 1066;

class TService {
 public:
  std::string Name;
  std::string DisplayName;  // Name when empty
  std::string LoadGroup;
  std::string ServiceStartName;
  std::string Password;
  std::string Description;
  std::vector<TDependency> Dependencies;
  bool RestartOnFailure = true;
  bool Interactive = false;
  bool AllowStop = true;
  bool AllowPause = true;
  uint32_t WaitHint = 5000;
  uint32_t TagID = 0;
  TServiceType ServiceType = TServiceType::Win32;
  TStartType StartType = TStartType::Auto;
  TErrorSeverity ErrorSeverity = TErrorSeverity::Normal;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;

  std::string GetDisplayName() const;
  // The numeric service type; sharedProcess when the application holds more
  // than one service.
  uint32_t ServiceTypeValue(bool sharedProcess) const;
  // Boot and system start become automatic unless the service is a device
  // driver.
  uint32_t StartTypeValue() const;
  uint32_t ErrorControlValue() const;
  // The dependencies as zero-terminated names ending with an extra zero, a
  // group name prefixed with "+"; "" when there are none.
  std::string DependencyList() const;
  // False (and nothing set) when RestartOnFailure is off.
  bool GetFailureActions(TFailureActions& actions) const;
  // The controls accepted in a state: none while start-pending, else stop
  // (AllowStop), pause and continue (AllowPause) and shutdown.
  uint32_t ControlsAccepted(TCurrentStatus state) const;
  // The report for a state; the checkpoint counts up while the same pending
  // state is reported again and is 0 otherwise.
  TServiceStatusReport ReportStatus(TCurrentStatus state, bool sharedProcess);
  // Writes Description as the value "Description" of
  // HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\<Name> in the
  // registry stand-in (an empty description as an empty value). Errors are
  // ignored, as at install; the result tells whether it was written.
  bool WriteDescription() const;

 private:
  uint32_t lastState_ = 0;
  uint32_t checkPoint_ = 0;
};

// ---- The application's command line ----

enum class TServiceRunMode { Run, Install, Uninstall };
struct TServiceRunSwitches {
  TServiceRunMode Mode = TServiceRunMode::Run;
  bool Silent = false;
};
// Switches introduced by "-" or "/", letter case ignored: "INSTALL",
// "UNINSTALL", "SILENT".
TServiceRunSwitches ParseServiceRunSwitches(const std::vector<std::string>& parameters);

// The texts shown after install or uninstall unless Silent.
std::string ServiceInstallFailedText(const TService& s, std::string_view error, bool uninstall);
std::string ServiceInstalledText(bool uninstall);
// Event-log texts: "Service failed on <step>: <message>", and for a custom
// control code "Service failed in custom message(<code>): <message>".
std::string ServiceFailedText(std::string_view step, std::string_view message);
std::string ServiceCustomFailedText(int code, std::string_view message);
// The step named by a control code 1 to 5 ("stop", "pause", "continue",
// "interrogate", "shutdown"); "" for others.
std::string ServiceControlStep(int code);

// ---- Service mode ----

// Whether this program runs as a service: true unless its command line holds
// the switch "systray" or "nodaemon". Computed from the process's command
// line on first use; tests and hosts may set it.
bool IsServiceMode();
void SetServiceMode(bool on);
// The rule itself, over the parameters after the program name.
bool ServiceModeFromParameters(const std::vector<std::string>& parameters);

// ---- Local bind address of client sockets ----

// Filled by the configuration load.
struct ServiceBindingSettings {
  std::string outgoingBindAddress;  // from bind.dat; empty when not set
  std::string serverIPList;         // the server's ";"-separated IP address list
};
// Published as an immutable snapshot (see GetServiceSettings).
std::shared_ptr<const ServiceBindingSettings> GetServiceBindingSettings();
void UpdateServiceBindingSettings(const std::function<void(ServiceBindingSettings&)>& edit);

// The configured outgoing bind address when set, else the first item of the
// IP list, trimmed; "" for no bind address.
std::string ServiceBindAddress();
// Binds an unbound TCP socket to ServiceBindAddress() (port 0). True when
// there is no bind address or the bind succeeded; false for an address that
// is not an IP address of the socket's family, or a failed bind.
bool SetSocketBindAddress(int socketFd);

}  // namespace core
