// SpamAssassin-format rule files: see sarules.h.
#include "antispam/sarules.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "antispam/regex.h"
#include "antispam/spamsettings.h"
#include "core/address.h"
#include "core/folders.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

// Reads rule files line by line into a rule set and publishes it for the evaluating threads. Lines
// first pass the conditional blocks, then a keyword table whose handlers define tests, change
// settings or put score and flag lines aside. Finishing the set applies those kept lines, parses
// the meta expressions and orders them, so it has to run after the last line and before the set is
// published. A published set is never changed in place: readers hold a shared pointer to it, and a
// change means building a new set and swapping the pointer.
constexpr size_t kDescriptionMax = 50;
constexpr uint8_t kAntiSpamLock = 3;

struct SARulesState {
  std::mutex mu;  // a leaf: guards the pointer and the stamps only
  // Starts as an empty set, and publishing refuses null, so readers always get a set to work with.
  std::shared_ptr<const TSARuleSet> current = std::make_shared<const TSARuleSet>();
};

SARulesState& State() { return core::ModuleState<SARulesState>(); }

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Splits at runs of blanks.
std::vector<std::string_view> Words(std::string_view s) {
  // The views point into s, so its text must outlive them. Only the space separates words; the
  // line parser has turned tabs into spaces before.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The text from word n on, as written (blanks inside kept).
std::string_view FromWord(std::string_view s, int n) {
  // Words count from 0: word 2 of "score  A  1 2" gives "1 2". The result is empty when there are
  // fewer words.
  size_t i = 0;
  for (int w = 0;; ++w) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) return {};
    if (w == n) return s.substr(i);
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) return {};
    i = j;
  }
}

double ReadScore(std::string_view s) { return core::StrToFloatNeutral(core::Trim(s)); }

// The pointer leads into rules.tests and is valid only until a test is added.
TSAFilter* FindMutable(TSARuleSet& rules, std::string_view name) {
  auto it = rules.index.find(std::string(name));
  return it == rules.index.end() ? nullptr : &rules.tests[static_cast<size_t>(it->second)];
}

// The closing delimiter of a pattern written "m" + `open` (a bracket closes
// with its pair, any other character with itself); 0 when `open` cannot
// open one.
char ClosingDelimiter(char open) {
  // Refusing letters and digits keeps an ordinary word that starts with "m" from being read as a
  // pattern.
  if ((open >= 'a' && open <= 'z') || (open >= 'A' && open <= 'Z') ||
      (open >= '0' && open <= '9') || open == ' ' || open == '\t' || open == '\\')
    return 0;
  switch (open) {
    case '{': return '}';
    case '(': return ')';
    case '[': return ']';
    case '<': return '>';
    default: return open;
  }
}

// Whether a test text is a regular expression: "/.../" or "m" with any
// delimiter ("m{...}", "m%...%", "m;...;", ...).
bool IsPatternText(std::string_view text) {
  return !text.empty() &&
         (text[0] == '/' || (text.size() >= 3 && text[0] == 'm' && ClosingDelimiter(text[1])));
}

// Compiles the regular expression of a form-1 text; false when invalid.
bool CompilePattern(TSAFilter& t, std::string_view text) {
  std::string_view pattern, flagText;
  if (text.size() >= 2 && text[0] == '/') {
    // Taking the last slash lets the pattern hold slashes of its own: "/a/b/i" is the pattern
    // "a/b" with the flag "i".
    size_t last = text.rfind('/');
    if (last == 0) return false;
    pattern = text.substr(1, last - 1);
    flagText = text.substr(last + 1);
  } else if (IsPatternText(text)) {
    // For "m{ab}i" the last "}" is at 4, so the pattern is the two characters from position 2,
    // "ab", and the flags are "i". A value below 2 means that only the opening delimiter was
    // found.
    size_t last = text.rfind(ClosingDelimiter(text[1]));
    if (last == std::string_view::npos || last < 2) return false;
    pattern = text.substr(2, last - 2);
    flagText = text.substr(last + 1);
    for (char c : flagText)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  } else {
    return false;
  }
  int32_t flags = kRegexNoFlags;
  // Only these three letters have an effect; other flag letters are accepted and ignored.
  if (flagText.find('i') != std::string_view::npos) flags |= kRegexCaseless;
  if (flagText.find('s') != std::string_view::npos) flags |= kRegexDotAll;
  if (flagText.find('m') != std::string_view::npos) flags |= kRegexMultiLine;
  // These tests match several entries joined as lines of one text, so "^" and "$" have to work at
  // each line and not just at the ends of the whole.
  if (t.kind == kSAUri || (t.kind == kSAHeader && t.target == "MESSAGEID"))
    flags |= kRegexMultiLine;
  // Whatever the delimiter was, the text is kept in slash form: "m{ab}i" becomes "/ab/i".
  t.text = "/" + std::string(pattern) + "/" + std::string(flagText);
  t.flags = flags;
  t.pattern = RegexCompilePattern(pattern, flags);
  return t.pattern != nullptr;
}

// Fills either the existing test of that name or a local one that is added at the end only when it
// is usable. The rest is read in a fixed order: header name and operator first, then lookup, meta,
// "exists:", "eval:" and pattern.
void DefineTest(TSARuleSet& rules, std::string_view name, uint8_t kind, uint8_t lookupKind,
                std::string_view rest) {
  if (name.empty()) return;
  bool existing = true;
  TSAFilter* t = FindMutable(rules, name);
  TSAFilter fresh;
  if (!t) {
    existing = false;
    t = &fresh;
  } else {
    // A redefinition replaces what the new line defines; the lookup zone of
    // an earlier uridnsbl line stays for the check_uridnsbl eval test.
    t->form = kSANoForm;
    t->pattern.reset();
    t->flags = 0;
    t->target.clear();
    t->argument.clear();
    t->negate = false;
    t->meta.reset();
    t->metaNames.clear();
    t->metaRefs.clear();
  }
  t->name = std::string(name);
  t->kind = kind;
  t->text = std::string(rest);
  t->fourScores = false;
  // Placeholder scores; FinishSpamAssassinRules sets the real ones for every test.
  for (double& s : t->scores) s = 1.0;

  bool invalid = false;
  std::string text(rest);
  // A header test reads as name, operator, pattern: "Subject =~ /x/i" leaves "/x/i" in text and
  // "Subject" as the target. The "exists:" and "eval:" forms have no operator and go on whole.
  if (kind == kSAHeader && text.rfind("exists:", 0) != 0 && text.rfind("eval:", 0) != 0) {
    auto words = Words(text);
    t->target = words.empty() ? std::string() : std::string(words[0]);
    if (words.size() > 1) {
      if (words[1] == "=~") t->negate = false;
      else if (words[1] == "!~") t->negate = true;
    }
    std::string body(FromWord(text, 2));
    // The marker is 11 characters long, hence the offset below. In "/x/ [if-unset: none]" the
    // argument becomes "none" and everything from the marker on is cut, leaving "/x/" to compile.
    // Without a closing bracket the argument runs to the end.
    size_t unset = body.find("[if-unset: ");
    if (unset != std::string::npos) {
      size_t close = body.find(']', unset);
      std::string_view v = std::string_view(body).substr(
          unset + 11, close == std::string::npos ? std::string::npos : close - unset - 11);
      t->argument = core::Trim(v);
      body.erase(unset);
    }
    text = core::Trim(body);
  }
  // Has to come before the meta branch: the lookup keywords pass the meta kind too, and the eval
  // form set here is what later keeps their text from being parsed as an expression.
  if (lookupKind != kSANoLookup) {
    t->lookupKind = lookupKind;
    t->zoneDefinition = text;
    t->form = kSAEval;
  } else if (kind == kSAMeta) {
    // the text is the expression, parsed when the set is finished
  } else if (text.empty()) {
    invalid = true;
  } else if (text.rfind("exists:", 0) == 0) {
    t->form = kSAExists;
    std::string_view h = std::string_view(text).substr(7);
    size_t colon = h.find(':');
    // Only the part up to a colon is the header name, so "exists:Subject:raw" tests "Subject";
    // with no colon the whole text is taken.
    t->target = core::Trim(h.substr(0, colon));
    if (t->target.empty()) invalid = true;
  } else if (text.rfind("eval:", 0) == 0) {
    t->form = kSAEval;
    std::string_view e = std::string_view(text).substr(5);
    size_t open = e.find('(');
    t->target = core::Trim(e.substr(0, open));
    if (open != std::string_view::npos) {
      // The last ")" closes the call, so arguments may hold parentheses: "eval:f('a(b)')" gives
      // the target "f" and the argument "'a(b)'".
      size_t close = e.rfind(')');
      t->argument = close != std::string_view::npos && close > open
                        ? std::string(e.substr(open + 1, close - open - 1))
                        : std::string(e.substr(open + 1));
    }
    if (t->target.empty()) invalid = true;
  } else if (IsPatternText(text)) {
    t->form = kSARegex;
    if (!CompilePattern(*t, text)) invalid = true;
  } else {
    invalid = true;
  }
  // A redefined test keeps its place in the table, so the index entry for its name stays right.
  if (existing) return;
  // A meta test has no form yet, which is why it is let through; its expression can be judged only
  // when the set is finished.
  if ((invalid || t->form == kSANoForm) && kind != kSAMeta) return;
  // Must run before the move below, because t points at fresh and its name would be gone. The
  // index stored is the place the push is about to fill.
  rules.index.emplace(t->name, static_cast<int>(rules.tests.size()));
  if (rules.tests.size() == rules.tests.capacity()) rules.tests.reserve(rules.tests.size() + 1000);
  rules.tests.push_back(std::move(fresh));
}

// A score line of the test: applied when the set is finished, so a line
// read before the definition counts too, and the last line of a name wins.
void SetScores(TSARuleSet& rules, std::string_view name, std::string_view rest) {
  if (name.empty()) return;
  rules.scoreLines[std::string(name)] = std::string(rest);
}

void ApplyScores(TSAFilter* t, std::string_view name, std::string_view rest) {
  std::string r = core::Trim(rest);
  auto words = Words(r);
  // A blank left after trimming means more than one value, so the score sets differ.
  t->fourScores = r.find(' ') != std::string::npos;
  // A score line without a value acts like the default: 0.01 for a "T_" name, otherwise 1.
  double s0 = words.empty() ? (name.rfind("T_", 0) == 0 ? 0.01 : 1.0) : ReadScore(words[0]);
  if (t->fourScores) {
    t->scores[0] = s0;
    // Sets without a value get 0: "1 2" gives 1, 2, 0, 0, while a lone "5" is used for all four.
    for (size_t i = 1; i < 4; ++i) t->scores[i] = i < words.size() ? ReadScore(words[i]) : 0.0;
  } else {
    for (double& s : t->scores) s = s0;
  }
}

void SetOkLocales(TSASettings& s, std::string_view rest) {
  // The last such line replaces the earlier ones, and "all" anywhere in it leaves the list empty.
  s.acceptedCharsets.clear();
  for (auto w : Words(rest)) {
    std::string word = platform::AnsiLowerCase(w);
    if (word == "all") {
      s.acceptedCharsets.clear();
      return;
    }
    for (const auto& item : core::kLocaleItems) {
      if (item.language != word) continue;
      auto charsets = Words(item.charsets);
      // A locale without charsets adds an empty entry, so the list differs from the empty one that
      // "all" leaves.
      if (charsets.empty()) s.acceptedCharsets.emplace_back();
      for (auto c : charsets) s.acceptedCharsets.push_back(platform::AnsiLowerCase(c));
    }
  }
}

void AddAddresses(TSASettings& s, std::string_view rest, uint8_t listKind, uint8_t direction) {
  // Stored in lower case because RemoveAddresses compares for exact equality with a lower-cased
  // word.
  for (auto w : Words(rest)) s.addressLists.push_back({listKind, direction, platform::AnsiLowerCase(w), false});
}

void RemoveAddresses(TSASettings& s, std::string_view rest) {
  for (auto w : Words(rest)) {
    std::string a = platform::AnsiLowerCase(w);
    // Entries are marked and not erased, and only those read so far: a later line that adds the
    // address again makes a new, valid entry.
    for (auto& e : s.addressLists)
      if (e.address == a) e.removed = true;
  }
}

uint8_t HeaderKind(std::string_view w) {
  if (w == "spam") return 0;
  if (w == "ham") return 1;
  // Any word other than "spam" and "ham" means both, so "all" needs no test of its own.
  return 2;
}

// Keyword table: keyword -> what its line does. `line` is the whole line,
// `w1` word 1 and `rest` the text from word 2 on.
struct LineArgs {
  TSARuleSet& rules;
  std::string_view line;
  std::string_view w1;
  std::string_view rest;
  // The text from word 1 on, for keywords whose value is the whole remaining line. Like the other
  // views it points into the line being parsed, so a handler has to copy what it keeps.
  std::string_view afterKeyword;
};
using KeywordFn = void (*)(LineArgs&);

// The lambda captures nothing, which is what lets it become a plain function pointer in the table.
#define MA_DEFINE(kind, lookup) \
  [](LineArgs& a) { DefineTest(a.rules, a.w1, kind, lookup, a.rest); }
// Only the number 1 switches a flag on; any other number switches it off.
#define MA_FLAG(field) \
  [](LineArgs& a) { a.rules.settings.field = core::StrToNum(a.w1) == 1; }

// Built once, on first use. Keywords are compared exactly, case included.
const std::vector<std::pair<std::string_view, KeywordFn>>& KeywordTable() {
  static const std::vector<std::pair<std::string_view, KeywordFn>> table = {
      {"full", MA_DEFINE(kSAFull, kSANoLookup)},
      {"body", MA_DEFINE(kSABody, kSANoLookup)},
      {"rawbody", MA_DEFINE(kSARawBody, kSANoLookup)},
      {"uri", MA_DEFINE(kSAUri, kSANoLookup)},
      {"uridnsbl", MA_DEFINE(kSAMeta, kSAUriDnsbl)},
      {"urirhsbl", MA_DEFINE(kSAMeta, kSAUriRhsbl)},
      {"urirhssub", MA_DEFINE(kSAMeta, kSAUriRhssub)},
      {"header", MA_DEFINE(kSAHeader, kSANoLookup)},
      {"meta", MA_DEFINE(kSAMeta, kSANoLookup)},
      {"describe",
       [](LineArgs& a) {
         // Takes effect at once, so the test must already be defined; score and tflags lines are
         // kept and may come earlier.
         if (TSAFilter* t = FindMutable(a.rules, a.w1))
           t->description = core::Trim(a.rest).substr(0, kDescriptionMax);
       }},
      {"score", [](LineArgs& a) { SetScores(a.rules, a.w1, a.rest); }},
      {"tflags",
       [](LineArgs& a) {
         // Kept by name until the set is finished; a later line replaces the earlier one as a
         // whole, its flags are not merged.
         if (!a.w1.empty()) a.rules.flagLines[std::string(a.w1)] = std::string(a.rest);
       }},
      {"required_hits",
       [](LineArgs& a) { a.rules.settings.requiredHits = ReadScore(a.w1); }},
      // the same setting under the name newer rule files use
      {"required_score",
       [](LineArgs& a) { a.rules.settings.requiredHits = ReadScore(a.w1); }},
      {"use_bayes", MA_FLAG(useBayes)},
      {"fold_headers", MA_FLAG(foldHeaders)},
      {"subject_tag",
       [](LineArgs& a) { a.rules.settings.subjectTag = std::string(a.afterKeyword); }},
      {"rewrite_subject", MA_FLAG(rewriteSubject)},
      {"report_safe", [](LineArgs& a) { a.rules.settings.reportSafe = core::StrToNum(a.w1); }},
      {"bayes_auto_learn", MA_FLAG(bayesAutoLearn)},
      {"ok_locales", [](LineArgs& a) { SetOkLocales(a.rules.settings, a.afterKeyword); }},
      {"dns_available", [](LineArgs& a) { a.rules.settings.dnsAvailable = a.w1 != "no"; }},
      {"skip_rbl_check", MA_FLAG(skipRblChecks)},
      {"rbl_timeout", [](LineArgs& a) { a.rules.settings.rblTimeout = core::StrToNum(a.w1); }},
      {"use_spf", MA_FLAG(useSpf)},
      {"use_surbl", MA_FLAG(useSurbl)},
      {"use_domainkeys", MA_FLAG(useDomainKeys)},
      {"whitelist_from",
       [](LineArgs& a) { AddAddresses(a.rules.settings, a.afterKeyword, kSAWhite, kSAFromSender); }},
      {"unwhitelist_from", [](LineArgs& a) { RemoveAddresses(a.rules.settings, a.afterKeyword); }},
      {"blacklist_from",
       [](LineArgs& a) { AddAddresses(a.rules.settings, a.afterKeyword, kSABlack, kSAFromSender); }},
      {"unblacklist_from", [](LineArgs& a) { RemoveAddresses(a.rules.settings, a.afterKeyword); }},
      {"whitelist_to",
       [](LineArgs& a) { AddAddresses(a.rules.settings, a.afterKeyword, kSAWhite, kSAToRecipient); }},
      {"more_spam_to",
       [](LineArgs& a) {
         AddAddresses(a.rules.settings, a.afterKeyword, kSAMoreSpam, kSAToRecipient);
       }},
      {"all_spam_to",
       [](LineArgs& a) {
         AddAddresses(a.rules.settings, a.afterKeyword, kSAAllSpam, kSAToRecipient);
       }},
      {"blacklist_to",
       [](LineArgs& a) { AddAddresses(a.rules.settings, a.afterKeyword, kSABlack, kSAToRecipient); }},
      {"clear_headers", [](LineArgs& a) { a.rules.settings.headers.clear(); }},
      {"add_header",
       [](LineArgs& a) {
         auto words = Words(a.line);
         if (words.size() < 3) return;
         // a value in double quotes (to keep its blanks) is taken without them
         std::string value(FromWord(a.line, 3));
         if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
           value = value.substr(1, value.size() - 2);
         a.rules.settings.headers.push_back(
             {HeaderKind(words[1]), std::string(words[2]), std::move(value), false});
       }},
      {"remove_header",
       [](LineArgs& a) {
         auto words = Words(a.line);
         if (words.size() < 3) return;
         uint8_t kind = HeaderKind(words[1]);
         // Marks the matching headers read so far, by kind and name; one added by a later line is
         // written again.
         for (auto& h : a.rules.settings.headers)
           if (h.kind == kind && h.name == words[2]) h.removed = true;
       }},
      {"clear_trusted_networks", [](LineArgs& a) { a.rules.settings.trustedNetworks.clear(); }},
      {"trusted_networks",
       [](LineArgs& a) {
         for (auto w : Words(a.afterKeyword))
           a.rules.settings.trustedNetworks.push_back(SATrustedNetworkPattern(w));
       }},
      {"clear_report_template", [](LineArgs& a) { a.rules.settings.reportTemplate.clear(); }},
      {"report_contact", [](LineArgs& a) { a.rules.settings.reportContact = std::string(a.w1); }},
      {"report",
       [](LineArgs& a) {
         std::string t = core::Trim(a.afterKeyword);
         // Trimming would lose indentation, so a line may be quoted: the first and last characters
         // are dropped and the blanks inside stay.
         if (!t.empty() && t[0] == '"') t = t.size() >= 2 ? t.substr(1, t.size() - 2) : "";
         // Every line adds its own CRLF, so a bare "report" gives an empty line, and the report
         // writer can put its boundary right after the template.
         a.rules.settings.reportTemplate += t + "\r\n";
       }},
  };
  return table;
}

#undef MA_DEFINE
#undef MA_FLAG

// ---- Meta expressions ----

// The names a meta expression holds, in order of first appearance. Quoted
// texts are skipped; words the evaluator reads as keywords are not names.
std::vector<std::string> MetaNames(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Two quotes in a row stand for one quote inside the text, so 'it''s' is skipped as a single
    // text. An unclosed one runs to the end and stops the scan.
    if (c == '\'') {
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == '\'') {
          if (j + 1 < text.size() && text[j + 1] == '\'') { j += 2; continue; }
          break;
        }
        ++j;
      }
      i = j + 1;
      continue;
    }
    // Takes letters along with the digits, so "1e5" is passed over as one number and "e5" is not
    // reported as a name.
    if (c >= '0' && c <= '9') {
      while (i < text.size() && (IsNameChar(text[i]) || text[i] == '.')) ++i;
      continue;
    }
    if (!IsNameStart(c)) { ++i; continue; }
    size_t j = i;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    std::string name(text.substr(i, j - i));
    // Keywords are recognised in any case, while test names keep the case they were written in.
    std::string low = platform::AnsiLowerCase(name);
    if (low != "and" && low != "or" && low != "not" && low != "true" && low != "false" &&
        std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(std::move(name));
    i = j;
  }
  return out;
}

// Orders the meta tests so each follows the meta tests it names (Tarjan's
// strongly connected components come out in that order); the members of a
// cycle are left out.
void OrderMetas(TSARuleSet& rules) {
  // With A = "B && C" and B = "D", visiting A visits B first, so B is put out before A and its
  // value is ready when A needs it. With A = "B" and B = "A" both end up in one component and
  // neither is put out.
  const int n = static_cast<int>(rules.tests.size());
  std::vector<int> idx(n, -1), low(n, 0);
  std::vector<bool> onStack(n, false);
  std::vector<int> stack;
  int counter = 0;
  rules.metaOrder.clear();
  std::function<void(int)> visit = [&](int v) {
    // idx is the order of visiting; low is the earliest visit known to be reachable among tests
    // still on the stack. They stay equal only for the first visited test of a component.
    idx[v] = low[v] = counter++;
    stack.push_back(v);
    onStack[v] = true;
    for (int w : rules.tests[v].metaRefs) {
      // Names that match no test are -1. Those, tests of other kinds and metas whose expression
      // did not parse put no demand on the order.
      if (w < 0 || rules.tests[w].kind != kSAMeta || !rules.tests[w].meta) continue;
      if (idx[w] < 0) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack[w]) {
        low[v] = std::min(low[v], idx[w]);
      }
    }
    // Not the first of its component: it stays on the stack until that test's visit collects it.
    if (low[v] != idx[v]) return;
    std::vector<int> component;
    int w;
    do {
      w = stack.back();
      stack.pop_back();
      onStack[w] = false;
      component.push_back(w);
    } while (w != v);
    // A test that names itself is a component of one and yet a cycle, so the size alone would not
    // catch it.
    bool selfLoop = std::find(rules.tests[v].metaRefs.begin(), rules.tests[v].metaRefs.end(),
                              v) != rules.tests[v].metaRefs.end();
    if (component.size() == 1 && !selfLoop) rules.metaOrder.push_back(v);
  };
  for (int v = 0; v < n; ++v)
    if (rules.tests[v].kind == kSAMeta && rules.tests[v].meta && idx[v] < 0) visit(v);
}

// The order of the list is the order of reading, and a later score, flag or setting line overrides
// an earlier one. Each stamp holds path, time and size, which is what a later load compares to see
// a change.
std::vector<TSAFileStamp> ListRuleFiles(const std::string& folder, bool skipCustom) {
  std::vector<TSAFileStamp> files;
  auto add = [&](const std::string& dir, std::string_view mask) {
    std::vector<platform::DirEntry> entries;
    if (!platform::ListFolder(dir, mask, entries)) return;
    for (const auto& e : entries) {
      if (e.isDir) continue;
      files.push_back({dir + e.name, e.modifiedNs, static_cast<int64_t>(e.size)});
    }
  };
  // Only names starting with 1 to 9 are taken, one digit at a time, so that "2x.cf" is read after
  // "10.cf".
  for (char d = '1'; d <= '9'; ++d) add(folder, std::string(1, d) + "*.cf");
  if (!skipCustom) add(folder + "custom\\", "*.*");
  platform::FileInfo info;
  // Comes last so that its lines win over both the numbered files and the custom folder.
  std::string local = folder + "local.cf";
  if (platform::GetFileInfo(local, info) && !info.isDir)
    files.push_back({local, info.modifiedNs, static_cast<int64_t>(info.size)});
  return files;
}

}  // namespace

// Case matters. The result is a place in this set's table only, or -1, and should not be carried
// over to another set.
int TSARuleSet::Find(std::string_view name) const {
  auto it = index.find(std::string(name));
  return it == index.end() ? -1 : it->second;
}

std::string StripSAComment(std::string_view line) {
  std::string_view t = line;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= ' ') t.remove_prefix(1);
  // A line whose first non-blank character is "#" is all comment and needs no copy.
  if (!t.empty() && t.front() == '#') return {};
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    // Only "\#" is an escape here: "a \# b # c" gives "a # b ". Other backslashes are kept, since
    // they belong to regular expressions.
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '#') {
      out += '#';
      ++i;
    } else if (line[i] == '#') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}

bool SAPluginPresent(std::string_view name) {
  static constexpr std::string_view kPresent[] = {
      "Bayes",   "HeaderEval", "MIMEEval", "HTMLEval", "WLBLEval",
      "DNSEval", "URIDNSBL",   "SPF",      "DomainKeys",
  };
  // Only the part after the last "::" counts, so "Mail::SpamAssassin::Plugin::SPF" is looked up as
  // "SPF".
  size_t p = name.rfind("::");
  std::string_view last = p == std::string_view::npos ? name : name.substr(p + 2);
  std::string trimmed = core::Trim(last);
  for (auto k : kPresent)
    if (trimmed == k) return true;
  return false;
}

bool EvaluateSACondition(std::string_view condition) {
  // plugin(...), can(...) and the version names become numbers; the rest is
  // read by the expression evaluator as written.
  std::string text;
  size_t i = 0;
  while (i < condition.size()) {
    char c = condition[i];
    if (!IsNameStart(c)) {
      text += c;
      ++i;
      continue;
    }
    // Colons are taken into the word here, so a qualified name with "::" is copied as one piece.
    size_t j = i;
    while (j < condition.size() && (IsNameChar(condition[j]) || condition[j] == ':')) ++j;
    std::string_view word = condition.substr(i, j - i);
    size_t k = j;
    while (k < condition.size() && condition[k] == ' ') ++k;
    // Only plugin can give 1; can(...) is always 0, whatever its argument. The blanks around the
    // digit keep it from joining its neighbours, so "plugin(SPF) && version > 2" starts with " 1
    // &&".
    if ((word == "plugin" || word == "can") && k < condition.size() && condition[k] == '(') {
      size_t close = condition.find(')', k);
      // An unclosed parenthesis makes the whole condition false, which leaves the block inactive.
      if (close == std::string_view::npos) return false;
      std::string_view arg = condition.substr(k + 1, close - k - 1);
      text += (word == "plugin" && SAPluginPresent(arg)) ? " 1 " : " 0 ";
      i = close + 1;
      continue;
    }
    if (word == "version") text += core::FloatToStrDecimals(6, kSAVersionNumber);
    else if (word == "perl_version") text += core::FloatToStrDecimals(6, kSAPerlVersion);
    else text += std::string(word);
    i = j;
  }
  // An empty resolver is passed, so all known names must have been replaced by numbers before this
  // point.
  return core::ExpressionHolds(text, core::ExprResolver());
}

std::string SATrustedNetworkPattern(std::string_view word) {
  std::string w(word);
  auto dots = [](const std::string& s) { return std::count(s.begin(), s.end(), '.'); };
  size_t slash = w.find('/');
  // A short network form loses its prefix length and gets a dot for the wildcards below. A full
  // address has three dots and keeps its slash part as written.
  if (slash != std::string::npos && dots(w) != 3) w = w.substr(0, slash) + ".";
  // Missing parts become "*": "10.1/16" is "10.1." by now, grows to "10.1.*.*." with four dots,
  // and loses the last one to give "10.1.*.*".
  if (!w.empty() && w.back() == '.') {
    while (dots(w) < 4) w += "*.";
    w.pop_back();
  }
  return w;
}

void ParseSpamAssassinLine(TSARuleSet& rules, TSAParseState& state, std::string_view rawLine) {
  std::string line(rawLine);
  // Everything below splits at spaces only, so tabs have to go first.
  std::replace(line.begin(), line.end(), '\t', ' ');
  line = core::Trim(StripSAComment(line));
  if (line.empty()) return;
  auto words = Words(line);
  std::string_view keyword = words[0];
  std::string_view afterKeyword = FromWord(line, 1);

  // Block keywords are handled before the test for an active block, so nested ones inside a
  // skipped block are still counted and each endif closes its own.
  if (keyword == "ifplugin" || keyword == "if") {
    bool outer = state.Active();
    // Inside a skipped block the condition is not evaluated and the new block is inactive as well.
    bool holds = outer && (keyword == "ifplugin" ? SAPluginPresent(afterKeyword)
                                                 : EvaluateSACondition(afterKeyword));
    state.blocks.push_back({holds, outer});
    return;
  }
  if (keyword == "else") {
    if (!state.blocks.empty() && !state.blocks.back().sawElse) {
      auto& b = state.blocks.back();
      // The else part runs only if the surrounding block is active and the first part was not. A
      // second else is ignored, because sawElse is set.
      b.active = b.outerActive && !b.active;
      b.sawElse = true;
    }
    return;
  }
  if (keyword == "endif") {
    if (!state.blocks.empty()) state.blocks.pop_back();
    return;
  }
  if (!state.Active()) return;

  // A line whose keyword is not in the table falls through without effect.
  for (const auto& [name, fn] : KeywordTable()) {
    if (name != keyword) continue;
    // Missing words become empty views, so handlers have to cope with an empty name or value.
    LineArgs args{rules, line, words.size() > 1 ? words[1] : std::string_view(),
                  FromWord(line, 2), afterKeyword};
    fn(args);
    return;
  }
}

// The state goes from line to line and back to the caller, so a block left open here is still open
// in a next call with the same state.
void ParseSpamAssassinText(TSARuleSet& rules, TSAParseState& state, std::string_view text) {
  for (std::string_view l : core::SplitLines(text)) ParseSpamAssassinLine(rules, state, l);
}

void FinishSpamAssassinRules(TSARuleSet& rules) {
  auto& s = rules.settings;
  // Zero counts as not set for these numbers, so a "required_hits 0" line also ends up as 3.0.
  if (s.requiredHits == 0) s.requiredHits = 3.0;
  if (s.subjectTag.empty()) s.subjectTag = "*****SPAM*****";
  if (s.rblTimeout == 0) s.rblTimeout = 15;
  for (auto& t : rules.tests) {
    // Cleared first, so that finishing a set again does not keep flags whose line has been
    // replaced.
    t.multiple = false;
    t.maxHits = 0;
    t.noSubject = false;
    bool nice = false;
    auto flags = rules.flagLines.find(t.name);
    if (flags != rules.flagLines.end()) {
      // "multiple maxhits=5" lets the test count with a limit of 5; a negative limit becomes 0.
      // Unknown words are ignored.
      for (auto w : Words(flags->second)) {
        if (w == "multiple") t.multiple = true;
        else if (w == "nice") nice = true;
        else if (w == "nosubject") t.noSubject = true;
        else if (w.rfind("maxhits=", 0) == 0)
          t.maxHits = static_cast<uint32_t>(std::max(0, core::StrToNum(w.substr(8))));
      }
    }
    auto score = rules.scoreLines.find(t.name);
    if (score != rules.scoreLines.end()) {
      // A written score is taken as it stands: "nice" does not turn its sign, it affects only the
      // default below.
      ApplyScores(&t, t.name, score->second);
    } else {
      // without a score line: 1, 0.01 for a test in testing ("T_"), and
      // negative for a test that marks mail as good (tflags nice)
      double d = t.name.rfind("T_", 0) == 0 ? 0.01 : 1.0;
      for (double& v : t.scores) v = nice ? -d : d;
    }
  }
  // A separate pass over the complete table, so a meta may name tests that were defined after it
  // or in a later file.
  for (auto& t : rules.tests) {
    if (t.kind != kSAMeta || t.lookupKind != kSANoLookup || t.form != kSANoForm) continue;
    auto expr = std::make_shared<core::TExpression>();
    core::ExprError error;
    t.metaNames = MetaNames(t.text);
    t.metaRefs.clear();
    // Runs parallel to metaNames: entry n is the table index of name n, or -1 when no such test
    // exists.
    for (const auto& n : t.metaNames) t.metaRefs.push_back(rules.Find(n));
    // An expression that does not parse leaves meta null, and OrderMetas then leaves the test out.
    if (expr->Parse(t.text, error)) t.meta = std::move(expr);
    else t.meta.reset();
  }
  // Needs the references and parsed expressions of all metas, so it has to follow the loop.
  OrderMetas(rules);
}

std::shared_ptr<TSARuleSet> ReadSpamAssassinFolder(const std::string& folderIn, bool skipCustom) {
  std::string folder = core::AdjustTrailingBackslash(folderIn, true);
  auto rules = std::make_shared<TSARuleSet>();
  // The stamps are taken before the files are read: a file changed in between will differ from its
  // stamp at the next check and be loaded again.
  rules->files = ListRuleFiles(folder, skipCustom);
  for (const auto& f : rules->files) {
    std::string text;
    if (!platform::TryReadWholeFile(f.path, text)) continue;  // skipped
    TSAParseState state;  // conditional blocks end with their file
    ParseSpamAssassinText(*rules, state, text);
  }
  FinishSpamAssassinRules(*rules);
  return rules;
}

bool LoadSpamAssassinRules(const std::string& folderIn, bool onlyWhenChanged, bool skipCustom) {
  std::string folder = core::AdjustTrailingBackslash(folderIn, true);
  if (onlyWhenChanged) {
    auto current = CurrentSARules();
    // An empty file list is never taken as up to date, so a set that was cleared or never loaded
    // is always read again.
    if (!current->files.empty() && ListRuleFiles(folder, skipCustom) == current->files)
      return true;
  }
  PublishSARules(ReadSpamAssassinFolder(folder, skipCustom));
  return true;
}

void ClearSpamAssassinRules() {
  auto rules = std::make_shared<TSARuleSet>();
  // Even an empty set is finished, so that its settings hold the usual defaults, such as 3.0
  // required hits.
  FinishSpamAssassinRules(*rules);
  PublishSARules(std::move(rules));
}

// The returned pointer keeps its set alive after a newer one is published, so work that spans
// several calls should hold on to one pointer.
std::shared_ptr<const TSARuleSet> CurrentSARules() {
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  return st.current;
}

void PublishSARules(std::shared_ptr<const TSARuleSet> rules) {
  if (!rules) return;
  auto& st = State();
  std::lock_guard<std::mutex> l(st.mu);
  st.current.swap(rules);
  // the old set is released after the lock, by `rules`
}

void EnsureSpamAssassinRulesLoaded() {
  store::GlobalLockGuard lock(kAntiSpamLock);
  // Tested under the lock, so threads arriving together load once and the later ones find the flag
  // set.
  if (SpamAssassinRulesLoaded()) return;
  SpamSettings spam = GetSpamSettings();
  if (spam.SpamAssassinEnabled) {
    std::string folder = spam.SpamAssassinRulesPath.empty() ? SpamFolder() + "rules\\"
                                                            : spam.SpamAssassinRulesPath;
    // Unchanged files keep the present set and its compiled patterns; a changed one causes a full
    // read.
    LoadSpamAssassinRules(folder, true, spam.SpamAssassinNoCustom);
  }
  // Host name and score cap come from the other settings: a copy of the
  // set (sharing its compiled patterns) carries the current values.
  auto current = CurrentSARules();
  // The current set may be in use by other threads and is const, so the two settings go into a
  // copy.
  auto next = std::make_shared<TSARuleSet>(*current);
  next->settings.hostName = store::ConfigText(store::setting::kHostName);
  // The setting is in hundredths: 1500 gives a cap of 15.0, and 0 stays 0.
  next->settings.scoreCap = spam.SpamAssassinMaxScore / 100.0;
  PublishSARules(std::move(next));
  // Set last, after the set with its host name and cap has been published.
  SetSpamAssassinRulesLoaded(true);
}

int FindSATest(std::string_view name) { return CurrentSARules()->Find(name); }

double GetTestScore(int test, int scoreSet) {
  auto rules = CurrentSARules();
  // The index may come from an earlier set, since each call fetches the current one; one that is
  // out of range scores 0.
  if (test < 0 || static_cast<size_t>(test) >= rules->tests.size()) return 0;
  return rules->tests[static_cast<size_t>(test)].Score(scoreSet);
}

}  // namespace antispam
