// The administration library's logic (apiimpl, linked directly) started on
// a fresh sample installation. Part of the `testsupport_api` library.
#pragma once
#include "testsupport/tempdir.h"

namespace testsupport {

// Resets the library state, wires the deliverable's hooks, creates the
// sample installation in `dir` and runs Init on it. Fails the test fatally
// when the installation cannot be made or Init refuses it (wrap the call in
// ASSERT_NO_FATAL_FAILURE).
void StartSampleApi(const TempDir& dir);

}  // namespace testsupport
