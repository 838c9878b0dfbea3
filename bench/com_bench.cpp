// Property reads through the automation server against the flat export:
// GetProperty("cfg_smtp_port") by Invoke with the member name looked up on
// every call, with its dispid kept, and GetConfigSetting(27) of the same
// loaded library. Accounts: AccountObject.FindNext through Invoke over a
// domain of 100,000 accounts against APINextUser, and
// AccountObject.GetProperty by name against GetUserSetting.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "bench/bench_support.h"
#include "core/state.h"
#include "macom.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "store/accounts.h"
#include "store/sample_installation.h"

namespace {

// The one installation, loaded library and automation object that the benchmarks here share
// through Shared(). The accounts domain is added later by Accounts(), so the property benchmarks
// can run without it.
struct Server {
  Server() {
    // Both variables are in the environment before the registry is written and the library loaded,
    // and name paths inside the temporary folder.
    setenv("MA_REGISTRY_FILE", (folder + "registry").c_str(), 1);
    setenv("MA_RUN_DIR", (folder + "run").c_str(), 1);
    store::CreateSampleInstallation(folder, "mail.example.test");
    platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer",
                                  "InstallDir", folder);
    // RTLD_LOCAL keeps the library's symbols out of the global scope; its exports are fetched by
    // name with dlsym and cast to the matching signature.
    lib = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    // Registration has to come before CLSIDFromProgID below, which finds a class by its registered
    // ProgID.
    reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"))();
    getConfigSetting = reinterpret_cast<int32_t (*)(int32_t, void*, int32_t)>(dlsym(lib, "GetConfigSetting"));
    std::u16string progId = u"QuorvelServer.APIObject";
    CLSID clsid;
    CLSIDFromProgID(progId.c_str(), &clsid);
    CoCreateInstance(&clsid, nullptr, CLSCTX_SERVER, &IID_IDispatch, reinterpret_cast<void**>(&api));
    // This argument is built once and passed to each Invoke, so allocating the string is not
    // timed. Under the COM rules the caller keeps ownership of arguments, which makes the reuse
    // possible.
    command.vt = VT_BSTR;
    command.bstrVal = SysAllocString(u"cfg_smtp_port");
  }
  // Invokes `name` on obj with its dispid looked up once per call site.
  static DISPID Id(IDispatch* obj, const char16_t* name) {
    // The name is copied because GetIDsOfNames takes pointers to non-const characters. The lookup
    // is all that happens here; the caller passes the id on to CallWith.
    std::u16string n = name;
    LPOLESTR names[1] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    obj->lpVtbl->GetIDsOfNames(obj, &IID_NULL, names, 1, 0, &id);
    return id;
  }
  // bench.test with kAccounts accounts u0 .. (users.cfg written whole).
  void Accounts() {
    // A non-null accounts pointer marks the set-up as done, so the first account benchmark to run
    // builds the domain, before its timed loop, and the others reuse it.
    if (accounts) return;
    auto init = reinterpret_cast<int32_t (*)(const char*)>(dlsym(lib, "Init"));
    auto add = reinterpret_cast<int32_t (*)(const char*, const void*, int32_t)>(dlsym(lib, "AddDomain"));
    // The library has to be initialised before AddDomain can be called on it.
    init(folder.c_str());
    std::string domain(core::kDomainRecordSize, '\0');
    add("bench.test", domain.data(), static_cast<int32_t>(domain.size()));
    benchsupport::WriteUsersFile(folder + "config/bench.test/users.cfg", kAccounts, [](int i) {
      return benchsupport::BenchUser("u" + std::to_string(i));
    });
    // users.cfg was just replaced directly on disk, not through the library, so Init runs again to
    // start from the new file.
    init(folder.c_str());
    std::u16string progId = u"QuorvelServer.AccountObject";
    CLSID clsid;
    CLSIDFromProgID(progId.c_str(), &clsid);
    CoCreateInstance(&clsid, nullptr, CLSCTX_SERVER, &IID_IDispatch, reinterpret_cast<void**>(&accounts));
  }
  static constexpr int kAccounts = 100000;
  IDispatch* accounts = nullptr;
  // Must stay declared before folder, which is initialised from temp.path(); members are
  // initialised in order of declaration.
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

// Reads one integer property by late binding. The flags combine method and property-get, as script
// clients do for a call with an argument. The result is read as a 32-bit integer, which owns no
// memory and needs no VariantClear.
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
    // This lookup inside the loop is the whole difference from BM_InvokeNameKept, so subtracting
    // the two times gives its cost.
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
  // The flat call writes into a caller's 4-byte integer, with no VARIANT and no dispatch by name
  // or id.
  for (auto _ : state) benchmark::DoNotOptimize(s.getConfigSetting(27, &port, 4));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlatGetConfigSetting);

// One account per iteration: FindNext through Invoke (dispid kept); a new
// walk starts (untimed) when one ends.
VARIANT CallWith(IDispatch* obj, DISPID id, VARIANT* args, unsigned argc) {
  DISPPARAMS params = {args, nullptr, argc, 0};
  VARIANT result;
  VariantInit(&result);
  obj->lpVtbl->Invoke(obj, id, &IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                      &result, nullptr, nullptr);
  return result;
}

void BM_AccountFindNextInvoke(benchmark::State& state) {
  Server& s = Shared();
  s.Accounts();
  // Both ids are resolved before the loop, so the walk is timed without name lookups.
  const DISPID findInit = Server::Id(s.accounts, u"FindInit");
  const DISPID findNext = Server::Id(s.accounts, u"FindNext");
  VARIANT domain;
  domain.vt = VT_BSTR;
  domain.bstrVal = SysAllocString(u"bench.test");
  CallWith(s.accounts, findInit, &domain, 1);
  for (auto _ : state) {
    VARIANT more = CallWith(s.accounts, findNext, nullptr, 0);
    // A false result ends the walk. The call that reports the end is itself timed and counted as
    // an item; the restart is not.
    if (!more.boolVal) {
      state.PauseTiming();
      CallWith(s.accounts, findInit, &domain, 1);
      state.ResumeTiming();
    }
  }
  SysFreeString(domain.bstrVal);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountFindNextInvoke);

void BM_AccountAPINextUser(benchmark::State& state) {
  Server& s = Shared();
  s.Accounts();
  auto initUsers = reinterpret_cast<int32_t (*)(void**, const char*)>(dlsym(s.lib, "APIInitUsers"));
  auto next = reinterpret_cast<int32_t (*)(void*, void*, int32_t)>(dlsym(s.lib, "APINextUser"));
  auto done = reinterpret_cast<void (*)(void*)>(dlsym(s.lib, "APIDoneUsers"));
  std::string record(store::kUserRecordSize, '\0');
  void* handle = nullptr;
  initUsers(&handle, "bench.test");
  for (auto _ : state) {
    // A zero result ends the walk. The old handle is closed before APIInitUsers stores a new one
    // in the same variable, otherwise each finished walk would leave its handle open.
    if (!next(handle, record.data(), static_cast<int32_t>(record.size()))) {
      state.PauseTiming();
      done(handle);
      initUsers(&handle, "bench.test");
      state.ResumeTiming();
    }
  }
  // The loop can stop in the middle of a walk, so the last handle is still open here.
  done(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountAPINextUser);

// One account's mailbox name: GetProperty("u_mailbox_name") through Invoke
// against GetUserSetting(16) on a loaded record.
void BM_AccountGetPropertyByName(benchmark::State& state) {
  Server& s = Shared();
  s.Accounts();
  VARIANT email;
  email.vt = VT_BSTR;
  email.bstrVal = SysAllocString(u"u7@bench.test");
  // Open selects the account that the GetProperty calls in the loop read from, so finding and
  // loading it stays outside the timing.
  CallWith(s.accounts, Server::Id(s.accounts, u"Open"), &email, 1);
  SysFreeString(email.bstrVal);
  const DISPID get = Server::Id(s.accounts, u"GetProperty");
  VARIANT name;
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"u_mailbox_name");
  for (auto _ : state) {
    VARIANT v = CallWith(s.accounts, get, &name, 1);
    benchmark::DoNotOptimize(v.bstrVal);
    // Each call returns a string the caller has to free. Freeing it inside the loop keeps memory
    // flat and counts as part of the price of this route.
    VariantClear(&v);
  }
  SysFreeString(name.bstrVal);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountGetPropertyByName);

void BM_AccountFlatGetUserSetting(benchmark::State& state) {
  Server& s = Shared();
  s.Accounts();
  auto index = reinterpret_cast<int32_t (*)(const char*, const char*)>(dlsym(s.lib, "GetUserIndex"));
  auto load = reinterpret_cast<int32_t (*)(const char*, int32_t, void*, int32_t)>(dlsym(s.lib, "LoadUser"));
  auto get = reinterpret_cast<int32_t (*)(const void*, int32_t, int32_t, void*, int32_t)>(
      dlsym(s.lib, "GetUserSetting"));
  std::string record(store::kUserRecordSize, '\0');
  // The alias is turned into an index and the record loaded once, before the loop, so what is
  // timed is reading one field from a record in memory.
  load("bench.test", index("bench.test", "u7"), record.data(), static_cast<int32_t>(record.size()));
  char buffer[256];
  for (auto _ : state)
    benchmark::DoNotOptimize(get(record.data(), static_cast<int32_t>(record.size()), 16, buffer, 255));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountFlatGetUserSetting);

}  // namespace
