/*
 * Resolves a field number by linear search, trying the overlay's own rows first and consulting the
 * current table only for numbers inside an answered range.
 */
#include "earlier/overlay.h"

namespace earlier {

const platform::FieldDef* FindEarlierField(const FieldOverlay& overlay,
                                           std::span<const platform::FieldDef> current,
                                           int number) {
  for (const platform::FieldDef& row : overlay.overrides)
    if (row.number == number) return &row;
  for (const NumberRange& r : overlay.answered)
    if (number >= r.first && number <= r.last)
      return platform::FindField(current.data(), current.data() + current.size(), number);
  return nullptr;
}

bool FieldFits(const platform::FieldDef& field, uint32_t recordSize) {
  // The sum is taken in 64 bits, so a large offset cannot wrap round and seem to fit.
  return static_cast<uint64_t>(field.offset) + platform::FieldByteSize(field) <= recordSize;
}

}  // namespace earlier
