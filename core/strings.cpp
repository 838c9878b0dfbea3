// Number, string and deadline helpers. Every function here is a pure
// function of its arguments (the deadline pair reads the process clock); none
// keeps state, none locks.
#include "core/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/codepage.h"

namespace core {

namespace {

inline bool IsTrimmable(char c) { return static_cast<unsigned char>(c) <= 32; }

inline bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

inline bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmable(s[b])) ++b;
  while (e > b && IsTrimmable(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------- Numbers

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Texts of any length are read whole; the value wraps at 32 bits, so only
// the last eight characters decide the result.
uint32_t HexToInt(std::string_view s) {
  uint32_t r = 0;
  for (char c : s) r = r * 16u + static_cast<uint32_t>(HexDigitValue(c));
  return r;
}

std::string IntToHexStr(int32_t v, bool noPad) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(v), 16);
  std::string out(buf, res.ptr);
  for (char& c : out) c = platform::AnsiUpperChar(c);
  if (!noPad && (out.size() % 2) == 1) out.insert(out.begin(), '0');
  return out;
}

std::string StringToHexLower(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

// The decimal separator is always "." (the stored and displayed forms of this
// system do not follow a locale). Rounding is half away from zero on the
// shortest decimal form that reads back as the same double, so 2.675 with two
// decimals gives "2.68" as a person expects. More than 18 decimals are not
// written: the count is capped at 18. Infinite and not-a-number values give
// "INF", "-INF" and "NAN"; with a count of 0 or less a value outside the
// 64-bit range gives the nearest 64-bit limit.
std::string FloatToStrDecimals(int decimals, double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  if (decimals <= 0) {
    double t = std::trunc(v);
    int64_t n;
    if (t >= 9223372036854775807.0)
      n = std::numeric_limits<int64_t>::max();
    else if (t <= -9223372036854775808.0)
      n = std::numeric_limits<int64_t>::min();
    else
      n = static_cast<int64_t>(t);
    return std::to_string(n);
  }
  if (decimals > 18) decimals = 18;

  // Shortest scientific form: d.ddddde[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  {
    std::string_view es = sci.substr(ePos + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
  }
  // value = 0.d1d2d3... * 10^(exp10 + 1); the integer part has pointPos digits.
  int pointPos = exp10 + 1;
  // Digits kept: integer part plus the requested decimals.
  int keep = pointPos + decimals;
  std::string kept;  // digit string, with pointPos adjusted
  if (keep < 0) {
    kept = "";
  } else {
    if (static_cast<int>(digits.size()) > keep) {
      bool roundUp = digits[static_cast<size_t>(keep)] >= '5';
      kept = digits.substr(0, static_cast<size_t>(keep));
      if (roundUp) {
        int i = keep - 1;
        while (i >= 0) {
          if (kept[static_cast<size_t>(i)] == '9') {
            kept[static_cast<size_t>(i)] = '0';
            --i;
          } else {
            ++kept[static_cast<size_t>(i)];
            break;
          }
        }
        if (i < 0) {
          kept.insert(kept.begin(), '1');
          ++pointPos;
        }
      }
    } else {
      kept = digits;
      kept.append(static_cast<size_t>(keep) - digits.size(), '0');
    }
  }
  // Lay the digits out around the point.
  std::string intPart, fracPart;
  if (pointPos <= 0) {
    intPart = "0";
    fracPart.assign(static_cast<size_t>(std::min(-pointPos, decimals)), '0');
    fracPart += kept;
  } else {
    intPart = kept.substr(0, static_cast<size_t>(pointPos));
    fracPart = kept.substr(static_cast<size_t>(pointPos));
  }
  fracPart.resize(static_cast<size_t>(decimals), '0');
  bool allZero = std::all_of(intPart.begin(), intPart.end(), [](char c) { return c == '0'; }) &&
                 std::all_of(fracPart.begin(), fracPart.end(), [](char c) { return c == '0'; });
  std::string out;
  if (negative && !allZero) out.push_back('-');
  out += intPart;
  out.push_back('.');
  out += fracPart;
  return out;
}

namespace {

// The common reader of both StrToNum forms. Returns the magnitude read
// (saturated, never wrapping), whether it is hexadecimal, the sign and
// whether the whole text was read.
struct NumScan {
  uint64_t magnitude = 0;
  bool saturated = false;
  bool hex = false;
  bool negative = false;
  bool whole = false;
  bool anyDigit = false;
};

NumScan ScanNumber(std::string_view s) {
  NumScan r;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    r.negative = s[i] == '-';
    ++i;
  }
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    r.hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    r.hex = true;
    i += 2;
  }
  const uint64_t base = r.hex ? 16 : 10;
  for (; i < s.size(); ++i) {
    char c = s[i];
    uint64_t d;
    if (r.hex) {
      if (!IsHexDigit(c)) break;
      d = static_cast<uint64_t>(HexDigitValue(c));
    } else {
      if (c < '0' || c > '9') break;
      d = static_cast<uint64_t>(c - '0');
    }
    r.anyDigit = true;
    if (r.magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) {
      r.saturated = true;
      r.magnitude = std::numeric_limits<uint64_t>::max();
    } else if (!r.saturated) {
      r.magnitude = r.magnitude * base + d;
    }
  }
  r.whole = i >= s.size();
  return r;
}

// Applies the sign to a magnitude within the range of a signed type of the
// given width. Decimal values past the range give the nearest limit;
// hexadecimal values that fill the width are taken as its two's-complement
// bit pattern ("$FFFFFFFF" is -1), as IntToHexStr writes negative values.
template <typename T>
T SignedFrom(uint64_t magnitude, bool saturated, bool hex, bool negative) {
  using U = std::make_unsigned_t<T>;
  const uint64_t umax = static_cast<uint64_t>(std::numeric_limits<U>::max());
  const uint64_t smax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (hex && !saturated && magnitude <= umax) {
    U bits = static_cast<U>(magnitude);
    if (negative) bits = static_cast<U>(U(0) - bits);
    return static_cast<T>(bits);
  }
  if (negative) {
    if (saturated || magnitude > smax) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(magnitude));
  }
  if (saturated || magnitude > smax) return std::numeric_limits<T>::max();
  return static_cast<T>(magnitude);
}

}  // namespace

// Reading stops at the first character that is no digit of the base; when
// it stops early, the 32-bit form drops the sign ("-5 " gives 5) while the
// 64-bit form keeps it. Magnitudes past the range give the nearest limit.
int32_t StrToNum(std::string_view s) {
  NumScan r = ScanNumber(s);
  if (!r.anyDigit) return 0;
  bool negative = r.whole ? r.negative : false;
  return SignedFrom<int32_t>(r.magnitude, r.saturated, r.hex, negative);
}

int64_t StrToNum64(std::string_view s) {
  NumScan r = ScanNumber(s);
  if (!r.anyDigit) return 0;
  return SignedFrom<int64_t>(r.magnitude, r.saturated, r.hex, r.negative);
}

// At most nine fraction characters are read; later ones are ignored (their
// weight is below the 32-bit power of ten the reading uses).
double StrToFloatNeutral(std::string_view s) {
  if (s.empty()) return 0.0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t point = s.find('.');
  if (point == std::string_view::npos) point = s.find(',');
  double result;
  if (point == std::string_view::npos) {
    result = static_cast<double>(static_cast<uint32_t>(StrToNum(s)));
  } else {
    std::string_view intPart = s.substr(0, point);
    std::string_view frac = s.substr(point + 1);
    if (frac.size() > 9) frac = frac.substr(0, 9);
    double ip = static_cast<double>(static_cast<uint32_t>(StrToNum(intPart)));
    double fp = static_cast<double>(static_cast<uint32_t>(StrToNum(frac)));
    double scale =
        static_cast<double>(IntegerPower(10, static_cast<int32_t>(frac.size())));
    result = ip + fp / scale;
  }
  return negative ? -result : result;
}

int32_t IntegerPower(int32_t base, int32_t exponent) {
  if (exponent <= 0) return 1;
  uint32_t result = 1;
  uint32_t b = static_cast<uint32_t>(base);
  uint32_t e = static_cast<uint32_t>(exponent);
  while (e != 0) {
    if (e & 1u) result *= b;
    b *= b;
    e >>= 1;
  }
  return static_cast<int32_t>(result);
}

uint32_t RotateLeft32(uint32_t v, int count) {
  unsigned n = static_cast<unsigned>(count) & 31u;
  if (n == 0) return v;
  return (v << n) | (v >> (32u - n));
}

uint32_t SwapBytes32(uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

double LinearMap(double x0, double x1, double y0, double y1, double x) {
  const double slope = (y1 - y0) / (x1 - x0);
  return y0 + (x - x0) * slope;
}

bool IsNumberString(std::string_view s, bool allowHex) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c >= '0' && c <= '9') continue;
    if (allowHex && IsHexDigit(c)) continue;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- Trimming

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsTrimmable(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsTrimmable(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimBlanksRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// ---------------------------------------------------------------- Fields and lists

namespace {

std::string ExtractFieldFrom(std::string_view s, int index, char sep, bool rest, bool noTrim) {
  if (s.empty() || index < 0) return std::string();
  if (!noTrim) {
    s = TrimView(s);
    if (s.empty()) return std::string();
  }
  size_t start = 0;
  for (int k = 0; k < index; ++k) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) return std::string();
    start = p + 1;
  }
  std::string_view field;
  if (rest) {
    field = s.substr(start);
  } else {
    size_t end = s.find(sep, start);
    field = end == std::string_view::npos ? s.substr(start) : s.substr(start, end - start);
  }
  return std::string(TrimView(field));
}

}  // namespace

std::string ExtractField(std::string_view s, int index, char sep, bool rest, bool noTrim) {
  return ExtractFieldFrom(s, index, sep, rest, noTrim);
}

std::string ExtractFieldCollapsed(std::string_view s, int index, char sep, bool rest,
                                  bool noTrim) {
  if (s.empty()) return std::string();
  // Every run of separators counts as one.
  std::string collapsed;
  collapsed.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep && i + 1 < s.size() && s[i + 1] == sep) continue;
    collapsed.push_back(s[i]);
  }
  return ExtractFieldFrom(collapsed, index, sep, rest, noTrim);
}

bool SplitString(std::string_view s, char sep, TStringList& list, bool trimItems) {
  list.clear();
  if (s.empty()) return false;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find(sep, start);
    size_t end = p == std::string_view::npos ? s.size() : p;
    std::string_view item = s.substr(start, end - start);
    if (trimItems) {
      item = TrimView(item);
      if (!item.empty()) list.emplace_back(item);
    } else {
      list.emplace_back(item);
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return true;
}

bool SplitToArray(std::string_view s, char sep, TStringArray& arr, bool trimItems) {
  return SplitString(s, sep, arr, trimItems);
}

std::string Copy(std::string_view s, int index, int count) {
  int64_t idx = index < 1 ? 1 : index;
  int64_t len = static_cast<int64_t>(s.size());
  if (idx > len || count <= 0) return std::string();
  int64_t n = std::min<int64_t>(count, len - idx + 1);
  return std::string(s.substr(static_cast<size_t>(idx - 1), static_cast<size_t>(n)));
}

std::string CopyRange(std::string_view s, int from, int to) {
  int64_t count = static_cast<int64_t>(to) - static_cast<int64_t>(from) + 1;
  if (count <= 0) return std::string();
  if (count > std::numeric_limits<int>::max()) count = std::numeric_limits<int>::max();
  return Copy(s, from, static_cast<int>(count));
}

int Pos(std::string_view sub, std::string_view s) {
  if (sub.empty() || sub.size() > s.size()) return 0;
  size_t p = s.find(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

// A width below 1 cannot cut anything: the result is "".
std::string WrapChunks(std::string_view s, std::string_view prefix, std::string_view suffix,
                       int width) {
  if (s.empty() || width < 1) return std::string();
  const size_t w = static_cast<size_t>(width);
  const size_t pieces = (s.size() + w - 1) / w;
  std::string out;
  out.reserve(s.size() + pieces * (prefix.size() + suffix.size()));
  for (size_t i = 0; i < s.size(); i += w) {
    out += prefix;
    out += s.substr(i, w);
    out += suffix;
  }
  return out;
}

// ---------------------------------------------------------------- Search

int FindSubstring(std::string_view sub, std::string_view s, int start, int endPos,
                  bool wholeWord) {
  if (sub.empty() || s.empty()) return 0;
  const int64_t len = static_cast<int64_t>(s.size());
  int64_t st = start < 1 ? 1 : start;
  int64_t en = (endPos <= 0 || endPos > len) ? len : endPos;
  if (en < st) return 0;
  const int64_t subLen = static_cast<int64_t>(sub.size());
  for (int64_t i = st; i <= en; ++i) {
    if (s[static_cast<size_t>(i - 1)] != sub[0]) continue;
    if (i + subLen - 1 > len) return 0;
    if (s.compare(static_cast<size_t>(i - 1), sub.size(), sub) != 0) continue;
    if (wholeWord) {
      if (i > st && IsAsciiAlnum(s[static_cast<size_t>(i - 2)])) continue;
      int64_t last = i + subLen - 1;
      if (last < en && IsAsciiAlnum(s[static_cast<size_t>(last)])) continue;
    }
    return static_cast<int>(i);
  }
  return 0;
}

// Overlapping occurrences count, so the last occurrence is simply the
// right-most one.
int LastSubstrPos(std::string_view sub, std::string_view s) {
  if (sub.empty() || s.empty()) return 0;
  size_t p = s.rfind(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int LastCharPos(char c, std::string_view s) {
  size_t p = s.rfind(c);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

// A negative N never ends the walk early, so it gives the last occurrence,
// as a text holding fewer than N + 1 occurrences does.
int NthCharPos(char c, std::string_view s, int n) {
  int found = -1;
  int result = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != c) continue;
    ++found;
    result = static_cast<int>(i + 1);
    if (found == n) break;
  }
  return result;
}

bool BufferEndsWith(std::string_view suffix, const void* buffer, size_t length) {
  if (length < suffix.size()) return false;
  if (suffix.empty()) return true;
  const char* p = static_cast<const char*>(buffer) + (length - suffix.size());
  return std::memcmp(p, suffix.data(), suffix.size()) == 0;
}

namespace {

// Standard glob matching with "*" (any run, empty included) and "?" (one
// character), case-sensitive. Greedy with a single back-track point at the
// last star seen: when a later piece fails, the last star takes one more
// character and the rest is tried again. Earlier stars never need to be
// revisited, because the last star can absorb whatever an earlier one would
// have taken. Time O(len(t) * len(m)) at worst, linear on usual masks.
bool GlobMatch(std::string_view t, std::string_view m) {
  size_t ti = 0, mi = 0;
  size_t starMi = std::string_view::npos, starTi = 0;
  while (ti < t.size()) {
    if (mi < m.size() && m[mi] == '*') {
      starMi = mi++;
      starTi = ti;
    } else if (mi < m.size() && (m[mi] == '?' || m[mi] == t[ti])) {
      ++ti;
      ++mi;
    } else if (starMi != std::string_view::npos) {
      mi = starMi + 1;
      ti = ++starTi;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  return mi == m.size();
}

}  // namespace

// The system's rule is the recursive one: a lone "*" left in the mask
// matches anything; an exhausted text matches only an exhausted mask; a star
// either stands for nothing or takes one more character; "?" and equal
// characters move both on. It equals standard glob matching except at the
// end of the text: there only "" or a single "*" may be left of the mask, so
// 'a' does not match 'a**' although it matches 'a*'. Hence:
//  - a mask ending in fewer than two stars: standard glob;
//  - a mask ending in two or more stars: the mask minus its last star must
//    glob-match the text minus its last character (the second-to-last star
//    has to be left while some text remains; from there the last star takes
//    the rest), which needs a text of at least one character.
// Texts and masks take part whole, whatever their length, and a zero byte is
// an ordinary character.
bool MatchWildcard(std::string_view text, std::string_view mask) {
  if (mask.find_first_of("*?") == std::string_view::npos) return text == mask;
  size_t trailingStars = 0;
  while (trailingStars < mask.size() && mask[mask.size() - 1 - trailingStars] == '*')
    ++trailingStars;
  if (trailingStars >= 2) {
    if (text.empty()) return false;
    return GlobMatch(text.substr(0, text.size() - 1), mask.substr(0, mask.size() - 1));
  }
  return GlobMatch(text, mask);
}

// ---------------------------------------------------------------- Editing

void ReplaceSubstring(std::string& s, std::string_view oldPattern, std::string_view newPattern,
                      bool caseSensitive, bool replaceAll) {
  if (oldPattern.empty() || s.size() < oldPattern.size()) return;
  std::string upperOld;
  if (!caseSensitive) upperOld = platform::AnsiUpperCase(oldPattern);
  auto matchesAt = [&](size_t i) {
    if (caseSensitive) return s.compare(i, oldPattern.size(), oldPattern) == 0;
    for (size_t k = 0; k < upperOld.size(); ++k)
      if (platform::AnsiUpperChar(s[i + k]) != upperOld[k]) return false;
    return true;
  };
  std::string out;
  size_t i = 0;
  size_t copiedUpTo = 0;
  bool changed = false;
  while (i + oldPattern.size() <= s.size()) {
    if (matchesAt(i)) {
      out.append(s, copiedUpTo, i - copiedUpTo);
      out.append(newPattern);
      i += oldPattern.size();
      copiedUpTo = i;
      changed = true;
      if (!replaceAll) break;
    } else {
      ++i;
    }
  }
  if (!changed) return;
  out.append(s, copiedUpTo, std::string::npos);
  s = std::move(out);
}

std::string PadLeft(std::string_view s, uint16_t width, char fill, bool truncate) {
  if (s.size() < width) {
    std::string out(width - s.size(), fill);
    out += s;
    return out;
  }
  if (s.size() > width && truncate) return std::string(s.substr(0, width));
  return std::string(s);
}

std::string PadRight(std::string_view s, uint16_t width, char fill, bool truncate) {
  if (s.size() < width) {
    std::string out(s);
    out.append(width - s.size(), fill);
    return out;
  }
  if (s.size() > width && truncate) return std::string(s.substr(0, width));
  return std::string(s);
}

void CutAtMarker(std::string& s, std::string_view marker) {
  if (marker.empty()) return;
  size_t from = 0;
  for (;;) {
    size_t p = s.find(marker, from);
    if (p == std::string::npos) return;
    size_t after = p + marker.size();
    if (after >= s.size() || s[after] != marker[0]) {
      s = Trim(std::string_view(s).substr(0, p));
      return;
    }
    // A marker followed by its own first character is an escape: drop one
    // copy and keep the literal character that follows.
    s.erase(p, marker.size());
    from = p + 1;
  }
}

// A "/*" without a later "*/", and a "*/" before the first "/*", are left in
// the line as they are.
std::string StripComments(std::string_view line) {
  std::string s(line);
  if (s.find('#') != std::string::npos) CutAtMarker(s, "#");
  if (s.find("// ") != std::string::npos) CutAtMarker(s, "// ");
  size_t open = s.find("/*");
  if (open != std::string::npos) {
    size_t close = s.find("*/");
    if (close != std::string::npos && close > open) {
      s.erase(open, close - open + 2);
      s = Trim(s);
    }
  }
  return s;
}

bool HasCharsOfClass(std::string_view s, int cls) {
  if (cls < 0 || cls > 2) return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((cls == 0 || cls == 2) && c >= 128) return true;
    if ((cls == 1 || cls == 2) && c < 32) return true;
  }
  return false;
}

bool HasWideCharsOfClass(std::u16string_view s, int cls) {
  if (cls < 0 || cls > 2) return false;
  for (char16_t c : s) {
    if ((cls == 0 || cls == 2) && c >= 128) return true;
    if ((cls == 1 || cls == 2) && c < 32) return true;
  }
  return false;
}

bool IsTrueString(std::string_view s) {
  return s == "1" || platform::AsciiLowerCase(s) == "true";
}

// ---------------------------------------------------------------- Deadlines

void SetDeadline(uint32_t milliseconds, platform::DateTime& deadline) {
  deadline = platform::Now() + static_cast<double>(milliseconds) / platform::kMsPerDay;
}

bool DeadlinePassed(platform::DateTime deadline) { return platform::Now() >= deadline; }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace core
