/*
 * Rewrites a return address so that it belongs to the forwarding domain, and turns such an address
 * back into the earlier one. A plain address is wrapped as SRS0 with a hash and a day number;
 * forwarding it again gives SRS1, which keeps the first forwarder and the SRS0 part. SRSDecode
 * only unwraps, while SRSDecodeChecked first compares the hash with the key and, for SRS0, checks
 * the age. Encoding and checking both go through SRSHash, so its inputs must stay the same on both
 * sides.
 */
#include "delivery/srs.h"

#include <cctype>

#include "core/address.h"
#include "core/codecs.h"
#include "core/digest.h"
#include "core/strings.h"
#include "platform/codepage.h"

namespace delivery {

namespace {

// "<a>=<b>=..." split at "=" into at most `parts` pieces (the last one the
// rest, untrimmed; the others trimmed).
std::vector<std::string> SplitFields(std::string_view s, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  // Stopping one piece early leaves the rest whole, so a sender's local part may hold "=":
  // "h=5=d=a=b" in four parts gives h, 5, d and "a=b".
  while (out.size() + 1 < parts) {
    const size_t eq = s.find('=', start);
    if (eq == std::string_view::npos) break;
    out.push_back(core::Trim(s.substr(start, eq - start)));
    start = eq + 1;
  }
  out.emplace_back(s.substr(start));
  return out;
}

bool IsSeparator(char c) { return c == '=' || c == '+' || c == '-'; }

// "12x" gives 12 and text without a leading digit gives 0. The limit is tested after each digit,
// so a long run of digits cannot overflow.
int32_t LeadingNumber(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// Fills the SRS0 fields from the local part's text after "SRS0".
void ParseSRS0Tail(std::string_view tail, TSRSAddress& r) {
  // The tail is kept exactly as written, with its separator, because SRS1 has to carry it
  // unchanged. It must not be empty, or the substr below throws.
  r.SRS0Tail = std::string(tail);
  const std::vector<std::string> f = SplitFields(tail.substr(1), 4);
  r.Hash0 = f.size() > 0 ? f[0] : "";
  r.Day = f.size() > 1 ? LeadingNumber(f[1]) : 0;
  r.SenderDomain = f.size() > 2 ? f[2] : "";
  r.Local = f.size() > 3 ? core::Trim(f[3]) : "";
}

}  // namespace

bool IsSRSAddress(std::string_view address) {
  const std::string a = core::NormalizeAddress(address, true);
  // The length test comes first so that the characters at 3 and 4 exist. The letters must be
  // capitals.
  return a.size() >= 5 && a.compare(0, 3, "SRS") == 0 && (a[3] == '0' || a[3] == '1') &&
         IsSeparator(a[4]);
}

bool ParseSRSAddress(std::string_view address, TSRSAddress& r) {
  r = TSRSAddress();
  const std::string a = core::NormalizeAddress(address, true);
  const size_t at = a.find('@');
  const std::string local = core::Trim(a.substr(0, at));
  // Local and domain are filled before the SRS test, since SRSEncode uses them for a plain address
  // after this function returned false.
  r.Local = local;
  r.Domain = at == std::string::npos ? "" : a.substr(at + 1);
  if (!IsSRSAddress(a)) return false;
  r.IsSRS0 = a[3] == '0';
  if (r.IsSRS0) {
    ParseSRS0Tail(std::string_view(local).substr(4), r);
    return true;
  }
  // SRS1: hash1, the first forwarder, then the SRS0 part from its separator.
  const std::vector<std::string> f = SplitFields(std::string_view(local).substr(5), 3);
  r.Hash1 = f.size() > 0 ? f[0] : "";
  r.FirstForwarder = f.size() > 1 ? f[1] : "";
  std::string rest = f.size() > 2 ? f[2] : "";
  // In "SRS1=h=b==x=5=a=u" the third piece is "=x=5=a=u" and already starts with its separator.
  // Where it is absent one is added, because ParseSRS0Tail drops the first character.
  if (rest.empty() || !IsSeparator(rest[0])) rest.insert(0, "=");
  ParseSRS0Tail(rest, r);
  return true;
}

int32_t SRSDayNumber(platform::DateTime when) {
  const int64_t days = core::DateTimeToUnix(when) / 86400;
  // Day 20000 becomes 544. The second remainder keeps days before 1970 in range: -1 becomes 1023.
  return static_cast<int32_t>(((days % 1024) + 1024) % 1024);
}

// The result is the 40-character text form of SHA-1, and the checks recognise this form by that
// length. The forwarder is part of the hash, so an address made for one forwarder fails at
// another.
std::string SRSHash(std::string_view key, int32_t day, std::string_view domain,
                    std::string_view localAtForwarder) {
  std::string text(key);
  text += std::to_string(day);
  text += domain;
  text += localAtForwarder;
  text += key;
  return core::SHA1String(text, true);
}

std::string SRSEncode(std::string_view key, std::string_view address, std::string_view forwarder) {
  TSRSAddress p;
  const bool srs = ParseSRSAddress(address, p);
  std::string result;
  if (!srs) {
    // The null return path stays null, as there is no sender to wrap.
    if (core::NormalizeAddress(address, true).empty()) return "<>";
    const int32_t day = SRSDayNumber(platform::Now());
    const std::string hash = SRSHash(key, day, p.Domain, p.Local + "@" + std::string(forwarder));
    result = "SRS0=" + hash + "=" + std::to_string(day) + "=" + p.Domain + "=" + p.Local + "@" +
             std::string(forwarder);
  } else if (p.IsSRS0) {
    // The previous forwarder becomes the first forwarder; the SRS0 part
    // travels as it was written.
    const std::string hash = SRSHash(key, p.Day, p.Domain, p.Local + "@" + std::string(forwarder));
    // With "SRS0=h=5=a=u@b" forwarded by c, the result is "SRS1=H=b==h=5=a=u@c", where H is the
    // new hash.
    result = "SRS1=" + hash + "=" + p.Domain + "=" + p.SRS0Tail + "@" + std::string(forwarder);
  } else {
    // Only the forwarder after the "@" changes.
    result = "SRS1=" + p.Hash1 + "=" + p.FirstForwarder + "=" + p.SRS0Tail + "@" +
             std::string(forwarder);
  }
  return core::NormalizeAddress(result);
}

std::string SRSDecode(std::string_view address, bool recurse) {
  TSRSAddress p;
  if (!ParseSRSAddress(address, p)) return core::NormalizeAddress(address);
  std::string result;
  if (p.IsSRS0) {
    result = p.Local + "@" + p.SenderDomain;
  } else {
    // "SRS1=H=b==h=5=a=u@c" becomes "SRS0=h=5=a=u@b", and with recurse "u@a". The inner call
    // passes false, so at most two layers come off.
    result = "SRS0" + p.SRS0Tail + "@" + p.FirstForwarder;
  }
  if (recurse && IsSRSAddress(result)) return SRSDecode(result, false);
  return core::NormalizeAddress(result);
}

namespace {

// Standard HMAC over 64-byte blocks: a longer key is hashed first and a shorter one filled with
// zero bytes. The digests inside stay raw bytes, not text.
std::string HmacSha1(std::string_view key, std::string_view text) {
  std::string k(key);
  if (k.size() > 64) k = core::SHA1String(k, false);
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  return core::SHA1String(outer + core::SHA1String(inner + std::string(text), false), false);
}

// Mail systems on the way may change letter case in an address, so hashes are compared without
// regard to it.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The published scheme's hash of the fields (each lower-cased) matches the
// written one over the written length.
bool PublishedHashMatches(const TSRSCheck& check, std::string_view written,
                          const std::vector<std::string>& fields) {
  if (written.size() < check.MinHashLength) return false;
  std::string text;
  for (const std::string& f : fields) text += platform::AsciiLowerCase(f);
  // The 20-byte digest gives 28 characters of Base64, 27 without the padding. A written hash may
  // be a shorter prefix of it, but not longer.
  std::string want = core::Base64Encode(HmacSha1(check.Key, text));
  while (!want.empty() && want.back() == '=') want.pop_back();
  return written.size() <= want.size() && SameNoCase(written, want.substr(0, written.size()));
}

// The day stamp is today or at most MaxAgeDays before it, counted in the
// cycle of `cycle` days; `ahead` days in the future are allowed (stamps of
// other writers count UTC days, ours local ones).
bool DayInAge(int64_t stamp, int64_t today, int64_t cycle, int32_t maxAge, int32_t ahead) {
  // The remainder carries the age over the end of the cycle: stamp 1020 seen on day 3 of 1024 is 7
  // days old. With ahead 1, a stamp of tomorrow counts as age 0.
  const int64_t age = ((today - stamp + ahead) % cycle + cycle) % cycle;
  return age <= static_cast<int64_t>(maxAge) + ahead;
}

bool AllDigits(std::string_view s) {
  // The limit of four digits also keeps std::stoi in range for the caller.
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int BaseThirtyTwo(char c) {
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Checks the SRS0 address "SRS0<sep>hash<sep>day<sep>domain<sep>local@forwarder".
bool CheckSRS0(const TSRSCheck& check, std::string_view local, std::string_view forwarder,
               platform::DateTime now) {
  if (local.size() < 5) return false;
  const char sep = local[4];
  std::vector<std::string> f;
  size_t start = 5;
  // Fields end at "=" whichever separator follows SRS0, and what is left after the third is the
  // sender's local part, further "=" included.
  while (f.size() < 3) {
    const size_t at = local.find('=', start);
    if (at == std::string_view::npos) return false;
    f.emplace_back(local.substr(start, at - start));
    start = at + 1;
  }
  const std::string senderLocal(local.substr(start));
  const std::string& hash = f[0];
  const std::string& day = f[1];
  const std::string& domain = f[2];
  if (domain.empty() || senderLocal.empty()) return false;
  const int64_t days = core::DateTimeToUnix(now) / 86400;
  // A 40-character hash with a decimal day selects this form for good; a mismatch inside it is
  // final and is not tried as the published form.
  if (sep == '=' && AllDigits(day) && hash.size() == 40) {
    // This system's form.
    const int32_t d = std::stoi(day);
    // The hash is built from the plain number, so a day written "007" would match the hash of "7";
    // one spelling is accepted.
    if (d > 1023 || std::to_string(d) != day) return false;
    if (!SameNoCase(hash, SRSHash(check.Key, d, domain,
                                  senderLocal + "@" + std::string(forwarder))))
      return false;
    return DayInAge(d, days % 1024, 1024, check.MaxAgeDays, 0);
  }
  // The published form: two base-32 characters of day stamp.
  if (day.size() != 2 || BaseThirtyTwo(day[0]) < 0 || BaseThirtyTwo(day[1]) < 0) return false;
  if (!PublishedHashMatches(check, hash, {day, domain, senderLocal})) return false;
  // The letters B and C stand for 1 and 2, so "BC" is 1 * 32 + 2 = 34. The highest stamp is 1023,
  // which fits the 1024-day cycle.
  const int64_t stamp = BaseThirtyTwo(day[0]) * 32 + BaseThirtyTwo(day[1]);
  return DayInAge(stamp, days % 1024, 1024, check.MaxAgeDays, 1);
}

// Checks the SRS1 address's own hash (the SRS0 part inside is checked when
// it is decoded in turn).
bool CheckSRS1(const TSRSCheck& check, std::string_view local, std::string_view forwarder) {
  if (local.size() < 5) return false;
  const char sep = local[4];
  const size_t a = local.find('=', 5);
  if (a == std::string_view::npos) return false;
  const size_t b = local.find('=', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string hash(local.substr(5, a - 5));
  const std::string first(local.substr(a + 1, b - a - 1));
  const std::string tail(local.substr(b + 1));  // the SRS0 part from its separator
  if (first.empty() || tail.empty()) return false;
  if (hash.size() == 40 && sep == '=') {
    // This system's form: the hash covers the SRS0 part's day, the first
    // forwarder, the sender's local part and this forwarder.
    TSRSAddress p;
    // The tail is parsed as SRSEncode parsed it, so day and local part enter the hash in the same
    // form. A mismatch here still goes on to the published comparison below.
    ParseSRS0Tail(tail, p);
    const std::vector<std::string> f = SplitFields(std::string_view(tail).substr(1), 4);
    if (f.size() < 4 || !AllDigits(f[1])) return false;
    if (SameNoCase(hash, SRSHash(check.Key, p.Day, first,
                                 p.Local + "@" + std::string(forwarder))))
      return true;
  }
  return PublishedHashMatches(check, hash, {first, tail});
}

}  // namespace

bool SRSDecodeChecked(const TSRSCheck& check, std::string_view address, bool recurse,
                      std::string& result) {
  result.clear();
  // Without a key anybody could compute a matching hash, so nothing is decoded.
  if (check.Key.empty()) return false;
  const platform::DateTime now = check.Now != 0 ? check.Now : platform::Now();
  std::string current = core::NormalizeAddress(address, true);
  // Two rounds suffice: an SRS1 address, then the SRS0 address inside it. Each layer passes its
  // own check before it is unwrapped.
  for (int level = 0; level < 2; ++level) {
    if (!IsSRSAddress(current)) return false;
    const size_t at = current.rfind('@');
    if (at == std::string::npos) return false;
    const std::string_view local = std::string_view(current).substr(0, at);
    const std::string_view forwarder = std::string_view(current).substr(at + 1);
    const bool ok = current[3] == '0' ? CheckSRS0(check, local, forwarder, now)
                                      : CheckSRS1(check, local, forwarder);
    if (!ok) return false;
    const std::string decoded = core::NormalizeAddress(SRSDecode(current, false), true);
    // Without recurse an SRS1 address yields its SRS0 address, whose own hash and age have not
    // been checked at that point.
    if (!recurse || !IsSRSAddress(decoded) || current[3] == '0') {
      result = core::NormalizeAddress(decoded);
      return true;
    }
    current = decoded;
  }
  return false;
}

}  // namespace delivery
