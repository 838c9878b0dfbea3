/*
 * Resolves a service number through the table in force to names, program files and socket paths,
 * and on that basis messages, queries, starts and stops the services. An unknown number ends as an
 * empty name or path, which the later steps take as "no such service". Settings are read as
 * snapshots from the shared ServiceModule, whose mutex guards the checked run folder and the
 * default service manager. StartStopService asks the service manager first and turns to the window
 * socket or a program launch when the name is not installed.
 */
#include "core/services.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/published.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/unixsock.h"

namespace core {

// Number 13 (the host program) is handled apart: only its short name.
constexpr ServiceEntry kCurrentServices[] = {
    {0, "SMTP", true, "SMTP", "smtp.exe", "TSMTPForm", "SMTP", "SMTP"},
    {1, "POP3", true, "POP3", "pop3.exe", "TPOP3Form", "POP3", "POP3"},
    {2, "Control", true, "Control", "control.exe", "TControlForm", "Control", "CONTROL"},
    {3, "IM", true, "IM", "im.exe", "TIMForm", "", "IM"},
    {4, "GroupWare", true, "Calendar", "cal.exe", "TGroupWareForm", "GroupWare", "GW"},
    {6, "WebMail", false, "QWebMail", "webmail.exe", "TWebMailForm", "Quorvel Web Mail", ""},
    {7, "Control", true, "Control", "", "TControlForm", "Control", "LDAP"},
    {8, "POP3", true, "POP3", "pop3.exe", "TPOP3Form", "POP3", "IMAP"},
    {10, "Control", true, "Control", "control.exe", "TControlForm", "Control", "FTP"},
    {12, "IM", true, "IM", "im.exe", "TIMForm", "", "SIP"},
};
const ServiceTable kServiceTable{kCurrentServices, true, true, 0xFF};

// The earlier build: no entries 7, 12 and 13, no program file for 10, no
// short names (the Windows service name answers), and the window of a type
// is looked up with its top bit cleared.
constexpr ServiceEntry kEarlierServices[] = {
    {0, "SMTP", true, "SMTP", "smtp.exe", "TSMTPForm", "SMTP", "SMTP"},
    {1, "POP3", true, "POP3", "pop3.exe", "TPOP3Form", "POP3", "POP3"},
    {2, "Control", true, "Control", "control.exe", "TControlForm", "Control", "CONTROL"},
    {3, "IM", true, "IM", "im.exe", "TIMForm", "Instant Messaging Server", "IM"},
    {4, "GroupWare", true, "Calendar", "cal.exe", "TGroupWareForm", "GroupWare", "GW"},
    {6, "WebMail", false, "QWebMail", "webmail.exe", "TWebMailForm", "Quorvel Web Mail", ""},
    {8, "POP3", true, "POP3", "pop3.exe", "TPOP3Form", "POP3", "IMAP"},
    {10, "Control", true, "Control", "", "TControlForm", "Control", "FTP"},
};
// With the mask 0x7F, FindServiceWindow(129) looks up 129 & 0x7F = 1 and so finds the POP3 window.
// The mask 0xFF of the current table leaves numbers as they are.
const ServiceTable kEarlierServiceTable{kEarlierServices, false, false, 0x7F};

namespace {

constexpr uint8_t kHostService = 13;

// The table in force is data of the deliverable's profile (the earlier
// build answers from a smaller one); the current table when it names none.
const ServiceTable& Table() {
  const ServiceTable* t = Library().profile().services;
  return t ? *t : kServiceTable;
}

// Searches by number because the numbers have gaps (there is no 5 or 9) and can't serve as an
// index. Null for an unknown number, which every caller has to handle.
const ServiceEntry* Find(uint8_t service) {
  for (const auto& e : Table().entries)
    if (e.number == service) return &e;
  return nullptr;
}

// State shared by all calls. The mutex covers the checked folder and the default manager with its
// folder; settings are published as snapshots and the counter is atomic, so both are used without
// it.
struct ServiceModule {
  Published<ServiceSettings> settings;
  std::mutex mu;
  std::string checkedFolder;  // the run folder last made private
  std::shared_ptr<platform::ServiceManager> defaultManager;
  std::string defaultManagerFolder;
  std::atomic<uint32_t> replyCounter{0};
};

ServiceModule& Module() { return ModuleState<ServiceModule>(); }

// The setting wins over the environment variable, and that over the default. Trailing slashes go,
// so "/tmp/run//" becomes "/tmp/run" and callers can append "/" and a name; a lone "/" stays.
std::string ResolveRunFolder(const ServiceSettings& s) {
  std::string f = s.runFolder;
  if (f.empty()) {
    const char* env = std::getenv("MA_RUN_DIR");
    if (env && *env) f = env;
  }
  if (f.empty()) f = "/run/" + platform::AsciiLowerCase(Library().profile().serviceNamePrefix);
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

std::string HostProgramFile() {
  std::string f = Module().settings.Get()->hostProgramFile;
  if (!f.empty()) return f;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the string must be built from the returned length. One
  // byte of the buffer stays unused.
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

// The window class serves as the socket's file name, so numbers with the same class reach the same
// window: 1 and 8 both lead to TPOP3Form. Empty for an unknown number or when the run folder is
// unusable.
std::string WindowPath(uint8_t service) {
  const ServiceEntry* e = Find(service);
  if (!e) return {};
  std::string run = ServiceRunFolder();
  if (run.empty()) return {};
  return run + "/" + std::string(e->windowClass);
}

// Three 32-bit fields at offsets 0, 4 and 8. Taking the array by reference fixes its size at
// compile time.
void EncodeMessage(char (&buf)[12], int32_t msg, int32_t wParam, int32_t lParam) {
  platform::RecordView v(buf, sizeof buf);
  v.SetI32(0, msg);
  v.SetI32(4, wParam);
  v.SetI32(8, lParam);
}

// Polls every 10 ms until `done` holds or the control wait passes.
template <class F>
bool PollUntil(F done) {
  platform::DateTime deadline;
  SetDeadline(GetServiceSettings()->controlWaitMs, deadline);
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a wait of 0,
    // and once more after the last sleep.
    if (done()) return true;
    if (DeadlinePassed(deadline)) return false;
    platform::SleepMs(10);
  }
}

}  // namespace

std::shared_ptr<const ServiceSettings> GetServiceSettings() { return Module().settings.Get(); }
void UpdateServiceSettings(const std::function<void(ServiceSettings&)>& edit) { Module().settings.Update(edit); }

std::string ServiceRunFolder() {
  ServiceModule& m = Module();
  std::string folder = ResolveRunFolder(*m.settings.Get());
  std::lock_guard<std::mutex> l(m.mu);
  // A folder that passed is not checked again until the setting or the environment yields another
  // path. A failure is not remembered, so the next call tries again.
  if (m.checkedFolder == folder) return folder;
  if (!platform::EnsurePrivateFolder(folder)) return {};
  m.checkedFolder = folder;
  return folder;
}

// A manager from the settings takes precedence over the default one. The returned reference
// carries no ownership: it is good only while the settings or the module still hold that manager.
platform::ServiceManager& ServiceManagerInUse() {
  ServiceModule& m = Module();
  const auto settings = m.settings.Get();
  if (settings->manager) return *settings->manager;
  std::string folder = ResolveRunFolder(*settings);
  std::lock_guard<std::mutex> l(m.mu);
  // Built on first use and again when the run folder has changed, since the manager is tied to the
  // folder it was created with.
  if (!m.defaultManager || m.defaultManagerFolder != folder) {
    // Start and stop commands are run to their end, bounded by the control
    // wait. Desktop programs are not started: the process layer has no
    // detached start.
    auto runCommand = [](const std::string& commandLine, const std::string&,
                         const std::string& workFolder) {
      platform::SpawnOptions o;
      o.workingFolder = platform::WindowsPath(workFolder);
      // Only the started flag is passed on; how the command ended is not looked at.
      return platform::RunAndWait(commandLine, GetServiceSettings()->controlWaitMs, o).started;
    };
    m.defaultManager = std::make_shared<platform::FileServiceManager>(folder, runCommand);
    m.defaultManagerFolder = folder;
  }
  return *m.defaultManager;
}

std::string ServiceChannelPath(const std::string& serviceName) {
  // The name becomes one file name directly below the run folder, so separators and the two dot
  // names are refused. An empty name, as an unknown service number gives, ends here too.
  if (serviceName.empty() || serviceName.find_first_of("/\\") != std::string::npos ||
      serviceName == "." || serviceName == "..")
    return {};
  std::string run = ServiceRunFolder();
  if (run.empty()) return {};
  return run + "/" + serviceName;
}

// ---- The table ----

void GetServiceName(uint8_t service, bool shortName, std::string& name) {
  name.clear();
  const ServiceTable& table = Table();
  // Must come before Find, since 13 has no row. Its long name stays empty, so it has no channel
  // and is never found installed.
  if (service == kHostService && table.hostEntry) {
    if (shortName) name = HostProgramFile();
    return;
  }
  const ServiceEntry* e = Find(service);
  if (!e) return;
  // The short name is taken only if the table offers short names. With the prefix "X", service 4
  // gives "GroupWare" when short and "XCalendar" when long, while service 6 gives "QWebMail"
  // without a prefix.
  if (shortName && table.shortNames) name = e->shortName;
  else if (e->prefixed) name = Library().profile().serviceNamePrefix + std::string(e->name);
  else name = e->name;
}

std::string GetServiceName(uint8_t service, bool shortName) {
  std::string n;
  GetServiceName(service, shortName, n);
  return n;
}

void GetServiceExeName(uint8_t service, std::string& fileName) {
  const ServiceEntry* e = Find(service);
  // Empty both for an unknown number and for a known one without a program file of its own, such
  // as 7.
  fileName = e ? std::string(e->exe) : std::string();
}

std::string GetServiceWindowClass(uint8_t service) {
  const ServiceEntry* e = Find(service);
  return e ? std::string(e->windowClass) : std::string();
}

std::string GetServiceWindowTitle(uint8_t service) {
  const ServiceEntry* e = Find(service);
  if (!e) return std::string();
  // An empty title in a row stands for the caption in the profile, as for 3 and 12 in the current
  // table.
  return e->windowTitle.empty() ? Library().profile().imWindowCaption : std::string(e->windowTitle);
}

std::string GetServiceStatisticsName(uint8_t service) {
  const ServiceEntry* e = Find(service);
  return e ? std::string(e->statisticsName) : std::string();
}

// ---- Windows ----

uint32_t FindServiceWindow(uint8_t service) {
  service &= Table().windowTypeMask;
  std::string path = WindowPath(service);
  if (path.empty() || !platform::UnixDatagramExists(path)) return 0;
  // The handle is made from the number, not from the socket: service 3 gives 65539. The added
  // 0x10000 keeps service 0 from looking like "no window". Services 1 and 8 get different handles
  // for one shared window.
  return 0x10000u + service;
}

int32_t SendServiceWindowMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam) {
  std::string path = WindowPath(service);
  if (path.empty() || !platform::UnixDatagramExists(path)) return 0;
  ServiceModule& m = Module();
  // The answer comes back to a socket of our own in the run folder.
  std::string reply = ServiceRunFolder() + "/.reply-" + std::to_string(::getpid()) + "-" +
                      std::to_string(m.replyCounter.fetch_add(1));
  // Bound before sending, because the receiver can only answer a datagram socket that has an
  // address.
  int fd = platform::UnixDatagramBind(reply);
  if (fd < 0) return 0;
  int32_t result = 0;
  char buf[12];
  EncodeMessage(buf, msg, wParam, lParam);
  if (platform::UnixDatagramSendTo(fd, path, buf, sizeof buf)) {
    char answer[16];
    long n = platform::UnixDatagramReceive(fd, answer, sizeof answer,
                                           static_cast<int>(m.settings.Get()->windowTimeoutMs), nullptr);
    if (n >= 4) result = platform::RecordView(answer, 4).I32(0);
  }
  platform::CloseSocket(fd);
  // Closing a Unix socket leaves its file behind, so it is removed separately.
  platform::RemoveSocketFile(reply);
  return result;
}

// Sends from an unbound socket, so no answer can come back. True means the datagram was handed
// over, not that the window acted on it.
bool PostServiceWindowMessage(uint8_t service, int32_t msg, int32_t wParam, int32_t lParam) {
  std::string path = WindowPath(service);
  if (path.empty()) return false;
  int fd = platform::UnixDatagramOpen();
  if (fd < 0) return false;
  char buf[12];
  EncodeMessage(buf, msg, wParam, lParam);
  bool ok = platform::UnixDatagramSendTo(fd, path, buf, sizeof buf);
  platform::CloseSocket(fd);
  return ok;
}

// ---- Service manager ----

bool IsServiceInstalled(const std::string& name) {
  if (name.empty()) return false;
  return ServiceManagerInUse().IsInstalled(name);
}

bool QueryServiceState(const std::string& name, uint32_t state) {
  if (name.empty()) return false;
  uint32_t current = 0;
  return ServiceManagerInUse().QueryState(name, current) && current == state;
}

bool IsServiceInState(uint8_t service, uint32_t state) {
  // Numbers that share a service name share this answer: 2, 7 and 10 all ask for the same Control
  // service.
  if (QueryServiceState(GetServiceName(service, false), state)) return true;
  return FindServiceWindow(service) != 0;
}

// There are four paths: stop or start through the service manager, and stop or start as a desktop
// program. Since numbers share names and programs, stopping 8 also stops the POP3 program behind
// 1.
bool StartStopService(uint8_t service, bool start, bool wait) {
  std::string name = GetServiceName(service, false);
  platform::ServiceManager& scm = ServiceManagerInUse();
  if (!name.empty() && scm.IsInstalled(name)) {
    auto inState = [&](uint32_t s) {
      uint32_t cur = 0;
      return scm.QueryState(name, cur) && cur == s;
    };
    if (!start) {
      if (!scm.Stop(name)) return false;
      // Without wait, an accepted stop is enough. With it, the process is ended only after the
      // full control wait has passed, and a process id of 0 gives false because there is nothing
      // to end.
      if (wait && !PollUntil([&] { return inState(platform::kServiceStopped); })) {
        // Only the process that runs this service is ended.
        uint32_t pid = scm.ServiceProcessId(name);
        return pid != 0 && scm.TerminateProcess(pid);
      }
      return true;
    }
    if (!scm.Start(name)) return false;
    return !wait || PollUntil([&] { return inState(platform::kServiceRunning); });
  }
  if (!start) {
    if (FindServiceWindow(service) == 0) return false;
    // The answer is ignored; the window's disappearance is what counts. This call may itself block
    // for up to windowTimeoutMs, even without wait, and the polling time comes on top: up to about
    // 20 seconds with the defaults.
    SendServiceWindowMessage(service, kWmClose, 0, 0);
    return !wait || PollUntil([&] { return FindServiceWindow(service) == 0; });
  }
  std::string exe;
  GetServiceExeName(service, exe);
  std::string folder = GetServiceSettings()->installFolder;
  // A service without a program file can't be launched on its own. The folder ends in a backslash,
  // so folder and file name are joined below without a separator.
  if (exe.empty() || folder.empty()) return false;
  if (!scm.LaunchProgram(platform::NativePath(folder + exe), "/systray",
                         platform::NativePath(folder)))
    return false;
  return !wait || PollUntil([&] { return FindServiceWindow(service) != 0; });
}

bool KillProcessByName(const std::string& fileName) {
  std::string want = platform::AnsiLowerCase(fileName);
  if (want.empty()) return false;
  size_t dot = want.rfind('.');
  size_t sep = want.find_last_of("/\\");
  // A dot before the last separator belongs to a folder name, not to an extension: "a.b\tool"
  // becomes "a.b\tool.exe", "pop3" becomes "pop3.exe" and "tool.com" stays.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) want += ".exe";
  platform::ServiceManager& scm = ServiceManagerInUse();
  bool result = false;
  for (const auto& p : scm.ListProcesses()) {
    if (platform::AnsiLowerCase(p.name) == want) result = TerminateProcessById(p.pid);
  }
  return result;
}

bool TerminateProcessById(uint32_t processId) {
  return ServiceManagerInUse().TerminateProcess(processId);
}

}  // namespace core
