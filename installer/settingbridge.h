// The setting bridge: one server setting read or written by its property
// name through the administration library's APIObject, with the installer
// host's variables as input and output (include/setupvars.h).
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "setupvars.h"

namespace installer {

// The bodies of the two exports. 1 when they ran to the end and every
// result could be stored; 0 when the bridge failed (M_ERROR "1") or the
// host's table had no room for a result.
int32_t GetZRXConfigSetting(INSTALLER_VARIABLES* block);
int32_t SetZRXConfigSetting(INSTALLER_VARIABLES* block);

// The error text the bridge leaves as the thread's error object when it
// fails: "<message>.  [<code>] <text for the code>".
std::string BridgeErrorText(const std::string& message, int32_t code);

// The message of that text for an exception that ended a call: "The
// setting bridge failed: <what the exception says>".
std::string ExceptionMessage(const std::exception& e);

}  // namespace installer
