#include "store/remote.h"

#include <cstring>

#include "core/scramble.h"
#include "core/servicecmd.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/locks.h"

namespace store {
namespace {

constexpr uint8_t kPOP3Service = 1;
constexpr int32_t kReloadMessage = 1280;
constexpr size_t kWorkFileMax = 255;
constexpr size_t kNameMax = 63;
constexpr size_t kServerMax = 255;
constexpr size_t kLoginMax = 127;

// Tells the POP3 service to read remote.cfg again; dropped when it does not
// run. A failure to send changes nothing for the caller.
void NotifyPOP3() { core::PostServiceCommand(kPOP3Service, kReloadMessage, 0, 0); }

// The whole file, or false when it exists but cannot be read (a missing file
// reads as empty and is not an error).
bool ReadStore(const std::string& path, std::string& data, bool& missing) {
  data.clear();
  missing = false;
  if (platform::TryReadWholeFile(path, data)) return true;
  // A file that is there but cannot be opened or read is an error.
  missing = !platform::PathExists(path);
  return missing;
}

int64_t RecordCount(const std::string& data) {
  return static_cast<int64_t>(data.size() / kRemoteAccountSize);
}

// The UIDL work file and its companions, deleted when they lie inside the
// configuration folder (the name is record data, so it never selects a file
// elsewhere).
void DeleteWorkFiles(const std::string& workFile) {
  if (workFile.empty()) return;
  const std::string configFolder = ConfigFolder();
  for (const char* suffix : {"", ".hdr", ".dom", ".rt"}) {
    std::string path = ExpandConfigPath(workFile + suffix, configFolder);
    if (path.empty() || !platform::PathIsInside(path, configFolder)) continue;
    platform::DeleteFile(path);
  }
}

}  // namespace

std::string RemoteAccountsFile() { return ConfigFolder() + "remote.cfg"; }

int32_t ReadRemoteAccount(platform::RecordView record, int32_t index) {
  platform::File f;
  if (!f.Open(RemoteAccountsFile(), platform::OpenMode::Read)) return 0;
  uint64_t size = 0;
  if (!f.TrySize(size)) return 0;
  const int64_t count = static_cast<int64_t>(size / kRemoteAccountSize);
  if (count > 0 && index >= 0 && index < count && record.size() >= kRemoteAccountSize) {
    // After a read error the record stays as it was; the count stands.
    platform::Record rec(kRemoteAccountSize);
    size_t got = 0;
    if (f.TryReadAt(static_cast<uint64_t>(index) * kRemoteAccountSize, rec.data(), kRemoteAccountSize, got) &&
        got == kRemoteAccountSize) {
      core::ScrambleBuffer(rec, 0);
      std::memcpy(record.data(), rec.data(), kRemoteAccountSize);
    }
  }
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

RemoteAccountIdentity IdentityOfRemoteAccount(const platform::RecordView& record) {
  return {record.Text(raoff::kName, kNameMax), record.Text(raoff::kServer, kServerMax),
          record.Text(raoff::kLogin, kLoginMax)};
}

namespace {
// Whether the stored (scrambled) record at `at` is the expected account.
bool StoredRecordIs(const std::string& data, int64_t at, const RemoteAccountIdentity& expect) {
  platform::Record rec = platform::Record::FromBytes(
      std::string_view(data).substr(static_cast<size_t>(at) * kRemoteAccountSize,
                                    kRemoteAccountSize),
      kRemoteAccountSize);
  core::ScrambleBuffer(rec, 0);
  return IdentityOfRemoteAccount(rec) == expect;
}
}  // namespace

bool WriteRemoteAccount(platform::RecordView record, int32_t index,
                        const RemoteAccountIdentity* expect, int32_t* written) {
  bool ok = false;
  if (record.size() >= kRemoteAccountSize) {
    GlobalLockGuard lock(0);
    const std::string path = RemoteAccountsFile();
    platform::FileLock fileLock(path, platform::LockMode::Exclusive);
    std::string data;
    bool missing = false;
    if (ReadStore(path, data, missing)) {
      int64_t count = RecordCount(data);
      int64_t at = index == -1 ? count : index;
      // A held account is written only over itself: an index that is now
      // the count (the record went) appends nothing.
      if (at >= 0 && at <= count && (!expect || (at < count && StoredRecordIs(data, at, *expect)))) {
        platform::Record rec(kRemoteAccountSize);
        std::memcpy(rec.data(), record.data(), kRemoteAccountSize);
        core::ScrambleBuffer(rec, 0);
        size_t pos = static_cast<size_t>(at) * kRemoteAccountSize;
        // An appended record goes right after the last whole record.
        if (at == count) data.resize(pos + kRemoteAccountSize);
        std::memcpy(data.data() + pos, rec.data(), kRemoteAccountSize);
        ok = platform::TryWriteFileAtomic(path, data).ok();
        if (ok && written) *written = static_cast<int32_t>(at);
      }
    }
  }
  NotifyPOP3();
  return ok;
}

bool DeleteRemoteAccount(int32_t index, const RemoteAccountIdentity* expect) {
  bool ok = false;
  {
    GlobalLockGuard lock(0);
    const std::string path = RemoteAccountsFile();
    platform::FileLock fileLock(path, platform::LockMode::Exclusive);
    std::string data;
    bool missing = false;
    if (ReadStore(path, data, missing) && !missing) {
      int64_t count = RecordCount(data);
      if (index >= 0 && index < count && (!expect || StoredRecordIs(data, index, *expect))) {
        size_t pos = static_cast<size_t>(index) * kRemoteAccountSize;
        platform::Record rec = platform::Record::FromBytes(
            std::string_view(data).substr(pos, kRemoteAccountSize), kRemoteAccountSize);
        core::ScrambleBuffer(rec, 0);
        std::string workFile = rec.Text(raoff::kWorkFile, kWorkFileMax);

        std::string rest;
        rest.reserve(static_cast<size_t>(count - 1) * kRemoteAccountSize);
        rest.append(data, 0, pos);
        rest.append(data, pos + kRemoteAccountSize,
                    static_cast<size_t>(count) * kRemoteAccountSize - pos - kRemoteAccountSize);
        ok = platform::TryWriteFileAtomic(path, rest).ok();
        // The work files go only once the record is gone from the store.
        if (ok) DeleteWorkFiles(workFile);
      }
    }
  }
  NotifyPOP3();
  return ok;
}

}  // namespace store
