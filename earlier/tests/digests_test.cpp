// The earlier build's digests and digest scheme, beside the current
// build's values for the same inputs.
#include "earlier/digests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "core/sasl.h"

namespace {

// RFC 1321 appendix A.5: the earlier build writes the same digests in upper
// case, the current build in lower case; the raw form is the same.
TEST(EarlierDigests, MD5OfTheRfc1321Suite) {
  struct Case {
    std::string input, current, earlier;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
       "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
       "7890",
       "57edf4a22be3c955ac49da2e2107b67a", "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::MD5String(c.input, true), c.current) << c.input;
    EXPECT_EQ(earlier::MD5String(c.input, true), c.earlier) << c.input;
    EXPECT_EQ(earlier::MD5String(c.input, false), core::MD5String(c.input, false)) << c.input;
  }
}

// RFC 3174 section 7.3, tests 1 to 4.
TEST(EarlierDigests, SHA1OfTheRfc3174Tests) {
  struct Case {
    std::string input, current, earlier;
  };
  std::string sixHundredForty;
  for (int i = 0; i < 20; ++i) sixHundredForty += "01234567012345670123456701234567";
  const std::vector<Case> cases = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {sixHundredForty, "dea356a2cddd90c7a7ecedc5ebb563934f460452",
       "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::SHA1String(c.input, true), c.current) << c.input.substr(0, 20);
    EXPECT_EQ(earlier::SHA1String(c.input, true), c.earlier) << c.input.substr(0, 20);
    EXPECT_EQ(earlier::SHA1String(c.input, false), core::SHA1String(c.input, false));
  }
}

// RFC 2202 section 2, test cases 1 and 6 (case 6 has an 80-byte key, which
// is replaced by its MD5 digest).
TEST(EarlierDigests, HMACMD5OfTheRfc2202Cases) {
  struct Case {
    std::string key, text, current, earlier;
  };
  const std::vector<Case> cases = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d",
       "9294727A3638BB1C13F48EF8158BFC9D"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::HMACMD5(c.key, c.text), c.current) << c.text;
    EXPECT_EQ(earlier::HMACMD5(c.key, c.text), c.earlier) << c.text;
  }
}

TEST(EarlierDigests, BytesToHexLower) {
  EXPECT_EQ(earlier::BytesToHexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(earlier::BytesToHexLower(""), "");
}

// The RFC 2831 section 4 example exchange (password "secret").
const std::string kChallenge =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
    "charset=utf-8";
const std::string kAnswer =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
    "nc=00000001,cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";
const std::string kHost = "elwood.innosoft.com";

TEST(EarlierDigestScheme, Rfc2831ExampleBesideTheCurrentScheme) {
  EXPECT_EQ(earlier::DigestMD5Response("chris", kHost, "secret", "", "imap/elwood.innosoft.com",
                                       "auth", "00000001", "OA6MHXh6VqTrRk", "OA6MG9tEQGm2hh"),
            "d388dad90d4bbd760a152321f2143af7");
  EXPECT_EQ(earlier::ComputeDigestResponse(kAnswer, kChallenge, "secret", kHost),
            "d388dad90d4bbd760a152321f2143af7");
  EXPECT_TRUE(earlier::CheckDigestResponse(kAnswer, kChallenge, "secret", kHost));
  EXPECT_FALSE(earlier::CheckDigestResponse(kAnswer, kChallenge, "Secret", kHost));
  // The current scheme reaches the same response from the answer's own realm.
  EXPECT_TRUE(core::CheckDigestResponse(kAnswer, kChallenge, "secret", "AUTHENTICATE", "md5-sess"));
  // The server's rspauth value: A2 given, no nonce comparison.
  EXPECT_EQ(earlier::ComputeDigestResponse(kAnswer, "", "secret", kHost,
                                           ":imap/elwood.innosoft.com"),
            "ea40f60335c427b5527b84dbabcdfffd");
}

TEST(EarlierDigestScheme, AnswersThatDifferFromTheCurrentScheme) {
  struct Case {
    const char* what;
    std::string answer;
    std::string host;
    bool current, earlier;
  };
  std::string blankBeforeNonce = kAnswer;
  blankBeforeNonce.replace(blankBeforeNonce.find(",nonce="), 7, ", nonce=");
  std::string otherRealm = kAnswer;
  otherRealm.replace(otherRealm.find("realm=\"elwood"), 13, "realm=\"other.");
  std::string upperName = kAnswer;
  upperName.replace(upperName.find("username="), 9, "USERNAME=");
  const std::vector<Case> cases = {
      {"as sent", kAnswer, kHost, true, true},
      // The earlier rule sees no nonce field behind a blank.
      {"blank before nonce", blankBeforeNonce, kHost, true, false},
      // The earlier realm is the server's host name, not the answer's.
      {"answer names another realm", otherRealm, kHost, false, true},
      {"server has another host name", kAnswer, "mail.innosoft.com", true, false},
      // Field names are compared exactly in the earlier build.
      {"upper-case field name", upperName, kHost, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::CheckDigestResponse(c.answer, kChallenge, "secret", "AUTHENTICATE", "md5-sess"),
              c.current)
        << c.what;
    EXPECT_EQ(earlier::CheckDigestResponse(c.answer, kChallenge, "secret", c.host), c.earlier)
        << c.what;
  }
}

TEST(EarlierDigestScheme, GetDigestParamBesideTheCurrentRule) {
  struct Case {
    std::string name, text, current, earlier;
  };
  const std::vector<Case> cases = {
      {"nonce", "nonce=\"abc\",nc=1", "abc", "abc"},
      {"nc", "nonce=\"abc\",nc=00000001", "00000001", "00000001"},
      {"nonce", "a=1, nonce=\"x\"", "x", ""},        // blank after the comma
      {"nonce", "a=1;nonce=x", "x", ""},             // another separator
      {"Nonce", "nonce=x", "x", ""},                 // case
      {"nc", "cnonce=abc,nc=2", "2", "2"},           // "nc" inside "cnonce" is no field
      {"qop", "qop=auth", "auth", "auth"},
      {"realm", "nonce=x", "", ""},                  // missing
      {"cnonce", "cnonce=\"a,b\",nc=1", "a,b", "a,b"},  // a quoted comma stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::GetDigestParam(c.name, c.text), c.current) << c.name << " in " << c.text;
    EXPECT_EQ(earlier::GetDigestParam(c.name, c.text), c.earlier) << c.name << " in " << c.text;
  }
}

// An answer made, correctly, for another challenge (its own nonce) is
// refused: the challenge's nonce must be the answer's.
TEST(EarlierDigestScheme, AnAnswerMadeForAnotherChallengeFails) {
  const std::string nonce = "OA6MG9tEQGm2hh", other = "SomeOtherNonce";
  std::string otherChallenge = kChallenge;
  otherChallenge.replace(otherChallenge.find(nonce), nonce.size(), other);
  EXPECT_TRUE(earlier::CheckDigestResponse(kAnswer, kChallenge, "secret", kHost));
  EXPECT_FALSE(earlier::CheckDigestResponse(kAnswer, otherChallenge, "secret", kHost));
  EXPECT_EQ(earlier::ComputeDigestResponse(kAnswer, otherChallenge, "secret", kHost), "");
  // A challenge without a nonce matches no answer that has one.
  EXPECT_FALSE(earlier::CheckDigestResponse(kAnswer, "realm=\"elwood.innosoft.com\"", "secret", kHost));
}

}  // namespace
