// Flat exports of the domain functions (api/domains.h).
#include "api.h"

#include "api/exports/guard.h"

#include "api/domains.h"

// Domains are addressed by position: GetDomainIndex turns a name into the index that loading,
// saving, deleting and the IP calls take, while adding and renaming go by name. The setting and
// defaults calls name no domain at all; they work on a record the caller holds, typically between
// a load and a save. Caller buffers are checked before Guard runs, and Guard turns an exception
// into -1.
API_EXPORT int32_t GetDomainCount(void) {
  return api::Guard(-1, [] { return api::GetDomainCountImpl(); });
}
API_EXPORT int32_t GetDomainList(void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetDomainListImpl(buffer, size); });
}
API_EXPORT int32_t GetDomainName(int32_t index, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetDomainNameImpl(index, buffer, size); });
}
API_EXPORT int32_t GetDomainIndex(const char* domain) {
  return api::Guard(-1, [&] { return api::GetDomainIndexImpl(domain); });
}
API_EXPORT int32_t LoadDomain(int32_t index, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::LoadDomainImpl(index, buffer, size); });
}
// The index comes from the caller and is not checked in this frame; SaveDomainImpl decides what an
// index outside the list gives.
API_EXPORT int32_t SaveDomain(int32_t index, const void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SaveDomainImpl(index, buffer, size); });
}
API_EXPORT int32_t AddDomain(const char* domain, const void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::AddDomainImpl(domain, buffer, size); });
}
API_EXPORT int32_t RenameDomain(const char* oldDomain, const char* newDomain) {
  return api::Guard(-1, [&] { return api::RenameDomainImpl(oldDomain, newDomain); });
}
API_EXPORT int32_t DeleteDomain(int32_t index) {
  return api::Guard(-1, [&] { return api::DeleteDomainImpl(index); });
}
API_EXPORT int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer,
                                    int32_t bufSize) {
  // Either pointer alone is enough for -3: a good record with a null buffer and bufSize 16 stops
  // here, while the same call with bufSize 0 goes on to the implementation.
  if (api::MissingBuffer(record, size) || api::MissingBuffer(buffer, bufSize)) return -3;
  return api::Guard(-1, [&] { return api::GetDomainSettingImpl(record, size, id, buffer, bufSize); });
}
API_EXPORT int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value,
                                    int32_t length) {
  // The frame looks at the record only; value and length are passed on as given, so the rules
  // about them belong to the implementation.
  if (api::MissingBuffer(record, size)) return -3;
  return api::Guard(-1, [&] { return api::SetDomainSettingImpl(record, size, id, value, length); });
}
API_EXPORT int32_t SetDomainDefaults(void* record, int32_t size, int32_t force) {
  if (api::MissingBuffer(record, size)) return -3;
  return api::Guard(-1, [&] { return api::SetDomainDefaultsImpl(record, size, force); });
}
API_EXPORT int32_t GetDomainIP(int32_t index, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetDomainIPImpl(index, buffer, size); });
}
API_EXPORT int32_t SetDomainIP(int32_t index, const void* value, int32_t length) {
  return api::Guard(-1, [&] { return api::SetDomainIPImpl(index, value, length); });
}
