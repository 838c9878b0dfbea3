#include "core/scramble.h"

#include <cstdint>
#include <cstring>

namespace core {
namespace {

// The scrambler key. Every reader and writer of the stored records uses this
// table; changing it makes every stored file unreadable.
constexpr uint8_t kScrambleKey[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF4, 0x69, 0xD0,
                                      0x3C, 0xA7, 0x41, 0x9B, 0xE2, 0x06, 0x7D, 0xB5};

}  // namespace

// Byte i of the buffer is XORed with key byte (offset + i) mod 16. The key is
// first turned to start at the offset, then applied 16 bytes at a time as two
// 64-bit words (memcpy keeps any alignment and byte order right); the last
// bytes go one at a time.
void ScrambleBuffer(void* buf, int len, int offset) {
  if (!buf || len <= 0 || offset < 0) return;
  auto* p = static_cast<uint8_t*>(buf);
  const unsigned start = static_cast<unsigned>(offset) % 16u;
  uint8_t key[16];
  for (unsigned k = 0; k < 16; ++k) key[k] = kScrambleKey[(start + k) % 16u];
  uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  const size_t n = static_cast<size_t>(len);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    w0 ^= k0;
    w1 ^= k1;
    std::memcpy(p + i, &w0, 8);
    std::memcpy(p + i + 8, &w1, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i % 16];
}

void ScrambleBuffer(const platform::RecordView& rec, int offset) {
  if (rec.size() > static_cast<size_t>(INT32_MAX)) return;
  ScrambleBuffer(rec.data(), static_cast<int>(rec.size()), offset);
}

}  // namespace core
