/*
 * Expands and tests group membership kept in text files of one member per line, and edits those
 * files when members are renamed or removed. The address argument picks the scan mode: empty
 * collects members into a list, non-empty asks whether that address belongs. GetGroupMemberFile
 * turns a group name into its member file, Scan walks that file and its nested groups, and a name
 * without such a file is taken as a domain. Edits go through ReplaceGroupMember, which locks the
 * file from read to write; the rename functions first find the affected groups with
 * FindGroupsOfMember.
 */
#include "store/groups.h"

#include <algorithm>
#include <set>

#include "core/address.h"
#include "core/lists.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"

namespace store {

namespace {

// Byte offset in the user record; a non-zero byte there keeps the account out of what
// AddUserAddressesToList collects.
constexpr size_t kNoMailingListOffset = 765;

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

bool SameText(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The raw lines of a text file, line ends removed. False when it cannot be
// read.
bool ReadRawLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (!platform::TryReadWholeFile(path, text)) return false;
  for (std::string_view line : core::SplitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return true;
}

std::string AccountAddress(const platform::RecordView& rec, std::string_view domain) {
  return core::FirstListItem(rec.Text(useroff::kAliasList, kAliasListMax)) + "@" +
         std::string(domain);
}

// One scan: the groups already entered (lower-cased names), so each nested
// group is read at most once, and the depth.
struct ScanChain {
  // One set serves the whole scan, so a loop such as A to B to A ends when A comes up again, and a
  // group reachable by two branches is listed once.
  std::set<std::string> entered;
  int depth = 0;
};

bool DomainReferenceMatches(std::string_view domain, std::vector<std::string>* list,
                            std::string_view address, bool testMode) {
  if (testMode) return !domain.empty() && SameText(domain, core::GetAddressDomain(address));
  if (list) AddUserAddressesToList(domain, *list, 0);
  return true;
}

// The address must already be lower-cased, because members are lowered and then compared with it
// directly. A test returns true only on a match; collecting returns true even when the file is
// absent or unreadable.
bool Scan(std::string_view group, std::vector<std::string>* list, std::string_view address,
          std::string* info, bool recurse, bool isFile, MemberMatch match, ScanChain& chain) {
  const bool testMode = !address.empty();
  const bool wild = match == MemberMatch::kPattern && address.find('*') != std::string_view::npos;
  const std::string groupName = ExtractBracketedName(group);

  std::string path;
  if (isFile) {
    path = std::string(group);
  } else {
    platform::Record rec(kUserRecordSize);
    GetGroupMemberFile(group, rec, path);
    // No member file means the name is no usable group, so it is read as a domain.
    if (path.empty()) {
      if (group.empty()) return !testMode;
      return DomainReferenceMatches(groupName, list, address, testMode);
    }
  }
  chain.entered.insert(Lower(isFile ? path : groupName));

  std::vector<std::string> lines;
  if (!ReadRawLines(path, lines)) return !testMode;

  for (const std::string& raw : lines) {
    const std::string line = core::Trim(core::StripComments(raw));
    if (line.empty()) continue;
    const std::string member = core::ExtractField(line, 0, ';');
    bool matched = false;
    if (IsBracketedName(member) && member.find('@') != std::string::npos) {
      const std::string name = ExtractBracketedName(member);
      if (SameText(name, groupName)) continue;  // the group itself
      // A mask is not followed into nested groups; it is compared with the nested group's own name
      // below.
      if (recurse && !wild) {
        const std::string key = Lower(name);
        // A group beyond the nesting limit is skipped without being entered, so a shorter path
        // later in the scan can still read it.
        if (chain.entered.count(key) != 0 || chain.depth >= kMaxGroupNesting) continue;
        ++chain.depth;
        // Info is not passed down: when the address is found inside the nested group, the caller
        // gets the info of this file's line that names the group.
        matched = Scan(member, list, address, nullptr, recurse, false, match, chain);
        --chain.depth;
        // Collecting returns true from the nested scan, which must not be taken for a match and
        // end the loop.
        if (!testMode) continue;
      } else if (testMode) {
        matched = match == MemberMatch::kPattern ? core::MatchWildcard(name, address)
                                                 : Lower(name) == address;
      }
    } else if (IsBracketedName(member)) {
      matched = DomainReferenceMatches(ExtractBracketedName(member), list, address, testMode);
      if (!testMode) continue;
    } else if (!testMode) {
      // The list receives the whole line, including any info after the ";", not just the address.
      if (list) list->push_back(line);
      continue;
    } else if (wild) {
      matched = core::MatchWildcard(member, address);
    } else {
      matched = Lower(member) == address;
    }
    if (matched) {
      if (info) {
        const size_t semi = line.find(';');
        *info = semi == std::string::npos ? std::string() : line.substr(semi + 1);
      }
      return true;
    }
  }
  return !testMode;
}

std::string NormalizedLower(std::string_view address) {
  return Lower(core::NormalizeAddress(address, true));
}

}  // namespace

bool IsBracketedName(std::string_view text) {
  return !text.empty() && text.front() == '[' && text.back() == ']';
}

std::string ExtractBracketedName(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return std::string(text);
  const size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return std::string(text.substr(open + 1));
  return std::string(text.substr(open + 1, close - open - 1));
}

// An empty path is the only failure signal. The record may still be filled then, for instance with
// an account that is neither a mailing list nor a group; domain is set only on success.
void GetGroupMemberFile(std::string_view group, platform::RecordView record, std::string& path,
                        std::string* domain) {
  path.clear();
  if (record.size() < kUserRecordSize) return;
  const std::string name = ExtractBracketedName(group);
  if (name.empty()) return;
  std::string found;
  record.Zero();
  if (!FindAccount(name, record, true, &found)) return;
  const uint8_t type = record.U8(useroff::kAccountType);
  if (type != kMailingList && type != kGroupAccount) return;
  const std::string file =
      core::Trim(core::FirstListItem(record.Text(useroff::kListDefinition, kListDefinitionMax)));
  if (file.empty()) return;
  path = ExpandConfigPath(file, ConfigFolder());
  if (domain) *domain = found;
}

bool ScanGroupMembers(std::string_view group, std::vector<std::string>* list,
                      std::string_view address, std::string* info, bool recurse, bool isFile,
                      MemberMatch match) {
  if (info) info->clear();
  ScanChain chain;
  return Scan(group, list, address, info, recurse, isFile, match, chain);
}

bool IsGroupMember(std::string_view address, std::string_view group, bool recurse,
                   std::string* info, MemberMatch match) {
  if (info) info->clear();
  const std::string a = NormalizedLower(address);
  // An empty address would switch the scan to collecting, which answers true, so it has to stop
  // here.
  if (a.empty()) return false;
  return ScanGroupMembers(group, nullptr, a, info, recurse, false, match);
}

// Scope 0 takes the given domain; other scopes ignore it and walk all domains. Scopes 2 and 3 keep
// only accounts with the first or second admin flag set.
bool AddUserAddressesToList(std::string_view domain, std::vector<std::string>& list, int scope) {
  std::vector<std::string> domains;
  if (scope == 0) {
    const int32_t index = LookupDomainIndex(Lower(domain));
    if (index < 0) return true;  // only local domains have accounts
    domains.push_back(GetDomainNameByIndex(index));
  } else {
    const int32_t count = GetDomainListCount();
    for (int32_t i = 0; i < count; ++i) domains.push_back(GetDomainNameByIndex(i));
  }
  platform::Record ctx(kUserEnumContextSize);
  for (const std::string& d : domains) {
    if (d.empty()) continue;
    if (!InitUserEnum(d, ctx, "", 0, 0)) continue;
    // Taken once per domain and reread after each NextUserEnum, so it has to remain a view into
    // ctx rather than a copy.
    const platform::RecordView rec = ctx.Slice(enumoff::kRecord, kUserRecordSize);
    // NextUserEnum answers true at the end of the enumeration.
    while (!NextUserEnum(ctx)) {
      if (rec.U8(useroff::kAccountType) != kUserAccount) continue;
      if (rec.U8(kNoMailingListOffset) != 0) continue;
      if (scope == 2 && rec.U8(useroff::kAdminFlag1) == 0) continue;
      if (scope == 3 && rec.U8(useroff::kAdminFlag2) == 0) continue;
      const std::string address = AccountAddress(rec, d);
      const std::string name =
          core::ExtractField(rec.Text(useroff::kNameAndComment, kNameAndCommentMax), 0, ';');
      list.push_back(name.empty() ? address : name + " <" + address + ">");
    }
    DoneUserEnum(ctx);
  }
  return true;
}

bool IsAddressInMemberList(std::string_view address, std::string_view memberList) {
  const std::string a = NormalizedLower(address);
  if (a.empty()) return false;
  return MatchMemberList(memberList, nullptr, a);
}

// A test expects a lower-cased address and stops at the first hit. When collecting, the result is
// true only if some item was a group or domain; plain addresses are added without affecting it.
bool MatchMemberList(std::string_view memberList, std::vector<std::string>* list,
                     std::string_view address) {
  core::TStringArray items;
  core::SplitToArray(memberList, ';', items, true);
  bool any = false;
  for (const std::string& raw : items) {
    if (raw.empty()) continue;
    std::string item = raw;
    // A bare word such as example.com becomes [example.com], so it is tried as a group first and
    // then as a domain.
    if (!IsBracketedName(item) && item.find('@') == std::string::npos) item = "[" + item + "]";
    bool matched;
    if (IsBracketedName(item)) {
      // Each item starts a new scan chain, so a group named by two items is collected twice.
      matched = ScanGroupMembers(item, list, address, nullptr, true, false);
    } else if (!address.empty()) {
      matched = Lower(item) == address;
    } else {
      if (list) list->push_back(item);
      matched = false;
    }
    if (!address.empty() && matched) return true;
    any = any || matched;
  }
  return address.empty() ? any : false;
}

// Returns "group;info" lines for direct membership only. A group holding a [domain] line is
// reported too when the address lies in that domain.
std::string FindGroupsOfMember(std::string_view pattern, MemberMatch match) {
  std::string result;
  const int32_t count = GetDomainListCount();
  platform::Record ctx(kUserEnumContextSize);
  for (int32_t i = 0; i < count; ++i) {
    const std::string domain = GetDomainNameByIndex(i);
    if (domain.empty()) continue;
    if (!InitUserEnum(domain, ctx, "U_Type = 7", 0, 0)) continue;
    const platform::RecordView rec = ctx.Slice(enumoff::kRecord, kUserRecordSize);
    std::vector<std::string> groups;
    while (!NextUserEnum(ctx)) {
      if (rec.U8(useroff::kAccountType) != kGroupAccount) continue;
      groups.push_back(AccountAddress(rec, domain));
    }
    DoneUserEnum(ctx);
    // Groups are tested only after the enumeration is closed, since each test looks up accounts
    // itself.
    for (const std::string& group : groups) {
      std::string info;
      if (!IsGroupMember(pattern, group, false, &info, match)) continue;
      if (!result.empty()) result += "\r\n";
      result += group + ";" + info;
    }
  }
  return result;
}

// Changed members move to the end of the file, while other lines, comments included, are kept. The
// result says whether a line was added, so it is false for a removal; matchedLines tells how many
// lines were hit.
bool ReplaceGroupMember(std::string_view patternAndInfo, std::string_view group, bool removeOnly,
                        std::string_view replacementView, MemberMatch match,
                        bool appendWhenMissing, int* matchedLines) {
  if (matchedLines) *matchedLines = 0;
  platform::Record groupRecord(kUserRecordSize);
  std::string path, groupDomain;
  GetGroupMemberFile(group, groupRecord, path, &groupDomain);
  if (path.empty()) return false;
  platform::FileLock fileLock(path, platform::LockMode::Exclusive);  // read, change, write

  const std::string pattern = Lower(core::ExtractField(patternAndInfo, 0, ';'));
  const size_t semi = patternAndInfo.find(';');
  const std::string info =
      semi == std::string_view::npos ? std::string() : std::string(patternAndInfo.substr(semi + 1));
  // With no replacement the pattern stands in, which lets a call just set new info. It also makes
  // a removal by mask count as wild, so it takes out all matching lines.
  const std::string replacement = replacementView.empty() ? pattern : std::string(replacementView);
  const bool wildReplacement = replacement.find('*') != std::string::npos;
  const uint8_t defaultChar = groupRecord.U8(kGroupDefaultInfoOffset);

  // Info is chosen in order: the member's own, the given one, then the group's default character
  // if it has one.
  auto infoText = [&](std::string_view own) {
    std::string i = core::Trim(own);
    if (i.empty()) i = core::Trim(info);
    if (i.empty() && defaultChar != 0) i = std::string(1, static_cast<char>(defaultChar));
    return i;
  };

  std::vector<std::string> lines;
  ReadRawLines(path, lines);  // a read failure leaves the list empty
  std::vector<std::string> appended;
  int matched = 0;
  // Walking backwards keeps the indexes of unvisited lines valid after an erase.
  for (size_t n = lines.size(); n-- > 0;) {
    const std::string& line = lines[n];
    std::string member = core::ExtractField(line, 0, ';');
    const bool bracketed = member.find('[') != std::string::npos;
    if (bracketed) member = ExtractBracketedName(member);
    const bool hit = match == MemberMatch::kPattern ? core::MatchWildcard(member, pattern)
                                                    : Lower(member) == pattern;
    if (!hit) continue;
    ++matched;
    const size_t lineSemi = line.find(';');
    const std::string ownInfo = lineSemi == std::string::npos ? std::string() : line.substr(lineSemi + 1);
    // The erase invalidates the reference to the line, so the member and its info are copied
    // beforehand.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n));
    if (!removeOnly) {
      std::string who = replacement;
      if (wildReplacement) {
        who = core::GetAddressLocalPart(member) + "@" + core::GetAddressDomain(replacement);
      }
      if (bracketed) who = "[" + who + "]";
      // A rename of many members keeps each member's own info; a single
      // replacement takes the given info.
      appended.push_back(who + ";" + infoText(wildReplacement ? ownInfo : std::string()));
    }
    // Without a mask in the replacement, only the last matching line in the file is changed.
    if (!wildReplacement) break;
  }
  if (!removeOnly && matched == 0 && appendWhenMissing) {
    appended.push_back(replacement + ";" + infoText(""));
  }
  // Lines were visited from the end: append in file order.
  std::reverse(appended.begin(), appended.end());
  for (std::string& a : appended) lines.push_back(std::move(a));

  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  (void)platform::TryWriteFileAtomic(path, text);  // on failure the old file stays whole
  SyncGroupToGroupWare(groupDomain, groupRecord, false);
  if (matchedLines) *matchedLines = matched;
  return !appended.empty();
}

bool RemoveGroupMember(std::string_view pattern, std::string_view group, MemberMatch match) {
  return ReplaceGroupMember(pattern, group, true, "", match);
}

void RenameDomainGroupMembers(std::string_view oldName, std::string_view newName) {
  if (oldName.empty()) return;
  const std::string pattern = "*@" + Lower(oldName);
  const std::string lines = FindGroupsOfMember(pattern, MemberMatch::kPattern);
  core::TStringArray groups;
  core::SplitToArray(lines, '\n', groups, true);
  for (const std::string& line : groups) {
    const std::string group = core::ExtractField(line, 0, ';');
    if (group.empty()) continue;
    if (newName.empty()) {
      RemoveGroupMember(pattern, group, MemberMatch::kPattern);
    } else {
      ReplaceGroupMember(pattern, group, false, "*@" + Lower(newName), MemberMatch::kPattern,
                         false);
    }
  }
}

// ---- the members of a renamed or deleted account (store/accounts.h) ----

namespace {

// An empty new address means removal. The hooks replace the built-in edit only when both are set.
bool ChangeGroupMembers(std::string_view oldAddress, std::string_view newAddress) {
  auto& hooks = AccountHooks();
  const std::string from(oldAddress), to(newAddress);
  if (hooks.groupsOfAddress && hooks.replaceGroupMember) {
    bool any = false;
    for (const std::string& line : hooks.groupsOfAddress(from)) {
      if (hooks.replaceGroupMember(line, from, to)) any = true;
    }
    return any;
  }
  // The group store edits the member files and brings the groupware copy of
  // each changed group up to date itself. The address is compared as it
  // stands, never as a mask.
  core::TStringList lines;
  core::SplitString(FindGroupsOfMember(from, MemberMatch::kAddress), '\n', lines, true);
  bool any = false;
  for (const std::string& line : lines) {
    const std::string group = core::ExtractField(line, 0, ';');
    if (group.empty()) continue;
    const std::string info = core::ExtractField(line, 1, ';', true);
    int matched = 0;
    // A single replacement drops the line's own info, so the info found with the group is passed
    // back in to survive the rename.
    ReplaceGroupMember(from + ";" + info, group, to.empty(), to, MemberMatch::kAddress, false,
                       &matched);
    // The count decides, not the return value: removals return false, and a group reported for its
    // [domain] line has no line to change.
    any = any || matched > 0;
  }
  return any;
}

}  // namespace

bool RenameGroupMembers(std::string_view oldAddress, std::string_view newAddress) {
  return ChangeGroupMembers(oldAddress, newAddress);
}

bool RemoveGroupMembers(std::string_view address) { return ChangeGroupMembers(address, ""); }

}  // namespace store
