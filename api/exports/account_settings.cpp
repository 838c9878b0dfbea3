// Flat exports of the account settings by number and of the password
// policy check. Each is a thin frame: nothing escapes to the caller.
#include "api.h"

#include "api/exports/guard.h"

#include "api/account_settings.h"

API_EXPORT int32_t GetUserSetting(const void* record, int32_t size, int32_t id, void* buffer,
                                  int32_t bufSize) {
  if (api::MissingBuffer(record, size) || api::MissingBuffer(buffer, bufSize)) return -3;
  return api::Guard(-1, [&] { return api::GetUserSettingImpl(record, size, id, buffer, bufSize); });
}
API_EXPORT int32_t SetUserSetting(void* record, int32_t size, int32_t id, const void* value,
                                  int32_t length) {
  if (api::MissingBuffer(record, size)) return -3;
  return api::Guard(-1, [&] { return api::SetUserSettingImpl(record, size, id, value, length); });
}
API_EXPORT int32_t CheckPasswordPolicy(const char* password, const char* name,
                                       const char* aliases) {
  return api::Guard(0, [&] { return api::CheckPasswordPolicyImpl(password, name, aliases); });
}
