/*
 * Turns a date-time into text by scanning a format from left to right and appending to one output
 * string. A run of the same letter selects a field and its width, and the composite specifiers
 * call the scanner again with a fixed built-in format. Macro expansion cuts the quoted runs out of
 * a text and passes each one through the same formatter.
 */
#include "core/dateformat.h"

#include "core/strings.h"

namespace core {
namespace {

// ---- Date-time formatting ----

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDateFormat = "m/d/yyyy";
constexpr const char* kLongDateFormat = "dddd, mmmm d, yyyy";
constexpr const char* kShortTimeFormat = "h:nn AMPM";
constexpr const char* kLongTimeFormat = "h:nn:ss AMPM";

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Needs i <= s.size(), since the unsigned subtraction would wrap otherwise.
bool StartsNoCase(std::string_view s, size_t i, std::string_view what) {
  if (s.size() - i < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (Up(s[i + k]) != Up(what[k])) return false;
  return true;
}

// Pads with zeros but never cuts: 7 in two digits gives "07", while 123 stays "123".
void AppendNumber(std::string& out, int v, int digits) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  out += s;
}

// Whether the hour written before `from` is on the 12-hour clock: the scan
// looks at the first "a" outside quotes after it (am/pm, a/p or ampm there)
// and ends at the next hour letter, so only the am/pm specifier that
// belongs to this hour counts.
bool Uses12Hour(std::string_view f, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < f.size(); ++i) {
    char c = Up(f[i]);
    if (c == '\'' || c == '"') {
      quoted = !quoted;
    } else if (c == 'H') {
      return false;
    } else if (c == 'A' && !quoted) {
      return StartsNoCase(f, i, "AM/PM") || StartsNoCase(f, i, "A/P") ||
             StartsNoCase(f, i, "AMPM");
    }
  }
  return false;
}

void FormatInto(std::string& out, std::string_view f, platform::DateTime dt, int depth) {
  // The built-in formats hold no composite specifiers, so nesting stops at depth 1 today; the
  // limit ends the recursion should one of them come to refer to itself.
  if (depth > 3) return;
  int y, mo, d, h, mi, s, ms;
  platform::DecodeDate(dt, y, mo, d);
  platform::DecodeTime(dt, h, mi, s, ms);
  int dow = platform::DayOfWeek(dt);  // 1 = Sunday
  char lastLetter = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char tok = Up(c);
    if (tok >= 'A' && tok <= 'Z') {
      // An "m" means minutes when the last letter seen was an hour; separators and quoted text do
      // not reset that. The minutes then count as the last letter, so a further "m" is the month:
      // "h:m m" at 10:05 in March gives "10:5 3".
      if (tok == 'M' && lastLetter == 'H') tok = 'N';
      lastLetter = tok;
    }
    auto count = [&](char letter) {
      size_t n = 0;
      while (i < f.size() && Up(f[i]) == letter) ++i, ++n;
      return static_cast<int>(n);
    };
    switch (tok) {
      case '\'':
      case '"': {
        // Only the same kind of quote closes the literal, so the other kind can stand inside it.
        // An unclosed literal runs to the end.
        size_t e = f.find(c, i + 1);
        if (e == std::string_view::npos) e = f.size();
        out.append(f.substr(i + 1, e - i - 1));
        i = e < f.size() ? e + 1 : e;
        break;
      }
      case 'Y': {
        int n = count(Up(c));
        // One or two letters give two digits, so 2024 becomes "24"; three or more give the full
        // year.
        if (n <= 2)
          AppendNumber(out, y % 100, 2);
        else
          AppendNumber(out, y, 4);
        break;
      }
      case 'M': {
        int n = count('M');
        if (n == 1) AppendNumber(out, mo, 1);
        else if (n == 2) AppendNumber(out, mo, 2);
        else if (n == 3) out += kShortMonths[mo - 1];
        else out += kLongMonths[mo - 1];
        break;
      }
      case 'D': {
        int n = count('D');
        if (n == 1) AppendNumber(out, d, 1);
        else if (n == 2) AppendNumber(out, d, 2);
        else if (n == 3) out += kShortDays[dow - 1];
        else if (n == 4) out += kLongDays[dow - 1];
        else if (n == 5) FormatInto(out, kShortDateFormat, dt, depth + 1);
        else FormatInto(out, kLongDateFormat, dt, depth + 1);
        break;
      }
      case 'H': {
        int n = count('H');
        bool twelve = Uses12Hour(f, i);
        int hh = h;
        // Midnight and noon both show as 12, and 13 becomes 1.
        if (twelve) hh = h % 12 == 0 ? 12 : h % 12;
        AppendNumber(out, hh, n >= 2 ? 2 : 1);
        break;
      }
      case 'N': {
        // Counts the letter actually written: for an "m" taken as minutes, counting "N" would
        // match nothing, and the loop would never move on.
        int n = count(Up(c));  // "n" or an "m" after an hour
        AppendNumber(out, mi, n >= 2 ? 2 : 1);
        break;
      }
      case 'S': {
        int n = count('S');
        AppendNumber(out, s, n >= 2 ? 2 : 1);
        break;
      }
      case 'Z': {
        int n = count('Z');
        AppendNumber(out, ms, n <= 1 ? 1 : 3);  // "z" unpadded, "zz" and longer 3 digits
        break;
      }
      case 'T': {
        int n = count('T');
        FormatInto(out, n == 1 ? kShortTimeFormat : kLongTimeFormat, dt, depth + 1);
        break;
      }
      case 'C': {
        count('C');
        FormatInto(out, kShortDateFormat, dt, depth + 1);
        // Exactly at midnight the time is left out and only the date appears.
        if (h != 0 || mi != 0 || s != 0 || ms != 0) {
          out += ' ';
          FormatInto(out, kLongTimeFormat, dt, depth + 1);
        }
        break;
      }
      case 'A': {
        bool pm = h >= 12;
        if (StartsNoCase(f, i, "AM/PM")) {
          // The marker is copied from the format and so keeps its case: in "am/pm" the "pm" starts
          // at offset 3. The form without a slash always gives capitals.
          out.append(f.substr(pm ? i + 3 : i, 2));
          i += 5;
        } else if (StartsNoCase(f, i, "A/P")) {
          out += f[pm ? i + 2 : i];
          i += 3;
        } else if (StartsNoCase(f, i, "AMPM")) {
          out += pm ? "PM" : "AM";
          i += 4;
        } else {
          out += c;
          ++i;
        }
        break;
      }
      case '/':
        out += '/';
        ++i;
        break;
      case ':':
        out += ':';
        ++i;
        break;
      default:
        out += c;
        ++i;
        break;
    }
  }
}

}  // namespace

std::string ExpandDateMacros(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Read once, so that all macros in one text show the same moment.
  platform::DateTime now = platform::Now();
  for (;;) {
    size_t q = text.find('"', i);
    if (q == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, q - i));
    size_t e = text.find('"', q + 1);
    std::string_view inner =
        e == std::string_view::npos ? text.substr(q + 1) : text.substr(q + 1, e - q - 1);
    // On 5 March 2024, log_"yyyymmdd".txt becomes log_20240305.txt. An empty or blank run falls
    // back to the "c" format. Literals inside a run need single quotes, because a double quote
    // ends it.
    out += FormatDateTime(Trim(inner), now);
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
  return out;
}

std::string FormatDateTime(std::string_view format, platform::DateTime dt) {
  std::string out;
  FormatInto(out, format.empty() ? std::string_view("c") : format, dt, 0);
  return out;
}

}  // namespace core
