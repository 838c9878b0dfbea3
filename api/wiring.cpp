#include "api/wiring.h"

#include <mutex>

#include "api/state.h"
#include "core/strings.h"
#include "delivery/hooks.h"
#include "antispam/bayesinfo.h"
#include "antispam/domainkeys.h"
#include "antispam/spamsettings.h"
#include "platform/registry.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/ldap.h"

namespace api {

namespace {
struct WiredFlag {
  std::once_flag once;
};
}  // namespace

void Wire() {
  auto& config = store::Config().hooks;
  config.loadSpamSettings = [] { antispam::LoadOrSaveSpamSettings("", 0); };
  config.spamMaxThreads = [] { return static_cast<int>(antispam::SpamMaxThreads()); };
  store::DomainHooks().antispamNeedsDatabase = [] {
    return antispam::SpamChallenge() || antispam::SpamGLActive();
  };

  // The LDAP mirror of accounts and the LDAP password check.
  store::WireLDAP();

  store::GetAuthHooks().walkAccountCache = [](const store::AuthHooks::CacheVisitor& visit) {
    store::WalkAccountCache(visit);
  };

  auto& hooks = State().hooks;
  hooks.bayesDatabaseInfo = [](std::string& info, std::string& date) {
    antispam::GetBayesDatabaseInfo(info, date);
  };
  hooks.registryInstallDir = [] {
    return platform::RegistryReadString(
        "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir");
  };
  // The domain store's part of the configuration load and save.
  auto& cfg = store::Config().hooks;
  cfg.loadDomainList = [] { store::LoadDomainList(); };
  cfg.initDomainCache = [] { store::InitDomainCache(); };
  cfg.initAccountCache = [] { store::InitAccountCache(); };
  cfg.writeDomainList = [](const std::string& path) { return store::WriteDomainListFile(path); };
  cfg.refreshDomainList = [] { store::RefreshDomainListFromFile(); };
  cfg.dropPrimaryBindingAnswer = [] { store::DropPrimaryBindingAnswer(); };
  cfg.setSubdomainsFlag = [](bool exists) { store::SetSubdomainsFlag(exists); };
  store::UpdateFolderSettings([&](auto& folders) {
    folders.primaryDomainName = [] { return store::GetDomainNameByIndex(0); };
    folders.isLocalDomain = [](const std::string& name) { return store::IsLocalDomain(name); };
  });
  // Group member files: an account's address is matched as it stands; a
  // domain's members are found by the pattern "*@domain".
  auto& accounts = store::AccountHooks();
  accounts.groupsOfAddress = [](const std::string& address) {
    std::vector<std::string> lines;
    core::SplitToArray(store::FindGroupsOfMember(address, store::MemberMatch::kAddress), '\n',
                       lines, true);
    std::erase(lines, std::string());
    return lines;
  };
  accounts.replaceGroupMember = [](const std::string& groupLine, const std::string& oldAddress,
                                   const std::string& newAddress) {
    const std::string group = core::ExtractField(groupLine, 0, ';');
    const std::string info = core::ExtractField(groupLine, 1, ';', true);
    int matched = 0;
    store::ReplaceGroupMember(oldAddress + ";" + info, group, newAddress.empty(), newAddress,
                              store::MemberMatch::kAddress, false, &matched);
    return matched > 0;
  };
  // Mailbox delivery reads the anti-spam folder and subject-tag values.
  delivery::Hooks().spamSettings = [] {
    const antispam::SpamSettings s = antispam::GetSpamSettings();
    delivery::SpamFolderSettings out;
    out.useSpamFolder = s.UseSpamFolder;
    out.addSubject = s.AddSubject;
    out.addSubjectString = s.AddSubjectString;
    return out;
  };
  // Outgoing mail is signed by the anti-spam DomainKeys code.
  delivery::Hooks().signDomainKey = [](const std::string& file, const std::string& selector,
                                       const std::string& domain, bool dotStuffed,
                                       const std::string& headerList, uint8_t canonicalization,
                                       uint8_t preHashed, const std::string& privateKey) {
    std::string signedFile;
    antispam::SignDomainKey(file, selector, domain, signedFile, dotStuffed, headerList,
                            canonicalization, preHashed, privateKey);
    return signedFile;
  };
  auto& domains = store::DomainHooks();
  domains.renameGroupMembers = [](const std::string& oldName, const std::string& newName) {
    store::RenameDomainGroupMembers(oldName, newName);
  };
  domains.removeGroupMembers = [](const std::string& name) {
    store::RenameDomainGroupMembers(name, "");
  };
}

void EnsureWired() {
  std::call_once(core::ModuleState<WiredFlag>().once, Wire);
}

}  // namespace api
