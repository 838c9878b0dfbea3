// Whether anti-spam applies to a recipient (the anti-spam mode, setting
// 188, with the domain's anti-spam flag, the account's own switch and the
// member list of setting 413); challenge-response uses the same scheme with
// its own settings (kChallengeScope).
#pragma once
#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

// Which settings decide whether a feature applies to a recipient: the mode
// setting (bits above bit 0: 0 domain flag equals account enabled, 2 member
// list, 4 domain flag, 8 account enabled), the member-list setting, the
// domain record's flag byte and the account's service-refusal bit.
struct RecipientScope {
  int modeSetting;
  int membersSetting;
  size_t domainFlag;
  uint8_t refusedBit;
};
extern const RecipientScope kAntiSpamScope;   // settings 188 and 413, domain setting 17
extern const RecipientScope kChallengeScope;  // settings 181 and 414, domain setting 20

bool IsEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account, bool any,
                            bool useOther, const RecipientScope& scope);

// With any false: for the current recipient, or with useOther for
// OtherRecipients. With any: for each recipient in turn until one answers
// true (CurrentRecipient restored). `account`, when given, is the
// recipient's record and is not looked up again.
bool IsAntiSpamEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account,
                                    bool any, bool useOther);

}  // namespace delivery
