/*
 * Splits a 32-bit value into two 16-bit record words and joins them again unsigned, so -1 is
 * stored as 65535 twice and reads back as -1.
 */
#include "core/accountrecord.h"

namespace core {

int32_t AccessNumberSendLimit(const platform::RecordView& account, int32_t value, bool setIt) {
  if (setIt) {
    uint32_t v = static_cast<uint32_t>(value);
    account.SetU16(kSendLimitHighOffset, static_cast<uint16_t>(v >> 16));
    account.SetU16(kSendLimitLowOffset, static_cast<uint16_t>(v & 0xFFFF));
    return 0;
  }
  uint32_t hi = account.U16(kSendLimitHighOffset), lo = account.U16(kSendLimitLowOffset);
  return static_cast<int32_t>(hi * 65536u + lo);
}

}  // namespace core
