// Random identifiers (the groupware account's password).
#pragma once
#include <string>

namespace store {

// 32 lower-case hexadecimal digits: the MD5 digest of the local time and
// 128 bits from the system's cryptographic random source.
void GenerateRandomHexID(std::string& value);

}  // namespace store
