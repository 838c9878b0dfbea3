// Daily digest collection of a mailing list: two files per day in the
// list's folder, yyyymmdd.lst (one index line per message: subject and
// sender) and yyyymmdd.tmp (a block per message: a numbered heading, the
// main headers and the first text part). Nothing here sends the digest.
// Appends of one list are made under the index file's cross-process lock,
// so the number of a block always matches its index line.
#pragma once
#include <string>

#include "platform/record.h"

namespace delivery {

void AppendToDigest(const std::string& messageFile, const platform::RecordView& list,
                    const std::string& listDomain);

}  // namespace delivery
