// Mailing lists (list accounts without the list-server flag): the size
// limit and the posting check, moderation (a password, or holding the
// message in the list's folder until an owner releases it), the rewriting
// of the copy the members get, and the fan-out to the members on a thread
// of its own, in batches of up to 100 recipients.
//
// The fan-out threads are the library's: StopListFanOuts (the library's
// Done, and the end of the library state) lets each finish the batch it is
// delivering, then stops it and logs how far it got and whom it did not
// reach. No thread outlives the library's code.
//
// Member files and their removal files (".rem") are changed only under
// global lock 2 and the file's cross-process lock, and a member file is
// replaced whole (written beside, renamed over), so a crash never leaves a
// list without its member file. A removal file is deleted only after its
// removals were applied (under its lock, held throughout).
//
// A held message being released stays in the list folder, claimed by a
// lock on its own open file, until the fan-out has reached every member;
// a kill before that leaves it held (the kernel drops the claim), to be
// released again, and a second release meanwhile is refused. A release or
// a delete takes only what the hold step wrote: a file of the list folder
// (no link, no folder) with the name a held message gets; the folder's
// other files (the day's digest, the dead-address file) are refused with a
// log line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

constexpr size_t kListBatchSize = 100;

// Delivery of a message to one list account; listAddress is the recipient
// address that named the list. Always true.
bool DeliverToList(TSMTPConnection& c, const platform::RecordView& list,
                   const std::string& listAddress);
// Rewrites the context's message for the members and starts the fan-out.
void SendToListMembers(TSMTPConnection& c, const platform::RecordView& list,
                       std::string listDomain);

// The list's folder: mail folder + domain + "\" + first alias + "\".
std::string ListFolder(const std::string& listDomain, const platform::RecordView& list);
// List folder + "deadaddresses".
std::string GetDeadAddressFile(const std::string& listDomain, const std::string& aliasList);
// Appends each address of the ";" list (the context's recipients when
// empty), bare, as a line of the context's ListFile + ".rem". False when
// the file cannot be written (or the context names no list file).
bool RecordDeadAddress(TSMTPConnection& c, const std::string& addresses);
// Applies and deletes Path + ".rem": file mode drops the member lines of
// the removed addresses from the member file Path; database mode removes
// them from the table that memberText describes. The removal file stays
// when the removals could not be applied (no database layer, a member
// file that cannot be written), for the next delivery.
void ApplyMemberRemovals(const std::string& path, bool databaseMode, const std::string& memberText);

// Personalisation: tokens between "{{" and "}}".
bool CollectTokens(const std::string& messageFile, std::vector<std::string>& tokens);
// A token's value for one member: a token holding "%%" is a variable text
// of the message (expanded restricted: no files, no commands); any other
// is the member's parameter of that name (URL-decoded, "+" a space).
std::string GetTokenValue(const std::string& query, const std::string& token, TSMTPConnection& batch);
// A copy of the message with each token replaced by its value; false when
// no copy could be written.
bool PersonaliseMessage(const std::string& messageFile, const std::string& query,
                        const std::vector<std::string>& tokens, TSMTPConnection& batch,
                        std::string& newFile);

// Ends every running fan-out after its current batch (logged) and waits.
void StopListFanOuts();
// Waits until no fan-out runs (tests); false when ms passed first.
bool WaitForListFanOuts(uint32_t ms);

// Fills the dispatcher's handler for mailing lists and the driver's
// dead-address hook.
void WireMailingLists();

}  // namespace delivery
