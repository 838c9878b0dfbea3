#include "antispam/scanwords.h"

#include <memory>

#include "antispam/regex.h"
#include "antispam/spamsettings.h"
#include "platform/codepage.h"

namespace antispam {

TScanWords::TScanWords() {
  const SpamSettings s = GetSpamSettings();
  if (!s.SkipIndexingForCharsets.empty())
    skipCharsets_ = ";" + platform::AsciiLowerCase(s.SkipIndexingForCharsets) + ";";
  missingCharset_ = s.MissingCharset;
}

bool TScanWords::SkipsCharset(std::string_view charset) const {
  if (skipCharsets_.empty() || charset.empty()) return false;
  return skipCharsets_.find(";" + platform::AsciiLowerCase(charset) + ";") != std::string::npos;
}

void WireContentFilterHooks() {
  auto& h = delivery::FilterHooks();
  h.regexMatch = [](std::string_view pattern, std::string_view text, int32_t flags) {
    return RegexMatch(pattern, text, flags);
  };
  h.newWordList = [] { return std::make_shared<TScanWords>(); };
}

}  // namespace antispam
