/*
 * Adds up mailbox files on disk and runs the store's user statistics export with its own
 * callbacks. GetUserStat checks its arguments and passes them to ExportUserStatistics, which fills
 * a form and leaves the work to the store. Through that form the store can ask for a mailbox
 * folder and its size, which SumFolderFiles finds by walking the folder.
 */
#include "earlier/userstats.h"

#include <string>
#include <vector>

#include "api/buffers.h"
#include "api/state.h"
#include "earlier/storeops.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/userstats.h"

namespace earlier {

// Adds to the caller's totals, so they must be set before the first call. The folder must end in a
// backslash, as names are appended directly. A folder that can't be listed adds nothing.
void SumFolderFiles(std::string_view folderIn, int64_t& size, int64_t& count, bool allFiles,
                    platform::DateTime& oldest) {
  const std::string folder(folderIn);
  std::vector<platform::DirEntry> entries;
  if (!platform::ListFolder(folder, "*.*", entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (e.isDir) {
      // A link to a folder is not a folder: no loop through links.
      SumFolderFiles(folder + e.name + "\\", size, count, allFiles, oldest);
      continue;
    }
    if (platform::IsLockFileName(e.name)) continue;  // the store's own lock files
    const size_t dot = e.name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : e.name.substr(dot);
    // The extension starts at the last dot and its case matters: "a.b.tmp" counts, "a.TMP" does
    // not.
    if (!allFiles && ext != ".imap" && ext != ".tmp") continue;
    size += static_cast<int64_t>(e.size);
    count += 1;
    if (oldest == 0 || (e.modified != 0 && e.modified < oldest)) oldest = e.modified;
  }
}

bool ExportUserStatistics(std::string_view from, std::string_view to, std::string_view filter,
                          bool perDay, std::string_view fileName) {
  store::UserStatisticsForm form;
  form.query = "";
  form.commaAfterEachValue = true;
  form.folderSize = [](const std::string& folder, int64_t& size, int64_t& count) {
    // Needed for the call only; the export has no use for the oldest time.
    platform::DateTime oldest = 0;
    SumFolderFiles(folder, size, count, false, oldest);
  };
  form.mailboxFolder = [](const std::string& mailboxPath) { return GetMailboxFolder(mailboxPath); };
  return store::ExportUserStatistics(from, to, filter, perDay, fileName, form);
}

int32_t GetUserStat(const char* from, const char* to, const char* filter, const char* outputFile) {
  if (!api::State().initialised) return api::kNotInitialised;
  if (outputFile == nullptr || *outputFile == '\0') return api::kTooSmall;
  // Null texts are passed on as empty ones, and the flat call does not offer the per-day form.
  return ExportUserStatistics(from ? from : "", to ? to : "", filter ? filter : "", false, outputFile)
             ? 0
             : api::kFailed;
}

}  // namespace earlier
