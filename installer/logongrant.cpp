/*
 * Resolves an account name to a security identifier and adds the service-logon right to it in the
 * policy, with the account and policy functions bound by name at run time. AddLogonAsService runs
 * the steps in order: bind the lookup, open the policy through PolicyHolder, resolve the account,
 * add the right. A failed policy step travels as an LSAException and ends as result 2 with a
 * formatted message, while a failed binding or lookup of the account returns 1 directly.
 */
#include "installer/logongrant.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/accountrights.h"
#include "platform/codepage.h"

namespace installer {

namespace {

// Leaves one byte for the terminating zero in the 256 bytes the caller provides.
constexpr size_t kMessageMax = 255;
constexpr uint32_t kErrorProcNotFound = 127;

// A failed policy step: its text and the Windows error of its status.
struct LSAException {
  const char* text;
  int32_t code;
};

void PutMessage(char* message, const std::string& text) {
  if (!message) return;
  const size_t n = std::min(text.size(), kMessageMax);
  std::memcpy(message, text.data(), n);
  message[n] = 0;
}

// The cast is unchecked, so F must match the function the name stands for. Callers test the result
// for null before they use it.
template <class F>
F Bind(void* module, const char* name) {
  return reinterpret_cast<F>(platform::GetSystemProcAddress(module, name));
}

// The policy for one call: its own handle on the system library and the
// policy handle, both released on every path.
class PolicyHolder {
 public:
  PolicyHolder() : module_(platform::LoadSystemLibrary("advapi32")) {}
  ~PolicyHolder() {
    // The handle is closed before the library is released, because LsaClose itself comes from that
    // library.
    if (handle_) {
      if (auto close = Bind<platform::LsaCloseFn>(module_, "LsaClose")) close(handle_);
    }
    if (module_) platform::FreeSystemLibrary(module_);
  }
  // A copy would close the same handle and release the same library twice.
  PolicyHolder(const PolicyHolder&) = delete;
  PolicyHolder& operator=(const PolicyHolder&) = delete;

  void Open(uint32_t access) {
    static constexpr const char* kText =
        "Could not open a handle to the Policy object on a local or remote system";
    auto open = Bind<platform::LsaOpenPolicyFn>(module_, "LsaOpenPolicy");
    if (!open) throw LSAException{kText, static_cast<int32_t>(kErrorProcNotFound)};
    unsigned char attributes[24] = {};  // zeroed object attributes
    const platform::LsaUnicodeString system{};
    const uint32_t status = open(&system, attributes, access, &handle_);
    if (status != platform::kStatusSuccess) {
      // Keeps the destructor from closing a handle that a failed open may have left behind.
      handle_ = nullptr;
      throw LSAException{kText, WinError(status)};
    }
  }

  void AddRight(const void* sid, const platform::LsaUnicodeString& right) {
    static constexpr const char* kText = "Could not assign one or more privileges to an account";
    auto add = Bind<platform::LsaAddAccountRightsFn>(module_, "LsaAddAccountRights");
    if (!add) throw LSAException{kText, static_cast<int32_t>(kErrorProcNotFound)};
    const uint32_t status = add(handle_, sid, &right, 1);
    if (status != platform::kStatusSuccess) throw LSAException{kText, WinError(status)};
  }

 private:
  // If the mapping function cannot be bound either, a fixed code stands in, so the exception still
  // carries a number.
  int32_t WinError(uint32_t status) const {
    auto map = Bind<platform::LsaNtStatusToWinErrorFn>(module_, "LsaNtStatusToWinError");
    return static_cast<int32_t>(map ? map(status) : platform::kErrorMessageNotFound);
  }

  void* module_ = nullptr;
  platform::LsaHandle handle_ = nullptr;
};

std::string Formatted(int32_t code, const char* text) {
  char buf[kMessageMax + 1];
  std::snprintf(buf, sizeof buf, "[Wrenhaven] [QLX Library] %d - %s", code, text);
  return buf;
}

}  // namespace

uint32_t GrantPolicyAccess() { return platform::kPolicyLookupNames | platform::kPolicyCreateAccount; }

int32_t AddLogonAsService(const char* account, char* message) {
  // Returning 1 for a function that cannot be bound writes no text, so the caller then finds an
  // empty message, not old bytes.
  PutMessage(message, "");
  try {
    void* module = platform::LoadSystemLibrary("advapi32");
    auto lookup = module ? Bind<platform::LookupAccountNameAFn>(module, "LookupAccountNameA") : nullptr;
    if (!module || !lookup) {
      if (module) platform::FreeSystemLibrary(module);
      return 1;
    }
    struct ModuleRelease {
      void* m;
      ~ModuleRelease() { platform::FreeSystemLibrary(m); }
    } release{module};

    // Opened before the account is looked up, so an unusable policy gives 2 even when the account
    // does not exist.
    PolicyHolder policy;
    policy.Open(GrantPolicyAccess());

    const std::u16string rightText = platform::Cp1252ToUtf16(kServiceLogonRight);
    platform::LsaUnicodeString right;
    // Lengths count bytes, and only the maximum includes the terminating zero: the 19 characters
    // of SeServiceLogonRight give 38 and 40. The buffer borrows rightText, which must outlive the
    // AddRight call.
    right.length = static_cast<uint16_t>(rightText.size() * 2);
    right.maximumLength = static_cast<uint16_t>(rightText.size() * 2 + 2);
    right.buffer = rightText.c_str();

    unsigned char sid[platform::kMaxSidSize] = {};
    uint32_t sidSize = sizeof sid;
    char domain[1024] = {};
    uint32_t domainSize = sizeof domain;
    int use = 0;
    if (!lookup(nullptr, account ? account : "", sid, &sidSize, domain, &domainSize, &use)) {
      PutMessage(message, std::to_string(static_cast<int32_t>(platform::GetLastError())) +
                              " = Could not retrieve a security identifier (SID)");
      return 1;
    }
    policy.AddRight(sid, right);
    PutMessage(message, "");
    return 0;
  } catch (const LSAException& e) {
    PutMessage(message, Formatted(e.code, e.text));
  } catch (...) {
    PutMessage(message, Formatted(-1, "Unknown Exception"));
  }
  return 2;
}

}  // namespace installer
