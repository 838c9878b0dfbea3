/*
 * Asks DNS about single addresses and hosts and reduces each reply to a yes/no or one text. The
 * block-list path walks a list file line by line, builds one query name per zone from the reversed
 * address, and stops at the first zone that lists it. Lookup trouble leans to the harmless answer:
 * the address counts as clean, or the name stays empty.
 */
#include "core/dnslookup.h"

#include "core/dns.h"
#include "core/sockets.h"
#include "core/strings.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace core {

namespace {

// Cuts to maxLen bytes; a negative maxLen means no limit.
std::string Cut(std::string s, int maxLen) {
  if (maxLen >= 0 && s.size() > static_cast<size_t>(maxLen)) s.resize(static_cast<size_t>(maxLen));
  return s;
}

// An A answer lists the address only inside 127.0.0.0/8: a resolver that
// answers every name (a redirecting one) lists no one.
bool AnswerLists(const TDnsQuery& q) {
  for (int i = 0; i < q.AddressCount; ++i)
    if ((q.GetAddress(i) & 0xFF) == 127) return true;
  return false;
}

}  // namespace

bool CheckBlockListEntry(const std::string& entryIn, const std::string& reversed,
                         std::string& message) {
  bool clean = true;
  try {
    const size_t semi = entryIn.find(';');
    message = semi == std::string::npos ? "" : Trim(entryIn.substr(semi + 1));
    const std::string entry = Trim(entryIn.substr(0, semi));
    bool useTxt = Trim(ExtractField(entry, 1, ',')) == "1";
    const std::string zone = Trim(ExtractField(entry, 0, ','));
    const std::string name = Trim(reversed + "." + zone);
    auto q = NewSharedQuery();
    bool ok = useTxt ? q->QueryTXT(name) : q->QueryA(name);
    // The A fallback clears useTxt, so its answer is judged by address and not taken as a text.
    if (!ok && useTxt) {
      useTxt = false;
      ok = q->QueryA(name);
    }
    if (ok && q->ResponseCode == 0 && q->AnswerCount > 0) {
      if (useTxt) {
        clean = false;
        message = Trim(q->GetHostName(0));
      } else {
        clean = !AnswerLists(*q);
      }
    }
  } catch (...) {  // a DNS answer from the network
    return true;
  }
  return clean;
}

bool CheckDNSBlockLists(const std::string& ip, const std::string& listFile, std::string& text,
                        int maxLen, const std::string& singleEntry) {
  if (ip.empty()) return true;
  const std::string reversed = ReverseAddress(ip);
  std::string message;
  if (!singleEntry.empty()) return CheckBlockListEntry(singleEntry, reversed, message);
  std::string content;
  if (!platform::ReadWholeFile(listFile, content)) return true;
  for (std::string_view raw : SplitLines(content)) {
    std::string line = Trim(StripComments(raw.substr(0, 255)));
    if (line.empty()) continue;
    bool allow = false;
    // A one-character prefix is stripped whatever it is; only '1' makes the zone an allow-list.
    if (line.size() >= 2 && line.find(':') == 1) {
      allow = line[0] == '1';
      line = Trim(line.substr(2));
    }
    // File order matters: a hit on an allow zone returns before the later lines are asked, but
    // cannot undo a listing by an earlier one.
    if (CheckBlockListEntry(line, reversed, message)) continue;
    if (allow) return true;
    text = Cut(Trim(line), maxLen);
    if (!message.empty()) text = Cut(message, maxLen);
    return false;
  }
  return true;
}

bool LookupPTRName(const std::string& ip, std::string& name, int maxLen) {
  name.clear();
  if (ip.empty()) return true;
  bool result = true;
  try {
    auto q = NewSharedQuery();
    if (q->QueryPTR(ip, true)) {
      // Codes 0 (no error) and 2 (server failure) pass; with no PTR answer the name just stays
      // empty.
      if (q->ResponseCode != 0 && q->ResponseCode != 2) {
        result = false;
      } else {
        for (int i = 0; i < q->AnswerCount; ++i) {
          if (q->GetAnswerType(i) != kDnsPTR) continue;
          // Tags gives the answer's slot among the host names, which differs from i when other
          // record types come first.
          const int tag = static_cast<size_t>(i) < q->Tags.size() ? q->Tags[static_cast<size_t>(i)] : -1;
          if (tag >= 0) name = Cut(q->GetHostName(tag), maxLen);
        }
      }
    }
  } catch (...) {  // a DNS answer from the network
  }
  return result;
}

void ResolveHostToIP(const std::string& host, std::string& ip) {
  ip.clear();
  auto q = NewSharedQuery();
  if (q->QueryA(host) && q->ResponseCode == 0 && q->AddressCount > 0)
    ip = platform::IPv4ToText(q->GetAddress(0));
}

}  // namespace core
