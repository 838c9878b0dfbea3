/*
 * Reads and writes configuration settings by number. A number is looked for first in the store's
 * field table, then among the embedded schedules, and last in a switch for values that need their
 * own handling, such as folders, hook results and the whole record. Reads of record fields take a
 * view from a ConfigReader, while writes edit the record inside a callback given to
 * WriteConfigRecord. A successful set raises the shared changed flag. The field helpers depend on
 * nothing but their arguments, so other records with the same kinds can use them.
 */
#include "api/settings.h"

#include <algorithm>
#include <unordered_map>

#include "api/buffers.h"
#include "api/schedules.h"
#include "api/state.h"
#include "core/strings.h"
#include "store/config.h"
#include "store/config_table.h"
#include "store/setting_numbers.h"

namespace api {
namespace {

using platform::FieldKind;
using platform::RecordView;

// The map is built once, on the first call, and holds pointers into the store's table. If a number
// occurred twice, emplace would keep the first row.
const store::ConfigField* FindConfigField(int32_t id) {
  static const std::unordered_map<int32_t, const store::ConfigField*> index = [] {
    std::unordered_map<int32_t, const store::ConfigField*> m;
    for (size_t i = 0; i < store::kConfigFieldCount; ++i)
      m.emplace(store::kConfigFields[i].field.number, &store::kConfigFields[i]);
    return m;
  }();
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

namespace S = store::setting;

constexpr size_t kBlock148 = 4840;
constexpr int32_t kBlock148Size = 2048;
constexpr size_t kFlag126A = 3900, kFlag126B = 3629;

// Returns where the schedule starts in the configuration record. 0 means "not a schedule", which
// works because none starts at offset 0, and both callers test the result as a condition. Each
// schedule takes 284 bytes, so the one at 24187 ends exactly where the one at 24471 begins.
size_t ScheduleOffset(int32_t id) {
  switch (id) {
    case S::kSchedule149: return 4292;
    case S::kSchedule321: return 22543;
    case S::kSchedule355: return 23101;
    case S::kSchedule374: return 24187;
    case S::kSchedule382: return 24471;
    case S::kSchedule431: return 27245;
    default: return 0;
  }
}

}  // namespace

int32_t ReadConfigField(const platform::FieldDef& f, RecordView r, void* buffer, int32_t size) {
  switch (f.kind) {
    case FieldKind::Text: return StringToBuffer(r.Text(f.offset, f.size), buffer, size);
    case FieldKind::Bool: return ByteToBuffer(r.U8(f.offset), buffer, size);
    case FieldKind::U8: return IntToBuffer(r.U8(f.offset), buffer, size);
    case FieldKind::U16: return IntToBuffer(r.U16(f.offset), buffer, size);
    // Reading as unsigned keeps the 32 bits as they are: a stored -1 leaves as 0xFFFFFFFF.
    case FieldKind::I32: return IntToBuffer(r.U32(f.offset), buffer, size);
    default: return kFailed;
  }
}

// Narrow fields keep the low bits of the number and an unhandled kind is skipped without a result,
// so a caller that must refuse large values asks ConfigValueFits first.
void WriteConfigField(const platform::FieldDef& f, RecordView r, const void* value, int32_t length) {
  switch (f.kind) {
    case FieldKind::Text: r.SetText(f.offset, f.size, BufferToString(value, length)); break;
    case FieldKind::Bool: r.SetU8(f.offset, BufferToBool(value, length)); break;
    case FieldKind::U8: r.SetU8(f.offset, static_cast<uint8_t>(BufferToInt(value, length))); break;
    case FieldKind::U16: r.SetU16(f.offset, static_cast<uint16_t>(BufferToInt(value, length))); break;
    case FieldKind::I32: r.SetU32(f.offset, BufferToInt(value, length)); break;
    default: break;
  }
}

bool ConfigValueFits(const platform::FieldDef& f, const void* value, int32_t length) {
  // Unsigned, so a four-byte -1 becomes 0xFFFFFFFF and fails both range tests.
  const uint32_t v = BufferToInt(value, length);
  switch (f.kind) {
    case FieldKind::U8: return v <= 0xffu;
    case FieldKind::U16: return v <= 0xffffu;
    default: return true;
  }
}

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t size) {
  if (!State().initialised) return kNotInitialised;
  if (const auto* cf = FindConfigField(id)) {
    // The reader stays in scope until the value is copied, since the record view comes from it.
    store::ConfigReader config;
    return ReadConfigField(cf->field, config.record(), buffer, size);
  }
  if (size_t off = ScheduleOffset(id)) {
    if (size < kScheduleRecordSize) return kTooSmall;
    store::ConfigReader config;
    return BlockToBuffer(config.record().data() + off, kScheduleRecordSize, buffer, size);
  }
  switch (id) {
    case S::kServiceChoice126: {
      store::ConfigReader config;
      const RecordView rec = config.record();
      // Two stored bytes make one choice. The first wins: if both are set, the answer is 1.
      const uint32_t v = rec.U8(kFlag126A) ? 1 : rec.U8(kFlag126B) ? 2 : 0;
      return IntToBuffer(v, buffer, size);
    }
    case S::kServiceBlock148: {
      if (size < kBlock148Size) return kTooSmall;
      store::ConfigReader config;
      return BlockToBuffer(config.record().data() + kBlock148, kBlock148Size, buffer, size);
    }
    case S::kConfigFolder: return StringToBuffer(store::ConfigFolder(), buffer, size);
    case S::kInstanceSuffix: return StringToBuffer(store::InstanceSuffix(), buffer, size);
    case S::kInstallFolder: return StringToBuffer(store::InstallFolder(), buffer, size);
    case S::kBayesDatabaseDate:
    case S::kBayesDatabaseInfo: {
      std::string info, date;
      // Without a hook both texts stay empty, and the call answers with an empty text instead of
      // failing.
      if (State().hooks.bayesDatabaseInfo) State().hooks.bayesDatabaseInfo(info, date);
      return StringToBuffer(id == S::kBayesDatabaseDate ? date : info, buffer, size);
    }
    case S::kFixedVersionText: return StringToBuffer("3.1 (1.5)", buffer, size);
    case S::kAntivirusEngineDate:
    case S::kAntivirusEngineNumber:
    case S::kAntivirusEngineVersion: {
      AntivirusInfo info;
      // Here a missing hook, or one that returns false, is a failure.
      if (!State().hooks.antivirusInfo || !State().hooks.antivirusInfo(info)) return kFailed;
      if (id == S::kAntivirusEngineDate) return StringToBuffer(info.date, buffer, size);
      if (id == S::kAntivirusEngineNumber)
        return IntToBuffer(static_cast<uint32_t>(info.number), buffer, size);
      return StringToBuffer(info.version, buffer, size);
    }
    case S::kDetailSeparator: {
      uint8_t c = store::ConfigByteAt(store::cfgoff::kDetailSeparator);
      return StringToBuffer(std::string(1, static_cast<char>(c)), buffer, size);
    }
    case S::kMigrationAccounts375:
    case S::kMigrationMessages:
    case S::kMigrationAccounts377:
    case S::kMigrationAccounts378:
    case S::kMigrationFailedAccounts:
    case S::kMigrationStatusDay:
    case S::kMigrationLastAccountDay: {
      MigrationStatus st;
      if (State().hooks.migrationStatus) State().hooks.migrationStatus(st);
      uint32_t v;
      // The number's distance from the first counter is the array index, so these five constants
      // must be consecutive and lie below the two day numbers. Two above the first gives
      // counters[2]. For the days, the cast through int64_t drops the fraction (45000.5 becomes
      // 45000) and keeps a negative value out of a direct double-to-unsigned conversion.
      if (id <= S::kMigrationFailedAccounts) v = st.counters[id - S::kMigrationAccounts375];
      else
        v = static_cast<uint32_t>(static_cast<int64_t>(id == S::kMigrationStatusDay ? st.started : st.finished));
      return IntToBuffer(v, buffer, size);
    }
    case S::kApiVersion: return StringToBuffer(store::kApiVersion, buffer, size);
    case S::kWholeRecord: {
      store::ConfigReader config;
      const RecordView rec = config.record();
      return StringToBuffer(RecordToText(rec.data(), static_cast<int32_t>(rec.size())), buffer, size);
    }
    case S::kPathMode: return IntToBuffer(store::ConfigByteAt(store::cfgoff::kPathMode), buffer, size);
    default: return kFailed;
  }
}

int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length) {
  if (!State().initialised) return kNotInitialised;
  // The cases below can then rely on length alone to tell whether there is anything to read.
  if (!value) length = 0;  // a missing value carries no bytes
  int32_t result = kFailed;
  if (const auto* cf = FindConfigField(id)) {
    // A value outside the field's range leaves the setting as it was.
    if (!ConfigValueFits(cf->field, value, length)) return kFailed;
    store::WriteConfigRecord([&](RecordView rec) { WriteConfigField(cf->field, rec, value, length); });
    result = kOk;
  } else if (size_t off = ScheduleOffset(id)) {
    // Clamped to 0..284: -5 gives 0 bytes and 1000 gives 284. A longer copy would run into the
    // fields behind the schedule.
    int32_t n = std::min(std::max(length, 0), kScheduleRecordSize);
    store::WriteConfigRecord([&](RecordView rec) {
      rec.SetBytes(off, std::string_view(static_cast<const char*>(value), static_cast<size_t>(n)));
    });
    result = kOk;
  } else {
    switch (id) {
      case S::kServiceChoice126: {
        uint32_t v = BufferToInt(value, length);
        store::WriteConfigRecord([&](RecordView rec) {
          // Both bytes are written each time, so a set never leaves the two on together; 0 or 7
          // clears both.
          rec.SetU8(kFlag126A, v == 1);
          rec.SetU8(kFlag126B, v == 2);
        });
        result = kOk;
        break;
      }
      case S::kServiceBlock148: {
        int32_t n = std::min(std::max(length, 0), kBlock148Size);
        store::WriteConfigRecord([&](RecordView rec) {
          rec.SetBytes(kBlock148,
                       std::string_view(static_cast<const char*>(value), static_cast<size_t>(n)));
        });
        result = kOk;
        break;
      }
      case S::kInstanceSuffix: {
        store::SetInstanceSuffix(BufferToString(value, length));
        result = kOk;
        break;
      }
      // The value is not used, but kOk still raises the changed flag below.
      case S::kInstallFolder: result = kOk; break;
      case S::kDetailSeparator: {
        std::string s = BufferToString(value, length);
        store::WriteConfigRecord([&](RecordView rec) {
          // Only the first byte counts, and an empty text stores 0.
          rec.SetU8(store::cfgoff::kDetailSeparator, s.empty() ? 0 : static_cast<uint8_t>(s[0]));
        });
        result = kOk;
        break;
      }
      case S::kWholeRecord: {
        // Corrupt text is refused and leaves the record as it was.
        std::string text(static_cast<const char*>(value), length > 0 ? static_cast<size_t>(length) : 0);
        bool ok = true;
        store::WriteConfigRecord([&](RecordView rec) {
          // The outcome leaves the callback through ok, which is read as soon as WriteConfigRecord
          // returns.
          ok = TextToRecord(text, rec.data(), static_cast<int32_t>(rec.size()));
        });
        result = ok ? kOk : kFailed;
        break;
      }
      default: result = kFailed; break;
    }
  }
  // Refused values and unknown numbers never get here with kOk, so they leave the flag alone.
  if (result == kOk) State().changed = true;
  return result;
}

}  // namespace api
