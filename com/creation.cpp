// Creation of objects: the class's InprocServer32 library is loaded once per
// file (by device and inode, so two paths to one file share one library and
// one state) and asked for its class factory.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "com/internal.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFn)(void);

struct Module {
  void* handle = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

// The loaded server libraries. The mutex is held while a library is asked
// for a factory and while it is asked whether it may go, so a library is
// never closed between handing out a factory and the factory counting as a
// live object of it.
struct ModuleCache {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, Module> modules;
};

ModuleCache& Cache() {
  static ModuleCache* cache = new ModuleCache;  // lives as long as the process
  return *cache;
}

HRESULT ServerPath(REFCLSID clsid, DWORD context, std::string& path) {
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  const std::string key = "HKEY_CLASSES_ROOT\\CLSID\\" + macom::GuidText(*clsid) + "\\InprocServer32";
  path = platform::RegistryReadString(key, "");
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  return S_OK;
}

}  // namespace

extern "C" {

MACOM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!clsid || !riid) return E_INVALIDARG;
  std::string path;
  HRESULT hr = ServerPath(clsid, context, path);
  if (FAILED(hr)) return hr;
  const std::string native = platform::NativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return CO_E_DLLNOTFOUND;
  ModuleCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = cache.modules.find(key);
  if (it == cache.modules.end()) {
    Module m;
    m.handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) return CO_E_DLLNOTFOUND;
    m.getClassObject = reinterpret_cast<GetClassObjectFn>(::dlsym(m.handle, "DllGetClassObject"));
    m.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(::dlsym(m.handle, "DllCanUnloadNow"));
    if (!m.getClassObject) {
      ::dlclose(m.handle);
      return CO_E_ERRORINDLL;
    }
    it = cache.modules.emplace(key, m).first;
  }
  return it->second.getClassObject(clsid, riid, ppv);
}

MACOM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, &IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, riid, ppv);
  factory->lpVtbl->Release(factory);
  return hr;
}

MACOM_API void CoFreeUnusedLibraries(void) {
  ModuleCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (auto it = cache.modules.begin(); it != cache.modules.end();) {
    Module& m = it->second;
    if (m.canUnloadNow && m.canUnloadNow() == S_OK) {
      ::dlclose(m.handle);
      it = cache.modules.erase(it);
    } else {
      ++it;
    }
  }
}

}  // extern "C"
