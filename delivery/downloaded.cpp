/*
 * Takes a message fetched from a remote account, works out its local recipients, runs the virus,
 * spam, content and rule checks, then delivers it or files it in a folder.
 * DeliverDownloadedMessage drives the steps in that order, and the helpers above it each do one of
 * them. Spam results travel from the filter's context into the connection's DownloadState and from
 * there into the delivery context. c.messageFile may name another file after filtering, so later
 * steps must read it again. The store layer reaches this code through the hooks set at the end,
 * which also cover the UIDL lists of messages already fetched.
 */
#include "delivery/downloaded.h"

#include <algorithm>
#include <any>
#include <memory>

#include "core/address.h"
#include "core/codecs.h"
#include "core/fileops.h"
#include "core/folders.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/servertexts.h"
#include "core/strings.h"
#include "delivery/convert.h"
#include "delivery/driver.h"
#include "delivery/dsn.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/limits.h"
#include "delivery/rewrite.h"
#include "delivery/rules.h"
#include "delivery/textscan.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/logwriter.h"
#include "store/migration.h"
#include "store/remote.h"
#include "store/setting_numbers.h"

namespace delivery {

namespace {

// Remote-account fields (property numbers of the administration API).
namespace ra {  // (228, taking the recipients from the message, comes as an argument)
// Each value is the position passed to c.remote.U8 or c.remote.Text. The number in the comment is
// the property number, and the text length is the limit the readers pass.
constexpr size_t kFixedRecipients = 64;    // 225, text 191
constexpr size_t kExtraRecipients = 925;   // 229, text 63
constexpr size_t kNameAddress = 989;       // 230, text 60
constexpr size_t kNoReceived = 1051;       // 231
constexpr size_t kEnvelopeHeaders = 1052;  // 232
constexpr size_t kNoNameLookup = 1053;     // 233
constexpr size_t kDefaultDomain = 1182;    // 235, text 63
constexpr size_t kFirstLocalReceived = 1270;  // 236
constexpr size_t kApplyDom = 1271;         // 237
constexpr size_t kApplyRt = 1272;          // 238
constexpr size_t kSkipSeenIds = 1273;      // 239
constexpr size_t kWorkFile = 1312;         // 244, text 255
constexpr size_t kIMAPMode = 1050;         // 245
}  // namespace ra

namespace cfg {
constexpr int kHostName = 11;
constexpr int kAntivirusOn = 61;
constexpr int kContentFilters = 119;
constexpr int kRules = 142;
constexpr int kAntivirusAfterFilters = 187;
constexpr int kAntiSpam = 253;
}  // namespace cfg

bool On(int setting) { return store::ConfigInt(setting) != 0; }

std::string Lower(std::string_view s) { return platform::AsciiLowerCase(s); }

std::string Header(const std::string& file, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(file, name), false);
}

// The side file of a remote account ("" when the account has no work file).
std::string SideFile(const store::TPOP3ClientConnection& c, const char* extension) {
  // The extension is added to the configured base name, so a work file "pop\\main" has
  // "pop\\main.hdr", "pop\\main.rt" and "pop\\main.dom" beside it.
  const std::string base = core::Trim(c.remote.Text(ra::kWorkFile, 255));
  if (base.empty()) return "";
  return store::ExpandConfigPath(base + extension, store::ConfigFolder());
}

// A missing or unreadable file gives an empty list, the same as a file without entries, so callers
// need no separate error case.
std::vector<std::string> SideFileLines(const std::string& file) {
  std::vector<std::string> out;
  std::string data;
  if (file.empty() || !platform::ReadWholeFile(file, data)) return out;
  for (std::string_view raw : core::SplitLines(data)) {
    std::string line = core::Trim(core::StripComments(raw));
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string CutFinalSemicolon(std::string s) {
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// Keeps the list terminated so that two headers cannot run together: "a@x" followed by "b@y" gives
// "a@x;b@y;".
void AppendItems(std::string& list, const std::string& text) {
  if (text.empty()) return;
  list += text;
  if (list.back() != ';') list += ';';
}

// The first header of the .hdr file the message has, then the usual
// envelope headers.
std::string EnvelopeCandidates(const store::TPOP3ClientConnection& c) {
  std::vector<std::string> names = SideFileLines(SideFile(c, ".hdr"));
  // Added after the names from the file, so the account's own headers win when both are present.
  for (const char* n : {"X-Envelope-To:", "X-RCPT-To:", "Delivered-To:"}) names.push_back(n);
  for (std::string name : names) {
    if (name.back() != ':') name += ':';
    bool found = false;
    const std::string value = core::ReadHeaderValue(c.messageFile, name, found);
    if (found) {
      const std::string decoded = core::DecodeMimeWords(value, false);
      // A header that is present but blank does not end the search; the next name is tried.
      if (!core::Trim(decoded).empty()) return decoded;
    }
  }
  return "";
}

DownloadState& State(store::TPOP3ClientConnection& c) { return DownloadStateOf(c); }

// The parenthesised comments of an address header removed. Unlike
// StripAddressComments the blanks stay, so a display name keeps the form
// the name lookup compares.
std::string RemoveAddressComments(const std::string& text) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (char ch : text) {
    // Quotes count only outside a comment, and parentheses only outside quotes. The text "A (B)"
    // <a@x> (work), with its first part in quotes, loses only the final comment.
    if (ch == '"' && depth == 0) quoted = !quoted;
    if (!quoted && ch == '(') {
      ++depth;
      continue;
    }
    // A closing parenthesis without an opening one is kept as ordinary text, so depth never goes
    // below zero.
    if (!quoted && ch == ')' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out += ch;
  }
  return core::Trim(out);
}

// Saves the verdicts before the filter's context is cleared. DeliverToResolved later copies them
// into a new context, so delivery sees the same spam results.
void CopyResults(const TSMTPConnection& from, DownloadState& to) {
  to.spamWhitelisted = from.SpamWhitelisted;
  to.isSpam = from.IsSpam;
  to.spamProbability = from.SpamProbability;
  to.spamTests = from.SpamTests;
  to.spamReasons = from.SpamReasons;
  to.spamScore = from.SpamScore;
  to.spamAction = from.SpamAction;
  to.spamBypass = from.SpamBypass;
  to.attributes = from.Attributes;
}

void LogSystem(const std::string& text) {
  store::WriteLog(platform::CurrentThreadId(), 1, "SYSTEM", text, 1);
}

// One download: the recipients found so far and what was delivered.
struct Resolution {
  std::string list;       // local recipients, ";"-terminated items
  std::string delivered;  // every address taken from the message
  // Set only when an address or name from the message led to a local recipient. Fixed and extra
  // recipients do not set it, which is what still lets such a message be filed in the download
  // folder.
  bool resolved = false;
};

// Turns one address item into a local recipient, first by the display name and then by the
// address. An item that matches neither way adds nothing to r.list.
void ProcessCandidate(const store::TPOP3ClientConnection& c, std::string item, Resolution& r) {
  if (const size_t crlf = item.find("\r\n"); crlf != std::string::npos) item.erase(crlf, 2);
  item = core::Trim(item.substr(0, item.find(';')));
  if (item.empty()) return;
  // Without a "<" the whole item is taken as the name, so a bare address goes through the name
  // lookup too.
  std::string name = item.substr(0, item.find('<'));
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  name = core::Trim(name);
  if (c.remote.U8(ra::kNoNameLookup) == 0 && !name.empty()) {
    platform::Record account(store::kUserRecordSize);
    std::string domain;
    bool found = store::FindAccountByString(name, account, domain);
    // When this address is configured, a name match counts only if the item carries that same
    // address. Otherwise the item falls through to the address path below.
    const std::string only = core::Trim(c.remote.Text(ra::kNameAddress, 60));
    if (found && !only.empty())
      found = Lower(core::NormalizeAddress(item, true, true)) ==
              Lower(core::NormalizeAddress(only, true, true));
    if (found) {
      const std::string alias =
          core::Trim(core::ExtractField(account.Text(store::useroff::kAliasList, 255), 0, ';'));
      r.list += alias + "@" + domain + ";";
      r.resolved = true;
      return;
    }
  }
  std::string address = core::NormalizeAddress(item, true, true);
  if (address.empty()) return;
  // Recorded before routing and domain mapping, so the log shows the address as it was found in
  // the message.
  r.delivered += address + ";";
  if (c.remote.U8(ra::kApplyRt) != 0) {
    bool marked = false;
    const std::string table = SideFile(c, ".rt");
    if (!table.empty()) ApplyRoutingTable(address, table, marked);
  }
  // Mapping comes before the local check, so an outside domain that the .dom file turns into a
  // local one is accepted.
  if (c.remote.U8(ra::kApplyDom) != 0)
    MapDomainAddress(address, SideFile(c, ".dom"), core::Trim(c.remote.Text(ra::kDefaultDomain, 63)));
  platform::Record account(store::kUserRecordSize);
  // A local domain is enough even when no account has this address. Other addresses are dropped
  // here, so a download is not relayed to the outside recipients named in its headers.
  if (store::FindAccount(address, account, true) ||
      store::IsLocalDomain(core::GetAddressDomain(address))) {
    r.list += address + ";";
    r.resolved = true;
  }
}

// Tries the sources in order: envelope headers, the "for" clauses of Received:, then To: and Cc:.
// Each is used only when the ones before it gave nothing but blanks, and the first two depend on
// account settings.
void ResolveFromMessage(const store::TPOP3ClientConnection& c, Resolution& r) {
  const std::string& file = c.messageFile;
  std::string candidates;
  if (c.remote.U8(ra::kEnvelopeHeaders) != 0) candidates = EnvelopeCandidates(c);
  if (core::Trim(candidates).empty() && c.remote.U8(ra::kNoReceived) == 0) {
    const std::string values = core::GetHeaderValue(file, "Received:", 2);
    if (c.remote.U8(ra::kFirstLocalReceived) != 0) {
      // Takes the first address of a local domain, else the last one found. With
      // "a@out;b@local;c@local;" the result is b@local; if none were local it would be the third.
      const std::string all = ExtractReceivedFor(values, true);
      std::string last;
      for (size_t i = 0;; ++i) {
        const std::string a = GetListItem(all, i);
        if (a.empty()) break;
        last = a;
        if (store::IsLocalDomain(core::GetAddressDomain(a))) {
          candidates = a;
          break;
        }
      }
      if (candidates.empty()) candidates = last;
    } else {
      candidates = ExtractReceivedFor(values, false);
    }
  }
  if (core::Trim(candidates).empty()) {
    candidates.clear();
    AppendItems(candidates, RemoveAddressComments(Header(file, "To:")));
    AppendItems(candidates, RemoveAddressComments(Header(file, "Cc:")));
  }
  // From here one separator is enough, whichever of the sources supplied the text.
  std::replace(candidates.begin(), candidates.end(), ',', ';');
  size_t start = 0;
  // Running up to and including size() covers a last item without a separator. A final ";" gives
  // one empty item, which ProcessCandidate ignores.
  while (start <= candidates.size()) {
    const size_t end = std::min(candidates.find(';', start), candidates.size());
    ProcessCandidate(c, candidates.substr(start, end - start), r);
    start = end + 1;
  }
}

// A spool-form copy of a plain (IMAP form) file, as a POP3 download of
// the same message has it: "" when it failed.
std::string SpoolCopy(const std::string& file) {
  const std::string copy = store::MakeUniqueFileName(DeliveryTempFolder(), ".tmp", false);
  if (copy.empty() || !CopyToSpoolForm(file, copy, true)) {
    // A failed copy may have left part of a file behind, so it is removed before the failure is
    // reported.
    if (!copy.empty()) platform::DeleteFile(copy);
    return "";
  }
  return copy;
}

// Hands the message to the normal delivery as a new context and logs the outcome. The caller keeps
// ownership of the file, and false means the message must stay available for another try.
bool DeliverToResolved(store::TPOP3ClientConnection& c, const std::string& file,
                       const std::string& sender, Resolution& r, core::TCustomWinSocket* socket) {
  const DownloadState& s = State(c);
  TSMTPConnection ctx;
  ctx.Sender = sender;
  ctx.HasRemoteIP = true;
  ctx.RemoteIP = s.sourceIP;
  ctx.MessageFile = file;
  ctx.MessageSize = std::max<int64_t>(platform::FileSize(file), 0);
  SetMessageId(ctx, MakeMessageId());
  // The checks already ran on another context, so their results are carried over from the state.
  ctx.IsSpam = s.isSpam;
  ctx.SpamWhitelisted = s.spamWhitelisted;
  ctx.SpamProbability = s.spamProbability;
  ctx.SpamTests = s.spamTests;
  ctx.SpamReasons = s.spamReasons;
  ctx.SpamScore = s.spamScore;
  ctx.SpamAction = s.spamAction;
  ctx.SpamBypass = s.spamBypass;
  SetContextRecipients(ctx, r.list);
  ctx.Attributes = s.attributes;
  const bool ok = DeliverMessage(ctx, false);
  ClearMessageContext(ctx, true);
  std::string peer;
  if (socket) {
    // Delivery is already over here. An exception from a closed socket must not escape and hide
    // its result, so the log line simply has no peer address.
    try {
      peer = socket->GetPeerAddress();
    } catch (...) {
    }
  }
  store::WriteLog(platform::CurrentThreadId(), 1, peer,
                  "Client session Message for '" + ShortenLogText(CutFinalSemicolon(r.delivered)) +
                      "' delivered to '" + ShortenLogText(CutFinalSemicolon(r.list)) + "'" +
                      (ok ? "" : " failed, kept for the next run"),
                  1);
  r.delivered.clear();
  return ok;
}

// True means refused. With the setting off or no hook installed the message passes.
bool VirusCheckRefuses(TSMTPConnection& ctx, const std::string& file) {
  const auto& hook = Hooks().checkMessageForViruses;
  return On(cfg::kAntivirusOn) && hook && hook(ctx, file, 0, 1);
}

// Runs the virus check either before or after the filters, as configured. The first refusal stops
// the rest, so a message refused as infected at the start never reaches the filters or causes a
// reject report.
bool RunDownloadChecks(store::TPOP3ClientConnection& c, const std::string& sender,
                       const std::string& list) {
  bool passed = true;
  TSMTPConnection ctx;
  ctx.Sender = sender;
  ctx.HasRemoteIP = true;
  ctx.MessageFile = c.messageFile;
  SetMessageId(ctx, MakeMessageId());
  if (!list.empty()) SetContextRecipients(ctx, list);
  const bool virusLast = On(cfg::kAntivirusAfterFilters);
  if (!virusLast && VirusCheckRefuses(ctx, c.messageFile)) passed = false;
  if (passed && (On(cfg::kAntiSpam) || On(cfg::kContentFilters) || On(cfg::kRules)))
    passed = FilterDownloadedMessage(c, list);
  if (passed && virusLast && VirusCheckRefuses(ctx, c.messageFile)) passed = false;
  ClearMessageContext(ctx, true);
  return passed;
}

// Compares the whole trimmed value without regard to case, so the words passed in must be lower
// case. "bulk" matches, while "bulk mail" does not.
bool HeaderSays(const std::string& file, std::string_view name,
                std::initializer_list<std::string_view> words) {
  const std::string v = Lower(core::Trim(core::GetHeaderValue(file, name)));
  for (std::string_view w : words)
    if (v == w) return true;
  return false;
}

}  // namespace

DownloadState& DownloadStateOf(store::TPOP3ClientConnection& c) {
  // The pointer form of any_cast gives null when nothing, or another type, is stored; a new state
  // is then created. The shared_ptr keeps the state at one address, so references to it last as
  // long as the connection holds it.
  if (auto* s = std::any_cast<std::shared_ptr<DownloadState>>(&c.deliveryState)) return **s;
  auto s = std::make_shared<DownloadState>();
  c.deliveryState = s;
  return *s;
}

// ---- UIDL lists ----

void LoadUIDLList(const std::string& text, int count, bool fromFile, store::TUIDLList& list) {
  // Reads two forms of text. A file holds one "uid stamp size" line per known message, while a
  // server answer holds "number uid" lines and fills the slot of that message number.
  list.clear();
  std::string data;
  if (fromFile) {
    if (!platform::ReadWholeFile(store::ExpandConfigPath(text, store::ConfigFolder()), data)) return;
  } else {
    data = text;
    // The slots exist before any line is read, so a message the server left out keeps an empty
    // uid, which IsNewUIDL treats as new.
    list.resize(static_cast<size_t>(std::max(count, 0)));
  }
  for (std::string_view raw : core::SplitLines(data)) {
    const std::string line = core::Trim(raw);
    if (line.empty()) continue;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    if (fromFile) {
      store::TUIDLRecord r;
      // Both forms cut the identifier to 127 characters, so a longer one from the server still
      // equals its stored copy.
      r.uid = words[0].substr(0, 127);
      // A line with fewer than three words is still a known message; its two numbers keep their
      // defaults.
      if (words.size() >= 3) {
        r.stamp = static_cast<int32_t>(core::StrToNum(words[1]));
        r.size = static_cast<int32_t>(core::StrToNum(words[2]));
      }
      list.push_back(std::move(r));
    } else if (words.size() >= 2) {
      const int64_t n = core::StrToNum(words[0]);
      // Message numbers start at 1 and the list at 0: "3 abc" with a count of 5 sets list[2].
      // Numbers outside 1 to count are ignored, which keeps the index in range.
      if (n >= 1 && n <= count) list[static_cast<size_t>(n - 1)].uid = words[1].substr(0, 127);
    }
  }
}

bool IsNewUIDL(const std::string& uid, const store::TUIDLList& list, int32_t& number1,
               int32_t& number2) {
  // Without an identifier the message cannot be recognised, so it is fetched rather than lost. The
  // two numbers are written only when a match is found.
  if (uid.empty()) return true;
  for (const store::TUIDLRecord& r : list) {
    if (r.uid == uid) {
      number1 = r.stamp;
      number2 = r.size;
      return false;
    }
  }
  return true;
}

// Adds one line in the form LoadUIDLList reads back from a file. An empty uid is not written,
// since it could never match.
void AppendUIDL(const std::string& file, const std::string& uid, int32_t number1, int32_t number2) {
  if (uid.empty() || file.empty()) return;
  const std::string path = store::ExpandConfigPath(file, store::ConfigFolder());
  const std::string line = uid + " " + std::to_string(number1) + " " + std::to_string(number2) + "\r\n";
  if (platform::AppendToFile(path, line)) return;
  // The usual case needs no folder check. Only after a failed append is the folder created and the
  // write tried once more.
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) core::EnsureDirectory(path.substr(0, slash + 1));
  platform::AppendToFile(path, line);
}

std::string GetDownloadFolderPath(const store::TPOP3ClientConnection& c) {
  if (c.downloadFolder.empty()) return "";
  std::string path = core::AdjustTrailingBackslash(c.downloadFolder, true, true);
  if (!core::IsAbsolutePath(path)) path = store::GetFolderSettings()->mailFolder + path;
  // In IMAP mode the server's folder is repeated below the local one: the current folder
  // "Work/Plans" is stored under "Work\\Plans".
  if (c.remote.U8(ra::kIMAPMode) != 0 && !c.currentFolder.empty()) {
    std::string sub = c.currentFolder;
    std::replace(sub.begin(), sub.end(), '/', '\\');
    path += core::AdjustTrailingBackslash(sub, true);
  }
  return path;
}

// Resets the spam results and attributes so that one message's verdict does not reach the next.
// The seen message identifiers stay, because they must last for the whole run.
void ClearDownloadMessageState(store::TPOP3ClientConnection& c) {
  DownloadState& s = State(c);
  s.isSpam = false;
  s.spamProbability = 0;
  s.spamTests = 0;
  s.spamReasons = 0;
  s.spamScore = 0;
  s.spamAction = 0;
  s.spamBypass = 0;
  s.attributes.clear();
}

// ---- recipient search helpers ----

std::string ExtractReceivedFor(const std::string& values, bool accumulate) {
  // The header values come in one string, separated by the byte 0xFF. With accumulate every
  // address found is listed; without it each one replaces the one before, so the last remains.
  std::string list;
  size_t start = 0;
  while (start < values.size()) {
    size_t end = values.find('\xff', start);
    if (end == std::string::npos) end = values.size();
    std::string header = Lower(values.substr(start, end - start));
    start = end + 1;
    // Undoes header folding, so a "for" at the end of one line with its address on the next is
    // still found by the search for "for ".
    header.erase(std::remove(header.begin(), header.end(), '\r'), header.end());
    std::replace(header.begin(), header.end(), '\n', ' ');
    std::replace(header.begin(), header.end(), '\t', ' ');
    const size_t at = header.find("for ");
    if (at == std::string::npos) continue;
    std::string address = header.substr(at + 4);
    // The date of a Received: header follows a semicolon, so the address ends there.
    address = core::Trim(address.substr(0, address.find(';')));
    address = core::NormalizeAddress(address, true);
    if (address.find('@') == std::string::npos) continue;
    if (accumulate) list += address + ";";
    else list = address;
  }
  return list;
}

bool MapDomainAddress(std::string& address, const std::string& domFile,
                      const std::string& defaultDomain) {
  const size_t at = address.find('@');
  if (at == std::string::npos) return false;
  const std::string domain = Lower(address.substr(at + 1));
  for (std::string line : SideFileLines(domFile)) {
    // Anything up to an "@" is dropped, so "@old.test=new.test" means the same as
    // "old.test=new.test".
    if (const size_t a = line.find('@'); a != std::string::npos) line.erase(0, a + 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (Lower(core::Trim(line.substr(0, eq))) != domain) continue;
    std::string target = core::Trim(line.substr(eq + 1));
    // A line with nothing after the "=" sends the domain to the account's default domain. With no
    // default either, the search ends without a change.
    if (target.empty()) target = defaultDomain;
    if (target.empty()) return false;
    address = address.substr(0, at) + "@" + target;
    return true;
  }
  return false;
}

std::string ShortenLogText(std::string text) {
  // A text of 64 characters stays whole; one of 65 becomes its first 64 and three dots.
  if (text.size() >= 65) text = text.substr(0, 64) + "...";
  return text;
}

// ---- the pipeline ----

bool DeliverDownloadedMessage(store::TPOP3ClientConnection& c, bool resolveRecipients,
                              core::TCustomWinSocket* socket) {
  // True means the message is finished with and its local file is gone or moved, also when it was
  // refused or a duplicate. False means the message was not handled.
  DownloadState& s = State(c);
  // The first path is kept because filtering can point c.messageFile at a rewritten file, and the
  // old one must then be deleted.
  const std::string downloaded = c.messageFile;
  const bool imapMode = c.remote.U8(ra::kIMAPMode) != 0;

  // The sending host named by the first Received: header.
  s.sourceIP.clear();
  {
    const std::string received = core::GetHeaderValue(downloaded, "Received:");
    const size_t open = received.find('[');
    if (open != std::string::npos) {
      const size_t close = received.find(']', open + 1);
      // Without a closing bracket the rest of the header is tried. IsIPPattern decides in either
      // case, so a host name in brackets leaves sourceIP empty.
      const std::string ip = core::Trim(received.substr(
          open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
      if (store::IsIPPattern(ip)) s.sourceIP = ip;
    }
  }

  // A message seen before in this run (the whole identifier compared).
  if (c.remote.U8(ra::kSkipSeenIds) != 0) {
    const std::string id = core::Trim(core::GetHeaderValue(downloaded, "Message-Id:"));
    if (!id.empty()) {
      if (std::find(s.seenMessageIds.begin(), s.seenMessageIds.end(), id) !=
          s.seenMessageIds.end()) {
        // A repeat counts as handled, so the client need not fetch it again. Messages without an
        // identifier are never treated as repeats.
        platform::DeleteFile(downloaded);
        return true;
      }
      s.seenMessageIds.push_back(id);
    }
  }

  std::string sender = Header(downloaded, "Reply-To:");
  if (core::Trim(sender).empty()) sender = Header(downloaded, "From:");
  // With neither Reply-To: nor From: the empty sender "<>" is used.
  sender = core::Trim(sender).empty() ? "<>" : core::NormalizeAddress(sender, false, true);

  Resolution r;
  if (resolveRecipients) ResolveFromMessage(c, r);

  if (!r.resolved) {
    r.list = core::Trim(c.remote.Text(ra::kFixedRecipients, 191));
    if (imapMode && !r.list.empty()) {
      platform::Record account(store::kUserRecordSize);
      // In IMAP mode a first fixed recipient that is an account means storing straight into its
      // mailbox. The folder is set and the list emptied, so the message is filed below instead of
      // delivered.
      if (store::FindAccount(GetListItem(r.list, 0), account, true)) {
        c.downloadFolder = core::Trim(account.Text(store::useroff::kMailboxPath, 127));
        r.list.clear();
      }
    }
  }
  const std::string extra = core::Trim(c.remote.Text(ra::kExtraRecipients, 63));
  // Extra recipients are added to resolved and fixed ones alike. The leading ";" separates them
  // from a fixed list that may lack its terminator; a doubled one only makes an empty item.
  if (!extra.empty()) r.list += ";" + extra + ";";

  const bool passed = RunDownloadChecks(c, sender, r.list);
  // A filter step may have rewritten the message.
  const std::string file = c.messageFile;
  if (file != downloaded) platform::DeleteFile(downloaded);

  bool ok = true;
  if (!core::Trim(r.list).empty() && passed) {
    std::string deliverFile = file;
    // Delivery works on a temporary spool copy, so the plain file remains unchanged for filing in
    // the folder afterwards.
    if (imapMode) deliverFile = SpoolCopy(file);
    ok = !deliverFile.empty() && DeliverToResolved(c, deliverFile, sender, r, socket);
    if (imapMode && !deliverFile.empty()) platform::DeleteFile(deliverFile);
  }
  if (!ok) return false;  // kept for the next run (the client leaves it on the server)

  // Filing can follow a delivery to fixed or extra recipients, as neither sets resolved. A refused
  // message is not filed.
  if (!r.resolved && !c.downloadFolder.empty() && passed) {
    const std::string folder = GetDownloadFolderPath(c);
    core::EnsureDirectory(folder);
    const std::string target = store::MakeUniqueFileName(folder, imapMode ? ".imap" : "p.tmp", false);
    if (target.empty() || !platform::MoveFile(file, target, true)) {
      LogSystem("Downloaded message could not be stored in " + folder);
      return false;
    }
    return true;
  }
  // Reached by a refused message, one already delivered and one with nowhere to go. All three
  // count as handled.
  platform::DeleteFile(file);
  return true;
}

// Answers only a normal message from a local sender. Lists, bulk mail and automatic messages get
// no report, which prevents mail loops between two automatic systems.
bool MayAnswerRefusedMessage(const std::string& messageFile, const std::string& fromText) {
  const std::string address = core::NormalizeAddress(fromText, true, true);
  if (address.empty() || address == "<>" || address.find('@') == std::string::npos) return false;
  if (HeaderSays(messageFile, "Precedence:", {"bulk", "list", "junk"})) return false;
  const std::string auto_ = Lower(core::Trim(core::GetHeaderValue(messageFile, "Auto-Submitted:")));
  // "no" is the value that marks a message written by a person; another value means it was
  // generated.
  if (!auto_.empty() && auto_ != "no") return false;
  if (!core::Trim(core::GetHeaderValue(messageFile, "List-Id:")).empty()) return false;
  // A report to an outside address would go to whoever the From: line
  // names, forged or not: only our own senders are answered.
  return store::IsLocalDomain(core::GetAddressDomain(address));
}

// Runs the spam, content and rule steps on its own context and answers whether the message may go
// on. It may replace c.messageFile, but only when the message is accepted.
bool FilterDownloadedMessage(store::TPOP3ClientConnection& c, const std::string& recipients) {
  DownloadState& s = State(c);
  TSMTPConnection ctx;
  ctx.HasRemoteIP = true;
  if (!s.sourceIP.empty()) ctx.RemoteIP = s.sourceIP.substr(0, 127);
  ctx.MessageFile = c.messageFile;
  ctx.MessageSize = std::max<int64_t>(platform::FileSize(c.messageFile), 0);
  SetMessageId(ctx, MakeMessageId());
  const std::string fromText = Header(c.messageFile, "From:");
  ctx.Sender = core::NormalizeAddress(fromText, true, true);

  std::string list = recipients;
  // With no recipients resolved, the To: header stands in, so that filters testing the recipients
  // have something to compare.
  if (list.empty()) list = core::StripAddressComments(Header(c.messageFile, "To:"));
  list += ";";
  std::replace(list.begin(), list.end(), ',', ';');
  ctx.Recipients.clear();
  ctx.RecipientCount = 0;
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    const std::string item = core::Trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    // Normalised items are rebuilt with their own terminator and counted together: "a@x, b@y"
    // gives two items and a RecipientCount of 2.
    ctx.Recipients += core::NormalizeAddress(item, false, true) + ";";
    ++ctx.RecipientCount;
  }
  ctx.State = 4;

  bool accept = true, deleted = false;
  std::unique_ptr<TContentFilterRecord> scan;
  const bool antiSpam = On(cfg::kAntiSpam);
  // The spam check can leave its scan of the message in scan, which the content filters then
  // receive. It stays null when the check did not run.
  if (antiSpam && Hooks().checkMessageSpam) Hooks().checkMessageSpam(ctx, scan);
  if (accept && On(cfg::kContentFilters) && Hooks().applyContentFilters) {
    std::string response;
    // The hook answers true for a refused message, hence the negation.
    accept = !Hooks().applyContentFilters(ctx, response, deleted, scan.get());
    if (!accept) LogSystem("Message filtered " + response);
  }
  scan.reset();
  // Rules run only on a message still accepted and not deleted, so an earlier refusal is not
  // overturned by a rule.
  if (accept && !deleted) {
    accept = ApplyMessageRules(ctx, deleted);
    if (!accept) LogSystem("Message filtered ");
  }
  if (!accept) {
    if (MayAnswerRefusedMessage(ctx.MessageFile, fromText)) {
      TSMTPConnection report;
      report.HasRemoteIP = true;
      // The empty sender marks the report as a delivery notice, so a failure to deliver it does
      // not produce another report.
      report.Sender = "<>";
      SetMessageId(report, MakeMessageId());
      report.MessageFile = NewTempFile();
      if (!report.MessageFile.empty() &&
          WriteRejectReport(ctx.MessageFile, report.MessageFile, fromText, ctx.Recipients)) {
        report.MessageSize = std::max<int64_t>(platform::FileSize(report.MessageFile), 0);
        DeliverMessageToRecipients(report, core::NormalizeAddress(fromText, true, true), true);
      } else if (!report.MessageFile.empty()) {
        platform::DeleteFile(report.MessageFile);
      }
      ClearMessageContext(report, true);
    } else {
      LogSystem("Message filtered, no report sent to '" + core::NormalizeAddress(fromText, true, true) + "'");
    }
  }
  CopyResults(ctx, s);
  if (accept && antiSpam && Hooks().processSpamResult) {
    bool handled = false, held = false;
    accept = Hooks().processSpamResult(ctx, handled, held);
    // A message the spam step has dealt with or put on hold must not be delivered as well. This
    // comes after the report step, so the sender gets no reject report for it.
    if (handled || held) deleted = true;
  }
  if (accept) accept = !deleted;
  // A step has written a new file. If accepted, the connection takes it over and the caller
  // deletes the old one; otherwise it is deleted here and c.messageFile still names the original.
  if (ctx.MessageFile != c.messageFile) {
    if (accept) c.messageFile = ctx.MessageFile;
    else platform::DeleteFile(ctx.MessageFile);
  }
  ClearMessageContext(ctx, true);
  return accept;
}

// Builds a multipart report: a readable warning, the delivery status of the recipients, then the
// original message's headers. On failure no report file is left by the final step.
bool WriteRejectReport(const std::string& messageFile, const std::string& reportFile,
                       const std::string& to, const std::string& recipients) {
  std::string out;
  WriteGeneratedHeaders(out, SystemSender(), to, false, true, nullptr, "");
  std::string name = messageFile.substr(messageFile.find_last_of("\\/") == std::string::npos
                                            ? 0
                                            : messageFile.find_last_of("\\/") + 1);
  // Only the bare file name goes into the boundary: "C:\\temp\\ab12.tmp" gives "ab12". Together
  // with the time and host name this makes a clash with the message text unlikely.
  name = name.substr(0, name.find('.'));
  const std::string boundary =
      std::to_string(platform::DateTimeToDosStamp(platform::Now())) + name + "@" +
      core::SafeHeaderText(store::ConfigText(cfg::kHostName));
  const std::string boundaryLine = "--" + boundary;
  out += "Subject: Warning: message cannot be accepted, message rejected\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary +
         "\"\r\n";
  out += "\r\nThis is a MIME-encapsulated message\r\n\r\n" + boundaryLine + "\r\n\r\n";
  out += "Warning: message cannot be accepted, message rejected\r\n\r\n";
  std::string at = core::ServerText(core::ServerTextId::stOriginalMessageAt);
  // The server text carries a "%s" for the date. A text without one is used as it stands.
  if (const size_t p = at.find("%s"); p != std::string::npos) at.replace(p, 2, core::RFC822DateNow());
  out += at + "\r\n\r\n";
  // Every recipient failed; the refused message's header block goes back.
  std::vector<std::string> failed;
  core::AnyListItem(recipients, [&](std::string_view item) {
    if (!item.empty()) failed.emplace_back(item);
    return false;
  });
  TSMTPConnection original;
  original.MessageFile = messageFile;
  original.Sender = core::NormalizeAddress(to, false, true);
  original.ReturnMode = "HDRS";
  WriteDeliveryStatusParts(original, out, boundaryLine, DsnAction::kFailed, failed, "");
  // The original's part is appended to the file, so the text built so far must be written first.
  // If the append fails the file is deleted, as a report without its last part must not be sent.
  if (!platform::WriteFileAtomic(reportFile, out)) return false;
  if (AppendOriginalMessage(reportFile, messageFile, boundaryLine, false, false)) return true;
  platform::DeleteFile(reportFile);
  return false;
}

// Fills the store layer's hook table, so the download client can call this code. It has to run
// before the first download that relies on these hooks.
void WireDownloadedDelivery() {
  auto& h = store::ClientDeliveryHooks();
  h.loadUIDLList = LoadUIDLList;
  h.isNewUIDL = IsNewUIDL;
  h.appendUIDL = AppendUIDL;
  h.deliverDownloadedMessage = [](store::TPOP3ClientConnection& c, uint8_t resolve,
                                  core::TCustomWinSocket* socket, int runMode) {
    const bool handled = DeliverDownloadedMessage(c, resolve != 0, socket);
    // A first migration pass counts what it moved.
    if (handled && runMode == 2) {
      ++c.migratedMessages;
      store::AddMigratedMessage();
    }
    return handled;
  };
  h.getDownloadFolderPath = GetDownloadFolderPath;
  h.clearDownloadMessageState = ClearDownloadMessageState;
}

}  // namespace delivery
