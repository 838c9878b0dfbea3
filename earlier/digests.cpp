/*
 * Makes upper-case hex digests and computes and checks DIGEST-MD5 login answers. A check parses
 * the client's answer into its parameters, recomputes the response from them with the password and
 * host name, and compares the two texts. The functions keep no state between calls.
 */
#include "earlier/digests.h"

#include "core/digest.h"

namespace earlier {

namespace {
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

std::string MD5String(std::string_view s, bool hex) {
  std::string d = core::MD5String(s, hex);
  // Only the hex form may be upper-cased: in a raw digest, bytes that happen to equal "a" to "f"
  // would be altered.
  return hex ? Upper(std::move(d)) : d;
}

std::string HMACMD5(std::string_view key, std::string_view text) {
  return Upper(core::HMACMD5(key, text));
}

std::string SHA1String(std::string_view s, bool hex) {
  std::string d = core::SHA1String(s, hex);
  return hex ? Upper(std::move(d)) : d;
}

std::string BytesToHexLower(std::string_view data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    // Plain char may be signed, and a negative value would index outside the digit table. Byte
    // 0xAF gives "af".
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string GetDigestParam(std::string_view name, std::string_view text) {
  // The added comma lets the first parameter match like the others and keeps "nonce" from matching
  // inside "cnonce". The name must follow its comma directly, in the same letter case.
  std::string hay = "," + std::string(text);
  std::string needle = "," + std::string(name) + "=";
  size_t p = hay.find(needle);
  if (p == std::string::npos) return {};
  size_t start = p + needle.size();
  // A quoted value may contain commas. If the closing quote is missing, the rest of the text is
  // the value.
  if (start < hay.size() && hay[start] == '"') {
    size_t close = hay.find('"', start + 1);
    if (close == std::string::npos) return hay.substr(start + 1);
    return hay.substr(start + 1, close - start - 1);
  }
  size_t end = hay.find(',', start);
  return hay.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string DigestMD5Response(std::string_view user, std::string_view realm,
                              std::string_view password, std::string_view a2Text,
                              std::string_view digestUri, std::string_view qop,
                              std::string_view nc, std::string_view cnonce,
                              std::string_view nonce) {
  // The first part is the raw 16-byte digest, not its hex text, as DIGEST-MD5 requires.
  std::string a1 = core::MD5Raw(std::string(user) + ":" + std::string(realm) + ":" +
                                std::string(password)) +
                   ":" + std::string(nonce) + ":" + std::string(cnonce);
  std::string a2 = !a2Text.empty() ? std::string(a2Text) : "AUTHENTICATE:" + std::string(digestUri);
  // These hex texts are hashed again, so their lower case is part of the result; upper-case digits
  // would give another response.
  std::string ha1 = BytesToHexLower(core::MD5Raw(a1));
  std::string ha2 = BytesToHexLower(core::MD5Raw(a2));
  return BytesToHexLower(core::MD5RawPair(ha1, std::string(nonce) + ":" + std::string(nc) + ":" +
                                                   std::string(cnonce) + ":" + std::string(qop) +
                                                   ":" + ha2));
}

std::string ComputeDigestResponse(std::string_view answer, std::string_view challenge,
                                  std::string_view password, std::string_view hostName,
                                  std::string_view a2Text) {
  std::string nonce = GetDigestParam("nonce", answer);
  // With the default A2 text, an answer whose nonce differs from the challenge's gets an empty
  // result, which CheckDigestResponse takes as a refusal.
  if (a2Text.empty() && GetDigestParam("nonce", challenge) != nonce) return {};
  // The host name stands in for the realm, and the answer's own realm is not read: a client that
  // hashed another realm will not match.
  return DigestMD5Response(GetDigestParam("username", answer), hostName, password, a2Text,
                           GetDigestParam("digest-uri", answer), "auth",
                           GetDigestParam("nc", answer), GetDigestParam("cnonce", answer), nonce);
}

bool CheckDigestResponse(std::string_view answer, std::string_view challenge,
                         std::string_view password, std::string_view hostName) {
  std::string expected = ComputeDigestResponse(answer, challenge, password, hostName);
  // Without the empty test, a refused answer that carries no response parameter would compare ""
  // with "" and pass.
  return !expected.empty() && GetDigestParam("response", answer) == expected;
}

}  // namespace earlier
