// AuthenticateUser: a plain-password login through the account
// authentication, failures counted and delayed like any service login.
#include <cstring>
#include <string>

#include "api.h"
#include "api/buffers.h"
#include "api/domains.h"
#include "api/exports/guard.h"
#include "api/state.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/auth.h"

namespace {

constexpr int32_t kRefused = api::kFailed;
constexpr int32_t kRecordSize = static_cast<int32_t>(store::kUserRecordSize);

std::string Arg(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// 2848 with the account (password plain) in buffer and its domain's
// position in domainIndex; -1 refused; -3 no buffer of 2,848 bytes; -5.
API_EXPORT int32_t AuthenticateUser(const char* user, const char* password, const char* ip,
                                    int32_t* domainIndex, void* buffer, int32_t size) {
  return api::Guard(kRefused, [&]() -> int32_t {
    if (!api::State().initialised) return api::kNotInitialised;
    if (size < kRecordSize || !buffer) return api::kTooSmall;
    platform::Record record(store::kUserRecordSize);
    std::string domain;
    if (!store::AuthenticateLogin(store::kAuthPlain, Arg(user), Arg(password), "", record, domain,
                                  Arg(ip), /*noDelay=*/false, /*byAddress=*/false,
                                  /*countFailures=*/true))
      return kRefused;
    std::memcpy(buffer, record.data(), store::kUserRecordSize);
    if (domainIndex) *domainIndex = api::DomainIndexOf(domain);
    return kRecordSize;
  });
}
