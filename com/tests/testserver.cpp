// An in-process server for the runtime's tests: one class, "MacomTest.Calc",
// whose members cover the argument kinds the dispatcher handles, and a
// second registered class whose factory the library refuses.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "com/server.h"

// Calls reach the object through the function table kVtbl, or through the member table kMembers,
// whose entries name slots of the same table type. DllGetClassObject hands out a factory built
// around NewCalc, and the Calc constructor ties each new object to both tables and to g_counts.
// The factory and the objects share g_counts, and DllCanUnloadNow answers from it. Two further
// counters, for loads and for created objects, can be read back as properties, so a caller can
// observe loading and object lifetime from outside.
#define SERVER_EXPORT extern "C" __attribute__((visibility("default")))

struct ICalc;
// Slot order is the binary contract. kVtbl is filled by position, so a new member must go into the
// same place in both.
struct ICalcVtbl {
  MACOM_IDISPATCH_SLOTS(ICalc)
  HRESULT (*Subtract)(ICalc* This, int32_t a, int32_t b, int32_t* result);   // 7
  HRESULT (*get_Name)(ICalc* This, BSTR* result);                              // 8
  HRESULT (*put_Name)(ICalc* This, BSTR value);                                // 9
  HRESULT (*Concat)(ICalc* This, BSTR a, VARIANT b, BSTR* result);            // 10
  HRESULT (*Swap)(ICalc* This, BSTR* a, int32_t* b);                           // 11
  HRESULT (*Fail)(ICalc* This, BSTR message);                                  // 12
  HRESULT (*Child)(ICalc* This, VARIANT* result);                              // 13
  HRESULT (*Negate)(ICalc* This, VARIANT_BOOL b, VARIANT_BOOL* result);        // 14
  HRESULT (*get_Live)(ICalc* This, int32_t* result);                           // 15
  HRESULT (*get_Loads)(ICalc* This, int32_t* result);                          // 16
  HRESULT (*get_Created)(ICalc* This, int32_t* result);                        // 17
};
struct ICalc {
  const ICalcVtbl* lpVtbl;
};

namespace {

const CLSID kCalcClsid = {0x5A0E1C2B, 0x33A1, 0x4B7E, {0x91, 0x0C, 0x6F, 0x21, 0x8D, 0x44, 0x10, 0x01}};
const CLSID kRefusedClsid = {0x5A0E1C2B, 0x33A1, 0x4B7E, {0x91, 0x0C, 0x6F, 0x21, 0x8D, 0x44, 0x10, 0x02}};
const IID kCalcIid = {0x5A0E1C2B, 0x33A1, 0x4B7E, {0x91, 0x0C, 0x6F, 0x21, 0x8D, 0x44, 0x10, 0x03}};

macom::ServerCounts g_counts;
// Counts the loads of this file: a fresh load starts again at 1.
std::atomic<int> g_loads{0};
// Runs when the library is loaded. g_loads has a constant initializer, so it already holds 0 here
// and no later initialization wipes out the increment.
__attribute__((constructor)) void OnLoad() { g_loads++; }
// Objects made since this file was loaded.
std::atomic<int> g_created{0};

IDispatch* NewCalc();

class Calc : public macom::Object {
 public:
  Calc();
  std::u16string name = u"calc";
};

// The downcast holds because kVtbl is installed only by Calc's constructor, so an ICalc using
// these functions is part of a Calc.
Calc* Self(ICalc* This) { return static_cast<Calc*>(macom::Object::From(This)); }

template <class F>
HRESULT Frame(F&& f) {
  return macom::SafeCall(kCalcIid, u"MacomTest.Calc", f);
}

BSTR Make(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

HRESULT Subtract(ICalc*, int32_t a, int32_t b, int32_t* r) {
  *r = a - b;
  return S_OK;
}
HRESULT GetName(ICalc* This, BSTR* r) {
  // The lock covers reading the name and copying it into a new BSTR, so a concurrent PutName
  // cannot change the text halfway. The caller owns the returned string.
  std::lock_guard<std::recursive_mutex> l(Self(This)->Mutex());
  *r = Make(Self(This)->name);
  return S_OK;
}
HRESULT PutName(ICalc* This, BSTR v) {
  std::lock_guard<std::recursive_mutex> l(Self(This)->Mutex());
  // Text copies the characters, embedded nulls included, so v stays the caller's to free. A null
  // BSTR sets an empty name.
  Self(This)->name = Text(v);
  return S_OK;
}
HRESULT Concat(ICalc*, BSTR a, VARIANT b, BSTR* r) {
  VARIANT t;
  VariantInit(&t);
  // Turns b into text whatever its type: "x" with the integer 5 gives "x|5", and with a true
  // boolean "x|True" because of VARIANT_ALPHABOOL. On failure t is still empty, so the early
  // return leaves nothing to free.
  HRESULT hr = VariantChangeType(&t, &b, VARIANT_ALPHABOOL, VT_BSTR);
  if (FAILED(hr)) return hr;
  *r = Make(Text(a) + u"|" + Text(t.bstrVal));
  VariantClear(&t);
  return S_OK;
}
HRESULT Swap(ICalc*, BSTR* a, int32_t* b) {
  // Both arguments are in and out: "abc" and 5 come back as "cba" and -5. The old text is copied
  // before its BSTR is freed, since the replacement is built from it.
  std::u16string old = Text(*a);
  SysFreeString(*a);
  *a = Make(std::u16string(old.rbegin(), old.rend()));
  *b = -*b;
  return S_OK;
}
HRESULT Fail(ICalc*, BSTR message) {
  return Frame([&]() -> HRESULT {
    std::string m;
    for (char16_t c : Text(message)) m += static_cast<char>(c);
    // Thrown inside the Frame call, so the exception meets SafeCall rather than the caller of a
    // plain function pointer.
    throw macom::ComError(E_FAIL, m);
  });
}
HRESULT Child(ICalc*, VARIANT* r) {
  // The new object's reference passes to the caller through r. Whatever r held before is
  // overwritten without being cleared.
  r->vt = VT_DISPATCH;
  r->pdispVal = NewCalc();
  return S_OK;
}
// A logical test, not a bitwise one: any nonzero b yields VARIANT_FALSE.
HRESULT Negate(ICalc*, VARIANT_BOOL b, VARIANT_BOOL* r) {
  *r = b ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}
HRESULT GetLive(ICalc*, int32_t* r) {
  *r = static_cast<int32_t>(g_counts.objects.load());
  return S_OK;
}
HRESULT GetLoads(ICalc*, int32_t* r) {
  *r = g_loads.load();
  return S_OK;
}
HRESULT GetCreated(ICalc*, int32_t* r) {
  *r = g_created.load();
  return S_OK;
}

// Several neighbours, such as GetLive, GetLoads and GetCreated, share a signature, so the compiler
// would not notice if they were swapped.
const ICalcVtbl kVtbl = {MACOM_DISPATCH_INIT(ICalc), Subtract, GetName, PutName, Concat, Swap,
                         Fail,  Child,   Negate,  GetLive, GetLoads, GetCreated};

// The getter and putter of Name share number 2, which makes them two halves of one property.
const MACOM_MEMBER kMembers[] = {
    MACOM_METHOD_RET(ICalcVtbl, Subtract, 1),
    MACOM_GET(ICalcVtbl, get_Name, "Name", 2),
    MACOM_PUT(ICalcVtbl, put_Name, "Name", 2),
    MACOM_METHOD_RET(ICalcVtbl, Concat, 3),
    MACOM_METHOD(ICalcVtbl, Swap, 4),
    MACOM_METHOD(ICalcVtbl, Fail, 5),
    MACOM_METHOD_RET(ICalcVtbl, Child, 6),
    MACOM_METHOD_RET(ICalcVtbl, Negate, 7),
    MACOM_GET(ICalcVtbl, get_Live, "Live", 8),
    MACOM_GET(ICalcVtbl, get_Loads, "Loads", 9),
    MACOM_GET(ICalcVtbl, get_Created, "Created", 10),
};
const MACOM_INTERFACE kInfo = {"ICalc", &kCalcIid, sizeof kMembers / sizeof kMembers[0], kMembers};

Calc::Calc() : macom::Object(&kVtbl, kInfo, g_counts) { g_created++; }

IDispatch* NewCalc() { return (new Calc)->Dispatch(); }

// Asks the loader which file contains the address of NewCalc, so the path registered is that of
// this library and not of the host program.
std::string ThisFile() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&NewCalc), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

}  // namespace

SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only the calculator has a factory. kRefusedClsid is registered below but ends here with
  // CLASS_E_CLASSNOTAVAILABLE.
  if (!IsEqualCLSID(clsid, &kCalcClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new macom::ClassFactory(&NewCalc, g_counts);
  HRESULT hr = factory->Face()->lpVtbl->QueryInterface(factory->Face(), riid, ppv);
  // Drops the creating reference. After a successful QueryInterface the caller's reference keeps
  // the factory alive; after a failed one the factory goes away here.
  factory->Face()->lpVtbl->Release(factory->Face());
  return hr;
}

SERVER_EXPORT HRESULT DllCanUnloadNow(void) { return g_counts.CanUnloadNow(); }

SERVER_EXPORT HRESULT DllRegisterServer(void) {
  std::string path = ThisFile();
  HRESULT hr = MacomRegisterClass(&kCalcClsid, "MacomTest.Calc", "Test calculator", path.c_str(), "Free");
  if (SUCCEEDED(hr))
    hr = MacomRegisterClass(&kRefusedClsid, "MacomTest.Refused", "Refused", path.c_str(), "Free");
  return hr;
}

SERVER_EXPORT HRESULT DllUnregisterServer(void) {
  // The result reports only the calculator's removal; the refused class is removed as well,
  // whatever the first call returned.
  HRESULT hr = MacomUnregisterClass(&kCalcClsid, "MacomTest.Calc");
  MacomUnregisterClass(&kRefusedClsid, "MacomTest.Refused");
  return hr;
}
