// Property reads through the automation server against the flat export:
// GetProperty("cfg_smtp_port") by Invoke with the member name looked up on
// every call, with its dispid kept, and GetConfigSetting(27) of the same
// loaded library.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_support.h"
#include "macom.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "store/sample_installation.h"

namespace {

struct Server {
  Server() {
    setenv("MA_REGISTRY_FILE", (folder + "registry").c_str(), 1);
    setenv("MA_RUN_DIR", (folder + "run").c_str(), 1);
    store::CreateSampleInstallation(folder, "mail.example.test");
    platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                  "InstallDir", folder);
    lib = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))();
    getConfigSetting = reinterpret_cast<int32_t (*)(int32_t, void*, int32_t)>(dlsym(lib, "GetConfigSetting"));
    std::u16string progId = u"QuorvelServer.APIObject";
    CLSID clsid;
    CLSIDFromProgID(progId.c_str(), &clsid);
    CoCreateInstance(&clsid, nullptr, CLSCTX_SERVER, &IID_IDispatch, reinterpret_cast<void**>(&api));
    command.vt = VT_BSTR;
    command.bstrVal = SysAllocString(u"cfg_smtp_port");
  }
  benchsupport::TempFolder temp{"ma-combench"};
  const std::string folder = temp.path();
  void* lib = nullptr;
  IDispatch* api = nullptr;
  int32_t (*getConfigSetting)(int32_t, void*, int32_t) = nullptr;
  VARIANT command{};
};

Server& Shared() {
  static Server s;
  return s;
}

int32_t ReadPort(IDispatch* api, DISPID id, VARIANT& command) {
  DISPPARAMS params = {&command, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  api->lpVtbl->Invoke(api, id, &IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                      &result, nullptr, nullptr);
  return result.lVal;
}

void BM_InvokeNameEachCall(benchmark::State& state) {
  Server& s = Shared();
  std::u16string name = u"GetProperty";
  LPOLESTR names[1] = {name.data()};
  for (auto _ : state) {
    DISPID id;
    s.api->lpVtbl->GetIDsOfNames(s.api, &IID_NULL, names, 1, 0, &id);
    benchmark::DoNotOptimize(ReadPort(s.api, id, s.command));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokeNameEachCall);

void BM_InvokeNameKept(benchmark::State& state) {
  Server& s = Shared();
  std::u16string name = u"GetProperty";
  LPOLESTR names[1] = {name.data()};
  DISPID id;
  s.api->lpVtbl->GetIDsOfNames(s.api, &IID_NULL, names, 1, 0, &id);
  for (auto _ : state) benchmark::DoNotOptimize(ReadPort(s.api, id, s.command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokeNameKept);

void BM_FlatGetConfigSetting(benchmark::State& state) {
  Server& s = Shared();
  uint32_t port = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.getConfigSetting(27, &port, 4));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlatGetConfigSetting);

}  // namespace
