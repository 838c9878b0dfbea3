/*
 * Walks a list of content filters in order and carries out the actions of each active filter whose
 * conditions hold. Within one filter the sequence is fixed: verdict and response first, then
 * forwarding, files and answers, then edits of the message, and the final copy last. The actions
 * share the connection context, and an edit may point c.MessageFile at another file, so later
 * actions and the conditions of later filters see the changed message. Header values, recipient
 * lists and file names are expanded at the moment of use, and the paths are checked after that
 * expansion.
 */
#include "delivery/filteractions.h"

#include <memory>

#include "core/codecs.h"
#include "core/dateformat.h"
#include "core/folders.h"
#include "core/mime.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/filtereval.h"
#include "delivery/filterhooks.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/rewrite.h"
#include "delivery/tarpit.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/resolve.h"
#include "store/config.h"

namespace delivery {

namespace {

// Without an expandVariables hook the text comes back unchanged, variable markers included.
std::string Expand(TSMTPConnection& c, const std::string& text) {
  return Hooks().expandVariables ? Hooks().expandVariables(c, text) : text;
}

// A copy of the message delivered to the expanded list (FORWARD, COPYMESSAGE).
void DeliverCopy(TSMTPConnection& c, const std::string& list) {
  const std::string to = Expand(c, list);
  // Tested after expansion, because a list made only of variables can turn out blank.
  if (core::Trim(to).empty()) return;
  TSMTPConnection copy = MakeChildContext(c);
  DeliverMessageToRecipients(copy, to, false);
  ClearMessageContext(copy, true);
}

// A header field name: printable US-ASCII without ":" (RFC 5322).
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // Bytes are read as unsigned, so those of 128 and above fail the upper bound of 126; blanks and
  // control characters fail the lower one.
  for (unsigned char ch : name)
    if (ch < 33 || ch > 126 || ch == ':') return false;
  return true;
}

// Whether a path text names the same place after a relative name was put
// below the installation folder.
std::string FromInstallFolder(const std::string& path) {
  if (path.empty() || core::IsAbsolutePath(path)) return path;
  return store::InstallFolder() + path;
}

// The separator stays on the result: "a\b.txt" gives "a\", while a bare "b.txt" gives an empty
// string.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The answer goes to the envelope sender. For the null sender "<>" it goes to the decoded Reply-To
// header, and if that is blank to the "To: " value of the context.
void Respond(TSMTPConnection& c, const TContentFilterActions& a) {
  std::string to = c.Sender;
  if (core::Trim(to) == "<>") {
    to = core::Trim(core::DecodeMimeWords(core::GetFileHeader(c.MessageFile, "Reply-To: "), false));
    if (to.empty()) to = GetContextValue(c, "To: ");
  }
  std::string subject = a.RespondSubject;
  if (core::Trim(subject).empty()) {
    subject = core::Trim(core::DecodeMimeWords(core::GetFileHeader(c.MessageFile, "Subject: "), false));
    // The prefix test ignores case: "Hello" becomes "Re: Hello", while "RE: Hello" stays as it is.
    // A configured subject is used without this prefix.
    if (platform::AnsiLowerCase(subject).rfind("re:", 0) != 0) subject = "Re: " + subject;
  }
  SendTemplateMessage(&c, a.RespondFrom, to, false, a.RespondSendType, a.RespondType != 0,
                      a.RespondMsg, subject);
}

// Does nothing for a message without a session socket. Reading the peer address may throw; that is
// swallowed here so that the filter's remaining actions still run.
void TarpitSender(TSMTPConnection& c) {
  if (!c.SessionSocket) return;
  std::string peer;
  try {
    peer = c.SessionSocket->RemoteAddress();
  } catch (const std::exception&) {
    return;
  }
  TarpitAddress(peer, 0);
}

}  // namespace

std::string ExtractFolderOf(TSMTPConnection& c, const std::string& configured) {
  std::string folder = Expand(c, configured);
  const size_t var = configured.find("%%");
  if (var != std::string::npos) {
    // The text before the first variable is the administrator's; what the
    // variables bring in must stay below it.
    const std::string fixed = configured.substr(0, var);
    // The expansion must still begin with the fixed text, since the next line cuts at its length
    // to get the inserted part. With "in\%%x%%" the fixed text is "in\", and an expansion to
    // "in\bob" leaves "bob" to be checked.
    if (folder.compare(0, fixed.size(), fixed) != 0) return {};
    const std::string added = folder.substr(fixed.size());
    if (platform::HasParentReference(added) || added.find(':') != std::string::npos) return {};
    if (FolderOf(fixed).empty() && core::IsAbsolutePath(folder)) return {};
  }
  folder = core::Trim(folder);
  if (folder.empty()) return {};
  return core::AdjustTrailingBackslash(FromInstallFolder(folder), true);
}

void ApplyHeaderAction(TSMTPConnection& c, const std::string& lines) {
  // The added line feed ends the last line too. Without it find would return npos, lf + 1 would
  // wrap to 0, and the loop would start again from the first line.
  const std::string text = lines + "\n";
  size_t from = 0;
  while (from < text.size()) {
    const size_t lf = text.find('\n', from);
    std::string line = core::Trim(std::string_view(text).substr(from, lf - from));
    from = lf + 1;
    if (line.empty()) continue;
    // For "0X-Tag: hi" the kind is 0, the name "X-Tag" and the value "hi".
    const int kind = (line[0] >= '0' && line[0] <= '9') ? line[0] - '0' : 0;
    line.erase(0, 1);
    const size_t colon = line.find(':');
    const std::string bareName = core::Trim(colon == std::string::npos ? line : line.substr(0, colon));
    if (!IsHeaderName(bareName)) continue;
    const std::string name = bareName + ": ";
    // Remembered because the header calls below may switch c.MessageFile to a new file.
    const std::string before = c.MessageFile;
    if (kind == 0) {
      const std::string value =
          Expand(c, colon == std::string::npos ? std::string() : core::Trim(line.substr(colon + 1)));
      bool found = false;
      // Only the found flag matters here: it decides between replacing an existing header and
      // adding a new one.
      core::ReadHeaderValue(c.MessageFile, bareName + ":", found);
      if (found)
        SetContextHeader(c, name, value, false, false);
      else
        AddContextHeader(c, name, value, false);
    } else if (kind == 1) {
      RemoveContextHeader(c, name, false);
    } else {
      continue;
    }
    // An unchanged name means the current message is still in that file, so deleting it then would
    // lose the message.
    if (c.MessageFile != before) platform::DeleteFile(before);
  }
}

void AppendTextToFile(TSMTPConnection& c, const std::string& fileName, const std::string& text,
                      bool rewrite) {
  if (core::Trim(fileName).empty()) return;
  const std::string file =
      FromInstallFolder(core::Trim(core::ExpandDateMacros(Expand(c, fileName))));
  const std::string install = store::InstallFolder();
  // The test needs the final path, with variables and date macros expanded and a relative name
  // already placed below the installation folder.
  if (file.empty() || !platform::PathIsInside(file, install)) {
    LogDelivery("Content filter: the file " + file + " is outside the installation folder");
    return;
  }
  // Links may not lead out either: the folder must resolve inside, and so
  // must the file when it exists or is a link (one to a missing file would
  // have the append create that file wherever it points).
  const std::string folder = FolderOf(file);
  if (!platform::ResolvesInside(folder, install) ||
      ((platform::PathExists(file) || platform::IsLink(file)) &&
       !platform::ResolvesInside(file, install))) {
    LogDelivery("Content filter: the file " + file + " leads out of the installation folder");
    return;
  }
  std::string line = Expand(c, text);
  // Line breaks brought in by the text or its variables become blanks, one for each byte, so
  // "a\r\nb" is written as "a  b" and stays a single line.
  for (char& ch : line)
    if (ch == '\r' || ch == '\n') ch = ' ';
  line += "\r\n";
  // Append mode creates a missing file itself: two writers finding no file
  // never empty each other's first line.
  platform::File f;
  // A file that can't be opened is passed over silently, and the result of the write is dropped as
  // well: a failed append does not stop the filter's other actions.
  if (!f.TryOpen(file, rewrite ? platform::OpenMode::Create : platform::OpenMode::Append).ok())
    return;
  (void)f.TryWrite(line);
}

void ExtractAttachmentsAction(TSMTPConnection& c, const std::string& folder, bool unpackPackages,
                              bool overwrite) {
  if (folder.empty() || !FilterHooks().extractAttachments) return;
  FilterHooks().extractAttachments(c, core::AdjustTrailingBackslash(folder, true), unpackPackages,
                                   overwrite);
}

// Runs the matching filters' actions until one without Continue matches. The outputs are reset
// first, except responseText, which keeps the caller's value when no filter matches.
bool ApplyContentFilterList(const TContentFilters& filters, TSMTPConnection& c,
                            std::string& responseText, bool& deleted, TContentFilterRecord* scan,
                            bool& customResponse) {
  std::unique_ptr<TContentFilterRecord> own;
  if (!scan) {
    // One scan covers the text conditions of every active filter.
    own = std::make_unique<TContentFilterRecord>();
    own->Prepared = true;
    for (const TContentFilterItem& f : filters)
      if (f.Active) AddFilterTextConditions(*own, f.Conditions);
    scan = own.get();
  }
  bool reject = false;
  deleted = false;
  customResponse = false;
  for (const TContentFilterItem& f : filters) {
    if (!f.Active || !EvaluateContentFilter(c, f.Conditions, *scan)) continue;
    const TContentFilterActions& a = f.Actions;
    // Set but not cleared by later filters: an Accept takes back a rejection, not a deletion.
    if (a.Delete) deleted = true;
    if (a.MarkSpam) {
      c.IsSpam = true;
      // The bit is added to the reasons already recorded, and a spam action chosen earlier is
      // kept; only 0 is raised to 1.
      c.SpamReasons |= 0x20;
      if (c.SpamAction == 0) c.SpamAction = 1;
    }
    // Comes after MarkSpam, so a filter with both leaves IsSpam false. The spam reasons and spam
    // action are not reset.
    if (a.MarkGenuine) c.IsSpam = false;
    // The program's result is ignored here; it counts only when it is used as a condition.
    if (a.Execute) RunContentFilterExternal(c, a.ExternalFilterType, a.ExecuteFilter);
    if (!reject) reject = a.Reject != 0;
    if (a.SMTPResponse) {
      customResponse = true;
      responseText = core::Trim(a.SMTPMessage).substr(0, kFilterResponseMax);
    } else {
      customResponse = false;
      responseText = core::Trim(f.Title).substr(0, kFilterResponseMax);
    }
    // Accept overrides a Reject of the same filter and of earlier ones. If filter 1 rejects and
    // continues and filter 2 accepts, the result is false, unless a later match rejects again.
    if (a.Accept) reject = false;
    if (a.FixRFC822) FixLineEnds(c);
    // Forwarding comes before this filter's header, footer and attachment changes; CopyMessage
    // below comes after them.
    if (!a.Forward.empty()) DeliverCopy(c, a.Forward);
    if (a.Append) AppendTextToFile(c, a.AppendFile, a.AppendText, a.AppendRewrite != 0);
    if (a.SendMessage)
      SendTemplateMessage(&c, a.SendFrom, a.SendTo, false, a.SendSendType, a.SendType != 0,
                          a.SendMsg, a.SendSubject);
    if (a.Respond) Respond(c, a);
    if (a.Header) ApplyHeaderAction(c, a.HeaderValue);
    if (a.HeaderFooter && (!a.HeaderFile.empty() || !a.FooterFile.empty())) {
      std::string newFile;
      InsertHeaderFooter(c.MessageFile, a.HeaderFile, a.FooterFile, newFile, false, true, &c);
      // An empty newFile means there is no replacement, and the message stays in its current file.
      if (!newFile.empty()) c.MessageFile = newFile;
    }
    if (a.Extract && !core::Trim(a.ExtractTo).empty()) {
      const std::string folder = ExtractFolderOf(c, a.ExtractTo);
      if (folder.empty())
        LogDelivery("Content filter: the extract folder leads out of " + a.ExtractTo);
      else
        ExtractAttachmentsAction(c, folder, (a.ExtractPackage & 1) != 0,
                                 (a.ExtractPackage & 2) != 0);
    }
    // Has to follow the extraction, which would otherwise find the attachments already gone.
    if (a.StripAll && FilterHooks().removeMessageAttachments)
      FilterHooks().removeMessageAttachments(c, "", "");
    if (a.TarpitSender) TarpitSender(c);
    if (a.CopyMessage) DeliverCopy(c, a.CopyMessageTo);
    if (!a.Continue) break;
  }
  // The text holds the answers found for this message; it is emptied also in a record the caller
  // passed in.
  scan->ConditionText.clear();
  return reject;
}

bool ApplyContentFilters(TSMTPConnection& c, std::string& responseText, bool& deleted,
                         TContentFilterRecord* scan, bool& customResponse) {
  // The list is held by value for the whole run. Without a hook it is empty, so nothing matches
  // and the result is false.
  const TContentFilters filters =
      FilterHooks().systemFilterList ? FilterHooks().systemFilterList() : TContentFilters{};
  return ApplyContentFilterList(filters, c, responseText, deleted, scan, customResponse);
}

}  // namespace delivery
