// The earlier build's delivery routines: the message context it makes, the
// IMAP header line of its message files, the mailbox conversion, the
// list-file check and the small context helpers its variables read.
//
// The earlier message context is delivery's TSMTPConnection filled by
// NewMessageContext: the sender is cut to 127 characters, and the earlier
// build sets none of SpamTests, SpamBypass, DeliveredList and MessageId.
//
// Kept from the current build because the earlier form was a fault:
//  - the conversion deletes a source only after its converted copy is
//    complete and in place (a failed copy keeps the message);
//  - the POP3 conversion drops the first 26 bytes only when they are an
//    IMAP header line, so files written without one lose nothing;
//  - the IMAP conversion cuts the closing "." line only when the file ends
//    with it;
//  - CheckListFile reads every list file once per check (an include cycle
//    of any length ends), and an included name keeps its letter case (the
//    earlier build lower-cased it, which on a case-sensitive file system
//    names another file);
//  - GetListItem never changes the caller's text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "platform/datetime.h"

namespace earlier {

constexpr size_t kEarlierSenderMax = 127;
constexpr size_t kImapHeaderLineSize = 26;  // 24 digits + CR LF

// A context with Sender (at most 127 characters) and Recipients set.
delivery::TSMTPConnection NewMessageContext(std::string_view sender, std::string_view recipients);

// The 32-bit DOS date-time of a local date-time (date high, time low).
uint32_t DosDateTime(platform::DateTime local);
// "00000000" "00000000" and the DOS date-time, each eight upper-case hex
// digits (no line end).
std::string ImapHeaderDigits(platform::DateTime local);
// Whether the text begins with 24 hexadecimal digits and CR LF.
bool StartsWithImapHeaderLine(std::string_view bytes);

// delivery::ConvertMailbox with the earlier message files: an IMAP file
// begins with the header line for the source's last-write time and is
// named <base>-<24 digits>.imap; the POP3 copy leaves a header line out.
bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders);

// Item `index` (from 0) of a ";"-separated list, untrimmed; "" when it does
// not exist. A list without ";" is one item.
std::string GetListItem(std::string_view list, size_t index);
// The text after the first "@" of the address without its angle brackets,
// letter case kept; "" without "@"; at most 255 characters.
std::string GetAddressDomain(std::string_view address);
// The reason list of "%%SpamReason%%": SpamAssassin=<score>, Bayes=<p>%,
// Body, Charset, StaticFilter, ContentFilter, AntiSpam for reason bits 1 to
// 0x40, comma-separated.
std::string GetSpamReasonText(uint16_t reasons, int32_t spamScore, uint32_t spamProbability);

// The earlier list-file match: no scope prefixes ("s:", "r:", "a:" are part
// of the pattern), recipients and sender as the context holds them (lower
// case, brackets kept), includes followed once each. 0 listed, 1 not.
int CheckListFile(const delivery::TSMTPConnection& c, const std::string& listFile,
                  const std::string& address);
// CheckListFile through a temporary context whose sender and only
// recipient are the address. 0 listed, 1 not (also on any error).
int CheckAddressListFile(const std::string& address, const std::string& listFile);

}  // namespace earlier
