// Start-up of the earlier build: the load hook, Init and its registry
// fall-back, path.cfg, the reload when settings.cfg changed, the save, and
// the service notice.
//
// The library initialises itself when it is loaded: the load hook calls
// StartLibrary with the host program's folder, which runs Init over it and,
// when that fails, over the registry's installation folder.
//
// Where the earlier start-up had faults this one keeps the sound form:
//  - a reload (ReloadIfSettingsChanged) reads the folder the library was
//    initialised with, not the registry's;
//  - a failed Init leaves the loaded installation as it was (the flag, the
//    folders and the record); only a library that was never initialised
//    stays uninitialised;
//  - Init never clears the initialised flag, so other callers keep working
//    on the old state while a reload runs and see the new one whole;
//  - the record caches keep their capacity (Init does not zero it).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace earlier {

struct EarlierStartState {
  std::mutex initMu;        // one Init at a time
  std::string initFolder;   // the installation folder of the last good Init
  // The millisecond value setting 12 (seconds) is derived from when 0.
  std::atomic<uint32_t> socketTimeoutMs{300000};
  // Base capacities of the account and the domain cache.
  std::atomic<int32_t> accountCacheBase{32};
  std::atomic<int32_t> domainCacheBase{32};
  // Set while the load hook runs: the loading thread's processor affinity
  // is left alone.
  std::atomic<bool> loading{false};
};
EarlierStartState& StartState();

// path.cfg of an installation folder: lines 0-10, each trimmed; an empty
// (or missing) line is empty here and changes nothing.
struct PathOverrides {
  bool read = false;
  std::array<std::string, 11> lines;
};
PathOverrides ReadPathOverrides(const std::string& installFolder);

// Flat exports.
int32_t Init(const char* path);
int32_t InitFromRegistry();
void Done();
int32_t SaveConfig();

// Runs at load: Init(hostFolder), the registry when that failed.
void StartLibrary(const std::string& hostFolder);
// Reloads the installation the library was initialised with when
// settings.cfg changed since the last load; true when it reloaded.
bool ReloadIfSettingsChanged();

}  // namespace earlier
