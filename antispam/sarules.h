// SpamAssassin-format rule files: the tests, the settings record and the
// loader of a rule folder.
//
// A loaded rule folder is one immutable TSARuleSet, published as a whole:
// an evaluation takes the current set (CurrentSARules) and keeps it to the
// end, whatever reloads happen meanwhile. The compiled patterns belong to
// the set and are given back when the last holder lets it go.
//
// Folder layout: the files "<digit>*.cf" for the digits 1 to 9 in that
// order (each digit's files sorted by name), then every file of "custom\"
// (unless skipped), then "local.cf".
//
// Conditional blocks ("ifplugin NAME", "if CONDITION", "else", "endif")
// are evaluated: a plugin is present only when the engine stands in for it
// (SAPluginPresent); in an "if" condition "plugin(NAME)" asks the same
// table, "can(...)" is false, "version" is kSAVersionNumber and
// "perl_version" kSAPerlVersion; a condition that cannot be read is false.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "antispam/regex.h"
#include "core/expr.h"

namespace antispam {

// The version the engine reports ("3.1" with subversion "1.5"; the
// configuration setting 328 answers "3.1 (1.5)").
inline constexpr double kSAVersionNumber = 3.001005;
inline constexpr double kSAPerlVersion = 5.036000;
inline constexpr std::string_view kSAVersion = "3.1";
inline constexpr std::string_view kSASubVersion = "1.5";

enum SAKind : uint8_t {
  kSAFull = 0,
  kSAHeader = 1,
  kSABody = 2,
  kSAUri = 3,
  kSARawBody = 4,
  kSAMeta = 5,  // also the three URI-list lookup keywords
};
enum SALookupKind : uint8_t { kSANoLookup = 0, kSAUriDnsbl = 1, kSAUriRhsbl = 2, kSAUriRhssub = 3 };
enum SAForm : uint8_t { kSANoForm = 0, kSARegex = 1, kSAExists = 2, kSAEval = 3 };

// One test.
struct TSAFilter {
  std::string name;         // as written, whole
  std::string description;  // at most 50 characters
  uint8_t kind = kSAFull;
  bool fourScores = false;
  double scores[4] = {0, 0, 0, 0};
  // The definition text; "/" pattern "/" flags for a regular expression,
  // the expression for a meta test.
  std::string text;
  std::string zoneDefinition;  // uridnsbl/urirhsbl/urirhssub, at most 32 characters
  uint8_t lookupKind = kSANoLookup;
  uint8_t form = kSANoForm;
  // The compiled pattern, owned by the rule sets holding the test; null:
  // none.
  RegexPatternRef pattern;
  int32_t flags = 0;
  std::string target;    // header name, exists: header name or eval: function
  std::string argument;  // [if-unset: ...] value or eval: argument text
  bool negate = false;   // "!~"
  // tflags: "multiple" counts every match (for meta tests that compare
  // counts), up to maxHits when that is above 0; otherwise a hit counts 1.
  bool multiple = false;
  uint32_t maxHits = 0;
  // tflags nosubject: a body test that skips the Subject line.
  bool noSubject = false;

  // Meta tests: the parsed expression (null when it does not parse) and the
  // index of each name it holds (-1: no such test), in the order of
  // metaNames.
  std::shared_ptr<const core::TExpression> meta;
  std::vector<std::string> metaNames;
  std::vector<int> metaRefs;

  double Score(int set) const { return set >= 0 && set <= 3 ? scores[set] : 0.0; }
};

struct TSAAddHeader {
  uint8_t kind = 2;  // 0 spam, 1 ham, 2 all
  std::string name;  // without "X-Spam-"
  std::string value;  // a report template
  bool removed = false;
};

enum SAListKind : uint8_t { kSABlack = 0, kSAWhite = 1, kSAMoreSpam = 2, kSAAllSpam = 3 };
enum SAListDirection : uint8_t { kSAToRecipient = 0, kSAFromSender = 1 };

struct TSAAddressEntry {
  uint8_t listKind = kSABlack;
  uint8_t direction = kSAFromSender;
  std::string address;  // lower case, "*" and "?" wildcards
  bool removed = false;
};

struct TSASettings {
  double requiredHits = 0;
  bool useBayes = true;
  bool foldHeaders = false;
  std::string subjectTag;
  bool rewriteSubject = false;
  int32_t reportSafe = 0;  // 0 off, 1 message/rfc822, 2 text/plain
  bool bayesAutoLearn = false;
  std::string reportContact;
  int32_t rblTimeout = 0;
  bool skipRblChecks = false;
  bool dnsAvailable = false;
  bool useSpf = false;
  bool useSurbl = true;
  bool useDomainKeys = false;
  std::vector<TSAAddHeader> headers;
  std::vector<std::string> trustedNetworks;  // MatchIPPattern patterns
  std::vector<std::string> acceptedCharsets;  // lower case
  std::vector<TSAAddressEntry> addressLists;
  std::string hostName;
  std::string reportTemplate;
  double scoreCap = 0;
};

// The stamp of one loaded file.
struct TSAFileStamp {
  std::string path;
  int64_t modTimeNs = 0;
  int64_t size = -1;
  bool operator==(const TSAFileStamp&) const = default;
};

// One loaded rule folder.
struct TSARuleSet {
  std::vector<TSAFilter> tests;
  std::unordered_map<std::string, int> index;  // name -> position in tests
  TSASettings settings;
  // The meta tests in an order where every meta test comes after the meta
  // tests it names; the members of a cycle (and those naming one) are left
  // out and never hit.
  std::vector<int> metaOrder;
  std::vector<TSAFileStamp> files;
  // The last "score" and "tflags" line of each name, applied to the tests
  // when the set is finished, wherever the definition stands.
  std::unordered_map<std::string, std::string> scoreLines;
  std::unordered_map<std::string, std::string> flagLines;

  int Find(std::string_view name) const;
};

// The state of one file's parse: the open conditional blocks.
struct TSAParseState {
  struct Block {
    bool active;        // lines of this arm are read
    bool outerActive;   // the enclosing block was active
    bool sawElse = false;
  };
  std::vector<Block> blocks;
  bool Active() const { return blocks.empty() || blocks.back().active; }
};

// ---- Loading ----

// Loads the rule folder and publishes it. With onlyWhenChanged, nothing is
// loaded when the same files are found with the same modification times
// (nanoseconds) and sizes as at the last load. Always true.
bool LoadSpamAssassinRules(const std::string& folder, bool onlyWhenChanged, bool skipCustom);
// Publishes an empty rule set.
void ClearSpamAssassinRules();
// Reads a rule folder into a new set without publishing it.
std::shared_ptr<TSARuleSet> ReadSpamAssassinFolder(const std::string& folder, bool skipCustom);
// Reads one rule text (the lines of a file) into `rules`; for tests and
// the loader.
void ParseSpamAssassinText(TSARuleSet& rules, TSAParseState& state, std::string_view text);
// Completes a set after its files were read: the defaults (required hits
// 3.0, subject tag "*****SPAM*****", RBL time-out 15), the scores and flags
// of the tests (the last line of each name counts, before or after the
// definition), the meta expressions and their order.
void FinishSpamAssassinRules(TSARuleSet& rules);
// The current set (never null; empty before the first load).
std::shared_ptr<const TSARuleSet> CurrentSARules();
// Publishes a finished set (tests and benchmarks).
void PublishSARules(std::shared_ptr<const TSARuleSet> rules);

// The loader of the anti-spam check: under global lock 3, when the
// rules-loaded mark of the anti-spam settings is clear, loads the folder
// (SpamAssassinRulesPath, else the anti-spam folder + "rules\") when
// SpamAssassinEnabled, sets the host name (configuration setting 11) and
// the score cap (SpamAssassinMaxScore / 100), and sets the mark.
void EnsureSpamAssassinRulesLoaded();

// ---- Lookups on the current set ----
int FindSATest(std::string_view name);        // -1 when missing
double GetTestScore(int test, int scoreSet);  // 0 for a missing test or set

// ---- Line level ----

// One line: TAB -> blank, comment removed, trimmed, then parsed unless an
// inactive conditional arm holds it.
void ParseSpamAssassinLine(TSARuleSet& rules, TSAParseState& state, std::string_view line);
// The line without its comment: "" when it starts with "#"; else cut before
// the first "#" not written "\#", and "\#" read as "#".
std::string StripSAComment(std::string_view line);
// Whether the engine stands in for the plugin (the last "::" part of the
// name is looked up).
bool SAPluginPresent(std::string_view name);
// The value of an "if" condition (false when it cannot be read).
bool EvaluateSACondition(std::string_view condition);
// trusted_networks word -> the MatchIPPattern pattern.
std::string SATrustedNetworkPattern(std::string_view word);

}  // namespace antispam
