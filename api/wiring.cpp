#include "api/wiring.h"

#include <mutex>

#include "api/state.h"
#include "delivery/hooks.h"
#include "antispam/bayesinfo.h"
#include "antispam/domainkeys.h"
#include "antispam/scanwords.h"
#include "antispam/spamsettings.h"
#include "platform/registry.h"
#include "store/config.h"
#include "store/domains.h"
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

  auto& hooks = State().hooks;
  hooks.bayesDatabaseInfo = [](std::string& info, std::string& date) {
    antispam::GetBayesDatabaseInfo(info, date);
  };
  hooks.registryInstallDir = [] {
    return platform::RegistryReadString(
        "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer", "InstallDir");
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
  // Content filters: regular expressions and the Bayesian word list.
  antispam::WireContentFilterHooks();
}

void EnsureWired() {
  std::call_once(core::ModuleState<WiredFlag>().once, Wire);
}

}  // namespace api
