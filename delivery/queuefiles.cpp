/*
 * Supplies the queue folders, packs local date-times into DOS stamps, builds the retry names that
 * carry them and counts waiting files. RenameQueueFile works on the name string and creates the
 * target folder; the file itself is not moved here. Folder paths are copied out of the shared
 * configuration under its read lock.
 */
#include "delivery/queuefiles.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/fs.h"
#include "store/config.h"

namespace delivery {

namespace {
constexpr size_t kMaxName = 255;
}  // namespace

std::string ForwardFolder() {
  auto& st = store::Config();
  std::shared_lock<std::shared_mutex> l(st.mu);
  return st.forwardFolder;
}

std::string RetryFolder() {
  auto& st = store::Config();
  std::shared_lock<std::shared_mutex> l(st.mu);
  return st.retryFolder;
}

bool QueueStamp(platform::DateTime when, int32_t& stamp) {
  // Days 1 (0001-01-01) to 9999-12-31 are calendar dates.
  if (!std::isfinite(when) || when < -693593.0 || when >= 2958466.0) return false;
  int y, m, d, h, mi, s, ms;
  platform::DecodeDate(when, y, m, d);
  platform::DecodeTime(when, h, mi, s, ms);
  if (y < 1980 || y > 2107) {
    stamp = 0;
    return true;
  }
  // 2024-05-17 13:30:10 gives date 22705 (44<<9 | 5<<5 | 17) and time 27589, packed as 1488022469.
  // From 2044 the year needs the top bit, so the signed stamp turns negative.
  const uint32_t date = static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d);
  const uint32_t time = static_cast<uint32_t>((h << 11) | (mi << 5) | (s / 2));
  stamp = static_cast<int32_t>((date << 16) | time);
  return true;
}

bool RenameQueueFile(std::string& fileName, int32_t retry, bool keepFolder,
                     platform::DateTime when) {
  int32_t stamp = 0;
  if (!QueueStamp(platform::Now(), stamp)) stamp = 0;
  int32_t due = 0;
  // A due time that is no calendar date falls back to the current time; one outside 1980-2107
  // gives 0.
  if (QueueStamp(when, due)) stamp = due;

  const size_t slash = fileName.find_last_of("\\/");
  const std::string folder = keepFolder ? (slash == std::string::npos ? std::string()
                                                                      : fileName.substr(0, slash + 1))
                                        : RetryFolder();
  std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);

  // An earlier deferral's "-stamp_count" goes first.
  const size_t dot = name.find('.');
  const size_t dash = name.find('-');
  // A "-" before the first "." marks an old suffix: "ab-1488022469_2.tmp" becomes "ab.tmp", while
  // a dash in the extension stays. A negative stamp's second dash goes with it.
  if (dash != std::string::npos && (dot == std::string::npos || dash < dot))
    name.erase(dash, (dot == std::string::npos ? name.size() : dot) - dash);
  const size_t at = std::min(name.find('.'), name.size());
  name.insert(at, "-" + std::to_string(stamp) + "_" + std::to_string(retry));

  const std::string result = folder + name;
  // Checked before the folder is created and fileName assigned, so a refusal changes nothing.
  if (result.size() > kMaxName) return false;
  if (!folder.empty()) platform::CreateFolders(folder);
  fileName = result;
  return true;
}

int32_t CountQueueFiles(std::string_view folder, bool stopAtFirst) {
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*.tmp", entries)) return 0;
  int32_t n = 0;
  for (const auto& e : entries) {
    if (e.isDir) continue;
    ++n;
    if (stopAtFirst) break;
  }
  return n;
}

}  // namespace delivery
