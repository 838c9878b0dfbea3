// Delivery of downloaded messages: what the IMAP and POP3 download clients
// (store/clientthread.h) hand over, one file per message. This module
// decides who receives a message (envelope headers, Received: headers,
// To:/Cc: or the remote account's fixed recipients, rewritten by the
// account's side files), runs the anti-virus check, the anti-spam check,
// the content filters and the message rules, answers a refused message
// with a rejection report where that is safe, and delivers the message to
// local recipients or stores it straight into a mailbox folder. It also
// owns the UIDL lists and files of the clients.
//
// Side files of a remote account: its work file name (remote-account
// property 244, relative to the configuration folder) with ".hdr" (header
// names, in order of preference), ".rt" (routing table, ApplyRoutingTable)
// and ".dom" (lines "domain=target"; an empty target is the default domain)
// appended. A missing side file contributes nothing.
//
// A downloaded file is moved into a mailbox folder or deleted once the
// message was handled (delivered, stored, refused, dropped). When the
// delivery itself fails the file is left alone and the call answers false:
// the client then keeps the message on the server and its UIDL unmarked,
// so the next run fetches it again (and drops its local copy).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "delivery/context.h"
#include "store/clientthread.h"

namespace delivery {

// What one download session keeps for delivery between messages (inside
// the connection record, which holds it opaquely).
struct DownloadState {
  std::string sourceIP;                  // from the first Received: header
  std::vector<std::string> seenMessageIds;  // whole Message-Id values of this run
  // The results of the last anti-spam check, carried into the delivery.
  uint32_t spamTests = 0, spamProbability = 0;
  uint16_t spamReasons = 0, spamBypass = 0, spamAction = 0;
  int32_t spamScore = 0;
  bool isSpam = false, spamWhitelisted = false;
  std::vector<TSMTPAttribute> attributes;
};
DownloadState& DownloadStateOf(store::TPOP3ClientConnection& c);

// ---- UIDL lists ----
// fromFile: text is a UIDL file name (lines "uid number1 number2"); a file
// that cannot be read gives an empty list. Else text is a server's UIDL
// listing and count the number of messages: entry n-1 gets the uid of the
// line numbered n (1..count); the other entries stay empty.
void LoadUIDLList(const std::string& text, int count, bool fromFile, store::TUIDLList& list);
// False when an entry equals uid exactly (its numbers returned); an empty
// uid is always new.
bool IsNewUIDL(const std::string& uid, const store::TUIDLList& list, int32_t& number1,
               int32_t& number2);
// Appends "uid number1 number2" CR LF (file relative to the configuration
// folder; its folder is created when missing). Nothing for an empty uid;
// errors are ignored.
void AppendUIDL(const std::string& file, const std::string& uid, int32_t number1, int32_t number2);

// The download folder ("\"-terminated; under the mail folder unless
// absolute), in IMAP folder mode followed by the remote folder. "" when the
// connection has no download folder.
std::string GetDownloadFolderPath(const store::TPOP3ClientConnection& c);
// Resets the anti-spam results before the next message (the whitelisted
// flag stays).
void ClearDownloadMessageState(store::TPOP3ClientConnection& c);

// ---- helpers of the recipient search ----
// The "for" addresses of Received: header values (as GetHeaderValue mode 2
// gives them: each ended by the byte 255). accumulate: every address, each
// followed by ";"; else the last one.
std::string ExtractReceivedFor(const std::string& values, bool accumulate);
// Maps the domain of address by a ".dom" file; true when a line applied.
bool MapDomainAddress(std::string& address, const std::string& domFile,
                      const std::string& defaultDomain);
// A log text of 65 characters or more cut to its first 64 and "...".
std::string ShortenLogText(std::string text);

// ---- the pipeline ----
// Delivers or stores the message of c.messageFile. resolveRecipients is
// remote-account property 228. True when the message was handled (see
// above); false when its delivery failed and the file was kept.
bool DeliverDownloadedMessage(store::TPOP3ClientConnection& c, bool resolveRecipients,
                              core::TCustomWinSocket* socket);
// The anti-spam, content-filter and rule steps. False when the message is
// refused or to be dropped.
bool FilterDownloadedMessage(store::TPOP3ClientConnection& c, const std::string& recipients);
// Writes the rejection report of messageFile, addressed to `to`, into
// reportFile: a delivery report (multipart/report) with a text part, a
// status part naming every address of the ";" list `recipients` as failed,
// and the message's header block. False (no file left) when it cannot be
// written.
bool WriteRejectReport(const std::string& messageFile, const std::string& reportFile,
                       const std::string& to, const std::string& recipients);
// Whether a refused message may be answered with a report to its From
// address: never for the null sender or an empty address, bulk, list or
// junk mail (Precedence:), auto-submitted mail or mailing-list mail
// (List-Id:), and only while the report setting asks for it.
bool MayAnswerRefusedMessage(const std::string& messageFile, const std::string& fromText);

// Installs the functions above as the download clients' delivery calls.
void WireDownloadedDelivery();

}  // namespace delivery
