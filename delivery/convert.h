// Mailbox layout conversion: the POP3 layout (spooled ".tmp" files in the
// mailbox folder, and "~spam\") to the IMAP layout (plain ".imap" files in
// folders, "inbox\" for new mail) and back.
//
// Every converted message is written whole under a private name, moved onto
// its target name (a new unique name when that one is taken) and only then
// is its source deleted; a message whose copy fails stays where it was
// (logged). The walk never follows symbolic links and never leaves the
// mailbox folder.
#pragma once
#include <functional>
#include <string>

#include "platform/fs.h"
#include "platform/record.h"

namespace delivery {

// Copies Source to Target in spool form: every "." directly after a line
// feed doubled and CR LF "." CR LF appended (the inverse of CopyUnstuffed,
// which a mailbox conversion needs). With asServerSends the form a POP3
// server sends instead: the CR LF ending the last line starts the end
// mark, so only "." CR LF follows it (CR LF "." CR LF when the message
// does not end with CR LF). Target is replaced. False (no target left)
// when Source cannot be read or Target cannot be written whole.
bool CopyToSpoolForm(const std::string& source, const std::string& target,
                     bool asServerSends = false);

// Converts the mailbox named by an account's mailbox path (relative to the
// mail folder unless absolute); toPOP3 gives the direction. With allFolders
// the subfolders are walked too (names beginning with "." or "~" skipped,
// "~spam" taken); without it and toPOP3 the walk starts in "inbox\". With
// checkOnly nothing changes and the walk stops at the first message file of
// the source layout. True when one was found. A path holding "..", and a
// mailbox whose "inbox" is a link rather than a folder, are refused in
// either direction (false, logged, nothing changed).
bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders);

// The copy steps of a conversion, for a build whose message files differ
// (an empty member: the step above). Each writes the complete converted
// message to `part` and answers false when it could not; imapName gives the
// target's full name in the folder from the base name and the source.
struct ConvertSteps {
  std::function<bool(const std::string& source, const std::string& part,
                     const platform::DirEntry& entry)> toIMAP;
  std::function<std::string(const std::string& folder, const std::string& base,
                            const platform::DirEntry& entry)> imapName;
  std::function<bool(const std::string& source, const std::string& part)> toPOP3;
};
bool ConvertMailbox(const std::string& mailbox, bool toPOP3, bool checkOnly, bool allFolders,
                    const ConvertSteps& steps);

// The welcome message of a new account: the first line of the list file
// (lines "domain=file", "*" for every domain; a file name relative to the
// list's folder) that names the domain gives a complete message, which is
// written whole as "welcome.tmp" in the mailbox folder (POP3 layout, in
// spool form) or "inbox\welcome.imap" (IMAP layout). Its variables are
// expanded for "<first alias@domain>" (the expandMessageFileVariables
// hook) before it appears. An existing welcome file is never replaced.
void CreateWelcomeMessage(const std::string& listFile, const std::string& domain,
                          const platform::RecordView& account);

}  // namespace delivery
