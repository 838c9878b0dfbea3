// The registration helper: the keys of an in-process class and its ProgIDs,
// written under one lock of the registry file.
//
// Two libraries may serve the same classes (one is the registered server
// at a time, the one registered last). A registration over another
// library's keeps that library's server under "<class>\Previous", with the
// ProgIDs that already named the class; unregistering the newer library
// hands the class back to it (while its file is still there) and removes
// only the ProgIDs the newer one added.
#include <unistd.h>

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
    bool had = false;
    const std::string before = reg.Read(key + "\\InprocServer32", "", &had);
    if (had && !before.empty() && before != serverPath) {
      // Another library serves the class now: it is the one to go back to.
      const std::string prev = key + "\\Previous";
      reg.DeleteKey(prev);
      std::string kept;
      if (progId && reg.Read(kRoot + progId + "\\Clsid", "") == id) kept = progId;
      written = reg.Write(prev, "", before) &&
                reg.Write(prev, "ThreadingModel",
                          reg.Read(key + "\\InprocServer32", "ThreadingModel")) &&
                reg.Write(prev, "ProgID", reg.Read(key + "\\ProgID", "")) &&
                reg.Write(prev, "Description", reg.Read(key, "")) &&
                reg.Write(prev, "KeptProgID", kept);
      if (!written) return false;
    }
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
  const std::string id = macom::GuidText(*clsid);
  const std::string key = kRoot + "CLSID\\" + id;
  bool ok = platform::RegistryEdit([&](platform::RegistryText& reg) {
    const std::string prev = key + "\\Previous";
    bool hasPrevious = false;
    const std::string server = reg.Read(prev, "", &hasPrevious);
    if (hasPrevious && !server.empty() && access(server.c_str(), F_OK) == 0) {
      const std::string model = reg.Read(prev, "ThreadingModel");
      const std::string prevProgId = reg.Read(prev, "ProgID");
      const std::string desc = reg.Read(prev, "Description");
      const std::string kept = reg.Read(prev, "KeptProgID");
      reg.DeleteKey(key);
      if (!reg.Write(key, "", desc) || !reg.Write(key + "\\InprocServer32", "", server) ||
          (!model.empty() && !reg.Write(key + "\\InprocServer32", "ThreadingModel", model)) ||
          (!prevProgId.empty() && !reg.Write(key + "\\ProgID", "", prevProgId)))
        return false;
      if (progId && kept != progId && prevProgId != progId) reg.DeleteKey(kRoot + progId);
      return true;
    }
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
