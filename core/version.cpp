/*
 * Compares version texts field by field as numbers rather than as strings, so "1.10.0" counts as
 * newer than "1.9.3".
 */
#include "core/version.h"

#include <cstdint>
#include <string>

#include "core/strings.h"

namespace core {

bool IsVersionAtLeast(std::string_view version, std::string_view required) {
  auto parts = [](std::string_view v, uint16_t out[3]) {
    out[0] = static_cast<uint16_t>(StrToNum(ExtractField(v, 0, '.')));
    out[1] = static_cast<uint16_t>(StrToNum(ExtractField(v, 1, '.')));
    std::string patch = ExtractField(v, 2, '.');
    // Only the third field loses its build: "4-77" becomes "4" before it is converted.
    size_t dash = patch.find('-');
    if (dash != std::string::npos) patch.erase(dash);
    out[2] = static_cast<uint16_t>(StrToNum(patch));
  };
  uint16_t a[3], b[3];
  parts(version, a);
  parts(required, b);
  for (int k = 0; k < 3; ++k)
    if (a[k] != b[k]) return a[k] > b[k];
  return true;
}

bool IsWindowsNT() { return true; }

}  // namespace core
