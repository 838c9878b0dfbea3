// The frame every flat export shares: C linkage with default visibility
// (the version script then keeps exactly the listed names), the library's
// modules wired on first use, and no exception escaping to the caller.
#pragma once
#include <cstdint>

#include "api/wiring.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace api {

// Runs f; any exception becomes the export's failure result.
template <class R, class F>
R Guard(R failure, F&& f) {
  try {
    EnsureWired();
    return f();
  } catch (...) {
    return failure;
  }
}

}  // namespace api
