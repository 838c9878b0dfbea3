// Shared by the runtime's own sources (not installed for clients).
#pragma once
#ifndef MACOM_BUILD
#define MACOM_BUILD 1
#endif
#include <cctype>
#include <string>

#include "macom.h"

namespace macom {

// UTF-16 text <-> 8-bit text (Windows-1252) of the registry stand-in.
std::string ToAnsi(const OLECHAR* s);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const GUID& g);
bool ParseGuid(const std::string& text, GUID& g);
// The VARIANT a chain of VT_BYREF | VT_VARIANT references ends at; null
// when a reference is null or the chain comes back to itself.
const VARIANT* FollowVariantRefs(const VARIANT* v);

}  // namespace macom
