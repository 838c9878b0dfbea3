// What the tests of the automation objects share: a sample installation
// named by the registry, libapi.so registered into a temporary registry
// file, objects created by ProgID and called by name through the C script
// host (GetIDsOfNames + Invoke), as a script calls them.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apiobject.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testsupport/fakeservice.h"
#include "testsupport/scripthost.h"
#include "testsupport/tempdir.h"

namespace comtest {

inline const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

inline std::string Str(const VARIANT& v) {
  char* s = sh_string(&v);
  std::string out = s ? s : "<none>";
  free(s);
  return out;
}

class ComFixture {
 protected:
  // The registry names `dir` as the installation; the library is
  // registered. The installation itself is the caller's.
  void SetUpRegistry() {
    setenv("MA_REGISTRY_FILE", (dir.path() + "/registry").c_str(), 1);
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
    ASSERT_EQ(CallLibrary<HRESULT (*)()>("DllRegisterServer")(), S_OK);
  }
  void TearDownRegistry() {
    for (IDispatch* obj : owned_) obj->lpVtbl->Release(obj);
    owned_.clear();
    CloseLibrary();
    CoFreeUnusedLibraries();
    unsetenv("MA_REGISTRY_FILE");
    unsetenv("MA_RUN_DIR");
    // Objects try the program's folder first; nothing may be written there.
    EXPECT_FALSE(platform::PathExists(platform::ExecutableFolder() + "config"));
  }

  // An export of libapi.so: the library the objects live in while one is
  // alive (the same file gives the same loaded library).
  template <class F>
  F CallLibrary(const char* name) {
    if (!lib_) lib_ = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib_, nullptr) << dlerror();
    void* f = lib_ ? dlsym(lib_, name) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<F>(f);
  }
  void CloseLibrary() {
    if (lib_) dlclose(lib_);
    lib_ = nullptr;
  }

  // A new object, released at the end of the test.
  IDispatch* Create(const char* progId = "QuorvelServer.APIObject") {
    IDispatch* obj = nullptr;
    EXPECT_EQ(sh_create(progId, &obj), S_OK) << progId;
    if (obj) owned_.push_back(obj);
    return obj;
  }
  // An object a call returned, released at the end of the test.
  IDispatch* Keep(const VARIANT& v) {
    if (v.vt != VT_DISPATCH || !v.pdispVal) return nullptr;
    owned_.push_back(v.pdispVal);
    return v.pdispVal;
  }
  // Calls by name; the result (VT_EMPTY when the call failed).
  VARIANT Call(IDispatch* obj, const char* name, std::vector<VARIANT> args = {},
               HRESULT expect = S_OK) {
    VARIANT r;
    EXPECT_EQ(sh_invoke(obj, name, 0, args.data(), static_cast<unsigned>(args.size()), &r, nullptr),
              expect)
        << name;
    for (auto& a : args) VariantClear(&a);
    return r;
  }
  std::string Text(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    std::string s = r.vt == VT_EMPTY ? "<empty>" : Str(r);
    VariantClear(&r);
    return s;
  }
  int32_t Int(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    EXPECT_EQ(r.vt, VT_I4) << name;
    return r.lVal;
  }
  int32_t LastErr(IDispatch* obj) { return Int(obj, "LastErr"); }
  bool True(IDispatch* obj, const char* name, std::vector<VARIANT> args = {}) {
    VARIANT r = Call(obj, name, std::move(args));
    EXPECT_EQ(r.vt, VT_BOOL) << name;
    return r.boolVal == VARIANT_TRUE;
  }

  // A program run as a second process with the leak check off (it is a
  // sanitised program too; its exit-time report has nothing to say here).
  platform::RunResult RunSecondProcess(const std::string& commandLine) {
    platform::CaptureOptions options;
    options.timeoutMs = 60000;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    platform::RunResult run = platform::RunAndCapture(commandLine, options);
    if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    return run;
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  void* lib_ = nullptr;
  std::vector<IDispatch*> owned_;
};

}  // namespace comtest
