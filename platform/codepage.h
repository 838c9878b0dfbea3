// The system's 8-bit code page is Windows-1252. All text is std::string of
// bytes in it; conversions to and from UTF-8/UTF-16 and the case tables go
// through this module and never through the C locale.
#pragma once
#include <string>
#include <string_view>

namespace platform {

char AnsiUpperChar(char c);
char AnsiLowerChar(char c);
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);
// ASCII-only case folding ("LowerCase"/"UpperCase" of the class library).
std::string AsciiLowerCase(std::string_view s);
std::string AsciiUpperCase(std::string_view s);
// Case-insensitive comparison by the code page's upper-casing rules.
int AnsiCompareText(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);

// Windows-1252 <-> Unicode. Unmappable characters become '?'.
char32_t Cp1252ToCodePoint(unsigned char c);
int CodePointToCp1252(char32_t cp);  // -1 when the code page lacks it
std::string Cp1252ToUtf8(std::string_view s);
std::string Utf8ToCp1252(std::string_view s);
std::u16string Cp1252ToUtf16(std::string_view s);
std::string Utf16ToCp1252(std::u16string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace platform
