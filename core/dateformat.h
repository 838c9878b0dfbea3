// Date-times as text: the class library's date-time format language
// (FormatDateTime) and the date macros of configured texts, where each
// double-quoted run is replaced by the current date-time in that format
// (ExpandDateMacros). Regional settings are fixed (English names, US
// order), whatever the locale.
#pragma once
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace core {

// Every double-quoted run (both quotes; an unclosed run goes to the end)
// replaced by the current local date-time formatted with the run's trimmed
// inner text (FormatDateTime).
std::string ExpandDateMacros(std::string_view text);

// The class library's date-time format language: d dd ddd dddd ddddd
// dddddd, m mm mmm mmmm (minutes right after an hour), yy yyyy, h hh, n nn,
// s ss, z zzz, t tt, c, am/pm a/p ampm (12-hour clock), "/" and ":"
// separators, '...' and "..." literals; letters without regard to case. An
// empty format is "c". Regional settings are fixed: short date "m/d/yyyy",
// long date "dddd, mmmm d, yyyy", short time "h:nn AMPM", long time
// "h:nn:ss AMPM", English names.
std::string FormatDateTime(std::string_view format, platform::DateTime dt);

}  // namespace core
