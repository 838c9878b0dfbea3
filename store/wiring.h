// How the store's own modules reach each other. Each hook struct of the
// store starts out with these answers, so every program that links the store
// gets them without wiring anything (a library state reset keeps them too).
// The structs' remaining members call into layers above the store and are
// wired by the deliverable (api/wiring.cpp); a test may still replace any
// member with a double.
#pragma once

#include <utility>

#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/logwriter.h"

namespace store {

// loadDomainList, initAccountCache, initDomainCache, dropPrimaryBindingAnswer,
// setSubdomainsFlag, writeDomainList, refreshDomainList: the domain and
// account stores.
ConfigHooks StoreConfigHooks();
// renameGroupMembers, removeGroupMembers: the group store.
DomainStoreHooks StoreDomainHooks();
// walkAccountCache: the account store's cache.
AuthHooks StoreAuthHooks();
// primaryDomainName, isLocalDomain: the domain store.
FolderSettings StoreFolderSettings();
DatabaseLogWriter StoreDatabaseLogWriter();

// A store-internal hook left empty is a program fault (a test that cleared
// it, a struct rebuilt without these answers): debug builds stop the
// process naming the hook; release builds skip the call.
void ReportEmptyStoreHook(const char* name);

template <class F, class... A>
void RunStoreHook(const F& hook, const char* name, A&&... args) {
  if (hook) {
    hook(std::forward<A>(args)...);
  } else {
    ReportEmptyStoreHook(name);
  }
}

}  // namespace store
