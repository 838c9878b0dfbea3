#include "delivery/convert.h"

#include <algorithm>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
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
constexpr char kPop3Ext[] = ".tmp";
constexpr char kImapExt[] = ".imap";

struct Walk {
  std::string root;
  bool toPOP3 = false;
  bool checkOnly = false;
  bool allFolders = false;
  bool found = false;
};

bool EndsWithNoCase(const std::string& name, std::string_view ext) {
  return name.size() > ext.size() &&
         platform::AsciiLowerCase(name.substr(name.size() - ext.size())) == ext;
}

// The target's base name: the name without its extension, and without the
// part from its last "-" when it holds one (queue-style names).
std::string TargetBase(const std::string& name, std::string_view ext) {
  std::string base = name.substr(0, name.size() - ext.size());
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
    w.found = true;
    if (w.checkOnly) return;
    const std::string source = folder + e.name;
    const std::string base = TargetBase(e.name, sourceExt);
    const std::string part = PrivateName(folder);
    const bool copied = w.toPOP3 ? CopyToSpoolForm(source, part) : CopyUnstuffed(part, source);
    if (!copied) {
      platform::DeleteFile(part);
      LogDelivery("Mailbox conversion: message not converted, kept: " + source);
      continue;
    }
    const std::string wanted =
        base.empty() ? std::string()
        : w.toPOP3   ? folder + base + std::string(targetExt)
                     : store::MakeIMAPMessageFileName(folder + base, true);
    if (Place(part, folder, wanted, targetExt).empty()) {
      platform::DeleteFile(part);
      LogDelivery("Mailbox conversion: no name for the converted message, kept: " + source);
      continue;
    }
    platform::DeleteFile(source);
  }
}

void ConvertFolderTree(const std::string& folder, Walk& w) {
  ConvertFolderMessages(folder, w);
  if (!w.allFolders || (w.checkOnly && w.found)) return;
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*", entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (!e.isDir || e.isLink) continue;  // links are neither followed nor converted
    const bool spam = platform::AsciiLowerCase(e.name) == "~spam";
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
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(from, "*" + std::string(ext), entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (e.isDir || e.isLink || !EndsWithNoCase(e.name, ext)) continue;
    if (Place(from + e.name, to, to + e.name, ext).empty())
      LogDelivery("Mailbox conversion: message not moved: " + from + e.name);
  }
}

}  // namespace

bool CopyToSpoolForm(const std::string& source, const std::string& target) {
  platform::File in;
  if (!in.TryOpen(source, platform::OpenMode::Read)) return false;
  platform::File out;
  if (!out.TryOpen(target, platform::OpenMode::Create)) return false;
  std::string buf(kBlock, '\0'), outBuf;
  bool afterLF = false;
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
      afterLF = ch == '\n';
    }
    if (!out.TryWrite(outBuf)) {
      ok = false;
      break;
    }
  }
  ok = ok && out.TryWrite("\r\n.\r\n") && out.TrySync();
  out.Close();
  if (!ok) platform::DeleteFile(target);
  return ok;
}

bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders) {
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
  const std::string inbox = w.root + "inbox\\";
  ConvertFolderTree(toPOP3 && !allFolders ? inbox : w.root, w);
  if (checkOnly) return w.found;
  if (toPOP3) {
    MoveMessages(inbox, w.root, kPop3Ext);
  } else {
    core::EnsureDirectory(inbox);
    MoveMessages(w.root, inbox, kImapExt);
  }
  return w.found;
}

}  // namespace delivery
