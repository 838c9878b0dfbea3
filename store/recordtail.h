// Stored records written by builds of different lengths: a shorter build
// (the client library's settings.cfg and domain.cfg records) must not drop
// the fields a longer build keeps past its own length.
#pragma once
#include <cstddef>
#include <string>

namespace store {

// When the file already holds more bytes than `bytes`, the bytes past
// bytes.size() up to `fullLength` (the longest build's record) are appended
// as the file holds them (stored form: the scrambler works by position, so
// they need no change); bytes past every build's record are not kept. Call
// it under the lock that guards the file's write.
void KeepStoredTail(const std::string& file, std::string& bytes, size_t fullLength);

}  // namespace store
