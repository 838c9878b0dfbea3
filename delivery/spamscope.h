// Whether anti-spam applies to a recipient (the anti-spam mode, setting
// 188, with the domain's anti-spam flag, the account's own switch and the
// member list of setting 413).
#pragma once
#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

// With any false: for the current recipient, or with useOther for
// OtherRecipients. With any: for each recipient in turn until one answers
// true (CurrentRecipient restored). `account`, when given, is the
// recipient's record and is not looked up again.
bool IsAntiSpamEnabledForRecipients(TSMTPConnection& c, const platform::RecordView* account,
                                    bool any, bool useOther);

}  // namespace delivery
