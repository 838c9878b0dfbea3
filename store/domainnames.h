// What a domain name may hold, apart from the domain list (the IP lists
// check names with it too).
#pragma once
#include <string_view>

namespace store {

// Letters, digits, "-", ".", "[" and "]", and any character from 127 up.
bool IsValidDomainName(std::string_view name);

}  // namespace store
