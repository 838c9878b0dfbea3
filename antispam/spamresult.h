// The vocabulary of anti-spam results: the reason bits a check sets in the
// message context (SpamReasons) and the reason text shown for them.
#pragma once
#include <cstdint>
#include <string>

#include "delivery/context.h"

namespace antispam {

enum SpamReason : uint16_t {
  kReasonSpamAssassin = 0x1,   // detail: "=" + SpamScore / 100, two decimals
  kReasonBayes = 0x2,          // detail: "=" + SpamProbability / 100, two decimals
  kReasonBody = 0x4,           // detail: "=" + low byte of SpamTests in hex
  kReasonCharset = 0x8,        // detail: "=" + second byte of SpamTests in hex
  kReasonStaticFilter = 0x10,
  kReasonContentFilter = 0x20,
  kReasonAntiSpam = 0x40,
  kReasonBW = 0x80,
  kReasonAntiVirus = 0x100,
  kReasonBypass = 0x200,       // detail: "=" + the bypass bits in hex
  kReasonHash = 0x400,
};

// Upper-case hexadecimal without prefix, a leading "0" added when the
// number of digits is odd ("D" -> "0D", "100" -> "0100").
std::string EvenHex(uint32_t v);

// The names of the reasons set in `reasons`, comma-separated, in the order
// SpamAssassin, Bayes, Body, Charset, StaticFilter, ContentFilter,
// AntiSpam, BW, AntiVirus, Hash, Bypass (Hash before Bypass), the details
// read from the context and `bypass`; "" when no bit is set; at most 255
// characters.
std::string GetSpamReasonText(uint16_t reasons, const delivery::TSMTPConnection& context,
                              uint32_t bypass);

}  // namespace antispam
