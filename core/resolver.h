// The resolver interface every DNS lookup of the anti-spam checks goes
// through: a name and a type (A, AAAA, TXT, MX, PTR) give answers, no such
// name, no data, or a temporary failure (DnsOutcome, core/dns.h).
//
// Answers as text: dotted quads (A), IPv6 texts (AAAA), one entry per TXT
// record with its strings joined, exchange names in answer order (MX) and
// names (PTR).
//
// TNetworkResolver asks the configured servers through one caching query
// object (the process-wide answer cache); TTableResolver answers from a
// table (tests and benchmarks).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dns.h"

namespace core {

class TResolver {
 public:
  virtual ~TResolver() = default;
  virtual DnsOutcome Resolve(const std::string& name, int32_t qtype,
                             std::vector<std::string>& answers) = 0;
};

class TNetworkResolver : public TResolver {
 public:
  explicit TNetworkResolver(std::unique_ptr<TDNSQueryCache> query);
  DnsOutcome Resolve(const std::string& name, int32_t qtype,
                     std::vector<std::string>& answers) override;

 private:
  std::unique_ptr<TDNSQueryCache> query_;
};

// A resolver over the configuration load's servers and cache; null before
// the first configuration load.
std::unique_ptr<TResolver> NewConfiguredResolver();

class TTableResolver : public TResolver {
 public:
  // The name exists (lookups of types it lacks give no data).
  void AddName(const std::string& name);
  // A record; TXT records with several strings give them joined.
  void Add(const std::string& name, int32_t qtype, const std::string& answer);
  // Lookups of the type (0: of every type) fail temporarily.
  void AddTimeout(const std::string& name, int32_t qtype);
  // A name with a CNAME answers the records of its target (chains of up to
  // 8 names; a loop answers no data).
  DnsOutcome Resolve(const std::string& name, int32_t qtype,
                     std::vector<std::string>& answers) override;
  size_t Lookups() const { return lookups_; }

 private:
  // What one name holds: its records by type in the order added (CNAME
  // among them) and the types whose lookups fail.
  struct Name {
    bool timeoutAll = false;
    std::vector<int32_t> timeouts;
    std::vector<std::pair<int32_t, std::vector<std::string>>> records;
  };
  // The name lower-cased without trailing dots, in key_ (kept between calls).
  const std::string& Key(const std::string& name);
  Name& Entry(const std::string& name);
  std::unordered_map<std::string, Name> names_;
  std::string key_;
  size_t lookups_ = 0;
};

}  // namespace core
