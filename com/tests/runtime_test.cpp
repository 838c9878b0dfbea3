// The runtime over a test server: BSTRs, VARIANT conversions, identifiers,
// registration, creation by ProgID, the module cache, and the dispatcher
// driven by the C script host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include "macom.h"
#include "platform/registry.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"

namespace {

// Widens char by char, so it suits ASCII literals only. The result is a temporary: W(...).c_str()
// is valid until the end of the full expression, enough for one call but not for a stored pointer.
std::u16string W(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// Copies the C string that the script host allocates and frees it here. A null result reads as "",
// so null and empty text look the same to a test.
std::string Utf8(BSTR b) {
  char* s = sh_bstr_utf8(b, nullptr);
  std::string out = s ? s : "";
  free(s);
  return out;
}

std::string Str(const VARIANT& v) {
  char* s = sh_string(&v);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

// The registry tests spell this identifier out as {5A0E1C2B-33A1-4B7E-910C-6F218D441001}; the
// first two bytes of the last array form the fourth group. Change the constant and those strings
// together.
const CLSID kCalc = {0x5A0E1C2B, 0x33A1, 0x4B7E, {0x91, 0x0C, 0x6F, 0x21, 0x8D, 0x44, 0x10, 0x01}};
// Differs from kCalc in the last byte only. CreationFailures expects "class not available" for it,
// not "not registered": the registry lookup succeeds and the refusal comes after it.
const CLSID kRefused = {0x5A0E1C2B, 0x33A1, 0x4B7E, {0x91, 0x0C, 0x6F, 0x21, 0x8D, 0x44, 0x10, 0x02}};

TEST(Bstr, LengthsComeFromThePrefix) {
  // The zero in the middle tells a stored length from a scanned one: a scan would stop at 1, the
  // prefix says 3 characters, or 6 bytes.
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[3], 0);  // terminated
  SysFreeString(b);

  // An odd byte count is kept as it is, while the character count rounds down: 3 / 2 = 1.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);

  // Null stands for an empty string: its length is 0 and freeing it does nothing. SysAllocString
  // passes null through instead of making an empty string.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  BSTR hello = SysAllocString(u"hello");
  EXPECT_EQ(SysStringLen(hello), 5u);
  SysFreeString(hello);
}

// One conversion. make builds a new source for its row, since the loop clears it afterwards; a
// lambda without captures converts to this plain function pointer. text stays null in failing
// rows, where it is not read.
struct ChangeCase {
  const char* name;
  VARIANT (*make)();
  VARTYPE to;
  HRESULT hr;
  const char* text;  // the converted value as text (VARIANT_ALPHABOOL)
};

VARIANT I4(int32_t v) { return sh_int(v); }
VARIANT R8(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

// Rounding goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where rounding half up would
// give 3 for the first. Limits are those of the target: 40000 exceeds 32767 and 3e9 exceeds
// 2147483647. Date 0 is 30 December 1899, so 2 is 1 January 1900 and 2.5 is noon that day. Text
// may have spaces around the number, but letters after it refuse the whole.
TEST(Variant, ChangeTypeTable) {
  static const ChangeCase cases[] = {
      {"empty to I4", [] { VARIANT v; VariantInit(&v); return v; }, VT_I4, S_OK, "0"},
      {"empty to text", [] { VARIANT v; VariantInit(&v); return v; }, VT_BSTR, S_OK, ""},
      {"text to I4", [] { return sh_text(" -12 "); }, VT_I4, S_OK, "-12"},
      {"decimal text rounds half even", [] { return sh_text("2.5"); }, VT_I4, S_OK, "2"},
      {"3.5 rounds up", [] { return R8(3.5); }, VT_I4, S_OK, "4"},
      {"letters", [] { return sh_text("12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"empty text", [] { return sh_text(""); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"I4 overflow to I2", [] { return I4(40000); }, VT_I2, DISP_E_OVERFLOW, nullptr},
      {"R8 overflow to I4", [] { return R8(3e9); }, VT_I4, DISP_E_OVERFLOW, nullptr},
      {"I4 to text", [] { return I4(-7); }, VT_BSTR, S_OK, "-7"},
      {"R8 to text", [] { return R8(1.25); }, VT_BSTR, S_OK, "1.25"},
      {"bool to I4", [] { return sh_bool(1); }, VT_I4, S_OK, "-1"},
      {"text True to bool", [] { return sh_text("true"); }, VT_BOOL, S_OK, "True"},
      {"text 0 to bool", [] { return sh_text("0"); }, VT_BOOL, S_OK, "False"},
      {"I4 to bool", [] { return I4(5); }, VT_BOOL, S_OK, "True"},
      {"I4 to date", [] { return I4(2); }, VT_DATE, S_OK, "1/1/1900"},
      {"R8 to date with time", [] { return R8(2.5); }, VT_DATE, S_OK, "1/1/1900 12:00:00 PM"},
      {"text to dispatch", [] { return sh_text("x"); }, VT_DISPATCH, DISP_E_TYPEMISMATCH, nullptr},
      {"I4 to error", [] { return I4(1); }, VT_ERROR, DISP_E_TYPEMISMATCH, nullptr},
      {"to an unknown type", [] { return I4(1); }, VT_CY, DISP_E_BADVARTYPE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dst starts as VT_EMPTY, so the failure branch can tell that a refused conversion left it
    // alone.
    VARIANT src = c.make(), dst;
    VariantInit(&dst);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(dst.vt, c.to);
      EXPECT_EQ(Str(dst), c.text);
    } else {
      EXPECT_EQ(dst.vt, VT_EMPTY);  // untouched
    }
    VariantClear(&src);
    VariantClear(&dst);
  }
}

TEST(Variant, ByRefSourcesAndCopies) {
  int32_t n = 41;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  // The VARIANT holds only the address of n, so n must outlive every use of ref.
  ref.plVal = &n;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Str(out), "41");
  VariantClear(&out);
  VariantClear(&ref);  // a reference owns nothing
  EXPECT_EQ(n, 41);

  VARIANT text = sh_text("abc"), copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
  EXPECT_NE(copy.bstrVal, text.bstrVal);  // a copy of its own
  // The source goes first on purpose: a copy that shared its string would now point to freed
  // memory.
  VariantClear(&text);
  EXPECT_EQ(Str(copy), "abc");
  // In place: the destination may be the source.
  ASSERT_EQ(VariantChangeType(&copy, &copy, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Str(copy), "abc");
  VariantClear(&copy);
}

TEST(Guid, TextRoundTrip) {
  // 32 hex digits, 4 hyphens and 2 braces are 38 characters; the terminator makes 39. A buffer of
  // 38 is refused below with 0 instead of being cut short.
  OLECHAR text[39];
  ASSERT_EQ(StringFromGUID2(&kCalc, text, 39), 39);
  BSTR b = SysAllocString(text);
  EXPECT_EQ(Utf8(b), "{5A0E1C2B-33A1-4B7E-910C-6F218D441001}");
  SysFreeString(b);
  CLSID back;
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualCLSID(&back, &kCalc));
  EXPECT_EQ(StringFromGUID2(&kCalc, text, 38), 0);
  // The last group has 11 digits instead of 12; the next call has the right digits but no braces.
  // Both are refused, as the form is strict.
  EXPECT_EQ(CLSIDFromString(W("{5A0E1C2B-33A1-4B7E-910C-6F218D44100}").c_str(), &back),
            CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(W("5A0E1C2B-33A1-4B7E-910C-6F218D441001").c_str(), &back),
            CO_E_CLASSSTRING);
}

// A registry file of the test's own with the test server registered.
class Server : public ::testing::Test {
 protected:
  // The variable must be set before DllRegisterServer runs, because registration writes to the
  // file it names. An ASSERT that fails here skips the test body, but TearDown still runs.
  void SetUp() override {
    registry_ = dir.path() + "registry";
    setenv("MA_REGISTRY_FILE", registry_.c_str(), 1);
    void* lib = dlopen(MA_TEST_SERVER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // The handle is needed for registration only. Left open, it would keep the library mapped
    // after CoFreeUnusedLibraries, and the tests that expect its counters to start again would
    // fail.
    dlclose(lib);
  }
  // Unloads the server so that the next test meets fresh counters. This works only if the test has
  // released its objects and locks; a live one keeps the library loaded.
  void TearDown() override {
    CoFreeUnusedLibraries();
    unsetenv("MA_REGISTRY_FILE");
  }
  // Returns a reference the caller must release. ASSERT cannot be used in a function that returns
  // a value, so a failed creation is recorded and the test goes on.
  IDispatch* Create() {
    IDispatch* obj = nullptr;
    EXPECT_EQ(sh_create("MacomTest.Calc", &obj), S_OK);
    return obj;
  }
  // Reads a VT_I4 property; such a result owns nothing and needs no VariantClear.
  int32_t Get(IDispatch* obj, const char* name) {
    VARIANT r;
    EXPECT_EQ(sh_invoke(obj, name, DISPATCH_PROPERTYGET, nullptr, 0, &r, nullptr), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    return r.lVal;
  }

  testsupport::TempDir dir;
  std::string registry_;
};

TEST_F(Server, RegistrationKeys) {
  std::string key = "HKEY_CLASSES_ROOT\\CLSID\\{5A0E1C2B-33A1-4B7E-910C-6F218D441001}";
  EXPECT_EQ(platform::RegistryReadString(key + "\\InprocServer32", "ThreadingModel"), "Free");
  // Only part of the path is compared, because the directory depends on the build.
  EXPECT_NE(platform::RegistryReadString(key + "\\InprocServer32", "").find("macom_testserver"),
            std::string::npos);
  EXPECT_EQ(platform::RegistryReadString(key + "\\ProgID", ""), "MacomTest.Calc");
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(W("mactest.calc").c_str(), &clsid), CO_E_CLASSSTRING);
  ASSERT_EQ(CLSIDFromProgID(W("macomtest.CALC").c_str(), &clsid), S_OK);  // any case
  EXPECT_TRUE(IsEqualCLSID(&clsid, &kCalc));

  // An alias ProgID, then everything removed again.
  ASSERT_EQ(MacomRegisterProgID("Other.Calc", &kCalc), S_OK);
  ASSERT_EQ(CLSIDFromProgID(W("Other.Calc").c_str(), &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(&clsid, &kCalc));
  // A backslash would start a subkey, so PlainName refuses the name before the registry is opened.
  EXPECT_EQ(MacomRegisterProgID("Bad\\Name", &kCalc), E_INVALIDARG);
  // PlainName checks the ProgID only, so the line break in the description gets as far as
  // reg.Write. Its refusal ends the edit before the ProgID is reached, which the next check
  // confirms.
  EXPECT_EQ(MacomRegisterClass(&kRefused, "Line.Break", "a\nb", MA_TEST_SERVER, "Free"),
            SELFREG_E_CLASS);
  EXPECT_FALSE(platform::RegistryKeyExists("HKEY_CLASSES_ROOT\\Line.Break"));
  ASSERT_EQ(MacomUnregisterProgID("Other.Calc"), S_OK);
  EXPECT_FALSE(platform::RegistryKeyExists("HKEY_CLASSES_ROOT\\Other.Calc"));
  // The class was registered once, so there is no Previous key to go back to: the class key and
  // the ProgID are both deleted.
  ASSERT_EQ(MacomUnregisterClass(&kCalc, "MacomTest.Calc"), S_OK);
  EXPECT_FALSE(platform::RegistryKeyExists(key));
  EXPECT_EQ(CLSIDFromProgID(W("MacomTest.Calc").c_str(), &clsid), CO_E_CLASSSTRING);
  IDispatch* obj = nullptr;
  EXPECT_EQ(CoCreateInstance(&kCalc, nullptr, CLSCTX_SERVER, &IID_IDispatch,
                             reinterpret_cast<void**>(&obj)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(obj, nullptr);
}

// Two libraries serving the same class: the one registered last serves it;
// unregistering it hands the class back to the other, with the ProgIDs
// that named the class before.
TEST_F(Server, UnregisteringTheLaterServerHandsTheClassBack) {
  const std::string key = "HKEY_CLASSES_ROOT\\CLSID\\{5A0E1C2B-33A1-4B7E-910C-6F218D441001}";
  auto server = [&] { return platform::RegistryReadString(key + "\\InprocServer32", ""); };
  // True only if the ProgID resolves and leads to kCalc; a name left pointing to another class
  // would not count.
  auto names = [](const char* progId) {
    CLSID clsid;
    return CLSIDFromProgID(W(progId).c_str(), &clsid) == S_OK && IsEqualCLSID(&clsid, &kCalc);
  };
  const std::string first = server();
  ASSERT_NE(first.find("macom_testserver"), std::string::npos);
  const std::string later = dir.path() + "later.so";
  // MacomRegisterClass compares server paths as text, so a link to the same file counts as another
  // library. access follows the link and finds the file there.
  ASSERT_EQ(symlink(MA_TEST_SERVER, later.c_str()), 0);
  ASSERT_EQ(MacomRegisterProgID("Alias.Calc", &kCalc), S_OK);

  // A ProgID of its own.
  ASSERT_EQ(MacomRegisterClass(&kCalc, "Later.Calc", "later", later.c_str(), "Apartment"), S_OK);
  EXPECT_EQ(server(), later);
  // Registering the same path again must leave Previous alone. If it were rewritten, it would hold
  // the later library itself and the way back to the first would be lost.
  ASSERT_EQ(MacomRegisterClass(&kCalc, "Later.Calc", "later", later.c_str(), "Apartment"), S_OK);
  // Restores the class from Previous. Later.Calc is neither the kept ProgID nor the previous one,
  // so it is deleted; Alias.Calc is not touched.
  ASSERT_EQ(MacomUnregisterClass(&kCalc, "Later.Calc"), S_OK);
  EXPECT_EQ(server(), first);
  EXPECT_EQ(platform::RegistryReadString(key + "\\InprocServer32", "ThreadingModel"), "Free");
  EXPECT_EQ(platform::RegistryReadString(key + "\\ProgID", ""), "MacomTest.Calc");
  EXPECT_FALSE(names("Later.Calc"));
  EXPECT_TRUE(names("MacomTest.Calc"));
  EXPECT_TRUE(names("Alias.Calc"));
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  obj->lpVtbl->Release(obj);

  // The ProgID the first one registered too: it stays, leading back.
  ASSERT_EQ(MacomRegisterClass(&kCalc, "Alias.Calc", "later", later.c_str(), "Free"), S_OK);
  ASSERT_EQ(MacomUnregisterClass(&kCalc, "Alias.Calc"), S_OK);
  EXPECT_EQ(server(), first);
  EXPECT_TRUE(names("Alias.Calc"));
  EXPECT_TRUE(names("MacomTest.Calc"));

  // A previous server whose file is gone is not handed anything.
  const std::string gone = dir.path() + "gone.so";
  ASSERT_EQ(symlink(MA_TEST_SERVER, gone.c_str()), 0);
  ASSERT_EQ(MacomRegisterClass(&kCalc, "MacomTest.Calc", "", gone.c_str(), "Free"), S_OK);
  // Previous holds one server only. The call before stored the first library there; this one
  // replaces it with gone.so, so the first is no longer remembered.
  ASSERT_EQ(MacomRegisterClass(&kCalc, "MacomTest.Calc", "", later.c_str(), "Free"), S_OK);
  // With the file removed, access fails and MacomUnregisterClass deletes the class instead of
  // restoring it. The link must go before that call.
  ASSERT_EQ(unlink(gone.c_str()), 0);
  ASSERT_EQ(MacomUnregisterClass(&kCalc, "MacomTest.Calc"), S_OK);
  EXPECT_FALSE(platform::RegistryKeyExists(key));
  EXPECT_FALSE(names("MacomTest.Calc"));
  // Unregistering the class removes only the ProgID passed to it, so the alias is taken away
  // separately.
  ASSERT_EQ(MacomUnregisterProgID("Alias.Calc"), S_OK);
}

TEST_F(Server, CreationFailures) {
  // Starts as a non-null value, so the null check after the first call proves that the failing
  // call cleared it.
  void* obj = reinterpret_cast<void*>(1);
  // Only in-process servers exist.
  EXPECT_EQ(CoCreateInstance(&kCalc, nullptr, CLSCTX_LOCAL_SERVER, &IID_IDispatch, &obj),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(CoCreateInstance(&kRefused, nullptr, CLSCTX_INPROC_SERVER, &IID_IDispatch, &obj),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(CoCreateInstance(&kCalc, reinterpret_cast<IUnknown*>(&obj), CLSCTX_SERVER,
                             &IID_IDispatch, &obj),
            CLASS_E_NOAGGREGATION);
  // Any identifier the object does not know will do. The class itself is found, so the failure
  // comes from QueryInterface.
  IID unknownItf = kCalc;
  unknownItf.Data1 = 1;
  EXPECT_EQ(CoCreateInstance(&kCalc, nullptr, CLSCTX_SERVER, &unknownItf, &obj), E_NOINTERFACE);
  // A registered file that is gone.
  ASSERT_TRUE(platform::RegistryWriteString(
      "HKEY_CLASSES_ROOT\\CLSID\\{5A0E1C2B-33A1-4B7E-910C-6F218D441001}\\InprocServer32", "",
      dir.path() + "missing.so"));
  // The class is still registered, so the error names the missing library, not a missing class.
  EXPECT_EQ(CoCreateInstance(&kCalc, nullptr, CLSCTX_SERVER, &IID_IDispatch, &obj),
            CO_E_DLLNOTFOUND);
}

TEST_F(Server, OneLibraryPerFileUntilFreed) {
  // A second path to the same file reaches the same loaded library.
  std::string link = dir.path() + "calc-link.so";
  ASSERT_EQ(symlink(MA_TEST_SERVER, link.c_str()), 0);

  IDispatch* a = Create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Get(a, "Loads"), 1);
  EXPECT_EQ(Get(a, "Live"), 1);
  // The class now names the link, a different path to the same file. Had the runtime loaded a
  // second copy, that copy's own counter would give Created as 1 below, not 2.
  ASSERT_EQ(MacomRegisterClass(&kCalc, "MacomTest.Calc", "", link.c_str(), "Free"), S_OK);
  IDispatch* b = Create();  // through the other path
  EXPECT_EQ(Get(b, "Created"), 2);
  EXPECT_EQ(Get(a, "Live"), 2);
  b->lpVtbl->Release(b);
  CoFreeUnusedLibraries();  // a is alive: the library stays
  EXPECT_EQ(Get(a, "Live"), 1);
  EXPECT_EQ(Get(a, "Loads"), 1);
  a->lpVtbl->Release(a);
  CoFreeUnusedLibraries();  // now it goes; the next creation loads it afresh

  IDispatch* c = Create();
  // The count restarts at 1 because the library's static data went with the unloaded copy.
  EXPECT_EQ(Get(c, "Created"), 1);
  EXPECT_EQ(Get(c, "Live"), 1);
  c->lpVtbl->Release(c);
}

TEST_F(Server, ALockedServerStaysLoaded) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(&kCalc, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 1), S_OK);
  IDispatch* a = nullptr;
  ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IDispatch,
                                            reinterpret_cast<void**>(&a)),
            S_OK);
  EXPECT_EQ(Get(a, "Live"), 2);  // the object and the factory
  a->lpVtbl->Release(a);
  factory->lpVtbl->Release(factory);
  // No object or factory is left, so the lock alone must keep the library: CanUnloadNow needs both
  // counts at 0.
  CoFreeUnusedLibraries();  // locked: stays
  IDispatch* b = Create();
  EXPECT_EQ(Get(b, "Created"), 2);  // the same loaded file
  EXPECT_EQ(Get(b, "Live"), 1);
  // The lock is counted for the library, not for the factory that took it, so a newly obtained
  // factory can undo it. Each LockServer(1) needs its LockServer(0), or the library never unloads.
  ASSERT_EQ(CoGetClassObject(&kCalc, CLSCTX_INPROC_SERVER, nullptr, &IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->lpVtbl->LockServer(factory, 0);
  factory->lpVtbl->Release(factory);
  b->lpVtbl->Release(b);
  CoFreeUnusedLibraries();
  IDispatch* c = Create();
  EXPECT_EQ(Get(c, "Created"), 1);  // loaded afresh
  c->lpVtbl->Release(c);
}

TEST_F(Server, DispatchByName) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  VARIANT r;

  // Arguments in natural order reach the member in declaration order.
  VARIANT args[2] = {sh_int(10), sh_text("3")};  // "3" coerced to I4
  // 10 - 3 = 7; arguments passed on in the wrong order would give -7. The name is matched without
  // regard to case.
  ASSERT_EQ(sh_invoke(obj, "SUBTRACT", 0, args, 2, &r, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 7);
  VariantClear(&args[1]);

  // Property put with the named DISPID_PROPERTYPUT, then get.
  VARIANT name = sh_int(42);
  // Name is text, so the number put here is converted and reads back as the string "42".
  ASSERT_EQ(sh_put(obj, "name", &name), S_OK);
  ASSERT_EQ(sh_invoke(obj, "Name", 0, nullptr, 0, &r, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(Str(r), "42");
  VariantClear(&r);

  // A VARIANT parameter takes any value, also through a reference.
  VARIANT inner = sh_bool(1);
  VARIANT concat[2] = {sh_text("a"), {}};
  concat[1].vt = VT_BYREF | VT_VARIANT;
  concat[1].pvarVal = &inner;
  ASSERT_EQ(sh_invoke(obj, "Concat", 0, concat, 2, &r, nullptr), S_OK);
  EXPECT_EQ(Str(r), "a|True");
  VariantClear(&r);
  // Only the text is cleared: the other argument is a reference to inner and owns nothing.
  VariantClear(&concat[0]);

  // [in, out]: by-reference arguments are written back.
  BSTR text = sh_bstr("abc");
  int32_t number = 5;
  VARIANT swap[2];
  swap[0].vt = VT_BYREF | VT_BSTR;
  swap[0].pbstrVal = &text;
  swap[1].vt = VT_BYREF | VT_I4;
  swap[1].plVal = &number;
  ASSERT_EQ(sh_invoke(obj, "Swap", 0, swap, 2, nullptr, nullptr), S_OK);
  EXPECT_EQ(Utf8(text), "cba");
  EXPECT_EQ(number, -5);
  // Frees whatever text points to after the call, since an [in, out] member may replace the
  // caller's string.
  SysFreeString(text);
  // ... also through VT_BYREF | VT_VARIANT, which then holds the member's type.
  VARIANT vtext = sh_text("xy"), vnum = sh_text("8");
  swap[0].vt = VT_BYREF | VT_VARIANT;
  swap[0].pvarVal = &vtext;
  swap[1].vt = VT_BYREF | VT_VARIANT;
  swap[1].pvarVal = &vnum;
  // vnum goes in as the text "8" and comes back as the number -8: the reference receives the type
  // the member declares, not the one the caller supplied.
  ASSERT_EQ(sh_invoke(obj, "swap", 0, swap, 2, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(vtext), "yx");
  EXPECT_EQ(vnum.vt, VT_I4);
  EXPECT_EQ(vnum.lVal, -8);
  VariantClear(&vtext);

  VARIANT b = sh_bool(0);
  ASSERT_EQ(sh_invoke(obj, "Negate", 0, &b, 1, &r, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);

  // A returned object holds one reference of its own.
  ASSERT_EQ(sh_invoke(obj, "Child", 0, nullptr, 0, &r, nullptr), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(Get(obj, "Live"), 2);
  // Clearing the result releases the child, which brings Live from 2 back to 1. Without it the
  // child would keep the library loaded.
  VariantClear(&r);
  EXPECT_EQ(Get(obj, "Live"), 1);
  obj->lpVtbl->Release(obj);
}

TEST_F(Server, DispatchErrors) {
  IDispatch* obj = Create();
  ASSERT_NE(obj, nullptr);
  VARIANT r;
  EXCEPINFO e;
  DISPID ids[2] = {0, 0};
  BSTR names[2] = {sh_bstr("Subtract"), sh_bstr("a")};
  // One unknown name fails the whole call, yet each entry of ids is still filled in, so a caller
  // can see which name was not found.
  EXPECT_EQ(obj->lpVtbl->GetIDsOfNames(obj, &IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);  // the member is still found
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  SysFreeString(names[0]);
  SysFreeString(names[1]);

  EXPECT_EQ(sh_invoke(obj, "Nothing", 0, nullptr, 0, &r, nullptr), DISP_E_UNKNOWNNAME);
  VARIANT one = sh_int(1);
  EXPECT_EQ(sh_invoke(obj, "Subtract", 0, &one, 1, &r, nullptr), DISP_E_BADPARAMCOUNT);
  VARIANT bad[2] = {sh_int(1), sh_text("x1")};
  EXPECT_EQ(sh_invoke(obj, "Subtract", 0, bad, 2, &r, nullptr), DISP_E_TYPEMISMATCH);
  VariantClear(&bad[1]);
  // A put on a member that has none, a get on a put-only call.
  EXPECT_EQ(sh_put(obj, "Subtract", &one), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(sh_put(obj, "Live", &one), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(sh_invoke(obj, "Subtract", DISPATCH_PROPERTYGET, bad, 2, &r, nullptr),
            DISP_E_MEMBERNOTFOUND);

  // Named arguments other than the put value.
  DISPID named = 0;
  VARIANT two[2] = {sh_int(1), sh_int(2)};
  // Two arguments, one of them named with identifier 0. The only named argument accepted is the
  // value of a put, DISPID_PROPERTYPUT (-3).
  DISPPARAMS params = {two, &named, 2, 1};
  EXPECT_EQ(obj->lpVtbl->Invoke(obj, 1, &IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr,
                                nullptr),
            DISP_E_NONAMEDARGS);
  IID other = kCalc;
  // Drops the named argument so that the wrong interface identifier is the only reason left to
  // refuse the call. The raw member identifier 1 is Subtract, as found above.
  params.cNamedArgs = 0;
  EXPECT_EQ(obj->lpVtbl->Invoke(obj, 1, &other, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);

  // References that come back to themselves (the argument itself, a
  // two- and a three-step cycle, a cycle behind a plain step) are refused,
  // for a VARIANT parameter (Concat) and a typed one (Subtract), in and out.
  {
    VARIANT ring[4];
    const struct {
      const char* name;
      // In "tail" the steps run 0, 1, 2, 3, 1: the chain never returns to its start, so a check
      // that compares with the first element only would loop for ever.
      std::vector<int> next;  // ring[i] refers to ring[next[i]]
    } cases[] = {{"self", {0}}, {"two", {1, 0}}, {"three", {1, 2, 0}}, {"tail", {1, 2, 3, 1}}};
    for (const auto& c : cases) {
      for (size_t i = 0; i < c.next.size(); ++i) {
        ring[i].vt = VT_BYREF | VT_VARIANT;
        ring[i].pvarVal = &ring[c.next[i]];
      }
      // The array holds a copy of ring[0], so even in "self" the argument is one step outside the
      // cycle: the copy points to ring[0], which points to itself.
      VARIANT concat[2] = {sh_text("a"), ring[0]};
      EXPECT_EQ(sh_invoke(obj, "Concat", 0, concat, 2, &r, nullptr), DISP_E_TYPEMISMATCH) << c.name;
      VariantClear(&concat[0]);
      VARIANT sub[2] = {sh_int(1), ring[0]};
      EXPECT_EQ(sh_invoke(obj, "Subtract", 0, sub, 2, &r, nullptr), DISP_E_TYPEMISMATCH) << c.name;
      VARIANT swap[2] = {ring[0], ring[0]};
      EXPECT_EQ(sh_invoke(obj, "Swap", 0, swap, 2, nullptr, nullptr), DISP_E_TYPEMISMATCH) << c.name;
      VARIANT out;
      VariantInit(&out);
      // The same cycle gives another code here: VariantChangeType reports a bad type, while the
      // dispatcher reports a mismatch of the argument.
      EXPECT_EQ(VariantChangeType(&out, &ring[0], 0, VT_BSTR), DISP_E_BADVARTYPE) << c.name;
    }
    // A null reference must end in the same error as a cycle; FollowVariantRefs returns null for
    // both.
    VARIANT null;
    null.vt = VT_BYREF | VT_VARIANT;
    null.pvarVal = nullptr;
    VARIANT sub[2] = {sh_int(1), null};
    EXPECT_EQ(sh_invoke(obj, "Subtract", 0, sub, 2, &r, nullptr), DISP_E_TYPEMISMATCH);
  }

  // A member that fails: DISP_E_EXCEPTION with its description.
  VARIANT msg = sh_text("Property x not found");
  // The member's own HRESULT moves to scode, and the call itself returns DISP_E_EXCEPTION. Source
  // and description come from the error object the member set.
  ASSERT_EQ(sh_invoke(obj, "Fail", 0, &msg, 1, &r, &e), DISP_E_EXCEPTION);
  EXPECT_EQ(e.scode, E_FAIL);
  EXPECT_EQ(Utf8(e.bstrSource), "MacomTest.Calc");
  char* text = sh_exception_text(&e);
  EXPECT_STREQ(text, "Property x not found");
  free(text);
  VariantClear(&msg);
  // The error object was handed over: none is left on the thread.
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
  obj->lpVtbl->Release(obj);
}

TEST_F(Server, EightThreadsCreateAndCall) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Stays alive through the whole run, so the CoFreeUnusedLibraries calls made by the threads must
  // never unload the server under a running call.
  IDispatch* shared = Create();
  ASSERT_NE(shared, nullptr);
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        IDispatch* obj = nullptr;
        if (sh_create("MacomTest.Calc", &obj) != S_OK) {
          failures++;
          continue;
        }
        VARIANT args[2] = {sh_int(t), sh_int(i)};
        VARIANT r;
        // The expected value depends on thread and step, for example 3 - 10 = -7, so arguments or
        // results mixed up between threads would show.
        if (sh_invoke(obj, "Subtract", 0, args, 2, &r, nullptr) != S_OK || r.lVal != t - i)
          failures++;
        VARIANT name = sh_text(std::to_string(t).c_str());
        if (sh_put(shared, "Name", &name) != S_OK) failures++;
        VariantClear(&name);
        // Another thread may put its own name between the put and this get, so only the status is
        // checked, not the text.
        if (sh_invoke(shared, "Name", 0, nullptr, 0, &r, nullptr) != S_OK) failures++;
        VariantClear(&r);
        obj->lpVtbl->Release(obj);
        // Runs at steps 0, 50, 100 and 150 in each thread, so that unloading attempts overlap with
        // creations and calls.
        if (i % 50 == 0) CoFreeUnusedLibraries();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // All 1600 objects made by the threads are gone and only shared is left; a lost update of a
  // reference count would give another number.
  EXPECT_EQ(Get(shared, "Live"), 1);
  shared->lpVtbl->Release(shared);
}

}  // namespace
