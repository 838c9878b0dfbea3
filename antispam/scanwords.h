// The anti-spam word list as the message scan sees it, and the wiring of
// the content-filter hooks that anti-spam fills (regular expressions, the
// word list).
#pragma once
#include <string>

#include "antispam/bayes.h"
#include "delivery/filterhooks.h"

namespace antispam {

class TScanWords : public delivery::TScanWordList {
 public:
  TScanWords();
  int AddWords(std::string_view text) override { return List.AddText(text); }
  std::vector<std::string> WordHeaderNames() const override { return List.HeaderNames; }
  void SplitTrailing(std::string& text, std::string& tail) const override {
    SplitTrailingWord(text, tail);
  }
  bool LastTextEightBit() const override { return List.EightBit; }
  bool SkipsCharset(std::string_view charset) const override;
  bool WantsMissingCharsetTest() const override { return missingCharset_; }
  void MarkSkippedCharset() override { List.SkippedCharset = true; }
  void MarkCharsetMissing() override { List.CharsetMissing = true; }

  TWordList List;

 private:
  std::string skipCharsets_;  // ";a;b;" lower-cased, from SkipIndexingForCharsets
  bool missingCharset_ = false;
};

// Fills delivery's content-filter hooks with the anti-spam parts.
void WireContentFilterHooks();

}  // namespace antispam
