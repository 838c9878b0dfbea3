/*
 * Decides whether a message fits an account, warns when a mailbox fills up, and mirrors stored
 * files into an archive tree. CheckMailboxLimits is the gate: it tests mailbox quota, domain quota
 * and message size in that order, then may raise a quota warning or, on a refusal, calls the
 * over-limit responder. The warning is itself delivered as a message, so its context carries the
 * flags.dat path that keeps it from touching the same flag again. ArchiveCopy stands apart from
 * all this and works from paths and settings.
 */
#include "delivery/limits.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/address.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/servertexts.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "delivery/responder.h"
#include "delivery/settings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/account_fields.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/mailboxrecords.h"

namespace delivery {

namespace {

// The domain's largest message (kB, domain setting 15).
constexpr size_t kDomainMaxMessageSize = 893;

uint32_t AccountU32(const platform::RecordView& account, int number) {
  const store::UserField* f = store::FindUserField(number);
  return f ? account.U32(f->field.offset) : 0;
}

std::string DomainOf(const std::string& text) {
  const size_t at = text.find('@');
  return at == std::string::npos ? text : core::GetAddressDomain(text);
}

std::string MailFolder() {
  std::string mail = store::GetFolderSettings()->mailFolder;
  if (mail.empty()) mail = store::ConfigText(store::setting::kMailFolder);
  return mail.empty() ? mail : core::AdjustTrailingBackslash(mail, true);
}

// ASCII case is folded and "/" equals "\", one character for one, so a caller may cut
// folder.size() characters off a matching path. The folder needs its trailing backslash, or
// "C:\Mail" would also match "C:\Mail2\".
bool StartsWithFolder(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size()) return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    auto norm = [](char ch) {
      if (ch == '/') return '\\';
      return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (norm(path[i]) != norm(folder[i])) return false;
  }
  return true;
}

// A path without its root: no drive, no leading separators.
std::string WithoutRoot(std::string path) {
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
  while (!path.empty() && (path[0] == '\\' || path[0] == '/')) path.erase(0, 1);
  return path;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Copies the file into the folder: under its own name when free, else
// under a new unique name with its extension. False when nothing was
// written.
bool CopyIntoFolder(const std::string& file, const std::string& folder) {
  const std::string name = FileNameOf(file);
  // With failIfExists the copy itself tests whether the name is free. When it fails and no file
  // holds the name, the cause lies elsewhere and a new name would not help.
  if (platform::CopyFile(file, folder + name, /*failIfExists=*/true)) return true;
  if (!platform::IsFile(folder + name)) return false;
  // The unique name must already exist as a file, which reserves it; so this copy may overwrite,
  // and a failed one removes the placeholder.
  const std::string unique = store::MakeUniqueFileName(folder, ExtensionOf(name), false);
  if (unique.empty() || !platform::IsFile(unique)) return false;
  if (platform::CopyFile(file, unique, /*failIfExists=*/false)) return true;
  platform::DeleteFile(unique);
  return false;
}

}  // namespace

std::string SystemSender() {
  return store::ConfigText(store::setting::kReportSenderName) + " <" +
         store::ConfigText(store::setting::kReportSenderMailbox) + "@" +
         store::GetDomainNameByIndex(0) + ">";
}

// The account's own limit wins; the domain's is looked at only when that is 0, and a limit that
// ends at 0 lets every size pass. The product is 64-bit: a limit of 100 gives 102400 bytes, so a
// message of 102400 passes and one of 102401 does not.
bool IsMessageSizeAllowed(const platform::RecordView& account, int64_t size,
                          const std::string& domain, const platform::RecordView* domainRecord) {
  int64_t limit = AccountU32(account, prop::kMaxMessageSize);
  if (limit == 0 && store::ConfigFlag(setting::kDomainLimits)) {
    if (domainRecord && domainRecord->size() >= kDomainMaxMessageSize + 4) {
      limit = domainRecord->I32(kDomainMaxMessageSize);
    } else {
      platform::Record rec(store::kDomainRecordSize);
      if (store::LoadDomainRecord(DomainOf(domain), rec)) limit = rec.I32(kDomainMaxMessageSize);
    }
  }
  return !(limit > 0 && limit * 1024 < size);
}

bool CheckMailboxLimits(TSMTPConnection& c, const platform::RecordView& account) {
  const bool domainQuota = store::ConfigFlag(setting::kCheckDomainQuota);
  const bool domainLimits = store::ConfigFlag(setting::kDomainLimits);
  const bool ownSize = AccountU32(account, prop::kMaxMessageSize) != 0;
  if (!AccountFieldByte(account, prop::kMailboxLimitSwitch) && !domainQuota && !ownSize &&
      !domainLimits)
    return true;

  const std::string recipient = CurrentRecipientAddress(c);
  std::string domain = core::GetAddressDomain(recipient);
  if (domain.empty()) domain = store::GetDomainNameByIndex(0);
  platform::Record rec(store::kDomainRecordSize);
  const bool loaded = (domainLimits || domainQuota) && store::LoadDomainRecord(domain, rec);
  // Null when the record was not needed or could not be loaded; IsMessageSizeAllowed then tries
  // the load itself if it needs the domain's limit.
  const platform::RecordView* record = loaded ? &rec : nullptr;

  int32_t percent = 0;
  bool result = store::CheckMailboxQuota(account, c.MessageSize, domain, record, percent);
  if (result && domainQuota) {
    int64_t used = 0;
    result = store::CheckDomainDiskQuota(domain, loaded ? platform::RecordView(rec) : platform::RecordView(), used);
  }
  bool refusedForSize = false;
  // Size is tested only once the quotas have passed, so refusedForSize tells the responder that
  // size, not quota, was the cause.
  if (result && (ownSize || domainLimits) &&
      !IsMessageSizeAllowed(account, c.MessageSize, domain, record)) {
    refusedForSize = true;
    result = false;
  }
  const int threshold = static_cast<int>(store::ConfigInt(setting::kQuotaWarning));
  if (result && threshold != 0 && percent != 0)
    CheckQuotaWarning(c, account, threshold, domain, percent);
  if (!result) Responder(c, account, ResponderMode::kOverLimit, recipient, refusedForSize);
  return result;
}

bool AccessFlagsFile(const std::string& path, bool write, int value) {
  store::GlobalLockGuard lock(3);
  platform::FileLock fileLock(path, platform::LockMode::Exclusive);
  if (write) return platform::TryWriteFileAtomic(path, std::to_string(value) + "\r\n").ok();
  std::string text;
  if (!platform::TryReadWholeFile(path, text).ok()) return false;
  // A write leaves "1\r\n"; the field up to the newline is trimmed, and only the exact text "1"
  // counts as set. A missing file therefore reads as not yet warned.
  return core::Trim(core::ExtractField(text, 0, '\n')) == "1";
}

void CheckQuotaWarning(TSMTPConnection& c, const platform::RecordView& account, int threshold,
                       const std::string& domain, int percent) {
  const std::string mailbox = AccountMailboxFolder(account);
  if (mailbox.empty()) return;
  const std::string path = mailbox + "flags.dat";
  // IsSameFile catches the same file under another spelling. Without this stop, delivering the
  // warning could set or clear the flag of the very mailbox it is about.
  if (!c.QuotaWarningFlags.empty() &&
      (c.QuotaWarningFlags == path || platform::IsSameFile(c.QuotaWarningFlags, path)))
    return;
  // With a threshold of 90, 85 percent is below and 90 is not; a threshold of 120 is cut to 100,
  // so a full mailbox still warns.
  const bool below = percent < std::min(threshold, 100);
  bool send = false;
  {
    // Test and set under one hold: one warning per crossing, however many
    // deliveries race.
    store::GlobalLockGuard lock(3);
    platform::FileLock fileLock(path, platform::LockMode::Exclusive);
    const bool warned = AccessFlagsFile(path, false);
    if (below) {
      if (warned) AccessFlagsFile(path, true, 0);
    } else if (!warned) {
      // A flag that cannot be written holds nothing back: the warning
      // goes, and may go again later.
      AccessFlagsFile(path, true, 1);
      send = true;
    }
  }
  // Sending waits until both locks are released, since it runs a whole delivery.
  if (!send) return;
  std::string to = core::FirstListItem(account.Text(store::useroff::kAliasList, 255)) + "@" + domain;
  const std::string extra = core::Trim(AccountFieldText(account, prop::kQuotaWarningAddress));
  if (!extra.empty()) to += ";" + extra;
  SendQuotaWarning(c, to, path);
}

// Uses a context of its own, so the message being delivered is left untouched. The null sender
// "<>" is SMTP's form for mail that must not be bounced, and MessageSize is set from the finished
// text because the limit checks read it during delivery.
void SendQuotaWarning(const TSMTPConnection& c, const std::string& addresses,
                      const std::string& flagsFile) {
  TSMTPConnection w;
  w.Depth = c.Depth;
  w.QuotaWarningFlags = flagsFile;
  w.Sender = "<>";
  w.MessageFile = NewTempFile();
  SetMessageId(w, MakeMessageId());
  std::string text;
  WriteGeneratedHeaders(text, SystemSender(), addresses, false, false, nullptr,
                        core::ServerText(core::ServerTextId::stWarningSpace));
  text += "\r\n" + core::ServerText(core::ServerTextId::stWarningSpaceText) + "\r\n.\r\n";
  if (w.MessageFile.empty() || !platform::TryWriteFileAtomic(w.MessageFile, text).ok()) {
    LogDelivery("Quota warning to " + addresses + " not written");
    if (!w.MessageFile.empty()) platform::DeleteFile(w.MessageFile);
    return;
  }
  w.MessageSize = static_cast<int32_t>(text.size());
  DeliverMessageToRecipients(w, addresses, true);
  ClearMessageContext(w, true);
}

bool IsArchiveDomain(const std::string& domain) {
  const store::ConfigState& st = store::Config();
  std::shared_lock l(st.mu);
  return std::find(st.archiveDomains.begin(), st.archiveDomains.end(), domain) !=
         st.archiveDomains.end();
}

// With mail folder "C:\mail\" and archive root "D:\arc\", "C:\mail\example.com\bob\" goes to
// "D:\arc\example.com\bob\" and "E:\lists\" to "D:\arc\special\lists\". The filter on listed
// domains applies only to folders below the mail folder.
void ArchiveCopy(const std::string& file, const std::string& folderIn) {
  std::string rootText = core::Trim(store::ConfigText(setting::kArchiveFolder));
  if (rootText.empty()) return;
  const std::string root = core::AdjustTrailingBackslash(core::ExpandDateMacros(rootText), true);
  const std::string folder = core::AdjustTrailingBackslash(folderIn, true);
  const std::string mail = MailFolder();
  std::string rest;
  if (StartsWithFolder(folder, mail)) {
    rest = folder.substr(mail.size());
    if (store::ConfigFlag(setting::kArchiveListedDomains)) {
      const std::string domain = core::ExtractField(rest, 0, '\\');
      if (!IsArchiveDomain(domain)) return;
    }
  } else {
    rest = "special\\" + WithoutRoot(folder);
  }
  const std::string target = core::AdjustTrailingBackslash(root + rest, true);
  // Parent references are refused as well, since "..\" could lead from one domain's archive into
  // another's while still staying inside the root.
  if (platform::HasParentReference(rest) || !platform::PathIsInside(target, root)) {
    LogDelivery("Archive copy outside the archive folder refused: " + target);
    return;
  }
  if (CopyIntoFolder(file, target)) return;
  // The first try assumes the folder is there; only after it fails is the folder created and the
  // copy repeated.
  core::EnsureDirectory(target);
  if (!CopyIntoFolder(file, target)) LogDelivery("Archive copy of " + file + " to " + target + " failed");
}

}  // namespace delivery
