// How the earlier build's tables of numbered fields (settings, domain and
// account properties) are written down: not as copies of the current
// tables, but as an overlay over them. A number is answered
//  - by an override row of the overlay when one names it (another offset,
//    kind or size, or a field only the earlier build has), else
//  - by the current table's row when the number lies in one of the
//    overlay's answered ranges (the fields both builds share), else
//  - not at all: the earlier build does not know the number.
// An override row whose field would reach past the earlier record is a
// mistake in the data; FieldFits tells it.
#pragma once
#include <cstdint>
#include <span>

#include "platform/record.h"

namespace earlier {

struct NumberRange {
  int first;
  int last;  // inclusive
};

struct FieldOverlay {
  std::span<const NumberRange> answered;
  std::span<const platform::FieldDef> overrides;
};

// The earlier build's row for `number`, or null.
const platform::FieldDef* FindEarlierField(const FieldOverlay& overlay,
                                           std::span<const platform::FieldDef> current,
                                           int number);

// Whether the field lies wholly inside a record of recordSize bytes.
bool FieldFits(const platform::FieldDef& field, uint32_t recordSize);

}  // namespace earlier
