// The service table and service control (ServicesFuncUnit, ProcessUnit).
//
// The server consists of several programs, each known by a small service
// number. The table names them: short name, Windows service name (also the
// name of the service's command channel), program file, window class and
// title. Numbers 7, 8, 10 and 12 run inside another program and share its
// names, channel and window. Numbers without an entry have empty names, no
// window and no program file.
//
// On Linux the channel of a service is a stream socket and its window a
// datagram socket in the run folder (platform/unixsock.h); the service
// manager is platform::ServiceManager. The system is always "Windows NT"
// here: commands go by channel, the window paths serve the window calls and
// services that run as desktop programs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <string>

#include "platform/scm.h"

namespace core {

// Settings of the service modules. The configuration load fills the
// installation folder and the host values; tests set the run folder, the
// service manager and short time-outs.
struct ServiceSettings {
  // Linux path of the folder holding the service sockets. Empty: the
  // environment variable MA_RUN_DIR, else "/run/" + the service-name prefix
  // in lower case ("/run/halvoric").
  std::string runFolder;
  // Installation folder, Windows form with a trailing "\" (from the
  // configuration). Programs of services that are not installed as services
  // are started from here.
  std::string installFolder;
  // File name of the host program (the short name of service 13). Empty:
  // the file name of the running program.
  std::string hostProgramFile;
  // Bounded waits, in milliseconds.
  uint32_t pipeTimeoutMs = 30000;    // each read or write of a request
  uint32_t pipeBusyWaitMs = 10000;   // the one wait for a busy channel
  uint32_t windowTimeoutMs = 10000;  // the answer to a sent window message
  uint32_t controlWaitMs = 10000;    // start/stop with waiting
  // Largest length-prefixed block accepted from a service.
  uint32_t maxBlockBytes = 16u * 1024u * 1024u;
  // The service manager; null: a FileServiceManager over the run folder.
  std::shared_ptr<platform::ServiceManager> manager;
};

// The module's settings (module state), published as an immutable snapshot:
// readers keep the pointer while they use it; changes go through
// UpdateServiceSettings (a copy is edited and swapped in).
std::shared_ptr<const ServiceSettings> GetServiceSettings();
void UpdateServiceSettings(const std::function<void(ServiceSettings&)>& edit);

// The run folder in use (Linux path, no trailing "/"). The folder is created
// owner-only on first use; when it cannot be made private the result is
// empty and every channel counts as unavailable.
std::string ServiceRunFolder();
// The service manager in use.
platform::ServiceManager& ServiceManagerInUse();

// Linux path of the command socket of a Windows service name ("" when the
// name is empty or unusable).
std::string ServiceChannelPath(const std::string& serviceName);

// ---- The table ----
// One row per service number. The Windows service name is the profile's
// prefix + name when `prefixed`.
struct ServiceEntry {
  uint8_t number;
  std::string_view shortName;
  bool prefixed;
  std::string_view name;
  std::string_view exe;
  std::string_view windowClass;
  std::string_view windowTitle;
  std::string_view statisticsName;
};
// A build's table is data of its core::Profile (`services`; null means
// kServiceTable).
struct ServiceTable {
  std::span<const ServiceEntry> entries;
  bool hostEntry;          // number 13 names the host program (short name)
  bool shortNames;         // false: a short-name request answers the Windows name
  uint8_t windowTypeMask;  // applied to the number before a window lookup
};
extern const ServiceTable kServiceTable;         // the current build
extern const ServiceTable kEarlierServiceTable;  // the earlier build

void GetServiceName(uint8_t service, bool shortName, std::string& name);
std::string GetServiceName(uint8_t service, bool shortName = false);
void GetServiceExeName(uint8_t service, std::string& fileName);
// Window class and title; empty when the service has none.
std::string GetServiceWindowClass(uint8_t service);
std::string GetServiceWindowTitle(uint8_t service);
// The name the statistics object selects the service by ("SMTP", "POP3",
// "CONTROL", "IM", "GW", "LDAP", "IMAP", "FTP", "SIP"); empty for none.
std::string GetServiceStatisticsName(uint8_t service);

// ---- Windows ----
// A non-zero handle when the service's window exists, else 0.
uint32_t FindServiceWindow(uint8_t service);
// Sends the message and returns the window's answer; 0 when there is no
// window or no answer came within the window time-out.
int32_t SendServiceWindowMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam);
// Posts the message; false when there is no window or posting failed.
bool PostServiceWindowMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam);

constexpr int32_t kWmClose = 16;

// ---- Service manager ----
bool IsServiceInstalled(const std::string& name);
bool QueryServiceState(const std::string& name, uint32_t state);
// The running test used before every channel command: the service manager
// reports the state, or else (whatever `state` is) the service's window
// exists.
bool IsServiceInState(uint8_t service, uint32_t state);
// Starts or stops a service, through the service manager when it is
// installed, else as a desktop program. With `wait`, polls every 10 ms for
// up to controlWaitMs. A service that ignores a stop request for that long
// has its own process (the one the service manager names) ended; no other
// process is touched. True when the request was accepted (and, with
// `wait`, the service reached the state asked for or its stuck process was
// ended).
bool StartStopService(uint8_t service, bool start, bool wait);

// Ends every process of this user whose program file is `fileName` (lower
// case compared; ".exe" added when the name has no extension). The result of
// the last termination attempted; false when no process matched.
bool KillProcessByName(const std::string& fileName);
bool TerminateProcessById(uint32_t processId);

}  // namespace core
