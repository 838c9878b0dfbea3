// The message context: the one record that describes a message while the
// library generates, delivers, scores, filters or scans it (the message file,
// the envelope, per-recipient attributes, the facts of the receiving
// session, the nesting depth and the check results), with its small
// operations: recipients, attributes, clearing, the remote address, the
// queue identifier and the "Received: " header.
//
// A context never leaves the process: it is a plain struct. Creators make
// one value-initialised, fill the envelope, hand it on and clear it. A
// context belongs to the thread that made it.
//
// Texts keep the widths the system's peers rely on where they are cut:
// attribute texts 127 characters, MessageId 31, RelayHost 63 (use the
// setters below). Every other text is kept whole.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/templates.h"
#include "platform/record.h"

namespace delivery {

constexpr size_t kAttributeTextMax = 127;
constexpr size_t kMessageIdMax = 31;
constexpr size_t kRelayHostMax = 63;
constexpr uint16_t kMaxDepth = 32;

// The socket of a receiving session (core/templates.h). Either call may
// throw; readers of the context treat an error as "no answer".
using Socket = core::SessionSocket;

struct TSMTPAttribute {
  std::string Text;  // kind 0: the NOTIFY value as received, at most 127
  uint8_t Flag = 0;  // kind 1: see AttributeFlag
};

enum AttributeFlag : uint8_t {
  kFlagNone = 0,
  kFlagHandled = 1,  // DeliverMessage skips the recipient
  kFlagSpam = 2,     // spam for this recipient
  kFlagGenuine = 3,  // genuine for this recipient
};

// The addresses one delivery run has delivered to (lower-case bare
// addresses), shared by the child deliveries of that run.
using DeliveredSet = std::unordered_set<std::string>;

struct TSMTPConnection {
  uint8_t State = 0;  // 4: recipients set, ready for DeliverMessage
  std::string Text;
  std::string Sender;     // as received; the null sender is "<>"
  std::string RelayHost;  // at most 63 (SetRelayHost)
  bool Authenticated = false;
  bool SenderIsLocal = false;
  bool SenderLocalDomain = false;
  bool TrustedSession = false;
  bool RecipientNotLocal = false;
  platform::Record SenderAccount;  // the local sender's account record, when SenderIsLocal
  uint32_t EnvelopeLines = 0;
  std::string MessageFile;
  int32_t MessageSize = 0;
  bool ESMTP = false;
  bool UseRelayHost = false;
  uint16_t RecipientCount = 0;
  std::string Recipients;  // "<a@x>;<b@y>;"
  uint16_t CurrentRecipient = 0;
  std::vector<TSMTPAttribute> Attributes;
  uint16_t Depth = 0;
  std::shared_ptr<Socket> SessionSocket;  // none when null
  std::string MessageId;                  // at most 31 (SetMessageId)
  bool HasRemoteIP = false;
  std::string RemoteIP;
  std::string EnvelopeId;
  std::string ReturnMode;
  bool DSNPending = false;
  uint32_t SpamProbability = 0;
  uint16_t SpamReasons = 0;
  int32_t SpamScore = 0;
  uint32_t SpamTests = 0;
  uint16_t SpamBypass = 0;
  bool IsSpam = false;
  bool SpamWhitelisted = false;
  uint16_t SpamAction = 0;
  bool FromList = false;
  std::string ListFile;
  std::string OtherRecipients;
  uint8_t VirusResult = 0;
  std::string VirusName;
  bool Secure = false;
  // While a run suppresses duplicates (setting 194): the run's set.
  DeliveredSet* DeliveredList = nullptr;
  // The addresses whose delivery is being expanded on the current chain of
  // nested deliveries (forwarding, redirections), innermost last. A child
  // context made for a nested delivery copies it from its parent.
  std::vector<std::string> Chain;
  // A quota warning: the flags.dat of the mailbox it warns about. Its own
  // delivery into that mailbox neither sends a warning nor takes the flag
  // back (it measures the mailbox without the message that crossed).
  std::string QuotaWarningFlags;
};

// Nesting of deliveries: the key is the lower-case bare address.
bool IsOnChain(const TSMTPConnection& c, const std::string& key);
// One nested expansion: Depth raised by one and the key on the chain while
// the step lives.
class NestedStep {
 public:
  NestedStep(TSMTPConnection& c, std::string key);
  ~NestedStep();
  NestedStep(const NestedStep&) = delete;
  NestedStep& operator=(const NestedStep&) = delete;

 private:
  TSMTPConnection& c_;
};

void SetRelayHost(TSMTPConnection& c, std::string_view host);
void SetMessageId(TSMTPConnection& c, std::string_view id);

// A child context for a nested delivery: Depth, MessageFile, Sender,
// MessageId, MessageSize, DeliveredList, the expansion chain and
// QuotaWarningFlags copied.
TSMTPConnection MakeChildContext(const TSMTPConnection& parent);

// ---- attributes ----
// kind 0 text (cut to 127), kind 1 flag (the first byte of value, or the
// flag overload). Writing beyond the array grows it only for a non-empty
// text or a non-zero flag.
void SetMessageAttribute(TSMTPConnection& c, size_t index, int kind, std::string_view value);
void SetMessageFlag(TSMTPConnection& c, size_t index, uint8_t flag);
std::string GetMessageAttributeText(const TSMTPConnection& c, size_t index);
uint8_t GetMessageFlag(const TSMTPConnection& c, size_t index);

// ---- recipients ----
// Item `index` (from 0) of a ";"-separated text, trimmed; "" beyond the end.
std::string GetListItem(std::string_view list, size_t index);
void SetContextRecipients(TSMTPConnection& c, std::string_view list);
std::string CurrentRecipientAddress(const TSMTPConnection& c);

// "From: " gives Sender, "To: " the current recipient, any other header
// name the first value of that header in the message file.
std::string GetContextValue(const TSMTPConnection& c, std::string_view name);
std::string GetSessionRemoteIP(const TSMTPConnection& c);

void ClearMessageContext(TSMTPConnection& c, bool keepFile);

// ---- the template engine's view of a context ----
// What core/templates.h reads of a context; "$$SetSender" sets Sender.
class TemplateContext : public core::TemplateMessage {
 public:
  explicit TemplateContext(TSMTPConnection& c) : c_(c) {}
  const TSMTPConnection& Connection() const { return c_; }
  std::string Sender() const override { return c_.Sender; }
  std::string MessageFile() const override { return c_.MessageFile; }
  int32_t MessageSize() const override { return c_.MessageSize; }
  std::string Recipients() const override { return c_.Recipients; }
  uint16_t CurrentRecipient() const override { return c_.CurrentRecipient; }
  std::string RemoteIP() const override { return GetSessionRemoteIP(c_); }
  uint32_t SpamProbability() const override { return c_.SpamProbability; }
  uint16_t SpamReasons() const override { return c_.SpamReasons; }
  int32_t SpamScore() const override { return c_.SpamScore; }
  std::string VirusName() const override { return c_.VirusName; }
  void SetSender(const std::string& sender) override { c_.Sender = sender; }

 private:
  TSMTPConnection& c_;
};

// ---- identifiers and the Received header ----
// Three letters and five digits from the UTC time; the milliseconds value
// is max(now, last + 1) within the same second, so ids of one process never
// repeat within a second.
std::string MakeMessageId();
// Appends the header to text (see the implementation for its lines).
void BuildReceivedHeader(Socket* socket, std::string_view heloName, std::string_view recipient,
                         std::string& text, TSMTPConnection* context);

}  // namespace delivery
