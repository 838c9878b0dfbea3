// Command-line switches: "-name=value", "/name", "--name=value", and with
// charSwitch the one-letter forms "-pVALUE" and "-p VALUE", looked up in
// this process's arguments or in a given list of parameters.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A switch of this process's command line ("-name=value", "/name",
// "--name=value"; with charSwitch "-pVALUE" or "-p VALUE").
bool GetCmdLineSwitch(std::string_view name, std::string& value, bool caseSensitive = false,
                      bool charSwitch = false);
// The same over given parameters (without the program name).
bool GetCmdLineSwitchIn(const std::vector<std::string>& params, std::string_view name,
                        std::string& value, bool caseSensitive = false, bool charSwitch = false);

}  // namespace core
