/*
 * Moves single values and whole records between typed C++ values and raw caller memory. The
 * writers test the size before touching the buffer, so a refused call leaves it as it was.
 * Integers go byte by byte, lowest first, which needs no alignment of the caller's pointer.
 * Records take a longer path: RecordToText compresses and then encodes, and TextToRecord undoes
 * both in reverse order, with CompressString serving the two directions.
 */
#include "api/buffers.h"

#include <zlib.h>

#include <cstring>

#include "core/codecs.h"

namespace api {

int32_t StringToBuffer(std::string_view s, void* buffer, int32_t size) {
  // The negative test comes first: cast to size_t, -1 would become a huge size and let every text
  // through.
  if (size < 0 || s.size() > static_cast<size_t>(size)) return kTooSmall;
  if (!s.empty()) std::memcpy(buffer, s.data(), s.size());
  return static_cast<int32_t>(s.size());
}

int32_t ByteToBuffer(uint8_t b, void* buffer, int32_t size) {
  if (size <= 0) return kTooSmall;
  *static_cast<uint8_t*>(buffer) = b;
  return 1;
}

int32_t IntToBuffer(uint32_t v, void* buffer, int32_t size) {
  if (size <= 0) return kTooSmall;
  int32_t n = size < 4 ? size : 4;
  auto* p = static_cast<uint8_t*>(buffer);
  // With size 2, the value 0x12345 is stored as 45 23 and the result is 2; the higher bytes are
  // dropped without an error.
  for (int32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return n;
}

int32_t Int64ToBuffer(uint64_t v, void* buffer, int32_t size) {
  if (size < 8) return kTooSmall;
  auto* p = static_cast<uint8_t*>(buffer);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return 8;
}

int32_t DoubleToBuffer(double v, void* buffer, int32_t size) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return Int64ToBuffer(bits, buffer, size);
}

int32_t BlockToBuffer(const void* data, int32_t n, void* buffer, int32_t size) {
  if (size < n) return kTooSmall;
  if (n > 0) std::memcpy(buffer, data, static_cast<size_t>(n));
  return n;
}

std::string BufferToString(const void* value, int32_t length) {
  if (!value || length <= 0) return {};
  // Unsigned, so that bytes from 128 up count as text; as negative chars they would pass the <= 32
  // test and be trimmed.
  const auto* p = static_cast<const unsigned char*>(value);
  size_t b = 0, e = static_cast<size_t>(length);
  while (b < e && p[b] <= 32) ++b;
  while (e > b && p[e - 1] <= 32) --e;
  return std::string(reinterpret_cast<const char*>(p + b), e - b);
}

uint8_t BufferToBool(const void* value, int32_t length) {
  if (!value || length < 1) return 0;
  const auto* p = static_cast<const uint8_t*>(value);
  // All bytes count here: a 16-bit 256 arrives as 00 01 and gives 1, although its first byte is 0.
  if (length == 2) return (p[0] | p[1]) != 0 ? 1 : 0;
  if (length == 4) return (p[0] | p[1] | p[2] | p[3]) != 0 ? 1 : 0;
  return p[0];
}

uint32_t BufferToInt(const void* value, int32_t length) {
  if (!value || length <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(value);
  int32_t n = length < 4 ? length : 4;
  uint32_t v = 0;
  // No sign extension: the two bytes FF FF give 65535, not -1.
  for (int32_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

double BufferToDouble(const void* value, int32_t length) {
  if (!value || length < 8) return -3.0;
  double d;
  std::memcpy(&d, value, 8);
  return d;
}

bool CompressString(std::string& data, bool inflateIt, size_t maxOut) {
  if (!inflateIt) {
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    std::string out(bound, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      return false;
    // compress2 has replaced the capacity in bound with the length really written.
    out.resize(bound);
    data.swap(out);
    return true;
  }
  // Zeroed, because inflateInit reads the allocator fields and the input fields; null allocators
  // select zlib's own.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::string out;
  char chunk[65536];
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  bool full = false;
  do {
    size_t room = sizeof(chunk);
    // The subtraction can't wrap, since the loop ends once out reaches maxOut. With maxOut 100000
    // the rounds offer at most 65536 bytes, then the 34464 left.
    if (maxOut > 0 && maxOut - out.size() < room) room = maxOut - out.size();
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = static_cast<uInt>(room);
    rc = ::inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, room - zs.avail_out);
    full = maxOut > 0 && out.size() >= maxOut;
  } while (rc == Z_OK && !full && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  data.swap(out);
  // Z_OK without full means the input ran out before the stream's end.
  return rc == Z_STREAM_END || (full && rc == Z_OK);
}

std::string RecordToText(const void* record, int32_t size) {
  std::string bytes(static_cast<const char*>(record), size > 0 ? static_cast<size_t>(size) : 0);
  CompressString(bytes, false);
  return core::Base64Encode(bytes);
}

bool TextToRecord(std::string_view text, void* record, int32_t size) {
  if (text.empty()) return true;
  std::string bytes = core::Base64Decode(text);
  // CompressString may leave partial output in bytes on failure, so the return must come before
  // the copy.
  if (!CompressString(bytes, true, size > 0 ? static_cast<size_t>(size) : 1)) return false;
  size_t n = bytes.size() < static_cast<size_t>(size) ? bytes.size() : static_cast<size_t>(size);
  if (n) std::memcpy(record, bytes.data(), n);
  return true;
}

}  // namespace api
