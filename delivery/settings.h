// The settings delivery reads from the configuration record, under the
// names of what they mean here. The numbers have one home,
// store/setting_numbers.h.
#pragma once
#include "store/setting_numbers.h"

namespace delivery::setting {
namespace s = store::setting;
constexpr int kHostName = s::kHostName;
constexpr int kMailFolder = s::kMailFolder;
constexpr int kCheckDomainQuota = s::kDeliveryOption63;     // domain disk quotas
constexpr int kTempFolder = s::kTempFolder;
constexpr int kBundleByDomain = s::kDeliveryOption41;       // one queue file per domain
constexpr int kMessageTags = s::kDeliveryOption60;
constexpr int kReturnReceipts = s::kDeliveryOption89;       // also Deferred-Delivery
constexpr int kDialQueueCount = s::kDeliveryNumber104;      // dial at this many queue files
constexpr int kNoAccountMailbox = s::kDeliveryText106;
constexpr int kDialHeader = s::kDeliveryOption112;          // dial on dialheader.dat
constexpr int kUserStatistics = s::kRecordLastLogin116;
constexpr int kHideClientDetails = s::kReceivedHeaderOption120;
constexpr int kArchiveCopies = s::kDeliveryOption153;
constexpr int kArchiveFolder = s::kDeliveryFolder154;
constexpr int kDomainLimits = s::kDomainLimitsOn;
constexpr int kAntiSpamMode = s::kAntispamDeliveryByte;
constexpr int kDeliverOnce = s::kDeliveryOption194;
constexpr int kQuotaWarning = s::kQuotaCheckByte;          // percent, 0: no warnings
constexpr int kExternalBypass = s::kDeliveryOption198;
constexpr int kAntivirusUpdateOn = s::kDeliveryOption234;
constexpr int kAntivirusUpdateAddress = s::kDeliveryText236;
constexpr int kAntiSpamOn = s::kPurgeSpamFolderAtLogin;
constexpr int kDomainKeysSigning = s::kDeliveryOption317;
constexpr int kSenderRewriting = s::kDeliveryOption318;
constexpr int kSenderRewritingSecret = s::kDeliveryText319;
constexpr int kArchiveLocalSenders = s::kDeliveryOption323;
constexpr int kArchiveListedDomains = s::kDomainArchiving;  // archivedomains.dat only
constexpr int kSenderRewritingOwnDomain = s::kDeliveryOption407;
constexpr int kAntiSpamMembers = s::kAntispamText413;
constexpr int kFurtherQueueRecipients = s::kDeliveryNumber421;
constexpr int kReceivedReverseDns = s::kReceivedHeaderOption450;
}  // namespace delivery::setting
