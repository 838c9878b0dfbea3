// Configuration settings by number (GetConfigSetting / SetConfigSetting).
#pragma once
#include <cstdint>

namespace api {

int32_t GetConfigSettingImpl(int32_t id, void* buffer, int32_t size);
int32_t SetConfigSettingImpl(int32_t id, const void* value, int32_t length);

// Reads / writes one field of the configuration field table by the rules of
// its kind. Shared by the settings of other records that use the same kinds.
}  // namespace api
