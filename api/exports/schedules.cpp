// Flat exports of the schedule functions.
#include "api.h"

#include "api/exports/guard.h"

#include "api/schedules.h"

// Reads and changes single settings in a schedule block that the caller owns; item and id together
// select the value. A null block with a positive size gives -3 before Guard, and an exception
// inside it gives -1.
API_EXPORT int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item,
                                      int32_t id, void* buffer, int32_t bufSize) {
  if (api::MissingBuffer(schedule, size) || api::MissingBuffer(buffer, bufSize)) return -3;
  return api::Guard(-1, [&] {
    return api::GetScheduleSettingImpl(schedule, size, item, id, buffer, bufSize);
  });
}
API_EXPORT int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                                      const void* value, int32_t length) {
  if (api::MissingBuffer(schedule, size)) return -3;
  return api::Guard(-1, [&] {
    return api::SetScheduleSettingImpl(schedule, size, item, id, value, length);
  });
}
