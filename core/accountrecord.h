// The account record (users.cfg): its size in the current build and the
// send limit, a 32-bit number the record keeps as two 16-bit words at
// offsets 1018 (high) and 1024 (low).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/record.h"

namespace core {

constexpr size_t kUserRecordSize = 2848;
constexpr size_t kSendLimitHighOffset = 1018;  // high 16-bit word
constexpr size_t kSendLimitLowOffset = 1024;   // low 16-bit word

// setIt: stores value's high and low words and returns 0. Otherwise returns
// high x 65536 + low (both words read unsigned, wrapped to 32 bits).
int32_t AccessNumberSendLimit(const platform::RecordView& account, int32_t value, bool setIt);

}  // namespace core
