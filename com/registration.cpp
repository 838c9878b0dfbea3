// The registration helper: the keys of an in-process class and its ProgIDs,
// written under one lock of the registry file.
#include <cstring>

#include "com/internal.h"
#include "platform/registry.h"

namespace {
const std::string kRoot = "HKEY_CLASSES_ROOT\\";

bool PlainName(const char* name) {
  return name && *name && !std::strchr(name, '\\') && !std::strchr(name, '=') &&
         !std::strchr(name, '\n');
}
}  // namespace

extern "C" {

MACOM_API HRESULT MacomRegisterClass(REFCLSID clsid, const char* progId, const char* description,
                                     const char* serverPath, const char* threadingModel) {
  if (!clsid || !serverPath || !*serverPath || (progId && !PlainName(progId)))
    return E_INVALIDARG;
  const std::string id = macom::GuidText(*clsid);
  const std::string key = kRoot + "CLSID\\" + id;
  const std::string desc = description ? description : "";
  bool written = true;
  bool ok = platform::RegistryEdit([&](platform::RegistryText& reg) {
    written = reg.Write(key, "", desc) && reg.Write(key + "\\InprocServer32", "", serverPath);
    if (written && threadingModel && *threadingModel)
      written = reg.Write(key + "\\InprocServer32", "ThreadingModel", threadingModel);
    if (written && progId)
      written = reg.Write(key + "\\ProgID", "", progId) && reg.Write(kRoot + progId, "", desc) &&
                reg.Write(kRoot + progId + "\\Clsid", "", id);
    return written;  // nothing is written when one value is refused
  });
  return ok && written ? S_OK : SELFREG_E_CLASS;
}

MACOM_API HRESULT MacomUnregisterClass(REFCLSID clsid, const char* progId) {
  if (!clsid || (progId && !PlainName(progId))) return E_INVALIDARG;
  const std::string key = kRoot + "CLSID\\" + macom::GuidText(*clsid);
  bool ok = platform::RegistryEdit([&](platform::RegistryText& reg) {
    reg.DeleteKey(key);
    if (progId) reg.DeleteKey(kRoot + progId);
    return true;
  });
  return ok ? S_OK : SELFREG_E_CLASS;
}

MACOM_API HRESULT MacomRegisterProgID(const char* progId, REFCLSID clsid) {
  if (!clsid || !PlainName(progId)) return E_INVALIDARG;
  bool written = false;
  bool ok = platform::RegistryEdit([&](platform::RegistryText& reg) {
    return written = reg.Write(kRoot + progId, "", "") &&
                     reg.Write(kRoot + progId + "\\Clsid", "", macom::GuidText(*clsid));
  });
  return ok && written ? S_OK : SELFREG_E_CLASS;
}

MACOM_API HRESULT MacomUnregisterProgID(const char* progId) {
  if (!PlainName(progId)) return E_INVALIDARG;
  bool ok = platform::RegistryEdit([&](platform::RegistryText& reg) {
    reg.DeleteKey(kRoot + progId + "\\Clsid");
    reg.DeleteKey(kRoot + progId);
    return true;
  });
  return ok ? S_OK : SELFREG_E_CLASS;
}

MACOM_API int MacomRegistryRead(const char* keyPath, const char* valueName, char* buffer,
                                int size) {
  if (!keyPath) return -1;
  if (!platform::RegistryValueExists(keyPath, valueName ? valueName : "")) return -1;
  std::string v = platform::RegistryReadString(keyPath, valueName ? valueName : "");
  if (buffer && size > 0) {
    size_t n = std::min(v.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(v.size());
}

}  // extern "C"
