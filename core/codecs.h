// Transfer encodings of mail and of the system's own stored values: Base64,
// quoted-printable, uuencode body lines, RFC 2047 encoded words in header
// texts, and UTF-8 <-> 16-bit text. All operations are pure functions on byte
// texts (no code page conversion) except Base64EncodeFile, which reads a file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class File;
class FsResult;
}

namespace core {

// Transfer-encoding codes of MIME parts and body lines.
enum TransferEncoding : uint8_t {
  kEncodingBase64 = 0,
  kEncodingUUEncode = 1,
  kEncodingNone = 2,
  kEncodingQuotedPrintable = 3,
};

// Standard Base64 (A-Z a-z 0-9 + /, "=" padding), no line breaks; exactly
// 4 * ceil(n / 3) characters. "" for "".
std::string Base64Encode(std::string_view s);

// Every character outside the alphabet ("=", blanks, line breaks, bytes of
// 128 or more ...) is skipped wherever it stands, so padding is optional.
// Pending values at the end: 3 give two bytes, 2 give one, 1 gives nothing.
std::string Base64Decode(std::string_view s);

// The file in Base64 lines of 72 characters, each followed by CR LF, read in
// blocks of 2,160 bytes (40 whole lines each; only the last line may be
// shorter). With `result` the lines replace its contents; without, they are
// written to `output`, block by block. False when the file cannot be opened
// (result left empty, nothing written), when neither a result text nor an
// open output file is given, or on a read or write error after the file was
// opened (result left empty; `output` keeps the blocks written before). An
// empty file gives no lines and true.
bool Base64EncodeFile(platform::File* output, std::string_view fileName,
                      std::string* result = nullptr);
// The same for a file already open for reading, from its current position;
// the failure tells the read or write error.
platform::FsResult Base64EncodeFile(platform::File& in, platform::File* output,
                                    std::string* result = nullptr);

// Every "=", every byte below 32 and every byte of 128 or more becomes "="
// and two upper-case hex digits; no soft line breaks are inserted.
std::string QuotedPrintableEncode(std::string_view s);

// Every "=" followed by two hex digits (either case) becomes the byte they
// give. Any other "=" (followed by fewer than two characters, by a blank or
// by a character that is no hex digit) is copied as it stands, so "=x@"
// stays "=x@".
std::string QuotedPrintableDecode(std::string_view s);

// One line of a quoted-printable body, without its line break: a final "="
// (trailing blanks ignored) is a soft line break and is removed with the
// blanks after it; otherwise the decoded line gets CR LF appended. Escapes
// are decoded as by QuotedPrintableDecode; a decoded byte is never taken
// as part of another escape.
std::string QuotedPrintableDecodeLines(std::string_view line);

// One body line without its line break, decoded by transfer-encoding code:
// 0 Base64, 1 uuencode, 3 quoted-printable (QuotedPrintableDecodeLines), any
// other code the line unchanged. The whole line is decoded, whatever its
// length.
std::string DecodeLine(int code, std::string_view line);

// Code 0 Base64Encode, code 3 QuotedPrintableEncode, any other the text.
std::string EncodeText(int code, std::string_view text);

// A whole text as the lines of a body in that transfer encoding (each line
// without its line break), so that decoding the lines gives the text back:
//  - 0: Base64 of the whole text in lines of 76 characters (padding only at
//    the very end);
//  - 3: quoted-printable; the text's own line breaks (CR LF or LF) become
//    the lines, longer lines are soft-broken ("=" at the end) to at most 76
//    characters, a blank or TAB at a line's end is escaped, and a last line
//    without a line break ends with a soft break;
//  - any other code: the text split at its line breaks.
// "" gives no lines.
std::vector<std::string> EncodeBodyLines(int code, std::string_view text);

// Decodes every RFC 2047 encoded word ("=?charset?X?text?=") of a header
// text after removing trailing TAB, LF, CR and space. "Q" words (either case)
// get "_" turned into a space unless keepUnderscores, then
// QuotedPrintableDecode; "B" words Base64Decode; other letters stay
// undecoded. The charset is not applied: the decoded bytes are returned.
std::string DecodeMimeWords(std::string_view text, bool keepUnderscores);

// UTF-8 bytes to UTF-16 code units, without validation; one-, two- and
// three-byte sequences only. A sequence cut short by the end of the text
// gives nothing.
std::u16string UTF8ToWide(std::string_view s);

// UTF-16 code units to UTF-8; surrogate halves are encoded one by one as
// three-byte sequences.
std::string WideToUTF8(std::u16string_view s);

}  // namespace core
