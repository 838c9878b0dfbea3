// The bandwidth throttle of a connection: before each transfer the caller
// waits until the previous one has taken the time it takes at the
// connection's limit (bytes per second; 0 is no limit). Waiting goes
// through platform::SleepMs, which tests replace.
#pragma once
#include <cstdint>

namespace core {

// Throttle state of one connection.
struct TThrottleState {
  uint32_t BytesPerSecond = 0;  // 0: no limit
  uint32_t NextTick = 0;        // tick count before which the next transfer waits
};
// Sleeps (platform::SleepMs) until NextTick, then sets NextTick to now plus
// the time the transfer of `bytes` takes at the limit. Tick counts wrap.
void ThrottleBandwidth(uint32_t bytes, TThrottleState& state);

}  // namespace core
