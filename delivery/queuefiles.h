// Queue files of the outgoing queue: the folders the SMTP service reads, the
// retry form of a queue file's name and the count of complete queue files.
// The names are read back by the SMTP service (the due time and the retry
// count travel in them), so their form is fixed:
//   <base>-<due time>_<retry count><extension from the first ".">
// where the due time is the local date-time as a DOS packed stamp written
// as a signed 32-bit decimal (negative from 2044 on; 0 outside 1980-2107).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace delivery {

// The outgoing queue folder (path.dat line 7, else the mail folder +
// "forward\") and its retry folder (line 8, else forward folder + "retry\"),
// as the last configuration load set them; both end in "\".
std::string ForwardFolder();
std::string RetryFolder();

// The signed DOS packed stamp of a local date-time: 0 for a year outside
// 1980-2107; false when the value is no calendar date at all.
bool QueueStamp(platform::DateTime when, int32_t& stamp);

// Rewrites a queue file name into its retry form (in the retry folder, or
// with keepFolder in the folder the name has) and creates that folder. An
// earlier deferral's "-stamp_count" is replaced. A result over 255
// characters is refused: false, fileName unchanged.
bool RenameQueueFile(std::string& fileName, int32_t retry, bool keepFolder,
                     platform::DateTime when);

// The number of plain files "*.tmp" in a folder ending in "\" (0 or 1 with
// stopAtFirst); 0 for a missing or unreadable folder.
int32_t CountQueueFiles(std::string_view folder, bool stopAtFirst);

}  // namespace delivery
