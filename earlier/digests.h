// The earlier build's digest texts and its digest authentication scheme.
// The digests themselves are core's (core/digest.h); the earlier build
// writes hexadecimal forms in upper case, reads digest answers by a
// stricter field rule and knows only the "md5-sess" response of SASL
// DIGEST-MD5 (RFC 2831) with qop "auth". Pure functions: any thread.
#pragma once
#include <string>
#include <string_view>

namespace earlier {

// 16 raw bytes, or 32 upper-case hexadecimal characters when hex is set.
std::string MD5String(std::string_view s, bool hex);
// HMAC-MD5 (RFC 2104) of text under key, 32 upper-case hexadecimal
// characters (same argument order as core::HMACMD5).
std::string HMACMD5(std::string_view key, std::string_view text);
// SHA-1: 20 raw bytes, or 40 upper-case hexadecimal characters.
std::string SHA1String(std::string_view s, bool hex);
// Two lower-case hexadecimal digits per byte.
std::string BytesToHexLower(std::string_view data);

// The value of field `name` of a comma-separated digest answer: found only
// at the very start of the text or right after a comma (no blank between),
// case-sensitively. The value runs to the next "," or the end; a value that
// begins with a double quote is the text up to the next double quote.
// "" when the field is missing.
std::string GetDigestParam(std::string_view name, std::string_view text);

// HA1 = MD5(MD5Raw(user ":" realm ":" password) ":" nonce ":" cnonce);
// HA2 = MD5(a2Text, else "AUTHENTICATE:" digestUri); the response is the
// lower-case hexadecimal MD5 of HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2.
std::string DigestMD5Response(std::string_view user, std::string_view realm,
                              std::string_view password, std::string_view a2Text,
                              std::string_view digestUri, std::string_view qop,
                              std::string_view nc, std::string_view cnonce,
                              std::string_view nonce);

// The response the client should have sent for `answer` to `challenge`.
// The realm is the server's host name (setting 11, passed by the caller),
// not the answer's "realm" field; qop is always "auth". Without a2Text the
// answer's nonce must equal the challenge's, else the response is "".
std::string ComputeDigestResponse(std::string_view answer, std::string_view challenge,
                                  std::string_view password, std::string_view hostName,
                                  std::string_view a2Text = {});

// True when the answer's "response" field equals the computed, non-empty
// response exactly.
bool CheckDigestResponse(std::string_view answer, std::string_view challenge,
                         std::string_view password, std::string_view hostName);

}  // namespace earlier
