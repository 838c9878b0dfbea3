/*
 * Converts byte texts to and from Base64, quoted-printable and UTF-8, and decodes uuencode lines,
 * keeping no state between calls. DecodeLine and EncodeText choose a codec by transfer code.
 * EncodeBodyLines turns a whole body into lines that DecodeLine can take one at a time, with soft
 * breaks marking where a quoted-printable line continues. The file encoder runs the same Base64
 * routine block by block, and DecodeMimeWords hands the payload of each header word to the Base64
 * or quoted-printable decoder.
 */
#include "core/codecs.h"

#include <array>
#include <cerrno>

#include "core/strings.h"
#include "platform/fs.h"

namespace core {

namespace {

// A character's position is its six-bit value. The decoding table is built from this same string,
// so the two directions cannot drift apart.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Values();

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The byte that two characters after an "=" stand for.
char HexPairByte(char hi, char lo) {
  // Callers check both characters with IsEscapeAt first. "3D" gives 3 * 16 + 13 = 61, the equals
  // sign.
  return static_cast<char>(HexDigitValue(hi) * 16 + HexDigitValue(lo));
}

bool IsHexChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether s[i] is an "=" that starts an escape: two hex digits (either
// case) follow it. Any other "=" is data and stays as it stands.
bool IsEscapeAt(std::string_view s, size_t i) {
  // The length test stands before the two reads, so an "=" near the end never looks past the text.
  // The subtraction cannot wrap as long as i is inside s, which callers must ensure.
  return s[i] == '=' && s.size() - i >= 3 && IsHexChar(s[i + 1]) && IsHexChar(s[i + 2]);
}

// Value of one uuencode character: (code - 32) and 63, so both the space and
// the grave accent stand for 0.
uint8_t UUValue(char c) { return static_cast<uint8_t>((static_cast<unsigned char>(c) - 32) & 63); }

// The first character holds the number of decoded bytes and each following group of four holds
// three of them. "#0V%T" announces 3 bytes; the values 16, 54, 5 and 52 give 67, 97 and 116, which
// is "Cat".
std::string UUDecodeLine(std::string_view line) {
  std::string out;
  if (line.empty()) return out;
  const unsigned char lengthChar = static_cast<unsigned char>(line[0]);
  // Accepts counts 0 (space or grave accent) to 45 ("M"). Any other first character marks the line
  // as no data line, and it gives nothing.
  if ((lengthChar < 32 || lengthChar > 77) && lengthChar != 96) return out;
  const size_t count = UUValue(line[0]);
  // The loop writes whole groups of three, so it can overshoot the count by up to two bytes; the
  // final resize cuts them off.
  out.reserve(count + 2);
  // Characters missing at the end of the line (encoders may strip trailing
  // spaces) stand for 0, like the space they replace.
  size_t i = 1;
  while (out.size() < count) {
    uint8_t v[4];
    for (int k = 0; k < 4; ++k, ++i) v[k] = i < line.size() ? UUValue(line[i]) : 0;
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    out.push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    out.push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
  }
  out.resize(count);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view s) {
  std::string out;
  // Sized exactly up front because the code below writes through a raw pointer: 4 input bytes give
  // (4 + 2) / 3 * 4 = 8 characters.
  out.resize((s.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  char* o = out.data();
  while (n >= 3) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = kBase64Alphabet[v & 63];
    p += 3;
    n -= 3;
    o += 4;
  }
  // The bits left over are filled with zeros on the right. The single byte "A" (65) gives the
  // values 16 and 16, hence "QQ==".
  if (n == 2) {
    const uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = '=';
  } else if (n == 1) {
    const uint32_t v = uint32_t(p[0]) << 16;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  }
  return out;
}

std::string Base64Decode(std::string_view s) {
  // An upper bound: three bytes for each four characters, plus room for an unfinished group.
  // Skipped characters only make the result shorter, and the resize at the end sets the true
  // length.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  uint32_t acc = 0;
  int pending = 0;
  for (unsigned char c : s) {
    const int v = kBase64Values[c];
    // Skipping leaves acc and pending alone, so a group of four may continue across a line break
    // or other foreign character.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++pending == 4) {
      o[0] = static_cast<char>(acc >> 16);
      o[1] = static_cast<char>(acc >> 8);
      o[2] = static_cast<char>(acc);
      o += 3;
      acc = 0;
      pending = 0;
    }
  }
  // Three values carry 18 bits, of which the lowest 2 are filler; two values carry 12 bits with 4
  // filler. "QQ" gives acc = 16 * 64 + 16 = 1040, and 1040 >> 4 = 65, "A".
  if (pending == 3) {
    *o++ = static_cast<char>(acc >> 10);
    *o++ = static_cast<char>(acc >> 2);
  } else if (pending == 2) {
    *o++ = static_cast<char>(acc >> 4);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

bool Base64EncodeFile(platform::File* output, std::string_view fileName, std::string* result) {
  if (result) result->clear();
  // Checked before the file is opened, so a call with nowhere to write never touches the input.
  if (!result && !(output && output->IsOpen())) return false;
  platform::File in;
  if (!in.Open(fileName, platform::OpenMode::Read)) return false;
  return Base64EncodeFile(in, output, result).ok();
}

platform::FsResult Base64EncodeFile(platform::File& in, platform::File* output,
                                    std::string* result) {
  if (result) result->clear();
  if (!result && !(output && output->IsOpen())) return platform::FsResult::Failure(EBADF, "write");
  // 2,160 bytes are 2,880 characters without padding: the lines of
  // consecutive blocks join seamlessly. A block is filled whole before it is
  // encoded, so a short read never puts padding inside the file's text.
  constexpr size_t kBlock = 2160;
  std::string block(kBlock, '\0');
  for (;;) {
    size_t got = 0;
    while (got < kBlock) {
      size_t n = 0;
      if (platform::FsResult r = in.TryRead(block.data() + got, kBlock - got, n); !r) {
        // Drops the lines of earlier blocks, so that a failed call cannot be mistaken for a
        // shorter file.
        if (result) result->clear();
        return r;
      }
      if (n == 0) break;
      got += n;
    }
    // Reached with nothing read when the file is empty or its length is an exact multiple of the
    // block size.
    if (got == 0) break;
    const std::string lines =
        WrapChunks(Base64Encode(std::string_view(block.data(), got)), "", "\r\n", 72);
    // The result text takes precedence: when both destinations are given, the output file is not
    // written.
    if (result)
      result->append(lines);
    else if (platform::FsResult r = output->TryWrite(lines); !r)
      return r;
    if (got < kBlock) break;
  }
  return {};
}

std::string QuotedPrintableEncode(std::string_view s) {
  const auto escaped = [](unsigned char c) { return c == '=' || c < 32 || c >= 128; };
  size_t n = s.size();
  // An escape takes three characters instead of one, hence 2 more for each: "a=b" needs 3 + 2 = 5.
  // This count must use the same test as the writing loop, which does not check bounds.
  for (unsigned char c : s) n += escaped(c) ? 2 : 0;
  std::string out(n, '\0');
  char* o = out.data();
  for (unsigned char c : s) {
    if (escaped(c)) {
      o[0] = '=';
      o[1] = kUpperHex[c >> 4];
      o[2] = kUpperHex[c & 15];
      o += 3;
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view s) {
  std::string out(s.size(), '\0');
  char* o = out.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // The scan resumes after the escape and never looks at decoded output, so "=3D41" gives "=41"
    // and not "A".
    if (IsEscapeAt(s, i)) {
      *o++ = HexPairByte(s[i + 1], s[i + 2]);
      i += 3;
    } else {
      *o++ = s[i++];
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string QuotedPrintableDecodeLines(std::string_view line) {
  // Soft line break: a final "=", trailing blanks ignored.
  size_t end = line.size();
  while (end > 0 && IsBlank(line[end - 1])) --end;
  // For "abc= " end is 4, the body is "abc" and no CR LF follows. Without a final "=" the body is
  // the full line, its trailing blanks included.
  const bool soft = end > 0 && line[end - 1] == '=';
  std::string_view body = soft ? line.substr(0, end - 1) : line;

  // Only the line's own characters form escapes, so a decoded byte (even a
  // decoded "=" or hex digit) is never decoded again.
  std::string out = QuotedPrintableDecode(body);
  if (!soft) out += "\r\n";
  return out;
}

std::string DecodeLine(int code, std::string_view line) {
  switch (code) {
    case kEncodingBase64:
      return Base64Decode(line);
    case kEncodingUUEncode:
      return UUDecodeLine(line);
    case kEncodingQuotedPrintable:
      return QuotedPrintableDecodeLines(line);
    default:
      return std::string(line);
  }
}

std::string EncodeText(int code, std::string_view text) {
  switch (code) {
    case kEncodingBase64:
      return Base64Encode(text);
    case kEncodingQuotedPrintable:
      return QuotedPrintableEncode(text);
    default:
      return std::string(text);
  }
}

std::string DecodeMimeWords(std::string_view text, bool keepUnderscores) {
  // rest is a view into this string, which therefore has to live until the loop is done.
  const std::string trimmed = TrimBlanksRight(text);
  std::string_view rest = trimmed;
  std::string result;
  // Each round removes at least one complete word from the front of rest, so the loop ends. For
  // "=?utf-8?Q?a_b?= c" the question marks are at 1, 7, 9 and 13, the payload is "a_b", and rest
  // goes on at 15 with " c".
  while (rest.find("=?") != std::string_view::npos && rest.find("?=") != std::string_view::npos) {
    const size_t start = rest.find("=?");
    // Question marks numbered from the one of "=?" as number 1.
    size_t q[4];
    q[0] = start + 1;
    bool complete = true;
    for (int k = 1; k < 4; ++k) {
      q[k] = rest.find('?', q[k - 1] + 1);
      if (q[k] == std::string_view::npos) {
        complete = false;
        break;
      }
    }
    // With fewer than four question marks the remainder is copied undecoded; rest is emptied so
    // that the append after the loop does not add it twice.
    if (!complete) {
      result.append(rest);
      rest = {};
      break;
    }
    result.append(rest.substr(0, start));
    const char letter = q[1] + 1 < rest.size() ? rest[q[1] + 1] : '\0';
    std::string_view encoded = rest.substr(q[2] + 1, q[3] - q[2] - 1);
    if (letter == 'Q' || letter == 'q') {
      std::string w(encoded);
      // Done before the escapes are decoded, so an underscore written as "=5F" survives as an
      // underscore.
      if (!keepUnderscores)
        for (char& c : w)
          if (c == '_') c = ' ';
      result += QuotedPrintableDecode(w);
    } else if (letter == 'B' || letter == 'b') {
      // Decoded whole: cutting the encoded text to 255 characters lost the
      // end of a long word (a deliberate mend).
      result += Base64Decode(encoded);
    } else {
      result.append(encoded);
    }
    // The word ends with the character after question mark number 4.
    const size_t wordEnd = q[3] + 2;
    rest = wordEnd < rest.size() ? rest.substr(wordEnd) : std::string_view{};
  }
  result.append(rest);
  return result;
}

std::u16string UTF8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 128) {
      out.push_back(b0);
      // Bit 32 of a byte of 128 or more separates the two longer forms. It is clear in C3, so C3
      // A9 gives 3 * 64 + 41 = 233.
      ++i;
    } else if ((b0 & 32) == 0) {
      if (i + 2 > n) break;
      out.push_back(static_cast<char16_t>(((b0 & 63) << 6) | (p[i + 1] & 63)));
      i += 2;
    } else {
      // Checks that both continuation bytes exist before they are read. E2 82 AC gives 8192 + 128
      // + 44 = 8364, the euro sign.
      if (i + 3 > n) break;
      out.push_back(static_cast<char16_t>(((b0 & 15) << 12) | ((p[i + 1] & 63) << 6) | (p[i + 2] & 63)));
      i += 3;
    }
  }
  return out;
}

std::string WideToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2 + 1);
  for (char16_t u : s) {
    const uint32_t c = u;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    } else {
      // Splits the 16 bits into 4, 6 and 6, the reverse of the three-byte case in UTF8ToWide:
      // 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    }
  }
  return out;
}

}  // namespace core

namespace core {

namespace {

// The text's lines split at LF (a CR before it belongs to the break); the
// flag tells whether the last line had a break.
std::vector<std::string_view> SplitBodyLines(std::string_view text, bool& lastHadBreak) {
  // The entries are views into the caller's text and are valid only while it lives. "a", CR LF,
  // LF, "b" gives "a", "" and "b" with the flag false.
  std::vector<std::string_view> lines;
  lastHadBreak = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    size_t end = lf;
    // The test against start keeps an empty line from looking back at a character before its own
    // beginning.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  lastHadBreak = !lines.empty();
  return lines;
}

}  // namespace

std::vector<std::string> EncodeBodyLines(int code, std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (code == kEncodingBase64) {
    const std::string all = Base64Encode(text);
    // 76 is a multiple of 4, so no group is split between lines and each line can be decoded
    // alone.
    for (size_t i = 0; i < all.size(); i += 76) out.push_back(all.substr(i, 76));
    return out;
  }
  bool lastHadBreak = false;
  const std::vector<std::string_view> lines = SplitBodyLines(text, lastHadBreak);
  if (code != kEncodingQuotedPrintable) {
    out.assign(lines.begin(), lines.end());
    return out;
  }
  constexpr size_t kWidth = 76;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string_view line = lines[li];
    std::string cur;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      // Also escapes 127, which QuotedPrintableEncode leaves alone. A blank needs escaping only at
      // the line's end, where QuotedPrintableDecodeLines would drop it before a soft break.
      if (c == '=' || c < 32 || c >= 127 || ((c == ' ' || c == '\t') && last)) {
        // TAB is below 32 and so lands in the escaping branch; inside a line it is put back as a
        // plain character.
        if (c == '\t' && !last) {
          piece = "\t";
        } else {
          piece = {'=', kUpperHex[c >> 4], kUpperHex[c & 15]};
        }
      } else {
        piece = static_cast<char>(c);
      }
      // Room for the soft break "=" unless this is the line's last piece.
      const size_t limit = last ? kWidth : kWidth - 1;
      // A piece moves to the next line whole, so an escape is never cut in two. Of 80 letters the
      // first 75 go out with "=" and 5 remain, while exactly 76 letters fit unbroken because the
      // last one needs no room for "=".
      if (cur.size() + piece.size() > limit) {
        out.push_back(cur + "=");
        cur.clear();
      }
      cur += piece;
    }
    // The closing "=" keeps the decoder from adding a CR LF that the text never had: "ab" becomes
    // "ab=", while "ab" with a line break stays "ab".
    const bool softEnd = li + 1 == lines.size() && !lastHadBreak;
    if (softEnd) {
      if (cur.size() + 1 > kWidth) {
        out.push_back(cur + "=");
        cur.clear();
      }
      cur += "=";
    }
    out.push_back(cur);
  }
  return out;
}

}  // namespace core
