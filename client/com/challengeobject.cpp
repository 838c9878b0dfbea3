// ChallengeResponse: calls a named challenge-response function of the SMTP
// service over its command channel and hands back the service's text reply.
#include "client/com/comserver.h"
#include "core/servicecmd.h"

namespace client::com {

namespace {

// The command code of a challenge-response call and the service it goes to
// (the SMTP service).
constexpr int32_t kChallengeResponseCall = 4107;
constexpr uint8_t kSmtpService = 0;

class ChallengeObject : public macom::Object {
 public:
  ChallengeObject();
};

HRESULT FunctionCall(IChallengeResponse* This, BSTR name, BSTR p1, BSTR p2, BSTR p3, BSTR* result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  if (!This) return E_POINTER;
  return macom::SafeCall(
      IID_IChallengeResponse, u"QuorvelCOM.ChallengeResponse",
      [&]() -> HRESULT {
        // A service that does not run gives an empty reply; the call's own
        // result is not passed on.
        std::string reply;
        core::SendGroupWareRequest(reply, FromBstr(name), FromBstr(p1), FromBstr(p2), FromBstr(p3), "",
                                   kSmtpService, kChallengeResponseCall);
        *result = ToBstr(reply);
        return S_OK;
      },
      &Widen);
}

const IChallengeResponseVtbl kVtbl = {MACOM_DISPATCH_INIT(IChallengeResponse), FunctionCall};

using V = IChallengeResponseVtbl;
const MACOM_MEMBER kMembers[] = {MACOM_METHOD_RET(V, FunctionCall, 201)};
const MACOM_INTERFACE kInfo = {"IChallengeResponse", &IID_IChallengeResponse, 1, kMembers};

ChallengeObject::ChallengeObject() : macom::Object(&kVtbl, kInfo, Com().counts) {}

}  // namespace

IDispatch* CreateChallengeResponse() { return (new ChallengeObject)->Dispatch(); }

}  // namespace client::com
