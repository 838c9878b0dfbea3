// Internationalised domain names: Punycode (RFC 3492) and the "xn--" form
// of labels (as IDNA writes them, without nameprep: labels are taken as
// they stand). Unicode text is UTF-16, each 16-bit unit one code point
// (surrogate pairs are not combined). Conversions never raise.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace core {

enum PunycodeStatus : int {
  kPunycodeSuccess = 0,
  kPunycodeBadInput = 1,
  kPunycodeBigOutput = 2,
  kPunycodeOverflow = 3,
  kPunycodeEmptyInput = 4,
};

// The RFC 3492 encoder and decoder. outputLength: in the maximum, out the
// length written. Digits are written in lower case; no case flags.
int PunycodeEncode(const std::vector<uint32_t>& input, std::string& output, size_t& outputLength);
int PunycodeDecode(const std::string& input, size_t& outputLength, std::vector<uint32_t>& output);

uint32_t PunycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime);
char PunycodeEncodeDigit(uint32_t d, bool upper);
uint32_t PunycodeDecodeDigit(uint32_t c);  // 36 for a character that is no digit
char PunycodeEncodeBasic(uint32_t c, bool upper);
inline bool PunycodeIsBasic(uint32_t c) { return c < 0x80; }
inline bool PunycodeIsDelimiter(uint32_t c) { return c == '-'; }
inline bool PunycodeIsFlagged(uint32_t c) { return c >= 'A' && c <= 'Z'; }

// One label without "xn--"; "" when it cannot be encoded / decoded.
std::string PunycodeEncodeLabel(const std::u16string& label);
std::u16string PunycodeDecodeLabel(const std::string& text);

// Whole names. 8-bit text converts through Windows-1252 (ASCII names pass
// unchanged, letter case included); only the lower-case prefix "xn--"
// marks an encoded label.
std::u16string IDNToUnicode(const std::string& name);
std::string UnicodeToIDN(const std::u16string& name);

}  // namespace core
