/*
 * Maintains the state of one message on its way through delivery, held in a TSMTPConnection, and
 * produces its id and Received header. SetContextRecipients starts a new recipient list and drops
 * the attributes of the last one; the current recipient is then looked up by index in that ";"
 * list. Nested deliveries work on a child context that inherits the depth and chain, while
 * NestedStep extends both for the length of a scope so that IsOnChain can detect a loop.
 * BuildReceivedHeader draws an id from MakeMessageId and stores it in the context, so header and
 * context carry the same one. The last id's time stamp is shared by all callers and guarded by
 * global lock 0.
 */
#include "delivery/context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/address.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/settings.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "store/locks.h"

namespace delivery {

namespace {

struct IdState {
  int64_t lastStamp = 0;  // milliseconds since 1970 of the last id (under lock 0)
};

std::string Cut(std::string_view s, size_t max) {
  return std::string(s.substr(0, std::min(s.size(), max)));
}

}  // namespace

// An exact, case-sensitive comparison: a key must be formed the same way here as for NestedStep,
// or a loop goes unnoticed.
bool IsOnChain(const TSMTPConnection& c, const std::string& key) {
  return std::find(c.Chain.begin(), c.Chain.end(), key) != c.Chain.end();
}

// Depth and Chain grow together and shrink together in the destructor. The context must outlive
// the step.
NestedStep::NestedStep(TSMTPConnection& c, std::string key) : c_(c) {
  ++c_.Depth;
  c_.Chain.push_back(std::move(key));
}

// Removes the last key, not a particular one, so steps on one context must end in reverse order. A
// full ClearMessageContext must not run while a step is alive, since it empties the chain this
// pops from.
NestedStep::~NestedStep() {
  --c_.Depth;
  c_.Chain.pop_back();
}

void SetRelayHost(TSMTPConnection& c, std::string_view host) { c.RelayHost = Cut(host, kRelayHostMax); }
void SetMessageId(TSMTPConnection& c, std::string_view id) { c.MessageId = Cut(id, kMessageIdMax); }

// The child describes the same message but starts without recipients, attributes or session data.
// Depth and Chain are copied so that loop checks carry on from the parent's position; what the
// child adds to them does not reach the parent.
TSMTPConnection MakeChildContext(const TSMTPConnection& parent) {
  TSMTPConnection child;
  child.Depth = parent.Depth;
  child.MessageFile = parent.MessageFile;
  child.MessageSize = parent.MessageSize;
  child.Sender = parent.Sender;
  child.MessageId = parent.MessageId;
  child.DeliveredList = parent.DeliveredList;
  child.Chain = parent.Chain;
  child.QuotaWarningFlags = parent.QuotaWarningFlags;
  return child;
}

// ---- attributes ----

void SetMessageAttribute(TSMTPConnection& c, size_t index, int kind, std::string_view value) {
  if (kind == 1) {
    // Kind 1 stores the first byte itself, so the text "0" gives flag 48, not 0.
    SetMessageFlag(c, index, value.empty() ? 0 : static_cast<uint8_t>(value[0]));
    return;
  }
  if (index >= c.Attributes.size()) {
    // An entry past the end already reads as empty, so storing an empty value there need not grow
    // the vector. Otherwise the entries in between are created with defaults.
    if (value.empty()) return;
    c.Attributes.resize(index + 1);
  }
  c.Attributes[index].Text = Cut(value, kAttributeTextMax);
}

void SetMessageFlag(TSMTPConnection& c, size_t index, uint8_t flag) {
  if (index >= c.Attributes.size()) {
    if (flag == 0) return;
    c.Attributes.resize(index + 1);
  }
  c.Attributes[index].Flag = flag;
}

std::string GetMessageAttributeText(const TSMTPConnection& c, size_t index) {
  return index < c.Attributes.size() ? c.Attributes[index].Text : std::string();
}

uint8_t GetMessageFlag(const TSMTPConnection& c, size_t index) {
  return index < c.Attributes.size() ? c.Attributes[index].Flag : 0;
}

// ---- recipients ----

std::string GetListItem(std::string_view list, size_t index) {
  // Counts from 0 and skips one ";" per step. In "a;b;" index 1 gives "b", while index 2 and
  // beyond give "", so a caller cannot tell an empty item from a missing one.
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t p = list.find(';', start);
    if (p == std::string_view::npos) return std::string();
    start = p + 1;
  }
  if (start > list.size()) return std::string();
  const size_t end = list.find(';', start);
  return core::Trim(list.substr(start, end == std::string_view::npos ? list.size() - start
                                                                     : end - start));
}

void SetContextRecipients(TSMTPConnection& c, std::string_view list) {
  c.ReturnMode.clear();
  c.DSNPending = false;
  c.EnvelopeId.clear();
  c.Recipients.clear();
  c.Attributes.clear();
  c.RecipientCount = 0;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t p = list.find(';', start);
    const std::string_view item =
        list.substr(start, p == std::string_view::npos ? list.size() - start : p - start);
    const std::string addr = core::NormalizeAddress(item);
    // Items that normalise to "<>" are skipped, which keeps positions and RecipientCount in step.
    // Once 65535 recipients are stored the rest are dropped silently, as one more would not fit 16
    // bits. Duplicates are kept.
    if (addr != "<>" && c.RecipientCount < UINT16_MAX) {
      c.Recipients += addr + ";";
      ++c.RecipientCount;
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  c.State = 4;
}

std::string CurrentRecipientAddress(const TSMTPConnection& c) {
  return GetListItem(c.Recipients, c.CurrentRecipient);
}

std::string GetContextValue(const TSMTPConnection& c, std::string_view name) {
  // These two names, with colon and space, give the envelope's sender and current recipient; the
  // message's own header fields may differ. Other names are looked up in the message file.
  if (name == "From: ") return c.Sender;
  if (name == "To: ") return CurrentRecipientAddress(c);
  return core::GetHeaderValue(c.MessageFile, name);
}

std::string GetSessionRemoteIP(const TSMTPConnection& c) {
  // A socket takes precedence over the stored address: if it throws, the result is "" even when
  // RemoteIP is set.
  if (c.SessionSocket) {
    try {
      return c.SessionSocket->RemoteAddress();
    } catch (...) {  // the receiving side's socket may throw (connection gone): no address
      return std::string();
    }
  }
  return c.HasRemoteIP ? c.RemoteIP : std::string();
}

void ClearMessageContext(TSMTPConnection& c, bool keepFile) {
  c.Text.clear();
  c.Recipients.clear();
  c.Attributes.clear();
  // With keepFile the sender, message file, depth and spam results survive, so the same message
  // can go on to other recipients. Without it they are reset too, while connection data such as
  // Authenticated and RemoteIP stays in both cases.
  if (keepFile) return;
  c.State = 0;
  c.Sender.clear();
  c.MessageFile.clear();
  c.EnvelopeLines = 0;
  c.RecipientCount = 0;
  c.EnvelopeId.clear();
  c.DSNPending = false;
  c.ReturnMode.clear();
  c.MessageSize = 0;
  c.Depth = 0;
  c.SenderLocalDomain = false;
  c.SenderIsLocal = false;
  c.UseRelayHost = false;
  c.ESMTP = false;
  c.ListFile.clear();
  c.FromList = false;
  c.IsSpam = false;
  c.SpamAction = 0;
  c.SpamWhitelisted = false;
  c.SpamProbability = 0;
  c.SpamReasons = 0;
  c.SpamScore = 0;
  c.SpamTests = 0;
  c.SpamBypass = 0;
  c.Secure = false;
  c.VirusResult = 0;
  c.DeliveredList = nullptr;
  c.Chain.clear();
}

// ---- identifiers ----

std::string MakeMessageId() {
  // The id is three letters and five digits made from a UTC time stamp. For 15 March 2024,
  // 10:20:30.123 the letters come from 2039, 13 and 35 modulo 26 (11, 13, 9), the digits from 123
  // * 100 + 30, giving "LNJ12330".
  const int64_t nowMs = static_cast<int64_t>(std::floor(platform::UnixTimeNow() * 1000.0));
  int64_t stamp;
  {
    // Reading and advancing the last stamp must happen under one lock, or two threads could take
    // the same millisecond. The formatting below needs only the local copy.
    store::GlobalLockGuard lock(0);
    IdState& st = core::ModuleState<IdState>();
    // A call within the millisecond of the last one (or while the clock
    // stands still or steps back) takes the next millisecond.
    stamp = std::max(nowMs, st.lastStamp + 1);
    st.lastStamp = stamp;
  }
  const platform::DateTime t = platform::UnixToUtcDateTime(static_cast<double>(stamp) / 1000.0);
  int year, month, day, hour, minute, second, ms;
  platform::DecodeDate(t, year, month, day);
  platform::DecodeTime(t, hour, minute, second, ms);
  // Taken from the integer stamp, because the way through floating-point date values could round
  // to a neighbouring millisecond and undo the distinct stamps.
  ms = static_cast<int>(stamp % 1000);
  std::string id;
  id += static_cast<char>('A' + (year + day) % 26);
  id += static_cast<char>('A' + (month + hour) % 26);
  id += static_cast<char>('A' + (day + minute) % 26);
  char digits[16];
  // At most 999 * 100 + 59 = 99959, so five digits always suffice.
  std::snprintf(digits, sizeof digits, "%05d", ms * 100 + second);
  id += std::string(digits).substr(0, 5);
  return id;
}

void BuildReceivedHeader(Socket* socket, std::string_view heloIn, std::string_view recipientIn,
                         std::string& text, TSMTPConnection* context) {
  // Texts from the peer never start a header line of their own.
  const std::string heloName = SafeHeaderText(heloIn);
  const std::string recipient = SafeHeaderText(recipientIn);
  const std::string host = store::ConfigText(setting::kHostName);
  const bool hide = store::ConfigFlag(setting::kHideClientDetails);
  std::string from;
  std::string localIp;
  if (socket) {
    try {
      localIp = socket->LocalAddress();
    } catch (...) {  // the receiving side's socket may throw: no address
      localIp.clear();
    }
    // Hiding leaves out the peer's address and host name; only the name it gave in its greeting
    // remains.
    if (hide) {
      from = heloName;
    } else {
      std::string peer;
      try {
        peer = socket->RemoteAddress();
      } catch (...) {  // the receiving side's socket may throw: no address
        peer.clear();
      }
      std::string name;
      // The lookup runs only when configured, wired and given an address. Its answer comes from
      // outside as well, so it is cleaned like the greeting name.
      if (store::ConfigFlag(setting::kReceivedReverseDns) && Hooks().reverseLookup && !peer.empty())
        name = SafeHeaderText(Hooks().reverseLookup(peer));
      // With greeting "pc" and looked-up name "host.example" this becomes "pc (host.example
      // [address])"; without a name only the bracketed address stands in the parentheses.
      from = "(" + (name.empty() ? std::string() : name + " ") + "[" + peer + "])";
      if (!heloName.empty()) from = heloName + " " + from;
    }
  }
  // Reached without a socket, or when details are hidden and the peer gave no name.
  if (from.empty()) from = host;
  const std::string by = host + " (" + store::GetServerBannerForIP(localIp) + ")";
  std::string protocol = "SMTP";
  // Authentication outranks ESMTP: a session with both is reported as ASMTP.
  if (context && context->Authenticated) protocol = "ASMTP";
  else if (context && context->ESMTP) protocol = "ESMTP";
  if (context && context->Secure) protocol += " (SSL)";
  const std::string id = MakeMessageId();
  if (context) SetMessageId(*context, id);

  std::string h = "Received: from " + from + "\r\n        by " + by + " with " + protocol + " id " + id;
  // A recipient text holding ";" is a list and gets no "for" part, so the header does not show the
  // recipients to each other. Both branches end with the ";" that must precede the date.
  if (!recipient.empty() && recipient.find(';') == std::string::npos) {
    h += "\r\n        for " + core::NormalizeAddress(recipient) + "; ";
  } else {
    h += ";\r\n        ";
  }
  h += core::RFC822DateNow() + "\r\n";
  // Appended to what the caller already has in text, so the caller decides where the header
  // stands.
  text += h;
}

}  // namespace delivery
