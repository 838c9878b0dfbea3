/*
 * Checks number reading and writing, trimming, field splitting, searching, wildcard matching,
 * editing and deadline helpers, mostly with tables whose rows hold an input and the exact result
 * wanted. Field indexes count from 0, while string positions count from 1 and use 0 for "not
 * found". The wildcard matcher is also compared with a slow recursive one on enumerated and random
 * inputs. The deadline tests stop the clock and set the time zone through a fixture, which puts
 * both back afterwards.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/datetime.h"

using namespace core;
using std::string;

// ---------------------------------------------------------------- Numbers

TEST(Numbers, HexReading) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // A character that is no hex digit gives 0, the same as '0', so the result alone cannot tell bad
  // input from a zero; IsNumberString with hex set can.
  EXPECT_EQ(HexDigitValue('g'), 0);
  // 0xC1 without its top bit is 0x41, the letter 'A'. A reader that dropped that bit would return
  // 10 here.
  EXPECT_EQ(HexDigitValue('\xC1'), 0);

  struct Case {
    string in;
    uint32_t out;
  } cases[] = {
      {"", 0},
      {"1G", 16},  // a non-digit counts as 0
      {"ff", 255},
      {"DEADbeef", 0xDEADBEEFu},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"100000000", 0},  // wraps at 32 bits
      {"123456789", 0x23456789u},
      {string(300, 'f'), 0xFFFFFFFFu},
  };
  // Each digit moves the value up by four bits and the bits above 32 are lost: of "123456789" the
  // leading 1 goes and 0x23456789 stays. "1G" reads as 1 * 16 + 0 = 16.
  for (const auto& c : cases) EXPECT_EQ(HexToInt(c.in), c.out) << c.in;
}

TEST(Numbers, HexWriting) {
  // Without noPad the digits are filled up to an even count, so 13 gives "0D" and 256 gives
  // "0100"; with noPad 256 gives "100". Negative numbers are written as their 32-bit pattern, so
  // -1 is eight F digits.
  struct Case {
    int32_t v;
    bool noPad;
    string out;
  } cases[] = {
      {0, false, "00"},       {255, false, "FF"},     {256, true, "100"},
      {256, false, "0100"},   {13, false, "0D"},      {4095, false, "0FFF"},
      {0, true, "0"},         {-1, false, "FFFFFFFF"}, {INT32_MIN, true, "80000000"},
      {0x0ABCDEF, true, "ABCDEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToHexStr(c.v, c.noPad), c.out) << c.v;

  EXPECT_EQ(StringToHexLower("ab"), "6162");
  // The length is given because the literal starts with a zero byte; a string built from the bare
  // pointer would be empty.
  EXPECT_EQ(StringToHexLower(string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(StringToHexLower(""), "");
}

TEST(Numbers, FloatToStrDecimals) {
  // With decimals of 0 or less the value is cut toward zero and held to the 64-bit limits, so 1e30
  // gives the largest int64. Otherwise halves round away from zero: 0.125 gives "0.13" and -0.125
  // gives "-0.13". The double nearest to 2.675 lies slightly below it, so rounding the exact
  // stored value would give 2.67 and not the wanted 2.68. A result that rounds to zero carries no
  // minus sign.
  struct Case {
    int decimals;
    double v;
    string out;
  } cases[] = {
      {0, 3.9, "3"},
      {0, -3.9, "-3"},  // truncated toward zero
      {-2, 12.5, "12"},
      {0, 1e30, "9223372036854775807"},
      {0, -1e30, "-9223372036854775808"},
      {2, 2.675, "2.68"},
      {2, 0.125, "0.13"},
      {2, -0.125, "-0.13"},
      {3, 1.0, "1.000"},
      {1, 0.04, "0.0"},
      {1, -0.04, "0.0"},
      {2, 0.005, "0.01"},
      {1, 9.96, "10.0"},
      {2, 123.456, "123.46"},
      {4, 1e-5, "0.0000"},
      {5, 1e-5, "0.00001"},
      {2, 1e-9, "0.00"},
      {2, 0.0, "0.00"},
      {2, 1e20, "100000000000000000000.00"},
      {1, -1234.56, "-1234.6"},
      {25, 0.5, "0.500000000000000000"},  // at most 18 decimals
      {2, std::nan(""), "NAN"},
      {2, HUGE_VAL, "INF"},
      {0, -HUGE_VAL, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrDecimals(c.decimals, c.v), c.out) << c.decimals << " " << c.v;
}

TEST(Numbers, StrToNum) {
  // The two result columns differ in two ways. When reading stops before the end of the text, the
  // 32-bit form loses the sign, so "-12ab" gives 12 and -12. Values beyond 32 bits end at the
  // nearest limit in the 32-bit form, though hex up to eight digits is taken as a bit pattern, so
  // "$FFFFFFFF" gives -1.
  struct Case {
    string in;
    int32_t v32;
    int64_t v64;
  } cases[] = {
      {" 42", 42, 42},
      {"42 ", 42, 42},
      {"-42", -42, -42},
      {"-42 ", 42, -42},  // stopped early: the 32-bit form drops the sign
      {"-5 ", 5, -5},
      {"+7", 7, 7},
      {"12ab", 12, 12},
      {"-12ab", 12, -12},
      {"0x1F", 31, 31},
      {"$1f", 31, 31},
      {"x10", 16, 16},
      {"X10", 16, 16},
      {"0X10", 16, 16},
      {"  -0x10", -16, -16},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"0x", 0, 0},
      {"$", 0, 0},
      {"\t5", 0, 0},  // only spaces are skipped
      {"0", 0, 0},
      {"007", 7, 7},
      {"00x5", 0, 0},
      {"2147483647", INT32_MAX, 2147483647LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"2147483648", INT32_MAX, 2147483648LL},  // past 31 bits: nearest limit
      {"-99999999999", INT32_MIN, -99999999999LL},
      {"$FFFFFFFF", -1, 0xFFFFFFFFLL},  // hex fills the width as a bit pattern
      {"$7FFFFFFF", INT32_MAX, 0x7FFFFFFFLL},
      {"$100000000", INT32_MAX, 0x100000000LL},
      {"9223372036854775807", INT32_MAX, INT64_MAX},
      {"-9223372036854775808", INT32_MIN, INT64_MIN},
      {"99999999999999999999999", INT32_MAX, INT64_MAX},
      {"$FFFFFFFFFFFFFFFF", INT32_MAX, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToNum(c.in), c.v32) << "'" << c.in << "'";
    EXPECT_EQ(StrToNum64(c.in), c.v64) << "'" << c.in << "'";
  }
}

TEST(Numbers, StrToFloatNeutral) {
  // The fraction is read as a whole number and divided by ten for each of its characters, digit or
  // not. In "2.5 " the fraction "5 " reads 5 over two characters, which is 5 / 100, so the result
  // is 2.05. A comma serves as the point when the text has no '.'. The sign covers the fraction
  // too, so "-1,5" is -1.5.
  struct Case {
    string in;
    double out;
  } cases[] = {
      {"-1,5", -1.5},
      {"2.25", 2.25},
      {".5", 0.5},
      {"", 0.0},
      {"3", 3.0},
      {"1.", 1.0},
      {"2.5 ", 2.05},       // the blank counts as a fraction character
      {"1.5.5", 1.005},     // fraction '5.5' reads 5 over three characters
      {"1,2.5", 1.5},       // the first '.' is the point; '1,2' reads 1
      {"0.123456789012", 0.123456789},  // nine fraction characters at most
      {"12.05", 12.05},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(StrToFloatNeutral(c.in), c.out) << c.in;
}

TEST(Numbers, IntegerPowerRotateSwapMap) {
  // An exponent of 0 or less gives 1. Larger results keep their low 32 bits: 10^10 minus twice
  // 2^32 is 1410065408, and 2^32 itself becomes 0.
  struct Pow {
    int32_t b, e, out;
  } pows[] = {{2, 10, 1024}, {10, 0, 1},          {5, -3, 1},  {2, 31, INT32_MIN},
              {2, 32, 0},    {-3, 3, -27},        {10, 9, 1000000000},
              {10, 10, 1410065408}};  // 10^10 wrapped at 32 bits
  for (const auto& p : pows) EXPECT_EQ(IntegerPower(p.b, p.e), p.out) << p.b << "^" << p.e;
  // A large exponent gives what repeated multiplication gives.
  uint32_t ref = 1;
  // The reference is multiplied as unsigned because unsigned overflow wraps by definition, while
  // overflow of a signed int is undefined. The cast below then compares the same 32 bits.
  for (int i = 0; i < 100003; ++i) ref *= 7u;
  EXPECT_EQ(IntegerPower(7, 100003), static_cast<int32_t>(ref));

  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 3u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 32), 0x12345678u);
  // The count is taken modulo 32, so 36 turns by 4. Counts of 0 and 32 need care inside the
  // function, since C++ does not define a shift of a 32-bit value by 32.
  EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
  // A negative count turns to the right: by four bits, which brings the last hex digit, 8, to the
  // front.
  EXPECT_EQ(RotateLeft32(0x12345678u, -4), 0x81234567u);
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);

  EXPECT_DOUBLE_EQ(LinearMap(0, 10, 0, 100, 5), 50.0);
  // The arguments are the input range, the output range and the value: 10 + (2 - 1) / (3 - 1) *
  // (20 - 10) = 15. The next check shows that a value outside the input range is carried on along
  // the line and not held at its end.
  EXPECT_DOUBLE_EQ(LinearMap(1, 3, 10, 20, 2), 15.0);
  EXPECT_DOUBLE_EQ(LinearMap(0, 1, 0, 10, 3), 30.0);
}

TEST(Numbers, IsNumberString) {
  // This check is stricter than StrToNum: a sign, a blank or a "0x" prefix makes it false, and so
  // does an empty string in both modes.
  struct Case {
    string in;
    bool hex, out;
  } cases[] = {
      {"123", false, true}, {"", false, false},   {"", true, false},    {"12a", false, false},
      {"12a", true, true},  {"FFf0", true, true}, {"-1", false, false}, {" 1", false, false},
      {"0x1", true, false}, {"12g", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNumberString(c.in, c.hex), c.out) << c.in;
}

// ---------------------------------------------------------------- Trimming

TEST(Trimming, TwoRules) {
  // Trim: every byte <= 32, never bytes >= 128.
  EXPECT_EQ(Trim(string("\x01\t x \x00\x1F", 7)), "x");
  // 0xA0 is negative where char is signed, so a plain test for "at most 32" would cut it. These
  // bytes must stay.
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a \x02"), "  a");
  // TrimBlanks: only TAB, LF, CR and space.
  EXPECT_EQ(TrimBlanks("\t\r\n a b \n\r\t"), "a b");
  EXPECT_EQ(TrimBlanks("\x01 a \x0B"), "\x01 a \x0B");
  // The zero byte is not one of the four blanks, so trimming stops there and the space behind it
  // stays as well.
  EXPECT_EQ(TrimBlanks(string("\x00 a", 3)), string("\x00 a", 3));
  EXPECT_EQ(TrimBlanksRight(" a \t\r\n"), " a");
  EXPECT_EQ(TrimBlanksRight(" a \x01"), " a \x01");
  EXPECT_EQ(TrimBlanks(""), "");
}

// ---------------------------------------------------------------- Fields and lists

// One row of a field-extraction table.
struct FieldCase {
  string s;
  // Counts from 0. A negative index, or one past the last field, gives an empty string.
  int index;
  char sep;
  // rest returns the field together with everything behind it, separators included. noTrim keeps
  // blanks at the start of the whole string, which matters when the separator is itself a blank: "
  // x" split at spaces has "x" as field 0 without noTrim, but an empty field 0 and "x" as field 1
  // with it.
  bool rest, noTrim;
  string out;
};

TEST(Fields, ExtractField) {
  // Zero bytes count as data inside a field and are trimmed at its ends, as the last two rows
  // show. The literal "a\xFF" "b" is in two parts because b is a hex digit and would otherwise be
  // read into the escape.
  const FieldCase cases[] = {
      {"", 0, ';', false, false, ""},
      {"abc", 0, ';', false, false, "abc"},
      {"abc", 1, ';', false, false, ""},
      {"a;", 1, ';', false, false, ""},
      {";b", 0, ';', false, false, ""},
      {"a;b;c", -1, ';', false, false, ""},
      {"a; b ;c", 1, ';', false, false, "b"},
      {"a;b", 2, ';', false, false, ""},
      {"name = some value", 1, '=', false, false, "some value"},
      {"name = some value", 0, '=', false, false, "name"},
      {"a;b;c", 1, ';', true, false, "b;c"},
      {"a; b ;c ", 1, ';', true, false, "b ;c"},
      {"a;b;c", 2, ';', true, false, "c"},
      {"a;b;c", 3, ';', true, false, ""},
      {" x", 0, ' ', false, false, "x"},
      {" x", 0, ' ', false, true, ""},
      {" x", 1, ' ', false, true, "x"},
      {"\ta\tb", 0, '\t', false, false, "a"},
      {"\ta\tb", 0, '\t', false, true, ""},
      {"a\tb\t", 2, '\t', false, true, ""},
      {"a\tb\t", 2, '\t', false, false, ""},
      {"a\xFF" "b", 1, '\xFF', false, false, "b"},
      {"user@host", 1, '@', false, false, "host"},
      {"  ;  ", 0, ';', false, false, ""},
      {"  ;  ", 1, ';', false, false, ""},
      {" a ; b ", 1, ';', false, true, "b"},  // the field is trimmed even with NoTrim
      {string("a\0b;c", 5), 0, ';', false, false, string("a\0b", 3)},
      {string("\0a;c\0", 5), 1, ';', false, false, "c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractField(c.s, c.index, c.sep, c.rest, c.noTrim), c.out)
        << "'" << c.s << "' " << c.index << " rest=" << c.rest << " noTrim=" << c.noTrim;
}

TEST(Fields, ExtractFieldCollapsed) {
  // A run of separators counts as one, also inside the text that rest returns: field 1 of "a  b
  // c" with rest is "b c". With noTrim a leading run still makes one empty field, so "a" in "  a
  // b" has index 1.
  const FieldCase cases[] = {
      {"a   b", 1, ' ', false, false, "b"},
      {"a;;;b;;c", 2, ';', false, false, "c"},
      {"a  b   c", 1, ' ', true, false, "b c"},
      {"  a   b", 0, ' ', false, false, "a"},
      {"  a   b", 0, ' ', false, true, ""},
      {"  a   b", 1, ' ', false, true, "a"},
      {"", 0, ' ', false, false, ""},
      {"x y", 2, ' ', false, false, ""},
      {"GET  /path   HTTP/1.0", 2, ' ', false, false, "HTTP/1.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractFieldCollapsed(c.s, c.index, c.sep, c.rest, c.noTrim), c.out)
        << "'" << c.s << "' " << c.index;
}

TEST(Fields, SplitToArrayAndSplitString) {
  // The result is false for an empty string alone. One separator at the very end adds no item, so
  // "a,,b," has three items and ";" has one. With trim set, items that become empty are left out,
  // and " ; " returns true with an empty list.
  struct Case {
    string s;
    char sep;
    bool trim;
    bool result;
    std::vector<string> items;
  } cases[] = {
      {"", ';', false, false, {}},
      {"", ';', true, false, {}},
      {";", ';', false, true, {""}},
      {" ; ", ';', true, true, {}},
      {" ; ", ';', false, true, {" ", " "}},
      {"a,,b,", ',', false, true, {"a", "", "b"}},
      {"a,,b,", ',', true, true, {"a", "b"}},
      {",", ',', false, true, {""}},
      {",a", ',', false, true, {"", "a"}},
      {" , x", ',', true, true, {"x"}},
      {"one", ',', false, true, {"one"}},
      {"a\r\nb\r\n", '\n', true, true, {"a", "b"}},
      {"a\r\nb\r\n", '\n', false, true, {"a\r", "b\r"}},
  };
  for (const auto& c : cases) {
    // Both lists start with old entries to show that the call clears them, even when it returns
    // false.
    TStringArray arr{"stale", "items"};
    EXPECT_EQ(SplitToArray(c.s, c.sep, arr, c.trim), c.result) << "'" << c.s << "'";
    EXPECT_EQ(arr, c.items) << "'" << c.s << "' trim=" << c.trim;
    TStringList list{"stale"};
    EXPECT_EQ(SplitString(c.s, c.sep, list, c.trim), c.result);
    EXPECT_EQ(list, c.items);
  }
}

TEST(Fields, CopyCopyRangeAndPos) {
  // Positions count from 1. The rows with INT_MIN and INT_MAX are there because adding index and
  // count as plain ints could overflow: 2 + INT_MAX does not fit.
  struct CopyCase {
    string s;
    int index, count;
    string out;
  } copies[] = {
      {"abc", 1, 2, "ab"},   {"abc", 0, 2, "ab"},  // index below 1 taken as 1, count kept
      {"abc", -5, 2, "ab"},  {"abc", 2, 10, "bc"}, {"abc", 4, 1, ""},
      {"abc", 1, 0, ""},     {"abc", 1, -1, ""},   {"abc", 3, 1, "c"},
      {"", 1, 1, ""},        {"abc", INT_MIN, INT_MAX, "abc"},
      {"abc", 2, INT_MAX, "bc"},
  };
  for (const auto& c : copies)
    EXPECT_EQ(Copy(c.s, c.index, c.count), c.out) << c.index << "," << c.count;

  // Both ends belong to the range, so 2 to 4 takes three characters. The length is worked out
  // before a start below 1 is moved up: 0 to 2 is three characters, and gives "abc" rather than
  // "ab". INT_MIN to INT_MAX spans 2^32 positions, more than an int can count.
  struct RangeCase {
    string s;
    int from, to;
    string out;
  } ranges[] = {
      {"abcdef", 2, 4, "bcd"}, {"abcdef", 0, 2, "abc"}, {"abcdef", 3, 2, ""},
      {"abcdef", 3, 3, "c"},   {"abcdef", 5, 100, "ef"}, {"abcdef", 7, 9, ""},
      {"abcdef", INT_MIN, INT_MAX, "abcdef"}, {"abcdef", INT_MAX, INT_MIN, ""},
  };
  for (const auto& c : ranges)
    EXPECT_EQ(CopyRange(c.s, c.from, c.to), c.out) << c.from << ".." << c.to;

  EXPECT_EQ(Pos("b", "abc"), 2);
  // An empty search string is never found, so 0 covers both "empty" and "absent".
  EXPECT_EQ(Pos("", "abc"), 0);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("abcd", "abc"), 0);
  EXPECT_EQ(Pos("bc", "abcbc"), 2);
  EXPECT_EQ(Pos(string("\0", 1), string("a\0b", 3)), 2);
}

TEST(Fields, WrapChunks) {
  // Each piece gets the prefix and the suffix, including the shorter last one. An empty input has
  // no pieces, so not even one empty pair is written.
  EXPECT_EQ(WrapChunks("abcdefg", "<", ">\r\n", 3), "<abc>\r\n<def>\r\n<g>\r\n");
  EXPECT_EQ(WrapChunks("abcdef", "", "|", 3), "abc|def|");
  EXPECT_EQ(WrapChunks("abc", "[", "]", 10), "[abc]");
  EXPECT_EQ(WrapChunks("", "[", "]", 3), "");
  // A piece size of 0 or less gives an empty result; pieces of no length would never use up the
  // input.
  EXPECT_EQ(WrapChunks("abc", "[", "]", 0), "");
  EXPECT_EQ(WrapChunks("abc", "[", "]", -1), "");
}

// ---------------------------------------------------------------- Search

TEST(Search, FindSubstring) {
  struct Case {
    string sub, s;
    // Both count from 1, and an endPos of 0 means the end of the string. A match has to start
    // inside this range but may run past endPos, as "bc" does in "abcd" with endPos 2.
    int start, endPos;
    // Asks for a match with no ASCII letter or digit next to it. Neighbours outside the range from
    // start to endPos are not looked at, so narrowing the range can turn a partial word into a
    // match.
    bool whole;
    int out;
  } cases[] = {
      {"ab", "x ab", 1, 0, true, 3},
      {"ab", "xab", 1, 0, true, 0},  // a letter precedes the match
      {"ab", "xab", 2, 0, true, 2},  // the character before Start is not looked at
      {"ab", "xab", 1, 0, false, 2},
      {"", "abc", 1, 0, false, 0},
      {"a", "", 1, 0, false, 0},
      {"b", "abc", 0, 0, false, 2},   // Start below 1 taken as 1
      {"b", "abc", -7, 0, false, 2},
      {"a", "abca", 2, 0, false, 4},
      {"bc", "abcd", 1, 2, false, 2},  // EndPos limits where a match starts only
      {"cd", "abcd", 1, 2, false, 0},
      {"cde", "abcd", 1, 0, false, 0},  // would run past the end
      {"b", "abc", 3, 2, false, 0},     // EndPos before Start
      {"c", "abc", 1, 99, false, 3},    // EndPos past the end taken as the end
      {"ab", "abx", 1, 0, true, 0},     // a letter follows the match
      {"ab", "abx", 1, 2, true, 1},     // the match ends at EndPos: next not looked at
      {"ab", "ab ab", 1, 0, true, 1},
      {"ab", "xab ab", 1, 0, true, 5},  // a failed candidate is skipped
      {"ab", "ab1", 1, 0, true, 0},
      {"ab", "ab_", 1, 0, true, 1},
      {"ab", "\xE9" "ab\xE9", 1, 0, true, 2},  // only ASCII letters and digits count
      {"AB", "ab", 1, 0, false, 0},             // case counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindSubstring(c.sub, c.s, c.start, c.endPos, c.whole), c.out)
        << "'" << c.sub << "' in '" << c.s << "' " << c.start << "-" << c.endPos;
}

TEST(Search, LastAndNthPositions) {
  // Overlapping matches count: "aaa" stands at 1 and at 2 in "aaaa", and the later one is
  // returned.
  EXPECT_EQ(LastSubstrPos("aaa", "aaaa"), 2);
  EXPECT_EQ(LastSubstrPos("ab", "abab"), 3);
  EXPECT_EQ(LastSubstrPos("x", "abc"), 0);
  EXPECT_EQ(LastSubstrPos("", "abc"), 0);
  EXPECT_EQ(LastSubstrPos("abc", "ab"), 0);

  EXPECT_EQ(LastCharPos('a', "banana"), 6);
  EXPECT_EQ(LastCharPos('b', "banana"), 1);
  EXPECT_EQ(LastCharPos('z', "banana"), 0);
  EXPECT_EQ(LastCharPos('z', ""), 0);

  struct Nth {
    // n counts the occurrences from 0. The letter a stands at 2, 4 and 6, and an n that is
    // negative or too large gives the last of them, 6.
    int n, out;
  } nth[] = {{0, 2}, {1, 4}, {2, 6}, {5, 6}, {-1, 6}};
  for (const auto& c : nth) EXPECT_EQ(NthCharPos('a', "banana", c.n), c.out) << c.n;
  EXPECT_EQ(NthCharPos('z', "banana", 0), 0);
  EXPECT_EQ(NthCharPos('.', "", 0), 0);
}

TEST(Search, BufferEndsWith) {
  const string end = "\r\n.\r\n";
  const string data = "Subject: x\r\n\r\nbody\r\n.\r\n";
  EXPECT_TRUE(BufferEndsWith(end, data.data(), data.size()));
  EXPECT_FALSE(BufferEndsWith(end, data.data(), data.size() - 1));
  EXPECT_TRUE(BufferEndsWith(end, end.data(), end.size()));
  // The buffer holds four bytes and the suffix five. The lengths have to be compared first, or the
  // comparison would start one byte before the buffer.
  EXPECT_FALSE(BufferEndsWith(end, end.data() + 1, end.size() - 1));  // shorter than suffix
  EXPECT_FALSE(BufferEndsWith("x", "", 0));
  EXPECT_TRUE(BufferEndsWith("", data.data(), data.size()));
}

// ---------------------------------------------------------------- MatchWildcard

namespace {

// The system's rule, written as the plain recursion: exponential on some
// masks, so only for short inputs.
bool ReferenceMatch(std::string_view t, std::string_view m) {
  // This test must come before the one for empty text, because a single "*" also matches an empty
  // text.
  if (m == "*") return true;
  // With the text used up, nothing but an empty mask matches. So "a**" fails on "a", where "**" is
  // left over, but fits "ab", where one star is dropped and the other takes the "b".
  if (t.empty()) return m.empty();
  if (m.empty()) return false;
  // The star either stands for nothing and is dropped, or takes one character and stays. Trying
  // both at each step is what makes the cost grow exponentially.
  if (m[0] == '*') return ReferenceMatch(t, m.substr(1)) || ReferenceMatch(t.substr(1), m);
  if (m[0] == '?' || m[0] == t[0]) return ReferenceMatch(t.substr(1), m.substr(1));
  return false;
}

bool ReferenceWildcard(std::string_view t, std::string_view m) {
  if (m.find_first_of("*?") == std::string_view::npos) return t == m;
  return ReferenceMatch(t, m);
}

}  // namespace

TEST(Wildcard, Table) {
  struct Case {
    string text, mask;
    bool out;
  } cases[] = {
      {"", "*", true},
      {"", "", true},
      {"abc", "a?c", true},
      {"ABC", "a*", false},  // case counts
      {"a", "a**", false},
      {"a", "a*", true},
      {"a.b", "*.b", true},
      {"", "**", false},
      {"", "?", false},
      {"", "a", false},
      {"ab", "a**", true},
      {"ab", "a***", true},
      {"abc", "*b*", true},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "ab", false},
      {"ab", "a*b**", false},
      {"abc", "a*b**", true},
      {"a*", "a*", true},
      {"x", "?*", true},
      {"", "*?", false},
      {"user@mail.example.com", "*@*.example.com", true},
      {"user@example.com", "*@*.example.com", false},
      {"10.0.0.12", "10.0.0.?", false},
      {"10.0.0.12", "10.0.0.??", true},
      {"10.0.0.12", "10.*", true},
      {string("a\0b", 3), "a?b", true},  // a zero byte is an ordinary character
      {string("a\0b", 3), "a*", true},
      {"a", string("a\0*", 3), false},
  };
  // The table is run through both matchers, so a wrong expectation, or a reference that does not
  // follow the rule, shows up here before the tests below rely on it.
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcard(c.text, c.mask), c.out) << "'" << c.text << "' ~ '" << c.mask << "'";
    EXPECT_EQ(ReferenceWildcard(c.text, c.mask), c.out) << "reference disagrees: " << c.mask;
  }
}

// Every mask over {a, *, ?} up to six characters against every text over
// {a, b} up to six characters.
TEST(Wildcard, ExhaustiveSmallAgreesWithReference) {
  // Builds the strings length by length, each layer adding one character to those of the layer
  // before, and starts with the empty string. For length 6 this gives 1093 masks and 127 texts, or
  // 138811 pairs.
  auto enumerate = [](const string& alphabet, size_t maxLen) {
    std::vector<string> out{""};
    std::vector<string> layer{""};
    for (size_t len = 1; len <= maxLen; ++len) {
      std::vector<string> next;
      for (const auto& p : layer)
        for (char c : alphabet) next.push_back(p + c);
      out.insert(out.end(), next.begin(), next.end());
      layer = std::move(next);
    }
    return out;
  };
  const auto masks = enumerate("a*?", 6);
  const auto texts = enumerate("ab", 6);
  for (const auto& m : masks)
    for (const auto& t : texts)
      ASSERT_EQ(MatchWildcard(t, m), ReferenceWildcard(t, m)) << "'" << t << "' ~ '" << m << "'";
}

TEST(Wildcard, RandomAgreesWithReference) {
  // The fixed seed makes a failing pair come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20261217);
  // The star stands twice among six characters, so about one mask character in three is a star.
  // The texts below also hold '*' and '?', which are ordinary characters there.
  const string maskChars = "ab*?c*";
  const string textChars = "abc*?";
  auto draw = [&](const string& alphabet, int maxLen) {
    std::uniform_int_distribution<int> lenDist(0, maxLen);
    std::uniform_int_distribution<size_t> charDist(0, alphabet.size() - 1);
    string s;
    int len = lenDist(rng);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[charDist(rng)]);
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    // Lengths of at most 9 and 12 keep the recursive reference quick enough for 200000 rounds.
    string m = draw(maskChars, 9);
    string t = draw(textChars, 12);
    ASSERT_EQ(MatchWildcard(t, m), ReferenceWildcard(t, m)) << "'" << t << "' ~ '" << m << "'";
  }
}

TEST(Wildcard, AdversarialAndLongInputs) {
  const string mask = "*a*a*a*a*a*a*a*a*b";
  const string run(20000, 'a');
  // No "b" ends the run, so a matcher that tries each way of sharing the letters among the stars
  // would practically never finish.
  EXPECT_FALSE(MatchWildcard(run, mask));
  EXPECT_TRUE(MatchWildcard(run + "b", mask));
  EXPECT_FALSE(MatchWildcard(run, "*a*a*a*a*a*a*a*a*a*a*a*a**b**"));

  // Texts and masks longer than 255 characters take part whole.
  const string longText = string(300, 'x') + "@example.com";
  EXPECT_TRUE(MatchWildcard(longText, "*@example.com"));
  EXPECT_FALSE(MatchWildcard(longText, "*@example.org"));
  EXPECT_TRUE(MatchWildcard(longText, longText));
  EXPECT_FALSE(MatchWildcard(string(300, 'x'), string(299, 'x')));
  // The "?" takes the 256th character and nothing is left for "b". In the next check a lone "*" is
  // left instead, which matches the empty rest.
  EXPECT_FALSE(MatchWildcard(string(256, 'a'), string(255, 'a') + "?b*"));
  EXPECT_TRUE(MatchWildcard(string(256, 'a'), string(255, 'a') + "?*"));
  // A closing "**" needs at least one more character, so 400 letters fail and 401 fit, the same
  // rule as for short texts.
  EXPECT_FALSE(MatchWildcard(string(400, 'a'), string(400, 'a') + "**"));
  EXPECT_TRUE(MatchWildcard(string(401, 'a'), string(400, 'a') + "**"));
}

// ---------------------------------------------------------------- Editing

TEST(Editing, ReplaceSubstring) {
  // Matches are taken from left to right and do not overlap: in "ababa" the first "aba" is
  // replaced and the search goes on at "ba", which gives "xba". An empty search string changes
  // nothing.
  struct Case {
    string s, oldP, newP;
    bool cs, all;
    string out;
  } cases[] = {
      {"aaa", "a", "b", true, true, "bbb"},
      {"aaa", "a", "b", true, false, "baa"},
      {"aa", "a", "aa", true, true, "aaaa"},  // a replacement is not searched again
      {"ababa", "aba", "x", true, true, "xba"},
      {"Hello hello", "HELLO", "x", false, true, "x x"},
      {"Hello hello", "HELLO", "x", true, true, "Hello hello"},
      {"Hello hello", "hello", "x", true, true, "Hello x"},
      {"abc", "", "x", true, true, "abc"},
      {"aXbXc", "X", "", true, true, "abc"},
      {"caf\xE9", "\xC9", "e", false, true, "cafe"},  // code-page upper-casing
      {"\xE0\xC0", "\xC0", "A", false, true, "AA"},
      {"ab", "abc", "x", false, true, "ab"},
      {"", "a", "b", true, true, ""},
      {"%%x%% %%X%%", "%%x%%", "[v]", false, true, "[v] [v]"},
  };
  for (const auto& c : cases) {
    // The call edits its argument, so it gets a copy and the row keeps the input for the failure
    // message.
    string s = c.s;
    ReplaceSubstring(s, c.oldP, c.newP, c.cs, c.all);
    EXPECT_EQ(s, c.out) << "'" << c.s << "' '" << c.oldP << "' -> '" << c.newP << "'";
  }
}

TEST(Editing, Padding) {
  // Truncation keeps the first characters on both sides, so PadLeft and PadRight both cut "12345"
  // to "1234". Without it a longer text is returned whole.
  struct Case {
    string s;
    uint16_t width;
    char fill;
    bool truncate;
    string left, right;
  } cases[] = {
      {"7", 2, '0', false, "07", "70"},
      {"12345", 4, '0', true, "1234", "1234"},
      {"12345", 4, '0', false, "12345", "12345"},
      {"ab", 2, '.', true, "ab", "ab"},
      {"", 3, ' ', false, "   ", "   "},
      {"abc", 0, ' ', true, "", ""},
      {"1f", 8, '0', false, "0000001f", "1f000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadLeft(c.s, c.width, c.fill, c.truncate), c.left) << c.s;
    EXPECT_EQ(PadRight(c.s, c.width, c.fill, c.truncate), c.right) << c.s;
  }
}

TEST(Editing, CutAtMarker) {
  // A doubled marker stands for one literal marker and the search goes on behind it. In "a ## b #
  // c" the pair becomes "#", the next single marker cuts the rest, and the blank before it is
  // trimmed. The marker "// " includes its blank, which is why a URL is left whole.
  struct Case {
    string s, marker, out;
  } cases[] = {
      {"list.dat  # note", "#", "list.dat"},
      {"a ## b", "#", "a # b"},
      {"a ## b # c", "#", "a # b"},
      {"  no marker  ", "#", "  no marker  "},  // no marker: not trimmed
      {"abc #", "#", "abc"},
      {"  #x", "#", ""},
      {"###", "#", "#"},  // escape, then a marker at the end
      {"a.b  // note", "// ", "a.b"},
      {"http://host/x", "// ", "http://host/x"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) {
    string s = c.s;
    CutAtMarker(s, c.marker);
    EXPECT_EQ(s, c.out) << "'" << c.s << "' at '" << c.marker << "'";
  }
}

TEST(Editing, StripComments) {
  struct Case {
    string in, out;
  } cases[] = {
      {"a.b.c  // note", "a.b.c"},
      {"a//b", "a//b"},
      {"x /* c */ y", "x  y"},
      {"##literal", "#literal"},
      {"host.example.com # comment", "host.example.com"},
      {"http://host/path", "http://host/path"},
      {" a # b // c", "a"},
      {" a // b # c", "a"},
      {" a  ", " a  "},  // nothing found: left as it is
      {"/* all */", ""},
      {"a /* b */ c /* d */", "a  c /* d */"},
      {"x /* c", "x /* c"},            // no closing mark: left as it is
      {"x */ a /* b", "x */ a /* b"},  // closing mark first: left as it is
      {"", ""},
      {"#", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.out) << "'" << c.in << "'";
}

TEST(Editing, CharClassesAndTruth) {
  // Class 0 looks for bytes from 128 up, class 1 for control characters below 32, and class 2 for
  // either. Other class numbers give false even when both kinds are present.
  struct Case {
    string s;
    int cls;
    bool out;
  } cases[] = {
      {"abc", 0, false}, {"ab\x80", 0, true}, {"ab\x80", 1, false}, {"ab\x1F", 1, true},
      {"ab\x1F", 2, true}, {"ab\xFF", 2, true}, {"ab ", 2, false}, {"ab\x80\x01", 3, false},
      {"ab\x01", -1, false}, {"", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasCharsOfClass(c.s, c.cls), c.out) << c.cls;

  EXPECT_FALSE(HasWideCharsOfClass(u"abc", 2));
  EXPECT_TRUE(HasWideCharsOfClass(u"ab\u00e9", 0));
  EXPECT_TRUE(HasWideCharsOfClass(u"ab\u4e2d", 0));
  EXPECT_FALSE(HasWideCharsOfClass(u"ab\u4e2d", 1));
  EXPECT_TRUE(HasWideCharsOfClass(u"a\tb", 1));
  EXPECT_TRUE(HasWideCharsOfClass(u"a\tb", 2));
  EXPECT_FALSE(HasWideCharsOfClass(u"a\tb", 5));

  for (const char* t : {"true", "TRUE", "True", "1"}) EXPECT_TRUE(IsTrueString(t)) << t;
  for (const char* f : {"", "yes", " true", "01", "0", "false", "truex"})
    EXPECT_FALSE(IsTrueString(f)) << f;
}

// ---------------------------------------------------------------- Deadlines

class Deadline : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv changes the variable.
    if (hadTz_) oldTz_ = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    platform::ResetClock();
    // A variable that was not set is removed again and not set to an empty text, which the C
    // library treats differently.
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool hadTz_ = false;
  string oldTz_;
};

TEST_F(Deadline, ZeroIsPassedAtOnce) {
  platform::SetFixedUnixTime(1700000000.0);
  platform::DateTime d = 0;
  SetDeadline(0, d);
  // The clock stands still, so a wait of zero has to count as passed without any time going by.
  EXPECT_TRUE(DeadlinePassed(d));
}

TEST_F(Deadline, FollowsTheClock) {
  platform::SetFixedUnixTime(1700000000.0);
  platform::DateTime d = 0;
  SetDeadline(300000, d);
  // The date counts in days, so 300000 ms is 300000 / 86400000 of a day. The tolerance of 1e-9
  // days is about 0.09 ms.
  EXPECT_NEAR(d - platform::Now(), 300000.0 / 86400000.0, 1e-9);
  EXPECT_FALSE(DeadlinePassed(d));
  platform::SetFixedUnixTime(1700000000.0 + 299.9);
  EXPECT_FALSE(DeadlinePassed(d));
  platform::SetFixedUnixTime(1700000000.0 + 300.01);
  EXPECT_TRUE(DeadlinePassed(d));

  // The largest count still lies in the future (about 49.7 days).
  platform::SetFixedUnixTime(1700000000.0);
  // As a signed 32-bit number this count would be -1, and the deadline would already have passed.
  SetDeadline(UINT32_MAX, d);
  platform::SetFixedUnixTime(1700000000.0 + 49.0 * 86400);
  EXPECT_FALSE(DeadlinePassed(d));
  platform::SetFixedUnixTime(1700000000.0 + 50.0 * 86400);
  EXPECT_TRUE(DeadlinePassed(d));
}

TEST(SplitLines, PiecesBetweenLineFeeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(core::SplitLines(""), V{});
  EXPECT_EQ(core::SplitLines("a"), V{"a"});
  EXPECT_EQ(core::SplitLines("a\n"), V{"a"});
  // A line feed ends a line, so one at the end adds no further piece, and the carriage return
  // stays in the text. The parentheses keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(core::SplitLines("a\r\n\nb"), (V{"a\r", "", "b"}));
  EXPECT_EQ(core::SplitLines("\n\n"), (V{"", ""}));
}
