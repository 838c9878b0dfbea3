/*
 * Puts the anti-spam word list and the regular-expression engine behind the hook table through
 * which the delivery scan reaches them. WireContentFilterHooks has to run before a scan that
 * counts on these hooks. A word list reads the settings once, when it is made, so a later settings
 * change reaches only lists made afterwards.
 */
#include "antispam/scanwords.h"

#include <memory>

#include "antispam/regex.h"
#include "antispam/spamsettings.h"
#include "platform/codepage.h"

namespace antispam {

TScanWords::TScanWords() {
  const SpamSettings s = GetSpamSettings();
  // The outer semicolons make SkipsCharset match whole names: in ";utf-8;koi8-r;" the name "koi8"
  // is not found.
  if (!s.SkipIndexingForCharsets.empty())
    skipCharsets_ = ";" + platform::AsciiLowerCase(s.SkipIndexingForCharsets) + ";";
  missingCharset_ = s.MissingCharset;
}

bool TScanWords::SkipsCharset(std::string_view charset) const {
  if (skipCharsets_.empty() || charset.empty()) return false;
  return skipCharsets_.find(";" + platform::AsciiLowerCase(charset) + ";") != std::string::npos;
}

namespace {

bool LineRegexMatch(std::string_view pattern, std::string_view text, int32_t flags) {
  return RegexMatch(pattern, text, flags);
}

class ScanRegex : public delivery::TScanRegex {
 public:
  explicit ScanRegex(std::shared_ptr<const RegexProgram> p) : p_(std::move(p)) {}
  int Match(std::string_view text, uint32_t matchLimit) const override {
    return p_->Match(text, matchLimit);
  }

 private:
  std::shared_ptr<const RegexProgram> p_;
};

}  // namespace

void WireContentFilterHooks() {
  auto& h = delivery::FilterHooks();
  h.regexMatch = &LineRegexMatch;
  h.regexCompiledLike = &LineRegexMatch;
  h.regexCompile = [](std::string_view pattern,
                      int32_t flags) -> std::shared_ptr<const delivery::TScanRegex> {
    std::shared_ptr<const RegexProgram> p = RegexProgram::Compile(pattern, flags);
    // Null reports a pattern that did not compile, and keeps ScanRegex::Match from a null p_.
    if (!p) return nullptr;
    return std::make_shared<ScanRegex>(std::move(p));
  };
  h.newWordList = [] { return std::make_shared<TScanWords>(); };
}

}  // namespace antispam
