/*
 * Turns a message's score into an action, carries that action out on the delivery context and logs
 * the result. ChooseSpamAction has to run first, because the later steps read the SpamAction and
 * IsSpam that its caller stores in the context. ApplySpamAction settles challenge-response before
 * it tags, quarantines or drops, and it may clear IsSpam on the way. The log line is written last
 * and so shows the context as the action step left it.
 */
#include "antispam/spamaction.h"

#include <cmath>

#include "antispam/spamresult.h"
#include "antispam/spamsettings.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/hooks.h"
#include "delivery/listfiles.h"
#include "delivery/spamscope.h"
#include "platform/process.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/logwriter.h"
#include "store/setting_numbers.h"

namespace antispam {

namespace {

constexpr uint8_t kAntiSpamLogType = 9;
constexpr size_t kSubjectMax = 255;

struct ActionState {
  SpamActionHooks hooks;
};

bool ModeLimitsToRecipients() {
  return (store::ConfigInt(store::setting::kAntispamDeliveryByte) & 1) != 0;
}

// Trims blanks and takes off one angle bracket at either end, so " <x> " gives "x"; a lone bracket
// goes as well.
std::string Bare(std::string address) {
  address = core::Trim(address);
  if (!address.empty() && address.front() == '<') address.erase(0, 1);
  if (!address.empty() && address.back() == '>') address.pop_back();
  return address;
}

// QUARANTINE and DELETE: one recipient means the whole message is handled;
// with several, every recipient not yet decided is marked done.
void MarkRecipientsDone(delivery::TSMTPConnection& c, bool& handled) {
  if (c.RecipientCount <= 1) {
    handled = true;
    return;
  }
  // Recipients with an earlier decision keep it; overwriting their flag would undo what another
  // step settled.
  for (size_t i = 0; i < c.RecipientCount; ++i)
    if (delivery::GetMessageFlag(c, i) == delivery::kFlagNone)
      delivery::SetMessageFlag(c, i, delivery::kFlagHandled);
}

void TagSubject(delivery::TSMTPConnection& c, const SpamSettings& s) {
  if (!s.AddSubject) return;
  if (ModeLimitsToRecipients() && !delivery::IsAntiSpamEnabledForRecipients(c, nullptr, true, false))
    return;
  std::string prefix = s.AddSubjectString;
  const auto& expand = delivery::Hooks().expandVariables;
  if (expand) prefix = expand(c, prefix);
  // Trimming follows the expansion, so blanks that a variable brought in go too.
  prefix = core::Trim(prefix);
  std::string subject = prefix + " " + core::GetHeaderValue(c.MessageFile, "Subject:");
  // The cut takes the end of the original subject, so a prefix shorter than the limit survives
  // whole.
  if (subject.size() > kSubjectMax) subject.resize(kSubjectMax);
  delivery::SetContextHeader(c, "Subject: ", subject, false, true);
}

}  // namespace

SpamActionHooks& GetSpamActionHooks() { return core::ModuleState<ActionState>().hooks; }

uint8_t ChooseSpamAction(delivery::TSMTPConnection& c) {
  const SpamSettings s = GetSpamSettings();
  if (c.SpamScore > s.SpamAssassinMaxScore) c.SpamScore = s.SpamAssassinMaxScore;
  // Scores are kept in hundredths of a point: a SpamScore of 750 is compared as 7.5.
  const double x = c.SpamScore / 100.0;
  uint8_t action = kActionNone;
  // The most severe action is tested first. With delete at 10 and quarantine at 7, a score of 12
  // deletes; with delete switched off, the same score quarantines.
  if (s.SADelete && x >= s.SADeleteScore) action = kActionDelete;
  else if (s.SAQuarantine && x >= s.SAQuarantineScore) action = kActionQuarantine;
  else if (s.SAScore && x >= s.SAScoreValue) action = kActionSpam;

  // An account's own level may turn NONE into SPAM or SPAM into NONE, but it leaves quarantine and
  // delete alone. It needs a single recipient, since several accounts could disagree.
  if ((action == kActionNone || action == kActionSpam) && s.SpamCustomUsers &&
      ModeLimitsToRecipients() && c.RecipientCount == 1) {
    platform::Record account(store::kUserRecordSize);
    if (store::FindAccount(delivery::GetListItem(c.Recipients, 0), account, true)) {
      const uint8_t level = account.U8(store::useroff::kAntiSpamIndex);
      const int32_t thresholds[] = {0, s.SpamCustomLow, s.SpamCustomMedium, s.SpamCustomHigh};
      // Levels index the table directly, with slot 0 as padding. At level 2 with a medium
      // threshold of 6, a score of 5.5 gives NONE even if the general threshold of 5 had chosen
      // SPAM. Any other level keeps the general choice.
      if (level >= 1 && level <= 3) action = x >= thresholds[level] ? kActionSpam : kActionNone;
    }
  }
  return action;
}

bool ProcessSpamResult(delivery::TSMTPConnection& c, bool& handled, bool& held) {
  bool result = true;
  // If the step is skipped, held keeps the value the caller gave it.
  if ((c.IsSpam || SpamChallenge()) && !handled) {
    bool refused = false;
    ApplySpamAction(c, handled, held, refused);
    if (refused) result = false;
  }
  WriteSpamLog(&c, "");
  return result;
}

void ApplySpamAction(delivery::TSMTPConnection& c, bool& handled, bool& held, bool& refused) {
  held = false;
  refused = false;
  // A listed message leaves with held and refused already cleared and IsSpam untouched.
  if (delivery::CheckListFile(c, SpamFolder() + "spambypass.dat", "") == 0) return;
  if (c.SpamWhitelisted) c.IsSpam = false;
  const SpamSettings s = GetSpamSettings();
  const SpamActionHooks& hooks = GetSpamActionHooks();

  bool proceed = true;
  if (s.SpamChallenge && (!c.SenderLocalDomain || s.SpamChallengeLocalDomains > 0) &&
      !(s.SpamBypassNonUsers && c.RecipientCount == 1 && c.RecipientNotLocal)) {
    if (c.SpamWhitelisted) return;
    bool pass = !(s.SpamChallengeMarked && c.IsSpam);
    if (s.SpamChallengeUnMarked) pass = pass && c.IsSpam;
    if (s.SpamChallengePerc) {
      // SpamProbability is in hundredths of a percent, so 9950 becomes 99. The band from
      // SpamChallengeGenuine to SpamChallengeSpam, both ends included, fails: with 20 and 80, a
      // value of 19 or 81 leaves pass as it was, while 20 and 80 clear it.
      const int32_t b = static_cast<int32_t>(c.SpamProbability / 100);
      if (b <= s.SpamChallengeSpam) pass = pass && b < s.SpamChallengeGenuine;
    }
    if (s.SpamChallengeSAPerc) {
      const int32_t score = c.SpamScore / 100;
      if (score <= s.SpamChallengeSASpam) pass = pass && score < s.SpamChallengeSAGenuine;
    }
    bool toldSpam = false;
    if (pass && c.IsSpam) {
      toldSpam = true;
      pass = false;
    }
    proceed = pass;
    // With this bit set, a message that failed the tests is held only if challenge-response is
    // enabled for it; without the hook it counts as not enabled and goes on.
    if (!pass && (store::ConfigInt(store::setting::kChallengeBypassByte) & 1)) {
      const bool enabled = hooks.isChallengeEnabled &&
                           hooks.isChallengeEnabled(c, nullptr, s.SpamChallengeSeparateUsers);
      proceed = !enabled;
    }
    if (!proceed) {
      bool refuse = false;
      proceed = hooks.holdForChallenge ? hooks.holdForChallenge(c, handled, refuse, toldSpam)
                                       : true;
      // Taken over whatever the hook returned, so a message may be let through here and still be
      // reported as refused.
      if (refuse) refused = true;
    }
    if (!proceed) {
      handled = true;
      held = true;
    }
  }

  if (c.SpamWhitelisted || !proceed || !c.IsSpam) return;
  if (s.SpamBypassGroupware && !store::ConfigFlag(store::setting::kGroupwareSyncOff) &&
      hooks.isAddressBookEmail && hooks.isAddressBookEmail("", Bare(c.Sender), 0)) {
    c.IsSpam = false;
    return;
  }
  // The top bit is masked off before the comparison, because only the low seven bits hold the
  // action code.
  const uint8_t action = c.SpamAction & 0x7F;
  const bool several = c.RecipientCount > 1;
  if (action == kActionQuarantine || action == kActionDelete) MarkRecipientsDone(c, handled);
  // A deletion with several recipients is tagged too, because recipients decided earlier are not
  // marked done and may still get the message. With one recipient nothing is left to tag.
  if (action == kActionSpam || action == kActionQuarantine || (action == kActionDelete && several))
    TagSubject(c, s);
  if (action == kActionQuarantine && !s.QuarantineAddress.empty())
    delivery::DeliverToAddressList(c, s.QuarantineAddress);
}

std::string GetSpamActionName(uint8_t action) {
  static const char* const kNames[] = {"NONE", "SPAM", "QUARANTINE", "DELETE", "CR"};
  return action < 5 ? kNames[action] : "";
}

std::string FormatSpamLogLine(const delivery::TSMTPConnection& c) {
  return c.MessageId + " '" + core::Trim(delivery::GetListItem(c.Sender, 0)) + "' '" +
         delivery::GetListItem(c.Recipients, 0) + "' score " +
         core::FloatToStrDecimals(2, c.SpamScore / 100.0) + " reason [" +
         GetSpamReasonText(c.SpamReasons, c, c.SpamBypass) + "] action " +
         GetSpamActionName(static_cast<uint8_t>(c.SpamAction & 0x7F));
}

void WriteSpamLog(const delivery::TSMTPConnection* c, const std::string& text) {
  const int64_t level = store::ConfigInt(store::setting::kAntispamLogLevel);
  if (level == 0) return;
  // IsSpam is read after the action step, so a message cleared there as whitelisted or found in an
  // address book needs bit 0 to be logged.
  if ((!c || !c->IsSpam) && (level & 1) == 0) return;
  std::string name = "SYSTEM";
  std::string line = text;
  if (c) {
    line = FormatSpamLogLine(*c);
    const std::string ip = delivery::GetSessionRemoteIP(*c);
    if (!ip.empty()) name = ip;
  }
  // The action stands at the end of the line, so very long addresses or reasons push it out first.
  if (line.size() > 255) line.resize(255);
  store::WriteLog(platform::CurrentThreadId(), kAntiSpamLogType, name, line,
                  static_cast<uint8_t>(level));
}

}  // namespace antispam
