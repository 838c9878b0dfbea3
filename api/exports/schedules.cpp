// Flat exports of the schedule functions.
#include "api.h"

#include "api/schedules.h"
#include "api/wiring.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
template <class F>
int32_t Guard(int32_t failure, F&& f) {
  try {
    api::EnsureWired();
    return f();
  } catch (...) {
    return failure;
  }
}
}  // namespace

API_EXPORT int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item,
                                      int32_t id, void* buffer, int32_t bufSize) {
  return Guard(-1, [&] {
    return api::GetScheduleSettingImpl(schedule, size, item, id, buffer, bufSize);
  });
}
API_EXPORT int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                                      const void* value, int32_t length) {
  return Guard(-1, [&] {
    return api::SetScheduleSettingImpl(schedule, size, item, id, value, length);
  });
}
