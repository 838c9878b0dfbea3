// Folders by name: trailing separators, absolute paths, creating a folder
// with its parents, removing and copying folder trees, and the temporary
// and system folders.
//
// Paths are Windows-form texts (either separator); the file-system layer
// (platform/fs.h) maps them. Names over kMaxPathText (core/fileops.h)
// characters are refused. Failures are results, never exceptions.
#pragma once
#include <string>
#include <string_view>

namespace core {

// Empty stays empty; with toBackslash "/" becomes "\"; a "\" is added when
// the path ends in neither "\" nor "/"; without include the last character
// is then removed.
std::string AdjustTrailingBackslash(std::string_view path, bool include, bool toBackslash = false);
bool IsDirectoryPresent(std::string_view path);
// Not empty, and starts with "/" or "\", or contains ":".
bool IsAbsolutePath(std::string_view path);
// Creates the folder and every missing parent (parents end at "\", "/" or
// ":"); failures are ignored.
void CreateDirectoryTree(std::string_view path);
// True when the folder exists, after CreateDirectoryTree if need be.
bool EnsureDirectory(std::string_view path);
// Deletes the entries of the folder matching the mask ("" is "*.*"): files,
// and with recursive the matching sub-folders the same way. True when the
// folder itself could then be removed. Links are removed, never followed.
bool DeleteDirectoryTree(std::string_view dir, std::string_view mask, bool recursive);
// Copies (or moves, without replacing) every file of srcRoot + subDir to
// dstRoot + subDir, into sub-folders with recursive. True when every copy,
// move and nested call succeeded. Source folders are kept.
bool CopyDirectoryTree(std::string_view srcRoot, std::string_view dstRoot,
                       std::string_view subDir, bool recursive, bool moveFiles);
// Kind 0 temporary folder, 2 system folder (the hosts file is
// platform::HostsFilePath()); "" for other kinds. When the folder is empty
// and noFallback is false, the running program's folder. Ends with "\".
std::string GetSpecialDir(int kind, bool noFallback);
std::string GetTempDir(bool noFallback = false);
std::string GetSystemDir(bool noFallback = false);

}  // namespace core
