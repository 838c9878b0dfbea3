// Addresses, mail dates and charset names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/address.h"
#include "platform/datetime.h"
#include "testsupport/tempdir.h"

using namespace core;

namespace {

// Sets TZ for one scope and puts the old value back afterwards. POSIX zone
// rules are used so that no zone database needs to be installed.
class ScopedTz {
 public:
  // Puts the given zone rules in force for the C library's time functions until the scope ends.
  // The old value is saved before setenv replaces it, and the destructor undoes both steps in the
  // same way.
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // getenv returns a pointer into the environment, which the setenv below may overwrite, so the
    // text is copied first.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the parsed zone in its own state. Without tzset, some time functions may
    // go on using the zone read earlier.
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one. An empty TZ is a setting of its own, so restoring ""
  // where nothing was set would leave a different environment.
  bool had_ = false;
  std::string old_;
};

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";  // as Europe/Prague
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kIndia = "IST-5:30";
// Names that hold digits or signs must stand in angle brackets. "9:30" without a sign is west of
// UTC, so the bias is 9 * 60 + 30 = 570 minutes.
constexpr const char* kMarquesas = "<-0930>9:30";
// Daylight saving starts in September and ends in April, so it spans the new year: January has the
// larger offset here, the reverse of the two northern zones above.
constexpr const char* kChatham = "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45";
constexpr const char* kUtc = "UTC0";

// 1736078400 = 2025-01-05 12:00 UTC, 1751716800 = 2025-07-05 12:00 UTC.
constexpr double kJan2025Noon = 1736078400;
// 181 days after the January moment and at the same UTC hour, so between the two only the daylight
// saving state of a zone can change the local hour.
constexpr double kJul2025Noon = 1751716800;

// For tests that pin the clock with SetFixedUnixTime. The reset sits in TearDown because that also
// runs after a failed ASSERT has left the test body early; otherwise later tests would see the
// pinned time.
class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ResetClock(); }
};

// The day of the week comes before the day of the month: Rec(2025, 1, 0, 5, ...) is Sunday, 5
// January. Nothing is checked, so the tests can build records with month 13 or weekday 7.
TSystemTime Rec(int y, int mo, int dow, int d, int h, int mi, int s, int ms = 0) {
  TSystemTime t;
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(mo);
  t.wDayOfWeek = static_cast<uint16_t>(dow);
  t.wDay = static_cast<uint16_t>(d);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi);
  t.wSecond = static_cast<uint16_t>(s);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  return t;
}

}  // namespace

// ---------------------------------------------------------------- addresses

TEST(NormalizeAddress, Table) {
  // With strip the result comes without its brackets. Where brackets are present, the text runs
  // from the last "<" to the first ">": in "x <a> <b@c>" the last "<" is at index 6 and the first
  // ">" at index 4, so nothing lies between them and the result is "<>".
  struct Case {
    const char* in;
    bool strip, comments;
    const char* want;
  } cases[] = {
      {"user", false, false, "<user>"},
      {" <user> ", false, false, "<user>"},
      {"Name < user >", false, false, "<user>"},
      {"", false, false, "<>"},
      {"user", true, false, "user"},
      {" <user> ", true, false, "user"},
      {"Name < user >", true, false, "user"},
      {"", true, false, ""},
      {"  user@host  ", false, false, "<user@host>"},
      {"<\tuser\x01>", false, false, "<user>"},  // Trim takes every byte <= 32
      {"<<user>>", false, false, "<user>"},       // last "<", first ">"
      // Brackets in the wrong order, or no ">" after the last "<".
      {"a>b<c", false, false, "<>"},
      {"a>b<c", true, false, ""},
      {"<a@b", false, false, "<>"},
      {"x <a> <b@c>", false, false, "<>"},
      // A ">" without "<" is left as it is, blanks included.
      {" a@b> ", false, false, " a@b> "},
      {" a@b> ", true, false, "a@b>"},
      {">", false, false, ">"},
      {">", true, false, ""},
      // What lies between the brackets is kept.
      {"<@route:a@b.c>", false, false, "<@route:a@b.c>"},
      {"<a b@c>", false, false, "<a b@c>"},
      // Comments and blanks go only with StripComments.
      {"user(comment)@x", false, false, "<user(comment)@x>"},
      {"user(comment)@x", false, true, "<user@x>"},
      {"Name <a b@c>", true, true, "ab@c"},
      {"a@b.c (home)", true, true, "a@b.c"},
      {"<a@b.c>", true, true, "a@b.c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeAddress(c.in, c.strip, c.comments), c.want)
        << "'" << c.in << "' strip=" << c.strip << " comments=" << c.comments;
}

// The address has 250 + 12 = 262 characters, and 264 with its brackets, so both forms pass the 255
// at which the date writer below cuts its text.
TEST(NormalizeAddress, LongAddressIsNeverCut) {
  // 250 characters of local part: the bracketed form is longer than a short
  // text, and cutting it would drop the domain or the closing bracket.
  const std::string addr = std::string(250, 'a') + "@example.com";
  EXPECT_EQ(NormalizeAddress("Name <" + addr + ">"), "<" + addr + ">");
  EXPECT_EQ(NormalizeAddress(addr, true), addr);
  EXPECT_EQ(GetAddressDomain(addr), "example.com");
}

TEST(StripAddressComments, Table) {
  // In "a(b(c)d)e" the first "(" is at index 1 and the first ")" at index 5. Those five characters
  // go, which leaves "ad)e" with its second ")" in place.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"user(comment)x", "userx"},
      {"a b", "ab"},
      {"x)y(z", "x)y(z"},       // ")" before the first "(": left alone
      {"a(b", "a"},             // no ")": the "(" and one character go
      {"a(", "a"},
      {"a(b(c)d)e", "ad)e"},    // first "(" through first ")", not nested
      {"(c1)u(c2)@h", "u@h"},
      {" a (c) b ", "ab"},
      {"\ta\t", "\ta\t"},       // no blank: not trimmed
      {"\ta b\t", "ab"},        // blanks removed, then Trim
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAddressComments(c.in), c.want) << "'" << c.in << "'";
}

TEST(AddressParts, DomainAndLocalPart) {
  struct Case {
    const char* in;
    const char* domain;
    const char* local;
  } cases[] = {
      {"User@Example.COM", "example.com", "User"},
      {"Name <John.Doe@MAIL.Example.org>", "mail.example.org", "John.Doe"},
      {"user", "", "user"},
      {"User", "", "User"},
      {"a@b@c", "b@c", "a"},                  // the first at sign divides
      {"<@route:a@b.c>", "route:a@b.c", ""},
      {" < x@Y > ", "y", "x"},
      {"", "", ""},
      {"a>b<c", "", ""},
      {"u@\xC9XAMPLE.de", "\xE9xample.de", "u"},  // code page lower case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetAddressDomain(c.in), c.domain) << "'" << c.in << "'";
    EXPECT_EQ(GetAddressLocalPart(c.in), c.local) << "'" << c.in << "'";
  }
}

// -------------------------------------------------------------------- zones

TEST_F(ClockTest, ZoneBiasAndTextFollowTheClockAndZone) {
  // The bias is in minutes and is what must be added to local time to get UTC, so its sign is the
  // opposite of the text's: 300 gives "-0500", and -825 is 13 * 60 + 45 minutes east, "+1345".
  struct Case {
    const char* tz;
    double unixNow;
    int bias;
    const char* text;
  } cases[] = {
      {kCentralEurope, kJan2025Noon, -60, "+0100"},
      {kCentralEurope, kJul2025Noon, -120, "+0200"},
      {kUsEastern, kJan2025Noon, 300, "-0500"},
      {kUsEastern, kJul2025Noon, 240, "-0400"},
      {kIndia, kJan2025Noon, -330, "+0530"},
      {kMarquesas, kJan2025Noon, 570, "-0930"},
      {kChatham, kJan2025Noon, -825, "+1345"},
      {kChatham, kJul2025Noon, -765, "+1245"},
      {kUtc, kJan2025Noon, 0, "-0000"},  // a bias of 0 is written "-0000"
  };
  for (const auto& c : cases) {
    // Made anew for each row, so every row starts from the original TZ and not from the zone of
    // the row before.
    ScopedTz tz(c.tz);
    platform::SetFixedUnixTime(c.unixNow);
    EXPECT_EQ(GetTimeZoneBias(), c.bias) << c.tz << " at " << c.unixNow;
    EXPECT_EQ(GetTimeZoneText(), c.text) << c.tz << " at " << c.unixNow;
  }
}

// -------------------------------------------------------------------- dates

TEST(FormatRFC822Date, Table) {
  // The zone text is appended as given, and noZone then removes the last blank and what follows
  // it. With "+0100 (CET)" that takes away only "(CET)" and the offset stays. Years are not
  // padded: 999 is written with three digits.
  struct Case {
    TSystemTime t;
    bool noZone;
    const char* zone;
    const char* want;
  } cases[] = {
      {Rec(2025, 1, 0, 5, 9, 7, 3), false, "+0100", "Sun, 05 Jan 2025 09:07:03 +0100"},
      {Rec(2025, 1, 0, 5, 9, 7, 3), false, "+0000", "Sun, 05 Jan 2025 09:07:03 +0000"},
      {Rec(2025, 1, 0, 5, 9, 7, 3), true, "+0100", "Sun, 05 Jan 2025 09:07:03"},
      {Rec(2025, 1, 0, 5, 9, 7, 3), true, "", "Sun, 05 Jan 2025 09:07:03"},
      // NoZone cuts before the last blank, whatever the zone holds.
      {Rec(2025, 1, 0, 5, 9, 7, 3), true, "+0100 (CET)", "Sun, 05 Jan 2025 09:07:03 +0100"},
      {Rec(2024, 12, 6, 31, 23, 59, 59, 999), false, "-0500", "Sat, 31 Dec 2024 23:59:59 -0500"},
      {Rec(2000, 2, 2, 29, 0, 0, 0), false, "-0000", "Tue, 29 Feb 2000 00:00:00 -0000"},
      {Rec(999, 6, 3, 1, 1, 2, 3), false, "+0000", "Wed, 01 Jun 999 01:02:03 +0000"},
      // The day name is the record's, not computed from the date.
      {Rec(2025, 1, 3, 5, 9, 7, 3), false, "+0100", "Wed, 05 Jan 2025 09:07:03 +0100"},
      // Day of the week or month out of range: no date.
      {Rec(2025, 1, 7, 5, 9, 7, 3), false, "+0100", ""},
      {Rec(2025, 0, 0, 5, 9, 7, 3), false, "+0100", ""},
      {Rec(2025, 13, 0, 5, 9, 7, 3), false, "+0100", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatRFC822Date(c.t, c.noZone, c.zone), c.want)
        << c.t.wYear << "-" << c.t.wMonth << "-" << c.t.wDay << " zone '" << c.zone << "'";
}

TEST(FormatRFC822Date, LongZoneGivesShortText) {
  const std::string zone(400, 'z');
  const std::string r = FormatRFC822Date(Rec(2025, 1, 0, 5, 9, 7, 3), false, zone);
  // "Sun, 05 Jan 2025 09:07:03 " takes 26 characters, so 229 of the 400 zone characters fit into
  // 255.
  EXPECT_EQ(r.size(), 255u);
  EXPECT_EQ(r.substr(0, 26), "Sun, 05 Jan 2025 09:07:03 ");
}

// The local zone is the one in force at the date written, not one taken
// when the process wrote its first date.
TEST_F(ClockTest, LocalZoneIsThatOfTheDateWritten) {
  ScopedTz tz(kCentralEurope);
  const TSystemTime summer = Rec(2025, 7, 6, 5, 14, 0, 0);
  const TSystemTime winter = Rec(2025, 1, 0, 5, 14, 0, 0);
  // Both dates are written once with the clock in winter and once in summer. An offset taken from
  // the current time, or kept from the first call, would be wrong for at least one of them.
  for (double now : {kJan2025Noon, kJul2025Noon}) {
    platform::SetFixedUnixTime(now);
    // An empty zone text asks for the local zone. The offset then comes from the date in the
    // record, whatever the fixed clock says.
    EXPECT_EQ(FormatRFC822Date(summer, false, ""), "Sat, 05 Jul 2025 14:00:00 +0200");
    EXPECT_EQ(FormatRFC822Date(winter, false, ""), "Sun, 05 Jan 2025 14:00:00 +0100");
    // A DateTime counts days, with the time of day as the fraction, so date and time are simply
    // added.
    EXPECT_EQ(RFC822DateOf(platform::EncodeDate(2025, 7, 5) + platform::EncodeTime(14, 0, 0)),
              "Sat, 05 Jul 2025 14:00:00 +0200");
    EXPECT_EQ(RFC822DateOf(platform::EncodeDate(2025, 1, 5) + platform::EncodeTime(14, 0, 0)),
              "Sun, 05 Jan 2025 14:00:00 +0100");
  }
}

TEST_F(ClockTest, DateNowFollowsDaylightSavingChanges) {
  ScopedTz tz(kCentralEurope);
  // The third row goes back to January after July, which would show an offset that was remembered
  // between calls. The two October moments are 3600 seconds apart yet have the same local time;
  // only the offset tells them apart.
  struct Case {
    double unixNow;
    const char* want;
  } cases[] = {
      {kJan2025Noon, "Sun, 05 Jan 2025 13:00:00 +0100"},
      {kJul2025Noon, "Sat, 05 Jul 2025 14:00:00 +0200"},
      {kJan2025Noon, "Sun, 05 Jan 2025 13:00:00 +0100"},
      // 2024-03-31: 01:59:59 CET, then 03:00:00 CEST.
      {1711846799, "Sun, 31 Mar 2024 01:59:59 +0100"},
      {1711846800, "Sun, 31 Mar 2024 03:00:00 +0200"},
      // 2024-10-27: 02:30 twice, first in summer time, then in winter time.
      {1729989000, "Sun, 27 Oct 2024 02:30:00 +0200"},
      {1729992600, "Sun, 27 Oct 2024 02:30:00 +0100"},
  };
  for (const auto& c : cases) {
    platform::SetFixedUnixTime(c.unixNow);
    EXPECT_EQ(RFC822DateNow(false), c.want) << c.unixNow;
  }
  platform::SetFixedUnixTime(kJul2025Noon);
  EXPECT_EQ(RFC822DateNow(true), "Sat, 05 Jul 2025 14:00:00");
}

TEST_F(ClockTest, DateOfUsesItsOwnDayOfWeekAndRejectsImpossibleValues) {
  ScopedTz tz(kUtc);
  // Day 0 is 1899-12-30, and a fraction of 0.75 is 18:00. Values that are not finite, or that fall
  // outside the years 1 to 9999, give an empty text: 3.0e6 days would be past the year 10000.
  struct Case {
    platform::DateTime dt;
    bool noZone;
    const char* want;
  } cases[] = {
      {platform::EncodeDate(2025, 1, 5) + platform::EncodeTime(9, 7, 3), false,
       "Sun, 05 Jan 2025 09:07:03 -0000"},
      {platform::EncodeDate(2026, 12, 17) + 0.75, true, "Thu, 17 Dec 2026 18:00:00"},
      {platform::EncodeDate(1899, 12, 30), true, "Sat, 30 Dec 1899 00:00:00"},
      {platform::EncodeDate(1, 1, 1), true, "Mon, 01 Jan 1 00:00:00"},
      {platform::EncodeDate(9999, 12, 31) + 0.5, true, "Fri, 31 Dec 9999 12:00:00"},
      {std::numeric_limits<double>::quiet_NaN(), false, ""},
      {std::numeric_limits<double>::infinity(), false, ""},
      {-1.0e9, false, ""},
      {3.0e6, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RFC822DateOf(c.dt, c.noZone), c.want) << c.dt;
}

TEST(MonthFromName, Table) {
  // Only a whole three-letter name matches, in any mix of cases. Everything else gives 1, so
  // "December" yields 1 and not 12, and a result of 1 does not prove that January was read.
  struct Case {
    const char* in;
    int want;
  } cases[] = {
      {"Jan", 1}, {"jan", 1},      {"Feb", 2}, {"mAy", 5},  {"Sep", 9},  {"DEC", 12},
      {"Dec", 12}, {"December", 1}, {"Dec ", 1}, {"", 1},    {"Nov.", 1}, {"13", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(MonthFromName(c.in), c.want) << "'" << c.in << "'";
}

TEST(DateTimeToUnix, Table) {
  // 25569 is the day number of 1970-01-01, so 25569.5 is half a day, 43200 seconds. Fractions of a
  // second are dropped toward zero on both sides of that date. NaN and values too large for the
  // result give 0. The 2038 row is one more than a signed 32-bit number can hold.
  struct Case {
    platform::DateTime dt;
    int64_t want;
  } cases[] = {
      {25569.5, 43200},
      {25569.0, 0},
      {0.0, -2209161600LL},
      {25568.5, -43200},
      {25569.0 + 1.5 / 86400, 1},    // truncated
      {25569.0 - 1.5 / 86400, -1},   // toward zero
      // Whole seconds that the day fraction cannot hold exactly.
      {platform::EncodeDate(2023, 3, 15) + platform::EncodeTime(0, 0, 2), 1678838402LL},
      {platform::EncodeDate(2023, 3, 15) + platform::EncodeTime(10, 0, 0), 1678874400LL},
      {platform::EncodeDate(2038, 1, 19) + platform::EncodeTime(3, 14, 8), 2147483648LL},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1.0e300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToUnix(c.dt), c.want) << std::to_string(c.dt);
}

// Every whole second of one day comes out exact.
TEST(DateTimeToUnix, EveryWholeSecondOfADay) {
  // The day number is 45000, and near it neighbouring doubles are about 0.6 microseconds apart. A
  // whole second can therefore land just below its true value, where plain truncation would give
  // the second before. The conversion has to absorb that error and still cut 1.5 seconds down to
  // 1.
  const platform::DateTime day = platform::EncodeDate(2023, 3, 15);
  const int64_t base = 1678838400LL;
  // ASSERT ends the loop at the first wrong second; EXPECT could print up to 86400 failures.
  for (int s = 0; s < 86400; ++s)
    ASSERT_EQ(DateTimeToUnix(day + s / 86400.0), base + s) << s;
}

// ----------------------------------------------------------------- charsets

TEST(Charsets, NormalizeAndKnown) {
  // Hyphens, underscores and blanks are dropped and letters put in lower case, so " UTF - 8 "
  // becomes "utf8".
  struct Norm {
    const char* in;
    const char* want;
  } norms[] = {
      {"ISO-8859-1", "iso88591"}, {"koi8-r", "koi8r"},       {"Shift_JIS", "shiftjis"},
      {" UTF - 8 ", "utf8"},      {"Windows-1252", "windows1252"}, {"", ""},
      {"\xC9UC", "\xE9uc"},  // code page lower case
  };
  for (const auto& n : norms) EXPECT_EQ(NormalizeCharsetName(n.in), n.want) << "'" << n.in << "'";

  // The lookup expects a name that has been normalized already: "us-ascii" and "ISO88591" are not
  // found as they stand. Names are compared whole, so neither the prefix "ut" nor the longer
  // "usascii7" counts.
  struct Known {
    const char* name;
    bool known;
  } known[] = {
      {"iso88591", true},  {"iso885915", true}, {"usascii", true},  {"ibm852", true},
      {"xuknown", true},   {"windows1252", true}, {"utf8", true},   {"ucs2", true},
      {"cp1250", true},    {"cp1251", true},    {"iso10646ucs2", true},
      {"koi8r", false},    {"cp866", false},    {"gb2312", false},  {"", false},
      {"us-ascii", false}, {"ISO88591", false}, {"usascii7", false}, {"ut", false},
  };
  for (const auto& k : known) EXPECT_EQ(IsKnownCharset(k.name), k.known) << "'" << k.name << "'";
  EXPECT_TRUE(IsKnownCharset(NormalizeCharsetName("ISO-8859-1")));
  EXPECT_FALSE(IsKnownCharset(NormalizeCharsetName("koi8-r")));
}

TEST(Charsets, LocaleTable) {
  const char* languages[] = {"en", "ja", "ko", "th", "zh", "ru", "ka", "tg", "be", "uk", "bg"};
  // Must stop the test on a mismatch, because the loop uses the table's size to index the 11
  // languages, and the later checks use fixed indexes up to 10.
  ASSERT_EQ(kLocaleItems.size(), 11u);
  for (size_t i = 0; i < kLocaleItems.size(); ++i) {
    EXPECT_EQ(kLocaleItems[i].language, languages[i]) << i;
    // Names stand in upper case without hyphens.
    for (char c : kLocaleItems[i].charsets) {
      EXPECT_NE(c, '-') << i;
      EXPECT_FALSE(c >= 'a' && c <= 'z') << i;
    }
  }
  EXPECT_TRUE(kLocaleItems[0].charsets.empty());
  // Entries 5 to 10, from "ru" to "bg", carry one and the same list, so a change to one of them
  // has to be made to all six.
  for (size_t i = 6; i < 11; ++i) EXPECT_EQ(kLocaleItems[i].charsets, kLocaleItems[5].charsets);
  EXPECT_EQ(kLocaleItems[5].charsets,
            "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866");
  // The blanks at both ends make sure that whole names are matched, not parts of longer ones.
  EXPECT_NE(kLocaleItems[1].charsets.find(" SHIFT_JIS SHIFTJIS "), std::string_view::npos);
  EXPECT_EQ(kLocaleItems[4].charsets.substr(0, 7), "GB1988 ");
}

// ------------------------------------------- outside check against RFC 5322
//
// Python's email.utils is an independent reading of the RFC 5322 grammar:
// every date written here must parse back to the same local time and offset,
// and must equal Python's own rendering of that moment (with "-0000" for a
// zero offset, the system's form). Well-formed address fields must give the
// same bare address as Python's parser.

namespace {

// Checks the output and not just popen, which succeeds as soon as a shell starts, even when there
// is no python3. Only a working interpreter prints the expected line.
bool HavePython() {
  FILE* p = popen("python3 -c 'print(42)' 2>/dev/null", "r");
  if (!p) return false;
  char buf[16] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr && std::string(buf) == "42\n";
  pclose(p);
  return ok;
}

// Runs the script on the data file; one output line per input line.
std::vector<std::string> RunPython(const testsupport::TempDir& dir, const std::string& script,
                                   const std::string& data) {
  // Error output is merged into the result, so a failing script leaves its traceback among the
  // lines. The callers then find a wrong line count and print the last line, which names the
  // error. An empty result also stands for a popen that failed.
  dir.write("check.py", script);
  dir.write("data.txt", data);
  const std::string cmd =
      "python3 '" + dir.file("check.py") + "' '" + dir.file("data.txt") + "' 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string cur;
  // The variable is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(ch));
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  pclose(p);
  return lines;
}

// An empty field at the very end is lost, since getline reports nothing after the last tab. The
// date script ends its lines with "0", "1" or "-", so its three fields all arrive.
std::vector<std::string> SplitTabs(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

// Each input line holds zone, Unix time, the "now" text and the "of" text, divided by tabs. Each
// output line holds Python's own rendering, then "1" or "0" for whether each text parses back to
// the same local time and offset; "-" is passed through for an "of" text that was not written. The
// zone is set anew for each line, so one run covers all zones.
const char* kDateScript = R"PY(
import os, sys, time, email.utils as eu
from datetime import datetime, timezone, timedelta

def expected(lt):
    dt = datetime(*lt[:6], tzinfo=timezone(timedelta(seconds=lt.tm_gmtoff)))
    s = eu.format_datetime(dt)
    return s[:-5] + '-0000' if lt.tm_gmtoff == 0 else s

def parses_as(text, lt):
    p = eu.parsedate_tz(text)
    if p is None:
        return '0'
    off = p[9] if p[9] is not None else 0
    return '1' if tuple(p[:6]) == tuple(lt[:6]) and off == lt.tm_gmtoff else '0'

for line in open(sys.argv[1], encoding='ascii'):
    tz, unix, now_text, of_text = line.rstrip('\n').split('\t')
    os.environ['TZ'] = tz
    time.tzset()
    lt = time.localtime(int(unix))
    of_ok = '-' if of_text == '-' else parses_as(of_text, lt)
    print('\t'.join([expected(lt), parses_as(now_text, lt), of_ok]))
)PY";

// Latin-1 gives every byte a character, so reading cannot fail on 8-bit input. A field without a
// usable address still prints an empty line, which keeps input and output lines paired.
const char* kAddressScript = R"PY(
import sys, email.utils as eu
for line in open(sys.argv[1], encoding='latin-1'):
    print(eu.parseaddr(line.rstrip('\n'))[1])
)PY";

}  // namespace

TEST_F(ClockTest, DatesAgreeWithPythonEmailUtils) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const char* zones[] = {kCentralEurope, kUsEastern, kIndia, kMarquesas, kChatham, kUtc};
  struct Row {
    std::string tz;
    int64_t unix;
    std::string now, of;
  };
  std::vector<Row> rows;
  for (const char* z : zones) {
    // Must live through both loops below: the offsets, the conversion to local time and the
    // written dates all depend on the zone in force.
    ScopedTz tz(z);
    // A sweep over several years in uneven steps, plus the seconds around
    // each change of offset found on the way.
    std::vector<int64_t> instants;
    int prevOffset = platform::UnixOffsetMinutes(946684800);
    // A step is 616631 seconds, a little over a week, so the samples drift through weekdays and
    // hours. It is far shorter than the months between two changes of offset in these zones, so a
    // step cannot jump over a pair of changes. The range runs from the start of 2000 to the start
    // of 2041, past the 32-bit limit.
    for (int64_t t = 946684800; t < 2240611200LL; t += 7 * 86400 + 3 * 3600 + 17 * 60 + 11) {
      instants.push_back(t);
      const int off = platform::UnixOffsetMinutes(static_cast<double>(t));
      if (off != prevOffset) {
        // Find the first second of the new offset.
        int64_t lo = t - (7 * 86400 + 3 * 3600 + 17 * 60 + 11), hi = t;
        // Halves the step while keeping one rule: lo still has the old offset and hi already has
        // the new one. When they are one second apart, hi is the first second of the new offset,
        // after about 20 rounds. The first sample cannot get here, since its offset equals
        // prevOffset.
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          (platform::UnixOffsetMinutes(static_cast<double>(mid)) == prevOffset ? lo : hi) = mid;
        }
        // When clocks go back an hour, the local times from hi - 3600 to hi - 1 come again from hi
        // to hi + 3599. The six points are the edges of that span and the seconds just outside it.
        for (int64_t d : {-3601, -1, 0, 1, 3599, 3600})
          instants.push_back(hi + d);
        prevOffset = off;
      }
    }
    for (int64_t t : instants) {
      platform::SetFixedUnixTime(static_cast<double>(t));
      // "-" marks a row without an "of" text. It stays for all six points around a change, because
      // each lies within the two hours tested below.
      Row r{z, t, RFC822DateNow(false), "-"};
      // A local date-time names its moment only away from a change of
      // offset (the repeated hour is ambiguous).
      if (platform::UnixOffsetMinutes(static_cast<double>(t - 7200)) ==
          platform::UnixOffsetMinutes(static_cast<double>(t + 7200)))
        r.of = RFC822DateOf(platform::UnixToLocal(static_cast<double>(t)));
      rows.push_back(std::move(r));
    }
  }
  // Guards against a sweep that produced next to nothing, in which case the comparison would pass
  // without having tested anything.
  ASSERT_GT(rows.size(), 1000u);

  testsupport::TempDir dir;
  std::string data;
  for (const auto& r : rows) data += r.tz + "\t" + std::to_string(r.unix) + "\t" + r.now + "\t" + r.of + "\n";
  const auto out = RunPython(dir, kDateScript, data);
  // Rows and output lines are matched by index alone, so a missing or extra line would make every
  // later comparison meaningless.
  ASSERT_EQ(out.size(), rows.size()) << (out.empty() ? std::string() : out.back());
  int failures = 0;
  // One wrong rule could fail thousands of rows, so reporting ends after ten.
  for (size_t i = 0; i < rows.size() && failures < 10; ++i) {
    const auto f = SplitTabs(out[i]);
    ASSERT_EQ(f.size(), 3u) << out[i];
    const std::string where = rows[i].tz + " @" + std::to_string(rows[i].unix);
    // The "now" text must both equal Python's rendering and parse back correctly. The "of" text
    // has to meet the same two conditions, but only where one was written.
    if (rows[i].now != f[0] || f[1] != "1" || (rows[i].of != "-" && (rows[i].of != f[0] || f[2] != "1"))) {
      ++failures;
      ADD_FAILURE() << where << ": now '" << rows[i].now << "' of '" << rows[i].of
                    << "' python '" << f[0] << "' parsed " << f[1] << "/" << f[2];
    }
  }
}

TEST(NormalizeAddress, AgreesWithPythonOnWellFormedFields) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* field;
    bool comments;  // the field carries an RFC 5322 comment
  } cases[] = {
      {"user@example.com", false},
      {"  <user@example.com>  ", false},
      {"John Smith <john@example.com>", false},
      {"\"Smith, John\" <john@example.com>", false},
      {"\"a<b\" <c@d.example>", false},
      {"Name < user@example.com >", false},
      {"<User.Name+tag@Sub.Example.ORG>", false},
      {"x <a@b>", false},
      {"postmaster", false},
      {"<postmaster>", false},
      {"a@b.c (home)", true},
      {"Jo <jo@example.net> (work)", false},
  };
  testsupport::TempDir dir;
  std::string data;
  for (const auto& c : cases) data += std::string(c.field) + "\n";
  const auto out = RunPython(dir, kAddressScript, data);
  ASSERT_EQ(out.size(), std::size(cases)) << (out.empty() ? std::string() : out.back());
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string& want = out[i];
    const size_t at = want.find('@');
    EXPECT_EQ(NormalizeAddress(cases[i].field, true, cases[i].comments), want) << cases[i].field;
    EXPECT_EQ(NormalizeAddress(cases[i].field, false, cases[i].comments), "<" + want + ">")
        << cases[i].field;
    // Holds for the commented field too, as the comment there comes after the at sign.
    EXPECT_EQ(GetAddressLocalPart(cases[i].field), at == std::string::npos ? want : want.substr(0, at))
        << cases[i].field;
    // GetAddressDomain is called without a way to ask for comment removal, so the domain is
    // compared only for fields that have no comment inside the address.
    if (!cases[i].comments) {
      std::string domain = at == std::string::npos ? std::string() : want.substr(at + 1);
      // Python keeps the domain's case, so it is lowered here before comparing. The cast to
      // unsigned char is needed because tolower is undefined for negative values other than EOF.
      for (char& ch : domain) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(GetAddressDomain(cases[i].field), domain) << cases[i].field;
    }
  }
}
