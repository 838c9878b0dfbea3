/*
 * Turns a mailbox's message files from one layout to the other and writes the welcome message of a
 * new account. ConvertMailbox vets the path and the inbox, then ConvertFolderTree visits the
 * folders and ConvertFolderMessages rewrites the messages where they lie. Only after that walk
 * does MoveMessages shift the results between the mailbox root and the inbox. One Walk record
 * carries the settings down the recursion and brings the found flag back up. Both jobs write under
 * a private name in the target folder first, so a half-written message never bears a message
 * file's final name.
 */
#include "delivery/convert.h"

#include <algorithm>
#include <vector>

#include "core/folders.h"
#include "core/lists.h"
#include "core/strings.h"
#include "delivery/context.h"
#include "delivery/hooks.h"
#include "delivery/mailbox.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/folders.h"
#include "store/imapfiles.h"

namespace delivery {

namespace {

constexpr size_t kBlock = 65536;
// Both extensions stay lower-case, because EndsWithNoCase lowers only the file name before
// comparing.
constexpr char kPop3Ext[] = ".tmp";
constexpr char kImapExt[] = ".imap";

// State of one conversion, shared by reference through the whole recursion. root ends with a
// backslash, as names are appended to it directly.
struct Walk {
  std::string root;
  bool toPOP3 = false;
  bool checkOnly = false;
  bool allFolders = false;
  bool found = false;
  // Borrowed from the caller of ConvertMailbox and dereferenced for every message converted, so it
  // must be set unless checkOnly is on.
  const ConvertSteps* steps = nullptr;
};

// The name must be longer than the extension: a file called just ".tmp" does not match, and
// TargetBase can subtract the lengths without wrapping round.
bool EndsWithNoCase(const std::string& name, std::string_view ext) {
  return name.size() > ext.size() &&
         platform::AsciiLowerCase(name.substr(name.size() - ext.size())) == ext;
}

// The target's base name: the name without its extension, and without the
// part from its last "-" when it holds one (queue-style names).
std::string TargetBase(const std::string& name, std::string_view ext) {
  std::string base = name.substr(0, name.size() - ext.size());
  // "q-17.tmp" gives "q" and "a-b-3.tmp" gives "a-b", while "-5.tmp" gives an empty base, for
  // which the caller lets Place pick a unique name.
  const size_t dash = base.rfind('-');
  if (dash != std::string::npos) base.resize(dash);
  return base;
}

// Moves a complete file into the folder under `wanted`, or under a new
// unique name with the extension when that name is taken. The name, or "".
std::string Place(const std::string& file, const std::string& folder, const std::string& wanted,
                  std::string_view ext) {
  if (!wanted.empty() && platform::MoveFile(file, wanted, false)) return wanted;
  return store::MoveToUniqueFileName(file, folder, ext);
}

void ConvertFolderMessages(const std::string& folder, Walk& w) {
  const std::string_view sourceExt = w.toPOP3 ? kImapExt : kPop3Ext;
  const std::string_view targetExt = w.toPOP3 ? kPop3Ext : kImapExt;
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*" + std::string(sourceExt), entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (e.isDir || e.isLink || !EndsWithNoCase(e.name, sourceExt)) continue;
    // Set before the copy is tried, so the conversion reports true even when every message it
    // found had to be kept.
    w.found = true;
    if (w.checkOnly) return;
    const std::string source = folder + e.name;
    const std::string base = TargetBase(e.name, sourceExt);
    const std::string part = PrivateName(folder);
    const ConvertSteps& s = *w.steps;
    // A step supplied by the caller wins over the built-in copy for its direction; an empty
    // std::function selects the built-in one.
    const bool copied = w.toPOP3 ? (s.toPOP3 ? s.toPOP3(source, part) : CopyToSpoolForm(source, part))
                                 : (s.toIMAP ? s.toIMAP(source, part, e) : CopyUnstuffed(part, source));
    if (!copied) {
      platform::DeleteFile(part);
      LogDelivery("Mailbox conversion: message not converted, kept: " + source);
      continue;
    }
    // Going to POP3, "q-17.imap" and "q-18.imap" both want "q.tmp"; the first gets it and the
    // second falls to a unique name in Place.
    const std::string wanted =
        base.empty() ? std::string()
        : w.toPOP3   ? folder + base + std::string(targetExt)
        : s.imapName ? s.imapName(folder, base, e)
                     : store::MakeIMAPMessageFileName(folder + base, true);
    if (Place(part, folder, wanted, targetExt).empty()) {
      platform::DeleteFile(part);
      LogDelivery("Mailbox conversion: no name for the converted message, kept: " + source);
      continue;
    }
    // The source goes last. A run broken off before this line leaves the message in both forms at
    // worst, and the next run converts it a second time rather than losing it.
    platform::DeleteFile(source);
  }
}

// Converts the folder's own messages, then descends depth first. In a checkOnly walk the found
// flag is tested after each level, so the first hit unwinds the whole recursion.
void ConvertFolderTree(const std::string& folder, Walk& w) {
  ConvertFolderMessages(folder, w);
  if (!w.allFolders || (w.checkOnly && w.found)) return;
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*", entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (!e.isDir || e.isLink) continue;  // links are neither followed nor converted
    const bool spam = platform::AsciiLowerCase(e.name) == "~spam";
    // The dot test also drops "." and "..", which would otherwise make the walk loop or climb out
    // of the folder.
    if (!spam && (e.name[0] == '.' || e.name[0] == '~')) continue;
    const std::string sub = folder + e.name + "\\";
    if (!platform::PathIsInside(sub, w.root)) continue;
    ConvertFolderTree(sub, w);
    if (w.checkOnly && w.found) return;
  }
}

// Moves every file of `from` with the extension into `to`, keeping its name
// when it is free.
void MoveMessages(const std::string& from, const std::string& to, std::string_view ext) {
  // A file that cannot be moved stays in its folder and is only logged; the result of the
  // conversion does not change.
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(from, "*" + std::string(ext), entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (e.isDir || e.isLink || !EndsWithNoCase(e.name, ext)) continue;
    if (Place(from + e.name, to, to + e.name, ext).empty())
      LogDelivery("Mailbox conversion: message not moved: " + from + e.name);
  }
}

// Whether folder + name is a real folder (not a link to one).
bool IsRealSubfolder(const std::string& folder, const std::string& name) {
  // Asks the folder listing because its entries tell a link from a folder, which the plain
  // existence test in ConvertMailbox does not. The names are compared without regard to case, and
  // a missing entry gives false.
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, name, entries)) return false;
  for (const platform::DirEntry& e : entries)
    if (platform::AsciiLowerCase(e.name) == platform::AsciiLowerCase(name)) return e.isDir && !e.isLink;
  return false;
}

}  // namespace

// Copies block by block, so the size of the message does not matter. "a\r\n.b\r\n" becomes
// "a\r\n..b\r\n" followed by "\r\n.\r\n", or by ".\r\n" alone with asServerSends. A dot that opens
// the file is not doubled, since no line feed precedes it.
bool CopyToSpoolForm(const std::string& source, const std::string& target, bool asServerSends) {
  platform::File in;
  if (!in.TryOpen(source, platform::OpenMode::Read)) return false;
  platform::File out;
  if (!out.TryOpen(target, platform::OpenMode::Create)) return false;
  std::string buf(kBlock, '\0'), outBuf;
  // These flags outlive the block loop: a line feed may end one block and its dot start the next,
  // and CR LF may be split the same way.
  bool afterLF = false;
  bool afterCR = false;    // the last block ended with CR
  bool afterCRLF = false;  // the copy so far ends with a whole line
  bool ok = true;
  for (;;) {
    size_t got = 0;
    if (!in.TryRead(buf.data(), buf.size(), got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    outBuf.clear();
    for (size_t i = 0; i < got; ++i) {
      const char ch = buf[i];
      if (afterLF && ch == '.') outBuf += '.';
      outBuf += ch;
      // For the first byte of a block the preceding byte is gone from buf, so afterCR stands in
      // for it.
      afterCRLF = ch == '\n' && (i > 0 ? buf[i - 1] == '\r' : afterCR);
      afterLF = ch == '\n';
    }
    afterCR = buf[got - 1] == '\r';
    if (!out.TryWrite(outBuf)) {
      ok = false;
      break;
    }
  }
  // The end mark and the sync count as part of the copy: callers delete the source once this
  // returns true.
  ok = ok && out.TryWrite(asServerSends && afterCRLF ? ".\r\n" : "\r\n.\r\n") && out.TrySync();
  out.Close();
  if (!ok) platform::DeleteFile(target);
  return ok;
}

bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders) {
  return ConvertMailbox(mailbox, toPOP3, checkOnly, allFolders, ConvertSteps{});
}

bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders,
                    const ConvertSteps& steps) {
  if (core::Trim(mailbox).empty()) return false;
  if (platform::HasParentReference(mailbox)) {
    LogDelivery("Mailbox conversion refused (path holds ..): " + mailbox);
    return false;
  }
  Walk w;
  w.root = store::GetMailboxFolder(mailbox);
  w.toPOP3 = toPOP3;
  w.checkOnly = checkOnly;
  w.allFolders = allFolders;
  w.steps = &steps;
  const std::string inbox = w.root + "inbox\\";
  // An "inbox" that is a link leads out of the mailbox: neither layout can
  // be completed without reading from it or writing through it, so the
  // mailbox is left as it is.
  const bool inboxExists = platform::PathExists(w.root + "inbox");
  if (inboxExists && !IsRealSubfolder(w.root, "inbox")) {
    LogDelivery("Mailbox conversion refused: inbox is not a folder of the mailbox: " + inbox);
    return false;
  }
  // Only POP3 without allFolders starts in the inbox. Towards IMAP without allFolders, just the
  // root folder's own messages are converted.
  if (!(toPOP3 && !allFolders)) ConvertFolderTree(w.root, w);
  else if (inboxExists) ConvertFolderTree(inbox, w);
  // Must come before the moves below, which would change the mailbox during a mere check.
  if (checkOnly) return w.found;
  // The moves run even when the walk found nothing, so files that an interrupted run had converted
  // but not yet moved still reach their place.
  if (toPOP3) {
    if (inboxExists) MoveMessages(inbox, w.root, kPop3Ext);
  } else {
    core::EnsureDirectory(inbox);
    MoveMessages(w.root, inbox, kImapExt);
  }
  return w.found;
}

void CreateWelcomeMessage(const std::string& listFile, const std::string& domainIn,
                          const platform::RecordView& account) {
  const std::string domain = platform::AsciiLowerCase(core::Trim(domainIn));
  if (domain.empty()) return;
  std::string list;
  if (!platform::TryReadWholeFile(listFile, list)) return;
  std::string messageName;
  // The first matching line wins in file order: a "*" line placed above a domain's own line hides
  // it. A matching line with an empty file name ends the search too, and no message is written.
  for (std::string_view raw : core::SplitLines(list)) {
    std::string line = core::Trim(core::StripComments(raw));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // Without "=", the first blank or tab parts the two, as in "example.org hello.txt".
    if (eq == std::string::npos) eq = line.find_first_of(" \t");
    if (eq == std::string::npos) continue;
    const std::string name = platform::AsciiLowerCase(core::Trim(line.substr(0, eq)));
    if (name == domain || name == "*") {
      messageName = core::Trim(line.substr(eq + 1));
      break;
    }
  }
  if (messageName.empty()) return;
  if (!core::IsAbsolutePath(messageName)) {
    const size_t slash = listFile.find_last_of("\\/");
    messageName = (slash == std::string::npos ? std::string() : listFile.substr(0, slash + 1)) +
                  messageName;
  }
  const std::string root = AccountMailboxFolder(account);
  if (root.empty()) return;
  const bool imap = AccountFieldByte(account, prop::kMailboxLayout) != 0;
  const std::string folder = imap ? root + "inbox\\" : root;
  const std::string target = folder + (imap ? "welcome.imap" : "welcome.tmp");
  if (platform::PathExists(target)) return;  // never replaced
  if (!core::EnsureDirectory(folder)) return;
  // Written whole under a private name, expanded there, then moved.
  std::string part = PrivateName(folder);
  if (!platform::CopyFile(messageName, part, true)) {
    platform::DeleteFile(part);
    LogDelivery("Welcome message not written: " + messageName);
    return;
  }
  std::string content;
  if (!platform::TryReadWholeFile(part, content)) {
    platform::DeleteFile(part);
    return;
  }
  // Without either marker in the text, the hook is not called and the copy is used as it stands.
  if ((content.find("%%") != std::string::npos || content.find("$$") != std::string::npos) &&
      Hooks().expandMessageFileVariables) {
    TSMTPConnection c;
    const std::string address =
        "<" + core::FirstListItem(AccountFieldText(account, prop::kAliasList)) + "@" + domain + ">";
    c.Sender = address;
    SetContextRecipients(c, address);
    c.MessageFile = part;
    const bool expanded = Hooks().expandMessageFileVariables(c, true);
    // The hook may point MessageFile at another file, so the name is compared afterwards to keep
    // that file from being left behind.
    if (c.MessageFile != part) {
      // The expansion wrote a new file: it takes the private name's place.
      if (!expanded || !platform::MoveFile(c.MessageFile, part, true))
        platform::DeleteFile(c.MessageFile);
    }
    if (!expanded) {
      platform::DeleteFile(part);
      LogDelivery("Welcome message not expanded: " + messageName);
      return;
    }
    // The text read earlier is out of date once the variables are expanded. Only the POP3 branch
    // below needs it again, so IMAP skips the second read.
    content.clear();
    if (!imap && !platform::TryReadWholeFile(part, content)) {
      platform::DeleteFile(part);
      return;
    }
  }
  // The POP3 layout keeps spool form; a file ending with the "." line is in it.
  const bool spooled = content == ".\r\n" ||
                       (content.size() >= 5 && content.compare(content.size() - 5, 5, "\r\n.\r\n") == 0);
  if (!imap && !spooled) {
    // Lines after the first with a leading "." doubled, then the end line;
    // a file that already ends its last line gets no empty line before it.
    std::string out;
    out.reserve(content.size() + 8);
    bool afterLF = false;
    for (char ch : content) {
      if (afterLF && ch == '.') out += '.';
      out += ch;
      afterLF = ch == '\n';
    }
    // "Hi\r\n.x\r\n" ends up as "Hi\r\n..x\r\n.\r\n"; a text without a final CR LF gets one ahead
    // of the dot line.
    out += content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0 ? ".\r\n" : "\r\n.\r\n";
    const std::string stuffed = PrivateName(folder);
    const bool ok = platform::TryWriteFileAtomic(stuffed, out).ok();
    platform::DeleteFile(part);
    if (!ok) {
      platform::DeleteFile(stuffed);
      return;
    }
    // From here part names the stuffed file, so the final move and its cleanup serve both layouts.
    part = stuffed;
  }
  // Moving without replacement covers a welcome file that appeared after the existence test above.
  if (!platform::MoveFile(part, target, false)) {
    platform::DeleteFile(part);
    LogDelivery("Welcome message not placed: " + target);
  }
}

}  // namespace delivery
