// Helpers for in-process servers written in C++ over the runtime (header
// only; the server links libmacom.so): the object base with an atomic
// reference count and a per-object lock, the IDispatch slots that run from
// the member table, the member-table rows derived from a function table's
// fields, the method frame that turns exceptions into HRESULTs with error
// information, and a class factory.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "macom.h"
#include "platform/codepage.h"

namespace macom {

// An automation failure: an HRESULT and its description.
class ComError : public std::exception {
 public:
  ComError(HRESULT hr, std::string message) : hr_(hr), message_(std::move(message)) {}
  HRESULT hr() const { return hr_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  HRESULT hr_;
  std::string message_;
};

// 8-bit text -> UTF-16 for descriptions; a server may pass its own.
using Widener = std::u16string (*)(const std::string&);
inline std::u16string WidenLatin1(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}

// Sets the thread's error object.
inline void SetError(const IID& iid, const std::u16string& source, const std::u16string& text) {
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(MacomCreateErrorInfo(&iid, source.c_str(), text.c_str(), &info))) {
    SetErrorInfo(0, info);
    info->lpVtbl->Release(info);
  }
}

// The method frame: runs body (returning HRESULT); an escaping exception
// becomes its HRESULT (E_UNEXPECTED unless it is a ComError) with the
// message as error description.
template <class F>
HRESULT SafeCall(const IID& iid, const std::u16string& source, F&& body,
                 Widener widen = WidenLatin1) {
  try {
    return body();
  } catch (const ComError& e) {
    SetError(iid, source, widen(e.what()));
    return e.hr();
  } catch (const std::bad_alloc&) {
    SetError(iid, source, u"Out of memory");
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    SetError(iid, source, widen(e.what()));
    return E_UNEXPECTED;
  } catch (...) {  // the COM frame: no exception leaves a method
    SetError(iid, source, u"Unexpected failure");
    return E_UNEXPECTED;
  }
}

// Counts of a server library: live objects (factories included) and
// LockServer locks. DllCanUnloadNow answers S_OK only when both are 0.
struct ServerCounts {
  std::atomic<long> objects{0};
  std::atomic<long> locks{0};
  HRESULT CanUnloadNow() const { return objects.load() == 0 && locks.load() == 0 ? S_OK : S_FALSE; }
};

// ---- objects ----

class Object {
 public:
  // `vtbl` is the class's function table (IDispatch slots first).
  Object(const void* vtbl, const MACOM_INTERFACE& info, ServerCounts& counts)
      : info_(info), counts_(counts) {
    face_.lpVtbl = vtbl;
    face_.self = this;
    counts_.objects++;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { counts_.objects--; }

  IDispatch* Dispatch() { return reinterpret_cast<IDispatch*>(&face_); }
  template <class Itf>
  Itf* As() {
    return reinterpret_cast<Itf*>(&face_);
  }
  static Object* From(const void* itf) { return static_cast<const Face*>(itf)->self; }

  ULONG AddRef() { return ++refs_; }
  // A reference only while the object is not being destroyed.
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  ULONG Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid && (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IDispatch) ||
                 IsEqualIID(riid, info_.iid))) {
      AddRef();
      *ppv = &face_;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  const MACOM_INTERFACE& Info() const { return info_; }
  // Serialises the members of one object.
  std::recursive_mutex& Mutex() { return mu_; }

 private:
  struct Face {
    const void* lpVtbl;
    Object* self;
  } face_;
  std::atomic<ULONG> refs_{1};
  const MACOM_INTERFACE& info_;
  ServerCounts& counts_;
  std::recursive_mutex mu_;
};

// The IDispatch slots of a function table for interface Itf.
template <class Itf>
struct DispatchSlots {
  static HRESULT QueryInterface(Itf* This, REFIID riid, void** ppv) {
    return Object::From(This)->QueryInterface(riid, ppv);
  }
  static ULONG AddRef(Itf* This) { return Object::From(This)->AddRef(); }
  static ULONG Release(Itf* This) { return Object::From(This)->Release(); }
  static HRESULT GetTypeInfoCount(Itf*, UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;  // type information is the member table, not a type library object
    return S_OK;
  }
  static HRESULT GetTypeInfo(Itf*, UINT, LCID, struct ITypeInfo** out) {
    if (out) *out = nullptr;
    return DISP_E_BADINDEX;
  }
  static HRESULT GetIDsOfNames(Itf* This, REFIID riid, LPOLESTR* names, UINT count, LCID,
                               DISPID* ids) {
    if (riid && !IsEqualIID(riid, &IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return MacomGetIDsOfNames(&Object::From(This)->Info(), names, count, ids);
  }
  static HRESULT Invoke(Itf* This, DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    if (riid && !IsEqualIID(riid, &IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return MacomInvoke(&Object::From(This)->Info(), This, id, flags, params, result, excepInfo,
                       argErr);
  }
};

#define MACOM_DISPATCH_INIT(Itf)                                                   \
  ::macom::DispatchSlots<Itf>::QueryInterface, ::macom::DispatchSlots<Itf>::AddRef, \
      ::macom::DispatchSlots<Itf>::Release, ::macom::DispatchSlots<Itf>::GetTypeInfoCount, \
      ::macom::DispatchSlots<Itf>::GetTypeInfo, ::macom::DispatchSlots<Itf>::GetIDsOfNames, \
      ::macom::DispatchSlots<Itf>::Invoke

// ---- member-table rows from function-table fields ----

// [in] parameters by their C type; [in, out] parameters are pointers.
template <class T>
struct Param;
template <>
struct Param<BSTR> {
  static constexpr VARTYPE vt = VT_BSTR;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static BSTR Get(VARIANT& v) { return v.bstrVal; }
};
template <>
struct Param<int32_t> {
  static constexpr VARTYPE vt = VT_I4;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static int32_t Get(VARIANT& v) { return v.lVal; }
};
template <>
struct Param<VARIANT_BOOL> {
  static constexpr VARTYPE vt = VT_BOOL;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static VARIANT_BOOL Get(VARIANT& v) { return v.boolVal; }
};
template <>
struct Param<double> {
  static constexpr VARTYPE vt = VT_R8;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static double Get(VARIANT& v) { return v.dblVal; }
};
template <>
struct Param<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static VARIANT Get(VARIANT& v) { return v; }
};
template <>
struct Param<IDispatch*> {
  static constexpr VARTYPE vt = VT_DISPATCH;
  static constexpr uint16_t flags = MACOM_PARAM_IN;
  static IDispatch* Get(VARIANT& v) { return v.pdispVal; }
};
template <>
struct Param<BSTR*> {
  static constexpr VARTYPE vt = VT_BSTR;
  static constexpr uint16_t flags = MACOM_PARAM_IN | MACOM_PARAM_OUT;
  static BSTR* Get(VARIANT& v) { return v.pbstrVal; }
};
template <>
struct Param<int32_t*> {
  static constexpr VARTYPE vt = VT_I4;
  static constexpr uint16_t flags = MACOM_PARAM_IN | MACOM_PARAM_OUT;
  static int32_t* Get(VARIANT& v) { return v.plVal; }
};
template <>
struct Param<VARIANT*> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static constexpr uint16_t flags = MACOM_PARAM_IN | MACOM_PARAM_OUT;
  static VARIANT* Get(VARIANT& v) { return v.pvarVal; }
};

// [out, retval] parameters: the place in the result VARIANT.
template <class T>
struct Ret;
template <>
struct Ret<BSTR*> {
  static constexpr VARTYPE vt = VT_BSTR;
  static BSTR* Prepare(VARIANT& r) {
    r.vt = VT_BSTR;
    r.bstrVal = nullptr;
    return &r.bstrVal;
  }
};
template <>
struct Ret<int32_t*> {
  static constexpr VARTYPE vt = VT_I4;
  static int32_t* Prepare(VARIANT& r) {
    r.vt = VT_I4;
    return &r.lVal;
  }
};
template <>
struct Ret<VARIANT_BOOL*> {
  static constexpr VARTYPE vt = VT_BOOL;
  static VARIANT_BOOL* Prepare(VARIANT& r) {
    r.vt = VT_BOOL;
    return &r.boolVal;
  }
};
template <>
struct Ret<VARIANT*> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static VARIANT* Prepare(VARIANT& r) { return &r; }
};

template <size_t Slot, bool HasRet, class F>
struct Member;

template <size_t Slot, bool HasRet, class Itf, class... P>
struct Member<Slot, HasRet, HRESULT (*)(Itf*, P...)> {
  using Fn = HRESULT (*)(Itf*, P...);
  using Args = std::tuple<P...>;
  static constexpr size_t kIn = sizeof...(P) - (HasRet ? 1 : 0);

  template <size_t... I>
  static constexpr std::array<MACOM_PARAM, kIn> MakeParams(std::index_sequence<I...>) {
    return {MACOM_PARAM{Param<std::tuple_element_t<I, Args>>::vt,
                        Param<std::tuple_element_t<I, Args>>::flags}...};
  }
  static constexpr std::array<MACOM_PARAM, kIn> kParams = MakeParams(std::make_index_sequence<kIn>{});

  static constexpr VARTYPE ResultType() {
    if constexpr (HasRet) return Ret<std::tuple_element_t<sizeof...(P) - 1, Args>>::vt;
    else return VT_EMPTY;
  }

  template <size_t... I>
  static HRESULT CallWith(Fn fn, Itf* itf, VARIANT* args, VARIANT* result,
                          std::index_sequence<I...>) {
    if constexpr (HasRet)
      return fn(itf, Param<std::tuple_element_t<I, Args>>::Get(args[I])...,
                Ret<std::tuple_element_t<sizeof...(P) - 1, Args>>::Prepare(*result));
    else
      return fn(itf, Param<std::tuple_element_t<I, Args>>::Get(args[I])...);
  }

  // Calls through the object's function table at Slot.
  static HRESULT Call(void* self, VARIANT* args, VARIANT* result) {
    auto table = *static_cast<void* const* const*>(self);
    Fn fn = reinterpret_cast<Fn>(table[Slot]);
    return CallWith(fn, static_cast<Itf*>(self), args, result, std::make_index_sequence<kIn>{});
  }

  static constexpr MACOM_MEMBER Row(const char* name, DISPID dispid, WORD kind) {
    return MACOM_MEMBER{name,         dispid,       kind,     static_cast<WORD>(Slot),
                        static_cast<UINT>(kIn), kParams.data(), ResultType(), &Call};
  }
};

// A row of a member table for field `field` of function table `Vtbl`.
// hasRet: the last parameter is the [out, retval] result.
#define MACOM_ROW(Vtbl, field, name, dispid, kind, hasRet)                                       \
  ::macom::Member<offsetof(Vtbl, field) / sizeof(void*), hasRet, decltype(Vtbl::field)>::Row( \
      name, dispid, kind)
#define MACOM_METHOD(Vtbl, field, dispid) MACOM_ROW(Vtbl, field, #field, dispid, DISPATCH_METHOD, false)
#define MACOM_METHOD_RET(Vtbl, field, dispid) \
  MACOM_ROW(Vtbl, field, #field, dispid, DISPATCH_METHOD, true)
#define MACOM_GET(Vtbl, field, name, dispid) \
  MACOM_ROW(Vtbl, field, name, dispid, DISPATCH_PROPERTYGET, true)
#define MACOM_PUT(Vtbl, field, name, dispid) \
  MACOM_ROW(Vtbl, field, name, dispid, DISPATCH_PROPERTYPUT, false)

// ---- class factory ----

// Creates an object and returns its IDispatch with one reference.
using Creator = IDispatch* (*)();

class ClassFactory {
 public:
  ClassFactory(Creator create, ServerCounts& counts) : create_(create), counts_(counts) {
    face_.lpVtbl = &kVtbl;
    face_.self = this;
    counts_.objects++;
  }
  ~ClassFactory() { counts_.objects--; }
  IClassFactory* Face() { return reinterpret_cast<IClassFactory*>(&face_); }

 private:
  static ClassFactory* Self(IClassFactory* p) { return reinterpret_cast<Face_*>(p)->self; }
  static HRESULT QueryInterface(IClassFactory* This, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid && (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IClassFactory))) {
      AddRef(This);
      *ppv = This;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG AddRef(IClassFactory* This) { return ++Self(This)->refs_; }
  static ULONG Release(IClassFactory* This) {
    ULONG n = --Self(This)->refs_;
    if (n == 0) delete Self(This);
    return n;
  }
  static HRESULT CreateInstance(IClassFactory* This, IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IDispatch* obj = nullptr;
    try {
      obj = Self(This)->create_();
    } catch (...) {  // the object's factory: a COM entry
      return E_OUTOFMEMORY;
    }
    if (!obj) return E_OUTOFMEMORY;
    HRESULT hr = obj->lpVtbl->QueryInterface(obj, riid, ppv);
    obj->lpVtbl->Release(obj);  // the caller's reference, or none on failure
    return hr;
  }
  static HRESULT LockServer(IClassFactory* This, int32_t lock) {
    if (lock) Self(This)->counts_.locks++;
    else Self(This)->counts_.locks--;
    return S_OK;
  }
  static constexpr IClassFactoryVtbl kVtbl = {QueryInterface, AddRef, Release, CreateInstance,
                                              LockServer};

  struct Face_ {
    const IClassFactoryVtbl* lpVtbl;
    ClassFactory* self;
  } face_;
  std::atomic<ULONG> refs_{1};
  Creator create_;
  ServerCounts& counts_;
};


// DllGetClassObject of a server: a class factory for the class of `clsid`
// among the server's classes (any table of entries with `clsid` and
// `create`), asked for `riid`.
template <class Class>
HRESULT GetClassObjectFrom(const Class* classes, size_t count, ServerCounts& counts, REFCLSID clsid,
                           REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!clsid) return E_INVALIDARG;
  try {
    for (size_t i = 0; i < count; i++) {
      if (!classes[i].create || !IsEqualCLSID(clsid, classes[i].clsid)) continue;
      auto* factory = new ClassFactory(classes[i].create, counts);
      IClassFactory* face = factory->Face();
      HRESULT hr = face->lpVtbl->QueryInterface(face, riid, ppv);
      face->lpVtbl->Release(face);
      return hr;
    }
  } catch (...) {  // a COM entry point
    return E_OUTOFMEMORY;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// A server's texts are 8-bit (Windows-1252); its BSTRs are UTF-16. A null
// BSTR reads as "".
inline std::string FromBstr(BSTR b) {
  if (!b) return {};
  return platform::Utf16ToCp1252(std::u16string_view(b, SysStringLen(b)));
}
inline BSTR ToBstr(const std::string& text) {
  std::u16string w = platform::Cp1252ToUtf16(text);
  BSTR b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

// DllRegisterServer's classes: ProgID <prefix>.<name> for each class that
// can be created, served by `library` (free threaded); stops at the first
// failure.
template <class Class>
HRESULT RegisterClassesFrom(const Class* classes, size_t count, const char* prefix,
                            const std::string& library) {
  HRESULT hr = S_OK;
  for (size_t i = 0; i < count && SUCCEEDED(hr); i++) {
    if (!classes[i].create) continue;
    const std::string progId = std::string(prefix) + "." + classes[i].name;
    hr = MacomRegisterClass(classes[i].clsid, progId.c_str(), classes[i].help, library.c_str(), "Free");
  }
  return hr;
}

// DllUnregisterServer's: every class is removed; the last failure is returned.
template <class Class>
HRESULT UnregisterClassesFrom(const Class* classes, size_t count, const char* prefix) {
  HRESULT hr = S_OK;
  for (size_t i = 0; i < count; i++) {
    if (!classes[i].create) continue;
    const std::string progId = std::string(prefix) + "." + classes[i].name;
    const HRESULT r = MacomUnregisterClass(classes[i].clsid, progId.c_str());
    if (FAILED(r)) hr = r;
  }
  return hr;
}

}  // namespace macom
