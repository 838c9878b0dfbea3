// SpamAssassin-format rule evaluation: runs the tests of a loaded rule set
// (sarules.h) on one message file and sums their scores.
//
// An evaluation holds the rule set it started with to its end. Matching
// takes no lock: the compiled patterns may be run by many threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "antispam/sarules.h"
#include "core/resolver.h"

namespace antispam {

// What the caller knows of the message (the anti-spam check fills it).
struct TSACheckData {
  bool bayesAvailable = false;    // SpamBayesian
  int32_t textLimit = 4 * 1024;   // most body text read per part, bytes
  double bayesProbability = 0;    // 0 to 1
  int32_t htmlParts = 0;          // text/html parts found by the caller's scan
  int32_t textParts = 0;          // text/plain parts
  std::string charset;            // NormalizeCharsetName form
  std::string sender;             // envelope sender
  std::string heloName;
  double otherScore = 0;          // score of the other anti-spam tests
  int32_t reasons = 0;            // SpamReasons before this check
  // The connecting client's address; when empty, the bracketed address of
  // the topmost Received header (when it is a valid address).
  std::string clientIP;
  // DNS-list and SPF lookups; none: those tests do not hit.
  core::TResolver* resolver = nullptr;
};

struct TSAHeaderRecord {
  std::string value;
  bool found = false;
};

// One message under evaluation.
struct TSAMessageRecord {
  std::string fileName;
  std::string clientIP;
  std::string textBody;
  std::string htmlBody;
  std::string body;        // Subject, CRLF, text body, CRLF, HTML as text
  // What body tests see: the last Subject header's line, then the text
  // parts (HTML rendered: blanks folded, p, title, hr, quotes and pre end a
  // paragraph, div and br a line) in paragraphs (blanks holding two line
  // ends end one, blanks before and after that break stay as one space;
  // other blanks become one space), each ending LF but the last, long ones
  // cut at 2,048.
  std::vector<std::string> bodyLines;
  std::string rawBody;     // text body, CRLF, HTML body
  std::string fullText;    // header lines, empty line, raw body up to the text limit
  std::string headerBlock; // LF + header lines (each ending LF)
  std::string lowerHeaderBlock;
  std::string uriList;     // one URL a line, LF-terminated, cooked forms too (sauri.h)
  std::string messageIds;
  std::string hitsList;    // "NAME=score" CRLF per counted hit
  std::vector<std::pair<std::string, double>> hitScores;  // the same as data
  std::unordered_map<std::string, TSAHeaderRecord> headerCache;
  // Times each test hit (0: no hit; above 1 only for tests that count).
  std::vector<uint32_t> hits;
  std::vector<std::pair<std::string, std::string>> dnsAnswers;
  double dateTime = 0;  // Date header in UTC (days), 0 when unreadable
  // Date header minus the nearest Received header date, seconds; 0 without
  // either.
  double dateShift = 0;
  double now = 0;       // current time in UTC (days)
  TSACheckData check;
  std::shared_ptr<const TSARuleSet> rules;
  int scoreSet = 0;
  double total = 0;
  int spfResult = -1;  // cached per message
  int dkResult = -1;
};

// Reads the message into msg (with the given rules). False when the file
// cannot be opened or read. Removes "X-Spam-" headers from the message file.
bool LoadSAMessage(TSAMessageRecord& msg, const std::string& fileName, const TSACheckData& check,
                   std::shared_ptr<const TSARuleSet> rules);
// Runs the three passes, caps the total and applies the trusted networks;
// answers the total (also kept in msg.total).
double EvaluateSAMessage(TSAMessageRecord& msg);
// Evaluates the message with the current rules and returns the score; with
// writeResult the result is written into the message (saresult.h). A file
// that cannot be opened scores 0.
double RunSpamAssassin(const std::string& fileName, const TSACheckData& check, bool writeResult);
// The same with a given rule set.
double RunSpamAssassin(std::shared_ptr<const TSARuleSet> rules, const std::string& fileName,
                       const TSACheckData& check, bool writeResult,
                       TSAMessageRecord* keep = nullptr);

// Header access of the eval tests: "ALL", "MESSAGEID", "ToCc", "Name"
// (the first such header, unfolded and trimmed), "Name:addr", "Name:raw".
std::string GetSAHeader(TSAMessageRecord& msg, const std::string& name, bool& found);
std::string GetSAHeader(TSAMessageRecord& msg, const std::string& name);
// What a header test matches: every header of the name in turn, each value
// from its first non-blank character, ending LF (unfolded unless ":raw");
// "ALL" is the header lines, "ToCc" the To and Cc values, "MESSAGEID" the
// message ids. Found tells whether any such header exists.
std::string SAHeaderText(TSAMessageRecord& msg, const std::string& name, bool& found);

// The score set: 0, +1 with dns_available, +2 with Bayes available and
// use_bayes.
int SAScoreSet(const TSARuleSet& rules, const TSACheckData& check);

// The arguments of an eval test's argument text.
std::vector<std::string> SAEvalArguments(std::string_view text);
// Whether the engine has the eval function.
bool SAEvalKnown(std::string_view function);
// Names of the tests that hit, in table order (names starting "_" too).
std::vector<std::string> SAHitNames(const TSAMessageRecord& msg);
// A Date header value in UTC days; 0 when it cannot be read.
double ParseSADate(std::string_view value);

}  // namespace antispam
