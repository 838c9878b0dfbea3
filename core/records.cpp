/*
 * Scrambles record buffers, searches and rewrites separated lists, appends one file to another,
 * splits an account's send limit over two fields, and keeps the server's message texts. The texts
 * exist twice: a fixed table of defaults, read without a lock, and a replaceable copy guarded by a
 * mutex. Both are indexed by ServerTextId; a caller that has only a name goes through
 * FindServerText first. SetServerText changes one entry of the copy, and ResetServerTexts puts the
 * defaults back.
 */
#include "core/records.h"

#include <cstring>
#include <mutex>

#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"

namespace core {
namespace {

// The scrambler key. Every reader and writer of the stored records uses this
// table; changing it makes every stored file unreadable.
constexpr uint8_t kScrambleKey[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF4, 0x69, 0xD0,
                                      0x3C, 0xA7, 0x41, 0x9B, 0xE2, 0x06, 0x7D, 0xB5};

// Longest file name the file routines of this module take.
constexpr size_t kMaxFileName = 255;

// The text is a std::string because some defaults are put together at run time, by Lines or by
// repeating a character.
struct TextDef {
  const char* name;
  std::string text;
};

// Ends each line with CR LF, the last one included: {"a", "b"} gives "a\r\nb\r\n".
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (auto& l : lines) s += l + "\r\n";
  return s;
}

// A row's position is its ServerTextId: FindServerText turns the row index into an id, and the
// other functions use the id as an index. A row added, removed or moved here needs the same change
// in the enum, or names and texts shift against the ids. The table is built on the first call and
// stays unchanged afterwards, so references into it remain valid.
const std::vector<TextDef>& Defaults() {
  static const std::vector<TextDef> defs = {
      {"stApprovalRequest", "Approval request for list: %s from user: %s"},
      {"stDeliveryID", "(id %s) "},
      {"stDeliveryNotification", "Delivery notification (success)"},
      {"stDeliveryTo", "Your message %swas successfully delivered to:"},
      {"stRelayed", "Delivery notification (mail relayed)"},
      {"stRelayedTo",
       "Your message %swas successfully relayed to %s. The message was addressed to:"},
      {"stRelayedText",
       "Unfortunately, the remote mail system does not support confirmation of actual "
       "delivery. Unless the delivery fails, this will be the only delivery status "
       "notification sent."},
      {"stCatalogMessage", "Catalog server response"},
      {"stCatalogFile", "Enclosed item %s [%s] from the catalog %s"},
      {"stCatalogDir", "The %s catalog contains the following files:"},
      {"stCatalogDirItem", "%s, %s, %s bytes, %s"},
      {"stCatalogNoPass", "Incorrect password"},
      {"stCatalogNoItem", "Catalog or item %s not found"},
      {"stCatalogNoFile", "File %s not found"},
      {"stCatalogNoRights", "Insufficient rights"},
      {"stDeliveryProblems", "Delivery unsuccessful: "},
      {"stMaxList", "The message is too long"},
      {"stMaxSizeString", "Mailbox has exceeded the limit"},
      {"stFollowingAddress", "  ----- The following addresses had permanent fatal errors -----"},
      {"stMailBoxSize", "The size of this mailbox has exceeded the mailbox limit"},
      {"stMailListSize", "The size of the message exceeded the message size limit"},
      {"stRRA",
       "A message which requested delivery confirmation recently arrived at this server."},
      {"stRRB",
       "Note: This Return Receipt only acknowledges that the message was received by the "
       "server. There is no guarantee that the content has been read or understood."},
      {"stRRC", "Message Recipient: %s"},
      {"stWarningSpace", "Warning: mailbox close to quota"},
      {"stWarningSpaceText",
       "Your mailbox is close to its quota. Please, empty your mailbox or you will not be "
       "able to receive new messages."},
      {"stWarningDomainSpace", "Warning: domain close to quota"},
      {"stWarningDomainSpaceText",
       "Your domain is close to its quota. Please, empty some mailboxes or this domain will "
       "not be able to receive new messages."},
      {"stOriginalMessageAt", "The original message was received at %s"},
      {"stVirusAlert", std::string(68, '=')},
      {"stVirusError", "Warning: antivirus system report"},
      {"stVirusSystem", "The following message has been detected by the antivirus system"},
      {"stVirusResponse", "The antivirus module has responded with the following error code: "},
      {"stVirusName", "The virus found was: "},
      {"stSenderVirus", "The message was sent from: "},
      {"stRecipientVirus", "The message was sent to: "},
      {"stVirusRemoved",
       "There was a file infected with a virus in this message.\r\n"
       "The file %s was removed by the antivirus system.\r\n"},
      {"stChallengeSubject", "[Challenge Response] Confirm your email by visiting %s"},
      {"stChallengeBody",
       Lines({"Your message", "", "From: %%sender%%", "To: %%recipient%%",
              "Subject: %%subject%%", "Date: %%date%%", "",
              "has been just received by %%recipient_domain%% mailserver.", "",
              "To prove that your message was sent by a human and not a computer, please",
              "visit the URL below and type in the alphanumeric text you will see in the",
              "image. You will be asked to do this only once for this recipient.", "", "%s",
              "", "Your message will be automatically deleted in a few days if you do not",
              "confirm this request.", "", std::string(53, '='),
              "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.", std::string(53, '=')})},
      {"stSystemWarning", "Warning: system report"},
      {"stDiskSpace", "System Monitor has detected low free disk space on drive %s: %s MB"},
      {"stCPUUsage", "System Monitor has detected a %s%% CPU utilization for the last %s minutes"},
      {"stMemoryUsage",
       "System Monitor has detected low physical available memory on your system %s kB"},
      {"stRemoteServerMonitorSubject", "Remote Server Watchdog: server %s unreachable"},
      {"stRemoteServerMonitorSubjectBack", "Remote Server Watchdog: server %s back online"},
      {"stRemoteServerDown", "Remote Server Watchdog finds the server %s unreachable"},
      {"stRemoteServerDownBack", "Remote Server Watchdog finds the server %s back online"},
      {"stRemoteServerDownSince", "The server seems to be down since %s"},
      {"stRemoteServerDownSinceBack",
       "The server seems to be back online since %s and the down time was %s"},
      {"stReportURL", "URL Change Notification: %s %s"},
      {"stReportURLLastUpdate", "Last-Modified: "},
      {"stReportURLSize", "Size: "},
      {"stUnknownUser", "Unknown recipient "},
      {"stReturnedMail", "Returned mail: "},
      {"stResponseError", "response error"},
      {"stServerDisconnected", "permanent problems with the remote server"},
      {"stCouldNotSend", "Warning: could not send message for past %s hours"},
      {"stInfoMess", "Unknown recipient: %s from: %s"},
      {"stMailRejected", "Mail has been rejected or forwarded"},
      {"stFollowingAddressTransient",
       "  ----- The following addresses had transient non-fatal errors -----"},
      {"stTranscript", "  ----- Transcript of session follows -----"},
      {"stWhileTalkingTo", ".... while talking to %s"},
      {"stConnectionError", ".... connection error: connection reset by peer/timeout"},
      {"stWhileMXTo", ".... while issuing MX query to %s"},
      {"stCouldNotConnectHost", "could not connect and send the mail to %s"},
      {"stCouldNotConnectToDNSServer", "could not connect to DNS %s"},
      {"stTooManyHops", "too many hops"},
      {"stCouldNotSSLVerify", "could not verify SSL connection to %s (%s)"},
      {"stWarningOnlyA", "Warning: message still undelivered after %s hours"},
      {"stWarningOnlyB", "Will keep trying until message is %s days old"},
      {"stWarnLine", std::string(4, ' ') + std::string(46, '*')},
      {"stWarnLineA", "    **      THIS IS A WARNING MESSAGE ONLY      **"},
      {"stWarnLineB", "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **"},
      {"stVirusUpdateProblem", "Warning: antivirus update problem"},
      {"stVirusUpdateProblemBody",
       "The antivirus engine was unable to complete the update process.\r\n"
       "Please, check the following URL for more information.\r\n\r\n%s"},
  };
  return defs;
}

// The current texts: module state, replaced by the strings.dat loader.
struct ServerTexts {
  // Held for each read or replacement of an entry in text. The vector keeps the length the
  // constructor gives it; only the strings inside it change.
  std::mutex mu;
  std::vector<std::string> text;
  ServerTexts() {
    for (auto& d : Defaults()) text.push_back(d.text);
  }
};

ServerTexts& Texts() { return ModuleState<ServerTexts>(); }

// Callers index the tables with an id that passes here and check no further, so kServerTextCount
// must not exceed the number of rows in Defaults().
bool ValidId(ServerTextId id) {
  int i = static_cast<int>(id);
  return i >= 0 && i < kServerTextCount;
}

}  // namespace

// ---- Scrambler ----

// Byte i of the buffer is XORed with key byte (offset + i) mod 16. The key is
// first turned to start at the offset, then applied 16 bytes at a time as two
// 64-bit words (memcpy keeps any alignment and byte order right); the last
// bytes go one at a time.
void ScrambleBuffer(void* buf, int len, int offset) {
  // A null buffer, a length below 1 or a negative offset leaves the data as it is. Otherwise the
  // same call both scrambles and restores, since XOR with the same key bytes twice gives the
  // original back.
  if (!buf || len <= 0 || offset < 0) return;
  auto* p = static_cast<uint8_t*>(buf);
  // The offset lets a record be handled in pieces. For a piece that begins at byte 20, start is 20
  // mod 16 = 4, so its first byte meets key byte 4, just as it would in one pass over the whole
  // record.
  const unsigned start = static_cast<unsigned>(offset) % 16u;
  uint8_t key[16];
  for (unsigned k = 0; k < 16; ++k) key[k] = kScrambleKey[(start + k) % 16u];
  uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  const size_t n = static_cast<size_t>(len);
  size_t i = 0;
  // The test i + 16 <= n keeps both 8-byte loads inside the buffer. With 40 bytes the loop covers
  // 0 to 31 and leaves 8 for the loop below.
  for (; i + 16 <= n; i += 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    w0 ^= k0;
    w1 ^= k1;
    std::memcpy(p + i, &w0, 8);
    std::memcpy(p + i + 8, &w1, 8);
  }
  // Here i starts at a multiple of 16, so i % 16 begins at 0 in the turned key and the pattern
  // runs on without a break.
  for (; i < n; ++i) p[i] ^= key[i % 16];
}

void ScrambleBuffer(const platform::RecordView& rec, int offset) {
  // The length is passed on as an int, so a larger record is left unchanged rather than cut to a
  // wrong or negative length.
  if (rec.size() > static_cast<size_t>(INT32_MAX)) return;
  ScrambleBuffer(rec.data(), static_cast<int>(rec.size()), offset);
}

// ---- Lists and texts ----

std::string FirstListItem(std::string_view list) {
  // Without a semicolon the whole text is the item. Spaces are kept, and a list that begins with
  // ";" gives an empty text.
  size_t p = list.find(';');
  return std::string(p == std::string_view::npos ? list : list.substr(0, p));
}

// True as soon as one item of itemsIn occurs in textIn. The list supplies the search words and the
// text is what gets searched, so swapping the two arguments changes the result.
bool FindListItemInText(std::string_view itemsIn, std::string_view textIn, bool caseSensitive,
                        char sep, bool wholeWord) {
  std::string items(itemsIn), text(textIn);
  if (!caseSensitive) {
    // Both sides are lowered, since FindSubstring is then given text in one case only.
    items = platform::AnsiLowerCase(items);
    text = platform::AnsiLowerCase(text);
  }
  // A single item is searched for as it stands, without the Trim that items of a longer list get.
  if (items.find(sep) == std::string::npos)
    return FindSubstring(items, text, 1, 0, wholeWord) > 0;
  // The added separator closes the last item, so the loop needs no extra step after it: "a;b"
  // becomes "a;b;" and yields "a", then "b". A list that already ended with the separator yields
  // one more item, an empty one.
  items += sep;
  size_t start = 0;
  for (size_t p = items.find(sep); p != std::string::npos; p = items.find(sep, start)) {
    std::string item = Trim(std::string_view(items).substr(start, p - start));
    if (FindSubstring(item, text, 1, 0, wholeWord) > 0) return true;
    start = p + 1;
  }
  return false;
}

// Turns a list separated by commas into one separated by semicolons: " a, b,c " gives "a;b;c".
// Semicolons already present stay. Spaces inside an item are dropped too, so "a b" becomes "ab".
std::string NormalizeItemList(std::string_view s) {
  std::string t = Trim(s);
  if (t.find_first_of(", ") == std::string::npos) return t;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == ' ') continue;
    out += c == ',' ? ';' : c;
  }
  return out;
}

// Doubles each single quote so that the text can stand inside a quoted SQL literal: O'Neil becomes
// O''Neil. The surrounding quotes are not added here, and a second pass would double the quotes
// again.
std::string EscapeSQLQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// ---- Files ----

bool AppendFileTo(std::string_view dest, std::string_view source) {
  // The limit counts the bytes of the whole path passed in, folders included.
  if (dest.size() > kMaxFileName || source.size() > kMaxFileName) return false;
  platform::File out, in;
  if (!out.Open(dest, platform::OpenMode::ReadWrite)) return false;
  if (!in.Open(source, platform::OpenMode::Read)) return false;
  uint64_t oldSize = 0;
  // The old length is taken before the first write, because the rollback below needs it. It also
  // places the file position at the end, where the writes continue.
  if (!out.TrySeekToEnd(oldSize)) return false;
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = 0;
    // The order matters: the write runs only after a good read that brought data, so a failed read
    // and a failed write share one rollback.
    if (!in.TryRead(buf.data(), buf.size(), n) || (n > 0 && !out.TryWrite(buf.data(), n))) {
      // Never leave Dest half-appended: back to its old length.
      (void)out.TryTruncate(oldSize);
      return false;
    }
    // A good read of 0 bytes is the end of the source. An empty source therefore succeeds and adds
    // nothing.
    if (n == 0) return true;
  }
}

// ---- Account record ----

int32_t AccessNumberSendLimit(const platform::RecordView& account, int32_t value, bool setIt) {
  // The 32-bit limit is stored as two 16-bit halves at separate offsets, so both must be written
  // together. For 100000 the high half is 1 and the low half 34464. Setting returns 0, not the
  // stored value.
  if (setIt) {
    uint32_t v = static_cast<uint32_t>(value);
    account.SetU16(kSendLimitHighOffset, static_cast<uint16_t>(v >> 16));
    account.SetU16(kSendLimitLowOffset, static_cast<uint16_t>(v & 0xFFFF));
    return 0;
  }
  // Reading joins the halves again: 1 * 65536 + 34464 = 100000. The sum is unsigned, so a high
  // half of 32768 or more does not overflow a signed int; a stored -1 comes back as -1 from two
  // halves of 65535.
  uint32_t hi = account.U16(kSendLimitHighOffset), lo = account.U16(kSendLimitLowOffset);
  return static_cast<int32_t>(hi * 65536u + lo);
}

// ---- Default texts ----

std::string ServerText(ServerTextId id) {
  if (!ValidId(id)) return "";
  auto& t = Texts();
  std::lock_guard<std::mutex> l(t.mu);
  // The string is copied while the lock is held; a reference would let the caller read it while
  // SetServerText replaces it.
  return t.text[static_cast<size_t>(id)];
}

const std::string& DefaultServerText(ServerTextId id) {
  // The function returns a reference, so the empty text for an invalid id has to outlive the call.
  static const std::string empty;
  if (!ValidId(id)) return empty;
  return Defaults()[static_cast<size_t>(id)].text;
}

const char* ServerTextName(ServerTextId id) {
  if (!ValidId(id)) return "";
  return Defaults()[static_cast<size_t>(id)].name;
}

// The two challenge texts keep their defaults, because SetServerText refuses them. An invalid id
// counts as not replaceable.
bool ServerTextReplaceable(ServerTextId id) {
  return ValidId(id) && id != ServerTextId::stChallengeSubject &&
         id != ServerTextId::stChallengeBody;
}

// Tries the rows in order and takes the first match. When none matches, id keeps whatever the
// caller had in it, so it may be used only after true.
bool FindServerText(std::string_view name, ServerTextId& id) {
  const auto& defs = Defaults();
  for (size_t i = 0; i < defs.size(); ++i) {
    if (platform::AnsiSameText(name, defs[i].name)) {
      id = static_cast<ServerTextId>(i);
      return true;
    }
  }
  return false;
}

bool SetServerText(std::string_view name, std::string_view text) {
  ServerTextId id;
  // FindServerText comes first because id is unset until it succeeds. An unknown name and a fixed
  // text both give false and change nothing.
  if (!FindServerText(name, id) || !ServerTextReplaceable(id)) return false;
  auto& t = Texts();
  std::lock_guard<std::mutex> l(t.mu);
  // An empty text is stored like any other and does not bring the default back; a repeated name
  // keeps the last text given.
  t.text[static_cast<size_t>(id)] = std::string(text);
  return true;
}

// Restores the entries in place under one lock, so no ServerText call can run between two of them.
// Texts set earlier are lost and have to be set again afterwards.
void ResetServerTexts() {
  auto& t = Texts();
  std::lock_guard<std::mutex> l(t.mu);
  for (size_t i = 0; i < t.text.size(); ++i) t.text[i] = Defaults()[i].text;
}

// Hands out the table itself, not a copy, and takes no lock here, unlike ServerText.
BannerTable& Banners() { return ModuleState<BannerTable>(); }

}  // namespace core
