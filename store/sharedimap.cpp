/*
 * Keeps a list of published folders and one access file per owner in step, and answers lookups
 * from both. SetSharedFolder is the writer: it replaces the owner's line in the list, then the
 * owner's acl.dat, under one global lock. Lookups start at FindSharedFolderLine, which matches a
 * folder name to a line; ResolveSharedFolder turns that line into a disk path and leaves the
 * owner's mailbox path in the caller's record. GetSharedFolderRights uses that record to locate
 * acl.dat, which CheckFolderACL then reads from top to bottom.
 */
#include "store/sharedimap.h"

#include <algorithm>

#include "core/folders.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/groups.h"
#include "store/locks.h"

namespace store {

namespace {

constexpr uint8_t kSharedImapLock = 3;
constexpr const char* kFullRights = "lrswipcda";

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

std::string Backslashes(std::string_view s) {
  std::string r(s);
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

// A name or member that would add fields, entries or lines to the files.
bool InjectsEntries(std::string_view s) {
  return s.find_first_of(";,=\r\n") != std::string_view::npos;
}

// The lines of sharedimap.dat as they stand (comments kept), or none.
std::vector<std::string> LoadLines(const std::string& path) {
  std::string text;
  std::vector<std::string> lines;
  if (!platform::ReadWholeFile(path, text)) return lines;
  for (std::string_view l : core::SplitLines(text)) {
    std::string line(l);
    // The line end is dropped here because JoinLines adds "\r\n" again; a kept "\r" would double
    // at each rewrite.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// Owner address of a comment-free, trimmed line: field 1 up to its "\".
std::string LineOwner(std::string_view cleanLine) {
  std::string field = Backslashes(core::ExtractField(cleanLine, 0, ';'));
  const size_t slash = field.find('\\');
  if (slash != std::string::npos) field.resize(slash);
  return core::Trim(field);
}

bool WriteOrDelete(const std::string& path, const std::string& data, bool remove) {
  // A file that is already gone counts as deleted, so withdrawing a share twice still succeeds.
  if (remove) return platform::DeleteFile(path) || !platform::PathExists(path);
  return platform::TryWriteFileAtomic(path, data).ok();
}

}  // namespace

std::string SharedFoldersFile() { return ConfigFolder() + "sharedimap.dat"; }

std::string SharedAccessRights(int32_t level) {
  // Only the low seven bits choose the rights: 129 (0x81) gives 1 and so "lrswipcd".
  switch (level & 0x7F) {
    case 0: return "lrs";
    case 1: return "lrswipcd";
    case 2: return "lrswipcda";
    case 3:
    case 4: return "lrswipc";
    default: return "";
  }
}

std::string BuildOwnerMailboxPath(std::string_view address) {
  std::string alias, domain;
  SplitAddress(address, alias, domain);
  return Lower(domain) + "\\" + alias + "\\";
}

namespace {

// A text of a sharedimap.dat line: no field or line separators, and no
// "#", which starts a comment there (readers would see the text cut).
bool BreaksListLine(std::string_view s) { return InjectsEntries(s) || s.find('#') != std::string_view::npos; }

}  // namespace

bool SetSharedFolder(std::string_view owner, std::string_view publicName,
                     const std::vector<std::string>& members, bool remove) {
  if (owner.empty() || BreaksListLine(owner)) return false;
  // Withdrawing finds the owner's lines by the owner alone: a name the
  // publish step would refuse (renamed since, or never published) still
  // goes.
  if (!remove && (publicName.empty() || BreaksListLine(publicName))) return false;
  const std::string list = SharedFoldersFile();
  const std::string mailbox = GetMailboxFolder(BuildOwnerMailboxPath(owner));
  const std::string acl = mailbox + "acl.dat";

  // Held until the function returns, so both files change under one hold of lock 3. The list's
  // file lock is taken before the one on acl.dat; another path that needs both must keep this
  // order, or two processes could wait for each other.
  GlobalLockGuard guard(kSharedImapLock);
  platform::FileLock listLock(list, platform::LockMode::Exclusive);
  std::vector<std::string> lines = LoadLines(list);
  const std::string ownerLower = Lower(owner);
  // Runs from the end so that an erase does not shift the lines still to be looked at. A pure
  // comment line has an empty owner, which cannot equal the checked owner, so it stays.
  for (size_t i = lines.size(); i-- > 0;) {
    if (Lower(LineOwner(core::Trim(core::StripComments(lines[i])))) == ownerLower)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!remove) lines.push_back(std::string(owner) + ";" + std::string(publicName));

  bool ok = WriteOrDelete(list, JoinLines(lines), lines.empty());

  std::string aclText;
  if (!remove) {
    // Written in reverse because CheckFolderACL stops at the first line that names the user: of
    // two entries "a@x;0" and "a@x;1" the later one lands first in the file and wins with
    // "lrswipcd".
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      const std::string member = core::ExtractField(*it, 0, ';');
      if (member.empty() || InjectsEntries(member)) continue;
      const int32_t level = core::StrToNum(core::ExtractField(*it, 1, ';'));
      aclText += member + "," + std::string(publicName) + "=" + SharedAccessRights(level) + "\r\n";
    }
    // Comes last and grants nothing: a user without a line of their own gets a stated, empty set
    // of rights instead of no answer.
    aclText += "anyone," + std::string(publicName) + "=\r\n";
    core::EnsureDirectory(mailbox);
  }
  platform::FileLock aclLock(acl, platform::LockMode::Exclusive);
  // The write stands before "&& ok" so that acl.dat is still brought up to date when the list
  // could not be written.
  ok = WriteOrDelete(acl, aclText, remove) && ok;
  return ok;
}

bool FindSharedFolderLine(std::string_view folderName, std::string& line) {
  line.clear();
  const std::string name = Lower(Backslashes(folderName));
  for (const std::string& raw : LoadLines(SharedFoldersFile())) {
    const std::string clean = core::Trim(core::StripComments(raw));
    if (clean.empty()) continue;
    const std::string pub = Lower(Backslashes(core::ExtractField(clean, 1, ';')));
    if (pub.empty() || name.compare(0, pub.size(), pub) != 0) continue;
    // A shared prefix is not enough: "team\in" belongs to "team", but "teamwork" does not, since
    // its next character is no "\".
    if (name.size() == pub.size() || name[pub.size()] == '\\') {
      line = clean;
      return true;
    }
  }
  return false;
}

bool IsSharedFolder(std::string_view folderName) {
  std::string line;
  return FindSharedFolderLine(folderName, line);
}

void ParseSharedFolderLine(std::string_view line, std::string& ownerAddress,
                           std::string& publicName, std::string& rest, std::string& ownerPath) {
  const std::string field = Backslashes(core::ExtractField(line, 0, ';'));
  const size_t slash = field.find('\\');
  ownerAddress = core::Trim(field.substr(0, slash));
  ownerPath = slash == std::string::npos ? std::string() : field.substr(slash + 1);
  publicName = core::ExtractField(line, 1, ';');
  rest = core::ExtractField(line, 2, ';', true);
}

void ResolveSharedFolder(std::string_view folderName, platform::RecordView record,
                         std::string& line, std::string& folderPath) {
  folderPath.clear();
  if (!FindSharedFolderLine(folderName, line)) return;
  std::string owner, publicName, rest, ownerPath;
  ParseSharedFolderLine(line, owner, publicName, rest, ownerPath);
  const std::string name = Backslashes(folderName);
  // Cut from the name as the caller wrote it, keeping its letter case: "Team\Sub" with the public
  // name "Team" leaves "\Sub", which later adds "Sub\" to the path.
  const std::string remainder = name.size() > publicName.size() ? name.substr(publicName.size()) : "";
  // A remainder that climbs out of the share names nothing.
  if (platform::HasParentReference(remainder)) return;
  if (!FindAccount(owner, record, true) || record.U8(useroff::kAccountType) != kUserAccount) {
    record.Zero();
    record.SetText(useroff::kMailboxPath, kMailboxPathMax, BuildOwnerMailboxPath(owner));
  }
  // A line that names only the owner shares the account's delivery folder; for the zeroed record
  // this text is empty as well.
  if (ownerPath.empty()) ownerPath = record.Text(useroff::kDeliveryFolder, kDeliveryFolderMax);
  folderPath = GetMailboxFolder(record.Text(useroff::kMailboxPath, kMailboxPathMax), true, ownerPath);
  const size_t slash = remainder.find('\\');
  if (slash != std::string::npos) {
    std::string sub = remainder.substr(slash + 1);
    if (!sub.empty()) folderPath += sub + (sub.back() == '\\' ? "" : "\\");
  } else {
    // Only the shared folder itself is created on demand; a subfolder's path is returned without
    // creating it.
    core::EnsureDirectory(folderPath);
  }
}

std::string GetSharedFolderPath(std::string_view folderName) {
  platform::Record record(kUserRecordSize);
  std::string line, path;
  ResolveSharedFolder(folderName, record, line, path);
  return path;
}

bool GetSharedFolderRights(std::string_view folderName, std::string_view user,
                           std::string& rights) {
  rights.clear();
  std::string name = Backslashes(folderName);
  name = core::Trim(name.substr(0, name.find('\\')));
  platform::Record record(kUserRecordSize);
  std::string line, path;
  ResolveSharedFolder(name, record, line, path);
  if (path.empty()) return false;
  const std::string acl =
      GetMailboxFolder(record.Text(useroff::kMailboxPath, kMailboxPathMax)) + "acl.dat";
  return CheckFolderACL(acl, name, user, rights);
}

bool CheckFolderACL(std::string_view aclFile, std::string_view folderName, std::string_view user,
                    std::string& rights) {
  rights = kFullRights;
  std::string text;
  {
    // The lock covers the read alone. The parsing and the group lookups below work on the copy in
    // `text`, after lock 3 is released.
    GlobalLockGuard guard(kSharedImapLock);
    if (!platform::ReadWholeFile(aclFile, text)) return false;
  }
  rights.clear();
  const std::string who = Lower(core::Trim(user));
  const std::string folder = Lower(Backslashes(core::Trim(folderName)));
  bool found = false, final = false, anyoneFolder = false;
  for (std::string_view raw : core::SplitLines(text)) {
    std::string line = Lower(raw);
    // With "," turned into ";" the first folder entry is preceded by ";" like the later ones, so a
    // search for ";team=" cannot hit the tail of a longer name such as "myteam".
    std::replace(line.begin(), line.end(), ',', ';');
    std::replace(line.begin(), line.end(), '/', '\\');
    const std::string field = core::ExtractField(line, 0, ';');
    const bool anyone = field == "anyone";
    bool own = false;
    if (IsBracketedName(field)) {
      own = !who.empty() && IsGroupMember(who, ExtractBracketedName(field), true);
    } else {
      own = !who.empty() && field == who;
    }
    if (!own && !anyone) continue;
    // The folder, else its parents, as ";folder=".
    std::string f = folder;
    size_t at = std::string::npos;
    // Tries the folder and then each parent: "team\a\b", "team\a", "team". The nearest one with an
    // entry decides.
    while (true) {
      at = line.find(";" + f + "=");
      if (at != std::string::npos || f.find('\\') == std::string::npos) break;
      f = core::Trim(f.substr(0, f.rfind('\\')));
    }
    if (at != std::string::npos) {
      // Skips ";", the name and "=": for ";team=lrs" that is 4 + 2 = 6 characters. Without a later
      // ";" the length is huge and substr stops at the line's end.
      const size_t from = at + f.size() + 2;
      rights = core::Trim(line.substr(from, line.find(';', from) - from));
      found = true;
      // An "anyone" match is provisional: the loop goes on, and a later line for the user replaces
      // these rights.
      if (anyone) anyoneFolder = true;
      else final = true;
    }
    if (!final && (!found || !anyone)) {
      const size_t star = line.find(";*=");
      if (star != std::string::npos) {
        const size_t from = star + 3;
        rights = core::Trim(line.substr(from, line.find(';', from) - from));
        if (!anyone) final = true;
      }
    }
    // The first line that names the user, directly or through a group, ends the search even when
    // it holds no entry for this folder.
    if (own) break;
  }
  return final || anyoneFolder;
}

}  // namespace store
