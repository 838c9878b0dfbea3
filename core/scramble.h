// The record scrambler: every store passes its records through
// ScrambleBuffer before a write and after a read. One fixed 16-byte key
// (scramble.cpp) serves every reader and writer; changing it makes every
// stored file unreadable.
#pragma once
#include "platform/record.h"

namespace core {

// XORs len bytes in place with the fixed 16-byte key, starting at key byte
// (offset mod 16): byte i takes key[(i + offset) mod 16]. Its own inverse:
// the same call scrambles before a write and unscrambles after a read.
// A null buffer, a length of 0 or less or a negative offset changes nothing.
void ScrambleBuffer(void* buf, int len, int offset);
// The whole view (a record or a slice of one).
void ScrambleBuffer(const platform::RecordView& rec, int offset = 0);

}  // namespace core
