// Calls from the earlier build's modules into code that is wired in one
// place (earlier/library.cpp, at start-up): an empty hook means "nothing
// there". Module state, so a test reset empties it.
#pragma once
#include <functional>

namespace earlier {

struct EarlierHooks {
  // Binds the calling thread to every processor (true) or to the first one
  // (false); answers whether the binding took. Wired to the platform's
  // affinity interface.
  std::function<bool(bool allProcessors)> setProcessAffinity;
};

EarlierHooks& Hooks();

}  // namespace earlier
