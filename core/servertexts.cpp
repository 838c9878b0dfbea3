/*
 * Holds the built-in wording of the generated messages and gives access to the wording currently
 * in force. One ordered list of name and text pairs feeds a shared table template, which keeps the
 * current texts as module state; the functions at the end turn a ServerTextId into a row number
 * and pass it on. Reading goes by id, replacing goes by name through FindServerText and
 * ServerTextReplaceable. Ids and rows are tied together only by position, so the list here and the
 * enum in the header have to change together.
 */
#include "core/servertexts.h"

#include <initializer_list>
#include <vector>

#include "core/texttable.h"

namespace core {
namespace {

// Joins lines into one text and ends each of them, the last included, with CR LF, the line ending
// of mail messages. For example, Lines({"a", "", "b"}) gives "a\r\n\r\nb\r\n": an empty item comes
// out as a blank line.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (auto& l : lines) s += l + "\r\n";
  return s;
}

// The list is a function-local static, so it is built once, on the first call, and is ready even
// when that call comes from another file's static initialisation. The function itself is the
// template argument of the table below.
const std::vector<NamedText>& Defaults() {
  // Rows stand in enum order: stApprovalRequest is row 0, stDeliveryTo is row 3, and the last of
  // the 75 rows is 74. A row inserted, dropped or moved here alone would shift the texts after it
  // onto wrong ids. Spaces at the edges count: "Your message %swas" has none after the mark, so
  // what fills it must be empty or end in a space, as stDeliveryID "(id %s) " does. In
  // printf-style formatting "%%" yields one percent sign, so "%%sender%%" becomes "%sender%". The
  // three stWarnLine texts are each 50 characters wide and form a box.
  static const std::vector<NamedText> defs = {
      {"stApprovalRequest", "Approval request for list: %s from user: %s"},
      {"stDeliveryID", "(id %s) "},
      {"stDeliveryNotification", "Delivery notification (success)"},
      {"stDeliveryTo", "Your message %swas successfully delivered to:"},
      {"stRelayed", "Delivery notification (mail relayed)"},
      {"stRelayedTo",
       "Your message %swas successfully relayed to %s. The message was addressed to:"},
      {"stRelayedText",
       "Unfortunately, the remote mail system does not support confirmation of actual "
       "delivery. Unless the delivery fails, this will be the only delivery status "
       "notification sent."},
      {"stCatalogMessage", "Catalog server response"},
      {"stCatalogFile", "Enclosed item %s [%s] from the catalog %s"},
      {"stCatalogDir", "The %s catalog contains the following files:"},
      {"stCatalogDirItem", "%s, %s, %s bytes, %s"},
      {"stCatalogNoPass", "Incorrect password"},
      {"stCatalogNoItem", "Catalog or item %s not found"},
      {"stCatalogNoFile", "File %s not found"},
      {"stCatalogNoRights", "Insufficient rights"},
      {"stDeliveryProblems", "Delivery unsuccessful: "},
      {"stMaxList", "The message is too long"},
      {"stMaxSizeString", "Mailbox has exceeded the limit"},
      {"stFollowingAddress", "  ----- The following addresses had permanent fatal errors -----"},
      {"stMailBoxSize", "The size of this mailbox has exceeded the mailbox limit"},
      {"stMailListSize", "The size of the message exceeded the message size limit"},
      {"stRRA",
       "A message which requested delivery confirmation recently arrived at this server."},
      {"stRRB",
       "Note: This Return Receipt only acknowledges that the message was received by the "
       "server. There is no guarantee that the content has been read or understood."},
      {"stRRC", "Message Recipient: %s"},
      {"stWarningSpace", "Warning: mailbox close to quota"},
      {"stWarningSpaceText",
       "Your mailbox is close to its quota. Please, empty your mailbox or you will not be "
       "able to receive new messages."},
      {"stWarningDomainSpace", "Warning: domain close to quota"},
      {"stWarningDomainSpaceText",
       "Your domain is close to its quota. Please, empty some mailboxes or this domain will "
       "not be able to receive new messages."},
      {"stOriginalMessageAt", "The original message was received at %s"},
      {"stVirusAlert", std::string(68, '=')},
      {"stVirusError", "Warning: antivirus system report"},
      {"stVirusSystem", "The following message has been detected by the antivirus system"},
      {"stVirusResponse", "The antivirus module has responded with the following error code: "},
      {"stVirusName", "The virus found was: "},
      {"stSenderVirus", "The message was sent from: "},
      {"stRecipientVirus", "The message was sent to: "},
      {"stVirusRemoved",
       "There was a file infected with a virus in this message.\r\n"
       "The file %s was removed by the antivirus system.\r\n"},
      {"stChallengeSubject", "[Challenge Response] Confirm your email by visiting %s"},
      {"stChallengeBody",
       Lines({"Your message", "", "From: %%sender%%", "To: %%recipient%%",
              "Subject: %%subject%%", "Date: %%date%%", "",
              "has been just received by %%recipient_domain%% mailserver.", "",
              "To prove that your message was sent by a human and not a computer, please",
              "visit the URL below and type in the alphanumeric text you will see in the",
              "image. You will be asked to do this only once for this recipient.", "", "%s",
              "", "Your message will be automatically deleted in a few days if you do not",
              "confirm this request.", "", std::string(53, '='),
              "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.", std::string(53, '=')})},
      {"stSystemWarning", "Warning: system report"},
      {"stDiskSpace", "System Monitor has detected low free disk space on drive %s: %s MB"},
      {"stCPUUsage", "System Monitor has detected a %s%% CPU utilization for the last %s minutes"},
      {"stMemoryUsage",
       "System Monitor has detected low physical available memory on your system %s kB"},
      {"stRemoteServerMonitorSubject", "Remote Server Watchdog: server %s unreachable"},
      {"stRemoteServerMonitorSubjectBack", "Remote Server Watchdog: server %s back online"},
      {"stRemoteServerDown", "Remote Server Watchdog finds the server %s unreachable"},
      {"stRemoteServerDownBack", "Remote Server Watchdog finds the server %s back online"},
      {"stRemoteServerDownSince", "The server seems to be down since %s"},
      {"stRemoteServerDownSinceBack",
       "The server seems to be back online since %s and the down time was %s"},
      {"stReportURL", "URL Change Notification: %s %s"},
      {"stReportURLLastUpdate", "Last-Modified: "},
      {"stReportURLSize", "Size: "},
      {"stUnknownUser", "Unknown recipient "},
      {"stReturnedMail", "Returned mail: "},
      {"stResponseError", "response error"},
      {"stServerDisconnected", "permanent problems with the remote server"},
      {"stCouldNotSend", "Warning: could not send message for past %s hours"},
      {"stInfoMess", "Unknown recipient: %s from: %s"},
      {"stMailRejected", "Mail has been rejected or forwarded"},
      {"stFollowingAddressTransient",
       "  ----- The following addresses had transient non-fatal errors -----"},
      {"stTranscript", "  ----- Transcript of session follows -----"},
      {"stWhileTalkingTo", ".... while talking to %s"},
      {"stConnectionError", ".... connection error: connection reset by peer/timeout"},
      {"stWhileMXTo", ".... while issuing MX query to %s"},
      {"stCouldNotConnectHost", "could not connect and send the mail to %s"},
      {"stCouldNotConnectToDNSServer", "could not connect to DNS %s"},
      {"stTooManyHops", "too many hops"},
      {"stCouldNotSSLVerify", "could not verify SSL connection to %s (%s)"},
      {"stWarningOnlyA", "Warning: message still undelivered after %s hours"},
      {"stWarningOnlyB", "Will keep trying until message is %s days old"},
      {"stWarnLine", std::string(4, ' ') + std::string(46, '*')},
      {"stWarnLineA", "    **      THIS IS A WARNING MESSAGE ONLY      **"},
      {"stWarnLineB", "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **"},
      {"stVirusUpdateProblem", "Warning: antivirus update problem"},
      {"stVirusUpdateProblemBody",
       "The antivirus engine was unable to complete the update process.\r\n"
       "Please, check the following URL for more information.\r\n\r\n%s"},
  };
  return defs;
}

// The current texts: module state, replaced by the strings.dat loader.
using Table = NamedTextTable<&Defaults>;

// The enumerators carry no explicit values, so they count up from 0 and the cast gives the row
// directly; stRelayed, the fifth enumerator, becomes 4. Giving an enumerator its own value would
// break this.
int Index(ServerTextId id) { return static_cast<int>(id); }

}  // namespace

// Returns by value, so a text the caller already holds does not change when a later load replaces
// the entry.
std::string ServerText(ServerTextId id) { return Table::Current(Index(id)); }

// Reads the default side of the table, which SetServerText does not write to, so it can be
// compared with ServerText to see whether a text was replaced.
const std::string& DefaultServerText(ServerTextId id) { return Table::Default(Index(id)); }

const char* ServerTextName(ServerTextId id) { return Table::Name(Index(id)); }

// Table::Valid comes first, so an id that it rejects counts as not replaceable. The two challenge
// texts are excluded by id here, and SetServerText relies on this check alone to keep them fixed.
bool ServerTextReplaceable(ServerTextId id) {
  return Table::Valid(Index(id)) && id != ServerTextId::stChallengeSubject &&
         id != ServerTextId::stChallengeBody;
}

// Table::Find reports an unknown name as a negative number. In that case id is left untouched, so
// callers must look at the result before they read it. A found row number converts straight back
// to the id, the reverse of Index.
bool FindServerText(std::string_view name, ServerTextId& id) {
  const int i = Table::Find(name);
  if (i < 0) return false;
  id = static_cast<ServerTextId>(i);
  return true;
}

bool SetServerText(std::string_view name, std::string_view text) {
  ServerTextId id;
  // The order of the two tests matters: id has no value until FindServerText succeeds, and the
  // short-circuit keeps ServerTextReplaceable from reading it before that. "stChallengeBody" is
  // found but then refused, so it returns false just like an unknown name.
  if (!FindServerText(name, id) || !ServerTextReplaceable(id)) return false;
  // The text is passed on without a check of its "%s" marks, so a replacement should keep the
  // number and order of those in the default.
  Table::Set(Index(id), text);
  return true;
}

// Loading strings.dat again does not undo earlier replacements, since names absent from the file
// are not touched; this call is what brings the defaults back.
void ResetServerTexts() { Table::Reset(); }

}  // namespace core
