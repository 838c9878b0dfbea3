#include "delivery/textscanmatch.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/state.h"
#include "core/strings.h"
#include "core/xml.h"
#include "delivery/filtereval.h"
#include "delivery/textscan.h"
#include "platform/codepage.h"

namespace delivery {

// ---- the automaton ----

namespace {

// Fills the nibble tables of a byte set: the bytes of each high nibble
// form a set of low nibbles, each distinct set a bit of its own (up to
// eight; further sets share the last bit, which then lets more bytes
// through but never stops one of the set).
template <class Tables>
void FillNibbleSet(const std::array<bool, 256>& set, Tables& t) {
  uint16_t lows[16] = {};
  for (int b = 0; b < 256; ++b)
    if (set[b]) lows[b >> 4] |= static_cast<uint16_t>(1u << (b & 15));
  std::vector<uint16_t> bits;
  std::array<int, 16> bitOf{};
  bitOf.fill(-1);
  for (int h = 0; h < 16; ++h) {
    if (lows[h] == 0) continue;
    auto it = std::find(bits.begin(), bits.end(), lows[h]);
    if (it != bits.end()) {
      bitOf[h] = static_cast<int>(it - bits.begin());
    } else if (bits.size() < 8) {
      bitOf[h] = static_cast<int>(bits.size());
      bits.push_back(lows[h]);
    } else {
      bitOf[h] = 7;
      bits[7] |= lows[h];
    }
  }
  for (int h = 0; h < 16; ++h) {
    t.high[h] = bitOf[h] < 0 ? 0 : static_cast<uint8_t>(1u << bitOf[h]);
    t.low[h] = 0;
  }
  for (size_t k = 0; k < bits.size(); ++k)
    for (int l = 0; l < 16; ++l)
      if (bits[k] >> l & 1) t.low[l] |= static_cast<uint8_t>(1u << k);
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)

bool TextAutomaton::VectorSkipAvailable() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

namespace {

// A bit per byte of p[0..64) that is in the set (the tables repeated in
// both halves of the register: shuffles stay within 16-byte lanes).
__attribute__((target("avx2"))) inline uint64_t InSet64(const uint8_t* p, const uint8_t* low,
                                                        const uint8_t* high) {
  const __m256i lowTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i highTable =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  uint64_t mask = 0;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i l = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(v, nibble));
    const __m256i h =
        _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256());
    mask |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(out))) << (32 * k);
  }
  return mask;
}

}  // namespace

__attribute__((target("avx2"))) size_t TextAutomaton::SkipVector(const uint8_t* bytes, size_t i,
                                                                size_t n) const {
  for (; i + kVectorSpan <= n; i += 64) {
    uint64_t hits = InSet64(bytes + i, firstSet_.low, firstSet_.high) &
                    InSet64(bytes + i + 1, secondSet_.low, secondSet_.high) &
                    InSet64(bytes + i + 2, thirdSet_.low, thirdSet_.high);
    while (hits != 0) {
      const size_t j = i + static_cast<size_t>(std::countr_zero(hits));
      if (CandidateAt(bytes, j)) return j;
      hits &= hits - 1;
    }
  }
  return i;
}

#else

bool TextAutomaton::VectorSkipAvailable() { return false; }
size_t TextAutomaton::SkipVector(const uint8_t*, size_t i, size_t) const { return i; }

#endif

void TextAutomaton::Add(std::string_view pattern, uint32_t condition) {
  if (pattern.empty()) return;
  uint32_t s = 0;
  for (char ch : pattern) {
    const auto b = static_cast<uint8_t>(ch);
    uint32_t n = Goto(s, b);
    if (n == kNone) {
      n = static_cast<uint32_t>(nodes_.size());
      auto& next = nodes_[s].next;
      next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(b, 0u)),
                  std::make_pair(b, n));
      nodes_.emplace_back();
    }
    s = n;
  }
  nodes_[s].own.push_back({condition, static_cast<uint32_t>(pattern.size())});
}

uint32_t TextAutomaton::Goto(uint32_t state, uint8_t byte) const {
  const auto& next = nodes_[state].next;
  auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(byte, 0u));
  return it != next.end() && it->first == byte ? it->second : kNone;
}

uint32_t TextAutomaton::Walk(uint32_t state, uint8_t byte) const {
  for (;;) {
    const uint32_t n = Goto(state, byte);
    if (n != kNone) return n;
    if (state == 0) return 0;
    state = nodes_[state].fail;
  }
}

void TextAutomaton::Build(const char* fold, bool vectorSkip) {
  for (int b = 0; b < 256; ++b) fold_[b] = fold ? static_cast<uint8_t>(fold[b]) : static_cast<uint8_t>(b);
  // Failure links breadth first; a node's output link is itself when it
  // has outputs, else its failure node's.
  std::deque<uint32_t> queue;
  for (const auto& [b, n] : nodes_[0].next) {
    nodes_[n].fail = 0;
    queue.push_back(n);
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    Node& node = nodes_[s];
    node.outLink = node.own.empty() ? nodes_[node.fail].outLink : s;
    for (const auto& [b, n] : node.next) {
      uint32_t f = node.fail;
      while (f != 0 && Goto(f, b) == kNone) f = nodes_[f].fail;
      const uint32_t g = Goto(f, b);
      nodes_[n].fail = g != kNone && g != n ? g : 0;
      queue.push_back(n);
    }
  }
  for (Node& node : nodes_) {
    node.outBegin = static_cast<uint32_t>(outputs_.size());
    outputs_.insert(outputs_.end(), node.own.begin(), node.own.end());
    node.outEnd = static_cast<uint32_t>(outputs_.size());
    node.own.clear();
    node.own.shrink_to_fit();
  }
  // Byte classes: every byte some pattern holds gets a class of its own,
  // all others share class 0.
  std::array<bool, 256> used{};
  for (const Node& node : nodes_)
    for (const auto& e : node.next) used[e.first] = true;
  for (int b = 0; b < 256; ++b) starts_[b] = Goto(0, fold_[b]) != kNone;
  for (int b = 0; b < 256; ++b) {
    if (!starts_[b]) continue;
    const uint32_t first = Goto(0, fold_[b]);
    const bool single = nodes_[first].outEnd > nodes_[first].outBegin;
    for (int next = 0; next < 256; ++next)
      if (single || Goto(first, fold_[next]) != kNone) {
        const uint32_t pair = static_cast<uint32_t>(next) << 8 | static_cast<uint32_t>(b);
        pairs_[pair >> 6] |= uint64_t{1} << (pair & 63);
      }
  }
  // Three-byte beginnings; a pattern of one or two bytes lets any bytes
  // follow it.
  auto setTriple = [&](uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t t = TripleIndex(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                   static_cast<uint8_t>(c));
    triples_[t >> 6] |= uint64_t{1} << (t & 63);
  };
  std::array<bool, 256> thirdKey{};
  bool anyThird = false;
  for (const auto& [b0, n1] : nodes_[0].next) {
    const bool single = nodes_[n1].outEnd > nodes_[n1].outBegin;
    anyThird |= single;
    for (uint32_t x = 0; x < 32 && single; ++x)
      for (uint32_t y = 0; y < 32; ++y) setTriple(b0, x, y);
    for (const auto& [b1, n2] : nodes_[n1].next) {
      if (nodes_[n2].outEnd > nodes_[n2].outBegin) {
        anyThird = true;
        for (uint32_t y = 0; y < 32; ++y) setTriple(b0, b1, y);
      }
      for (const auto& e : nodes_[n2].next) {
        setTriple(b0, b1, e.first);
        thirdKey[e.first] = true;
      }
    }
  }
  std::array<bool, 256> first{}, second{};
  for (uint32_t pair = 0; pair < 65536; ++pair)
    if (PairBit(pair)) first[pair & 255] = second[pair >> 8] = true;
  FillNibbleSet(first, firstSet_);
  FillNibbleSet(second, secondSet_);
  std::array<bool, 256> third{};
  for (int b = 0; b < 256; ++b) third[b] = anyThird || thirdKey[fold_[b]];
  FillNibbleSet(third, thirdSet_);
  vectorSkip_ = vectorSkip && VectorSkipAvailable();
  uint8_t own[256] = {};
  classes_ = 1;
  for (int b = 0; b < 256; ++b) own[b] = used[b] ? static_cast<uint8_t>(classes_++) : 0;
  for (int b = 0; b < 256; ++b) classOf_[b] = own[fold_[b]];
  if (classes_ > 256) return;  // cannot happen with 255 used bytes plus class 0 ...
  // ... but a dense table is only built while it stays small (16 MB).
  const uint64_t cells = static_cast<uint64_t>(nodes_.size()) * classes_;
  if (cells > (16u << 20) / sizeof(uint32_t)) return;
  std::array<int, 256> sample{};  // a (folded) byte of each class
  sample.fill(-1);
  for (int b = 255; b >= 0; --b) sample[own[b]] = b;
  dense_.assign(cells, 0);
  for (uint32_t s = 0; s < nodes_.size(); ++s)
    for (uint32_t k = 0; k < classes_; ++k) {
      const uint32_t n = sample[k] < 0 ? 0 : Walk(s, static_cast<uint8_t>(sample[k]));
      dense_[s * classes_ + k] = nodes_[n].outLink != kNone ? n | kOutputBit : n;
    }
}

// ---- the program ----

namespace {

enum Kind : uint8_t { kStream, kAnchored, kRegex, kGeneric };
enum Group : uint8_t { kCaseSensitiveGroup = 1, kStripGroup = 2, kRawAutomata = 4 };
constexpr uint8_t kCaseSensitive = 1, kStripHtml = 2, kWholeWords = 4;
constexpr size_t kTokenHead = 8;
constexpr size_t kProgramCacheSize = 64;
constexpr int32_t kRegexMultiLine = 4;
constexpr size_t kJoinedBlockBytes = 65536;

struct LowerTable {
  std::array<char, 256> t;
  LowerTable() {
    for (int b = 0; b < 256; ++b) t[b] = platform::AnsiLowerChar(static_cast<char>(b));
  }
};
const LowerTable& Lower() {
  static const LowerTable table;
  return table;
}
void LowerInto(std::string_view in, std::string& out) {
  const auto& t = Lower().t;
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = t[static_cast<unsigned char>(in[i])];
}

bool IsWordByte(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The positive form of a comparison (the one a negative code negates).
uint8_t PositiveForm(uint8_t comparison) {
  switch (comparison) {
    case 1: return 0;
    case 5: return 4;
    case 6: return 2;
    case 7: return 3;
    case 9: return 8;
    case 11: return 10;
    case 13: return 12;
    default: return comparison;
  }
}

bool WordAt(std::string_view text, std::string_view value, size_t at, bool whole) {
  if (text.compare(at, value.size(), value) != 0) return false;
  if (!whole) return true;
  const size_t after = at + value.size();
  return (at == 0 || !IsWordByte(text[at - 1])) &&
         (after >= text.size() || !IsWordByte(text[after]));
}

// The positive anchored comparisons (0 equal, 2 starts with, 3 ends with).
bool AnchoredHolds(uint8_t positive, std::string_view text, std::string_view value, bool whole) {
  switch (positive) {
    case 0: return text == value;
    case 2: return text.size() >= value.size() && WordAt(text, value, 0, whole);
    case 3: {
      if (text.size() < value.size() ||
          text.compare(text.size() - value.size(), value.size(), value) != 0)
        return false;
      const size_t before = text.size() - value.size();
      return !whole || before == 0 || !IsWordByte(text[before - 1]);
    }
    default: return false;
  }
}

// Whether a pattern that matches a line also matches, with ^ and $ at
// every line end, the same line among others joined by line feeds: true
// unless it tests the subject's own start or end (\A \Z \z \G), looks
// around or sets options ("(?" other than "(?:"), uses verbs ("(*") or
// possessive quantifiers, which could fail where the line ended.
bool MatchesWithinJoinedLines(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const char ch = p[i];
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (ch == '\\') {
      if (next == 'A' || next == 'Z' || next == 'z' || next == 'G') return false;
      ++i;
    } else if (ch == '(' && (next == '*' || (next == '?' && (i + 2 >= p.size() || p[i + 2] != ':')))) {
      return false;
    } else if ((ch == '+' || ch == '*' || ch == '?' || ch == '}') && next == '+') {
      return false;
    }
  }
  return true;
}

// A text every match of the pattern holds (ASCII only, at least two
// characters), or "": the plain characters at its start, after one "\b"
// or "^", without the last when a quantifier follows it. A pattern with
// "|" anywhere gives "".
std::string RequiredLiteral(std::string_view p) {
  if (p.find('|') != std::string_view::npos) return {};
  size_t i = 0;
  if (p.substr(0, 2) == "\\b") i = 2;
  else if (p.substr(0, 1) == "^") i = 1;
  std::string out;
  for (; i < p.size(); ++i) {
    const char ch = p[i];
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == ' ' || ch == '_' || ch == '-' ||
                       ch == ':' || ch == '@' || ch == ',' || ch == ';' || ch == '\'' ||
                       ch == '"' || ch == '/' || ch == '=' || ch == '<' || ch == '>' ||
                       ch == '!' || ch == '%' || ch == '&' || ch == '~';
    if (!plain) break;
    out += ch;
  }
  if (i < p.size() && (p[i] == '?' || p[i] == '*' || p[i] == '{') && !out.empty()) out.pop_back();
  return out.size() >= 2 ? out : std::string();
}

struct ProgramCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ScanProgram>> programs;
};

// Whether the compiled patterns answer as the line matcher does: they do
// while regexMatch still holds the matcher they were wired with.
bool CompiledRegexUsable() {
  const ContentFilterHooks& h = FilterHooks();
  if (!h.regexCompile || !h.regexCompiledLike) return false;
  const auto* fn = h.regexMatch.target<RegexLineMatch>();
  return fn && *fn == h.regexCompiledLike;
}

}  // namespace

struct ScanCondition {
  uint32_t resultAt = 0;  // the result byte in the condition text
  uint8_t field = 0, comparison = 0, positive = 0, options = 0;
  bool negative = false;
  Kind kind = kGeneric;
  uint8_t group = 0;
  std::string value;     // as written in the condition
  std::string prepared;  // the value compared (lower-cased unless case-sensitive)
  std::shared_ptr<const TScanRegex> regex;
  // The same pattern with ^ and $ at every line: tried once over many
  // joined lines of unencoded parts before they are matched one by one.
  std::shared_ptr<const TScanRegex> joinedLines;
};

struct ScanProgram {
  std::vector<ScanCondition> conditions;
  // One automaton per pass (body 0-3, raw 4-7) and handling (bit 0 case,
  // bit 1 tags removed).
  std::array<TextAutomaton, 8> automata;
  std::array<std::vector<uint32_t>, 3> lineWise;  // anchored, regex, generic; by pass
  std::array<std::vector<uint32_t>, 3> blockRegex;  // regex with a joined-lines form; by pass
  // The required texts of joined-lines expressions without HTML handling,
  // case folded, by pass: an expression whose text a block lacks is not
  // tried on it.
  std::array<TextAutomaton, 3> literals;
  bool compiledRegex = false;
  std::vector<uint8_t> hasLiteral;  // by condition
  // The conditions of each pass and of each automaton (all open when a
  // message starts).
  std::array<int, 3> inPass{};
  std::array<int, 8> inGroup{};
};

std::shared_ptr<const ScanProgram> GetScanProgram(const std::string& t) {
  const bool regexUsable = CompiledRegexUsable();
  // The key: the text with every result byte cleared.
  std::string key = t;
  key += regexUsable ? '\x01' : '\x00';
  struct Token {
    size_t pos, end;
  };
  // Each token's end (values are short: a loop beats a library call).
  auto forTokens = [&t](auto&& f) {
    for (size_t pos = 0; pos + kTokenHead < t.size() + 1;) {
      size_t end = std::min(t.size(), pos + kTokenHead);
      while (end < t.size() && t[end] != kTokenEnd) ++end;
      if (end == t.size()) break;
      f(Token{pos, end});
      pos = end + 1;
    }
  };
  forTokens([&key](const Token& k) { key[k.pos] = '\0'; });
  ProgramCache& cache = core::ModuleState<ProgramCache>();
  {
    std::lock_guard<std::mutex> l(cache.mu);
    auto it = cache.programs.find(key);
    if (it != cache.programs.end()) return it->second;
  }
  std::vector<Token> tokens;
  forTokens([&tokens](const Token& k) { tokens.push_back(k); });
  auto p = std::make_shared<ScanProgram>();
  p->compiledRegex = regexUsable;
  for (const Token& k : tokens) {
    const auto field = static_cast<uint8_t>(t[k.pos + 2]);
    if (field != 6 && field != 13) continue;
    ScanCondition c;
    c.resultAt = static_cast<uint32_t>(k.pos);
    c.field = field;
    c.comparison = static_cast<uint8_t>(t[k.pos + 4]);
    if (c.comparison > 13) continue;  // never evaluated to a change
    c.options = static_cast<uint8_t>(t[k.pos + 6]);
    c.negative = IsNegativeComparison(c.comparison);
    c.positive = PositiveForm(c.comparison);
    c.value = DecodeTokenValue(std::string_view(t).substr(k.pos + kTokenHead, k.end - k.pos - kTokenHead));
    const bool caseSensitive = c.options & kCaseSensitive;
    if (caseSensitive || c.positive == 10) c.prepared = c.value;
    else LowerInto(c.value, c.prepared);
    const bool variables = c.value.find("%%") != std::string::npos;
    if (variables || c.positive == 12) {
      c.kind = kGeneric;
    } else if (c.positive == 10) {
      c.kind = kGeneric;
      if (regexUsable) {
        const int32_t flags = caseSensitive ? 256 : 257;
        c.regex = FilterHooks().regexCompile(c.value, flags);
        if (c.regex) c.kind = kRegex;
        if (c.regex && MatchesWithinJoinedLines(c.value))
          c.joinedLines = FilterHooks().regexCompile(c.value, flags | kRegexMultiLine);
      }
    } else if (c.positive == 4 || c.positive == 8) {
      c.kind = c.positive == 4 && c.prepared.empty() ? kGeneric : kStream;
    } else {
      c.kind = kAnchored;
    }
    const auto index = static_cast<uint32_t>(p->conditions.size());
    if (c.kind == kStream) {
      c.group = (caseSensitive ? kCaseSensitiveGroup : 0) | ((c.options & kStripHtml) ? kStripGroup : 0) |
                (field == 13 ? kRawAutomata : 0);
      TextAutomaton& a = p->automata[c.group];
      if (c.positive == 4) {
        a.Add(c.prepared, index);
      } else if (c.prepared.find(';') == std::string::npos) {
        a.Add(c.prepared, index);  // one item, searched as it stands
      } else {
        // The items, each trimmed; empty items find nothing.
        const std::string items = c.prepared + ";";
        size_t start = 0;
        for (size_t semi = items.find(';'); semi != std::string::npos;
             semi = items.find(';', start)) {
          a.Add(core::Trim(std::string_view(items).substr(start, semi - start)), index);
          start = semi + 1;
        }
      }
    } else {
      const int pass = c.field == 6 ? kPassBody : kPassRaw;
      if (c.joinedLines) {
        p->blockRegex[pass].push_back(index);
        const std::string literal =
            c.options & kStripHtml ? std::string() : RequiredLiteral(c.value);
        p->hasLiteral.resize(index + 1, 0);
        if (!literal.empty()) {
          std::string folded;
          LowerInto(literal, folded);
          p->literals[pass].Add(folded, index);
          p->hasLiteral[index] = 1;
        }
      } else {
        p->lineWise[pass].push_back(index);
      }
    }
    p->conditions.push_back(std::move(c));
  }
  p->hasLiteral.resize(p->conditions.size(), 0);
  for (const ScanCondition& sc : p->conditions) {
    ++p->inPass[sc.field == 6 ? kPassBody : kPassRaw];
    if (sc.kind == kStream) ++p->inGroup[sc.group];
  }
  for (TextAutomaton& a : p->literals) a.Build(Lower().t.data());
  for (uint8_t g = 0; g < p->automata.size(); ++g)
    p->automata[g].Build(g & kCaseSensitiveGroup ? nullptr : Lower().t.data());
  std::lock_guard<std::mutex> l(cache.mu);
  if (cache.programs.size() >= kProgramCacheSize) cache.programs.clear();
  return cache.programs.emplace(std::move(key), std::move(p)).first->second;
}

// ---- the matcher ----

struct ScanMatcher::State {
  TSMTPConnection& c;
  TContentFilterRecord& r;
  std::shared_ptr<const ScanProgram> p;
  std::vector<uint8_t> done;
  std::vector<uint8_t> retired;  // stopped at the regex limit: left as it is
  std::array<int, 8> openInGroup{};  // undecided conditions of each automaton
  std::array<int, 3> open{};                        // [pass]
  std::array<std::vector<uint32_t>, 3> lineWise;    // undecided line-wise conditions
  std::array<std::vector<uint32_t>, 3> blockRegex;  // undecided, tried on joined lines
  // Match texts kept for the joined-lines expressions (lines of unencoded
  // parts, header blocks, and decoded texts of encoded parts each with the
  // previous one): each followed by a line feed.
  std::string joined;
  std::vector<size_t> joinedEnds;
  std::vector<uint8_t> joinedFlags;  // 1 body, 2 raw, 4 body in HTML, 8 raw in HTML
  // The running stream of continued texts.
  std::array<uint32_t, 8> state{};
  std::array<bool, 8> streaming{};  // the group's automaton walks this stream
  uint64_t streamed = 0;            // bytes of the stream so far
  std::array<char, 512> history{};  // its last bytes (for whole-word tests)
  std::vector<uint32_t> pendingAfter;  // whole-word matches waiting for the next byte
  uint64_t regexBudget = kScanRegexMessageBudget;
  std::string matchStore, matchLower, stripped, strippedLower;

  State(TSMTPConnection& ctx, TContentFilterRecord& rec, std::shared_ptr<const ScanProgram> prog)
      : c(ctx), r(rec), p(std::move(prog)) {
    done.assign(p->conditions.size(), 0);
    retired.assign(p->conditions.size(), 0);
    open = p->inPass;
    openInGroup = p->inGroup;
    lineWise = p->lineWise;
    blockRegex = p->blockRegex;
  }

  static int PassOf(const ScanCondition& sc) { return sc.field == 6 ? kPassBody : kPassRaw; }

  void Decide(uint32_t k) {
    if (done[k]) return;
    done[k] = 1;
    const ScanCondition& sc = p->conditions[k];
    r.ConditionText[sc.resultAt] = sc.negative ? '\x00' : '\x01';
    --open[PassOf(sc)];
    if (sc.kind == kStream) --openInGroup[sc.group];
  }

  bool GroupWanted(uint8_t g, bool body, bool raw) const {
    return openInGroup[g] > 0 && !p->automata[g].Empty() && ((g & kRawAutomata) ? raw : body);
  }

  char HistoryAt(uint64_t at) const { return history[at % history.size()]; }

  void ResolvePending(bool boundary) {
    if (boundary)
      for (uint32_t k : pendingAfter) Decide(k);
    pendingAfter.clear();
  }

  bool StreamsOnly(bool body, bool raw, bool bodyHtml, bool rawHtml) const {
    for (int pass : {kPassBody, kPassRaw}) {
      if (!(pass == kPassBody ? body : raw)) continue;
      if (!lineWise[pass].empty() || !blockRegex[pass].empty()) return false;
      if (pass == kPassBody ? bodyHtml : rawHtml) {
        const uint8_t base = pass == kPassRaw ? kRawAutomata : 0;
        if (openInGroup[base | kStripGroup] > 0 ||
            openInGroup[base | kStripGroup | kCaseSensitiveGroup] > 0)
          return false;
      }
    }
    return true;
  }

  void EndStream() {
    ResolvePending(true);
    state.fill(0);
    streaming.fill(false);
    streamed = 0;
  }

  // Walks automaton g over a text: in the running stream (stream true), or
  // over a text of its own. accept(k) tells whether an output counts.
  template <class Accept>
  void Run(uint8_t g, std::string_view text, bool stream, Accept&& accept) {
    const TextAutomaton& a = p->automata[g];
    uint32_t s = stream ? state[g] : 0;
    const uint64_t base = stream ? streamed : 0;
    // Locals the compiler may keep in registers (bytes of the text could
    // alias anything reached through a pointer).
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    const bool* starts = a.StartsTable();
    const uint32_t* dense = a.DenseTable();
    const uint8_t* classOf = a.ClassTable();
    const uint32_t classes = a.ClassCount();
    for (size_t i = 0; i < n; ++i) {
      if (s == 0) {
        // At the root: skip the bytes no pattern starts at (judged by the
        // byte and the next one; the last byte by itself).
        i = a.SkipFromRoot(bytes, i, n);
        if (i + 1 == n && !starts[bytes[i]]) break;
      }
      s = dense ? dense[s * classes + classOf[bytes[i]]] : a.Step(s, bytes[i]);
      if (!(s & TextAutomaton::kOutputBit)) continue;
      s &= ~TextAutomaton::kOutputBit;
      a.ForOutputs(s, [&](const TextAutomaton::Output& o) {
        const uint32_t k = o.condition;
        if (done[k] || !accept(k)) return;
        if (p->conditions[k].options & kWholeWords) {
          const uint64_t start = base + i + 1 - o.length;  // of the match in the stream
          if (start > 0) {
            const char before =
                start - 1 >= base ? text[start - 1 - base] : HistoryAt(start - 1);
            if (IsWordByte(before)) return;
          }
          if (i + 1 < text.size()) {
            if (IsWordByte(text[i + 1])) return;
          } else if (stream) {
            pendingAfter.push_back(k);  // the next text tells
            return;
          }
        }
        Decide(k);
      });
    }
    if (stream) state[g] = s;
  }

  void Unit(std::string_view text, std::string_view previous, bool continued, bool body,
            bool raw, bool bodyHtml, bool rawHtml) {
    if (!continued) EndStream();
    if (!pendingAfter.empty() && !text.empty()) ResolvePending(!IsWordByte(text[0]));
    auto htmlFor = [&](const ScanCondition& sc) { return sc.field == 6 ? bodyHtml : rawHtml; };
    // The automata over the stream (they fold case themselves).
    for (uint8_t g = 0; g < 8; ++g) {
      if (!GroupWanted(g, body, raw)) continue;
      if ((g & kStripGroup) && ((g & kRawAutomata) ? rawHtml : bodyHtml))
        continue;  // tags are removed line by line below
      if (!streaming[g]) {
        // An automaton that joins a running stream late starts from its root.
        state[g] = 0;
        streaming[g] = true;
      }
      Run(g, text, true, [](uint32_t) { return true; });
    }
    // The match text (the previous text and this one) and whether it holds
    // a "<", made only when a condition needs them.
    std::string_view match = text;
    bool matchReady = previous.empty();
    int tags = -1;
    auto Match = [&]() -> std::string_view {
      if (!matchReady) {
        matchStore.assign(previous);
        matchStore.append(text);
        match = matchStore;
        matchReady = true;
      }
      return match;
    };
    auto HasTag = [&]() {
      if (tags < 0) tags = Match().find('<') != std::string_view::npos ? 1 : 0;
      return tags == 1;
    };
    // The strip automata of HTML passes: each match text on its own, with
    // the tags removed when it holds a "<".
    bool matchLowered = false, strippedDone = false, strippedLowered = false;
    auto variant = [&](bool strip, bool caseSensitive) -> std::string_view {
      if (strip) {
        if (!strippedDone) stripped = core::StripHTMLTags(Match(), false);
        strippedDone = true;
        if (caseSensitive) return stripped;
        if (!strippedLowered) LowerInto(stripped, strippedLower);
        strippedLowered = true;
        return strippedLower;
      }
      if (caseSensitive) return Match();
      if (!matchLowered) LowerInto(Match(), matchLower);
      matchLowered = true;
      return matchLower;
    };
    for (uint8_t g = 0; g < 8; ++g) {
      if (!(g & kStripGroup) || !GroupWanted(g, body, raw)) continue;
      if (!((g & kRawAutomata) ? rawHtml : bodyHtml)) continue;
      Run(g, HasTag() ? variant(true, true) : Match(), false, [](uint32_t) { return true; });
      streaming[g] = false;
    }
    // The joined-lines expressions: every match text waits in the block,
    // a continued one as the line-wise conditions see it (the previous
    // decoded text and this one).
    if ((body && !blockRegex[kPassBody].empty()) || (raw && !blockRegex[kPassRaw].empty()))
      AddJoined(Match(), body, raw, bodyHtml, rawHtml);
    // The line-wise conditions.
    for (int pass : {kPassBody, kPassRaw}) {
      if (!(pass == kPassBody ? body : raw)) continue;
      std::vector<uint32_t>& list = lineWise[pass];
      for (size_t i = 0; i < list.size();) {
        const uint32_t k = list[i];
        const ScanCondition& sc = p->conditions[k];
        if (!done[k]) Evaluate(k, sc, Match(), htmlFor(sc), HasTag(), variant);
        if (done[k] || retired[k]) {
          list[i] = list.back();
          list.pop_back();
        } else {
          ++i;
        }
      }
    }
    // Keep the stream's last bytes.
    for (size_t i = text.size() > history.size() ? text.size() - history.size() : 0;
         i < text.size(); ++i)
      history[(streamed + i) % history.size()] = text[i];
    streamed += text.size();
  }

  // Matches one text under the message's budget: 1 decided, 0 no match,
  // -1 stopped at the limit (the condition is not run again).
  int RegexOnText(uint32_t k, const TScanRegex& regex, std::string_view tested) {
    if (regexBudget == 0 || retired[k]) return -1;
    const auto limit =
        static_cast<uint32_t>(std::min<uint64_t>(kScanRegexMatchLimit, regexBudget));
    const int m = regex.Match(tested, limit);
    if (m > 0) {
      Decide(k);
    } else if (m < 0) {
      // Stopped at its limit: no match, and not run again for this
      // message; the message's budget shrinks by what it was given.
      regexBudget -= limit;
      retired[k] = 1;
    }
    return m;
  }

  // Puts a match text into the block, tried once it is full (or at the end
  // of the message).
  void AddJoined(std::string_view text, bool body, bool raw, bool bodyHtml, bool rawHtml) {
    joined.append(text);
    joinedEnds.push_back(joined.size());
    joined += '\n';
    joinedFlags.push_back(static_cast<uint8_t>((body ? 1 : 0) | (raw ? 2 : 0) |
                                               (bodyHtml ? 4 : 0) | (rawHtml ? 8 : 0)));
    if (joined.size() >= kJoinedBlockBytes) FlushJoined();
  }

  // Tries each waiting expression once over the joined texts; only when
  // it matches there (or stops at its limit) are the texts tried one by one.
  void FlushJoined() {
    if (joinedEnds.empty()) return;
    for (int pass : {kPassBody, kPassRaw}) {
      const uint8_t activeBit = pass == kPassBody ? 1 : 2, htmlBit = pass == kPassBody ? 4 : 8;
      bool any = false;
      for (uint8_t f : joinedFlags) any |= (f & activeBit) != 0;
      if (!any) continue;
      std::vector<std::string> strippedTexts;  // this pass's texts with tags removed
      std::string strippedJoined;
      auto textAt = [&](size_t i) {
        const size_t start = i == 0 ? 0 : joinedEnds[i - 1] + 1;
        return std::string_view(joined).substr(start, joinedEnds[i] - start);
      };
      // Which required texts the block holds (one walk for all).
      std::vector<uint8_t> found(p->conditions.size(), 0);
      const TextAutomaton& lits = p->literals[pass];
      if (!lits.Empty())
        lits.ForMatches(joined, [&](const TextAutomaton::Output& o, size_t) {
          found[o.condition] = 1;
        });
      std::vector<uint32_t>& list = blockRegex[pass];
      for (size_t n = 0; n < list.size();) {
        const uint32_t k = list[n];
        const ScanCondition& sc = p->conditions[k];
        if (!done[k] && !retired[k] && (!p->hasLiteral[k] || found[k])) {
          std::string_view all = joined;
          const bool strip = sc.options & kStripHtml;
          if (strip) {
            if (strippedTexts.empty()) {
              for (size_t i = 0; i < joinedEnds.size(); ++i) {
                const std::string_view t = textAt(i);
                const bool tags = (joinedFlags[i] & htmlBit) && t.find('<') != std::string_view::npos;
                strippedTexts.push_back(tags ? core::StripHTMLTags(t, false) : std::string(t));
                strippedJoined += strippedTexts.back();
                strippedJoined += '\n';
              }
            }
            all = strippedJoined;
          }
          // A match (or a stop) on the joined texts decides nothing yet.
          int m = 0;
          if (regexBudget > 0) {
            const auto limit =
                static_cast<uint32_t>(std::min<uint64_t>(kScanRegexMatchLimit, regexBudget));
            m = sc.joinedLines->Match(all, limit);
            if (m < 0) regexBudget -= limit;
          }
          if (m != 0) {
            for (size_t i = 0; i < joinedEnds.size() && !done[k] && !retired[k]; ++i)
              if (joinedFlags[i] & activeBit)
                RegexOnText(k, *sc.regex, strip ? std::string_view(strippedTexts[i]) : textAt(i));
          }
        }
        if (done[k] || retired[k]) {
          list[n] = list.back();
          list.pop_back();
        } else {
          ++n;
        }
      }
    }
    joined.clear();
    joinedEnds.clear();
    joinedFlags.clear();
  }

  template <class Variant>
  void Evaluate(uint32_t k, const ScanCondition& sc, std::string_view match, bool html,
                bool hasTag, Variant& variant) {
    const bool strip = html && (sc.options & kStripHtml) && hasTag;
    switch (sc.kind) {
      case kAnchored: {
        const std::string_view tested = variant(strip, sc.options & kCaseSensitive);
        if (AnchoredHolds(sc.positive, tested, sc.prepared, sc.options & kWholeWords)) Decide(k);
        break;
      }
      case kRegex:
        RegexOnText(k, *sc.regex, variant(strip, true));
        break;
      default: {
        uint8_t options = sc.options;
        if (!html) options &= static_cast<uint8_t>(~kStripHtml);
        const bool c = EvaluateCondition(this->c, sc.field, sc.comparison, options, match, sc.value);
        if (sc.negative ? !c : c) Decide(k);
        break;
      }
    }
  }
};

ScanMatcher::ScanMatcher(TSMTPConnection& c, TContentFilterRecord& record,
                         std::shared_ptr<const ScanProgram> program)
    : s_(std::make_unique<State>(c, record, std::move(program))) {}

ScanMatcher::~ScanMatcher() = default;

void ScanMatcher::Finish() {
  s_->FlushJoined();
  s_->EndStream();
}

bool ScanMatcher::Open(uint8_t pass) const { return s_->open[pass] > 0; }

void ScanMatcher::Unit(std::string_view text, std::string_view previous, bool continued,
                       bool body, bool raw, bool bodyHtml, bool rawHtml) {
  s_->Unit(text, previous, continued, body, raw, bodyHtml, rawHtml);
}

void ScanMatcher::EndStream() { s_->EndStream(); }

bool ScanMatcher::StreamsOnly(bool body, bool raw, bool bodyHtml, bool rawHtml) const {
  return s_->StreamsOnly(body, raw, bodyHtml, rawHtml);
}

}  // namespace delivery
