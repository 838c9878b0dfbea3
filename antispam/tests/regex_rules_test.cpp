// Every regular expression of Debian's SpamAssassin rules compiles through
// our binding, except the ones listed below with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "antispam/regex.h"
#include "core/state.h"
#include "platform/fs.h"

namespace {

// Collects the regular expressions out of the installed rule files and compiles each one.
// RulePatterns walks the .cf files line by line and hands what follows a rule's name to
// ParsePerlPattern, which splits it into expression and modifier letters; Flags turns those
// letters into the binding's bits. The test then compares the rejected rules with a list of known
// ones in both directions, so a new rejection and an outdated list entry both fail. No state is
// kept between the helpers, and each handle is freed before the next pattern is compiled.
const char kRules[] = "/usr/share/spamassassin/";

// One expression found in a rule file. `rule` is the file name, a space and the test's name, the
// same form as the keys of `listed` in the test, so both must change together.
struct Pattern {
  std::string rule;
  std::string re;
  std::string modifiers;
};

// The pattern of "/re/flags" or "m<d>re<d>flags" at the start of text.
bool ParsePerlPattern(std::string_view text, std::string& re, std::string& modifiers) {
  if (text.empty()) return false;
  char open = 0;
  size_t start = 0;
  if (text[0] == '/') {
    open = '/';
    start = 1;
  } else if (text[0] == 'm' && text.size() > 1 && !std::isalnum(static_cast<unsigned char>(text[1])) &&
             text[1] != ' ') {
    open = text[1];
    start = 2;
  } else {
    return false;
  }
  // A bracket closes with its counterpart, another delimiter with itself.
  const char close = open == '{' ? '}' : open == '(' ? ')' : open == '[' ? ']' : open == '<' ? '>' : open;
  // The closing delimiter is the last one followed only by modifier letters.
  size_t end = std::string_view::npos;
  // With "/foo/bar/i" the slash after "foo" is followed by "bar" and another slash, so it is
  // passed over; the last one is followed by "i" and the end of the text, giving "foo/bar" and
  // "i". An escaped character is skipped together with its backslash and so cannot close the
  // pattern.
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == close) {
      size_t j = i + 1;
      while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
      if (j == text.size() || text[j] == ' ' || text[j] == '\t') end = i;
      if (open != close) break;  // brackets: the first balanced close (rules nest none)
    }
  }
  if (end == std::string_view::npos) return false;
  re = std::string(text.substr(start, end - start));
  size_t j = end + 1;
  while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) modifiers += text[j++];
  return true;
}

std::vector<Pattern> RulePatterns() {
  std::vector<Pattern> out;
  std::vector<platform::DirEntry> files;
  platform::ListFolder(kRules, "*.cf", files);
  for (const auto& f : files) {
    std::string data;
    platform::ReadWholeFile(std::string(kRules) + f.name, data);
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream words(line);
      std::string kind, name;
      words >> kind >> name;
      if (kind != "body" && kind != "rawbody" && kind != "full" && kind != "uri" &&
          kind != "header")
        continue;
      // The name is searched for only after the kind, so a name that also occurs inside the kind
      // word is not found too early.
      size_t at = line.find(name, line.find(kind) + kind.size()) + name.size();
      std::string rest = line.substr(at);
      if (kind == "header") {
        size_t op = rest.find("=~");
        if (op == std::string::npos) op = rest.find("!~");
        if (op == std::string::npos) continue;  // exists:, eval:
        rest = rest.substr(op + 2);
      }
      rest.erase(0, rest.find_first_not_of(" \t"));
      Pattern p;
      p.rule = f.name + " " + name;
      if (ParsePerlPattern(rest, p.re, p.modifiers)) out.push_back(p);
    }
  }
  return out;
}

int32_t Flags(const std::string& modifiers) {
  int32_t flags = antispam::kRegexNoFlags;
  if (modifiers.find('i') != std::string::npos) flags |= antispam::kRegexCaseless;
  if (modifiers.find('m') != std::string::npos) flags |= antispam::kRegexMultiLine;
  if (modifiers.find('s') != std::string::npos) flags |= antispam::kRegexDotAll;
  return flags;
}

TEST(RegexRules, EverySpamAssassinPatternCompilesOrIsListed) {
  core::ResetLibraryState();
  const std::vector<Pattern> patterns = RulePatterns();
  // Stops here when few or no rules were read, because with no patterns the last loop would
  // wrongly report the listed rules as compiling now.
  ASSERT_GT(patterns.size(), 1000u) << "Debian's spamassassin rules are missing";
  // Rule name -> why it does not compile.
  const std::map<std::string, std::string> listed = {
      {"72_active.cf __BTC_OBFU_4",
       "\\x{0456} and other code points above 255: texts here are 8-bit, without UTF"},
  };
  std::set<std::string> failed;
  for (const Pattern& p : patterns) {
    // "x" (extended syntax) has no flag bit; the rule reader gives it inline.
    const std::string re = p.modifiers.find('x') != std::string::npos ? "(?x)" + p.re : p.re;
    const int32_t h = antispam::RegexCompile(re, Flags(p.modifiers));
    if (h == 0) {
      failed.insert(p.rule);
      EXPECT_TRUE(listed.count(p.rule)) << p.rule << ": /" << p.re << "/" << p.modifiers << " : "
                                        << antispam::RegexCompileError(re, Flags(p.modifiers));
    }
    antispam::RegexFree(h);
  }
  // Keeps the list honest: an entry whose rule compiles, or is gone from the files, fails here.
  for (const auto& [rule, why] : listed) EXPECT_TRUE(failed.count(rule)) << rule << " compiles now";
  EXPECT_EQ(0u, antispam::RegexLiveHandles());
  core::ResetLibraryState();
}

}  // namespace
