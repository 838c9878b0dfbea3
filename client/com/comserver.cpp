// The automation server of libQuorvelCOM.so: the class table, the four
// entry points, registration (ProgIDs QuorvelCOM.<class>, no aliases) and
// the library's start: its module state runs under the client profile.
#include "client/com/comserver.h"

#include <dlfcn.h>

#include "core/state.h"
#include "platform/codepage.h"
#include "platform/registry.h"

#define COM_EXPORT extern "C" __attribute__((visibility("default")))

namespace client::com {

IDispatch* CreateMailer();
IDispatch* CreateIMMessage();
IDispatch* CreateQdp();
IDispatch* CreateGroupWare();
IDispatch* CreateChallengeResponse();

namespace {

const CoClass kCoClasses[] = {
    {"Mailer", &CLSID_Mailer, "Mailer Object", &CreateMailer},
    {"IMMessage", &CLSID_IMMessage, "IMMessage Object", &CreateIMMessage},
    {"QDP", &CLSID_QDP, "QDP Object", &CreateQdp},
    {"GroupWare", &CLSID_GroupWare, "GroupWare Object", &CreateGroupWare},
    {"ChallengeResponse", &CLSID_ChallengeResponse, "ChallengeResponse Object", &CreateChallengeResponse},
};
constexpr const char* kTypeLibName = "QuorvelCOM";
constexpr const char* kTypeLibHelp = "Quorvel COM Library";

std::string ThisLibrary() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&ThisLibrary), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

std::string TypeLibKey() {
  OLECHAR text[39];
  StringFromGUID2(&LIBID_QuorvelCOM, text, 39);
  return "HKEY_CLASSES_ROOT\\TypeLib\\" + platform::Utf16ToCp1252(std::u16string(text, 38));
}

// The library's own state object takes the client profile once, before
// any object or state of this library exists: every entry point starts it.
// (Not from a static constructor: the profile is itself a static object of
// another unit and may not be constructed yet when the library loads.)
void Start() {
  static const bool started = [] {
    core::ResetLibraryState(core::kClientProfile);
    return true;
  }();
  (void)started;
}

}  // namespace

const CoClass* CoClasses(size_t& count) {
  count = sizeof kCoClasses / sizeof kCoClasses[0];
  return kCoClasses;
}

ComState& Com() { return core::ModuleState<ComState>(); }


std::u16string Widen(const std::string& text) { return platform::Cp1252ToUtf16(text); }

}  // namespace client::com

using namespace client::com;

COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  client::com::Start();
  size_t n = 0;
  const CoClass* classes = CoClasses(n);
  return macom::GetClassObjectFrom(classes, n, Com().counts, clsid, riid, ppv);
}

COM_EXPORT HRESULT DllCanUnloadNow(void) {
  client::com::Start();
  try {
    return Com().counts.CanUnloadNow();
  } catch (...) {  // a COM entry point
    return S_FALSE;
  }
}

COM_EXPORT HRESULT DllRegisterServer(void) {
  client::com::Start();
  try {
    const std::string path = ThisLibrary();
    if (path.empty()) return SELFREG_E_CLASS;
    HRESULT hr = platform::RegistryEdit([](platform::RegistryText& reg) {
      reg.Write(TypeLibKey() + "\\1.0", "", kTypeLibHelp);
      return true;
    })
                     ? S_OK
                     : SELFREG_E_CLASS;
    size_t n;
    const CoClass* classes = CoClasses(n);
    if (SUCCEEDED(hr)) hr = macom::RegisterClassesFrom(classes, n, kTypeLibName, path);
    return hr;
  } catch (...) {  // a COM entry point
    return SELFREG_E_CLASS;
  }
}

COM_EXPORT HRESULT DllUnregisterServer(void) {
  client::com::Start();
  try {
    HRESULT hr = platform::RegistryDeleteKey(TypeLibKey()) ? S_OK : SELFREG_E_CLASS;
    size_t n;
    const CoClass* classes = CoClasses(n);
    const HRESULT r = macom::UnregisterClassesFrom(classes, n, kTypeLibName);
    if (FAILED(r)) hr = r;
    return hr;
  } catch (...) {  // a COM entry point
    return SELFREG_E_CLASS;
  }
}
