// The account properties delivery reads, under the names of what they mean
// here. The numbers have one home, store/account_numbers.h (the names of
// the API constants file).
#pragma once
#include "store/account_numbers.h"

namespace delivery::prop {
namespace a = store::accountprop;
// every account type
constexpr int kAliasList = a::kAliasList;
// user accounts
constexpr int kMailboxLayout = a::kMailboxType;          // 0 POP3, else IMAP
constexpr int kDeliveryFolder = a::kDeliveryFolder;
constexpr int kMaxMessageSize = a::kMaxMessageSize;      // kB
constexpr int kEnvelopeMailbox = a::kAlternativeDelivery;
constexpr int kDoNotStore = a::kServiceFlag32;
constexpr int kFirstAdminFlag = a::kAdminFlag1;
constexpr int kMailboxPath = a::kMailboxPath;
constexpr int kSecondAdminFlag = a::kAdminFlag2;
constexpr int kMailboxLimitSwitch = a::kLimitMailboxSize;
constexpr int kForwardOnly = a::kSkipWelcomeMessage;      // the same byte
constexpr int kForwardTo = a::kForwardTo;
constexpr int kCopyList = a::kIncomingCopy;
constexpr int kSentMailCopyList = a::kOutgoingCopy;
constexpr int kSecondForwardList = a::kServiceText55;
constexpr int kAddEnvelopeHeader = a::kEnvelopeToHeader;
constexpr int kResponderFrom = a::kServiceText61;
constexpr int kResponderToOnly = a::kServiceFlag62;       // answer only when in To
constexpr int kSpamFolderMode = a::kSpamFolderMode;
constexpr int kQuotaWarningAddress = a::kServiceText77;   // an extra warning address
// executable accounts
constexpr int kExecProgram = a::kExecProgram;             // program, plug-in or address
constexpr int kExecParameters = a::kExecText81;
constexpr int kExecForwardTo = a::kExecForwardTo;
constexpr int kExecKind = a::kExecNumber83;               // 0 program, 1-2 plug-in, 3 address
constexpr int kExecSubjectPrefix = a::kExecSubjectPrefix;
// lists, list servers and groups
constexpr int kListMemberSpec = a::kListDefinition;
constexpr int kListServer = a::kListServerFlag;
constexpr int kListMemberSource = a::kListNumber119;
constexpr int kListDefaultRights = a::kListNumber155;
// list servers and the lists they serve
constexpr int kListOwners = a::kListText112;                 // ";"-separated addresses
constexpr int kListJoinConfirmation = a::kListserverNumber114;  // 0 none, 1 member, 2 owners
constexpr int kListReplyFiles = a::kListText118;             // join file ";" leave file
constexpr int kListServerModerated = a::kListNumber122;
constexpr int kListServerPassword = a::kListText123;
constexpr int kListServerQuiet = a::kListLimitMessageSize;   // the same byte: no replies
constexpr int kListServerOwnFrom = a::kListNumber127;        // replies from kListServerFrom
constexpr int kListServerFrom = a::kListText128;
constexpr int kListServerTextFiles = a::kListText129;        // help file ";" confirmation file
constexpr int kListServerCommandsInSubject = a::kListFlag139;
constexpr int kListServerReplySender = a::kListNumber140;    // 0 null, 1 sender, 2 first owner
constexpr int kListTellOwnersOfJoins = a::kListFlag143;
constexpr int kListTellOwnersOfLeaves = a::kListFlag153;
// the switches that let non-owners use commands; these three are bits of
// one option byte, stored inverted (bit 2, 1 and 3)
constexpr int kListServerWhitelistSwitch = a::kListFlag147;
constexpr int kListServerBlacklistSwitch = a::kListFlag148;
constexpr int kListServerVacationSwitch = a::kListFlag154;
// notification accounts
constexpr int kNotifyTarget = a::kNotifyText160;
constexpr int kNotifyTextInSubject = a::kNotifyFlag161;
constexpr int kNotifyPartLength = a::kNotifyNumber162;    // int32, characters
constexpr int kNotifyWithTo = a::kNotifyFlag163;          // "T: "
constexpr int kNotifyWithFrom = a::kNotifyFlag164;        // "F: "
constexpr int kNotifyWithSubject = a::kNotifyFlag165;     // "S: "
constexpr int kNotifyWithBody = a::kNotifyFlag166;
constexpr int kNotifyWithDate = a::kNotifyFlag167;        // "D: "
constexpr int kNotifyWhenConditionHolds = a::kNotifyWhenConditionHolds;
constexpr int kNotifyForwardTo = a::kNotifyForwardTo;
constexpr int kNotifySenderMode = a::kNotifyNumber171;    // 0 null, 1 the sender, 2 the text
constexpr int kNotifyParts = a::kNotifyNumber172;         // 0 means 1
constexpr int kNotifyConditionFile = a::kNotifyConditionFile;
constexpr int kNotifyAsInstantMessage = a::kNotifyFlag174;
constexpr int kNotifySubject = a::kNotifyText175;
constexpr int kNotifyHeader = a::kNotifyText176;
constexpr int kNotifyTextFile = a::kNotifyText177;        // prepended
constexpr int kNotifySender = a::kNotifyText178;
constexpr int kNotifyConditionMode = a::kNotifyConditionMode;  // 0 always, 1 never, 2 condition
// content-filter routed accounts
constexpr int kRouteAction = a::kRouteAction;
constexpr int kRouteTarget = a::kRouteTarget;
constexpr int kRouteConditionFile = a::kRouteConditionFile;
constexpr int kRouteConditionMode = a::kRouteConditionMode;  // 0 filter, 1 program, 2 none
constexpr int kRouteProgram = a::kRouteProgram;
constexpr int kRouteAlsoRelay = a::kRouteFlag197;
constexpr int kRouteCopyList = a::kRouteText198;
constexpr int kRouteProgramKind = a::kRouteProgramOption;
}  // namespace delivery::prop
