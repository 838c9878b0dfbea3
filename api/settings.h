// Configuration settings by number (GetConfigSetting / SetConfigSetting).
#pragma once
#include <cstdint>

#include "platform/record.h"

namespace api {

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t size);
int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length);

// Reads / writes one field of the configuration field table by the rules of
// its kind. Shared by the settings of other records that use the same kinds.
int32_t ReadConfigField(const platform::FieldDef& f, platform::RecordView r, void* buffer,
                        int32_t size);
void WriteConfigField(const platform::FieldDef& f, platform::RecordView r, const void* value,
                      int32_t length);
// Whether an integer value fits its field: a byte field takes 0..255 and a
// 16-bit field 0..65535 (no setting gives a negative value a meaning there),
// read from the first min(length, 4) bytes as WriteConfigField reads them.
// Texts, flags and 32-bit fields take every value. A value that does not fit
// is refused, not cut to the field's low bytes.
bool ConfigValueFits(const platform::FieldDef& f, const void* value, int32_t length);
}  // namespace api
