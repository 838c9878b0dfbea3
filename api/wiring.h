// Connects the administration library's modules at first use: the hooks
// through which the configuration load and the API frame reach the other
// stores and the platform stand-ins.
#pragma once

namespace api {

// Idempotent; every export calls it.
void EnsureWired();
// Tests: wire again after core::ResetLibraryState().
void Wire();

}  // namespace api
