// The domain exports of libapi.so: thin frames over api/domains.h that turn
// any exception into the export's failure result.
#include "api.h"

#include "api/domains.h"
#include "api/wiring.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
template <class F>
int32_t Guard(int32_t failure, F&& f) {
  try {
    api::EnsureWired();
    return f();
  } catch (...) {
    return failure;
  }
}
}  // namespace

API_EXPORT int32_t GetDomainCount(void) {
  return Guard(-1, [] { return api::GetDomainCountImpl(); });
}
API_EXPORT int32_t GetDomainList(void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::GetDomainListImpl(buffer, size); });
}
API_EXPORT int32_t GetDomainName(int32_t index, void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::GetDomainNameImpl(index, buffer, size); });
}
API_EXPORT int32_t GetDomainIndex(const char* domain) {
  return Guard(-1, [&] { return api::GetDomainIndexImpl(domain); });
}
API_EXPORT int32_t LoadDomain(int32_t index, void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::LoadDomainImpl(index, buffer, size); });
}
API_EXPORT int32_t SaveDomain(int32_t index, const void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::SaveDomainImpl(index, buffer, size); });
}
API_EXPORT int32_t AddDomain(const char* domain, const void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::AddDomainImpl(domain, buffer, size); });
}
API_EXPORT int32_t RenameDomain(const char* oldDomain, const char* newDomain) {
  return Guard(-1, [&] { return api::RenameDomainImpl(oldDomain, newDomain); });
}
API_EXPORT int32_t DeleteDomain(int32_t index) {
  return Guard(-1, [&] { return api::DeleteDomainImpl(index); });
}
API_EXPORT int32_t GetDomainSetting(const void* record, int32_t size, int32_t id, void* buffer,
                                    int32_t bufSize) {
  return Guard(-1, [&] { return api::GetDomainSettingImpl(record, size, id, buffer, bufSize); });
}
API_EXPORT int32_t SetDomainSetting(void* record, int32_t size, int32_t id, const void* value,
                                    int32_t length) {
  return Guard(-1, [&] { return api::SetDomainSettingImpl(record, size, id, value, length); });
}
API_EXPORT int32_t SetDomainDefaults(void* record, int32_t size, int32_t force) {
  return Guard(-1, [&] { return api::SetDomainDefaultsImpl(record, size, force); });
}
API_EXPORT int32_t GetDomainIP(int32_t index, void* buffer, int32_t size) {
  return Guard(-1, [&] { return api::GetDomainIPImpl(index, buffer, size); });
}
API_EXPORT int32_t SetDomainIP(int32_t index, const void* value, int32_t length) {
  return Guard(-1, [&] { return api::SetDomainIPImpl(index, value, length); });
}
