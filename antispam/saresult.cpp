// Writing a SpamAssassin-format evaluation into the message: see saresult.h.
#include "antispam/saresult.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/address.h"
#include "core/codecs.h"
#include "core/mime.h"
#include "core/strings.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace antispam {

namespace {

// Turns a finished evaluation into changes of the message file. The total is settled first,
// because both the spam decision and the template tokens read it from the record. Header values
// are then expanded in memory, the message is wrapped in a report when that is configured, and the
// headers and the tagged subject are added last, so they land on the outer message and not on the
// enclosed original. Each rewrite starts from the file the one before it left, so the steps cannot
// be reordered freely.
constexpr int kFoldWidth = 78;

std::string Num(double v, int decimals) { return core::FloatToStrDecimals(decimals, v); }

// Reads msg.total, so the final total must be stored before this is asked. Reaching the threshold
// is enough: 3.0 against a required 3.0 is spam.
bool IsSpam(const TSAMessageRecord& msg) {
  return msg.total + msg.check.otherScore >= msg.rules->settings.requiredHits;
}

// Works on the first 512 bytes only. CR is dropped, LF and tab become blanks and runs of blanks
// shrink to one, so "a", CRLF, tab, "b" gives "a b". The cut to 256 comes after the folding, so
// what folding adds counts towards it.
std::string Preview(const std::string& textBody) {
  std::string s = textBody.substr(0, 512);
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  core::FoldLongLine(out, ' ', kFoldWidth);
  return out.substr(0, 256);
}

std::string SummaryLine(double score, const std::string& name, const std::string& description) {
  // From 1000 up the decimal is dropped to keep the column narrow: 12.34 gives "12.3" and 1000
  // gives "1000", both four wide.
  std::string s = std::fabs(score) >= 1000 ? Num(score, 0) : Num(score, 1);
  return core::PadLeft(s, 4, ' ', true) + " " + core::PadRight(name, 22, ' ', true) + " " +
         description + "\r\n";
}

std::string Summary(const TSAMessageRecord& msg) {
  std::string out;
  for (const auto& [name, score] : msg.hitScores) {
    // The hit list holds names and scores only, so the description is looked up by name; a name
    // the rule set lacks gets an empty one.
    int i = msg.rules->Find(name);
    std::string description =
        i >= 0 ? msg.rules->tests[static_cast<size_t>(i)].description : std::string();
    out += SummaryLine(score, name, description);
  }
  if (msg.check.otherScore > 0) out += SummaryLine(msg.check.otherScore, "OTHER", "");
  return out;
}

// A parameterised token as written: name + "_", or name + "(" arg + ")_".
// Empty when the template holds none.
std::string FirstToken(std::string_view templ, std::string_view name, std::string& arg) {
  // The name may also be the start of a longer token: "_TESTS" is found inside "_TESTSSCORES_",
  // where an "S" follows, so the search goes on to the next place. Both successful branches set
  // arg, which lets callers reuse one string.
  size_t p = templ.find(name);
  while (p != std::string_view::npos) {
    size_t after = p + name.size();
    if (after < templ.size() && templ[after] == '_') {
      arg.clear();
      return std::string(templ.substr(p, name.size() + 1));
    }
    if (after < templ.size() && templ[after] == '(') {
      // The argument runs to the first ")_", so "_TESTS(; )_" gives "; ". Without that ending the
      // place is passed over.
      size_t close = templ.find(")_", after);
      if (close != std::string_view::npos) {
        arg = std::string(templ.substr(after + 1, close - after - 1));
        return std::string(templ.substr(p, close + 2 - p));
      }
    }
    p = templ.find(name, p + 1);
  }
  return {};
}

std::string JoinTests(const TSAMessageRecord& msg, const std::string& sep, bool withScores) {
  std::string out;
  for (const auto& [name, score] : msg.hitScores)
    out += withScores ? name + "=" + Num(score, 2) + sep : name + sep;
  if (msg.check.otherScore > 0)
    out += withScores ? "OTHER=" + Num(msg.check.otherScore, 1) + sep : "OTHER" + sep;
  // Each entry was written with a separator behind it, so the last one is taken off here:
  // "A=1.00,B=2.50," becomes "A=1.00,B=2.50". With no hits the text is shorter than the separator
  // and nothing is erased.
  if (!sep.empty() && out.size() >= sep.size()) out.erase(out.size() - sep.size());
  return out;
}

}  // namespace

std::string ExpandSATemplate(std::string_view templ, bool forReport, const TSAMessageRecord& msg) {
  const TSASettings& s = msg.rules->settings;
  // The same sum that IsSpam compares, so the printed score and the yes/no tokens agree.
  const double to = msg.total + msg.check.otherScore;
  const bool spam = IsSpam(msg);
  // Simple tokens, each replaced wherever it stands.
  const std::pair<std::string_view, std::string> simple[] = {
      {"_HOSTNAME_", s.hostName},
      {"_AUTOLEARN_", s.bayesAutoLearn ? "Yes" : "No"},
      {"_YESNOCAPS_", spam ? "YES" : "NO"},
      {"_YESNO_", spam ? "Yes" : "No"},
      {"_HITS_", Num(to, 2)},
      {"_SCORE_", Num(to, 2)},  // the name newer rule files use for _HITS_
      {"_REQD_", Num(s.requiredHits, 2)},
      {"_VERSION_", std::string(kSAVersion)},
      {"_SUBVERSION_", std::string(kSASubVersion)},
      {"_BAYES_", Num(msg.check.bayesProbability, 2)},
      {"_CONTACTADDRESS_", s.reportContact},
      {"_PREVIEW_", Preview(msg.textBody)},
      {"_SUMMARY_", Summary(msg)},
      {"_DATE_", core::RFC822DateOf(platform::Now())},
  };
  // Parameterised tokens: the first form of each name.
  struct Param {
    std::string token;
    std::string value;
  };
  std::vector<Param> params;
  std::string arg;
  std::string token = FirstToken(templ, "_STARS", arg);
  if (!token.empty()) {
    // One star per whole point, "*" unless the token names another character: a score of 7.9 gives
    // seven. Limiting to 0..50 before the cast keeps it in range for extreme scores.
    char star = arg.empty() ? '*' : arg[0];
    double n = std::trunc(to);
    int count = n < 0 ? 0 : n > 50 ? 50 : static_cast<int>(n);
    params.push_back({token, std::string(static_cast<size_t>(count), star)});
  }
  token = FirstToken(templ, "_TESTSSCORES", arg);
  // The comma is the default only for the form without parentheses; "_TESTSSCORES()_" has an empty
  // argument and joins the entries with nothing between them.
  if (!token.empty()) params.push_back({token, JoinTests(msg, token == "_TESTSSCORES_" ? "," : arg, true)});
  token = FirstToken(templ, "_TESTS", arg);
  if (!token.empty()) params.push_back({token, JoinTests(msg, token == "_TESTS_" ? "," : arg, false)});

  // One pass: replaced values are never read again.
  std::string out;
  out.reserve(templ.size() + 256);
  size_t i = 0;
  while (i < templ.size()) {
    if (templ[i] != '_') {
      out += templ[i++];
      continue;
    }
    std::string_view rest = templ.substr(i);
    bool done = false;
    // Each of these names ends in "_", so none is the start of another ("_YESNO_" does not match
    // "_YESNOCAPS_") and the table order does not matter.
    for (const auto& [name, value] : simple) {
      if (rest.substr(0, name.size()) == name) {
        out += value;
        i += name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    for (const auto& p : params) {
      if (rest.substr(0, p.token.size()) == p.token) {
        out += p.value;
        i += p.token.size();
        done = true;
        break;
      }
    }
    // An underscore that starts no known token is ordinary text, so "my_name" passes through
    // unchanged.
    if (!done) out += templ[i++];
  }
  // Continuation lines starting with a tab have a meaning in headers only, so the report text is
  // left as the template lays it out.
  if (!forReport && s.foldHeaders) core::FoldLongLine(out, '\t', kFoldWidth);
  return out;
}

// The second half is the first XORed with a constant, and each half is padded to an even number of
// digits: stamp 1 gives "--=_01.12345679". When the text already holds the result, the next n
// changes both halves.
std::string SAReportBoundary(uint32_t dosStamp, std::string_view text) {
  char buf[32];
  for (uint32_t n = 0;; ++n) {
    uint32_t x = dosStamp + n;
    std::snprintf(buf, sizeof buf, "%X", x);
    std::string xs(buf);
    if (xs.size() % 2) xs = "0" + xs;
    std::snprintf(buf, sizeof buf, "%X", x ^ 0x12345678u);
    std::string ys(buf);
    if (ys.size() % 2) ys = "0" + ys;
    std::string b = "--=_" + xs + "." + ys;
    // RFC 2046 5.1.1: the boundary must not occur in the enclosed text.
    if (text.find(b) == std::string_view::npos) return b;
  }
}

bool WriteSAReportMessage(TSAMessageRecord& msg) {
  std::string original;
  if (!platform::TryReadWholeFile(msg.fileName, original)) return false;
  bool dotLine = false;
  // A last line holding a lone dot is taken off and put back after the closing boundary, so it
  // still ends the file. The LF test keeps a text line such as "end." from being mistaken for it,
  // and the size test comes first so that a three-byte file is not read before its start.
  if (original.size() >= 3 && original.compare(original.size() - 3, 3, ".\r\n") == 0 &&
      (original.size() == 3 || original[original.size() - 4] == '\n')) {
    original.erase(original.size() - 3);
    dotLine = true;
  }
  // Reads from the message file, which still holds the original here; it is replaced only at the
  // end.
  auto header = [&](const char* name) { return core::GetFileHeader(msg.fileName, name); };
  std::string boundary = SAReportBoundary(platform::DateTimeToDosStamp(platform::Now()), original);
  const int safe = msg.rules->settings.reportSafe;
  std::string out;
  out += "From: " + header("From:") + "\r\n";
  out += "To: " + header("To:") + "\r\n";
  out += "Subject: " + header("Subject:") + "\r\n";
  out += "Date: " + header("Date:") + "\r\n";
  out += "Message-Id: " + header("Message-Id:") + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  // A delimiter line is "--" plus the boundary, which itself starts with "--", so the line begins
  // with four dashes.
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: text/plain\r\nContent-Disposition: inline\r\n"
         "Content-Transfer-Encoding: 7bit\r\n\r\n";
  // The template's lines each end in CRLF when they come from "report" lines, which puts the
  // delimiter that follows on a line of its own.
  out += ExpandSATemplate(msg.rules->settings.reportTemplate, true, msg);
  out += "--" + boundary + "\r\n";
  out += std::string("Content-Type: ") + (safe == 1 ? "message/rfc822" : "text/plain") +
         "; x-spam-type=original\r\n";
  out += "Content-Disposition: inline\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  out += original;
  // The closing delimiter must start a line, so an original without a final line end gets one.
  if (!original.empty() && original.back() != '\n') out += "\r\n";
  out += "--" + boundary + "--\r\n\r\n";
  if (dotLine) out += ".\r\n";
  std::string tmp = msg.fileName + ".tmp";
  if (!platform::TryWriteFileAtomic(tmp, out)) return false;
  if (!platform::MoveFile(tmp, msg.fileName, true)) {
    // Without this a failed replacement would leave the finished copy lying beside the message.
    platform::DeleteFile(tmp);
    return false;
  }
  return true;
}

void ApplySpamAssassinResult(TSAMessageRecord& msg, double total) {
  const TSASettings& s = msg.rules->settings;
  const double other = msg.check.otherScore;
  // A cap of 0 is no cap (the rule set was not given one).
  if (s.scoreCap > 0 && total + other > s.scoreCap) total = s.scoreCap;
  // Must be stored before the next line and before any template is expanded, as both read it.
  msg.total = total;
  const bool spam = IsSpam(msg);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : s.headers) {
    if (h.removed) continue;
    // Kind 0 is written on spam only, kind 1 on other mail only, and any other kind on both.
    if ((h.kind == 0 && !spam) || (h.kind == 1 && spam)) continue;
    headers.emplace_back("X-Spam-" + h.name + ": ", ExpandSATemplate(h.value, false, msg));
  }
  // The wrapper copies only a few headers to the outside, so it has to come before the "X-Spam-"
  // headers are added. If it fails, the message is unchanged and the headers go onto it directly.
  if (spam && s.reportSafe > 0) WriteSAReportMessage(msg);
  for (const auto& [name, value] : headers) {
    std::string out;
    // A header that cannot be added is skipped, and the remaining ones are still tried.
    if (!core::AddMessageHeader(msg.fileName, name, value, "", false, out)) continue;
    if (!platform::MoveFile(out, msg.fileName, true)) platform::DeleteFile(out);
  }
  if (spam && s.rewriteSubject) {
    bool found = false;
    // Read again from the file, since the wrapper may have replaced it. Encoded words are decoded
    // so that the tag stands before plain text: "Hi" becomes "*****SPAM***** Hi".
    std::string subject = core::ReadHeaderValue(msg.fileName, "Subject:", found);
    subject = core::Trim(core::DecodeMimeWords(subject, false));
    std::string out;
    if (core::SetMessageHeader(msg.fileName, "Subject: ", core::Trim(s.subjectTag) + " " + subject,
                               true, "", false, out) &&
        !platform::MoveFile(out, msg.fileName, true))
      platform::DeleteFile(out);
  }
}

}  // namespace antispam
