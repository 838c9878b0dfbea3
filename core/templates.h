// Message templates: system variables ("%%Subject%%"), parameterised
// references ("%%Header X-Spam:%%"), and "$$" directives that shape a
// generated message ("$$SetSubject Hello$").
//
// The engine fills administrator-written text (autoresponder and
// notification templates, rule and content-filter actions, list messages,
// delivery reports) with facts about one message. It reads the message
// through TemplateMessage, which the message context of delivery
// implements, and never changes it, except that a template may set the
// generated message's envelope sender.
//
// Rules every caller can rely on:
//  - Only the text handed in is searched for references: a value inserted
//    by one replacement is never read as a reference, never supplies a
//    parameter and never ends one. (A simple variable written in the input
//    is still replaced wherever its name stands in the working text, also
//    inside inserted values; those replacements only ever insert values.)
//  - Detection of names lower-cases ASCII letters only.
//  - Restricted expansion (text that may come from outside: list messages,
//    a message file) never reads a file and never runs a command: the
//    "%%Include ", "%%Include_Base64 " and "%%Exec" references stay as
//    written.
//  - Commands ("%%Exec", "$$Exec") never go through a shell. The command is
//    split by the template's own text (platform::SplitCommandPieces); every
//    inserted value lands inside one argument as data. A command whose
//    program name holds an inserted value is not run. The wait is bounded
//    (kTemplateCommandWaitMs) and so is the output kept (kTemplateOutputMax).
//  - Included files ("%%Include ", "%%Include_Base64 ") must lie inside one
//    of the folders TemplateHooks().includeFolders names (links followed,
//    either separator, no ".." component); a relative name is taken from the
//    first of them (the installation folder). Anything else counts as a
//    file that cannot be opened. Includes nest at most kMaxIncludeDepth
//    deep; deeper references stay as written.
//  - Header lines a template adds never hold a bare line break: a CR or LF
//    inside a value becomes a fold (core::SafeHeaderText).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace core {

constexpr int kMaxIncludeDepth = 8;
// One expansion opens at most this many included files and adds at most
// this many bytes through them; past either, includes add nothing.
constexpr size_t kMaxIncludeOpenings = 256;
constexpr size_t kMaxIncludedBytes = 4u * 1024u * 1024u;
constexpr uint32_t kTemplateCommandWaitMs = 30000;
constexpr size_t kTemplateOutputMax = 65536;
constexpr size_t kBodyValueMax = 65536;  // "%%Body%%" and "%%Body_HTML%%"

// The socket of a receiving session, as generated headers need it.
// Either call may throw; readers treat an error as "no answer".
class SessionSocket {
 public:
  virtual ~SessionSocket() = default;
  virtual std::string RemoteAddress() = 0;  // peer IP text
  virtual std::string LocalAddress() = 0;   // local IP text
};

// What the engine reads of a message (delivery's message context
// implements it). Texts are the context's values as stored.
class TemplateMessage {
 public:
  virtual ~TemplateMessage() = default;
  virtual std::string Sender() const = 0;       // envelope sender
  virtual std::string MessageFile() const = 0;  // path of the message file
  virtual int64_t MessageSize() const = 0;      // bytes
  virtual std::string Recipients() const = 0;   // ";"-separated list
  virtual uint32_t CurrentRecipient() const = 0;  // index into Recipients, from 0
  virtual std::string RemoteIP() const = 0;     // remote address of the session
  virtual uint32_t SpamProbability() const = 0; // 1/10,000
  virtual uint16_t SpamReasons() const = 0;     // reason bits
  virtual int32_t SpamScore() const = 0;        // hundredths
  virtual std::string VirusName() const = 0;
  // "$$SetSender" of a template sets the generated message's sender.
  virtual void SetSender(const std::string& sender) = 0;
};

// A message given by its values: for callers without a message context
// (and for tests).
struct TemplateValues : TemplateMessage {
  std::string sender, messageFile, recipients, remoteIP, virusName;
  int64_t messageSize = 0;
  uint32_t currentRecipient = 0;
  uint32_t spamProbability = 0;
  uint16_t spamReasons = 0;
  int32_t spamScore = 0;

  std::string Sender() const override { return sender; }
  std::string MessageFile() const override { return messageFile; }
  int64_t MessageSize() const override { return messageSize; }
  std::string Recipients() const override { return recipients; }
  uint32_t CurrentRecipient() const override { return currentRecipient; }
  std::string RemoteIP() const override { return remoteIP; }
  uint32_t SpamProbability() const override { return spamProbability; }
  uint16_t SpamReasons() const override { return spamReasons; }
  int32_t SpamScore() const override { return spamScore; }
  std::string VirusName() const override { return virusName; }
  void SetSender(const std::string& s) override { sender = s; }
};

// Calls the engine makes into layers above core; wired once by the
// deliverable (api/wiring.cpp). Each may be empty: the behaviour then is
// the one written beside it.
struct TemplateHooksT {
  // The head of a generated message: Received, Date, From, To, Message-Id
  // (unless noMessageId), Subject (unless noSubject). Empty: nothing is
  // written for these lines.
  std::function<platform::FsResult(platform::File& out, std::string_view from,
                                   std::string_view to, bool noMessageId, bool noSubject,
                                   SessionSocket* socket, std::string_view subject)>
      writeGeneratedHeaders;
  // The reason list of "%%SpamReason%%". Empty: "".
  std::function<std::string(const TemplateMessage& message)> spamReasonText;
  // The attachment names of a message file joined by ", ". Empty: "".
  std::function<std::string(const std::string& messageFile)> attachmentNames;
  // The date text of the anti-virus engine information; false when no
  // engine answers ("%%VirusDBDate%%" then stays as written). Empty: false.
  std::function<bool(std::string& dateText)> antivirusInfo;
  // The folders included files may come from (Windows form, ending in
  // "\"), the installation folder first. Empty: no file can be included.
  std::function<std::vector<std::string>()> includeFolders;
};
TemplateHooksT& TemplateHooks();

// Where another build's variables differ from the rules of this engine.
struct VariableForm {
  // Simple variables left as written (lower case, with the "%%").
  std::vector<std::string> leftAsWritten;
  // The text "%%From_Domain%%", "%%Sender_Domain%%", "%%To_Domain%%" and
  // "%%Recipient_Domain%%" show for the bare address. Empty: the domain
  // lower-cased (after the last "@", but for "%%To_Domain%%").
  std::function<std::string(std::string_view address)> addressDomain;
  // Item `index` of the recipient list for "%%Current_Recipient%%" (whose
  // brackets are then removed). Empty: the trimmed ";" field.
  std::function<std::string(std::string_view list, size_t index)> listItem;
};

// Options of one expansion.
struct ExpandOptions {
  bool restricted = false;  // no file or command references
  bool urlEncode = false;   // every inserted value URL-encoded
  const VariableForm* form = nullptr;  // null: this engine's rules
};

// Expands one text for a message. keep becomes false when the text was a
// directive line ("$$Set...$") or wrote its own output ("%%Include_Base64 "
// with an output file). output (may be null) receives what
// "%%Include_Base64 " writes; `written` (may be null) gets the failure of a
// write to it.
std::string ExpandVariablesCore(const TemplateMessage& message, std::string_view text,
                                bool& keep, platform::File* output, ExpandOptions options = {},
                                platform::FsResult* written = nullptr);
// The same without an output file; keep is not reported.
std::string ExpandVariables(const TemplateMessage& message, std::string_view text,
                            ExpandOptions options = {});

// Expands the message's whole file in place, line by line (directive lines
// dropped). The new file is written beside the message file and renamed
// over it; on any failure the message file stays as it was (false).
// A message file may come from outside, so the expansion is restricted
// unless administratorFile says the file is the administrator's own (the
// welcome message is).
bool ExpandMessageFileVariables(const TemplateMessage& message, bool administratorFile = false,
                                const VariableForm* form = nullptr);

// Writes the header part of a generated message to output:
//  1. the template (the file's content when templateFile opens, else the
//     text of templateFile itself) is searched for directives, in this
//     order: "$$Exec", "$$SetActualTo", "$$SetActualFrom", "$$SetSubject",
//     "$$SetReplyTo", "$$SetHeader" (every occurrence), "$$SetMessageID",
//     "$$SetContentType", "$$SetPartBoundary"; a directive's value runs
//     from the second character after its name to the next "$" (at most
//     255 characters) and is expanded for varMessage when one is given;
//  2. the generated head (TemplateHooks().writeGeneratedHeaders) with from,
//     the "$$SetActualTo" address or to, a generated message id unless the
//     template set one, and subject;
//  3. the header lines the directives built (with "MIME-Version: 1.0" when
//     a content type was set and no such line is there);
//  4. "$$SetSender" sets newMessage's sender, "$$SetRecipient" sets to.
// The caller then writes the empty line and the template's lines through
// ExpandVariablesCore, which drops the directive lines. "$$Exec" runs only
// when administratorFile says the template is the administrator's own;
// otherwise the template's references are expanded restricted.
// The result is the failure of a write to output.
platform::FsResult CreateMessageFromTemplate(TemplateMessage* newMessage, std::string_view templateFile,
                               const TemplateMessage* varMessage, platform::File& output,
                               std::string& from, std::string& to, std::string& subject,
                               SessionSocket* socket, bool administratorFile = false);

}  // namespace core
