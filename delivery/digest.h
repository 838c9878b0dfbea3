// Daily digest collection of a mailing list: two files per day in the
// list's folder, yyyymmdd.lst (one index line per message: subject and
// sender) and yyyymmdd.tmp (a block per message: a numbered heading, the
// main headers and the first text part). Nothing here sends the digest.
//
// Several writers and kills: appends of one list run under the list's
// digest lock (the cross-process lock of "<list folder>digest"), block
// first, then the index line that names it. A kill can stop an append
// part-way (a large block cut, a block without its index line), so the
// lock's note keeps where both files of the day ended after the last whole
// append (day, identity and size of each); the next append cuts a file
// that is longer back to that end before it adds its own message. The
// index and the texts thus hold the same messages, numbered alike, after
// any kill. A file replaced or shortened by someone else since (another
// identity, a smaller size) is taken as it is.
#pragma once
#include <string>

#include "platform/record.h"

namespace delivery {

// Adds the message to today's digest files of the list. False when they
// could not be written (nothing of the message is kept then).
bool AppendToDigest(const std::string& messageFile, const platform::RecordView& list,
                    const std::string& listDomain);

}  // namespace delivery
