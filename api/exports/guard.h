// The frame every flat export shares: C linkage with default visibility
// (the version script then keeps exactly the listed names), the library's
// modules wired on first use, and no exception escaping to the caller.
#pragma once
#include <cstdint>

#include "api/frame.h"
#include "api/wiring.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace api {

// A caller's buffer that is missing while its size says it holds bytes.
// Every export answers it -3 (false for the enumeration) before anything
// reads or writes through it; a null pointer with size 0 or less is left to
// the function's own rules.
inline bool MissingBuffer(const void* p, int32_t size) { return p == nullptr && size > 0; }

// Runs f under the shared database-use guard; any exception becomes the
// export's failure result.
template <class R, class F>
R Guard(R failure, F&& f) {
  try {
    EnsureWired();
    DbUseGuard use;
    return f();
  } catch (...) {  // the export frame: a fault becomes the failure result
    return failure;
  }
}

// The same for a call that unloads the database layer: it waits until no
// other call runs.
template <class R, class F>
R UnloadGuard(R failure, F&& f) {
  try {
    EnsureWired();
    DbUnloadGuard unload;
    return f();
  } catch (...) {  // the export frame, as above
    return failure;
  }
}

}  // namespace api
