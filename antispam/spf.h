// Sender Policy Framework checks (RFC 7208): may a client address send mail
// for a sender's domain?
//
// Result codes: 0 permerror (also: no domain, an error inside the check),
// 1 none, 2 temperror (also: no resolver configured), 3 fail, 4 pass,
// 5 neutral, 6 softfail. Explanations (exp=) are not evaluated.
//
// Every lookup of one check goes through one resolver object. A check
// makes at most 10 lookup terms, 10 MX names per mx term, reads 10 PTR
// names and allows 2 lookups that find nothing; past these it is
// permerror. Nesting is also bounded (20 records).
#pragma once
#include <cstdint>
#include <string>

#include "core/resolver.h"

namespace antispam {

enum SpfResult : uint8_t {
  kSpfPermError = 0,
  kSpfNone = 1,
  kSpfTempError = 2,
  kSpfFail = 3,
  kSpfPass = 4,
  kSpfNeutral = 5,
  kSpfSoftFail = 6,
};

// The domain is the part of `sender` after its last at-sign, or `heloName`
// when the sender is empty. Lookups go through the configured resolver
// (core::NewConfiguredResolver); without one the answer is temperror.
uint8_t CheckSPF(const std::string& clientIP, const std::string& sender,
                 const std::string& heloName);
// The same with the given resolver.
uint8_t CheckSPF(const std::string& clientIP, const std::string& sender,
                 const std::string& heloName, core::TResolver& resolver);
// check_host() of RFC 7208 for one domain.
uint8_t CheckSPFDomain(const std::string& clientIP, const std::string& domain,
                       const std::string& sender, const std::string& heloName,
                       core::TResolver& resolver);

// Expands the macros of a target domain (for tests). False for a malformed
// macro; `out` is then undefined.
bool ExpandSPFMacros(const std::string& text, const std::string& clientIP,
                     const std::string& domain, const std::string& sender,
                     const std::string& heloName, std::string& out);

}  // namespace antispam
