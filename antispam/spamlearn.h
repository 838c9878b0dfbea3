// Learning from checked messages, the spam index queue and the purge of
// spam folders.
//
// A learned or queued message carries the header "X-AntiSpam-Status: "
// with "1" (spam) or "0" (genuine).
//
// Folders (created when missing):
//   archive      <anti-spam folder>archive\spam\ and archive\genuine\ (each
//                ending in a backslash, as every folder here)
//   index queue  <configuration folder>..\spam\index\ with spam, genuine,
//                genuine-spam (first queued genuine, now spam) and
//                spam-genuine (the reverse)
//   spam folder  <mailbox folder>~spam of an account
// Copies into the archive and the queue get a name of their own
// (store::MakeUniqueFileName), so messages of two accounts that share a
// file name never replace each other; the folder and the status header
// are what the indexing service reads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "delivery/textscan.h"
#include "platform/record.h"

namespace antispam {

constexpr const char* kAntiSpamStatusHeader = "X-AntiSpam-Status: ";

// The learning step at the end of a check (the context's IsSpam,
// SpamProbability and the record's word list). `staticFired` says a
// static test of the check fired. At most MaxIndexMessagesPerDay messages
// are learned a day. True when the message was learned.
bool LearnFromCheckedMessage(delivery::TSMTPConnection& c,
                             const delivery::TContentFilterRecord& record, bool staticFired);

// Whether the first recipient is listed in IndexUsers.
bool IsIndexUser(const delivery::TSMTPConnection& c);

// Marks every ".tmp" and ".imap" file of `folder` as spam or genuine
// (unless already marked so) and copies it into the index queue. The
// context is used as a scratch context. readMark reads the number of an
// existing mark (empty: core::StrToNum, a word reads as 0); an error it
// throws ends the call and reaches the caller.
void IndexFolderMessages(delivery::TSMTPConnection& c, const std::string& folder, bool asSpam,
                         const std::function<int32_t(std::string_view)>& readMark = {});

// Deletes the messages of the account's spam folder older than
// DeleteSpamMailOlder days, when the account's spam-folder mode allows it.
void PurgeSpamFolder(const platform::RecordView& account);

// The archive and index-queue folders (Windows form, ending in "\").
std::string SpamArchiveFolder(bool spam);
std::string SpamIndexQueueFolder();

}  // namespace antispam
