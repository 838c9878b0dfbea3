/*
 * Scans a parameter list from left to right and gives the value of the first matching switch; the
 * process-wide lookup drops the program name and runs the same scan.
 */
#include "core/cmdline.h"

#include "platform/codepage.h"
#include "platform/process.h"

namespace core {

bool GetCmdLineSwitchIn(const std::vector<std::string>& params, std::string_view nameIn,
                        std::string& value, bool caseSensitive, bool charSwitch) {
  std::string name = caseSensitive ? std::string(nameIn) : platform::AnsiLowerCase(nameIn);
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (p.size() <= 1 || (p[0] != '-' && p[0] != '/')) continue;
    std::string body = p.substr(1);
    // A second dash or slash goes too: "--port=25" becomes "port=25", then name "port" and value
    // "25".
    if (!body.empty() && (body[0] == '-' || body[0] == '/')) body.erase(0, 1);
    std::string sw, val;
    if (charSwitch) {
      // A bare "--" leaves no letter to compare.
      if (body.empty()) continue;
      sw = body.substr(0, 1);
      val = body.substr(1);
      if (val.empty() && i + 1 < params.size()) val = params[i + 1];
    } else {
      size_t eq = body.find('=');
      if (eq == std::string::npos) {
        sw = body;
      } else {
        sw = body.substr(0, eq);
        val = body.substr(eq + 1);
      }
    }
    if (!caseSensitive) sw = platform::AnsiLowerCase(sw);
    if (sw == name) {
      value = val;
      return true;
    }
  }
  // Clears what the caller passed in; a switch found without a value also gives "", so only the
  // return value tells the two apart.
  value.clear();
  return false;
}

bool GetCmdLineSwitch(std::string_view name, std::string& value, bool caseSensitive,
                      bool charSwitch) {
  std::vector<std::string> args = platform::ProcessArguments();
  if (!args.empty()) args.erase(args.begin());
  return GetCmdLineSwitchIn(args, name, value, caseSensitive, charSwitch);
}

}  // namespace core
