/*
 * Serves the remote-account, schedule and backup calls by narrowing the current implementations to
 * what the earlier build answers. The property calls first test initialisation and the number,
 * then delegate. Floating schedule fields are the exception: they are read and written here,
 * directly in the record's bytes. Backup and restore call the store's package code, and a
 * successful restore also clears the shared changed flag.
 */
#include "earlier/remote.h"

#include <cstring>
#include <string>

#include "api/backup.h"
#include "api/buffers.h"
#include "api/remote.h"
#include "api/schedules.h"
#include "api/state.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/packages.h"

namespace earlier {

namespace {

bool Initialised() { return api::State().initialised; }
bool RASettingAnswered(int32_t id) { return id >= kFirstRASetting && id <= kLastRASetting; }

// The entry offset of a floating field (10, 13, 14), else -1.
int32_t FloatingOffset(int32_t id) {
  switch (id) {
    case 10: return 8;
    case 13: return 24;
    case 14: return 32;
    default: return -1;
  }
}
constexpr int32_t kWholeSchedule = 15;

bool EntryInRange(int32_t item) { return item >= 0 && item < api::kScheduleEntryCount; }
// Check the item with EntryInRange first: a negative one would become a huge size_t.
size_t EntryStart(int32_t item) {
  return api::kScheduleFirstEntry + api::kScheduleEntrySize * static_cast<size_t>(item);
}

}  // namespace

// These five calls add no check of their own; the result is whatever the current implementation
// returns.
int32_t GetRACount() { return api::GetRACountImpl(); }
int32_t LoadRA(int32_t index, void* buffer, int32_t size) { return api::LoadRAImpl(index, buffer, size); }
int32_t SaveRA(int32_t index, const void* buffer, int32_t size) {
  return api::SaveRAImpl(index, buffer, size);
}
int32_t AddRA(const void* buffer, int32_t size) { return api::AddRAImpl(buffer, size); }
int32_t DeleteRA(int32_t index) { return api::DeleteRAImpl(index); }

int32_t GetRASetting(const void* record, int32_t size, int32_t id, void* buffer, int32_t bufSize) {
  if (!Initialised()) return api::kNotInitialised;
  // The initialisation test comes first, so an unknown number such as 248 gives kFailed only once
  // the library is initialised.
  if (!RASettingAnswered(id)) return api::kFailed;
  return api::GetRASettingImpl(record, size, id, buffer, bufSize);
}

int32_t SetRASetting(void* record, int32_t size, int32_t id, const void* value, int32_t length) {
  if (!Initialised()) return api::kNotInitialised;
  if (!RASettingAnswered(id)) return api::kFailed;
  return api::SetRASettingImpl(record, size, id, value, length);
}

int32_t GetScheduleSetting(const void* schedule, int32_t size, int32_t item, int32_t id,
                           void* buffer, int32_t bufSize) {
  if (!Initialised()) return api::kNotInitialised;
  if (!schedule || size < api::kScheduleRecordSize) return api::kTooSmall;
  // This must precede the offset test: FloatingOffset gives -1 for 15 too, which would pass it on
  // to the current implementation.
  if (id == kWholeSchedule) return api::kFailed;
  const int32_t offset = FloatingOffset(id);
  if (offset < 0) return api::GetScheduleSettingImpl(schedule, size, item, id, buffer, bufSize);
  if (!EntryInRange(item)) return api::kTooSmall;
  uint64_t raw = 0;
  // The bits are copied unconverted, so noon, 0.5, travels as the integer 0x3FE0000000000000.
  // memcpy also works when the caller's buffer is not aligned for 8 bytes.
  std::memcpy(&raw, static_cast<const uint8_t*>(schedule) + EntryStart(item) + offset, sizeof raw);
  return api::Int64ToBuffer(raw, buffer, bufSize);
}

int32_t SetScheduleSetting(void* schedule, int32_t size, int32_t item, int32_t id,
                           const void* value, int32_t length) {
  if (!Initialised()) return api::kNotInitialised;
  if (!schedule || size < api::kScheduleRecordSize) return api::kTooSmall;
  // The change is made on a copy, which goes back whole.
  uint8_t copy[api::kScheduleRecordSize];
  // Just the fixed record size is copied, in both directions, so bytes beyond it in a larger
  // buffer stay untouched.
  std::memcpy(copy, schedule, sizeof copy);
  int32_t result = api::kFailed;
  const int32_t offset = FloatingOffset(id);
  if (id == kWholeSchedule) {
    result = api::kFailed;
  } else if (offset < 0) {
    result = api::SetScheduleSettingImpl(copy, api::kScheduleRecordSize, item, id, value, length);
  } else if (!EntryInRange(item) || !value || length < 8) {
    return api::kTooSmall;
  } else {
    const double v = api::BufferToDouble(value, length);
    std::memcpy(copy + EntryStart(item) + offset, &v, sizeof v);
    result = 0;
  }
  // A kTooSmall result leaves the caller's schedule unwritten. After any other result, kFailed
  // included, the copy goes back.
  if (result == api::kTooSmall) return result;
  std::memcpy(schedule, copy, sizeof copy);
  return result;
}

int32_t BackupConfig(const char* packageFile) {
  if (!Initialised()) return api::kNotInitialised;
  const std::string package = packageFile ? packageFile : "";
  if (package.empty() || package.size() > store::kPackageMaxName) return api::kFailed;
  // This call starts the package and must come before the webmail one, which appends and so needs
  // an existing package.
  if (!store::BuildPackage(package, store::ConfigFolder(), false, "", true, "", true, 0, 0, false))
    return api::kFailed;
  const std::string webmail = store::InstallFolder() + "webmail\\config\\";
  if (platform::IsDirectory(webmail) &&
      !store::BuildPackage(package, webmail, true, "..\\webmail\\config\\", true, "", true, 0, 0, false))
    return api::kFailed;
  return 0;
}

int32_t RestoreConfig(const char* packageFile) {
  if (!Initialised()) return api::kNotInitialised;
  const std::string package = packageFile ? packageFile : "";
  if (package.empty() || package.size() > store::kPackageMaxName) return api::kFailed;
  // The limit is the installation folder, not the configuration folder, because the webmail
  // entries start with "..\" and so lead out of the latter.
  if (!store::ExtractPackageWithin(package, store::ConfigFolder(), store::InstallFolder(), true, "",
                                   0, ""))
    return api::kFailed;
  // Reached only after a successful unpack; a failed restore keeps the pending change.
  api::State().changed = false;
  return 0;
}

}  // namespace earlier
