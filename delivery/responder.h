// The responder: automatic replies of an account (its autoresponder file),
// return receipts, and the over-limit reply to a message the mailbox
// limits refused; and ForwardCopies, the copies of a message to a list of
// addresses and mailbox folders.
//
// Replies are generated messages from the null sender, delivered through
// DeliverMessageToRecipients. They carry "Auto-Submitted: auto-replied",
// and no autoresponse or receipt answers a message that is itself
// automatic (RFC 3834): "Auto-Submitted:" other than "no", or
// "Precedence:" bulk, junk or list. The address answered is always the
// plain address: a source route ("<@host:x@y>") is removed. Decoded header
// values never start a header or end the body: a line break inside them is
// folded (headers) or turned into a blank (fixed body lines), and every body
// line beginning with "." is doubled.
//
// respond.dat (the senders answered, in the mailbox folder) is read and
// rewritten under its file lock, which serialises threads and processes;
// the new file replaces the old one whole (a crash leaves one or the
// other). The check and the record of one reply happen under one hold, so
// a sender is answered once however many deliveries race.
//
// The autoresponder file is the account holder's text: it is expanded
// restricted (no commands, no included files).
#pragma once
#include <string>

#include "delivery/context.h"
#include "platform/datetime.h"
#include "platform/record.h"

namespace delivery {

enum class ResponderMode {
  kOverLimit = 0,  // the over-limit reply to the envelope sender
  kReply = 1,      // the autoresponder, or a return receipt
};

// recipient: the address the message was delivered to. refusedForSize
// (over-limit reply of a user account): the message was too large for the
// account, which takes the "too long" texts as a list account does.
void Responder(TSMTPConnection& c, const platform::RecordView& account, ResponderMode mode,
               const std::string& recipient, bool refusedForSize = false);

// respond.dat lines: "<address>" (lower case) ";" day number.
// Mode 3 with a recorded day: answered within `days` of it; else answered
// at all.
bool RespondedRecently(const std::string& address, const platform::RecordView& account, int mode,
                       int days);
bool RecordResponse(const std::string& address, const platform::RecordView& account);

// norespond.dat of the mailbox: true for the null sender and for a sender
// one of its patterns matches.
bool IsNoRespondSender(const std::string& sender, const platform::RecordView& account);

// The responder file of the account for a recipient domain; "" when none.
std::string FindResponderFile(const std::string& domain, const platform::RecordView& account);

// A message that is itself automatic (RFC 3834: "Auto-Submitted:" other
// than "no", or "Precedence:" bulk, junk or list): nothing answers it.
bool IsAutomaticMessage(const std::string& file);

// The plain bracketed address of a header value: normalised, a source route
// removed, lower case kept as written.
std::string PlainReplyAddress(const std::string& value);

}  // namespace delivery
