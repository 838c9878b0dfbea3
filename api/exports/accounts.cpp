// The account exports of libapi.so (frames over api/accounts.h).
#include "api.h"

#include "api/exports/guard.h"
#include "api/accounts.h"

// Each account call passes two stages: where the caller hands over a buffer, MissingBuffer answers
// -3 for a null pointer with a positive size, before Guard wires the library; then the
// implementation runs inside Guard, which turns an exception into -1. Calls that take just names
// or an index go straight to Guard. What the implementation returns, be it a count, an index or
// its own negative code, passes through unchanged.
API_EXPORT int32_t GetUserCount(const char* domain) {
  return api::Guard(-1, [&] { return api::GetUserCountImpl(domain); });
}

API_EXPORT int32_t GetUserList(const char* domain, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::GetUserListImpl(domain, buffer, size); });
}

API_EXPORT int32_t GetUserIndex(const char* domain, const char* alias) {
  return api::Guard(-1, [&] { return api::GetUserIndexImpl(domain, alias); });
}

API_EXPORT int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::LoadUserImpl(domain, index, buffer, size); });
}

API_EXPORT int32_t SaveUser(const char* domain, int32_t index, const void* buffer, int32_t size) {
  // A null buffer with size 0 is not stopped here; SaveUserImpl decides the answer.
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SaveUserImpl(domain, index, buffer, size); });
}

API_EXPORT int32_t AddUser(const char* domain, const void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::AddUserImpl(domain, buffer, size); });
}

API_EXPORT int32_t DeleteUser(const char* domain, int32_t index) {
  return api::Guard(-1, [&] { return api::DeleteUserImpl(domain, index); });
}

API_EXPORT int32_t SetUserDefaults(void* buffer, int32_t size, int32_t force) {
  if (api::MissingBuffer(buffer, size)) return -3;
  return api::Guard(-1, [&] { return api::SetUserDefaultsImpl(buffer, size, force); });
}
