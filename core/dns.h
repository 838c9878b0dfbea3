// The system's own DNS stub resolver and its process-wide answer cache.
//
// A TDnsQuery (or, as nearly every caller uses, a TDNSQueryCache) sends one
// recursive query over UDP to the configured servers and parses the answer
// section into typed arrays. Replies are matched by id (random per query),
// sender and question; any other datagram is dropped and the wait goes on.
// A reply with TC set is asked again over TCP at the same server. The parser
// never reads past the reply; a broken reply fails the exchange and is never
// cached.
//
// Shared between threads: the server configuration (TDNSServerConfig, read
// as one snapshot per query), the cache list (under the DNS lock) and the
// failure timer. Query objects belong to one thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/datetime.h"

namespace core {

class TCustomWinSocket;

enum DnsType : int32_t {
  kDnsA = 1,
  kDnsNS = 2,
  kDnsCNAME = 5,
  kDnsPTR = 12,
  kDnsMX = 15,
  kDnsTXT = 16,
  kDnsAAAA = 28,
};

// Limits of the typed answer arrays.
constexpr int kDnsMaxAddresses = 51;  // A, MX and AAAA each
constexpr int kDnsMaxHostNames = 11;  // TXT and every other type together

struct TDNSCacheEntry {
  std::string Name;      // lower-cased query name (hosts: as written)
  int32_t QueryType = 0;
  double Lifetime = 0;   // days
  double Stored = 0;     // date-time
  std::string Response;  // the raw reply
};

// The answer cache (one per process) and the entries of the hosts file.
// Every member function except the hosts ones runs under the DNS lock
// (LockDNSCache), which the caller holds.
class TDNSCacheList {
 public:
  // The live entry with this (lower-cased) name and type, or null.
  const TDNSCacheEntry* Find(const std::string& name, int32_t qtype, double now) const;
  // Overwrites the entry with the same name and type, else the first expired
  // entry in list order; else appends while the list holds fewer than
  // maxEntries; else overwrites the entry stored earliest (ties: the earlier).
  void Store(TDNSCacheEntry entry, double now, size_t maxEntries);
  size_t Count() const { return entries_.size(); }
  const TDNSCacheEntry& At(size_t i) const { return entries_[i]; }

  // Hosts entries, loaded once (LoadHostsFile); read without the lock once
  // HostsLoaded is seen set.
  std::atomic<bool> HostsLoaded{false};
  std::vector<TDNSCacheEntry> HostsEntries;
  std::unordered_map<std::string, size_t> HostsIndex;  // first line of each name

 private:
  static double Expiry(const TDNSCacheEntry& e) { return e.Stored + e.Lifetime; }
  void Place(size_t pos, TDNSCacheEntry entry);
  static std::string Key(const std::string& name, int32_t qtype);

  std::vector<TDNSCacheEntry> entries_;
  std::unordered_map<std::string, size_t> index_;  // name + type -> position
  std::set<std::pair<double, size_t>> byExpiry_;    // (Stored + Lifetime, position)
  std::set<std::pair<double, size_t>> byStored_;    // (Stored, position)
};

std::shared_ptr<TDNSCacheList> CreateDNSCacheList();

// The server configuration shared by every query. Written by
// SetupDNSServers; a query reads it as one snapshot.
class TDNSServerConfig {
 public:
  struct Snapshot {
    std::shared_ptr<TDNSCacheList> CacheList;
    bool UseCache = false;
    int32_t Retries = 0;
    int32_t Timeout = 0;
    std::vector<std::string> Servers;  // at most 16
  };
  Snapshot Get() const;
  void Set(Snapshot s);
  int32_t LastGood() const { return lastGood_.load(); }
  void SetLastGood(int32_t i) { lastGood_.store(i); }

 private:
  mutable std::mutex mu_;
  Snapshot s_;
  std::atomic<int32_t> lastGood_{0};
};

// The answer of a query for the shape of a resolver interface: a name and a
// type give answers, no such name, no data, or a temporary failure.
enum class DnsOutcome { kAnswers, kNoSuchName, kNoData, kTemporaryFailure };

class TDnsQuery {
 public:
  TDnsQuery();
  virtual ~TDnsQuery();
  TDnsQuery(const TDnsQuery&) = delete;
  TDnsQuery& operator=(const TDnsQuery&) = delete;

  virtual bool Exchange();
  virtual bool Query(const std::string& name, int32_t qtype);
  virtual bool QueryMX(const std::string& name) { return Query(name, kDnsMX); }
  virtual bool QueryA(const std::string& name) { return Query(name, kDnsA); }
  virtual bool QueryAAAA(const std::string& name) { return Query(name, kDnsAAAA); }
  virtual bool QueryPTR(const std::string& name, bool reverse);
  virtual bool QueryTXT(const std::string& name) { return Query(name, kDnsTXT); }
  // Packet builders (RFC 1035 forms, big-endian). BuildQuestion and
  // BuildRecord return false, leaving packet empty, for a name with a label
  // over 63 characters or an empty label inside it.
  virtual void BuildHeader(uint16_t id, int code, int recursionDesired, int qd, int an, int ns,
                           int ar, std::string& packet);
  virtual bool BuildQuestion(const std::string& name, int qtype, int qclass, std::string& packet);
  virtual bool BuildRecord(const std::string& name, int rtype, int rclass, int32_t ttl,
                           const std::string& data, std::string& packet);

  // Parses a reply into the answer arrays. A reply with QR clear, or one
  // that is broken (a read past its end, a pointer that does not point
  // backwards, a name over 255 characters, a label over 63), is rejected:
  // false, and nothing changes.
  bool ParseResponse(const std::string& reply);
  void ClearAnswers();

  int32_t GetAnswerType(int index) const;
  uint32_t GetAddress(int index) const;  // network order; 0 out of range
  void GetIPv6Address(int index, uint8_t addr[16]) const;
  std::string GetMXHost(int index) const;
  std::string GetHostName(int index) const;

  // How the last query came out, for callers that need the four answers of
  // a resolver (`ok` is the query's result): answers of `qtype`, name error,
  // no record of that type, or no usable reply.
  DnsOutcome Outcome(bool ok, int32_t qtype) const;
  // The answers of one type as text: dotted quads (A), IPv6 texts (AAAA),
  // "preference exchange" (MX), the whole texts (TXT) and names (other
  // types), in answer order: every answer of the reply, also those the
  // typed arrays had no room for.
  std::vector<std::string> AnswerTexts(int32_t qtype) const;

  int32_t Timeout = 5;    // seconds per reply
  uint32_t Retries = 1;   // exchanges per server
  uint16_t Port = 53;
  std::string Server;     // used when no configured servers
  uint16_t QueryId = 0;
  std::string Request, Response;
  uint32_t ResponseId = 0;
  int32_t ResponseCode = 0, Opcode = 0;
  bool Authoritative = false, Truncated = false, RecursionAvailable = false;
  int32_t QuestionCount = 0, AnswerCount = 0, AuthorityCount = 0, AdditionalCount = 0;
  int32_t QuestionType = 0, QuestionClass = 0;
  std::string QuestionName;
  int32_t MXCount = 0, AddressCount = 0, HostNameCount = 0, IPv6Count = 0;
  std::vector<std::string> Names;
  std::vector<int32_t> Types, Classes, TTLs, Tags;
  std::vector<int32_t> MXPreferences;
  std::vector<std::string> MXExchanges;
  std::vector<uint32_t> Addresses;
  std::vector<std::array<uint8_t, 16>> IPv6Addresses;
  std::vector<std::string> HostNames;
  // Per answer, its value in full as AnswerTexts gives it ("" for data
  // that is not readable); the typed arrays keep their limits and HostNames
  // its 255-character texts.
  std::vector<std::string> AnswerValues;
  std::shared_ptr<TDNSServerConfig> ServerConfig;

 protected:
  bool SendToServers(int32_t qtype);
  bool TryServer(int index, const std::vector<std::string>& servers, int32_t qtype);

 private:
  enum class Received { kNone, kReply, kTruncated };
  Received ExchangeOn(TCustomWinSocket& socket);
  bool MatchesRequest(const std::string& reply) const;
  bool ExchangeTcp(const std::string& ip);
  Received last_ = Received::kNone;
  TCustomWinSocket* socket_ = nullptr;
};

class TDNSQueryCache : public TDnsQuery {
 public:
  TDNSQueryCache() = default;
  TDNSQueryCache(std::shared_ptr<TDNSCacheList> list, bool useList);
  bool Query(const std::string& name, int32_t qtype) override { return CachedQuery(name, qtype); }
  bool CachedQuery(const std::string& name, int32_t qtype);
  // Under the DNS lock: a live entry restored (lookup), or the reply stored.
  bool LookupOrStore(const std::string& name, int32_t qtype, bool lookup);
  void StoreEntry(TDNSCacheEntry& entry, const std::string& name, double now, int32_t qtype);
  void RestoreEntry(const TDNSCacheEntry& entry, double now);

  std::shared_ptr<TDNSCacheList> CacheList;
};

// A query object of the shared configuration: `TDNSQueryCache` with
// ServerConfig set to SharedDNSServerConfig().
std::unique_ptr<TDNSQueryCache> NewSharedQuery();

void SetupDNSServers(TDNSServerConfig& config, const std::string& servers, int32_t timeout,
                     int32_t retries, std::shared_ptr<TDNSCacheList> list, bool useCache);
// The configuration load's step: creates the shared configuration and cache
// list at the first call, then SetupDNSServers and the cache limit.
void ConfigureDNSResolver(const std::string& servers, int32_t timeout, int32_t retries,
                          bool useCache, int32_t cacheLimit);
// The shared configuration, null before the first configuration load.
std::shared_ptr<TDNSServerConfig> SharedDNSServerConfig();
void SetDNSCacheLimit(int32_t limit);
int32_t DNSCacheLimit();

void LockDNSCache();
void UnlockDNSCache();

bool LookupHostsFile(TDNSCacheList& list, const std::string& name, TDNSQueryCache& query);
void LoadHostsFile(TDNSCacheList& list, TDnsQuery& builder);

// The system's DNS servers (IPv4 "nameserver" lines of resolv.conf),
// ";"-separated, no trailing ";"; "" when unavailable.
std::string GetDNSServers();
// The IPv4 addresses of every interface, each followed by ";".
std::string GetLocalIPAddresses();

bool IsDNSAvailable();
void NoteDNSResult(bool success);

// For tests: the files read instead of the system's (Linux or Windows form).
void SetResolvConfPath(const std::string& path);
void SetDNSHostsFilePath(const std::string& path);

}  // namespace core
