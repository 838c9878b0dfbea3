/*
 * Answers DNS questions for the program from three sources in turn: the hosts file, a shared cache
 * list and the configured name servers, which are asked over UDP and again over TCP when a reply
 * is cut. CachedQuery drives that path, and Query alone goes straight to the servers. Hosts lines
 * and cached answers are kept as raw reply packets, so they pass through the same ParseResponse as
 * a reply from the network. Module state is guarded by two mutexes, one for the cache list and the
 * hosts load, the other for configuration, paths and failure timer. ConfigureDNSResolver has to
 * run before NewSharedQuery, or the query gets no shared configuration.
 */
#include "core/dns.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

#include "core/hosts.h"
#include "core/sockets.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

namespace core {

namespace {

struct DnsModuleState {
  std::mutex dnsLock;  // the DNS lock: the cache list and the hosts load
  std::mutex mu;       // the shared configuration, the failure timer, the paths
  std::shared_ptr<TDNSServerConfig> config;
  std::shared_ptr<TDNSCacheList> list;
  // Time of the first failure in the current run, in days as platform::Now gives it; 0 means no
  // run is open.
  double firstFailure = 0;
  bool down = false;
  std::atomic<int32_t> maxEntries{128};
  std::string resolvConfPath, hostsPath;
};

DnsModuleState& DnsState() { return ModuleState<DnsModuleState>(); }

constexpr size_t kMaxNameText = 255;

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Writes the high byte first, as DNS wants it: 0x0102 becomes 01 02. Higher bits are dropped.
void PutU16(std::string& p, uint32_t v) {
  p += static_cast<char>((v >> 8) & 0xFF);
  p += static_cast<char>(v & 0xFF);
}

void PutU32(std::string& p, uint32_t v) {
  PutU16(p, v >> 16);
  PutU16(p, v & 0xFFFF);
}

// RFC 1035 name encoding; false for an empty label inside the name, a label
// over 63 characters or an encoded name over 255 bytes.
bool EncodeName(const std::string& name, std::string& out) {
  std::string n = name;
  // One trailing dot is dropped, so "a.b." and "a.b" encode alike. A lone "." becomes empty and is
  // encoded as the root, a single zero byte.
  if (!n.empty() && n.back() == '.') n.pop_back();
  std::string enc;
  if (!n.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = n.find('.', start);
      const size_t len = (dot == std::string::npos ? n.size() : dot) - start;
      if (len == 0 || len > 63) return false;
      // Each label is its length followed by its bytes: "ab.c" becomes 2 'a' 'b' 1 'c' 0.
      enc += static_cast<char>(len);
      enc.append(n, start, len);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  enc += '\0';
  if (enc.size() > 255) return false;
  // Appended only once the whole name has passed, so a failure leaves out unchanged.
  out += enc;
  return true;
}

// Bounds-checked reader of one reply.
class ReplyReader {
 public:
  // Keeps a reference, so the reply string must outlive the reader. U8, U16 and U32 index
  // directly; the caller compares the position with size() first.
  explicit ReplyReader(const std::string& r) : r_(r) {}
  size_t size() const { return r_.size(); }
  uint8_t U8(size_t p) const { return static_cast<uint8_t>(r_[p]); }
  uint32_t U16(size_t p) const { return static_cast<uint32_t>(U8(p)) << 8 | U8(p + 1); }
  uint32_t U32(size_t p) const { return U16(p) << 16 | U16(p + 2); }

  // Reads the name at pos; pos moves past its bytes in place. Every
  // pointer must point before the start of the stretch it was met in, so
  // reading always ends; the name may not exceed 255 characters.
  bool ReadName(size_t& pos, std::string& out) const {
    out.clear();
    // bound is the start of the current stretch, and each pointer must land below it. A name at 40
    // may point to 12, but the next pointer must then go below 12, so a loop of pointers cannot
    // occur.
    size_t p = pos, bound = pos;
    bool jumped = false;
    for (;;) {
      if (p >= r_.size()) return false;
      const uint8_t b = U8(p);
      if ((b & 0xC0) == 0xC0) {
        if (p + 1 >= r_.size()) return false;
        // The low 6 bits of the first byte and the 8 bits of the second form the offset: C0 0C
        // points to 12, the first byte after the header.
        const size_t off = static_cast<size_t>(b & 63) << 8 | U8(p + 1);
        if (off >= bound) return false;
        // Only the first pointer sets pos, because the record goes on right after those two bytes
        // wherever the rest of the name is stored.
        if (!jumped) pos = p + 2;
        jumped = true;
        p = bound = off;
        continue;
      }
      if (b & 0xC0) return false;  // a label over 63 characters
      if (b == 0) {
        if (!jumped) pos = p + 1;
        return true;
      }
      if (p + 1 + b > r_.size()) return false;
      out.append(r_, p + 1, b);
      p += 1 + static_cast<size_t>(b);
      // The dot is added only if the next byte is not the closing zero, so "www" before a pointer
      // gets one and the last label does not.
      if (p < r_.size() && r_[p] != 0) out += '.';
      if (out.size() > kMaxNameText) return false;
    }
  }

  // The character-strings of [from, end) joined without separator.
  // The character-strings of a TXT record joined, whole (the 255-character
  // field of HostNames is cut by the caller).
  bool ReadText(size_t from, size_t end, std::string& out) const {
    out.clear();
    size_t p = from;
    while (p < end) {
      const size_t len = U8(p);
      // A string that runs past the end of the record fails the whole read; an empty range gives
      // an empty text and true.
      if (p + 1 + len > end) return false;
      out.append(r_, p + 1, len);
      p += 1 + len;
    }
    return true;
  }

 private:
  const std::string& r_;
};

uint16_t RandomQueryId() {
  // One generator per thread, so drawing an id needs no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(gen));
}

// Milliseconds left until a tick deadline (wrapping counter), at least 0.
uint32_t TicksLeft(uint32_t deadline) {
  // The signed difference stays right when the counter wraps: a deadline of 5 at tick 0xFFFFFFFB
  // leaves 10 ms. This holds for distances below 2^31 ms.
  const auto left = static_cast<int32_t>(deadline - platform::TickCount());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Times here are fractions of a day, so seconds are divided by this before they are added or
// compared.
constexpr double kSecondsPerDay = 86400.0;

}  // namespace

// ---- The cache list ----

std::string TDNSCacheList::Key(const std::string& name, int32_t qtype) {
  // The zero byte keeps name and type apart: without it "a1" with type 6 and "a" with type 16
  // would share the key "a16".
  return name + '\0' + std::to_string(qtype);
}

// The result points into entries_, and a later Place may overwrite or move it, so the caller must
// hold the DNS lock until it is done with the entry. An entry whose expiry equals now still counts
// as valid.
const TDNSCacheEntry* TDNSCacheList::Find(const std::string& name, int32_t qtype, double now) const {
  auto it = index_.find(Key(name, qtype));
  if (it == index_.end()) return nullptr;
  const TDNSCacheEntry& e = entries_[it->second];
  return Expiry(e) < now ? nullptr : &e;  // expired entries are skipped, not removed
}

// Overwrites the entry at pos, or appends when pos is the size of the list, and keeps the key
// index and both ordered sets in step with it.
void TDNSCacheList::Place(size_t pos, TDNSCacheEntry entry) {
  if (pos < entries_.size()) {
    TDNSCacheEntry& old = entries_[pos];
    auto it = index_.find(Key(old.Name, old.QueryType));
    if (it != index_.end() && it->second == pos) index_.erase(it);
    // The sets are searched by the old entry's times, so these erasures must come before the entry
    // is overwritten; otherwise stale pairs would stay behind and point at the new entry.
    byExpiry_.erase({Expiry(old), pos});
    byStored_.erase({old.Stored, pos});
    old = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  const TDNSCacheEntry& e = entries_[pos];
  index_[Key(e.Name, e.QueryType)] = pos;
  byExpiry_.insert({Expiry(e), pos});
  byStored_.insert({e.Stored, pos});
}

// Picks the slot in a fixed order: the entry with the same key, an expired one, a new one at the
// end, then the one stored earliest. With a limit of 128 and 128 live entries a new name therefore
// replaces the oldest. Lowering the limit does not shrink the list; it only stops its growth.
void TDNSCacheList::Store(TDNSCacheEntry entry, double now, size_t maxEntries) {
  auto same = index_.find(Key(entry.Name, entry.QueryType));
  if (same != index_.end()) return Place(same->second, std::move(entry));
  // The first expired entry in list order.
  size_t expired = entries_.size();
  // The set is sorted by expiry, so the walk stops at the first entry still valid; the lowest
  // position among the expired ones wins.
  for (auto it = byExpiry_.begin(); it != byExpiry_.end() && it->first < now; ++it)
    expired = std::min(expired, it->second);
  if (expired < entries_.size()) return Place(expired, std::move(entry));
  if (entries_.size() < maxEntries) return Place(entries_.size(), std::move(entry));
  // Reached with an empty list only when the limit is 0: nothing is stored, and there is no slot
  // to replace.
  if (entries_.empty()) return;
  // The entry stored earliest (the first of equals); none older than now:
  // the first entry.
  size_t oldest = 0;
  if (!byStored_.empty() && byStored_.begin()->first < now) oldest = byStored_.begin()->second;
  Place(oldest, std::move(entry));
}

std::shared_ptr<TDNSCacheList> CreateDNSCacheList() { return std::make_shared<TDNSCacheList>(); }

// ---- The shared configuration ----

TDNSServerConfig::Snapshot TDNSServerConfig::Get() const {
  // Returns a copy made under the lock, so a running query keeps one consistent set of servers and
  // limits while Set replaces the configuration.
  std::lock_guard l(mu_);
  return s_;
}

void TDNSServerConfig::Set(Snapshot s) {
  std::lock_guard l(mu_);
  s_ = std::move(s);
}

// Builds a complete snapshot and swaps it in at once. Empty items are skipped without using up one
// of the 16 places, and each server text is cut to 255 characters.
void SetupDNSServers(TDNSServerConfig& config, const std::string& servers, int32_t timeout,
                     int32_t retries, std::shared_ptr<TDNSCacheList> list, bool useCache) {
  TDNSServerConfig::Snapshot s;
  s.CacheList = std::move(list);
  s.UseCache = useCache;
  s.Retries = retries;
  s.Timeout = timeout;
  TStringArray items;
  SplitToArray(Trim(servers), ';', items, true);
  for (const auto& item : items) {
    if (item.empty()) continue;
    if (s.Servers.size() == 16) break;
    s.Servers.push_back(item.substr(0, 255));
  }
  config.Set(std::move(s));  // LastGood stays as it was
}

// The first call creates the configuration and the cache list; later calls refill the same
// objects. Queries that already hold the configuration thus see the new settings at their next
// Get, and cached answers survive a reload.
void ConfigureDNSResolver(const std::string& servers, int32_t timeout, int32_t retries,
                          bool useCache, int32_t cacheLimit) {
  auto& st = DnsState();
  std::shared_ptr<TDNSServerConfig> config;
  std::shared_ptr<TDNSCacheList> list;
  {
    std::lock_guard l(st.mu);
    if (!st.config) {
      st.config = std::make_shared<TDNSServerConfig>();
      st.list = CreateDNSCacheList();
    }
    config = st.config;
    list = st.list;
  }
  SetupDNSServers(*config, servers, timeout, retries, list, useCache);
  SetDNSCacheLimit(cacheLimit);
}

// Null until ConfigureDNSResolver has run; a query then works with its own Server, Retries and
// Timeout.
std::shared_ptr<TDNSServerConfig> SharedDNSServerConfig() {
  auto& st = DnsState();
  std::lock_guard l(st.mu);
  return st.config;
}

void SetDNSCacheLimit(int32_t limit) { DnsState().maxEntries.store(limit); }
int32_t DNSCacheLimit() { return DnsState().maxEntries.load(); }

// The mutex is not recursive: a thread that holds it must not call LookupOrStore, nor
// LookupHostsFile before the hosts file is loaded, since both take it themselves.
void LockDNSCache() { DnsState().dnsLock.lock(); }
void UnlockDNSCache() { DnsState().dnsLock.unlock(); }

std::unique_ptr<TDNSQueryCache> NewSharedQuery() {
  auto q = std::make_unique<TDNSQueryCache>();
  q->ServerConfig = SharedDNSServerConfig();
  return q;
}

// ---- Query objects ----

TDnsQuery::TDnsQuery() = default;
TDnsQuery::~TDnsQuery() = default;

void TDnsQuery::ClearAnswers() {
  Names.clear();
  Types.clear();
  Classes.clear();
  TTLs.clear();
  Tags.clear();
  MXPreferences.clear();
  MXExchanges.clear();
  Addresses.clear();
  IPv6Addresses.clear();
  HostNames.clear();
  AnswerValues.clear();
}

void TDnsQuery::BuildHeader(uint16_t id, int code, int recursionDesired, int qd, int an, int ns,
                            int ar, std::string& packet) {
  packet.clear();
  PutU16(packet, id);
  // The opcode starts at bit 11 and the recursion flag is bit 8. Code 0 with recursion gives
  // 0x0100; code 16 spills into bit 15, the response flag, and gives 0x8100.
  PutU16(packet, static_cast<uint32_t>(code * 2048 + recursionDesired * 256));
  for (int n : {qd, an, ns, ar}) PutU16(packet, static_cast<uint32_t>(n));
}

bool TDnsQuery::BuildQuestion(const std::string& name, int qtype, int qclass, std::string& packet) {
  packet.clear();
  if (!EncodeName(name, packet)) {
    packet.clear();
    return false;
  }
  PutU16(packet, static_cast<uint32_t>(qtype));
  PutU16(packet, static_cast<uint32_t>(qclass));
  return true;
}

bool TDnsQuery::BuildRecord(const std::string& name, int rtype, int rclass, int32_t ttl,
                            const std::string& data, std::string& packet) {
  packet.clear();
  // The length field has 16 bits, so longer data is refused. On failure the packet is left empty
  // rather than half built.
  if (!EncodeName(name, packet) || data.size() > 0xFFFF) {
    packet.clear();
    return false;
  }
  PutU16(packet, static_cast<uint32_t>(rtype));
  PutU16(packet, static_cast<uint32_t>(rclass));
  PutU32(packet, static_cast<uint32_t>(ttl));
  PutU16(packet, static_cast<uint32_t>(data.size()));
  packet += data;
  return true;
}

// Decodes the header, the question and the answers; authority and additional records are only
// counted. On false the object still shows its earlier reply. Response is not set here, which is
// left to the callers.
bool TDnsQuery::ParseResponse(const std::string& reply) {
  ReplyReader rd(reply);
  if (rd.size() < 12) return false;
  const uint32_t flags = rd.U16(2);
  if (!(flags & 0x8000)) return false;

  // Everything is read into a fresh object first; only a whole reply is taken.
  struct Parsed {
    int32_t qtype = 0, qclass = 0;
    std::string qname;
    std::vector<std::string> names, mxExchanges, hostNames, values;
    std::vector<int32_t> types, classes, ttls, tags, mxPrefs;
    std::vector<uint32_t> addresses;
    std::vector<std::array<uint8_t, 16>> ipv6;
  } p;
  const int32_t qd = static_cast<int32_t>(rd.U16(4)), an = static_cast<int32_t>(rd.U16(6));
  size_t pos = 12;
  if (qd > 0) {
    if (!rd.ReadName(pos, p.qname) || pos + 4 > rd.size()) return false;
    p.qtype = static_cast<int32_t>(rd.U16(pos));
    p.qclass = static_cast<int32_t>(rd.U16(pos + 2));
    pos += 4;
  }
  for (int32_t i = 0; i < an; ++i) {
    std::string owner;
    // Ten fixed bytes follow the owner name: type 2, class 2, time to live 4, data length 2.
    if (!rd.ReadName(pos, owner) || pos + 10 > rd.size()) return false;
    const int32_t type = static_cast<int32_t>(rd.U16(pos));
    const size_t rdlen = rd.U16(pos + 8);
    const size_t data = pos + 10;
    if (data + rdlen > rd.size()) return false;
    p.names.push_back(owner);
    p.types.push_back(type);
    p.classes.push_back(static_cast<int32_t>(rd.U16(pos + 2)));
    p.ttls.push_back(static_cast<int32_t>(rd.U32(pos + 4)));
    // The tag is the answer's index in the list for its kind, or -1 if it is in none. The answers
    // A, CNAME, A get the tags 0, 0, 1: the first and last index Addresses, the middle one
    // HostNames.
    int32_t tag = -1;
    std::string value;
    switch (type) {
      case kDnsA:
        if (rdlen < 4) return false;
        {
          uint32_t a;
          std::memcpy(&a, reply.data() + data, 4);
          value = platform::IPv4ToText(a);
          // Leaves the switch with tag -1 once the list is full. The text form is already in
          // value, so AnswerValues still covers the answer.
          if (p.addresses.size() >= kDnsMaxAddresses) break;
          tag = static_cast<int32_t>(p.addresses.size());
          p.addresses.push_back(a);
        }
        break;
      case kDnsMX: {
        // Two preference bytes and at least one byte of name. The name may point back to earlier
        // parts of the reply, which is why it is read from the whole reply and not from the
        // record's data alone.
        if (rdlen < 3) return false;
        size_t at = data + 2;
        std::string exchange;
        if (!rd.ReadName(at, exchange)) return false;
        value = std::to_string(rd.U16(data)) + " " + exchange;
        if (p.mxPrefs.size() < kDnsMaxAddresses) {
          tag = static_cast<int32_t>(p.mxPrefs.size());
          p.mxPrefs.push_back(static_cast<int32_t>(rd.U16(data)));
          p.mxExchanges.push_back(exchange);
        }
        break;
      }
      case kDnsAAAA:
        if (rdlen < 16) return false;
        {
          std::array<uint8_t, 16> a;
          std::memcpy(a.data(), reply.data() + data, 16);
          value = IPv6AddressToText(a.data());
          if (p.ipv6.size() >= kDnsMaxAddresses) break;
          tag = static_cast<int32_t>(p.ipv6.size());
          p.ipv6.push_back(a);
        }
        break;
      case kDnsTXT: {
        std::string text;
        if (!rd.ReadText(data, data + rdlen, text)) return false;
        value = text;
        if (p.hostNames.size() < kDnsMaxHostNames) {
          tag = static_cast<int32_t>(p.hostNames.size());
          if (text.size() > kMaxNameText) text.resize(kMaxNameText);
          p.hostNames.push_back(text);
        }
        break;
      }
      default: {
        // CNAME, PTR, NS and the like hold a name. Data of another form
        // (not a readable name) is left out with tag -1; the record's
        // length still says where the next answer starts.
        size_t at = data;
        std::string name;
        if (rdlen > 0 && rd.ReadName(at, name)) {
          value = name;
          if (p.hostNames.size() < kDnsMaxHostNames) {
            tag = static_cast<int32_t>(p.hostNames.size());
            p.hostNames.push_back(name);
          }
        }
        break;
      }
    }
    p.tags.push_back(tag);
    p.values.push_back(std::move(value));
    // The next answer is found by the stated data length, not by how far a name was read.
    pos = data + rdlen;
  }

  // Nothing below can fail, so the object changes from the old reply to the new one as a whole.
  ResponseId = rd.U16(0);
  ResponseCode = static_cast<int32_t>(flags & 15);
  Opcode = static_cast<int32_t>((flags >> 11) & 15);
  Authoritative = (flags & 0x400) != 0;
  Truncated = (flags & 0x200) != 0;
  RecursionAvailable = (flags & 0x80) != 0;
  QuestionCount = qd;
  AnswerCount = an;
  AuthorityCount = static_cast<int32_t>(rd.U16(8));
  AdditionalCount = static_cast<int32_t>(rd.U16(10));
  QuestionName = p.qname;
  QuestionType = p.qtype;
  QuestionClass = p.qclass;
  Names = std::move(p.names);
  Types = std::move(p.types);
  Classes = std::move(p.classes);
  TTLs = std::move(p.ttls);
  Tags = std::move(p.tags);
  MXPreferences = std::move(p.mxPrefs);
  MXExchanges = std::move(p.mxExchanges);
  Addresses = std::move(p.addresses);
  IPv6Addresses = std::move(p.ipv6);
  HostNames = std::move(p.hostNames);
  AnswerValues = std::move(p.values);
  // These counts are taken from the filled lists and so respect their caps, while AnswerCount is
  // the number stated in the reply.
  MXCount = static_cast<int32_t>(MXPreferences.size());
  AddressCount = static_cast<int32_t>(Addresses.size());
  IPv6Count = static_cast<int32_t>(IPv6Addresses.size());
  HostNameCount = static_cast<int32_t>(HostNames.size());
  return true;
}

int32_t TDnsQuery::GetAnswerType(int index) const {
  return index >= 0 && index < AnswerCount && static_cast<size_t>(index) < Types.size()
             ? Types[static_cast<size_t>(index)]
             : 0;
}

uint32_t TDnsQuery::GetAddress(int index) const {
  return index >= 0 && index < AddressCount ? Addresses[static_cast<size_t>(index)] : 0;
}

void TDnsQuery::GetIPv6Address(int index, uint8_t addr[16]) const {
  std::memset(addr, 0, 16);
  if (index >= 0 && index < IPv6Count)
    std::memcpy(addr, IPv6Addresses[static_cast<size_t>(index)].data(), 16);
}

std::string TDnsQuery::GetMXHost(int index) const {
  return index >= 0 && index < MXCount ? MXExchanges[static_cast<size_t>(index)] : "";
}

std::string TDnsQuery::GetHostName(int index) const {
  return index >= 0 && index < HostNameCount ? HostNames[static_cast<size_t>(index)] : "";
}

// ok is tested first because after a failed query the fields may still describe an earlier reply.
// Code 3 says the name does not exist; code 0 without a record of the wanted type, such as a lone
// CNAME for an A question, is kNoData.
DnsOutcome TDnsQuery::Outcome(bool ok, int32_t qtype) const {
  if (!ok) return DnsOutcome::kTemporaryFailure;
  if (ResponseCode == 3) return DnsOutcome::kNoSuchName;
  if (ResponseCode != 0) return DnsOutcome::kTemporaryFailure;
  for (size_t i = 0; i < Types.size(); ++i)
    if (Types[i] == qtype) return DnsOutcome::kAnswers;
  return DnsOutcome::kNoData;
}

std::vector<std::string> TDnsQuery::AnswerTexts(int32_t qtype) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < Types.size() && i < AnswerValues.size(); ++i)
    // An empty TXT text is an answer; an empty name is data that was not
    // readable.
    if (Types[i] == qtype && (qtype == kDnsTXT || !AnswerValues[i].empty()))
      out.push_back(AnswerValues[i]);
  return out;
}

bool TDnsQuery::QueryPTR(const std::string& name, bool reverse) {
  std::string n = name;
  if (reverse)
    n = IsIPv6Address(name) ? IPv6ReverseNibbles(name) + ".ip6.arpa"
                            : ReverseIPv4(name) + ".in-addr.arpa";
  return Query(n, kDnsPTR);
}

bool TDnsQuery::Query(const std::string& name, int32_t qtype) {
  // The id and the question are fixed here once; every server and every retry gets the same
  // Request, and MatchesRequest checks replies against it.
  QueryId = RandomQueryId();
  std::string header, question;
  BuildHeader(QueryId, 0, 1, 1, 0, 0, 0, header);
  if (!BuildQuestion(name, qtype, 1, question)) return false;
  Request = header + question;
  return SendToServers(qtype);
}

bool TDnsQuery::SendToServers(int32_t qtype) {
  TDNSServerConfig::Snapshot cfg;
  if (ServerConfig) cfg = ServerConfig->Get();
  const int count = static_cast<int>(cfg.Servers.size());
  // Without configured servers the object's own Server, Retries and Timeout are used; index -1
  // tells TryServer to leave Server alone.
  if (count == 0) return TryServer(-1, cfg.Servers, qtype);
  Retries = static_cast<uint32_t>(cfg.Retries);
  Timeout = cfg.Timeout;
  int first = ServerConfig->LastGood();
  if (first < 0 || first >= count) first = 0;  // a list shortened by a reload
  // The server that last answered goes first, then the others in list order: with three servers
  // and LastGood 1 the order is 1, 0, 2.
  if (TryServer(first, cfg.Servers, qtype)) {
    ServerConfig->SetLastGood(first);
    return true;
  }
  for (int i = 0; i < count; ++i) {
    if (i == first) continue;
    if (TryServer(i, cfg.Servers, qtype)) {
      ServerConfig->SetLastGood(i);
      return true;
    }
  }
  return false;
}

// Asks one server and decides whether its answer settles the question. True also covers negative
// answers such as code 3, so no further server is asked about a name that does not exist.
bool TDnsQuery::TryServer(int index, const std::vector<std::string>& servers, int32_t qtype) {
  if (index >= 0 && index < static_cast<int>(servers.size()))
    Server = servers[static_cast<size_t>(index)];
  std::string target = Server;
  if (LooksLikeHostName(target)) {
    // The system resolver, so that resolving a name server never asks this one.
    const uint32_t a = ResolveHostAddress(target, true);
    if (a == 0) return false;  // a server that does not resolve is skipped
    target = platform::IPv4ToText(a);
    Server = target;
  }
  std::string ip, host;
  uint16_t port = Port;
  SplitHostPort(target, Port, ip, host, port);
  Port = port;
  if (ip.empty()) return false;

  TCustomWinSocket socket;
  socket.Datagram = true;
  socket.IPv6 = IsIPv6Address(ip);
  bool ok = false;
  last_ = Received::kNone;
  if (socket.Connect("", ip, Port) == 0) {
    socket_ = &socket;
    // Retries is the total number of sends, so 0 sends nothing and fails. socket_ points to the
    // local socket and is valid only during this loop.
    for (uint32_t r = 0; r < Retries && !ok; ++r) ok = Exchange();
    socket_ = nullptr;
  }
  socket.Close();
  // A cut reply is asked again over TCP at the same server; only that
  // answer counts.
  if (ok && last_ == Received::kTruncated) ok = ExchangeTcp(ip);
  if (!ok) return false;
  // Code 2 is the server's own failure, so the next server gets a turn. The same goes for an A
  // question answered with success but no records.
  if (ResponseCode == 2) return false;
  if (qtype == kDnsA && ResponseCode == 0 && AnswerCount == 0) return false;
  return true;
}

// Accepts a reply only if the id, the response flag, a count of one question and the echoed
// question agree with Request. Letter case is ignored in the question; the length bytes are at
// most 63, below 'A', so folding never alters them.
bool TDnsQuery::MatchesRequest(const std::string& reply) const {
  if (reply.size() < 12 || Request.size() < 12) return false;
  ReplyReader rd(reply);
  if (rd.U16(0) != QueryId || !(rd.U16(2) & 0x8000) || rd.U16(4) != 1) return false;
  const size_t qlen = Request.size() - 12;
  if (reply.size() < 12 + qlen) return false;
  for (size_t i = 12; i < 12 + qlen; ++i) {
    char a = Request[i], b = reply[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// One send and one wait. Datagrams that do not match are dropped without moving the deadline, so
// stray traffic cannot prolong the wait.
bool TDnsQuery::Exchange() {
  if (!socket_) return false;
  last_ = Received::kNone;
  TCustomWinSocket& s = *socket_;
  // Kept because after a receive RemoteAddress holds the sender; the copy serves to compare the
  // sender and to restore the target.
  const platform::SockAddr target = s.RemoteAddress;
  if (s.SendBuf(Request.data(), static_cast<int>(Request.size())) !=
      static_cast<int>(Request.size()))
    return false;
  const uint32_t deadline =
      platform::TickCount() + static_cast<uint32_t>(Timeout > 0 ? Timeout : 0) * 1000u;
  std::string data;
  for (;;) {
    const uint32_t left = TicksLeft(deadline);
    if (left == 0 || !s.WaitForData(left)) return false;
    const long waiting = platform::NetBytesAvailable(s.Handle);
    if (waiting < 0) return false;
    // The buffer takes the size reported as waiting, at least one byte, so that an empty datagram
    // can also be received and dropped.
    data.resize(static_cast<size_t>(waiting > 0 ? waiting : 1));
    const int n = s.ReceiveBuf(data.data(), static_cast<int>(data.size()));
    data.resize(static_cast<size_t>(n));
    const platform::SockAddr from = s.RemoteAddress;
    s.RemoteAddress = target;  // the next send goes to the server again
    const bool sameSender = from.length == target.length &&
                            std::memcmp(&from.storage, &target.storage, target.length) == 0;
    if (!sameSender || !MatchesRequest(data)) continue;  // not our reply: keep waiting
    // A cut reply is not parsed, so the answer fields stay as they were; last_ tells TryServer to
    // ask again over TCP.
    if (ReplyReader(data).U16(2) & 0x200) {
      last_ = Received::kTruncated;
      return true;
    }
    if (!ParseResponse(data)) return false;  // a broken reply fails the exchange
    Response = data;
    last_ = Received::kReply;
    return true;
  }
}

bool TDnsQuery::ExchangeTcp(const std::string& ip) {
  TCustomWinSocket s;
  s.IPv6 = IsIPv6Address(ip);
  const uint32_t timeoutMs = static_cast<uint32_t>(Timeout > 0 ? Timeout : 0) * 1000u;
  s.Timeout = timeoutMs;
  if (s.Connect("", ip, Port) != 0) return false;
  std::string msg;
  // Over TCP each message is preceded by its length in two bytes: a request of 40 bytes starts
  // with 00 28.
  PutU16(msg, static_cast<uint32_t>(Request.size()));
  msg += Request;
  if (!s.SendAll(msg.data(), static_cast<int>(msg.size()))) return false;
  // One deadline covers the length and the body together, however many pieces the stream delivers
  // them in.
  const uint32_t deadline = platform::TickCount() + timeoutMs;
  auto readExactly = [&](std::string& out, size_t count) {
    out.assign(count, '\0');
    size_t got = 0;
    while (got < count) {
      const uint32_t left = TicksLeft(deadline);
      if (left == 0 || !s.WaitForData(left)) return false;
      const int n = s.ReceiveBuf(out.data() + got, static_cast<int>(count - got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  std::string len, reply;
  if (!readExactly(len, 2)) return false;
  // A length of 0 reads as an empty reply, which MatchesRequest rejects because it is shorter than
  // a header.
  if (!readExactly(reply, ReplyReader(len).U16(0))) return false;
  if (!MatchesRequest(reply) || !ParseResponse(reply)) return false;
  Response = reply;
  last_ = Received::kReply;
  return true;
}

// ---- The cached query ----

TDNSQueryCache::TDNSQueryCache(std::shared_ptr<TDNSCacheList> list, bool useList) {
  if (useList) CacheList = std::move(list);
}

bool TDNSQueryCache::CachedQuery(const std::string& name, int32_t qtype) {
  if (ServerConfig) {
    auto cfg = ServerConfig->Get();
    // With caching enabled in the shared configuration, its list replaces the one given to the
    // constructor.
    if (cfg.UseCache) CacheList = cfg.CacheList;
  }
  if (CacheList) {
    if (qtype == kDnsA && LookupHostsFile(*CacheList, name, *this)) return true;
    // The cache is asked before the availability check, so stored answers are still served while
    // DNS is marked down, and a hit clears the failure timer.
    if (LookupOrStore(name, qtype, true)) {
      NoteDNSResult(true);
      return true;
    }
  }
  // While DNS is down no server is contacted, yet the failure is still noted below. Those calls
  // are what let the timer reach the end of the blocked period.
  const bool ok = IsDNSAvailable() && TDnsQuery::Query(name, qtype);
  if (!ok) {
    NoteDNSResult(false);
    return false;
  }
  // Negative replies are stored too, since Query returns true for them.
  if (CacheList) LookupOrStore(name, qtype, false);
  NoteDNSResult(true);
  return true;
}

bool TDNSQueryCache::LookupOrStore(const std::string& name, int32_t qtype, bool lookup) {
  if (!CacheList) return false;
  // Lower-cased for both search and storing, so "Example.org" and "example.org" share one entry.
  const std::string key = LowerAscii(name);
  const double now = platform::Now();
  std::lock_guard l(DnsState().dnsLock);
  if (lookup) {
    const TDNSCacheEntry* e = CacheList->Find(key, qtype, now);
    if (!e) return false;
    // Restored under the lock, because e points into the list.
    RestoreEntry(*e, now);
    return true;
  }
  TDNSCacheEntry e;
  StoreEntry(e, key, now, qtype);
  CacheList->Store(std::move(e), now, static_cast<size_t>(std::max(0, DNSCacheLimit())));
  return true;
}

void TDNSQueryCache::StoreEntry(TDNSCacheEntry& entry, const std::string& name, double now,
                                int32_t qtype) {
  entry.Name = name;
  entry.QueryType = qtype;
  entry.Stored = now;
  // The first answer's time to live applies to the whole reply; a reply without answers is kept
  // for 60 seconds.
  const double seconds = AnswerCount > 0 && !TTLs.empty() ? TTLs[0] : 60.0;
  entry.Lifetime = seconds / kSecondsPerDay;
  entry.Response = Response;
}

// Parses the stored packet again and takes the time spent in the cache off each TTL: 300 stored
// 100 seconds ago reads 200, and the result never drops below 0. ResponseId is that of the query
// which first fetched the reply.
void TDNSQueryCache::RestoreEntry(const TDNSCacheEntry& entry, double now) {
  Response = entry.Response;
  ParseResponse(Response);
  const auto elapsed = static_cast<int64_t>((now - entry.Stored) * kSecondsPerDay);
  for (auto& ttl : TTLs) ttl = static_cast<int32_t>(std::max<int64_t>(0, ttl - elapsed));
}

// ---- The hosts file ----

void LoadHostsFile(TDNSCacheList& list, TDnsQuery& builder) {
  std::string path;
  {
    auto& st = DnsState();
    std::lock_guard l(st.mu);
    path = st.hostsPath;
  }
  if (path.empty()) path = platform::HostsFilePath();
  std::string text;
  // An unreadable file adds nothing, and the caller still marks the list as loaded, so it is not
  // tried again for this list.
  if (!platform::ReadWholeFile(path, text)) return;
  for (std::string_view raw : SplitLines(text)) {
    std::string line(raw.substr(0, raw.find('#')));
    for (char& c : line)
      if (c == '\t') c = ' ';
    TStringArray words;
    SplitToArray(Trim(line), ' ', words, true);
    // Runs of spaces leave empty words; without removing them words[1] might not be the name.
    std::erase(words, std::string());
    if (words.size() < 2) continue;
    in_addr a{};
    if (inet_pton(AF_INET, words[0].c_str(), &a) != 1) continue;  // IPv4 lines only
    // Only the first name after the address is taken; further names on the line are ignored.
    const std::string& name = words[1];
    std::string header, question, record;
    // Code 16 sets the response flag, without which ParseResponse would refuse the packet.
    builder.BuildHeader(0, 16, 1, 1, 1, 0, 0, header);
    if (!builder.BuildQuestion(name, kDnsA, 1, question) ||
        !builder.BuildRecord(name, kDnsA, 1, 60, std::string(reinterpret_cast<char*>(&a.s_addr), 4),
                             record))
      continue;
    TDNSCacheEntry e;
    e.Name = name.substr(0, 255);
    e.QueryType = kDnsA;
    e.Response = header + question + record;
    // The position is taken before the entry is appended. emplace keeps an existing key, so of two
    // lines with the same name the first one counts.
    list.HostsIndex.emplace(e.Name, list.HostsEntries.size());
    list.HostsEntries.push_back(std::move(e));
  }
}

bool LookupHostsFile(TDNSCacheList& list, const std::string& name, TDNSQueryCache& query) {
  // The file is loaded once per list. The second test under the lock stops a thread that waited
  // from loading again; the release store pairs with the acquire load, so later readers see the
  // finished index without locking.
  if (!list.HostsLoaded.load(std::memory_order_acquire)) {
    std::lock_guard l(DnsState().dnsLock);
    if (!list.HostsLoaded.load(std::memory_order_relaxed)) {
      LoadHostsFile(list, query);
      list.HostsLoaded.store(true, std::memory_order_release);
    }
  }
  auto it = list.HostsIndex.find(name);
  if (it == list.HostsIndex.end()) return false;
  query.RestoreEntry(list.HostsEntries[it->second], 0);
  return true;
}

// ---- System configuration ----

std::string GetDNSServers() {
  std::string path;
  {
    auto& st = DnsState();
    std::lock_guard l(st.mu);
    path = st.resolvConfPath;
  }
  if (path.empty()) path = platform::SystemFolder() + "resolv.conf";
  std::string text, out;
  if (!platform::ReadWholeFile(path, text)) return "";
  for (std::string_view raw : SplitLines(text)) {
    std::string line = Trim(raw);
    for (char& c : line)
      if (c == '\t') c = ' ';
    // The prefix is 11 characters long, matching the cut below. Only IPv4 addresses are kept,
    // joined with ';' as SetupDNSServers splits them.
    if (line.rfind("nameserver ", 0) != 0) continue;
    const std::string address = Trim(line.substr(11));
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    if (!out.empty()) out += ';';
    out += address;
  }
  return out;
}

std::string GetLocalIPAddresses() {
  std::string out;
  // Each address is followed by ';', the last one included; no interfaces give an empty string.
  for (const auto& a : platform::InterfaceIPv4Addresses()) out += a + ";";
  return out;
}

void SetResolvConfPath(const std::string& path) {
  auto& st = DnsState();
  std::lock_guard l(st.mu);
  st.resolvConfPath = path;
}

// Read only when a list loads its hosts file, so a change after that has no effect on that list.
// An empty path selects the platform's file.
void SetDNSHostsFilePath(const std::string& path) {
  auto& st = DnsState();
  std::lock_guard l(st.mu);
  st.hostsPath = path;
}

// ---- The failure timer ----

bool IsDNSAvailable() {
  auto& st = DnsState();
  std::lock_guard l(st.mu);
  return !st.down;
}

// Blocks the servers for a short time after lasting failure; the state changes only when a result
// is noted. With failures at 0, 10, 20 and 26 seconds DNS stays up at 10, goes down at 20, and at
// 26 comes up again with the run cleared, so the next failure starts a new one. Any success resets
// it at once.
void NoteDNSResult(bool success) {
  auto& st = DnsState();
  std::lock_guard l(st.mu);
  if (success) {
    st.firstFailure = 0;
    st.down = false;
    return;
  }
  const double now = platform::Now();
  if (st.firstFailure == 0) st.firstFailure = now;
  if (now <= st.firstFailure + 15 / kSecondsPerDay) return;
  if (now <= st.firstFailure + 25 / kSecondsPerDay) {
    st.down = true;
  } else {
    st.down = false;
    st.firstFailure = 0;
  }
}

}  // namespace core
