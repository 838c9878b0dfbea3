// AuthenticateUser: a plain-password login through the account
// authentication, failures counted and delayed like any service login.
#include "api.h"
#include "api/accounts.h"
#include "api/buffers.h"
#include "api/exports/guard.h"

// 2848 with the account (password plain) in buffer and its domain's
// position in domainIndex; -1 refused; -3 no buffer of 2,848 bytes; -5.
API_EXPORT int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                                    int32_t* domainIndex, void* buffer, int32_t size) {
  return api::Guard(int32_t{api::kFailed}, [&]() -> int32_t {
    return api::AuthenticateUserImpl(user, password, ip, domainIndex, buffer, size);
  });
}
