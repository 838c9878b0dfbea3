// MD5 (RFC 1321) with the text-level helpers of the authentication schemes:
// raw and hexadecimal digests, HMAC-MD5 (RFC 2104, CRAM-MD5), the SYNCML-MD5
// credential, the HTTP/SASL digest response value (RFC 2617, RFC 2831), and
// SHA-1 of a text. Texts are bytes; hexadecimal output is lower-case, two
// digits per byte. No function fails: any input, the empty one included,
// gives a digest. No shared state: calls may run on any number of threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The MD5 context, an 88-byte value owned by its user:
//   offset  0  State A, B, C, D     4 x uint32, little-endian
//   offset 16  bit count, low word  uint32
//   offset 20  bit count, high word uint32
//   offset 24  pending input        64 bytes
struct MD5Context {
  static constexpr size_t kSize = 88;
  static constexpr size_t kStateOffset = 0;
  static constexpr size_t kCountLowOffset = 16;
  static constexpr size_t kCountHighOffset = 20;
  static constexpr size_t kBufferOffset = 24;
  uint8_t bytes[kSize];
};
static_assert(sizeof(MD5Context) == MD5Context::kSize);

constexpr size_t kMD5DigestSize = 16;
constexpr size_t kMD5UpdateChunk = 16384;

// State = the four initial words of RFC 1321, count and buffer zero.
void MD5Init(MD5Context& context);
// Adds 8 * length to the bit count and feeds the bytes.
void MD5Update(MD5Context& context, const void* data, size_t length);
// Pads, writes the 16-byte digest and sets all 88 bytes of the context to 0.
void MD5Final(uint8_t* digest, MD5Context& context);
// Feeds a buffer of any size in chunks of at most 16,384 bytes.
void MD5UpdateBuffer(MD5Context& context, const void* data, size_t length);

// 16 raw bytes, or 32 hexadecimal characters when hex is set.
std::string MD5Buffer(const void* data, size_t length, bool hex);
std::string MD5String(std::string_view s, bool hex);
// MD5String(s, false).
std::string MD5Raw(std::string_view s);
// MD5Raw(a + ":" + b).
std::string MD5RawPair(std::string_view a, std::string_view b);

// HMAC-MD5 of text under key (block size 64; a longer key is replaced by its
// MD5 digest), 32 hexadecimal characters.
std::string HMACMD5(std::string_view key, std::string_view text);

// The SYNCML-MD5 credential: MD5Raw(Base64(MD5Raw(user ":" password)) ":"
// nonce), 16 raw bytes or, with base64 set, their Base64 form.
std::string SyncMLMD5Digest(std::string_view user, std::string_view nonce,
                            std::string_view password, bool base64);

// The digest response value, 32 hexadecimal characters. algorithm "md5-sess"
// (any case) builds A1 in the session form; an empty qop leaves nonce count,
// client nonce and qop out of the response input. Values are used as given.
std::string DigestMD5Response(std::string_view password, std::string_view user,
                              std::string_view realm, std::string_view nonce,
                              std::string_view cnonce, std::string_view nonceCount,
                              std::string_view qop, std::string_view digestUri,
                              std::string_view algorithm, std::string_view method);

// SHA-1 (FIPS 180-1) of the text's bytes: 20 raw bytes, or 40 hexadecimal
// characters when hex is set.
std::string SHA1String(std::string_view s, bool hex);

}  // namespace core
