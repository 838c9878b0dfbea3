/*
 * Builds and walks folder trees on top of the platform file calls, using plain text paths and
 * keeping no state between calls. Creation climbs to the missing parents first, while deletion and
 * copying list one folder and call themselves for its sub-folders. Both walks carry on after a
 * failed entry. The helper that settles the trailing delimiter runs before entry names are
 * appended, so folder and name join correctly.
 */
#include "core/folders.h"

#include <vector>

#include "core/fileops.h"
#include "core/strings.h"
#include "platform/fs.h"

namespace core {
namespace {

bool TooLong(std::string_view path) { return path.size() > kMaxPathText; }

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string AdjustTrailingBackslash(std::string_view path, bool include, bool toBackslash) {
  if (path.empty()) return "";
  std::string s(path);
  if (toBackslash)
    for (auto& c : s)
      if (c == '/') c = '\\';
  if (!IsDelimiter(s.back())) s += '\\';
  // The last character is a delimiter by now, so exactly one is dropped: "C:\a\" and "C:\a" both
  // give "C:\a".
  if (!include) s.pop_back();
  return s;
}

bool IsDirectoryPresent(std::string_view path) {
  return !path.empty() && platform::IsDirectory(path);
}

bool IsAbsolutePath(std::string_view path) {
  if (path.empty()) return false;
  return path[0] == '/' || path[0] == '\\' || path.find(':') != std::string_view::npos;
}

void CreateDirectoryTree(std::string_view path) {
  if (TooLong(path)) return;
  std::string p(path);
  if (!p.empty() && IsDelimiter(p.back())) p.pop_back();
  // Ends the recursion at a bare drive: "C:\a\b" climbs to "C:\a", then to "C:", which has two
  // characters and returns. The folders are then created on the way back, outermost first.
  if (p.size() <= 2 || platform::IsDirectory(p)) return;
  size_t k = p.find_last_of("\\/:");
  std::string parent = k == std::string::npos ? std::string() : p.substr(0, k);
  if (parent != p) CreateDirectoryTree(parent);
  platform::CreateFolder(p);
}

bool EnsureDirectory(std::string_view path) {
  if (path.empty() || TooLong(path)) return false;
  if (platform::IsDirectory(path)) return true;
  CreateDirectoryTree(path);
  // Creation reports nothing, so only this second look tells whether the folder is there.
  return platform::IsDirectory(path);
}

bool DeleteDirectoryTree(std::string_view dir, std::string_view mask, bool recursive) {
  if (dir.empty()) return false;
  std::string folder = AdjustTrailingBackslash(dir, true);
  std::string m = mask.empty() ? std::string("*.*") : std::string(mask);
  std::vector<platform::DirEntry> list;
  if (platform::ListFolder(folder, m, list)) {
    for (auto& e : list) {
      if (e.isDir) {
        if (recursive) DeleteDirectoryTree(folder + e.name, m, recursive);
      } else {
        platform::DeleteFile(folder + e.name);
      }
    }
  }
  // Single deletions are not checked. An entry that is left, because the mask skipped it or its
  // deletion failed, shows up here as a folder that cannot be removed.
  return platform::RemoveFolder(folder);
}

bool CopyDirectoryTree(std::string_view srcRoot, std::string_view dstRoot,
                       std::string_view subDir, bool recursive, bool moveFiles) {
  // Root and sub-folder are joined without a separator, so a root needs its own trailing delimiter
  // for the recursion: "C:\in\" with "x\" gives "C:\in\x\".
  std::string src = std::string(srcRoot) + std::string(subDir);
  std::string dst = std::string(dstRoot) + std::string(subDir);
  EnsureDirectory(dst);
  std::vector<platform::DirEntry> list;
  bool ok = true;
  if (!platform::ListFolder(src, "", list)) return ok;
  std::string srcFolder = AdjustTrailingBackslash(src, true);
  std::string dstFolder = AdjustTrailingBackslash(dst, true);
  for (auto& e : list) {
    if (e.isDir) {
      if (recursive &&
          !CopyDirectoryTree(srcRoot, dstRoot, std::string(subDir) + e.name + "\\", recursive,
                             moveFiles))
        ok = false;
      continue;
    }
    bool done = moveFiles ? platform::MoveFile(srcFolder + e.name, dstFolder + e.name, false)
                          : platform::CopyFile(srcFolder + e.name, dstFolder + e.name, false);
    if (!done) ok = false;
  }
  return ok;
}

std::string GetSpecialDir(int kind, bool noFallback) {
  std::string dir;
  if (kind == 0) dir = platform::TempFolder();
  else if (kind == 2) dir = platform::SystemFolder();
  dir = Trim(dir);
  // A kind other than 0 or 2 also arrives here empty, so it yields the program's folder unless
  // noFallback is set.
  if (dir.empty() && !noFallback) dir = Trim(platform::ExecutableFolder());
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir;
}

std::string GetTempDir(bool noFallback) { return GetSpecialDir(0, noFallback); }

std::string GetSystemDir(bool noFallback) { return GetSpecialDir(2, noFallback); }

}  // namespace core
