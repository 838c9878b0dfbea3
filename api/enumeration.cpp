#include "api/enumeration.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "api/account_settings.h"
#include "api/propnames.h"
#include "api/state.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "store/accounts.h"
#include "store/dblayer.h"
#include "store/domains.h"

namespace api {
namespace {

using platform::RecordView;
namespace eo = store::enumoff;
namespace uo = store::useroff;

constexpr size_t kQueryMax = 255;
constexpr size_t kDomainTextMax = 95;  // the context's domain name
constexpr size_t kValueBuffer = 256;
constexpr size_t kCompiledKept = 256;  // distinct query texts kept compiled
constexpr size_t kRetiredKept = 32;    // freed contexts held back from reuse

// ---- compiled queries, per query text ----

struct QueryCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const TAccountQuery>> compiled;
};

std::shared_ptr<const TAccountQuery> CompiledQuery(std::string_view query) {
  auto& cache = core::ModuleState<QueryCache>();
  const std::string key(query);
  {
    std::lock_guard<std::mutex> l(cache.mu);
    auto it = cache.compiled.find(key);
    if (it != cache.compiled.end()) return it->second;
  }
  // Compiled outside the lock: the first use loads the constants file.
  auto q = std::make_shared<TAccountQuery>();
  // A query that cannot be used is not kept: its names are looked up again
  // for the next record (the constants file may have appeared meanwhile).
  if (!q->Compile(query)) return q;
  std::lock_guard<std::mutex> l(cache.mu);
  if (cache.compiled.size() >= kCompiledKept) cache.compiled.clear();
  return cache.compiled.emplace(key, std::move(q)).first->second;
}

// ---- live handles ----

struct EnumHandle {
  std::mutex mu;  // one call at a time on a handle
  platform::Record context{store::kUserEnumContextSize};
  bool databaseMode = false;
  bool open = true;
};

struct EnumRegistry {
  std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<EnumHandle>> live;
  // The last freed contexts keep their memory a while, so the address of a
  // handle just freed is not at once handed out again: a repeated
  // APIDoneUsers then finds nothing instead of closing a new walk.
  std::deque<std::shared_ptr<EnumHandle>> retired;
  std::once_flag filterInstalled;
};

EnumRegistry& Registry() { return core::ModuleState<EnumRegistry>(); }

std::shared_ptr<EnumHandle> FindHandle(const void* handle) {
  auto& reg = Registry();
  std::lock_guard<std::mutex> l(reg.mu);
  auto it = reg.live.find(handle);
  return it == reg.live.end() ? nullptr : it->second;
}

// The user filter goes into the store's hook once and stays there; a
// filter someone else installed first is kept.
void InstallFilter() {
  std::call_once(Registry().filterInstalled, [] {
    auto& hooks = store::AccountHooks();
    if (!hooks.queryFilter) hooks.queryFilter = AccountQueryFilter;
  });
}

// The domain text names the folder <config><domain>\: a listed domain
// written in another letter case is taken by its own name; a text that
// would leave the configuration folder is refused. In database storage a
// domain the list does not hold has no store: refused too (in file
// storage, users.cfg decides).
bool EnumerationDomain(const char* text, std::string& domain) {
  domain = text ? std::string(text) : std::string();
  if (domain.size() > 255) domain.resize(255);
  if (domain.find_first_of("\\/:") != std::string::npos) return false;
  if (!domain.empty() && domain.find_first_not_of('.') == std::string::npos) return false;
  const std::string lower = platform::AnsiLowerCase(domain);
  const int32_t i = store::LookupDomainIndex(lower);
  if (i < 0) return !store::DatabaseStorageActive();
  std::string listed = store::GetDomainNameByIndex(i);
  if (platform::AnsiLowerCase(listed) == lower) domain = std::move(listed);
  return true;
}

}  // namespace

// ---- the query ----

bool TAccountQuery::Compile(std::string_view query) {
  valid_ = false;
  slots_.clear();
  expression_ = core::TExpression();
  std::string q = platform::AnsiLowerCase(query.substr(0, std::min(query.size(), kQueryMax)));
  // Names for the tokens that the rest of the query cannot hold.
  std::string prefix = "_v";
  while (q.find(prefix) != std::string::npos) prefix.insert(0, "_");

  size_t pos = 0;
  for (;;) {
    const size_t start = q.find("u_", pos);
    if (start == std::string::npos) break;
    const size_t end = std::min(q.find(' ', start), q.find('=', start));
    if (end == std::string::npos) break;
    const std::string name = core::Trim(std::string_view(q).substr(start, end - start));
    const size_t quote = q.find('\'', end);
    const std::string op =
        core::Trim(std::string_view(q).substr(end, quote == std::string::npos ? q.npos : quote - end));
    int32_t index = -1;
    try {
      index = FindVariableIndex(name, PropFamily::Account);
    } catch (const PropertyNotFound&) {
      return false;
    }
    if (index < 0) return false;
    const PropEntry& entry = ApiConstants()[static_cast<size_t>(index)];
    Slot slot;
    slot.name = prefix + std::to_string(slots_.size());
    slot.number = entry.value;
    slot.type = entry.type;
    size_t replaceEnd = end;
    if (op == "like") {
      if (quote == std::string::npos) return false;
      const size_t close = q.find('\'', quote + 1);
      if (close == std::string::npos) return false;
      slot.like = true;
      slot.mask = q.substr(quote + 1, close - quote - 1);
      std::replace(slot.mask.begin(), slot.mask.end(), '%', '*');
      std::replace(slot.mask.begin(), slot.mask.end(), '_', '?');
      replaceEnd = close + 1;
    }
    // Blanks around the name keep it a name of its own whatever stands
    // beside it; the next search starts where the token stood.
    q.replace(start, replaceEnd - start, " " + slot.name + " ");
    slots_.push_back(std::move(slot));
    pos = start;
  }
  if (q.empty()) return false;
  core::ExprError error;
  if (!expression_.Parse(q, error)) return false;
  valid_ = true;
  return true;
}

bool TAccountQuery::Matches(const RecordView& record) const {
  if (!valid_ || record.size() < store::kUserRecordSize) return false;
  const core::ExprResolver resolver = [&](std::string_view name, core::ExprValue& value) {
    for (const Slot& slot : slots_) {
      if (slot.name != name) continue;
      const std::string v = QueryPropertyValue(record, slot.number, slot.type);
      value = slot.like ? core::ExprValue::OfBoolean(core::MatchWildcard(v, slot.mask))
                        : core::ExprValue::OfText(v);
      return true;
    }
    return false;
  };
  core::ExprValue result;
  core::ExprError error;
  if (!expression_.Evaluate(resolver, result, error)) return false;
  return core::ExprValueHolds(result);
}

std::string QueryPropertyValue(const RecordView& record, int32_t number, uint8_t type) {
  char buffer[kValueBuffer];
  const int32_t n = ReadUserProperty(record, number, buffer, static_cast<int32_t>(sizeof buffer));
  if (n < 0) return std::string();
  if (type == kPropInteger) {
    if (n >= 4) {
      int32_t v;
      std::memcpy(&v, buffer, 4);
      return std::to_string(v);
    }
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[i])) << (8 * i);
    return std::to_string(v);
  }
  return platform::AnsiLowerCase(std::string_view(buffer, static_cast<size_t>(n)));
}

bool AccountQueryFilter(std::string_view query, const RecordView& record) {
  return CompiledQuery(query)->Matches(record);
}

// ---- the exports ----

bool APIInitUsersQueryImpl(void** handle, const char* domain, const char* query) {
  if (!State().initialised || handle == nullptr) return false;
  *handle = nullptr;
  std::string q;
  if (query != nullptr) {
    q = query;
    if (q.size() > kQueryMax) q.resize(kQueryMax);
    InstallFilter();
  }
  std::string name;
  if (!EnumerationDomain(domain, name)) return false;
  auto h = std::make_shared<EnumHandle>();
  h->databaseMode = store::DatabaseStorageActive();
  if (!store::InitUserEnum(name, h->context, q, 0, 0)) return false;
  {
    auto& reg = Registry();
    std::lock_guard<std::mutex> l(reg.mu);
    reg.live.emplace(h->context.data(), h);
  }
  *handle = h->context.data();
  return true;
}

bool APIInitUsersImpl(void** handle, const char* domain) {
  return APIInitUsersQueryImpl(handle, domain, nullptr);
}

bool APINextUserImpl(void* handle, void* buffer, int32_t size) {
  if (!State().initialised || handle == nullptr) return false;
  auto h = FindHandle(handle);
  if (!h) return false;
  // Checked before reading, so a record is never read and dropped.
  if (buffer == nullptr || size < static_cast<int32_t>(store::kUserRecordSize)) return false;
  std::lock_guard<std::mutex> l(h->mu);
  if (!h->open) return false;
  RecordView context = h->context;
  RecordView record = context.Slice(eo::kRecord, store::kUserRecordSize);
  // The store applies the filter to users.cfg records; records from the
  // database layer pass through the same hook here.
  const std::string query = h->databaseMode ? context.Text(eo::kQuery, kQueryMax) : std::string();
  for (;;) {
    if (store::NextUserEnum(context)) return false;
    if (query.empty()) break;
    const auto& filter = store::AccountHooks().queryFilter;
    if (!filter || filter(query, record)) break;
  }
  std::memcpy(buffer, record.data(), store::kUserRecordSize);
  if (record.U8(uo::kAccountType) == store::kMailingList && record.U8(uo::kListServerFlag) != 0)
    static_cast<uint8_t*>(buffer)[uo::kAccountType] = store::kListServer;
  return true;
}

bool EnumerationPosition(void* handle, int32_t& index, std::string& domain) {
  auto h = handle ? FindHandle(handle) : nullptr;
  if (!h) return false;
  std::lock_guard<std::mutex> l(h->mu);
  const RecordView context = h->context;
  index = context.I32(eo::kIndex);
  domain = context.Text(eo::kDomain, kDomainTextMax);
  return true;
}

void APIDoneUsersImpl(void* handle) {
  if (!State().initialised || handle == nullptr) return;
  std::shared_ptr<EnumHandle> h;
  {
    auto& reg = Registry();
    std::lock_guard<std::mutex> l(reg.mu);
    auto it = reg.live.find(handle);
    if (it == reg.live.end()) return;
    h = it->second;
    reg.live.erase(it);
    reg.retired.push_back(h);
    if (reg.retired.size() > kRetiredKept) reg.retired.pop_front();
  }
  std::lock_guard<std::mutex> l(h->mu);
  if (h->open) store::DoneUserEnum(h->context);
  h->open = false;
}

size_t LiveEnumerationHandles() {
  auto& reg = Registry();
  std::lock_guard<std::mutex> l(reg.mu);
  return reg.live.size();
}

}  // namespace api
