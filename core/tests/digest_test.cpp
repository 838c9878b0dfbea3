/*
 * Checks the MD5, HMAC-MD5, SyncML, Digest response and SHA-1 functions against fixed expected
 * values and, for MD5 on generated data, against libcrypto. The one-shot functions return either
 * raw bytes or text, so several tests take both forms and convert one to prove they agree. The
 * incremental MD5 tests follow the order init, any number of updates, final, with all progress
 * held in the context between calls. One test reads that context as raw bytes and so pins its
 * memory layout, not just its results.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "core/digest.h"
#include "core/strings.h"
#include "platform/record.h"

using namespace core;

namespace {

// The hex text must be lower case, because it is compared character by character with the
// functions' output.
struct Vector {
  std::string input;
  std::string hex;
};

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Appends one character per value, so a zero would become a NUL byte inside the string instead of
// ending it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// MD5 from libcrypto, an independent implementation to compare with.
std::string ReferenceMD5(const std::string& s) {
  // The buffer fits the largest digest libcrypto has; len comes back as 16 for MD5, and only that
  // many bytes are copied.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Since 131 is odd, the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
// Neighbouring 64-byte blocks therefore differ, and a block that is skipped, repeated or swapped
// changes the digest.
std::string Patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

}  // namespace

// ---- MD5 ----

TEST(MD5, Rfc1321TestSuite) {
  // The 62-character input leaves no room for the 8-byte length in its block, so padding spills
  // into a second one; the 80-character input is a full block plus 16 bytes.
  const std::vector<Vector> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5String(c.input, true), c.hex) << c.input;
    const std::string raw = MD5String(c.input, false);
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(StringToHexLower(raw), c.hex);
    EXPECT_EQ(MD5Raw(c.input), raw);
    EXPECT_EQ(MD5Buffer(c.input.data(), c.input.size(), true), c.hex);
  }
  // The pair form puts a colon between its parts, so it must equal the digest of the joined text.
  EXPECT_EQ(MD5RawPair("a", "bc"), MD5Raw("a:bc"));
}

TEST(MD5, IncrementalFeedingMatchesAnyPieceSizes) {
  const std::string data = Patterned(1000);
  const std::string expected = ReferenceMD5(data);
  // With pieces of 55, the second update completes a block with 9 bytes and leaves 46 pending.
  // Pieces of 64 never leave a partial block until the last 40 bytes.
  for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
    MD5Context ctx;
    MD5Init(ctx);
    for (size_t i = 0; i < data.size(); i += piece)
      MD5Update(ctx, data.data() + i, std::min(piece, data.size() - i));
    uint8_t digest[16];
    MD5Final(digest, ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), expected) << piece;
  }
  // Lengths around the padding boundary (55/56/64 bytes pending).
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 119u, 120u, 128u})
    EXPECT_EQ(MD5Raw(Patterned(n)), ReferenceMD5(Patterned(n))) << n;
}

TEST(MD5, ContextIsAn88ByteRecord) {
  MD5Context ctx;
  // Filling with a nonzero pattern first proves that MD5Init itself writes the zeros checked
  // below.
  std::memset(ctx.bytes, 0xAA, sizeof ctx.bytes);
  MD5Init(ctx);
  // The view works on the context's own bytes, so it shows later updates and can alter the state.
  // Offsets 0 to 15 hold the four state words, 16 to 23 the bit count and 24 to 87 the pending
  // block.
  platform::RecordView rec(ctx.bytes, sizeof ctx.bytes);
  EXPECT_EQ(rec.U32(0), 0x67452301u);
  EXPECT_EQ(rec.U32(4), 0xefcdab89u);
  EXPECT_EQ(rec.U32(8), 0x98badcfeu);
  EXPECT_EQ(rec.U32(12), 0x10325476u);
  EXPECT_EQ(rec.U64(16), 0u);
  EXPECT_EQ(rec.Bytes(24, 64), std::string(64, '\0'));

  MD5Update(ctx, "abc", 3);
  EXPECT_EQ(rec.U32(16), 24u);  // bit count
  EXPECT_EQ(rec.U32(20), 0u);
  EXPECT_EQ(rec.Bytes(24, 3), "abc");

  // The bit count carries from the low word into the high word.
  rec.SetU32(16, 0xFFFFFFF8u);
  // One byte adds 8 bits: 0xFFFFFFF8 + 8 is 2^32, leaving 0 in the low word and 1 in the high
  // word.
  MD5Update(ctx, "d", 1);
  EXPECT_EQ(rec.U32(16), 0u);
  EXPECT_EQ(rec.U32(20), 1u);

  // The digest is not compared, as the altered count no longer matches the four bytes fed.
  uint8_t digest[16];
  MD5Final(digest, ctx);
  EXPECT_EQ(rec.Bytes(0, 88), std::string(88, '\0'));  // wiped
}

TEST(MD5, UpdateBufferAcrossChunkBoundaries) {
  // The sizes lie on both sides of 16384, and 40000 is two runs of that length plus 7232 bytes.
  for (size_t n : {0u, 1u, 16383u, 16384u, 16385u, 40000u}) {
    const std::string data = Patterned(n);
    MD5Context ctx;
    MD5Init(ctx);
    MD5UpdateBuffer(ctx, data.data(), data.size());
    uint8_t digest[16];
    MD5Final(digest, ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), ReferenceMD5(data)) << n;
  }
}

// ---- HMAC-MD5 ----

TEST(HMACMD5, Rfc2202TestCases) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  // The 80-byte keys exceed the 64-byte block and take the hashed-key path; the shorter keys are
  // used as they are.
  const std::vector<Case> cases = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
              0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}),
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(HMACMD5(c.key, c.data), c.hex) << c.data;
}

TEST(HMACMD5, CramMd5AndLongKeys) {
  // RFC 2195: the digest part of the CRAM-MD5 response.
  EXPECT_EQ(HMACMD5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "b913a602c7eda7a495b4e6e7334d3890");
  // A key longer than the block is replaced by its digest; 64 bytes is not.
  const std::string key65(65, 'k');
  // The replacement key is the raw 16-byte digest; its 32-digit hex text would be a different key.
  EXPECT_EQ(HMACMD5(key65, "text"), HMACMD5(MD5Raw(key65), "text"));
  const std::string key64(64, 'k');
  EXPECT_NE(HMACMD5(key64, "text"), HMACMD5(MD5Raw(key64), "text"));
  EXPECT_EQ(HMACMD5("", "").size(), 32u);
}

// ---- SYNCML-MD5 and digest responses ----

TEST(SyncMLMD5, PublishedCredential) {
  // The example credential of the SyncML representation protocol.
  EXPECT_EQ(SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", true), "Zz6EivR3yeaaENcRN6lpAQ==");
  // Without the Base64 flag the same credential comes back as 16 raw bytes, which encode to 24
  // characters.
  const std::string raw = SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", false);
  EXPECT_EQ(raw.size(), 16u);
  EXPECT_EQ(Base64Encode(raw), "Zz6EivR3yeaaENcRN6lpAQ==");
}

TEST(DigestMD5Response, PublishedExamples) {
  // RFC 2831, section 4 (IMAP example), session form.
  const std::string rfc2831 = "d388dad90d4bbd760a152321f2143af7";
  // The password comes first, before user and realm. The count is passed as text, so its leading
  // zeros are hashed too.
  EXPECT_EQ(DigestMD5Response("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh",
                              "OA6MHXh6VqTrRk", "00000001", "auth", "imap/elwood.innosoft.com",
                              "md5-sess", "AUTHENTICATE"),
            rfc2831);
  // The algorithm name is compared without regard to case.
  EXPECT_EQ(DigestMD5Response("secret", "chris", "elwood.innosoft.com", "OA6MG9tEQGm2hh",
                              "OA6MHXh6VqTrRk", "00000001", "auth", "imap/elwood.innosoft.com",
                              "MD5-SESS", "AUTHENTICATE"),
            rfc2831);
  // RFC 2617, section 3.5 (HTTP, algorithm MD5).
  EXPECT_EQ(DigestMD5Response("Circle Of Life", "Mufasa", "testrealm@host.com",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth",
                              "/dir/index.html", "md5", "GET"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(DigestMD5Response, EmptyQopLeavesCountAndClientNonceOut) {
  // Only the count and the client nonce vary; everything else is fixed, so a difference can come
  // only from them or from the qop.
  const auto r = [](const char* nc, const char* cnonce) {
    return DigestMD5Response("pw", "u", "realm", "n1", cnonce, nc, "", "/x", "md5", "GET");
  };
  EXPECT_EQ(r("00000001", "c1"), r("00000002", "c2"));
  EXPECT_NE(r("00000001", "c1"),
            DigestMD5Response("pw", "u", "realm", "n1", "c1", "00000001", "auth", "/x", "md5", "GET"));
  // In the session form the client nonce is still part of A1.
  EXPECT_NE(DigestMD5Response("pw", "u", "r", "n", "c1", "1", "", "/x", "md5-sess", "GET"),
            DigestMD5Response("pw", "u", "r", "n", "c2", "1", "", "/x", "md5-sess", "GET"));
}

// ---- SHA-1 ----

TEST(SHA1, Rfc3174TestCases) {
  // The 56-character input needs a second block for its length. A million characters are exactly
  // 15625 blocks, so the padding fills a block of its own.
  const std::vector<Vector> cases = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA1String(c.input, true), c.hex);
    const std::string raw = SHA1String(c.input, false);
    EXPECT_EQ(raw.size(), 20u);
    EXPECT_EQ(StringToHexLower(raw), c.hex);
  }
}
