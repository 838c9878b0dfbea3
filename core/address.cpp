#include "core/address.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"

namespace core {
namespace {

constexpr size_t kShortTextMax = 255;

// The zone text of a bias (UTC = local + bias): "+" for a negative bias
// (east of UTC), "-" otherwise, then hours and minutes of its absolute value.
std::string ZoneTextOfBias(int bias) {
  const int a = std::abs(bias);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%.2d%.2d", bias < 0 ? '+' : '-', a / 60, a % 60);
  return buf;
}

// The offset of the local date-time the record holds; the offset in force
// now when the record is no valid date.
int OffsetMinutesOfRecord(const TSystemTime& t) {
  platform::DateTime d = 0, tm = 0;
  if (platform::TryEncodeDate(t.wYear, t.wMonth, t.wDay, d) &&
      platform::TryEncodeTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, tm))
    return platform::LocalOffsetMinutes(d + tm);
  return platform::UnixOffsetMinutes(platform::UnixTimeNow());
}

bool RecordOfDateTime(platform::DateTime dt, TSystemTime& out) {
  if (!std::isfinite(dt)) return false;
  // The years 1 to 9999: the range of the date-time type.
  if (dt < platform::EncodeDate(1, 1, 1) || dt >= platform::EncodeDate(9999, 12, 31) + 1)
    return false;
  int y, m, d, h, mi, s, ms;
  platform::DecodeDate(dt, y, m, d);
  platform::DecodeTime(dt, h, mi, s, ms);
  out.wYear = static_cast<uint16_t>(y);
  out.wMonth = static_cast<uint16_t>(m);
  out.wDay = static_cast<uint16_t>(d);
  out.wHour = static_cast<uint16_t>(h);
  out.wMinute = static_cast<uint16_t>(mi);
  out.wSecond = static_cast<uint16_t>(s);
  out.wMilliseconds = static_cast<uint16_t>(ms);
  out.wDayOfWeek = static_cast<uint16_t>(platform::DayOfWeek(dt) - 1);
  return true;
}

}  // namespace

// ---- Addresses ----

std::string NormalizeAddress(std::string_view address, bool stripBrackets, bool stripComments) {
  std::string r;
  const size_t lastLt = address.rfind('<');
  const size_t firstGt = address.find('>');
  if (lastLt != std::string_view::npos) {
    if (firstGt != std::string_view::npos && firstGt > lastLt)
      r = "<" + Trim(address.substr(lastLt + 1, firstGt - lastLt - 1)) + ">";
    else
      r = "<>";
  } else if (firstGt == std::string_view::npos) {
    r = "<" + Trim(address) + ">";
  } else {
    r = std::string(address);  // a ">" without "<" stays as it is
  }
  if (stripBrackets) r = r.size() >= 2 ? r.substr(1, r.size() - 2) : std::string();
  if (stripComments && r.find_first_of("( ") != std::string::npos) r = StripAddressComments(r);
  return r;
}

std::string StripAddressComments(std::string_view text) {
  std::string r(text);
  for (;;) {
    const size_t open = r.find('(');
    if (open == std::string::npos) break;
    const size_t close = r.find(')');
    if (close == std::string::npos) {
      r.erase(open, 2);  // the "(" and the one character after it
    } else if (close < open) {
      break;
    } else {
      r.erase(open, close - open + 1);
    }
  }
  if (r.find(' ') != std::string::npos) {
    std::string noBlanks;
    noBlanks.reserve(r.size());
    for (char c : r)
      if (c != ' ') noBlanks.push_back(c);
    r = Trim(noBlanks);
  }
  return r;
}

std::string GetAddressDomain(std::string_view address) {
  std::string bare = NormalizeAddress(address, true, false);
  if (Library().profile().addressDomainLowerCase) bare = platform::AnsiLowerCase(bare);
  const size_t at = bare.find('@');
  return at == std::string::npos ? std::string() : bare.substr(at + 1);
}

std::string GetAddressLocalPart(std::string_view address) {
  std::string bare = NormalizeAddress(address, true, false);
  const size_t at = bare.find('@');
  if (at != std::string::npos) bare.resize(at);
  return bare;
}

// ---- Dates ----

int GetTimeZoneBias() { return -platform::UnixOffsetMinutes(platform::UnixTimeNow()); }

std::string GetTimeZoneText() { return ZoneTextOfBias(GetTimeZoneBias()); }

std::string FormatRFC822Date(const TSystemTime& time, bool noZone, std::string_view zone) {
  if (time.wDayOfWeek > 6 || time.wMonth < 1 || time.wMonth > 12) return std::string();
  // The zone is taken for each date written, never kept from an earlier
  // call: a text kept from winter would be wrong for every summer date.
  std::string z(zone);
  if (!noZone && z.empty()) z = ZoneTextOfBias(-OffsetMinutesOfRecord(time));
  char buf[64];
  std::snprintf(buf, sizeof buf,
                Library().profile().dateDayTwoDigits ? "%s, %.2d %s %d %.2d:%.2d:%.2d "
                                                     : "%s, %d %s %d %.2d:%.2d:%.2d ",
                kDayNames[time.wDayOfWeek].data(), time.wDay, kMonthNames[time.wMonth - 1].data(),
                time.wYear, time.wHour, time.wMinute, time.wSecond);
  std::string r = buf + z;
  if (r.size() > kShortTextMax) r.resize(kShortTextMax);
  if (noZone) {
    const size_t blank = r.rfind(' ');
    r.resize(blank == std::string::npos ? 0 : blank);
  }
  return r;
}

std::string RFC822DateNow(bool noZone) {
  // One reading of the clock gives both the local time and its offset, so
  // the repeated hour at the end of daylight saving is written exactly.
  const double unixNow = platform::UnixTimeNow();
  TSystemTime t;
  if (!RecordOfDateTime(platform::UnixToLocal(unixNow), t)) return std::string();
  return FormatRFC822Date(t, noZone,
                          noZone ? std::string() : ZoneTextOfBias(-platform::UnixOffsetMinutes(unixNow)));
}

std::string RFC822DateOf(platform::DateTime dt, bool noZone) {
  TSystemTime t;
  if (!RecordOfDateTime(dt, t)) return std::string();
  return FormatRFC822Date(t, noZone, noZone ? std::string() : ZoneTextOfBias(-platform::LocalOffsetMinutes(dt)));
}

int MonthFromName(std::string_view name) {
  for (size_t i = 0; i < kMonthNames.size(); ++i)
    if (platform::AnsiSameText(name, kMonthNames[i])) return static_cast<int>(i) + 1;
  return 1;
}

int64_t DateTimeToUnix(platform::DateTime dt) {
  // Rounded to the millisecond first, the resolution of the date-time type,
  // so that 10:00:00 stored as 0.41666... does not come out a second short.
  const double ms = std::round((dt - platform::kUnixEpochDays) * platform::kMsPerDay);
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) return 0;
  return static_cast<int64_t>(ms) / 1000;
}

// ---- Charsets ----

std::string NormalizeCharsetName(std::string_view name) {
  std::string r;
  r.reserve(name.size());
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ') r.push_back(platform::AnsiLowerChar(c));
  return r;
}

bool IsKnownCharset(std::string_view n) {
  if (n == "usascii" || n == "ibm852" || n == "xuknown") return true;
  for (std::string_view prefix : {"iso8859", "windows", "utf", "ucs", "cp125", "iso10646"})
    if (n.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace core
