// The list server (a list account with the list-server flag): commands by
// mail to join and leave the mailing lists it serves, to change the mode of
// a membership, to list lists and members, and to edit a black and white
// list, each answered by a report.
//
// Who may do what:
// - All answers to one message go to the envelope sender in one report
//   (each after the command line it answers when there are several), and
//   one message costs a bounded amount: kMaxCommandLines commands and
//   kMaxConfirmationsPerMessage confirmation requests (one mail per
//   address asked), the rest refused in the report.
// - The report goes to the envelope sender of the command message only;
//   messages from the null sender, from a list server of this system (this
//   one or another) and automatic messages (bulk, list, auto-submitted other
//   than "no") run no command and get no report. Every report is marked
//   "Auto-Submitted: auto-replied", so other responders leave it alone.
// - Joining, leaving or changing the membership of an address other than
//   the envelope sender's takes effect only when that address confirms:
//   the request goes to it with a random token, and its reply quoting the
//   token (from that address) completes it.
// - Owner rights (commands whose switch is off for non-owners) need the
//   list server's password when it has one; without a password such a
//   command is held and runs only when an owner confirms the request sent
//   to the owner addresses. The From header alone proves nothing.
// - Tokens are 128-bit random values; every confirmation must quote one.
// - Member addresses are checked as mail carries them (RFC 5321 sizes and
//   syntax; no ";", the member line's separator) before anything is held or
//   stored; rights asked for by mail never include posting when the list's
//   default rights do not (MemberLineSuffix); an owner gives any rights.
// - Lists whose members are accounts (sources 1 to 4) are not changed by
//   mail; database lists (source 5) take JOIN and LEAVE through the database
//   layer (DBAddListMember, DBDeleteListMember) and refuse mode commands.
// - BL/WL change only the list server's own filter.dat, or a confirmed
//   owner's own; filter.dat is replaced whole under its cross-process lock.
#pragma once
#include <cstdint>
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

constexpr size_t kPendingRecordSize = 528;
// A pending request is valid for 23 hours 59 minutes.
constexpr double kPendingValidDays = (23.0 * 60 + 59) / (24 * 60);

// What one command message may cost. Commands after the first
// kMaxCommandLines lines are not run (the report says how many were left);
// at most kMaxConfirmationsPerMessage confirmation requests go out for one
// message, the others are refused in the report. The pending file holds
// at most kMaxPendingRecords valid requests (about 5 MB); a request beyond
// that is refused until older ones are used or expire.
constexpr size_t kMaxCommandLines = 50;
constexpr size_t kMaxConfirmationsPerMessage = 5;
constexpr size_t kMaxPendingRecords = 10000;

// Runs the commands of one message sent to a list server. Always true.
bool DeliverToListServer(TSMTPConnection& c, const platform::RecordView& listServer,
                         const std::string& address);

// The pending-request file of a list server.
std::string PendingFileName(const platform::RecordView& listServer);

// Whether a member line of the file has the address (both bare, without
// regard to case).
bool IsAddressInMemberFile(const std::string& memberFile, const std::string& address);

// Fills the dispatcher's handler for list servers.
void WireListServer();

}  // namespace delivery
