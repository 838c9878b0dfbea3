// Challenge-response: a message from a new sender is held in a folder of
// its own below the anti-spam folder's "challenge\" until the sender types
// the code of the challenge message on the confirmation page (or an
// administrator authorises the folder); then the held messages are
// delivered and the sender is recorded as authorised for that recipient.
//
// Each challenge folder is "<antispam>challenge\<name>\", the name being 32
// lower-case hexadecimal characters. It holds challenge.dat (one 1,024-byte
// record of four length-prefixed texts: sender, recipient, code, client IP)
// and one pair per held message: U.tmp (the message) and U.dat (sender,
// recipient list, recipient count; one per line).
//
// The sender's state per recipient is kept by the database layer (the
// Challenge table): "0" spam, "1" authorised, "2" pending, "3" refuse,
// "4" discard. Every operation needs the layer bound; without it nothing is
// held and the workers answer empty or false.
#pragma once
#include <string>
#include <string_view>

#include "delivery/context.h"
#include "platform/record.h"

namespace antispam {

// ---- the message path ----

// Called by the spam action step when the message may be challenged. True:
// the message may proceed (the action step applies its action); false: it
// was held. `handled` is set when the message needs no further delivery
// (sender state "4"); `refuse` when the sender's state says it is to be
// refused ("3"). `isSpam` is the message's spam rating so far.
bool HoldForChallenge(delivery::TSMTPConnection& c, bool& handled, bool& refuse, bool isSpam);

// Copies the message into the folder as a new pair; with createRecord also
// writes challenge.dat (sender, recipient, a new code, the client IP).
// False when the message copy could not be made (nothing is left behind).
bool HoldMessage(delivery::TSMTPConnection& c, const std::string& folder, bool createRecord,
                 const std::string& recipient);

// Sends the challenge message for `folder` to `sender` (bare address).
// Nothing is sent with SpamChallengeManual. False when no message went out.
bool SendChallenge(delivery::TSMTPConnection& c, const std::string& sender,
                   const std::string& folder);

// Checks `code` against challenge.dat (spaces and "-" ignored, any case)
// unless `force`; records the sender as authorised and delivers the held
// messages. A pair is deleted only after its delivery succeeded; the folder
// goes when no pair is left.
bool AuthorizeChallenge(const std::string& folder, std::string_view code, bool force);

// Whether challenge-response applies to the current recipient (or, with
// `anyRecipient`, to any recipient). `account`, when given, is the
// recipient's record and is not looked up again.
bool IsChallengeEnabled(delivery::TSMTPConnection& c, const platform::RecordView* account,
                        bool anyRecipient);

// Asks the groupware service whether `sender` is in the address book of
// `recipient` (or in any, with an empty recipient).
bool IsAddressBookEmail(const std::string& recipient, const std::string& sender,
                        int perRecipient);

// ---- the administration workers ----

// The path of a challenge folder ("<antispam>challenge\<name>\"). An empty
// name gives the "challenge\" folder itself with `emptyGivesRoot`, else an
// empty text. A name that is not 32 lower-case hexadecimal characters gives
// an empty text.
std::string GetChallengeFolderPath(std::string_view folder, bool emptyGivesRoot = true);
// True when `folder` is a well-formed challenge folder name.
bool IsChallengeFolderName(std::string_view folder);

// The Challenge rows of `recipient` as text: one line per row, the fields
// sender, state and folder separated by TAB, each line ended by CR LF
// (docs/architecture.md).
std::string GetChallengeList(const std::string& recipient, const std::string& flags);
bool AddChallengeSender(const std::string& recipient, const std::string& email,
                        const std::string& state);
bool DeleteChallengeEmail(const std::string& recipient, const std::string& email,
                          const std::string& folder);
bool AuthorizeChallengeFolder(const std::string& folder);

// ---- codes and folder names ----

// A new confirmation code: "XXXX XXXX" of letters without I and O and two
// digits 2-9, from the cryptographic random source.
std::string MakeChallengeCode();
// A new folder name: 32 lower-case hexadecimal characters, from the
// cryptographic random source.
std::string MakeChallengeFolderName();

}  // namespace antispam
