// Schedule fields in a caller's 284-byte buffer, and service counter values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api/buffers.h"
#include "api/schedules.h"
#include "api/state.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/record.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ScheduleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    api::State().initialised = true;
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }

  // Exactly 284 bytes on the heap, so a write past the end is caught.
  static Bytes Schedule(uint8_t fill = 0) { return Bytes(284, fill); }

  static int32_t Set(Bytes& s, int32_t item, int32_t id, int32_t v, int32_t len = 4) {
    return api::SetScheduleSettingImpl(s.data(), 284, item, id, &v, len);
  }
  // The value read into a 4-byte buffer (zero-extended), or the error.
  static int64_t Get(const Bytes& s, int32_t item, int32_t id) {
    uint8_t buf[4] = {0, 0, 0, 0};
    int32_t n = api::GetScheduleSettingImpl(s.data(), 284, item, id, buf, 4);
    if (n < 0) return n;
    return static_cast<int64_t>(static_cast<uint32_t>(buf[0] | buf[1] << 8 | buf[2] << 16) |
                                static_cast<uint32_t>(buf[3]) << 24);
  }
};

// Where each field lies: written through the export, checked against the
// raw bytes of the layout (head, then seven 40-byte entries from byte 4).
TEST_F(ScheduleApi, EachFieldLandsAtItsOffsetInEveryEntry) {
  struct Case {
    int id;
    size_t offset;  // inside the entry
    int32_t value;
    Bytes stored;  // the bytes expected at the offset
  };
  platform::Record ref(8);
  auto f64 = [&](double d) {
    ref.SetF64(0, d);
    return Bytes(ref.data(), ref.data() + 8);
  };
  const std::vector<Case> cases = {
      {8, 0, 1, {1}},
      {2, 1, 1, {1}},
      {3, 2, 1, {1}},
      {4, 3, 1, {1}},
      {5, 4, 1, {1}},
      {6, 5, 1, {1}},
      {7, 6, 1, {1}},
      {9, 7, 200, {200}},
      {10, 8, 43200, f64(0.5)},
      {11, 16, -2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {12, 20, 1, {1}},
      {13, 24, 12345, f64(12345.0)},
      {14, 32, -3, f64(-3.0)},
  };
  for (const auto& c : cases) {
    for (int item = 0; item < 7; ++item) {
      Bytes s = Schedule();
      ASSERT_EQ(Set(s, item, c.id, c.value), 0) << c.id;
      Bytes expected = Schedule();
      std::memcpy(expected.data() + 4 + 40 * item + c.offset, c.stored.data(), c.stored.size());
      EXPECT_EQ(s, expected) << "field " << c.id << " entry " << item;
      // Reads back the same value.
      int64_t back = Get(s, item, c.id);
      EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(back)), c.value) << c.id;
    }
  }
}

TEST_F(ScheduleApi, ValueConversions) {
  Bytes s = Schedule();
  // Seconds of the day travel as a fraction of a day.
  ASSERT_EQ(Set(s, 0, 10, 3600), 0);
  platform::RecordView v(s.data(), s.size());
  EXPECT_DOUBLE_EQ(v.F64(4 + 8), 1.0 / 24.0);
  EXPECT_EQ(Get(s, 0, 10), 3600);
  for (int32_t secs : {86399, 1, 0, 90000, -5}) {
    ASSERT_EQ(Set(s, 3, 10, secs), 0);
    EXPECT_EQ(static_cast<int32_t>(Get(s, 3, 10)), secs) << secs;
  }
  // The number at entry offset 7 keeps the low 8 bits.
  ASSERT_EQ(Set(s, 1, 9, 300), 0);
  EXPECT_EQ(s[4 + 40 + 7], 44);
  EXPECT_EQ(Get(s, 1, 9), 44);
  // Whole numbers are cut toward zero when read.
  v.SetF64(4 + 40 * 2 + 24, 7.9);
  v.SetF64(4 + 40 * 2 + 32, -7.9);
  EXPECT_EQ(Get(s, 2, 13), 7);
  EXPECT_EQ(static_cast<int32_t>(Get(s, 2, 14)), -7);
  // Stored values that fit no integer read as the nearest limit's low
  // bytes, never as an undefined conversion.
  v.SetF64(4 + 24, 1e300);
  EXPECT_EQ(Get(s, 0, 13), 0xFFFFFFFFLL);
  v.SetF64(4 + 8, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Get(s, 0, 10), 0);
  // Booleans by the buffer rules: a 4-byte 256 is true, a single byte 2
  // stays 2.
  ASSERT_EQ(Set(s, 4, 12, 256, 4), 0);
  EXPECT_EQ(s[4 + 160 + 20], 1);
  ASSERT_EQ(Set(s, 4, 12, 2, 1), 0);
  EXPECT_EQ(s[4 + 160 + 20], 2);
  // A read into a 1-byte buffer gives 1 byte.
  uint8_t one = 0;
  EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 4, 12, &one, 1), 1);
  EXPECT_EQ(one, 2);
}

TEST_F(ScheduleApi, FieldZeroIgnoresTheEntryNumber) {
  Bytes s = Schedule();
  for (int32_t item : {0, 6, 7, -1, 1000, INT32_MIN}) {
    ASSERT_EQ(Set(s, item, 0, 1, 1), 0) << item;
    EXPECT_EQ(s[2], 1);
    EXPECT_EQ(Get(s, item, 0), 1);
    s[2] = 0;
  }
}

// Entry numbers outside 0..6 and sizes under 284 are refused before any
// byte is read or written (the schedule is exactly 284 bytes on the heap).
TEST_F(ScheduleApi, RefusedCallsTouchNothing) {
  Bytes s = Schedule(0xA5);
  const Bytes before = s;
  uint8_t buf[8] = {};
  int32_t v = 1;
  for (int32_t item : {-1, 7, 8, 100, INT32_MAX, INT32_MIN}) {
    for (int id : {2, 8, 9, 10, 11, 12, 13, 14}) {
      EXPECT_EQ(api::SetScheduleSettingImpl(s.data(), 284, item, id, &v, 4), -3)
          << item << " " << id;
      EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, item, id, buf, 8), -3)
          << item << " " << id;
    }
  }
  EXPECT_EQ(s, before);
  for (int32_t size : {283, 0, -1, INT32_MIN}) {
    EXPECT_EQ(api::SetScheduleSettingImpl(s.data(), size, 0, 9, &v, 4), -3);
    EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), size, 0, 9, buf, 8), -3);
  }
  EXPECT_EQ(s, before);
  // Unknown fields: -1, the buffer byte for byte as it was.
  for (int id : {1, 16, -1, 255}) {
    EXPECT_EQ(api::SetScheduleSettingImpl(s.data(), 284, 0, id, &v, 4), -1) << id;
    EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 0, id, buf, 8), -1) << id;
  }
  EXPECT_EQ(s, before);
  // A buffer too small for the value.
  EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 0, 9, buf, 0), -3);
  EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 0, 15, buf, 8), -3);
  EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 0, 9, nullptr, 4), -3);
  EXPECT_EQ(api::SetScheduleSettingImpl(nullptr, 284, 0, 9, &v, 4), -3);
  // A negative length writes from no bytes at all.
  EXPECT_EQ(api::SetScheduleSettingImpl(s.data(), 284, 0, 11, &v, -8), 0);
  EXPECT_EQ(platform::RecordView(s.data(), 284).U32(4 + 16), 0u);
}

TEST_F(ScheduleApi, WholeScheduleAsCompressedText) {
  Bytes a = Schedule();
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string text(1024, '\0');
  int32_t n = api::GetScheduleSettingImpl(a.data(), 284, 99, 15, text.data(), 1024);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  EXPECT_EQ(text, api::RecordToText(a.data(), 284));

  Bytes b = Schedule(0x11);
  // Surrounding blanks are trimmed from the text.
  std::string padded = "  " + text + "\r\n";
  ASSERT_EQ(api::SetScheduleSettingImpl(b.data(), 284, -5, 15, padded.data(),
                                        static_cast<int32_t>(padded.size())),
            0);
  EXPECT_EQ(b, a);

  // Corrupt text is refused and changes nothing.
  std::string bad = text.substr(0, text.size() / 2);
  Bytes c = Schedule(0x22);
  EXPECT_EQ(api::SetScheduleSettingImpl(c.data(), 284, 0, 15, bad.data(),
                                        static_cast<int32_t>(bad.size())),
            -1);
  EXPECT_EQ(c, Schedule(0x22));
}

TEST_F(ScheduleApi, NotInitialised) {
  api::State().initialised = false;
  Bytes s = Schedule();
  uint8_t buf[8];
  int32_t v = 1;
  EXPECT_EQ(api::GetScheduleSettingImpl(s.data(), 284, 0, 9, buf, 8), -5);
  EXPECT_EQ(api::SetScheduleSettingImpl(s.data(), 284, 0, 9, &v, 4), -5);
  EXPECT_EQ(api::GetServiceStatistic(s.data(), 284, 5, buf, 8), -5);
  EXPECT_EQ(s, Schedule());
}

TEST_F(ScheduleApi, ServiceStatistics) {
  Bytes stats(120, 0);
  platform::RecordView r(stats.data(), stats.size());
  r.SetI32(0, 25);
  r.SetF64(8, 45000.25);
  r.SetI64(16, 1048575);             // type 1: 1,023 KiB
  r.SetI64(24, 1024);                // type 2
  r.SetI64(32, 5000000000LL * 1024); // type 3: past 32 bits, keeps the low bytes
  r.SetI64(40, 1023);                // type 4
  for (int i = 0; i < 4; ++i) r.SetI32(48 + 4 * i, 50 + i);  // types 5..8
  r.SetI32(64, 23);
  r.SetI32(68, 24);
  for (int i = 0; i < 12; ++i) r.SetI32(72 + 4 * i, 1100 + i);  // types 11..22

  auto get = [&](int type) -> int64_t {
    uint8_t buf[4] = {};
    int32_t n = api::GetServiceStatistic(stats.data(), 120, type, buf, 4);
    if (n < 0) return n;
    uint32_t v;
    std::memcpy(&v, buf, 4);
    return v;
  };
  EXPECT_EQ(get(1), 1023);
  EXPECT_EQ(get(2), 1);
  EXPECT_EQ(get(3), static_cast<int64_t>(static_cast<uint32_t>(5000000000LL)));
  EXPECT_EQ(get(4), 0);
  for (int t = 5; t <= 8; ++t) EXPECT_EQ(get(t), 45 + t) << t;
  for (int t = 11; t <= 22; ++t) EXPECT_EQ(get(t), 1089 + t) << t;
  EXPECT_EQ(get(23), 23);
  EXPECT_EQ(get(24), 24);
  EXPECT_EQ(get(25), 25);
  for (int t : {9, 10, 27, -1}) EXPECT_EQ(get(t), -1) << t;

  // Type 0: the start date-time's 8 bytes; needs 8.
  uint8_t eight[8];
  EXPECT_EQ(api::GetServiceStatistic(stats.data(), 120, 0, eight, 7), -3);
  EXPECT_EQ(api::GetServiceStatistic(stats.data(), 120, 0, eight, 8), 8);
  EXPECT_EQ(std::memcmp(eight, stats.data() + 8, 8), 0);

  // Type 26: whole seconds since the start.
  platform::SetFixedUnixTime(1700000000.0);
  r.SetF64(8, platform::Now() - 90.5 / 86400.0);
  EXPECT_EQ(get(26), 90);

  uint8_t buf[4];
  EXPECT_EQ(api::GetServiceStatistic(stats.data(), 119, 5, buf, 4), -3);
  EXPECT_EQ(api::GetServiceStatistic(stats.data(), 120, 5, buf, 0), -3);
}

}  // namespace
