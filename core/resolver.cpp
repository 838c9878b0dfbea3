#include "core/resolver.h"

namespace core {

TNetworkResolver::TNetworkResolver(std::unique_ptr<TDNSQueryCache> query)
    : query_(std::move(query)) {}

DnsOutcome TNetworkResolver::Resolve(const std::string& name, int32_t qtype,
                                     std::vector<std::string>& answers) {
  answers.clear();
  const bool ok = query_->Query(name, qtype);
  const DnsOutcome o = query_->Outcome(ok, qtype);
  if (o != DnsOutcome::kAnswers) return o;
  answers = query_->AnswerTexts(qtype);
  if (qtype == kDnsMX)
    for (std::string& a : answers) {
      const size_t sp = a.find(' ');
      if (sp != std::string::npos) a.erase(0, sp + 1);
    }
  return DnsOutcome::kAnswers;
}

std::unique_ptr<TResolver> NewConfiguredResolver() {
  if (!SharedDNSServerConfig()) return nullptr;
  return std::make_unique<TNetworkResolver>(NewSharedQuery());
}

std::string TTableResolver::Key(const std::string& name) {
  std::string k;
  k.reserve(name.size());
  for (char c : name) k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  while (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

void TTableResolver::AddName(const std::string& name) { names_.insert(Key(name)); }

void TTableResolver::Add(const std::string& name, int32_t qtype, const std::string& answer) {
  names_.insert(Key(name));
  records_[{Key(name), qtype}].push_back(answer);
}

void TTableResolver::AddTimeout(const std::string& name, int32_t qtype) {
  names_.insert(Key(name));
  timeouts_.insert({Key(name), qtype});
}

DnsOutcome TTableResolver::Resolve(const std::string& name, int32_t qtype,
                                   std::vector<std::string>& answers) {
  ++lookups_;
  answers.clear();
  std::string k = Key(name);
  for (int hop = 0; hop < 8; ++hop) {
    if (timeouts_.count({k, 0}) || timeouts_.count({k, qtype}))
      return DnsOutcome::kTemporaryFailure;
    if (!names_.count(k)) return hop ? DnsOutcome::kNoData : DnsOutcome::kNoSuchName;
    auto it = records_.find({k, qtype});
    if (it != records_.end()) {
      answers = it->second;
      return DnsOutcome::kAnswers;
    }
    auto cn = records_.find({k, kDnsCNAME});
    if (cn == records_.end() || cn->second.empty()) return DnsOutcome::kNoData;
    k = Key(cn->second.front());
  }
  return DnsOutcome::kNoData;
}

}  // namespace core
