/*
 * Two resolvers turn a name and record type into a DnsOutcome with answer texts: one forwards to a
 * caching query object, the other walks an in-memory table. Both empty answers first and fill it
 * only when returning kAnswers. The table resolver changes key_ and lookups_ during a lookup
 * without locking.
 */
#include "core/resolver.h"

namespace core {

TNetworkResolver::TNetworkResolver(std::unique_ptr<TDNSQueryCache> query)
    : query_(std::move(query)) {}

DnsOutcome TNetworkResolver::Resolve(const std::string& name, int32_t qtype,
                                     std::vector<std::string>& answers) {
  answers.clear();
  const bool ok = query_->Query(name, qtype);
  // Outcome and AnswerTexts are given no name: they read what the Query just before left in
  // query_, so no other query may come between.
  const DnsOutcome o = query_->Outcome(ok, qtype);
  if (o != DnsOutcome::kAnswers) return o;
  answers = query_->AnswerTexts(qtype);
  // The text up to the first space is dropped: "10 mx.example.org" becomes "mx.example.org".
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

// The result refers to key_, which the next call overwrites, so use it at once.
const std::string& TTableResolver::Key(const std::string& name) {
  size_t len = name.size();
  while (len > 0 && name[len - 1] == '.') --len;
  key_.resize(len);
  for (size_t i = 0; i < len; ++i) {
    const char c = name[i];
    key_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key_;
}

TTableResolver::Name& TTableResolver::Entry(const std::string& name) { return names_[Key(name)]; }

void TTableResolver::AddName(const std::string& name) { Entry(name); }

void TTableResolver::Add(const std::string& name, int32_t qtype, const std::string& answer) {
  Name& n = Entry(name);
  for (auto& r : n.records)
    if (r.first == qtype) {
      r.second.push_back(answer);
      return;
    }
  n.records.push_back({qtype, {answer}});
}

void TTableResolver::AddTimeout(const std::string& name, int32_t qtype) {
  Name& n = Entry(name);
  if (qtype == 0) n.timeoutAll = true;
  else n.timeouts.push_back(qtype);
}

DnsOutcome TTableResolver::Resolve(const std::string& name, int32_t qtype,
                                   std::vector<std::string>& answers) {
  ++lookups_;
  answers.clear();
  const std::string* target = &name;
  for (int hop = 0; hop < 8; ++hop) {
    auto it = names_.find(Key(*target));
    // Only a missing first name is kNoSuchName; a CNAME leading to a missing name gives kNoData.
    if (it == names_.end()) return hop ? DnsOutcome::kNoData : DnsOutcome::kNoSuchName;
    const Name& n = it->second;
    if (n.timeoutAll) return DnsOutcome::kTemporaryFailure;
    // Timeouts are tested before records, so they win when a name has both.
    for (int32_t t : n.timeouts)
      if (t == qtype) return DnsOutcome::kTemporaryFailure;
    const std::vector<std::string>* cname = nullptr;
    for (const auto& r : n.records) {
      if (r.first == qtype) {
        answers = r.second;
        return DnsOutcome::kAnswers;
      }
      if (r.first == kDnsCNAME) cname = &r.second;
    }
    if (!cname || cname->empty()) return DnsOutcome::kNoData;
    target = &cname->front();
  }
  return DnsOutcome::kNoData;
}

}  // namespace core
