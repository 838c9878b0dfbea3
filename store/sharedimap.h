// Shared IMAP folders and their access lists.
//
// <config>sharedimap.dat lists the folders an account offers to others:
// lines "owner[\folder];public name;rest" (comments removed, trimmed, empty
// lines skipped; "/" in the owner field counts as "\"). The owner's
// acl.dat, in its mailbox folder, says who may do what: lines
// "user,folder=rights;folder=rights;...;*=rights" whose user is an address,
// a group reference "[group]" (nested groups followed, loops cut) or
// "anyone"; rights are the letters of RFC 2086 ("lrswipcda").
//
// Writes of both files replace them whole (a temporary file renamed over
// the old one) under global lock 3 and the files' cross-process locks;
// reads of acl.dat run under lock 3. sharedimap.dat is read unlocked.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace store {

// The rights written for a group member's access level (low seven bits of
// the member line's info): 0 "lrs", 1 "lrswipcd", 2 "lrswipcda", 3 and 4
// "lrswipc", others none.
std::string SharedAccessRights(int32_t level);

// Publishes (or, with remove, withdraws) the owner's shared folder and
// rewrites its acl.dat from the member lines ("address;level"). An owner
// keeps at most one shared folder. False when owner or name is empty, when
// the public name holds ";", ",", "=" or a line break (such a name would
// add entries), or when a file could not be written. Members whose address
// holds one of those characters are left out.
bool SetSharedFolder(std::string_view owner, std::string_view publicName,
                     const std::vector<std::string>& members, bool remove);

// The first sharedimap.dat line whose public name equals the folder name
// or is a parent of it (followed by "\" or "/"), in any letter case.
bool FindSharedFolderLine(std::string_view folderName, std::string& line);
bool IsSharedFolder(std::string_view folderName);

// Owner address (field 1 up to its first "\"), its folder path (after that
// "\"), the public name (field 2) and the rest of the line.
void ParseSharedFolderLine(std::string_view line, std::string& ownerAddress,
                           std::string& publicName, std::string& rest, std::string& ownerPath);

// The physical folder ("\"-terminated) of a shared folder name, with the
// owner's account record (cleared with only its mailbox path set when the
// owner is no user account) and the matching line. Empty when the name is
// not shared, or when the part after the public name leaves the share
// ("..").
void ResolveSharedFolder(std::string_view folderName, platform::RecordView record,
                         std::string& line, std::string& folderPath);
std::string GetSharedFolderPath(std::string_view folderName);

// The user's rights in a shared folder (its top name), from the owner's
// acl.dat. False when the folder is not shared or no rights are stated.
bool GetSharedFolderRights(std::string_view folderName, std::string_view user,
                           std::string& rights);

// The rights an acl.dat gives a user for a folder. A file that cannot be
// opened: false with the full rights "lrswipcda".
bool CheckFolderACL(std::string_view aclFile, std::string_view folderName, std::string_view user,
                    std::string& rights);

// "<domain in lower case>\<local part>\".
std::string BuildOwnerMailboxPath(std::string_view address);

// <config>sharedimap.dat
std::string SharedFoldersFile();

}  // namespace store
