// Local date-times as the system keeps them: a double counting days since
// 1899-12-30 00:00 local time, the time of day as the fraction.
// One clock for the whole process; tests can fix or shift it.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

using DateTime = double;

// Days between 1899-12-30 and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kMsPerDay = 86400000.0;

// Current local date-time (from the replaceable clock).
DateTime Now();
// Current UTC date-time in the same day-count form.
DateTime NowUtc();

// The clock. By default it reads the system's real-time clock. Tests install
// a fixed value or their own source; ResetClock() returns to the real clock.
// The source returns Unix time in seconds (fractional).
using ClockSource = std::function<double()>;
void SetClockSource(ClockSource source);
void SetFixedUnixTime(double unixSeconds);
void ResetClock();
double UnixTimeNow();  // seconds since 1970-01-01 UTC, from the clock

// Sleeping goes through one replaceable function as well, so that tests of
// login delays and polling loops do not wait.
using Sleeper = std::function<void(uint32_t ms)>;
void SetSleeper(Sleeper sleeper);
void ResetSleeper();
void SleepMs(uint32_t ms);

// Calendar conversions (proleptic Gregorian, no time zone involved).
DateTime EncodeDate(int year, int month, int day);
DateTime EncodeTime(int hour, int minute, int second, int ms = 0);
bool TryEncodeDate(int year, int month, int day, DateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int ms, DateTime& out);
void DecodeDate(DateTime dt, int& year, int& month, int& day);
void DecodeTime(DateTime dt, int& hour, int& minute, int& second, int& ms);
int DayOfWeek(DateTime dt);  // 1 = Sunday .. 7 = Saturday
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Local <-> UTC through the process time zone (TZ); the offset is the one in
// force at the given moment, so daylight-saving changes are respected.
DateTime UnixToLocal(double unixSeconds);
double LocalToUnix(DateTime local);
DateTime UnixToUtcDateTime(double unixSeconds);
double UtcDateTimeToUnix(DateTime utc);
// Minutes east of UTC in force at the given local date-time (e.g. +60 for CET).
int LocalOffsetMinutes(DateTime local);
// Minutes east of UTC in force at the given moment. Unlike a local date-time,
// a moment is never ambiguous, so this is exact in the repeated hour too.
int UnixOffsetMinutes(double unixSeconds);

// DOS packed stamps: high word date (year-1980:7, month:4, day:5),
// low word time (hour:5, minute:6, second/2:5).
uint32_t DateTimeToDosStamp(DateTime dt);
DateTime DosStampToDateTime(uint32_t stamp);

}  // namespace platform
