/*
 * Carries one setting between the host's variable table and an APIObject created for the call.
 * Both exports run their body inside RunExport, which supplies the variable names and turns an
 * exception into the thread's error object and M_ERROR "1". A refusal by the object is not an
 * exception: the body itself stores "2" and returns normally. Reading calls GetProperty and then
 * checks LastErr; writing goes through Init, SetProperty, Save and Done in that order. Small owner
 * classes release the strings, variants and interface on return and on throw alike.
 */
#include "installer/settingbridge.h"

#include <cstdio>
#include <stdexcept>

#include "apiobject.h"
#include "installer/instvars.h"
#include "macom.h"
#include "platform/codepage.h"

namespace installer {

namespace {

// The class context the bridge asks for: in-process, local or remote.
constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
// Limit for a value the object returns, applied after conversion to the code page; the host's
// value width may cut it further.
constexpr size_t kValueMax = 259;

// A failure of the bridge itself (no object, no interface, no text).
struct BridgeError {
  std::string message;
  HRESULT code;
};

// Returns null for a code that is not listed; BridgeErrorText then uses a fixed sentence.
const char* SystemText(HRESULT code) {
  switch (static_cast<uint32_t>(code)) {
    case static_cast<uint32_t>(REGDB_E_CLASSNOTREG): return "Class not registered";
    case static_cast<uint32_t>(E_NOINTERFACE): return "No such interface supported";
    case static_cast<uint32_t>(CO_E_DLLNOTFOUND): return "DLL for class not found";
    case static_cast<uint32_t>(CO_E_ERRORINDLL): return "Error in the DLL";
    case static_cast<uint32_t>(E_OUTOFMEMORY): return "Not enough memory resources are available to complete this operation.";
    case static_cast<uint32_t>(E_UNEXPECTED): return "Catastrophic failure";
    default: return nullptr;
  }
}

void LeaveErrorObject(const BridgeError& e) {
  const std::u16string text = platform::Cp1252ToUtf16(BridgeErrorText(e.message, e.code));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(MacomCreateErrorInfo(&IID_NULL, u"setupvars", text.c_str(), &info)) && info) {
    // By COM convention the thread keeps its own reference, so the one from creation is released
    // right after. If the error object cannot be created, the caller still gets 0 and M_ERROR "1".
    SetErrorInfo(0, info);
    info->lpVtbl->Release(info);
  }
}

// A COM text owned for one call.
class Text {
 public:
  explicit Text(const std::string& s) {
    const std::u16string wide = platform::Cp1252ToUtf16(s);
    b_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // An empty string still gets an allocated BSTR, so null here means that the allocation failed.
    if (!b_) throw BridgeError{"Could not allocate BString", E_OUTOFMEMORY};
  }
  ~Text() { SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return b_; }
  // A string VARIANT that borrows the text.
  VARIANT variant() const {
    // The result is valid only while this Text lives and must not be passed to VariantClear, which
    // would free the string before the destructor frees it again.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = b_;
    return v;
  }

 private:
  BSTR b_ = nullptr;
};

// The APIObject of one call, released on every path.
class ApiObject {
 public:
  ApiObject() {
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(&CLSID_APIObject, nullptr, kContext, &IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (FAILED(hr) || !unknown) throw BridgeError{"Could not create SmartComObject", hr};
    hr = unknown->lpVtbl->QueryInterface(unknown, &IID_IAPIObject, reinterpret_cast<void**>(&itf_));
    // Released whether or not the query succeeded, since an interface obtained by it holds its own
    // reference.
    unknown->lpVtbl->Release(unknown);
    if (FAILED(hr) || !itf_) {
      itf_ = nullptr;
      // A query that reports success but gives no interface is turned into E_NOINTERFACE, so this
      // error does not carry a success code.
      throw BridgeError{"Could not create SmartComObject", FAILED(hr) ? hr : E_NOINTERFACE};
    }
  }
  ~ApiObject() {
    if (itf_) itf_->lpVtbl->Release(itf_);
  }
  ApiObject(const ApiObject&) = delete;
  ApiObject& operator=(const ApiObject&) = delete;
  IAPIObject* operator->() const { return itf_; }
  IAPIObject* get() const { return itf_; }

 private:
  IAPIObject* itf_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // Gives the address of the inner VARIANT, so that &value can be passed directly as an output
  // parameter.
  VARIANT* operator&() { return &v_; }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// A returned value as text: a string as it stands, another type converted
// first, nothing as "".
std::string ValueText(const VARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return "";
  if (v.vt == VT_BSTR) {
    if (!v.bstrVal) return "";
    // The length is taken from the BSTR itself, not from a search for a zero.
    return platform::Utf16ToCp1252(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)))
        .substr(0, kValueMax);
  }
  Variant text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)) || !text.get().bstrVal) return "";
  // The converted value is a VT_BSTR, so the recursion ends at the string branch after one step.
  // An integer 25 becomes "25" this way.
  return ValueText(text.get());
}

// The names of the three variables, read at every call.
struct Names {
  std::string error = LoadResourceString(kResError);
  std::string setting = LoadResourceString(kResSetting);
  std::string buffer = LoadResourceString(kResBuffer);
};

template <class Body>
int32_t RunExport(INSTALLER_VARIABLES* block, Body&& body) {
  // Without a block there is no table to report into, so neither M_ERROR nor an error object is
  // set.
  if (!block) return 0;
  const Names names;
  try {
    // A false from the body means that a result did not fit in the table. It gives 0 without an
    // error object, and M_ERROR is not changed to "1".
    return body(*block, names) ? 1 : 0;
  } catch (const BridgeError& e) {
    LeaveErrorObject(e);
  } catch (const std::exception& e) {
    LeaveErrorObject(BridgeError{ExceptionMessage(e), E_UNEXPECTED});
  }
  // The outcome of this store is ignored because the answer is 0 either way.
  SetInstallerVariable(*block, names.error, "1");
  return 0;
}

}  // namespace

std::string BridgeErrorText(const std::string& message, int32_t code) {
  const char* text = SystemText(code);
  char hex[16];
  // A 32-bit code takes at most ten characters, as in 0x80040154, so 16 bytes hold it with its
  // zero.
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(code));
  return message + ".  [" + hex + "] " + (text ? text : "Could not format the error into a message.");
}

std::string ExceptionMessage(const std::exception& e) {
  const char* what = e.what();
  return std::string("The setting bridge failed: ") + (what && *what ? what : "no reason given");
}

int32_t GetZRXConfigSetting(INSTALLER_VARIABLES* block) {
  return RunExport(block, [](INSTALLER_VARIABLES& vars, const Names& names) {
    ApiObject api;
    // Set only once the object exists, because a failed creation throws and RunExport stores "1".
    // A later "2" replaces this value in the same slot.
    bool stored = SetInstallerVariable(vars, names.error, "0");
    const Text name(GetInstallerVariable(vars, names.setting));
    Variant value;
    const HRESULT hr = api->lpVtbl->GetProperty(api.get(), name.variant(), &value);
    // The object answers a name it refuses with an empty value; its LastErr
    // tells the refusal apart from a setting that is empty.
    int32_t lastErr = 0;
    const HRESULT errHr = api->lpVtbl->get_LastErr(api.get(), &lastErr);
    if (FAILED(hr) || FAILED(errHr) || lastErr < 0) {
      // Emptied on refusal so that the script does not take an earlier buffer text for the
      // setting's value.
      stored &= SetInstallerVariable(vars, names.buffer, "");
      stored &= SetInstallerVariable(vars, names.error, "2");
    } else {
      stored &= SetInstallerVariable(vars, names.buffer, ValueText(value.get()));
    }
    return stored;
  });
}

int32_t SetZRXConfigSetting(INSTALLER_VARIABLES* block) {
  return RunExport(block, [](INSTALLER_VARIABLES& vars, const Names& names) {
    ApiObject api;
    bool stored = SetInstallerVariable(vars, names.error, "0");
    const Text name(GetInstallerVariable(vars, names.setting));
    const Text value(GetInstallerVariable(vars, names.buffer));
    const Text noPath("");
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = api->lpVtbl->Init(api.get(), noPath.get(), &ok);
    if (FAILED(hr) || ok != VARIANT_TRUE) {
      stored &= SetInstallerVariable(vars, names.error, "2");
      // Leaves without Done, which is called only after an Init that succeeded.
      return stored;
    }
    ok = VARIANT_FALSE;
    hr = api->lpVtbl->SetProperty(api.get(), name.variant(), value.variant(), &ok);
    bool done = SUCCEEDED(hr) && ok == VARIANT_TRUE;
    if (done) {
      // Reset before the call, so that the true left by SetProperty cannot be read as the answer
      // of Save.
      ok = VARIANT_FALSE;
      hr = api->lpVtbl->Save(api.get(), &ok);
      done = SUCCEEDED(hr) && ok == VARIANT_TRUE;
    }
    if (!done) stored &= SetInstallerVariable(vars, names.error, "2");
    // Runs after a refused property or a failed save too, so each successful Init is followed by
    // Done.
    api->lpVtbl->Done(api.get());
    return stored;
  });
}

}  // namespace installer
