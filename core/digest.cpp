/*
 * Computes MD5 incrementally over a context kept as one flat byte array, and builds one-shot
 * digests, a keyed MD5 and two authentication digests on top of it; SHA-1 comes from libcrypto. A
 * context goes through MD5Init, any number of updates and then MD5Final, which wipes it, so it
 * needs MD5Init before it is used again. Helpers pass raw 16-byte digests between steps where the
 * formula wants bytes, and hex or Base64 where it wants text.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/codecs.h"
#include "core/strings.h"
#include "platform/codepage.h"

namespace core {

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 78 56
// 34 12 loads as 0x12345678.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// n must stay within 1 to 31, because a shift by 32 is undefined; the rounds use 4 to 23.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The RFC 1321 block transform over one 64-byte block.
void MD5Transform(uint32_t st[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  // The rounds work on copies, because the incoming state is added to their result at the end.
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

// Each step adds the message word and constant first (they do not wait for
// the previous step), then the round function of the newest values. Round 2
// adds its two disjoint halves separately and rounds 2 and 4 take the
// complement of z early, so that only b's part waits for the previous step.
#define MD5_STEP(f, w, x_, y, z, data, s) \
  w += (data);                            \
  w += f(x_, y, z);                       \
  w = Rol(w, s) + x_;
#define MD5_STEP2(w, x_, y, z, data, s) \
  w += (data);                          \
  w += (y) & ~(z);                      \
  w += (x_) & (z);                      \
  w = Rol(w, s) + x_;
// Picks y where a bit of x is 1 and z where it is 0, without needing the complement of x. With x =
// 1100, y = 1010 and z = 0110 it gives 0110 ^ (1100 & 1100) = 1010.
#define F1(x_, y, z) ((z) ^ ((x_) & ((y) ^ (z))))
#define F3(x_, y, z) ((x_) ^ ((y) ^ (z)))
#define F4(x_, y, z) ((y) ^ ((x_) | ~(z)))

  // Each step rewrites one variable, and the arguments rotate instead of the values, so four steps
  // bring the roles back to where they began. The steps depend on each other and cannot be
  // reordered.
  MD5_STEP(F1, a, b, c, d, x[0] + 0xd76aa478, 7)
  MD5_STEP(F1, d, a, b, c, x[1] + 0xe8c7b756, 12)
  MD5_STEP(F1, c, d, a, b, x[2] + 0x242070db, 17)
  MD5_STEP(F1, b, c, d, a, x[3] + 0xc1bdceee, 22)
  MD5_STEP(F1, a, b, c, d, x[4] + 0xf57c0faf, 7)
  MD5_STEP(F1, d, a, b, c, x[5] + 0x4787c62a, 12)
  MD5_STEP(F1, c, d, a, b, x[6] + 0xa8304613, 17)
  MD5_STEP(F1, b, c, d, a, x[7] + 0xfd469501, 22)
  MD5_STEP(F1, a, b, c, d, x[8] + 0x698098d8, 7)
  MD5_STEP(F1, d, a, b, c, x[9] + 0x8b44f7af, 12)
  MD5_STEP(F1, c, d, a, b, x[10] + 0xffff5bb1, 17)
  MD5_STEP(F1, b, c, d, a, x[11] + 0x895cd7be, 22)
  MD5_STEP(F1, a, b, c, d, x[12] + 0x6b901122, 7)
  MD5_STEP(F1, d, a, b, c, x[13] + 0xfd987193, 12)
  MD5_STEP(F1, c, d, a, b, x[14] + 0xa679438e, 17)
  MD5_STEP(F1, b, c, d, a, x[15] + 0x49b40821, 22)

  MD5_STEP2(a, b, c, d, x[1] + 0xf61e2562, 5)
  MD5_STEP2(d, a, b, c, x[6] + 0xc040b340, 9)
  MD5_STEP2(c, d, a, b, x[11] + 0x265e5a51, 14)
  MD5_STEP2(b, c, d, a, x[0] + 0xe9b6c7aa, 20)
  MD5_STEP2(a, b, c, d, x[5] + 0xd62f105d, 5)
  MD5_STEP2(d, a, b, c, x[10] + 0x02441453, 9)
  MD5_STEP2(c, d, a, b, x[15] + 0xd8a1e681, 14)
  MD5_STEP2(b, c, d, a, x[4] + 0xe7d3fbc8, 20)
  MD5_STEP2(a, b, c, d, x[9] + 0x21e1cde6, 5)
  MD5_STEP2(d, a, b, c, x[14] + 0xc33707d6, 9)
  MD5_STEP2(c, d, a, b, x[3] + 0xf4d50d87, 14)
  MD5_STEP2(b, c, d, a, x[8] + 0x455a14ed, 20)
  MD5_STEP2(a, b, c, d, x[13] + 0xa9e3e905, 5)
  MD5_STEP2(d, a, b, c, x[2] + 0xfcefa3f8, 9)
  MD5_STEP2(c, d, a, b, x[7] + 0x676f02d9, 14)
  MD5_STEP2(b, c, d, a, x[12] + 0x8d2a4c8a, 20)

  MD5_STEP(F3, a, b, c, d, x[5] + 0xfffa3942, 4)
  MD5_STEP(F3, d, a, b, c, x[8] + 0x8771f681, 11)
  MD5_STEP(F3, c, d, a, b, x[11] + 0x6d9d6122, 16)
  MD5_STEP(F3, b, c, d, a, x[14] + 0xfde5380c, 23)
  MD5_STEP(F3, a, b, c, d, x[1] + 0xa4beea44, 4)
  MD5_STEP(F3, d, a, b, c, x[4] + 0x4bdecfa9, 11)
  MD5_STEP(F3, c, d, a, b, x[7] + 0xf6bb4b60, 16)
  MD5_STEP(F3, b, c, d, a, x[10] + 0xbebfbc70, 23)
  MD5_STEP(F3, a, b, c, d, x[13] + 0x289b7ec6, 4)
  MD5_STEP(F3, d, a, b, c, x[0] + 0xeaa127fa, 11)
  MD5_STEP(F3, c, d, a, b, x[3] + 0xd4ef3085, 16)
  MD5_STEP(F3, b, c, d, a, x[6] + 0x04881d05, 23)
  MD5_STEP(F3, a, b, c, d, x[9] + 0xd9d4d039, 4)
  MD5_STEP(F3, d, a, b, c, x[12] + 0xe6db99e5, 11)
  MD5_STEP(F3, c, d, a, b, x[15] + 0x1fa27cf8, 16)
  MD5_STEP(F3, b, c, d, a, x[2] + 0xc4ac5665, 23)

  MD5_STEP(F4, a, b, c, d, x[0] + 0xf4292244, 6)
  MD5_STEP(F4, d, a, b, c, x[7] + 0x432aff97, 10)
  MD5_STEP(F4, c, d, a, b, x[14] + 0xab9423a7, 15)
  MD5_STEP(F4, b, c, d, a, x[5] + 0xfc93a039, 21)
  MD5_STEP(F4, a, b, c, d, x[12] + 0x655b59c3, 6)
  MD5_STEP(F4, d, a, b, c, x[3] + 0x8f0ccc92, 10)
  MD5_STEP(F4, c, d, a, b, x[10] + 0xffeff47d, 15)
  MD5_STEP(F4, b, c, d, a, x[1] + 0x85845dd1, 21)
  MD5_STEP(F4, a, b, c, d, x[8] + 0x6fa87e4f, 6)
  MD5_STEP(F4, d, a, b, c, x[15] + 0xfe2ce6e0, 10)
  MD5_STEP(F4, c, d, a, b, x[6] + 0xa3014314, 15)
  MD5_STEP(F4, b, c, d, a, x[13] + 0x4e0811a1, 21)
  MD5_STEP(F4, a, b, c, d, x[4] + 0xf7537e82, 6)
  MD5_STEP(F4, d, a, b, c, x[11] + 0xbd3af235, 10)
  MD5_STEP(F4, c, d, a, b, x[2] + 0x2ad7d2bb, 15)
  MD5_STEP(F4, b, c, d, a, x[9] + 0xeb86d391, 21)

#undef MD5_STEP
#undef MD5_STEP2
#undef F1
#undef F3
#undef F4

  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

uint8_t* StatePtr(MD5Context& c) { return c.bytes + MD5Context::kStateOffset; }
uint8_t* BufferPtr(MD5Context& c) { return c.bytes + MD5Context::kBufferOffset; }

uint64_t BitCount(const MD5Context& c) {
  return uint64_t(LoadLE32(c.bytes + MD5Context::kCountLowOffset)) |
         (uint64_t(LoadLE32(c.bytes + MD5Context::kCountHighOffset)) << 32);
}

void SetBitCount(MD5Context& c, uint64_t bits) {
  StoreLE32(c.bytes + MD5Context::kCountLowOffset, static_cast<uint32_t>(bits));
  StoreLE32(c.bytes + MD5Context::kCountHighOffset, static_cast<uint32_t>(bits >> 32));
}

std::string Hex(std::string_view raw) { return StringToHexLower(raw); }

}  // namespace

void MD5Init(MD5Context& context) {
  // Zeroes the bit count as well, from which MD5Update works out how full the buffer is.
  std::memset(context.bytes, 0, sizeof context.bytes);
  uint8_t* st = StatePtr(context);
  // Stored little-endian, the four words form the byte run 01 23 45 67 89 ab cd ef fe dc ba 98 76
  // 54 32 10.
  StoreLE32(st + 0, 0x67452301);
  StoreLE32(st + 4, 0xefcdab89);
  StoreLE32(st + 8, 0x98badcfe);
  StoreLE32(st + 12, 0x10325476);
}

// Completes a partly filled buffer first, then transforms whole blocks straight from the input and
// keeps the rest. After 100 bytes in a new context, one block is done and 36 bytes wait; 30 more
// fill the buffer with 28, run a second block and leave 2.
void MD5Update(MD5Context& context, const void* data, size_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint64_t bits = BitCount(context);
  size_t pending = static_cast<size_t>((bits >> 3) & 63);
  // Stored before the early return below, or the next call would overwrite the bytes just
  // buffered.
  SetBitCount(context, bits + (static_cast<uint64_t>(length) << 3));

  uint8_t* buffer = BufferPtr(context);
  uint32_t st[4];
  for (int i = 0; i < 4; ++i) st[i] = LoadLE32(StatePtr(context) + 4 * i);

  if (pending > 0) {
    const size_t take = std::min(length, 64 - pending);
    std::memcpy(buffer + pending, in, take);
    pending += take;
    in += take;
    length -= take;
    if (pending < 64) return;  // state unchanged
    MD5Transform(st, buffer);
  }
  while (length >= 64) {
    MD5Transform(st, in);
    in += 64;
    length -= 64;
  }
  // The buffer is empty at this point, so the rest goes to its start.
  if (length > 0) std::memcpy(buffer, in, length);
  for (int i = 0; i < 4; ++i) StoreLE32(StatePtr(context) + 4 * i, st[i]);
}

void MD5Final(uint8_t* digest, MD5Context& context) {
  // Taken before the padding, because the MD5Update calls below raise the stored count.
  const uint64_t bits = BitCount(context);
  const size_t pending = static_cast<size_t>((bits >> 3) & 63);
  // 0x80, zeros up to 56 bytes modulo 64, then the bit count little-endian.
  uint8_t pad[72] = {0x80};
  // Gives 1 to 64 bytes, so the 0x80 marker always fits: 55 pending bytes need 1, while 56 need 64
  // and spill into another block. For "abc", 3 pending bytes take 53 of padding, and the 8 length
  // bytes complete the block of 64.
  const size_t padLen = pending < 56 ? 56 - pending : 120 - pending;
  uint8_t length[8];
  StoreLE32(length, static_cast<uint32_t>(bits));
  StoreLE32(length + 4, static_cast<uint32_t>(bits >> 32));
  MD5Update(context, pad, padLen);
  MD5Update(context, length, 8);
  // The state is already held little-endian, which is the digest's own byte order, so a plain copy
  // is enough.
  std::memcpy(digest, StatePtr(context), kMD5DigestSize);
  std::memset(context.bytes, 0, sizeof context.bytes);
}

void MD5UpdateBuffer(MD5Context& context, const void* data, size_t length) {
  // In chunks of kMD5UpdateChunk bytes, straight from the caller's buffer.
  const auto* in = static_cast<const uint8_t*>(data);
  // Splitting does not change the digest, since the context carries partial blocks from call to
  // call. The chunk size must be above zero for the loop to end.
  while (length > 0) {
    const size_t chunk = std::min(length, kMD5UpdateChunk);
    MD5Update(context, in, chunk);
    in += chunk;
    length -= chunk;
  }
}

std::string MD5Buffer(const void* data, size_t length, bool hex) {
  MD5Context ctx;
  MD5Init(ctx);
  MD5UpdateBuffer(ctx, data, length);
  std::string raw(kMD5DigestSize, '\0');
  MD5Final(reinterpret_cast<uint8_t*>(raw.data()), ctx);
  return hex ? Hex(raw) : raw;
}

std::string MD5String(std::string_view s, bool hex) { return MD5Buffer(s.data(), s.size(), hex); }

std::string MD5Raw(std::string_view s) { return MD5String(s, false); }

std::string MD5RawPair(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(":").append(b);
  return MD5Raw(joined);
}

std::string HMACMD5(std::string_view key, std::string_view text) {
  // The key must fill exactly one 64-byte block. A longer key is replaced by its 16-byte digest, a
  // shorter one is padded with zeros, and one of exactly 64 bytes is used as it is.
  std::string k = key.size() > 64 ? MD5Raw(key) : std::string(key);
  k.resize(64, '\0');
  std::string inner(64, '\0');
  std::string outer(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5C);
  }
  inner.append(text);
  // The inner digest goes in raw, so the outer hash covers 64 + 16 = 80 bytes; only the final
  // result is hex.
  outer += MD5Raw(inner);
  return MD5String(outer, true);
}

std::string SyncMLMD5Digest(std::string_view user, std::string_view nonce,
                            std::string_view password, bool base64) {
  // The digest of user:password is Base64 text before it is joined with the nonce, whatever the
  // base64 argument says; that argument affects only the result. The nonce is used exactly as
  // passed, so any decoding is up to the caller.
  const std::string d1 = Base64Encode(MD5RawPair(user, password));
  std::string result = MD5RawPair(d1, nonce);
  return base64 ? Base64Encode(result) : result;
}

std::string DigestMD5Response(std::string_view password, std::string_view user,
                              std::string_view realm, std::string_view nonce,
                              std::string_view cnonce, std::string_view nonceCount,
                              std::string_view qop, std::string_view digestUri,
                              std::string_view algorithm, std::string_view method) {
  std::string a1;
  a1.append(user).append(":").append(realm).append(":").append(password);
  // The session variant replaces the credentials with their raw 16-byte digest, followed by both
  // nonces; ha1 and ha2 below are hex.
  if (platform::AsciiLowerCase(algorithm) == "md5-sess") {
    std::string sess = MD5Raw(a1);
    sess.append(":").append(nonce).append(":").append(cnonce);
    a1 = std::move(sess);
  }
  std::string a2;
  a2.append(method).append(":").append(digestUri);
  const std::string ha1 = MD5String(a1, true);
  const std::string ha2 = MD5String(a2, true);
  std::string kd;
  kd.append(ha1).append(":").append(nonce).append(":");
  // Without qop the hashed text is ha1:nonce:ha2, and the count and client nonce are left out.
  // With qop "auth" it is ha1:nonce:nonceCount:cnonce:auth:ha2, so these values must match the
  // ones sent to the other side.
  if (!qop.empty()) kd.append(nonceCount).append(":").append(cnonce).append(":").append(qop).append(":");
  kd.append(ha2);
  return MD5String(kd, true);
}

std::string SHA1String(std::string_view s, bool hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // Throws when libcrypto cannot supply the algorithm, so a caller never receives an empty or
  // partial digest.
  if (EVP_Digest(s.data(), s.size(), md, &mdLen, EVP_sha1(), nullptr) != 1 || mdLen != 20)
    throw std::runtime_error("SHA-1 is not available from libcrypto");
  std::string raw(reinterpret_cast<const char*>(md), mdLen);
  return hex ? Hex(raw) : raw;
}

}  // namespace core
