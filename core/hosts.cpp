/*
 * Takes hosts, ports and links out of text, percent-encodes and decodes, and matches IPv4
 * addresses against patterns. The parsing functions mix 1-based positions, where 0 means not
 * found, with 0-based indexes of the standard library, so offsets shift by one between them.
 * Address matching goes from the pattern's form to a plain text comparison, a masked numeric
 * comparison or a field-by-field test. No state is kept between calls.
 */
#include "core/hosts.h"

#include <algorithm>

#include "core/strings.h"
#include "platform/codepage.h"

namespace core {

namespace {

constexpr size_t kMaxHostText = 255;

std::string Cut255(std::string s) {
  if (s.size() > kMaxHostText) s.resize(kMaxHostText);
  return s;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 0-based index of the n-th (1-based) occurrence of c, npos when fewer.
size_t NthIndex(const std::string& s, char c, int n) {
  // The search resumes one past the previous hit: in "/a/b" the second "/" is at index 2.
  size_t at = std::string::npos;
  for (int k = 0; k < n; ++k) {
    at = s.find(c, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return at;
  }
  return at;
}

// The first `keep` characters, a "/", and the characters from index `from` on.
std::string Splice(const std::string& s, size_t keep, size_t from) {
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, keep);
  out.push_back('/');
  if (from < s.size()) out.append(s, from, std::string::npos);
  return out;
}

}  // namespace

bool LooksLikeHostName(std::string_view text) { return !text.empty() && IsAsciiLetter(text.back()); }

bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& ip,
                   std::string& host, uint16_t& port) {
  std::string s = Trim(text);
  ip.clear();
  host.clear();
  port = defaultPort;
  const int open = Pos("[", s);
  const int close = Pos("]", s);
  if (open > 0 && close > 0) {
    // An IPv6 literal: the text between the first "[" and the first "]".
    ip = Trim(Copy(s, open + 1, close - open - 1));
    // Drops everything through the "]" so that colons inside the address are not taken for the
    // port separator. "[::1]:80" gives the address "::1" and leaves ":80".
    s.erase(0, static_cast<size_t>(close));
  } else {
    const int colon = Pos(":", s);
    std::string name = Trim(colon > 0 ? std::string_view(s).substr(0, static_cast<size_t>(colon - 1))
                                      : std::string_view(s));
    if (LooksLikeHostName(name))
      host = std::move(name);
    else
      ip = std::move(name);
  }
  // Searched again because the text may have been shortened above. The 1-based position of the
  // colon is also the 0-based index of the character after it.
  const int colon = Pos(":", s);
  if (colon > 0)
    port = static_cast<uint16_t>(static_cast<uint32_t>(StrToNum(std::string_view(s).substr(static_cast<size_t>(colon)))));
  ip = Cut255(std::move(ip));
  host = Cut255(std::move(host));
  return true;
}

std::string GetURLHost(std::string_view url) {
  size_t p = url.find("//");
  if (p == std::string_view::npos) return std::string();
  std::string_view rest = url.substr(p + 2);
  std::string_view hostPart = rest.substr(0, rest.find('/'));
  size_t at = hostPart.find('@');
  if (at != std::string_view::npos) hostPart.remove_prefix(at + 1);
  return Cut255(std::string(hostPart));
}

std::string GetURLDomain(std::string_view url) {
  if (url.size() <= 1) return std::string(url);
  std::string s(url);
  size_t p = s.find("://");
  if (p != std::string::npos) s.erase(0, p + 3);
  // The path goes first, so an at sign or colon inside it cannot be mistaken for user information
  // or a port.
  if (size_t slash = s.find('/'); slash != std::string::npos) s = Trim(std::string_view(s).substr(0, slash));
  // User information before an at sign is not part of the host.
  if (size_t at = s.find('@'); at != std::string::npos) s.erase(0, at + 1);
  // Must come after the user information is removed, since "name:word@host" has a colon of its
  // own.
  if (size_t colon = s.find(':'); colon != std::string::npos) s = Trim(std::string_view(s).substr(0, colon));
  if (std::count(s.begin(), s.end(), '.') > 1) {
    size_t last = s.rfind('.');
    // More than one dot means last is at least 1, so last - 1 cannot wrap. For "a.b.c" the dots
    // are at 3 and 1, leaving "b.c".
    size_t before = s.rfind('.', last - 1);
    s.erase(0, before + 1);
  }
  return Cut255(std::move(s));
}

std::string ResolveDotSegments(std::string_view path) {
  std::string s(path);
  // Each pass shortens the text, so the loop ends. "/a/b/../c" first becomes "/a/b/c" with three
  // slashes counted; the part between the second and third is then cut out, giving "/a/c".
  for (;;) {
    const size_t dots = s.find("..");
    if (dots == std::string::npos) break;
    const size_t n = dots + 1;  // 1-based position of the ".."
    s.erase(dots, 3);           // the ".." and the character after it
    const int slashes = static_cast<int>(
        std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.size())), '/'));
    // With two slashes the parent is the root: "/a/../b" becomes "/a/b" and then "/b". With fewer
    // there is no parent to drop, so "/../x" just becomes "/x".
    if (slashes == 2) {
      s = Splice(s, 0, NthIndex(s, '/', 2) + 1);
    } else if (slashes >= 3) {
      const size_t before = NthIndex(s, '/', slashes - 1);
      const size_t at = NthIndex(s, '/', slashes);
      s = Splice(s, before, at + 1);
    }
  }
  return Cut255(std::move(s));
}

std::string ExtractURL(std::string_view text, std::string_view prefix, int position,
                       bool fullURL) {
  const std::string pre = prefix.empty() ? std::string("http://") : std::string(prefix);
  int64_t start = position;
  if (position == 0) {
    // The text is lowered but the prefix is not, so a prefix with capitals is not found this way.
    start = Pos(pre, platform::AsciiLowerCase(text));
    if (start == 0) return std::string();
  }
  if (start < 1) return std::string();
  const int64_t after = start + static_cast<int64_t>(pre.size());  // first character after the prefix
  // A prefix with nothing after it is not a link.
  if (after > static_cast<int64_t>(text.size())) return std::string();
  const std::string_view stops = fullURL ? std::string_view("\n \"<", 4) : std::string_view(" \"/");
  size_t end = text.find_first_of(stops, static_cast<size_t>(after - 1));
  if (end == std::string_view::npos) end = text.size();
  std::string_view link = text.substr(static_cast<size_t>(start - 1), end - static_cast<size_t>(start - 1));
  return URLDecode(Trim(link), false);
}

std::string URLEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '/' || c == '_') {
      out += c;
    } else {
      // A plain char may be negative, which would give a negative index into kHex; a blank, byte
      // 32, becomes "%20".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string URLDecode(std::string_view text, bool keepPlus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Output is never rescanned: "%2541" yields "%41", not "A".
    if (c == '%' && i + 2 < text.size()) {  // two characters follow
      out += static_cast<char>(HexToInt(text.substr(i + 1, 2)) & 0xFFu);
      i += 3;
      continue;
    }
    out += (c == '+' && !keepPlus) ? ' ' : c;
    ++i;
  }
  return out;
}

uint32_t IPToLongWord(std::string_view ip) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k)
    v = v * 256u + static_cast<uint32_t>(StrToNum(ExtractField(ip, k, '.')));
  return v;
}

bool IsIPInSubnet(std::string_view ip, std::string_view network, int bits) {
  if (bits < 0 || bits > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A prefix of 24
  // gives 0xFFFFFF00.
  const uint32_t mask = bits == 0 ? 0u : (0xFFFFFFFFu << (32 - bits));
  return (IPToLongWord(ip) & mask) == (IPToLongWord(network) & mask);
}

bool MatchIPPattern(std::string_view ip, std::string_view pattern) {
  if (pattern.find_first_of("*-/") == std::string_view::npos) return ip == pattern;

  if (size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    // The prefix length must be a number; a block of "/abc" holds nothing.
    const std::string bitsText = Trim(pattern.substr(slash + 1));
    // At most three digits keeps the number small; 33 to 999 pass here and are refused by
    // IsIPInSubnet.
    if (bitsText.empty() || bitsText.size() > 3 ||
        !std::all_of(bitsText.begin(), bitsText.end(), IsDigit))
      return false;
    return IsIPInSubnet(ip, pattern.substr(0, slash), StrToNum(bitsText));
  }

  TStringArray want, have;
  SplitToArray(pattern, '.', want, false);
  SplitToArray(ip, '.', have, false);
  if (want.size() != 4 || have.size() != 4) return false;
  for (size_t k = 0; k < 4; ++k) {
    const std::string& w = want[k];
    // The star must be the whole field. A field such as "10-20" is compared as numbers with both
    // ends included, and other fields must be equal as text.
    if (w == "*") continue;
    if (size_t dash = w.find('-'); dash != std::string::npos) {
      const int64_t lo = StrToNum(std::string_view(w).substr(0, dash));
      const int64_t hi = StrToNum(std::string_view(w).substr(dash + 1));
      const int64_t v = StrToNum(have[k]);
      if (v < lo || v > hi) return false;
      continue;
    }
    if (w != have[k]) return false;
  }
  return true;
}

}  // namespace core
