// The tarpit list and its file: see tarpit.h for the record layout and how
// several processes share tarpit.dat.
#include "delivery/tarpit.h"

#include <cmath>
#include <mutex>

#include "core/state.h"
#include "platform/codepage.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/setting_numbers.h"

namespace delivery {

namespace {

namespace setting = store::setting;

// The library's list, guarded by global lock 3.
struct TarpitState {
  std::vector<TarpitEntry> entries;
};
TarpitState& State() { return core::ModuleState<TarpitState>(); }

// An entry worth keeping: its expiry is a number (a damaged record may
// hold NaN or an infinity, which no clock ever passes) and not past.
bool Live(const TarpitEntry& e, platform::DateTime now) { return std::isfinite(e.expiry) && e.expiry >= now; }

bool SameAddress(const std::string& a, const std::string& b) {
  return platform::AnsiLowerCase(a) == platform::AnsiLowerCase(b);
}

// The list as the file holds it (the latest writer's view), when the file
// can be read; else the list stays as it is. Lock 3 and the file lock held.
void LoadFromFile(TarpitState& s, const std::string& file) {
  std::string bytes;
  if (!platform::IsFile(file) || !platform::TryReadWholeFile(file, bytes).ok()) return;
  std::vector<TarpitEntry> loaded;
  for (size_t at = 0; at + kTarpitRecordSize <= bytes.size(); at += kTarpitRecordSize) {
    platform::RecordView r(bytes.data() + at, kTarpitRecordSize);
    TarpitEntry e{r.Text(0, kTarpitAddressMax), r.F64(kTarpitExpiryOffset)};
    if (e.address.empty() || !std::isfinite(e.expiry)) continue;
    bool seen = false;
    for (TarpitEntry& x : loaded)
      if (SameAddress(x.address, e.address)) {
        if (e.expiry > x.expiry) x.expiry = e.expiry;
        seen = true;
      }
    if (!seen) loaded.push_back(std::move(e));
  }
  s.entries = std::move(loaded);
}

// Drops the expired entries and replaces the file with the live ones.
bool WriteFile(TarpitState& s, const std::string& file) {
  const platform::DateTime now = platform::Now();
  std::erase_if(s.entries, [&](const TarpitEntry& e) { return !Live(e, now); });
  std::string bytes(s.entries.size() * kTarpitRecordSize, '\0');
  for (size_t i = 0; i < s.entries.size(); ++i) {
    platform::RecordView r(bytes.data() + i * kTarpitRecordSize, kTarpitRecordSize);
    r.SetText(0, kTarpitAddressMax, s.entries[i].address);
    r.SetF64(kTarpitExpiryOffset, s.entries[i].expiry);
  }
  return platform::TryWriteFileAtomic(file, bytes).ok();
}

}  // namespace

std::string TarpitFileName() { return store::ConfigFolder() + "tarpit.dat"; }

bool TarpitAddress(const std::string& address, int32_t minutes) {
  if (address.empty() || store::ConfigFlag(setting::kTarpitOption)) return false;
  if (minutes == 0) minutes = static_cast<int32_t>(store::ConfigInt(setting::kTarpitNumber));
  try {
    store::GlobalLockGuard lock(3);
    const std::string file = TarpitFileName();
    platform::FileLock fileLock(file, platform::LockMode::Exclusive);
    TarpitState& s = State();
    LoadFromFile(s, file);
    const std::string key = address.substr(0, kTarpitAddressMax);
    TarpitEntry* entry = nullptr;
    for (TarpitEntry& e : s.entries)
      if (SameAddress(e.address, key)) entry = &e;
    if (!entry) {
      s.entries.push_back({key, 0});
      entry = &s.entries.back();
    }
    entry->expiry = platform::Now() + minutes / 1440.0;
    return WriteFile(s, file);
  } catch (const std::exception&) {
    return false;
  }
}

bool SaveTarpitFile() {
  store::GlobalLockGuard lock(3);
  const std::string file = TarpitFileName();
  platform::FileLock fileLock(file, platform::LockMode::Exclusive);
  TarpitState& s = State();
  LoadFromFile(s, file);
  return WriteFile(s, file);
}

std::vector<TarpitEntry> TarpitEntries() {
  store::GlobalLockGuard lock(3);
  return State().entries;
}

}  // namespace delivery
