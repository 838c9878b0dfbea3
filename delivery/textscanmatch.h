// The matching side of the one-pass message scan: the body (field 6) and
// raw-content (field 13) conditions of a condition text compiled once into
// a scan program, and the per-message matcher that answers them line by
// line while the scan walks the message.
//
// - Every "contains" and "one of the items" value goes into a multi-pattern
//   automaton (Aho-Corasick over bytes), one per case handling and HTML
//   handling; a line is lower-cased once and each automaton walks it once.
//   Within a Base64, uuencoded or quoted-printable part the automaton's
//   state runs on from one decoded line to the next, so a value split over
//   any number of encoded lines is found; lines of an unencoded part and
//   header blocks are texts of their own.
// - "Equal", "starts with" and "ends with" are compared with the line
//   itself (for encoded parts the previous decoded line and this one).
// - Regular expressions are compiled once with the program and run per
//   line, under a step budget per message. The texts they are matched with
//   (lines of unencoded parts, header blocks, and in encoded parts each
//   decoded text with the previous one) are first joined into blocks of
//   about 64 KB, and an expression that can be (see
//   MatchesWithinJoinedLines) is tried once on the block with ^ and $ at
//   every line; only a block where it matches is then matched text by
//   text, so the answers stay those of single texts.
// - Anything else (group and list files, values with variables) is asked of
//   EvaluateCondition line by line, as a token walk would.
// A condition, once decided, is not evaluated again.
//
// Programs are cached by their condition text (results left out), so a
// rule file or filter list used for many messages is compiled once.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/context.h"
#include "delivery/filterhooks.h"

namespace delivery {

struct TContentFilterRecord;

// A match stopped at this many steps counts as no match; the regular
// expressions of one message together get kScanRegexMessageBudget steps in
// matches that stop at a limit, after which no more are run for it.
constexpr uint32_t kScanRegexMatchLimit = 1000000;
constexpr uint64_t kScanRegexMessageBudget = 4ull * kScanRegexMatchLimit;

// Aho-Corasick automaton over bytes. States are numbered from 0 (the root);
// a dense transition table over byte classes is used unless it would be
// too large, else the goto and failure links are walked.
class TextAutomaton {
 public:
  struct Output {
    uint32_t condition;
    uint32_t length;
  };
  void Add(std::string_view pattern, uint32_t condition);
  // Builds the links and the table; with `fold` (a 256-byte table) every
  // byte walked is folded first, so lower-cased patterns are found in text
  // of any case without the text being lower-cased.
  void Build(const char* fold = nullptr, bool vectorSkip = VectorSkipAvailable());
  bool Empty() const { return nodes_.size() <= 1; }
  // Whether a byte leads anywhere from the root (all others keep it there).
  const bool* StartsTable() const { return starts_; }
  // The first position from `i` on at which a pattern may start (judged
  // by the byte pair there and, before the last two bytes, the three bytes
  // folded), or n - 1 when there is none; i < n. Where the processor has
  // 32-byte shuffles (AVX2), 64 positions at a time are first sifted by
  // whether their byte and the next two may be the first, second and third
  // of a pattern; otherwise eight pairs are tested per branch.
  size_t SkipFromRoot(const uint8_t* bytes, size_t i, size_t n) const {
    if (vectorSkip_ && i + 8 + kVectorSpan <= n) {
      // Where candidates lie close together (text of words) the next few
      // positions are cheaper to test one by one.
      const size_t j = FirstOfEight(bytes, i);
      if (j != kNoPosition) return j;
      i = SkipVector(bytes, i + 8, n);
    }
    return SkipPairs(bytes, i, n);
  }
  // Build's default: the vector sifting where the processor has it; false
  // keeps to the pair tests (both give the same positions).
  static bool VectorSkipAvailable();
  // The dense table (null when the links are walked instead): the next
  // state of s after byte b is DenseTable()[s * ClassCount() + ClassTable()[b]].
  const uint32_t* DenseTable() const { return dense_.empty() ? nullptr : dense_.data(); }
  const uint8_t* ClassTable() const { return classOf_; }
  uint32_t ClassCount() const { return classes_; }
  // The state after `byte`, with kOutputBit set when patterns end there
  // (take the bit off before the next step).
  static constexpr uint32_t kOutputBit = 0x80000000u;
  uint32_t Step(uint32_t state, uint8_t byte) const {
    if (!dense_.empty()) return dense_[state * classes_ + classOf_[byte]];
    const uint32_t n = Walk(state, fold_[byte]);
    return nodes_[n].outLink != kNone ? n | kOutputBit : n;
  }
  // Walks a text of its own from the root, skipping where no pattern can
  // start, and calls f(output, i) for every pattern ending at text[i].
  template <class F>
  void ForMatches(std::string_view text, F&& f) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s == 0) {
        i = SkipFromRoot(bytes, i, n);
        if (i + 1 == n && !starts_[bytes[i]]) break;
      }
      s = Step(s, bytes[i]);
      if (!(s & kOutputBit)) continue;
      s &= ~kOutputBit;
      ForOutputs(s, [&](const Output& o) { f(o, i); });
    }
  }
  // Calls f(output) for every pattern ending in `state`.
  template <class F>
  void ForOutputs(uint32_t state, F&& f) const {
    for (uint32_t s = nodes_[state].outLink; s != kNone; s = nodes_[nodes_[s].fail].outLink) {
      for (uint32_t i = nodes_[s].outBegin; i < nodes_[s].outEnd; ++i) f(outputs_[i]);
      if (s == 0) break;
    }
  }

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> next;  // sorted by byte
    uint32_t fail = 0;
    uint32_t outLink = kNone;  // this node or the nearest suffix with outputs
    uint32_t outBegin = 0, outEnd = 0;
    std::vector<Output> own;  // while building
  };
  uint32_t Goto(uint32_t state, uint8_t byte) const;
  uint32_t Walk(uint32_t state, uint8_t byte) const;

  std::vector<Node> nodes_{1};
  std::vector<Output> outputs_;
  uint8_t classOf_[256] = {};  // of the folded byte
  bool starts_[256] = {};      // the byte leaves the root
  // A bit per byte pair (the first byte in the low 8 bits of the index):
  // the pair begins a pattern, or its first byte is a pattern of its own.
  uint64_t pairs_[1024] = {};
  uint64_t PairBit(uint32_t pair) const { return (pairs_[pair >> 6] >> (pair & 63)) & 1; }
  // A bit per three folded bytes (their low five bits each, so exact for
  // letters): a pattern may begin with them.
  uint64_t triples_[512] = {};
  static uint32_t TripleIndex(uint8_t a, uint8_t b, uint8_t c) {
    return (a & 31u) << 10 | (b & 31u) << 5 | (c & 31u);
  }
  bool TripleBit(uint8_t a, uint8_t b, uint8_t c) const {
    const uint32_t t = TripleIndex(fold_[a], fold_[b], fold_[c]);
    return (triples_[t >> 6] >> (t & 63)) & 1;
  }
  uint32_t PairAt(const uint8_t* bytes, size_t j) const {
    uint16_t pair;
    std::memcpy(&pair, bytes + j, 2);
    if constexpr (std::endian::native != std::endian::little)
      pair = static_cast<uint16_t>(pair >> 8 | pair << 8);
    return static_cast<uint32_t>(PairBit(pair));
  }
  bool CandidateAt(const uint8_t* bytes, size_t j) const {
    return TripleBit(bytes[j], bytes[j + 1], bytes[j + 2]) && PairAt(bytes, j);
  }
  static constexpr size_t kNoPosition = ~size_t{0};
  // The first candidate of positions i..i+7 (ten bytes must remain): the
  // pairs give a bit per position, and only those are tested further.
  size_t FirstOfEight(const uint8_t* bytes, size_t i) const {
    uint32_t hits = PairAt(bytes, i) | PairAt(bytes, i + 1) << 1 | PairAt(bytes, i + 2) << 2 |
                    PairAt(bytes, i + 3) << 3 | PairAt(bytes, i + 4) << 4 |
                    PairAt(bytes, i + 5) << 5 | PairAt(bytes, i + 6) << 6 |
                    PairAt(bytes, i + 7) << 7;
    while (hits != 0) {
      const size_t j = i + static_cast<size_t>(std::countr_zero(hits));
      if (TripleBit(bytes[j], bytes[j + 1], bytes[j + 2])) return j;
      hits &= hits - 1;
    }
    return kNoPosition;
  }
  size_t SkipPairs(const uint8_t* bytes, size_t i, size_t n) const {
    for (; i + 10 <= n; i += 8) {
      const size_t j = FirstOfEight(bytes, i);
      if (j != kNoPosition) return j;
    }
    for (; i + 1 < n; ++i)
      if (PairAt(bytes, i) && (i + 2 >= n || TripleBit(bytes[i], bytes[i + 1], bytes[i + 2])))
        return i;
    return i;
  }
  // The vector sifting: 64 positions a step while 66 bytes remain; returns
  // a candidate or the first position it did not look at.
  static constexpr size_t kVectorSpan = 66;
  size_t SkipVector(const uint8_t* bytes, size_t i, size_t n) const;
  // Nibble tables of the sifting: a byte is in the set when the entries of
  // its low and high four bits share a bit.
  struct NibbleSet {
    alignas(16) uint8_t low[16] = {};
    alignas(16) uint8_t high[16] = {};
  };
  // The bytes a pattern begins with, those second in one and those third
  // (all bytes where a pattern is shorter).
  NibbleSet firstSet_, secondSet_, thirdSet_;
  bool vectorSkip_ = false;
  uint8_t fold_[256] = {};
  uint32_t classes_ = 1;
  std::vector<uint32_t> dense_;  // next states, kOutputBit included
};

struct ScanProgram;

// Compiles (or takes from the cache) the program of a condition text.
std::shared_ptr<const ScanProgram> GetScanProgram(const std::string& conditionText);

// The answers of one message: running results live in the record's
// condition text.
class ScanMatcher {
 public:
  ScanMatcher(TSMTPConnection& c, TContentFilterRecord& record,
              std::shared_ptr<const ScanProgram> program);
  ~ScanMatcher();
  // Whether conditions of the pass (1 body, 2 raw) are still undecided.
  bool Open(uint8_t pass) const;
  // One text of the scan. `text` is what is new (a line, a decoded line or
  // a header block); line-wise conditions compare with `previous` + `text`
  // (in encoded parts the previous decoded line and this one; else
  // `previous` is empty). `continued`: the text goes on from the previous
  // one (the same encoded part).
  void Unit(std::string_view text, std::string_view previous, bool continued, bool body,
            bool raw, bool bodyHtml, bool rawHtml);
  // Whether only the automata look at continued texts of these passes now
  // (no line-wise condition is open): such texts may then come in blocks
  // of several lines.
  bool StreamsOnly(bool body, bool raw, bool bodyHtml, bool rawHtml) const;
  // The end of a run of continued texts (the end of a part).
  void EndStream();
  // The end of the message: everything still waiting is answered.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace delivery
