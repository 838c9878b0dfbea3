/*
 * Decides whether an IP address, mail address or domain is covered by lists kept in settings, in
 * argument texts and in files of the configuration folder. The public functions are thin entries
 * that pass matchers (empty ones select core's) to internal functions; group searches also get a
 * new GroupChain, which follows the recursion from group to member line to nested group or file.
 * Files are read anew on each search. A missing list or group file means "not listed", while a
 * missing domainshield.dat or iplogin.dat means "allowed". Two helpers stand apart: one reads a
 * file's time and size, the other checks address syntax and words the SMTP reply.
 */
#include "store/iplists.h"

#include <algorithm>
#include <vector>

#include "core/address.h"
#include "core/hosts.h"
#include "core/strings.h"
#include "core/lists.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/domainnames.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

// Setting numbers of the configuration record used here.

// Configured access lists: list type -> (list setting, mode setting).
struct AccessListRow {
  int listType;
  int listSetting;
  int modeSetting;
};
constexpr AccessListRow kAccessLists[] = {
    {0, setting::kAccessList0, setting::kAccessList0Mode},
    {1, setting::kAccessList1, setting::kAccessList1Mode},
    {2, setting::kAccessList2, setting::kAccessList2Mode},
    {3, setting::kAccessList3, setting::kAccessList3Mode},
    {4, setting::kAccessList4, setting::kAccessList4Mode},
    {8, setting::kAccessList8, setting::kAccessList8Mode},
    {10, setting::kAccessList10, setting::kAccessList10Mode},
    {12, setting::kAccessList12, setting::kAccessList12Mode},
};
// Not in the table above: with this type CheckAccessList takes the list text from its caller and
// treats it as an allow list.
constexpr int kGivenListType = 13;

// A chain of groups and list files can be at most this deep; deeper chains
// (only possible through distinct file names for one file) find nothing more.
constexpr int kMaxGroupDepth = 64;

const char kSyntaxError[] = "501 5.5.4 Syntax error in parameters scanning";

bool IsDigitOrStar(char c) { return (c >= '0' && c <= '9') || c == '*'; }

// The system's rule: not empty, and a leading "/" or "\", or any ":".
bool IsAbsoluteName(std::string_view p) {
  if (p.empty()) return false;
  return p[0] == '/' || p[0] == '\\' || p.find(':') != std::string_view::npos;
}

// A list file name: absolute as it stands, else in the configuration folder.
std::string InConfigFolder(std::string_view name) {
  if (IsAbsoluteName(name)) return std::string(name);
  return ConfigFolder() + std::string(name);
}

// The lines of a text file as read (CR LF, LF or CR end a line). False when
// the file cannot be opened or read.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string data;
  if (!platform::TryReadWholeFile(path, data)) return false;
  size_t start = 0;
  const size_t n = data.size();
  while (start < n) {
    size_t i = start;
    while (i < n && data[i] != '\r' && data[i] != '\n') ++i;
    lines.emplace_back(data, start, i - start);
    // CR LF must count as one break. Otherwise an extra empty line would follow each text line,
    // and IsInGroupChained would take it as the end of the group. "a", CR LF, CR LF, "b" gives
    // "a", "" and "b".
    if (i < n && data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return true;
}

bool IsLocalDomainName(const std::string& name) {
  const auto fn = GetFolderSettings()->isLocalDomain;
  // Without the folder settings' callback no name counts as local, so domain names in IP lists
  // match nothing.
  return fn ? fn(name) : false;
}

bool MatchIP(const ListMatchers& m, std::string_view ip, std::string_view pattern) {
  return m.ipPattern ? m.ipPattern(ip, pattern) : core::MatchIPPattern(ip, pattern);
}
bool MatchMask(const ListMatchers& m, std::string_view text, std::string_view mask) {
  return m.wildcard ? m.wildcard(text, mask) : core::MatchWildcard(text, mask);
}
bool ItemListMatches(const ListMatchers& m, std::string_view list, std::string_view ip);
bool ShieldAllows(const ListMatchers& m, std::string_view domain, std::string_view ip);
bool InList(const ListMatchers& m, std::string_view ip, std::string_view list, bool useFile,
            std::string_view fileName);

// The groups and list files being searched, outermost first, each as a
// lower-cased key ("g" + group name, "f" + file path).
struct GroupChain {
  ListMatchers matchers;
  // The "g" or "f" in front keeps a group and a file of the same name apart. Only the searches
  // still in progress are held here, not all that were ever made.
  std::vector<std::string> keys;
  bool Holds(const std::string& key) const {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
};

bool IsInGroupChained(std::string_view value, std::string_view group, std::string_view ip,
                      int searchLimit, bool keepCase, bool substringMode, bool fileMode,
                      GroupChain& chain);

// One member line of a group (trimmed, comments removed, not empty).
bool MemberMatches(std::string_view value, std::string_view group, std::string_view ip,
                   int searchLimit, bool keepCase, bool substringMode,
                   const std::string& line, GroupChain& chain) {
  // This mode comes before the other forms, so a line such as "[staff]" or "{extra.dat}" is
  // searched for as plain text and not followed. Only the line is lower-cased here; the value is
  // passed on as it came. A negative limit is passed as 0.
  if (substringMode) {
    const std::string needle = keepCase ? line : platform::AnsiLowerCase(line);
    return core::FindSubstring(needle, value, 1, searchLimit > 0 ? searchLimit : 0, false) > 0;
  }
  if (IsIPPattern(line)) {
    // The ip is preferred and the value stands in when there is none. The shape test on the next
    // line keeps a mail address from being compared with an IP pattern.
    const std::string_view tested = ip.empty() ? value : ip;
    return IsIPPattern(tested) && InList(chain.matchers, tested, line, false, {});
  }
  if (IsGroupReference(line)) {
    // A group that names itself adds no members, so the line is passed over without opening
    // groups.dat again.
    if (platform::AnsiSameText(line, group)) return false;  // the group itself
    return IsInGroupChained(value, line, ip, 0, false, false, false, chain);
  }
  if (line[0] == '{') {
    // "{extra.dat}" has its "}" at index 10, so 9 characters from index 1 give "extra.dat".
    // Without a "}" the rest of the line is the name.
    const size_t close = line.find('}');
    const std::string name =
        core::Trim(std::string_view(line).substr(1, close == std::string::npos
                                                        ? std::string::npos
                                                        : close - 1));
    if (name.empty()) return false;
    return IsInGroupChained(value, name, ip, 0, false, false, true, chain);
  }
  // An address pattern: a bare address, a leading "@" removed.
  std::string pattern = core::NormalizeAddress(line, true);
  if (!pattern.empty() && pattern[0] == '@') pattern.erase(0, 1);
  if (pattern.find('@') == std::string::npos) {
    const size_t at = value.find('@');
    const std::string_view domain = at == std::string_view::npos ? value : value.substr(at + 1);
    return MatchMask(chain.matchers, domain, pattern);
  }
  return MatchMask(chain.matchers, value, pattern);
}

bool IsInGroupChained(std::string_view value, std::string_view group, std::string_view ip,
                      int searchLimit, bool keepCase, bool substringMode, bool fileMode,
                      GroupChain& chain) {
  if (group.empty() || (value.empty() && ip.empty())) return false;
  if (static_cast<int>(chain.keys.size()) >= kMaxGroupDepth) return false;

  const std::string path = fileMode ? InConfigFolder(group) : ConfigFolder() + "groups.dat";
  // The key is built from the lower-cased full path, so a file named once relative to the
  // configuration folder and once absolutely can be recognized as the same.
  const std::string key = fileMode ? "f" + platform::AnsiLowerCase(platform::NativePath(path))
                                   : "g" + platform::AnsiLowerCase(group);
  if (chain.Holds(key)) return false;  // already searched further up: a cycle

  std::vector<std::string> lines;
  if (!ReadLines(path, lines)) return false;

  // Pushed only after the file was read, so the early returns above leave the chain unchanged.
  // From here to the pop the loop must be left with break, not return, or the key would stay and
  // block later searches of this group.
  chain.keys.push_back(key);
  bool found = false;
  // groups.dat: 0 looking for a header, 1 inside the wanted group, 2 inside
  // another group (skipped up to the next empty line).
  int block = fileMode ? 1 : 0;
  for (const std::string& raw : lines) {
    // Only a completely empty line ends a group; one with just blanks or a comment is skipped
    // further down and the group goes on. Searching "[sales]" in "[staff]", "joe", "", "[sales]",
    // "ann" sets block to 2, keeps it, then 0, then 1, and "ann" is tested.
    if (!fileMode && raw.empty()) {
      block = 0;
      continue;
    }
    const std::string line = core::Trim(core::StripComments(core::Trim(raw)));
    if (line.empty()) continue;
    if (block == 0) {
      // The header is compared with its brackets, so the group has to be passed as "[sales]", not
      // "sales". A second block with the same header is searched too, since the loop runs on after
      // the first.
      block = platform::AnsiSameText(line, group) ? 1 : 2;
      continue;
    }
    if (block != 1) continue;
    if (MemberMatches(value, group, ip, searchLimit, keepCase, substringMode, line, chain)) {
      found = true;
      break;
    }
  }
  chain.keys.pop_back();
  return found;
}

// The reply text for a failed address check, cut to 255 characters; control
// characters of the address are echoed as blanks so the reply stays one line.
std::string AddressReply(std::string_view format1, std::string_view address,
                         std::string_view format2) {
  std::string shown(address);
  for (char& c : shown) {
    // The cast matters where char is signed: bytes from 128 up would be negative there and turn
    // into blanks as well.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  std::string reply = std::string(format1) + shown + std::string(format2);
  // The cut falls on the end, so a very long address pushes the explanation out of the reply.
  if (reply.size() > 255) reply.resize(255);
  return reply;
}

}  // namespace

bool IsIPPattern(std::string_view text) {
  // Looks only at length and characters, not at number ranges. "10.0.*" has 6 characters and
  // passes; "1.2.*" has 5 and does not.
  if (text.size() <= 5) return false;
  if (!IsDigitOrStar(text.front()) || !IsDigitOrStar(text.back())) return false;
  for (char c : text) {
    if (!IsDigitOrStar(c) && c != '-' && c != '.' && c != '/') return false;
  }
  return true;
}

bool IsGroupReference(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const char c = platform::AnsiUpperChar(text[1]);
  return c >= 'A' && c <= 'Z';
}

namespace {

bool ItemListMatches(const ListMatchers& m, std::string_view list, std::string_view ip) {
  const std::string trimmed = core::Trim(list);
  if (trimmed.empty()) return false;
  return core::AnyListItem(trimmed, [&](const std::string& item) {
    if (IsIPPattern(item)) return MatchIP(m, ip, item);
    std::string name = item;
    const size_t at = name.find('@');
    if (at != std::string::npos) name = core::Trim(std::string_view(name).substr(at + 1));
    if (name.empty()) return false;
    if (!ConfigFlag(setting::kDomainNamesInIpLists)) return false;
    return IsLocalDomainName(name) && ShieldAllows(m, name, ip);
  });
}

bool InList(const ListMatchers& m, std::string_view ip, std::string_view list, bool useFile,
            std::string_view fileName) {
  // The list text comes first; the file is opened only when the text has no match and useFile is
  // set. Each line of the file may itself hold several items.
  if (ItemListMatches(m, list, ip)) return true;
  if (!useFile) return false;
  std::vector<std::string> lines;
  if (!ReadLines(InConfigFolder(fileName.empty() ? std::string_view("relay.dat") : fileName),
                 lines)) {
    return false;
  }
  for (const std::string& raw : lines) {
    const std::string line = core::Trim(core::StripComments(raw));
    if (!line.empty() && ItemListMatches(m, line, ip)) return true;
  }
  return false;
}

bool ShieldAllows(const ListMatchers& m, std::string_view domain, std::string_view ip) {
  std::vector<std::string> lines;
  if (!ReadLines(ConfigFolder() + "domainshield.dat", lines)) return true;
  for (const std::string& raw : lines) {
    const std::string line = core::Trim(core::StripComments(raw));
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    if (!platform::AnsiSameText(core::Trim(std::string_view(line).substr(0, eq)), domain)) {
      continue;
    }
    return core::AnyListItem(std::string_view(line).substr(eq + 1), [&](const std::string& item) {
      return !item.empty() && MatchIP(m, ip, item);
    });
  }
  return true;
}

}  // namespace

bool IsIPInItemList(std::string_view list, std::string_view ip) {
  return ItemListMatches({}, list, ip);
}

bool IsIPInList(std::string_view ip, std::string_view list, bool useFile,
                std::string_view fileName) {
  return InList({}, ip, list, useFile, fileName);
}

bool IsIPInList(const ListMatchers& matchers, std::string_view ip, std::string_view list,
                bool useFile, std::string_view fileName) {
  return InList(matchers, ip, list, useFile, fileName);
}

bool DomainShieldAllows(std::string_view domain, std::string_view ip) {
  return ShieldAllows({}, domain, ip);
}

bool IsInGroup(std::string_view value, std::string_view group, std::string_view ip,
               int searchLimit, bool keepCase, bool substringMode, bool fileMode) {
  // A new chain per call limits the cycle and depth checks to this one search.
  GroupChain chain;
  return IsInGroupChained(value, group, ip, searchLimit, keepCase, substringMode, fileMode,
                          chain);
}

bool IsInGroup(const ListMatchers& matchers, std::string_view value, std::string_view group,
               std::string_view ip, int searchLimit, bool keepCase, bool substringMode,
               bool fileMode) {
  GroupChain chain;
  chain.matchers = matchers;
  return IsInGroupChained(value, group, ip, searchLimit, keepCase, substringMode, fileMode,
                          chain);
}

bool ListsIntersect(std::string_view listA, std::string_view listB, bool groupMatch) {
  const std::string a = platform::AnsiLowerCase(core::Trim(listA));
  const std::string b = platform::AnsiLowerCase(core::Trim(listB));
  // Two empty lists have nothing in common, although their texts are equal.
  if (a.empty() || b.empty()) return false;
  // Two single items normally compare as texts; a single group reference in
  // listB is still followed with groupMatch (a mended fault: the plain text
  // comparison would never find the members of a group named alone, which
  // the account lookups by alias rely on).
  const bool bIsGroup = groupMatch && IsGroupReference(b);
  if (a.find(';') == std::string::npos && b.find(';') == std::string::npos && !bIsGroup) {
    return a == b;
  }
  std::vector<std::string> itemsB;
  // Answering false for each item makes AnyListItem walk the whole list, which is used here only
  // to collect the items.
  core::AnyListItem(b, [&](const std::string& item) {
    if (!item.empty()) itemsB.push_back(item);
    return false;
  });
  return core::AnyListItem(a, [&](const std::string& itemA) {
    if (itemA.empty()) return false;
    for (const std::string& itemB : itemsB) {
      if (itemA == itemB) return true;
      // Groups are followed on listB's side only; a group reference in listA matches just as equal
      // text.
      if (groupMatch && itemB.find('[') != std::string::npos && IsGroupReference(itemB) &&
          IsInGroup(itemA, itemB)) {
        return true;
      }
    }
    return false;
  });
}

bool CheckAccessList(std::string_view value, int listType, std::string_view givenList) {
  std::string list;
  bool allowMode = false;
  if (listType == kGivenListType) {
    list = std::string(givenList);
    allowMode = true;
  } else {
    // A type without a row leaves the list empty and allowMode false, so the check then passes for
    // any value.
    for (const AccessListRow& row : kAccessLists) {
      if (row.listType == listType) {
        list = ConfigText(row.listSetting);
        allowMode = ConfigFlag(row.modeSetting);
        break;
      }
    }
  }
  // useFile is false, so relay.dat plays no part. Group references are not followed by this call,
  // which is why they are tried separately below.
  bool listed = IsIPInList(value, list, false);
  if (!listed && list.find('[') != std::string::npos) {
    listed = core::AnyListItem(list, [&](const std::string& item) {
      return IsGroupReference(item) && IsInGroup(value, item);
    });
  }
  return allowMode ? listed : !listed;
}

bool CheckIPLogin(std::string_view ip, std::string_view address) {
  if (ip.empty()) return true;
  std::vector<std::string> lines;
  if (!ReadLines(ConfigFolder() + "iplogin.dat", lines)) return true;
  const std::string wanted = platform::AnsiLowerCase(address);
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The text before "=" is compared as it stands, ignoring case: blanks around it are not
    // trimmed. No ip, no file or no line for the address means no restriction.
    if (platform::AnsiLowerCase(std::string_view(line).substr(0, eq)) != wanted) continue;
    return CheckAccessList(ip, kGivenListType, std::string_view(line).substr(eq + 1));
  }
  return true;
}

void GetFileTimeAndSize(std::string_view fileName, int32_t& time, uint32_t& size) {
  time = 0;
  size = 0;
  if (fileName.empty()) return;
  const size_t sep = fileName.find_last_of("\\/");
  const std::string_view namePart =
      sep == std::string_view::npos ? fileName : fileName.substr(sep + 1);
  platform::DateTime modified = 0;
  uint64_t bytes = 0;
  // Wildcards count only in the last path part. With them the first entry ListFolder delivers
  // supplies both values, and a name without a folder is looked up in ".\".
  if (namePart.find_first_of("*?") == std::string_view::npos) {
    platform::FileInfo info;
    if (namePart.empty() || !platform::GetFileInfo(fileName, info)) return;
    modified = info.modified;
    bytes = info.isDir ? 0 : info.size;
  } else {
    const std::string folder(sep == std::string_view::npos ? std::string_view(".\\")
                                                           : fileName.substr(0, sep + 1));
    std::vector<platform::DirEntry> entries;
    if (!platform::ListFolder(folder, namePart, entries) || entries.empty()) return;
    modified = entries.front().modified;
    bytes = entries.front().isDir ? 0 : entries.front().size;
  }
  time = static_cast<int32_t>(platform::DateTimeToDosStamp(modified));
  // Only the low 32 bits are kept: a file of 5368709120 bytes is reported as 1073741824.
  size = static_cast<uint32_t>(bytes & 0xFFFFFFFFu);
}

bool CheckAddressSyntax(std::string_view address, std::string& reply, bool requireDomain) {
  reply.clear();
  if (address.empty()) {
    reply = kSyntaxError;
    return false;
  }
  const auto count = [&](char c) { return std::count(address.begin(), address.end(), c); };
  const auto opens = count('<');
  const auto closes = count('>');
  if ((opens > 0 || closes > 0) && opens != closes) {
    reply = AddressReply("501 5.5.2 ", address,
                         opens > closes ? "... Unbalanced \"<\"" : "... Unbalanced \">\"");
    return false;
  }
  const bool hasOpenBracket = address.find('[') != std::string_view::npos;
  const bool hasCloseBracket = address.find(']') != std::string_view::npos;
  if (hasOpenBracket != hasCloseBracket) {
    reply = AddressReply("501 5.5.2 ", address,
                         hasCloseBracket ? "... Unbalanced \"]\"" : "... Unbalanced \"[\"");
    return false;
  }
  const size_t at = address.find('@');
  // An address that normalizes to nothing is exempt from the domain requirement.
  if (requireDomain && at == std::string_view::npos &&
      !core::NormalizeAddress(address, true).empty()) {
    reply = AddressReply("501 5.5.2 ", address, "... Domain name required");
    return false;
  }
  // Catches "joe@", where the first "@" is the last character, before the domain is taken out and
  // checked.
  if (at != std::string_view::npos && at + 1 == address.size()) {
    reply = kSyntaxError;
    return false;
  }
  if (at != std::string_view::npos) {
    const std::string domain = core::GetAddressDomain(address);
    // A domain containing ":" is not held to the rules for domain names.
    if (domain.find(':') == std::string::npos && !IsValidDomainName(domain)) {
      reply = kSyntaxError;
      return false;
    }
  }
  return true;
}

}  // namespace store
