// The flat exports of libapi.so. Each one is a thin frame: it calls the
// implementation and turns any exception into the export's failure result,
// so nothing escapes to the caller.
#include "api.h"

#include "api/exports/guard.h"

#include "api/frame.h"
#include "api/settings.h"

// Covers the library's life cycle, its configuration and a few helpers on caller buffers. Init
// comes first and has its own failure value, -4, where the other integer calls give -1 for an
// exception. Calls share the database-use guard and may overlap, except Done, which takes the
// unloading guard. Buffer checks stand outside the guard, so -3 for a missing buffer is answered
// even before Init.
API_EXPORT int32_t Init(const char* path) {
  return api::Guard(-4, [&] { return api::InitImpl(path); });
}
API_EXPORT void Done(void) {
  // Done must wait for running calls because it takes the database layer away from under them; the
  // plain Guard would let it run beside them. The 0 exists only to give the template a result
  // type, and the void export drops it, so an exception here goes unreported.
  api::UnloadGuard(0, [] {
    api::DoneImpl();
    return 0;
  });
}
API_EXPORT int32_t SaveConfig(void) {
  return api::Guard(-1, [] { return api::SaveConfigImpl(); });
}
API_EXPORT int32_t UpdateConfiguration(void) {
  return api::Guard(-1, [] { return api::UpdateConfigurationImpl(); });
}
API_EXPORT int32_t ReloadServices(void) {
  return api::Guard(-1, [] { return api::ReloadServicesImpl(); });
}
API_EXPORT int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetConfigSettingImpl(id, buffer, size); });
}
API_EXPORT int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  return api::Guard(-1, [&] { return api::SetConfigSettingImpl(id, value, length); });
}
API_EXPORT int32_t SpamIndexNow(const char* email) {
  return api::Guard(-1, [&] { return api::SpamIndexNowImpl(email); });
}
API_EXPORT api_bool MailboxConvertMessages(const char* mailboxPath, int32_t fromIMAP,
                                           int32_t /*reserved*/) {
  // The failure value is 0 because this export answers a boolean: an exception looks the same as a
  // conversion that returned false. The third argument is accepted and ignored.
  return api::Guard(0, [&] { return api::MailboxConvertMessagesImpl(mailboxPath, fromIMAP) ? 1 : 0; });
}
API_EXPORT int32_t SetBufferDate(void* buffer, int32_t size, int32_t year, int32_t month,
                                 int32_t day) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SetBufferDateImpl(buffer, size, year, month, day); });
}
API_EXPORT int32_t SetBufferTime(void* buffer, int32_t size, int32_t hour, int32_t min,
                                 int32_t sec, int32_t msec) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SetBufferTimeImpl(buffer, size, hour, min, sec, msec); });
}
API_EXPORT int32_t GetBufferDate(const void* buffer, int32_t size, int32_t* year, int32_t* month,
                                 int32_t* day) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetBufferDateImpl(buffer, size, year, month, day); });
}
API_EXPORT int32_t GetBufferTime(const void* buffer, int32_t size, int32_t* hour, int32_t* min,
                                 int32_t* sec, int32_t* msec) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetBufferTimeImpl(buffer, size, hour, min, sec, msec); });
}
