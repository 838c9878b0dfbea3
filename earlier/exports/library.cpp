// The entry points of libPeltoCOM.so. The library carries its own module
// state (core::Library), which runs under the earlier profile from the
// moment the library is loaded; every export frame makes sure of it too.
// Loading the library initialises it: the load hook hands the host
// program's folder to earlier::StartLibrary (Init over that folder, else
// over the registry's installation folder), on the loading thread.
#include <cstdint>

#include "earlier/config.h"
#include "earlier/library.h"
#include "earlier/services.h"
#include "earlier/startup.h"
#include "platform/fs.h"

#define EARLIER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void StartEarlierLibrary() {
  try {
    earlier::EnsureStarted();
    earlier::StartLibrary(platform::ExecutableFolder());
  } catch (...) {  // a failed start leaves the library uninitialised
  }
}

template <class R, class F>
R Guard(R failure, F&& f) {
  try {
    earlier::EnsureStarted();
    return f();
  } catch (...) {  // the export frame: a fault becomes the failure result
    return failure;
  }
}

// A caller's buffer that is missing while its size says it holds bytes.
bool MissingBuffer(const void* p, int32_t size) { return p == nullptr && size > 0; }

}  // namespace

EARLIER_EXPORT int32_t Init(const char* path) {
  return Guard(-4, [&] { return earlier::Init(path); });
}
EARLIER_EXPORT void Done(void) {
  Guard(0, [] {
    earlier::Done();
    return 0;
  });
}
EARLIER_EXPORT int32_t SaveConfig(void) {
  return Guard(-1, [] { return earlier::SaveConfig(); });
}
// Tells the services to reload their configuration: 0, or -1 when a
// running service could not be told.
EARLIER_EXPORT int32_t UpdateConfiguration(void) {
  return Guard(-1, [] { return earlier::UpdateConfiguration(); });
}
EARLIER_EXPORT int32_t GetConfigSetting(int32_t id, void* buffer, int32_t size) {
  if (MissingBuffer(buffer, size)) return -3;
  return Guard(-1, [&] { return earlier::GetConfigSetting(id, buffer, size); });
}
EARLIER_EXPORT int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  return Guard(-1, [&] { return earlier::SetConfigSetting(id, value, length); });
}
