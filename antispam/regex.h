// Regular expressions for the SpamAssassin tests and the text conditions of
// content filters, over PCRE2 (8-bit code units, no UTF: texts are bytes of
// the 8-bit code page; JIT-compiled where the platform has it).
//
// A compiled expression is named by a non-zero 32-bit handle from a table of
// live expressions, never by an address: a handle that was freed or never
// handed out names nothing, and every operation on it is harmless.
//
// Flag bits: 1 caseless ("i"), 4 multi-line ("m": ^ and $ at every line),
// 8 dot-all ("s": "." also matches a line end); 256 (always passed by the
// SpamAssassin loader) and every other bit mean nothing.
//
// Catastrophic patterns: every match runs under PCRE2's match limit, depth
// limit and heap limit (kRegexMatchLimit, kRegexDepthLimit,
// kRegexHeapLimitKiB). A match that reaches one answers "no match"; the
// first time a pattern does so, one line is logged (anti-spam log). JIT code
// backtracks on a 32 KiB stack; a match that needs more runs again in the
// interpreter under the same limits.
//
// Two ways to hold a compiled expression:
// - a shared pattern (RegexCompilePattern): reference-counted, owned by its
//   holders (a loaded rule set and every evaluation still using it) and
//   freed when the last one lets it go; matching it takes no lock at all;
// - a handle (RegexCompile), an entry of the module's handle table.
//
// Concurrency: each match has match data of its own (on the caller's
// stack), so many threads may run one pattern at once. The handle table and
// the pattern cache are guarded by reader/writer locks held only for a
// lookup (leaf locks); shared patterns never touch them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace antispam {

constexpr int32_t kRegexCaseless = 1;
constexpr int32_t kRegexMultiLine = 4;
constexpr int32_t kRegexDotAll = 8;
constexpr int32_t kRegexNoFlags = 256;

// Limits of one match (PCRE2's match, depth and heap limits).
constexpr uint32_t kRegexMatchLimit = 1000000;
constexpr uint32_t kRegexDepthLimit = 10000;
constexpr uint32_t kRegexHeapLimitKiB = 64 * 1024;

// Number of compiled patterns RegexMatch keeps for reuse.
constexpr size_t kRegexCacheSize = 1024;

class RegexPattern;
using RegexPatternRef = std::shared_ptr<const RegexPattern>;

// Compiles `pattern` into a shared pattern; null when it is rejected. The
// pattern ends at its first NUL byte.
RegexPatternRef RegexCompilePattern(std::string_view pattern, int32_t flags);
// Whether the pattern matches somewhere in `text` (every byte of it); a
// match that reaches a limit is no match.
bool RegexFinds(const RegexPattern& pattern, std::string_view text);
// How many times the pattern matches in `text`, each search going on after
// the previous match (one byte further after an empty one), stopping at
// `max` (0: no bound) or at a limit.
uint32_t RegexCountMatches(const RegexPattern& pattern, std::string_view text, uint32_t max);
// Compiled patterns alive in the process, shared ones and handles.
size_t RegexLivePatterns();

// Compiles `pattern`: a new handle, or 0 when the pattern is rejected. The
// pattern ends at its first NUL byte, as a zero-terminated text would.
int32_t RegexCompile(std::string_view pattern, int32_t flags);

// 1 when the expression of `handle` matches somewhere in `text` (every byte
// of it, NUL bytes included), else 0 (also for 0, a freed or unknown handle,
// or a match that reached a limit).
int32_t RegexExec(int32_t handle, std::string_view text);

// Gives the handle back. A freed, unknown or 0 handle does nothing.
void RegexFree(int32_t handle);

// Whether `pattern` matches `text`; false when the pattern is rejected.
// Compiled patterns are kept in a bounded cache (kRegexCacheSize), so a
// pattern matched against every line of a message is compiled once.
bool RegexMatch(std::string_view pattern, std::string_view text, int32_t flags);

// For tests and diagnostics.
// Why `pattern` is rejected ("" when it compiles).
std::string RegexCompileError(std::string_view pattern, int32_t flags);
// Live handles in the table.
size_t RegexLiveHandles();
// How many matches have stopped at a limit since the module state was made.
uint64_t RegexLimitHits();

}  // namespace antispam
