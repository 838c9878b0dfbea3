// The account enumeration exports of libapi.so (frames over
// api/enumeration.h).
#include "api.h"
#include "api/enumeration.h"
#include "api/exports/guard.h"

// Walks a domain's accounts through a handle: one of the two init calls fills it, APINextUser is
// repeated until it answers 0, and APIDoneUsers ends the walk. A missing buffer, an exception and
// the end all read as 0.
API_EXPORT api_bool APIInitUsers(void** handle, const char* domain) {
  return api::Guard(0, [&] { return api::APIInitUsersImpl(handle, domain) ? 1 : 0; });
}

API_EXPORT api_bool APIInitUsersQuery(void** handle, const char* domain, const char* query) {
  return api::Guard(0, [&] { return api::APIInitUsersQueryImpl(handle, domain, query) ? 1 : 0; });
}

API_EXPORT api_bool APINextUser(void* handle, void* buffer, int32_t size) {
  if (api::MissingBuffer(buffer, size)) return 0;
  return api::Guard(0, [&] { return api::APINextUserImpl(handle, buffer, size) ? 1 : 0; });
}

API_EXPORT void APIDoneUsers(void* handle) {
  api::Guard(0, [&] {
    api::APIDoneUsersImpl(handle);
    return 0;
  });
}
