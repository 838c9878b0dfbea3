// The URI list of the rule engine: see sauri.h.
#include "antispam/sauri.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "core/hosts.h"
#include "platform/codepage.h"

namespace antispam {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((s[i] | 0x20) != prefix[i]) return false;
  return true;
}

// "%XX" escapes of printable characters decoded; controls, blanks, bytes
// above 126 and the delimiters stay escaped; bare controls, blanks, high
// bytes, '"', '%', '<' and '>' become escapes.
std::string DecodePrintableEscapes(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      const char hi = s[i + 1], lo = s[i + 2];
      const bool kept = (hi < '2' || hi > '7') || (hi == '2' && lo == '0') ||
                        (hi == '7' && (lo | 0x20) == 'f');
      if (kept) {
        out.append(s.substr(i, 3));
      } else {
        out += static_cast<char>(HexValue(hi) * 16 + HexValue(lo));
      }
      i += 2;
    } else if (c <= 0x20 || c >= 0x7f || c == '"' || c == '%' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool HasEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2])) return true;
  return false;
}

// "&#NN;" and "&#xNN;" of printable characters decoded, and the numeric
// forms of the other Unicode full stops read as ".".
std::string DecodeCharacterReferences(std::string_view s) {
  if (s.find("&#") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&' || i + 2 >= s.size() || s[i + 1] != '#') {
      out += s[i];
      continue;
    }
    const bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
    size_t j = i + (hex ? 3 : 2);
    uint32_t v = 0;
    size_t digits = 0;
    while (j < s.size() && (hex ? IsHex(s[j]) : IsDigit(s[j])) && digits < 12) {
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? HexValue(s[j]) : s[j] - '0');
      ++j;
      ++digits;
    }
    if (digits == 0 || j >= s.size() || s[j] != ';') {
      out += s[i];
      continue;
    }
    if (v >= 33 && v <= 126) {
      out += static_cast<char>(v);
    } else if (v == 0x3002 || v == 0xff0e || v == 0xff61) {
      out += '.';
    } else {
      out.append(s.substr(i, j + 1 - i));
    }
    i = j;
  }
  return out;
}

// One dotted part of a numeric host as a decimal (hexadecimal "0x..",
// octal "0.." of at most three digits); other leading zeros dropped, so a
// part of zeros becomes "".
std::string NumericPart(std::string part) {
  if (part.size() > 2 && part[0] == '0' && (part[1] | 0x20) == 'x') {
    uint64_t v = 0;
    for (size_t i = 2; i < part.size(); ++i) v = v * 16 + static_cast<uint64_t>(HexValue(part[i]));
    part = std::to_string(v);
  }
  size_t zeros = 0;
  while (zeros < part.size() && part[zeros] == '0') ++zeros;
  std::string rest = part.substr(zeros);
  auto octal = [](const std::string& r) {
    if (r.empty() || r.size() > 3) return false;
    if (r[0] >= '4' && r[0] <= '7' && r.size() > 2) return false;
    if (r[0] < '1' || r[0] > '7') return false;
    for (char c : r)
      if (c < '0' || c > '7') return false;
    return true;
  };
  if (zeros > 0 && octal(rest)) {
    unsigned v = 0;
    for (char c : rest) v = v * 8 + static_cast<unsigned>(c - '0');
    return std::to_string(v);
  }
  return rest;
}

bool IsNumberPart(std::string_view p) {
  if (p.size() > 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
    for (size_t i = 2; i < p.size(); ++i)
      if (!IsHex(p[i])) return false;
    return true;
  }
  if (p.empty()) return false;
  for (char c : p)
    if (!IsDigit(c)) return false;
  return true;
}

// The dotted address of a 32-bit number written as hexadecimal digits: its
// first eight digits, two a byte.
std::string AddressOfHexDigits(const std::string& hex) {
  std::string out;
  for (size_t b = 0; b < 4; ++b) {
    int v = HexValue(hex[2 * b]) * 16 + HexValue(hex[2 * b + 1]);
    if (b) out += '.';
    out += std::to_string(v);
  }
  return out;
}

// The dotted address of a numeric host; "" when it is none.
std::string NumericHostAddress(const std::string& host) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = host.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(host.substr(start, dot - start));
  parts.push_back(host.substr(start));
  if (parts.size() == 4) {
    for (const auto& p : parts)
      if (!IsNumberPart(p)) return {};
    return NumericPart(parts[0]) + "." + NumericPart(parts[1]) + "." + NumericPart(parts[2]) +
           "." + NumericPart(parts[3]);
  }
  if (parts.size() != 1 || !IsNumberPart(host)) return {};
  char buf[32];
  if (host.size() > 2 && host[0] == '0' && (host[1] | 0x20) == 'x') {
    // the last eight hexadecimal digits
    std::string digits = host.substr(2);
    if (digits.size() > 8) digits = digits.substr(digits.size() - 8);
    uint64_t v = 0;
    for (char c : digits) v = v * 16 + static_cast<uint64_t>(HexValue(c));
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
    return AddressOfHexDigits(buf);
  }
  // a decimal beyond 64 bits saturates; beyond 32 bits its leading
  // hexadecimal digits are taken
  uint64_t v = 0;
  for (char c : host) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return AddressOfHexDigits(buf);
}

// A cooked link split as "scheme://" [user "@"] host [":" port] rest.
struct LinkParts {
  std::string proto, auth, host, rest, port;
  bool hasPort = false;
};

// The first "http:" or "https:" link inside the rest of a link, up to "&"
// or "#", when it holds a dot.
void InnerLink(const std::string& rest, std::vector<std::string>& inner) {
  const std::string lower = platform::AsciiLowerCase(rest);
  size_t at = std::min(lower.find("http:"), lower.find("https:"));
  if (at == std::string::npos) return;
  size_t end = rest.find_first_of("&#", at);
  std::string target = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (target.size() > target.find(':') + 1 && target.find('.') != std::string::npos)
    inner.push_back(target);
}

bool SplitLink(const std::string& link, LinkParts& out) {
  size_t sep = link.find("://");
  if (sep == std::string::npos) return false;
  out.proto = platform::AsciiLowerCase(link.substr(0, sep + 3));
  if (out.proto != "http://" && out.proto != "https://") return false;
  out.proto = link.substr(0, sep + 3);
  size_t p = sep + 3;
  size_t authEnd = link.find_first_of("@/?#", p);
  if (authEnd != std::string::npos && link[authEnd] == '@') {
    out.auth = link.substr(p, authEnd + 1 - p);
    p = authEnd + 1;
  }
  size_t hostEnd = link.find_first_of("/?#:", p);
  if (hostEnd == std::string::npos) hostEnd = link.size();
  if (hostEnd == p) return false;
  out.host = link.substr(p, hostEnd - p);
  out.rest = link.substr(hostEnd);
  if (!out.rest.empty() && out.rest[0] == ':') {
    size_t k = 1;
    while (k < out.rest.size() && IsDigit(out.rest[k])) ++k;
    out.port = out.rest.substr(1, k - 1);
    out.hasPort = !out.port.empty();
  }
  return true;
}

// The forms of one link (not the link itself); a link it holds goes to
// `inner`.
void AddHostForms(const std::string& nuri, std::vector<std::string>& forms,
                  std::vector<std::string>& inner) {
  LinkParts l;
  if (!SplitLink(nuri, l)) return;
  const bool http = l.proto == "http://";  // as written: "HTTP://" is not
  const std::string port = l.hasPort ? l.port : (http ? "80" : "443");
  if (l.hasPort) {
    const std::string_view def = http ? ":80" : ":443";
    const size_t n = def.size();
    if (l.rest.compare(0, n, def) == 0 &&
        (l.rest.size() == n || !(IsAlnum(l.rest[n]) || l.rest[n] == '_')))
      forms.push_back(l.proto + l.host + l.rest.substr(n));
  }
  const std::string nhost = platform::AsciiLowerCase(l.host);
  std::string host;
  for (char c : l.host)
    if (static_cast<unsigned char>(c) > 0x20) host += c;
  if (host.size() != l.host.size()) forms.push_back(l.proto + host + l.rest);
  InnerLink(l.rest, inner);
  size_t userAt = host.find('@');
  if (userAt != std::string::npos && userAt > 0) {
    host = host.substr(userAt + 1);
    forms.push_back(l.proto + host + l.rest);
  }
  size_t keep = host.size();
  while (keep > 0 && !IsAlnum(host[keep - 1])) --keep;
  if (keep < host.size()) {
    host.resize(keep);
    forms.push_back(l.proto + host + l.rest);
  }
  const std::string address = NumericHostAddress(host);
  if (!address.empty()) {
    forms.push_back(l.proto + address + l.rest);
    return;
  }
  // a one-label name, as a browser completes it
  const std::string name = nhost.rfind("www.", 0) == 0 ? nhost.substr(4) : nhost;
  if (http && l.auth.empty() && nhost != "localhost" && port == "80" && !name.empty() &&
      name.find('.') == std::string::npos)
    forms.push_back(l.proto + "www." + name + ".com" + l.rest);
}

// The link as cooked before its host is looked at.
std::string CookLink(std::string uri) {
  for (char& c : uri)
    if (c == '\\') c = '/';
  if (StartsWithNoCase(uri, "http:") || StartsWithNoCase(uri, "https:")) {
    size_t colon = uri.find(':');
    size_t slashes = 0;
    while (slashes < 2 && colon + 1 + slashes < uri.size() && uri[colon + 1 + slashes] == '/')
      ++slashes;
    uri = uri.substr(0, colon + 1) + "//" + uri.substr(colon + 1 + slashes);
  }
  if (HasEscape(uri)) uri = DecodePrintableEscapes(uri);
  // a scheme-less link is taken as http
  size_t colon = uri.find(':');
  bool scheme = colon != std::string::npos && colon > 0;
  for (size_t i = 0; scheme && i < colon; ++i)
    if (!(IsAlnum(uri[i]) || uri[i] == '-' || uri[i] == '_')) scheme = false;
  if (!scheme) uri = (StartsWithNoCase(uri, "ftp.") ? "ftp://" : "http://") + uri;
  // "http://host?x" -> "http://host/?x"
  if (StartsWithNoCase(uri, "http://") || StartsWithNoCase(uri, "https://")) {
    size_t hostStart = uri.find("://") + 3;
    size_t q = uri.find_first_of("/?#", hostStart);
    if (q != std::string::npos && q > hostStart && uri[q] != '/') uri.insert(q, "/");
  }
  return DecodeCharacterReferences(uri);
}

}  // namespace

std::vector<std::string> CookedSAUris(std::string_view link) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string s) {
    if (s.size() > kSAUriMaxLength) s.resize(kSAUriMaxLength);
    if (out.size() < kSAUriMaxForms && seen.insert(s).second) out.push_back(std::move(s));
  };
  std::vector<std::string> pending{std::string(link.substr(0, kSAUriMaxLength))};
  for (size_t k = 0; k < pending.size() && out.size() < kSAUriMaxForms; ++k) {
    std::string uri;
    for (char c : pending[k])
      if (c != '\n' && c != '\r') uri += c;
    size_t a = 0, b = uri.size();
    while (a < b && IsBlank(static_cast<unsigned char>(uri[a]))) ++a;
    while (b > a && IsBlank(static_cast<unsigned char>(uri[b - 1]))) --b;
    uri = uri.substr(a, b - a);
    if (uri.size() <= 1 || uri[0] == '#' || uri[0] == '?' || uri[0] == '&' ||
        (uri[0] == '/' && (uri.size() < 2 || uri[1] != '/')))
      continue;
    add(uri);
    if (StartsWithNoCase(uri, "mailto:") || uri.find('@') < uri.find(':')) continue;
    std::string nuri = CookLink(uri);
    add(nuri);
    std::vector<std::string> forms, inner;
    AddHostForms(nuri, forms, inner);
    for (auto& f : forms) add(std::move(f));
    // each link inside is cooked in turn, within the bound of forms
    for (auto& i : inner)
      if (pending.size() < kSAUriMaxForms) pending.push_back(std::move(i));
  }
  return out;
}

namespace {

bool EndsLink(unsigned char c) {
  return IsBlank(c) || c == 0x1b || c == 0xa0 || c == '>' || c == '<' || c == '"' ||
         c == '`' || c == '}' || c == '{' || c == ']' || c == '[' || c == '|';
}

// The link starting at `start`: up to its end delimiter (at most
// kSAUriMaxLength bytes), cut at a ")" with no "(" before it, trailing
// punctuation dropped.
std::string LinkAt(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && end - start < kSAUriMaxLength &&
         !EndsLink(static_cast<unsigned char>(text[end])))
    ++end;
  std::string link(text.substr(start, end - start));
  size_t close = link.find(')');
  if (close != std::string::npos && link.find('(') > close) link.resize(close);
  static const std::string_view kTrailing = "-~!@#^&*()_+=:;'?,.";
  while (!link.empty() && kTrailing.find(link.back()) != std::string_view::npos) link.pop_back();
  return link;
}

// Finds the links with a scheme in order; each scheme's next place is
// kept, so the text is searched once whatever the number of links. A
// scheme inside a word starts none.
class LinkStarts {
 public:
  explicit LinkStarts(const std::string& lower) : lower_(lower) {}
  // The first start at or after `from` and its scheme's length; npos when
  // there is none.
  size_t Next(size_t from, size_t& schemeLength) {
    size_t best = std::string::npos;
    for (size_t k = 0; k < kCount; ++k) {
      if (next_[k] == kUnknown || (next_[k] != std::string::npos && next_[k] < from))
        next_[k] = Find(kSchemes[k], from);
      if (next_[k] < best) {
        best = next_[k];
        schemeLength = kSchemes[k].size();
      }
    }
    return best;
  }

 private:
  static constexpr size_t kCount = 3;
  static constexpr std::string_view kSchemes[kCount] = {"http://", "https://", "ftp://"};
  static constexpr size_t kUnknown = std::string::npos - 1;
  size_t Find(std::string_view scheme, size_t from) const {
    size_t p = from;
    while ((p = lower_.find(scheme, p)) != std::string::npos && p > 0 &&
           (IsAlnum(lower_[p - 1]) || lower_[p - 1] == '_'))
      ++p;
    return p;
  }
  const std::string& lower_;
  size_t next_[kCount] = {kUnknown, kUnknown, kUnknown};
};

// A bare "www." host of the text as "http://host"; "" when none.
std::string BareWwwHost(std::string_view text) {
  size_t w = text.find("www");
  if (w == std::string_view::npos) return {};
  std::string_view rest = text.substr(w, kSAUriMaxLength);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  std::string host(rest.substr(0, rest.find_first_of(" \t/\"<>")));
  size_t lastDot = host.rfind('.');
  if (lastDot == std::string::npos || host.size() - lastDot - 1 < 2) return {};
  return "http://" + host + "\n";
}

}  // namespace

std::string ExtractSAUris(std::string_view text) {
  std::string list;
  std::set<std::string> seen;
  auto add = [&](const std::string& u) {
    if (!u.empty() && list.size() + u.size() < kSAUriMaxListBytes && seen.insert(u).second)
      list += u + "\n";
  };
  const std::string lower = platform::AsciiLowerCase(text);
  LinkStarts starts(lower);
  size_t links = 0, schemeLength = 0;
  // a link's text is not searched again for links (one inside it is
  // listed among its cooked forms)
  for (size_t p = starts.Next(0, schemeLength); p != std::string::npos && links < kSAUriMaxLinks;
       p = starts.Next(p, schemeLength)) {
    std::string link = LinkAt(text, p);
    if (link.size() <= schemeLength) {
      p += schemeLength;
      continue;
    }
    ++links;
    for (const auto& form : CookedSAUris(link)) add(form);
    p += link.size();
  }
  for (size_t p = text.find("mailto:"); p != std::string::npos && links < kSAUriMaxLinks;
       p = text.find("mailto:", p + 7)) {
    ++links;
    add(core::ExtractURL(text.substr(p, kSAUriMaxLength), "mailto:", 1, true));
  }
  if (list.empty()) list = BareWwwHost(text);
  return list;
}

}  // namespace antispam
