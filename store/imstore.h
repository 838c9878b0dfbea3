// The instant-message offline store: messages that reach an account as
// instant messages are queued, one XML element each, in "~im\pending.dat" of
// the account's mailbox folder for the instant-messaging service, which
// writes the account's session number to "~im\last.dat". Only accounts with
// a "last.dat" get messages queued.
//
// Each element is appended under the queue's file lock (platform::FileLock),
// so concurrent deliveries (threads or processes) never interleave parts of
// elements. A writer killed half-way leaves a torn tail; the next append or
// read under the lock cuts it off, so the file always reads as whole
// elements.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace store {

struct TIMMessageAttribute {
  std::string Name;
  std::string Value;
};
using TIMMessageAttributes = std::vector<TIMMessageAttribute>;

// The message the instant-messaging service (service 3) gets for a queued
// message, with the session number as first parameter.
inline constexpr int32_t kIMOfflineMessage = 1281;

// Clears Account (to zero bytes), LastPath and Session, then finds the
// account (alias domains followed). True when its mailbox folder has
// "~im\last.dat"; Session is then the number on that file's first line (0
// when it cannot be read).
bool FindIMOfflineStore(std::string_view address, platform::RecordView account,
                        std::string& lastPath, int32_t& session);

// The element as it is queued (no line breaks, no prolog).
std::string BuildIMOfflineElement(std::string_view from, std::string_view to,
                                  std::string_view subject, std::string_view body,
                                  std::string_view type, std::string_view rawXML,
                                  std::string_view elementName,
                                  const TIMMessageAttributes& attributes);

// Where the whole elements of a queue's bytes end: elements back to back
// (blanks between them allowed), comments, CDATA and quoted attribute values
// read as XML does. Bytes after it are the torn tail of a killed writer.
size_t WholeIMElementsEnd(std::string_view data);

// Reads a queue file (Windows form or Linux path) under its lock, cutting a
// torn tail off the file first; `elements` gets the whole elements. False
// when the file is missing or cannot be read or repaired.
bool ReadIMOfflineQueue(std::string_view path, std::string& elements);

// True when the message was appended to the recipient's queue. With a
// session number other than 0 the service is told (1281) in any case.
bool StoreIMOfflineMessage(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body, std::string_view type, std::string_view rawXML,
                           std::string_view elementName, const TIMMessageAttributes& attributes);

}  // namespace store
