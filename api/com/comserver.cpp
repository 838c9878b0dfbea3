/*
 * Carries the in-process COM server: class lookup and registration at the exported entry points,
 * and the helpers its object classes build on. A member call goes through RunMember, which enters
 * the library, takes a database guard and then the object's lock before running the body. Property
 * values travel as VARIANT to byte buffer to flat function and back, with ResolveCommand choosing
 * setting number and type. Objects find each other late bound: CallByName reads a number from
 * `Data`, and FindToken maps it to a live ObjectBase through the token table in ComState, which
 * tokensMu guards.
 */
#include "api/com/comserver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/buffers.h"
#include "api/schedules.h"
#include "core/strings.h"
#include "api/frame.h"
#include "api/settings.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/registry.h"

#define COM_EXPORT extern "C" __attribute__((visibility("default")))

namespace api::com {

// The creators, one file each (apiobject.cpp, domainobject.cpp, ...).
IDispatch* CreateAPIObject();
IDispatch* CreateDomainObject();
IDispatch* CreateAccountObject();
IDispatch* CreateRemoteAccountObject();
IDispatch* CreateScheduleObject();
IDispatch* CreateStatisticsObject();

namespace {
// The rows are positional: name, class id, help text, creator. The name also forms the alias
// ProgID (prefix, dot, name), so changing one changes what gets registered. A null creator keeps a
// class in the list while the alias loops below pass over it.
const CoClass kCoClasses[] = {
    {"APIObject", &CLSID_APIObject, "API Object", &CreateAPIObject},
    {"DomainObject", &CLSID_DomainObject, "Domain Object", &CreateDomainObject},
    {"AccountObject", &CLSID_AccountObject, "Account Object", &CreateAccountObject},
    {"RemoteAccountObject", &CLSID_RemoteAccountObject, "Remote Account Object",
     &CreateRemoteAccountObject},
    {"ScheduleObject", &CLSID_ScheduleObject, "Schedule Object", &CreateScheduleObject},
    {"StatisticsObject", &CLSID_StatisticsObject, "Statistics Object", &CreateStatisticsObject},
    {"ServiceObject", &CLSID_ServiceObject, "Service Object", nullptr},  // never implemented
};

// Asks the dynamic loader which module holds this very function, so the path is that of the
// library and not of the host program. An empty result makes DllRegisterServer give up before it
// writes anything.
std::string ThisLibrary() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&ThisLibrary), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

std::string TypeLibKey() {
  OLECHAR text[39];
  // A GUID in braces takes 38 characters plus the terminator, hence the 39 slots; only the 38 are
  // passed on, so no NUL ends up inside the key path.
  StringFromGUID2(&LIBID_QuorvelServer, text, 39);
  return "HKEY_CLASSES_ROOT\\TypeLib\\" + platform::Utf16ToCp1252(std::u16string(text, 38));
}
}  // namespace

const CoClass* CoClasses(size_t& count) {
  count = sizeof kCoClasses / sizeof kCoClasses[0];
  return kCoClasses;
}

ComState& Com() { return core::ModuleState<ComState>(); }

// ---- tokens ----

int32_t RegisterToken(ObjectBase* object) {
  auto& st = Com();
  std::lock_guard<std::mutex> l(st.tokensMu);
  // Tokens run from 1 to INT32_MAX and then start at 1 again, skipping those still in the table. 0
  // is never handed out, which lets token_ == 0 mean "not published".
  do {
    st.nextToken = st.nextToken == INT32_MAX ? 1 : st.nextToken + 1;
  } while (st.tokens.count(st.nextToken));
  st.tokens[st.nextToken] = object;
  return st.nextToken;
}

void UnregisterToken(int32_t token) {
  auto& st = Com();
  std::lock_guard<std::mutex> l(st.tokensMu);
  st.tokens.erase(token);
}

ObjectBase* FindToken(int32_t token) {
  auto& st = Com();
  std::lock_guard<std::mutex> l(st.tokensMu);
  auto it = st.tokens.find(token);
  // An object on its way out stays in the table until its destructor gets tokensMu, so the pointer
  // can still be used while the lock is held here. When TryAddRef refuses, the token counts as
  // stale.
  if (it == st.tokens.end() || !it->second->TryAddRef()) return nullptr;
  return it->second;
}

ObjectBase::~ObjectBase() {
  // Objects that never published have no entry to remove. For the others this must happen before
  // the memory goes, or FindToken would reach a dead object.
  if (token_ != 0) UnregisterToken(token_);
}

void ObjectBase::Publish() {
  // A second call keeps the first token, so the number a client has read from `Data` stays valid
  // for the object's whole life.
  if (token_ == 0) token_ = RegisterToken(this);
}

// ---- frame ----

HRESULT RunMember(macom::Object& self, const IID& iid, const char16_t* source,
                  const std::function<void()>& body, bool unloads) {
  return macom::SafeCall(
      iid, source,
      [&]() -> HRESULT {
        Form().enterLibrary();
        // Exactly one of the two guards is built, which is why both are optionals. Being declared
        // before the lock, the guard is taken first and released last, so this call does not hold
        // the object's lock while it waits for the guard.
        std::optional<DbUseGuard> use;
        std::optional<DbUnloadGuard> unload;
        if (unloads) unload.emplace();
        else use.emplace();
        // The mutex is recursive, so a body may call back into the same object on the same thread.
        std::lock_guard<std::recursive_mutex> l(self.Mutex());
        body();
        return S_OK;
      },
      &Widen);
}

void InitForObject() {
  Form().enterLibrary();
  Form().startObject();
}

void InitFromHostProgram() {
  // The guard stays in place until the initialisation has finished.
  DbUseGuard use;
  InitFromHostFolder();
}

// ---- texts ----

std::string NameFromBstr(BSTR b) {
  std::string text = FromBstr(b);
  if (text.find('\0') != std::string::npos)
    throw macom::ComError(E_INVALIDARG, "Name holds a NUL character");
  return text;
}

std::u16string Widen(const std::string& text) { return platform::Cp1252ToUtf16(text); }

std::optional<std::string> VariantText(const VARIANT& v) {
  // The conversion goes into a temporary, so the caller's VARIANT is left alone. Its text has to
  // be copied before VariantClear frees the BSTR.
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return std::nullopt;
  std::string s = FromBstr(t.bstrVal);
  VariantClear(&t);
  return s;
}

// ---- value buffers ----

std::optional<std::string> VariantToBuffer(const VARIANT& value, uint8_t type) {
  VARIANT t;
  VariantInit(&t);
  std::string out;
  switch (type) {
    case kPropInteger: {
      if (FAILED(VariantChangeType(&t, &value, 0, VT_I4))) return std::nullopt;
      const int32_t n = t.lVal;
      out.resize(4);
      // Writes the integer low byte first whatever the machine's byte order: 258 (0x0102) becomes
      // 02 01 00 00. The shift is done unsigned so that negative numbers keep their bit pattern.
      for (int i = 0; i < 4; i++) out[i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xFF);
      break;
    }
    case kPropDate: {
      // A value that is no date does not fail as a bad integer does: the current time takes its
      // place.
      double d = SUCCEEDED(VariantChangeType(&t, &value, 0, VT_DATE)) ? t.date : platform::Now();
      out.assign(reinterpret_cast<const char*>(&d), 8);
      break;
    }
    default: {
      // Text that cannot be converted becomes an empty string rather than nullopt, and longer text
      // is cut to 255 bytes.
      out = VariantText(value).value_or("");
      if (out.size() > 255) out.resize(255);
      break;
    }
  }
  VariantClear(&t);
  return out;
}

VARIANT BufferToVariant(uint8_t type, const std::string& buffer) {
  VARIANT v;
  VariantInit(&v);
  switch (type) {
    case kPropInteger: {
      uint32_t n = 0;
      // The inverse of the integer case in VariantToBuffer. Missing bytes count as zero: 02 01
      // alone gives 258, and an empty buffer gives 0.
      for (size_t i = 0; i < buffer.size() && i < 4; i++)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
      v.vt = VT_I4;
      v.lVal = static_cast<int32_t>(n);
      break;
    }
    case kPropDate: {
      // The zeroed array makes a buffer of fewer than 8 bytes usable; bytes past the eighth are
      // ignored.
      unsigned char bytes[8] = {0};
      std::memcpy(bytes, buffer.data(), std::min<size_t>(8, buffer.size()));
      v.vt = VT_DATE;
      std::memcpy(&v.date, bytes, 8);
      break;
    }
    default:
      v.bstrVal = ToBstr(buffer);
      v.vt = VT_BSTR;
      break;
  }
  return v;
}

ResolvedVariable ResolveCommand(const VARIANT& command, const VARIANT* value, PropFamily family) {
  const VARIANT* cmd = &command;
  while (cmd->vt == (VT_BYREF | VT_VARIANT) && cmd->pvarVal) cmd = cmd->pvarVal;
  // Emptiness is passed on separately, because an absent command and an empty string both yield ""
  // as text.
  const bool empty = cmd->vt == VT_EMPTY;
  std::string text = empty ? std::string() : VariantText(*cmd).value_or("");
  std::optional<ValueKind> kind;
  if (value) {
    const VARIANT* v = value;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    // Dropping the by-reference flag lets a date or string passed by reference count as the same
    // kind as one passed by value.
    VARTYPE vt = v->vt & ~VT_BYREF;
    kind = vt == VT_DATE ? ValueKind::Date : vt == VT_BSTR ? ValueKind::Text : ValueKind::Other;
  }
  return Form().resolveVariable(text, empty, kind, family);
}

int32_t GetSettingGrow(const std::function<int32_t(void*, int32_t)>& getter, std::string& buffer) {
  // The sizes tried are 255, 2303, 4351 and so on up to 30975; one more step would give 33023,
  // past the limit, so kTooSmall is then returned to the caller. Any other negative result ends
  // the loop at once.
  constexpr int32_t kFirst = 255, kStep = 2048, kLimit = 32768;
  int32_t size = kFirst;
  for (;;) {
    buffer.assign(static_cast<size_t>(size), '\0');
    int32_t r = getter(buffer.data(), size);
    if (r >= 0) {
      buffer.resize(std::min<size_t>(static_cast<size_t>(r), buffer.size()));
      return r;
    }
    if (r != kTooSmall || size + kStep >= kLimit) return r;
    size += kStep;
  }
}

int32_t GetConfigSettingGrow(int32_t id, std::string& buffer) {
  return GetSettingGrow([id](void* b, int32_t n) { return GetConfigSettingImpl(id, b, n); }, buffer);
}

// ---- shared member helpers ----

bool ClearOut(VARIANT_BOOL* r) {
  if (r) *r = VARIANT_FALSE;
  return r != nullptr;
}
bool ClearOut(BSTR* r) {
  // The old pointer is overwritten, not freed: an output parameter may arrive uninitialised. The
  // same holds for the VARIANT overload, which uses VariantInit and not VariantClear.
  if (r) *r = nullptr;
  return r != nullptr;
}
bool ClearOut(int32_t* r) {
  if (r) *r = 0;
  return r != nullptr;
}
bool ClearOut(VARIANT* r) {
  if (r) VariantInit(r);
  return r != nullptr;
}

int32_t GetPropertyPattern(const VARIANT& command, PropFamily family, const PropertyGetter& getter,
                           VARIANT* result) {
  ResolvedVariable rv = ResolveCommand(command, nullptr, family);
  std::string buf(255, '\0');
  int32_t r = getter(rv.number, buf.data(), static_cast<int32_t>(buf.size()));
  // On failure the result keeps the state its caller gave it, which is VT_EMPTY after ClearOut.
  if (r >= 0) {
    buf.resize(std::min<size_t>(static_cast<size_t>(r), buf.size()));
    *result = BufferToVariant(rv.type, buf);
  }
  return r;
}

int32_t SetPropertyPattern(const VARIANT& command, const VARIANT& value, PropFamily family,
                           const PropertySetter& setter) {
  ResolvedVariable rv = ResolveCommand(command, &value, family);
  // The type comes from the resolved command, not from the VARIANT, so the text "12" given for an
  // integer setting is stored as four bytes.
  const std::optional<std::string> buf = VariantToBuffer(value, rv.type);
  if (!buf) return kFailed;  // the setting is left as it was
  return setter(rv.number, buf->data(), static_cast<int32_t>(buf->size()));
}

void SplitAliasDomain(const std::string& email, const std::string& defaultDomain,
                      std::string& alias, std::string& domain) {
  std::string text = email.substr(0, 255);
  size_t at = text.find('@');
  alias = core::TrimBlanks(std::string_view(text).substr(0, at));
  if (at == std::string::npos) {
    domain = defaultDomain.substr(0, 255);
    return;
  }
  std::string_view rest = std::string_view(text).substr(at + 1);
  rest = rest.substr(0, rest.find('@'));
  domain = core::TrimBlanks(rest);
  if (Form().domainsLowerCased) domain = platform::AnsiLowerCase(domain);
  // "joe@" ends up here with nothing after the "@". The default is taken as given, neither trimmed
  // nor lower-cased, just as in the branch without "@".
  if (domain.empty()) domain = defaultDomain.substr(0, 255);
}

std::string ZeroListText(const std::string& buffer, int32_t result) {
  if (result < 1) return {};
  std::string text = buffer.substr(0, std::min<size_t>(static_cast<size_t>(result), buffer.size()));
  // The loop stops one short of the end, so the last byte stays as it is. Five bytes a 0 b 0 0
  // become a ; b ; 0.
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] == '\0') text[i] = ';';
  return text;
}

int32_t ReadZeroList(const std::function<int32_t()>& count, size_t entrySize,
                     const std::function<int32_t(void*, int32_t)>& list, std::string& buffer) {
  int32_t r = 0;
  // Counting and listing are separate calls, so the list can grow between them; each round sizes
  // the buffer afresh. Three entries of 256 bytes need 769. After four rounds the caller gets
  // kTooSmall.
  for (int attempt = 0; attempt < 4; attempt++) {
    const int32_t n = count();
    if (n < 0) return n;
    buffer.assign(static_cast<size_t>(n) * entrySize + 1, '\0');
    r = list(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (r != kTooSmall) return r;
  }
  return r;
}

// ---- siblings ----

IDispatch* CreateByProgID(const std::string& progId) {
  std::u16string name = Widen(progId);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(name.c_str(), &clsid);
  if (FAILED(hr)) throw macom::ComError(hr, "Invalid class string");
  IDispatch* object = nullptr;
  hr = CoCreateInstance(&clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, &IID_IDispatch,
                        reinterpret_cast<void**>(&object));
  if (FAILED(hr)) throw macom::ComError(hr, hr == REGDB_E_CLASSNOTREG ? "Class not registered"
                                                                       : "Object cannot be created");
  return object;
}

VARIANT CallByName(IDispatch* object, const char* name, WORD flags, VARIANT* args, unsigned argc) {
  std::u16string wname = Widen(name);
  LPOLESTR names[1] = {wname.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) throw macom::ComError(hr, std::string("Unknown name ") + name);
  // Invoke expects the arguments last to first. The VARIANTs are copied as plain structs, so
  // whatever they point to still belongs to the caller.
  std::vector<VARIANT> reversed(args, args + argc);
  std::reverse(reversed.begin(), reversed.end());
  DISPPARAMS params = {reversed.data(), nullptr, argc, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO e;
  // Zeroing matters because Invoke may fail without filling this in; the strings are then null,
  // which SysFreeString accepts.
  std::memset(&e, 0, sizeof e);
  hr = object->lpVtbl->Invoke(object, id, &IID_NULL, 0, flags, &params, &result, &e, nullptr);
  if (FAILED(hr)) {
    // The strings belong to the caller of Invoke, so the description is copied and all three are
    // freed before the throw.
    std::string text = FromBstr(e.bstrDescription);
    HRESULT code = hr == DISP_E_EXCEPTION && e.scode ? e.scode : hr;
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrHelpFile);
    throw macom::ComError(code, text.empty() ? std::string("Call of ") + name + " failed" : text);
  }
  return result;
}

namespace {
// Consumes its argument: the VARIANT is cleared whether or not it converts. A value that is no
// number reads as 0; AsBool works alike and answers false.
int32_t AsInt(VARIANT& v) {
  VARIANT n;
  VariantInit(&n);
  int32_t out = 0;
  if (SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4))) out = n.lVal;
  VariantClear(&v);
  return out;
}
bool AsBool(VARIANT& v) {
  VARIANT b;
  VariantInit(&b);
  const bool out = SUCCEEDED(VariantChangeType(&b, &v, 0, VT_BOOL)) && b.boolVal;
  VariantClear(&v);
  return out;
}
}  // namespace

IDispatch* OpenSibling(const char* progId, const char* member, BSTR arg, int32_t* lastErr) {
  IDispatch* obj = CreateByProgID(progId);
  try {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = arg;  // borrowed: not cleared
    VARIANT ok = CallByName(obj, member, DISPATCH_METHOD, &a, 1);
    // LastErr is read before the answer is looked at, because on False the object is released and
    // its error code would go with it.
    VARIANT err = CallByName(obj, "LastErr", DISPATCH_PROPERTYGET, nullptr, 0);
    *lastErr = AsInt(err);
    if (!AsBool(ok)) {
      obj->lpVtbl->Release(obj);
      return nullptr;
    }
  } catch (...) {
    obj->lpVtbl->Release(obj);
    throw;
  }
  return obj;
}

ObjectBase* ObjectByData(const VARIANT& holder) {
  const VARIANT* v = &holder;
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  IDispatch* disp = nullptr;
  // The interface pointer is borrowed from the VARIANT, so no reference is taken or released here.
  if (v->vt == VT_DISPATCH) disp = v->pdispVal;
  else if (v->vt == (VT_BYREF | VT_DISPATCH) && v->ppdispVal) disp = *v->ppdispVal;
  if (!disp) throw macom::ComError(DISP_E_TYPEMISMATCH, "Schedule holds no object");
  VARIANT data = CallByName(disp, "Data", DISPATCH_PROPERTYGET, nullptr, 0);
  VARIANT n;
  VariantInit(&n);
  HRESULT hr = VariantChangeType(&n, &data, 0, VT_I4);
  VariantClear(&data);
  // A `Data` value that is no number is treated like an unknown token, while a VARIANT without an
  // object has already thrown.
  if (FAILED(hr)) return nullptr;
  return FindToken(n.lVal);
}

IDispatch* ScheduleSibling(const std::function<int32_t(void*, int32_t)>& read) {
  IDispatch* obj = CreateByProgID("PeltoCOM.ScheduleObject");
  bool filled = false;
  try {
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_DISPATCH;
    // The holder only lends the pointer to ObjectByData and is not cleared; the reference from
    // CreateByProgID goes to the caller at the end, or is released on the failure paths.
    holder.pdispVal = obj;
    if (ObjectBase* target = ObjectByData(holder)) {
      std::string buf(kScheduleRecordSize, '\0');
      if (read(buf.data(), kScheduleRecordSize) == kScheduleRecordSize)
        filled = target->StoreSchedule(buf);
      target->Release();
    }
  } catch (...) {
    obj->lpVtbl->Release(obj);
    throw;
  }
  // Covers three cases: no object behind the token, a read of the wrong length, and a target that
  // refuses the record.
  if (!filled) {
    obj->lpVtbl->Release(obj);
    return nullptr;
  }
  return obj;
}

bool ScheduleOf(const VARIANT& holder, std::string& bytes) {
  ObjectBase* source = ObjectByData(holder);
  if (!source) return false;
  bool copied = source->LoadSchedule(bytes);
  source->Release();
  // The size is checked as well, so a caller given true may rely on exactly kScheduleRecordSize
  // bytes.
  return copied && bytes.size() == static_cast<size_t>(kScheduleRecordSize);
}

}  // namespace api::com

using namespace api::com;

COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  try {
    Form().enterLibrary();
  } catch (...) {  // a COM entry point
    return E_UNEXPECTED;
  }
  size_t n = 0;
  const CoClass* classes = CoClasses(n);
  return macom::GetClassObjectFrom(classes, n, Com().counts, clsid, riid, ppv);
}

COM_EXPORT HRESULT DllCanUnloadNow(void) {
  try {
    // When the state cannot be reached the answer is S_FALSE, which keeps the library loaded.
    return Com().counts.CanUnloadNow();
  } catch (...) {  // a COM entry point
    return S_FALSE;
  }
}

COM_EXPORT HRESULT DllRegisterServer(void) {
  try {
    const std::string path = ThisLibrary();
    if (path.empty()) return SELFREG_E_CLASS;
    HRESULT hr = platform::RegistryEdit([](platform::RegistryText& reg) {
      reg.Write(TypeLibKey() + "\\1.0", "", Form().typeLibHelp);
      return true;
    })
                     ? S_OK
                     : SELFREG_E_CLASS;
    size_t n;
    const CoClass* classes = CoClasses(n);
    // Skipped when the type library entry could not be written, so hr keeps the first failure. The
    // alias loop below runs either way.
    if (SUCCEEDED(hr)) hr = macom::RegisterClassesFrom(classes, n, Form().typeLibName, path);
    // The alias ProgIDs; their failures are not reported.
    for (size_t i = 0; i < n && Form().aliasPrefix; i++) {
      if (!classes[i].create) continue;
      const std::string alias = std::string(Form().aliasPrefix) + "." + classes[i].name;
      MacomRegisterProgID(alias.c_str(), classes[i].clsid);
    }
    return hr;
  } catch (...) {  // a COM entry point
    return SELFREG_E_CLASS;
  }
}

COM_EXPORT HRESULT DllUnregisterServer(void) {
  try {
    // Unlike registration, a failure here does not stop the later steps: as much as possible is
    // removed, and a failure from the classes replaces the one from this key.
    HRESULT hr = platform::RegistryDeleteKey(TypeLibKey()) ? S_OK : SELFREG_E_CLASS;
    size_t n;
    const CoClass* classes = CoClasses(n);
    const HRESULT r = macom::UnregisterClassesFrom(classes, n, Form().typeLibName);
    if (FAILED(r)) hr = r;
    for (size_t i = 0; i < n && Form().aliasPrefix; i++) {
      if (!classes[i].create) continue;
      const std::string alias = std::string(Form().aliasPrefix) + "." + classes[i].name;
      MacomUnregisterProgID(alias.c_str());
    }
    return hr;
  } catch (...) {  // a COM entry point
    return SELFREG_E_CLASS;
  }
}
