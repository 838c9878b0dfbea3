/*
 * Decides whether a client address may send mail for a domain under the SPF policy that domain
 * publishes in DNS, and expands SPF macro text. The entry functions parse the client address and
 * build one Checker; Check finds the domain's record, Evaluate parses its terms and then tries
 * them in order, and Matches does the DNS work. An include or a redirect calls Check again on the
 * same object, so nested records share the term and void counters, the kept DNS answers and the
 * first error. That error outranks the code the nested calls return, so CheckSPFDomain looks at it
 * before using their result.
 */
#include "antispam/spf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace antispam {
namespace {

// Bounds nested Check calls. Each include or redirect also counts as a lookup term, so the limit
// of ten terms ends a long chain before this depth is reached.
constexpr int kMaxDepth = 20;
// Counted over the whole check, included and redirected records too: the tenth term passes, the
// eleventh is a permanent error.
constexpr int kMaxLookupTerms = 10;
constexpr int kMaxMxNames = 10;
constexpr int kMaxPtrNames = 10;
// Two lookups without an answer are tolerated in one check; the third is a permanent error.
constexpr int kMaxVoidLookups = 2;
constexpr size_t kMaxDomainLength = 253;
// In bytes, tested after each %{...} macro in Expand, so repeated macros cannot grow the text
// without bound.
constexpr size_t kMaxExpansion = 8192;


char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// A client address in binary form; IPv4-mapped IPv6 counts as IPv4.
struct Address {
  // When false, the address is in the first four bytes of b and the other twelve are zero.
  // ValidatedNames compares whole arrays and relies on those zeros.
  bool v6 = false;
  std::array<uint8_t, 16> b{};
};

// Strict dotted quad: four decimal parts with nothing before or after. On false, out may already
// hold some parts.
bool ParseIPv4(std::string_view t, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < t.size() && IsDigit(t[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
    // "0" passes, "01" and "256" do not. The digit loop stops after three digits, so "1234" leaves
    // a digit where a dot or the end must be and fails there.
    if (i == start || v > 255 || (i - start > 1 && t[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= t.size() || t[i] != '.') return false;
      ++i;
    }
  }
  return i == t.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated groups of 1-4 hex digits ("" is none); false past `max`.
bool HexGroups(std::string_view t, uint16_t* groups, int max, int& count) {
  count = 0;
  if (t.empty()) return true;
  size_t i = 0;
  while (true) {
    unsigned v = 0;
    size_t digits = 0;
    for (; i < t.size() && t[i] != ':'; ++i, ++digits) {
      const int h = HexValue(t[i]);
      if (h < 0 || digits >= 4) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    // An empty group fails, so a leading, trailing or doubled colon is refused here; ParseIPv6
    // cuts the text around "::" before calling. The count is tested before the write to keep it
    // inside the array.
    if (digits == 0 || count >= max) return false;
    groups[count++] = static_cast<uint16_t>(v);
    if (i == t.size()) return true;
    ++i;  // the colon
  }
}

// The text form of RFC 4291 section 2.2: eight groups, or fewer around one
// "::" (which may stand for no group), optionally ending in a dotted quad.
bool ParseIPv6(std::string_view t, uint8_t out[16]) {
  uint16_t tail[2];
  int tailGroups = 0;
  int colons = 0;
  const size_t colon = t.rfind(':');
  if (colon != std::string_view::npos && t.find('.', colon) != std::string_view::npos) {
    uint8_t q[4];
    if (!ParseIPv4(t.substr(colon + 1), q)) return false;
    tail[0] = static_cast<uint16_t>((q[0] << 8) | q[1]);
    tail[1] = static_cast<uint16_t>((q[2] << 8) | q[3]);
    tailGroups = 2;
    colons = 1;  // the quad's two groups have one more colon between them
    t = t.substr(0, colon + 1);
    for (char c : t) colons += c == ':';
    // The quad stands in the last group's place: the text before it ends in
    // a colon that belongs to a "::" or separates the quad.
    if (t.size() >= 2 && t[t.size() - 2] == ':') {
      // Three colons before the quad are never valid. With exactly two, the text keeps its "::"
      // and the quad simply follows the gap.
      if (t.size() >= 3 && t[t.size() - 3] == ':') return false;
    } else {
      // Here the last colon only separates the quad from the group before it. Left in place,
      // HexGroups would see an empty last group and refuse the text.
      t.remove_suffix(1);
      if (t.empty()) return false;
    }
  } else {
    for (char c : t) colons += c == ':';
  }
  if (t.empty()) return false;
  const size_t dbl = t.find("::");
  uint16_t g[8];
  int left = 0, right = 0;
  if (dbl == std::string_view::npos) {
    // Without "::" the groups must fill the address exactly: eight, or six before a dotted quad.
    if (!HexGroups(t, g, 8 - tailGroups, left) || left + tailGroups != 8) return false;
  } else {
    // Searching from dbl + 1 catches both a second "::" and ":::". The colon limit allows
    // "1:2:3:4::5:6:7:8", which has eight, but refuses "::" in front of eight full groups, which
    // has nine.
    if (t.find("::", dbl + 1) != std::string_view::npos || colons > 8) return false;
    uint16_t r[8];
    if (!HexGroups(t.substr(0, dbl), g, 8, left) ||
        !HexGroups(t.substr(dbl + 2), r, 8, right) || left + right + tailGroups > 8)
      return false;
    // The number of zero groups "::" stands for. For "::ffff:" followed by a dotted quad, left is
    // 0, right is 1 and the quad takes 2, so five groups are zero.
    const int fill = 8 - tailGroups - left - right;
    for (int k = 0; k < fill; ++k) g[left + k] = 0;
    for (int k = 0; k < right; ++k) g[left + fill + k] = r[k];
    left += fill + right;
  }
  for (int k = 0; k < tailGroups; ++k) g[left + k] = tail[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(g[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(g[k]);
  }
  return true;
}

// Expects a freshly constructed Address: v6 is set for IPv6 but not cleared for IPv4, and the
// plain IPv4 path writes only the first four bytes.
bool ParseAddress(std::string_view t, Address& a) {
  uint8_t q[4];
  if (ParseIPv4(t, q)) {
    std::memcpy(a.b.data(), q, 4);
    return true;
  }
  if (!ParseIPv6(t, a.b.data())) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), kMapped, 12) == 0) {
    // The IPv4 part must be moved to the front before the clearing below, which also wipes the
    // bytes it comes from.
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    std::memset(a.b.data() + 4, 0, 12);
    return true;
  }
  a.v6 = true;
  return true;
}

// Compares the first bits of two addresses. With 20 bits, two bytes are compared whole and the
// third under mask 0xf0; with 0 bits nothing is compared and any pair matches. The caller keeps
// bits within the address size.
bool PrefixMatch(const uint8_t* x, const uint8_t* y, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

// Digits come out lowest first and are then written back in reverse. The do loop makes 0 print as
// "0", and the buffer holds four digits, enough for the byte values passed here.
void AppendNumber(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

void AppendIPv4(std::string& out, const Address& a, bool reversed) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    AppendNumber(out, a.b[static_cast<size_t>(reversed ? 3 - i : i)]);
  }
}

// Writes 32 hex digits separated by dots. Digit n is in byte n / 2, the high half when n is even;
// reversed order starts at the low half of the last byte, as ip6.arpa names need.
void AppendNibbles(std::string& out, const Address& a, bool reversed) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    const int n = reversed ? 31 - i : i;
    const uint8_t byte = a.b[static_cast<size_t>(n / 2)];
    if (i) out += '.';
    out += kHex[n % 2 ? byte & 15 : byte >> 4];
  }
}

std::string ReverseName(const Address& a) {
  std::string out;
  if (a.v6) {
    AppendNibbles(out, a, true);
    out += ".ip6.arpa";
  } else {
    AppendIPv4(out, a, true);
    out += ".in-addr.arpa";
  }
  return out;
}

// Cuts labels from the left until the name fits.
void CutToLength(std::string& d) {
  if (d.size() <= kMaxDomainLength) return;
  size_t from = 0;
  while (d.size() - from > kMaxDomainLength) {
    const size_t dot = d.find('.', from);
    if (dot == std::string::npos) {
      // No dot is left to cut at. The empty name then fails IsLookupDomain, so an "a" term does
      // not match, while an include or redirect ends in an error.
      d.clear();
      return;
    }
    from = dot + 1;
  }
  d.erase(0, from);
}

std::string_view WithoutTrailingDots(std::string_view d) {
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return d;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// A domain usable for a lookup: labels 1-63 characters, at least two labels.
bool IsLookupDomain(std::string_view d) {
  // One trailing dot is allowed and not counted in the length. A second one leaves an empty last
  // label, which the loop refuses.
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > kMaxDomainLength || d.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = d.find('.', start);
    const size_t len = (dot == std::string_view::npos ? d.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// True for the domain itself or a name below it, ignoring case. The character before the common
// ending must be a dot, so "notmail.test" is not below "mail.test".
bool SameDomainOrSub(std::string_view name, std::string_view domain) {
  const std::string_view n = WithoutTrailingDots(name), d = WithoutTrailingDots(domain);
  if (n.size() == d.size()) return EqualNoCase(n, d);
  return n.size() > d.size() && EqualNoCase(n.substr(n.size() - d.size()), d) &&
         n[n.size() - d.size() - 1] == '.';
}

void AppendUrlEscaped(std::string& out, std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  // Taken as unsigned so that the shift gives 0 to 15 for bytes above 127 and stays inside kHex.
  for (unsigned char c : v) {
    if (IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

enum class Mechanism : uint8_t { kAll, kInclude, kA, kMx, kPtr, kIp4, kIp6, kExists };

bool MechanismByName(std::string_view name, Mechanism& m) {
  static const struct {
    std::string_view name;
    Mechanism m;
  } kNames[] = {{"all", Mechanism::kAll},   {"include", Mechanism::kInclude},
                {"a", Mechanism::kA},       {"mx", Mechanism::kMx},
                {"ptr", Mechanism::kPtr},   {"ip4", Mechanism::kIp4},
                {"ip6", Mechanism::kIp6},   {"exists", Mechanism::kExists}};
  for (const auto& n : kNames)
    if (EqualNoCase(name, n.name)) {
      m = n.m;
      return true;
    }
  return false;
}

// One object serves one check: the counters, the error and the kept answers are never reset.
class Checker {
 public:
  // `sender` and `helo` stay with the caller for the checker's life.
  Checker(const Address& ip, const std::string& sender, const std::string& helo, core::TResolver& r)
      : ip_(ip), rawSender_(sender), helo_(helo), r_(r) {}

  uint8_t Check(const std::string& domain);
  bool Expand(std::string_view text, const std::string& domain, std::string& out);

 private:
  // A mechanism of a record; its target is a view into the record, which
  // stays among the kept answers for the whole check.
  struct Term {
    char qualifier = '+';
    Mechanism mechanism = Mechanism::kAll;
    bool hasDomain = false;
    // Full length by default, so an address without a prefix must match in every bit.
    int cidr4 = 32, cidr6 = 128;
    std::string_view domainSpec;  // unexpanded; empty when absent
    Address net;
  };

  // The record must be one of the kept answers, because the terms parsed from it hold views into
  // its text.
  uint8_t Evaluate(const std::string& domain, std::string_view record);
  bool ParseTerm(std::string_view text, std::string_view& redirect, bool& hasRedirect,
                 bool& hasExp);
  // False also when the check failed (Failed()).
  bool Matches(const Term& t, const std::string& domain);

 public:
  // Errors end the check: the first one is kept and every step returns
  // at once (no exceptions: a third of real checks end in an error).
  enum class Error { kNone, kPerm, kTemp };
  Error error() const { return error_; }

 private:
  // Returns false so that a step can record its error and give up in one statement.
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
    const std::string_view n = WithoutTrailingDots(name);
    // A check asks for a handful of names: a walk beats a tree.
    for (const Kept& k : answers_) {
      if (k.type == type && EqualNoCase(k.name, n)) {
        answers = &k.answers;
        return k.outcome;
      }
    }
    // The entry is added before the question is asked, so the resolver fills it in place. Failures
    // are kept as well: a name that failed once is not asked again during this check.
    Kept& k = answers_.emplace_back();
    k.name.assign(n);
    k.type = type;
    k.outcome = r_.Resolve(name, type, k.answers);
    answers = &k.answers;
    return k.outcome;
  }
  bool CountVoid() { return ++voidLookups_ > kMaxVoidLookups ? Fail(Error::kPerm) : true; }
  // A lookup that counts toward the void limit; a temporary failure or the
  // limit fails the check (nothing is answered).
  const std::vector<std::string>& Lookup(const std::string& name, int32_t type) {
    // Lookup returns a reference, so its empty answer must outlive the call.
    static const std::vector<std::string> kNone;
    const std::vector<std::string>* answers = nullptr;
    const core::DnsOutcome o = Resolve(name, type, answers);
    if (o == core::DnsOutcome::kTemporaryFailure) {
      Fail(Error::kTemp);
      return kNone;
    }
    if (o != core::DnsOutcome::kAnswers || answers->empty()) {
      // Counted on every use, even when the outcome came from the kept answers. The caller sees an
      // empty list either way and learns from Failed() whether the limit was passed.
      CountVoid();
      return kNone;
    }
    return *answers;
  }
  bool HasAddress(const std::string& name, int c4, int c6, bool countVoid);
  // The client's PTR names confirmed by their addresses (pointing into the
  // kept answers). countVoid: a PTR lookup that finds nothing counts toward
  // the void limit (the ptr mechanism; not the %{p} macro).
  std::vector<const std::string*> ValidatedNames(bool countVoid);
  // The sender's parts for macros, taken apart at the first use.
  void SplitSender() {
    if (senderSplit_) return;
    senderSplit_ = true;
    const size_t at = rawSender_.rfind('@');
    local_ = at == std::string::npos ? std::string() : rawSender_.substr(0, at);
    senderDomain_ = at == std::string::npos ? rawSender_ : rawSender_.substr(at + 1);
    // A sender without a local part is given "postmaster", and sender_ is built from the completed
    // parts.
    if (local_.empty()) local_ = "postmaster";
    sender_ = local_ + "@" + senderDomain_;
  }

  Address ip_;
  const std::string& rawSender_;
  const std::string& helo_;
  bool senderSplit_ = false;
  // Empty until SplitSender has run; Expand calls it before reading any of them.
  std::string sender_, local_, senderDomain_;
  core::TResolver& r_;
  // depth_ falls again when a nested Check returns, while the other two only grow until the check
  // ends.
  int depth_ = 0, lookupTerms_ = 0, voidLookups_ = 0;
  Error error_ = Error::kNone;
  struct Kept {
    std::string name;  // without trailing dots
    int32_t type = 0;
    core::DnsOutcome outcome = core::DnsOutcome::kNoData;
    std::vector<std::string> answers;
  };
  std::deque<Kept> answers_;  // stays in place while it grows
  // The terms of every record the check read, in the order read; a record's
  // terms are walked by index, as an include appends its own.
  std::vector<Term> terms_;
};

// Replaces the macros in text and appends the rest as it stands. On false, out holds whatever was
// written up to that point. The %{p} macro may cause DNS lookups; the others use only the
// checker's own values and domain.
bool Checker::Expand(std::string_view text, const std::string& domain, std::string& out) {
  out.clear();
  // Backs the view in value for %{i}, so it has to live outside the switch.
  std::string computed;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      // Plain text must be printable ASCII without spaces; a space is written as "%_".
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
    if (close == std::string_view::npos || close == i + 1) return false;
    const std::string_view body = text.substr(i + 1, close - i - 1);
    // Moves to the closing brace; the loop's own step then goes past it.
    i = close;
    const char letter = body[0];
    const char lc = Lower(letter);
    std::string_view value;
    switch (lc) {
      case 's': SplitSender(); value = sender_; break;
      case 'l': SplitSender(); value = local_; break;
      case 'o': SplitSender(); value = senderDomain_; break;
      case 'd': value = domain; break;
      case 'h': value = helo_; break;
      case 'v': value = ip_.v6 ? "ip6" : "in-addr"; break;
      case 'i':
        computed.clear();
        if (ip_.v6) AppendNibbles(computed, ip_, false);
        else AppendIPv4(computed, ip_, false);
        value = computed;
        break;
      case 'p': {
        const std::vector<const std::string*> names = ValidatedNames(false);
        value = "unknown";
        for (const std::string* nm : names)
          if (SameDomainOrSub(*nm, domain)) { value = *nm; break; }
        // The order of preference is a confirmed name equal to or below the domain, then the first
        // confirmed name, then "unknown".
        if (value == "unknown" && !names.empty()) value = *names.front();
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
      // Stops growing once it reaches 1000, so a long run of digits ends at 9999 at most instead
      // of overflowing.
      if (keep < 1000) keep = keep * 10 + static_cast<size_t>(body[p] - '0');
      ++p;
    }
    if (digits && keep == 0) return false;
    bool reverse = false;
    if (p < body.size() && Lower(body[p]) == 'r') { reverse = true; ++p; }
    const std::string_view delims = body.size() > p ? body.substr(p) : std::string_view(".");
    for (char d : delims)
      if (std::strchr(".-+,/_=", d) == nullptr) return false;
    // An upper-case macro letter selects the same value, written URL-escaped.
    const bool escape = letter != lc;
    if (body.size() == 1) {  // no transformer: the value as it stands
      if (escape) AppendUrlEscaped(out, value);
      else out += value;
    } else {
      std::vector<std::string_view> parts;
      size_t from = 0;
      // Runs one step past the end so that the last part is stored too; an empty value gives one
      // empty part.
      for (size_t k = 0; k <= value.size(); ++k) {
        if (k == value.size() || delims.find(value[k]) != std::string_view::npos) {
          parts.push_back(value.substr(from, k - from));
          from = k + 1;
        }
      }
      // Reversal comes before the cut, so the parts kept are the last ones of the reversed list.
      // For "mail.example.test", "%{d2}" gives "example.test" while "%{d1r}" gives "mail".
      if (reverse) std::reverse(parts.begin(), parts.end());
      size_t first = 0;
      if (digits && keep < parts.size()) first = parts.size() - keep;
      std::string v;
      for (size_t k = first; k < parts.size(); ++k) {
        // Parts are joined with dots whichever delimiter split them: "%{l-}" turns the local part
        // "a-b" into "a.b".
        if (k > first) v += '.';
        v += parts[k];
      }
      if (escape) AppendUrlEscaped(out, v);
      else out += v;
    }
    if (out.size() > kMaxExpansion) return false;
  }
  return true;
}

// Asks for the names of the client address, then looks each one up again and keeps those whose
// addresses include the client. Without this second step, whoever runs the reverse zone could
// claim any name.
std::vector<const std::string*> Checker::ValidatedNames(bool countVoid) {
  std::vector<const std::string*> valid;
  const std::vector<std::string>* names = nullptr;
  const core::DnsOutcome o = Resolve(ReverseName(ip_), core::kDnsPTR, names);
  if (o != core::DnsOutcome::kAnswers || names->empty()) {
    // A DNS error makes the mechanism not match; no name is a void lookup.
    if (countVoid && o != core::DnsOutcome::kTemporaryFailure) CountVoid();
    return valid;
  }
  // Names past the tenth are ignored, unlike an MX answer with more than ten hosts, which is an
  // error.
  const size_t count = std::min(names->size(), static_cast<size_t>(kMaxPtrNames));
  for (size_t i = 0; i < count; ++i) {
    const std::string& n = (*names)[i];
    const std::vector<std::string>* addrs = nullptr;
    // A failed lookup only drops this name; it neither ends the check nor counts as void.
    if (Resolve(n, ip_.v6 ? core::kDnsAAAA : core::kDnsA, addrs) != core::DnsOutcome::kAnswers)
      continue;
    for (const std::string& a : *addrs) {
      Address x;
      if (ParseAddress(a, x) && x.v6 == ip_.v6 && x.b == ip_.b) {
        valid.push_back(&n);
        break;
      }
    }
  }
  return valid;
}

// Looks up the address type of the client's own family and compares with the matching prefix
// length. A false result can also mean that the check failed, so callers that go on must test
// Failed().
bool Checker::HasAddress(const std::string& name, int c4, int c6, bool countVoid) {
  const std::vector<std::string>* answers = nullptr;
  const int32_t type = ip_.v6 ? core::kDnsAAAA : core::kDnsA;
  if (countVoid) {
    // On a failure or a void lookup this is the shared empty list, so the loop below finds
    // nothing.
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

// Tells whether one term covers the client. The qualifier is left to Evaluate, which turns a match
// into a result.
bool Checker::Matches(const Term& t, const std::string& domain) {
  switch (t.mechanism) {
    case Mechanism::kAll: return true;
    case Mechanism::kIp4: return !ip_.v6 && PrefixMatch(ip_.b.data(), t.net.b.data(), t.cidr4);
    case Mechanism::kIp6: return ip_.v6 && PrefixMatch(ip_.b.data(), t.net.b.data(), t.cidr6);
    default: break;
  }
  // The three mechanisms answered above need no DNS and do not count; from here on each term uses
  // up one of the ten.
  if (!CountTerm()) return false;
  std::string expanded;
  if (t.hasDomain) {
    if (!Expand(t.domainSpec, domain, expanded)) return Fail(Error::kPerm);
    CutToLength(expanded);
  }
  // Without a domain of its own a term applies to the record's domain, which inside an include is
  // the included one, not the sender's.
  const std::string& target = t.hasDomain ? expanded : domain;
  switch (t.mechanism) {
    case Mechanism::kA:
      return IsLookupDomain(target) && HasAddress(target, t.cidr4, t.cidr6, true);
    case Mechanism::kExists:
      // Asks for an A record even when the client is IPv6; any answer is a match, whatever its
      // address.
      return IsLookupDomain(target) && !Lookup(target, core::kDnsA).empty();
    case Mechanism::kMx: {
      if (!IsLookupDomain(target)) return false;
      const std::vector<std::string>& hosts = Lookup(target, core::kDnsMX);
      if (hosts.size() > static_cast<size_t>(kMaxMxNames)) return Fail(Error::kPerm);
      for (const std::string& h : hosts) {
        if (IsLookupDomain(h) && HasAddress(h, t.cidr4, t.cidr6, false)) return true;
        // HasAddress also returns false on a temporary DNS failure, and the remaining hosts must
        // not be tried then.
        if (Failed()) return false;
      }
      return false;
    }
    case Mechanism::kPtr:
      for (const std::string* n : ValidatedNames(true))
        if (SameDomainOrSub(*n, target)) return true;
      return false;
    case Mechanism::kInclude: {
      // A target unusable for a lookup is an error here, while for a, mx and exists it just means
      // no match.
      if (!IsLookupDomain(target)) return Fail(Error::kPerm);
      const uint8_t r = Check(target);
      if (Failed()) return false;
      switch (r) {
        case kSpfPass: return true;
        // Only a pass of the included record counts as a match. Its fail does not reject the
        // client; the outer record goes on with its next term.
        case kSpfFail: case kSpfSoftFail: case kSpfNeutral: return false;
        case kSpfTempError: return Fail(Error::kTemp);
        // Reached for kSpfNone too: including a domain without an SPF record is a permanent error.
        default: return Fail(Error::kPerm);
      }
    }
    default: return Fail(Error::kPerm);
  }
}

// The form of a macro-string, without expanding it.
// The letters c, r and t belong to explanation texts only.
bool MacroSyntaxOk(std::string_view text, bool explainLetters) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i >= text.size()) return false;
    if (text[i] == '%' || text[i] == '_' || text[i] == '-') continue;
    if (text[i] != '{') return false;
    const size_t close = text.find('}', i);
    if (close == std::string_view::npos || close == i + 1) return false;
    // Only the letter is tested here; digits, "r" and delimiters are judged by Expand when the
    // text is used.
    if (!std::strchr(explainLetters ? "slodiphvcrtSLODIPHVCRT" : "slodiphvSLODIPHV", text[i + 1]))
      return false;
    i = close;
  }
  return true;
}

// The last label of a target domain that does not end with a macro: letters,
// digits and inner hyphens, not all digits.
bool DomainSpecEndOk(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // The ending depends on the macro's value, so it can only be judged after expansion.
  if (!s.empty() && s.back() == '}') return true;
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view top = s.substr(dot + 1);
  if (top.empty() || top.size() > 63 || top.front() == '-' || top.back() == '-') return false;
  bool alpha = false;
  for (char c : top) {
    if (!IsAlnum(c) && c != '-') return false;
    if (!IsDigit(c)) alpha = true;
  }
  // "example.123" is refused because its last label is all digits, and so is a name without any
  // dot, further up.
  return alpha;
}

// Reads a prefix length without sign or leading zero; "0" itself is valid. Three digits at most
// keep the sum below 1000. On false, out may hold a number above max.
bool ParseCidr(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return out <= max;
}

bool Checker::ParseTerm(std::string_view text, std::string_view& redirect, bool& hasRedirect,
                        bool& hasExp) {
  // Modifier: name "=" macro-string.
  size_t n = 0;
  while (n < text.size() && (IsAlnum(text[n]) || text[n] == '-' || text[n] == '_' || text[n] == '.')) ++n;
  // The "=" must follow the name directly, so "exists:a=b" is still read as a mechanism. A
  // qualifier in front, as in "-redirect=", also leads to the mechanism branch and fails there as
  // an unknown name.
  if (n > 0 && n < text.size() && text[n] == '=' && IsAlpha(text[0])) {
    const std::string_view name = text.substr(0, n);
    const std::string_view value = text.substr(n + 1);
    const bool isRedirect = EqualNoCase(name, "redirect"), isExp = EqualNoCase(name, "exp");
    // Unknown modifiers are checked for macro syntax, with the wider letter set, and otherwise
    // ignored.
    if (!MacroSyntaxOk(value, !isExp && !isRedirect)) return Fail(Error::kPerm);
    if (isRedirect) {
      if (hasRedirect || !DomainSpecEndOk(value)) return Fail(Error::kPerm);
      hasRedirect = true;
      redirect = value;
    } else if (isExp) {
      if (hasExp || !DomainSpecEndOk(value)) return Fail(Error::kPerm);
      // The explanation target is checked but not kept; the flag serves to refuse a second one.
      hasExp = true;
    }
    return true;
  }
  Term t;
  size_t p = 0;
  if (!text.empty() && std::strchr("+-?~", text[0])) t.qualifier = text[p++];
  size_t e = p;
  while (e < text.size() && IsAlnum(text[e])) ++e;
  if (!MechanismByName(text.substr(p, e - p), t.mechanism)) return Fail(Error::kPerm);
  std::string_view rest = text.substr(e);
  // A trailing "/n", "//n" or "/n//n" (a domain may hold "/" itself).
  auto digitsAfterSlash = [](std::string_view r) -> size_t {
    const size_t sl = r.rfind('/');
    if (sl == std::string_view::npos || sl + 1 == r.size()) return std::string_view::npos;
    for (size_t k = sl + 1; k < r.size(); ++k)
      if (!IsDigit(r[k])) return std::string_view::npos;
    return sl;
  };
  auto dualCidr = [&](std::string_view& r) -> bool {
    size_t sl = digitsAfterSlash(r);
    // With "/24//64" the last slash follows another one, so 64 becomes the IPv6 length. "/24"
    // remains and is searched again for the IPv4 length, which leaves an empty rest.
    if (sl != std::string_view::npos && sl > 0 && r[sl - 1] == '/') {
      if (!ParseCidr(r.substr(sl + 1), 128, t.cidr6)) return Fail(Error::kPerm);
      r = r.substr(0, sl - 1);
      sl = digitsAfterSlash(r);
    }
    if (sl != std::string_view::npos) {
      if (!ParseCidr(r.substr(sl + 1), 32, t.cidr4)) return Fail(Error::kPerm);
      r = r.substr(0, sl);
    }
    return true;
  };
  switch (t.mechanism) {
    case Mechanism::kAll:
      if (!rest.empty()) return Fail(Error::kPerm);
      break;
    case Mechanism::kInclude:
    case Mechanism::kExists:
      if (rest.size() < 2 || rest[0] != ':') return Fail(Error::kPerm);
      t.domainSpec = rest.substr(1);
      t.hasDomain = true;
      break;
    case Mechanism::kA:
    case Mechanism::kMx:
    case Mechanism::kPtr:
      // The prefixes are cut off first so that the remainder is either empty or ":" and a domain.
      // A ptr term takes no prefix.
      if (t.mechanism != Mechanism::kPtr && !dualCidr(rest)) return false;
      if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2) return Fail(Error::kPerm);
        t.domainSpec = rest.substr(1);
        t.hasDomain = true;
      }
      break;
    case Mechanism::kIp4:
    case Mechanism::kIp6: {
      const bool v4 = t.mechanism == Mechanism::kIp4;
      if (rest.size() < 2 || rest[0] != ':') return Fail(Error::kPerm);
      rest.remove_prefix(1);
      const size_t sl = rest.find('/');
      if (sl != std::string_view::npos) {
        if (!ParseCidr(rest.substr(sl + 1), v4 ? 32 : 128, v4 ? t.cidr4 : t.cidr6))
          return Fail(Error::kPerm);
        rest = rest.substr(0, sl);
      }
      if (v4) {
        uint8_t q[4];
        if (!ParseIPv4(rest, q)) return Fail(Error::kPerm);
        std::memcpy(t.net.b.data(), q, 4);
      } else if (!ParseIPv6(rest, t.net.b.data())) {
        return Fail(Error::kPerm);
      }
      break;
    }
  }
  if (t.hasDomain && !DomainSpecEndOk(t.domainSpec)) return Fail(Error::kPerm);
  terms_.push_back(t);
  return true;
}

uint8_t Checker::Evaluate(const std::string& domain, std::string_view record) {
  // An outer record's terms are already in the list when an include is evaluated, so this record's
  // own begin here.
  const size_t first = terms_.size();
  if (terms_.capacity() == 0) terms_.reserve(16);
  std::string_view redirect;
  bool hasRedirect = false, hasExp = false;
  size_t i = 6;  // after "v=spf1"
  while (i < record.size()) {
    if (record[i] == ' ') { ++i; continue; }
    const size_t end = std::min(record.find(' ', i), record.size());
    // All terms are parsed before any is tried. A syntax error late in the record therefore fails
    // the check even when an earlier term would have matched.
    if (!ParseTerm(record.substr(i, end - i), redirect, hasRedirect, hasExp))
      return kSpfPermError;
    i = end;
  }
  // Fixed before matching starts, so terms appended by includes are not taken for this record's.
  const size_t last = terms_.size();
  for (size_t k = first; k < last; ++k) {
    const Term t = terms_[k];  // a copy: an include appends to terms_
    const bool match = Matches(t, domain);
    // The code returned here does not tell a temporary from a permanent error; CheckSPFDomain
    // takes that from error().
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
  // Reached only when no term matched, wherever the redirect stands in the record; after an "all"
  // it has no effect.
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
    // Unlike a domain checked directly, a redirect target without a record is an error. Any other
    // result replaces this record's own.
    return r == kSpfNone ? static_cast<uint8_t>(kSpfPermError) : r;
  }
  // No term matched and there is no redirect.
  return kSpfNeutral;
}

uint8_t Checker::Check(const std::string& domain) {
  if (depth_ >= kMaxDepth) {
    Fail(Error::kPerm);
    return kSpfPermError;
  }
  // Lowers the depth again on every way out, including an exception.
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } guard(depth_);
  const std::vector<std::string>* found = nullptr;
  // Uses Resolve rather than Lookup, so a domain without TXT records does not count toward the
  // void limit.
  const core::DnsOutcome o = Resolve(domain, core::kDnsTXT, found);
  if (o == core::DnsOutcome::kTemporaryFailure) {
    Fail(Error::kTemp);
    return kSpfTempError;
  }
  if (o != core::DnsOutcome::kAnswers) return kSpfNone;
  const std::string* record = nullptr;
  for (const std::string& t : *found) {
    // The version tag must end the text or be followed by a space, so "v=spf10" is passed over
    // like any other TXT record.
    if (t.size() < 6 || Lower(t[0]) != 'v' || t[1] != '=' || Lower(t[2]) != 's' ||
        Lower(t[3]) != 'p' || Lower(t[4]) != 'f' || t[5] != '1' || (t.size() > 6 && t[6] != ' '))
      continue;
    // Two SPF records on one domain are an error, even if they are identical.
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
  // The record stays in place among the kept answers while nested checks add more, so the views
  // taken from it remain valid.
  return Evaluate(domain, *record);
}

}  // namespace

uint8_t CheckSPFDomain(const std::string& clientIP, const std::string& domain,
                       const std::string& sender, const std::string& heloName,
                       core::TResolver& resolver) {
  try {
    Address ip;
    if (!ParseAddress(clientIP, ip)) return kSpfPermError;
    // An unusable domain at the start yields "none"; the same domain as an include or redirect
    // target would be an error.
    if (!IsLookupDomain(domain)) return kSpfNone;
    Checker c(ip, sender, heloName, resolver);
    const uint8_t r = c.Check(domain);
    // The error comes first because nested calls return kSpfPermError even when a temporary DNS
    // failure ended the check.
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
  std::string built;
  const std::string* s = &sender;
  if (sender.empty()) {
    // A bounce has no sender, so the host name from the greeting provides the domain to check.
    built = "postmaster@" + heloName;
    s = &built;
  }
  const size_t at = s->rfind('@');
  // Also taken for an empty sender with an empty greeting name, as nothing then follows the "@".
  if (at == std::string::npos || at + 1 == s->size()) return kSpfPermError;
  return CheckSPFDomain(clientIP, s->substr(at + 1), *s, heloName, resolver);
}

uint8_t CheckSPF(const std::string& clientIP, const std::string& sender,
                 const std::string& heloName) {
  try {
    std::unique_ptr<core::TResolver> r = core::NewConfiguredResolver();
    // Without a resolver nothing can be decided about the sender, so the result is temporary and
    // not a verdict.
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
  // The checker needs a resolver, but only %{p} would ask it; no entries are put into this table.
  core::TTableResolver none;
  Checker c(ip, sender, heloName, none);
  try {
    // On false, out may hold part of the expansion and should not be used.
    return c.Expand(text, domain, out);
  } catch (...) {  // parsing an outside macro text
    return false;
  }
}

}  // namespace antispam
