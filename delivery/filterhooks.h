// The calls content-filter evaluation and the one-pass message scan make
// into parts built above delivery (anti-spam, anti-virus) or not built yet.
// Each is optional: an empty member behaves as written beside it. The
// deliverable that links delivery wires them once (api/wiring.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/context.h"

namespace delivery {

struct TContentFilterItem;

// The word list the scan fills for the Bayesian classifier (the anti-spam
// word list implements it).
class TScanWordList {
 public:
  virtual ~TScanWordList() = default;
  // Adds the words of a text; the number of words counted.
  virtual int AddWords(std::string_view text) = 0;
  // The header names ("Subject:", ...) whose values give words.
  virtual std::vector<std::string> WordHeaderNames() const = 0;
  // Moves a word cut at the end of text into tail (see SplitTrailingWord).
  virtual void SplitTrailing(std::string& text, std::string& tail) const = 0;
  // The last AddWords held a byte of 128 or more.
  virtual bool LastTextEightBit() const = 0;
  // Whether words of this character set are skipped (SkipIndexingForCharsets).
  virtual bool SkipsCharset(std::string_view charset) const = 0;
  // Whether 8-bit text without a declared character set is marked
  // (the MissingCharset setting).
  virtual bool WantsMissingCharsetTest() const = 0;
  virtual void MarkSkippedCharset() = 0;
  virtual void MarkCharsetMissing() = 0;
};

// A regular expression compiled once for many texts.
class TScanRegex {
 public:
  virtual ~TScanRegex() = default;
  // 1 when it matches somewhere in text, 0 when not, -1 when the match
  // stopped at matchLimit steps (or another limit of the engine).
  virtual int Match(std::string_view text, uint32_t matchLimit) const = 0;
};

using RegexLineMatch = bool (*)(std::string_view pattern, std::string_view text, int32_t flags);

struct ContentFilterHooks {
  // Regular-expression match (pattern, text, flags); empty: no match.
  std::function<bool(std::string_view, std::string_view, int32_t)> regexMatch;
  // Compiles a pattern for the message scan (null when rejected); empty:
  // the scan asks regexMatch line by line. The compiled form is used only
  // while regexMatch holds regexCompiledLike, the line matcher it answers
  // like (a replaced regexMatch is asked line by line).
  std::function<std::shared_ptr<const TScanRegex>(std::string_view, int32_t)> regexCompile;
  RegexLineMatch regexCompiledLike = nullptr;
  // A new, empty word list; empty: words are not collected.
  std::function<std::shared_ptr<TScanWordList>()> newWordList;
  // Removes an attachment by name, leaving the replacement text in its
  // place; empty: nothing is removed.
  std::function<void(TSMTPConnection&, const std::string& name, const std::string& replacement)>
      removeMessageAttachments;
  // The EXTRACT action: the message's attachments written into the folder
  // (unpack: ".qdp" packages unpacked there; overwrite: existing names
  // replaced). Empty: nothing is extracted.
  std::function<void(TSMTPConnection&, const std::string& folder, bool unpack, bool overwrite)>
      extractAttachments;
  // Whether the anti-virus result has the wanted bits; empty: false.
  std::function<bool(TSMTPConnection&, uint8_t bits)> matchAntivirusResult;
  // External filters: a plug-in (type 0 stdcall, 1 cdecl) and a web
  // address (type 3); empty: false. (Programs, type 2: RunFilterProgram.)
  std::function<bool(TSMTPConnection&, const std::string& command, bool cdecl)> callFilterPlugin;
  std::function<bool(TSMTPConnection&, const std::string& url)> callAccountURL;
  // The system-wide content filter list; empty: no filters.
  std::function<std::vector<TContentFilterItem>()> systemFilterList;
};

ContentFilterHooks& FilterHooks();

}  // namespace delivery
