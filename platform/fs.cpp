/*
 * Wraps the Linux file calls for callers that pass Windows or Linux paths: NativePath converts a
 * path before the kernel sees it, and WindowsPath converts the special folders back. File owns one
 * descriptor, and its Try methods report failures as an FsResult with the error number, the
 * operation and the path; many bool functions are thin forms that drop the reason. Whole-file
 * saves and copies write a temporary file in the target's folder and then rename it into place, so
 * readers find either the old content or the complete new one. Helpers that report through errno
 * save it across their clean-up calls, because their callers read it afterwards.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"
#include "platform/path.h"

namespace platform {

// An error number of 0 is turned into EIO, so a failure can never carry the number that means
// success.
FsResult FsResult::Failure(int err, std::string what) {
  FsResult r;
  r.err_ = err != 0 ? err : EIO;
  r.what_ = std::move(what);
  return r;
}

std::string FsResult::message() const {
  return ok() ? std::string() : what_ + ": " + std::strerror(err_);
}

namespace {

FsResult Failed(const std::string& op, const std::string& path, int err) {
  return FsResult::Failure(err, op + " " + path);
}

// Whole nanoseconds let two stamps be compared exactly, which the double from StampLocal cannot
// guarantee.
int64_t StampNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

DateTime StampLocal(const struct stat& st) {
  return UnixToLocal(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

// An empty path is refused before conversion. stat follows symbolic links, so the facts are those
// of the target.
bool StatPath(std::string_view path, struct stat& st) {
  if (path.empty()) return false;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

// Folder part of a Linux path ("." when none), and the name part.
std::string FolderOf(const std::string& native) {
  // "a" gives ".", "/a" gives "/", and "/a/b" gives "/a"; the root needs its own case because
  // cutting at position 0 would leave nothing.
  size_t p = native.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return native.substr(0, p);
}

// Stops at one character so that "/" stays the root and does not become empty.
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Loops because write may take only part of the data. On failure, the part already written stays
// in the file.
FsResult WriteAllFd(int fd, const void* buf, size_t len, const std::string& path) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", path, errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Creates a temporary file beside `native`; returns its descriptor and name.
int MakeTempBeside(const std::string& native, std::string& tmpName) {
  // The temporary file must be in the target's own folder, because rename cannot move a file to
  // another file system.
  std::string folder = FolderOf(native);
  std::string base = native.substr(native.find_last_of('/') == std::string::npos
                                       ? 0
                                       : native.find_last_of('/') + 1);
  // The name part of the temporary file stays within the longest name a
  // folder entry may have, however long the target's own name is.
  if (base.size() > 200) base.resize(200);
  // IsSaveTempFileName recognises this pattern, so the two must change together. With the base cut
  // to 200 bytes, the name is at most 209 long.
  tmpName = (folder == "/" ? std::string("/") : folder + "/") + "." + base + ".~XXXXXX";
  // mkostemp overwrites the X characters in place, which is how the caller learns the final name.
  int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
  return fd;
}

// A replacement keeps the old file's owner (where allowed) and mode; a new
// file gets 0644 (mkostemp made it 0600).
void KeepOwnerAndMode(int fd, const struct stat* old) {
  if (old) {
    // Ownership goes first, because changing it can clear the set-user-ID and set-group-ID bits
    // that fchmod then restores. A refusal is accepted: an unprivileged process may not give files
    // away.
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
    }
    ::fchmod(fd, old->st_mode & 07777);
  } else {
    ::fchmod(fd, 0644);
  }
}

// Renames without replacing an existing destination.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // Only these two errors mean that the flag is not supported. Others, such as EEXIST, are the
  // real answer and stay in errno for the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails when the name exists.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return false;
  // Folders cannot be hard-linked, so they are renamed after a look at the destination; a plain
  // rename would replace an empty folder there.
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Matches n from i against m from j, ignoring case by the code page's table. For "log12.txt" and
// "log*.txt", the star is tried at positions 3 and 4 and succeeds at 5, where ".txt" fits the
// rest.
bool MaskMatchAt(std::string_view n, size_t i, std::string_view m, size_t j) {
  while (j < m.size()) {
    char mc = m[j];
    if (mc == '*') {
      while (j < m.size() && m[j] == '*') ++j;
      if (j == m.size()) return true;
      // k may equal n.size(), because a star may also swallow the whole rest of the name.
      for (size_t k = i; k <= n.size(); ++k)
        if (MaskMatchAt(n, k, m, j)) return true;
      return false;
    }
    if (i >= n.size()) return false;
    if (mc != '?' && AnsiUpperChar(mc) != AnsiUpperChar(n[i])) return false;
    ++i;
    ++j;
  }
  // The mask is used up, so the name must be as well: "a.tx" does not match "a.txt".
  return i == n.size();
}

// Copies the bytes of an open source into a new temporary file beside
// `dstNative`; returns the temporary name ("" on failure, with errno set).
std::string CopyToTempBeside(int src, const std::string& dstNative, const struct stat& srcSt) {
  std::string tmp;
  int out = MakeTempBeside(dstNative, tmp);
  if (out < 0) return "";
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    // A single write may accept fewer bytes than were read, so the rest of the buffer is offered
    // again.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!ok) break;
  }
  if (ok) {
    ::fchmod(out, srcSt.st_mode & 07777);
    // Times are set after the data, since each write would move the modification time again.
    struct timespec ts[2];
    ts[0] = srcSt.st_atim;
    ts[1] = srcSt.st_mtim;
    ::futimens(out, ts);
    // The data must reach the disk before the caller renames the file into place; otherwise a
    // crash could leave the new name with incomplete content.
    if (::fsync(out) != 0) ok = false;
  }
  // close and unlink may change errno, so the value that explains the failure is kept and put
  // back.
  int err = errno;
  ::close(out);
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err;
    return "";
  }
  return tmp;
}

bool CopyNative(const std::string& from, const std::string& to, bool failIfExists) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  struct stat st;
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return false;
  }
  struct stat dst;
  // Refuses a folder as destination, and also the source itself under another name, such as a hard
  // or symbolic link, recognised by device and inode.
  if (::stat(to.c_str(), &dst) == 0) {
    if (failIfExists || S_ISDIR(dst.st_mode) ||
        (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)) {
      ::close(src);
      errno = failIfExists ? EEXIST : S_ISDIR(dst.st_mode) ? EISDIR : EINVAL;
      return false;
    }
  }
  std::string tmp = CopyToTempBeside(src, to, st);
  ::close(src);
  if (tmp.empty()) return false;
  // RenameNoReplace checks for the destination again, because another process may have created it
  // while the bytes were being copied.
  bool ok = failIfExists ? RenameNoReplace(tmp, to) : ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
  }
  return ok;
}

// Something that is already gone counts as deleted, so the function still succeeds when another
// process removes entries at the same time.
bool DeleteTreeNative(const std::string& native) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a folder is removed as a link and the
  // folder it points to stays untouched.
  if (::lstat(native.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(native.c_str()) == 0 || errno == ENOENT;
  DIR* d = ::opendir(native.c_str());
  if (d) {
    // Names are collected first, so nothing is removed while the folder is being read and no
    // descriptor stays open for each level of recursion.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // Results of the children are not needed: whatever could not be deleted keeps the folder
    // non-empty, and the rmdir below then fails.
    for (auto& n : names) DeleteTreeNative(native + "/" + n);
  }
  return ::rmdir(native.c_str()) == 0 || errno == ENOENT;
}

std::string WithTrailingBackslash(std::string s) {
  if (!s.empty() && s.back() != '\\') s += '\\';
  return s;
}

}  // namespace

// ---- File ----

File::~File() { Close(); }

File::File(File&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      openedSize_(o.openedSize_),
      openedNs_(o.openedNs_),
      device_(o.device_),
      inode_(o.inode_) {
  // Ownership has moved; without this the source's destructor would close the descriptor that this
  // object now uses.
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  // On self-assignment, Close() would throw away the very descriptor that is to be kept.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    openedSize_ = o.openedSize_;
    openedNs_ = o.openedNs_;
    device_ = o.device_;
    inode_ = o.inode_;
    o.fd_ = -1;
  }
  return *this;
}

bool File::Open(std::string_view path, OpenMode mode) { return TryOpen(path, mode).ok(); }

// Whatever was open before is closed even if this open fails. path_ is set before the attempt so
// that error messages can name the file.
FsResult File::TryOpen(std::string_view path, OpenMode mode) {
  Close();
  if (path.empty()) return Failed("open", "", ENOENT);
  path_ = NativePath(path);
  return OpenNative(mode, false);
}

// Takes an exclusive flock on the file itself, held until the descriptor is closed. With wait
// false, a lock held elsewhere comes back at once as a "lock" failure.
FsResult File::TryOpenLocked(std::string_view path, OpenMode mode, bool wait) {
  Close();
  if (path.empty()) return Failed("open", "", ENOENT);
  path_ = NativePath(path);
  return OpenNative(mode, true, wait);
}

// Opens path_ and records the size, stamp and identity found. With lock set, the loop repeats
// until the locked file is still the one that path_ names.
FsResult File::OpenNative(OpenMode mode, bool lock, bool wait) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::OpenAlways: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  // A locked open empties the file only once it holds the lock.
  const bool truncate = lock && (flags & O_TRUNC);
  flags &= truncate ? ~O_TRUNC : ~0;
  int fd;
  struct stat st;
  for (;;) {
    do {
      fd = ::open(path_.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failed("open", path_, errno);
    // This shortcut saves the fstat. Device and inode stay 0 from Close(), and Identity() fetches
    // them if they are asked for.
    if (mode == OpenMode::CreateNew && !lock) {
      // Made by this open: empty, no folder, and written now.
      fd_ = fd;
      openedSize_ = 0;
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      openedNs_ = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      return {};
    }
    if (lock) {
      while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return Failed("lock", path_, err);
      }
    }
    // Linux lets a folder be opened for reading, so the open alone does not rule one out.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return Failed("open", path_, err);
    }
    if (!lock) break;
    // Deleted or replaced while this waited for the lock: the lock is on a
    // file nobody opens by the path any more.
    struct stat now;
    // The file must still have a name, and path_ must lead to the same device and inode; otherwise
    // the descriptor is closed, which drops the lock, and the path is opened afresh.
    if (st.st_nlink > 0 && ::stat(path_.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      break;
    ::close(fd);
  }
  if (truncate && st.st_size != 0) {
    // The second fstat refreshes st, so the size and stamp recorded below describe the emptied
    // file.
    if (::ftruncate(fd, 0) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Failed("truncate", path_, err);
    }
  }
  fd_ = fd;
  openedSize_ = static_cast<uint64_t>(st.st_size);
  openedNs_ = StampNs(st);
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return {};
}

// Creates a file without a name in the folder. It vanishes when closed unless TryLinkAs has named
// it, so an interrupted write leaves nothing to clean up.
FsResult File::TryOpenUnnamed(std::string_view folder) {
  Close();
  if (folder.empty()) return Failed("open", "", ENOENT);
  path_ = StripTrailingSlashes(NativePath(folder));
  int fd;
  do {
    fd = ::open(path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed("open", path_, errno);
  fd_ = fd;
  openedSize_ = 0;
  openedNs_ = 0;
  return {};
}

// Gives the open file a name. A link never replaces an existing entry, so a taken name is a
// failure with EEXIST.
FsResult File::TryLinkAs(std::string_view path) {
  if (fd_ < 0) return Failed("link", path_, EBADF);
  const std::string to = NativePath(path);
  // By the descriptor itself; where the process may not (older kernels
  // want CAP_DAC_READ_SEARCH for it), through /proc.
  if (::linkat(fd_, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != ENOENT && errno != EPERM) return Failed("link", to, errno);
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // The /proc entry is a symbolic link, and the flag makes linkat link the open file behind it
  // instead of that entry.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return Failed("link", to, errno);
}

// Opens a temporary file beside path with the owner and mode of the file it is to replace.
// Renaming or deleting tmpPath is left to the caller; Close() only closes the descriptor.
bool File::CreateTempBeside(std::string_view path, std::string& tmpPath) {
  Close();
  if (path.empty()) return false;
  const std::string native = NativePath(path);
  const int fd = MakeTempBeside(native, tmpPath);
  if (fd < 0) return false;
  struct stat old;
  KeepOwnerAndMode(fd, ::stat(native.c_str(), &old) == 0 ? &old : nullptr);
  fd_ = fd;
  path_ = tmpPath;
  return true;
}

// May be called repeatedly. Clearing the inode marks the identity as unknown for the next file,
// and closing also releases a lock taken by TryOpenLocked.
void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  device_ = inode_ = 0;
}

// Makes one successful read, so got may be less than len before the end of the file; success with
// got at 0 means the end when len is not 0.
FsResult File::TryRead(void* buf, size_t len, size_t& got) {
  got = 0;
  if (fd_ < 0) return Failed("read", path_, EBADF);
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return {};
    }
    if (errno != EINTR) return Failed("read", path_, errno);
  }
}

FsResult File::TryWrite(const void* buf, size_t len) {
  if (fd_ < 0) return Failed("write", path_, EBADF);
  return WriteAllFd(fd_, buf, len, path_);
}

// Unlike TryRead, goes on until len bytes or the end of the file, and leaves the file position
// alone. After an error, got still tells how many bytes arrived.
FsResult File::TryReadAt(uint64_t offset, void* buf, size_t len, size_t& got) {
  got = 0;
  if (fd_ < 0) return Failed("read", path_, EBADF);
  char* p = static_cast<char*>(buf);
  while (got < len) {
    ssize_t n = ::pread(fd_, p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("read", path_, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {};
}

// Leaves the file position alone. On a file opened with OpenMode::Append, Linux adds the data at
// the end whatever the offset.
FsResult File::TryWriteAt(uint64_t offset, const void* buf, size_t len) {
  if (fd_ < 0) return Failed("write", path_, EBADF);
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = ::pwrite(fd_, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A size beyond the present end extends the file with zero bytes.
FsResult File::TryTruncate(uint64_t size) {
  // With no open file, ftruncate is never called and errno would be a leftover, so EBADF is
  // reported instead.
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return Failed("truncate", path_, fd_ < 0 ? EBADF : errno);
  return {};
}

FsResult File::TrySync() {
  if (fd_ < 0 || ::fsync(fd_) != 0) return Failed("sync", path_, fd_ < 0 ? EBADF : errno);
  return {};
}

// Reads from the current position, not from the start. On failure, out keeps what was read so far.
FsResult File::TryReadRest(std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    size_t n = 0;
    if (FsResult r = TryRead(buf, sizeof buf, n); !r) return r;
    if (n == 0) return {};
    out.append(buf, n);
  }
}

// Positions past the end are accepted; the file grows only when something is written there. On
// failure, at is left unchanged.
FsResult File::TrySeek(uint64_t offset, uint64_t& at) {
  const off_t r = fd_ < 0 ? -1 : ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) return Failed("seek", path_, fd_ < 0 ? EBADF : errno);
  at = static_cast<uint64_t>(r);
  return {};
}

FsResult File::TrySeekToEnd(uint64_t& at) {
  const off_t r = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
  if (r < 0) return Failed("seek", path_, fd_ < 0 ? EBADF : errno);
  at = static_cast<uint64_t>(r);
  return {};
}

FsResult File::TrySize(uint64_t& size) {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return Failed("stat", path_, fd_ < 0 ? EBADF : errno);
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

FsResult File::TryPosition(uint64_t& at) {
  const off_t r = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_CUR);
  if (r < 0) return Failed("seek", path_, fd_ < 0 ? EBADF : errno);
  at = static_cast<uint64_t>(r);
  return {};
}

// Returns what the open recorded, without a system call; later writes do not show here.
// SizeAndTimeNs asks the kernel for the present values.
bool File::OpenedSizeAndTimeNs(uint64_t& size, int64_t& modifiedNs) const {
  if (fd_ < 0) return false;
  size = openedSize_;
  modifiedNs = openedNs_;
  return true;
}

// Device and inode together identify a file however its path is spelled. An inode of 0 means not
// yet known, and the looked-up values are kept until Close().
bool File::Identity(uint64_t& device, uint64_t& inode) const {
  if (fd_ < 0) return false;
  if (inode_ == 0) {  // not looked at by the open (a new or unnamed file)
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
  }
  device = device_;
  inode = inode_;
  return true;
}

// The note is an extended attribute of the file, in the "user." namespace that ordinary processes
// may use. A missing note, or one longer than maxBytes, gives false and an empty out.
bool File::ReadNote(const char* name, std::string& out, size_t maxBytes) const {
  out.clear();
  if (fd_ < 0) return false;
  const std::string key = std::string("user.") + name;
  out.resize(maxBytes);
  const ssize_t n = ::fgetxattr(fd_, key.c_str(), out.data(), maxBytes);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n >= 0;
}

bool File::WriteNote(const char* name, std::string_view text) const {
  if (fd_ < 0) return false;
  const std::string key = std::string("user.") + name;
  // Flags of 0 create the attribute or replace its whole value, so a shorter note leaves nothing
  // of the old one behind.
  return ::fsetxattr(fd_, key.c_str(), text.data(), text.size(), 0) == 0;
}

bool File::SizeAndTimeNs(uint64_t& size, int64_t& modifiedNs) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  modifiedNs = StampNs(st);
  return true;
}

// ---- Whole files ----

FsResult TryReadWholeFile(std::string_view path, std::string& out) {
  out.clear();
  File f;
  if (FsResult r = f.TryOpen(path, OpenMode::Read); !r) return r;
  FsResult r = f.TryReadRest(out);
  // A caller never sees part of a file: a failed read discards what had arrived.
  if (!r) out.clear();
  return r;
}

bool ReadWholeFile(std::string_view path, std::string& out) {
  return TryReadWholeFile(path, out).ok();
}

// The order is temporary file, owner and mode, data, sync, close, rename. A failure at any step
// skips the later ones, removes the temporary file and leaves the old file as it was.
FsResult TryWriteFileAtomic(std::string_view path, std::string_view data) {
  std::string native = path.empty() ? std::string() : NativePath(path);
  if (native.empty() || native.back() == '/')
    return Failed("open", native, native.empty() ? ENOENT : EISDIR);
  struct stat old;
  bool hadOld = ::stat(native.c_str(), &old) == 0;
  if (hadOld && S_ISDIR(old.st_mode)) return Failed("open", native, EISDIR);
  std::string tmp;
  int fd = MakeTempBeside(native, tmp);
  if (fd < 0) return Failed("create temporary file for", native, errno);
  KeepOwnerAndMode(fd, hadOld ? &old : nullptr);
  FsResult r = WriteAllFd(fd, data.data(), data.size(), native);
  // An empty file has no data that could reach the disk after its name:
  // the rename alone replaces the old one whole.
  if (r && !data.empty() && ::fsync(fd) != 0) r = Failed("sync", native, errno);
  // The descriptor is closed even after an earlier failure, but a close error is reported only
  // when there is nothing earlier to report.
  if (::close(fd) != 0 && r) r = Failed("close", native, errno);
  if (r && ::rename(tmp.c_str(), native.c_str()) != 0) r = Failed("rename", native, errno);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

bool WriteFileAtomic(std::string_view path, std::string_view data) {
  return TryWriteFileAtomic(path, data).ok();
}

// The append mode makes the kernel place each write at the current end, so a file grown by another
// process in the meantime is not overwritten.
FsResult TryAppendToFile(std::string_view path, std::string_view data) {
  File f;
  if (FsResult r = f.TryOpen(path, OpenMode::Append); !r) return r;
  return f.TryWrite(data);
}

bool AppendToFile(std::string_view path, std::string_view data) {
  return TryAppendToFile(path, data).ok();
}

// ---- Facts ----

bool GetFileInfo(std::string_view path, FileInfo& info) {
  struct stat st;
  if (!StatPath(path, st)) return false;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified = StampLocal(st);
  info.modifiedNs = StampNs(st);
  return true;
}

bool PathExists(std::string_view path) {
  struct stat st;
  return StatPath(path, st);
}

// True for anything that is not a folder, devices and pipes included.
bool IsFile(std::string_view path) {
  struct stat st;
  return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

// Gives -1 for a missing file, so that an empty one can be told apart.
int64_t FileSize(std::string_view path) {
  struct stat st;
  return StatPath(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

DateTime FileModTime(std::string_view path) {
  struct stat st;
  return StatPath(path, st) ? StampLocal(st) : 0;
}

int64_t FileModTimeNs(std::string_view path) {
  struct stat st;
  return StatPath(path, st) ? StampNs(st) : 0;
}

// Needs write access to the file, since it is opened for reading and writing; a folder therefore
// fails.
bool SetFileModTime(std::string_view path, DateTime localTime) {
  File f;
  if (!f.Open(path, OpenMode::ReadWrite)) return false;
  double unix = LocalToUnix(localTime);
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time as it is.
  ts[0].tv_nsec = UTIME_OMIT;
  // Rounding down keeps the nanoseconds non-negative: -0.25 becomes -1 s plus 750000000 ns.
  double whole = std::floor(unix);
  ts[1].tv_sec = static_cast<time_t>(whole);
  ts[1].tv_nsec = static_cast<long>(std::llround((unix - whole) * 1e9));
  // Rounding can give exactly one full second, which futimens would refuse as a nanosecond value.
  if (ts[1].tv_nsec >= 1000000000L) {
    ts[1].tv_sec += 1;
    ts[1].tv_nsec -= 1000000000L;
  }
  return ::futimens(f.NativeHandle(), ts) == 0;
}

// ---- Folders ----

bool CreateFolder(std::string_view path) {
  if (path.empty()) return false;
  std::string native = StripTrailingSlashes(NativePath(path));
  if (native.empty()) return false;
  // Fails when the folder already exists, whereas CreateFolders accepts that, and the parent must
  // be there.
  return ::mkdir(native.c_str(), 0755) == 0;
}

// Recurses to the nearest existing ancestor and creates downwards from it: for "/a/b/c" with only
// "/a" present, "/a/b" is made first. Folders already made stay when a later step fails.
bool CreateFolders(std::string_view path) {
  if (path.empty()) return false;
  std::string native = StripTrailingSlashes(NativePath(path));
  if (native.empty()) return false;
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t p = native.find_last_of('/');
  if (p != std::string::npos && p > 0) {
    std::string parent = native.substr(0, p);
    if (!CreateFolders(parent)) return false;
  }
  if (::mkdir(native.c_str(), 0755) == 0) return true;
  // Another process may have created the folder since the stat above; that is a success as long as
  // it really is a folder.
  return errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFolder(std::string_view path) {
  if (path.empty()) return false;
  std::string native = StripTrailingSlashes(NativePath(path));
  return ::rmdir(native.c_str()) == 0;
}

bool MatchFileMask(std::string_view name, std::string_view mask) {
  // As on Windows, "*.*" means every name, even one without a dot.
  if (mask.empty() || mask == "*" || mask == "*.*") return true;
  if (MaskMatchAt(name, 0, mask, 0)) return true;
  // A trailing ".*" may also stand for no extension: "readme" fails against "read*.*" but matches
  // once the mask is cut to "read*".
  if (mask.size() > 2 && mask.substr(mask.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos)
    return MaskMatchAt(name, 0, mask.substr(0, mask.size() - 2), 0);
  return false;
}

// An empty result with true means that nothing matched; false means that the folder could not be
// opened.
bool ListFolder(std::string_view folder, std::string_view mask, std::vector<DirEntry>& out) {
  out.clear();
  if (folder.empty()) return false;
  std::string native = StripTrailingSlashes(NativePath(folder));
  if (native.empty()) return false;
  DIR* d = ::opendir(native.c_str());
  if (!d) return false;
  std::string prefix = native == "/" ? "/" : native + "/";
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!MatchFileMask(n, mask)) continue;
    DirEntry de;
    de.name = n;
    struct stat st;
    std::string full = prefix + n;
    if (::lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
    de.isDir = S_ISDIR(st.st_mode);
    de.isLink = S_ISLNK(st.st_mode);
    // A link reports its target's size and times, or its own when the target is missing. isDir was
    // set from the link itself, so a link to a folder is not listed as a folder.
    if (de.isLink) {
      struct stat target;
      if (::stat(full.c_str(), &target) == 0) st = target;
    }
    de.size = de.isDir ? 0 : static_cast<uint64_t>(st.st_size);
    de.modified = StampLocal(st);
    de.modifiedNs = StampNs(st);
    out.push_back(std::move(de));
  }
  ::closedir(d);
  // readdir returns entries in no useful order; sorting by bytes makes the listing repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// ---- Moving, copying, deleting ----

FsResult TryMoveFile(std::string_view from, std::string_view to, bool replace) {
  if (from.empty() || to.empty()) return Failed("move", std::string(from), EINVAL);
  std::string src = StripTrailingSlashes(NativePath(from));
  std::string dst = StripTrailingSlashes(NativePath(to));
  bool ok = replace ? ::rename(src.c_str(), dst.c_str()) == 0 : RenameNoReplace(src, dst);
  if (ok) return {};
  // Saved at once, because the lstat below may overwrite the reason for the failed rename.
  const int err = errno;
  struct stat st;
  // Copying is the way out only for a regular file that crosses file systems; folders and links
  // report the rename's error.
  if (err != EXDEV || ::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failed("move to " + dst, src, err);
  // Another file system: copy, then remove the source.
  if (!CopyNative(src, dst, !replace)) return Failed("copy to " + dst, src, errno);
  // If the source cannot be removed, the finished copy stays and the move is reported as failed,
  // so both files exist.
  if (::unlink(src.c_str()) != 0) return Failed("delete", src, errno);
  return {};
}

bool MoveFile(std::string_view from, std::string_view to, bool replace) {
  return TryMoveFile(from, to, replace).ok();
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  if (from.empty() || to.empty()) return false;
  return CopyNative(NativePath(from), NativePath(to), failIfExists);
}

// Adds a second name for the same file data; it fails when newName exists or lies on another file
// system.
bool LinkFile(std::string_view existing, std::string_view newName) {
  if (existing.empty() || newName.empty()) return false;
  return ::link(NativePath(existing).c_str(), NativePath(newName).c_str()) == 0;
}

std::string RealPath(std::string_view path) {
  const std::string native = NativePath(path);
  if (native.empty()) return "";
  // Given a null buffer, realpath allocates the result, which must go back through free. It fails
  // if the path does not exist.
  char* r = ::realpath(native.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  std::free(r);
  return out;
}

bool IsSameFile(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa, sb;
  if (::stat(NativePath(a).c_str(), &sa) != 0 || ::stat(NativePath(b).c_str(), &sb) != 0)
    return false;
  // Compares the files reached, not the spelling, so hard links and symbolic links to one file
  // count as the same.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Ten is the shortest possible name: the leading dot, one character of the original name and the
// eight of ".~XXXXXX".
bool IsSaveTempFileName(std::string_view n) {
  // ".<name>.~XXXXXX": the pattern MakeTempBeside gives to mkostemp.
  return n.size() >= 10 && n[0] == '.' && n.compare(n.size() - 8, 2, ".~") == 0;
}

int RemoveStaleTempFiles(std::string_view folder, int minAgeSeconds) {
  return RemoveStaleTempFiles(folder, minAgeSeconds, {});
}

// Deletes plain files that are old enough and either carry the save pattern or end in one of the
// endings, and returns how many were really deleted.
int RemoveStaleTempFiles(std::string_view folder, int minAgeSeconds,
                         std::span<const std::string_view> endings) {
  std::vector<DirEntry> entries;
  if (!ListFolder(folder, "*", entries)) return 0;
  const std::string prefix = StripTrailingSlashes(NativePath(folder)) + "/";
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Files modified after this moment are kept: with a minAgeSeconds of 3600, anything touched
  // within the last hour stays.
  const int64_t limitNs = (static_cast<int64_t>(now.tv_sec) - minAgeSeconds) * 1000000000LL +
                          static_cast<int64_t>(now.tv_nsec);
  int removed = 0;
  for (const DirEntry& e : entries) {
    const std::string& n = e.name;
    if (e.isDir || e.isLink) continue;
    bool leftover = IsSaveTempFileName(n);
    for (size_t i = 0; !leftover && i < endings.size(); ++i) {
      const std::string_view end = endings[i];
      // The name must be longer than the ending, so a file called exactly ".tmp" is not taken for
      // a leftover of ".tmp".
      if (n.size() <= end.size()) continue;
      leftover = std::equal(end.begin(), end.end(), n.end() - static_cast<long>(end.size()),
                            [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                            });
    }
    if (!leftover) continue;
    // A recent file may belong to a save still running in another process.
    if (e.modifiedNs > limitNs) continue;
    if (::unlink((prefix + n).c_str()) == 0) ++removed;
  }
  return removed;
}

bool DeleteFile(std::string_view path) {
  if (path.empty()) return false;
  // Linux refuses to unlink a folder (EISDIR): no look at it first.
  return ::unlink(NativePath(path).c_str()) == 0;
}

bool DeleteTree(std::string_view path) {
  if (path.empty()) return false;
  std::string native = StripTrailingSlashes(NativePath(path));
  // The root itself is refused; trailing slashes were stripped first, so "//" is caught as well.
  if (native.empty() || native == "/") return false;
  return DeleteTreeNative(native);
}

// ---- Special folders ----

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string s = (t && *t) ? t : "/tmp";
  return WithTrailingBackslash(WindowsPath(s));
}

std::string SystemFolder() { return "\\etc\\"; }

std::string HostsFilePath() { return "\\etc\\hosts"; }

std::string ExecutableFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  size_t p = exe.find_last_of('/');
  if (p == std::string::npos) return "";
  return WindowsPath(exe.substr(0, p + 1));
}

std::string WorkingFolder() {
  // With a null buffer, the C library allocates as much as the path needs, and free releases it.
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return "";
  std::string folder(cwd);
  std::free(cwd);
  // Every other folder lacks the final slash; the root already ends in one and must not get a
  // second.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return WindowsPath(folder);
}

}  // namespace platform
