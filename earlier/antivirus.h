// What the earlier build keeps of the anti-virus modules: the engine
// information for "%%VirusDBDate%%", the attachment names for
// "%%AttachmentNames%%", and the import of the old scan settings file.
//
// The engines are antispam's (antispam/avengines.h) started the earlier way:
// from the host program's folder (EngineFolder), avast, symcsapi and RVAV
// each tried whatever the settings say, no scan daemon, no log line for a
// library that is missing; a loaded avast engine is initialised at start-up
// (one avworkInitialize whose work handle is kept).
//
// Kept from the current build because the earlier form was a fault: the
// libraries are loaded by full path (the earlier build made their folder the
// current directory while loading); the concurrency limit is the scoped
// anti-virus limiter, released on every path (the earlier build could
// return still holding its lock); the attachment walk keeps the cap of
// antispam::kMaxExtractedFiles parts (a message of 100,000 parts does not
// write 100,000 files).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace earlier {

// The earlier engine information: database date (at most 31 characters,
// the engine's text as it gives it), the engine's raw version number, the
// count. Its record is 40 bytes: the date as a length-prefixed text of 31
// at 0, version at 32, count at 36.
struct EngineInfo {
  std::string date;
  int32_t version = 0;
  int32_t count = 0;
};
constexpr size_t kEngineInfoSize = 40;
platform::Record EngineInfoRecord(const EngineInfo& info);

// The folder the engine libraries are loaded from (Windows form, ending in
// "\"): the host program's folder unless set.
std::string EngineFolder();
void SetEngineFolder(const std::string& folder);

// Starts the engines once; true when at least one runs.
bool InitAntivirusEngines();
// Zero-fills info; true when avast runs and describes itself.
bool GetAntivirusEngineInfo(EngineInfo& info);

// "%%AttachmentNames%%": antispam::GetAttachmentNames, with a part whose
// transfer encoding is "mime" decoded as Base64 (EncodingCode).
int EncodingCode(std::string_view encoding);
std::string GetAttachmentNames(const std::string& messageFile);

// While setting 14 (the infected-attachment action) is 0: reads the
// 512-byte record of <configuration folder>scan.cfg; setting 14 := 2 when
// its byte 509 is not 0, else 1, setting 15 := its byte 508. Without a
// readable record setting 15 stays and setting 14 becomes 1.
void ImportOldScanSettings();

// Fills the template hooks of "%%VirusDBDate%%" and "%%AttachmentNames%%".
void WireAntivirusHooks();

}  // namespace earlier
