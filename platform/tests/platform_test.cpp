/*
 * Pins down the date, code page, record and path helpers with fixed inputs and known answers. Most
 * cases are pure calls, so they can run in any order. The clock and zone case is different: it
 * changes the process's TZ variable and the library's clock, and has to put both back before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/path.h"
#include "platform/record.h"

using namespace platform;

TEST(DateTime, KnownDays) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_EQ(EncodeDate(2000, 1, 1), 36526.0);
  int y, m, d;
  // The whole part counts days from 1899-12-30 and the fraction is the time of day: 0.75 * 24 = 18
  // hours.
  DecodeDate(36526.75, y, m, d);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 1);
  int h, mi, s, ms;
  DecodeTime(36526.75, h, mi, s, ms);
  EXPECT_EQ(h, 18);
  EXPECT_EQ(mi, 0);
  // Weekdays count from Sunday = 1, so Thursday is 5.
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 17)), 5);  // Thursday
  DateTime bad;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, bad));
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, bad));
}

TEST(DateTime, FixedClockAndZone) {
  setenv("TZ", "Europe/Prague", 1);
  // The C library must reread TZ here, or the local times below would follow the machine's own
  // zone.
  tzset();
  SetFixedUnixTime(1700000000.0);  // 2023-11-14 22:13:20 UTC
  DateTime now = Now();
  int h, mi, s, ms;
  DecodeTime(now, h, mi, s, ms);
  EXPECT_EQ(h, 23);  // CET, +60
  EXPECT_EQ(LocalOffsetMinutes(now), 60);
  EXPECT_EQ(LocalOffsetMinutes(EncodeDate(2023, 7, 1) + 0.5), 120);  // CEST
  EXPECT_NEAR(LocalToUnix(now), 1700000000.0, 0.001);
  ResetClock();
  unsetenv("TZ");
  tzset();
}

TEST(DateTime, DosStampRoundTrip) {
  DateTime dt = EncodeDate(2024, 3, 5) + EncodeTime(13, 45, 58);
  uint32_t st = DateTimeToDosStamp(dt);
  // The year is stored from 1980, so 2024 gives 44. The date fills the high 16 bits, the time the
  // low ones.
  EXPECT_EQ(st >> 16, static_cast<uint32_t>((44 << 9) | (3 << 5) | 5));
  // DOS seconds are kept in steps of two. The even 58 survives exactly; an odd second would not.
  EXPECT_DOUBLE_EQ(DosStampToDateTime(st), dt);
}

TEST(CodePage, CaseTablesAndConversion) {
  EXPECT_EQ(AnsiUpperCase("abc\xe9\x9a\xff"), "ABC\xc9\x8a\x9f");
  EXPECT_EQ(AnsiLowerCase("\xc9\xd7"), "\xe9\xd7");  // multiplication sign unchanged
  EXPECT_EQ(Cp1252ToUtf8("\x80 \xe9"), "\xe2\x82\xac \xc3\xa9");
  EXPECT_EQ(Utf8ToCp1252("\xe2\x82\xac \xc3\xa9 \xe4\xb8\xad"), "\x80 \xe9 ?");
  EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16("\x93q\x94")), "\x93q\x94");
  EXPECT_TRUE(AnsiSameText("Stra\xdf" "E", "stra\xdf" "e"));
}

TEST(Record, TypedAccessorsAreLittleEndianAndBounded) {
  Record r(16);
  r.SetU32(0, 0x11223344);
  EXPECT_EQ(r.U8(0), 0x44);
  EXPECT_EQ(r.U16(2), 0x1122);
  r.SetF64(4, 1.5);
  EXPECT_EQ(r.F64(4), 1.5);
  // 1.5 is 0x3FF8000000000000, so its top byte lands at 4 + 7 = 11.
  EXPECT_EQ(r.U8(11), 0x3F);
  r.SetU32(14, 7);  // does not fit: ignored
  EXPECT_EQ(r.U16(14), 0);
  // Four bytes from 13 would end at 16, one past the last index, so the read gives 0.
  EXPECT_EQ(r.U32(13), 0u);
}

TEST(Record, LengthPrefixedTextIsCut) {
  Record r(8);
  r.SetText(1, 5, "abcdefgh");
  EXPECT_EQ(r.U8(1), 5);
  EXPECT_EQ(r.Text(1, 5), "abcde");
  r.SetU8(1, 200);  // a corrupt length reads as the field's maximum
  EXPECT_EQ(r.Text(1, 5), "abcde");
  Record copy = r;
  EXPECT_TRUE(copy == r);
  EXPECT_EQ(copy.Text(1, 5), "abcde");
}

TEST(Path, MappingAndContainment) {
  EXPECT_EQ(NativePath("C:\\srv\\mail\\config\\"), "/srv/mail/config/");
  EXPECT_EQ(NativePath("\\tmp\\a/b"), "/tmp/a/b");
  EXPECT_EQ(WindowsPath("/tmp/a"), "\\tmp\\a");
  EXPECT_TRUE(HasParentReference("a\\..\\b"));
  EXPECT_TRUE(HasParentReference("a/../b"));
  EXPECT_FALSE(HasParentReference("a..b\\c"));
  EXPECT_TRUE(PathIsInside("\\srv\\mail\\dom\\user\\", "/srv/mail/"));
  EXPECT_FALSE(PathIsInside("\\srv\\mail\\..\\etc", "/srv/mail"));
  EXPECT_FALSE(PathIsInside("/srv/mail/dom/../../etc", "\\srv\\mail\\"));
  // The folder itself does not count as inside.
  EXPECT_FALSE(PathIsInside("/srv/mail", "/srv/mail"));
  EXPECT_FALSE(PathIsInside("/srv/mailx/a", "/srv/mail"));
  EXPECT_FALSE(PathIsInside("relative", "/srv"));
}
