#include "store/logwriter.h"

#include "platform/process.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/address.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/published.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/fs.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/wiring.h"

namespace store {

namespace {

constexpr uint8_t kErrorLog = 11;
constexpr uint8_t kMaintenanceLog = 14;

const char* const kPrefixes[16] = {"s",  "p",         "m", "c", "antivirus\\", "i",
                                   "im\\", "g",       "f", "antispam\\", "sip\\", "e",
                                   "",   "d",         "maintenance\\", ""};

// Month names of the log's own texts: English, whatever the locale.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// TLogData: one per log type. `path` and `maxKb` are the file prefix and
// size limit the buffer was filled under, so a flush at unload needs no
// other state.
struct TLogData {
  platform::DateTime time = 0;
  bool buffering = false;
  int32_t number = 0;
  std::string buffer;
  std::string path;
  int32_t maxKb = 0;
};

struct LogState {
  core::Published<LogSettings> settings;
  std::array<TLogData, 16> entries{};  // under global lock 7
  int udp4 = -1;                       // the syslog sockets, made on first use
  int udp6 = -1;
  // The syslog server's address, resolved once per configuration load (not
  // per line: the sink runs under lock 7). Under lock 7.
  bool syslogResolved = false;
  std::string syslogResolvedFor;  // the setting text it was resolved from
  sockaddr_storage syslogAddr{};
  socklen_t syslogAddrLen = 0;    // 0: the name did not resolve
  // The database log (the database layer, store/dblayer.h).
  DatabaseLogWriter databaseLog = StoreDatabaseLogWriter();

  ~LogState() {
    // Library unload: buffered text still reaches its files.
    for (TLogData& e : entries) FlushEntry(e, e.time);
    if (udp4 >= 0) ::close(udp4);
    if (udp6 >= 0) ::close(udp6);
  }

  static void FlushEntry(TLogData& e, platform::DateTime t);
};

LogState& State() { return core::ModuleState<LogState>(); }

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// The first line of a message, trimmed of blanks and control characters.
std::string FirstLine(std::string_view text) {
  const size_t lf = text.find('\n');
  return core::Trim(lf == std::string_view::npos ? text : text.substr(0, lf));
}

// AppendLogFile: the line (or, in flush mode, the entry's buffer) to the
// file of the given day, numbered when a size limit is set. False when a
// write to the opened file failed (a file that cannot be opened is skipped).
bool AppendLogFile(TLogData& e, const std::string& prefix, int32_t maxKb, bool flush,
                   platform::DateTime t, const std::string& line) {
  std::string name = prefix + core::FormatDateTime("yyyymmdd", t) + ".log";
  if (maxKb > 0) {
    const size_t dot = name.rfind('.');
    for (;;) {
      const std::string candidate = name.substr(0, dot) + "-" + Two(e.number) + name.substr(dot);
      const int64_t bytes = platform::FileSize(candidate);
      // Numbers end at 99: once every file of the day is full, the last
      // one keeps growing rather than losing lines.
      if ((bytes < 0 ? 0 : bytes / 1024) <= maxKb || e.number >= 99) {
        name = candidate;
        break;
      }
      ++e.number;
    }
  }
  const std::string data = flush ? e.buffer : line + "\r\n";
  bool written = true;
  if (!data.empty()) {
    platform::File f;
    bool open = f.TryOpen(name, platform::OpenMode::Append).ok();
    if (!open) {
      const size_t slash = name.find_last_of("\\/");
      if (slash != std::string::npos) core::EnsureDirectory(name.substr(0, slash + 1));
      open = f.TryOpen(name, platform::OpenMode::Append).ok();
    }
    if (open) written = f.TryWrite(data).ok();
  }
  if (flush) e.buffer.clear();
  return written;
}

void LogState::FlushEntry(TLogData& e, platform::DateTime t) {
  if (e.buffer.empty() || e.path.empty()) return;
  AppendLogFile(e, e.path, e.maxKb, true, t, std::string());  // clears the buffer
}

bool LevelAllows(int32_t level, uint8_t kind) {
  switch (level) {
    case 1: return kind & 1;
    case 2: return kind & 2;
    case 3: return kind & 3;
    default: return false;
  }
}

bool TypeEnabled(const LogSettings& s, uint8_t type, uint8_t kind) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10:
      return LevelAllows(s.levels[type], kind);
    case kErrorLog:
    case 13:
      return true;
    case kMaintenanceLog:
      return s.maintenanceLog;
    default:  // 6 is always off; 12 and 15 have no file
      return false;
  }
}

// False when a write failed: the line's remaining sinks are skipped.
bool FileSink(LogState& st, uint8_t type, uint32_t threadId, const std::string& prefix,
              platform::DateTime stamp, const std::string& line) {
  const auto snapshot = st.settings.Get();
  const LogSettings& s = *snapshot;
  TLogData& e = st.entries[type];
  if (type == kErrorLog) {
    return AppendLogFile(e, prefix, s.maxFileSizeKb, false, stamp, line);
  }
  const platform::DateTime previous = e.time;
  e.time = stamp;
  const bool buffering = s.bufferSize != 0;
  if (!buffering) {
    if (previous != stamp) e.number = 0;
    if (e.buffering && !e.buffer.empty() && !AppendLogFile(e, e.path, e.maxKb, true, stamp, {}))
      return false;
    e.path = prefix;
    e.maxKb = s.maxFileSizeKb;
    if (!AppendLogFile(e, prefix, s.maxFileSizeKb, false, stamp, line)) return false;
  } else {
    if (stamp != previous) {
      if (!e.buffer.empty() && !AppendLogFile(e, e.path, e.maxKb, true, previous, {})) return false;
      e.number = 0;
    }
    const bool forced = threadId == 0;
    e.path = prefix;
    e.maxKb = s.maxFileSizeKb;
    e.buffer += line;
    e.buffer += "\r\n";
    if (static_cast<int64_t>(e.buffer.size()) >= s.bufferSize || forced) {
      if (!AppendLogFile(e, prefix, s.maxFileSizeKb, true, stamp, {})) return false;
    }
  }
  e.buffering = buffering;
  return true;
}

// threadText and timeText: the line's forms of the thread id and the time.
void DatabaseSink(const LogSettings& s, uint8_t type, uint8_t kind, const std::string& threadText,
                  std::string_view service, const std::string& timeText, std::string_view text) {
  const DatabaseLogWriter write = State().databaseLog;
  if (!write) return ReportEmptyStoreHook("databaseLog");
  write(s.logConnection, type, kind, core::Trim(GetFolderSettings()->instanceSuffix), service,
        threadText, timeText, FirstLine(text));
}

void DebuggerSink(const std::string& line) {
  const std::string out = line + "\r\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// RFC 3164, so that syslog receivers parse the line (the older form,
// "<3> " with a blank and a zero-padded day, is not parsed by them):
// "<PRI>Mmm dd hh:mm:ss HOST MSG". Facility 2 (mail system);
// severity 3 (error) for error lines, else 6 (informational) for ordinary
// and 7 (debug) for lines that are only detailed.
std::string SyslogDatagram(const LogSettings& s, uint8_t type, uint8_t kind,
                           platform::DateTime stamp, const std::string& line) {
  const int severity = type == kErrorLog ? 3 : (kind & 1) ? 6 : 7;
  const int pri = 2 * 8 + severity;
  int y, mo, d, h, mi, sec, ms;
  platform::DecodeDate(stamp, y, mo, d);
  platform::DecodeTime(stamp, h, mi, sec, ms);
  char head[48];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", pri, kMonths[(mo - 1) % 12], d,
                h, mi, sec);
  // The header's host field is one word.
  std::string host;
  for (char c : s.hostName)
    if (static_cast<unsigned char>(c) > 32) host += c;
  if (host.empty()) host = "localhost";
  return head + host + " " + line;
}

void SyslogSink(LogState& st, uint8_t type, uint8_t kind, platform::DateTime stamp,
                const std::string& line) {
  const auto snapshot = st.settings.Get();
  const LogSettings& s = *snapshot;
  if (s.syslogServer.empty()) return;
  std::string ip, host;
  uint16_t port = 514;
  core::SplitHostPort(s.syslogServer, 514, ip, host, port);
  const std::string target = ip.empty() ? host : ip;
  if (target.empty()) return;

  if (!st.syslogResolved || st.syslogResolvedFor != s.syslogServer) {
    st.syslogResolved = true;
    st.syslogResolvedFor = s.syslogServer;
    st.syslogAddrLen = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (ip.empty() ? 0 : AI_NUMERICHOST);
    addrinfo* res = nullptr;
    if (getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &res) == 0 && res) {
      if (res->ai_addrlen <= sizeof st.syslogAddr) {
        std::memcpy(&st.syslogAddr, res->ai_addr, res->ai_addrlen);
        st.syslogAddrLen = static_cast<socklen_t>(res->ai_addrlen);
      }
      freeaddrinfo(res);
    }
  }
  if (st.syslogAddrLen == 0) return;
  const int family = st.syslogAddr.ss_family;
  int& fd = family == AF_INET6 ? st.udp6 : st.udp4;
  if (fd < 0) fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd >= 0) {
    const std::string datagram = SyslogDatagram(s, type, kind, stamp, line);
    ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&st.syslogAddr), st.syslogAddrLen);
  }
}

}  // namespace

std::shared_ptr<const LogSettings> GetLogSettings() { return State().settings.Get(); }
void UpdateLogSettings(const std::function<void(LogSettings&)>& edit) { State().settings.Update(edit); }

void ForgetSyslogAddress() {
  GlobalLockGuard l(kLogLock);
  State().syslogResolved = false;
}

std::string ThreadIdHex(uint32_t id, int minDigits) {
  int digits = 1;
  for (uint32_t v = id >> 4; v; v >>= 4) ++digits;
  if (digits % 2) ++digits;
  if (digits < minDigits) digits = minDigits + (minDigits % 2);
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, id);
  return b;
}

std::string LogTimeText(platform::DateTime t, int32_t format) {
  int y, mo, d, h, mi, sec, ms;
  platform::DecodeTime(t, h, mi, sec, ms);
  const std::string clock = Two(h) + ":" + Two(mi) + ":" + Two(sec);
  if (format == 0) return clock;
  if (format == 1) {
    platform::DecodeDate(t, y, mo, d);
    char b[16];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d ", y, mo, d);
    return b + clock;
  }
  return core::RFC822DateOf(t);
}

LogFilePrefix GetLogFilePrefix(uint8_t logType, uint8_t kind, bool onlyIfEnabled) {
  LogFilePrefix r;
  if (logType >= 16 || logType >= core::Library().profile().logTypeCount) return r;
  const auto snapshot = GetLogSettings();
  const LogSettings& s = *snapshot;
  r.enabled = TypeEnabled(s, logType, kind);
  if (r.enabled || !onlyIfEnabled) {
    r.path = s.logsFolder + kPrefixes[logType] + core::Trim(GetFolderSettings()->instanceSuffix);
  }
  return r;
}

void WriteLog(uint32_t threadId, uint8_t logType, std::string_view serviceName,
              std::string_view text, uint8_t kind) {
  if (serviceName.empty()) return;
  const LogFilePrefix prefix = GetLogFilePrefix(logType, kind, true);
  if (!prefix.enabled) return;

  // The line and its time stamp are made before lock 7.
  LogState& st = State();
  const auto snapshot = st.settings.Get();
  const LogSettings& s = *snapshot;
  const platform::DateTime stamp = platform::Now();
  std::string line, dbThread, dbTime;
  if (core::Library().profile().logLineForm == core::LogLineForm::Client) {
    // The client form: no time-format setting, the RFC 822 time always.
    dbThread = ThreadIdHex(threadId, 8);
    dbTime = core::RFC822DateOf(stamp);
    line = core::PadRight(serviceName.substr(0, 255), 16, ' ') + "[" + dbThread + "] " + dbTime + " " +
           FirstLine(text);
  } else {
    dbThread = ThreadIdHex(threadId, 0);
    dbTime = LogTimeText(stamp, 1);
    line = core::PadRight(serviceName, 15, ' ') + " [" + ThreadIdHex(threadId, 4) + "] " +
           LogTimeText(stamp, s.timeFormat) + " " + FirstLine(text);
  }
  if (line.size() > 255) line.resize(255);

  GlobalLockGuard lock(kLogLock);
  if (s.databaseLog) DatabaseSink(s, logType, kind, dbThread, serviceName, dbTime, text);
  // A failed file write skips the remaining sinks of this line.
  if (!s.noFileLog && !FileSink(st, logType, threadId, prefix.path, stamp, line)) return;
  if (s.debuggerLog) DebuggerSink(line);
  if (s.syslogLog) SyslogSink(st, logType, kind, stamp, line);
}

void FlushLogBuffers() {
  LogState& st = State();
  GlobalLockGuard lock(kLogLock);
  for (TLogData& e : st.entries) LogState::FlushEntry(e, e.time);
}

void LogSystemError(std::string_view functionName, std::string_view argument, bool raw,
                    int32_t errorCode) {
  if (errorCode == 0) errorCode = errno;
  char buf[256];
  const char* message = strerror_r(errorCode, buf, sizeof buf);
  const auto snapshot = GetLogSettings();
  const LogSettings& s = *snapshot;
  const std::string program =
      s.hostProgramName.empty() ? std::string(program_invocation_short_name) : s.hostProgramName;
  std::string text = program;
  text.append(" function ").append(functionName).append("(");
  if (raw) {
    text.append(argument);
  } else {
    text.append("'").append(argument).append("'");
  }
  text.append(") error ").append(std::to_string(errorCode)).append(" : ").append(message);
  WriteLog(0, kErrorLog, "SYSTEM", text, 1);
}

void LogConfigChange(std::string_view actor, std::string_view action, std::string_view objectName,
                     bool isNew) {
  if (!GetLogSettings()->maintenanceLog) return;
  const std::string who = actor.empty() ? std::string("System") : std::string(actor);
  const std::string what =
      action.empty() ? std::string(isNew ? "created" : "updated") : std::string(action);
  WriteLog(platform::CurrentThreadId(), kMaintenanceLog, "SYSTEM",
           "'" + who + "' " + what + " '" + std::string(objectName) + "'", 1);
}

}  // namespace store
