#include "earlier/library.h"

#include <mutex>

#include "core/state.h"
#include "earlier/config.h"
#include "earlier/domains.h"
#include "earlier/hooks.h"
#include "earlier/startup.h"
#include "store/domains.h"
#include "store/config.h"

namespace earlier {

namespace {

std::once_flag started;

// The one place where the earlier build's hooks are wired.
void Wire() {
  EarlierHooks& hooks = Hooks();
  // Processor affinity: the platform's affinity interface belongs here,
  //   hooks.setProcessAffinity = [](bool all) { return platform::SetProcessAffinity(all); };
  // (platform/affinity.h, per thread on Linux). Until it is wired the hook
  // stays empty and SetProcessAffinity leaves the affinity unchanged, as
  // the earlier build does when the kernel functions are missing.
  (void)hooks;
  // The record before any load is the earlier one.
  store::WriteConfigRecord(FillEarlierInitialConfig);
  // The configuration load reads the earlier domain list.
  store::Config().hooks.loadDomainList = [] { LoadDomainList(); };
  // The domain cache keeps the library's capacity (the record has no
  // setting for it).
  store::Config().hooks.initDomainCache = [] { store::InitDomainCache(StartState().domainCacheBase); };
}

}  // namespace

void EnsureStarted() {
  std::call_once(started, [] {
    core::ResetLibraryState(core::kEarlierProfile);
    Wire();
  });
}

void ResetEarlierState() {
  core::ResetLibraryState(core::kEarlierProfile);
  Wire();
}

}  // namespace earlier
