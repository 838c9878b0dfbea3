#define PCRE2_CODE_UNIT_WIDTH 8
#include "antispam/regex.h"

#include <pcre2.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/state.h"
#include "store/logwriter.h"

namespace antispam {
namespace {

constexpr uint8_t kAntispamLog = 9;
constexpr int32_t kMeaningfulFlags = kRegexCaseless | kRegexMultiLine | kRegexDotAll;
constexpr size_t kLoggedPatternChars = 200;

// Compiled patterns alive in the process (a count of objects, not state).
std::atomic<size_t> gLivePatterns{0};

}  // namespace

class RegexPattern {
 public:
  RegexPattern(pcre2_code* c, std::string_view p) : code(c), pattern(p) { ++gLivePatterns; }
  ~RegexPattern() {
    pcre2_code_free(code);
    --gLivePatterns;
  }
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  pcre2_code* code;
  std::string pattern;
  mutable std::atomic<bool> limitLogged{false};
};

namespace {

using Compiled = RegexPattern;

struct CacheEntry {
  std::shared_ptr<const Compiled> compiled;  // null: the pattern is rejected
  std::atomic<bool> used{true};
};

struct RegexState {
  std::shared_mutex handlesMu;
  std::unordered_map<int32_t, std::shared_ptr<const Compiled>> handles;
  int32_t nextHandle = 1;

  std::shared_mutex cacheMu;
  std::unordered_map<std::string, CacheEntry> cache;  // key: flags byte + pattern

  std::atomic<uint64_t> limitHits{0};
};

RegexState& State() { return core::ModuleState<RegexState>(); }

// Memory for one match: the match context and match data live in a buffer
// on the caller's stack; only the interpreter's larger backtracking frames go
// to the heap. Nothing is shared between matching threads and nothing is
// kept per thread (a thread-local object with a destructor would keep the
// shared library loaded after dlclose).
class MatchArena {
 public:
  static void* Alloc(PCRE2_SIZE size, void* data) {
    auto* a = static_cast<MatchArena*>(data);
    size_t need = (size + 15) & ~static_cast<size_t>(15);
    if (a->used_ + need <= sizeof a->buf_) {
      void* p = a->buf_ + a->used_;
      a->used_ += need;
      return p;
    }
    return ::operator new(size, std::nothrow);
  }
  static void Free(void* p, void* data) {
    auto* a = static_cast<MatchArena*>(data);
    if (!p || (p >= static_cast<void*>(a->buf_) && p < static_cast<void*>(a->buf_ + sizeof a->buf_)))
      return;
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char buf_[1024];
  size_t used_ = 0;
};

std::string_view UpToNul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

std::shared_ptr<const Compiled> Compile(std::string_view pattern, int32_t flags,
                                        std::string* error = nullptr) {
  pattern = UpToNul(pattern);
  uint32_t options = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
  if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
  if (flags & kRegexMultiLine) options |= PCRE2_MULTILINE;
  if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(err, buf, sizeof buf);
    if (error)
      *error = (n > 0 ? std::string(reinterpret_cast<const char*>(buf), n)
                         : "error " + std::to_string(err)) +
               " at offset " + std::to_string(offset);
    return nullptr;
  }
  // Without JIT support (or when it fails) the interpreter runs the pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::make_shared<Compiled>(code, pattern);
}

void LogLimit(const Compiled& c, int rc) {
  State().limitHits.fetch_add(1, std::memory_order_relaxed);
  if (c.limitLogged.exchange(true)) return;
  std::string what = rc == PCRE2_ERROR_MATCHLIMIT   ? "match limit"
                     : rc == PCRE2_ERROR_DEPTHLIMIT ? "depth limit"
                                                    : "memory limit";
  std::string shown = c.pattern.size() > kLoggedPatternChars
                          ? c.pattern.substr(0, kLoggedPatternChars) + "..."
                          : c.pattern;
  store::WriteLog(0, kAntispamLog, "AntiSpam",
                  "Regular expression '" + shown + "' stopped at the " + what +
                      "; counted as no match (logged once per pattern)",
                  1);
}

// Matches from the start of `text`, then on after each match while fewer
// than `max` were found (0: no bound); answers the number found.
uint32_t Exec(const Compiled& c, std::string_view text, uint32_t max = 1) {
  MatchArena arena;
  pcre2_general_context* general =
      pcre2_general_context_create(&MatchArena::Alloc, &MatchArena::Free, &arena);
  pcre2_match_context* context = pcre2_match_context_create(general);
  pcre2_match_data* data = pcre2_match_data_create(1, general);
  uint32_t found = 0;
  if (general && context && data) {
    pcre2_set_match_limit(context, kRegexMatchLimit);
    pcre2_set_depth_limit(context, kRegexDepthLimit);
    pcre2_set_heap_limit(context, kRegexHeapLimitKiB);
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE offset = 0;
    while (offset <= text.size() && (max == 0 || found < max)) {
      int rc = pcre2_match(c.code, subject, text.size(), offset, 0, data, context);
      // The JIT code backtracks on a 32 KiB stack; a pattern that needs more
      // runs again in the interpreter, whose frames are bounded by the limits.
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(c.code, subject, text.size(), offset, PCRE2_NO_JIT, data, context);
      if (rc < 0) {
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
            rc == PCRE2_ERROR_HEAPLIMIT)
          LogLimit(c, rc);
        break;
      }
      ++found;  // rc 0: matched, the vector was too small for the groups
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      // the next search starts after the match, one further after an empty one
      offset = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  pcre2_general_context_free(general);
  return found;
}

std::shared_ptr<const Compiled> Lookup(int32_t handle) {
  if (handle == 0) return nullptr;
  RegexState& s = State();
  std::shared_lock<std::shared_mutex> l(s.handlesMu);
  auto it = s.handles.find(handle);
  return it == s.handles.end() ? nullptr : it->second;
}

// Makes room for one more cache entry: drops the entries not used since the
// last sweep (a clock), or, when every entry was used, half of them.
void EvictLocked(RegexState& s) {
  size_t dropped = 0;
  for (auto it = s.cache.begin(); it != s.cache.end();) {
    if (!it->second.used.exchange(false, std::memory_order_relaxed)) {
      it = s.cache.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped) return;
  for (auto it = s.cache.begin(); it != s.cache.end() && s.cache.size() > kRegexCacheSize / 2;)
    it = s.cache.erase(it);
}

}  // namespace

RegexPatternRef RegexCompilePattern(std::string_view pattern, int32_t flags) {
  return Compile(pattern, flags);
}

bool RegexFinds(const RegexPattern& pattern, std::string_view text) {
  return Exec(pattern, text) > 0;
}

uint32_t RegexCountMatches(const RegexPattern& pattern, std::string_view text, uint32_t max) {
  return Exec(pattern, text, max);
}

size_t RegexLivePatterns() { return gLivePatterns.load(); }

int32_t RegexCompile(std::string_view pattern, int32_t flags) {
  std::shared_ptr<const Compiled> c = Compile(pattern, flags);
  if (!c) return 0;
  RegexState& s = State();
  std::unique_lock<std::shared_mutex> l(s.handlesMu);
  // Numbers are not handed out again soon after they were freed; past the
  // top they start again at 1, skipping live ones.
  for (;;) {
    int32_t h = s.nextHandle;
    s.nextHandle = h == INT32_MAX ? 1 : h + 1;
    if (s.handles.try_emplace(h, c).second) return h;
  }
}

int32_t RegexExec(int32_t handle, std::string_view text) {
  std::shared_ptr<const Compiled> c = Lookup(handle);
  return c && Exec(*c, text) > 0 ? 1 : 0;
}

void RegexFree(int32_t handle) {
  if (handle == 0) return;
  std::shared_ptr<const Compiled> gone;  // freed outside the lock
  RegexState& s = State();
  std::unique_lock<std::shared_mutex> l(s.handlesMu);
  auto it = s.handles.find(handle);
  if (it == s.handles.end()) return;
  gone = std::move(it->second);
  s.handles.erase(it);
}

bool RegexMatch(std::string_view pattern, std::string_view text, int32_t flags) {
  std::string key(1, static_cast<char>(flags & kMeaningfulFlags));
  key.append(UpToNul(pattern));
  RegexState& s = State();
  std::shared_ptr<const Compiled> c;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> l(s.cacheMu);
    auto it = s.cache.find(key);
    if (it != s.cache.end()) {
      found = true;
      c = it->second.compiled;
      it->second.used.store(true, std::memory_order_relaxed);
    }
  }
  if (!found) {
    c = Compile(pattern, flags);
    std::unique_lock<std::shared_mutex> l(s.cacheMu);
    if (s.cache.size() >= kRegexCacheSize) EvictLocked(s);
    auto [it, added] = s.cache.try_emplace(std::move(key));
    if (added) it->second.compiled = c;
    else c = it->second.compiled;  // another thread was first
  }
  return c && Exec(*c, text) > 0;
}

std::string RegexCompileError(std::string_view pattern, int32_t flags) {
  std::string error;
  Compile(pattern, flags, &error);
  return error;
}

size_t RegexLiveHandles() {
  RegexState& s = State();
  std::shared_lock<std::shared_mutex> l(s.handlesMu);
  return s.handles.size();
}

uint64_t RegexLimitHits() { return State().limitHits.load(); }

}  // namespace antispam
