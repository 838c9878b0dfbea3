// What follows a scored message: the action chosen from the score, the
// action applied to the context (subject tag, quarantine, recipients
// marked done, challenge-response) and the anti-spam log line.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace antispam {

// Action codes (SpamAction; the low 7 bits count).
enum SpamActionCode : uint8_t {
  kActionNone = 0,
  kActionSpam = 1,
  kActionQuarantine = 2,
  kActionDelete = 3,
  kActionChallenge = 4,
};

// The challenge-response calls of the action step. Empty members: the
// message is not held, challenge-response is not enabled for anyone, and
// the sender is in no address book.
struct SpamActionHooks {
  // True: the message may proceed; false: it was held. Sets handled when
  // it needs no further delivery, refuse when it is to be refused.
  std::function<bool(delivery::TSMTPConnection&, bool& handled, bool& refuse, bool isSpam)>
      holdForChallenge;
  std::function<bool(delivery::TSMTPConnection&, const platform::RecordView* account,
                     bool anyRecipient)>
      isChallengeEnabled;
  std::function<bool(const std::string& recipient, const std::string& sender, int perRecipient)>
      isAddressBookEmail;
};
SpamActionHooks& GetSpamActionHooks();

// The action for the context's score (the score first cut to
// SpamAssassinMaxScore), with the per-account thresholds.
uint8_t ChooseSpamAction(delivery::TSMTPConnection& c);

// Applies the action (when the message is spam or challenge-response is
// on, and not yet handled) and writes the log line. False only when the
// sender's challenge record says the message is to be refused.
bool ProcessSpamResult(delivery::TSMTPConnection& c, bool& handled, bool& held);
// The action step of ProcessSpamResult; refused is set when the message
// is to be refused.
void ApplySpamAction(delivery::TSMTPConnection& c, bool& handled, bool& held, bool& refused);

// "NONE", "SPAM", "QUARANTINE", "DELETE", "CR"; "" for other codes.
std::string GetSpamActionName(uint8_t action);

// The text of the log line for a context (without the log writer's
// columns).
std::string FormatSpamLogLine(const delivery::TSMTPConnection& c);
// One line of the anti-spam log (type 9) at the level of setting 351.
// With a context: its line, named by the session's remote address
// ("SYSTEM" when it has none), written for spam, or for every message
// when bit 0 of the level is set. Without: text, named "SYSTEM", when bit
// 0 of the level is set.
void WriteSpamLog(const delivery::TSMTPConnection* c, const std::string& text);

}  // namespace antispam
