// File names inside the folders of an IMAP-layout mailbox: message files
// end in ".imap"; flagsext.dat holds the extended flags of a folder's
// messages.
#pragma once
#include <string>
#include <string_view>

namespace store {

// Writes an empty flagsext.dat into the folder ("\"-terminated), creating
// the folder when missing. False when it could not be written.
bool ClearFolderFlagsFile(std::string_view folder);

// With isFileName: name + ".imap". Else a new unique name in the folder
// `name` (MakeUniqueFileName without extension, which creates the folder and
// claims the name) + ".imap".
std::string MakeIMAPMessageFileName(std::string_view name, bool isFileName);

}  // namespace store
