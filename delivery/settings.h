// The setting numbers delivery reads from the configuration record.
#pragma once

namespace delivery::setting {
constexpr int kHostName = 11;
constexpr int kTempFolder = 22;
constexpr int kBundleByDomain = 41;
constexpr int kMessageTags = 60;
constexpr int kReturnReceipts = 89;
constexpr int kDialQueueCount = 104;
constexpr int kNoAccountMailbox = 106;
constexpr int kDialHeader = 112;
constexpr int kUserStatistics = 116;
constexpr int kHideClientDetails = 120;
constexpr int kArchiveCopies = 153;
constexpr int kDomainLimits = 160;
constexpr int kAntiSpamMode = 188;
constexpr int kDeliverOnce = 194;
constexpr int kExternalBypass = 198;
constexpr int kAntivirusUpdateOn = 234;
constexpr int kAntivirusUpdateAddress = 236;
constexpr int kAntiSpamOn = 253;
constexpr int kDomainKeysSigning = 317;
constexpr int kSenderRewriting = 318;
constexpr int kSenderRewritingSecret = 319;
constexpr int kArchiveLocalSenders = 323;
constexpr int kSenderRewritingOwnDomain = 407;
constexpr int kAntiSpamMembers = 413;
constexpr int kFurtherQueueRecipients = 421;
constexpr int kReceivedReverseDns = 450;
}  // namespace delivery::setting
