/*
 * Checks a client's answer to a challenge by computing the expected answer from the clear-text
 * password and comparing the two. The NTLM path hashes the password, stretches the hash into three
 * DES keys and encrypts the challenge with each; the digest path takes the fields out of the reply
 * text and passes them to DigestMD5Response. Nothing is kept between calls, so the caller must
 * hold on to the challenge it sent.
 */
#include "core/sasl.h"

// Single DES and MD4 are taken from libcrypto's low-level interface, which
// works without the legacy provider; its deprecation notes are silenced here
// only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/crypto.h>
#include <openssl/md4.h>

#include <cstring>

#include "core/digest.h"
#include "core/mime.h"
#include "core/strings.h"
#include "platform/codepage.h"

namespace core {

namespace {

constexpr size_t kLMResponseSize = 24;
constexpr size_t kChallengeSize = 8;

// The LM hash: the password upper-cased, cut to 14 characters and padded
// with zeros; each 7-byte half keys DES over the constant "KGS!@#$%".
void LMHash(std::string_view password, uint8_t* hash16) {
  // The zero fill is the padding. A password of up to 7 characters leaves the second half all
  // zero, so bytes 8-15 of the hash are the same for every such password.
  uint8_t buf[14] = {};
  const std::string upper = platform::AnsiUpperCase(password.substr(0, 14));
  std::memcpy(buf, upper.data(), upper.size());
  static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  for (int half = 0; half < 2; ++half) {
    uint8_t key[8];
    LMKeyFromBytes(buf + 7 * half, key);
    std::memcpy(hash16 + 8 * half, kMagic, 8);
    DESEncryptBlock(key, hash16 + 8 * half, 8);
  }
}

// The NT hash: MD4 of the password's bytes, each followed by a zero byte.
void NTHash(std::string_view password, uint8_t* hash16) {
  // "Ab" becomes the bytes 41 00 62 00, which for ASCII text is its UTF-16LE form.
  std::string wide;
  wide.reserve(password.size() * 2);
  for (char c : password) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  const std::string digest = MD4Raw(wide);
  std::memcpy(hash16, digest.data(), 16);
}

}  // namespace

bool DESEncryptBlock(const uint8_t* key, uint8_t* data, size_t count) {
  if (count % 8 != 0) return false;
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule schedule;
  // LMKeyFromBytes clears the parity bits instead of setting odd parity, so the checking variant
  // of this call would refuse many of its keys.
  DES_set_key_unchecked(&k, &schedule);
  for (size_t off = 0; off < count; off += 8) {
    DES_cblock in, out;
    std::memcpy(in, data + off, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    std::memcpy(data + off, out, 8);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return true;
}

void LMKeyFromBytes(const uint8_t* s, uint8_t* key) {
  key[0] = s[0];
  // Each key byte starts with the bits its predecessor had no room for. With s[0] = 0x01 and s[1]
  // = 0x80, key[0] ends as 0x00 and key[1] as 0x80 | 0x40 = 0xC0.
  key[1] = static_cast<uint8_t>((s[0] << 7) | (s[1] >> 1));
  key[2] = static_cast<uint8_t>((s[1] << 6) | (s[2] >> 2));
  key[3] = static_cast<uint8_t>((s[2] << 5) | (s[3] >> 3));
  key[4] = static_cast<uint8_t>((s[3] << 4) | (s[4] >> 4));
  key[5] = static_cast<uint8_t>((s[4] << 3) | (s[5] >> 5));
  key[6] = static_cast<uint8_t>((s[5] << 2) | (s[6] >> 6));
  key[7] = static_cast<uint8_t>(s[6] << 1);
  for (int i = 0; i < 8; ++i) key[i] &= 0xFE;
}

void NTLMChallengeResponse(const uint8_t* hash, const uint8_t* challenge, uint8_t* response) {
  for (int i = 0; i < 3; ++i) {
    uint8_t key[8];
    LMKeyFromBytes(hash + 7 * i, key);
    std::memcpy(response + 8 * i, challenge, 8);
    DESEncryptBlock(key, response + 8 * i, 8);
  }
}

std::string MD4Raw(std::string_view s) {
  unsigned char md[MD4_DIGEST_LENGTH];
  MD4(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

bool CheckNTLMResponse(std::string_view response, std::string_view challenge,
                       std::string_view password) {
  if (challenge.size() < kChallengeSize || response.size() < kLMResponseSize) return false;
  uint8_t chal[8];
  std::memcpy(chal, challenge.data(), 8);

  // The hashes fill 16 bytes, but NTLMChallengeResponse reads 21; the last five must stay zero, so
  // the third key comes from hash bytes 14 and 15 and five zeros.
  uint8_t hash[21] = {};
  uint8_t expected[2 * kLMResponseSize];
  LMHash(password, hash);
  NTLMChallengeResponse(hash, chal, expected);
  size_t expectedSize = kLMResponseSize;
  if (response.size() > kLMResponseSize) {
    std::memset(hash, 0, sizeof hash);
    NTHash(password, hash);
    NTLMChallengeResponse(hash, chal, expected + kLMResponseSize);
    expectedSize = 2 * kLMResponseSize;
  }
  OPENSSL_cleanse(hash, sizeof hash);
  // The size test comes first, so memcmp cannot read past a response of, say, 30 bytes. A 48-byte
  // response must match in both halves: a right NT part with a wrong LM part fails.
  return response.size() == expectedSize &&
         std::memcmp(response.data(), expected, expectedSize) == 0;
}

std::string GetDigestParam(std::string_view name, std::string_view text) {
  return GetHeaderParam(name, text, ',', true);
}

void ComputeDigestResponse(std::string_view reply, std::string_view challenge,
                           std::string_view password, std::string_view method,
                           std::string_view algorithm, std::string& response) {
  // Cleared before the nonce test, so a mismatch leaves the empty text that CheckDigestResponse
  // takes as failure.
  response.clear();
  const std::string nonce = GetDigestParam("nonce", reply);
  if (nonce != GetDigestParam("nonce", challenge)) return;
  const std::string cnonce = GetDigestParam("cnonce", reply);
  const std::string nc = GetDigestParam("nc", reply);
  const std::string user = GetDigestParam("username", reply);
  // DIGEST-MD5 names this field "digest-uri" and HTTP digest names it "uri", so one code path
  // serves both.
  std::string uri = GetDigestParam("digest-uri", reply);
  if (uri.empty()) uri = GetDigestParam("uri", reply);
  const std::string realm = GetDigestParam("realm", reply);
  const std::string qop = GetDigestParam("qop", reply);
  // The caller's preset wins over the algorithm named in the reply; "md5" applies when neither
  // gives one.
  std::string algo(algorithm);
  if (algo.empty()) algo = GetDigestParam("algorithm", reply);
  if (algo.empty()) algo = "md5";
  response = DigestMD5Response(password, user, realm, nonce, cnonce, nc, qop, uri, algo, method);
}

bool CheckDigestResponse(std::string_view reply, std::string_view challenge,
                         std::string_view password, std::string_view method,
                         std::string_view algorithm) {
  std::string computed;
  ComputeDigestResponse(reply, challenge, password, method, algorithm, computed);
  // Without the empty test, a reply lacking a "response" field would equal the empty result of a
  // nonce mismatch and pass.
  return !computed.empty() && GetDigestParam("response", reply) == computed;
}

}  // namespace core

#pragma GCC diagnostic pop
