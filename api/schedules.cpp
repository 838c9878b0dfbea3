#include "api/schedules.h"

#include <cmath>
#include <cstring>

#include "api/buffers.h"
#include "api/state.h"
#include "core/servicecmd.h"
#include "platform/datetime.h"
#include "platform/record.h"

namespace api {
namespace {

using platform::FieldDef;
using platform::FieldKind;
using platform::RecordView;

// How a field's stored value travels in the caller's buffer.
enum class ScheduleValue : uint8_t {
  Flag,     // one byte as stored; set from the boolean rule
  Number,   // integer (U8: low 8 bits on write; I32: the 32-bit value)
  Seconds,  // stored fraction of a day, exchanged as whole seconds
  Whole,    // stored double, exchanged as a whole number
};

struct ScheduleField {
  FieldDef field;  // offset inside the entry, or inside the schedule for the head
  bool perEntry;
  ScheduleValue value;
};

const ScheduleField kScheduleFields[] = {
    {{0, 2, FieldKind::Bool, 1}, false, ScheduleValue::Flag},
    {{8, 0, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{2, 1, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{3, 2, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{4, 3, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{5, 4, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{6, 5, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{7, 6, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{9, 7, FieldKind::U8, 1}, true, ScheduleValue::Number},
    {{10, 8, FieldKind::F64, 8}, true, ScheduleValue::Seconds},
    {{11, 16, FieldKind::I32, 4}, true, ScheduleValue::Number},
    {{12, 20, FieldKind::Bool, 1}, true, ScheduleValue::Flag},
    {{13, 24, FieldKind::F64, 8}, true, ScheduleValue::Whole},
    {{14, 32, FieldKind::F64, 8}, true, ScheduleValue::Whole},
};
constexpr int32_t kWholeScheduleText = 15;
constexpr int32_t kStatisticsSize = static_cast<int32_t>(core::kServiceStatisticsSize);
constexpr int kSecondsSinceStart = 26;

const ScheduleField* FindScheduleField(int32_t id) {
  for (const auto& f : kScheduleFields)
    if (f.field.number == id) return &f;
  return nullptr;
}

// A double as a whole number the way the stored values are read: cut toward
// zero (or rounded), then held as a 64-bit value. Values that do not fit
// (and NaN) give the nearest limit or 0 instead of an undefined conversion.
int64_t WholeNumber(double v, bool round) {
  if (std::isnan(v)) return 0;
  v = round ? std::nearbyint(v) : std::trunc(v);
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Byte offset of the field in the schedule; the entry number is checked by
// the caller.
size_t FieldOffset(const ScheduleField& f, int32_t item) {
  if (!f.perEntry) return f.field.offset;
  return kScheduleFirstEntry + kScheduleEntrySize * static_cast<size_t>(item) + f.field.offset;
}

bool ItemValid(int32_t item) { return item >= 0 && item < kScheduleEntryCount; }

}  // namespace

int32_t GetScheduleSettingImpl(const void* schedule, int32_t size, int32_t item, int32_t id,
                               void* buffer, int32_t bufSize) {
  if (!State().initialised) return kNotInitialised;
  if (size < kScheduleRecordSize || !schedule) return kTooSmall;
  platform::Record copy(kScheduleRecordSize);
  std::memcpy(copy.data(), schedule, kScheduleRecordSize);

  const ScheduleField* f = FindScheduleField(id);
  if (!f && id != kWholeScheduleText) return kFailed;
  if (!buffer) return kTooSmall;
  if (!f) return StringToBuffer(RecordToText(copy.data(), kScheduleRecordSize), buffer, bufSize);
  if (f->perEntry && !ItemValid(item)) return kTooSmall;
  size_t off = FieldOffset(*f, item);
  switch (f->value) {
    case ScheduleValue::Flag: return ByteToBuffer(copy.U8(off), buffer, bufSize);
    case ScheduleValue::Number:
      return IntToBuffer(f->field.kind == FieldKind::U8 ? copy.U8(off) : copy.U32(off), buffer,
                         bufSize);
    case ScheduleValue::Seconds:
      return IntToBuffer(static_cast<uint32_t>(WholeNumber(copy.F64(off) * 86400.0, true)), buffer,
                         bufSize);
    case ScheduleValue::Whole:
      return IntToBuffer(static_cast<uint32_t>(WholeNumber(copy.F64(off), false)), buffer,
                         bufSize);
  }
  return kFailed;
}

int32_t SetScheduleSettingImpl(void* schedule, int32_t size, int32_t item, int32_t id,
                               const void* value, int32_t length) {
  if (!State().initialised) return kNotInitialised;
  if (size < kScheduleRecordSize || !schedule) return kTooSmall;
  platform::Record copy(kScheduleRecordSize);
  std::memcpy(copy.data(), schedule, kScheduleRecordSize);

  int32_t result = kOk;
  if (id == kWholeScheduleText) {
    // Corrupt text is refused and leaves the schedule as it was.
    if (!TextToRecord(BufferToString(value, length), copy.data(), kScheduleRecordSize))
      result = kFailed;
  } else if (const ScheduleField* f = FindScheduleField(id)) {
    if (f->perEntry && !ItemValid(item)) return kTooSmall;
    size_t off = FieldOffset(*f, item);
    switch (f->value) {
      case ScheduleValue::Flag: copy.SetU8(off, BufferToBool(value, length)); break;
      case ScheduleValue::Number:
        if (f->field.kind == FieldKind::U8)
          copy.SetU8(off, static_cast<uint8_t>(BufferToInt(value, length)));
        else
          copy.SetU32(off, BufferToInt(value, length));
        break;
      case ScheduleValue::Seconds:
        copy.SetF64(off, static_cast<int32_t>(BufferToInt(value, length)) / 86400.0);
        break;
      case ScheduleValue::Whole:
        copy.SetF64(off, static_cast<double>(static_cast<int32_t>(BufferToInt(value, length))));
        break;
    }
  } else {
    result = kFailed;
  }
  std::memcpy(schedule, copy.data(), kScheduleRecordSize);
  return result;
}

int32_t GetServiceStatistic(const void* stats, int32_t size, int32_t type, void* buffer,
                            int32_t bufSize) {
  if (!State().initialised) return kNotInitialised;
  if (size < kStatisticsSize || !stats) return kTooSmall;
  platform::Record rec(core::kServiceStatisticsSize);
  std::memcpy(rec.data(), stats, core::kServiceStatisticsSize);

  if (type != kSecondsSinceStart && !core::FindServiceStatisticsField(type)) return kFailed;
  if (!buffer) return kTooSmall;
  if (type == kSecondsSinceStart) {
    const auto* start = core::FindServiceStatisticsField(0);
    double seconds = (platform::Now() - rec.F64(start->offset)) * 86400.0;
    return IntToBuffer(static_cast<uint32_t>(WholeNumber(seconds, false)), buffer, bufSize);
  }
  const auto* f = core::FindServiceStatisticsField(type);
  if (type == 0) return Int64ToBuffer(rec.U64(f->offset), buffer, bufSize);
  if (f->size == 8)  // byte counters, read in KiB
    return IntToBuffer(static_cast<uint32_t>(rec.I64(f->offset) / 1024), buffer, bufSize);
  return IntToBuffer(rec.U32(f->offset), buffer, bufSize);
}

}  // namespace api
