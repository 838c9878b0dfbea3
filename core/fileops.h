// Whole files by name: copying and moving, sizes and DOS stamps, reading a
// file into a string and writing one back (whole through a temporary file,
// or appended), appending one file to another.
//
// Paths are Windows-form texts; the file-system layer (platform/fs.h) maps
// them. Names over kMaxPathText characters are refused, never cut. Every
// operation reports failure by its result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Text files written line by line end their lines with this.
inline constexpr const char* kLineBreak = "\r\n";

// Longest path the file and folder helpers take. Longer names are refused
// (false, -1, 0 or ""), never cut to a shorter name of another file.
constexpr size_t kMaxPathText = 255;

// Copy; with failIfExists an existing destination makes it fail, without it
// the destination is replaced.
bool CopyFileTo(std::string_view source, std::string_view dest, bool failIfExists);
// Move; fails when the destination exists.
bool MoveFileTo(std::string_view source, std::string_view dest);
// Size in bytes of the first entry matching the name (wildcards allowed in
// the last part); -1 when there is none.
int64_t GetFileSizeByName(std::string_view name);
// The same size; 0 when there is none.
int64_t GetFileSizeShort(std::string_view name);
// The packed DOS date-time (local) of the last write of the first entry
// matching the name; 0 when there is none.
uint32_t GetFileStamp(std::string_view name);
// Sets the last write time to the packed DOS date-time (local); the access
// time is kept. False when the file cannot be opened for reading and writing
// or the stamp is no valid date-time.
bool SetFileStamp(std::string_view name, uint32_t stamp);

// The whole file as bytes; "" for an empty name or a file that cannot be
// opened or read. With deleteAfter the file is deleted once it was read whole; a
// file that could not be read is never deleted.
std::string LoadFileToString(std::string_view name, bool deleteAfter = false);
// Writes Data to the file:
// - an empty name gives false;
// - deleteIfEmpty with empty data deletes the file (result: whether that
//   succeeded);
// - append adds Data at the end of an existing file; a missing file is
//   created;
// - otherwise the file is written whole through a temporary file renamed
//   over it (never half-written); when that fails the file's folder is
//   created and the write tried once more. An existing file that cannot be
//   opened for writing is left alone (false).
bool SaveStringToFile(std::string_view data, std::string_view name, bool deleteIfEmpty = false,
                      bool append = false);

// Copies Source onto the end of the existing file Dest in 64 KiB blocks.
// False when either cannot be opened (a name over 255 characters counts as
// one that cannot be opened), and false when the copy fails part-way: Dest
// is then cut back to its old length, so it is never left half-appended.
bool AppendFileTo(std::string_view dest, std::string_view source);

}  // namespace core

namespace core {

// One line of a "Key=Value" settings file as a save writes it: the held
// value, and whether this process changed it since the file was last read
// or written.
struct SettingLine {
  std::string key;
  std::string value;
  bool changed = false;
};

// Saves a "Key=Value" settings file that other processes also save: under
// the file's lock (platform::FileLock) the current file is read and written
// whole again (temporary file renamed over), one CR LF line per entry of
// `lines`, in order. An entry its caller changed writes its held value; any
// other keeps the value the file holds now for its key (the text after the
// first "=", trimmed; keys without regard to case; a later line wins;
// an empty value counts as none), or the held value when the file has
// none. `lines` gets the values written. A failure leaves the old file.
// With keepOtherLines every non-blank line of the file that names none of
// the keys is written again after them, as it stood and in its order (keys
// another program reads that the caller does not know).
bool SaveSettingLines(std::string_view path, std::vector<SettingLine>& lines,
                      bool keepOtherLines = false);

// Pause points of the savers that write only what their process changed
// (spam.dat, calendar.dat), for tests that put another caller's step
// between two steps of a save: after the changed keys are taken, and after
// the merged file is written, before the save notes what the file holds.
// Both run under the file's lock; empty: nothing happens.
struct SettingsSaveSteps {
  std::function<void(std::string_view path)> keysTaken;
  std::function<void(std::string_view path)> fileWritten;
};
SettingsSaveSteps& SettingsSaveStepHooks();

}  // namespace core
