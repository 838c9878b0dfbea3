// The exports of libsetupvars.so (exports/setupvars.map).
#include "installer/settingbridge.h"
#include "setupvars.h"

// C linkage leaves the names unmangled, so a host can find both functions with dlsym by their
// plain names.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t GetZRXConfigSetting(INSTALLER_VARIABLES* block) {
  return installer::GetZRXConfigSetting(block);
}

EXPORT int32_t SetZRXConfigSetting(INSTALLER_VARIABLES* block) {
  return installer::SetZRXConfigSetting(block);
}
