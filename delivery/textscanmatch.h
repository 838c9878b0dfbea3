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
//   line, under a step budget per message. Lines of unencoded parts (and
//   header blocks) are first joined into blocks of about 64 KB, and an
//   expression that can be (see MatchesWithinJoinedLines) is tried once on
//   the block with ^ and $ at every line; only a block where it matches is
//   then matched line by line, so the answers stay those of single lines.
// - Anything else (group and list files, values with variables) is asked of
//   EvaluateCondition line by line, as a token walk would.
// A condition, once decided, is not evaluated again.
//
// Programs are cached by their condition text (results left out), so a
// rule file or filter list used for many messages is compiled once.
#pragma once
#include <cstdint>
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
  void Build(const char* fold = nullptr);
  bool Empty() const { return nodes_.size() <= 1; }
  // Whether a byte leads anywhere from the root (all others keep it there).
  const bool* StartsTable() const { return starts_; }
  // Whether a pattern may start at a byte followed by `next`: it is a
  // pattern of one byte, or the two bytes begin a pattern. Where neither
  // holds, the walk may stay at the root over the byte.
  bool MayStart(uint8_t byte, uint8_t next) const {
    if (single_[byte]) return true;
    const uint32_t pair = static_cast<uint32_t>(byte) << 8 | next;
    return (pairs_[pair >> 6] >> (pair & 63)) & 1;
  }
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
  bool single_[256] = {};      // the byte is a pattern of its own
  uint64_t pairs_[1024] = {};  // bit per byte pair that begins a pattern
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
