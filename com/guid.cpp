// Identifiers, ProgIDs and the per-thread error object.
#include <atomic>
#include <cstdio>
#include <new>
#include <cstring>
#include <mutex>

#include "com/internal.h"
#include "platform/codepage.h"
#include "platform/registry.h"

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

namespace macom {

// Null gives an empty string, which lets CLSIDFromProgID handle null and empty names with one
// test.
std::string ToAnsi(const OLECHAR* s) {
  if (!s) return {};
  size_t n = 0;
  while (s[n]) n++;
  return platform::Utf16ToCp1252(std::u16string_view(s, n));
}

// The text is 38 characters, braces and dashes included, so it fits the buffer with its terminator
// and has the form ParseGuid accepts.
std::string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Takes only the braced 38-character form, with hex digits in either case. g is written after the
// whole text has passed, so a failure leaves it as it was.
bool ParseGuid(const std::string& text, GUID& g) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // Indexes in the braced text: the brace is at 0 and eight digits fill 1 to 8, so the first dash
  // is at 9.
  static const int kDash[] = {9, 14, 19, 24};
  std::string hex;
  for (size_t i = 1; i < 37; i++) {
    bool dash = false;
    for (int d : kDash) dash |= static_cast<int>(i) == d;
    if (dash) {
      if (text[i] != '-') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    hex += text[i];
  }
  // Counts in bytes of the dash-free digits: byte(8) reads digits 16 and 17, just past the 8 + 4 +
  // 4 digits of Data1 to Data3.
  auto byte = [&](size_t at) {
    return static_cast<uint8_t>(std::stoul(hex.substr(at * 2, 2), nullptr, 16));
  };
  g.Data1 = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  g.Data2 = static_cast<uint16_t>(std::stoul(hex.substr(8, 4), nullptr, 16));
  g.Data3 = static_cast<uint16_t>(std::stoul(hex.substr(12, 4), nullptr, 16));
  for (int i = 0; i < 8; i++) g.Data4[i] = byte(8 + i);
  return true;
}

}  // namespace macom

namespace {

// The error object of one thread; the reference it holds is released when
// the thread ends or the object is replaced.
struct ThreadError {
  IErrorInfo* info = nullptr;
  ~ThreadError() {
    if (info) info->lpVtbl->Release(info);
  }
};
thread_local ThreadError t_error;

// Self casts an IErrorInfo pointer straight back to this type, so face must stay the first member.
// The count starts at 1 for the creator's reference.
struct ErrorObject {
  IErrorInfo face;
  std::atomic<ULONG> refs{1};
  GUID guid;
  std::u16string source, description;
};

ErrorObject* Self(IErrorInfo* p) { return reinterpret_cast<ErrorObject*>(p); }

// Each call allocates a new string that the receiver must free, so it can outlive the error
// object.
BSTR Copy(const std::u16string& s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

HRESULT EiQueryInterface(IErrorInfo* This, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IErrorInfo)) {
    This->lpVtbl->AddRef(This);
    *ppv = This;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG EiAddRef(IErrorInfo* This) { return ++Self(This)->refs; }
ULONG EiRelease(IErrorInfo* This) {
  // The result of the atomic decrement is kept in a local: only one caller can see 0, and refs
  // can't be read after the delete.
  ULONG n = --Self(This)->refs;
  if (n == 0) delete Self(This);
  return n;
}
HRESULT EiGetGUID(IErrorInfo* This, GUID* g) {
  if (!g) return E_INVALIDARG;
  *g = Self(This)->guid;
  return S_OK;
}
HRESULT EiGetSource(IErrorInfo* This, BSTR* b) {
  if (!b) return E_INVALIDARG;
  *b = Copy(Self(This)->source);
  return S_OK;
}
HRESULT EiGetDescription(IErrorInfo* This, BSTR* b) {
  if (!b) return E_INVALIDARG;
  *b = Copy(Self(This)->description);
  return S_OK;
}
HRESULT EiGetHelpFile(IErrorInfo*, BSTR* b) {
  if (!b) return E_INVALIDARG;
  *b = nullptr;
  return S_OK;
}
HRESULT EiGetHelpContext(IErrorInfo*, DWORD* c) {
  if (!c) return E_INVALIDARG;
  *c = 0;
  return S_OK;
}
// Filled by position, so the order must follow the slots of IErrorInfoVtbl.
const IErrorInfoVtbl kErrorVtbl = {EiQueryInterface, EiAddRef,      EiRelease,     EiGetGUID,
                                   EiGetSource,      EiGetDescription, EiGetHelpFile, EiGetHelpContext};

std::u16string Wide(const OLECHAR* s) {
  if (!s) return {};
  size_t n = 0;
  while (s[n]) n++;
  return std::u16string(s, n);
}

}  // namespace

extern "C" {

MACOM_API int StringFromGUID2(REFGUID g, LPOLESTR out, int cchMax) {
  // 39 is the 38 characters plus the terminator, and also the value returned on success; a smaller
  // buffer gets 0 and is not touched.
  if (!g || !out || cchMax < 39) return 0;
  std::string t = macom::GuidText(*g);
  for (size_t i = 0; i < t.size(); i++) out[i] = static_cast<OLECHAR>(t[i]);
  out[t.size()] = 0;
  return static_cast<int>(t.size() + 1);
}

MACOM_API HRESULT CLSIDFromString(LPCOLESTR s, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  // A bad string leaves *clsid unchanged, unlike CLSIDFromProgID, which zeroes it first.
  if (!s || !macom::ParseGuid(macom::ToAnsi(s), *clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

MACOM_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  std::memset(clsid, 0, sizeof *clsid);
  std::string name = macom::ToAnsi(progId);
  // A backslash would let the name reach into a deeper registry key than the ProgID's own.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  std::string text = platform::RegistryReadString("HKEY_CLASSES_ROOT\\" + name + "\\Clsid", "");
  if (!macom::ParseGuid(text, *clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

MACOM_API HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  // The new reference is taken before the old one is released: setting the same object again could
  // otherwise destroy it while it is being stored. Null just empties the slot.
  if (info) info->lpVtbl->AddRef(info);
  IErrorInfo* old = t_error.info;
  t_error.info = info;
  if (old) old->lpVtbl->Release(old);
  return S_OK;
}

// The slot's reference moves to the caller, who must release it. A second call in a row gets null
// and S_FALSE.
MACOM_API HRESULT GetErrorInfo(ULONG, IErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = t_error.info;
  t_error.info = nullptr;
  return *out ? S_OK : S_FALSE;
}

// The caller owns the one reference returned. SetErrorInfo adds its own, so the creator still has
// to release this one afterwards. Null texts are stored as empty strings and a null guid as
// IID_NULL.
MACOM_API HRESULT MacomCreateErrorInfo(REFGUID guid, LPCOLESTR source, LPCOLESTR description,
                                       IErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  auto* e = new (std::nothrow) ErrorObject;
  if (!e) return E_OUTOFMEMORY;
  e->face.lpVtbl = &kErrorVtbl;
  e->guid = guid ? *guid : IID_NULL;
  e->source = Wide(source);
  e->description = Wide(description);
  *out = &e->face;
  return S_OK;
}

}  // extern "C"
