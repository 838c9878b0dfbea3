/*
 * Walks a context's recipients, sends each local one to its account or to its domain's rule for
 * missing accounts, and gathers the others into one remote hand-off at the end. Address lists and
 * redirections take the same choices item by item, and can come back here through the account
 * dispatch, so the depth and chain checks in HandleUnknownRecipient bound the nesting. The
 * duplicate set hangs on the context by pointer, which lets the steps of a run share it. Results
 * are joined so that one failed recipient makes the answer false without stopping the rest.
 */
#include "delivery/driver.h"

#include <algorithm>
#include <exception>

#include "core/address.h"
#include "core/lists.h"
#include "core/strings.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "delivery/settings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/mailboxrecords.h"
#include "store/userstats.h"

namespace delivery {

namespace {

namespace uo = store::useroff;

// Domain record fields (domain setting numbers 4-7).
constexpr size_t kPostmasterAliases = 128;  // text 255
// Target of the postmaster aliases; while it is blank, IsPostmasterAlias matches nothing.
constexpr size_t kAdminAddress = 384;       // text 255
// 0 sends mail for a missing account to the configured no-account mailbox, 1 redirects it to the
// list in the next field; with other values the address is just logged.
constexpr size_t kNoAccountMode = 640;
constexpr size_t kNoAccountForward = 641;   // text 233

// Used for comparisons and for the keys of the duplicate set and the chain, so both sides of a
// comparison have to pass through it.
std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

// A size for the 32-bit byte counters of the statistics: the largest they
// hold at most.
uint32_t StatBytes(int64_t size) {
  // A plain cast would wrap: 5 GiB would count as 1 GiB. Here it counts as 4,294,967,295, and a
  // negative size as 0.
  return static_cast<uint32_t>(std::clamp<int64_t>(size, 0, UINT32_MAX));
}

// The way out for what is not delivered locally. Without an installed hook it answers false, so
// the callers report a failure instead of losing the mail silently.
bool HandOff(TSMTPConnection& c, const std::string& list) {
  if (!Hooks().handOffRemote) {
    LogDelivery("No remote hand-off: " + list + " not delivered");
    return false;
  }
  return Hooks().handOffRemote(c, list);
}

// The answer is false both for a missing account and for a failed dispatch; found tells them
// apart, because callers only log the first but count the second as a failure. The index -1 stands
// where DeliverMessage passes a recipient's position.
bool DispatchIfAccount(TSMTPConnection& c, const std::string& address, bool& found) {
  platform::Record account(store::kUserRecordSize);
  found = store::FindAccount(address, account, true);
  if (!found) return false;
  return DispatchToAccount(c, account, address, -1);
}

// Redirection of a recipient without an account to a list.
bool RedirectToList(TSMTPConnection& c, std::string list, const std::string& domain,
                    const std::string& catchAll) {
  // Below, the call stands before "&& result", so a failure of an earlier item does not
  // short-circuit the delivery of later ones.
  bool result = true;
  if (!list.empty() && list.back() != ';') list += ';';
  core::TStringArray items;
  core::SplitToArray(list, ';', items, true);
  for (const std::string& raw : items) {
    if (raw.empty()) continue;
    const std::string item = core::NormalizeAddress(raw);
    if (item == "<>") continue;
    try {
      std::string alias, itemDomain;
      store::SplitAddress(item, alias, itemDomain);
      if (!store::IsLocalDomain(itemDomain)) {
        result = HandOff(c, item) && result;
        continue;
      }
      platform::Record account(store::kUserRecordSize);
      if (store::FindAccount(item, account, true)) {
        // Marked only once the account is known to exist, so an item that falls through to the
        // rules below does not enter the set here.
        if (store::ConfigFlag(setting::kDeliverOnce) && AddDeliveredAddress(item, c.DeliveredList))
          continue;
        result = DispatchToAccount(c, account, item, -1) && result;
      } else if (Lower(itemDomain) != Lower(domain)) {
        // Another local domain gets its own rules. An item of the domain being redirected would
        // run into this same redirection again, so it goes to the no-account mailbox instead.
        result = HandleUnknownRecipient(c, alias, itemDomain) && result;
      } else if (!catchAll.empty()) {
        // A missing no-account mailbox is logged and leaves the result alone; a dispatch that was
        // tried and failed turns it false.
        bool found = false;
        const bool ok = DispatchIfAccount(c, catchAll, found);
        if (found) result = ok && result;
        else LogDelivery("Unknown recipient " + item);
      } else {
        LogDelivery("Unknown recipient " + item);
      }
    } catch (const std::exception& e) {
      LogDelivery("Delivery to " + item + " failed: " + e.what());
      result = false;
    }
  }
  return result;
}

}  // namespace

bool AddDeliveredAddress(std::string_view address, DeliveredSet* delivered) {
  if (!delivered) return false;
  return !delivered->insert(Lower(core::NormalizeAddress(address, true))).second;
}

// Both sides are wrapped in ";" to match whole items: "postmaster;abuse" becomes
// ";postmaster;abuse;", in which "post" is not found. The leading ";" also keeps list.back() valid
// for an empty field.
bool IsPostmasterAlias(const platform::RecordView& domainRecord, std::string_view alias) {
  if (core::Trim(domainRecord.Text(kAdminAddress, 255)).empty()) return false;
  std::string list = ";" + core::Trim(domainRecord.Text(kPostmasterAliases, 255));
  if (list.size() > 255) list.resize(255);
  if (list.back() != ';') list += ';';
  return platform::AnsiUpperCase(list).find(";" + platform::AnsiUpperCase(alias) + ";") !=
         std::string::npos;
}

// True means that nothing failed, not that somebody received the message: an address nobody takes
// is logged and answered with true. domain is a copy because an alias domain replaces it, while
// address keeps the name as it was addressed.
bool HandleUnknownRecipient(TSMTPConnection& c, const std::string& alias, std::string domain) {
  const std::string address = alias + "@" + domain;
  // Reaching the limit leaves the address undelivered and is a failure; meeting an address already
  // on the chain is not, since that address is being handled further up.
  if (c.Depth >= kMaxDepth) {
    LogDelivery("Delivery to " + address + " stopped at nesting depth 32");
    return false;
  }
  const std::string key = Lower(address);
  if (IsOnChain(c, key)) {
    LogDelivery("Forwarding loop: " + address + " already expanded on this chain");
    return true;
  }
  // A named object, so that it lasts until the return and covers the dispatches below; a temporary
  // would end on this line.
  NestedStep nest(c, key);
  bool result = true;
  const std::string catchAll = core::FirstListItem(store::ConfigText(setting::kNoAccountMailbox));

  platform::Record dom(store::kDomainRecordSize);
  if (!store::LoadDomainRecord(domain, dom)) {
    LogDelivery("Unknown recipient " + address + " (no domain record)");
    return true;
  }
  // The alias is followed one step. When the target is itself of type 2, the switch below treats
  // it like type 0 and uses the target record's own fields.
  if (dom.U8(store::domoff::kDomainType) == 2) {
    domain = core::Trim(dom.Text(store::domoff::kTypeValue, 62));
    if (!store::LoadDomainRecord(domain, dom)) {
      LogDelivery("Unknown recipient " + address + " (alias domain target missing)");
      return true;
    }
  }
  const uint8_t type = dom.U8(store::domoff::kDomainType);
  switch (type) {
    case 0:
    case 2: {
      const uint8_t mode = dom.U8(kNoAccountMode);
      // Checked before the mode, so a postmaster alias reaches the administrator whatever the
      // domain does with other missing accounts.
      if (IsPostmasterAlias(dom, alias)) {
        result = RedirectToList(c, core::Trim(dom.Text(kAdminAddress, 255)), domain, catchAll);
      } else if (mode == 1) {
        result = RedirectToList(c, core::Trim(dom.Text(kNoAccountForward, 233)), domain, catchAll);
      } else if (mode == 0 && !catchAll.empty()) {
        bool found = false;
        const bool ok = DispatchIfAccount(c, catchAll, found);
        if (!found) {
          LogDelivery("Unknown recipient " + address + " (no-account mailbox " + catchAll + " missing)");
        } else if (!ok) {
          LogDelivery("Delivery of " + address + " to the no-account mailbox failed");
          result = false;
        }
      } else {
        LogDelivery("Unknown recipient " + address);
      }
      // Mode 1 has a forwarding target for such addresses, so they are not reported to the list as
      // dead.
      if (mode != 1 && c.FromList && Hooks().recordDeadAddress)
        Hooks().recordDeadAddress(c.ListFile, address);
      break;
    }
    case 1: {
      platform::Record account(store::kUserRecordSize);
      if (store::ReadAccountRecordReal(domain, account, 0) >= 0) {
        const std::string target = core::FirstListItem(account.Text(uo::kAliasList, 255)) + "@" + domain;
        result = DispatchToAccount(c, account, target, -1);
      } else {
        LogDelivery("Unknown recipient " + address + " (domain has no account)");
      }
      break;
    }
    case 3:
    case 4: {
      // The relay host and the single recipient are set on a child context, which leaves the
      // caller's recipient list and routing as they were for the rest of its loop.
      TSMTPConnection child = MakeChildContext(c);
      SetContextRecipients(child, address);
      child.UseRelayHost = true;
      SetRelayHost(child, core::Trim(dom.Text(store::domoff::kTypeValue, 62)));
      result = HandOff(child, child.Recipients);
      ClearMessageContext(child, true);
      break;
    }
    default:
      LogDelivery("Unknown recipient " + address + " (domain type " + std::to_string(type) + ")");
      break;
  }
  return result;
}

// Items are expanded, normalised, checked for duplicates and then resolved, in that order, so the
// set compares final addresses and not placeholders. A blank list counts as success.
bool DeliverToAddressList(TSMTPConnection& c, std::string_view listIn) {
  if (core::Trim(listIn).empty()) return true;
  bool result = true;
  core::TStringArray items;
  core::SplitToArray(listIn, ';', items, true);
  for (std::string raw : items) {
    if (raw.empty()) continue;
    // Each item is expanded on its own, so a value never adds recipients.
    if (raw.find("%%") != std::string::npos && Hooks().expandVariables) {
      raw = core::Trim(Hooks().expandVariables(c, raw));
      if (raw.find(';') != std::string::npos) {
        LogDelivery("Expanded address holds \";\", not delivered: " + raw);
        result = false;
        continue;
      }
    }
    const std::string item = core::NormalizeAddress(raw);
    if (item == "<>") continue;
    // Unlike in the other loops this comes before the account lookup, so remote addresses and
    // those without an account are also delivered once.
    if (store::ConfigFlag(setting::kDeliverOnce) && AddDeliveredAddress(item, c.DeliveredList))
      continue;
    try {
      std::string alias, domain;
      store::SplitAddress(item, alias, domain);
      if (store::IsLocalDomain(domain)) {
        platform::Record account(store::kUserRecordSize);
        if (store::FindAccount(item, account, true)) {
          result = DispatchToAccount(c, account, item, -1) && result;
        } else {
          result = HandleUnknownRecipient(c, alias, domain) && result;
        }
      } else if (!domain.empty()) {
        result = HandOff(c, item) && result;
      }
    } catch (const std::exception& e) {
      LogDelivery("Delivery to " + item + " failed: " + e.what());
      result = false;
    }
  }
  return result;
}

bool DeliverMessage(TSMTPConnection& c, bool deleteAfter) {
  bool result = true;
  if (c.State == 4) {
    DeliveredSet ownSet;
    // Set before the sender's copies go out, so copies and recipients share one set. A set that
    // came with the context is kept, which carries the duplicate check across nested deliveries.
    if (store::ConfigFlag(setting::kDeliverOnce) && !c.DeliveredList) c.DeliveredList = &ownSet;
    const std::string entryFile = c.MessageFile;
    try {
      // The size check keeps the field reads below inside the record when no full account record
      // was loaded.
      const bool senderAccount = c.SenderIsLocal && c.SenderAccount.size() >= store::kUserRecordSize;
      if (senderAccount && store::ConfigFlag(setting::kUserStatistics)) {
        platform::Record inc(store::kUserStatRecordSize);
        inc.SetU32(store::statoff::kSent, 1);
        inc.SetU32(store::statoff::kSentBytes, StatBytes(c.MessageSize));
        store::AddUserStatistics(c.SenderAccount, inc);
      }
      if (senderAccount) {
        store::UpdateUserAccess(c.SenderAccount, store::UserAccessKind::kSent, "");
        const std::string copies =
            core::Trim(AccountFieldText(c.SenderAccount, prop::kSentMailCopyList));
        if (c.SenderAccount.U8(uo::kAccountType) == store::kUserAccount &&
            !core::Trim(c.SenderAccount.Text(uo::kAliasList, 255)).empty() && !copies.empty())
          ForwardCopies(c, c.MessageFile, copies);
      }
    } catch (const std::exception& e) {
      // The result stays true: trouble with statistics or copies does not hold back the delivery
      // to the recipients.
      LogDelivery(std::string("Sender bookkeeping failed: ") + e.what());
    }

    std::string remote;
    for (uint32_t i = 0; i < c.RecipientCount; ++i) {
      // Recipients dealt with by an earlier step are passed over, so they do not get the message
      // twice.
      if (GetMessageFlag(c, i) == kFlagHandled) continue;
      const std::string recipient = RecipientAt(c, i);
      // Each recipient starts from the file the loop started with: a copy
      // a failed step left behind goes, and the next recipient never sees
      // its changes.
      const std::string startFile = c.MessageFile;
      try {
        std::string alias, domain;
        store::SplitAddress(recipient, alias, domain);
        bool local = store::IsLocalDomain(domain);
        // With this setting on, a recipient in a local domain stays local only if the hook is
        // installed and accepts the list file; otherwise it joins the remote list.
        if (local && store::ConfigFlag(setting::kExternalBypass)) {
          local = Hooks().checkListFile &&
                  Hooks().checkListFile(c, store::ConfigFolder() + "externalbypass.dat", "");
        }
        if (!local) {
          remote += recipient;
          const std::string notify = GetMessageAttributeText(c, i);
          if (!notify.empty()) remote += " NOTIFY=" + platform::AnsiUpperCase(notify);
          remote += ";";
          continue;
        }
        c.CurrentRecipient = i;
        bool ok;
        platform::Record account(store::kUserRecordSize);
        if (!store::FindAccount(recipient, account, true)) {
          ok = HandleUnknownRecipient(c, alias, domain);
        } else if (store::ConfigFlag(setting::kDeliverOnce) &&
                   AddDeliveredAddress(recipient, c.DeliveredList)) {
          // Skipping the file restore at the end of the loop is harmless here, as no step has run
          // for this recipient yet.
          continue;
        } else {
          ok = DispatchToAccount(c, account, recipient, static_cast<int>(i));
        }
        result = ok && result;
        if (ok && Lower(GetMessageAttributeText(c, i)).find("success") != std::string::npos &&
            Hooks().sendDeliveryStatus) {
          Hooks().sendDeliveryStatus(c, true, recipient);
        }
      } catch (const std::exception& e) {
        LogDelivery("Delivery to " + recipient + " failed: " + e.what());
        result = false;
      }
      // (A step that removed the file it was given leaves its copy as the
      // only one: that copy stays.)
      if (c.MessageFile != startFile && platform::IsFile(startFile)) {
        platform::DeleteFile(c.MessageFile);
        c.MessageFile = startFile;
      }
    }
    if (!remote.empty()) {
      try {
        result = HandOff(c, remote) && result;
      } catch (const std::exception& e) {
        LogDelivery(std::string("Remote hand-off failed: ") + e.what());
        result = false;
      }
    }

    // Has to follow the remote hand-off, which still needs the message file.
    if (deleteAfter) {
      platform::DeleteFile(c.MessageFile);
    } else if (c.MessageFile != entryFile) {
      // Back under the name of entry, never over another file: when that
      // name is taken, the rewritten copy goes.
      if (!platform::MoveFile(c.MessageFile, entryFile, /*replace=*/false))
        platform::DeleteFile(c.MessageFile);
      // Set whether the move worked or the copy was deleted, so the caller finds the name it
      // passed in.
      c.MessageFile = entryFile;
    }
    // ownSet dies with this block, so the context must not keep pointing at it; a set owned by a
    // caller stays attached.
    if (c.DeliveredList == &ownSet) c.DeliveredList = nullptr;
  } else if (deleteAfter && !c.MessageFile.empty()) {
    // Nothing to deliver; the caller still hands the file over.
    platform::DeleteFile(c.MessageFile);
  }
  // Done on both paths, so callers should take what they need from the context beforehand.
  ClearMessageContext(c, false);
  return result;
}

bool DeliverMessageToRecipients(TSMTPConnection& c, std::string_view list, bool deleteAfter) {
  SetContextRecipients(c, list);
  return DeliverMessage(c, deleteAfter);
}

}  // namespace delivery
