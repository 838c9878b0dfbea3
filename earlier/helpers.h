// The earlier build's core helpers: the routines whose behaviour differs
// from core's, as named variants that call core where the two agree, and
// the few routines only the earlier build has. Everything not listed here
// is core's routine unchanged (the earlier build calls core directly).
//
// Three earlier forms are not kept because they were faults: StrToNum
// answers decimal values out of range with the nearest limit (not their low
// 32 bits), MatchWildcard matches whole texts (no cut at 255 characters) and
// EscapeSQLQuotes replaces every "_", not only the first.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/xml.h"

namespace earlier {

// ---- Numbers and texts ----
// One sign is kept also when reading stops early ("-5 " gives -5). Decimal
// values past the 32-bit range give the nearest limit; hexadecimal texts
// ("$", "x", "0x") give their low 32 bits (stored patterns such as
// "$FFFFFFFF" are -1).
int32_t StrToNum(std::string_view s);
// A text longer than width is always cut to its first width characters.
std::string PadLeft(std::string_view s, uint16_t width, char fill);
// S is Trim-med unless noTrim; a sep is appended and the fields lie
// between seps. The field is Trim-med unless noTrim. With rest: the field,
// sep and everything after it, without the appended sep.
std::string ExtractField(std::string_view s, int index, char sep, bool rest = false,
                         bool noTrim = false);
// The same after every run of blanks of S was cut to one blank.
std::string ExtractFieldCollapsed(std::string_view s, int index, char sep, bool rest = false,
                                  bool noTrim = false);
// No whole-word mode; endPos 0 or past the text: the end; negative: 0.
int FindSubstring(std::string_view sub, std::string_view s, int start, int endPos);
// Empty items are always dropped (trimItems only decides the trimming).
bool SplitToArray(std::string_view s, char sep, std::vector<std::string>& items, bool trimItems);
// The blanks around the first sep vanish and runs of blanks shrink to one:
// field 0 of ExtractFieldCollapsed, trimmed, + sep + the rest, trimmed.
// S without sep comes back unchanged. Lines of "key = value" files.
std::string NormalizeAroundSeparator(std::string_view s, char sep);
// Upper-case hexadecimal, eight digits.
std::string HexDigits8(uint32_t value);
// Bytes of 128 and above; always false while the UTF-8 conversion is off.
bool HasCharsOfClass(std::string_view s, bool utf8ConversionOff);
// Every "'" doubled; with replaceUnderscore and a non-empty replacement
// every "_" becomes the replacement.
std::string EscapeSQLQuotes(std::string_view s, bool replaceUnderscore,
                            std::string_view replacement);

// ---- Patterns ----
// True when mask holds "*" or "?"; then value becomes mask (cut to
// maxLength) when core::MatchWildcard(value, mask) holds. The caller then
// compares value with the mask.
bool ApplyWildcardMask(std::string& value, size_t maxLength, std::string_view mask);
// The rewrite form of the earlier IP pattern match: afterwards ip equals
// pattern (cut to maxLength, and before its "/" for a CIDR block) exactly
// when the address matched. Range parts whose bounds or address part are not
// numbers do not match.
void ApplyIPPattern(std::string& ip, size_t maxLength, std::string& pattern);
bool MatchIPPattern(std::string_view ip, std::string_view pattern);
// core::MatchWildcard (whole texts).
bool MatchWildcard(std::string_view text, std::string_view mask);

// ---- Paths and hosts ----
// True when the path holds ":" or two separators in a row ("\\" or "//",
// either separator); a path that only begins with one separator is not.
bool IsAbsolutePath(std::string_view path);
// As core::SplitHostPort, but the port is taken only when the whole text
// after the ":" is an integer; else defaultPort stays.
bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& ip,
                   std::string& host, uint16_t& port);
// The file's bytes whatever the length of its name; "" when unreadable.
std::string LoadFileToString(std::string_view name, bool deleteAfter = false);

// ---- MIME ----
// Earlier encoding codes: 0 and 2 Base64, 1 uuencode, 3 copy, 4
// quoted-printable.
enum EarlierEncoding : int { kBase64 = 0, kUUEncode = 1, kBase64Too = 2, kCopy = 3,
                             kQuotedPrintable = 4 };
std::string DecodeLine(int code, std::string_view line);
// S cut into slices of 72 characters, each decoded as a Base64 line.
std::string Base64Decode(std::string_view s);
// S right-trimmed of every character up to the blank, then decoded as core
// decodes encoded words.
std::string DecodeMimeWords(std::string_view s, bool keepUnderscores);
// Case-insensitive search of name + "="; a quoted value is the text between
// the first two double quotes after it, an unquoted one the rest, Trim-med.
std::string GetHeaderParam(std::string_view name, std::string_view value);
// The header value of a message file: mode 0 the first match, 1 the last,
// 2 the address after "for " of the last match holding "for ", 3 that
// address of every match, each followed by ";". See helpers.cpp.
std::string ReadHeaderValue(std::string_view fileName, std::string_view headerName,
                            bool& found, int mode);
// "Sun, 5 Jan 2025 09:07:03 +0100": the day without a leading zero.
std::string FormatRFC822Date(const core::TSystemTime& time, bool noZone);
// The same for a system time (the earlier build takes no date-time value).
std::string RFC822DateOf(const core::TSystemTime& time, bool noZone);

// ---- XML ----
// The element written with attribute values in single quotes; an "'" held
// in a value is written "&apos;". No prolog.
std::string GetXML(const core::TXMLObject& object, bool lineBreaks);

// ---- Processor affinity ----
// All processors when allProcessors, else the first one, through the
// platform's affinity interface (per thread on Linux), wired into
// AffinityHook(). Without a wired hook nothing changes. Called by the
// configuration load on the calling thread, never while the library loads.
void SetProcessAffinity(bool allProcessors);

}  // namespace earlier
