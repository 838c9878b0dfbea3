/*
 * Runs plain-text rule files against a message in delivery and turns matching lines into a
 * refusal, a deletion, a spam or genuine mark, or copies to other addresses. ApplyMessageRules
 * picks the global, domain and account files; EvaluateRuleFile strips each line's action prefix,
 * tests the rest as a plain mask or as a content-filter condition, and applies the action. The
 * conditions of one file share a scan record, filled when the first of them needs the message.
 * Recipient-level actions leave flags, which are weighed together after the files have run.
 * MailboxRuleEngine lends the same parsing and evaluation to rules.dat, where filling the record
 * is a call of its own.
 */
#include "delivery/rules.h"

#include <exception>
#include <set>
#include <vector>

#include "core/address.h"
#include "core/expr.h"
#include "core/fileops.h"
#include "core/hosts.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/filtereval.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "delivery/mailbox.h"
#include "delivery/settings.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/folders.h"
#include "store/imapfolders.h"
#include "store/iplists.h"

namespace delivery {

namespace uo = store::useroff;

namespace {

constexpr std::string_view kOperatorChars = "!#$%&=^{}~";
constexpr size_t kOperatorScan = 4;
// One more than kOperatorScan. In a simple line a comparison character in fifth place counts only
// when an earlier character has already made the line a condition: "H!$#~x" is one, while "HBAY~x"
// has no operator in its first four characters and stays a plain line.
constexpr size_t kPrefixScan = 5;
// Or-ed into SpamReasons, so the reasons set by other checks stay.
constexpr uint16_t kRuleSpamReason = 0x80;

// Field letters and their field codes.
struct FieldLetter {
  char letter;
  uint8_t code;
};
// Upper case only: a lower-case letter in front of a comparison character selects no field.
constexpr FieldLetter kFieldLetters[] = {
    {'H', 11}, {'B', 6},  {'A', 8},  {'Y', 12}, {'R', 9},  {'S', 10}, {'I', 15},
    {'P', 19}, {'T', 23}, {'M', 20}, {'*', 25}, {'L', 26}, {'G', 27},
};

// Comparison characters: code, code when negated.
struct ComparisonChar {
  char ch;
  uint8_t code;
  uint8_t negated;
};
// The negated code stands in its own column because the distance varies: "=" goes from 0 to 1, "{"
// from 2 to 6.
constexpr ComparisonChar kComparisons[] = {
    {'=', 0, 1}, {'{', 2, 6}, {'}', 3, 7}, {'~', 8, 9}, {'^', 10, 11}, {'&', 12, 13},
};

// Field and comparison of a condition that names neither; 11 is the code of "H" and 8 that of "~".
constexpr uint8_t kDefaultField = 11;
constexpr uint8_t kDefaultComparison = 8;

const FieldLetter* FindField(char ch) {
  for (const FieldLetter& f : kFieldLetters)
    if (f.letter == ch) return &f;
  return nullptr;
}

const ComparisonChar* FindComparison(char ch) {
  for (const ComparisonChar& k : kComparisons)
    if (k.ch == ch) return &k;
  return nullptr;
}

// 0 means the character is no option, which ParseRuleCondition also uses to find the end of a
// prefix without a comparison character.
uint8_t OptionBit(char ch) {
  switch (ch) {
    case '$': return 1;
    case '#': return 2;
    case '%': return 4;
    default: return 0;
  }
}

// The lines of a rule file: each cut to 255 characters, comments removed,
// trimmed, empty lines skipped. False when the file cannot be read.
bool ReadRuleLines(const std::string& file, std::vector<std::string>& lines) {
  std::string text;
  {
    // The list server replaces rule files under this lock.
    platform::FileLock lock(file, platform::LockMode::Shared);
    if (!platform::TryReadWholeFile(file, text)) return false;
  }
  for (std::string_view raw : core::SplitLines(text)) {
    // The cut comes before the comment is stripped, so text beyond the limit is lost even when an
    // earlier part of the line was comment.
    std::string line = core::Trim(core::StripComments(raw.substr(0, kRuleLineMax)));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return true;
}

// The conditions of a compound line with the joiner after each ('&' AND,
// anything else OR).
struct CompoundPart {
  std::string condition;
  char joiner = 0;
};
// A separator is appended as an end mark, so the last condition is found by the same search as the
// others. "H~x{(0)=& B~y" gives "H~x" with joiner "&", then "B~y" with joiner 0. A line without a
// separator gives one part holding the whole line.
std::vector<CompoundPart> SplitCompound(std::string_view line) {
  std::string text(line);
  text += kCompoundSeparator;
  std::vector<CompoundPart> parts;
  size_t pos = 0;
  for (size_t sep = text.find(kCompoundSeparator); sep != std::string::npos;
       sep = text.find(kCompoundSeparator, pos)) {
    CompoundPart part;
    part.condition = text.substr(pos, sep - pos);
    const size_t after = sep + kCompoundSeparator.size();
    part.joiner = after < text.size() ? text[after] : 0;
    parts.push_back(std::move(part));
    // Steps over the joiner and the one character after it. The clamp keeps the position inside
    // the text when the appended separator was the one just found.
    pos = std::min(text.size(), after + 2);
    if (pos >= text.size()) break;
  }
  return parts;
}

bool HasCompound(std::string_view line) { return line.find(kCompoundSeparator) != std::string::npos; }

// The client address of plain lines: the session socket's peer, else none.
std::string SocketPeer(const TSMTPConnection& c) {
  if (!c.SessionSocket) return std::string();
  try {
    return c.SessionSocket->RemoteAddress();
  } catch (const std::exception&) {
    return std::string();
  }
}

// The kinds are tried in a fixed order: IP pattern, group, address mask. A line taken for an IP
// pattern is decided there, and without a client address it fails instead of being tried as a
// mask. The line is lower-cased here; address is expected in lower case already, as
// EvaluateRuleFile passes it.
bool PlainLineMatches(std::string line, const std::string& address, const std::string& client) {
  line = platform::AnsiLowerCase(line);
  if (store::IsIPPattern(line)) return !client.empty() && store::IsIPInList(client, line);
  if (store::IsGroupReference(line)) return store::IsInGroup(address, line, client);
  line = core::NormalizeAddress(line, true);
  // "@example.com" and "example.com" thus mean the same: without an "@" left, the mask is held
  // against the sender's domain alone.
  if (!line.empty() && line[0] == '@') line.erase(0, 1);
  // An empty line names nobody (not even the null sender).
  if (line.empty()) return false;
  if (line.find('@') == std::string::npos) {
    const size_t at = address.find('@');
    return core::MatchWildcard(at == std::string::npos ? std::string() : address.substr(at + 1),
                               line);
  }
  return core::MatchWildcard(address, line);
}

// Actions 0 and 4 change nothing here; they differ in the result EvaluateRuleFile derives from the
// digit, where 0 refuses and 4 passes.
void ApplyMessageAction(TSMTPConnection& c, int action, bool& deleted) {
  switch (action) {
    case 1:
      c.IsSpam = false;
      c.SpamWhitelisted = true;
      break;
    case 2: deleted = true; break;
    case 3:
      c.IsSpam = true;
      c.SpamReasons |= kRuleSpamReason;
      // Raised only from 0, so a spam action chosen earlier is kept.
      if (c.SpamAction == 0) c.SpamAction = 1;
      break;
    default: break;
  }
}

std::string Expand(TSMTPConnection& c, const std::string& text) {
  if (text.empty() || !Hooks().expandVariables) return text;
  return Hooks().expandVariables(c, text);
}

// A whole number and nothing else.
bool ReadsAsOne(std::string_view text) {
  const std::string t = core::Trim(text);
  if (t.empty()) return false;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  return core::StrToNum64(t) == 1;
}

// The bare address an expanded copy item names; "" when it is not exactly
// one address.
std::string SingleAddress(const std::string& item) {
  const std::string t = core::Trim(item);
  if (t.empty() || t.find_first_of(";,") != std::string::npos) return std::string();
  const std::string bare = core::NormalizeAddress(t, true);
  if (bare.empty()) return std::string();
  for (unsigned char ch : bare)
    if (ch <= ' ' || ch == '<' || ch == '>' || ch == '"' || ch == '(' || ch == ')')
      return std::string();
  return bare;
}

// The message text of an "M" item as a spool file; "" when none was made.
std::string WriteCopyText(const std::string& textIn) {
  std::string text = core::Trim(textIn);
  core::ReplaceSubstring(text, "\n.", "\n..", true, true);
  if (text.find("Date: ") == std::string::npos)
    text = "Date: " + core::RFC822DateNow() + "\r\n" + text;
  text += "\r\n.\r\n";
  const std::string file =
      store::MakeUniqueFileName(store::ConfigText(setting::kTempFolder), ".tmp", false);
  if (file.empty()) return std::string();
  if (!core::SaveStringToFile(text, file)) {
    platform::DeleteFile(file);
    return std::string();
  }
  return file;
}

// Builds a separate context for the copies, so delivering them does not touch the recipients and
// flags of the message under evaluation. Without a text of its own the copy uses the message file
// of c; with one, it uses a temp file. Copies go out at once, while the rule file is still being
// evaluated.
void SendRuleCopies(TSMTPConnection& c, const std::string& argument, bool instant, bool hasText,
                    const std::string& text) {
  // The configured list is split first and each item expanded alone, so a
  // value holding ";" never adds recipients.
  std::string list;
  core::TStringArray items;
  core::SplitToArray(argument, ';', items, true);
  for (const std::string& item : items) {
    const std::string address = SingleAddress(Expand(c, item));
    if (address.empty()) {
      LogDelivery("Rule copy address dropped (not one address): " + item);
      continue;
    }
    list += address + ";";
  }
  if (list.empty()) return;

  TSMTPConnection copy;
  copy.Sender = c.Sender;
  copy.MessageFile = c.MessageFile;
  copy.Depth = c.Depth;
  copy.MessageId = c.MessageId;
  copy.Chain = c.Chain;
  std::string temp;
  if (hasText) {
    temp = WriteCopyText(text);
    if (temp.empty()) {
      LogDelivery("Rule copy text could not be written");
      return;
    }
    copy.MessageFile = temp;
  }
  // Clamped because a file whose size cannot be read may give a negative value.
  copy.MessageSize = std::max<int64_t>(0, platform::FileSize(copy.MessageFile));
  if (instant) {
    if (!Hooks().storeAsInstantMessage) {
      LogDelivery("Rule instant message not sent (no instant-message path): " + list);
    } else {
      // Instant messages are stored target by target, whereas mail is handed over as one list.
      core::TStringArray targets;
      core::SplitToArray(list, ';', targets, true);
      for (const std::string& target : targets)
        Hooks().storeAsInstantMessage(copy, target, std::string(), false);
    }
  } else {
    copy.State = 4;
    DeliverMessageToRecipients(copy, list, false);
  }
  // Only the temp file made here is deleted; without one, copy.MessageFile is still the file of
  // the message being delivered.
  if (!temp.empty()) platform::DeleteFile(temp);
  ClearMessageContext(copy, true);
}

}  // namespace

int FindRuleOperator(std::string_view line) {
  const size_t n = std::min(line.size(), kOperatorScan);
  for (size_t i = 0; i < n; ++i)
    if (kOperatorChars.find(line[i]) != std::string_view::npos) return static_cast<int>(i + 1);
  return 0;
}

int ParseRuleAction(std::string& line, int& lineAction, int& currentAction,
                    std::string& parameters) {
  parameters.clear();
  lineAction = currentAction;
  if (line.size() == 1 && line[0] >= '0' && line[0] <= '4') {
    currentAction = line[0] - '0';
    lineAction = currentAction;
    return 0;
  }
  if (line.size() >= 2 && line[0] >= '0' && line[0] <= '4') {
    if (line[1] == ':') {
      lineAction = line[0] - '0';
      line = core::Trim(line.substr(2));
    } else if (line[1] == '(') {
      lineAction = line[0] - '0';
      const size_t close = line.find(')', 2);
      if (close == std::string::npos) {
        line = core::Trim(line.substr(1));
      } else {
        parameters = line.substr(2, close - 2);
        // Drops the ")" and the one character after it, whichever it is; the bound covers a line
        // that ends at ")".
        line = core::Trim(line.substr(std::min(line.size(), close + 2)));
      }
    }
  }
  return FindRuleOperator(line) > 0 ? 2 : 1;
}

// The comparison character is searched first, because only then is it known where the prefix ends.
// "H!~offer" gives field 11, comparison 9 and the value "offer". Characters before it that mean
// nothing are dropped with the prefix: "ab=cd" becomes an equality test on "cd". When several
// field letters occur, the last one counts.
bool ParseRuleCondition(std::string& line, uint8_t& field, uint8_t& comparison, bool& negated,
                        uint8_t& options) {
  field = kDefaultField;
  comparison = kDefaultComparison;
  negated = false;
  options = 0;
  const size_t n = std::min(line.size(), kPrefixScan);
  size_t end = 0;  // characters of the prefix
  const ComparisonChar* found = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if ((found = FindComparison(line[i])) != nullptr) {
      end = i + 1;
      break;
    }
  }
  if (found) {
    for (size_t i = 0; i + 1 < end; ++i) {
      const char ch = line[i];
      if (const FieldLetter* f = FindField(ch)) field = f->code;
      else if (ch == '!') negated = true;
      else options |= OptionBit(ch);
    }
    comparison = negated ? found->negated : found->code;
  } else {
    // No comparison character: only leading modifiers form the prefix.
    while (end < n && (line[end] == '!' || OptionBit(line[end]))) {
      if (line[end] == '!') negated = true;
      else options |= OptionBit(line[end]);
      ++end;
    }
    if (negated) comparison = FindComparison('~')->negated;
  }
  line = core::Trim(line.substr(end));
  return true;
}

bool RuleConditionNeedsMessage(uint8_t field, bool content) {
  if (!content) return false;
  return field == 6 || field == 8 || field == 11 || field == 12;
}

namespace {

// ApplyRulesFile over lines already read.
void PrepareRuleScan(TSMTPConnection& c, const std::vector<std::string>& lines,
                     TContentFilterRecord& scan, bool afterSemicolon) {
  int currentAction = 0;
  // Copied on purpose: the parsing below cuts the line, while the caller's lines are still being
  // evaluated.
  for (std::string line : lines) {
    if (afterSemicolon) {
      const size_t semi = line.find(';');
      if (semi == std::string::npos) continue;
      line = core::Trim(line.substr(semi + 1));
    }
    int lineAction = 0;
    std::string parameters;
    if (ParseRuleAction(line, lineAction, currentAction, parameters) != 2) continue;
    for (CompoundPart& part : SplitCompound(line)) {
      uint8_t field, comparison, options;
      bool negated;
      ParseRuleCondition(part.condition, field, comparison, negated, options);
      if (!RuleConditionNeedsMessage(field, true)) continue;
      scan.ConditionText += EncodeTextCondition(field, comparison, part.condition, options);
      if (field == 8) scan.ScanAttachmentNames = true;
      else if (field == 6) scan.ScanBody = true;
      else if (field == 13) scan.ScanRaw = true;
    }
  }
  // Without such conditions the record stays unprepared and the message scan is skipped.
  if (!scan.ConditionText.empty()) {
    scan.Prepared = true;
    PrepareTextScan(c, scan);
  }
}

}  // namespace

// A file that cannot be read yields no lines and so adds no condition.
void ApplyRulesFile(TSMTPConnection& c, const std::string& ruleFile, TContentFilterRecord& scan,
                    bool afterSemicolon) {
  std::vector<std::string> lines;
  ReadRuleLines(ruleFile, lines);
  PrepareRuleScan(c, lines, scan, afterSemicolon);
}

bool EvaluateRuleCondition(TSMTPConnection& c, std::string condition, RuleFileScan& scan) {
  uint8_t field, comparison, options;
  bool negated;
  ParseRuleCondition(condition, field, comparison, negated, options);
  // The first condition that needs the message prepares the scan for the whole file, not just for
  // itself; files with plain lines only never get here. The flag is set even when nothing was
  // collected, so the file is not gone through again.
  if (!scan.prepared && RuleConditionNeedsMessage(field, true)) {
    scan.prepared = true;
    if (scan.lines) PrepareRuleScan(c, *scan.lines, scan.record, false);
    else ApplyRulesFile(c, scan.ruleFile, scan.record, false);
  }
  TContentFilterCondition k;
  k.Expression = 0;
  k.HeaderType = field;
  // The code already holds the negation, so the negated flag is not passed on; negating the result
  // as well would undo it.
  k.ContainType = comparison;
  k.Contain = condition.substr(0, std::min(condition.size(), kConditionTextMax));
  k.Case = options;
  return EvaluateContentFilterCondition(c, k, scan.record);
}

bool EvaluateCompoundRuleCondition(TSMTPConnection& c, std::string_view line,
                                   RuleFileScan& scan) {
  std::string expression;
  char joiner = 0;
  for (const CompoundPart& part : SplitCompound(line)) {
    // The joiner belongs to the part before it, so it is written when the next part arrives and
    // that of the last part is dropped. Results true, false, true joined by "&" and then another
    // character give "TRUE  AND  FALSE  OR  TRUE", which holds because AND binds first.
    if (!expression.empty()) expression += joiner == '&' ? "  AND  " : "  OR  ";
    expression += EvaluateRuleCondition(c, part.condition, scan) ? "TRUE" : "FALSE";
    joiner = part.joiner;
  }
  return core::ExpressionHolds(expression, {});
}

// Items work from left to right and "M" and "I" only affect later "F" items: "I,F=list" sends
// instant messages, "F=list,I" sends mail. "S" passes the message, ignores the items after it and
// lets the file go on. "R" alone sets the result but still ends the file; "C" is needed to
// continue.
bool ApplyRuleParameters(TSMTPConnection& c, bool& result, std::string_view parameters) {
  bool goOn = false, instant = false, hasText = false;
  std::string text;
  core::TStringArray items;
  core::SplitToArray(std::string(parameters) + ",", ',', items, true);
  for (const std::string& item : items) {
    // Skips the item's letter and the one character after it, as in "F=list"; shorter items give
    // an empty argument.
    const std::string argument = core::Trim(item.substr(std::min<size_t>(item.size(), 2)));
    switch (platform::AnsiUpperCase(item.substr(0, 1))[0]) {
      case 'C': goOn = true; break;
      case 'S':
        result = true;
        return true;
      case 'R': result = ReadsAsOne(Expand(c, argument)); break;
      case 'M':
        // Items are split at commas before this, so a comma in the text has to be written
        // URL-encoded. Decoding comes before expansion, so the expanded values are not decoded
        // themselves.
        text = core::URLDecode(argument, false);
        if (!c.MessageFile.empty()) text = Expand(c, text);
        hasText = true;
        break;
      case 'I': instant = true; break;
      case 'F': SendRuleCopies(c, argument, instant, hasText, text); break;
      default: break;
    }
  }
  return goOn;
}

void ApplyRecipientRuleAction(TSMTPConnection& c, int action, RuleScope scope, int index,
                              bool& result) {
  uint8_t flag = kFlagNone;
  switch (action) {
    case 0:
      // Refusing would hit every recipient, so with several of them only the ones in scope are
      // marked as handled and the message passes. With a single recipient result stays false and
      // the message is refused.
      if (c.RecipientCount > 1) {
        flag = kFlagHandled;
        result = true;
      }
      break;
    case 1: flag = kFlagGenuine; break;
    case 2: flag = kFlagHandled; break;
    case 3: flag = kFlagSpam; break;
    default: break;
  }
  if (scope == RuleScope::kAccount) {
    // Actions 0 (single recipient) and 4 arrive here with kFlagNone.
    SetMessageFlag(c, static_cast<size_t>(index), flag);
    return;
  }
  const std::vector<std::string> recipients = RecipientList(c);
  const std::string domain = static_cast<size_t>(index) < recipients.size()
                                 ? core::GetAddressDomain(recipients[static_cast<size_t>(index)])
                                 : core::GetAddressDomain("");
  // Both bounds are needed, as the parsed list and RecipientCount may differ in length.
  for (size_t i = 0; i < recipients.size() && i < c.RecipientCount; ++i)
    if (core::GetAddressDomain(recipients[i]) == domain) SetMessageFlag(c, i, flag);
}

// One recipient without a flag, or with a different one, leaves the decision to the individual
// flags.
void ApplyUnanimousRecipientFlags(TSMTPConnection& c, bool& deleted) {
  if (c.Attributes.empty()) return;
  const uint8_t a = c.Attributes[0].Flag;
  if (a == kFlagNone) return;
  for (const TSMTPAttribute& attribute : c.Attributes)
    if (attribute.Flag != a) return;
  switch (a) {
    case kFlagHandled: deleted = true; break;
    case kFlagSpam: c.IsSpam = true; break;
    case kFlagGenuine: c.SpamWhitelisted = true; break;
    default: break;
  }
}

// The result starts as a pass, so a missing file, an unreadable one or one without a match lets
// the message through. The first matching line ends the file unless its parameters ask to go on; a
// later match then replaces the result.
bool EvaluateRuleFile(TSMTPConnection& c, const std::string& ruleFile, bool& deleted,
                      RuleScope scope, int index, const std::string& bypassFile) {
  bool result = true;
  if (!platform::IsFile(ruleFile)) return true;
  RuleFileScan scan;
  scan.ruleFile = ruleFile;
  const std::string address =
      core::NormalizeAddress(platform::AnsiLowerCase(c.Sender), true);
  const std::string client = SocketPeer(c);
  // Only what this file decides may be undone by its bypass list.
  bool deletedHere = false;
  std::vector<std::string> lines;
  if (ReadRuleLines(ruleFile, lines)) {
    scan.lines = &lines;
    int currentAction = 0;
    for (const std::string& original : lines) {
      // Works on a copy because scan.lines points to the same vector, and the scan preparation has
      // to find the lines with their prefixes intact.
      std::string line = original;
      int lineAction = 0;
      std::string parameters;
      const int kind = ParseRuleAction(line, lineAction, currentAction, parameters);
      bool matched = false;
      if (kind == 0) continue;
      if (kind == 1) matched = PlainLineMatches(line, address, client);
      else if (HasCompound(line)) matched = EvaluateCompoundRuleCondition(c, line, scan);
      else matched = EvaluateRuleCondition(c, line, scan);
      if (!matched) continue;
      // Action 0 is the one that refuses; deletion is reported through deleted and leaves the
      // result a pass.
      result = lineAction >= 1 && lineAction <= 4;
      if (scope == RuleScope::kMessage) {
        bool deletedNow = false;
        ApplyMessageAction(c, lineAction, deletedNow);
        // A deletion decided before this file is not claimed here, so its bypass list cannot lift
        // it.
        if (deletedNow && !deleted) {
          deleted = true;
          deletedHere = true;
        }
      } else {
        ApplyRecipientRuleAction(c, lineAction, scope, index, result);
      }
      if (parameters.empty() || !ApplyRuleParameters(c, result, parameters)) break;
    }
  }
  // Consulted only when there is something to undo. Spam marks set and copies sent by matching
  // lines are not taken back.
  if ((!result || deletedHere) && !bypassFile.empty()) {
    const bool listed = CheckListFile(c, bypassFile, std::string()) == 0;
    if (!deletedHere) {
      result = listed;
    } else if (listed) {
      deleted = false;
      result = true;
    }
  }
  return result;
}

// The index must be non-zero for either file to be used, even when the mailbox holds a filter.dat.
// The mailbox file goes before the shared one; index 7 names antispam\00007.dat.
std::string AccountRuleFile(const platform::RecordView& account, const std::string& domain) {
  const uint16_t number = account.U16(uo::kAntiSpamIndex);
  if (number == 0) return std::string();
  std::string mailbox;
  if (account.U8(uo::kAccountType) == store::kUserAccount) {
    mailbox = AccountMailboxFolder(account);
  } else {
    const std::string alias = account.Text(uo::kAliasList, store::kAliasListMax);
    const std::string path = domain + "\\" + alias + "\\";
    // The path is built from account data, so an alias with a parent reference gets no mailbox
    // folder and only the shared file is considered.
    if (!alias.empty() && !platform::HasParentReference(path)) mailbox = store::GetMailboxFolder(path);
  }
  if (!mailbox.empty() && platform::IsFile(mailbox + "filter.dat")) return mailbox + "filter.dat";
  const std::string shared = store::ConfigFolder() + "antispam\\" +
                             core::PadLeft(std::to_string(number), 5, '0', true) + ".dat";
  return platform::IsFile(shared) ? shared : std::string();
}

// Files run from global to domain to account, and the first refusal ends the run. A deletion does
// not: the remaining files are still evaluated. The delivery option switches off the global and
// domain files, while account files are evaluated regardless.
bool ApplyMessageRules(TSMTPConnection& c, bool& deleted) {
  const std::string config = store::ConfigFolder();
  const bool filterRules = store::ConfigInt(store::setting::kRulesDeliveryOption) != 0;
  bool result = true;
  if (filterRules)
    result = EvaluateRuleFile(c, config + "filter.dat", deleted, RuleScope::kMessage, 0,
                              config + "gabypass.dat");
  if (!result) return false;
  std::set<std::string> domainsDone;
  const std::vector<std::string> recipients = RecipientList(c);
  for (uint32_t i = 0; i < c.RecipientCount; ++i) {
    std::string alias, domain;
    store::SplitAddress(i < recipients.size() ? recipients[i] : std::string(), alias, domain);
    if (!store::IsLocalDomain(domain)) continue;
    // The first recipient of a domain stands for it; ApplyRecipientRuleAction spreads the flag to
    // the others of that domain.
    if (filterRules && domainsDone.insert(domain).second) {
      result = EvaluateRuleFile(c, config + domain + "\\filter.dat", deleted, RuleScope::kDomain,
                                i, config + "dabypass.dat");
      if (!result) return false;
    }
    platform::Record account(store::kUserRecordSize);
    std::string foundDomain;
    if (!store::FindAccount(alias + "@" + domain, account, true, &foundDomain)) continue;
    const std::string file = AccountRuleFile(account, foundDomain.empty() ? domain : foundDomain);
    if (file.empty()) continue;
    result = EvaluateRuleFile(c, file, deleted, RuleScope::kAccount, i, config + "uabypass.dat");
    if (!result) return false;
  }
  // The counts must agree, or recipients without an attribute entry would be passed over and the
  // rest would decide for them.
  if (c.RecipientCount > 0 && c.Attributes.size() == c.RecipientCount)
    ApplyUnanimousRecipientFlags(c, deleted);
  return result;
}

// ---- the rule engine of rules.dat ----

namespace {

// Adapts the functions above to the interface of the store; the delivery:: qualifiers are needed
// because the methods of the same names hide them. Unlike EvaluateRuleCondition, the evaluation
// here does not prepare the record itself: ApplyRulesFile does that, with the text through the
// first ";" of each line removed.
class MailboxRuleEngine : public store::RuleEvaluation {
 public:
  explicit MailboxRuleEngine(const TSMTPConnection& c) : c_(c) {}

  void ParseRuleCondition(std::string& condition, store::RuleCondition& parsed) override {
    uint8_t field, comparison, options;
    bool negated;
    delivery::ParseRuleCondition(condition, field, comparison, negated, options);
    parsed.type = field;
    parsed.comparison = comparison;
    parsed.negate = negated;
    parsed.options = options;
  }
  bool RuleConditionNeedsMessage(int type, bool textFlag) override {
    return delivery::RuleConditionNeedsMessage(static_cast<uint8_t>(type), textFlag);
  }
  void ApplyRulesFile(const std::string& rulesFile) override {
    delivery::ApplyRulesFile(c_, rulesFile, record_, true);
  }
  bool EvaluateContentFilterCondition(const store::RuleCondition& condition) override {
    TContentFilterCondition k;
    k.Expression = 0;
    k.HeaderType = static_cast<uint8_t>(condition.type);
    k.ContainType = static_cast<uint8_t>(condition.comparison);  // negation included
    k.Contain = condition.text.substr(0, std::min(condition.text.size(), kConditionTextMax));
    k.Case = static_cast<uint8_t>(condition.options);
    return delivery::EvaluateContentFilterCondition(c_, k, record_);
  }

 private:
  TSMTPConnection c_;
  TContentFilterRecord record_;
};

}  // namespace

// The pointer is cast without a check, so it must point to a TSMTPConnection; null gives no
// engine.
std::unique_ptr<store::RuleEvaluation> BeginMailboxRules(void* message) {
  if (!message) return nullptr;
  return std::make_unique<MailboxRuleEngine>(*static_cast<TSMTPConnection*>(message));
}

}  // namespace delivery
