// Helpers of IMAP-layout mailboxes: the folder rules of rules.dat, folder
// names taken over from a remote IMAP server, parentheses of IMAP replies.
// (Message and flag file names: store/imapfiles.h.)
//
// rules.dat, in the account's mailbox folder: lines "folder;condition"
// (comments removed, trimmed, empty lines and lines without a folder
// skipped). The conditions are evaluated by delivery's rule engine, reached
// through MailboxRuleHooks().
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace store {

// A rule condition of kind 0 as the rule engine parsed it.
struct RuleCondition {
  int type = 11;
  int comparison = 0;
  bool negate = false;
  int options = 0;  // 1 case-sensitive, 2 HTML tags removed, 4 whole words
  std::string text;
};

// One run of a mailbox's rules for one message, made by delivery's rule
// engine (it works on its own copy of the message context and a fresh
// content-filter record).
class RuleEvaluation {
 public:
  virtual ~RuleEvaluation() = default;
  // Parses the condition's prefix into type, comparison and flag and
  // removes it from the text.
  virtual void ParseRuleCondition(std::string& condition, RuleCondition& parsed) = 0;
  // Whether a condition type needs the message loaded.
  virtual bool RuleConditionNeedsMessage(int type, bool textFlag) = 0;
  // Prepares the message once: the rules file evaluated with the folder
  // prefixes removed.
  virtual void ApplyRulesFile(const std::string& rulesFile) = 0;
  virtual bool EvaluateContentFilterCondition(const RuleCondition& condition) = 0;
};

struct MailboxRuleHookSet {
  // A new evaluation for the message (delivery's message context, opaque
  // here). Empty (or a null answer): no condition holds.
  std::function<std::unique_ptr<RuleEvaluation>(void* message)> beginRules;
  // The anti-spam settings' spam folder name; empty: "Spam".
  std::function<std::string()> spamIMAPFolder;
};
MailboxRuleHookSet& MailboxRuleHooks();

// Folder starts as the account's mailbox folder. True when a rule chose a
// folder; Folder is then that folder (no trailing "\"), a shared folder's
// path, or empty when the user may not post into the shared folder
// (shared tells which). A target with ".." names nothing.
bool ApplyMailboxRules(platform::RecordView account, void* message, std::string_view user,
                       std::string& folder, bool* shared = nullptr);

std::string SlashesToBackslashes(std::string_view text);

// For a text starting with "(": the 1-based position of the ")" closing it
// (nested pairs skipped); 0 when shorter than 2 or not closed.
int FindMatchingParenthesis(std::string_view text);

// "inbox" in any case -> "INBOX" (upperInbox) or "inbox", also as the
// prefix before the separator or "*"; with mapSpam the anti-spam folder
// name -> "~spam".
void NormalizeIMAPFolderName(std::string& name, bool mapSpam, std::string_view separator,
                             bool upperInbox);

}  // namespace store
