// Delivery status notifications: the multipart/report of RFC 3464 (RFC 3462
// for the report type) sent back to the envelope sender when a recipient
// asked for one (NOTIFY=SUCCESS).
//
// The report has three parts: a readable text (the server texts
// stOriginalMessageAt, stDeliveryTo / stRelayedTo, stRelayedText), the
// message/delivery-status part with one block per reported recipient
// (Final-Recipient, Action, Status), and the returned message. Without a
// full return (RET=HDRS, or setting 265 off) the returned part is
// text/rfc822-headers with the reported message's header block (whole
// lines until 4,096 bytes are reached); with it, message/rfc822 with the
// whole message. Every value from outside that stands in a header or a
// status field is folded (core::SafeHeaderText).
#pragma once
#include <string>
#include <vector>

#include "delivery/context.h"

namespace delivery {

enum class DsnAction { kDelivered, kRelayed, kFailed };

// Sends a report for the ";" list of recipients: the delivered form with
// success, else the relayed form (which names remoteHost). Nothing is sent
// for the null sender or a sender without a local part, or when the report
// file cannot be created.
void SendDeliveryStatus(TSMTPConnection& c, bool success, const std::string& recipients,
                        const std::string& remoteHost);

// Whether the returned part holds the whole message (setting 265 on and the
// context's ReturnMode not "HDRS").
bool ReturnsFullMessage(const TSMTPConnection& c);

// Appends the status part (boundaryLine is "--" + boundary) with one block
// per recipient, and the head of the returned part, to out.
void WriteDeliveryStatusParts(const TSMTPConnection& c, std::string& out,
                              const std::string& boundaryLine, DsnAction action,
                              const std::vector<std::string>& recipients,
                              const std::string& remoteHost);

// Appends the reported message and the end of the report to reportFile:
// with skipEnvelope the leading envelope lines up to the last "To: " line
// are skipped; without full only the header block is copied (whole lines,
// until at least 4,096 bytes), else every line; copying stops at the line
// "." or the end of the file. A header line over 998 characters is folded
// before blanks, or cut where it has none. The end ("--" boundary "--" and ".") is
// written whenever reportFile opens. False when it did not open.
bool AppendOriginalMessage(const std::string& reportFile, const std::string& messageFile,
                           const std::string& boundaryLine, bool skipEnvelope, bool full);

// How many bytes (line ends not counted) of the reported message a report
// without a full return copies at least.
constexpr size_t kReturnedHeaderBytes = 4096;

}  // namespace delivery
