#include "api/wiring.h"

#include <mutex>

#include "api/state.h"
#include "core/dnslookup.h"
#include "delivery/catalog.h"
#include "delivery/filteractions.h"
#include "delivery/handoff.h"
#include "core/templates.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "delivery/listserver.h"
#include "delivery/mailinglist.h"
#include "delivery/convert.h"
#include "delivery/downloaded.h"
#include "delivery/textscan.h"
#include "antispam/spamcheck.h"
#include "delivery/rewrite.h"
#include "delivery/specialaccounts.h"
#include "delivery/rules.h"
#include "antispam/bayesinfo.h"
#include "antispam/domainkeys.h"
#include "antispam/challenge.h"
#include "antispam/spamaction.h"
#include "antispam/spamlearn.h"
#include "antispam/spamresult.h"
#include "antispam/scanwords.h"
#include "antispam/spamsettings.h"
#include "antispam/avengines.h"
#include "antispam/viruscheck.h"
#include "antispam/attachmentactions.h"
#include "delivery/dsn.h"
#include "platform/registry.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/imapfolders.h"
#include "store/ldap.h"
#include "store/migration.h"
#include "store/sharedimap.h"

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
  // Spam indexing of an account's folders (SpamIndexNow) and the purge of
  // its spam folder at login.
  hooks.indexFolderMessages = [](const std::string& folder, bool asSpam) {
    delivery::TSMTPConnection c;
    antispam::IndexFolderMessages(c, folder, asSpam);
    delivery::ClearMessageContext(c, true);
  };
  store::GetAuthHooks().purgeSpamFolder = [](const platform::RecordView& account) {
    antispam::PurgeSpamFolder(account);
  };
  // The spam action step holds messages for challenge-response.
  auto& action = antispam::GetSpamActionHooks();
  action.holdForChallenge = antispam::HoldForChallenge;
  action.isChallengeEnabled = antispam::IsChallengeEnabled;
  action.isAddressBookEmail = antispam::IsAddressBookEmail;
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
    out.outgoingRules = s.OutgoingRules;
    return out;
  };
  // List files, the outgoing queue and the host lookup of "a:" list lines.
  auto& delivering = delivery::Hooks();
  delivering.checkListFile = [](delivery::TSMTPConnection& c, const std::string& file,
                                const std::string& address) {
    return delivery::CheckListFile(c, file, address) == 0;
  };
  delivering.handOffRemote = [](delivery::TSMTPConnection& c, const std::string& list) {
    return delivery::HandOffRemote(c, list);
  };
  delivering.resolveHostToIP = [](const std::string& host) {
    std::string ip;
    core::ResolveHostToIP(host, ip);
    return ip;
  };
  // ldapbypass.dat is a list file.
  store::GetLDAPHooks().checkAddressListFile = [](const std::string& address,
                                                  const std::string& listFile) {
    return delivery::CheckAddressListFile(address, listFile);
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
  // The message template engine: generated heads, reason texts, the
  // folders templates may include files from; delivery expands its
  // administrator texts (subject tag, address lists) through it.
  auto& templates = core::TemplateHooks();
  templates.writeGeneratedHeaders = [](platform::File& out, std::string_view from,
                                       std::string_view to, bool noMessageId, bool noSubject,
                                       core::SessionSocket* socket, std::string_view subject) {
    return delivery::WriteGeneratedHeaders(out, from, to, noMessageId, noSubject, socket, subject);
  };
  templates.spamReasonText = [](const core::TemplateMessage& m) {
    if (auto* t = dynamic_cast<const delivery::TemplateContext*>(&m))
      return antispam::GetSpamReasonText(m.SpamReasons(), t->Connection(),
                                         t->Connection().SpamBypass);
    delivery::TSMTPConnection c;
    c.SpamScore = m.SpamScore();
    c.SpamProbability = m.SpamProbability();
    return antispam::GetSpamReasonText(m.SpamReasons(), c, 0);
  };
  // "%%VirusDBDate%%": the date text of the anti-virus engine information,
  // while an engine answers.
  templates.antivirusInfo = [](std::string& date) {
    const auto& engine = State().hooks.antivirusInfo;
    AntivirusInfo info;
    if (!engine || !engine(info)) return false;
    date = info.date;
    return true;
  };
  templates.includeFolders = [] {
    const auto folders = store::GetFolderSettings();
    if (folders->installFolder.empty()) return std::vector<std::string>{};
    std::vector<std::string> out = {folders->installFolder, folders->configFolder,
                                    folders->mailFolder, antispam::SpamFolder()};
    std::erase(out, std::string());
    return out;
  };
  delivery::Hooks().expandVariables = [](delivery::TSMTPConnection& c, const std::string& text) {
    delivery::TemplateContext m(c);
    return core::ExpandVariables(m, text);
  };
  // Whole message files (the welcome message).
  delivery::Hooks().expandMessageFileVariables = [](delivery::TSMTPConnection& c,
                                                    bool administratorFile) {
    delivery::TemplateContext m(c);
    return core::ExpandMessageFileVariables(m, administratorFile);
  };
  // Shared IMAP folders and mailbox rules for mailbox delivery.
  auto& dh = delivery::Hooks();
  dh.isSharedFolder = [](const std::string& name) { return store::IsSharedFolder(name); };
  dh.sharedFolderPath = [](const std::string& name) { return store::GetSharedFolderPath(name); };
  dh.sharedFolderRights = [](const std::string& name, const std::string& user) {
    std::string rights;
    store::GetSharedFolderRights(name, user, rights);
    return rights;
  };
  dh.applyMailboxRules = [](delivery::TSMTPConnection& c, const platform::RecordView& account,
                            const std::string& user) {
    delivery::DeliveryHooks::RuleFolder r;
    r.matched = store::ApplyMailboxRules(account, &c, user, r.folder, &r.shared);
    return r;
  };
  store::MailboxRuleHooks().spamIMAPFolder = [] { return antispam::SpamIMAPFolder(); };
  // rules.dat conditions go through delivery's rule engine.
  store::MailboxRuleHooks().beginRules = [](void* message) {
    return delivery::BeginMailboxRules(message);
  };
  // Settings 375-381: the POP3 service's migration statistics.
  hooks.migrationStatus = [](MigrationStatus& st) {
    platform::Record r(store::kMigrationStatusSize);
    store::QueryMigrationStatus(r);
    for (int i = 0; i < 5; ++i) st.counters[i] = r.U32(static_cast<size_t>(i) * 4);
    st.started = r.F64(24);
    st.finished = r.F64(32);
  };
  // Content filters: regular expressions and the Bayesian word list.
  antispam::WireContentFilterHooks();
  // Tags of tags.dat inserted into each local delivery.
  delivery::Hooks().applyMessageTags = [](delivery::TSMTPConnection& c,
                                          const std::string& recipient,
                                          const std::string& sender, const std::string& file) {
    std::string tagged;
    delivery::ApplyMessageTags(recipient, sender, file, &c, tagged);
    return tagged;
  };
  // Mailbox layout conversion: the account store after a layout change, and
  // the MailboxConvertMessages export; the welcome message
  // of a new account.
  store::AccountHooks().convertMailbox = [](const std::string& path, bool fromImap,
                                            bool checkOnly, bool allFolders) {
    return delivery::ConvertMailbox(path, fromImap, checkOnly, allFolders);
  };
  store::AccountHooks().createWelcomeMessage = delivery::CreateWelcomeMessage;
  hooks.convertMailbox = [](const std::string& path, bool fromImap, bool recursive) {
    return delivery::ConvertMailbox(path, fromImap, false, recursive);
  };
  // Executable, notification and content-filter routed accounts; filter
  // plug-ins and web addresses of content filters.
  delivery::WireSpecialAccounts();
  delivery::WireListServer();
  delivery::WireMailingLists();
  delivery::WireCatalogAccounts();

  // The virus check, "%%AttachmentNames%%" and the engines' information
  // (settings 329-331; engines started only for the question are stopped
  // again).
  antispam::WireAntivirusHooks();
  // Content-filter attachment actions (STRIPALL, EXTRACT, rule fields 17
  // and 18) and the success notifications of local delivery.
  antispam::WireAttachmentActionHooks();
  delivery::Hooks().sendDeliveryStatus = [](delivery::TSMTPConnection& c, bool success,
                                            const std::string& address) {
    delivery::SendDeliveryStatus(c, success, address, "");
  };

  // Downloaded mail: the client threads' delivery, and the anti-spam steps
  // its filter pipeline runs.
  delivery::Hooks().checkMessageSpam = [](delivery::TSMTPConnection& c,
                                          std::unique_ptr<delivery::TContentFilterRecord>& scan) {
    antispam::CheckMessageSpam(c, scan);
  };
  delivery::Hooks().processSpamResult = [](delivery::TSMTPConnection& c, bool& handled,
                                           bool& held) {
    return antispam::ProcessSpamResult(c, handled, held);
  };
  delivery::WireDownloadedDelivery();
  // The system content filters of downloaded mail.
  delivery::Hooks().applyContentFilters = [](delivery::TSMTPConnection& c, std::string& response,
                                             bool& deleted, delivery::TContentFilterRecord* scan) {
    bool customResponse = false;
    return delivery::ApplyContentFilters(c, response, deleted, scan, customResponse);
  };
  hooks.antivirusInfo = [](AntivirusInfo& out) {
    const bool wasRunning = antispam::AntivirusEnginesStarted();
    antispam::AntivirusEngineInfo info;
    const bool ok = antispam::GetAntivirusEngineInfo(info);
    if (!wasRunning) antispam::DoneAntivirusEngines();
    out.date = info.date;
    out.version = info.version;
    out.number = info.count;
    return ok;
  };
}

void EnsureWired() {
  std::call_once(core::ModuleState<WiredFlag>().once, Wire);
}

}  // namespace api
