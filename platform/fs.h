// The file-system layer: the only code that calls the operating system's
// file API. Every function takes a Windows-form path text ("\srv\mail\x.dat",
// "C:\srv\mail\x.dat"; "/" works as well) and maps it with NativePath when the
// file is touched.
//
// Failure rules, the same everywhere: no function of the layer throws for a
// failed file operation.
//  - the Try... forms answer an FsResult, which is true on success and
//    otherwise carries the errno value and a message naming the operation
//    and the file;
//  - the facts, folder and whole-file conveniences (ReadWholeFile,
//    WriteFileAtomic, AppendToFile, MoveFile, ...) answer false, -1, 0 or an
//    empty result for any failure, opening or later.
//
// Every descriptor is opened close-on-exec, so programs started by
// platform/process.h never inherit one.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace platform {

// What a file operation came to: success, or the errno value of the failure
// and what was being done to which file.
//   if (platform::FsResult r = platform::TryAppendToFile(path, line); !r)
//     return Fail(r.message());
class [[nodiscard]] FsResult {
 public:
  FsResult() = default;  // success
  static FsResult Failure(int err, std::string what);
  bool ok() const { return err_ == 0; }
  explicit operator bool() const { return ok(); }
  int error() const { return err_; }  // errno value; 0 on success
  std::string message() const;        // "write <file>: <reason>"; "" on success

 private:
  int err_ = 0;
  std::string what_;
};

enum class OpenMode {
  Read,        // existing file, read only
  ReadWrite,   // existing file, read and write, positioned at the start
  OpenAlways,  // read and write, created when missing, contents kept
  Create,      // read and write, created, an existing file emptied
  Append,      // write only, created when missing; every write goes to the end
  CreateNew,   // read and write, created; fails when the file exists
};

// An open file. Move-only; closed when it goes away.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;

  // False when the file cannot be opened in that mode (missing, a folder,
  // no permission, missing folder for the creating modes).
  bool Open(std::string_view path, OpenMode mode);
  // Creates a new, uniquely named temporary file beside `path` (the name
  // WriteFileAtomic uses: "<folder>/.<name>.~XXXXXX") and opens it for
  // writing, with the owner and mode `path` has (0644 when it is missing);
  // `tmpPath` gets its Linux path. False when it cannot be created.
  bool CreateTempBeside(std::string_view path, std::string& tmpPath);
  FsResult TryOpen(std::string_view path, OpenMode mode);
  // TryOpen with an exclusive lock that other processes (and other opens
  // in this process) see, taken on this open file itself (flock) and
  // waited for: for a file every reader and writer of which locks it this
  // way, with no lock file beside it. Once locked, the path must still name
  // the open file; when another process deleted or replaced it meanwhile,
  // the file the path names now is opened and locked instead. The lock goes
  // with Close(). Size, time and identity are those under the lock.
  // Without `wait`, a lock another open holds fails the open at once
  // (error EWOULDBLOCK).
  FsResult TryOpenLocked(std::string_view path, OpenMode mode, bool wait = true);
  // Creates a file without a name in `folder`, open for reading and
  // writing (0644 less the umask): it vanishes when closed, or with its
  // process, unless TryLinkAs named it first. Fails where the file system
  // cannot make such files.
  FsResult TryOpenUnnamed(std::string_view folder);
  // Gives the open file another name in the same file system (for an
  // unnamed file, its first); never replaces a file: error EEXIST when
  // `path` exists.
  FsResult TryLinkAs(std::string_view path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Size and last-write time (nanoseconds since 1970-01-01 UTC) of the open
  // file; false (nothing set) when they cannot be read.
  bool SizeAndTimeNs(uint64_t& size, int64_t& modifiedNs) const;
  // The same as the open read them (the open looks at the file anyway), for
  // a caller under a lock that keeps other writers out meanwhile; false
  // when not open. A file made by a CreateNew open: 0 and the time of the
  // open (it is not looked at again).
  bool OpenedSizeAndTimeNs(uint64_t& size, int64_t& modifiedNs) const;
  // Device and inode number of the open file; false when not open.
  bool Identity(uint64_t& device, uint64_t& inode) const;

  // A short note kept with the file itself, beside its data (the extended
  // attribute "user.<name>"), for whoever opens it next; read and written
  // on this open file. False when not open, when there is none, or when
  // the file system keeps no such notes.
  bool ReadNote(const char* name, std::string& out, size_t maxBytes = 256) const;
  bool WriteNote(const char* name, std::string_view text) const;

  // Reads up to len bytes at the current position; `got` is the number of
  // bytes read (0 at the end of the file).
  FsResult TryRead(void* buf, size_t len, size_t& got);
  // Writes all bytes at the current position (at the end in Append mode).
  FsResult TryWrite(const void* buf, size_t len);
  FsResult TryWrite(std::string_view bytes) { return TryWrite(bytes.data(), bytes.size()); }
  // Positioned forms; they do not move the current position.
  FsResult TryReadAt(uint64_t offset, void* buf, size_t len, size_t& got);
  FsResult TryWriteAt(uint64_t offset, const void* buf, size_t len);
  FsResult TryTruncate(uint64_t size);
  FsResult TrySync();
  // The rest of the file from the current position.
  FsResult TryReadRest(std::string& out);
  FsResult TrySeek(uint64_t offset, uint64_t& at);  // from the start; `at`: the new position
  FsResult TrySeekToEnd(uint64_t& at);
  FsResult TryPosition(uint64_t& at);
  FsResult TrySize(uint64_t& size);

  int NativeHandle() const { return fd_; }

 private:
  int fd_ = -1;
  FsResult OpenNative(OpenMode mode, bool lock, bool wait = true);

  std::string path_;  // Linux path, for messages
  uint64_t openedSize_ = 0;
  int64_t openedNs_ = 0;
  mutable uint64_t device_ = 0, inode_ = 0;  // 0: not looked at yet
};

// ---- Whole files ----

// The whole file into `out`. False (out empty) when it cannot be opened or
// read.
bool ReadWholeFile(std::string_view path, std::string& out);
// Writes the file whole: the bytes go to a temporary file in the same folder,
// which is flushed to disk (when it holds any bytes) and renamed over the
// old file, so readers see the old or the new contents and never a part. An
// existing file keeps its permission bits (and its owner, where the process
// may set it); a new one gets 0644. False when it fails (missing folder, no
// permission, a write error); a failure after the temporary file was made
// removes it and leaves the old file as it was.
bool WriteFileAtomic(std::string_view path, std::string_view data);
// Appends the bytes, creating the file when missing. False when it cannot
// be opened or written.
bool AppendToFile(std::string_view path, std::string_view data);

// Removes the temporary files WriteFileAtomic and CopyFile leave beside
// their targets when the process was killed mid-write (".<name>.~XXXXXX")
// whose last write is more than `minAgeSeconds` old; a younger one may be
// another process's save in progress. Answers how many were removed.
int RemoveStaleTempFiles(std::string_view folder, int minAgeSeconds = 60);
// The same, also removing files whose name ends in one of `endings`
// (compared without regard to ASCII case), under the same age rule.
int RemoveStaleTempFiles(std::string_view folder, int minAgeSeconds,
                         std::span<const std::string_view> endings);
// Whether a folder entry's name is such a temporary file (".<name>.~XXXXXX").
bool IsSaveTempFileName(std::string_view name);

// The three above with the failure's errno and message (out is empty after
// a failed read).
FsResult TryReadWholeFile(std::string_view path, std::string& out);
FsResult TryWriteFileAtomic(std::string_view path, std::string_view data);
FsResult TryAppendToFile(std::string_view path, std::string_view data);

// ---- Facts about a path ----

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
  DateTime modified = 0;   // last write, local time
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970-01-01 UTC
};

// Follows symbolic links. False when nothing is there.
bool GetFileInfo(std::string_view path, FileInfo& info);
bool PathExists(std::string_view path);   // file or folder
bool IsFile(std::string_view path);       // a file (not a folder)
bool IsDirectory(std::string_view path);  // a folder
int64_t FileSize(std::string_view path);  // -1 when missing
DateTime FileModTime(std::string_view path);  // 0 when missing
int64_t FileModTimeNs(std::string_view path); // 0 when missing
// Sets the last-write time (local date-time); the access time is kept. The
// file is opened for reading and writing first: false when that fails.
bool SetFileModTime(std::string_view path, DateTime localTime);

// ---- Folders ----

// One folder; true when it was created.
bool CreateFolder(std::string_view path);
// The folder and every missing parent; true when the folder exists after.
bool CreateFolders(std::string_view path);
// Removes an empty folder.
bool RemoveFolder(std::string_view path);

struct DirEntry {
  std::string name;        // the entry's name, no folder
  bool isDir = false;      // a real folder (a link to a folder is not one)
  bool isLink = false;     // a symbolic link (size and time are the link's target's when it resolves)
  uint64_t size = 0;
  DateTime modified = 0;
  int64_t modifiedNs = 0;
};

// Entries of a folder whose names match the mask ("." and ".." never given).
// Mask rules are those of the Windows file search: "*" any run, "?" one
// character, compared without regard to case (code page 1252); "", "*" and
// "*.*" match every name, and a mask ending in ".*" also matches the name
// without an extension. Sorted by name. False when the folder cannot be read.
bool ListFolder(std::string_view folder, std::string_view mask, std::vector<DirEntry>& out);
bool MatchFileMask(std::string_view name, std::string_view mask);

// ---- Moving, copying, deleting ----

// Renames or moves a file or folder. Without `replace` it fails when the
// destination exists; with it an existing file is replaced. A file moved to
// another file system is copied and the source deleted.
bool MoveFile(std::string_view from, std::string_view to, bool replace = false);
// The same, telling why it failed: EEXIST when, without `replace`, the
// destination was there at the moment of the move.
FsResult TryMoveFile(std::string_view from, std::string_view to, bool replace = false);
// Copies a file's bytes and last-write time. With failIfExists an existing
// destination makes it fail; without, the destination is replaced whole
// (written beside it and renamed).
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Deletes a file (not a folder; a symbolic link itself, not its target).
bool DeleteFile(std::string_view path);
// Deletes a folder with everything in it, or a single file. Links are
// removed, never followed. True when nothing is left at the path.
bool DeleteTree(std::string_view path);
// A second name for an existing file (a hard link); false when the
// destination exists or the file system has no such links.
bool LinkFile(std::string_view existing, std::string_view newName);
// True when both names lead to the same file (links followed).
bool IsSameFile(std::string_view a, std::string_view b);
// The Linux path of an existing file or folder with every link, "." and
// ".." resolved; "" when nothing is there.
std::string RealPath(std::string_view path);

// ---- Special folders (Windows form, ending in "\") ----

// $TMPDIR, else "\tmp\".
std::string TempFolder();
// The system folder stand-in: "\etc\".
std::string SystemFolder();
// The system's hosts file: "\etc\hosts".
std::string HostsFilePath();
// The folder of the running program ("" when unknown).
std::string ExecutableFolder();
// The process's working folder, Windows form ending in "\" ("" when it
// cannot be read). A relative path a caller hands in means a path below it.
std::string WorkingFolder();

}  // namespace platform
