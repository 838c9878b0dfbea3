// Hand-off of remote recipients to the SMTP service: each queue file in the
// outgoing queue folder holds an envelope block, then the message.
//
//   ListFile: <path>      a mailing-list copy
//   EnvID: <text>         the envelope id, when set
//   Ret: <text>           the return mode, when set
//   MsgID: <text>         the queue identifier, when set
//   Host: <host[:port]>   a source route's host, or the relay host
//   From: <address>       the sender, or its SRS form
//   To: <address>[ NOTIFY=...]   once per recipient of the file
//
// A file is written under ".tm$", flushed, and renamed to ".tmp" (never over
// another file) only when complete. A value that would add envelope lines
// (CR, LF or NUL) is never written: that recipient (or, for the sender's
// values, the whole message) is not queued and the result is false.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/context.h"
#include "platform/datetime.h"

namespace delivery {

// The recipients still waiting to be queued. Items are taken in list order;
// those of one domain are found through an index, so bundling n recipients
// costs O(n).
class QueueRecipients {
 public:
  explicit QueueRecipients(std::string_view list);
  // The next item in list order (trimmed, with its " NOTIFY=" part); false
  // when none is left.
  bool TakeFirst(std::string& item);
  // The next recipient for a queue file of Domain: with bundling (setting
  // 41) the first remaining item holding "@" + Domain followed by " ", ">",
  // ";" or its end; without, the next item whatever its domain. The taken
  // address loses its source route.
  bool NextQueueRecipient(const std::string& domain, bool byDomain, std::string& address);
  bool empty() const { return left_ == 0; }

 private:
  std::vector<std::string> items_;
  std::vector<bool> taken_;
  std::unordered_map<std::string, std::vector<size_t>> byDomain_;
  std::unordered_map<std::string, size_t> domainPos_;
  size_t next_ = 0;
  size_t left_ = 0;
  bool Take(size_t i, std::string& item);
};

// "@relay#2525:user@remote" gives host "relay:2525" and "<user@remote>".
// False (nothing changed) when the address carries no source route.
bool ParseSourceRoute(std::string& address, std::string& host);
// The Deferred-Delivery header of a message file as a local date-time; 0
// when absent, unreadable or not a date.
platform::DateTime ParseDeferredDelivery(const std::string& messageFile);
// The SRS form of a sender for setting 318 (the null sender stays "<>").
std::string MakeSRSSender(const std::string& sender);
// Asks the control service to dial when forced, when the queue holds at
// least setting 104 complete files, or when the queue file matches
// dialheader.dat (setting 112). True when it asked.
bool DialTrigger(const std::string& queueFile, bool force);
bool MatchesDialHeader(const std::string& queueFile);
// A host name or a bracketed address, with an optional ":port".
bool IsQueueHost(std::string_view host);

// Writes the queue files for a ";" list of recipients (each optionally with
// " NOTIFY=..."); true unless a recipient could not be queued.
bool HandOffRemote(TSMTPConnection& c, const std::string& list);

}  // namespace delivery
