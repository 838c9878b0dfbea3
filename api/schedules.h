// Schedules: the 284-byte schedule record that the services use to decide
// when a task runs, read and changed field by field in a caller's buffer; and
// one value of a service counter record.
//
// TScheduleRecord (little-endian):
//   0    2  entry count (unsigned 16-bit, kept by the schedule object)
//   2    1  schedule flag                                   field 0
//   3    1  not used
//   4 + 40 x n, n = 0..6: entry n
//
// Entry (40 bytes, offsets inside the entry):
//   0    1  day flag 0                                      field 8
//   1..6 1  day flags 1 to 6                                fields 2 to 7
//   7    1  unsigned number                                 field 9
//   8    8  time of day, fraction of a day                  field 10 (seconds)
//   16   4  signed 32-bit number                            field 11
//   20   1  flag                                            field 12
//   21   3  not used
//   24   8  whole number kept as a double                   field 13
//   32   8  whole number kept as a double                   field 14
// Field 15 is the whole schedule in the compressed text form.
#pragma once
#include <cstddef>
#include <cstdint>

namespace api {

constexpr int32_t kScheduleRecordSize = 284;
constexpr int32_t kScheduleEntryCount = 7;
constexpr size_t kScheduleEntrySize = 40;
constexpr size_t kScheduleFirstEntry = 4;

// Both work on the caller's buffer only. Results: bytes written / 0, -1
// unknown field, -3 size under 284, buffer too small, or an entry number
// outside 0..6 for a per-entry field (nothing read or written), -5 not
// initialised. Item is ignored for fields 0 and 15.
int32_t GetScheduleSettingImpl(const void* schedule, int32_t size, int32_t item, int32_t id,
                               void* buffer, int32_t bufSize);
int32_t SetScheduleSettingImpl(void* schedule, int32_t size, int32_t item, int32_t id,
                               const void* value, int32_t length);

// One value of a 120-byte service counter record (TServiceStatistics):
// bytes written, -1 unknown type, -3 size under 120 or buffer too small,
// -5 not initialised.
int32_t GetServiceStatistic(const void* stats, int32_t size, int32_t type, void* buffer,
                            int32_t bufSize);

}  // namespace api
