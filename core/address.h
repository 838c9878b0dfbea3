// Mail addresses, mail dates and charset names: the small vocabulary every
// module shares (the MimeUnit helpers).
//
// Addresses: the stored and compared form is the bare address in angle
// brackets with the blanks just inside the brackets removed ("<user@host>").
// Dates: RFC 822 form with English day and month names and the local zone as
// a sign and four digits; a zone bias of 0 is written "-0000".
// None of these operations fails: inputs of the wrong shape give the results
// stated at each function.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace core {

// ---- Addresses ----

// The bracketed form of whatever an address field holds:
//  - with a "<": "<" + Trim(text between the last "<" and the first ">") + ">",
//    or "<>" when there is no ">" after the last "<";
//  - with neither "<" nor ">": "<" + Trim(address) + ">";
//  - with a ">" but no "<": left as it is.
// StripBrackets then removes the first and the last character; StripComments
// passes a result holding "(" or a blank through StripAddressComments.
// The result is never cut: an address cut short could name another mailbox.
std::string NormalizeAddress(std::string_view address, bool stripBrackets = false,
                             bool stripComments = false);

// Removes parenthesised comments (the first "(" through the first ")"; a "("
// without ")" takes one following character with it; a ")" before the first
// "(" stops the removal) and then, when blanks remain, every blank, the
// result being Trim-med.
std::string StripAddressComments(std::string_view text);

// The text after the first at sign of the bare address, lower-cased unless
// the profile keeps its case (the client library); "" when there is none.
std::string GetAddressDomain(std::string_view address);
// The text before the first at sign of the bare address in its own letter
// case; the whole bare address when there is no at sign.
std::string GetAddressLocalPart(std::string_view address);

// ---- Dates ----

// The system time record (the layout of a Windows SYSTEMTIME): local time.
struct TSystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1-12
  uint16_t wDayOfWeek = 0;  // 0 = Sunday .. 6 = Saturday
  uint16_t wDay = 0;        // 1-31
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// "Sun".."Sat" by day of the week from 0, and "Jan".."Dec" by month from 1.
inline constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Minutes such that UTC = local time + bias, for the zone in force now
// (daylight saving included).
int GetTimeZoneBias();
// The zone in force now as a sign and four digits: "+" east of UTC, "-"
// otherwise (UTC itself included: "-0000"), then hours and minutes.
std::string GetTimeZoneText();

// "Sun, 05 Jan 2025 09:07:03 +0100" ("Sun, 5 Jan ..." where the profile
// writes the day without a leading zero: the client library). An empty Zone means the local zone in
// force at the date being written (so a summer date gets the summer offset
// whenever it is written). NoZone cuts the text before its last blank.
// A record whose month or day of the week is out of range gives "".
std::string FormatRFC822Date(const TSystemTime& time, bool noZone, std::string_view zone = {});
// The current local time (from platform::Now's clock) with the zone of now.
std::string RFC822DateNow(bool noZone = false);
// A local date-time with the zone in force at it; "" for a value outside
// the years 1 to 9999.
std::string RFC822DateOf(platform::DateTime dt, bool noZone = false);

// 1-12 for "Jan".."Dec" compared without regard to letter case; 1 for
// anything else.
int MonthFromName(std::string_view name);

// Whole seconds from 1970-01-01 00:00 to the date-time, truncated toward
// zero, with no zone conversion (a local date-time gives a local count).
// 0 for a value that is not a number or lies beyond any representable date.
int64_t DateTimeToUnix(platform::DateTime dt);

// ---- Charsets ----

// Lower-cased, every "-", "_" and blank removed ("ISO-8859-1" -> "iso88591").
std::string NormalizeCharsetName(std::string_view name);
// For a name in the NormalizeCharsetName form: "usascii", "ibm852",
// "xuknown", or a name beginning "iso8859", "windows", "utf", "ucs",
// "cp125" or "iso10646".
bool IsKnownCharset(std::string_view normalizedName);

// Languages and the charsets that mark them (blank-separated, upper case,
// hyphens removed), read by the anti-spam language check. Constant.
struct TLocaleItem {
  std::string_view language;
  std::string_view charsets;
};

inline constexpr std::string_view kCyrillicCharsets =
    "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866";

inline constexpr std::array<TLocaleItem, 11> kLocaleItems = {{
    {"en", ""},
    {"ja",
     "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 "
     "JISX021320001 JISX021320002 SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 "
     "JISX0212"},
    {"ko", "EUCKR KSC56011987"},
    {"th", "TIS620"},
    {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
    {"ru", kCyrillicCharsets},
    {"ka", kCyrillicCharsets},
    {"tg", kCyrillicCharsets},
    {"be", kCyrillicCharsets},
    {"uk", kCyrillicCharsets},
    {"bg", kCyrillicCharsets},
}};

}  // namespace core
