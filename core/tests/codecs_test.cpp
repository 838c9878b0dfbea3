#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codecs.h"
#include "platform/fs.h"
#include "testsupport/tempdir.h"

using namespace core;

namespace {

struct Pair {
  std::string plain;
  std::string encoded;
};

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

}  // namespace

// ---- Base64 ----

TEST(Base64, Rfc4648TestVectors) {
  // RFC 4648, section 10.
  const std::vector<Pair> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, EncodedLengthAndBinaryRoundTrip) {
  const std::string bytes = AllBytes() + AllBytes();
  for (size_t n = 0; n <= bytes.size(); n += 7) {
    const std::string part = bytes.substr(0, n);
    const std::string enc = Base64Encode(part);
    EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(enc.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Base64Decode(enc), part) << n;
  }
}

TEST(Base64, DecoderSkipsEverythingOutsideTheAlphabet) {
  const std::string bytes = AllBytes();
  const std::string enc = Base64Encode(bytes);
  // Broken into lines of 76 with CR LF, as MIME bodies carry it.
  std::string wrapped;
  for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\r\n";
  EXPECT_EQ(Base64Decode(wrapped), bytes);
  // Blanks, control bytes and 8-bit bytes anywhere are ignored.
  EXPECT_EQ(Base64Decode(" Zm\t9v\x01Y\xe9g\x80==\r\n"), "foob");
  // Padding is never required; a single pending value gives nothing.
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");
  EXPECT_EQ(Base64Decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");
  EXPECT_EQ(Base64Decode("===="), "");
  // "=" inside the text does not end it.
  EXPECT_EQ(Base64Decode("Zg==Zm8="), Base64Decode("ZgZm8"));
}

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(Base64EncodeFile, LinesOf72AcrossBlocks) {
  testsupport::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));

  struct Case {
    size_t size;
    size_t fullLines;
    size_t lastLine;  // 0: no shorter last line
  };
  const std::vector<Case> cases = {
      {2161, 40, 4},    // one full block and one byte
      {2160, 40, 0},    // exactly one block
      {4320, 80, 0},    // two blocks join seamlessly
      {4500, 83, 24},   // 4500 bytes = 6000 characters
      {1, 0, 4},
  };
  for (const auto& c : cases) {
    const std::string content = bytes.substr(0, c.size);
    dir.write("in.bin", content);
    std::string result = "old contents";
    ASSERT_TRUE(Base64EncodeFile(nullptr, dir.file("in.bin"), &result)) << c.size;
    const auto lines = CrLfLines(result);
    ASSERT_EQ(lines.size(), c.fullLines + (c.lastLine ? 1 : 0)) << c.size;
    for (size_t i = 0; i < c.fullLines; ++i) EXPECT_EQ(lines[i].size(), 72u) << c.size << " " << i;
    if (c.lastLine) {
      EXPECT_EQ(lines.back().size(), c.lastLine) << c.size;
    }
    std::string joined;
    for (const auto& l : lines) joined += l;
    EXPECT_EQ(Base64Decode(joined), content) << c.size;
    EXPECT_EQ(joined.find('='), c.size % 3 ? joined.size() - (3 - c.size % 3) : std::string::npos);
  }
}

TEST(Base64EncodeFile, OutputFileAndFailures) {
  testsupport::TempDir dir;
  std::string content(3000, 'q');
  dir.write("in.bin", content);
  std::string expected;
  ASSERT_TRUE(Base64EncodeFile(nullptr, dir.file("in.bin"), &expected));

  // Without a result text the lines go to the open output file.
  {
    platform::File out;
    ASSERT_TRUE(out.Open(dir.file("out.txt"), platform::OpenMode::Create));
    ASSERT_TRUE(out.TryWrite("head\r\n"));
    EXPECT_TRUE(Base64EncodeFile(&out, dir.file("in.bin")));
  }
  EXPECT_EQ(dir.read("out.txt"), "head\r\n" + expected);

  // An empty file: no lines, true.
  dir.write("empty.bin", "");
  std::string result = "x";
  EXPECT_TRUE(Base64EncodeFile(nullptr, dir.file("empty.bin"), &result));
  EXPECT_EQ(result, "");

  // A file that cannot be opened: false, the result emptied, nothing written.
  result = "x";
  EXPECT_FALSE(Base64EncodeFile(nullptr, dir.file("missing.bin"), &result));
  EXPECT_EQ(result, "");
  {
    platform::File out;
    ASSERT_TRUE(out.Open(dir.file("out2.txt"), platform::OpenMode::Create));
    EXPECT_FALSE(Base64EncodeFile(&out, dir.file("missing.bin")));
    EXPECT_FALSE(Base64EncodeFile(&out, dir.path()));  // a folder
  }
  EXPECT_EQ(dir.read("out2.txt"), "");

  // Nowhere to write.
  EXPECT_FALSE(Base64EncodeFile(nullptr, dir.file("in.bin")));
  platform::File closed;
  EXPECT_FALSE(Base64EncodeFile(&closed, dir.file("in.bin")));
}

// ---- Quoted-printable ----

TEST(QuotedPrintable, EncodeEscapesEqualsControlAndEightBit) {
  const std::vector<Pair> cases = {
      {"a=b", "a=3Db"},
      {"\t", "=09"},
      {"a\r\nb", "a=0D=0Ab"},
      {"a b ", "a b "},
      {"caf\xe9", "caf=E9"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "=00=1F\x7f=80=FF"},
      {"?_~!", "?_~!"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableEncode(c.plain), c.encoded) << c.plain;
  // Every byte survives the round trip.
  EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(AllBytes())), AllBytes());
}

TEST(QuotedPrintable, DecodeReplacesOnlyEscapes) {
  const std::vector<Pair> cases = {
      {"a=b", "a=3Db"},
      {"a=b", "a=3db"},          // lower-case hex digits (RFC 2045 robustness)
      {"\xe9t\xe9", "=E9t=E9"},
      {"=G1", "=G1"},            // an "=" without two hex digits is kept as it stands
      {"=x@", "=x@"},
      {"a=4x", "a=4x"},          // only the second character is no hex digit
      {"=\xe9\xe9", "=\xe9\xe9"},
      {"=A", "==41"},            // the first "=" is kept, the second starts an escape
      {"=", "="},                // fewer than two characters: kept
      {"a=4", "a=4"},
      {"= 41", "= 41"},          // "=" before a blank is no escape
      {"a_b", "a_b"},            // underscores are the caller's business
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableDecode(c.encoded), c.plain) << c.encoded;
}

TEST(QuotedPrintable, DecodeLinesSoftBreaksAndLineEnds) {
  const std::vector<Pair> cases = {
      {"abc", "abc="},
      {"abc", "abc=  "},
      {"abc", "abc=\t "},
      {"a=b\r\n", "a=3Db"},
      {"\r\n", ""},
      {"x \r\n", "x "},            // trailing blanks of a hard line are kept
      {"=41\r\n", "=3D41"},        // a decoded "=" is not decoded again
      {"caf\xe9", "caf=E9="},
      {"a=4\r\n", "a=4"},          // a cut escape is kept, the line break stays intact
      {"=x@\r\n", "=x@"},          // an invalid escape is kept as it stands
      {"=x@", "=x@="},             // ... also before a soft line break
      {"=4A\r\n", "=4=41"},        // a decoded byte is never part of another escape
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableDecodeLines(c.encoded), c.plain) << c.encoded;
}

// ---- DecodeLine / EncodeText ----

TEST(DecodeLine, UuencodeLines) {
  // Lines written by a standard uuencoder for
  // "The quick brown fox jumps over the lazy dog. 0123456789".
  const std::string line1 = "M5&AE('%U:6-K(&)R;W=N(&9O>\"!J=6UP<R!O=F5R('1H92!L87IY(&1O9RX@";
  const std::string line2 = "*,#$R,S0U-C<X.0  ";
  const std::string text = "The quick brown fox jumps over the lazy dog. 0123456789";
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, line1), text.substr(0, 45));
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, line1) + DecodeLine(kEncodingUUEncode, line2), text);
  // The same line with its trailing spaces stripped, and with grave accents
  // in place of spaces.
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, "*,#$R,S0U-C<X.0"), text.substr(45));
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, "*,#$R,S0U-C<X.0``"), text.substr(45));
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, "#0V%T"), "Cat");
  EXPECT_EQ(DecodeLine(kEncodingUUEncode, "#"), std::string(3, '\0'));
  // Lines that carry no data.
  for (const char* l : {"`", "", "begin 644 file.txt", "end", "\x1f" "abc", "Nabc"})
    EXPECT_EQ(DecodeLine(kEncodingUUEncode, l), "") << l;
}

TEST(DecodeLine, OtherCodes) {
  EXPECT_EQ(DecodeLine(kEncodingBase64, "Zm9vYmFy"), "foobar");
  EXPECT_EQ(DecodeLine(kEncodingNone, "a=3Db "), "a=3Db ");
  EXPECT_EQ(DecodeLine(kEncodingQuotedPrintable, "a=3Db"), "a=b\r\n");
  EXPECT_EQ(DecodeLine(7, "x=41"), "x=41");
  // A line longer than 255 characters is decoded whole.
  const std::string data(600, 'x');
  EXPECT_EQ(DecodeLine(kEncodingBase64, Base64Encode(data)), data);
}

TEST(EncodeText, ByCode) {
  EXPECT_EQ(EncodeText(kEncodingBase64, "foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeText(kEncodingQuotedPrintable, "a=b"), "a=3Db");
  EXPECT_EQ(EncodeText(kEncodingNone, "a=b"), "a=b");
  EXPECT_EQ(EncodeText(kEncodingUUEncode, "a=b"), "a=b");
}

// ---- RFC 2047 encoded words ----

// A whole text as body lines: decoding the lines gives the text back, no
// line is longer than 76, and Base64 padding only ends the body.
TEST(EncodeBodyLines, DecodesBackToTheText) {
  const std::string texts[] = {
      "one\r\ntwo\r\n", "no break at the end", std::string(300, 'q') + "\r\n",
      "trailing blank \r\ntab\t\r\n=equals=\r\n", std::string("bytes \x01\xff\xe9\r\n"),
      "a\nbare LF\n", "x",
  };
  for (const std::string& t : texts) {
    const std::vector<std::string> b64 = core::EncodeBodyLines(core::kEncodingBase64, t);
    std::string joined;
    for (size_t i = 0; i < b64.size(); ++i) {
      EXPECT_LE(b64[i].size(), 76u);
      if (i + 1 < b64.size()) {
        EXPECT_EQ(b64[i].find('='), std::string::npos) << t;
      }
      joined += b64[i];
    }
    EXPECT_EQ(core::Base64Decode(joined), t);
    std::string qp;
    for (const std::string& l : core::EncodeBodyLines(core::kEncodingQuotedPrintable, t)) {
      EXPECT_LE(l.size(), 76u) << l;
      EXPECT_TRUE(l.empty() || (l.back() != ' ' && l.back() != '\t')) << l;
      qp += core::QuotedPrintableDecodeLines(l);
    }
    std::string crlf;  // the decoder ends hard lines with CR LF
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) crlf += '\r';
      crlf += t[i];
    }
    EXPECT_EQ(qp, crlf) << t;
  }
  EXPECT_EQ(core::EncodeBodyLines(core::kEncodingNone, "a\r\n\r\nb"),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(core::EncodeBodyLines(core::kEncodingBase64, "").empty());
}

TEST(DecodeMimeWords, Rfc2047Examples) {
  // RFC 2047, section 8.
  const std::vector<Pair> cases = {
      {"From: Keith Moore <moore@cs.utk.edu>", "From: =?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>"},
      {"To: Keld J\xf8rn Simonsen <keld@dkuug.dk>",
       "To: =?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>"},
      {"CC: Andr\xe9 Pirard <PIRARD@vm1.ulg.ac.be>",
       "CC: =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"From: Olle J\xe4rnefors <ojarnef@admin.kth.se>",
       "From: =?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>"},
      {"(a)", "(=?ISO-8859-1?Q?a?=)"},
      {"(a b)", "(=?ISO-8859-1?Q?a?= b)"},
      {"(a b)", "(=?ISO-8859-1?Q?a_b?=)"},
      // The folded Subject example, as it arrives after unfolding (the
      // folding blank dropped).
      {"Subject: If you can read this you understand the example.",
       "Subject: =?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?="
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?="},
      // This system keeps the text between two encoded words as it stands
      // (the RFC drops the blank between adjacent words).
      {"(a b)", "(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMimeWords(c.encoded, false), c.plain) << c.encoded;
}

TEST(DecodeMimeWords, Rules) {
  EXPECT_EQ(DecodeMimeWords("Hello \t\r\n ", false), "Hello");
  EXPECT_EQ(DecodeMimeWords("=?x?Q?a_b?=", false), "a b");
  EXPECT_EQ(DecodeMimeWords("=?x?Q?a_b?=", true), "a_b");
  EXPECT_EQ(DecodeMimeWords("=?x?q?a=3Db?=", false), "a=b");
  EXPECT_EQ(DecodeMimeWords("=?x?B?QUI=?=", false), "AB");
  EXPECT_EQ(DecodeMimeWords("=?x?b?QUI=?=", false), "AB");
  // No fourth question mark: the rest stays as it is.
  EXPECT_EQ(DecodeMimeWords("a =?b?= c", false), "a =?b?= c");
  // Unknown encoding letter: the encoded text is taken undecoded.
  EXPECT_EQ(DecodeMimeWords("x =?utf-8?X?a_b=41?= y", false), "x a_b=41 y");
  // The decoded bytes are not converted from the word's charset.
  EXPECT_EQ(DecodeMimeWords("=?UTF-8?B?w6k=?=", false), "\xc3\xa9");
  // A long "B" word is decoded whole.
  const std::string longText(400, 'z');
  EXPECT_EQ(DecodeMimeWords("=?utf-8?B?" + Base64Encode(longText) + "?= end", false),
            longText + " end");
}

// ---- UTF-8 and 16-bit text ----

TEST(Utf8Wide, ConversionsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const std::vector<Case> cases = {
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xdf\xbf", u"\u07ff"},
      {"\xe0\xa0\x80", u"\u0800"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xef\xbf\xbf", u"\uffff"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUTF8(c.wide), c.utf8) << c.utf8;
  }
  // Surrogate halves are written one by one as three-byte sequences.
  const std::u16string pair = {char16_t(0xD83D), char16_t(0xDE00)};
  EXPECT_EQ(WideToUTF8(pair), "\xed\xa0\xbd\xed\xb8\x80");
  EXPECT_EQ(UTF8ToWide("\xed\xa0\xbd\xed\xb8\x80"), pair);
  // A sequence cut short by the end of the text gives nothing.
  EXPECT_EQ(UTF8ToWide("a\xc3"), u"a");
  EXPECT_EQ(UTF8ToWide("a\xe2\x82"), u"a");
}
