// Flat exports of the remote-account functions.
#include "api.h"

#include "api/exports/guard.h"

#include "api/remote.h"

// Remote accounts are addressed by a position in one list, without a domain, so the count gives
// the range for loading. The setting calls take no index: they read or change a record in the
// caller's memory, and SaveRA or AddRA is the separate call that hands such a record back to the
// library.
API_EXPORT int32_t GetRACount(void) {
  return api::Guard(-1, [] { return api::GetRACountImpl(); });
}
API_EXPORT int32_t LoadRA(int32_t index, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::LoadRAImpl(index, buffer, size); });
}
API_EXPORT int32_t SaveRA(int32_t index, const void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SaveRAImpl(index, buffer, size); });
}
API_EXPORT int32_t AddRA(const void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::AddRAImpl(buffer, size); });
}
API_EXPORT int32_t DeleteRA(int32_t index) {
  return api::Guard(-1, [&] { return api::DeleteRAImpl(index); });
}
API_EXPORT int32_t GetRASetting(const void* record, int32_t size, int32_t id, void* buffer,
                                int32_t bufSize) {
  // Both buffers are tested before Guard; a null one with a positive size gives -3, and a null one
  // with size 0 is left to GetRASettingImpl.
  if (api::MissingBuffer(record, size) || api::MissingBuffer(buffer, bufSize)) return -3;
  return api::Guard(-1, [&] { return api::GetRASettingImpl(record, size, id, buffer, bufSize); });
}
API_EXPORT int32_t SetRASetting(void* record, int32_t size, int32_t id, const void* value,
                                int32_t length) {
  if (api::MissingBuffer(record, size)) return -3;
  return api::Guard(-1, [&] { return api::SetRASettingImpl(record, size, id, value, length); });
}
