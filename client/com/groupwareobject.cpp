// GroupWare: calls a named function of the groupware service, over a BEEP
// connection the object opened (client/beep.h) or, without one, over the
// groupware service's command channel. The module also keeps the table of
// pooled database connections, which unload walks; nothing of this library
// fills it.
#include <array>
#include <mutex>

#include "client/beep.h"
#include "client/com/comserver.h"
#include "core/codecs.h"
#include "core/servicecmd.h"
#include "core/state.h"

namespace client::com {

namespace {

constexpr uint16_t kGroupWarePort = 5229;
constexpr const char* kCalendarContent = "application/quorvel-calendar";

// One slot of the pooled-connection table: an object and a number.
struct PooledConnection {
  void* object = nullptr;
  int32_t number = 0;
};
constexpr size_t kPoolSlots = 1024;
struct PoolModule {
  std::mutex lock;
  std::array<PooledConnection, kPoolSlots> slots{};
  ~PoolModule() {
    // Unload: every occupied slot is let go and the table emptied.
    std::lock_guard<std::mutex> l(lock);
    for (PooledConnection& c : slots) c = PooledConnection{};
  }
};

class GroupWareObject : public macom::Object {
 public:
  GroupWareObject();
  ~GroupWareObject() override { BEEPDisconnect(session); }
  TBEEPSession session;
  bool connected = false;
};

template <class F>
HRESULT Run(IGroupWare* This, F&& body) {
  if (!This) return E_POINTER;
  GroupWareObject& self = static_cast<GroupWareObject&>(*macom::Object::From(This));
  return macom::SafeCall(
      IID_IGroupWare, u"QuorvelCOM.GroupWare",
      [&]() -> HRESULT {
        std::lock_guard<std::recursive_mutex> l(self.Mutex());
        body(self);
        return S_OK;
      },
      &Widen);
}

std::string CallText(const std::string& name, const std::string& p1, const std::string& p2, const std::string& p3,
                     const std::string& p4) {
  return core::Base64Encode(name) + ";" + core::Base64Encode(p1) + ";" + core::Base64Encode(p2) + ";" +
         core::Base64Encode(p3) + ";" + core::Base64Encode(p4);
}

HRESULT FunctionCall(IGroupWare* This, BSTR name, BSTR p1, BSTR p2, BSTR p3, BSTR p4, BSTR* result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  return Run(This, [&](GroupWareObject& g) {
    std::string reply;
    if (g.connected) {
      std::string frame, type, content;
      if (SendBEEPMessage(CallText(FromBstr(name), FromBstr(p1), FromBstr(p2), FromBstr(p3), FromBstr(p4)), "MSG",
                          kCalendarContent, g.session) &&
          ReadBEEPFrame(g.session, frame)) {
        ParseBEEPFrame(frame, type, content, true);
        reply = frame;
      }
    } else {
      core::CallGroupWareFunction(reply, FromBstr(name), FromBstr(p1), FromBstr(p2), FromBstr(p3), FromBstr(p4));
    }
    *result = ToBstr(reply);
  });
}

HRESULT Connect(IGroupWare* This, BSTR server, VARIANT_BOOL ssl, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run(This, [&](GroupWareObject& g) {
    g.connected = BEEPConnect(FromBstr(server), kGroupWarePort, g.session, ssl != 0);
    *result = g.connected ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

// The session is closed and calls go over the command channel again.
HRESULT Disconnect(IGroupWare* This, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run(This, [&](GroupWareObject& g) {
    BEEPDisconnect(g.session);
    g.connected = false;
    *result = VARIANT_TRUE;
  });
}

const IGroupWareVtbl kVtbl = {MACOM_DISPATCH_INIT(IGroupWare), FunctionCall, Connect, Disconnect};

using V = IGroupWareVtbl;
const MACOM_MEMBER kMembers[] = {
    MACOM_METHOD_RET(V, FunctionCall, 201),
    MACOM_METHOD_RET(V, Connect, 202),
    MACOM_METHOD_RET(V, Disconnect, 203),
};
const MACOM_INTERFACE kInfo = {"IGroupWare", &IID_IGroupWare, 3, kMembers};

GroupWareObject::GroupWareObject() : macom::Object(&kVtbl, kInfo, Com().counts) {
  core::ModuleState<PoolModule>();
}

}  // namespace

IDispatch* CreateGroupWare() { return (new GroupWareObject)->Dispatch(); }

}  // namespace client::com
