#include "store/packages.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "core/folders.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/xml.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/resolve.h"
#include "store/logwriter.h"

namespace store {
namespace {

constexpr size_t kBlock = 65536;
constexpr int64_t kMaxEntryBytes = INT32_MAX;
constexpr size_t kOldNameField = 256;

void PutLE32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

int32_t GetLE32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// Reads exactly len bytes unless the file ends first or a read fails
// (`error` then holds the failure; nothing is read once it does); the count
// read.
size_t ReadFull(platform::File& f, void* buf, size_t len, platform::FsResult& error) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < len && error) {
    size_t n = 0;
    error = f.TryRead(p + done, len - done, n);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::vector<std::string> SplitLowerList(std::string_view text) {
  core::TStringArray items;
  core::SplitToArray(platform::AnsiLowerCase(text), ';', items, true);
  return std::vector<std::string>(items.begin(), items.end());
}

// The error log's line type (the one LogSystemError writes).
constexpr uint8_t kErrorLogType = 11;

// A name as a log line may show it: control characters become "?".
std::string Printable(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == '\x7f') c = '?';
  return out;
}

// Whether a file or folder name of the file system goes into a package as
// it is: the reader refuses a control character or ":" in a name, and reads
// "\" and "/" as separators.
bool StorableNamePart(std::string_view part) {
  for (char c : part)
    if (static_cast<unsigned char>(c) < 32 || c == ':' || c == '\\' || c == '/') return false;
  return !part.empty();
}

// Ends a zlib stream whatever path leaves the scope.
struct DeflateStream {
  z_stream z{};
  bool ok = false;
  DeflateStream() { ok = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~DeflateStream() {
    if (ok) deflateEnd(&z);
  }
};
struct InflateStream {
  z_stream z{};
  bool ok = false;
  InflateStream() { ok = inflateInit(&z) == Z_OK; }
  ~InflateStream() {
    if (ok) inflateEnd(&z);
  }
};

// ---- writing ----

class PackageWriter {
 public:
  platform::File pkg;
  std::string packageFile;
  bool compress = false;
  std::vector<std::string> exclude;
  bool recursive = false;
  int64_t maxSize = 0;
  uint32_t oldestStamp = 0;  // 0: no age limit
  bool deleteSource = false;
  std::string inside;             // not empty: files must lie inside it
  int64_t maxPackageBytes = 0;    // > 0: the package file's bound
  bool tooLarge = false;          // the bound stopped the build
  // A failure of the package file outside an entry (the caller logs it)...
  platform::FsResult pkgError;
  // ...and one while an entry is written (logged with the entry's source).
  platform::FsResult entryError;

  // False fails the package; the error is in the log.
  bool AddFile(const std::string& source, const std::string& name) {
    if (platform::IsSameFile(source, packageFile)) return true;  // never pack ourselves
    if (name.size() > kPackageMaxName) return Fail("BuildPackage", source, ENAMETOOLONG);
    // A name of blanks alone would read as the end of the package.
    if (core::Trim(name).empty()) return LeftOut(source, "its name cannot be stored");
    platform::File in;
    if (!in.Open(source, platform::OpenMode::Read)) {
      const int err = errno;
      if (!platform::PathExists(source)) return true;  // gone since the listing
      return Fail("BuildPackage", source, err ? err : EIO);
    }
    if (!inside.empty() && !platform::OpenFileResolvesInside(in, inside))
      return LeftOut(source, "it lies outside " + inside);
    uint64_t start = 0;
    if (pkgError = pkg.TryPosition(start); !pkgError) return false;
    {
      std::string head;
      head.push_back(static_cast<char>(name.size()));
      head.append(name);
      head.append(4, '\0');
      const uint64_t sizePos = start + 1 + name.size();
      // A file that grows while it is read is packed as far as it reached
      // when it was opened (a busy log would otherwise never end).
      uint64_t limit = 0;
      if (entryError = pkg.TryWrite(head); entryError) entryError = in.TrySize(limit);
      int64_t written = !entryError ? -3 : compress ? Deflate(in, limit) : Copy(in, limit);
      uint8_t size[4];
      PutLE32(size, static_cast<int32_t>(written));
      if (written >= 0) entryError = pkg.TryWriteAt(sizePos, size, 4);
      if (!entryError) {
        Truncate(start);
        return Fail("BuildPackage", source, entryError.error());
      }
      if (written == kOverBound) {
        Truncate(start);
        tooLarge = true;
        return false;
      }
      if (written < 0) {
        Truncate(start);
        return Fail(compress ? "deflate" : "BuildPackage", source, written == -2 ? EFBIG : EIO);
      }
    }
    in.Close();
    if (deleteSource) {
      // the entry is on disk before its source goes
      if (pkgError = pkg.TrySync(); !pkgError) return false;
      if (!platform::DeleteFile(source)) LogSystemError("DeleteFile", source, false, 0);
    }
    return true;
  }

  bool AddFolder(const std::string& root, const std::string& rel, const std::string& prefix) {
    std::vector<platform::DirEntry> entries;
    const std::string folder = root + rel;
    if (!platform::ListFolder(folder, "*", entries)) {
      const int err = errno;
      if (!platform::PathExists(folder)) return true;
      return Fail("ListFolder", folder, err ? err : EIO);
    }
    for (const auto& e : entries) {
      const std::string path = folder + e.name;
      if (!StorableNamePart(e.name)) {
        if (e.isDir ? recursive : !Skipped(e)) LeftOut(path, "its name cannot be stored");
        continue;
      }
      if (e.isDir) {
        if (recursive && !AddFolder(root, rel + e.name + "\\", prefix)) return false;
        continue;
      }
      if (e.isLink && platform::IsDirectory(path)) continue;  // links to folders are not followed
      if (Skipped(e)) continue;
      if (!AddFile(path, prefix + rel + e.name)) return false;
    }
    return true;
  }

  // Logs a file or folder the package leaves out; the build goes on.
  static bool LeftOut(const std::string& path, const std::string& why) {
    WriteLog(0, kErrorLogType, "SYSTEM", "BuildPackage: " + Printable(path) + " left out: " + why, 1);
    return true;
  }

 private:
  bool Skipped(const platform::DirEntry& e) const {
    // Lock files and the temporaries of saves in progress belong to the
    // processes running here, never to a package.
    if (platform::IsLockFileName(e.name) || platform::IsSaveTempFileName(e.name)) return true;
    const std::string lower = platform::AnsiLowerCase(e.name);
    for (const auto& pattern : exclude)
      if (core::MatchWildcard(lower, pattern)) return true;
    if (maxSize > 0 && static_cast<int64_t>(e.size) > maxSize) return true;
    if (oldestStamp != 0 && platform::DateTimeToDosStamp(e.modified) < oldestStamp) return true;
    return false;
  }

  static bool Fail(const char* function, const std::string& file, int err) {
    LogSystemError(function, file, false, err);
    return false;
  }

  // Whether `more` bytes written at the package's position pass its bound.
  bool PastBound(size_t more) {
    if (maxPackageBytes <= 0) return false;
    uint64_t at = 0;
    if (entryError = pkg.TryPosition(at); !entryError) return true;  // the caller sees the error
    return static_cast<int64_t>(at + more) > maxPackageBytes;
  }

  // Drops a half-written entry, so the package ends after its last whole
  // one. Best effort: the entry's own failure is what gets reported.
  void Truncate(uint64_t size) {
    uint64_t at = 0;
    if (pkg.TryTruncate(size)) (void)pkg.TrySeek(size, at);
  }

  // Reads the next block, never past `limit` bytes of the file in all; 0 at
  // the end and after a read error (entryError).
  size_t ReadUpTo(platform::File& in, uint8_t* buf, size_t len, uint64_t& limit) {
    if (limit == 0) return 0;
    size_t n = 0;
    entryError = in.TryRead(buf, static_cast<size_t>(std::min<uint64_t>(len, limit)), n);
    limit -= n;
    return n;
  }

  static constexpr int64_t kOverBound = -4;

  // Bytes copied; -2 when the entry grew over the format's limit, -3 after a
  // read or write error (entryError), kOverBound past maxPackageBytes.
  int64_t Copy(platform::File& in, uint64_t limit) {
    std::vector<uint8_t> buf(kBlock);
    int64_t total = 0;
    while (true) {
      size_t n = ReadUpTo(in, buf.data(), buf.size(), limit);
      if (!entryError) return -3;
      if (n == 0) break;
      total += static_cast<int64_t>(n);
      if (total > kMaxEntryBytes) return -2;
      if (PastBound(n)) return entryError ? kOverBound : -3;
      if (entryError = pkg.TryWrite(buf.data(), n); !entryError) return -3;
    }
    return total;
  }

  // Compressed bytes written; -1 when compression failed, -2 over the limit,
  // -3 after a read or write error (entryError), kOverBound past
  // maxPackageBytes.
  int64_t Deflate(platform::File& in, uint64_t limit) {
    DeflateStream d;
    if (!d.ok) return -1;
    std::vector<uint8_t> inBuf(kBlock), outBuf(kBlock);
    int64_t total = 0;
    bool end = false;
    while (!end) {
      size_t n = ReadUpTo(in, inBuf.data(), inBuf.size(), limit);
      if (!entryError) return -3;
      end = n == 0;
      d.z.next_in = inBuf.data();
      d.z.avail_in = static_cast<uInt>(n);
      const int flush = end ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        d.z.next_out = outBuf.data();
        d.z.avail_out = static_cast<uInt>(outBuf.size());
        rc = deflate(&d.z, flush);
        if (rc == Z_STREAM_ERROR) return -1;
        const size_t have = outBuf.size() - d.z.avail_out;
        total += static_cast<int64_t>(have);
        if (total > kMaxEntryBytes) return -2;
        if (have && PastBound(have)) return entryError ? kOverBound : -3;
        if (have && !(entryError = pkg.TryWrite(outBuf.data(), have))) return -3;
      } while (d.z.avail_out == 0 || (end && rc != Z_STREAM_END));
      if (end && rc != Z_STREAM_END) return -1;
    }
    return total;
  }
};

// ---- reading ----

std::string Trimmed(std::string_view s) { return core::Trim(s); }

// The lexical form of a Windows-form path: "." and ".." resolved, "\"
// between components, a leading "\" kept.
std::string Normalise(std::string_view path) {
  const std::string native = platform::NativePath(path);
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : native) {
    if (c == '/') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  std::string out;
  for (const auto& p : parts) out += "\\" + p;
  return out;
}

// Absolute by itself (leading separator, drive, any ":"), or holding a
// control character (a zero byte would cut the name where the system opens it).
bool AbsoluteByItself(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32) return true;
  return !name.empty() && (name[0] == '\\' || name[0] == '/' || name.find(':') != std::string_view::npos);
}

// A name "..\" + an absolute path: the absolute part made relative.
std::string MapAbsoluteAfterParent(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "..\\") != 0) return name;
  std::string rest = name.substr(3);
  size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == '\\' || rest[skip] == '/')) ++skip;
  const bool leadingSep = skip > 0;
  rest.erase(0, skip);
  const bool drive = rest.size() >= 2 && rest[1] == ':' &&
                     ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (drive) {
    rest.erase(1, 1);
  } else if (!leadingSep) {
    return name;
  }
  return "..\\" + rest;
}

struct StagedEntry {
  std::string target;  // Windows form, normalised
  std::string staged;  // the unpacked file in the staging folder
};

class PackageReader {
 public:
  std::string target;  // ends in "\"
  std::string bound;   // ends in "\"
  std::string staging; // ends in "\"
  // Links followed, every file lands inside the target: a link in the way
  // that leads out of it refuses the package. Otherwise names are bounded
  // as text only.
  bool confined = false;
  bool overwrite = true;
  std::string keepList;  // lower-cased
  std::vector<std::string> onlyList;
  ExtractBounds* bounds = nullptr;  // what extractions may still unpack
  uint64_t fileSize = 0;            // of the package file
  platform::FsResult error;  // the read or write error that stopped Unpack

  // False: damaged, hostile or unreadable (error); nothing has been written
  // outside staging.
  bool Unpack(platform::File& f, int64_t startOffset) {
    uint8_t head[8];
    if (!SeekTo(f, startOffset)) return false;
    size_t got = ReadFull(f, head, 8, error);
    int32_t version = 0;
    bool compressed = false;
    if (got == 8 && std::memcmp(head, kPackageMagic, 4) == 0) {
      if (GetLE32(head + 4) != kPackageHeaderExtension) return false;
      uint8_t ext[kPackageHeaderExtension];
      if (ReadFull(f, ext, sizeof ext, error) != sizeof ext) return false;
      if (ext[0] > 1) return false;
      compressed = ext[0] == 1;
      version = GetLE32(ext + 1);
    } else if (!SeekTo(f, startOffset)) {
      return false;
    }
    std::vector<uint8_t> nameBuf(kOldNameField);
    for (size_t index = 0;; ++index) {
      std::string name;
      if (version >= 2) {
        uint8_t len = 0;
        if (ReadFull(f, &len, 1, error) == 0) break;
        name.resize(len);
        if (ReadFull(f, name.data(), len, error) != len) return false;
      } else {
        size_t n = ReadFull(f, nameBuf.data(), kOldNameField, error);
        if (n == 0) break;
        if (n != kOldNameField) return false;
        name.assign(reinterpret_cast<const char*>(nameBuf.data()) + 1, nameBuf[0]);
      }
      for (auto& c : name)
        if (c == '/') c = '\\';
      if (Trimmed(name).empty()) break;
      uint8_t sizeBytes[4];
      if (ReadFull(f, sizeBytes, 4, error) != 4) return false;
      const int32_t size = GetLE32(sizeBytes);
      if (size < 0) return false;

      if (boundReached_) {
        ++bounds->leftOut;
        if (!SkipData(f, size)) return false;
        continue;
      }
      std::string dest;
      if (!Resolve(name, dest)) return false;
      const bool write = ShouldWrite(name, dest);
      std::string stagedFile;
      if (write) stagedFile = staging + std::to_string(index);
      uint64_t dataStart = 0;
      if (!(error = f.TryPosition(dataStart))) return false;
      const bool unpacked = UnpackData(f, size, compressed, stagedFile);
      if (boundReached_) {
        // This entry passed a bound: it goes, and so does every later one.
        if (!stagedFile.empty()) platform::DeleteFile(stagedFile);
        ++bounds->leftOut;
        uint64_t at = 0;
        if (!(error = f.TrySeek(dataStart, at)) || !SkipData(f, size)) return false;
        continue;
      }
      if (!unpacked) return false;
      if (bounds) {
        bounds->bytes += entryBytes_;
        ++bounds->entries;
      }
      if (write) Record(dest, stagedFile);
    }
    return error.ok();  // a read error is no end of the package
  }

  // Renames a file into place. A store file that processes lock (its lock
  // file is there) is replaced under that lock: a writer's read-change-write
  // of it comes wholly before the restore or wholly after it, never puts the
  // old contents back over the restored ones.
  static bool PlaceUnderStoreLock(const std::string& from, const std::string& target) {
    platform::FileLock lock;
    if (platform::IsFile(platform::LockFileOf(target)))
      lock.Lock(target, platform::LockMode::Exclusive);
    return platform::MoveFile(from, target, true);
  }

  // Whether the entry lies directly in the target folder (not in a folder
  // below it or beside it).
  bool DirectlyInTarget(const StagedEntry& e) const {
    return e.target.size() > target.size() &&
           platform::AnsiLowerCase(e.target.substr(0, target.size())) ==
               platform::AnsiLowerCase(target) &&
           e.target.find_first_of("\\/", target.size()) == std::string::npos;
  }

  // Renames every staged file into place; on a failure puts back what was
  // there. False when a file could not be placed. The files directly in the
  // target folder come last: there lie the lists (the configuration's
  // domain list) naming what the folders below hold, so a step stopped
  // halfway never leaves a list naming a folder not placed yet.
  bool Commit() {
    std::stable_partition(entries_.begin(), entries_.end(),
                          [&](const StagedEntry& e) { return !DirectlyInTarget(e); });
    struct Done {
      std::string target, backup;
    };
    std::vector<Done> done;
    std::vector<std::string> createdFolders;
    bool ok = true;
    size_t n = 0;
    for (const auto& e : entries_) {
      const std::string folder = e.target.substr(0, e.target.rfind('\\') + 1);
      if (confined && !EnterInside(folder, createdFolders)) {
        ok = false;
        break;
      }
      if (!platform::IsDirectory(folder)) {
        // Remember each folder that is new, outermost last.
        std::string f = folder;
        while (f.size() > 1 && !platform::PathExists(f)) {
          createdFolders.push_back(f);
          f = f.substr(0, f.rfind('\\', f.size() - 2) + 1);
        }
        if (!platform::CreateFolders(folder)) {
          ok = false;
          break;
        }
      }
      Done d{e.target, ""};
      if (platform::PathExists(e.target)) {
        if (platform::IsDirectory(e.target)) {
          ok = false;
          break;
        }
        d.backup = staging + "old" + std::to_string(n++);
        if (!platform::LinkFile(e.target, d.backup) &&
            !platform::CopyFile(e.target, d.backup, true)) {
          ok = false;
          break;
        }
      }
      if (!PlaceUnderStoreLock(e.staged, e.target)) {
        ok = false;
        break;
      }
      done.push_back(std::move(d));
    }
    if (ok) return true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->backup.empty())
        platform::DeleteFile(it->target);
      else
        PlaceUnderStoreLock(it->backup, it->target);
    }
    for (const auto& f : createdFolders) platform::RemoveFolder(f);
    return false;
  }

 private:
  std::vector<StagedEntry> entries_;
  std::map<std::string, size_t> byTarget_;
  bool boundReached_ = false;  // an entry passed a bound of `bounds`
  int64_t entryBytes_ = 0;     // inflated bytes of the entry being unpacked

  // Reads past size bytes of entry data without unpacking them; false when
  // they run past the end of the package.
  bool SkipData(platform::File& f, int32_t size) {
    uint64_t at = 0;
    if (!(error = f.TryPosition(at))) return false;
    if (at + static_cast<uint64_t>(size) > fileSize) return false;
    return SeekTo(f, static_cast<int64_t>(at) + size);
  }

  // Counts n more inflated bytes of the entry; false (boundReached_) when
  // the entry can no longer be taken within the bounds.
  bool Within(size_t n) {
    entryBytes_ += static_cast<int64_t>(n);
    if (!bounds) return true;
    const bool entriesOver = bounds->maxEntries > 0 && bounds->entries >= bounds->maxEntries;
    const bool bytesOver = bounds->maxBytes > 0 && bounds->bytes + entryBytes_ > bounds->maxBytes;
    if (entriesOver || bytesOver) boundReached_ = true;
    return !boundReached_;
  }

  bool SeekTo(platform::File& f, int64_t offset) {
    uint64_t at = 0;
    if (error) error = f.TrySeek(static_cast<uint64_t>(offset), at);
    return error.ok();
  }

  // Writes to out when it is open; false after a write error (error) or
  // when the bytes pass a bound (boundReached_).
  bool Put(platform::File& out, const uint8_t* p, size_t n) {
    if (!Within(n)) return false;
    if (out.IsOpen() && n > 0 && error) error = out.TryWrite(p, n);
    return error.ok();
  }

  bool Resolve(const std::string& name, std::string& dest) const {
    const std::string mapped = MapAbsoluteAfterParent(name);
    if (AbsoluteByItself(mapped)) return false;
    dest = Normalise(target + mapped);
    if (confined) {
      std::vector<std::string> missing;
      const std::string existing = DeepestExisting(FolderOf(dest), missing);
      if (!platform::IsDirectory(existing) || !platform::ResolvesInside(existing, target)) return false;
    }
    return platform::PathIsInside(dest, bound) && !platform::PathIsInside(dest, staging) &&
           Normalise(dest + "\\") != Normalise(staging);
  }

  static std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('\\') + 1); }

  // The innermost of `folder` and the folders above it that exists (links
  // followed; a link leading nowhere counts as missing); the missing ones
  // below it go to `missing`, innermost first.
  static std::string DeepestExisting(std::string folder, std::vector<std::string>& missing) {
    while (folder.size() > 1 && !platform::PathExists(folder)) {
      missing.push_back(folder);
      folder = folder.substr(0, folder.rfind('\\', folder.size() - 2) + 1);
    }
    return folder;
  }

  // Makes `folder` below a folder that exists inside the target, one step
  // at a time, each step checked to lie inside the target with links
  // followed, so nothing is created or placed outside it through a link
  // planted in the target. New folders go to `created`, innermost first.
  bool EnterInside(const std::string& folder, std::vector<std::string>& created) const {
    std::vector<std::string> missing;
    const std::string existing = DeepestExisting(folder, missing);
    if (!platform::IsDirectory(existing) || !platform::ResolvesInside(existing, target)) return false;
    std::vector<std::string> made;
    bool ok = true;
    for (auto f = missing.rbegin(); ok && f != missing.rend(); ++f) {
      ok = platform::CreateFolder(*f);
      if (ok) made.push_back(*f);
      ok = ok && platform::ResolvesInside(*f, target);
    }
    created.insert(created.end(), made.rbegin(), made.rend());
    return ok;
  }

  bool ShouldWrite(const std::string& name, const std::string& dest) const {
    // A lock file or a save's temporary packed by an older build is never
    // put in place.
    const std::string base = name.substr(name.rfind('\\') + 1);
    if (platform::IsLockFileName(base) || platform::IsSaveTempFileName(base)) return false;
    const std::string lower = platform::AnsiLowerCase(name);
    if (!overwrite && platform::PathExists(dest)) {
      if (keepList.empty() || keepList.find(";" + lower + ";") != std::string::npos) return false;
    }
    if (!onlyList.empty()) {
      for (const auto& item : onlyList)
        if (item == lower) return true;
      return false;
    }
    return true;
  }

  void Record(const std::string& dest, const std::string& stagedFile) {
    auto it = byTarget_.find(dest);
    if (it != byTarget_.end()) {
      platform::DeleteFile(entries_[it->second].staged);
      entries_[it->second].staged = stagedFile;
      return;
    }
    byTarget_[dest] = entries_.size();
    entries_.push_back({dest, stagedFile});
  }

  // Reads size bytes of entry data; writes them (inflated when compressed)
  // to outFile unless it is empty. False when the data is cut short or is
  // no complete zlib stream, or on a read or write error (error).
  bool UnpackData(platform::File& f, int32_t size, bool compressed,
                  const std::string& outFile) {
    entryBytes_ = 0;
    if (!Within(0)) return false;  // no entry more
    platform::File out;
    if (!outFile.empty() && !(error = out.TryOpen(outFile, platform::OpenMode::Create)))
      return false;
    std::vector<uint8_t> inBuf(kBlock);
    int64_t left = size;
    if (!compressed || size == 0) {
      // A compressed entry of size 0 is the format's mark of a file whose
      // compression failed when it was packed: it comes back empty.
      if (out.IsOpen() || left > 0) {
        if (!Within(static_cast<size_t>(left))) return false;  // known before reading
        entryBytes_ = 0;
        while (left > 0) {
          size_t want = static_cast<size_t>(std::min<int64_t>(left, kBlock));
          size_t n = ReadFull(f, inBuf.data(), want, error);
          if (n != want) return false;
          if (!Put(out, inBuf.data(), n)) return false;
          left -= static_cast<int64_t>(n);
        }
      }
      return true;
    }
    InflateStream z;
    if (!z.ok) {
      error = platform::FsResult::Failure(ENOMEM, "inflateInit");
      return false;
    }
    std::vector<uint8_t> outBuf(kBlock);
    int rc = Z_OK;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, kBlock));
      size_t n = ReadFull(f, inBuf.data(), want, error);
      if (n != want) return false;
      left -= static_cast<int64_t>(n);
      if (rc == Z_STREAM_END) return false;  // bytes after the stream's end
      z.z.next_in = inBuf.data();
      z.z.avail_in = static_cast<uInt>(n);
      while (z.z.avail_in > 0 && rc != Z_STREAM_END) {
        z.z.next_out = outBuf.data();
        z.z.avail_out = static_cast<uInt>(outBuf.size());
        rc = inflate(&z.z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return false;
        const size_t have = outBuf.size() - z.z.avail_out;
        if (!Put(out, outBuf.data(), have)) return false;
      }
      if (rc == Z_STREAM_END && z.z.avail_in > 0) return false;
    }
    // Output zlib still holds back.
    while (rc != Z_STREAM_END) {
      z.z.next_out = outBuf.data();
      z.z.avail_out = static_cast<uInt>(outBuf.size());
      rc = inflate(&z.z, Z_NO_FLUSH);
      const size_t have = outBuf.size() - z.z.avail_out;
      if (!Put(out, outBuf.data(), have)) return false;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK || have == 0) return false;  // the stream ends early
    }
    return true;
  }
};

std::string WithBackslash(std::string_view folder) {
  return core::AdjustTrailingBackslash(folder, true, false);
}

// A new empty folder inside `parent` for unpacking; "" when none could be made.
struct StagingState {
  std::atomic<unsigned> counter{0};
};

constexpr char kStagingPrefix[] = "~unpack-";

// Removes the staging folders in `parent` that processes no longer running
// left (an extraction killed halfway): "~unpack-<pid>-<n>.tmp".
void SweepDeadStagingFolders(const std::string& parent) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(parent, std::string(kStagingPrefix) + "*.tmp", entries)) return;
  for (const auto& e : entries) {
    if (!e.isDir) continue;
    const size_t start = sizeof kStagingPrefix - 1;
    const size_t dash = e.name.find('-', start);
    if (dash == std::string::npos || dash == start) continue;
    const std::string digits = e.name.substr(start, dash - start);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;  // running
    platform::DeleteTree(parent + e.name + "\\");
  }
}

std::string MakeStagingFolder(const std::string& parent) {
  SweepDeadStagingFolders(parent);
  auto& counter = core::ModuleState<StagingState>().counter;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string f = parent + kStagingPrefix + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + ".tmp\\";
    if (platform::CreateFolder(f)) return f;
    if (!platform::PathExists(f)) return "";
  }
  return "";
}

}  // namespace

bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  std::string_view prefix, bool compress, std::string_view exclude,
                  bool recursive, int64_t maxSize, int32_t maxAgeDays, bool deleteSource) {
  PackageBounds none;
  return BuildPackage(packageFile, source, append, prefix, compress, exclude, recursive, maxSize,
                      maxAgeDays, deleteSource, none);
}

bool BuildPackage(std::string_view packageFile, std::string_view source, bool append,
                  std::string_view prefix, bool compress, std::string_view exclude,
                  bool recursive, int64_t maxSize, int32_t maxAgeDays, bool deleteSource,
                  PackageBounds& bounds) {
  bounds.tooLarge = false;
  if (packageFile.empty() || source.empty()) return false;
  if (packageFile.size() > kPackageMaxName) return false;
  PackageWriter w;
  w.packageFile.assign(packageFile);
  w.inside = bounds.inside;
  w.maxPackageBytes = bounds.maxPackageBytes;
  w.compress = compress;
  w.exclude = SplitLowerList(exclude);
  w.recursive = recursive;
  w.maxSize = maxSize;
  w.deleteSource = deleteSource;
  if (maxAgeDays > 0) w.oldestStamp = platform::DateTimeToDosStamp(platform::Now() - maxAgeDays);
  // A failure of the package file itself is logged with its name.
  auto failed = [&](const platform::FsResult& r) {
    LogSystemError("BuildPackage", packageFile, false, r.error());
    return false;
  };
  if (append) {
    if (!platform::IsFile(packageFile)) return false;
    if (!w.pkg.Open(packageFile, platform::OpenMode::ReadWrite)) return false;
    // New entries follow the existing header's flag; a package in the
    // older name layout (or no package) takes no entries of this one.
    uint8_t head[kPackageHeaderSize];
    if (ReadFull(w.pkg, head, sizeof head, w.pkgError) != sizeof head ||
        std::memcmp(head, kPackageMagic, 4) != 0 ||
        GetLE32(head + 4) != kPackageHeaderExtension || head[8] > 1 || GetLE32(head + 9) < 2)
      return w.pkgError ? false : failed(w.pkgError);
    w.compress = head[8] == 1;
    uint64_t end = 0;
    if (platform::FsResult r = w.pkg.TrySeekToEnd(end); !r) return failed(r);
  } else {
    if (!w.pkg.Open(packageFile, platform::OpenMode::Create)) return false;
    uint8_t head[kPackageHeaderSize];
    std::memcpy(head, kPackageMagic, 4);
    PutLE32(head + 4, kPackageHeaderExtension);
    head[8] = compress ? 1 : 0;
    PutLE32(head + 9, kPackageVersion);
    if (platform::FsResult r = w.pkg.TryWrite(head, sizeof head); !r) return failed(r);
  }
  const std::string folder = WithBackslash(source);
  bool ok = true;
  if (platform::IsDirectory(folder)) {
    ok = w.AddFolder(folder, "", std::string(prefix));
  } else if (platform::IsFile(source)) {
    const std::string src(source);
    size_t cut = src.find_last_of("\\/");
    std::string name = cut == std::string::npos ? src : src.substr(cut + 1);
    ok = StorableNamePart(name) ? w.AddFile(src, std::string(prefix) + name)
                                : PackageWriter::LeftOut(src, "its name cannot be stored");
  }
  bounds.tooLarge = w.tooLarge;
  if (!w.pkgError) return failed(w.pkgError);
  if (ok) {
    if (platform::FsResult r = w.pkg.TrySync(); !r) return failed(r);
  }
  w.pkg.Close();
  return ok;
}

namespace {

// A folder as the caller means it: a relative one below the working folder.
std::string Anchored(std::string_view folder) {
  const std::string native = platform::NativePath(folder);
  if (!native.empty() && native[0] == '/') return WithBackslash(folder);
  const std::string working = platform::WorkingFolder();
  return working.empty() ? std::string() : WithBackslash(working + platform::WindowsPath(native));
}

bool Extract(std::string_view packageFile, std::string_view target, std::string_view bound, bool confined,
             bool overwrite, std::string_view keepList, int64_t startOffset, std::string_view onlyList,
             ExtractBounds* bounds) {
  if (packageFile.empty() || target.empty() || bound.empty()) return false;
  if (packageFile.size() > kPackageMaxName || startOffset < 0) return false;
  PackageReader r;
  r.confined = confined;
  r.bounds = bounds;
  r.target = Anchored(target);
  r.bound = Anchored(bound);
  if (r.target.empty() || r.bound.empty()) return false;
  if (!platform::IsDirectory(r.target) && !platform::CreateFolders(r.target)) return false;
  if (!platform::IsDirectory(r.bound)) return false;
  r.overwrite = overwrite;
  r.keepList = platform::AnsiLowerCase(keepList);
  r.onlyList = SplitLowerList(onlyList);
  platform::File f;
  if (!f.Open(packageFile, platform::OpenMode::Read)) return false;
  if (!f.TrySize(r.fileSize)) return false;
  r.staging = MakeStagingFolder(r.bound);
  if (r.staging.empty()) return false;
  const bool ok = r.Unpack(f, startOffset) && r.Commit();
  if (!r.error) LogSystemError("ExtractPackage", packageFile, false, r.error.error());
  platform::DeleteTree(r.staging);
  return ok;
}

}  // namespace

bool ExtractPackage(std::string_view packageFile, std::string_view target, bool overwrite,
                    std::string_view keepList, int64_t startOffset, std::string_view onlyList) {
  return Extract(packageFile, target, target, true, overwrite, keepList, startOffset, onlyList, nullptr);
}

bool ExtractPackage(std::string_view packageFile, std::string_view target, bool overwrite,
                    std::string_view keepList, int64_t startOffset, std::string_view onlyList,
                    ExtractBounds& bounds) {
  return Extract(packageFile, target, target, true, overwrite, keepList, startOffset, onlyList, &bounds);
}

bool ExtractPackageWithin(std::string_view packageFile, std::string_view target,
                          std::string_view bound, bool overwrite, std::string_view keepList,
                          int64_t startOffset, std::string_view onlyList) {
  return Extract(packageFile, target, bound, false, overwrite, keepList, startOffset, onlyList, nullptr);
}

void ReadCatalogItem(std::string_view element, TCatalogItem& item) {
  auto text = [&](const char* tag) {
    core::TXMLType x;
    core::XMLInit(x, element, tag);
    std::string value;
    core::XMLFindFirst(x, tag, value, false, true);
    return value;
  };
  auto cut = [](std::string s) {
    if (s.size() > kPackageMaxName) s.resize(kPackageMaxName);
    return s;
  };
  item.Name = cut(text("NAME"));
  item.Password = cut(text("PASS"));
  item.PathEnabled = core::IsTrueString(text("PATHENABLED"));
  item.Recursive = core::IsTrueString(text("RECURSIVE"));
  item.Package = core::IsTrueString(text("PACKAGE"));
  item.Path = cut(text("PATH"));
  item.PackageName = cut(text("PACKAGENAME"));
  item.Items = text("ITEMS");
}

}  // namespace store
