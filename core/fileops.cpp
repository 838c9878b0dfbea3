/*
 * Reads, writes, copies and measures whole files by path through the platform file layer, and
 * merges settings files that several processes save. Size and stamp lookups share one search that
 * takes either an exact name or a wildcard mask. Writes that replace a file go through
 * WriteFileAtomic, so a reader sees either the old content or the new; appends change the file in
 * place. The settings save holds the file's lock from its first read to its final write, and that
 * order keeps one process from undoing another's changes.
 */
#include "core/fileops.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/folders.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"

namespace core {
namespace {

bool TooLong(std::string_view path) { return path.size() > kMaxPathText; }

// Folder part of a path (up to and without its last separator), "" when none.
std::string FolderPart(std::string_view path) {
  size_t p = path.find_last_of("\\/");
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The first entry matching a name whose last part may hold wildcards.
bool FindFirstEntry(std::string_view name, platform::DirEntry& entry) {
  if (name.empty() || TooLong(name)) return false;
  size_t p = name.find_last_of("\\/");
  std::string_view last = p == std::string_view::npos ? name : name.substr(p + 1);
  if (!HasWildcard(last)) {
    if (last.empty()) return false;  // a folder name with a trailing separator
    platform::FileInfo info;
    if (!platform::GetFileInfo(name, info)) return false;
    entry.name = std::string(last);
    entry.isDir = info.isDir;
    entry.size = info.isDir ? 0 : info.size;
    entry.modified = info.modified;
    entry.modifiedNs = info.modifiedNs;
    return true;
  }
  // The separator stays on the folder, so "\*.txt" lists the root "\" and not an empty path; a
  // bare mask such as "*.txt" lists the current folder.
  std::string folder = p == std::string_view::npos ? std::string(".") : std::string(name.substr(0, p + 1));
  std::vector<platform::DirEntry> list;
  if (!platform::ListFolder(folder, last, list) || list.empty()) return false;
  entry = list.front();
  return true;
}

}  // namespace

bool CopyFileTo(std::string_view source, std::string_view dest, bool failIfExists) {
  return platform::CopyFile(source, dest, failIfExists);
}

bool MoveFileTo(std::string_view source, std::string_view dest) {
  return platform::MoveFile(source, dest, false);
}

int64_t GetFileSizeByName(std::string_view name) {
  platform::DirEntry e;
  if (!FindFirstEntry(name, e)) return -1;
  return static_cast<int64_t>(e.size);
}

int64_t GetFileSizeShort(std::string_view name) {
  int64_t n = GetFileSizeByName(name);
  return n < 0 ? 0 : n;
}

uint32_t GetFileStamp(std::string_view name) {
  platform::DirEntry e;
  if (!FindFirstEntry(name, e)) return 0;
  return platform::DateTimeToDosStamp(e.modified);
}

bool SetFileStamp(std::string_view name, uint32_t stamp) {
  if (name.empty() || TooLong(name)) return false;
  uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  platform::DateTime d, t;
  if (!platform::TryEncodeDate(static_cast<int>((date >> 9) + 1980),
                               static_cast<int>((date >> 5) & 15), static_cast<int>(date & 31), d))
    return false;
  if (!platform::TryEncodeTime(static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 63),
                               static_cast<int>((time & 31) * 2), 0, t))
    return false;
  return platform::SetFileModTime(name, d + t);
}

std::string LoadFileToString(std::string_view name, bool deleteAfter) {
  if (name.empty() || TooLong(name)) return "";
  platform::File f;
  if (!f.Open(name, platform::OpenMode::Read)) return "";  // nothing read: nothing deleted
  std::string data;
  if (!f.TryReadRest(data)) return "";  // a file that could not be read is kept
  f.Close();
  if (deleteAfter) platform::DeleteFile(name);
  return data;
}

bool SaveStringToFile(std::string_view data, std::string_view name, bool deleteIfEmpty,
                      bool append) {
  if (name.empty() || TooLong(name)) return false;
  // This comes before the append branch, so empty data with both flags set deletes the file.
  if (deleteIfEmpty && data.empty()) return platform::DeleteFile(name);
  bool exists = platform::PathExists(name);
  if (append) {
    platform::File f;
    // An open that fails falls through to the whole write below: a missing file is created there,
    // while an existing one still has to pass the probe.
    if (f.Open(name, platform::OpenMode::ReadWrite)) {
      uint64_t end = 0;
      if (!f.TrySeekToEnd(end)) return false;
      return data.empty() || f.TryWrite(data).ok();
    }
  }
  if (exists) {
    // Replace only what may be written: a folder, or a file that cannot be
    // opened for writing, stays as it is.
    platform::File probe;
    if (!probe.Open(name, platform::OpenMode::ReadWrite)) return false;
  }
  if (platform::WriteFileAtomic(name, data)) return true;
  std::string folder = FolderPart(name);
  if (folder.empty() || !EnsureDirectory(folder)) return false;
  return platform::WriteFileAtomic(name, data);
}

bool AppendFileTo(std::string_view dest, std::string_view source) {
  if (dest.size() > kMaxPathText || source.size() > kMaxPathText) return false;
  platform::File out, in;
  if (!out.Open(dest, platform::OpenMode::ReadWrite)) return false;
  if (!in.Open(source, platform::OpenMode::Read)) return false;
  uint64_t oldSize = 0;
  // The old length is taken before the first write because the rollback needs it: a 100000-byte
  // Dest whose second block fails has already grown to 165536 bytes and is cut back to 100000.
  if (!out.TrySeekToEnd(oldSize)) return false;
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = 0;
    if (!in.TryRead(buf.data(), buf.size(), n) || (n > 0 && !out.TryWrite(buf.data(), n))) {
      // Never leave Dest half-appended: back to its old length.
      (void)out.TryTruncate(oldSize);
      return false;
    }
    if (n == 0) return true;
  }
}

bool SaveSettingLines(std::string_view path, std::vector<SettingLine>& lines,
                      bool keepOtherLines) {
  // Held until the function returns, so no other saver using this lock can write between the read
  // below and the final replace; without it the later save would drop the earlier one's changes.
  platform::FileLock lock(path, platform::LockMode::Exclusive);
  std::unordered_map<std::string, std::string> current;
  std::unordered_set<std::string> ours;
  for (const SettingLine& l : lines) ours.insert(platform::AnsiLowerCase(l.key));
  std::string others;
  std::string bytes;
  if (platform::ReadWholeFile(path, bytes)) {
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string_view line = std::string_view(bytes).substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const size_t eq = line.find('=');
      const std::string key =
          platform::AnsiLowerCase(Trim(eq == std::string_view::npos ? line : line.substr(0, eq)));
      // Keys are compared in lower case, so a line "Mode=1" is dropped here when the caller holds
      // "mode", instead of appearing twice. A line without "=" counts as a key as a whole.
      if (keepOtherLines && !Trim(line).empty() && !ours.count(key)) {
        others.append(line);
        others += kLineBreak;
      }
      if (eq == std::string_view::npos) continue;
      std::string value = Trim(line.substr(eq + 1));
      // An empty value does not replace an earlier one: "a=5" followed by "a=" leaves 5, while
      // "a=5" followed by "a=7" gives 7.
      if (!value.empty()) current[key] = std::move(value);
    }
  }
  std::string out;
  for (SettingLine& l : lines) {
    // With a=5 and b=6 in the file, a caller holding a=1 (changed) and b=2 (unchanged) writes a=1
    // and b=6, and its own b becomes 6. This happens before the write, so the held values move
    // even if the write fails.
    if (!l.changed) {
      auto it = current.find(platform::AnsiLowerCase(l.key));
      if (it != current.end()) l.value = it->second;
    }
    out += l.key;
    out += '=';
    out += l.value;
    out += kLineBreak;
  }
  out += others;
  return platform::WriteFileAtomic(path, out);
}

SettingsSaveSteps& SettingsSaveStepHooks() { return ModuleState<SettingsSaveSteps>(); }

}  // namespace core
