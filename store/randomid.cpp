/*
 * Hashes ten digits of the clock together with 16 random bytes written as 32 hexadecimal digits,
 * 42 characters in all, and replaces the caller's string with the digest.
 */
#include "store/randomid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "core/digest.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"

namespace store {

void GenerateRandomHexID(std::string& value) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  const platform::DateTime now = platform::Now();
  platform::DecodeDate(now, year, month, day);
  platform::DecodeTime(now, hour, minute, second, ms);
  char stamp[16];
  // Each field is held to two digits, so the text fits the buffer: 7 March, 14:05:09 gives
  // "0309140705".
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", month % 100, second % 100,
                hour % 100, day % 100, minute % 100);

  // The identifier becomes a password: its randomness comes from the
  // system's cryptographic source, never from a time-seeded generator.
  unsigned char random[16];
  // RAND_bytes reports success only by 1; otherwise all 16 bytes are drawn again from
  // std::random_device.
  if (RAND_bytes(random, sizeof random) != 1) {
    std::random_device rd;
    for (auto& b : random) b = static_cast<unsigned char>(rd());
  }
  std::string input(stamp);
  input += core::StringToHexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  value = platform::AsciiLowerCase(core::MD5String(input, true));
}

}  // namespace store
