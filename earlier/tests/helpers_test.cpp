// The earlier build's core helpers beside the current build's routines:
// each table gives, for one input, the current value and the earlier value.
#include "earlier/helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/codecs.h"
#include "core/fileops.h"
#include "core/folders.h"
#include "core/hosts.h"
#include "core/mime.h"
#include "core/sqlquote.h"
#include "core/strings.h"
#include "core/xml.h"
#include "earlier/hooks.h"
#include "earlier/library.h"
#include "testsupport/tempdir.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(EarlierHelpers, StrToNum) {
  struct Case {
    std::string s;
    int32_t current, earlier;
  };
  const std::vector<Case> cases = {
      {"42", 42, 42},
      {"  -17", -17, -17},
      {"$FFFFFFFF", -1, -1},             // stored bit patterns keep their value
      {"0x10", 16, 16},
      {"2147483647", kMax, kMax},
      // Out of range: the earlier build answered the low 32 bits
      // (4294967296 gave 0, 2147483648 gave -2147483648); both saturate.
      {"2147483648", kMax, kMax},
      {"4294967296", kMax, kMax},
      {"-2147483649", kMin, kMin},
      {"99999999999999999999", kMax, kMax},
      // Reading that stops early: the earlier build keeps the sign.
      {"-5 ", 5, -5},
      {"12abc", 12, 12},
      {"", 0, 0},
  };
  // Both "$" and "0x" start a hexadecimal number, and $FFFFFFFF fills all 32 bits, which reads as
  // -1. Text after the digits ends the reading without an error, so "12abc" gives 12. Callers
  // therefore cannot tell malformed input from a number by the result.
  for (const Case& c : cases) {
    EXPECT_EQ(core::StrToNum(c.s), c.current) << c.s;
    EXPECT_EQ(earlier::StrToNum(c.s), c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, PadLeft) {
  struct Case {
    std::string s;
    uint16_t width;
    std::string current, earlier;  // current without its truncate argument
  };
  const std::vector<Case> cases = {
      {"7", 3, "007", "007"},
      {"123456789", 8, "123456789", "12345678"},  // the earlier build always cuts
      {"abc", 3, "abc", "abc"},
      {"", 2, "00", "00"},
  };
  // The width is both the least and the greatest length in the earlier build: nine characters at
  // width 8 keep the first eight. The current routine is called without its truncate argument and
  // leaves the longer text whole.
  for (const Case& c : cases) {
    EXPECT_EQ(core::PadLeft(c.s, c.width, '0'), c.current) << c.s;
    EXPECT_EQ(earlier::PadLeft(c.s, c.width, '0'), c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, ExtractField) {
  struct Case {
    std::string s;
    int index;
    bool rest, noTrim;
    std::string current, earlier;
  };
  const std::vector<Case> cases = {
      {"a;b;c", 1, false, false, "b", "b"},
      {" a ; b ;c ", 1, false, false, "b", "b"},
      {" a ; b ;c", 1, false, true, "b", " b "},  // NoTrim keeps the field's blanks
      {"a;b;c", 3, false, false, "", ""},
      {"a;b;c", -1, false, false, "", ""},
      {"a;b;c", 1, true, false, "b;c", "b;c"},
      {"a;b;c;", 1, true, false, "b;c;", "b;c;"},
      {"a;b; c ", 1, true, true, "b; c", "b; c "},
      {"a;;c", 1, false, false, "", ""},
      {"a;b;", 2, false, false, "", ""},
  };
  // Fields count from 0, and both -1 and an index past the last field give an empty text. With
  // rest set, the answer runs from the start of the field to the end of the text, separators
  // included: field 1 of "a;b;c;" is "b;c;". In these rows the current routine trims the ends even
  // when noTrim is set; the earlier one then keeps them.
  for (const Case& c : cases) {
    EXPECT_EQ(core::ExtractField(c.s, c.index, ';', c.rest, c.noTrim), c.current)
        << "'" << c.s << "' " << c.index << c.rest << c.noTrim;
    EXPECT_EQ(earlier::ExtractField(c.s, c.index, ';', c.rest, c.noTrim), c.earlier)
        << "'" << c.s << "' " << c.index << c.rest << c.noTrim;
  }
}

TEST(EarlierHelpers, ExtractFieldCollapsed) {
  struct Case {
    std::string s;
    int index;
    char sep;
    std::string current, earlier;
  };
  const std::vector<Case> cases = {
      // The current build folds runs of separators, the earlier runs of blanks.
      {"a  b   c", 1, ' ', "b", "b"},
      {"a;;b", 1, ';', "b", ""},
      {"key   =  two   words", 1, '=', "two   words", "two words"},
  };
  // In "a;;b" the current build folds ";;" into one separator, so field 1 is "b", while the
  // earlier build finds the empty field between the two. With "=" as separator the earlier build
  // still folds blanks, inside the value as well, so "two   words" loses two of its three blanks.
  for (const Case& c : cases) {
    EXPECT_EQ(core::ExtractFieldCollapsed(c.s, c.index, c.sep), c.current) << c.s;
    EXPECT_EQ(earlier::ExtractFieldCollapsed(c.s, c.index, c.sep), c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, FindSubstring) {
  struct Case {
    std::string sub, s;
    int start, end;
    int current, earlier;
  };
  const std::vector<Case> cases = {
      {"b", "abcabc", 1, 0, 2, 2},
      {"b", "abcabc", 3, 0, 5, 5},
      {"b", "abcabc", 1, 99, 2, 2},
      {"b", "abcabc", 1, -1, 2, 0},  // a negative end finds nothing
      {"c", "abcabc", 1, 2, 0, 0},
  };
  // Positions count from 1 and 0 means not found. The answer is counted from the start of the
  // text, not from the start position: searching "abcabc" from 3 finds "b" at 5. An end of 0 sets
  // no limit and 99 is beyond the text, while an end of 2 stops the search before the "c" at 3.
  for (const Case& c : cases) {
    EXPECT_EQ(core::FindSubstring(c.sub, c.s, c.start, c.end, false), c.current) << c.end;
    EXPECT_EQ(earlier::FindSubstring(c.sub, c.s, c.start, c.end), c.earlier) << c.end;
  }
}

TEST(EarlierHelpers, SplitToArray) {
  struct Case {
    std::string s;
    bool trim;
    std::vector<std::string> current, earlier;
  };
  const std::vector<Case> cases = {
      {"a;;b", false, {"a", "", "b"}, {"a", "b"}},
      {"a; ;b", false, {"a", " ", "b"}, {"a", " ", "b"}},
      {"a; ;b", true, {"a", "b"}, {"a", "b"}},
      {";a;", false, {"", "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    // Fresh vectors for each row, so items of one row cannot appear in the next.
    std::vector<std::string> cur, ear;
    core::SplitToArray(c.s, ';', cur, c.trim);
    // The earlier build drops empty items and the current one keeps them, except after a last
    // separator: ";a;" gives an empty item and "a" there, and just "a" here. An item of one blank
    // counts as empty only when trimming is on, so positions in the result are not field numbers.
    earlier::SplitToArray(c.s, ';', ear, c.trim);
    EXPECT_EQ(cur, c.current) << c.s;
    EXPECT_EQ(ear, c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, MatchWildcardTakesWholeTexts) {
  // The earlier build looked at the first 255 characters only, so a text
  // differing after them matched; both builds now compare the whole text.
  const std::string longText = std::string(300, 'a') + "x";
  // Equal to longText up to character 300 and different only in the last, number 301, so a
  // comparison that stops at 255 would call them equal.
  const std::string longMask = std::string(300, 'a') + "y";
  struct Case {
    std::string text, mask;
    bool current, earlier;
  };
  const std::vector<Case> cases = {
      {"abc", "a*", true, true},
      {"abc", "ABC", false, false},  // case-sensitive, also without wildcards
      {"abc", "abc", true, true},
      {longText, longMask, false, false},
      {longText, std::string(300, 'a') + "?", true, true},
      {longText, std::string(255, 'a') + "*y", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::MatchWildcard(c.text, c.mask), c.current) << c.mask.substr(0, 10);
    EXPECT_EQ(earlier::MatchWildcard(c.text, c.mask), c.earlier) << c.mask.substr(0, 10);
  }
}

// The routine answers whether the mask has wildcards, not whether the value matched. On a match it
// overwrites the value with the mask, so the caller compares the two afterwards; without wildcards
// the value is left alone and the same comparison is an exact one.
TEST(EarlierHelpers, ApplyWildcardMask) {
  struct Case {
    std::string value, mask;
    bool hasWildcards;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"user@example.com", "*@example.com", true, "*@example.com"},
      {"user@other.com", "*@example.com", true, "user@other.com"},
      {"abc", "abc", false, "abc"},  // no wildcard: the caller compares exactly
      {"abd", "ab?", true, "ab?"},
  };
  for (const Case& c : cases) {
    std::string v = c.value;
    EXPECT_EQ(earlier::ApplyWildcardMask(v, 255, c.mask), c.hasWildcards) << c.mask;
    EXPECT_EQ(v, c.after) << c.mask;
    EXPECT_EQ(v == c.mask, core::MatchWildcard(c.value, c.mask)) << c.mask;
  }
  std::string v = "abcdef";
  // The second argument limits the length of the result. The mask has exactly four characters and
  // is still written whole.
  earlier::ApplyWildcardMask(v, 4, "abc*");
  EXPECT_EQ(v, "abc*");
}

TEST(EarlierHelpers, MatchIPPattern) {
  struct Case {
    std::string ip, pattern;
    bool current, earlier;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3", true, true},
      {"10.1.2.3", "10.1.*.*", true, true},
      {"10.1.2.3", "10.1.1-5.*", true, true},
      {"10.1.6.3", "10.1.1-5.*", false, false},
      {"10.1.1.3", "10.1.1-5.*", true, true},    // the range's first address
      {"10.1.5.3", "10.1.1-5.*", true, true},    // and its last
      {"10.1.0.3", "10.1.1-5.*", false, false},  // just before it
      {"10.1.2.3", "10.1.0.0/16", true, true},
      {"10.2.2.3", "10.1.0.0/16", false, false},
      {"10.1.2.3", "10.1.2.4", false, false},
      {"10.1.x.3", "10.1.1-5.*", false, false},  // not a number: no match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::MatchIPPattern(c.ip, c.pattern), c.current) << c.ip << " " << c.pattern;
    EXPECT_EQ(earlier::MatchIPPattern(c.ip, c.pattern), c.earlier) << c.ip << " " << c.pattern;
  }
  // The rewrite form itself.
  std::string ip = "10.1.2.3", pattern = "10.1.0.0/16";
  // Both arguments are rewritten so that a plain comparison decides. Under /16 the last two
  // numbers of the address become 0, and the pattern loses its "/16". The pattern must therefore
  // be a copy when the caller needs it again for the next address.
  earlier::ApplyIPPattern(ip, 255, pattern);
  EXPECT_EQ(ip, "10.1.0.0");
  EXPECT_EQ(pattern, "10.1.0.0");
  ip = "192.168.7.9";
  pattern = "192.168.7.9";
  earlier::ApplyIPPattern(ip, 255, pattern);  // no "*", "-" or "/": unchanged
  EXPECT_EQ(ip, "192.168.7.9");
}

TEST(EarlierHelpers, NormalizeAroundSeparatorAndHexDigits8) {
  struct Case {
    std::string s, normalized;
  };
  const std::vector<Case> cases = {
      {"  Cache   =   2000  ", "Cache=2000"},
      {"Name = two    words here", "Name=two words here"},
      {"a=b=c", "a=b=c"},
      {"no separator  here", "no separator  here"},
  };
  // Blanks are removed at the ends and around the separator, and runs inside the value shrink to
  // one. A text without the separator is returned untouched, double blanks included.
  for (const Case& c : cases) EXPECT_EQ(earlier::NormalizeAroundSeparator(c.s, '='), c.normalized) << c.s;
  // The result has eight upper-case digits, filled with zeros on the left: 0xABC becomes 00000ABC.
  EXPECT_EQ(earlier::HexDigits8(0), "00000000");
  EXPECT_EQ(earlier::HexDigits8(0xABC), "00000ABC");
  EXPECT_EQ(earlier::HexDigits8(0xFFFFFFFF), "FFFFFFFF");
}

TEST(EarlierHelpers, HasCharsOfClass) {
  struct Case {
    std::string s;
    bool conversionOff;
    bool current, earlier;  // current: class 2 (high bytes or control characters)
  };
  const std::vector<Case> cases = {
      {"plain", false, false, false},
      {"caf\xe9", false, true, true},
      {"caf\xe9", true, true, false},
      {"tab\there", false, true, false},  // the earlier build tests high bytes only
  };
  // The byte E9 is above 7F and counts in both builds. When conversionOff is set the earlier
  // routine answers false for that same text, so its false does not mean that the text is plain
  // ASCII.
  for (const Case& c : cases) {
    EXPECT_EQ(core::HasCharsOfClass(c.s, 2), c.current) << c.s;
    EXPECT_EQ(earlier::HasCharsOfClass(c.s, c.conversionOff), c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, EscapeSQLQuotes) {
  struct Case {
    std::string s;
    bool replaceUnderscore;
    std::string replacement, current, earlier;
  };
  const std::vector<Case> cases = {
      {"O'Brien", false, "", "O''Brien", "O''Brien"},
      {"a_b", false, "\\_", "a_b", "a_b"},
      // The earlier build replaced the first "_" only; every one is escaped.
      {"a_b_c", true, "\\_", "a_b_c", "a\\_b\\_c"},
      {"it's_x_", true, "[_]", "it''s_x_", "it''s[_]x[_]"},
      {"a_b", true, "", "a_b", "a_b"},
  };
  // Quotes are doubled in either case, while underscores change only with the flag set. The
  // replacement "[_]" contains an underscore itself, so the search has to go on behind the
  // inserted text; starting again inside it would never end. "it's_x_" becomes "it''s[_]x[_]".
  for (const Case& c : cases) {
    EXPECT_EQ(core::EscapeSQLQuotes(c.s), c.current) << c.s;
    EXPECT_EQ(earlier::EscapeSQLQuotes(c.s, c.replaceUnderscore, c.replacement), c.earlier) << c.s;
  }
}

TEST(EarlierHelpers, IsAbsolutePath) {
  struct Case {
    std::string path;
    bool current, earlier;
  };
  const std::vector<Case> cases = {
      {"C:\\data", true, true},
      {"\\\\server\\share", true, true},
      {"//server/share", true, true},
      {"\\data", true, false},
      {"/data", true, false},
      {"data\\x", false, false},
      {"data\\\\x", false, true},
      {"", false, false},
  };
  // The earlier build wants a drive or a doubled slash or backslash. One leading slash is not
  // enough for it, but a doubled backslash in the middle of a path is, so the two builds disagree
  // in both directions.
  for (const Case& c : cases) {
    EXPECT_EQ(core::IsAbsolutePath(c.path), c.current) << c.path;
    EXPECT_EQ(earlier::IsAbsolutePath(c.path), c.earlier) << c.path;
  }
}

TEST(EarlierHelpers, SplitHostPort) {
  struct Case {
    std::string text;
    uint16_t current, earlier;
  };
  const std::vector<Case> cases = {
      {"mail.example.com:2525", 2525, 2525},
      {"mail.example.com", 25, 25},
      {"mail.example.com:25x", 25, 25},
      {"10.0.0.1:587", 587, 587},
  };
  // The second argument is the port used when the text names none: "mail.example.com" gives 25.
  // The table holds no expected address or host; these are only compared between the builds.
  for (const Case& c : cases) {
    std::string ip, host;
    uint16_t port = 0;
    core::SplitHostPort(c.text, 25, ip, host, port);
    EXPECT_EQ(port, c.current) << c.text;
    std::string ip2, host2;
    // Cleared so that the port left by the current routine cannot pass for the earlier routine's
    // answer.
    port = 0;
    earlier::SplitHostPort(c.text, 25, ip2, host2, port);
    EXPECT_EQ(port, c.earlier) << c.text;
    EXPECT_EQ(ip2, ip) << c.text;
    EXPECT_EQ(host2, host) << c.text;
  }
}

TEST(EarlierHelpers, DecodeLineByEarlierCodes) {
  struct Case {
    int earlierCode;
    int currentCode;  // the current build's code of the same encoding
    std::string line, decoded;
  };
  // The builds number the encodings differently. Base64 is 0 or 2 in the earlier build and 0 in
  // the current one, uuencoding is 1 in both, a plain copy is 3 against 2, and quoted-printable 4
  // against 3. A stored code must go to the routine of its own build. A quoted-printable line gets
  // its line end back unless it ends in "=", the soft break, so "soft=" gives "soft" alone.
  const std::vector<Case> cases = {
      {0, 0, "SGVsbG8=", "Hello"},
      {2, 0, "SGVsbG8h", "Hello!"},
      {0, 0, "SGk=", "Hi"},
      {1, 1, "%2&5L;&\\", "Hello"},
      {3, 2, "as =3D is", "as =3D is"},
      {4, 3, "a=3Db", "a=b\r\n"},
      {4, 3, "soft=", "soft"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::DecodeLine(c.currentCode, c.line), c.decoded) << c.line;
    EXPECT_EQ(earlier::DecodeLine(c.earlierCode, c.line), c.decoded) << c.line;
  }
  // Code 2 copies in the current build but is Base64 in the earlier one;
  // code 3 is quoted-printable in the current build and a copy earlier.
  EXPECT_EQ(core::DecodeLine(2, "SGk="), "SGk=");
  EXPECT_EQ(earlier::DecodeLine(2, "SGk="), "Hi");
  EXPECT_EQ(core::DecodeLine(3, "a=3Db"), "a=b\r\n");
  EXPECT_EQ(earlier::DecodeLine(3, "a=3Db"), "a=3Db");
}

TEST(EarlierHelpers, Base64DecodeInSlices) {
  const std::string text(200, 'x');
  // 200 bytes are 66 full groups of three and two bytes over, so 67 groups of four characters, the
  // last one padded. Four characters carry three bytes, so a decoder working in slices has to cut
  // at multiples of four.
  const std::string encoded = core::Base64Encode(text);  // 268 characters, no breaks
  EXPECT_EQ(core::Base64Decode(encoded), text);
  EXPECT_EQ(earlier::Base64Decode(encoded), text);
  EXPECT_EQ(earlier::Base64Decode(""), "");
  EXPECT_EQ(earlier::Base64Decode("SGk="), "Hi");
}

TEST(EarlierHelpers, DecodeMimeWords) {
  struct Case {
    std::string s, current, earlier;
  };
  const std::vector<Case> cases = {
      {"=?iso-8859-1?Q?caf=E9_au_lait?=", "caf\xe9 au lait", "caf\xe9 au lait"},
      {"=?utf-8?B?SGVsbG8=?= world \t", "Hello world", "Hello world"},
      // The earlier build right-trims control characters too.
      {"plain\x01", "plain\x01", "plain"},
  };
  // An underscore in a Q-encoded word stands for a blank, and =E9 comes back as the single byte E9
  // of its own character set, not as UTF-8. Blanks and tabs at the end go in both builds.
  for (const Case& c : cases) {
    EXPECT_EQ(core::DecodeMimeWords(c.s, false), c.current) << c.s;
    EXPECT_EQ(earlier::DecodeMimeWords(c.s, false), c.earlier) << c.s;
  }
}

// The earlier build reads in other blocks; the lines are the same, and a
// result text is replaced in both builds.
TEST(EarlierHelpers, Base64EncodeFileIsTheCurrentRoutine) {
  testsupport::TempDir dir;
  std::string data;
  // The cast keeps the low eight bits. Since 7 is odd, 256 steps run through every byte value
  // once, NUL included.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  dir.write("f.bin", data);
  // Text from before the call: were the output appended to it, the decoded bytes would not equal
  // the data.
  std::string result = "old content";
  ASSERT_TRUE(core::Base64EncodeFile(nullptr, dir.winPath() + "f.bin", &result));
  std::string joined;
  // Takes the encoded text apart line by line. If a line had no CR LF, find would give npos and e
  // - p would be a huge number, so the assertion ends the test before p could wrap round. The
  // breaks are left out of joined, because the decoder is given one unbroken text.
  for (size_t p = 0; p < result.size();) {
    size_t e = result.find("\r\n", p);
    ASSERT_LE(e - p, 72u);
    joined += result.substr(p, e - p);
    p = e + 2;
  }
  EXPECT_EQ(earlier::Base64Decode(joined), data);
}

TEST(EarlierHelpers, GetHeaderParam) {
  struct Case {
    std::string name, value, current, earlier;
  };
  const std::vector<Case> cases = {
      {"charset", "text/plain; charset=\"iso-8859-1\"; format=flowed", "iso-8859-1",
       "iso-8859-1"},
      // Unquoted: the current build stops at its terminator, the earlier
      // build takes all the rest.
      {"charset", "text/plain; charset=utf-8; format=flowed", "utf-8", "utf-8; format=flowed"},
      {"CHARSET", "text/plain; charset=utf-8", "utf-8", "utf-8"},
      {"charset", "text/plain", "", ""},
  };
  // Parameter names are compared without regard to case, and a missing one gives an empty text. A
  // quoted value ends at its closing quote in both builds, so the charset of the first row comes
  // without "; format=flowed".
  for (const Case& c : cases) {
    EXPECT_EQ(core::GetHeaderParam(c.name, c.value, ';'), c.current) << c.value;
    EXPECT_EQ(earlier::GetHeaderParam(c.name, c.value), c.earlier) << c.value;
  }
}

TEST(EarlierHelpers, ReadHeaderValueModes) {
  testsupport::TempDir dir;
  // Three Received headers in different shapes: folded with a bracketed address, plain with a bare
  // address, and without "for". The line after the blank one is body text; a reader running past
  // the blank line would return it in mode 1.
  dir.write("m.eml",
            "Received: from a by b\r\n\tfor <one@example.com>; Mon, 1 Jan 2024\r\n"
            "Subject:   Hello   \r\n"
            "Received: from c by d for two@example.com; Tue\r\n"
            "Received: from e by f\r\n"
            "\r\n"
            "Received: in the body\r\n");
  const std::string file = dir.winPath() + "m.eml";
  struct Case {
    std::string header;
    int mode;
    std::string value;
  };
  // Mode 0 gives the first header of that name, with the fold removed and nothing put in its
  // place, hence "bfor". Mode 1 gives the last one. Mode 2 gives the "for" address of the last
  // header that has one, here the second of three. Mode 3 collects these addresses from the top,
  // without brackets and with ";" behind each, the last included.
  const std::vector<Case> cases = {
      {"Subject:", 0, "Hello"},
      {"received:", 0, "from a by bfor <one@example.com>; Mon, 1 Jan 2024"},
      {"Received:", 1, "from e by f"},
      {"Received:", 2, "two@example.com"},
      {"Received:", 3, "one@example.com;two@example.com;"},
      {"X-None:", 0, ""},
  };
  for (const Case& c : cases) {
    bool found = false;
    EXPECT_EQ(earlier::ReadHeaderValue(file, c.header, found, c.mode), c.value)
        << c.header << " " << c.mode;
  }
  bool found = false;
  // The current reader keeps the value's trailing blanks out too; its mode 0
  // agrees for a plain header.
  EXPECT_EQ(core::ReadHeaderValue(file, "Subject:", found, 0), "Hello");
}

TEST(EarlierHelpers, FormatRFC822Date) {
  core::TSystemTime t;
  t.wYear = 2025;
  t.wMonth = 1;
  t.wDay = 5;
  // Days of the week count from 0 for Sunday, as in the Windows SYSTEMTIME. 5 January 2025 was a
  // Sunday and the 15th a Wednesday, so the field is changed together with wDay below.
  t.wDayOfWeek = 0;
  t.wHour = 9;
  t.wMinute = 7;
  t.wSecond = 3;
  EXPECT_EQ(core::FormatRFC822Date(t, true), "Sun, 05 Jan 2025 09:07:03");
  // The earlier build writes the day without a leading zero, so the text is one character shorter
  // up to the 9th of a month. Code that cuts the date at fixed positions must allow for this.
  EXPECT_EQ(earlier::FormatRFC822Date(t, true), "Sun, 5 Jan 2025 09:07:03");
  t.wDay = 15;
  t.wDayOfWeek = 3;
  EXPECT_EQ(earlier::FormatRFC822Date(t, true), "Wed, 15 Jan 2025 09:07:03");
  EXPECT_EQ(earlier::RFC822DateOf(t, true), "Wed, 15 Jan 2025 09:07:03");
  // With the zone: the local zone in force at the date, as the current build.
  const std::string withZone = earlier::FormatRFC822Date(t, false);
  // Only the text behind the last blank, the zone, is compared: it depends on the machine, and the
  // day may be written differently.
  EXPECT_EQ(withZone.substr(withZone.rfind(' ')),
            core::FormatRFC822Date(t, false).substr(core::FormatRFC822Date(t, false).rfind(' ')));
}

TEST(EarlierHelpers, LoadFileToStringTakesLongNames) {
  testsupport::TempDir dir;
  // The folder name and the file name stay below the usual limit of 255 for a single name; only
  // the path as a whole goes beyond it.
  const std::string name = std::string(120, 'd') + "/" + std::string(150, 'f') + ".txt";
  dir.write(name, "content");
  const std::string path = dir.winPath() + std::string(120, 'd') + "\\" + std::string(150, 'f') + ".txt";
  // Without this check a short path would let the test pass and prove nothing.
  ASSERT_GT(path.size(), 255u);
  EXPECT_EQ(core::LoadFileToString(path), "");
  // Read first without the second argument, which leaves the file in place. The next call passes
  // true and removes the file after reading, so the two cannot change places.
  EXPECT_EQ(earlier::LoadFileToString(path), "content");
  EXPECT_EQ(earlier::LoadFileToString(path, true), "content");
  EXPECT_FALSE(dir.exists(name));
}

TEST(EarlierHelpers, XMLWithSingleQuotes) {
  core::TXMLObject root;
  root.Name = "item";
  root.AddAttribute("name", "it's \"mine\"", false);  // stored as given
  root.AddAttribute("safe", "a<b", true);             // stored escaped
  root.AddChild("child", "text", true);
  // Between double quotes the apostrophe can stay and the inner double quotes become &quot;. The
  // value stored as a&lt;b is written as it is and not escaped a second time.
  EXPECT_EQ(root.GetXML(false, false),
            "<item name=\"it's &quot;mine&quot;\" safe=\"a&lt;b\"><child>text</child></item>");
  // The earlier writer: single quotes, and a quote inside a value can no
  // longer end it early.
  EXPECT_EQ(earlier::GetXML(root, false),
            "<item name='it&apos;s \"mine\"' safe='a&lt;b'><child>text</child></item>");
  // What the earlier writer writes reads back.
  core::TXMLObject apostrophe;
  apostrophe.Name = "item";
  apostrophe.AddAttribute("name", "it's", false);
  core::TXMLObject back;
  // The text is read into an object that acts as a container: the item element becomes its first
  // child, not the object itself.
  back.LoadFromString(earlier::GetXML(apostrophe, false));
  ASSERT_EQ(back.Children.size(), 1u);
  ASSERT_EQ(back.Children[0]->Attributes.size(), 1u);
  // The parsed value is still in its escaped form, so it has to be decoded before it equals the
  // text first given.
  EXPECT_EQ(core::XMLDecode(back.Children[0]->Attributes[0].Value), "it's");
}

TEST(EarlierHelpers, ProcessAffinityGoesThroughTheHook) {
  earlier::ResetEarlierState();
  earlier::SetProcessAffinity(true);  // nothing wired: nothing happens
  std::vector<bool> calls;
  // The hook holds a reference to calls, which lives only as long as this test. The reset on the
  // last line has to drop the hook, or a later call would write to a vector that is gone.
  earlier::Hooks().setProcessAffinity = [&calls](bool all) {
    calls.push_back(all);
    return true;
  };
  earlier::SetProcessAffinity(true);
  earlier::SetProcessAffinity(false);
  // Two entries for three calls: the one made before the hook was set left nothing behind and was
  // not made up for later.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  earlier::ResetEarlierState();
}

}  // namespace
