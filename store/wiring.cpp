/*
 * Fills the hook tables through which other store code reaches the account, domain, group and log
 * functions without calling them directly. The builders keep no state: they return a new object
 * whose lambdas call the real function when the hook is used, so answers reflect the store at that
 * moment.
 */
#include "store/wiring.h"

#include <cstdio>
#include <cstdlib>

#include "store/accounts.h"
#include "store/dblayer.h"
#include "store/groups.h"

namespace store {

ConfigHooks StoreConfigHooks() {
  ConfigHooks h;
  h.loadDomainList = [] { LoadDomainList(); };
  h.initAccountCache = [] { InitAccountCache(); };
  h.initDomainCache = [] { InitDomainCache(); };
  h.dropPrimaryBindingAnswer = [] { DropPrimaryBindingAnswer(); };
  h.setSubdomainsFlag = [](bool exists) { SetSubdomainsFlag(exists); };
  h.writeDomainList = [](const std::string& path) { return WriteDomainListFile(path); };
  h.refreshDomainList = [] { RefreshDomainListFromFile(); };
  return h;
}

DomainStoreHooks StoreDomainHooks() {
  DomainStoreHooks h;
  h.renameGroupMembers = [](const std::string& oldName, const std::string& newName) {
    RenameDomainGroupMembers(oldName, newName);
  };
  // An empty new name makes the rename a removal.
  h.removeGroupMembers = [](const std::string& name) { RenameDomainGroupMembers(name, ""); };
  return h;
}

DatabaseLogWriter StoreDatabaseLogWriter() { return &WriteDatabaseLog; }

AuthHooks StoreAuthHooks() {
  AuthHooks h;
  h.walkAccountCache = [](const CacheLoginKey& login, const AuthHooks::CacheVisitor& visit) {
    WalkAccountCacheFor(login, visit);
  };
  return h;
}

// Stops a debug build with the hook's name on stderr; with NDEBUG it does nothing and returns to
// the caller.
void ReportEmptyStoreHook(const char* name) {
#ifndef NDEBUG
  std::fprintf(stderr, "store: the store hook %s is empty\n", name);
  std::abort();
#else
  (void)name;
#endif
}

FolderSettings StoreFolderSettings() {
  FolderSettings s;
  // The domain at index 0 is the primary one.
  s.primaryDomainName = [] { return GetDomainNameByIndex(0); };
  s.isLocalDomain = [](const std::string& name) { return IsLocalDomain(name); };
  return s;
}

}  // namespace store
