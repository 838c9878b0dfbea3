// Shared record helpers: the record scrambler every store passes its
// records through, a few list, text and file routines, the send-limit
// accessor of the account record, and the default texts the system writes
// into generated messages (each replaceable from strings.dat by its name).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace core {

// ---- Scrambler ----

// XORs len bytes in place with the fixed 16-byte key, starting at key byte
// (offset mod 16): byte i takes key[(i + offset) mod 16]. Its own inverse:
// the same call scrambles before a write and unscrambles after a read.
// A null buffer, a length of 0 or less or a negative offset changes nothing.
void ScrambleBuffer(void* buf, int len, int offset);
// The whole view (a record or a slice of one).
void ScrambleBuffer(const platform::RecordView& rec, int offset = 0);

// ---- Lists and texts ----

// The text before the first ";" of the list, or the whole list; nothing is
// trimmed.
std::string FirstListItem(std::string_view list);

// Whether any item of `items` (separated by `sep`, each trimmed; or, when it
// holds no separator, the whole text untrimmed) occurs in `text`
// (FindSubstring from the start to the end, whole words when asked).
// Without caseSensitive both are lower-cased first (code page 1252).
bool FindListItemInText(std::string_view items, std::string_view text, bool caseSensitive,
                        char sep, bool wholeWord);

// Trimmed; when it then holds "," or a space, every "," becomes ";" and
// every space is removed.
std::string NormalizeItemList(std::string_view s);

// Every "'" doubled; no quotes added around the text.
std::string EscapeSQLQuotes(std::string_view s);

// ---- Files ----

// Copies Source onto the end of the existing file Dest in 64 KiB blocks.
// False when either cannot be opened (a name over 255 characters counts as
// one that cannot be opened), and false when the copy fails part-way: Dest
// is then cut back to its old length, so it is never left half-appended.
bool AppendFileTo(std::string_view dest, std::string_view source);

// ---- Account record ----

constexpr size_t kUserRecordSize = 2848;
constexpr size_t kSendLimitHighOffset = 1018;  // high 16-bit word
constexpr size_t kSendLimitLowOffset = 1024;   // low 16-bit word

// setIt: stores value's high and low words and returns 0. Otherwise returns
// high x 65536 + low (both words read unsigned, wrapped to 32 bits).
int32_t AccessNumberSendLimit(const platform::RecordView& account, int32_t value, bool setIt);

// ---- Default message texts ----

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

// The banner table of the configuration: (IP address text, banner text)
// pairs, each at most 255 characters (a 512-byte entry of two
// length-prefixed texts). Empty from library load; released at unload.
struct BannerEntry {
  std::string ip;
  std::string banner;
};
struct BannerTable {
  std::vector<BannerEntry> entries;
};
// The module's table (core::ModuleState<BannerTable>()).
BannerTable& Banners();

}  // namespace core
