#include "delivery/srs.h"

#include "core/address.h"
#include "core/digest.h"
#include "core/strings.h"

namespace delivery {

namespace {

// "<a>=<b>=..." split at "=" into at most `parts` pieces (the last one the
// rest, untrimmed; the others trimmed).
std::vector<std::string> SplitFields(std::string_view s, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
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
  return a.size() >= 5 && a.compare(0, 3, "SRS") == 0 && (a[3] == '0' || a[3] == '1') &&
         IsSeparator(a[4]);
}

bool ParseSRSAddress(std::string_view address, TSRSAddress& r) {
  r = TSRSAddress();
  const std::string a = core::NormalizeAddress(address, true);
  const size_t at = a.find('@');
  const std::string local = core::Trim(a.substr(0, at));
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
  if (rest.empty() || !IsSeparator(rest[0])) rest.insert(0, "=");
  ParseSRS0Tail(rest, r);
  return true;
}

int32_t SRSDayNumber(platform::DateTime when) {
  const int64_t days = core::DateTimeToUnix(when) / 86400;
  return static_cast<int32_t>(((days % 1024) + 1024) % 1024);
}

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
    if (core::NormalizeAddress(address, true).empty()) return "<>";
    const int32_t day = SRSDayNumber(platform::Now());
    const std::string hash = SRSHash(key, day, p.Domain, p.Local + "@" + std::string(forwarder));
    result = "SRS0=" + hash + "=" + std::to_string(day) + "=" + p.Domain + "=" + p.Local + "@" +
             std::string(forwarder);
  } else if (p.IsSRS0) {
    // The previous forwarder becomes the first forwarder; the SRS0 part
    // travels as it was written.
    const std::string hash = SRSHash(key, p.Day, p.Domain, p.Local + "@" + std::string(forwarder));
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
    result = "SRS0" + p.SRS0Tail + "@" + p.FirstForwarder;
  }
  if (recurse && IsSRSAddress(result)) return SRSDecode(result, false);
  return core::NormalizeAddress(result);
}

}  // namespace delivery
