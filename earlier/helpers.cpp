/*
 * Supplies number, text, pattern, path, MIME and header routines, most of which pass their work to
 * core and adjust the input before or the result after. ExtractField carries
 * ExtractFieldCollapsed, which carries NormalizeAroundSeparator; ApplyIPPattern carries
 * MatchIPPattern; and DecodeBase64Line serves both DecodeLine and Base64Decode. The routines share
 * no data with each other, so they can be called in any order. LoadFileToString and
 * ReadHeaderValue read files, and SetProcessAffinity goes through a hook that has to be wired
 * first.
 */
#include "earlier/helpers.h"

#include <algorithm>
#include <limits>

#include "core/codecs.h"
#include "core/hosts.h"
#include "core/mime.h"
#include "core/sqlquote.h"
#include "core/strings.h"
#include "earlier/hooks.h"
#include "platform/codepage.h"
#include "platform/fs.h"

namespace earlier {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The whole text is an integer: one optional sign, then decimal digits.
bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return core::IsNumberString(s, false);
}

}  // namespace

// ---- Numbers and texts ----

int32_t StrToNum(std::string_view s) {
  // This copy is only probed for a hexadecimal prefix behind blanks and a sign; the value itself
  // is parsed from the untouched s.
  std::string_view t = s;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  const bool hex = !t.empty() && (t.front() == '$' || t.front() == 'x' || t.front() == 'X' ||
                                  (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')));
  int64_t v = core::StrToNum64(s);
  if (hex) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  // Clamping before the cast keeps large decimals from wrapping: 3000000000 gives 2147483647 and
  // not a negative number.
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string PadLeft(std::string_view s, uint16_t width, char fill) {
  return core::PadLeft(s, width, fill, true);
}

std::string ExtractField(std::string_view s, int index, char sep, bool rest, bool noTrim) {
  if (index < 0) return {};
  std::string text = noTrim ? std::string(s) : core::Trim(s);
  // The appended separator ends the last field too, so the find for a single field below always
  // succeeds. It is added after the trimming, which could otherwise remove a blank separator
  // again.
  text.push_back(sep);
  size_t start = 0;
  for (int k = 0; k < index; ++k) {
    size_t p = text.find(sep, start);
    // A separator at the very end is the appended one, so no further field exists. With "a,b" and
    // index 2 the text is "a,b,", the second find hits position 3, and 3 + 1 reaches the size of
    // 4.
    if (p == std::string::npos || p + 1 >= text.size()) return {};
    start = p + 1;
  }
  std::string field;
  if (rest) {
    field = text.substr(start);
    // Exactly one separator is dropped, the appended one; separators that ended the original text
    // stay in the result.
    if (!field.empty() && field.back() == sep) field.pop_back();
  } else {
    field = text.substr(start, text.find(sep, start) - start);
  }
  return noTrim ? field : core::Trim(field);
}

std::string ExtractFieldCollapsed(std::string_view s, int index, char sep, bool rest,
                                  bool noTrim) {
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s) {
    // Only blanks are collapsed; tabs and other white space are copied as they are.
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed.push_back(c);
  }
  return ExtractField(collapsed, index, sep, rest, noTrim);
}

int FindSubstring(std::string_view sub, std::string_view s, int start, int endPos) {
  if (endPos < 0) return 0;
  return core::FindSubstring(sub, s, start, endPos, false);
}

bool SplitToArray(std::string_view s, char sep, std::vector<std::string>& items, bool trimItems) {
  // The answer is core's and is not worked out again after the empty items are erased, so the size
  // of items tells what was kept.
  bool any = core::SplitToArray(s, sep, items, trimItems);
  std::erase_if(items, [](const std::string& item) { return item.empty(); });
  return any;
}

std::string NormalizeAroundSeparator(std::string_view s, char sep) {
  if (s.find(sep) == std::string_view::npos) return std::string(s);
  // Only the first separator is tightened: "a  =  b = c" becomes "a=b = c".
  return core::Trim(ExtractFieldCollapsed(s, 0, sep)) + sep +
         core::Trim(ExtractFieldCollapsed(s, 1, sep, true));
}

std::string HexDigits8(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(8, '0');
  // Digits are filled from the right, four bits at a time, over a string of zeros, so 0x1A2B gives
  // "00001A2B".
  for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 15];
  return out;
}

bool HasCharsOfClass(std::string_view s, bool utf8ConversionOff) {
  if (utf8ConversionOff) return false;
  // The cast is needed because char may be signed, and bytes of 128 and above would then compare
  // as negative.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

std::string EscapeSQLQuotes(std::string_view s, bool replaceUnderscore,
                            std::string_view replacement) {
  std::string out = core::EscapeSQLQuotes(s);
  // The underscores are replaced after the quotes were doubled, so a quote inside replacement goes
  // in as it is.
  if (replaceUnderscore && !replacement.empty())
    core::ReplaceSubstring(out, "_", replacement, true, true);
  return out;
}

// ---- Patterns ----

bool ApplyWildcardMask(std::string& value, size_t maxLength, std::string_view mask) {
  if (mask.find_first_of("*?") == std::string_view::npos) return false;
  // On a mismatch value stays as it was, and the true below says only that mask was a wildcard,
  // not that it matched.
  if (core::MatchWildcard(value, mask)) value = std::string(mask.substr(0, maxLength));
  return true;
}

void ApplyIPPattern(std::string& ip, size_t maxLength, std::string& pattern) {
  // A pattern without these characters leaves both texts alone, so the later comparison is a plain
  // equality test.
  if (pattern.find_first_of("*-/") == std::string::npos) return;
  size_t slash = pattern.find('/');
  if (slash != std::string::npos) {
    int bits = core::StrToNum(std::string_view(pattern).substr(slash + 1));
    pattern = pattern.substr(0, std::min(slash, maxLength));
    if (core::IsIPInSubnet(ip, pattern, bits)) ip = pattern;
    return;
  }
  std::vector<std::string> ipParts, patParts;
  core::SplitString(ip, '.', ipParts, false);
  core::SplitString(pattern, '.', patParts, false);
  // Both lists get exactly four parts, so the loop can index them whatever came in; missing parts
  // are empty and surplus ones are dropped.
  ipParts.resize(4);
  patParts.resize(4);
  std::string rebuilt;
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = patParts[i];
    std::string part = ipParts[i];
    size_t dash = p.find('-');
    if (p == "*") {
      part = "*";
    } else if (dash != std::string::npos) {
      std::string_view lo = std::string_view(p).substr(0, dash);
      std::string_view hi = std::string_view(p).substr(dash + 1);
      if (IsIntegerText(lo) && IsIntegerText(hi) && IsIntegerText(part)) {
        int v = core::StrToNum(part);
        if (core::StrToNum(lo) <= v && v <= core::StrToNum(hi)) part = p;
      }
    }
    if (i) rebuilt += '.';
    rebuilt += part;
  }
  ip = rebuilt;
}

bool MatchIPPattern(std::string_view ip, std::string_view pattern) {
  // ApplyIPPattern rewrites both arguments, so it works on copies.
  std::string a(ip), p(pattern);
  ApplyIPPattern(a, 255, p);
  return a == p;
}

bool MatchWildcard(std::string_view text, std::string_view mask) {
  return core::MatchWildcard(text, mask);
}

// ---- Paths and hosts ----

bool IsAbsolutePath(std::string_view path) {
  if (path.find(':') != std::string_view::npos) return true;
  // Starting at 1 lets each step look back one character and skips empty and one-character paths.
  // The two separators may differ, as in "\/".
  for (size_t i = 1; i < path.size(); ++i)
    if (IsSeparator(path[i - 1]) && IsSeparator(path[i])) return true;
  return false;
}

bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& ip,
                   std::string& host, uint16_t& port) {
  core::SplitHostPort(text, defaultPort, ip, host, port);
  std::string t = core::Trim(text);
  // A bracketed address holds colons of its own, so its port is looked for after "]:". In
  // "[::1]:25" that is found at 4, the step below moves to the colon at 5, and "25" is tested.
  size_t colon = (!t.empty() && t[0] == '[') ? t.find("]:") : t.find(':');
  if (colon != std::string::npos && t[colon] == ']') ++colon;
  // This overrules the port core has set: "mail:25x" falls back to defaultPort, while ip and host
  // keep what core found.
  if (colon == std::string::npos || !IsIntegerText(std::string_view(t).substr(colon + 1)))
    port = defaultPort;
  return true;
}

std::string LoadFileToString(std::string_view name, bool deleteAfter) {
  if (name.empty()) return {};
  std::string data;
  if (!platform::TryReadWholeFile(name, data)) return {};
  // Deletion follows a successful read only, so a file that could not be read stays on disk. The
  // outcome of the deletion is not reported.
  if (deleteAfter) platform::DeleteFile(name);
  return data;
}

// ---- MIME ----

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The earlier Base64 line decoder: characters outside the alphabet are
// skipped, "=" ends the data, and the output is three quarters of the
// position of the last character that is not "=".
std::string DecodeBase64Line(std::string_view line) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t lastData = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '=') break;
    lastData = i + 1;
    int v = Base64Value(c);
    if (v < 0) continue;
    // Old bits may run out at the top of acc, since at most the lowest 14 are still needed. For
    // "QUI=" three characters give 18 bits: two bytes go out and the last two bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The minimum keeps resize from padding with zero bytes when skipped characters raise the
  // position: "QU  JD" decodes to 3 bytes, though 6 * 3 / 4 is 4.
  out.resize(std::min(out.size(), lastData * 3 / 4));
  return out;
}

// Quoted-printable, the earlier way: a final "=" is a soft break, any other
// line gets CR LF; escapes are replaced scanning from the end of the line.
std::string DecodeQuotedPrintableLine(std::string_view line) {
  std::string s(line);
  if (!s.empty() && s.back() == '=') s.pop_back();
  else s += "\r\n";
  // Each replacement shortens the text only to the right of the positions still to be visited. A
  // decoded "=" is not read again as the start of an escape, so "=3D41" gives "=41".
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '=' && i + 2 < s.size() && core::HexDigitValue(s[i + 1]) >= 0 &&
        core::HexDigitValue(s[i + 2]) >= 0) {
      char b = static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2]));
      s.replace(i, 3, 1, b);
    }
  }
  return s;
}

}  // namespace

std::string DecodeLine(int code, std::string_view line) {
  switch (code) {
    case kBase64:
    case kBase64Too:
      return DecodeBase64Line(line);
    case kUUEncode:
      // The codes of this build are its own numbering, so core is given its own constant and not
      // code.
      return core::DecodeLine(core::kEncodingUUEncode, line);
    case kQuotedPrintable:
      return DecodeQuotedPrintableLine(line);
    // kCopy and unknown codes return the line unchanged.
    default:
      return std::string(line);
  }
}

std::string Base64Decode(std::string_view s) {
  std::string out;
  // Every slice starts with an empty bit buffer, and "=" ends only its own slice. 72 alphabet
  // characters are 18 groups of four and give 54 bytes, so no bits are left over at a full slice's
  // edge.
  for (size_t i = 0; i < s.size(); i += 72) out += DecodeBase64Line(s.substr(i, 72));
  return out;
}

std::string DecodeMimeWords(std::string_view s, bool keepUnderscores) {
  return core::DecodeMimeWords(core::TrimRight(s), keepUnderscores);
}

std::string GetHeaderParam(std::string_view name, std::string_view value) {
  // The lower-cased copy serves the search only; the result is cut from value at the same offset
  // and keeps its case, which relies on lower-casing leaving byte positions unchanged.
  std::string lower = platform::AnsiLowerCase(value);
  size_t p = lower.find(platform::AnsiLowerCase(name) + "=");
  if (name.empty() || p == std::string::npos) return {};
  std::string_view rest = value.substr(p + name.size() + 1);
  if (!rest.empty() && rest.front() == '"') {
    size_t close = rest.find('"', 1);
    // Without a closing quote everything after the opening one is returned.
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return core::Trim(rest);
}

namespace {

// The address after "for " of a header value: up to the first ";" and the
// first blank, angle brackets removed, trimmed; "" without an "@".
std::string ForAddress(std::string_view value) {
  std::string lower = platform::AnsiLowerCase(value);
  size_t p = lower.find("for ");
  if (p == std::string::npos) return {};
  std::string a(value.substr(p + 4));
  // Trimming has to precede the cut at the first blank, or extra blanks after "for " would leave
  // an empty address.
  a = core::Trim(a);
  a = a.substr(0, a.find(';'));
  a = a.substr(0, a.find(' '));
  std::erase(a, '<');
  std::erase(a, '>');
  a = core::Trim(a);
  return a.find('@') == std::string::npos ? std::string() : a;
}

}  // namespace

std::string ReadHeaderValue(std::string_view fileName, std::string_view headerName,
                            bool& found, int mode) {
  found = false;
  std::string want = platform::AnsiLowerCase(core::Trim(headerName));
  std::string data;
  if (want.empty() || !platform::TryReadWholeFile(fileName, data)) return {};
  // The header block: up to an empty line, 65,535 bytes or 2,048 lines.
  std::vector<std::string> values;  // each matching header with its continuations
  size_t pos = 0, bytes = 0;
  int lines = 0;
  bool inMatch = false;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    std::string line = data.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? data.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || ++lines > 2048) break;
    // Two bytes are counted for the line end even when the file uses a bare LF.
    bytes += line.size() + 2;
    if (bytes > 65535) break;
    if (line[0] == '\t' || line[0] == ' ') {
      // One leading blank or tab is removed and none is put in its place, so "a;" continued by a
      // tab and "b" gives "a;b". Continuations of other headers are skipped.
      if (inMatch) values.back() += line.substr(1);
      continue;
    }
    // This is a prefix test, so the caller's name should include the colon; without it longer
    // header names match as well and the colon stays in the value.
    inMatch = platform::AnsiLowerCase(line).starts_with(want);
    if (inMatch) values.push_back(line.substr(want.size()));
  }
  // The value is trimmed of every character up to the blank.
  for (auto& v : values) v = core::Trim(v);
  std::string result;
  switch (mode) {
    case 0:
      if (!values.empty()) result = values.front();
      break;
    case 1:
      if (!values.empty()) result = values.back();
      break;
    case 2:
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (platform::AnsiLowerCase(*it).find("for ") != std::string::npos) {
          result = ForAddress(*it);
          // The search ends at the last value holding "for ", even when ForAddress finds no
          // address in it; earlier headers are not tried.
          break;
        }
      }
      break;
    case 3:
      for (const auto& v : values) {
        std::string a = ForAddress(v);
        if (!a.empty()) result += a + ";";
      }
      break;
    default:
      break;
  }
  // This tells whether the header occurred, so it can be true while the result is empty.
  found = !values.empty();
  return result;
}

std::string FormatRFC822Date(const core::TSystemTime& time, bool noZone) {
  std::string s = core::FormatRFC822Date(time, noZone);
  // "Sun, 05 Jan ..." -> "Sun, 5 Jan ...".
  if (s.size() > 5 && s[5] == '0') s.erase(5, 1);
  return s;
}

std::string RFC822DateOf(const core::TSystemTime& time, bool noZone) {
  // The qualification is needed: the argument's type would also bring core::FormatRFC822Date into
  // an unqualified call.
  return earlier::FormatRFC822Date(time, noZone);
}

// ---- XML ----

std::string GetXML(const core::TXMLObject& object, bool lineBreaks) {
  return object.GetXML(lineBreaks, false, '\'');
}

// ---- Processor affinity ----

void SetProcessAffinity(bool allProcessors) {
  const auto& hook = Hooks().setProcessAffinity;
  // Calling an empty std::function would throw, hence the test. The hook's answer is dropped.
  if (hook) hook(allProcessors);
}

}  // namespace earlier
