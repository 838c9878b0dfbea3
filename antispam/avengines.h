// The anti-virus engines: three engine libraries bound by name at run time
// (include/antivirusengines.h gives the calling contract; the files are named in
// docs/platform.md) and a scan daemon reached over TCP. Each is switched on
// by its own setting (309 "avast", 310 "symcsapi", 311 the scan daemon, 312
// "RVAV": used when the value is 1). Three operations over them: scan one
// file, repair one file, and describe the engine (settings 329-331).
//
// Engines start on first use and stay until DoneAntivirusEngines (or the
// library state goes). Start-up and shut-down run under the engines' own
// lock; scans and information requests under the anti-virus concurrency
// limiter (limiter 0). An engine failure never makes a file clean: the scan
// tells the caller why the file could not be scanned (no engine started, an
// engine's work handle, connection, scan call or answer failed); load
// failures are also logged.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace antispam {

// Flags an engine reports, OR-ed into the caller's value.
enum EngineScanFlags : int32_t {
  kEngineFoundVirus = 1,
  kEnginePasswordProtected = 2,
};

// The engine information record's values (the record is 100 bytes: date
// text of at most 31 characters at 0, version of at most 63 at 32, the
// count at 96).
struct AntivirusEngineInfo {
  std::string date;     // at most 31
  std::string version;  // at most 63
  int32_t count = 0;
};

// The scan daemon's endpoint and its reply wait (module values; the daemon
// is on the local machine at port 55555 unless set).
struct ScanDaemonSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 55555;
  std::string parameters;    // sent as "PARM <parameters>" when not empty
  uint32_t replyWaitMs = 30000;  // each wait for reply bytes
};
void SetScanDaemonSettings(const ScanDaemonSettings& settings);
ScanDaemonSettings GetScanDaemonSettings();

// The "symcsapi" connection text: "server:127.0.0.1:1344" unless set, or
// unless symcsapi\symcsapi.dat in the host program's folder holds a text.
void SetScanClientConnection(const std::string& connection);

// Starts the enabled engines once, in the order avast, symcsapi, daemon,
// RVAV (a failing engine is left off and the next is tried); true when at
// least one runs (later calls answer true at once).
bool InitAntivirusEngines();
// The same for a build that finds its engines elsewhere: the libraries are
// loaded by full path from `folder` (Windows form ending in "\"; empty: the
// installation folder), engineOn(number) tells for 309-312 whether that
// engine is tried (empty: the setting is 1), and a library that cannot be
// loaded is logged only with logLoadFailures.
// With initialiseAvast, a loaded avast engine gets its one work handle at
// start-up (kept until DoneAntivirusEngines; scans then make their own).
struct EngineSource {
  std::string folder;
  std::function<bool(int settingNumber)> engineOn;
  bool logLoadFailures = true;
  bool initialiseAvast = false;
};
bool InitAntivirusEngines(const EngineSource& source);
// Whether any engine is switched on (settings 309-312).
bool AntivirusEnginesEnabled();
// Shuts every started engine down and clears the started flag.
void DoneAntivirusEngines();
bool AntivirusEnginesStarted();

// flags is cleared first. True when an engine reports a virus (or, with
// setting 172, a password-protected file); virusName is then set. The ready
// engines are asked in the order above until one reports a virus. When
// none does, failure (when given) is "" only when every ready engine
// examined the file; else it names each cause (no engine could be started,
// an engine switched on that did not start, an engine that could not scan
// the file), and the file is not clean.
bool ScanFileWithEngines(const std::string& fileName, std::string& virusName, int32_t& flags,
                         std::string* failure = nullptr);
// True when the avast engine repaired the file in place and a second scan
// finds it clean.
bool RepairInfectedFile(const std::string& fileName);
// Zero-fills info; false when no engine starts. The avast engine, then the
// scan daemon (replacing what avast gave) describe themselves; the result
// is the answer of the last engine asked.
bool GetAntivirusEngineInfo(AntivirusEngineInfo& info);
// The avast engine's 23-byte information block as the engine fills it,
// asked under the anti-virus limiter; false when avast is not running or
// the call fails.
bool ReadAvastInformation(uint8_t block[23]);

}  // namespace antispam
