// The domain record (domain.cfg, 1,169 bytes) and the domain list entry
// (domains.cfg, 96 bytes): sizes, offsets and the field table by setting
// number used by GetDomainSetting / SetDomainSetting.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/state.h"
#include "platform/record.h"
#include "store/domain_numbers.h"

namespace store {

constexpr size_t kDomainRecordSize = core::kDomainRecordSize;
// The size of domain.cfg under the library's profile (core::Profile): the
// whole record in the current build, shorter in the earlier build (913) and
// the client library (1,041). Records in memory keep the current layout;
// fields beyond the stored size read as zero and are not stored.
inline size_t StoredDomainRecordSize() {
  return std::min<size_t>(core::Library().profile().domainRecordSize, kDomainRecordSize);
}
constexpr size_t kDomainEntrySize = 96;
// The name of a list entry: a length byte then the characters. Byte 95 is
// the has-binding flag, so a name keeps to 94 characters to leave it free.
constexpr size_t kDomainEntryFlag = 95;
constexpr size_t kDomainNameMax = 94;

// Offsets of the record fields that the store itself reads.
namespace domoff {
constexpr size_t kDescription = 0;       // text of at most 56
constexpr size_t kDiskQuota = 57;        // int32, kB
constexpr size_t kServiceBits = 61;      // bit 0 anti-virus, bit 1 SIP
constexpr size_t kDomainType = 64;
constexpr size_t kTypeValue = 65;        // text of at most 62
constexpr size_t kDisabled = 880;
constexpr size_t kMailboxSize = 881;
constexpr size_t kExpires = 898;
constexpr size_t kExpiryDate = 899;      // double
constexpr size_t kMailboxBase = 1041;    // text of at most 127
}  // namespace domoff

// One row per setting number (Ids 0, 1, 3-25, 33-36; the numbers are named
// in domain_numbers.h, where 32 is the whole record as compressed text).
// Text rows carry the maximum number of characters, Bit rows the bit
// number inside the byte.
extern const platform::FieldDef kDomainFields[];
extern const size_t kDomainFieldCount;

// The row of a setting number; nullptr for numbers that name no field
// (2, 26-32, above 36, negative).
const platform::FieldDef* FindDomainField(int id);

}  // namespace store
