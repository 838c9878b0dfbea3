/*
 * Pins the LM/NTLM and Digest password checks to published vectors and hand-made responses. The
 * helpers at the top build LM and NT hashes and responses from the exposed steps, so those steps
 * are first checked by known answers and then supply input for CheckNTLMResponse. The Digest half
 * keeps a challenge and a reply as text for two published exchanges and makes altered replies by
 * editing that text with Replace. The constants are the state the tests share, and no test changes
 * them, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sasl.h"
#include "core/strings.h"

using namespace core;

namespace {

// Takes two digits at a time, high digit first: "4e" gives 4 * 16 + 14 = 78, the letter N. An odd
// last digit is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
  // string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  return out;
}

// The pointer looks into the string's own buffer, so it holds only while that string lives and is
// not resized. A temporary lasts to the end of the full expression, enough for one call.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The LM hash built from the inner steps: two DES keys from the 14-byte
// buffer, each encrypting "KGS!@#$%".
std::string LMHashOf(const std::string& upper14) {
  // The caller must pass upper case, since nothing here folds it. The resize both pads and cuts to
  // 14: "PASSWORD" becomes 8 letters and 6 zero bytes, so the second key is made from "D" and
  // zeros.
  std::string buf = upper14;
  buf.resize(14, '\0');
  std::string hash;
  for (int half = 0; half < 2; ++half) {
    uint8_t key[8];
    // Half 0 takes bytes 0 to 6 and half 1 bytes 7 to 13, which is why the buffer must have the
    // full 14 bytes.
    LMKeyFromBytes(U8(buf) + 7 * half, key);
    uint8_t block[8];
    // Copies 8 characters without the closing zero. The block is filled again for each half
    // because the encryption below overwrites it.
    std::memcpy(block, "KGS!@#$%", 8);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(DESEncryptBlock(key, block, 8));
    hash.append(reinterpret_cast<char*>(block), 8);
  }
  return hash;
}

// The 24-byte response of a 16-byte hash (padded to 21) to a challenge.
std::string ResponseOf(const std::string& hash16, const std::string& challenge) {
  std::string hash = hash16;
  // 21 bytes make three 7-byte DES keys, and three 8-byte blocks make the 24-byte response. The
  // third key gets the last 2 hash bytes and 5 zeros. The resize comes before U8 is taken, as it
  // may move the buffer.
  hash.resize(21, '\0');
  uint8_t resp[24];
  // The challenge goes in without a length, so callers of this helper must hand over at least 8
  // bytes. Short challenges are tried on CheckNTLMResponse instead.
  NTLMChallengeResponse(U8(hash), U8(challenge), resp);
  return std::string(reinterpret_cast<char*>(resp), 24);
}

// The NT hash is MD4 over the password as UTF-16 little-endian, with case kept and no terminator.
// Adding a zero byte after each character is the right widening for ASCII: "Password" becomes 16
// bytes.
std::string NTHashOf(const std::string& password) {
  std::string wide;
  for (char c : password) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return MD4Raw(wide);
}

// Held as 8 raw bytes and not as hex text, so a test can append bytes to it directly.
const std::string kChallenge = Unhex("0123456789abcdef");

}  // namespace

// ---- Cipher and hash building blocks ----

TEST(LMBlocks, DesKnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 ECB example
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
  };
  for (const auto& c : cases) {
    const std::string key = Unhex(c.key);
    // Not const, because the block is encrypted in place and the same string is then compared with
    // the expected cipher text.
    std::string data = Unhex(c.plain);
    ASSERT_TRUE(DESEncryptBlock(U8(key), reinterpret_cast<uint8_t*>(data.data()), 8));
    EXPECT_EQ(StringToHexLower(data), c.cipher);
  }
  // Two blocks in ECB mode are encrypted independently.
  const std::string key = Unhex("0123456789abcdef");
  // The first known block written twice. Under ECB both halves must give the same cipher text,
  // while a chained mode would make the second half differ.
  std::string two = Unhex("4e6f7720697320744e6f772069732074");
  ASSERT_TRUE(DESEncryptBlock(U8(key), reinterpret_cast<uint8_t*>(two.data()), 16));
  EXPECT_EQ(StringToHexLower(two), "3fa40e8a984d48153fa40e8a984d4815");
  // A partial block is refused and the data left alone.
  std::string partial = "abcdefghij";
  // 10 bytes are one whole block and 2 more. Comparing all ten letters afterwards shows that the
  // length is tested before the first block is touched.
  EXPECT_FALSE(DESEncryptBlock(U8(key), reinterpret_cast<uint8_t*>(partial.data()), 10));
  EXPECT_EQ(partial, "abcdefghij");
}

TEST(LMBlocks, Md4Rfc1320TestSuite) {
  struct Case {
    std::string input;
    const char* hex;
  };
  std::string digits;
  // Eight times ten digits is 80 bytes, more than one 64-byte MD4 block, so the hash state has to
  // carry over between blocks.
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  // The 62-character row is there for the padding: the marker byte and the 8-byte length no longer
  // fit behind it in 64 bytes, so a second block is needed.
  const std::vector<Case> cases = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {digits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToHexLower(MD4Raw(c.input)), c.hex) << c.input;
}

TEST(LMBlocks, NlmpPasswordHashes) {
  // MS-NLMP 4.2.2.1: LMOWFv1 and NTOWFv1 of "Password".
  EXPECT_EQ(StringToHexLower(LMHashOf("PASSWORD")), "e50ad92fe673450930a80f8c0a5b027b");
  // Here the password keeps its case, while the LM hash above needs the upper-case form.
  EXPECT_EQ(StringToHexLower(NTHashOf("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  // The LM hash of the empty password: 14 zero bytes.
  EXPECT_EQ(StringToHexLower(LMHashOf("")), "aad3b435b51404eeaad3b435b51404ee");
  // Keys spread 7 bits per byte, parity position clear.
  const std::string seven = Unhex("ffffffffffffff");
  uint8_t key[8];
  LMKeyFromBytes(U8(seven), key);
  // 56 one bits fill the upper seven bits of eight bytes and leave bit 0 clear, hence 0xfe and not
  // 0xff.
  for (uint8_t b : key) EXPECT_EQ(b, 0xfe);
}

// ---- CheckNTLMResponse ----

TEST(CheckNTLMResponse, NlmpVersion1Responses) {
  // MS-NLMP 4.2.2.2: server challenge 0123456789abcdef, password "Password".
  const std::string lm = Unhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  const std::string nt = Unhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  // The helpers must first reproduce the published responses, because PasswordLengths relies on
  // them for passwords that have no published vector.
  EXPECT_EQ(ResponseOf(LMHashOf("PASSWORD"), kChallenge), lm);
  // Starts from the hash itself and not from NTHashOf, so an error in MD4 or in the widening
  // cannot hide one in the response step.
  EXPECT_EQ(ResponseOf(Unhex("a46ecfd7d3e5be03630ec990b6f5164d"), kChallenge), nt);

  struct Case {
    std::string response;
    std::string challenge;
    std::string password;
    bool ok;
    const char* what;
  };
  // Two lengths can succeed: 24 bytes, judged by the LM hash, and 48 bytes, where the second half
  // must match the NT hash. That is why lm + nt fails for "PASSWORD" although its LM half fits,
  // and why 24 + 6 = 30 bytes are refused. A challenge needs at least 8 bytes, and what follows
  // the eighth is ignored.
  const std::vector<Case> cases = {
      {lm, kChallenge, "Password", true, "LM part only"},
      {lm + nt, kChallenge, "Password", true, "LM and NT parts"},
      {lm, kChallenge, "PASSWORD", true, "LM ignores case"},
      {lm + nt, kChallenge, "PASSWORD", false, "NT keeps case"},
      {lm + nt, kChallenge, "Passwort", false, "wrong password"},
      {lm + lm, kChallenge, "Password", false, "wrong NT part"},
      {lm + nt.substr(0, 6), kChallenge, "Password", false, "30 bytes"},
      {lm.substr(0, 23), kChallenge, "Password", false, "short response"},
      {"", kChallenge, "Password", false, "empty response"},
      {lm, Unhex("0123456789abcd"), "Password", false, "challenge of 7 bytes"},
      {lm, kChallenge + "xyz", "Password", true, "first 8 challenge bytes"},
      {lm, Unhex("0123456789abcdee"), "Password", false, "other challenge"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckNTLMResponse(c.response, c.challenge, c.password), c.ok) << c.what;
}

TEST(CheckNTLMResponse, PasswordLengths) {
  // The empty password answers with the LM hash of 14 zero bytes.
  const std::string emptyLm = ResponseOf(Unhex("aad3b435b51404eeaad3b435b51404ee"), kChallenge);
  // An empty password is compared like the others: it gets neither a refusal nor a free pass.
  EXPECT_TRUE(CheckNTLMResponse(emptyLm, kChallenge, ""));
  EXPECT_TRUE(CheckNTLMResponse(emptyLm + ResponseOf(NTHashOf(""), kChallenge), kChallenge, ""));

  // Past 14 characters only the NT part sees the difference.
  const std::string longPw = "CorrectHorse-Battery";
  // The first 14 characters of longPw in upper case, which is all that the LM hash takes in.
  const std::string lm = ResponseOf(LMHashOf("CORRECTHORSE-B"), kChallenge);
  const std::string nt = ResponseOf(NTHashOf(longPw), kChallenge);
  EXPECT_TRUE(CheckNTLMResponse(lm, kChallenge, longPw));
  // Another password with the same first 14 letters passes on the LM part alone. The 48-byte form
  // below tells the two apart, since MD4 runs over all characters.
  EXPECT_TRUE(CheckNTLMResponse(lm, kChallenge, "correcthorse-bXXXX"));
  EXPECT_TRUE(CheckNTLMResponse(lm + nt, kChallenge, longPw));
  EXPECT_FALSE(CheckNTLMResponse(lm + nt, kChallenge, "correcthorse-bXXXX"));

  // A password of more than 255 characters is hashed whole for the NT part.
  const std::string huge(300, 'p');
  // The LM half depends on 14 letters P, so it fits the full password and its 255-character prefix
  // alike.
  const std::string hugeResp = ResponseOf(LMHashOf(std::string(14, 'P')), kChallenge) +
                               ResponseOf(NTHashOf(huge), kChallenge);
  EXPECT_TRUE(CheckNTLMResponse(hugeResp, kChallenge, huge));
  // With the LM half equal, the refusal can come from the NT half alone. A length cut to 255
  // before hashing would make this line fail.
  EXPECT_FALSE(CheckNTLMResponse(hugeResp, kChallenge, huge.substr(0, 255)));
}

// ---- Digest responses ----

namespace {

// RFC 2831, section 4 (IMAP example), password "secret".
const std::string kSaslChallenge =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
    "charset=utf-8";
// Tests edit this reply by exact pieces such as "qop=auth" and the quoted nonce, and FieldRules
// needs charset first and qop last. A change here must be carried over to those patterns.
const std::string kSaslReply =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
    "nc=00000001,cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

// RFC 2617, section 3.5, password "Circle Of Life".
const std::string kHttpChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// Names its target "uri" where the SASL reply says "digest-uri". Both exchanges must verify, so
// the computation has to accept either name.
const std::string kHttpReply =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Changes the first match only. If the pattern is not found, the text comes back as it was, so a
// mistyped pattern leaves the case running on the unedited reply.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(GetDigestParam, FieldRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* value;
  };
  // A name counts only as a whole field name: "uri" occurs in the SASL reply just as the tail of
  // "digest-uri" and so gives nothing. A comma ends an unquoted value but not a quoted one, and
  // blanks around an unquoted value are removed.
  const std::vector<Case> cases = {
      {"username", kSaslReply, "chris"},                 // quoted
      {"nc", kSaslReply, "00000001"},                    // unquoted
      {"nonce", kSaslReply, "OA6MG9tEQGm2hh"},           // not inside "cnonce="
      {"cnonce", kSaslReply, "OA6MHXh6VqTrRk"},
      {"uri", kSaslReply, ""},                           // not inside "digest-uri="
      {"digest-uri", kSaslReply, "imap/elwood.innosoft.com"},
      {"qop", kSaslReply, "auth"},                       // last field
      {"charset", kSaslReply, "utf-8"},                  // first field
      {"NONCE", kSaslChallenge, "OA6MG9tEQGm2hh"},       // name case-blind
      {"qop", kHttpChallenge, "auth,auth-int"},          // comma inside quotes
      {"realm", kHttpChallenge, "testrealm@host.com"},   // after a blank
      {"opaque", "opaque=\"abc", "abc"},                 // no closing quote
      {"nc", "nc= 00000001 ,qop=auth", "00000001"},      // trimmed
      {"algorithm", kSaslReply, ""},                     // missing
  };
  // A missing field gives the empty string and no error, so callers cannot tell it from a field
  // without a value.
  for (const auto& c : cases) EXPECT_EQ(GetDigestParam(c.name, c.text), c.value) << c.name;
}

TEST(DigestResponse, PublishedExchanges) {
  std::string response;
  // The expected value is the response field of the reply itself. It takes no part in the
  // computation and is what CheckDigestResponse compares with.
  ComputeDigestResponse(kSaslReply, kSaslChallenge, "secret", "AUTHENTICATE", "md5-sess", response);
  EXPECT_EQ(response, "d388dad90d4bbd760a152321f2143af7");
  // The reply names no algorithm: the preset one is used.
  EXPECT_TRUE(CheckDigestResponse(kSaslReply, kSaslChallenge, "secret", "AUTHENTICATE", "md5-sess"));
  // The challenge says md5-sess, yet the preset "md5" decides and the check fails. The two differ
  // because md5-sess also hashes the nonce and cnonce into the first part.
  EXPECT_FALSE(CheckDigestResponse(kSaslReply, kSaslChallenge, "secret", "AUTHENTICATE", "md5"));
  // No preset and none in the reply: "md5".
  EXPECT_TRUE(CheckDigestResponse(kHttpReply, kHttpChallenge, "Circle Of Life", "GET", ""));
  // The reply's own algorithm field is used when no preset is given.
  const std::string sessReply = Replace(kSaslReply, "qop=auth", "qop=auth,algorithm=md5-sess");
  // Without the algorithm field in the reply the empty preset would mean "md5", which this
  // exchange does not match, so success shows that the field was read.
  EXPECT_TRUE(CheckDigestResponse(sessReply, kSaslChallenge, "secret", "AUTHENTICATE", ""));
}

TEST(DigestResponse, Mismatches) {
  struct Case {
    std::string reply;
    std::string password;
    std::string method;
    const char* what;
  };
  // The first five rows change one thing each from the exchange that passes above. The upper-case
  // row has the same hex value and still fails, so the response is compared as exact text.
  const std::vector<Case> cases = {
      {kSaslReply, "Secret", "AUTHENTICATE", "wrong password"},
      {kSaslReply, "secret", "REGISTER", "other method"},
      {Replace(kSaslReply, "response=d388dad90d4bbd760a152321f2143af7",
               "response=D388DAD90D4BBD760A152321F2143AF7"),
       "secret", "AUTHENTICATE", "upper-case response"},
      {Replace(kSaslReply, ",response=d388dad90d4bbd760a152321f2143af7", ""), "secret",
       "AUTHENTICATE", "no response field"},
      {Replace(kSaslReply, "nonce=\"OA6MG9tEQGm2hh\"", "nonce=\"OA6MG9tEQGm2hH\""), "secret",
       "AUTHENTICATE", "other nonce"},
      {"", "secret", "AUTHENTICATE", "empty reply"},
      {"garbage,,==\"", "secret", "AUTHENTICATE", "malformed reply"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(CheckDigestResponse(c.reply, kSaslChallenge, c.password, c.method, "md5-sess"))
        << c.what;

  // A nonce that differs gives no response value at all, even when the
  // reply's response field is empty.
  const std::string noResponse =
      Replace(Replace(kSaslReply, "nonce=\"OA6MG9tEQGm2hh\"", "nonce=\"x\""),
              "response=d388dad90d4bbd760a152321f2143af7", "response=");
  // Starts with old text to show that the output is emptied when no response is computed.
  std::string response = "stale";
  ComputeDigestResponse(noResponse, kSaslChallenge, "secret", "AUTHENTICATE", "md5-sess", response);
  EXPECT_EQ(response, "");
  // Here both the computed and the received response are empty, so a plain comparison would call
  // them equal. An empty computed value must therefore count as a failure.
  EXPECT_FALSE(CheckDigestResponse(noResponse, kSaslChallenge, "secret", "AUTHENTICATE", "md5-sess"));
}
