/*
 * Decides whether one filter's conditions hold for a message. EvaluateContentFilter takes the
 * conditions in order, has EvaluateContentFilterCondition answer each by its kind, and joins the
 * answers either directly or through a string of bracketed terms. Message-field conditions take
 * one of two ways: scanned fields are looked up in the shared scan record, the others are read
 * from the context or message file and go through Compare. Evaluation is not free of side effects,
 * since some conditions run an external filter or remove attachments, so skipping or reordering
 * conditions can change what happens to the message.
 */
#include "delivery/filtereval.h"

#include <cctype>
#include <cmath>
#include <exception>

#include "core/address.h"
#include "core/codecs.h"
#include "core/dnslookup.h"
#include "core/lists.h"
#include "core/mime.h"
#include "core/programs.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/xml.h"
#include "delivery/hooks.h"
#include "delivery/rewrite.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/conditions.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "store/locks.h"
#include "store/logwriter.h"

namespace delivery {

// Any hook may be unset, so the code here tests each one before calling it.
ContentFilterHooks& FilterHooks() { return core::ModuleState<ContentFilterHooks>(); }

namespace {

constexpr int kContentFilterGate = 2;
constexpr int32_t kRegexNone = 256;
constexpr int32_t kRegexCaseless = 1;

// Bits that combine: 5 asks for a case-sensitive match of whole words.
enum Option : uint8_t { kCaseSensitive = 1, kStripHtml = 2, kWholeWords = 4 };

// Recipient lists may end in ";". Dropping it lets "equal" and "ends with" work on the last
// address: "a@x;b@y;" is tested as "a@x;b@y".
std::string WithoutFinalSemicolon(std::string s) {
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

std::string DecodedHeader(const TSMTPConnection& c, std::string_view name) {
  return core::DecodeMimeWords(core::GetHeaderValue(c.MessageFile, name), false);
}

// The cast is needed because isalnum is undefined for negative char values. An underscore or
// hyphen is no word byte, so "cat" stands as a whole word in "cat_1".
bool IsWordByte(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }

// Whether value occurs in text at `at`, standing as a whole word when asked.
bool WordAt(std::string_view text, std::string_view value, size_t at, bool whole) {
  // The position must not exceed the text's length, or compare throws. A tail shorter than the
  // value simply compares unequal.
  if (text.compare(at, value.size(), value) != 0) return false;
  if (!whole) return true;
  const size_t after = at + value.size();
  return (at == 0 || !IsWordByte(text[at - 1])) &&
         (after >= text.size() || !IsWordByte(text[after]));
}

// A hit inside a longer word does not end the search. Looking for the whole word "cat" in "concat
// cat", the hit at 3 fails because of the "n" before it, and the one at 7 succeeds. An empty value
// occurs in every text when whole words are not asked for.
bool Occurs(std::string_view text, std::string_view value, bool whole) {
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1))
    if (WordAt(text, value, at, whole)) return true;
  return false;
}

bool StartsWithValue(std::string_view text, std::string_view value, bool whole) {
  return text.size() >= value.size() && WordAt(text, value, 0, whole);
}

bool EndsWithValue(std::string_view text, std::string_view value, bool whole) {
  if (text.size() < value.size() || text.compare(text.size() - value.size(), value.size(), value))
    return false;
  // Only the left edge needs a test, as the end of the text closes the word on the right.
  const size_t before = text.size() - value.size();
  return !whole || before == 0 || !IsWordByte(text[before - 1]);
}

bool GroupMember(std::string_view text, std::string_view value, bool keepCase) {
  // "[Name]" is a group of groups.dat; anything else names a list file
  // (relative names in the configuration folder).
  if (store::IsGroupReference(value)) return store::IsInGroup(text, value, {}, 0, keepCase);
  return store::IsInGroup(text, value, {}, 0, keepCase, false, true);
}

// Each negative code is the exact opposite of its positive partner, so a field that is missing and
// read as empty satisfies "does not contain" for a non-empty value. Case must already be levelled
// by the caller for codes 0 to 7. An unknown code never holds.
bool Compare(uint8_t comparison, uint8_t options, std::string_view text, std::string_view value) {
  const bool whole = options & kWholeWords;
  switch (comparison) {
    case 0: return text == value;
    case 1: return text != value;
    case 2: return StartsWithValue(text, value, whole);
    case 3: return EndsWithValue(text, value, whole);
    case 4: return Occurs(text, value, whole);
    case 5: return !Occurs(text, value, whole);
    case 6: return !StartsWithValue(text, value, whole);
    case 7: return !EndsWithValue(text, value, whole);
    case 8:
    case 9: {
      const bool found =
          core::FindListItemInText(value, text, options & kCaseSensitive, ';', whole);
      return comparison == 8 ? found : !found;
    }
    case 10:
    case 11: {
      const int32_t flags = (options & kCaseSensitive) ? kRegexNone : kRegexNone | kRegexCaseless;
      // Without a regular-expression hook nothing matches: code 10 is then false and code 11 true.
      const bool m = FilterHooks().regexMatch && FilterHooks().regexMatch(value, text, flags);
      return comparison == 10 ? m : !m;
    }
    case 12: return GroupMember(text, value, options & kCaseSensitive);
    case 13: return !GroupMember(text, value, options & kCaseSensitive);
    default: return false;
  }
}

// The local-party test of kind 6 (option bits in MESSAGESIZE).
bool LocalPartyHolds(TSMTPConnection& c, int32_t bits) {
  auto accountTest = [&](const std::string& address) {
    const bool exists = store::AccountExists(address);
    return (bits & 8) ? exists : !exists;
  };
  if (!(bits & 1)) {
    const bool local = store::IsLocalDomain(core::GetAddressDomain(c.Sender));
    if (bits & 2) return !local;
    return local && (!(bits & 4) || accountTest(c.Sender));
  }
  if (bits & 2) return !store::RecipientsAreLocal(c.Recipients, c.RecipientCount, true);
  const bool all = store::RecipientsAreLocal(c.Recipients, c.RecipientCount, false);
  // The account test looks at the first recipient only, however many there are.
  return all && (!(bits & 4) || accountTest(core::FirstListItem(c.Recipients)));
}

// Both directions are strict: a measured value equal to the limit fails either way.
bool SizeTest(bool smaller, int64_t measured, int64_t limit) {
  return smaller ? measured < limit : measured > limit;
}

}  // namespace

// Three independent parts, each behind its own switch: weekdays (switch at 0, days at 1 to 7),
// time of day (switch at 8, bounds at 9 and 17) and dates (switch at 25, bounds at 26 and 34).
// Every part switched on must hold, so a block of zeros, as from an empty value, always holds.
bool TimeWindowHolds(std::string_view contain, double now) {
  std::string block = core::Base64Decode(contain);
  block.resize(kTimeWindowSize, '\0');  // a shorter decoding leaves zeros, a longer is cut
  platform::RecordView w(block.data(), block.size());
  const double today = std::floor(now);
  if (w.Bool(0)) {
    // Day 0 (30 December 1899) was a Saturday; the table starts on Sunday.
    const int64_t day = static_cast<int64_t>(today);
    // Day 0 gives 6, Saturday, and day 1 gives 0, Sunday. Adding 7 before the second remainder is
    // needed because % keeps the sign of a negative number.
    const int weekday = static_cast<int>(((day - 1) % 7 + 7) % 7);
    if (!w.Bool(1 + weekday)) return false;
  }
  if (w.Bool(8)) {
    const double time = now - today, start = w.F64(9), end = w.F64(17);
    // A start after the end means a window across midnight: from 22:00 to 06:00, 23:00 passes the
    // first test and 05:00 the second, while noon fails both. Equal bounds also take this branch
    // and cover the whole day.
    const bool in = start < end ? (time >= start && time <= end) : (time >= start || time <= end);
    if (!in) return false;
  }
  if (w.Bool(25)) {
    // Whole days are compared, so both the first and the last date count in full.
    if (today < std::floor(w.F64(26)) || today > std::floor(w.F64(34))) return false;
  }
  return true;
}

// Tests one field outside the scan. The text argument serves only the fields that take their
// content from the caller (6, 8, 13, 17 and 18); the others ignore it.
bool EvaluateCondition(TSMTPConnection& c, uint8_t field, uint8_t comparison, uint8_t options,
                       std::string_view text, std::string_view valueIn) {
  const bool negative = IsNegativeComparison(comparison);
  switch (field) {
    case 14:
    case 25:
      // These two fields hold whatever the comparison is, a negative one included.
      return true;
    // For the yes/no fields the value is not used; the comparison only tells whether the flag
    // should be set or clear.
    case 20: return c.IsSpam != negative;
    case 23: return c.Authenticated != negative;
    case 28: return c.TrustedSession != negative;
    case 26:
    case 27: {
      const auto limit = static_cast<uint32_t>(core::StrToNum(valueIn));
      const int64_t size = c.MessageSize;
      // Both tests include the limit itself: with a limit of 1000, a size of 1000 satisfies field
      // 26 and field 27 alike.
      const bool holds = field == 26 ? limit >= size : limit <= size;
      return holds != negative;
    }
    default: break;
  }
  std::string value(valueIn);
  std::string headerName;
  if (field == 11) {
    // "Name: value": the name through its colon and a blank; the value after
    // the character that follows the colon.
    const size_t colon = value.find(':');
    const size_t cut = colon == std::string::npos ? 0 : colon + 1;
    headerName = value.substr(0, cut) + " ";
    // For "X-Tag: yes" the cut is 6, the name "X-Tag: " and the value "yes". The min keeps substr
    // from throwing when nothing follows the colon, which leaves an empty value.
    value = core::Trim(value.substr(std::min(value.size(), cut + 1)));
  }
  std::string tested;
  switch (field) {
    case 0: tested = DecodedHeader(c, "From: "); break;
    case 1: tested = DecodedHeader(c, "To: "); break;
    case 2: tested = DecodedHeader(c, "Subject: "); break;
    case 3: tested = DecodedHeader(c, "Cc: "); break;
    case 4:
    case 9: tested = WithoutFinalSemicolon(c.Recipients + c.OtherRecipients); break;
    case 5: tested = DecodedHeader(c, "Date: "); break;
    case 6:
    case 8:
    case 13:
    case 17:
    case 18: tested = std::string(text); break;
    case 7: tested = DecodedHeader(c, "Reply-To: "); break;
    case 10: tested = WithoutFinalSemicolon(c.Sender); break;
    case 11: tested = DecodedHeader(c, headerName); break;
    case 12: core::ReadHeaderBlock(c.MessageFile, tested); break;
    case 15: tested = GetSessionRemoteIP(c); break;
    case 16: tested = c.RelayHost; break;
    case 19: {
      const std::string ip = GetSessionRemoteIP(c);
      // Without a client address there is no lookup, and the comparison runs against an empty
      // name.
      if (!ip.empty()) core::LookupPTRName(ip, tested, 255);
      break;
    }
    case 22: tested = core::GetMessageCharset(c.MessageFile); break;
    default: break;
  }
  // Expanded after the header name was split off, so a colon in an inserted value can't move that
  // split, and before the lowercasing below, so that inserted text is levelled too.
  if (value.find("%%") != std::string::npos && Hooks().expandVariables)
    value = Hooks().expandVariables(c, value);
  if ((options & kStripHtml) && tested.find('<') != std::string::npos)
    tested = core::StripHTMLTags(tested, false);
  // Regular expressions are left alone because lowercasing would alter the pattern, turning "\D"
  // into "\d"; Compare passes a caseless flag for them instead.
  if (!(options & kCaseSensitive) && comparison != 10 && comparison != 11) {
    value = platform::AnsiLowerCase(value);
    tested = platform::AnsiLowerCase(tested);
  }
  std::string replacement;
  if (field == 18) {
    // Field 18 carries two values: in "note.txt;report.doc" the part before ";" is the
    // replacement, and the part after it is what the field is compared with.
    const size_t semi = value.find(';');
    replacement = value.substr(0, semi);
    value = semi == std::string::npos ? std::string() : core::Trim(value.substr(semi + 1));
  }
  const bool result = Compare(comparison, options, tested, value);
  // A match here changes the message during evaluation. It goes by the plain comparison result,
  // before the caller applies the condition's LogicalNot.
  if (result && (field == 17 || field == 18) && FilterHooks().removeMessageAttachments)
    FilterHooks().removeMessageAttachments(c, tested, replacement);
  return result;
}

// Answers from the scan record. When no entry for the condition is found, a negative comparison
// holds and a positive one does not.
bool EvaluateTextCondition(TSMTPConnection& c, uint8_t field, uint8_t comparison,
                           TContentFilterRecord& scan, std::string_view value, uint8_t options) {
  bool result = IsNegativeComparison(comparison);
  PrepareTextScan(c, scan);
  if (field != 21) {
    const std::string token = EncodeTextCondition(field, comparison, value, options);
    if (!token.empty()) {
      // The search leaves out the token's first byte. The byte at the position found is the
      // answer, 1 for true, and is taken as it is for negative comparisons too.
      const size_t at = FindConditionToken(scan, std::string_view(token).substr(1));
      if (at != std::string::npos) result = scan.ConditionText[at] == '\x01';
    }
  }
  return result;
}

bool EvaluateContentFilterCondition(TSMTPConnection& c, const TContentFilterCondition& k,
                                    TContentFilterRecord& scan) {
  store::LimitState gate = 0;
  store::TConcurrencyLimit* limiter = store::GlobalLimiter(kContentFilterGate);
  // The gate state set on entering is handed back on leaving. The try block below keeps a failing
  // condition from skipping the leave call and holding its place.
  if (limiter) store::EnterLeaveLimit(*limiter, gate, true);
  bool result = false;
  try {
    switch (k.Expression) {
      case 0:
        if (IsScannedField(k.HeaderType)) {
          result = EvaluateTextCondition(c, k.HeaderType, k.ContainType, scan, k.Contain, k.Case);
        } else if (k.HeaderType == 24) {
          result = FilterHooks().matchAntivirusResult &&
                   FilterHooks().matchAntivirusResult(c, k.Case);
        } else {
          result = EvaluateCondition(c, k.HeaderType, k.ContainType, k.Case, {}, k.Contain);
        }
        break;
      case 2: result = SizeTest(k.MessageSizeSmaller, c.MessageSize, k.MessageSize); break;
      case 3: result = true; break;
      case 4:
        // For an external filter the low byte of MessageSize is the filter type and Contain is the
        // command.
        result = RunContentFilterExternal(c, static_cast<uint8_t>(k.MessageSize & 0xff), k.Contain);
        break;
      case 5: {
        const std::string ip = GetSessionRemoteIP(c);
        std::string listing;
        // Without a client address the condition does not hold, and no lookup is made.
        result = !ip.empty() &&
                 !core::CheckDNSBlockLists(ip, store::GetFolderSettings()->configFolder + "rbl.dat",
                                           listing, 255, k.DummyString);
        break;
      }
      case 6: result = LocalPartyHolds(c, k.MessageSize); break;
      case 7:
        result = CheckMessageFileDefects(c.MessageFile, k.Case);
        break;
      // The probability is divided by 100 before the test, so 9500 is measured as 95 against the
      // limit.
      case 8: result = SizeTest(k.MessageSizeSmaller, c.SpamProbability / 100, k.MessageSize); break;
      case 9: result = SizeTest(k.MessageSizeSmaller, c.SpamScore, k.MessageSize); break;
      case 10: result = TimeWindowHolds(k.Contain, platform::Now()); break;
      default: break;
    }
  } catch (const std::exception&) {
    // The condition stays as far as it was decided.
  }
  if (limiter) store::EnterLeaveLimit(*limiter, gate, false);
  return result;
}

bool EvaluateContentFilter(TSMTPConnection& c, const TContentFilterConditions& conditions,
                           TContentFilterRecord& scan) {
  scan.Conditions = &conditions;
  bool bracketed = false;
  // Brackets must be known before the first condition is evaluated, because they rule out
  // skipping.
  for (const TContentFilterCondition& k : conditions) bracketed |= k.BracketsLeft > 0;
  // A filter without conditions keeps this false and so never matches.
  bool result = false, started = false;
  std::string terms;
  for (const TContentFilterCondition& k : conditions) {
    // Without brackets a condition that cannot change the result so far
    // is skipped; the ones after it still count.
    if (started && !bracketed && (k.And ? !result : result)) continue;
    try {
      bool r = EvaluateContentFilterCondition(c, k, scan);
      if (k.LogicalNot) r = !r;
      // The first condition evaluated sets the result, and its And flag has no part in that.
      if (!started) result = r;
      else result = k.And ? (result && r) : (result || r);
      if (bracketed) {
        std::string term;
        store::FormatConditionTerm(r ? '1' : '0', k.And, k.BracketsLeft, term, started,
                                   k.BracketsRight);
        terms += term;
      }
      // Reached only when the condition gave an answer. If the first one throws, the next takes
      // its place as the first term.
      started = true;
    } catch (const std::exception&) {
      // The condition is skipped.
    }
  }
  // Replaces the left-to-right result, which ignores brackets.
  if (bracketed) result = store::EvaluateConditionString(terms) == '1';
  return result;
}

bool RunFilterProgram(TSMTPConnection& c, const std::string& command, uint32_t waitMs) {
  // The configured text alone is split into arguments; variables are then
  // expanded inside each argument, so a value from the message never adds,
  // ends or splits one, and never reaches the run-as part behind "|".
  const size_t bar = command.find('|');
  const std::string program = core::Trim(command.substr(0, bar));
  std::string account = bar == std::string::npos ? std::string() : command.substr(bar + 1);
  std::vector<std::string> args;
  std::string shown = program;
  bool refused = program.empty();
  if (command.find('%') != std::string::npos) {
    const std::vector<std::string> configured = platform::SplitCommandLine(program);
    args = platform::ExpandCommandArguments(program, [&](const std::string& arg) {
      return Hooks().expandVariables ? Hooks().expandVariables(c, arg) : arg;
    });
    // A program named by an inserted value is never started.
    refused |= configured.empty() || args.empty() || args[0] != configured[0];
    // An empty part behind "|" becomes ";", which keeps it apart from a command with no "|", whose
    // account stays empty.
    if (bar != std::string::npos && account.empty()) account = ";";
  } else {
    // Without variables: the text before "|" alone, or the command with the
    // message file as its last argument.
    args = platform::SplitCommandLine(program);
    // "scan -q" gets the message file as a third argument; "scan -q|" runs with its two arguments
    // only. The text behind the bar is not used in this branch.
    if (bar == std::string::npos) {
      args.push_back(platform::NativePath(c.MessageFile));
      shown += " \"" + c.MessageFile + "\"";
    }
    account.clear();
  }
  platform::CaptureOptions options;
  options.timeoutMs = waitMs;
  int exitCode = -1;
  std::string output;
  const bool ran = !refused && !args.empty() &&
                   core::RunArguments(args, account, false, options, exitCode, output);
  // The account part (with its password) is never written to the log.
  store::WriteLog(platform::CurrentThreadId(), 0, "SYSTEM",
                  ran ? "Executable " + shown + " Success [" + std::to_string(exitCode) + "]"
                      : "Executable " + shown + " Failure",
                  1);
  // A program that could not be run counts the same as exit code 0: the condition does not hold.
  return ran && exitCode != 0;
}

// A type whose hook is unset gives false, just as an unknown type does.
bool RunContentFilterExternal(TSMTPConnection& c, uint8_t type, const std::string& command) {
  const ContentFilterHooks& h = FilterHooks();
  switch (type) {
    case 0:
    case 1: return h.callFilterPlugin && h.callFilterPlugin(c, command, type == 1);
    case 2: return RunFilterProgram(c, command);
    case 3: return h.callAccountURL && h.callAccountURL(c, command);
    default: return false;
  }
}

}  // namespace delivery
