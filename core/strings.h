// Number, string and deadline helpers: the text primitives every module
// calls. Text is bytes in the 8-bit code page; positions are 1-based
// (0 = not found); fields of separated lists are numbered from 0.
// Results at the edges are part of the contract and are kept as they are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace core {

using TStringArray = std::vector<std::string>;
using TStringList = std::vector<std::string>;

// ---- Numbers ----
int HexDigitValue(char c);
uint32_t HexToInt(std::string_view s);
std::string IntToHexStr(int32_t v, bool noPad = false);
std::string StringToHexLower(std::string_view s);
// decimals <= 0: the value truncated toward zero as a 64-bit integer (out
// of range: the nearest limit). decimals > 0 (at most 18): fixed-point,
// rounded half away from zero. The decimal separator is always "."; the
// system's regional separator is not carried. NaN and infinities give
// "NAN", "INF", "-INF".
std::string FloatToStrDecimals(int decimals, double v);
// Leading spaces, one sign, a "$", "x", "X", "0x" or "0X" hex prefix, then
// digits up to the first other character. When reading stops early the
// 32-bit form drops the sign ('-5 ' gives 5), the 64-bit form keeps it.
// Decimal magnitudes past the range give the nearest limit; hex values that
// fill the width are its two's-complement pattern ("$FFFFFFFF" is -1).
int32_t StrToNum(std::string_view s);        // 32-bit form
int64_t StrToNum64(std::string_view s);      // 64-bit form (AsInt64)
// "." (else ",") is the point; at most nine fraction characters are read.
double StrToFloatNeutral(std::string_view s);
int32_t IntegerPower(int32_t base, int32_t exponent);
uint32_t RotateLeft32(uint32_t v, int count);
uint32_t SwapBytes32(uint32_t v);
double LinearMap(double x0, double x1, double y0, double y1, double x);
bool IsNumberString(std::string_view s, bool allowHex = false);

// ---- Trimming: the two rules ----
// Trim: removes every character of code 32 or below from both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// TrimBlanks: removes only TAB, LF, CR and space.
std::string TrimBlanks(std::string_view s);
std::string TrimBlanksRight(std::string_view s);

// ---- Fields and lists ----
// Field `index` (from 0) between `sep` characters, always Trim-med. Unless
// noTrim, S itself is Trim-med before the fields are counted. With rest, the
// field and everything after it. A missing field or a negative index: "".
std::string ExtractField(std::string_view s, int index, char sep, bool rest = false,
                         bool noTrim = false);
std::string ExtractFieldCollapsed(std::string_view s, int index, char sep, bool rest = false,
                                  bool noTrim = false);
// SplitString into a string list (cleared first). False only for an empty
// S. With trimItems, items are Trim-med and empty ones dropped; without, every
// item is kept, but a separator at the very end adds no empty item.
bool SplitString(std::string_view s, char sep, TStringList& list, bool trimItems);
bool SplitToArray(std::string_view s, char sep, TStringArray& arr, bool trimItems);
// Copy(s, from, to - from + 1).
// The lines of a text: the pieces between line feeds, without the LF (a CR
// before it is kept: callers trim as their format says). A last line without
// LF counts; a text ending in LF gives no empty line after it. The views
// point into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);
std::string CopyRange(std::string_view s, int from, int to);
// The class library's Copy(S, Index, Count) with its edge rules.
std::string Copy(std::string_view s, int index, int count);
// Pos(Sub, S): 1-based position of the first occurrence, 0 when absent.
int Pos(std::string_view sub, std::string_view s);
// Prefix + piece + Suffix for each piece of `width` characters; a width
// below 1 gives "".
std::string WrapChunks(std::string_view s, std::string_view prefix, std::string_view suffix,
                       int width);

// ---- Search ----
int FindSubstring(std::string_view sub, std::string_view s, int start, int endPos,
                  bool wholeWord);
int LastSubstrPos(std::string_view sub, std::string_view s);
int LastCharPos(char c, std::string_view s);
// Occurrence n (from 0); fewer occurrences (or a negative n): the last one.
int NthCharPos(char c, std::string_view s, int n);
bool BufferEndsWith(std::string_view suffix, const void* buffer, size_t length);
// Case-sensitive "*" / "?" match, no escapes. A mask without wildcards is
// an exact comparison. At the end of the text only "" or a single "*" may be
// left of the mask, so 'a' matches 'a*' but not 'a**', and '' matches '*' but
// not '**'. Texts and masks of any length take part whole (no cut at 255
// characters); time is at most proportional to len(text) * len(mask).
bool MatchWildcard(std::string_view text, std::string_view mask);

// ---- Editing ----
void ReplaceSubstring(std::string& s, std::string_view oldPattern, std::string_view newPattern,
                      bool caseSensitive, bool replaceAll);
std::string PadLeft(std::string_view s, uint16_t width, char fill, bool truncate = false);
std::string PadRight(std::string_view s, uint16_t width, char fill, bool truncate = false);
// Cuts S before the first unescaped marker and Trim-s it; a marker followed
// by its own first character is an escape and loses one copy. Without a
// marker S is left exactly as it is.
void CutAtMarker(std::string& s, std::string_view marker);
// "#" and "// " comments, then the first "/* ... */"; Trim-med when a comment
// was found. An unclosed "/*", or a "*/" before the first "/*", stays.
std::string StripComments(std::string_view line);
bool HasCharsOfClass(std::string_view s, int cls);
bool HasWideCharsOfClass(std::u16string_view s, int cls);
bool IsTrueString(std::string_view s);

// ---- Deadlines (TimeOut) ----
void SetDeadline(uint32_t milliseconds, platform::DateTime& deadline);
bool DeadlinePassed(platform::DateTime deadline);

}  // namespace core
