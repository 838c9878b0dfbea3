#include "earlier/library.h"

#include <mutex>

#include "core/state.h"
#include "api/propnames.h"
#include "api/state.h"
#include "earlier/antivirus.h"
#include "earlier/apiconstants.h"
#include "earlier/config.h"
#include "earlier/delivery.h"
#include "earlier/domains.h"
#include "earlier/hooks.h"
#include "earlier/startup.h"
#include "earlier/variables.h"
#include "platform/affinity.h"
#include "store/domains.h"
#include "store/config.h"

namespace earlier {

namespace {

std::once_flag started;

// The one place where the earlier build's hooks are wired.
void Wire() {
  EarlierHooks& hooks = Hooks();
  // Processor affinity through the platform's interface (per thread on
  // Linux; tests replace the control), never from inside the loader.
  hooks.setProcessAffinity = [](bool all) { return platform::SetProcessAffinity(all); };
  // The earlier forms of the message variables and of the anti-virus
  // engines' information and attachment names.
  WireVariableHooks();
  WireAntivirusHooks();
  // Property names come from the constants file the earlier rule finds.
  api::SetApiConstantsFileRule(&FindEarlierApiConstantsFile);
  // The record before any load is the earlier one.
  store::WriteConfigRecord(FillEarlierInitialConfig);
  // The configuration load reads the earlier domain list.
  store::Config().hooks.loadDomainList = [] { LoadDomainList(); };
  // The domain cache keeps the library's capacity (the record has no
  // setting for it).
  store::Config().hooks.initDomainCache = [] { store::InitDomainCache(StartState().domainCacheBase); };
  // The domain lookups decode "xn--" labels while setting 173 is on, and
  // read bindings with the list entry's marker.
  store::DomainHooks().lookupName = DecodeLookupName;
  store::DomainHooks().entryBinding = GetDomainBinding;
  // The mailbox conversion (MailboxConvertMessages) writes and reads the
  // earlier message files, with their IMAP header line.
  api::State().hooks.convertMailbox = [](const std::string& path, bool fromImap, bool recursive) {
    return ConvertMailbox(path, fromImap, false, recursive);
  };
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
