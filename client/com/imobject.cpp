// IMMessage: leaves an instant message in the offline queue of a user's
// mailbox (store/imstore.h) and answers whether a user has a live session.
// Each creation loads the server configuration of the installation named in
// the registry into the library's shared configuration state.
#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/com/comserver.h"
#include "core/state.h"
#include "platform/registry.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/imstore.h"

namespace client::com {

namespace {

constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Pelto Mail Server";
constexpr size_t kMaxText = 255;

// Loads of the shared configuration never overlap: each runs whole under
// this lock, and the store publishes the loaded record at once, so readers
// see one whole configuration. The count of live objects decides when the
// database layer a load bound is let go.
struct ImModule {
  std::mutex load;
  std::mutex live;
  int objects = 0;
};
ImModule& Module() { return core::ModuleState<ImModule>(); }

bool LoadServerConfiguration() {
  std::string folder = platform::RegistryReadString(kInstallKey, "InstallDir");
  if (folder.empty()) return false;
  for (char& c : folder)
    if (c == '/') c = '\\';
  if (folder.back() != '\\') folder += '\\';
  std::string config = folder + "config\\";
  if (config.size() > kMaxText) config.resize(kMaxText);
  std::lock_guard<std::mutex> l(Module().load);
  try {
    store::SetFolders(folder, config);
    return store::LoadConfiguration(false, false);
  } catch (...) {  // a failed load leaves the object without configuration
    return false;
  }
}

// An element name the queue's readers can parse: a letter, "_" or ":"
// first, then letters, digits, ".", "-", "_" or ":" (bytes of the code page
// above 127 count as letters).
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
  };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  return true;
}

struct Message {
  bool configured = false;
  std::string tag, extraXml, body, from, to, subject, type;
  store::TIMMessageAttributes attributes;
  void Reset() { *this = Message{}; }
};

// Attributes the queue's readers can parse: every name an XML name, and no
// name twice among those written (as the element writer writes them: the
// name's first 255 bytes, only with a value; from, to and type first).
bool AttributesWritable(const Message& m) {
  constexpr size_t kWrittenMax = 255;
  std::vector<std::string_view> written;
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"from", m.from},
                                    {"to", m.to},
                                    {"type", m.type}})
    if (!value.empty()) written.push_back(name);
  for (const store::TIMMessageAttribute& a : m.attributes) {
    const std::string_view name = std::string_view(a.Name).substr(0, kWrittenMax);
    if (!IsXmlName(name)) return false;
    if (a.Value.empty()) continue;
    if (std::find(written.begin(), written.end(), name) != written.end()) return false;
    written.push_back(name);
  }
  return true;
}

class IMMessageObject : public macom::Object {
 public:
  IMMessageObject();
  ~IMMessageObject() override;
  Message m;
};

template <class F>
HRESULT Run(IIMMessage* This, F&& body) {
  if (!This) return E_POINTER;
  IMMessageObject& self = static_cast<IMMessageObject&>(*macom::Object::From(This));
  return macom::SafeCall(
      IID_IIMMessage, u"QuorvelCOM.IMMessage",
      [&]() -> HRESULT {
        std::lock_guard<std::recursive_mutex> l(self.Mutex());
        body(self.m);
        return S_OK;
      },
      &Widen);
}

#define IM_TEXT(Prop, field)                                                           \
  HRESULT get_##Prop(IIMMessage* This, BSTR* v) {                                      \
    if (!v) return E_POINTER;                                                          \
    *v = nullptr;                                                                      \
    return Run(This, [&](Message& m) { *v = ToBstr(m.field); });                       \
  }                                                                                    \
  HRESULT put_##Prop(IIMMessage* This, BSTR v) {                                       \
    return Run(This, [&](Message& m) { m.field = FromBstr(v); });                      \
  }

IM_TEXT(MessageBody, body)
IM_TEXT(MessageFrom, from)
IM_TEXT(MessageSubject, subject)
IM_TEXT(MessageTo, to)
IM_TEXT(MessageType, type)
IM_TEXT(MessageTag, tag)

HRESULT Reset(IIMMessage* This) {
  return Run(This, [](Message& m) { m.Reset(); });
}

HRESULT SendMessage(IIMMessage* This, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run(This, [&](Message& m) {
    if (!m.configured) return;
    if (!m.tag.empty() && !IsXmlName(m.tag)) return;
    if (!AttributesWritable(m)) return;
    bool ok = false;
    try {
      ok = store::StoreIMOfflineMessage(m.from, m.to, m.subject, m.body, m.type, m.extraXml, m.tag,
                                        m.attributes);
    } catch (...) {  // the store's failures answer false
      ok = false;
    }
    *result = ok ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT AddAttribute(IIMMessage* This, BSTR name, BSTR value) {
  return Run(This, [&](Message& m) { m.attributes.push_back({FromBstr(name), FromBstr(value)}); });
}

HRESULT AddTag(IIMMessage* This, BSTR tag) {
  return Run(This, [&](Message& m) { m.extraXml += FromBstr(tag); });
}

HRESULT IsOnline(IIMMessage* This, BSTR email, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run(This, [&](Message& m) {
    if (!m.configured) return;
    std::string address = FromBstr(email);
    if (address.size() > kMaxText) address.resize(kMaxText);
    std::vector<uint8_t> account(store::kUserRecordSize);
    std::string lastPath;
    int32_t session = 0;
    bool found = false;
    try {
      found = store::FindIMOfflineStore(address, platform::RecordView(account.data(), account.size()), lastPath,
                                        session);
    } catch (...) {  // the store's failures answer false
      found = false;
    }
    *result = found && session != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

const IIMMessageVtbl kVtbl = {MACOM_DISPATCH_INIT(IIMMessage),
                              get_MessageBody, put_MessageBody,
                              get_MessageFrom, put_MessageFrom,
                              get_MessageSubject, put_MessageSubject,
                              get_MessageTo, put_MessageTo,
                              get_MessageType, put_MessageType,
                              get_MessageTag, put_MessageTag,
                              Reset,
                              SendMessage,
                              AddAttribute,
                              AddTag,
                              IsOnline};
static_assert(sizeof(IIMMessageVtbl) == (7 + 17) * sizeof(void*));

using V = IIMMessageVtbl;
#define IM_PROP(Prop, id) MACOM_GET(V, get_##Prop, #Prop, id), MACOM_PUT(V, put_##Prop, #Prop, id)
const MACOM_MEMBER kMembers[] = {
    IM_PROP(MessageBody, 201),
    IM_PROP(MessageFrom, 202),
    IM_PROP(MessageSubject, 203),
    IM_PROP(MessageTo, 204),
    IM_PROP(MessageType, 205),
    IM_PROP(MessageTag, 206),
    MACOM_METHOD(V, Reset, 207),
    MACOM_METHOD_RET(V, SendMessage, 208),
    MACOM_METHOD(V, AddAttribute, 209),
    MACOM_METHOD(V, AddTag, 210),
    MACOM_METHOD_RET(V, IsOnline, 211),
};
static_assert(sizeof kMembers / sizeof kMembers[0] == 17);
const MACOM_INTERFACE kInfo = {"IIMMessage", &IID_IIMMessage, 17, kMembers};

IMMessageObject::IMMessageObject() : macom::Object(&kVtbl, kInfo, Com().counts) {
  m.Reset();
  {
    std::lock_guard<std::mutex> l(Module().live);
    Module().objects++;
  }
  m.configured = LoadServerConfiguration();
}

IMMessageObject::~IMMessageObject() {
  std::lock_guard<std::mutex> l(Module().live);
  // The database layer a load bound is let go with the last object.
  if (--Module().objects == 0) store::UnloadDatabaseLibrary();
}

}  // namespace

IDispatch* CreateIMMessage() { return (new IMMessageObject)->Dispatch(); }

}  // namespace client::com
