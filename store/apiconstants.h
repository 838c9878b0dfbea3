// The API constants file: property names for scripts and programs, one
// declaration a line ("name = number; // type"). It ships below the
// installation folder as api\pascal\propnames.pas; the COM objects read it
// to turn property names into numbers (api/propnames.h).
#pragma once
#include <string>
#include <string_view>

namespace store {

// The file's folder below the installation's api folder, and its name.
inline constexpr std::string_view kApiConstantsFolder = "pascal\\";
inline constexpr std::string_view kApiConstantsName = "propnames.pas";

// The file as it ships (the data file data/api/pascal/propnames.pas).
std::string_view ApiConstantsText();

// Writes the shipped file to <installFolder>api\pascal\propnames.pas,
// creating the folders. `installFolder` is a Windows-form or Linux path,
// with or without a trailing separator. False when it cannot be written.
bool InstallApiConstants(const std::string& installFolder);

}  // namespace store
