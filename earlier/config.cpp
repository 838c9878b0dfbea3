#include "earlier/config.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "api/buffers.h"
#include "api/settings.h"
#include "api/state.h"
#include "core/state.h"
#include "earlier/helpers.h"
#include "earlier/recordcache.h"
#include "earlier/startup.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "store/config_table.h"
#include "store/setting_numbers.h"

namespace earlier {

namespace {

using platform::FieldDef;
using platform::FieldKind;
using platform::RecordView;

namespace S = store::setting;

constexpr NumberRange kAnswered[] = {
    {11, 15},   {17, 19},   {21, 33},   {38, 49},   {51, 54},   {57, 64},   {69, 89},   {91, 100},
    {103, 113}, {115, 121}, {123, 132}, {134, 137}, {139, 151}, {153, 161}, {172, 215}, {217, 220},
    {222, 222}, {224, 226}, {228, 228}, {230, 231}, {233, 245}, {247, 265}, {267, 304}, {306, 308},
};

constexpr FieldDef kOverrides[] = {
    // Only the earlier build names these bytes.
    {173, 149, FieldKind::Bool, 1},   // decode "xn--" labels of looked-up domains
    {206, 197, FieldKind::Bool, 1},   // stored only
    {70, 1474, FieldKind::Bool, 1},   // local address from setting 39 only
    {113, 3629, FieldKind::Bool, 1},  // stored only
    // Another kind than in the current build.
    {58, 1460, FieldKind::Bool, 1},
    {126, 3900, FieldKind::Bool, 1},
    {140, static_cast<uint32_t>(earlieroff::kSetting140), FieldKind::U8, 1},
};

// The current table's rows as plain field rows, for the overlay.
const std::vector<FieldDef>& CurrentRows() {
  static const std::vector<FieldDef> rows = [] {
    std::vector<FieldDef> v;
    v.reserve(store::kConfigFieldCount);
    for (size_t i = 0; i < store::kConfigFieldCount; ++i) v.push_back(store::kConfigFields[i].field);
    return v;
  }();
  return rows;
}

// Numbers the current build answers by other means than a field row, that
// lie in the answered ranges and so are answered the current way.
bool AnsweredOtherwise(int number) {
  return number == S::kServiceBlock148 || number == S::kSchedule149 || number == S::kInstanceSuffix;
}

// Settings the earlier defaults step treats its own way.
constexpr int kSetting84 = 84, kSetting146 = 146, kSetting302 = 302, kSetting30 = 30;
constexpr uint32_t kCurrent140Offset = 7010;  // the current build's 16-bit setting 140

const FieldDef* CurrentRow(int number) {
  const auto& rows = CurrentRows();
  return platform::FindField(rows.data(), rows.data() + rows.size(), number);
}

void SetDefault(RecordView read, RecordView rec, int number, int64_t value) {
  const FieldDef* f = CurrentRow(number);
  if (!f) return;
  auto get = [&](RecordView r) -> int64_t {
    switch (f->kind) {
      case FieldKind::U8: return r.U8(f->offset);
      case FieldKind::U16: return r.U16(f->offset);
      case FieldKind::I32: return r.I32(f->offset);
      default: return 0;
    }
  };
  if (get(read) != 0) return;
  switch (f->kind) {
    case FieldKind::U8: rec.SetU8(f->offset, static_cast<uint8_t>(value)); break;
    case FieldKind::U16: rec.SetU16(f->offset, static_cast<uint16_t>(value)); break;
    case FieldKind::I32: rec.SetI32(f->offset, static_cast<int32_t>(value)); break;
    default: break;
  }
}

// The earlier defaults over the current ones, on the record just loaded.
void EarlierDefaults(RecordView read, RecordView rec, store::ConfigState& st) {
  SetDefault(read, rec, kSetting84, 5);
  SetDefault(read, rec, kSetting146, 8);
  SetDefault(read, rec, kSetting302, 3);
  // No defaults for 30 and 140: they keep what was read.
  SetDefault(read, rec, kSetting30, 0);
  rec.SetU16(kCurrent140Offset, read.U16(kCurrent140Offset));
  // Setting 12 (seconds) follows the library's millisecond value when 0.
  if (const FieldDef* f = CurrentRow(S::kMigrationSocketTimeout)) {
    EarlierStartState& es = StartState();
    uint32_t ms = es.socketTimeoutMs.load();
    if (read.U16(f->offset) == 0) rec.SetU16(f->offset, static_cast<uint16_t>(ms / 1000));
    ms = static_cast<uint32_t>(rec.U16(f->offset)) * 1000;
    es.socketTimeoutMs.store(ms);
    st.socketTimeoutMs = ms;
  }
  // The storage mode becomes 1 (files) unless the earlier build's setting
  // 21 is 1. Neither record has a known field for setting 21, so a stored
  // 2 (database storage) is taken as chosen and kept: turning it into 1
  // would hide every domain and account the database holds.
  if (const FieldDef* f = CurrentRow(S::kStorageMode); f && rec.U8(f->offset) != 2)
    rec.SetU8(f->offset, 1);
  // The date field before the older domain list is set once, to the day of
  // the first load that finds it 0.
  if (read.F64(earlieroff::kFirstLoadDate) == 0)
    rec.SetF64(earlieroff::kFirstLoadDate, std::floor(platform::Now()));
  // The retry folder lies under the mail folder, whatever the forward
  // folder is.
  if (const FieldDef* mail = CurrentRow(S::kMailFolder))
    st.retryFolder = !st.retryOverride.empty() ? st.retryOverride
                                               : rec.Text(mail->offset, mail->size) + "forward\\retry\\";
}

}  // namespace

const FieldOverlay& EarlierSettingOverlay() {
  static const FieldOverlay overlay{kAnswered, kOverrides};
  return overlay;
}

const FieldDef* EarlierSettingField(int number) {
  return FindEarlierField(EarlierSettingOverlay(), CurrentRows(), number);
}

bool IsEarlierOverride(int number) {
  for (const FieldDef& f : kOverrides)
    if (f.number == number) return true;
  return false;
}

void FillEarlierInitialConfig(RecordView r) {
  store::FillInitialConfig(r);
  r.SetU16(kCurrent140Offset, 0);
  r.SetU8(earlieroff::kSetting140, 45);
}

int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size) {
  if (!api::State().initialised) return api::kNotInitialised;
  switch (id) {
    case S::kApiVersion: return api::StringToBuffer(kEarlierVersion, buffer, size);
    case S::kConfigFolder:
    case S::kInstallFolder: return api::GetConfigSettingImpl(id, buffer, size);
    default: break;
  }
  if (IsEarlierOverride(id)) {
    store::ConfigReader config;
    return api::ReadConfigField(*EarlierSettingField(id), config.record(), buffer, size);
  }
  if (EarlierSettingField(id) || AnsweredOtherwise(id))
    return api::GetConfigSettingImpl(id, buffer, size);
  return api::kFailed;
}

int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  if (!api::State().initialised) return api::kNotInitialised;
  if (id == S::kInstallFolder) return api::SetConfigSettingImpl(id, value, length);
  if (IsEarlierOverride(id)) {
    if (!value) length = 0;
    const FieldDef& f = *EarlierSettingField(id);
    if (!api::ConfigValueFits(f, value, length)) return api::kFailed;
    store::WriteConfigRecord([&](RecordView rec) { api::WriteConfigField(f, rec, value, length); });
    api::State().changed = true;
    return api::kOk;
  }
  if (EarlierSettingField(id) || AnsweredOtherwise(id))
    return api::SetConfigSettingImpl(id, value, length);
  return api::kFailed;
}

bool LoadEarlierConfiguration(bool missingIsFailure, bool skipStores) {
  store::ConfigLoadVariant variant;
  variant.fillInitial = FillEarlierInitialConfig;
  variant.afterDefaults = EarlierDefaults;
  // The domain list is read whatever skipStores says.
  const bool ok = store::LoadConfiguration(missingIsFailure, false, variant);
  if (ok) SizeEarlierRecordCaches();
  if (skipStores || StartState().loading) return ok;
  SetProcessAffinity(!store::ConfigFlag(S::kServiceFlag76));
  return ok;
}

bool WriteEarlierConfigurationFiles() { return store::WriteConfigurationFiles(true); }

}  // namespace earlier
