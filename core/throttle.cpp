#include "core/throttle.h"

#include <cmath>

#include "platform/datetime.h"
#include "platform/process.h"

namespace core {

void ThrottleBandwidth(uint32_t bytes, TThrottleState& state) {
  if (state.BytesPerSecond == 0) return;
  uint32_t now = platform::TickCount();
  // Compared as a signed difference, so the wrap of the counter does not
  // turn a short wait into a very long one.
  int32_t wait = static_cast<int32_t>(state.NextTick - now);
  if (wait > 0) {
    platform::SleepMs(static_cast<uint32_t>(wait));
    now = platform::TickCount();
  }
  double ms = std::trunc(static_cast<double>(bytes) / state.BytesPerSecond * 1000.0);
  if (ms > 2147483647.0) ms = 2147483647.0;  // stays comparable as a signed difference
  state.NextTick = now + static_cast<uint32_t>(ms);
}

}  // namespace core
