/*
 * Answers whether a file holds a virus by asking up to four scanners: three shared libraries bound
 * by function name and one daemon spoken to over TCP. InitAntivirusEngines loads what the settings
 * switch on into one module-wide EngineState, and a scan calls it first, so the engines start on
 * demand. ScanFileWithEngines then asks the ready engines in a fixed order, stops at the first
 * that reports a virus and gathers the causes of those that could not answer. The engine lock
 * guards start-up, shut-down and the claim of the persistent avast handle, but is not held while a
 * file is scanned. DoneAntivirusEngines closes what is open and resets the state, after which the
 * next scan starts the engines again.
 */
#include "antispam/avengines.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "antivirusengines.h"
#include "core/dateformat.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

namespace setting = store::setting;

constexpr char kUnknownVirus[] = "Unknown Virus";
constexpr char kPasswordProtected[] = "Password Protected";
// The status at which the avast callback marks an object as password protected.
constexpr int32_t kPasswordStatus = 42056;
// 16 MiB (16 * 1024 * 1024); QueryCallback compares the size of a limited object with it.
constexpr int64_t kLargestLimitedObject = 16777216;

// A library bound by name: dlopen by full path (never searched for), one
// dlsym per function, dlclose when the engine stops.
struct Library {
  void* handle = nullptr;
  bool Load(const std::string& windowsPath, bool logFailure = true) {
    const std::string path = platform::NativePath(windowsPath);
    // dlopen looks up a name without a slash in the system's library folders, and a relative path
    // would depend on the current folder, so a path that does not begin with "/" is refused.
    if (path.empty() || path[0] != '/') return false;
    // RTLD_NOW resolves the library's undefined functions here, so one that is missing fails the
    // load rather than a later scan. RTLD_LOCAL keeps the engine's symbols from being used to
    // resolve those of libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && logFailure) store::LogSystemError("LoadLibrary", windowsPath, false, 0);
    return handle != nullptr;
  }
  // Null when the library is not loaded or does not export the name, so a bound pointer has to be
  // tested before it is called. The caller names the function type; nothing checks it against the
  // library.
  template <typename Fn>
  Fn Bind(const char* name) const {
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
  }
  // A second call does nothing, because the handle is cleared. Pointers bound earlier lead nowhere
  // afterwards, so Stop replaces the whole engine record along with the library.
  void Unload() {
    if (handle) dlclose(handle);
    handle = nullptr;
  }
};

struct AvastEngine {
  Library lib;
  // True once the library is loaded, even when some functions were not found; the code that calls
  // them tests each pointer itself.
  bool ready = false;
  MaAvWorkInitialize workInitialize = nullptr;
  MaAvWorkClose workClose = nullptr;
  MaAvWorkCleanup workCleanup = nullptr;
  MaAvFilesScanReal filesScanReal = nullptr;
  MaAvScanGetVirusID getVirusID = nullptr;
  MaAvScanGetVirusDetails getVirusDetails = nullptr;
  MaAvScanGetVirusCount getVirusCount = nullptr;
  MaAvScanGetVpsInformation getVpsInformation = nullptr;
  MaAvScanRepair repair = nullptr;
  MaAvFsSetDataPath setDataPath = nullptr;
  MaAvFsGetDataPath getDataPath = nullptr;
  // One work handle that stays open from its creation until Stop. Scans do not share it: each
  // makes a handle of its own, and the scan that claims the slot leaves its handle here instead of
  // closing it.
  void* persistentWork = nullptr;
  // Set before the handle exists, so that of several scans running at once just one keeps its
  // handle.
  bool slotClaimed = false;
};

struct ScanClientEngine {
  Library lib;
  bool ready = false;
  MaScanResultGetNumProblems getNumProblems = nullptr;
  MaScanResultGetProblem getProblem = nullptr;
  MaScanResultsFree resultsFree = nullptr;
  MaScanClientStartUp startUp = nullptr;
  MaScanClientShutDown shutDown = nullptr;
  MaScanClientScanFile scanFile = nullptr;
  // Read once when the engine starts; a connection set later counts from the next start.
  std::string connection;
};

struct RvavEngine {
  Library lib;
  bool ready = false;
  MaRvavScanFile scanFile = nullptr;
  MaRvavInit init = nullptr;
};

struct EngineState {
  std::mutex lock;  // start-up, shut-down, the persistent-slot claim
  // Atomic because it is also read without the lock, on the short way through InitAntivirusEngines
  // and by the repair and information calls.
  std::atomic<bool> started{false};
  AvastEngine avast;
  ScanClientEngine client;
  bool daemonReady = false;
  RvavEngine rvav;
  std::string startFailures;  // engines switched on that did not start
  // Start-up takes this while it already holds the engine lock (through ScanClientConnection), so
  // code holding it must not take the engine lock, or the two could block each other.
  std::mutex settingsMu;  // leaf: the two module values below
  ScanDaemonSettings daemon;
  std::string connectionOverride;

  ~EngineState() { Stop(); }
  void Stop();
};

EngineState& State() { return core::ModuleState<EngineState>(); }

// Safe to call when nothing was started, and called again by the destructor. The order matters for
// avast: the persistent handle is closed first, then the library cleans up, and then it is
// unloaded, since both calls run code inside it.
void EngineState::Stop() {
  std::lock_guard<std::mutex> hold(lock);
  if (avast.lib.handle) {
    if (avast.persistentWork && avast.workClose) avast.workClose(avast.persistentWork);
    if (avast.workCleanup) avast.workCleanup();
    avast.lib.Unload();
  }
  // A fresh record drops the pointers into the unloaded library and frees the slot, so the next
  // start can claim it anew.
  avast = AvastEngine();
  client.lib.Unload();
  client = ScanClientEngine();
  rvav.lib.Unload();
  rvav = RvavEngine();
  daemonReady = false;
  startFailures.clear();
  started = false;
}

// A setting counts as on at exactly 1; other non-zero values are off.
bool EngineOn(int number) { return store::ConfigInt(number) == 1; }

// What one engine made of one file; a failure carries its cause.
enum class Answer { kClean, kInfected, kFailed };
struct EngineAnswer {
  Answer answer = Answer::kClean;
  std::string cause;
};
EngineAnswer Failed(std::string cause) { return {Answer::kFailed, std::move(cause)}; }
EngineAnswer Infected() { return {Answer::kInfected, {}}; }
EngineAnswer Clean() { return {}; }

std::string InstallFolder() { return store::InstallFolder(); }

// The folder must end in "\", as the relative path is appended directly. False only when the
// library cannot be loaded.
bool StartAvast(AvastEngine& e, const std::string& folder, bool log) {
  // Loaded by full path from <folder>avast\; the current folder of the
  // process is left alone.
  if (!e.lib.Load(folder + "avast\\libaswengin.so", log)) return false;
  e.workInitialize = e.lib.Bind<MaAvWorkInitialize>("avworkInitialize");
  e.workClose = e.lib.Bind<MaAvWorkClose>("avworkClose");
  e.workCleanup = e.lib.Bind<MaAvWorkCleanup>("avworkCleanup");
  e.filesScanReal = e.lib.Bind<MaAvFilesScanReal>("avfilesScanReal");
  e.getVirusID = e.lib.Bind<MaAvScanGetVirusID>("avscanGetVirusID");
  e.getVirusDetails = e.lib.Bind<MaAvScanGetVirusDetails>("avscanGetVirusDetails");
  e.getVirusCount = e.lib.Bind<MaAvScanGetVirusCount>("avscanGetVirusCount");
  e.getVpsInformation = e.lib.Bind<MaAvScanGetVpsInformation>("avscanGetVpsInformation");
  e.repair = e.lib.Bind<MaAvScanRepair>("avscanRepair");
  e.setDataPath = e.lib.Bind<MaAvFsSetDataPath>("fsSetAvastDataPath");
  e.getDataPath = e.lib.Bind<MaAvFsGetDataPath>("fsGetAvastDataPath");
  e.ready = true;
  return true;
}

// The first line of precedence is the text of symcsapi.dat, then the connection set by
// SetScanClientConnection, then the local default. A missing or blank file changes nothing.
std::string ScanClientConnection() {
  std::string text;
  {
    EngineState& s = State();
    std::lock_guard<std::mutex> hold(s.settingsMu);
    text = s.connectionOverride.empty() ? "server:127.0.0.1:1344" : s.connectionOverride;
  }
  std::string fileText;
  // Looked up beside the executable, even when the engines themselves are loaded from another
  // folder.
  const std::string dat = platform::ExecutableFolder() + "symcsapi\\symcsapi.dat";
  if (platform::ReadWholeFile(dat, fileText) && !core::Trim(fileText).empty())
    text = core::Trim(fileText);
  return text;
}

// Loads the library and fixes the connection text, but contacts nothing; each scan opens its own
// client.
bool StartScanClient(ScanClientEngine& e, const std::string& folder, bool log) {
  if (!e.lib.Load(folder + "symcsapi\\libsymcsapi.so", log)) return false;
  e.getNumProblems = e.lib.Bind<MaScanResultGetNumProblems>("ScanResultGetNumProblems");
  e.getProblem = e.lib.Bind<MaScanResultGetProblem>("ScanResultGetProblem");
  e.resultsFree = e.lib.Bind<MaScanResultsFree>("ScanResultsFree");
  e.startUp = e.lib.Bind<MaScanClientStartUp>("ScanClientStartUp");
  e.shutDown = e.lib.Bind<MaScanClientShutDown>("ScanClientShutDown");
  e.scanFile = e.lib.Bind<MaScanClientScanFile>("ScanClientScanFile");
  e.connection = ScanClientConnection();
  e.ready = true;
  return true;
}

bool StartRvav(RvavEngine& e, const std::string& folder, bool log) {
  if (!e.lib.Load(folder + "librvav.so", log)) return false;
  e.scanFile = e.lib.Bind<MaRvavScanFile>("RVAV_ScanFile");
  e.init = e.lib.Bind<MaRvavInit>("RVAV_Init");
  // Unlike the other two libraries, this one is ready only when its start function exists and
  // returns something other than 0.
  e.ready = e.init && e.init() != 0;
  return e.ready;
}

// ---- avast ----

int32_t ScanCallback(void*, int32_t virusId, int32_t status, int32_t skipped,
                     MaAvScanResult* result, int32_t* found) {
  // Marked whether or not the object also carries a virus. The flags gather over all calls for one
  // scan, while virusId holds the last virus reported.
  if (result && status == kPasswordStatus) result->flags |= kEnginePasswordProtected;
  if (skipped == 0 && virusId != 0) {
    if (found) *found = 1;
    if (result) {
      result->flags |= kEngineFoundVirus;
      result->virusId = virusId;
    }
  }
  return 0;
}

// Gives 0 only for a limited object above the bound: with limited 1, a size of 16777216 gives 1
// and 16777217 gives 0. Without the limit the size does not matter.
int32_t QueryCallback(int32_t limited, int64_t size) {
  return limited != 0 && size > kLargestLimitedObject ? 0 : 1;
}

// Null when the function is missing or reports anything but 0. The handle belongs to the caller,
// who closes it with workClose or keeps it as the persistent one.
void* NewAvastWork(const AvastEngine& e) {
  if (!e.workInitialize) return nullptr;
  void* work = nullptr;
  if (e.workInitialize(0, -1, 253, 0x820000, 32, ScanCallback, QueryCallback, nullptr, &work) != 0)
    return nullptr;
  return work;
}

// The persistent work handle made at start-up (the engine lock held).
void ClaimAvastWork(AvastEngine& e) {
  if (e.slotClaimed) return;
  e.persistentWork = NewAvastWork(e);
  // When no handle could be made the slot stays free, and the first scan that gets one fills it.
  e.slotClaimed = e.persistentWork != nullptr;
}

// One scan with a work handle: the result record.
MaAvScanResult AvastScanWith(const AvastEngine& e, void* work, const std::string& file) {
  MaAvScanResult r{0, 0};
  if (e.filesScanReal) e.filesScanReal(work, platform::NativePath(file).c_str(), &r, 0);
  return r;
}

// Scans with a new handle of its own, so scans on several threads do not share one. The first scan
// to find the slot free claims it under the lock and leaves its handle open there.
EngineAnswer ScanAvast(EngineState& s, const std::string& file, std::string& name,
                       int32_t& flags) {
  AvastEngine& e = s.avast;
  bool claims = false;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Sets both: the slot is taken for the others, and this scan knows it is the one that fills
    // it. The lock is released before the handle is made, so other scans do not wait for that.
    if (!e.slotClaimed) claims = e.slotClaimed = true;
  }
  void* work = NewAvastWork(e);
  if (!work) {
    // The claim is given back, so a later scan can fill the slot.
    if (claims) {
      std::lock_guard<std::mutex> hold(s.lock);
      e.slotClaimed = false;
    }
    return Failed("avast: no work handle");
  }
  if (claims) {
    std::lock_guard<std::mutex> hold(s.lock);
    e.persistentWork = work;
  }
  MaAvScanResult r{0, 0};
  const bool ran = e.filesScanReal &&
                   e.filesScanReal(work, platform::NativePath(file).c_str(), &r, 0) == 0;
  // This is the answer for a scan without findings. A virus reported by the callback overrides it
  // below, even when the call itself returned an error.
  EngineAnswer answer = ran ? Clean() : Failed("avast: the scan call failed");
  if (r.flags & kEngineFoundVirus) {
    char block[36] = {};
    if (e.getVirusDetails) e.getVirusDetails(work, r.virusId, block);
    // At most 30 bytes are read as the name, and strnlen stops there when no zero byte ends it
    // sooner.
    name = core::Trim(std::string_view(block, strnlen(block, 30)));
    if (name.empty()) name = kUnknownVirus;
    flags |= kEngineFoundVirus;
    answer = Infected();
  } else if (r.flags & kEnginePasswordProtected) {
    flags |= kEnginePasswordProtected;
    // With the option on, a password-protected file counts as infected under a fixed name. With it
    // off the answer stays as it was and only the flag tells the caller.
    if (store::ConfigFlag(setting::kAntivirusEngineOption)) {
      name = kPasswordProtected;
      answer = Infected();
    }
  }
  // A handle that filled the slot stays open until Stop closes it.
  if (!claims && e.workClose) e.workClose(work);
  return answer;
}

// ---- symcsapi ----

EngineAnswer ScanWithClient(const ScanClientEngine& e, const std::string& file,
                            std::string& name, int32_t& flags) {
  if (!e.startUp || !e.scanFile) return Failed("symcsapi: functions missing");
  void* client = nullptr;
  if (e.startUp(&client, e.connection.c_str()) != 0)
    return Failed("symcsapi: no connection to " + e.connection);
  const std::string path = platform::NativePath(file);
  void* results = nullptr;
  const int32_t answer = e.scanFile(client, path.c_str(), path.c_str(), nullptr, "ScanOnly:1", &results);
  // Any answer but 0 starts as a failure. It becomes an infection below only for -1 or -3 with a
  // result record, so -1 without one remains "symcsapi: scan answer -1".
  EngineAnswer verdict = answer == 0 ? Clean()
                                     : Failed("symcsapi: scan answer " + std::to_string(answer));
  if (results && (answer == -1 || answer == -3)) {
    verdict = Infected();
    flags |= kEngineFoundVirus;
    int32_t count = 0;
    if (e.getNumProblems) e.getNumProblems(results, &count);
    char buffer[512] = {};
    int32_t length = sizeof(buffer);
    // Only the first problem (index 0) is asked for, so a file with several viruses is reported
    // under one name.
    if (e.getProblem && e.getProblem(results, 0, 1, buffer, &length) == 0) {
      name = core::Trim(std::string_view(buffer, strnlen(buffer, sizeof(buffer))));
    }
    if (name.empty()) name = kUnknownVirus;
  }
  // Freed while the client is still open; the shut-down comes last.
  if (results && e.resultsFree) e.resultsFree(results);
  if (e.shutDown) e.shutDown(client);
  return verdict;
}

// ---- the scan daemon ----

class DaemonConnection {
 public:
  // Keeps its own copy of the settings, so a change made meanwhile does not reach a dialogue
  // already under way. The object owns the socket and closes it when it goes, also after a failed
  // connect.
  explicit DaemonConnection(const ScanDaemonSettings& s) : s_(s) {}
  ~DaemonConnection() {
    if (fd_ >= 0) platform::NetClose(fd_);
  }
  bool Connect() {
    const uint32_t address = platform::SystemResolveIPv4(s_.host);
    if (address == 0) return false;
    fd_ = platform::NetSocket(false, false);
    if (fd_ < 0) return false;
    platform::NetSetupHandle(fd_, false, s_.replyWaitMs);
    return platform::NetConnect(fd_, platform::MakeIPv4SockAddr(address, s_.port)) == 0;
  }
  // One reply: chunks of up to 255 bytes, each waited for at most the
  // reply wait, until the connection closes, nothing arrives, or the text
  // ends with its only LF; continuation lines ("nnn-") are dropped. raw
  // gets every byte read. The code of the first three characters, or -1.
  // A wait that ran out marks the connection silent: it is asked nothing more.
  int ReadReply(std::string& reply, std::string* raw = nullptr) {
    reply.clear();
    if (silent_) return -1;
    for (;;) {
      // Covers both a wait that ran out and a failed wait. Text received before that is still read
      // for its code below; only later calls return -1 at once, so a silent daemon costs one wait
      // and not one per command.
      if (platform::NetWaitReadable(fd_, s_.replyWaitMs) <= 0) {
        silent_ = true;
        break;
      }
      char chunk[255];
      const long got = platform::NetRecv(fd_, chunk, sizeof(chunk));
      if (got <= 0) break;
      reply.append(chunk, static_cast<size_t>(got));
      if (raw) raw->append(chunk, static_cast<size_t>(got));
      // Drops continuation lines once their LF has arrived: "220-a", "220 b" becomes "220 b",
      // whose LF is then the only one and ends the reply. If further lines without the "-" follow,
      // the end test fails and reading goes on until the close or the end of the wait.
      for (;;) {
        const size_t lf = reply.find('\n');
        if (lf == std::string::npos || reply.size() < 4 || reply[3] != '-') break;
        reply.erase(0, lf + 1);
      }
      if (!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1) break;
    }
    if (reply.size() < 3) return -1;
    for (int i = 0; i < 3; ++i)
      if (reply[i] < '0' || reply[i] > '9') return -1;
    // "403 ..." gives 4 * 100 + 0 * 10 + 3 = 403.
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
  }
  // A text sent only in part counts as not sent.
  bool Send(const std::string& text) {
    return platform::NetSend(fd_, text.data(), text.size()) == static_cast<long>(text.size());
  }

 private:
  ScanDaemonSettings s_;
  int fd_ = -1;
  bool silent_ = false;
};

bool Is2xx(int code) { return code >= 200 && code < 300; }

// One connection per file: greeting, the optional PARM line, then SCAN. Each reply is read before
// the next command is sent, as otherwise a code would be taken for the answer to the wrong
// command. The daemon is given the file's path, not its bytes.
EngineAnswer ScanWithDaemon(const std::string& file, std::string& name, int32_t& flags) {
  const ScanDaemonSettings s = GetScanDaemonSettings();
  DaemonConnection c(s);
  const std::string where = "scan daemon " + s.host + ":" + std::to_string(s.port);
  if (!c.Connect()) return Failed(where + ": no connection");
  std::string reply;
  if (!Is2xx(c.ReadReply(reply))) return Failed(where + ": no greeting");
  if (!s.parameters.empty()) {
    if (!c.Send("PARM " + s.parameters + "\r\n") || !Is2xx(c.ReadReply(reply)))
      return Failed(where + ": parameters refused");
  }
  if (!c.Send("SCAN \"" + platform::NativePath(file) + "\"\r\n"))
    return Failed(where + ": connection lost");
  const int code = c.ReadReply(reply);
  if (Is2xx(code)) return Clean();
  // 403 is the one code taken as an infection. A reply that never came has code -1 and is a
  // failure like any other code, so silence does not pass for clean.
  if (code != 403) return Failed(where + ": reply " + std::to_string(code));
  flags |= kEngineFoundVirus;
  // The name is what follows the first colon: "403 a: b: c" gives "b: c".
  const size_t colon = reply.find(':');
  name = colon == std::string::npos ? std::string() : core::Trim(reply.substr(colon + 1));
  if (name.empty()) name = kUnknownVirus;
  return Infected();
}

// ---- RVAV ----

EngineAnswer ScanRvav(const RvavEngine& e, const std::string& file, std::string& name,
                      int32_t& flags) {
  if (!e.scanFile) return Failed("RVAV: functions missing");
  char nameBuffer[1025] = {};
  char virus[1025] = {};
  const std::string path = platform::NativePath(file);
  // Copies at most 1024 bytes, so the last byte of the zeroed buffer always ends the text.
  std::memcpy(nameBuffer, path.data(), std::min(path.size(), sizeof(nameBuffer) - 1));
  int32_t code = 0;
  // Here 0 means failure, the reverse of the avast and symcsapi calls. The verdict itself comes
  // back in code.
  if (e.scanFile(nameBuffer, &code, virus) == 0) return Failed("RVAV: the scan did not run");
  if (code == 1 || code == 3) {
    name = core::Trim(std::string_view(virus, strnlen(virus, sizeof(virus) - 1)));
    if (name.empty()) name = kUnknownVirus;
    flags |= kEngineFoundVirus;
    return Infected();
  }
  // Treated as by avast: the flag is set in either case, and the file counts as infected only with
  // the option on.
  if (code == 4) {
    flags |= kEnginePasswordProtected;
    if (store::ConfigFlag(setting::kAntivirusEngineOption)) {
      name = kPasswordProtected;
      return Infected();
    }
  }
  return Clean();
}

// "dd.mm.yyyy" (or "yyyy-mm-dd") as the short date form; the text as it
// stands when it is no date.
std::string DateText(const std::string& text, bool dayFirst) {
  int a = 0, b = 0, c = 0;
  char s1 = 0, s2 = 0;
  const std::string t = core::Trim(text);
  // All three numbers and both separators must be there, but any character serves as a separator.
  // With dayFirst "05.03.2024" is read as 5, 3, 2024 and encoded as year 2024, month 3, day 5;
  // without it "2024-03-05" gives the same date.
  if (std::sscanf(t.c_str(), "%d%c%d%c%d", &a, &s1, &b, &s2, &c) == 5) {
    platform::DateTime dt = 0;
    const bool ok = dayFirst ? platform::TryEncodeDate(c, b, a, dt)
                             : platform::TryEncodeDate(a, b, c, dt);
    if (ok) return core::FormatDateTime("ddddd", dt);
  }
  return t;
}

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

}  // namespace

// Takes effect with the next connection, since each scan takes a fresh copy; no restart is needed.
void SetScanDaemonSettings(const ScanDaemonSettings& settings) {
  EngineState& s = State();
  std::lock_guard<std::mutex> hold(s.settingsMu);
  s.daemon = settings;
}

ScanDaemonSettings GetScanDaemonSettings() {
  EngineState& s = State();
  std::lock_guard<std::mutex> hold(s.settingsMu);
  return s.daemon;
}

// Used at the next start of the engine, and only when symcsapi.dat supplies no text.
void SetScanClientConnection(const std::string& connection) {
  EngineState& s = State();
  std::lock_guard<std::mutex> hold(s.settingsMu);
  s.connectionOverride = connection;
}

bool InitAntivirusEngines() { return InitAntivirusEngines(EngineSource{}); }

// True when at least one engine runs. If the engines are already started the source is ignored.
// When none starts, started stays false, so the next call tries again.
bool InitAntivirusEngines(const EngineSource& source) {
  EngineState& s = State();
  if (s.started) return true;
  std::lock_guard<std::mutex> hold(s.lock);
  // Asked again under the lock, because another thread may have finished the start while this one
  // waited.
  if (s.started) return true;
  bool any = false;
  const std::string folder = source.folder.empty() ? InstallFolder() : source.folder;
  const bool log = source.logLoadFailures;
  // The source's own switch, when given, replaces the configuration for all four engines.
  auto on = [&](int number) { return source.engineOn ? source.engineOn(number) : EngineOn(number); };
  // Emptied so that a repeated start names only its own failures, joined as "avast did not start;
  // RVAV did not start".
  s.startFailures.clear();
  auto notStarted = [&](const char* engine) {
    s.startFailures += (s.startFailures.empty() ? "" : "; ") + std::string(engine) + " did not start";
  };
  try {
    if (on(setting::kUseAntivirusEngine309)) {
      if (StartAvast(s.avast, folder, log)) {
        any = true;
        if (source.initialiseAvast) ClaimAvastWork(s.avast);
      } else {
        notStarted("avast");
      }
    }
    if (on(setting::kUseAntivirusEngine310)) {
      if (StartScanClient(s.client, folder, log)) any = true; else notStarted("symcsapi");
    }
    if (on(setting::kUseAntivirusEngine311)) {
      s.daemonReady = true;  // nothing is contacted at start-up
      any = true;
    }
    if (on(setting::kUseAntivirusEngine312)) {
      if (StartRvav(s.rvav, folder, log)) any = true; else notStarted("RVAV");
    }
  } catch (const std::exception& e) {
    // An engine's start-up threw (a C++ engine library): the start stops
    // here with what started so far.
    notStarted(e.what());
  }
  // Set last: a thread that sees true without taking the lock then finds the engine records
  // filled.
  s.started = any;
  return any;
}

void DoneAntivirusEngines() { State().Stop(); }

// Looks at the configuration alone, so it can be true while nothing has been started yet.
bool AntivirusEnginesEnabled() {
  for (int n : {setting::kUseAntivirusEngine309, setting::kUseAntivirusEngine310,
                setting::kUseAntivirusEngine311, setting::kUseAntivirusEngine312})
    if (EngineOn(n)) return true;
  return false;
}

bool AntivirusEnginesStarted() { return State().started; }

// True means a virus was reported. False means that none was, which is not yet a verdict of clean:
// the caller has to look at failure, which names the engines that did not start or could not scan.
// On true, failure stays empty even if an earlier engine failed.
bool ScanFileWithEngines(const std::string& fileName, std::string& virusName, int32_t& flags,
                         std::string* failure) {
  flags = 0;
  if (failure) failure->clear();
  if (fileName.empty()) return false;
  EngineState& s = State();
  const bool started = InitAntivirusEngines();
  std::string causes;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // Copied under the lock, as a start on another thread may be writing it. The list of causes
    // begins with these, so an engine that is switched on but not running is named even when the
    // others find nothing.
    causes = s.startFailures;
  }
  if (!started) {
    if (failure) *failure = "no anti-virus engine could be started" + (causes.empty() ? "" : " (" + causes + ")");
    return false;
  }
  store::LimitGuard limit(0);
  // The first engine that reports a virus decides; an engine that could
  // not scan the file is named in the failure.
  auto asked = [&](const EngineAnswer& a) {
    if (a.answer == Answer::kFailed) causes += (causes.empty() ? "" : "; ") + a.cause;
    return a.answer == Answer::kInfected;
  };
  try {
    // A hit returns at once and the engines after it are not asked. The flags add up over the
    // engines, so a password mark from one stays when a later one finds the virus.
    if (s.avast.ready && asked(ScanAvast(s, fileName, virusName, flags))) return true;
    if (s.client.ready && asked(ScanWithClient(s.client, fileName, virusName, flags))) return true;
    if (s.daemonReady && asked(ScanWithDaemon(fileName, virusName, flags))) return true;
    if (s.rvav.ready && asked(ScanRvav(s.rvav, fileName, virusName, flags))) return true;
  } catch (const std::exception& e) {
    // Ends the round: the engines after the one that threw are not asked, and its message joins
    // the causes.
    causes += (causes.empty() ? "" : "; ") + std::string("an engine failed: ") + e.what();
  }
  if (failure) *failure = causes;
  return false;
}

// Works with avast only and does not start it. The scan, the repair and the second scan share one
// work handle, and the first scan supplies the virus id that the repair call needs.
bool RepairInfectedFile(const std::string& fileName) {
  EngineState& s = State();
  if (!s.started || !s.avast.ready || !s.avast.repair) return false;
  store::LimitGuard limit(0);
  void* work = NewAvastWork(s.avast);
  if (!work) return false;
  bool repaired = false;
  try {
    MaAvScanResult r = AvastScanWith(s.avast, work, fileName);
    if (r.flags != 0) {
      int32_t out = 0;
      if (s.avast.repair(work, platform::NativePath(fileName).c_str(), r.virusId, 1, &out) == 0) {
        // The repair call's own success is not enough; the file is scanned again and must come
        // back without flags.
        r = AvastScanWith(s.avast, work, fileName);
        repaired = r.flags == 0;
      }
    }
  } catch (const std::exception&) {
    repaired = false;
  }
  // Reached after an exception too, since the handler above swallows it, so the handle is closed
  // either way.
  if (s.avast.workClose) s.avast.workClose(work);
  return repaired;
}

// The caller provides room for 23 bytes. They are zeroed before the call, but left untouched when
// the engine is not running.
bool ReadAvastInformation(uint8_t block[23]) {
  EngineState& s = State();
  if (!s.started || !s.avast.ready || !s.avast.getVpsInformation) return false;
  store::LimitGuard limit(0);
  try {
    std::memset(block, 0, 23);
    return s.avast.getVpsInformation(block) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool GetAntivirusEngineInfo(AntivirusEngineInfo& info) {
  info = AntivirusEngineInfo();
  if (!InitAntivirusEngines()) return false;
  EngineState& s = State();
  store::LimitGuard limit(0);
  bool result = false;
  if (s.avast.ready && s.avast.getVpsInformation) {
    try {
      uint8_t block[23] = {};
      result = s.avast.getVpsInformation(block) == 0;
      if (result) {
        int32_t version = 0, count = 0;
        // The version is read at offset 4, the count at 8 and the date text at 12, where 11 bytes
        // remain of the 23. memcpy is used because the byte block need not be aligned for an
        // int32_t.
        std::memcpy(&version, block + 4, 4);
        std::memcpy(&count, block + 8, 4);
        const std::string date(reinterpret_cast<const char*>(block + 12),
                               strnlen(reinterpret_cast<const char*>(block + 12), 11));
        info.date = Cut(DateText(date, true), 31);
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", static_cast<uint32_t>(version));
        std::string digits = hex;
        // Padded to six hex digits, or cut to the last six, then split in pairs: 0x70A01 gives
        // "070A01" and so "07.0A.01", while 0x12345678 gives "34.56.78".
        if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
        digits = digits.substr(digits.size() - 6);
        info.version = digits.substr(0, 2) + "." + digits.substr(2, 2) + "." + digits.substr(4, 2);
        info.count = count;
      }
    } catch (const std::exception&) {
      result = false;
    }
  }
  // The daemon takes precedence: what avast supplied is discarded, and the result is false when
  // the daemon cannot be reached.
  if (s.daemonReady) {
    info = AntivirusEngineInfo();
    result = false;
    DaemonConnection c(GetScanDaemonSettings());
    // ReadReply drops continuation lines from reply, so the third line of the greeting is taken
    // from raw, which keeps them.
    std::string reply, raw;
    if (c.Connect() && Is2xx(c.ReadReply(reply, &raw))) {
      // Line 3 of the greeting: word 4 the version, word 5 the date.
      std::string line = core::ExtractField(raw, 2, '\n');
      // Tabs become blanks and runs of blanks are skipped below, so the word positions do not
      // depend on the spacing.
      std::replace(line.begin(), line.end(), '\t', ' ');
      line = core::Trim(line);
      std::vector<std::string> words;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      if (words.size() >= 4) info.version = Cut(words[3], 63);
      if (words.size() >= 5) info.date = Cut(DateText(words[4], false), 31);
      // A 2xx greeting is enough: when the line has fewer words the version or date stays empty,
      // yet the call succeeds.
      result = true;
    }
  }
  return result;
}

}  // namespace antispam
