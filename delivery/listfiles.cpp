/*
 * Answers whether a message is listed in a pattern file and whether its sender may post to a
 * mailing list. CheckListFile starts CheckFile, which walks the lines, lets ParseListLineScope
 * sort each one and calls itself for includes; the first match ends the whole check with 0. That
 * recursion shares one chain of open files and one set of files already read. CheckListPoster
 * chooses by the list's member source between an account lookup, a database export and a member
 * file, and the last two end in IsListMember.
 */
#include "delivery/listfiles.h"

#include <cctype>
#include <unordered_set>
#include <vector>

#include "core/address.h"
#include "core/lists.h"
#include "core/strings.h"
#include "db/dbapi.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "delivery/members.h"
#include "delivery/settings.h"
#include "delivery/srs.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/dblayer.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/locks.h"

namespace delivery {

namespace {

// Nested includes end here even without a cycle.
constexpr size_t kMaxIncludeDepth = 64;

struct Party {
  std::string address;  // bare, lower case
  std::string domain;
};

// Text that yields no address leaves address empty. CheckFile drops such recipients and skips such
// a sender, so that a pattern like "*" cannot match them.
Party MakeParty(std::string_view text) {
  Party p;
  p.address = platform::AnsiLowerCase(core::NormalizeAddress(text, true));
  std::string alias;
  store::SplitAddress(p.address, alias, p.domain);
  return p;
}

bool Matches(const std::string& pattern, const Party& p) {
  if (pattern.find('@') != std::string::npos) return core::MatchWildcard(p.address, pattern);
  return core::MatchWildcard(p.domain, pattern);
}

// IsSameFile catches a file reached under a second spelling, which the set of names in CheckFile
// would take for a new one.
bool OnChain(const std::vector<std::string>& chain, const std::string& file) {
  for (const std::string& f : chain)
    if (f == file || platform::IsSameFile(f, file)) return true;
  return false;
}

// chain: the files being read (a cycle ends there); checked: every file
// this check has read, whose answer would be the same again (each file is
// read once per check, however often lists include it).
int CheckFile(const TSMTPConnection& c, const std::string& listFile, const std::string& address,
              std::vector<std::string>& chain, std::unordered_set<std::string>& checked) {
  // Answering 1 for a file seen before is right because a 0 ends the whole check at once: if this
  // point is reached, no line read so far has listed the message.
  if (!checked.insert(listFile).second) return 1;
  if (!platform::IsFile(listFile)) return 1;

  std::vector<Party> candidates;
  if (!address.empty()) {
    candidates.push_back(MakeParty(address));
  } else {
    for (uint32_t i = 0; i < c.RecipientCount; ++i) candidates.push_back(MakeParty(RecipientAt(c, i)));
    if (!core::Trim(c.OtherRecipients).empty()) candidates.push_back(MakeParty(c.OtherRecipients));
  }
  std::erase_if(candidates, [](const Party& p) { return p.address.empty(); });
  const Party sender = MakeParty(c.Sender);

  if (!address.empty() && platform::IsFile(listFile + ".local.dat")) {
    std::string senderAlias, senderDomain, alias, domain;
    store::SplitAddress(sender.address, senderAlias, senderDomain);
    store::SplitAddress(candidates.empty() ? std::string() : candidates[0].address, alias, domain);
    if (!senderAlias.empty() && !alias.empty() && domain == senderDomain &&
        store::IsLocalDomain(domain))
      return 0;
  }

  std::string text;
  if (!platform::TryReadWholeFile(listFile, text)) return 1;  // an unreadable list lists nothing
  const std::string clientIP = GetSessionRemoteIP(c);
  // Every return above comes before this push and none lies between it and the pop, so the caller
  // gets its chain back unchanged.
  chain.push_back(listFile);
  int result = 1;
  for (std::string_view rawLine : core::SplitLines(text)) {
    const std::string stripped = core::Trim(core::StripComments(rawLine));
    if (stripped.empty()) continue;
    std::string line = platform::AnsiLowerCase(stripped);
    bool senderOnly = false, recipientsOnly = false;
    switch (ParseListLineScope(line, senderOnly, recipientsOnly)) {
      case ListLineKind::kInclude: {
        // The name keeps its letter case: file names are case-sensitive here.
        const std::string name = core::Trim(stripped.substr(1, stripped.size() - 2));
        const std::string file = store::ExpandConfigPath(name, store::ConfigFolder());
        // An include that is unnamed, too deep, already open or missing is passed over, and
        // reading goes on with the next line.
        if (name.empty() || chain.size() >= kMaxIncludeDepth || OnChain(chain, file) ||
            !platform::IsFile(file))
          break;
        // Overwriting result loses nothing: it is still 1 here, since a 0 leaves the loop.
        result = CheckFile(c, file, address, chain, checked);
        break;
      }
      case ListLineKind::kHost: {
        std::string ip;
        if (Hooks().resolveHostToIP) ip = Hooks().resolveHostToIP(line);
        if (!ip.empty() && !clientIP.empty() && store::IsIPInList(clientIP, ip)) result = 0;
        break;
      }
      case ListLineKind::kIP:
        if (!clientIP.empty() && store::IsIPInList(clientIP, line)) result = 0;
        break;
      case ListLineKind::kBoth:
      case ListLineKind::kSender:
      case ListLineKind::kRecipients:
        if (line.empty()) break;
        // Recipients are tried first and the sender only if none matched; "s:" lines skip the
        // first test and "r:" lines the second.
        if (!senderOnly) {
          for (const Party& p : candidates) {
            if (Matches(line, p)) {
              result = 0;
              break;
            }
          }
        }
        if (result != 0 && !recipientsOnly && !sender.address.empty() && Matches(line, sender))
          result = 0;
        break;
    }
    if (result == 0) break;
  }
  chain.pop_back();
  return result;
}

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

}  // namespace

ListLineKind ParseListLineScope(std::string& line, bool& senderOnly, bool& recipientsOnly) {
  senderOnly = recipientsOnly = false;
  if (line.size() >= 2 && line.front() == '{' && line.back() == '}') {
    line = core::Trim(line.substr(1, line.size() - 2));
    return ListLineKind::kInclude;
  }
  ListLineKind kind = ListLineKind::kBoth;
  if (line.size() >= 2 && line[1] == ':' && std::isalpha(static_cast<unsigned char>(line[0]))) {
    const char scope = line[0];
    line = core::Trim(line.substr(2));
    if (scope == 's') {
      senderOnly = true;
      kind = ListLineKind::kSender;
    } else if (scope == 'r') {
      recipientsOnly = true;
      kind = ListLineKind::kRecipients;
    } else if (scope == 'a') {
      return ListLineKind::kHost;
    } else {
      return ListLineKind::kIP;
    }
  } else if (store::IsIPPattern(line)) {
    return ListLineKind::kIP;
  }
  if (!line.empty() && line[0] == '@') line.erase(0, 1);
  return kind;
}

int CheckListFile(const TSMTPConnection& c, const std::string& listFile,
                  const std::string& address) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> checked;
  return CheckFile(c, listFile, address, chain, checked);
}

int CheckAddressListFile(const std::string& address, const std::string& listFile) {
  TSMTPConnection c;
  c.Sender = address;
  c.Recipients = address;  // RecipientCount stays 0: no recipient is tested
  // The empty address argument also switches off the ".local.dat" shortcut in CheckFile.
  const int result = CheckListFile(c, listFile, "");
  ClearMessageContext(c, true);
  return result;
}

bool IsListMember(const std::string& memberFile, const TSMTPConnection& c,
                  const platform::RecordView& listAccount) {
  std::string sender = c.Sender;
  // A rewritten sender counts as the address inside only when this system
  // made it (its hash and day stamp check out); else it stays as written.
  if (IsSRSAddress(sender)) {
    TSRSCheck check;
    check.Key = store::ConfigText(setting::kSenderRewritingSecret);
    std::string decoded;
    if (SRSDecodeChecked(check, sender, true, decoded)) sender = decoded;
  }
  sender = Lower(core::NormalizeAddress(sender, true));
  if (sender.empty()) return false;
  std::string text;
  if (!platform::TryReadWholeFile(memberFile, text)) return false;
  const int32_t defaultRights = AccountFieldByte(listAccount, prop::kListDefaultRights);
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line(raw), rights;
    SplitMemberLine(line, rights, true);
    line = Lower(line);
    if (line.empty()) continue;
    const bool match = line.find('*') != std::string::npos ? core::MatchWildcard(sender, line)
                                                           : line == sender;
    if (match) return MemberHasRight(rights, kRightPost, defaultRights);
  }
  return false;
}

// Sources 1 to 4 need an account for the sender: 1 and 2 take any account found, while 3 and 4
// also want its first or second admin flag set. Source 5 exports the members from a database, and
// any other value reads the file named first in the member spec.
bool CheckListPoster(const TSMTPConnection& c, const platform::RecordView& listAccount) {
  const uint8_t source = AccountFieldByte(listAccount, prop::kListMemberSource);
  const std::string memberText = AccountFieldText(listAccount, prop::kListMemberSpec);
  if (source >= 1 && source <= 4) {
    platform::Record account(store::kUserRecordSize);
    if (!store::FindAccount(core::NormalizeAddress(c.Sender, true), account, true)) return false;
    if (source == 3) return AccountFieldByte(account, prop::kFirstAdminFlag) != 0;
    if (source == 4) return AccountFieldByte(account, prop::kSecondAdminFlag) != 0;
    return true;
  }
  if (source == 5) {
    // The export goes into a file of our own, created here exclusively, so
    // no other process can have put a link under that name.
    const std::string file =
        store::MakeUniqueFileName(store::ConfigText(setting::kTempFolder), ".tmp", false);
    if (file.empty() || !platform::IsFile(file)) return false;
    bool exported = false;
    if (store::LoadDatabaseLibrary()) {
      std::string connection, table;
      SplitDatabaseMemberSpec(memberText, connection, table);
      // The lock lasts until the closing brace, so it covers the export but not the reading of the
      // file. The ShortText objects are named locals because the call receives pointers to their
      // data.
      store::DatabaseLockGuard lock;
      const db::ShortText conn(connection), tab(table), name(file), columns("");
      exported = store::CallDb(store::DbEntries().DBEmailFile, 0, conn.data(), tab.data(), name.data(),
                               columns.data()) != 0;
    }
    // After a failed export the file is not read and the sender may not post; the file is deleted
    // either way.
    const bool member = exported && IsListMember(file, c, listAccount);
    platform::DeleteFile(file);
    return member;
  }
  return IsListMember(store::ExpandConfigPath(core::FirstListItem(memberText), store::ConfigFolder()), c,
                      listAccount);
}

}  // namespace delivery
