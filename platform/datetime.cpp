/*
 * Supplies the process clock and sleep function and converts between Unix time, day-count
 * date-times, calendar fields and DOS stamps. Now() and NowUtc() take Unix seconds from the
 * installed source, or the system clock when none is installed, and turn them into day counts.
 * Decoding splits a day count into a whole day and milliseconds, then works out the calendar date
 * with integer arithmetic alone. Time zone questions go to the C library. The clock source and the
 * sleeper share one mutex, which is held only while they are copied or replaced.
 */
#include "platform/datetime.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Guards both Source() and SleepFn(). It is not recursive, so no installed function may be called
// while it is held.
std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}
ClockSource& Source() {
  static ClockSource s;
  return s;
}
Sleeper& SleepFn() {
  static Sleeper s;
  return s;
}

double RealUnixTime() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

// Days from civil, after H. Hinnant's algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so the leap day falls at the end of the year and January
  // and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with day 0 being 1970-01-01; it uses the same March-based year
// within 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the following calendar year.
  y = static_cast<int>(yy + (m <= 2));
}

// Split a day count into whole days and milliseconds of the day, the way
// the date-time type is read: the integral part is the day, the fraction's
// absolute value the time (for dates before 1899-12-30 as well).
void SplitDays(DateTime dt, int64_t& days, int64_t& msOfDay) {
  // Truncation goes towards zero, so -1.25 is day -1 at 06:00, not day -2 at 18:00.
  double ip = std::trunc(dt);
  double frac = std::fabs(dt - ip);
  int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
  // Rounding can reach a full 24 hours; the carry moves the day away from zero, in the direction
  // the fraction was pointing.
  if (ms >= 86400000) { ms -= 86400000; ip += (dt >= 0 ? 1 : -1); }
  days = static_cast<int64_t>(ip);
  msOfDay = ms;
}

}  // namespace

void SetClockSource(ClockSource source) {
  std::lock_guard<std::mutex> l(ClockMutex());
  Source() = std::move(source);
}
void SetFixedUnixTime(double unixSeconds) {
  SetClockSource([unixSeconds] { return unixSeconds; });
}
void ResetClock() { SetClockSource(nullptr); }

double UnixTimeNow() {
  ClockSource s;
  {
    // The source is copied under the lock and called outside it, so a slow source blocks nobody
    // and one that installs another clock does not deadlock.
    std::lock_guard<std::mutex> l(ClockMutex());
    s = Source();
  }
  return s ? s() : RealUnixTime();
}

DateTime Now() { return UnixToLocal(UnixTimeNow()); }
DateTime NowUtc() { return UnixToUtcDateTime(UnixTimeNow()); }

void SetSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> l(ClockMutex());
  SleepFn() = std::move(sleeper);
}
void ResetSleeper() { SetSleeper(nullptr); }
void SleepMs(uint32_t ms) {
  Sleeper s;
  {
    // Copied first for the same reason as the clock source: the mutex must not stay locked for the
    // length of the sleep.
    std::lock_guard<std::mutex> l(ClockMutex());
    s = SleepFn();
  }
  if (s) s(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return k[m - 1] + (m == 2 && IsLeapYear(y) ? 1 : 0);
}

bool TryEncodeDate(int y, int m, int d, DateTime& out) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  out = static_cast<double>(DaysFromCivil(y, m, d) + static_cast<int64_t>(kUnixEpochDays));
  return true;
}
// An invalid date gives 0, which is also the valid date 1899-12-30; use TryEncodeDate to tell them
// apart.
DateTime EncodeDate(int y, int m, int d) {
  DateTime r = 0;
  TryEncodeDate(y, m, d, r);
  return r;
}
bool TryEncodeTime(int h, int mi, int s, int ms, DateTime& out) {
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  // The result is a fraction of a day: 06:00 gives 21600000 / 86400000 = 0.25.
  out = ((h * 3600.0 + mi * 60.0 + s) * 1000.0 + ms) / kMsPerDay;
  return true;
}
DateTime EncodeTime(int h, int mi, int s, int ms) {
  DateTime r = 0;
  TryEncodeTime(h, mi, s, ms, r);
  return r;
}

void DecodeDate(DateTime dt, int& y, int& m, int& d) {
  int64_t days, ms;
  SplitDays(dt, days, ms);
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), y, m, d);
}
void DecodeTime(DateTime dt, int& h, int& mi, int& s, int& ms) {
  int64_t days, msd;
  SplitDays(dt, days, msd);
  h = static_cast<int>(msd / 3600000);
  mi = static_cast<int>(msd / 60000 % 60);
  s = static_cast<int>(msd / 1000 % 60);
  ms = static_cast<int>(msd % 1000);
}
int DayOfWeek(DateTime dt) {
  int64_t days, ms;
  SplitDays(dt, days, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = (days + 6) % 7;
  // The C++ remainder keeps the sign of the dividend, so days before the epoch need the shift: day
  // -8 gives -2, then 5, and the result is 6, a Friday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

DateTime UnixToUtcDateTime(double unixSeconds) { return unixSeconds / 86400.0 + kUnixEpochDays; }
double UtcDateTimeToUnix(DateTime utc) { return (utc - kUnixEpochDays) * 86400.0; }

DateTime UnixToLocal(double unixSeconds) {
  // Rounding down instead of towards zero keeps the fraction added back below non-negative for
  // moments before 1970.
  time_t t = static_cast<time_t>(std::floor(unixSeconds));
  struct tm tmv {};
  localtime_r(&t, &tmv);
  double frac = unixSeconds - std::floor(unixSeconds);
  return UnixToUtcDateTime(static_cast<double>(t) + tmv.tm_gmtoff + frac);
}

double LocalToUnix(DateTime local) {
  int y, m, d, h, mi, s, ms;
  DecodeDate(local, y, m, d);
  DecodeTime(local, h, mi, s, ms);
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = m - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // -1 lets mktime decide from the zone rules whether daylight saving applies at that local time.
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  // struct tm has no field for milliseconds, so they are added afterwards.
  return static_cast<double>(t) + ms / 1000.0;
}

int LocalOffsetMinutes(DateTime local) { return UnixOffsetMinutes(LocalToUnix(local)); }

int UnixOffsetMinutes(double unixSeconds) {
  // Converting an infinity or NaN to time_t would be undefined behaviour.
  if (!std::isfinite(unixSeconds)) return 0;
  time_t t = static_cast<time_t>(std::floor(unixSeconds));
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int>(tmv.tm_gmtoff / 60);
}

uint32_t DateTimeToDosStamp(DateTime dt) {
  int y, m, d, h, mi, s, ms;
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, mi, s, ms);
  if (y < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00
  // The year has seven bits, so 1980 + 127 is the last one that fits; month, day and time are kept
  // as they are.
  if (y > 2107) y = 2107;
  uint32_t date = static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d);
  // Halving loses odd seconds: 59 is stored as 29 and reads back as 58.
  uint32_t time = static_cast<uint32_t>((h << 11) | (mi << 5) | (s / 2));
  return (date << 16) | time;
}

DateTime DosStampToDateTime(uint32_t stamp) {
  uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  DateTime d = 0, t = 0;
  if (!TryEncodeDate(static_cast<int>((date >> 9) + 1980), static_cast<int>((date >> 5) & 15),
                     static_cast<int>(date & 31), d))
    return 0;
  // A time out of range leaves t at 0, so the result is midnight of the valid date; a seconds
  // field of 30, for example, means 60 and is refused.
  TryEncodeTime(static_cast<int>(time >> 11), static_cast<int>((time >> 5) & 63),
                static_cast<int>((time & 31) * 2), 0, t);
  return d + t;
}

}  // namespace platform
