// Versions: comparing "major.minor.patch[-build]" texts, and the system
// family the services ask about (always the NT family here).
#pragma once
#include <string_view>

namespace core {

// "major.minor.patch[-build]" compared by major, minor, patch (16-bit
// numbers, missing ones 0, the build ignored): true when version >= required.
bool IsVersionAtLeast(std::string_view version, std::string_view required);

// The system is always of the NT family here.
bool IsWindowsNT();

}  // namespace core
