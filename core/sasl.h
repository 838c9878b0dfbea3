// Challenge-response checks against a known clear-text password (the
// account authentication's LM/NTLM and digest methods):
//  - the LAN Manager / NT LAN Manager version 1 challenge responses;
//  - the digest response of HTTP digest authentication (RFC 2617) and of the
//    SASL mechanism DIGEST-MD5 (RFC 2831).
// Both checks answer false for any mismatch or malformed input and never
// throw. Single DES (ECB) and MD4 come from libcrypto's low-level functions,
// which need no provider.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// response: the client's binary answer, 24 bytes (LM response) or 48 (LM
// response followed by the NT response). challenge: the 8-byte server
// challenge that was sent (false when it is shorter). The LM part uses the
// password upper-cased and cut to 14 characters, the NT part the whole
// password with its case unchanged, each byte paired with a zero byte.
bool CheckNTLMResponse(std::string_view response, std::string_view challenge,
                       std::string_view password);

// reply: the client's digest answer (comma-separated name=value fields);
// challenge: the challenge text that was sent; method: the request method of
// A2 ("AUTHENTICATE" for DIGEST-MD5, "REGISTER" ...); algorithm: a preset
// algorithm ("md5-sess", "md5") or empty to take the reply's. True only when
// the reply's "response" field equals the computed, non-empty response
// exactly.
bool CheckDigestResponse(std::string_view reply, std::string_view challenge,
                         std::string_view password, std::string_view method,
                         std::string_view algorithm);

// The response value the client should have sent (lower-case hexadecimal),
// or empty when the reply's "nonce" differs from the challenge's.
void ComputeDigestResponse(std::string_view reply, std::string_view challenge,
                           std::string_view password, std::string_view method,
                           std::string_view algorithm, std::string& response);

// The value of field `name` in a digest text: a quoted value up to its
// closing quote, any other up to the next ",", trimmed; "" when missing. The
// name is matched without regard to case, only at the start of the text or
// after a line feed, space, ",", ":" or ";".
std::string GetDigestParam(std::string_view name, std::string_view text);

// ---- Inner steps of the LM/NTLM check ----

// Encrypts `count` bytes of data in place with single DES in ECB mode under
// the 8-byte key (parity bits ignored). count must be a multiple of 8; false
// (data unchanged) otherwise.
bool DESEncryptBlock(const uint8_t* key, uint8_t* data, size_t count);

// Spreads 56 bits (7 bytes) over an 8-byte DES key, 7 bits per byte in the
// upper bits; the lowest bit of each byte (the parity position) is 0.
void LMKeyFromBytes(const uint8_t* seven, uint8_t* key);

// The 24-byte response to an 8-byte challenge from a 21-byte hash: three DES
// keys from bytes 0-6, 7-13 and 14-20, each encrypting the challenge.
void NTLMChallengeResponse(const uint8_t* hash, const uint8_t* challenge, uint8_t* response);

// MD4 (RFC 1320) of the bytes, 16 raw bytes: the digest of the NT hash.
std::string MD4Raw(std::string_view s);

}  // namespace core
