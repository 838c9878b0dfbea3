// The log writer: every log line of the system goes through WriteLog.
//
// A line has a log type (0..15; the file prefix and the level setting come
// from it) and a kind (bit 0 ordinary, bit 1 detailed). An accepted line is
// formatted once and handed, under global lock 7, to the sinks: the log
// database (through the bound database layer), the daily log file
// (optionally buffered and split by size), the debugger output (this
// process's stderr) and a syslog server over UDP (RFC 3164 datagrams).
//
// Buffered text is flushed by the rules of the file sink, by a line with
// thread id 0, by FlushLogBuffers(), and when the log writer's state goes
// away (library unload, ResetLibraryState).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace store {

// ---- Settings seam: filled by the configuration load ----
struct LogSettings {
  std::string logsFolder;  // setting 24, Windows form ending in "\"
  // The level setting of each log type (1 ordinary, 2 detailed, 3 both,
  // other values none): type 0 setting 100, 1 105, 2 271, 3 110, 4 151,
  // 5 224, 7 177, 8 270, 9 351, 10 394. Other entries are not read.
  std::array<int32_t, 16> levels{};
  bool maintenanceLog = false;  // setting 445 (type 14)
  int32_t timeFormat = 0;       // setting 441
  int32_t bufferSize = 0;       // setting 103, bytes; 0 = no buffering
  int32_t maxFileSizeKb = 0;    // setting 301; 0 = one file per day
  bool databaseLog = false;     // setting 108
  std::string logConnection;    // setting 107
  bool noFileLog = false;       // setting 410
  bool debuggerLog = false;     // setting 123
  bool syslogLog = false;       // setting 411
  std::string syslogServer;     // setting 412: "host", "host:port", "[addr]:port"
  std::string hostName;         // setting 11
  std::string hostProgramName;  // file name of the host program (service 13);
                                // empty: this process's program name
};
// Published by the configuration load as an immutable snapshot (see
// GetFolderSettings).
std::shared_ptr<const LogSettings> GetLogSettings();
void UpdateLogSettings(const std::function<void(LogSettings&)>& edit);
// The configuration load calls this after changing the settings: the syslog
// server is resolved again at the next line (once per load, not per line).
void ForgetSyslogAddress();

struct LogFilePrefix {
  bool enabled = false;
  std::string path;  // logs folder + type prefix + instance suffix
};
// Whether the type and kind are written and the file path up to the date;
// with onlyIfEnabled the path is built only when enabled.
LogFilePrefix GetLogFilePrefix(uint8_t logType, uint8_t kind, bool onlyIfEnabled);

// Writes one line. threadId 0 forces a buffered file to be flushed.
void WriteLog(uint32_t threadId, uint8_t logType, std::string_view serviceName,
              std::string_view text, uint8_t kind);

// An error line (type 11, thread id 0) for a failed system call:
// "<program> function <name>(<'argument'>) error <code> : <message>".
// errorCode 0: this thread's last error (errno).
void LogSystemError(std::string_view functionName, std::string_view argument, bool raw,
                    int32_t errorCode);

// The maintenance log (type 14): "'actor' action 'object'".
void LogConfigChange(std::string_view actor, std::string_view action, std::string_view objectName,
                     bool isNew);

// Writes one line to the database log: connection, log type, line kind,
// instance, service, thread, time text, the message's first line.
using DatabaseLogWriter = void (*)(std::string_view connection, uint8_t type, uint8_t kind,
                                   std::string_view instance, std::string_view service,
                                   std::string_view thread, std::string_view when,
                                   std::string_view message);

// Writes every buffered text to its file now.
void FlushLogBuffers();


// Pieces of the line, exposed for the callers that build their own.
// Upper-case hexadecimal, an even number of digits, at least minDigits.
std::string ThreadIdHex(uint32_t id, int minDigits);
// The time text of setting 441 for a local date-time.
std::string LogTimeText(platform::DateTime t, int32_t format);

}  // namespace store
