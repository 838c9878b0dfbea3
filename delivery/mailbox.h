// Account dispatch and the mailbox store: the handler of each account type,
// and for user accounts the store into the mailbox in its layout.
//
// Layouts (the system's own):
//  - POP3: the message as spooled (dot-stuffed, ending with a "." line) in
//    a unique ".tmp" file of the mailbox root, or of "~spam\";
//  - IMAP: the plain message (dots undoubled, final "." line removed) in a
//    unique ".imap" file of a folder ("inbox\" by default), beside an empty
//    flagsext.dat;
//  - envelope mailbox: a ".tmp" in the mailbox root whose first lines are
//    "From: " + sender and "To: " + recipient, then the spooled message.
//
// A stored file appears under its name only when complete: it is written
// under a private name in the same folder, flushed, and moved onto a new
// unique name without replacing any file.
#pragma once
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "delivery/properties.h"
#include "platform/fs.h"
#include "platform/record.h"

namespace delivery {

// Index: the recipient's index in the context, -1 for other addresses.
bool DispatchToAccount(TSMTPConnection& c, const platform::RecordView& account,
                       const std::string& address, int index);
bool DeliverToMailbox(TSMTPConnection& c, const platform::RecordView& account,
                      const std::string& address, uint8_t flag);
// False (logged) when the message could not be stored.
bool DeliverToEnvelopeMailbox(TSMTPConnection& c, const platform::RecordView& account);

// Stores a copy of the message file in the folder as a new ".tmp".
bool StoreInFolder(const std::string& messageFile, const std::string& folder);
bool StoreIMAPMessage(TSMTPConnection& c, const std::string& sender,
                      const platform::RecordView& account, bool toSpam);
// Writes Source without its dot-stuffing to Target (created, its folder
// too): every "." directly after a line feed is dropped, and the final
// CR LF "." CR LF is cut when the file ends with it (else it is copied
// whole). True when both files could be opened and the copy is complete.
bool CopyUnstuffed(const std::string& target, const std::string& source);
// Copies the whole source, in 64 KiB blocks, to the end of an open file.
platform::FsResult TryCopyInto(platform::File& out, const std::string& source);

// A private name in the folder ("\"-terminated) for a file being written:
// never ".tmp" or ".imap", so no reader takes it for a message.
std::string PrivateName(const std::string& folder);

// Account fields by property number (text and byte fields; the numbers
// under their names in delivery/properties.h).
std::string AccountFieldText(const platform::RecordView& account, int number);
uint8_t AccountFieldByte(const platform::RecordView& account, int number);

// The mailbox folder of an account ("\"-terminated); "" when its mailbox
// path is empty or holds a ".." step (refused, logged).
std::string AccountMailboxFolder(const platform::RecordView& account);

}  // namespace delivery
