/*
 * Checks one-time passwords from both sides: computing the 8-byte value from pass phrase, seed and
 * sequence number, and decoding a typed response back to such a value. A response is either 16 hex
 * digits or six dictionary words. Each word stands for 11 bits, so six give 66: the 64 of the
 * value and a 2-bit checksum. CheckOTPResponse joins both sides, and the tests pin where it is
 * lenient (letter case, spacing, checksum) and where it is strict (data bits, pass phrase,
 * sequence number).
 */
#include "store/otp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using store::CheckOTPResponse;
using store::ComputeOTP;
using store::DecodeOTPResponse;
using store::OTPChecksum;
using store::OTPValue;
using store::OTPWord;
using store::OTPWordIndex;

// Upper-case digits, because the results are compared as text with the vectors. The buffer holds
// two digits and the closing zero.
std::string Hex(const OTPValue& v) {
  std::string out;
  char buf[3];
  for (uint8_t b : v) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// The MD5 rows of the RFC 2289 test vectors.
struct Vector {
  const char* passPhrase;
  const char* seed;
  int sequence;
  const char* hex;
  const char* words;
};
// The hex and words columns are two notations of one value, so both must decode to the same 8
// bytes.
const Vector kVectors[] = {
    {"This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {"AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {"AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {"AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {"OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {"OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
};

TEST(OTPTest, StandardVectorsComputeAndDecode) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.passPhrase) + " / " + v.seed + " / " +
                 std::to_string(v.sequence));
    OTPValue computed{};
    ASSERT_TRUE(ComputeOTP(v.passPhrase, v.seed, v.sequence, computed));
    EXPECT_EQ(Hex(computed), v.hex);

    // Starts false so that the expectation below holds only if decoding sets it.
    bool checksumOK = false;
    OTPValue decoded{};
    DecodeOTPResponse(v.words, checksumOK, decoded);
    EXPECT_EQ(Hex(decoded), v.hex);
    EXPECT_TRUE(checksumOK);

    // The checksum flag is not looked at here: 16 hex digits carry just the 64 bits of the value.
    DecodeOTPResponse(v.hex, checksumOK, decoded);
    EXPECT_EQ(Hex(decoded), v.hex);

    EXPECT_TRUE(CheckOTPResponse(v.words, v.passPhrase, v.seed, v.sequence));
    EXPECT_TRUE(CheckOTPResponse(v.hex, v.passPhrase, v.seed, v.sequence));
    // The neighbouring sequence number gives another password.
    EXPECT_FALSE(CheckOTPResponse(v.words, v.passPhrase, v.seed, v.sequence + 1));
  }
}

TEST(OTPTest, DictionaryIsTheStandardTable) {
  // Both parts sorted, short words first; spot entries at the part edges.
  EXPECT_EQ(OTPWord(0), "A");
  EXPECT_EQ(OTPWord(570), "YOU");
  // Indexes 0 to 570 hold words of one to three letters and 571 to 2047 those of four, 2048 in
  // all, which is what 11 bits can address.
  EXPECT_EQ(OTPWord(571), "ABED");
  EXPECT_EQ(OTPWord(2047), "YOKE");
  EXPECT_EQ(OTPWord(-1), "");
  EXPECT_EQ(OTPWord(2048), "");
  for (int i = 0; i < store::kOTPDictionarySize; ++i) {
    const std::string_view w = OTPWord(i);
    ASSERT_FALSE(w.empty()) << i;
    EXPECT_EQ(w.size() == 4, i >= 571) << w;
    // The order starts afresh at 571, where ABED follows YOU, so that pair is not compared.
    if (i != 0 && i != 571) {
      EXPECT_LT(OTPWord(i - 1), w) << i;
    }
    EXPECT_EQ(OTPWordIndex(w), i) << w;
  }
  EXPECT_EQ(OTPWordIndex("yoke"), 2047);
  EXPECT_EQ(OTPWordIndex("Inch"), OTPWordIndex("INCH"));
  // ABEDS begins with a listed word, so a match on the first four letters is not enough.
  for (const char* absent : {"", "ZZZ", "ABEDS", "QQQQ", "a b"}) {
    EXPECT_EQ(OTPWordIndex(absent), -1) << absent;
  }
}

TEST(OTPTest, ResponseForms) {
  const char* pass = "This is a test.";
  const char* seed = "TeSt";
  struct Case {
    const char* response;
    bool accepted;
  } cases[] = {
      {"inch sea anne long ahem tour", true},     // case ignored
      {"  INCH   SEA ANNE  LONG AHEM TOUR  ", true},  // runs of spaces count as one
      {"9e876134d90499dd", true},                  // hex digits in either case
      {"9E87 6134 D904 99DD", false},              // spaces: read as words
      {"9E876134D90499D", false},                  // 15 digits
      {"9E876134D90499DD0", false},                // 17 digits
      {"INCH SEA ANNE LONG AHEM", false},          // word missing
      {"INCH SEA ANNE LONG AHEM TOUR EXTRA", true},  // words after the sixth are not read
      {"", false},
  };
  for (const Case& c : cases) {
    // Each row is checked against sequence 0, whose value is 9E876134D90499DD.
    EXPECT_EQ(CheckOTPResponse(c.response, pass, seed, 0), c.accepted) << c.response;
  }
}

TEST(OTPTest, ChecksumBitsDoNotDecide) {
  // TOUR is the last word of the sequence-0 vector; the words with the same
  // top 9 bits differ only in the checksum.
  const int tour = OTPWordIndex("TOUR");
  ASSERT_GE(tour, 0);
  // The last word carries 9 data bits and, lowest, the 2 checksum bits. Clearing those two gives
  // the first of the four words that share its data bits.
  const int base = tour & ~3;
  for (int i = base; i < base + 4; ++i) {
    const std::string response = std::string("INCH SEA ANNE LONG AHEM ") + std::string(OTPWord(i));
    bool checksumOK = false;
    OTPValue decoded{};
    DecodeOTPResponse(response, checksumOK, decoded);
    EXPECT_EQ(Hex(decoded), "9E876134D90499DD") << response;
    // The flag reports the mismatch for three of the four words, but the response is accepted all
    // the same.
    EXPECT_EQ(checksumOK, i == tour) << response;
    EXPECT_TRUE(CheckOTPResponse(response, "This is a test.", "TeSt", 0)) << response;
  }
  // Changing a data bit is refused.
  const std::string flipped = "INCH SEA ANNE LONG AHEM " + std::string(OTPWord(tour ^ 4));
  EXPECT_FALSE(CheckOTPResponse(flipped, "This is a test.", "TeSt", 0));
}

// The lookup gives -1 for NOTAWORD, and decoding puts 0 in its place, the index of "A".
TEST(OTPTest, UnknownWordCountsAsIndexZero) {
  bool checksumOK = false;
  OTPValue a{}, b{};
  DecodeOTPResponse("NOTAWORD SEA ANNE LONG AHEM TOUR", checksumOK, a);
  DecodeOTPResponse("A SEA ANNE LONG AHEM TOUR", checksumOK, b);
  EXPECT_EQ(a, b);
  // Top 11 bits zero.
  EXPECT_EQ(a[0], 0);
  // The first word covers the whole first byte and the top three bits of the second, hence the
  // mask 0xE0.
  EXPECT_EQ(a[1] & 0xE0, 0);
}

// The checksum is the sum of the 32 bit pairs of the value, modulo 4.
TEST(OTPTest, Checksum) {
  EXPECT_EQ(OTPChecksum(OTPValue{}), 0);
  EXPECT_EQ(OTPChecksum(OTPValue{0, 0, 0, 0, 0, 0, 0, 1}), 1);
  EXPECT_EQ(OTPChecksum(OTPValue{0, 0, 0, 0, 0, 0, 0, 3}), 3);
  // 32 groups of 3: 96 mod 4 = 0.
  EXPECT_EQ(OTPChecksum(OTPValue{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0);
  // 0x0F: 3 + 3, 0x80: 2, 0x40: 1; 9 mod 4 = 1.
  EXPECT_EQ(OTPChecksum(OTPValue{0x0F, 0x80, 0, 0, 0, 0, 0, 0x40}), 1);
}

TEST(OTPTest, SeedLowerCasedPassPhraseAsStored) {
  OTPValue lower{}, upper{}, other{};
  ASSERT_TRUE(ComputeOTP("This is a test.", "test", 0, lower));
  ASSERT_TRUE(ComputeOTP("This is a test.", "TEST", 0, upper));
  EXPECT_EQ(lower, upper);
  ASSERT_TRUE(ComputeOTP("this is a test.", "TeSt", 0, other));
  EXPECT_NE(other, lower);
  // The digits are right for the phrase in its proper case, so only the changed case of the phrase
  // can cause the refusal.
  EXPECT_FALSE(CheckOTPResponse("9E876134D90499DD", "THIS IS A TEST.", "TeSt", 0));
}

TEST(OTPTest, NegativeSequenceHasNoPassword) {
  OTPValue v{};
  // A recognisable filler shows that a failed computation leaves the caller's value alone.
  v.fill(0xAB);
  EXPECT_FALSE(ComputeOTP("This is a test.", "TeSt", -1, v));
  EXPECT_EQ(v[0], 0xAB);  // untouched
  // Not even the all-zero value of an empty or unknown response passes.
  EXPECT_FALSE(CheckOTPResponse("0000000000000000", "This is a test.", "TeSt", -1));
  EXPECT_FALSE(CheckOTPResponse("", "This is a test.", "TeSt", -1));
}

}  // namespace
