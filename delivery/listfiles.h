// Address list files and the checks made with them: whether a message is
// "listed" in a plain text file of address, domain and IP patterns
// (externalbypass.dat, srsbypass.dat, the bypass lists, ldapbypass.dat), and
// whether a message's sender may post to a mailing list.
//
// Line forms (after comments are stripped and the line lower-cased; empty
// lines skipped):
//   s:<pattern>   sender only            r:<pattern>   recipients only
//   a:<host>      the host's IPv4 address against the client's address
//   x:<pattern>   (any other letter) an IP pattern against the client
//   <IP pattern>  against the client     {<file>}      another list file
//   <pattern>     sender and recipients
// A pattern with "@" is matched (wildcards "*" "?") against whole addresses,
// one without against domains; a leading "@" is dropped. IP lines never
// match without a client address. "<list file>.local.dat", when it exists,
// lists a single address of the sender's own local domain.
//
// Files are read anew for every check, without locks (writers replace them
// whole or append under global lock 2). Included files are followed to any
// depth, but a file already being read further up the chain is not read
// again.
#pragma once
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

enum class ListLineKind { kBoth, kSender, kRecipients, kIP, kHost, kInclude };

// Takes the scope prefix off a stripped, lower-cased line (and then a
// leading "@", or the braces of an include) and tells what the rest is.
ListLineKind ParseListLineScope(std::string& line, bool& senderOnly, bool& recipientsOnly);

// 0 when the message is listed, 1 when not (also for a missing file). With
// an address, only that address is the recipient side; else every recipient
// of the context and its OtherRecipients.
int CheckListFile(const TSMTPConnection& c, const std::string& listFile,
                  const std::string& address);
// 0 when the address is listed as a sender (recipient lines play no part),
// else 1.
int CheckAddressListFile(const std::string& address, const std::string& listFile);

// Whether the sender of the context may post to the list account.
bool CheckListPoster(const TSMTPConnection& c, const platform::RecordView& listAccount);
// Whether the (SRS-decoded) sender has a member line with the posting right.
bool IsListMember(const std::string& memberFile, const TSMTPConnection& c,
                  const platform::RecordView& listAccount);

}  // namespace delivery
