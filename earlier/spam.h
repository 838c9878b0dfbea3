// The earlier build's anti-spam settings and folder learning.
//
// spam.dat is the same file as the current build's, in the earlier form
// (SpamFileForm): 85 of its keys, eight other built-in values, a reader
// that cuts runs of blanks to one, and a rewrite that keeps the lines of
// the keys it does not know, so a file both builds save loses nothing.
// The earlier build acts on none of the values; it reads and writes them.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "antispam/spamsettings.h"
#include "delivery/context.h"

namespace earlier {

// The seventeen keys of the current build the earlier build neither reads
// nor writes.
constexpr int kEarlierSpamKeyCount = 85;
const antispam::SpamFileForm& SpamFileForm();

// The held values start at the earlier built-in values (the first call of
// either routine sets them).
bool LoadOrSaveSpamSettings(const std::string& path, uint8_t mode);
antispam::SpamSettings GetSpamSettings();

// A "key = value" line of spam.dat as the earlier build reads it: runs of
// blanks cut to one, key and value trimmed around the first "=".
bool SplitSpamLine(std::string_view line, std::string& key, std::string& value);

// The integer grammar of core::StrToNum (blanks, sign, "$"/"x"/"0x" for
// hexadecimal), but a text with anything else, or without a digit, is an
// error instead of the digits read so far.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
int32_t StrToNumStrict(std::string_view s);

// Marks and queues every message of the folder as antispam's
// IndexFolderMessages does, reading an existing mark strictly: a mark that
// is no number throws ConversionError and ends the call at that message.
void IndexFolderMessages(delivery::TSMTPConnection& c, const std::string& folder, bool asSpam);

// The learning of one account: its mailbox folder as genuine, then its
// spam folder as spam, on one scratch context that is cleared afterwards.
// A message whose mark cannot be read ends the run there (the rest of that
// folder, and after the mailbox folder the whole spam folder, stay
// unlearned) and the answer is false with the reason in `error`: the
// caller reports the failure instead of success.
bool LearnAccountFolders(const std::string& mailboxFolder, const std::string& spamFolder,
                         std::string* error = nullptr);

// The SpamIndexNow export: the current one (api::SpamIndexNowImpl) over
// LearnAccountFolders, so a learning run that ended on a message answers
// -1 instead of success.
int32_t SpamIndexNow(const char* email);

}  // namespace earlier
