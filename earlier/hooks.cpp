/*
 * Gives callers the one EarlierHooks kept in the module state.
 */
#include "earlier/hooks.h"

#include "core/state.h"

namespace earlier {

EarlierHooks& Hooks() { return core::ModuleState<EarlierHooks>(); }

}  // namespace earlier
