// Advisory locks that other processes see: several processes (the services,
// an administration tool, a web administration process) share one
// installation, so every read-modify-write or append of a shared store file
// runs under the file's lock.
//
// The lock is flock(2) on a lock file beside the store file,
// "<folder>/.<name>.lock", created (empty) when missing and never removed:
// the store file itself may be replaced by a rename, the lock file stays.
// Its contents are only what a holder notes in it for the next one
// (WriteNote), never the store file's data. (A file that only one module's
// code opens may instead be locked on its own open file, with no lock file:
// File::TryOpenLocked in platform/fs.h.)
// The kernel releases the locks of a process that dies.
//
// Order: a caller takes the in-process lock that guards the file first, then
// the file lock; nothing else is waited for while a file lock is held except
// what comes later in the in-process order. Within one thread the lock is
// re-entrant: a nested FileLock on a file the thread already holds
// exclusively (or holds shared, asking shared) only counts; asking
// exclusive while holding shared converts the held lock.
//
// In one process, two threads taking the same file's lock exclude each
// other as two processes would (each takes its own open of the lock file).
#pragma once
#include <string>
#include <string_view>

namespace platform {

enum class LockMode { Shared, Exclusive };

class FileLock {
 public:
  FileLock() = default;
  // Locks the store file `path` (Windows form or Linux path); waits for it.
  FileLock(std::string_view path, LockMode mode) { Lock(path, mode); }
  ~FileLock() { Unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // False when the lock file cannot be opened or created (missing folder,
  // no permission): the caller goes on unlocked, as it would have before,
  // and its own open of the store file then fails the same way.
  bool Lock(std::string_view path, LockMode mode);
  void Unlock();
  bool held() const { return !key_.empty(); }

  // A short note kept at the start of the lock file, for whoever holds the
  // lock next (a writer's "where I left the file"); read and written on the
  // lock's own open file, so it costs no further open. Notes of one fixed
  // width: a write does not shorten the file. False when not held.
  bool ReadNote(std::string& out, size_t maxBytes = 256) const;
  bool WriteNote(std::string_view text) const;

 private:
  std::string key_;  // the lock file's Linux path while held
};

// The lock file of a store file ("<folder>/.<name>.lock", Linux form).
std::string LockFileOf(std::string_view path);
// Whether a folder entry's name is a lock file of ours.
bool IsLockFileName(std::string_view name);

}  // namespace platform
