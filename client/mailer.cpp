/*
 * Composes a mail message from the fields of a Mailer and sends it over SMTP. ComposeAroundBody
 * writes the headers that go before the body and the attachments that go after it; BuildMessage
 * joins the three parts into one text, while SendMail passes them on as separate pieces. Dots at
 * line starts are doubled as text is taken in or composed, and the tail already carries the
 * closing "." line. Header texts pass through CheckedHeaderText, which throws on a line break;
 * SendMail turns such exceptions into a result code, and the other methods let them out.
 */
#include "client/mailer.h"

#include <cmath>

#include "client/smtpclient.h"
#include "client/zone.h"
#include "core/address.h"
#include "core/codecs.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"

namespace client {

namespace {

constexpr size_t kFieldMax = 255;
const std::string kCrlf = "\r\n";

// Shortens silently; the limit counts bytes.
std::string Cut(std::string s, size_t max = kFieldMax) {
  if (s.size() > max) s.resize(max);
  return s;
}

std::string Normalized(const std::string& address) { return core::NormalizeAddress(Cut(address)); }

// The file name without its folder (either separator).
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "image/" + the lower-cased extension after its first "."; "image/" for a
// name without extension.
std::string ImageType(const std::string& fileName) {
  // The folder is removed first, so a dot in a folder name is not taken for an extension:
  // "a.b/pic" gives "image/".
  const std::string name = FileNameOf(fileName);
  // The last dot counts: "photo.old.JPG" gives "image/jpg".
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  return "image/" + platform::AnsiLowerCase(ext);
}

// The boundary's two numbers: a linear congruential generator seeded from
// the clock's milliseconds.
struct BoundaryNumbers {
  // Holds the low 32 bits of the milliseconds, and the unsigned arithmetic wraps around. A seed of
  // 0 gives 1, then 134775814. Two messages composed in the same millisecond get the same numbers.
  uint32_t seed;
  explicit BoundaryNumbers(double unixSeconds)
      : seed(static_cast<uint32_t>(static_cast<uint64_t>(std::llround(unixSeconds * 1000.0)))) {}
  uint32_t Next() {
    seed = seed * 134775813u + 1u;
    return seed;
  }
};

}  // namespace

std::string DotStuffText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  if (!text.empty() && text[0] == '.') out += '.';
  size_t start = 0;
  // Each round copies up to and including the LF and adds one dot; the original dot is copied by
  // the next round. ".a\n.b" becomes "..a\n..b".
  for (size_t lf; (lf = text.find("\n.", start)) != std::string::npos; start = lf + 1) {
    out.append(text, start, lf + 1 - start);
    out += '.';
  }
  out.append(text, start, std::string::npos);
  return out;
}

std::string CleanAddressList(const std::string& list) {
  std::string s = core::Trim(list);
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

std::string EncodeHeader(const std::string& header, const std::string& charset) {
  return "=?" + (charset.empty() ? std::string("us-ascii") : charset) + "?Q?" +
         core::QuotedPrintableEncode(header) + "?=";
}

// Returns the text without its NUL characters or throws MailerInputError, with what as the start
// of the message. The NULs go first, so the text that is checked is exactly the text that is
// returned.
std::string CheckedHeaderText(std::string text, bool folds, const char* what) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] != '\r' && out[i] != '\n') continue;
    // A fold: CR LF, then a blank or tab, then something that is not blank
    // before the line ends.
    bool fold = folds && out[i] == '\r' && i + 2 < out.size() && out[i + 1] == '\n' &&
                (out[i + 2] == ' ' || out[i + 2] == '\t');
    if (fold) {
      size_t j = i + 2;
      while (j < out.size() && (out[j] == ' ' || out[j] == '\t')) j++;
      // With folds set, "a\r\n b" passes. "a\r\nb" is refused, and so are "a\r\n \r\nb" and a text
      // that ends after the blanks, because a line of blanks alone could be read as the end of the
      // headers.
      fold = j < out.size() && out[j] != '\r' && out[j] != '\n';
    }
    if (!fold) throw MailerInputError(std::string(what) + " holds a line break");
    i++;  // past the LF
  }
  return out;
}

// userName and password are not touched, so a later SendMail still logs in with them.
void Mailer::Reset() {
  remoteHost = "localhost";
  fromName.clear();
  fromAddress.clear();
  body_.clear();
  subject.clear();
  recipients.clear();
  to_.clear();
  cc_.clear();
  replyTo_.clear();
  response.clear();
  custom_.clear();
  mailFrom.clear();
  charset.clear();
  transferEncoding.clear();
  helo.clear();
  attachments_.clear();
  isHtml = false;
  result = 0;
}

void Mailer::ResetRecipients() {
  recipients.clear();
  to_.clear();
  cc_.clear();
  replyTo_.clear();
}

void Mailer::AppendBodyFromFile(const std::string& fileName) {
  std::string bytes;
  // A file that cannot be read leaves the body as it was, without an error.
  if (!platform::TryReadWholeFile(fileName, bytes).ok()) return;
  // The file's first byte starts a line only where the body so far ends
  // one (or is empty: the body starts a line).
  std::string stuffed = DotStuffText(bytes);
  const bool atLineStart = body_.empty() || body_.back() == '\n';
  // DotStuffText treats the file's start as a line start, so the dot it added is taken back when
  // the text continues a line: "Hi" and ".sig" give "Hi.sig", while "Hi\n" and ".sig" give
  // "Hi\n..sig".
  if (!atLineStart && !bytes.empty() && bytes[0] == '.') stuffed.erase(0, 1);
  body_ += stuffed;
}

void Mailer::AddAddress(std::string email, std::string name, AddressKind kind) {
  // Both texts are checked before any field changes, so a refused address leaves the lists as they
  // were.
  email = CheckedHeaderText(std::move(email), false, "The address");
  name = CheckedHeaderText(std::move(name), false, "The name");
  if (email.empty()) {
    email = name;
    name.clear();
  }
  if (name.find('@') != std::string::npos && email.find('@') == std::string::npos) std::swap(email, name);
  const std::string address = Normalized(email);
  // This list becomes the envelope. A Bcc address is added here and to no header list, which keeps
  // it out of the message; a Reply-To address gets no copy.
  if (kind != AddressKind::ReplyTo) recipients += address + ";";
  const std::string entry = core::Trim(name + " " + address) + "; ";
  switch (kind) {
    case AddressKind::To: to_ += entry; break;
    case AddressKind::Cc: cc_ += entry; break;
    case AddressKind::ReplyTo: replyTo_ += entry; break;
    case AddressKind::Bcc: break;
  }
}

void Mailer::AddCustomHeader(const std::string& header) {
  custom_ += core::Trim(CheckedHeaderText(header, true, "The header")) + kCrlf;
}

void Mailer::AddAttachment(const std::string& fileName, const std::string& contentId) {
  // Only the path is kept. The file is read when the message is composed, so it must still exist
  // then.
  attachments_.emplace_back(CheckedHeaderText(fileName, false, "The file name"),
                            CheckedHeaderText(contentId, false, "The content id"));
}

std::string Mailer::BuildMessage() {
  std::string head, tail;
  ComposeAroundBody(head, tail);
  std::string m;
  m.reserve(head.size() + body_.size() + tail.size());
  m += head;
  m += body_;
  m += tail;
  return m;
}

void Mailer::ComposeAroundBody(std::string& m, std::string& tail) {
  // Fields a caller may have set directly are checked as the members check them.
  const std::string subj = CheckedHeaderText(subject, true, "The subject");
  const std::string name = CheckedHeaderText(fromName, false, "The sender name");
  const std::string from = CheckedHeaderText(fromAddress, false, "The sender address");

  BoundaryNumbers numbers(platform::UnixTimeNow());
  const uint32_t d1 = numbers.Next();
  const uint32_t d2 = numbers.Next();
  // At most 3 + 10 + 10 = 23 characters, well below the cut.
  const std::string boundary = Cut("--=" + std::to_string(d1) + std::to_string(d2));

  RefreshZoneText();
  m = "Date: " + ClientDateNow() + kCrlf;
  m += "MIME-Version: 1.0" + kCrlf;
  m += "Subject: " + subj + kCrlf;
  m += "From: " + core::Trim(name + " " + Normalized(from)) + kCrlf;

  to_ = CleanAddressList(to_);
  cc_ = CleanAddressList(cc_);
  replyTo_ = CleanAddressList(replyTo_);
  if (!to_.empty()) m += "To: " + to_ + kCrlf;
  if (!cc_.empty()) m += "Cc: " + cc_ + kCrlf;
  if (!replyTo_.empty()) m += "Reply-To: " + replyTo_ + kCrlf;

  const std::string cs = CheckedHeaderText(charset, false, "The charset");
  const std::string cte = CheckedHeaderText(transferEncoding, false, "The transfer encoding");
  // Describes the body's text. It goes into the main headers of a simple message, or into the
  // first part's headers when there are attachments.
  std::string content = std::string("Content-Type: ") + (isHtml ? "text/html" : "text/plain");
  if (!cs.empty()) content += "; charset=\"" + cs + "\"";
  if (!cte.empty()) content += kCrlf + "Content-Transfer-Encoding: " + cte;
  content = Cut(content);

  const bool multipart = !attachments_.empty();
  const std::string delimiter = "--" + boundary;
  // Neither form ends its line; the custom block or the line breaks after it do that.
  if (!multipart) m += content;
  else m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"";

  // The leading CR LF ends the Content-Type line and also lets the "\n." search find a dot at the
  // start of the first custom header. Dots are doubled in a copy, so composing again does not
  // double them twice.
  if (!custom_.empty()) custom_ = kCrlf + core::Trim(custom_);
  // A custom header line starting with "." is stuffed like the body's.
  std::string custom = custom_;
  core::ReplaceSubstring(custom, "\n.", "\n..", true, true);
  m += custom + kCrlf + kCrlf;

  if (multipart) m += delimiter + kCrlf + content + kCrlf + kCrlf;

  // The body goes here.
  tail = kCrlf + kCrlf;
  for (const auto& [file, cid] : attachments_) {
    tail += delimiter + kCrlf;
    // A content id marks an attachment as an inline image, typed by its extension; the others are
    // plain binary data.
    const std::string type = Cut(cid.empty() ? std::string("application/octet-stream") : ImageType(file));
    tail += "Content-Type: " + type + "; name=\"" + Cut(FileNameOf(file)) + "\"" + kCrlf;
    tail += "Content-Transfer-Encoding: base64" + kCrlf;
    if (!cid.empty()) tail += "Content-ID: " + cid + kCrlf;
    std::string encoded;
    // An unreadable file leaves its part in place with no content, and the message is still
    // composed.
    if (!core::Base64EncodeFile(nullptr, file, &encoded)) encoded.clear();
    tail += kCrlf;
    tail += encoded;
    tail += kCrlf;
  }
  if (multipart) tail += delimiter + "--" + kCrlf;
  // The line that ends the message data in SMTP. Each path before it ends in CR LF, so the dot
  // stands alone on its line.
  tail += "." + kCrlf;
}

int32_t Mailer::SendMail() {
  response.clear();
  int32_t code = kSendFailed;
  try {
    // Sent as composed, the body from where it is held rather than copied
    // into one text with the headers.
    std::string head, tail;
    ComposeAroundBody(head, tail);
    // These fields can be set without passing through AddAddress, so they are checked again before
    // they reach the SMTP commands.
    const std::string envelopeFrom = CheckedHeaderText(mailFrom, false, "The envelope sender");
    const std::string heloName = CheckedHeaderText(helo, false, "The HELO name");
    const std::string envelope = CheckedHeaderText(recipients, false, "The recipient list");
    std::string reply;
    if (SendSMTPMessage(reply, remoteHost, {head, body_, tail}, envelopeFrom, envelope, heloName, userName,
                        password)) {
      code = kSent;
    } else {
      if (reply.rfind("Could not connect to host ", 0) == 0) code = kNoConnection;
      else if (reply.rfind(kSessionFailed, 0) == 0) code = kSendFailed;
      else code = kNotAccepted;
      response = reply;
    }
  } catch (...) {  // SendMail's boundary: any failure while building or sending is code -1
    // Unlike a failed session, which keeps its reply, an exception leaves response empty.
    code = kSendFailed;
    response.clear();
  }
  result = code;
  return code;
}

}  // namespace client
