/*
 * Answers incoming mail on behalf of an account and sends copies of a message file to configured
 * targets. Responder picks the reply address, applies the checks that hold back mail loops and
 * repeated answers, writes a new message into a temporary file and hands it to
 * DeliverMessageToRecipients. Its memory between messages is respond.dat in the account's mailbox
 * folder, one line per sender with a day number, read by RespondedRecently and rewritten by
 * RecordResponse under a lock on that file. ForwardCopies splits its list into folders and
 * addresses, storing into the former and delivering to the latter.
 */
#include "delivery/responder.h"

#include <cmath>
#include <exception>

#include "core/address.h"
#include "core/codecs.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/servertexts.h"
#include "core/strings.h"
#include "core/templates.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/limits.h"
#include "delivery/mailbox.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/resolve.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/config.h"
#include "store/domain_fields.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/logwriter.h"

namespace delivery {

namespace {

namespace uo = store::useroff;

// Goes into the headers of size notices, receipts and replies, so that IsAutomaticMessage, and
// other systems that honour the header, recognise them as automatic.
constexpr char kAutoSubmitted[] = "Auto-Submitted: auto-replied\r\n";

std::string Lower(std::string_view s) { return platform::AnsiLowerCase(s); }

void LogSystem(const std::string& text) {
  store::WriteLog(platform::CurrentThreadId(), 0, "SYSTEM", text, 1);
}

// Whole days in the numbering of platform::DateTime; respond.dat and the responder's date range
// are compared in it.
int64_t Today() { return static_cast<int64_t>(std::floor(platform::Now())); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::AsciiLowerCase(text.substr(0, prefix.size())) == platform::AsciiLowerCase(prefix);
}

// Every run of line breaks becomes one blank: the text stays one line.
std::string OneLine(std::string_view text) {
  // A received subject may decode to text with line breaks; left in, "Hi\r\nBcc: x" would start a
  // new line of the reply. Here it becomes "Hi Bcc: x".
  std::string out;
  out.reserve(text.size());
  bool inBreak = false;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == '\0') {
      if (!inBreak) out += ' ';
      inBreak = true;
      continue;
    }
    inBreak = false;
    out += ch;
  }
  return out;
}

// One body line in the data form: a leading "." doubled.
void AddBodyLine(std::string& out, std::string_view line) {
  // The reply file ends with a line holding a single ".", so a text line "." has to become ".." or
  // it would end the message early.
  if (!line.empty() && line[0] == '.') out += '.';
  out.append(line);
  out += "\r\n";
}

// A text that may hold line breaks, as body lines.
void AddBodyText(std::string& out, std::string_view text) {
  // Splits at CR LF, a lone CR or a lone LF. A final break adds no blank line: "a\r\nb\r\n" gives
  // two lines. An empty text gives one empty line.
  size_t start = 0;
  while (true) {
    const size_t end = text.find_first_of("\r\n", start);
    AddBodyLine(out, text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                          : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    if (start >= text.size()) return;
  }
}

std::string Header(const std::string& file, std::string_view name) {
  return core::GetHeaderValue(file, name);
}
std::string DecodedHeader(const std::string& file, std::string_view name) {
  return core::DecodeMimeWords(Header(file, name), false);
}

}  // namespace

// A message that is itself automatic gets no autoresponse or receipt.
bool IsAutomaticMessage(const std::string& file) {
  const std::string precedence = Lower(core::Trim(Header(file, "Precedence:")));
  if (precedence == "junk" || precedence == "list" || precedence == "bulk") return true;
  std::string submitted = Lower(core::Trim(Header(file, "Auto-Submitted:")));
  // Parameters and comments fall away before the comparison: "auto-replied; x=y" counts as
  // automatic, "no (note)" does not, nor does a missing header.
  submitted = core::Trim(core::ExtractField(submitted, 0, ';'));
  const size_t comment = submitted.find('(');
  if (comment != std::string::npos) submitted = core::Trim(submitted.substr(0, comment));
  return !submitted.empty() && submitted != "no";
}

namespace {

// Path of the account's record of answered senders; empty when the account has no mailbox folder,
// which callers have to test before using it.
std::string RespondFile(const platform::RecordView& account) {
  const std::string mailbox = AccountMailboxFolder(account);
  return mailbox.empty() ? std::string() : mailbox + "respond.dat";
}

// Lookup and rewrite of respond.dat share this form, so an address written in another case does
// not get a second entry.
std::string ResponseKey(const std::string& address) {
  return Lower(core::NormalizeAddress(address));
}

std::string FirstAlias(const platform::RecordView& account) {
  return core::Trim(core::FirstListItem(account.Text(uo::kAliasList, 255)));
}

// A domain name that names one folder.
bool IsPlainDomainFolder(const std::string& name) {
  // The name becomes one path component below the configuration folder, so separators, drive
  // colons and ".." are turned away.
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos &&
         !platform::HasParentReference(name);
}

// A reply being built: its context and the address it goes to (a
// template may change it).
struct Reply {
  TSMTPConnection context;
  std::string to;
};

}  // namespace

// Reduces a header or envelope value to one address in angle brackets. "<>" stands for nothing
// usable, and Responder then sends no reply; a value that NormalizeAddress leaves without brackets
// is returned unchanged.
std::string PlainReplyAddress(const std::string& value) {
  std::string n = core::NormalizeAddress(value);
  if (n.size() < 2 || n.front() != '<' || n.back() != '>') return n;
  std::string inner = n.substr(1, n.size() - 2);
  // A line break or zero byte inside the address could split the header line it is later written
  // to.
  if (inner.find_first_of("\r\n", 0) != std::string::npos || inner.find('\0') != std::string::npos)
    return "<>";
  if (!inner.empty() && inner[0] == '@') {
    // "@host,@host:" routes the answer through hosts the sender chose: the
    // route ends at the first ":" outside an address literal.
    int depth = 0;
    // "@a,@b:joe@c" becomes "joe@c". In "@[IPv6:1::2]:joe@c" the colons inside the brackets are
    // passed over. A route without a closing ":" leaves nothing, so the result is "<>".
    size_t end = std::string::npos;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '[') ++depth;
      else if (inner[i] == ']' && depth > 0) --depth;
      else if (inner[i] == ':' && depth == 0) {
        end = i;
        break;
      }
    }
    inner = end == std::string::npos ? std::string() : inner.substr(end + 1);
  }
  return "<" + core::Trim(inner) + ">";
}

// Tells whether respond.dat holds an entry for the address that still blocks an answer. A missing
// or unreadable file means no. In mode 3 the entry expires after the given days; in other modes it
// holds for good.
bool RespondedRecently(const std::string& address, const platform::RecordView& account, int mode,
                       int days) {
  const std::string path = RespondFile(account);
  if (path.empty()) return false;
  std::string text;
  if (!platform::TryReadWholeFile(path, text).ok()) return false;
  const std::string key = ResponseKey(address);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const size_t semi = line.find(';');
    if (core::Trim(line.substr(0, semi)) != key) continue;
    if (mode == 3 && semi != std::string_view::npos) {
      const int64_t day = core::StrToNum64(core::Trim(line.substr(semi + 1)));
      // An entry of day 45000 with 7 days blocks up to day 45006 and lets day 45007 through. A day
      // number of 0 or less falls through and blocks without end.
      if (day > 0) return Today() < day + days;
    }
    return true;
  }
  return false;
}

// Sets the sender's line to today's date by rewriting the whole file. The result is false when
// nothing was stored, as for "<>" or an account without a mailbox folder.
bool RecordResponse(const std::string& address, const platform::RecordView& account) {
  const std::string key = ResponseKey(address);
  if (key == "<>") return false;
  const std::string path = RespondFile(account);
  if (path.empty()) return false;
  core::EnsureDirectory(AccountMailboxFolder(account));
  // Responder calls with its own lock on this path still held, so this one nests inside it; for a
  // direct call it makes the read and the write one step.
  platform::FileLock lock(path, platform::LockMode::Exclusive);
  std::string text;
  // A file that is there but cannot be read is never replaced: its
  // records would be lost.
  if (!platform::TryReadWholeFile(path, text).ok() && platform::PathExists(path)) return false;
  const std::string entry = key + ";" + std::to_string(Today());
  std::string out;
  out.reserve(text.size() + entry.size() + 2);
  bool replaced = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The CR is taken off because CR LF is added again below; a file with plain LF ends up with CR
    // LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::Trim(line).empty()) continue;
    if (core::Trim(line.substr(0, line.find(';'))) == key) {
      if (replaced) continue;  // one line per sender
      out += entry;
      replaced = true;
    } else {
      out.append(line);
    }
    out += "\r\n";
  }
  if (!replaced) out += entry + "\r\n";
  // An atomic replacement: an interrupted write leaves the earlier records in place.
  return platform::TryWriteFileAtomic(path, out).ok();
}

// True when the sender must get no reply: the empty or null sender, which bounces carry, or a
// match in the mailbox's norespond.dat. Without that file nobody else is excluded.
bool IsNoRespondSender(const std::string& sender, const platform::RecordView& account) {
  if (core::Trim(sender).empty() || core::NormalizeAddress(sender) == "<>") return true;
  const std::string mailbox = AccountMailboxFolder(account);
  if (mailbox.empty()) return false;
  std::string text;
  if (!platform::TryReadWholeFile(mailbox + "norespond.dat", text).ok()) return false;
  const std::string address = Lower(core::NormalizeAddress(sender, true));
  const std::string domain = core::GetAddressDomain(address);
  core::TStringArray lines;
  core::SplitToArray(text, '\n', lines, true);
  for (const std::string& raw : lines) {
    const std::string line = core::Trim(core::StripComments(raw));
    if (line.empty()) continue;
    core::TStringArray patterns;
    core::SplitToArray(line, ';', patterns, true);
    for (std::string pattern : patterns) {
      pattern = Lower(core::Trim(pattern));
      if (!pattern.empty() && pattern[0] == '@') pattern.erase(0, 1);
      if (pattern.empty()) continue;
      // A pattern with "@" is matched against the full address, one without against the domain.
      // "@example.com" has lost its "@" above and so covers the whole domain; "joe@*" covers joe
      // at whatever domain.
      const bool whole = pattern.find('@') != std::string::npos;
      if (core::MatchWildcard(whole ? address : domain, pattern)) return true;
    }
  }
  return false;
}

// Resolves the first item of the responder text to an existing file. The result is empty when
// there is none, and the reply then goes out without that text. An absolute name must lie in the
// installation's folders; a relative one is looked for in the "autoresp" folder of the candidate
// domains.
std::string FindResponderFile(const std::string& domainIn, const platform::RecordView& account) {
  const std::string name = core::Trim(core::FirstListItem(account.Text(uo::kResponderText, 127)));
  if (name.empty()) return std::string();
  if (core::IsAbsolutePath(name)) {
    // The account holder writes this name: a file of the machine's own
    // would be mailed out as the reply. Only the installation's folders
    // (links followed) hold responder files.
    for (const std::string& root : {store::InstallFolder(), store::ConfigFolder(),
                                    store::GetFolderSettings()->mailFolder}) {
      if (!root.empty() && platform::ResolvesInside(name, root) && platform::IsFile(name)) return name;
    }
    LogDelivery("Responder file name refused (outside the installation): " + name);
    return std::string();
  }
  if (platform::HasParentReference(name)) {
    LogDelivery("Responder file name refused (holds ..): " + name);
    return std::string();
  }
  // Tried in order: the domain as given, the one a type 2 domain record names, then the subdomain
  // target. The first existing file wins.
  std::vector<std::string> domains = {domainIn};
  platform::Record rec(store::kDomainRecordSize);
  if (store::LoadDomainRecord(domainIn, rec) && rec.U8(store::domoff::kDomainType) == 2)
    domains.push_back(core::Trim(rec.Text(store::domoff::kTypeValue, 62)));
  std::string sub = domainIn;
  // The lookup puts the target's name into sub; a negative result means there is none to add.
  if (store::FindSubdomainTarget(sub) >= 0) domains.push_back(sub);
  const std::string config = core::AdjustTrailingBackslash(store::ConfigFolder(), true);
  for (const std::string& d : domains) {
    // Names from domain records take part in the path too, so a candidate that is no plain folder
    // name is skipped.
    if (!IsPlainDomainFolder(d)) continue;
    const std::string path = config + d + "\\autoresp\\" + name;
    if (platform::IsFile(path)) return path;
  }
  return std::string();
}

// Sends at most one message in answer to c: a reply, a receipt or a notice about a size limit.
// Steps 3 and 4 settle address and subject, 6 and 7 write the text, 8 delivers. An early return
// means no answer, and standard exceptions are logged here so that a failed reply does not disturb
// the handling of the received message.
void Responder(TSMTPConnection& c, const platform::RecordView& account, ResponderMode mode,
               const std::string& recipient, bool refusedForSize) {
  try {
    // 1. Spam and bulk mail get nothing; automatic mail gets no automatic
    //    answer.
    if (c.IsSpam) return;
    if (Lower(core::Trim(Header(c.MessageFile, "Precedence:"))) == "bulk") return;
    // Applies to kReply alone; a size notice still answers automatic mail, except the bulk mail
    // stopped above.
    if (mode == ResponderMode::kReply && IsAutomaticMessage(c.MessageFile)) return;

    // 2. The recipient and the kind of answer.
    const std::string bare = core::NormalizeAddress(recipient, true);
    const std::string domain = core::GetAddressDomain(bare);
    const uint8_t responderByte = account.U8(uo::kResponder);
    // The byte packs two values: bits 0-1 hold the mode, bits 2-6 the days. 31 gives mode 3 and 7
    // days; the period cannot exceed 31.
    const int responderMode = responderByte & 3;
    const int period = (responderByte >> 2) & 31;
    const bool receipt = responderMode == 0;
    const std::string firstAlias = FirstAlias(account);

    std::string replyTo, subject;
    if (mode == ResponderMode::kOverLimit) {
      // 3.
      replyTo = PlainReplyAddress(c.Sender);
    } else {
      // 4.
      if (IsNoRespondSender(c.Sender, account)) return;
      const std::string text = account.Text(uo::kResponderText, 127);
      // The second ";" item of the responder text is an active period "start-end" with dates in
      // slash form. Both end days count; without the item no date check is made.
      const std::string range = core::Trim(core::ExtractField(text, 1, ';'));
      if (!range.empty()) {
        const int64_t start = static_cast<int64_t>(store::ParseSlashDate(core::Trim(core::ExtractField(range, 0, '-'))));
        const int64_t end = static_cast<int64_t>(store::ParseSlashDate(core::Trim(core::ExtractField(range, 1, '-'))));
        const int64_t today = Today();
        if (today < start || !(end >= today)) return;
      }
      replyTo = PlainReplyAddress(c.Sender);
      subject = core::Trim(DecodedHeader(c.MessageFile, "Subject:"));
      if (receipt) {
        // A receipt goes where the request header says, not to the envelope sender.
        replyTo = PlainReplyAddress(DecodedHeader(c.MessageFile, "Return-Receipt-To:"));
        if (!StartsWithNoCase(subject, "Return Receipt:")) subject = "Return Receipt: " + subject;
      } else {
        // With this switch the To address has to carry the recipient's domain and one of the
        // account's aliases, which leaves out mail that arrived by Bcc or through a list.
        if (AccountFieldByte(account, prop::kResponderToOnly)) {
          const std::string to = core::NormalizeAddress(DecodedHeader(c.MessageFile, "To:"), true);
          const std::string toAlias = core::GetAddressLocalPart(to);
          if (core::GetAddressDomain(to) != Lower(domain) ||
              !store::ListsIntersect(toAlias, account.Text(uo::kAliasList, 255), true))
            return;
        }
        const std::string replyHeader = DecodedHeader(c.MessageFile, "Reply-To:");
        // Reply-To outranks the envelope sender, and respond.dat below is keyed by the address
        // finally chosen.
        if (!core::Trim(replyHeader).empty()) replyTo = PlainReplyAddress(replyHeader);
        if (!StartsWithNoCase(subject, "Re:")) subject = "Re: " + subject;
        // Modes 2 and 3 keep a record of senders; mode 1 answers without consulting it.
        if (responderMode >= 2) {
          if (replyTo == "<>") return;
          // The check and the record under one hold of respond.dat's lock:
          // racing deliveries answer a sender once.
          const std::string path = RespondFile(account);
          if (path.empty()) return;
          core::EnsureDirectory(AccountMailboxFolder(account));
          platform::FileLock lock(path, platform::LockMode::Exclusive);
          if (RespondedRecently(replyTo, account, responderMode, period)) return;
          // Recorded before the reply exists, so a delivery that waited for the lock finds the
          // entry and stops.
          RecordResponse(replyTo, account);
        }
      }
      std::string reply;
      // The address may come from the sender's own headers, so its syntax is checked before mail
      // goes to it.
      if (replyTo != "<>" && !store::CheckAddressSyntax(replyTo, reply, true)) return;
    }

    // 5. The new message.
    if (replyTo == "<>") return;
    Reply r;
    r.context.Depth = c.Depth;
    // The null sender keeps failure reports about the reply from coming back, and
    // IsNoRespondSender on a receiving account excludes it from another reply.
    r.context.Sender = "<>";
    r.context.MessageFile = NewTempFile();
    SetMessageId(r.context, MakeMessageId());
    r.to = replyTo;
    if (r.context.MessageFile.empty()) return;
    const std::string receivedSubject = DecodedHeader(c.MessageFile, "Subject:");
    {
      // The inner block closes the file before step 8 measures and delivers it.
      platform::File f;
      if (!f.Open(r.context.MessageFile, platform::OpenMode::Create)) {
        platform::DeleteFile(r.context.MessageFile);
        return;
      }
      std::string out;
      auto notSent = [&](const platform::FsResult& r) {
        LogDelivery("Reply to " + c.Sender + " not sent: " + r.message());
      };
      if (mode == ResponderMode::kOverLimit) {
        // 6.
        const bool tooLong = account.U8(uo::kAccountType) != 0 || refusedForSize;
        const std::string title =
            core::ServerText(core::ServerTextId::stDeliveryProblems) +
            core::ServerText(tooLong ? core::ServerTextId::stMaxList
                                     : core::ServerTextId::stMaxSizeString);
        WriteGeneratedHeaders(out, SystemSender(), replyTo, false, false, nullptr, title);
        out += kAutoSubmitted;
        // The empty line ends the headers, so Auto-Submitted has to be added before it.
        out += "\r\n";
        AddBodyLine(out, OneLine(title));
        out += "\r\n";
        AddBodyLine(out, core::ServerText(core::ServerTextId::stFollowingAddress));
        AddBodyLine(out, "<" + firstAlias + "@" + domain + ">");
        out += "\r\n";
        AddBodyLine(out, core::ServerText(tooLong ? core::ServerTextId::stMailListSize
                                                  : core::ServerTextId::stMailBoxSize));
        out += "\r\n";
        AddBodyLine(out, "Subject: " + OneLine(receivedSubject));
        AddBodyLine(out, "Date: " + OneLine(DecodedHeader(c.MessageFile, "Date:")));
        // The closing "." is added directly; AddBodyLine would double it.
        out += ".\r\n";
        if (platform::FsResult w = f.TryWrite(out); !w) return notSent(w);
        LogSystem("Mailbox size exceeded <" + firstAlias + "@" + domain + ">");
      } else {
        // 7.
        std::string from = "<" + firstAlias + "@" + domain + ">";
        const std::string display =
            core::Trim(core::ExtractField(account.Text(uo::kNameAndComment, 254), 0, ';'));
        if (!display.empty()) from = display + " " + from;
        std::string templateFile;
        if (!receipt) {
          const std::string own = core::Trim(AccountFieldText(account, prop::kResponderFrom));
          // The account's own From text replaces the whole default, display name included.
          // Receipts keep the alias address.
          if (!own.empty()) from = own;
          templateFile = FindResponderFile(domain, account);
        }
        TemplateContext newMessage(r.context), received(c);
        // The call works on the open file, so what it writes stands ahead of the text collected in
        // out. Since r.to may change here, the log and the delivery use r.to afterwards, not
        // replyTo.
        if (platform::FsResult w = core::CreateMessageFromTemplate(
                &newMessage, templateFile, &received, f, from, r.to, subject, nullptr,
                /*administratorFile=*/false);
            !w)
          return notSent(w);
        out += kAutoSubmitted;
        out += "\r\n";
        if (receipt) {
          AddBodyText(out, core::ServerText(core::ServerTextId::stRRA));
          out += "\r\n";
          AddBodyText(out, core::ServerText(core::ServerTextId::stRRB));
          out += "\r\n";
          // The names carry a trailing blank because they serve both to find the header and to
          // label its line.
          for (const char* name : {"Message-Id: ", "From: ", "To: ", "Subject: ", "Date: "})
            AddBodyLine(out, name + OneLine(Header(c.MessageFile, name)));
          out += "\r\n";
          std::string rrc = core::ServerText(core::ServerTextId::stRRC);
          const size_t s = rrc.find("%s");
          // The first "%s" is filled with the recipient as passed in; a text without one stays as
          // it is.
          if (s != std::string::npos) rrc.replace(s, 2, recipient);
          AddBodyText(out, rrc);
        } else if (!templateFile.empty()) {
          std::string body;
          // If the file cannot be read by now, the reply still goes out with an empty body.
          if (!platform::TryReadWholeFile(templateFile, body).ok()) body.clear();
          core::ExpandOptions restricted;
          restricted.restricted = true;
          core::TStringArray lines;
          core::SplitToArray(body, '\n', lines, false);
          // A file ending in a line break yields an empty last item, which would add a blank line
          // to the reply.
          if (!lines.empty() && lines.back().empty()) lines.pop_back();
          for (std::string& line : lines) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool keep = true;
            const std::string expanded =
                core::ExpandVariablesCore(received, line, keep, nullptr, restricted);
            if (keep) AddBodyText(out, expanded);
          }
        }
        out += ".\r\n";
        if (platform::FsResult w = f.TryWrite(out); !w) return notSent(w);
        LogSystem("Reply to " + r.to);
      }
      // Synced before delivery, so a late write error shows up here and stops the reply.
      if (platform::FsResult w = f.TrySync(); !w) return notSent(w);
    }
    // 8.
    r.context.MessageSize = platform::FileSize(r.context.MessageFile);
    DeliverMessageToRecipients(r.context, r.to, true);
    ClearMessageContext(r.context, true);
  } catch (const std::exception& e) {
    LogDelivery(std::string("Reply to ") + c.Sender + " not sent: " + e.what());
  }
}

namespace {

// Splits a copy list into mailbox folders and addresses. In "a@x;\Sales\joe;b@y" the middle item
// is stored directly and "a@x;b@y;" is delivered in one call. An empty list does nothing.
void CopiesTo(TSMTPConnection* c, const std::string& file, const std::string& listIn) {
  std::string list = core::Trim(listIn);
  if (list.empty()) return;
  if (list.back() != ';') list += ';';
  core::TStringArray items;
  core::SplitToArray(list, ';', items, true);
  std::string mail = store::GetFolderSettings()->mailFolder;
  if (!mail.empty()) mail = core::AdjustTrailingBackslash(mail, true);
  std::string addresses;
  for (const std::string& raw : items) {
    const std::string item = core::Trim(raw);
    if (item.empty()) continue;
    // Only items of the list as configured name folders: an expanded value
    // is always an address.
    if (item.find('\\') != std::string::npos) {
      const std::string folder = store::GetMailboxFolder(item);
      // Without a mail folder setting there is nothing to check a folder against, so the item is
      // refused. A refusal or a failed store is logged and the rest of the list goes on.
      if (mail.empty() || platform::HasParentReference(item) || !platform::PathIsInside(folder, mail)) {
        LogDelivery("Copy folder outside the mail folder refused: " + item);
      } else if (!StoreInFolder(file, folder)) {
        LogDelivery("Copy into " + folder + " failed");
      }
      continue;
    }
    addresses += item + ";";
  }
  if (addresses.empty()) return;
  if (c) {
    // Each address is expanded on its own and checked against the run's
    // duplicate set there.
    const std::string was = c->MessageFile;
    // The delivery takes its file from the context, so the file to copy stands in for the call and
    // the run's own is put back after it.
    c->MessageFile = file;
    DeliverToAddressList(*c, addresses);
    c->MessageFile = was;
    return;
  }
  // Without a running delivery the copy becomes a message of its own with a new id. Its null
  // sender keeps failure reports from going back to the original sender.
  TSMTPConnection n;
  n.Sender = "<>";
  n.MessageFile = file;
  // A negative result of FileSize counts as 0.
  n.MessageSize = std::max<int64_t>(0, platform::FileSize(file));
  SetMessageId(n, MakeMessageId());
  DeliverMessageToRecipients(n, addresses, false);
  ClearMessageContext(n, true);
}

}  // namespace

// For copies made during a delivery: addresses go through the run's context and so share its
// duplicate check.
void ForwardCopies(TSMTPConnection& c, const std::string& file, const std::string& list) {
  CopiesTo(&c, file, list);
}

// For copies outside a delivery run: addresses get a fresh message context, so no earlier
// recipients are taken into account.
void ForwardCopies(const std::string& file, const std::string& list) {
  CopiesTo(nullptr, file, list);
}

}  // namespace delivery
