// Sender Rewriting Scheme: the SRS0 and SRS1 address forms, the day stamp and
// hash, the encoder, the decoder and the test that recognises an address.
//
//   SRS0=<hash0>=<day>=<sender domain>=<sender local>@<forwarder>
//   SRS1=<hash1>=<first forwarder>=<SRS0 part as written>@<forwarder>
//
// Addresses of other writers are read as the published scheme writes them:
// the character after "SRS0"/"SRS1" may be "=", "+" or "-", every later
// field ends at "=", and the sender's local part is the rest up to the "@"
// (it may itself hold "="). Parts are never cut. The encoder and SRSDecode
// check no hash and no day (SRSDecode serves display); where a decoded
// address decides where mail goes, SRSDecodeChecked accepts only addresses
// whose every level carries a hash made with this system's secret and, for
// SRS0, a day stamp no older than the allowed age.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace delivery {

struct TSRSAddress {
  bool IsSRS0 = false;
  std::string Local;         // the unrewritten sender's local part (SRS), else the address's
  std::string Domain;        // text after the first "@" (of the SRS0 part for SRS1)
  std::string SenderDomain;  // SRS: the unrewritten sender's domain
  int32_t Day = 0;           // SRS: the day stamp read as a decimal number
  std::string Hash0;         // SRS: the SRS0 hash
  std::string FirstForwarder;  // SRS1: the host after Hash1
  std::string Hash1;           // SRS1: the SRS1 hash
  // SRS0 part of the local part as written, from its separator on
  // ("=<hash0>=<day>=<domain>=<local>"), so a rewrite passes it on unchanged.
  std::string SRS0Tail;
};

bool IsSRSAddress(std::string_view address);
bool ParseSRSAddress(std::string_view address, TSRSAddress& result);
// Whole days since 1970-01-01 of the local clock, modulo 1,024 (0-1023).
int32_t SRSDayNumber(platform::DateTime when);
// 40 lower-case hexadecimal characters: SHA-1 of
// Key + Day + Domain + LocalAtForwarder + Key.
std::string SRSHash(std::string_view key, int32_t day, std::string_view domain,
                    std::string_view localAtForwarder);
// The sender rewritten for a message leaving through Forwarder, in angle
// brackets. The null sender (an empty address) is never rewritten: "<>".
std::string SRSEncode(std::string_view key, std::string_view address, std::string_view forwarder);
// One level back (Recurse: down to the unrewritten sender), in angle
// brackets. An address that is no SRS address comes back normalised.
std::string SRSDecode(std::string_view address, bool recurse);

// What SRSDecodeChecked accepts. Hashes are this system's (40 hexadecimal
// characters, decimal day) or those of the published scheme's tools with
// the same secret (HMAC-SHA1 in Base64, at least MinHashLength of its
// characters, compared without regard to case; two base-32 characters of
// day stamp).
struct TSRSCheck {
  std::string Key;                 // the SRS secret
  int32_t MaxAgeDays = 21;         // a day stamp may be this many days old
  size_t MinHashLength = 8;        // published-scheme hashes shorter are refused
  platform::DateTime Now = 0;      // 0: the clock's now
};
// SRSDecode for routing: false (result empty) unless each level decoded has
// a valid hash and, at SRS0, a day stamp that is neither in the future nor
// older than MaxAgeDays. An address that is no SRS address is false too.
bool SRSDecodeChecked(const TSRSCheck& check, std::string_view address, bool recurse,
                      std::string& result);

}  // namespace delivery
