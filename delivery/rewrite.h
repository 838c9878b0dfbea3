// Body rewriting of a message in delivery: header and footer texts inserted
// into the body (tags.dat), line-end repair, and the test for malformed
// message files. Like the header editors (headers.h) every step writes a
// new file in the temp folder; a step whose new file could not be written
// whole leaves nothing behind and the message file of entry in charge.
//
// Message files here are in spool form: CR LF lines, dot-stuffed, ending
// with a line ".".
#pragma once
#include <cstdint>
#include <string>

#include "delivery/context.h"
#include "platform/fs.h"

namespace delivery {

// A header or footer pair: "plain;html" (either order, either may be
// missing). The HTML file is the first item whose name holds ".htm" (any
// case), the plain file the first item that does not. A relative name is
// taken from the configuration folder.
struct TextPair {
  std::string plain;
  std::string html;
  bool empty() const { return plain.empty() && html.empty(); }
};
TextPair ParseTextPair(const std::string& pair);

// Writes the lines of a text file to out, each ending in CR LF: variables
// expanded for the context when one is given (the expandVariables hook),
// then the whole text encoded in the transfer encoding (0 Base64,
// 3 quoted-printable, other codes as it stands; core::EncodeBodyLines), and
// every written line beginning with "." has it doubled. False when the file
// cannot be read (nothing written).
bool CopyTextFile(const std::string& fileName, std::string& out, TSMTPConnection* context,
                  int encoding);

// Inserts the header text at the start and the footer text at the end of
// the message's text (single part, the text parts of multipart/alternative
// and, unless noMixed, of multipart/mixed; other multipart messages get a
// part of their own). newFile is the new temp file, or messageFile when
// nothing was inserted; with deleteOld the file of entry is deleted when a
// new one was made.
void InsertHeaderFooter(const std::string& messageFile, const std::string& headerPair,
                        const std::string& footerPair, std::string& newFile, bool noMixed,
                        bool deleteOld, TSMTPConnection* context);

// The tags of tags.dat for one recipient: newFile as InsertHeaderFooter
// (the file of entry is kept).
void ApplyMessageTags(const std::string& recipient, const std::string& sender,
                      const std::string& messageFile, TSMTPConnection* context,
                      std::string& newFile);

// Rewrites MessageFile with CR LF line ends (CRs inside lines removed), a
// "." line that is not the last one doubled and a final "." line added when
// missing. True when the new file replaced the old one (which is deleted);
// false with MessageFile unchanged when it could not be read or written.
bool FixLineEnds(TSMTPConnection& c);

// Defects of a message file, as bits of flags:
//   1  the counts of CR and of LF bytes differ (a CR at the end of a read
//      block whose LF may follow is not judged there),
//   2  CR LF "." CR LF before the end of the file,
//   4  a byte 26 (end-of-file mark),
//   8  a zero byte.
// True as soon as one asked-for defect is seen; false for flags 0 and for a
// file that cannot be read.
enum MessageDefect : uint32_t {
  kDefectLineEnds = 1,
  kDefectEarlyEnd = 2,
  kDefectEofMark = 4,
  kDefectZeroByte = 8,
};
bool CheckMessageFileDefects(const std::string& messageFile, uint32_t flags);

// Sends a message made from a template (content-filter answers and
// notices): From, To and Subject are expanded for the calling context when
// one is given; the head comes from the template (core's
// CreateMessageFromTemplate; text is the template file, else the template
// text itself), the body from the lines of the file text (textIsFile) or of
// text (each trimmed), each expanded and dot-stuffed as written. Delivery
// mode 0 mail to To, 1 an instant message (Hooks().storeAsInstantMessage),
// 2 both. The new context's sender is "<>" with nullSender, else From. The
// temp file is removed on every path. True when every asked-for delivery
// succeeded.
bool SendTemplateMessage(TSMTPConnection* context, std::string from, std::string to,
                         bool nullSender, int deliveryMode, bool textIsFile,
                         const std::string& text, std::string subject);

// The routing table of downloaded mail (lines "pattern=target;flags;host",
// comments stripped). The first line whose pattern matches the address
// (a pattern without "@" is matched against its domain; "*" and "?"
// wildcards, any case) and, with flags bit 1, names an existing account,
// rewrites it: the target ("%%alias%%" and "%%domain%%" replaced by the
// parts of the address; a target without "@" is a domain for the address's
// local part) and, with a host, as the source route "@host:address" (":" of
// the host written "#"). Flags bit 2 sets marked. True when a line applied;
// false (address unchanged) for a missing table or an empty address.
bool ApplyRoutingTable(std::string& address, const std::string& tableFile, bool& marked);

}  // namespace delivery
