// Field table of the global configuration record (settings by number).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/record.h"

namespace store {

struct ConfigField {
  platform::FieldDef field;   // number, offset, kind, size
  int64_t initialInt;         // initial contents (numbers)
  const char* initialText;    // initial contents (texts), nullptr when none
  int64_t defaultInt;         // defaults step: 0 -> this value
  const char* defaultText;    // defaults step: empty -> this text
};

extern const ConfigField kConfigFields[];
extern const size_t kConfigFieldCount;

}  // namespace store
