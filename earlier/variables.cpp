/*
 * Expands message variables through core's engine under a form of its own, and writes an account's
 * welcome message with it. CreateWelcomeMessage finds the message file in the list, copies it to a
 * private name, expands the copy in place, writes the result in the mailbox's layout under a
 * second private name and moves that to its target. The spam reason text goes through a hook that
 * core shares, so WireVariableHooks has to run before that variable is expanded.
 */
#include "earlier/variables.h"

#include "core/folders.h"
#include "core/lists.h"
#include "core/strings.h"
#include "delivery/context.h"
#include "delivery/convert.h"
#include "delivery/mailbox.h"
#include "delivery/properties.h"
#include "earlier/delivery.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace earlier {

namespace {

core::VariableForm MakeForm() {
  core::VariableForm f;
  f.leftAsWritten = {"%%spamscore%%"};
  f.addressDomain = [](std::string_view address) { return GetAddressDomain(address); };
  f.listItem = [](std::string_view list, size_t index) { return GetListItem(list, index); };
  return f;
}

// Cuts runs of spaces to one; tabs stay as they are.
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
  return out;
}

// The message file the list names for the domain ("" when none).
std::string WelcomeFileFor(const std::string& listFile, const std::string& domain) {
  std::string list;
  if (!platform::TryReadWholeFile(listFile, list)) return std::string();
  // The first line that fits wins, so a "*" line hides the domain lines below it.
  for (std::string_view raw : core::SplitLines(list)) {
    const std::string line = core::Trim(CollapseBlanks(core::StripComments(raw)));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // Without a "=", the first blank or tab parts the domain from the file, as in "one.test
    // welcome.eml".
    if (eq == std::string::npos) eq = line.find_first_of(" \t");
    if (eq == std::string::npos) continue;
    const std::string name = platform::AsciiLowerCase(core::Trim(line.substr(0, eq)));
    // The caller must pass the domain trimmed and in lower case. A line that starts with "=" has
    // an empty name and fits any domain, like "*".
    if (name == domain || name == "*" || name.empty()) {
      std::string file = core::Trim(line.substr(eq + 1));
      // A fitting line without a file ends the search: no message is made, even if a later line
      // would fit.
      if (file.empty()) return file;
      if (!core::IsAbsolutePath(file)) {
        // A relative name is taken from the list's own folder: "a.eml" in "C:\cfg\messages.dat"
        // becomes "C:\cfg\a.eml".
        const size_t slash = listFile.find_last_of("\\/");
        file = (slash == std::string::npos ? std::string() : listFile.substr(0, slash + 1)) + file;
      }
      return file;
    }
  }
  return std::string();
}

}  // namespace

const core::VariableForm& VariableForm() {
  // Built once and kept, because the expand options hold a pointer to it.
  static const core::VariableForm kForm = MakeForm();
  return kForm;
}

std::string ExpandVariables(const core::TemplateMessage& message, std::string_view text,
                            core::ExpandOptions options) {
  // Replaces any form the caller has set; the other options are kept.
  options.form = &VariableForm();
  return core::ExpandVariables(message, text, options);
}

std::string SpamReasonText(const core::TemplateMessage& message) {
  return GetSpamReasonText(message.SpamReasons(), message.SpamScore(), message.SpamProbability());
}

void WireVariableHooks() { core::TemplateHooks().spamReasonText = SpamReasonText; }

void CreateWelcomeMessage(const std::string& listFile, const std::string& domainIn,
                          const platform::RecordView& account) {
  const std::string domain = platform::AsciiLowerCase(core::Trim(domainIn));
  const std::string messageName = WelcomeFileFor(listFile, domain);
  if (messageName.empty()) return;
  const std::string root = delivery::AccountMailboxFolder(account);
  if (root.empty()) return;
  const bool imap = delivery::AccountFieldByte(account, delivery::prop::kMailboxLayout) != 0;
  const std::string folder = imap ? root + "inbox\\" : root;
  if (!core::EnsureDirectory(folder)) return;
  const std::string target = folder + (imap ? "welcome.imap" : "welcome.tmp");
  // Saves the work when a message is there already. One that appears later is caught by the move
  // at the end.
  if (platform::PathExists(target)) return;  // never replaced

  // Written whole under private names, expanded there, then moved.
  std::string part = delivery::PrivateName(folder);
  // Expansion rewrites the file it is given, so it works on a copy and the message file named in
  // the list stays unchanged.
  if (!platform::CopyFile(messageName, part, true)) {
    platform::DeleteFile(part);
    return;
  }
  std::string content;
  if (!platform::TryReadWholeFile(part, content)) {
    platform::DeleteFile(part);
    return;
  }
  // A message without either mark needs no context and is used as it is.
  if (content.find("%%") != std::string::npos || content.find("$$") != std::string::npos) {
    const std::string address =
        "<" + core::FirstListItem(delivery::AccountFieldText(account, delivery::prop::kAliasList)) +
        "@" + domain + ">";
    delivery::TSMTPConnection c = NewMessageContext(address, address);
    c.MessageFile = part;
    delivery::TemplateContext m(c);
    const bool expanded = core::ExpandMessageFileVariables(m, true, &VariableForm());
    // Cleared before the result is looked at, so a failed expansion leaves no context behind
    // either.
    delivery::ClearMessageContext(c, true);
    if (!expanded) {
      platform::DeleteFile(part);
      return;
    }
  }
  const std::string final = delivery::PrivateName(folder);
  bool ok = false;
  if (imap) {
    platform::File out;
    // The chain stops at the first step that fails. The sync comes last, so the file is on disk
    // before it gets its final name.
    ok = out.TryOpen(final, platform::OpenMode::Create) &&
         out.TryWrite(ImapHeaderDigits(platform::Now()) + "\r\n") &&
         delivery::TryCopyInto(out, part) && out.TrySync();
    out.Close();
  } else {
    // Read again, since the expansion may have changed the file.
    if (!platform::TryReadWholeFile(part, content)) content.clear();
    const bool spooled = content == ".\r\n" ||
                         (content.size() >= 5 && content.compare(content.size() - 5, 5, "\r\n.\r\n") == 0);
    // Text that already ends in the dot line is copied as it is; converting it again would double
    // its leading dots.
    ok = spooled ? platform::CopyFile(part, final, false) : delivery::CopyToSpoolForm(part, final);
  }
  platform::DeleteFile(part);
  // The move does not replace, so a message written there in the meantime stays and this one is
  // deleted.
  if (!ok || !platform::MoveFile(final, target, false)) platform::DeleteFile(final);
}

}  // namespace earlier
