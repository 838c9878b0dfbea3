/*
 * Puts a message into an account's mailbox, or passes it to the handler for accounts that are not
 * user mailboxes. DispatchToAccount is the entry for one recipient: it stops deep nesting and
 * loops, then chooses by account type. For user accounts DeliverToMailbox runs limits, statistics,
 * tags, storing, forwarding, copies and the responder in a fixed order. Its steps share
 * c.MessageFile: some swap in a changed copy, and the file of entry must be back in place before
 * forwarding. New mailbox files are written under a private name and then moved, so a half-written
 * message does not appear under its final name.
 */
#include "delivery/mailbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/address.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/limits.h"
#include "delivery/responder.h"
#include "delivery/settings.h"
#include "delivery/spamscope.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/imapfiles.h"
#include "store/mailboxrecords.h"
#include "store/userstats.h"

namespace delivery {

namespace {

namespace uo = store::useroff;

std::string Text(const platform::RecordView& a, int number) { return AccountFieldText(a, number); }
uint8_t Byte(const platform::RecordView& a, int number) { return AccountFieldByte(a, number); }

constexpr size_t kBlock = 65536;

// Writes a file under a private name in the folder with `fill`, flushes it
// and moves it onto a new unique name with the extension. The new name, or
// "" with nothing left behind.
template <class Fill>
std::string WriteComplete(const std::string& folder, const std::string& ext, Fill fill) {
  // What writers killed in this folder left behind goes first (once a
  // minute at most per folder).
  store::SweepStaleLeftoversOnce(folder);
  // The private name lies in the target folder itself, so the move at the end does not leave that
  // folder.
  const std::string part = PrivateName(folder);
  bool ok = false;
  {
    // The inner block ends the file object's life before the file is moved or deleted below.
    platform::File f;
    if (f.Open(part, platform::OpenMode::Create)) {
      ok = fill(f);
      // A failed flush counts like a failed write: the name stays empty and the part file is
      // deleted.
      if (ok) ok = f.TrySync().ok();
    }
  }
  std::string name;
  if (ok) name = store::MoveToUniqueFileName(part, folder, ext);
  if (name.empty()) platform::DeleteFile(part);
  return name;
}

// Whether the file of `size` bytes ends with the terminator line; false
// (with `read` failed) after a read error.
bool EndsWithTerminator(platform::File& f, uint64_t size, platform::FsResult& read) {
  // A file shorter than the terminator leaves `read` as the caller set it. UnstuffInto passes a
  // fresh, successful result, so such a file is copied whole instead of being taken for a read
  // error.
  if (size < 5) return false;
  char tail[5];
  size_t got = 0;
  read = f.TryReadAt(size - 5, tail, 5, got);
  return read && got == 5 && std::memcmp(tail, "\r\n.\r\n", 5) == 0;
}

// The unstuffed copy into an open file; false when the source cannot be
// read whole or the copy cannot be written.
bool UnstuffInto(platform::File& out, const std::string& source) {
  platform::File in;
  if (!in.Open(source, platform::OpenMode::Read)) return false;
  uint64_t size = 0;
  if (!in.TrySize(size)) return false;
  platform::FsResult read;
  const bool terminated = EndsWithTerminator(in, size, read);
  if (!read) return false;
  // All five bytes go, including the line end before the dot: a 7-byte source "Hi", CRLF, ".",
  // CRLF gives a 2-byte copy, "Hi".
  uint64_t left = terminated ? size - 5 : size;
  std::string buf(kBlock, '\0');
  std::string outBuf;
  // Kept outside the loop so that a line feed ending one 64 KB block still affects a dot that
  // opens the next. It starts false, so a dot as the very first byte of the file is kept.
  bool afterLF = false;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t n = 0;
    if (!in.TryRead(buf.data(), want, n)) return false;
    if (n == 0) return false;  // the file shrank
    left -= n;
    outBuf.clear();
    for (size_t i = 0; i < n; ++i) {
      const char ch = buf[i];
      // Only the first dot after a line feed is dropped. For "\n..a" the first dot is skipped and
      // resets afterLF, so the second is copied and the result is "\n.a".
      if (!(afterLF && ch == '.')) outBuf += ch;
      afterLF = ch == '\n';
    }
    if (!out.TryWrite(outBuf)) return false;
  }
  return true;
}

// A folder chosen by name (a delivery folder, an address detail or a rule)
// must stay inside the mailbox: relative, without "..".
bool IsSafeSubfolder(const std::string& item, const std::string& mailbox) {
  // An empty name means no folder was chosen, which is allowed; the caller then decides where the
  // message goes.
  if (item.empty()) return true;
  if (core::IsAbsolutePath(item) || platform::HasParentReference(item)) return false;
  return platform::PathIsInside(mailbox + item, mailbox);
}

// Undoes one swap of c.MessageFile and deletes the temporary copy. An empty `remembered` means the
// step changed nothing, and clearing it makes a second call harmless. Several swaps must be undone
// newest first: with entry file A, tagged B, envelope header C and subject D, the calls go D to C,
// C to B, B to A. In another order a file still needed would be deleted.
void RestoreFile(TSMTPConnection& c, std::string& remembered) {
  if (remembered.empty()) return;
  if (c.MessageFile != remembered) platform::DeleteFile(c.MessageFile);
  c.MessageFile = remembered;
  remembered.clear();
}

}  // namespace

// Copies the bytes unchanged, dot-stuffing included, and returns the first failure of either side.
// What was already written to `out` stays there, so the caller must discard it; WriteComplete does
// so by deleting its part file.
platform::FsResult TryCopyInto(platform::File& out, const std::string& source) {
  platform::File in;
  if (platform::FsResult r = in.TryOpen(source, platform::OpenMode::Read); !r) return r;
  std::string buf(kBlock, '\0');
  for (;;) {
    size_t n = 0;
    if (platform::FsResult r = in.TryRead(buf.data(), buf.size(), n); !r) return r;
    if (n == 0) return {};
    if (platform::FsResult r = out.TryWrite(buf.data(), n); !r) return r;
  }
}

// The process id separates processes sharing a folder, and the counter separates calls within one
// process, giving names such as "~deliver-812-7-3.part". The folder must already end with its
// separator, because the name is simply appended.
std::string PrivateName(const std::string& folder) {
  static std::atomic<uint32_t> counter{0};
  return folder + "~deliver-" + std::to_string(::getpid()) + "-" +
         std::to_string(platform::CurrentThreadId()) + "-" + std::to_string(++counter) + ".part";
}

// The field number is looked up in the user field table for its offset and size. An unknown number
// reads as empty text, which callers cannot tell from an empty field.
std::string AccountFieldText(const platform::RecordView& account, int number) {
  const store::UserField* f = store::FindUserField(number);
  return f ? account.Text(f->field.offset, f->field.size) : std::string();
}

// An unknown field number reads as 0, so a flag tested through this function counts as off.
uint8_t AccountFieldByte(const platform::RecordView& account, int number) {
  const store::UserField* f = store::FindUserField(number);
  return f ? account.U8(f->field.offset) : 0;
}

// An empty result means there is no usable mailbox. Callers must test for it before appending a
// subfolder, or names such as "inbox\" would become relative to nothing.
std::string AccountMailboxFolder(const platform::RecordView& account) {
  const std::string path = Text(account, prop::kMailboxPath);
  if (platform::HasParentReference(path)) {
    LogDelivery("Mailbox path refused (holds ..): " + path);
    return std::string();
  }
  if (core::Trim(path).empty()) return std::string();
  return store::GetMailboxFolder(path);
}

// The folder part of the target is created first when the name has one. After a failed copy the
// target is closed and deleted, so false leaves no partial file from the copy.
bool CopyUnstuffed(const std::string& target, const std::string& source) {
  const size_t slash = target.find_last_of("\\/");
  if (slash != std::string::npos) core::EnsureDirectory(target.substr(0, slash + 1));
  platform::File out;
  if (!out.Open(target, platform::OpenMode::Create)) return false;
  if (!UnstuffInto(out, source)) {
    out.Close();
    platform::DeleteFile(target);
    return false;
  }
  return true;
}

// Stores the message as it is, without unstuffing. The first attempt assumes that the folder
// exists; only when it fails is the folder created and the write tried once more. The archive copy
// follows a successful store and does not affect the result.
bool StoreInFolder(const std::string& messageFile, const std::string& folderIn) {
  const std::string folder = core::AdjustTrailingBackslash(folderIn, true);
  auto fill = [&](platform::File& f) { return TryCopyInto(f, messageFile).ok(); };
  std::string target = WriteComplete(folder, ".tmp", fill);
  if (target.empty()) {
    core::EnsureDirectory(folder);
    target = WriteComplete(folder, ".tmp", fill);
  }
  if (target.empty()) return false;
  if (store::ConfigFlag(setting::kArchiveCopies)) ArchiveCopy(target, folder);
  return true;
}

// Chooses the folder, then writes an unstuffed ".imap" file. Throughout the choice an empty
// `folder` means "nothing usable", so a refused rule, delivery or shared folder ends in the inbox
// and the message is not lost. Spam skips rules and the delivery folder altogether.
bool StoreIMAPMessage(TSMTPConnection& c, const std::string& sender,
                      const platform::RecordView& account, bool toSpam) {
  const std::string mailbox = AccountMailboxFolder(account);
  if (mailbox.empty()) return false;
  const std::string deliveryFolder = Text(account, prop::kDeliveryFolder);
  std::string folder;
  if (!toSpam) {
    bool useDeliveryFolder = true;
    // A "!" in the first field of the delivery folder setting turns the mailbox rules off for this
    // account.
    if (core::ExtractField(deliveryFolder, 1, ';').find('!') == std::string::npos &&
        Hooks().applyMailboxRules) {
      const DeliveryHooks::RuleFolder r = Hooks().applyMailboxRules(c, account, sender);
      if (r.matched) {
        // Set as soon as a rule matches, even if its folder is then refused or empty: the message
        // goes to the inbox, not to the delivery folder.
        useDeliveryFolder = false;
        // Shared folders may lie outside this mailbox, so only folders that are not shared have to
        // pass the inside check.
        if (r.shared || r.folder.empty() || platform::PathIsInside(r.folder, mailbox)) {
          folder = r.folder;
        } else {
          LogDelivery("Rule folder outside the mailbox refused: " + r.folder);
        }
      }
    }
    if (useDeliveryFolder) {
      const std::string item = core::FirstListItem(deliveryFolder);
      if (!IsSafeSubfolder(item, mailbox)) {
        LogDelivery("Delivery folder outside the mailbox refused: " + item);
      } else {
        folder = store::GetMailboxFolder(Text(account, prop::kMailboxPath), true, deliveryFolder);
        // The account's own existing folder wins; a shared folder of the same name is considered
        // only when no such directory exists.
        if (!item.empty() && !platform::IsDirectory(folder) && Hooks().isSharedFolder &&
            Hooks().isSharedFolder(item)) {
          folder = Hooks().sharedFolderPath ? Hooks().sharedFolderPath(item) : std::string();
          const std::string rights =
              Hooks().sharedFolderRights ? Hooks().sharedFolderRights(item, sender) : std::string();
          // The right is that of the sender, not of the account. Without a rights hook the text is
          // empty, so posting to the shared folder is refused as well.
          if (rights.find('p') == std::string::npos) folder.clear();
        }
      }
    }
  }
  if (folder.empty()) folder = mailbox + (toSpam ? "~spam\\" : "inbox\\");
  folder = core::AdjustTrailingBackslash(folder, true);
  core::EnsureDirectory(folder);
  const std::string source = c.MessageFile;
  const std::string target =
      WriteComplete(folder, ".imap", [&](platform::File& f) { return UnstuffInto(f, source); });
  store::ClearFolderFlagsFile(folder);
  if (target.empty()) {
    LogDelivery("Message could not be stored in " + folder);
    return false;
  }
  if (store::ConfigFlag(setting::kArchiveCopies)) ArchiveCopy(target, folder);
  return true;
}

// Forwards and copies first, then stores the message with a From and a To line written in front of
// it. The result tells only about storing: a failed forward is ignored, and a message over the
// limits counts as handled.
bool DeliverToEnvelopeMailbox(TSMTPConnection& c, const platform::RecordView& account) {
  if (!CheckMailboxLimits(c, account)) return true;
  std::string forward = core::Trim(Text(account, prop::kForwardTo));
  if (!forward.empty() && forward.back() != ';') forward += ';';
  if (Byte(account, prop::kForwardOnly))
    forward += core::Trim(Text(account, prop::kSecondForwardList));
  DeliverToAddressList(c, forward);
  const std::string copies = core::Trim(Text(account, prop::kCopyList));
  if (!copies.empty()) ForwardCopies(c, c.MessageFile, copies);

  const std::string mailbox = AccountMailboxFolder(account);
  if (mailbox.empty()) {
    LogDelivery("Envelope mailbox without a usable mailbox path");
    return false;
  }
  core::EnsureDirectory(mailbox);
  const std::string head = "From: " + SafeHeaderText(c.Sender) + "\r\nTo: " +
                           SafeHeaderText(CurrentRecipientAddress(c)) + "\r\n";
  const std::string source = c.MessageFile;
  const std::string target = WriteComplete(mailbox, ".tmp", [&](platform::File& f) {
    return f.TryWrite(head).ok() && TryCopyInto(f, source).ok();
  });
  if (target.empty()) {
    LogDelivery("Envelope mailbox not writable: " + mailbox);
    return false;
  }
  return true;
}

// A failed store does not end the delivery: forwarding, copies and the responder still run, and
// false is returned at the end. Only exceeded limits and a missing mailbox path return early, the
// latter even for accounts that store nothing.
bool DeliverToMailbox(TSMTPConnection& c, const platform::RecordView& account,
                      const std::string& address, uint8_t flag) {
  bool result = true;
  DeliveryHooks& h = Hooks();
  // 1. Limits: over them, the reply was sent and the delivery counts as done.
  if (!CheckMailboxLimits(c, account)) return true;
  const std::string mailbox = AccountMailboxFolder(account);
  if (mailbox.empty()) return false;
  // 2. Statistics.
  if (store::ConfigFlag(setting::kUserStatistics)) {
    platform::Record inc(store::kUserStatRecordSize);
    inc.SetU32(store::statoff::kReceived, 1);
    // A negative size is counted as 0; converted directly, -1 would add 4294967295 bytes to the
    // statistics.
    inc.SetU32(store::statoff::kReceivedBytes, static_cast<uint32_t>(std::max(c.MessageSize, 0)));
    store::AddUserStatistics(account, inc);
    store::UpdateUserAccess(account, store::UserAccessKind::kReceived, "");
  }
  // 3. Forwarding.
  std::string forward = core::Trim(Text(account, prop::kForwardTo));
  // 4. Tags.
  std::string beforeTags;
  if (store::ConfigFlag(setting::kMessageTags) && h.applyMessageTags) {
    const std::string tagged = h.applyMessageTags(c, address, c.Sender, c.MessageFile);
    // An empty or unchanged name means no tagged copy was made. beforeTags then stays empty, and
    // the later restore does nothing.
    if (!tagged.empty() && tagged != c.MessageFile) {
      beforeTags = c.MessageFile;
      c.MessageFile = tagged;
    }
  }
  // 5. Forward-only and do-not-store accounts store nothing.
  const bool forwardOnly = Byte(account, prop::kForwardOnly) != 0;
  if (forwardOnly) {
    if (!forward.empty() && forward.back() != ';') forward += ';';
    forward += core::Trim(Text(account, prop::kSecondForwardList));
  } else if (!Byte(account, prop::kDoNotStore)) {
    // 6. Store.
    std::string beforeEnvelope, beforeSubject;
    if (Byte(account, prop::kAddEnvelopeHeader)) {
      const std::string was = c.MessageFile;
      if (AddContextHeader(c, "X-Envelope-To: ", CurrentRecipientAddress(c), false))
        beforeEnvelope = was;
    }
    bool toSpam = false;
    if (store::ConfigFlag(setting::kAntiSpamOn) && (c.IsSpam || flag == kFlagSpam)) {
      // With the lowest mode bit set, the recipient's own settings decide whether spam handling
      // applies; otherwise it applies to everyone.
      bool applies = (store::ConfigInt(setting::kAntiSpamMode) & 1)
                         ? IsAntiSpamEnabledForRecipients(c, &account, false, false)
                         : true;
      // A genuine flag on this recipient overrides a message-wide c.IsSpam.
      if (flag == kFlagGenuine) applies = false;
      const SpamFolderSettings spam = h.spamSettings ? h.spamSettings() : SpamFolderSettings();
      const uint8_t mode = Byte(account, prop::kSpamFolderMode);
      // Account mode 0 follows the general setting, 2 uses the spam folder regardless of it, and
      // any other value keeps spam out of that folder.
      if ((spam.useSpamFolder && mode == 0) || mode == 2) toSpam = applies;
      // Where spam handling does not apply, the spam tag is taken out of the subject again. With
      // the tag "[SPAM]", the subject "[SPAM] Hello" is stored as "Hello".
      if (!applies && spam.addSubject) {
        std::string tag = spam.addSubjectString;
        if (h.expandVariables) tag = h.expandVariables(c, tag);
        std::string subject = core::GetHeaderValue(c.MessageFile, "Subject:");
        if (!tag.empty()) {
          const size_t p = subject.find(tag);
          if (p != std::string::npos) subject.erase(p, tag.size());
        }
        subject = core::TrimBlanks(subject);
        const std::string was = c.MessageFile;
        if (SetContextHeader(c, "Subject: ", subject, false, false)) beforeSubject = was;
      }
    }
    if (Byte(account, prop::kMailboxLayout) == 0) {
      result = StoreInFolder(c.MessageFile, mailbox + (toSpam ? "~spam\\" : ""));
    } else {
      result = StoreIMAPMessage(c, core::NormalizeAddress(c.Sender, true), account, toSpam);
    }
    if (!result) LogDelivery("Message not stored for " + address);
    RestoreFile(c, beforeSubject);
    RestoreFile(c, beforeEnvelope);
  }
  // 7. Back to the file of entry.
  RestoreFile(c, beforeTags);
  // 8. Forwarding: for a forward-only account it is the delivery.
  const bool forwarded = DeliverToAddressList(c, forward);
  // Only a forward-only account fails here, since it has no stored copy to fall back on.
  if (forwardOnly && !forwarded) {
    LogDelivery("Forward of forward-only account " + address + " failed");
    result = false;
  }
  // 9. Copies.
  const std::string copies = core::Trim(Text(account, prop::kCopyList));
  // By now c.MessageFile is the file of entry again, so copies carry neither the tags nor the
  // headers changed for storing.
  if (!copies.empty()) ForwardCopies(c, c.MessageFile, copies);
  // 10. Autoresponder.
  if ((account.U8(uo::kResponder) & 3) != 0 || store::ConfigFlag(setting::kReturnReceipts)) {
    Responder(c, account, ResponderMode::kReply, address);
  }
  // 11. Archive of messages from local senders.
  if (store::ConfigFlag(setting::kArchiveCopies) && store::ConfigFlag(setting::kArchiveLocalSenders) &&
      c.SenderIsLocal) {
    ArchiveCopy(c.MessageFile, mailbox + "~sent\\");
  }
  return result;
}

// Nesting that is too deep is a failure, but an address already on the chain returns true, because
// an outer step is already delivering to it. A negative index means there is no per-recipient
// flag, and 0 is used.
bool DispatchToAccount(TSMTPConnection& c, const platform::RecordView& account,
                       const std::string& address, int index) {
  if (c.Depth >= kMaxDepth) {
    LogDelivery("Delivery to " + address + " stopped at nesting depth 32");
    return false;
  }
  const std::string key = platform::AnsiLowerCase(core::NormalizeAddress(address, true));
  if (IsOnChain(c, key)) {
    LogDelivery("Forwarding loop: " + address + " already expanded on this chain");
    return true;
  }
  // Lives until the function returns, so deliveries started by the handlers below run with this
  // address on the chain.
  NestedStep nest(c, key);

  const uint8_t flag = index >= 0 ? GetMessageFlag(c, static_cast<size_t>(index)) : 0;
  if (store::ConfigFlag(setting::kAntivirusUpdateOn)) {
    const std::string trigger =
        platform::AnsiLowerCase(core::NormalizeAddress(store::ConfigText(setting::kAntivirusUpdateAddress)));
    // An update message is handled in addition to normal delivery: the account still receives it
    // below.
    if (trigger != "<>" && trigger == platform::AnsiLowerCase(core::NormalizeAddress(address)))
      store::HandleAntivirusUpdateMessage(c.MessageFile);
  }
  DeliveryHooks& h = Hooks();
  const uint8_t type = account.U8(uo::kAccountType);
  const DeliveryHooks::AccountHandler* handler = nullptr;
  switch (type) {
    case store::kUserAccount:
      return Byte(account, prop::kEnvelopeMailbox) ? DeliverToEnvelopeMailbox(c, account)
                               : DeliverToMailbox(c, account, address, flag);
    case store::kMailingList:
    case store::kListServer:
    case store::kGroupAccount:
      // The list-server flag decides here, not the account type, so all three types can reach
      // either handler.
      handler = Byte(account, prop::kListServer) ? &h.listServer : &h.mailingList;
      break;
    case store::kExecutableAccount: handler = &h.executable; break;
    case store::kNotificationAccount: handler = &h.notification; break;
    case store::kFilterAccount: handler = &h.filterRouted; break;
    case store::kCatalogAccount: handler = &h.catalog; break;
    default: break;
  }
  // Covers both an account type without a case above and a known type whose hook has not been
  // filled.
  if (!handler || !*handler) {
    LogDelivery("No handler for account type " + std::to_string(type) + ": " + address +
                " not delivered");
    return false;
  }
  return (*handler)(c, account, address);
}

}  // namespace delivery
