// Account settings by number (GetUserSetting / SetUserSetting) on a
// caller's 2,848-byte account record, and the password policy check of the
// flat API (CheckPasswordPolicy). The store is never touched: a caller
// loads a record, changes its own copy and saves it.
#pragma once
#include <cstdint>

#include "platform/record.h"

namespace api {

// Bytes written into buffer; -1 unknown property; -3 record size below
// 2,848, or buffer too small for the value (or of 0 bytes or less); -5 not
// initialised.
int32_t GetUserSettingImpl(const void* record, int32_t size, int32_t id, void* buffer,
                           int32_t bufSize);
// 0 when the field was written in the caller's record; -1 unknown property
// (or a whole-record text that is not a compressed record: the record is
// left as it was); -3 record size below 2,848; -5 not initialised.
int32_t SetUserSettingImpl(void* record, int32_t size, int32_t id, const void* value,
                           int32_t length);

// The same on a record view of at least 2,848 bytes, without the
// initialised test (for the account query and the COM account object).
int32_t ReadUserProperty(const platform::RecordView& record, int32_t id, void* buffer,
                         int32_t bufSize);
int32_t WriteUserProperty(const platform::RecordView& record, int32_t id, const void* value,
                          int32_t length);

// 1 when the password is acceptable or the policy (setting 155) is off,
// 0 when the policy refuses it; -5 not initialised. Null texts read as "".
int32_t CheckPasswordPolicyImpl(const char* password, const char* name, const char* aliases);

}  // namespace api
