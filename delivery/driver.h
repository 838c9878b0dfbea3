// The delivery driver: delivers a context's message to every recipient not
// yet handled (local accounts through the dispatch, local domains' rules for
// recipients without an account, the outgoing queue for the rest), to
// address lists (forwarding, copies), with the per-run duplicate set.
#pragma once
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "platform/record.h"

namespace delivery {

// Delivers a context in state 4 and clears it. True when every step
// succeeded. deleteAfter deletes the message file at the end; else the file
// is kept under its name at entry.
bool DeliverMessage(TSMTPConnection& c, bool deleteAfter);
bool DeliverMessageToRecipients(TSMTPConnection& c, std::string_view list, bool deleteAfter);
// Delivers to each address of a ";" list without touching the context's
// recipients. True when every item was delivered.
bool DeliverToAddressList(TSMTPConnection& c, std::string_view list);
bool HandleUnknownRecipient(TSMTPConnection& c, const std::string& alias, std::string domain);
// True when the address was delivered already in this run (nothing
// changes); else it is added. False without a set.
bool AddDeliveredAddress(std::string_view address, DeliveredSet* delivered);
bool IsPostmasterAlias(const platform::RecordView& domainRecord, std::string_view alias);
// Copies of a message file to a ";" list: an item holding "\" is a folder
// (below the mail folder) that gets a stored copy, any other item an
// address. With a context the addresses are delivered as its address list
// (each expanded on its own, duplicates of the run skipped); without one a
// new context from the null sender carries them. Defined with the
// responder (delivery/responder.cpp).
void ForwardCopies(TSMTPConnection& c, const std::string& file, const std::string& list);
void ForwardCopies(const std::string& file, const std::string& list);

}  // namespace delivery
