// The installer host's variable table (include/setupvars.h) and the bridge's
// string resources: the names of the variables it reads and writes.
#pragma once
#include <cstdint>
#include <string>

#include "setupvars.h"

namespace installer {

// String resources of the bridge, read at every call (up to 259 characters).
enum : int { kResError = 112, kResSetting = 114, kResBuffer = 115 };
// The resource's text ("M_ERROR", "M_ZRX_SETTING", "M_ZRX_BUFFER"); "" for
// an unknown number.
std::string LoadResourceString(int id);

// Names are at most 29 characters before the percent signs frame them.
constexpr size_t kVariableNameMax = 29;
// Values read from the table are cut to 255 characters.
constexpr size_t kVariableValueMax = 255;

// The value of "%name%" among the first `count` slots, cut to 255
// characters; "" when the name is not there.
std::string GetInstallerVariable(const INSTALLER_VARIABLES& block, const std::string& name);
// Stores the value under "%name%": in its slot, else in slot `count`
// (which grows by one) while the table has room. The name is cut to the
// name width - 1, the value to the value width - 1. False when nothing was
// stored (the table is full, or its widths leave no room).
bool SetInstallerVariable(INSTALLER_VARIABLES& block, const std::string& name,
                          const std::string& value);

}  // namespace installer
