// The earlier build's forms of the store's small operations: list and
// group checks, path and file-name helpers, address splitting and the
// local server address. Each is the current operation (store/iplists.h,
// store/folders.h) with the earlier build's detail:
//  - IsIPInList and IsInGroup match IP patterns with the earlier matcher
//    (earlier::MatchIPPattern) and address patterns of a group by the
//    earlier mask rule (ApplyWildcardMask, then an exact comparison);
//    IsInGroup has no end position: in its substring mode a member counts
//    wherever it occurs in the value;
//  - ResolveRelativePath takes a relative path in the configuration
//    folder (no base folder; the path's delimiters kept; empty stays empty);
//  - MakeUniqueFileName always creates the folder and writes the whole
//    counter with at least four digits (not modulo 10,000); the name is
//    claimed across processes as the current one is;
//  - SplitAddress keeps the case of the domain part;
//  - GetLocalServerAddress answers setting 39's first item only while
//    setting 70 is on, else "localhost";
//  - GetMailboxFolder leaves a "/" of the mailbox path as it is.
// CheckForMailbox, the account lookups and enumeration are the current
// store's (store/accounts.h), and the folder sizes of the statistics are
// SumFolderFiles (earlier/userstats.h), which keeps no size.dat.
#pragma once
#include <string>
#include <string_view>

#include "store/iplists.h"

namespace earlier {

// The matchers of the earlier list checks.
const store::ListMatchers& EarlierListMatchers();

bool IsIPInList(std::string_view ip, std::string_view list, bool useFile = false,
                std::string_view fileName = {});
bool IsInGroup(std::string_view value, std::string_view group, std::string_view ip = {},
               bool keepCase = false, bool substringMode = false, bool fileMode = false);

// Empty stays empty; an absolute path (core::IsAbsolutePath: a leading
// separator or a ":") is kept; any other is taken in the configuration
// folder as it stands.
std::string ResolveRelativePath(std::string_view path);

std::string MakeUniqueFileName(std::string_view folder, std::string_view extension);

void SplitAddress(std::string_view address, std::string& alias, std::string& domain);

std::string GetLocalServerAddress();

std::string GetMailboxFolder(std::string_view mailboxPath, bool withSubfolder = false,
                             std::string_view subfolder = {});

}  // namespace earlier
