/*
 * Converts mailbox messages between the POP3 and IMAP forms and matches addresses against list
 * files. The conversion passes its copy and naming steps to delivery::ConvertMailbox, and both
 * directions rest on the same fixed-size header line: one writes it, the other detects and skips
 * it. The list check works on a message context and walks included files recursively, sharing one
 * list of files already read. The remaining helpers take apart address and recipient text and put
 * the spam reasons into words.
 */
#include "earlier/delivery.h"

#include <vector>

#include "core/address.h"
#include "core/lists.h"
#include "core/strings.h"
#include "delivery/convert.h"
#include "delivery/mailbox.h"
#include "earlier/helpers.h"
#include "earlier/storeops.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"

namespace earlier {

namespace {

constexpr char kCrLf[] = "\r\n";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Keeps the closing slash so that a file name can follow directly: "in\box\m.tmp" gives "in\box\".
// A bare file name gives "".
std::string FolderOf(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// IMAP direction: the header line, then the message without its
// dot-stuffing (written under a second private name first).
bool CopyToEarlierIMAP(const std::string& source, const std::string& part,
                       const platform::DirEntry& entry) {
  const std::string body = delivery::PrivateName(FolderOf(part));
  bool ok = delivery::CopyUnstuffed(body, source);
  if (ok) {
    // The steps are chained, so the first failure skips the rest. The sync comes last, which means
    // success is reported only once the header and body have been flushed.
    platform::File out;
    ok = out.TryOpen(part, platform::OpenMode::Create) &&
         out.TryWrite(ImapHeaderDigits(entry.modified) + kCrLf) &&
         delivery::TryCopyInto(out, body) && out.TrySync();
    out.Close();
  }
  // The unstuffed body is an intermediate file and goes on both paths. The target goes only on
  // failure, so no half-written message is left under its name.
  platform::DeleteFile(body);
  if (!ok) platform::DeleteFile(part);
  return ok;
}

// POP3 direction: spool form of the message after its header line, when
// it has one; a file without one is taken whole.
bool CopyToEarlierPOP3(const std::string& source, const std::string& part) {
  platform::File in;
  if (!in.TryOpen(source, platform::OpenMode::Read)) return false;
  char head[kImapHeaderLineSize];
  size_t got = 0;
  if (!in.TryReadAt(0, head, sizeof head, got)) return false;
  in.Close();
  // A file shorter than the header line also fails this test, since only the bytes really read are
  // looked at, and is then converted whole.
  if (!StartsWithImapHeaderLine(std::string_view(head, got)))
    return delivery::CopyToSpoolForm(source, part);
  // The message after the line, under a second private name, then spooled.
  const std::string rest = delivery::PrivateName(FolderOf(part));
  bool ok = false;
  {
    platform::File src, out;
    if (src.TryOpen(source, platform::OpenMode::Read) &&
        out.TryOpen(rest, platform::OpenMode::Create)) {
      std::string buf(65536, '\0');
      // Copying starts right behind the header line and ends at the first read of 0 bytes. A
      // source that holds nothing but the line gives an empty rest, which is not an error.
      uint64_t at = kImapHeaderLineSize;
      ok = true;
      for (;;) {
        size_t n = 0;
        if (!src.TryReadAt(at, buf.data(), buf.size(), n)) {
          ok = false;
          break;
        }
        if (n == 0) break;
        if (!out.TryWrite(buf.data(), n)) {
          ok = false;
          break;
        }
        at += n;
      }
      out.Close();
    }
  }
  // The spool form is made only from a complete rest; the intermediate file is removed whatever
  // the outcome.
  ok = ok && delivery::CopyToSpoolForm(rest, part);
  platform::DeleteFile(rest);
  return ok;
}

std::string EarlierIMAPName(const std::string& folder, const std::string& base,
                            const platform::DirEntry& entry) {
  // The digits come from the same last-write time as the header line inside the file, so name and
  // content agree.
  return folder + base + "-" + ImapHeaderDigits(entry.modified) + ".imap";
}

struct Side {
  std::string address;  // lower case, as the context holds it
  std::string domain;
};

Side MakeSide(std::string_view text) {
  Side s;
  s.address = platform::AnsiLowerCase(text);
  std::string alias;
  SplitAddress(s.address, alias, s.domain);
  return s;
}

// A pattern without wildcards must equal the value.
bool PatternMatches(const std::string& pattern, const std::string& value) {
  // The wildcard matcher takes the value first and the pattern second, the reverse of this
  // function's own order.
  if (pattern.find_first_of("*?") == std::string::npos) return pattern == value;
  return MatchWildcard(value, pattern);
}

// Every file read in this check, by identity: two names of one file (any
// letter case, "..", links) count once, so no include chain repeats.
bool Visited(const std::vector<std::string>& visited, const std::string& file) {
  for (const std::string& f : visited)
    if (f == file || platform::IsSameFile(f, file)) return true;
  return false;
}

// Returns 0 at the first match and 1 when nothing matches; a missing or unreadable file counts as
// no match. A non-empty address replaces the context's recipients, while the sender and client IP
// still come from the context.
int CheckFile(const delivery::TSMTPConnection& c, const std::string& listFile,
              const std::string& address, std::vector<std::string>& visited) {
  if (!platform::IsFile(listFile)) return 1;
  std::vector<Side> recipients;
  if (!address.empty()) {
    recipients.push_back(MakeSide(address));
  } else {
    // At least one recipient entry is made: with a count of 0, item 0 of the list is still taken,
    // and it is "" for an empty list.
    const size_t count = c.RecipientCount > 1 ? c.RecipientCount : 1;
    for (size_t i = 0; i < count; ++i) recipients.push_back(MakeSide(GetListItem(c.Recipients, i)));
  }
  const Side sender = MakeSide(c.Sender);

  // Only the presence of the ".local.dat" companion matters here, its content is not read. With
  // it, a sender and a passed address in the same local domain count as listed before the list
  // itself is opened.
  if (!address.empty() && platform::IsFile(listFile + ".local.dat")) {
    std::string senderAlias, senderDomain, alias, domain;
    SplitAddress(core::NormalizeAddress(sender.address, true), senderAlias, senderDomain);
    SplitAddress(core::NormalizeAddress(recipients[0].address, true), alias, domain);
    if (!senderAlias.empty() && !alias.empty() && domain == senderDomain &&
        store::IsLocalDomain(domain))
      return 0;
  }

  std::string text;
  if (!platform::TryReadWholeFile(listFile, text)) return 1;
  // The file is recorded before its lines are walked, so a file that includes itself finds its own
  // name here and is not entered again.
  visited.push_back(listFile);
  const std::string clientIP = delivery::GetSessionRemoteIP(c);
  for (std::string_view raw : core::SplitLines(text)) {
    std::string stripped = core::Trim(core::StripComments(raw));
    // One leading "@" is dropped, so "@example.com" and "example.com" are the same domain pattern.
    // A lone "@" becomes empty and is skipped.
    if (!stripped.empty() && stripped[0] == '@') stripped.erase(0, 1);
    std::string line = platform::AnsiLowerCase(stripped);
    if (line.empty()) continue;
    if (line[0] == '{' && line.find('}') != std::string::npos) {
      // The name keeps its letter case: file names are case-sensitive here.
      std::string name = core::Trim(stripped.substr(1, stripped.find('}') - 1));
      if (name.empty()) continue;
      if (!IsAbsolutePath(name)) name = store::ConfigFolder() + name;
      if (!platform::IsFile(name) || Visited(visited, name)) continue;
      // Only a match ends the check; an included file without one lets the walk go on with the
      // next line.
      if (CheckFile(c, name, address, visited) == 0) return 0;
      continue;
    }
    if (line.empty()) continue;
    // IP patterns are tried before address patterns. Without a client IP such a line is passed
    // over and never compared with a domain.
    if (store::IsIPPattern(line)) {
      if (!clientIP.empty() && IsIPInList(clientIP, line)) return 0;
      continue;
    }
    // An "@" still in the line means a pattern for the whole address; otherwise only the domain is
    // compared. Recipients and sender are both tried, so a hit on either side lists the message.
    const bool whole = line.find('@') != std::string::npos;
    for (const Side& r : recipients)
      if (PatternMatches(line, whole ? r.address : r.domain)) return 0;
    if (PatternMatches(line, whole ? sender.address : sender.domain)) return 0;
  }
  return 1;
}

}  // namespace

delivery::TSMTPConnection NewMessageContext(std::string_view sender, std::string_view recipients) {
  delivery::TSMTPConnection c;
  c.Sender = std::string(sender.substr(0, kEarlierSenderMax));
  delivery::SetContextRecipients(c, recipients);
  return c;
}

// Seconds are stored halved, so odd ones are rounded down. For example, 2024-03-05 14:30:10 gives
// date 0x5865 and time 0x73C5, together 0x586573C5. The year has seven bits, so 2108 wraps round
// to 1980.
uint32_t DosDateTime(platform::DateTime local) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  platform::DecodeDate(local, year, month, day);
  platform::DecodeTime(local, hour, minute, second, ms);
  // An earlier year would give a negative difference, which the mask turns into a late one: 1979
  // would become 2107.
  if (year < 1980) return (1u << 5 | 1u) << 16;  // the earliest DOS date
  const uint32_t date = static_cast<uint32_t>(((year - 1980) & 0x7F) << 9 | month << 5 | day);
  const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  return date << 16 | time;
}

std::string ImapHeaderDigits(platform::DateTime local) {
  return HexDigits8(0) + HexDigits8(0) + HexDigits8(DosDateTime(local));
}

bool StartsWithImapHeaderLine(std::string_view bytes) {
  // The length test must come first, as the checks below read up to index 25.
  if (bytes.size() < kImapHeaderLineSize) return false;
  for (size_t i = 0; i < 24; ++i)
    if (!IsHex(bytes[i])) return false;
  return bytes[24] == '\r' && bytes[25] == '\n';
}

bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders) {
  delivery::ConvertSteps steps;
  steps.toIMAP = CopyToEarlierIMAP;
  steps.imapName = EarlierIMAPName;
  steps.toPOP3 = CopyToEarlierPOP3;
  return delivery::ConvertMailbox(mailbox, toPOP3, checkOnly, allFolders, steps);
}

// An empty item and a missing one both give "", so callers cannot tell them apart. For "a;b",
// index 1 gives "b" and index 2 gives "".
std::string GetListItem(std::string_view list, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t semi = list.find(';', start);
    if (semi == std::string_view::npos) return std::string();
    start = semi + 1;
  }
  if (start > list.size()) return std::string();
  const size_t end = list.find(';', start);
  return std::string(list.substr(start, end == std::string_view::npos ? list.size() - start : end - start));
}

std::string GetAddressDomain(std::string_view address) {
  std::string bare(address);
  std::erase(bare, '<');
  std::erase(bare, '>');
  const size_t at = bare.find('@');
  if (at == std::string::npos) return std::string();
  return bare.substr(at + 1, 255);
}

// Score and probability arrive in hundredths: a score of 523 is formatted from 5.23. Each part
// ends with a comma, and the last comma is cut only when there is text, since pop_back on an empty
// string is undefined.
std::string GetSpamReasonText(uint16_t reasons, int32_t spamScore, uint32_t spamProbability) {
  std::string out;
  if (reasons & 0x01) out += "SpamAssassin=" + core::FloatToStrDecimals(2, spamScore / 100.0) + ",";
  if (reasons & 0x02) out += "Bayes=" + core::FloatToStrDecimals(2, spamProbability / 100.0) + "%,";
  if (reasons & 0x04) out += "Body,";
  if (reasons & 0x08) out += "Charset,";
  if (reasons & 0x10) out += "StaticFilter,";
  if (reasons & 0x20) out += "ContentFilter,";
  if (reasons & 0x40) out += "AntiSpam,";
  if (!out.empty()) out.pop_back();
  return out;
}

int CheckListFile(const delivery::TSMTPConnection& c, const std::string& listFile,
                  const std::string& address) {
  std::vector<std::string> visited;
  return CheckFile(c, listFile, address, visited);
}

int CheckAddressListFile(const std::string& address, const std::string& listFile) {
  delivery::TSMTPConnection c = NewMessageContext(address, address);
  int result = 1;
  try {
    // The empty address makes the check use the context's recipients, which also keeps the
    // ".local.dat" shortcut out of play.
    result = CheckListFile(c, listFile, "");
  } catch (...) {
    // Catching everything here lets the context be cleared below after a throw too.
    result = 1;
  }
  delivery::ClearMessageContext(c, true);
  return result;
}

}  // namespace earlier
