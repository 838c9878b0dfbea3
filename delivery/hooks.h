// The calls delivery makes into parts built elsewhere (later subsystems,
// or layers above this one). Each is optional: an empty member behaves as
// written beside it. The deliverable that links delivery wires them once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

struct TContentFilterRecord;

// The three anti-spam values mailbox delivery reads (spam.dat).
struct SpamFolderSettings {
  bool useSpamFolder = false;
  bool addSubject = true;
  std::string addSubjectString = "[Spam]";
  uint8_t outgoingRules = 0;  // 2: outgoing spam is dropped at the hand-off
};

struct DeliveryHooks {
  // %%Variable%% expansion for a context; empty: the text unchanged.
  std::function<std::string(TSMTPConnection&, const std::string& text)> expandVariables;
  // The variables and directives of the context's message file expanded in
  // place (line by line, directive lines dropped); false when the file
  // could not be rewritten. Empty: the file unchanged. administratorFile
  // says the file is the administrator's own (commands and includes may
  // run); any other file is expanded restricted.
  std::function<bool(TSMTPConnection&, bool administratorFile)> expandMessageFileVariables;
  // Whether a list file lists the message (file, extra list); empty: not
  // listed (a missing list file counts as empty).
  std::function<bool(TSMTPConnection&, const std::string& file, const std::string& list)>
      checkListFile;
  // Writes the remote recipients (";" list, each optionally " NOTIFY=...")
  // into the outgoing queue; empty: logged, false.
  std::function<bool(TSMTPConnection&, const std::string& list)> handOffRemote;
  // The first IPv4 address of a host name as a dotted quad ("a:" lines of
  // list files); empty hook or "": the lookup failed.
  std::function<std::string(const std::string& host)> resolveHostToIP;
  // Tags of tags.dat (recipient, sender, file) -> the new file; empty: the
  // file unchanged.
  std::function<std::string(TSMTPConnection&, const std::string& recipient,
                            const std::string& sender, const std::string& file)>
      applyMessageTags;
  // A delivery status notification (success true/false, address); empty: none.
  std::function<void(TSMTPConnection&, bool success, const std::string& address)>
      sendDeliveryStatus;
  // A dead member address of the list that sent the copy (list file, address).
  std::function<void(const std::string& listFile, const std::string& address)> recordDeadAddress;
  // Handlers of the account types other than user mailboxes (account,
  // address) -> result; empty: logged, false.
  using AccountHandler = std::function<bool(TSMTPConnection&, const platform::RecordView& account,
                                            const std::string& address)>;
  AccountHandler mailingList;   // types 1, 6, 7 without the list-server byte
  AccountHandler listServer;    // types 1, 6, 7 with the list-server byte
  AccountHandler executable;    // type 2
  AccountHandler notification;  // type 3
  AccountHandler filterRouted;  // type 4
  AccountHandler catalog;       // type 5
  // rules.dat of an IMAP mailbox (account, sender) -> whether a rule chose
  // a folder, the folder (empty: not to be stored there) and whether it is
  // a shared folder's own path. Empty: no rule matched.
  struct RuleFolder {
    bool matched = false;
    std::string folder;
    bool shared = false;
  };
  std::function<RuleFolder(TSMTPConnection&, const platform::RecordView& account,
                           const std::string& user)>
      applyMailboxRules;
  // Shared IMAP folders; empty: no folder is shared.
  std::function<bool(const std::string& name)> isSharedFolder;
  std::function<std::string(const std::string& name)> sharedFolderPath;
  std::function<std::string(const std::string& name, const std::string& user)> sharedFolderRights;
  // An instant message made of the context's message for the first address
  // of target, sent from `from` (bare; "": the domain of the From header);
  // deleteFile deletes the message file afterwards. Empty: logged, none sent.
  std::function<bool(TSMTPConnection&, const std::string& target, const std::string& from,
                     bool deleteFile)>
      storeAsInstantMessage;
  // The reverse-DNS name of an IP; empty hook or "" : no name.
  std::function<std::string(const std::string& ip)> reverseLookup;
  // The anti-spam values; empty: spam.dat's defaults.
  std::function<SpamFolderSettings()> spamSettings;
  // A DomainKeys signature over a message file (file, selector, domain,
  // dot-stuffed, header list, canonicalization, pre-hashed, private key) ->
  // the name of the signed copy, "" when nothing was signed. Empty: nothing
  // is signed.
  std::function<std::string(const std::string& file, const std::string& selector,
                            const std::string& domain, bool dotStuffed,
                            const std::string& headerList, uint8_t canonicalization,
                            uint8_t preHashed, const std::string& privateKey)>
      signDomainKey;
  // The virus check of a message (context, file, error code, log type):
  // true when it is infected and cannot be cleaned. Empty: not checked.
  std::function<bool(TSMTPConnection&, const std::string& file, int32_t errorCode,
                     uint8_t logType)>
      checkMessageForViruses;
  // The anti-spam check of a context (the scan record it leaves for the
  // content filters); empty: not checked.
  std::function<void(TSMTPConnection&, std::unique_ptr<TContentFilterRecord>&)> checkMessageSpam;
  // The spam action step (context, handled, held); false: the message is
  // refused. Empty: true, nothing handled.
  std::function<bool(TSMTPConnection&, bool& handled, bool& held)> processSpamResult;
  // The system content filters (context, response, deleted, scan record):
  // true when a filter refused the message. Empty: none refuses.
  std::function<bool(TSMTPConnection&, std::string& response, bool& deleted,
                     TContentFilterRecord*)>
      applyContentFilters;
};

DeliveryHooks& Hooks();

// One log line of delivery (the SMTP log, ordinary kind).
void LogDelivery(const std::string& text);

}  // namespace delivery
