/*
 * Picks the delivery folder of a message from the mailbox's rules.dat, and tidies folder names and
 * parenthesized IMAP texts. ApplyMailboxRules goes through the file line by line and asks a rule
 * engine, obtained through the MailboxRuleHooks() state, whether the condition holds; the first
 * one that does ends the search. The same state supplies the spam folder name to
 * NormalizeIMAPFolderName. Hooks have to be set before these calls: without them no rule holds and
 * "Spam" is the name compared.
 */
#include "store/imapfolders.h"

#include <algorithm>

#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/accounts.h"
#include "store/folders.h"
#include "store/sharedimap.h"

namespace store {

namespace {
struct RuleHooksState {
  MailboxRuleHookSet hooks;
};
}  // namespace

MailboxRuleHookSet& MailboxRuleHooks() { return core::ModuleState<RuleHooksState>().hooks; }

std::string SlashesToBackslashes(std::string_view text) {
  std::string r(text);
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

int FindMatchingParenthesis(std::string_view text) {
  if (text.size() < 2 || text[0] != '(') return 0;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      // In "(a(b)c)d" the depth runs 1, 2, 1, 0 and reaches 0 at index 6, so the answer is 7.
      if (--depth == 0) return static_cast<int>(i + 1);
    }
  }
  return 0;
}

void NormalizeIMAPFolderName(std::string& name, bool mapSpam, std::string_view separator,
                             bool upperInbox) {
  const char* inbox = upperInbox ? "INBOX" : "inbox";
  const std::string lower = platform::AsciiLowerCase(name);
  if (lower == "inbox") {
    name = inbox;
  } else if (lower.compare(0, 5, "inbox") == 0 && name.size() > 5) {
    const std::string_view after = std::string_view(name).substr(5);
    // With separator "/" and upperInbox, "Inbox/Sent" becomes "INBOX/Sent" while "Inboxes" stays.
    // An empty separator is ruled out first because it would match any name.
    if ((!separator.empty() && after.substr(0, separator.size()) == separator) || after[0] == '*')
      name = inbox + std::string(after);
  }
  if (mapSpam) {
    const auto& hook = MailboxRuleHooks().spamIMAPFolder;
    const std::string spam = hook ? hook() : std::string("Spam");
    if (platform::AnsiLowerCase(name) == platform::AnsiLowerCase(spam)) name = "~spam";
  }
}

bool ApplyMailboxRules(platform::RecordView account, void* message, std::string_view user,
                       std::string& folder, bool* shared) {
  if (shared) *shared = false;
  const std::string mailbox =
      GetMailboxFolder(account.Text(useroff::kMailboxPath, kMailboxPathMax));
  folder = mailbox;
  const std::string rulesFile = mailbox + "rules.dat";
  std::string text;
  if (!platform::ReadWholeFile(rulesFile, text)) return false;
  const auto& begin = MailboxRuleHooks().beginRules;
  std::unique_ptr<RuleEvaluation> engine = begin ? begin(message) : nullptr;
  bool prepared = false;
  for (std::string_view raw : core::SplitLines(text)) {
    const std::string line = core::Trim(core::StripComments(raw));
    if (line.empty()) continue;
    const size_t semi = line.find(';');
    const std::string target = core::Trim(line.substr(0, semi));
    if (target.empty()) continue;
    if (!engine) continue;  // no rule engine: no condition holds
    std::string condition = semi == std::string::npos ? "" : line.substr(semi + 1);
    RuleCondition parsed;
    engine->ParseRuleCondition(condition, parsed);
    // Set after the parse, which has taken the prefix off the condition.
    parsed.text = condition;
    // Preparing waits until a condition type asks for the message, and happens at most once per
    // call.
    if (!prepared && engine->RuleConditionNeedsMessage(parsed.type, true)) {
      engine->ApplyRulesFile(rulesFile);
      prepared = true;
    }
    if (!engine->EvaluateContentFilterCondition(parsed)) continue;
    // The first true condition decides. A target climbing out of the
    // mailbox names nothing.
    if (platform::HasParentReference(target)) return false;
    std::string path = SlashesToBackslashes(target);
    if (platform::IsDirectory(mailbox + path)) {
      while (!path.empty() && path.back() == '\\') path.pop_back();
      folder = mailbox + path;
      return true;
    }
    if (IsSharedFolder(target)) {
      folder = GetSharedFolderPath(target);
      if (shared) *shared = true;
      std::string rights;
      GetSharedFolderRights(target, user, rights);
      // Without the "p" right the answer is still true but the folder is empty: the rule has
      // decided, so callers must check for an empty path.
      if (rights.find('p') == std::string::npos) folder.clear();
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace store
