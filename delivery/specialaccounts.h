// The account types that do not store mail: executable accounts (type 2:
// a program, a filter plug-in or a web address per message), notification
// accounts (type 3: short text messages, or instant messages, about each
// message) and content-filter routed accounts (type 4: a test, then a
// route). DispatchToAccount reaches them through delivery::Hooks(); every
// handler reports success to it.
#pragma once
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

// Type 2. Always true.
bool DeliverToExecutableAccount(TSMTPConnection& c, const platform::RecordView& account);
// Runs the account's program (kind 0), plug-in (1, 2) or web address (3)
// and writes the "Executable ..." log line. True when it ran.
bool RunAccountExecutable(TSMTPConnection& c, const platform::RecordView& account);
// Fetches the address with the context's variables inserted URL-encoded;
// true when the download gave a file (which is deleted).
bool CallAccountURL(TSMTPConnection& c, const std::string& url);

// Type 3. Always true.
bool DeliverToNotificationAccount(TSMTPConnection& c, const platform::RecordView& account);
void SendNotification(TSMTPConnection& c, const platform::RecordView& account);

// The state of one reading of a message body in pieces.
struct BodyPartReader {
  std::string buffer;  // body text read but not handed out yet
  int lineIndex = 0;   // decoded lines read so far
};
// Appends the next piece of at most `length` characters of the body to
// text; true while more text remains.
bool ReadBodyPart(const std::string& messageFile, std::string& text, size_t length,
                  BodyPartReader& reader);

// Queues the context's message as an instant message for the first address
// of target (bare). The sender is `from` (bare) when given, else the domain
// of the message's From header. Subject and the decoded text body (at most
// 65,536 characters) are taken from the message file. deleteFile deletes
// the message file afterwards. True when the message was queued.
bool StoreAsInstantMessage(TSMTPConnection& c, const std::string& target, const std::string& from,
                           bool deleteFile);

// Type 4. True when the account's test passed.
bool DeliverToFilterRoutedAccount(TSMTPConnection& c, const platform::RecordView& account,
                                  const std::string& address);

// Fills the handlers of types 2, 3 and 4 and the instant-message path in
// delivery::Hooks(), and the plug-in and web-address calls of the content
// filters' external filters.
void WireSpecialAccounts();

}  // namespace delivery
