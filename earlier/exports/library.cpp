// The entry points of libPeltoCOM.so. The library carries its own module
// state (core::Library), which runs under the earlier profile from the
// moment the library is loaded; every export frame makes sure of it too.
// Nothing else happens while the loader runs: no file is read, no thread
// started and no processor affinity changed (the configuration load does
// that later, on the calling thread, through earlier::SetProcessAffinity).
#include <cstdint>

#include "earlier/library.h"
#include "earlier/services.h"

#define EARLIER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void StartEarlierLibrary() { earlier::EnsureStarted(); }

template <class R, class F>
R Guard(R failure, F&& f) {
  try {
    earlier::EnsureStarted();
    return f();
  } catch (...) {  // the export frame: a fault becomes the failure result
    return failure;
  }
}

}  // namespace

// Tells the services to reload their configuration; always 0.
EARLIER_EXPORT int32_t UpdateConfiguration(void) {
  return Guard(0, [] { return earlier::UpdateConfiguration(); });
}
