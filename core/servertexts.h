// The default texts the system writes into generated messages (delivery
// notifications, warnings, virus reports, the challenge message, ...), each
// named by a ServerTextId whose enumerator is its strings.dat name. The
// current texts are module state: the strings.dat loader
// (core/serverstrings.h) replaces them by name, a library reset restores the
// defaults.
#pragma once
#include <string>
#include <string_view>

namespace core {

// Every text the system keeps with a default; the strings.dat name is the
// enumerator's name. stChallengeSubject and stChallengeBody are not
// replaceable from strings.dat.
enum class ServerTextId : int {
  stApprovalRequest,
  stDeliveryID,
  stDeliveryNotification,
  stDeliveryTo,
  stRelayed,
  stRelayedTo,
  stRelayedText,
  stCatalogMessage,
  stCatalogFile,
  stCatalogDir,
  stCatalogDirItem,
  stCatalogNoPass,
  stCatalogNoItem,
  stCatalogNoFile,
  stCatalogNoRights,
  stDeliveryProblems,
  stMaxList,
  stMaxSizeString,
  stFollowingAddress,
  stMailBoxSize,
  stMailListSize,
  stRRA,
  stRRB,
  stRRC,
  stWarningSpace,
  stWarningSpaceText,
  stWarningDomainSpace,
  stWarningDomainSpaceText,
  stOriginalMessageAt,
  stVirusAlert,
  stVirusError,
  stVirusSystem,
  stVirusResponse,
  stVirusName,
  stSenderVirus,
  stRecipientVirus,
  stVirusRemoved,
  stChallengeSubject,
  stChallengeBody,
  // Kept for the server's services; this library does not write them.
  stSystemWarning,
  stDiskSpace,
  stCPUUsage,
  stMemoryUsage,
  stRemoteServerMonitorSubject,
  stRemoteServerMonitorSubjectBack,
  stRemoteServerDown,
  stRemoteServerDownBack,
  stRemoteServerDownSince,
  stRemoteServerDownSinceBack,
  stReportURL,
  stReportURLLastUpdate,
  stReportURLSize,
  stUnknownUser,
  stReturnedMail,
  stResponseError,
  stServerDisconnected,
  stCouldNotSend,
  stInfoMess,
  stMailRejected,
  stFollowingAddressTransient,
  stTranscript,
  stWhileTalkingTo,
  stConnectionError,
  stWhileMXTo,
  stCouldNotConnectHost,
  stCouldNotConnectToDNSServer,
  stTooManyHops,
  stCouldNotSSLVerify,
  stWarningOnlyA,
  stWarningOnlyB,
  stWarnLine,
  stWarnLineA,
  stWarnLineB,
  stVirusUpdateProblem,
  stVirusUpdateProblemBody,
  Count
};

constexpr int kServerTextCount = static_cast<int>(ServerTextId::Count);

// The current text (a copy; texts may be replaced by a configuration load).
std::string ServerText(ServerTextId id);
// The built-in default and the name ("stDeliveryTo").
const std::string& DefaultServerText(ServerTextId id);
const char* ServerTextName(ServerTextId id);
// Whether strings.dat may replace it (all but the two challenge texts).
bool ServerTextReplaceable(ServerTextId id);
// Looks a strings.dat name up, without regard to case. False when unknown.
bool FindServerText(std::string_view name, ServerTextId& id);
// Replaces a text by its strings.dat name (the loader of strings.dat calls
// this). False, and nothing changed, for an unknown name or a text that
// strings.dat cannot replace.
bool SetServerText(std::string_view name, std::string_view text);
// Every text back to its default.
void ResetServerTexts();

}  // namespace core
