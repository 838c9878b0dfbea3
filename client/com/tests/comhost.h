// A script host's view of libQuorvelCOM.so for tests: the library loaded
// and registered into a temporary registry file, objects created by ProgID
// and called by name.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvelcom.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"

namespace comhost {

// Loads the client library afresh for each test, creates its objects by ProgID, calls their
// members by name and turns the answers into strings a test can compare. SetUp redirects the
// registry before the library registers itself, Create keeps objects for TearDown to release, and
// Call uses up its arguments. The string helpers free what the sh_ functions allocate.
inline std::string Str(const VARIANT& v) {
  char* s = sh_string(&v);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

class ClientComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before DllRegisterServer, so that the registration lands in the temporary file.
    setenv("MA_REGISTRY_FILE", dir.file("registry").c_str(), 1);
    lib_ = dlopen(MA_CLIENT_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    ASSERT_EQ(Entry("DllRegisterServer")(), S_OK);
  }
  void TearDown() override {
    // Objects go before dlclose because their Release code lives in the library.
    for (IDispatch* o : owned_) o->lpVtbl->Release(o);
    owned_.clear();
    if (lib_) dlclose(lib_);
    CoFreeUnusedLibraries();
    unsetenv("MA_REGISTRY_FILE");
  }
  using EntryPoint = HRESULT (*)();
  EntryPoint Entry(const char* name) { return reinterpret_cast<EntryPoint>(dlsym(lib_, name)); }
  // The fixture keeps the reference, so tests must not release the pointer. A failure is recorded
  // but does not stop the test; callers check for null.
  IDispatch* Create(const char* progId) {
    IDispatch* obj = nullptr;
    EXPECT_EQ(sh_create(progId, &obj), S_OK) << progId;
    if (obj) owned_.push_back(obj);
    return obj;
  }
  // Unlike with Create, the caller owns this reference and must release it before TearDown unloads
  // the library.
  template <class Itf>
  Itf* Query(IDispatch* d, const IID& iid) {
    Itf* p = nullptr;
    EXPECT_EQ(d->lpVtbl->QueryInterface(d, &iid, reinterpret_cast<void**>(&p)), S_OK);
    return p;
  }
  // Takes over the arguments and clears them, so a VARIANT cannot be passed twice. The returned
  // one belongs to the caller; Text clears it itself.
  VARIANT Call(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}, HRESULT expect = S_OK) {
    VARIANT r;
    EXCEPINFO e;
    HRESULT hr = sh_invoke(obj, name, 0, args.data(), static_cast<unsigned>(args.size()), &r, &e);
    EXPECT_EQ(hr, expect) << name;
    for (auto& a : args) VariantClear(&a);
    return r;
  }
  std::string Text(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    std::string s = Str(r);
    VariantClear(&r);
    return s;
  }

  testsupport::TempDir dir;

 private:
  void* lib_ = nullptr;
  std::vector<IDispatch*> owned_;
};

// A BSTR owned for the length of a statement.
struct Bstr {
  explicit Bstr(const std::string& utf8) : b(sh_bstr(utf8.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  // A copy would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b; }
  BSTR b;
};

inline std::string Utf8(BSTR b) {
  char* s = sh_bstr_utf8(b, nullptr);
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace comhost
