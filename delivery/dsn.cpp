/*
 * Builds a delivery report as text, writes it to a temporary file, appends the reported message
 * and sends the result through the delivery driver as a message of its own.
 * WriteDeliveryStatusParts stops inside the header of the last part, and AppendOriginalMessage
 * continues from there and closes the report, so the two must be called in that order with the
 * same boundary line and the same choice between full message and headers. Values from outside are
 * reduced to one line before they enter a field, since a line break in them would start a new
 * field or end the part.
 */
#include "delivery/dsn.h"

#include <algorithm>

#include "core/address.h"
#include "core/mime.h"
#include "core/servertexts.h"
#include "core/strings.h"
#include "delivery/driver.h"
#include "delivery/headers.h"
#include "delivery/limits.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/setting_numbers.h"

namespace delivery {

namespace {

namespace setting = store::setting;
using core::ServerText;
using core::ServerTextId;

// Adds the line end itself, so text must not contain one.
void Line(std::string& out, std::string_view text) {
  out.append(text.data(), text.size());
  out += "\r\n";
}

// A server text with its "%s" replaced by value.
std::string Fill(ServerTextId id, std::string_view value) {
  std::string text = ServerText(id);
  // Only the first "%s" is replaced, and the inserted value is not searched, so a "%s" inside it
  // stays as it is. A text without the mark comes back unchanged.
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// A value of the status part: one line, nothing that ends it early.
std::string FieldValue(std::string_view value) { return core::SafeHeaderText(core::Trim(value)); }

// Dropping the control characters keeps a CR LF in an address from opening a new field. The cast
// matters: where char is signed, bytes from 128 up would compare as negative and be erased too.
std::string BareAddress(std::string_view address) {
  std::string bare = core::NormalizeAddress(core::Trim(address), true, true);
  std::erase_if(bare, [](char ch) { return static_cast<unsigned char>(ch) < 32; });
  return bare;
}

// Items are trimmed and blank ones dropped: " a ; ;b" gives "a" and "b".
std::vector<std::string> ListItems(std::string_view list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < list.size()) {
    size_t cut = list.find(';', from);
    if (cut == std::string_view::npos) cut = list.size();
    std::string item = core::Trim(list.substr(from, cut - from));
    if (!item.empty()) out.push_back(std::move(item));
    from = cut + 1;
  }
  return out;
}

// The longest line a message may hold, without its CR LF.
constexpr size_t kMaxLineLength = 998;

// Also true for an empty text, which HeaderLine relies on.
bool AllBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A header line of the returned copy in lines of at most kMaxLineLength:
// folded before a blank where one is in reach, else cut there (the rest of
// the field left out).
void HeaderLine(std::string& out, std::string_view line) {
  while (line.size() > kMaxLineLength) {
    // The search includes index 998, so a blank right there still gives a line of exactly 998
    // characters. A line of 1,500 with its last reachable blank at 900 becomes 900 and 600.
    const size_t blank = line.find_last_of(" \t", kMaxLineLength);
    // After a fold the rest starts with a blank, so the search may find just that one at index 0.
    // Folding there would remove nothing and loop forever; the empty head counts as blank and
    // leads to the cut instead.
    if (blank == std::string_view::npos || AllBlank(line.substr(0, blank))) {
      line = line.substr(0, kMaxLineLength);
      // A continuation of blanks only would end the header block.
      if (AllBlank(line)) return;
      break;
    }
    Line(out, line.substr(0, blank));
    // The blank stays at the front of the rest and marks the next line as a continuation of the
    // same field.
    line.remove_prefix(blank);
  }
  Line(out, line);
}

std::string FileNameOf(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

// Any mode other than HDRS, an empty one included, means the full message as long as the setting
// is on; case and outer blanks do not matter.
bool ReturnsFullMessage(const TSMTPConnection& c) {
  return store::ConfigFlag(setting::kDeliveryOption265) &&
         platform::AnsiUpperCase(core::Trim(c.ReturnMode)) != "HDRS";
}

// Ends with the Return-Path line and no empty line after it, so the header lines of the reported
// message follow in the same block.
void WriteDeliveryStatusParts(const TSMTPConnection& c, std::string& out,
                              const std::string& boundaryLine, DsnAction action,
                              const std::vector<std::string>& recipients,
                              const std::string& remoteHost) {
  Line(out, boundaryLine);
  Line(out, "Content-Type: message/delivery-status");
  Line(out, "");
  Line(out, "Reporting-MTA: DNS; " + FieldValue(store::ConfigText(setting::kHostName)));
  if (!core::Trim(c.EnvelopeId).empty())
    Line(out, "Original-Envelope-ID: " + FieldValue(c.EnvelopeId));
  // The file's time stands in for the time of arrival; when none can be had (0), the current time
  // is used.
  platform::DateTime arrival = platform::FileModTime(c.MessageFile);
  if (arrival == 0) arrival = platform::Now();
  Line(out, "Arrival-Date: " + core::RFC822DateOf(arrival));
  for (const std::string& r : recipients) {
    const std::string address = BareAddress(r);
    if (address.empty()) continue;
    // The empty line separates this block from the one before. It is written after the address
    // check, so a skipped recipient leaves no empty block behind.
    Line(out, "");
    Line(out, "Original-Recipient: RFC822; " + address);
    Line(out, "Final-Recipient: RFC822; " + address);
    switch (action) {
      case DsnAction::kDelivered:
        Line(out, "Action: delivered");
        Line(out, "Status: 2.0.0");
        break;
      case DsnAction::kRelayed:
        Line(out, "Action: relayed");
        Line(out, "Status: 2.0.0");
        if (!core::Trim(remoteHost).empty())
          Line(out, "Remote-MTA: DNS; " + FieldValue(remoteHost));
        break;
      case DsnAction::kFailed:
        Line(out, "Action: failed");
        Line(out, "Status: 5.0.0");
        if (!core::Trim(remoteHost).empty())
          Line(out, "Remote-MTA: DNS; " + FieldValue(remoteHost));
        Line(out, "Last-Attempt-Date: " + core::RFC822DateNow());
        break;
    }
  }
  Line(out, "");
  Line(out, boundaryLine);
  // Must agree with the full argument given to AppendOriginalMessage, or the announced type would
  // not fit what is copied.
  Line(out, ReturnsFullMessage(c) ? "Content-Type: message/rfc822"
                                  : "Content-Type: text/rfc822-headers");
  Line(out, "");
  Line(out, "Return-Path: " + FieldValue(c.Sender));
}

bool AppendOriginalMessage(const std::string& reportFile, const std::string& messageFile,
                           const std::string& boundaryLine, bool skipEnvelope, bool full) {
  // The setting is checked again here, so a caller cannot get the whole message returned while it
  // is off.
  full = full && store::ConfigFlag(setting::kDeliveryOption265);
  platform::File report;
  if (!report.TryOpen(reportFile, platform::OpenMode::Append).ok()) return false;
  std::string out;
  core::TMessageReader in;
  if (in.Open(messageFile)) {
    std::string line;
    // 0 before the envelope's "To: " lines, 1 inside them, 2 copying.
    int state = skipEnvelope ? 0 : 2;
    bool inHeader = true;
    size_t copied = 0;
    while (in.ReadLine(line)) {
      if (state == 0) {
        if (line.find("To: ") != std::string::npos) state = 1;
        continue;
      }
      // The first line that is no "To: " line already belongs to the message, so it falls through
      // and is copied. With the lines "To: a", "To: b", "Received: x" the copy starts at
      // "Received: x".
      if (state == 1) {
        if (line.rfind("To: ", 0) == 0) continue;
        state = 2;
      }
      if (line == ".") break;
      // Without a full return only the header block goes back.
      if (!full && line.empty()) break;
      // Folding is for header fields only; body lines are copied unchanged, whatever their length.
      if (line.empty()) inHeader = false;
      if (inHeader) HeaderLine(out, line);
      else Line(out, line);
      copied += line.size();
      // Tested after the line was added, so lines stay whole: at 4,000 bytes a further line of 200
      // is still copied, and the copy ends at 4,200.
      if (!full && copied >= kReturnedHeaderBytes) break;
      // Written out in blocks so that a large message is not held in memory as a whole.
      if (out.size() >= 64 * 1024) {
        if (!report.TryWrite(out).ok()) break;
        out.clear();
      }
    }
    // A read error ends the copy early; the end is still written.
  }
  if (!full) out += "\r\n\r\n";
  Line(out, boundaryLine + "--");
  // The same end mark at which the copy loop above stops reading a message.
  Line(out, ".");
  return report.TryWrite(out).ok();
}

void SendDeliveryStatus(TSMTPConnection& c, bool success, const std::string& recipients,
                        const std::string& remoteHost) {
  const std::string sender = BareAddress(c.Sender);
  const size_t at = sender.find('@');
  // Besides the null sender this turns away an address such as "@x.test", where the "@" stands at
  // index 0 and there is no mailbox to answer.
  if (core::Trim(c.Sender) == "<>" || sender.empty() || at == 0) return;

  platform::CreateFolders(DeliveryTempFolder());
  const std::string file = NewTempFile();
  if (file.empty()) return;

  const std::string host = store::ConfigText(setting::kHostName);
  // Time stamp, message file name up to its first dot, and host name together make the boundary.
  // The separator lines are this value with "--" in front, so both must come from the one string.
  const std::string boundary = std::to_string(platform::DateTimeToDosStamp(platform::Now())) +
                               core::ExtractField(FileNameOf(c.MessageFile), 0, '.') + "@" +
                               FieldValue(host);
  const std::string boundaryLine = "--" + boundary;
  const std::vector<std::string> reported = ListItems(recipients);

  std::string out;
  WriteGeneratedHeaders(out, SystemSender(), c.Sender, false, true, nullptr, "");
  Line(out, "Subject: " + ServerText(success ? ServerTextId::stDeliveryNotification
                                               : ServerTextId::stRelayed));
  // This header repeats the id found in the reported file, while the status part and the readable
  // text use the context's EnvelopeId; one can be present without the other.
  const std::string envelopeHeader = core::GetFileHeader(c.MessageFile, "Original-Envelope-Id: ");
  if (!core::Trim(envelopeHeader).empty())
    Line(out, "Original-Envelope-Id: " + FieldValue(envelopeHeader));
  Line(out, "MIME-Version: 1.0");
  Line(out, "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" +
                boundary + "\"");
  Line(out, "");
  Line(out, boundaryLine);
  Line(out, "");
  Line(out, Fill(ServerTextId::stOriginalMessageAt, core::RFC822DateNow()));
  Line(out, "");
  const std::string id = core::Trim(c.EnvelopeId).empty()
                             ? std::string()
                             : Fill(ServerTextId::stDeliveryID, FieldValue(c.EnvelopeId));
  if (success) {
    Line(out, Fill(ServerTextId::stDeliveryTo, id));
  } else {
    std::string text = ServerText(ServerTextId::stRelayedTo);
    const size_t first = text.find("%s");
    if (first != std::string::npos) {
      text.replace(first, 2, id);
      // The search resumes behind the inserted id, so a "%s" within the id is not mistaken for the
      // place of the host name.
      const size_t second = text.find("%s", first + id.size());
      if (second != std::string::npos) text.replace(second, 2, FieldValue(remoteHost));
    }
    Line(out, text);
  }
  for (const std::string& r : reported) {
    std::string shown = core::SafeHeaderText(r);
    // A line starting with a dot gets a second one, because a lone "." would end the message
    // early.
    if (!shown.empty() && shown[0] == '.') shown.insert(0, ".");
    Line(out, shown);
  }
  Line(out, "");
  if (!success) Line(out, ServerText(ServerTextId::stRelayedText));
  Line(out, "");

  // The report always returns the header block only.
  const std::string savedMode = c.ReturnMode;
  c.ReturnMode = "HDRS";
  WriteDeliveryStatusParts(c, out, boundaryLine,
                           success ? DsnAction::kDelivered : DsnAction::kRelayed, reported,
                           success ? std::string() : remoteHost);
  // Asked while the mode is still overridden, so it answers false and matches the part type just
  // written; only then is the context's own mode put back.
  const bool full = ReturnsFullMessage(c);
  c.ReturnMode = savedMode;

  // The atomic write creates the file that the append then extends. If either fails, the partial
  // report is removed and nothing is sent.
  if (!platform::TryWriteFileAtomic(file, out).ok() ||
      !AppendOriginalMessage(file, c.MessageFile, boundaryLine, c.EnvelopeLines != 0, full)) {
    platform::DeleteFile(file);
    return;
  }

  TSMTPConnection report;
  // The null sender keeps reports from answering each other: this function returns at once for a
  // message sent from "<>".
  report.Sender = "<>";
  report.MessageFile = file;
  SetMessageId(report, MakeMessageId());
  // Measured after the append, when the file has its final length; a negative answer counts as 0.
  report.MessageSize = std::max<int64_t>(0, platform::FileSize(file));
  // The driver deletes the report file when it is done. The outcome is not passed on, so a report
  // that cannot be delivered does not affect the original delivery.
  DeliverMessageToRecipients(report, c.Sender, true);
  ClearMessageContext(report, true);
}

}  // namespace delivery
