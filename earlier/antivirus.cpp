/*
 * Starts the anti-virus engines from a folder held in module state and turns what avast reports
 * about itself into the values the template hooks hand out. The information getter starts the
 * engines itself, so a template can ask for the date without an earlier start call. Apart from
 * that, the scan settings 14 and 15 are filled from an old binary record.
 */
#include "earlier/antivirus.h"

#include <cstring>

#include "antispam/avengines.h"
#include "antispam/viruscheck.h"
#include "core/state.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "core/templates.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace earlier {

namespace {

namespace setting = store::setting;

constexpr size_t kScanRecordSize = 512;

struct AntivirusState {
  std::string folder;  // "" = the host program's folder
};

AntivirusState& State() { return core::ModuleState<AntivirusState>(); }

// avast, symcsapi and RVAV; never the scan daemon.
bool EngineTried(int number) { return number != setting::kUseAntivirusEngine311; }

}  // namespace

platform::Record EngineInfoRecord(const EngineInfo& info) {
  platform::Record r(kEngineInfoSize);
  r.SetText(0, 31, info.date);
  r.SetI32(32, info.version);
  r.SetI32(36, info.count);
  return r;
}

std::string EngineFolder() {
  std::string folder = State().folder;
  if (folder.empty()) folder = platform::ExecutableFolder();
  // "C:\App" becomes "C:\App\", while a folder already ending in either slash is kept; the empty
  // test comes first because back() needs at least one character.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
  return folder;
}

void SetEngineFolder(const std::string& folder) { State().folder = folder; }

bool InitAntivirusEngines() {
  antispam::EngineSource source;
  source.folder = EngineFolder();
  source.engineOn = EngineTried;
  source.logLoadFailures = false;
  source.initialiseAvast = true;
  return antispam::InitAntivirusEngines(source);
}

bool GetAntivirusEngineInfo(EngineInfo& info) {
  info = EngineInfo();
  if (!InitAntivirusEngines()) return false;
  // Bytes 4 to 7 hold the version, 8 to 11 the count and 12 to 22 the date; the date may fill its
  // 11 bytes without a terminator, hence the bounded strnlen.
  uint8_t block[23] = {};
  if (!antispam::ReadAvastInformation(block)) return false;
  std::memcpy(&info.version, block + 4, 4);
  std::memcpy(&info.count, block + 8, 4);
  const char* date = reinterpret_cast<const char*>(block + 12);
  info.date = core::Trim(std::string(date, strnlen(date, 11))).substr(0, 31);
  return true;
}

int EncodingCode(std::string_view encoding) {
  // The earlier codes take "mime" for Base64.
  if (platform::AsciiLowerCase(core::Trim(encoding)) == "mime") return core::kEncodingBase64;
  return core::TransferEncodingCode(encoding);
}

std::string GetAttachmentNames(const std::string& messageFile) {
  return antispam::GetAttachmentNames(messageFile, EncodingCode);
}

// Both outcomes store 1 or 2 in setting 14, so the guard lets a later call return without reading
// the file again.
void ImportOldScanSettings() {
  if (store::ConfigInt(setting::kAntivirusOption14) != 0) return;
  std::string bytes;
  const bool read = platform::ReadWholeFile(store::ConfigFolder() + "scan.cfg", bytes) &&
                    bytes.size() >= kScanRecordSize;
  if (!read) {
    store::SetConfigInt(setting::kAntivirusOption14, 1);
    return;
  }
  store::SetConfigInt(setting::kAntivirusOption14, bytes[509] != 0 ? 2 : 1);
  // Without the cast a byte of 200 would become -56 where char is signed.
  store::SetConfigInt(setting::kAntivirusOption15, static_cast<uint8_t>(bytes[508]));
}

void WireAntivirusHooks() {
  core::TemplateHooks().antivirusInfo = [](std::string& date) {
    EngineInfo info;
    if (!GetAntivirusEngineInfo(info)) return false;
    date = info.date;
    return true;
  };
  core::TemplateHooks().attachmentNames = GetAttachmentNames;
}

}  // namespace earlier
