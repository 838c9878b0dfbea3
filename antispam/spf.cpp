#include "antispam/spf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include "core/sockets.h"

namespace antispam {
namespace {

constexpr int kMaxDepth = 20;
constexpr int kMaxLookupTerms = 10;
constexpr int kMaxMxNames = 10;
constexpr int kMaxPtrNames = 10;
constexpr int kMaxVoidLookups = 2;
constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxExpansion = 8192;


char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerText(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// A client address in binary form; IPv4-mapped IPv6 counts as IPv4.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
};

bool ParseIPv4(const std::string& t, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < t.size() && IsDigit(t[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && t[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= t.size() || t[i] != '.') return false;
      ++i;
    }
  }
  return i == t.size();
}

bool ParseIPv6(std::string t, uint8_t out[16]) {
  // An embedded IPv4 tail becomes two groups.
  const size_t colon = t.rfind(':');
  if (colon != std::string::npos && t.find('.', colon) != std::string::npos) {
    uint8_t q[4];
    if (!ParseIPv4(t.substr(colon + 1), q)) return false;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x:%x", (q[0] << 8) | q[1], (q[2] << 8) | q[3]);
    t = t.substr(0, colon + 1) + buf;
  }
  if (t.empty() || t.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) return false;
  // At most one "::"; a single colon neither starts nor ends the text.
  const size_t dbl = t.find("::");
  if (t.find(":::") != std::string::npos ||
      (dbl != std::string::npos && t.find("::", dbl + 1) != std::string::npos))
    return false;
  if ((t[0] == ':' && t.compare(0, 2, "::") != 0) ||
      (t.back() == ':' && (t.size() < 2 || t.compare(t.size() - 2, 2, "::") != 0)))
    return false;
  return core::IPv6TextToBinary(t, out);
}

bool ParseAddress(const std::string& t, Address& a) {
  uint8_t q[4];
  if (ParseIPv4(t, q)) {
    std::memcpy(a.b.data(), q, 4);
    return true;
  }
  if (!ParseIPv6(t, a.b.data())) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    std::memset(a.b.data() + 4, 0, 12);
    return true;
  }
  a.v6 = true;
  return true;
}

bool PrefixMatch(const uint8_t* x, const uint8_t* y, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::string IPv4Text(const Address& a) {
  return std::to_string(a.b[0]) + "." + std::to_string(a.b[1]) + "." + std::to_string(a.b[2]) +
         "." + std::to_string(a.b[3]);
}

std::string Nibbles(const Address& a, bool reversed) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    const int n = reversed ? 31 - i : i;
    const uint8_t byte = a.b[static_cast<size_t>(n / 2)];
    if (!out.empty()) out += '.';
    out += kHex[n % 2 ? byte & 15 : byte >> 4];
  }
  return out;
}

std::string ReverseName(const Address& a) {
  if (a.v6) return Nibbles(a, true) + ".ip6.arpa";
  return std::to_string(a.b[3]) + "." + std::to_string(a.b[2]) + "." + std::to_string(a.b[1]) +
         "." + std::to_string(a.b[0]) + ".in-addr.arpa";
}

// Cuts labels from the left until the name fits.
void CutToLength(std::string& d) {
  while (d.size() > kMaxDomainLength) {
    const size_t dot = d.find('.');
    if (dot == std::string::npos) {
      d.clear();
      return;
    }
    d.erase(0, dot + 1);
  }
}

// A domain usable for a lookup: labels 1-63 characters, at least two labels.
bool IsLookupDomain(std::string d) {
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.size() > kMaxDomainLength || d.find('.') == std::string::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = d.find('.', start);
    const size_t len = (dot == std::string::npos ? d.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool SameDomainOrSub(const std::string& name, const std::string& domain) {
  std::string n = LowerText(name), d = LowerText(domain);
  while (!n.empty() && n.back() == '.') n.pop_back();
  while (!d.empty() && d.back() == '.') d.pop_back();
  return n == d || (n.size() > d.size() && n.compare(n.size() - d.size(), d.size(), d) == 0 &&
                    n[n.size() - d.size() - 1] == '.');
}

std::string UrlEscape(const std::string& v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Checker {
 public:
  Checker(const Address& ip, std::string sender, std::string helo, core::TResolver& r)
      : ip_(ip), sender_(std::move(sender)), helo_(std::move(helo)), r_(r) {
    const size_t at = sender_.rfind('@');
    local_ = at == std::string::npos ? std::string() : sender_.substr(0, at);
    senderDomain_ = at == std::string::npos ? sender_ : sender_.substr(at + 1);
    if (local_.empty()) local_ = "postmaster";
    sender_ = local_ + "@" + senderDomain_;
  }

  uint8_t Check(const std::string& domain);
  bool Expand(const std::string& text, const std::string& domain, std::string& out);

 private:
  struct Term {
    char qualifier = '+';
    std::string name;       // mechanism, lower case
    std::string domainSpec; // unexpanded; "" when absent
    bool hasDomain = false;
    int cidr4 = 32, cidr6 = 128;
    Address net;
  };

  uint8_t Evaluate(const std::string& domain, const std::string& record);
  bool ParseTerm(const std::string& text, std::vector<Term>& terms, std::string& redirect,
                 bool& hasRedirect, bool& hasExp);
  // False also when the check failed (Failed()).
  bool Matches(const Term& t, const std::string& domain);
  // The expanded target; "" with the check failed for a malformed macro.
  std::string Target(const Term& t, const std::string& domain);

 public:
  // Errors end the check: the first one is kept and every step returns
  // at once (no exceptions: a third of real checks end in an error).
  enum class Error { kNone, kPerm, kTemp };
  Error error() const { return error_; }

 private:
  bool Fail(Error e) {
    if (error_ == Error::kNone) error_ = e;
    return false;
  }
  bool Failed() const { return error_ != Error::kNone; }
  bool CountTerm() { return ++lookupTerms_ > kMaxLookupTerms ? Fail(Error::kPerm) : true; }
  // Every lookup of the check: a name and type are asked once, later
  // lookups take the answer kept (macros such as %{p} ask again and again).
  // `answers` points into the kept answers, valid for the whole check.
  core::DnsOutcome Resolve(const std::string& name, int32_t type,
                           const std::vector<std::string>*& answers) {
    size_t len = name.size();
    while (len > 0 && name[len - 1] == '.') --len;
    // A check asks for a handful of names: a walk beats a tree.
    for (const Kept& k : answers_) {
      if (k.type != type || k.name.size() != len) continue;
      size_t i = 0;
      while (i < len && Lower(k.name[i]) == Lower(name[i])) ++i;
      if (i == len) {
        answers = &k.answers;
        return k.outcome;
      }
    }
    Kept& k = answers_.emplace_back();
    k.name.assign(name, 0, len);
    k.type = type;
    k.outcome = r_.Resolve(name, type, k.answers);
    answers = &k.answers;
    return k.outcome;
  }
  bool CountVoid() { return ++voidLookups_ > kMaxVoidLookups ? Fail(Error::kPerm) : true; }
  // A lookup that counts toward the void limit; a temporary failure or the
  // limit fails the check (nothing is answered).
  const std::vector<std::string>& Lookup(const std::string& name, int32_t type) {
    static const std::vector<std::string> kNone;
    const std::vector<std::string>* answers = nullptr;
    const core::DnsOutcome o = Resolve(name, type, answers);
    if (o == core::DnsOutcome::kTemporaryFailure) {
      Fail(Error::kTemp);
      return kNone;
    }
    if (o != core::DnsOutcome::kAnswers || answers->empty()) {
      CountVoid();
      return kNone;
    }
    return *answers;
  }
  bool HasAddress(const std::string& name, int c4, int c6, bool countVoid);
  // The client's PTR names confirmed by their addresses. countVoid: a PTR
  // lookup that finds nothing counts toward the void limit (the ptr
  // mechanism; not the %{p} macro).
  std::vector<std::string> ValidatedNames(bool countVoid);

  Address ip_;
  std::string sender_, helo_, local_, senderDomain_;
  core::TResolver& r_;
  int depth_ = 0, lookupTerms_ = 0, voidLookups_ = 0;
  Error error_ = Error::kNone;
  struct Kept {
    std::string name;  // without trailing dots
    int32_t type = 0;
    core::DnsOutcome outcome = core::DnsOutcome::kNoData;
    std::vector<std::string> answers;
  };
  std::deque<Kept> answers_;  // stays in place while it grows
};

bool Checker::Expand(const std::string& text, const std::string& domain, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
      out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    const char n = text[i];
    if (n == '%') { out += '%'; continue; }
    if (n == '_') { out += ' '; continue; }
    if (n == '-') { out += "%20"; continue; }
    if (n != '{') return false;
    const size_t close = text.find('}', i);
    if (close == std::string::npos || close == i + 1) return false;
    const std::string body = text.substr(i + 1, close - i - 1);
    i = close;
    const char letter = body[0];
    const char lc = Lower(letter);
    std::string value;
    switch (lc) {
      case 's': value = sender_; break;
      case 'l': value = local_; break;
      case 'o': value = senderDomain_; break;
      case 'd': value = domain; break;
      case 'h': value = helo_; break;
      case 'v': value = ip_.v6 ? "ip6" : "in-addr"; break;
      case 'i': value = ip_.v6 ? Nibbles(ip_, false) : IPv4Text(ip_); break;
      case 'p': {
        const std::vector<std::string> names = ValidatedNames(false);
        value = "unknown";
        for (const std::string& nm : names)
          if (SameDomainOrSub(nm, domain)) { value = nm; break; }
        if (value == "unknown" && !names.empty()) value = names.front();
        break;
      }
      default: return false;
    }
    // Transformers: digits, an optional "r", then delimiters.
    size_t p = 1;
    size_t keep = 0;
    bool digits = false;
    while (p < body.size() && IsDigit(body[p])) {
      digits = true;
      if (keep < 1000) keep = keep * 10 + static_cast<size_t>(body[p] - '0');
      ++p;
    }
    if (digits && keep == 0) return false;
    bool reverse = false;
    if (p < body.size() && Lower(body[p]) == 'r') { reverse = true; ++p; }
    std::string delims;
    for (; p < body.size(); ++p) {
      if (std::strchr(".-+,/_=", body[p]) == nullptr) return false;
      delims += body[p];
    }
    if (delims.empty()) delims = ".";
    std::vector<std::string> parts(1);
    for (char ch : value) {
      if (delims.find(ch) != std::string::npos) parts.emplace_back();
      else parts.back() += ch;
    }
    if (reverse) std::reverse(parts.begin(), parts.end());
    size_t first = 0;
    if (digits && keep < parts.size()) first = parts.size() - keep;
    std::string v;
    for (size_t k = first; k < parts.size(); ++k) {
      if (k > first) v += '.';
      v += parts[k];
    }
    out += IsAlpha(letter) && letter != lc ? UrlEscape(v) : v;
    if (out.size() > kMaxExpansion) return false;
  }
  return true;
}

std::vector<std::string> Checker::ValidatedNames(bool countVoid) {
  std::vector<std::string> valid;
  const std::vector<std::string>* names = nullptr;
  const core::DnsOutcome o = Resolve(ReverseName(ip_), core::kDnsPTR, names);
  if (o != core::DnsOutcome::kAnswers || names->empty()) {
    // A DNS error makes the mechanism not match; no name is a void lookup.
    if (countVoid && o != core::DnsOutcome::kTemporaryFailure) CountVoid();
    return valid;
  }
  const size_t count = std::min(names->size(), static_cast<size_t>(kMaxPtrNames));
  for (size_t i = 0; i < count; ++i) {
    const std::string& n = (*names)[i];
    const std::vector<std::string>* addrs = nullptr;
    if (Resolve(n, ip_.v6 ? core::kDnsAAAA : core::kDnsA, addrs) != core::DnsOutcome::kAnswers)
      continue;
    for (const std::string& a : *addrs) {
      Address x;
      if (ParseAddress(a, x) && x.v6 == ip_.v6 && x.b == ip_.b) {
        valid.push_back(n);
        break;
      }
    }
  }
  return valid;
}

bool Checker::HasAddress(const std::string& name, int c4, int c6, bool countVoid) {
  const std::vector<std::string>* answers = nullptr;
  const int32_t type = ip_.v6 ? core::kDnsAAAA : core::kDnsA;
  if (countVoid) {
    answers = &Lookup(name, type);
  } else {
    const core::DnsOutcome o = Resolve(name, type, answers);
    if (o == core::DnsOutcome::kTemporaryFailure) return Fail(Error::kTemp);
    if (o != core::DnsOutcome::kAnswers) return false;
  }
  for (const std::string& a : *answers) {
    Address x;
    if (!ParseAddress(a, x) || x.v6 != ip_.v6) continue;
    if (PrefixMatch(x.b.data(), ip_.b.data(), ip_.v6 ? c6 : c4)) return true;
  }
  return false;
}

std::string Checker::Target(const Term& t, const std::string& domain) {
  if (!t.hasDomain) return domain;
  std::string out;
  if (!Expand(t.domainSpec, domain, out)) {
    Fail(Error::kPerm);
    return std::string();
  }
  CutToLength(out);
  return out;
}

bool Checker::Matches(const Term& t, const std::string& domain) {
  const std::string& m = t.name;
  if (m == "all") return true;
  if (m == "ip4") return !ip_.v6 && PrefixMatch(ip_.b.data(), t.net.b.data(), t.cidr4);
  if (m == "ip6") return ip_.v6 && PrefixMatch(ip_.b.data(), t.net.b.data(), t.cidr6);
  if (!CountTerm()) return false;
  const std::string target = Target(t, domain);
  if (Failed()) return false;
  if (m == "a") return IsLookupDomain(target) && HasAddress(target, t.cidr4, t.cidr6, true);
  if (m == "exists") {
    if (!IsLookupDomain(target)) return false;
    return !Lookup(target, core::kDnsA).empty();
  }
  if (m == "mx") {
    if (!IsLookupDomain(target)) return false;
    const std::vector<std::string>& hosts = Lookup(target, core::kDnsMX);
    if (hosts.size() > static_cast<size_t>(kMaxMxNames)) return Fail(Error::kPerm);
    for (const std::string& h : hosts) {
      if (IsLookupDomain(h) && HasAddress(h, t.cidr4, t.cidr6, false)) return true;
      if (Failed()) return false;
    }
    return false;
  }
  if (m == "ptr") {
    for (const std::string& n : ValidatedNames(true))
      if (SameDomainOrSub(n, target)) return true;
    return false;
  }
  if (m == "include") {
    if (!IsLookupDomain(target)) return Fail(Error::kPerm);
    const uint8_t r = Check(target);
    if (Failed()) return false;
    switch (r) {
      case kSpfPass: return true;
      case kSpfFail: case kSpfSoftFail: case kSpfNeutral: return false;
      case kSpfTempError: return Fail(Error::kTemp);
      default: return Fail(Error::kPerm);
    }
  }
  return Fail(Error::kPerm);
}

// The form of a macro-string, without expanding it.
// The letters c, r and t belong to explanation texts only.
bool MacroSyntaxOk(const std::string& text, bool explainLetters) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i >= text.size()) return false;
    if (text[i] == '%' || text[i] == '_' || text[i] == '-') continue;
    if (text[i] != '{') return false;
    const size_t close = text.find('}', i);
    if (close == std::string::npos || close == i + 1) return false;
    if (!std::strchr(explainLetters ? "slodiphvcrtSLODIPHVCRT" : "slodiphvSLODIPHV", text[i + 1]))
      return false;
    i = close;
  }
  return true;
}

// The last label of a target domain that does not end with a macro: letters,
// digits and inner hyphens, not all digits.
bool DomainSpecEndOk(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty() && s.back() == '}') return true;
  const size_t dot = s.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string top = s.substr(dot + 1);
  if (top.empty() || top.size() > 63 || top.front() == '-' || top.back() == '-') return false;
  bool alpha = false;
  for (char c : top) {
    if (!IsAlnum(c) && c != '-') return false;
    if (!IsDigit(c)) alpha = true;
  }
  return alpha;
}

bool ParseCidr(const std::string& s, int max, int& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) if (!IsDigit(c)) return false;
  out = std::stoi(s);
  return out <= max;
}

bool Checker::ParseTerm(const std::string& text, std::vector<Term>& terms, std::string& redirect,
                        bool& hasRedirect, bool& hasExp) {
  // Modifier: name "=" macro-string.
  size_t n = 0;
  while (n < text.size() && (IsAlnum(text[n]) || text[n] == '-' || text[n] == '_' || text[n] == '.')) ++n;
  if (n > 0 && n < text.size() && text[n] == '=' && IsAlpha(text[0])) {
    const std::string name = LowerText(text.substr(0, n));
    const std::string value = text.substr(n + 1);
    if (!MacroSyntaxOk(value, name != "exp" && name != "redirect")) return Fail(Error::kPerm);
    if (name == "redirect") {
      if (hasRedirect || !DomainSpecEndOk(value)) return Fail(Error::kPerm);
      hasRedirect = true;
      redirect = value;
    } else if (name == "exp") {
      if (hasExp || !DomainSpecEndOk(value)) return Fail(Error::kPerm);
      hasExp = true;
    }
    return true;
  }
  Term t;
  size_t p = 0;
  if (!text.empty() && std::strchr("+-?~", text[0])) t.qualifier = text[p++];
  size_t e = p;
  while (e < text.size() && IsAlnum(text[e])) ++e;
  t.name = LowerText(text.substr(p, e - p));
  std::string rest = text.substr(e);
  const std::string& m = t.name;
  // A trailing "/n", "//n" or "/n//n" (a domain may hold "/" itself).
  auto digitsAfterSlash = [](const std::string& r) -> size_t {
    const size_t sl = r.rfind('/');
    if (sl == std::string::npos || sl + 1 == r.size()) return std::string::npos;
    for (size_t k = sl + 1; k < r.size(); ++k)
      if (!IsDigit(r[k])) return std::string::npos;
    return sl;
  };
  auto dualCidr = [&](std::string& r) -> bool {
    size_t sl = digitsAfterSlash(r);
    if (sl != std::string::npos && sl > 0 && r[sl - 1] == '/') {
      if (!ParseCidr(r.substr(sl + 1), 128, t.cidr6)) return Fail(Error::kPerm);
      r.erase(sl - 1);
      sl = digitsAfterSlash(r);
    }
    if (sl != std::string::npos) {
      if (!ParseCidr(r.substr(sl + 1), 32, t.cidr4)) return Fail(Error::kPerm);
      r.erase(sl);
    }
    return true;
  };
  if (m == "all") {
    if (!rest.empty()) return Fail(Error::kPerm);
  } else if (m == "include" || m == "exists") {
    if (rest.size() < 2 || rest[0] != ':') return Fail(Error::kPerm);
    t.domainSpec = rest.substr(1);
    t.hasDomain = true;
  } else if (m == "a" || m == "mx") {
    if (!dualCidr(rest)) return false;
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 2) return Fail(Error::kPerm);
      t.domainSpec = rest.substr(1);
      t.hasDomain = true;
    }
  } else if (m == "ptr") {
    if (!rest.empty()) {
      if (rest[0] != ':' || rest.size() < 2) return Fail(Error::kPerm);
      t.domainSpec = rest.substr(1);
      t.hasDomain = true;
    }
  } else if (m == "ip4" || m == "ip6") {
    if (rest.size() < 2 || rest[0] != ':') return Fail(Error::kPerm);
    rest.erase(0, 1);
    const size_t sl = rest.find('/');
    if (sl != std::string::npos) {
      if (!ParseCidr(rest.substr(sl + 1), m == "ip4" ? 32 : 128, m == "ip4" ? t.cidr4 : t.cidr6))
        return Fail(Error::kPerm);
      rest.erase(sl);
    }
    if (m == "ip4") {
      uint8_t q[4];
      if (!ParseIPv4(rest, q)) return Fail(Error::kPerm);
      std::memcpy(t.net.b.data(), q, 4);
    } else if (!ParseIPv6(rest, t.net.b.data())) {
      return Fail(Error::kPerm);
    }
  } else {
    return Fail(Error::kPerm);
  }
  if (t.hasDomain && !DomainSpecEndOk(t.domainSpec)) return Fail(Error::kPerm);
  terms.push_back(std::move(t));
  return true;
}

uint8_t Checker::Evaluate(const std::string& domain, const std::string& record) {
  std::vector<Term> terms;
  std::string redirect;
  bool hasRedirect = false, hasExp = false;
  size_t i = 6;  // after "v=spf1"
  while (i < record.size()) {
    if (record[i] == ' ') { ++i; continue; }
    const size_t end = std::min(record.find(' ', i), record.size());
    if (!ParseTerm(record.substr(i, end - i), terms, redirect, hasRedirect, hasExp))
      return kSpfPermError;
    i = end;
  }
  for (const Term& t : terms) {
    const bool match = Matches(t, domain);
    if (Failed()) return kSpfPermError;
    if (match) {
      switch (t.qualifier) {
        case '-': return kSpfFail;
        case '~': return kSpfSoftFail;
        case '?': return kSpfNeutral;
        default: return kSpfPass;
      }
    }
  }
  if (hasRedirect) {
    if (!CountTerm()) return kSpfPermError;
    std::string target;
    if (!Expand(redirect, domain, target)) {
      Fail(Error::kPerm);
      return kSpfPermError;
    }
    CutToLength(target);
    if (!IsLookupDomain(target)) {
      Fail(Error::kPerm);
      return kSpfPermError;
    }
    const uint8_t r = Check(target);
    if (Failed()) return kSpfPermError;
    return r == kSpfNone ? static_cast<uint8_t>(kSpfPermError) : r;
  }
  return kSpfNeutral;
}

uint8_t Checker::Check(const std::string& domain) {
  if (depth_ >= kMaxDepth) {
    Fail(Error::kPerm);
    return kSpfPermError;
  }
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } guard(depth_);
  const std::vector<std::string>* found = nullptr;
  const core::DnsOutcome o = Resolve(domain, core::kDnsTXT, found);
  if (o == core::DnsOutcome::kTemporaryFailure) {
    Fail(Error::kTemp);
    return kSpfTempError;
  }
  if (o != core::DnsOutcome::kAnswers) return kSpfNone;
  const std::string* record = nullptr;
  for (const std::string& t : *found) {
    if (t.size() < 6 || Lower(t[0]) != 'v' || t[1] != '=' || Lower(t[2]) != 's' ||
        Lower(t[3]) != 'p' || Lower(t[4]) != 'f' || t[5] != '1' || (t.size() > 6 && t[6] != ' '))
      continue;
    if (record) {
      Fail(Error::kPerm);
      return kSpfPermError;
    }
    record = &t;
  }
  if (!record) return kSpfNone;
  for (char c : *record) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      Fail(Error::kPerm);
      return kSpfPermError;
    }
  }
  return Evaluate(domain, *record);
}

}  // namespace

uint8_t CheckSPFDomain(const std::string& clientIP, const std::string& domain,
                       const std::string& sender, const std::string& heloName,
                       core::TResolver& resolver) {
  try {
    Address ip;
    if (!ParseAddress(clientIP, ip)) return kSpfPermError;
    if (!IsLookupDomain(domain)) return kSpfNone;
    Checker c(ip, sender, heloName, resolver);
    const uint8_t r = c.Check(domain);
    switch (c.error()) {
      case Checker::Error::kTemp: return kSpfTempError;
      case Checker::Error::kPerm: return kSpfPermError;
      default: return r;
    }
  } catch (...) {  // allocation
    return kSpfPermError;
  }
}

uint8_t CheckSPF(const std::string& clientIP, const std::string& sender,
                 const std::string& heloName, core::TResolver& resolver) {
  std::string s = sender;
  if (s.empty()) s = "postmaster@" + heloName;
  const size_t at = s.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : s.substr(at + 1);
  if (domain.empty()) return kSpfPermError;
  return CheckSPFDomain(clientIP, domain, s, heloName, resolver);
}

uint8_t CheckSPF(const std::string& clientIP, const std::string& sender,
                 const std::string& heloName) {
  try {
    std::unique_ptr<core::TResolver> r = core::NewConfiguredResolver();
    if (!r) return kSpfTempError;
    return CheckSPF(clientIP, sender, heloName, *r);
  } catch (...) {  // parsing outside SPF records
    return kSpfPermError;
  }
}

bool ExpandSPFMacros(const std::string& text, const std::string& clientIP,
                     const std::string& domain, const std::string& sender,
                     const std::string& heloName, std::string& out) {
  Address ip;
  if (!ParseAddress(clientIP, ip)) return false;
  core::TTableResolver none;
  Checker c(ip, sender, heloName, none);
  try {
    return c.Expand(text, domain, out);
  } catch (...) {  // parsing an outside macro text
    return false;
  }
}

}  // namespace antispam
