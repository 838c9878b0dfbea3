#include "api/accounts.h"

#include <cstring>
#include <string>

#include "api/buffers.h"
#include "api/domains.h"
#include "api/state.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "store/config.h"
#include "store/defaults.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/logwriter.h"
#include "store/password.h"
#include "store/setting_numbers.h"

namespace api {
namespace {

using platform::Record;
using platform::RecordView;
namespace uo = store::useroff;

constexpr int32_t kRecordSize = static_cast<int32_t>(store::kUserRecordSize);

bool Initialised() { return State().initialised; }

std::string Arg(const char* p) {
  std::string s = p ? std::string(p) : std::string();
  if (s.size() > 255) s.resize(255);
  return s;
}

// The domain's own name in the list (the strict lookup); empty when the
// text names no domain. Position and name are read together: a domain
// deleted meanwhile on another thread shifts the names, and the name at a
// position found a moment before may be the next domain's.
bool ResolveDomain(const char* text, std::string& name) {
  return store::FindDomainIndexAndName(Arg(text), true, name) >= 0 && !name.empty();
}

std::string Aliases(const RecordView& r) { return r.Text(uo::kAliasList, store::kAliasListMax); }
bool IsUser(const RecordView& r) { return r.U8(uo::kAccountType) == store::kUserAccount; }

void FillMailboxName(RecordView r) {
  if (r.Text(uo::kMailboxName, store::kMailboxNameMax).empty()) {
    r.SetText(uo::kMailboxName, store::kMailboxNameMax, core::FirstListItem(Aliases(r)));
  }
}

void FillMailboxPath(const std::string& domain, RecordView r) {
  std::string path = r.Text(uo::kMailboxPath, store::kMailboxPathMax);
  if (path.empty()) {
    path = store::BuildMailboxPath(domain, Aliases(r), store::GetDomainMailboxBase(domain));
  }
  path = core::AdjustTrailingBackslash(path, true);
  if (path.size() > store::kMailboxPathMax) path.resize(store::kMailboxPathMax);
  r.SetText(uo::kMailboxPath, store::kMailboxPathMax, path);
}

bool PolicyRefuses(const RecordView& r) {
  if (store::ConfigInt(store::setting::kPasswordPolicyOn) == 0) return false;
  return !store::PasswordMeetsPolicy(r.Text(uo::kPassword, store::kPasswordMax),
                                     r.Text(uo::kMailboxName, store::kMailboxNameMax), Aliases(r));
}

}  // namespace

int32_t GetUserCountImpl(const char* domain) {
  if (!Initialised()) return kNotInitialised;
  std::string name;
  if (!ResolveDomain(domain, name)) return kFailed;
  Record scratch(store::kUserRecordSize);
  return std::max<int32_t>(0, store::ReadAccountRecord(name, scratch, 0));
}

int32_t GetUserListImpl(const char* domain, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  std::string name;
  if (!ResolveDomain(domain, name)) return kFailed;
  std::string text;
  Record ctx(store::kUserEnumContextSize);
  if (store::InitUserEnum(name, ctx, "", 0, 0)) {
    while (!store::NextUserEnum(ctx)) {
      text += core::FirstListItem(ctx.Text(uo::kAliasList, store::kAliasListMax));
      text += '\0';
    }
    store::DoneUserEnum(ctx);
  }
  text += '\0';
  if (!buffer || size < static_cast<int32_t>(text.size())) return kTooSmall;
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int32_t>(text.size());
}

int32_t GetUserIndexImpl(const char* domain, const char* alias) {
  if (!Initialised()) return kNotInitialised;
  std::string name;
  if (!ResolveDomain(domain, name)) return kFailed;
  const int32_t i = store::FindAccountIndex(name, Arg(alias));
  return i < 0 ? kFailed : i;
}

int32_t LoadUserImpl(const char* domain, int32_t index, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (size < kRecordSize) return kTooSmall;
  std::string name;
  if (!ResolveDomain(domain, name) || !buffer) return kFailed;
  Record r(store::kUserRecordSize);
  if (store::ReadAccountRecord(name, r, index) <= 0 || Aliases(r).empty()) return kFailed;
  if (r.U8(uo::kAccountType) == store::kMailingList && r.U8(uo::kListServerFlag) != 0) {
    r.SetU8(uo::kAccountType, store::kListServer);
  }
  std::memcpy(buffer, r.data(), store::kUserRecordSize);
  return kRecordSize;
}

namespace {

// Whether the mailbox name or password `next` gives a user, where it
// differs from the record it replaces, would also log into another account.
bool LoginClashes(const std::string& domain, const RecordView& next, const RecordView& replaced) {
  const std::string mailbox = next.Text(uo::kMailboxName, store::kMailboxNameMax);
  const std::string password = next.Text(uo::kPassword, store::kPasswordMax);
  if (mailbox == replaced.Text(uo::kMailboxName, store::kMailboxNameMax) &&
      password == replaced.Text(uo::kPassword, store::kPasswordMax))
    return false;
  return store::CheckForMailbox(mailbox, password, Aliases(replaced), domain);
}

}  // namespace

// What the save is checked against is the record it replaces, read under
// the lock of the write (for a held account, where the account is now):
// its new aliases must be free, and a changed login must not clash.
int32_t SaveUserHeld(const char* domain, int32_t index, const void* buffer, int32_t size,
                     std::string_view heldFirstAlias, const store::AccountFollowUps& followUps) {
  if (!Initialised()) return kNotInitialised;
  if (size <= kRecordSize - 1) return kTooSmall;
  std::string name;
  if (!ResolveDomain(domain, name) || !buffer) return kFailed;
  Record n = Record::FromBytes(
      std::string_view(static_cast<const char*>(buffer), store::kUserRecordSize),
      store::kUserRecordSize);
  const bool user = IsUser(n);
  if (user) FillMailboxName(n);
  if (Aliases(n).empty() || !store::IsValidAliasList(Aliases(n), true)) return kFailed;
  if (user && !store::IsValidAliasList(n.Text(uo::kMailboxName, store::kMailboxNameMax), false))
    return kFailed;
  if (user) {
    FillMailboxPath(name, n);
    if (PolicyRefuses(n)) return kFailed;
  }
  int32_t at = index;
  store::AccountWriteOptions options;
  options.newAliasesFree = user;
  options.heldFirstAlias = heldFirstAlias;
  if (user)
    options.acceptsReplacing = [&](const RecordView& replaced) {
      return !LoginClashes(name, n, replaced);
    };
  options.followUps = followUps;
  return store::WriteAccount(name, n, at, "", options) ? kOk : kFailed;
}

int32_t SaveUserImpl(const char* domain, int32_t index, const void* buffer, int32_t size) {
  return SaveUserHeld(domain, index, buffer, size, {});
}

int32_t AddUserImpl(const char* domain, const void* buffer, int32_t size,
                    const store::AccountFollowUps& followUps) {
  if (!Initialised()) return kNotInitialised;
  if (size < kRecordSize) return kTooSmall;
  std::string name;
  if (!ResolveDomain(domain, name) || !buffer) return kFailed;
  Record n = Record::FromBytes(
      std::string_view(static_cast<const char*>(buffer), store::kUserRecordSize),
      store::kUserRecordSize);
  // The aliases must be free: checked by the store under the lock of the
  // append (options below), so two callers never both get one.
  const std::string aliases = Aliases(n);
  if (aliases.empty() || !store::IsValidAliasList(aliases, true)) return kFailed;
  if (IsUser(n)) {
    FillMailboxName(n);
    const std::string mailbox = n.Text(uo::kMailboxName, store::kMailboxNameMax);
    if (!store::IsValidAliasList(mailbox, false)) return kFailed;
    if (store::CheckForMailbox(mailbox, n.Text(uo::kPassword, store::kPasswordMax), aliases, name))
      return kFailed;
    FillMailboxPath(name, n);
    if (PolicyRefuses(n)) return kFailed;
  }
  if (n.U8(uo::kAccountType) == store::kListServer) n.SetU8(uo::kListServerFlag, 1);
  int32_t at = -1;
  store::AccountWriteOptions options;
  options.newAliasesFree = true;  // checked again under the lock of the append
  options.followUps = followUps;
  return store::WriteAccount(name, n, at, "", options) ? at : kFailed;
}

namespace {

// The same folder, either separator, "." and ".." resolved.
bool SameFolder(const std::string& a, const std::string& b) {
  return platform::PathIsInside(a + "x", b) && platform::PathIsInside(b + "x", a);
}
bool FoldersOverlap(const std::string& a, const std::string& b) {
  return SameFolder(a, b) || platform::PathIsInside(a, b) || platform::PathIsInside(b, a);
}

// Whether the mailbox folder of an account just deleted may go with it. The
// mailbox path is free text: the folder must lie below the domain's mail
// folder (never be that folder, never lie outside the mail folder), and no
// remaining account of the domain may keep its mailbox in it, at it or
// above it.
bool MailboxFolderIsOwn(const std::string& domain, const std::string& folder) {
  const std::string mail = store::GetFolderSettings()->mailFolder;
  if (mail.empty() || store::ConfigText(store::setting::kMailFolder).empty()) return false;
  if (!platform::PathIsInside(folder, mail)) return false;
  const std::string base = store::GetDomainMailboxBase(domain);
  const std::string domainFolder = store::GetMailboxFolder(base.empty() ? domain + "\\" : base);
  if (!platform::PathIsInside(folder, domainFolder)) return false;
  Record context(store::kUserEnumContextSize);
  if (!store::InitUserEnum(domain, context, "", 0, 0)) return false;
  bool shared = false;
  while (!shared && !store::NextUserEnum(context)) {
    const RecordView other = context.Slice(store::enumoff::kRecord, store::kUserRecordSize);
    if (!IsUser(other)) continue;
    const std::string otherPath = other.Text(uo::kMailboxPath, store::kMailboxPathMax);
    if (!otherPath.empty() && FoldersOverlap(store::GetMailboxFolder(otherPath), folder)) shared = true;
  }
  store::DoneUserEnum(context);
  return !shared;
}

}  // namespace

int32_t DeleteUserHeld(const char* domain, int32_t index, std::string_view heldFirstAlias,
                       const store::AccountFollowUps& followUps) {
  if (!Initialised()) return kNotInitialised;
  AccountPositionsGuard positions;
  std::string name;
  if (!ResolveDomain(domain, name)) return kFailed;
  // The record goes first, and the folder deleted is the one of the record
  // that went (read under the delete's lock): a crash in between leaves a
  // folder without account, never a live account without its mail.
  Record r(store::kUserRecordSize);
  RecordView deleted = r;
  if (!store::DeleteAccountRecord(name, index, "", &deleted, heldFirstAlias, followUps))
    return kFailed;
  if (!IsUser(r)) return kOk;
  const std::string mailboxPath = r.Text(uo::kMailboxPath, store::kMailboxPathMax);
  if (mailboxPath.empty()) return kOk;
  const std::string folder = store::GetMailboxFolder(mailboxPath);
  if (MailboxFolderIsOwn(name, folder)) {
    platform::DeleteTree(folder);
  } else {
    store::WriteLog(platform::CurrentThreadId(), 11, "SYSTEM",
                    "Account of " + name + " deleted; its mailbox folder " + folder +
                        " is not its own alone and was kept",
                    1);
  }
  return kOk;
}

int32_t DeleteUserImpl(const char* domain, int32_t index) { return DeleteUserHeld(domain, index, {}); }

int32_t AuthenticateUserImpl(const char* user, const char* password, const char* ip,
                             int32_t* domainIndex, void* buffer, int32_t size) {
  if (!Initialised()) return kNotInitialised;
  if (size < kRecordSize || !buffer) return kTooSmall;
  Record record(store::kUserRecordSize);
  std::string domain;
  const auto arg = [](const char* s) { return s ? std::string(s) : std::string(); };
  if (!store::AuthenticateLogin(store::kAuthPlain, arg(user), arg(password), "", record, domain,
                                arg(ip), /*noDelay=*/false, /*byAddress=*/false,
                                /*countFailures=*/true))
    return kFailed;
  std::memcpy(buffer, record.data(), store::kUserRecordSize);
  if (domainIndex) *domainIndex = DomainIndexOf(domain);
  return kRecordSize;
}

// No look before the entry's: the entry finds the account under the lock
// of its write, and one look there decides (a look before it could meet
// another process's delete between its steps and refuse an account that
// is there).
int32_t SaveHeldAccount(HeldAccount& held, const void* record, int32_t size,
                        const HeldAccountEntries& entries) {
  if (size < kRecordSize || !record) return kTooSmall;
  if (held.firstAlias.empty() || held.index < 0) return kFailed;  // nothing held
  const int32_t result =
      entries.save(held.domain.c_str(), held.index, record, size, held.firstAlias);
  if (result >= 0) {
    const Record r = Record::FromBytes(
        std::string_view(static_cast<const char*>(record), store::kUserRecordSize),
        store::kUserRecordSize);
    held.firstAlias = core::FirstListItem(Aliases(r));
  }
  return result;
}

int32_t DeleteHeldAccount(const HeldAccount& held, const HeldAccountEntries& entries) {
  if (held.firstAlias.empty() || held.index < 0) return kFailed;  // nothing held
  return entries.remove(held.domain.c_str(), held.index, held.firstAlias);
}

int32_t SetUserDefaultsImpl(void* buffer, int32_t size, int32_t force) {
  return SetUserDefaultsImpl(buffer, size, force,
                             [](store::DefaultsMode mode, std::string_view domain, RecordView r) {
                               store::ApplyDefaultsIni(mode, domain, r);
                             });
}

int32_t SetUserDefaultsImpl(void* buffer, int32_t size, int32_t force, AccountDefaultsRule apply) {
  if (!Initialised()) return kNotInitialised;
  if (size < kRecordSize) return kTooSmall;
  if (!buffer) return kFailed;
  if (!force && store::ConfigInt(store::setting::kApplyDefaultIni) == 0) return 0;
  apply(store::DefaultsMode::Account, "",
        RecordView(static_cast<uint8_t*>(buffer), store::kUserRecordSize));
  return kRecordSize;
}

}  // namespace api
