// Mailbox limits, quota warnings and archive copies.
//
// Before a message is stored for a user account it must fit the account's
// mailbox limit, the domain's disk quota and the largest message the
// account (or its domain) takes; a message that does not fit is not stored
// and its sender gets the over-limit reply (delivery/responder.h). A mailbox
// that crosses the warning level (setting 211, percent) gets one warning,
// and no further one until it has been below the level again; flags.dat in
// the mailbox folder remembers the warning ("1") under global lock 3 and
// the file's own lock. Stored messages may also be copied into the archive
// tree (setting 154) that mirrors the mail folder.
#pragma once
#include <string>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

// True when the message may be stored. Over a limit the over-limit reply is
// sent here (a message too large for the account gets the "too long"
// texts) and the answer is false.
bool CheckMailboxLimits(TSMTPConnection& c, const platform::RecordView& account);

// Whether a message of `size` bytes is within the account's largest message
// (kB, property 27); with domain limits on (setting 160) an account without
// one takes its domain's (from domainRecord when it holds one, else loaded;
// a domain given as an address counts by its domain part).
bool IsMessageSizeAllowed(const platform::RecordView& account, int64_t size,
                          const std::string& domain, const platform::RecordView* domainRecord);

// Sends the warning when the mailbox is at or above min(threshold, 100)
// percent and flags.dat does not say it was sent; below that level the
// flag goes back to 0. The test and the change of the flag run under one
// hold of global lock 3 and the file's lock; the delivery of a warning
// into the mailbox it warns about leaves the flag alone.
void CheckQuotaWarning(TSMTPConnection& c, const platform::RecordView& account, int threshold,
                       const std::string& domain, int percent);
// Write: the file becomes `value` as one decimal line (true when written).
// Read: true when its first line's number is 1. Errors answer false.
bool AccessFlagsFile(const std::string& path, bool write, int value = 0);
// The warning message to the ";" list of addresses, from the system sender;
// flagsFile names the flags.dat of the mailbox it warns about.
void SendQuotaWarning(const TSMTPConnection& c, const std::string& addresses,
                      const std::string& flagsFile = {});

// The system sender of generated messages: setting 74 + " <" + setting 73
// + "@" + primary domain + ">".
std::string SystemSender();

// Copies a stored file into the archive tree (setting 154): a folder below
// the mail folder keeps its relative path there, any other folder goes
// below "special\" by its path without the root. The copy always lands
// inside the archive folder under a name of its own (a taken name gets a
// new unique one); a copy that fails twice is dropped (logged).
void ArchiveCopy(const std::string& file, const std::string& folder);
// Whether archiving is kept for the domain (archivedomains.dat, exact
// case).
bool IsArchiveDomain(const std::string& domain);

}  // namespace delivery
