// The message a Mailer object composes and sends: its fields, the address
// lists in their stored forms, the attachment list, and the composition of
// one whole message (headers, optional multipart body, end-of-data mark).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace client {

// A value refused because it would change the message's structure (a line
// break that would start a new header line or an SMTP command).
class MailerInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Kinds of AddMailerAddress.
enum class AddressKind : uint8_t { To = 0, Cc = 1, ReplyTo = 2, Bcc = 3 };

// Result codes of SendMail.
constexpr int32_t kSent = 1;
constexpr int32_t kSendFailed = -1;      // failure while building or sending
constexpr int32_t kNoConnection = -2;    // no connection to the server
constexpr int32_t kNotAccepted = -3;     // the server did not accept the data

// Every line start "." doubled (SMTP transparency, RFC 5321 4.5.2): after
// each LF, and at the very start of the text.
std::string DotStuffText(const std::string& text);
// Trimmed, one final ";" removed.
std::string CleanAddressList(const std::string& list);
// "=?charset?Q?...?=" of the text (charset "us-ascii" when empty).
std::string EncodeHeader(const std::string& header, const std::string& charset);

// Header texts: NUL bytes are dropped; a CR or LF is refused (throws
// MailerInputError) unless `folds` allows it as part of a folding CRLF
// followed by a blank or tab.
std::string CheckedHeaderText(std::string text, bool folds, const char* what);

class Mailer {
 public:
  Mailer() { Reset(); }

  // The properties (text fields in the 8-bit code page).
  std::string remoteHost, fromName, fromAddress, subject, recipients, mailFrom, charset,
      transferEncoding, helo, userName, password, response;
  bool isHtml = false;
  int32_t result = 0;

  const std::string& body() const { return body_; }
  void SetBody(const std::string& text) { body_ = DotStuffText(text); }
  // Appends the file's bytes, stuffed where a line of the whole body starts
  // (its first byte only when the body so far is empty or ends a line);
  // nothing when it cannot be read.
  void AppendBodyFromFile(const std::string& fileName);

  const std::string& toList() const { return to_; }
  const std::string& ccList() const { return cc_; }
  const std::string& replyToList() const { return replyTo_; }
  const std::string& customHeaders() const { return custom_; }
  const std::vector<std::pair<std::string, std::string>>& attachments() const { return attachments_; }

  void AddAddress(std::string email, std::string name, AddressKind kind);
  void AddCustomHeader(const std::string& header);
  void AddAttachment(const std::string& fileName, const std::string& contentId = {});

  void Reset();            // all but the user name and password
  void ResetRecipients();  // envelope, To, Cc and Reply-To lists

  // The whole message text, the end-of-data mark included. Stores the
  // cleaned lists and custom headers back, as a send does. The boundary's
  // numbers come from a generator seeded by the clock.
  std::string BuildMessage();
  // Builds and sends; the result code (also stored in `result`), and
  // `response` as the send left it.
  int32_t SendMail();

 private:
  // The whole message is `head` + the body + `tail`.
  void ComposeAroundBody(std::string& head, std::string& tail);

  std::string body_, to_, cc_, replyTo_, custom_;
  std::vector<std::pair<std::string, std::string>> attachments_;
};

}  // namespace client
