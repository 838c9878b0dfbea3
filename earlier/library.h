// The earlier build's library state: one core::LibraryState per loaded
// copy, under core::kEarlierProfile (record sizes, service table and the
// other data in which the earlier build differs, see docs/architecture.md,
// "The earlier build").
#pragma once

namespace earlier {

// Puts the library state under the earlier profile once (later calls do
// nothing). Called at library load and by every export frame.
void EnsureStarted();

// Tests: starts every module afresh under the earlier profile.
void ResetEarlierState();

}  // namespace earlier
