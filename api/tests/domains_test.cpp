// Domain settings by number on a caller's record, and the domain defaults
// of default.ini, through the API logic over a sample installation.
#include "api/domains.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/buffers.h"
#include "api/frame.h"
#include "api/tests/forked.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/apisample.h"
#include "testsupport/tempdir.h"

namespace {

// The exact record length the domain calls expect; one byte less is answered with -3 in the tests
// below.
constexpr int32_t kSize = 1169;

// The setting tests work on the record held in memory here, so no domain has to be added to the
// installation first.
class DomainSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  // The view shares the bytes of rec and copies nothing, so a write through it changes the record
  // that the next Set or Get sees.
  platform::RecordView View() { return platform::RecordView(rec.data(), rec.size()); }
  int32_t Set(int32_t id, const void* v, int32_t n) {
    return api::SetDomainSettingImpl(rec.data(), kSize, id, v, n);
  }
  // Returns the number of bytes or characters delivered, or a negative code: -1 for a refused
  // number, -3 for a bad size.
  int32_t Get(int32_t id, void* buf, int32_t n) {
    return api::GetDomainSettingImpl(rec.data(), kSize, id, buf, n);
  }

  testsupport::FakeService fake;
  testsupport::TempDir dir;
  // A default member initializer cannot use plain parentheses, and braces would mean a list of two
  // elements, so the sized vector is built explicitly.
  std::vector<uint8_t> rec = std::vector<uint8_t>(kSize, 0);
};

TEST_F(DomainSettingsTest, NumbersLandInTheirFieldsWidths) {
  struct Case {
    int32_t id;
    size_t offset;
    int width;
  } cases[] = {
      {1, 64, 1},  {6, 640, 1},  {33, 875, 1},  {9, 62, 2},   {11, 57, 4},  {12, 881, 4},
      {13, 885, 4}, {14, 889, 4}, {15, 893, 4}, {24, 908, 4},
  };
  // Each byte differs and has its top bit set, so a wrong width, a wrong byte order or a sign
  // extension would all show. One byte keeps 0x84, two bytes keep 0x8384.
  const uint32_t value = 0x81828384;
  for (const auto& c : cases) {
    // The filler makes a write past the field visible, since the byte after it must still be 0xEE.
    std::fill(rec.begin(), rec.end(), 0xEE);
    ASSERT_EQ(Set(c.id, &value, 4), 0) << c.id;
    uint32_t stored = 0;
    std::memcpy(&stored, rec.data() + c.offset, static_cast<size_t>(c.width));
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
    // (1 << 16) - 1 = 0xFFFF.
    const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
    EXPECT_EQ(stored, value & mask) << c.id;
    EXPECT_EQ(rec[c.offset + static_cast<size_t>(c.width)], 0xEE) << c.id;  // nothing beyond
    // Starting from all ones proves that Get clears the upper bytes of a narrow field instead of
    // leaving them alone.
    uint32_t read = 0xFFFFFFFF;
    EXPECT_EQ(Get(c.id, &read, 4), 4) << c.id;
    EXPECT_EQ(read, value & mask) << c.id;  // zero-extended
  }
  // Id 9 read into one byte: the low byte.
  ASSERT_EQ(Set(9, &value, 4), 0);
  uint8_t low = 0;
  EXPECT_EQ(Get(9, &low, 1), 1);
  EXPECT_EQ(low, 0x84);
}

TEST_F(DomainSettingsTest, TextsAreCutAndBooleansAndBitsKeepTheirNeighbours) {
  const std::string long80(80, 'd');
  ASSERT_EQ(Set(0, long80.data(), 80), 0);
  char text[128] = {};
  // The answer is the text length without a terminator: 80 characters go in, 56 come back.
  EXPECT_EQ(Get(0, text, sizeof text), 56);
  EXPECT_EQ(std::string(text, 56), long80.substr(0, 56));
  EXPECT_EQ(rec[57], 0);  // the quota after it is untouched

  struct TextCase {
    int32_t id;
    size_t max;
  } texts[] = {{3, 62}, {4, 255}, {5, 255}, {7, 233}, {35, 127}, {36, 127}};
  // Longer than the largest field in the table, so each text is cut to its own maximum. The
  // 400-byte buffer below is large enough for all of them.
  const std::string big(300, 'x');
  for (const auto& t : texts) {
    ASSERT_EQ(Set(t.id, big.data(), 300), 0);
    char out[400];
    EXPECT_EQ(Get(t.id, out, sizeof out), static_cast<int32_t>(t.max)) << t.id;
  }
  EXPECT_EQ(Get(4, text, 10), -3);  // the buffer is too small for the text

  // Two settings share this byte: number 10 is bit 0 and number 34 is bit 1. From 0x03, clearing
  // 10 leaves 0x02, clearing 34 leaves 0, and setting 34 gives 0x02 again.
  rec[61] = 0x03;
  const uint8_t off = 0, on = 1;
  ASSERT_EQ(Set(10, &off, 1), 0);
  EXPECT_EQ(rec[61], 0x02);
  ASSERT_EQ(Set(34, &off, 1), 0);
  EXPECT_EQ(rec[61], 0x00);
  ASSERT_EQ(Set(34, &on, 1), 0);
  EXPECT_EQ(rec[61], 0x02);
  // Starts at neither 0 nor 1, so a Get that wrote nothing would be noticed.
  uint8_t b = 9;
  EXPECT_EQ(Get(34, &b, 1), 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(Get(10, &b, 1), 1);
  EXPECT_EQ(b, 0);

  // The low byte is zero, so a setter that looked only at the first byte in memory would store
  // false.
  const uint16_t two = 0x0100;  // a 2-byte boolean: tested as a whole
  for (int32_t id : {8, 16, 17, 18, 19, 20, 21, 23, 25}) {
    ASSERT_EQ(Set(id, &two, 2), 0) << id;
    EXPECT_EQ(Get(id, &b, 1), 1);
    EXPECT_EQ(b, 1) << id;
  }
  const uint8_t byte2 = 2;  // a 1-byte value is stored unchanged
  ASSERT_EQ(Set(16, &byte2, 1), 0);
  EXPECT_EQ(rec[880], 2);
}

TEST_F(DomainSettingsTest, DatesWholeRecordsAndRefusedNumbers) {
  const double day = 45000.5;
  ASSERT_EQ(Set(22, &day, 8), 0);
  double back = 0;
  EXPECT_EQ(Get(22, &back, 8), 8);
  EXPECT_EQ(back, day);
  // The length is checked before anything is stored, so the earlier date must still be in the
  // field afterwards.
  EXPECT_EQ(Set(22, &day, 4), -3);  // a short date changes nothing
  EXPECT_EQ(View().F64(899), day);

  // Id 32: the whole record as compressed text, and back.
  View().SetText(0, 56, "whole");
  View().SetI32(57, 777);
  std::vector<char> text(4096, 0);
  const int32_t n = Get(32, text.data(), static_cast<int32_t>(text.size()));
  ASSERT_GT(n, 0);
  // The record is zeroed after this copy, so the match below can only come from the decoded text.
  const std::vector<uint8_t> original = rec;
  std::fill(rec.begin(), rec.end(), 0);
  ASSERT_EQ(Set(32, text.data(), n), 0);
  EXPECT_EQ(rec, original);
  // Text that cannot be decoded must leave the record as it was, not partly overwritten.
  EXPECT_EQ(Set(32, "not a record", 12), -1);
  EXPECT_EQ(rec, original);

  char buf[8];
  for (int32_t id : {2, 26, 27, 28, 29, 30, 31, 37, 100, -1}) {
    EXPECT_EQ(Get(id, buf, sizeof buf), -1) << id;
    EXPECT_EQ(Set(id, buf, 1), -1) << id;
  }
  // Number 0 is a valid setting, so the -3 answers here come from the record checks: a length one
  // byte short, or no record at all.
  EXPECT_EQ(api::GetDomainSettingImpl(rec.data(), kSize - 1, 0, buf, sizeof buf), -3);
  EXPECT_EQ(api::SetDomainSettingImpl(rec.data(), kSize - 1, 0, buf, 1), -3);
  EXPECT_EQ(api::GetDomainSettingImpl(nullptr, kSize, 0, buf, sizeof buf), -3);
}

TEST_F(DomainSettingsTest, DefaultsFollowSetting77UnlessForced) {
  std::string ini = "DomainDiskQuota=500\r\nAdministratorAlias=postmaster\r\nDomainIM=1\r\n";
  platform::WriteFileAtomic(store::ConfigFolder() + "default.ini", ini);

  // Forcing does not bypass the length check.
  EXPECT_EQ(api::SetDomainDefaultsImpl(rec.data(), kSize - 1, 1), -3);
  store::SetConfigInt(77, 0);
  // With setting 77 off and no force, the call answers 0 and leaves the record untouched; when
  // defaults are applied it answers the record size.
  EXPECT_EQ(api::SetDomainDefaultsImpl(rec.data(), kSize, 0), 0);
  EXPECT_EQ(rec, std::vector<uint8_t>(kSize, 0));

  EXPECT_EQ(api::SetDomainDefaultsImpl(rec.data(), kSize, 1), kSize);
  EXPECT_EQ(View().I32(57), 500);
  EXPECT_EQ(View().Text(128, 255), "postmaster");
  EXPECT_EQ(View().U8(876), 1);

  // Cleared so that the 500 checked below cannot be left over from the forced call.
  std::fill(rec.begin(), rec.end(), 0);
  store::SetConfigInt(77, 1);
  EXPECT_EQ(api::SetDomainDefaultsImpl(rec.data(), kSize, 0), kSize);
  EXPECT_EQ(View().I32(57), 500);
}

}  // namespace

// A position names the domain the caller saw there, even when another
// process has since changed the list (its save is read in under the lock).
TEST(DomainPositionsTest, DeleteAndBindActOnTheDomainTheCallerSaw) {
  testsupport::FakeService fake;
  setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
  testsupport::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  std::vector<uint8_t> record(kSize, 0);
  for (const char* name : {"p1.test", "p2.test", "p3.test", "p4.test", "p5.test"})
    ASSERT_EQ(api::AddDomainImpl(name, record.data(), kSize), 0) << name;
  const std::string install = dir.winPath();
  // Another process takes a domain out: the later positions move down.
  auto deleteElsewhere = [&](const char* name) {
    // The child opens the same installation and reports 1 if it cannot start and 2 if the deletion
    // fails, so only 0 means the domain is gone.
    return apitest::Wait(apitest::Spawn([&] {
      if (!apitest::Start(install)) return 1;
      return api::DeleteDomainImpl(api::GetDomainIndexImpl(name)) == 0 ? 0 : 2;
    }));
  };
  auto listed = [](const char* name) { return api::GetDomainIndexImpl(name) >= 0; };
  // A question mark means the domain is not listed or its address could not be read, which keeps
  // that apart from a listed domain with an empty binding.
  auto binding = [](const char* name) {
    char ip[64] = {};
    const int32_t index = api::GetDomainIndexImpl(name);
    return index >= 0 && api::GetDomainIPImpl(index, ip, sizeof ip) >= 0 ? std::string(ip)
                                                                         : std::string("?");
  };

  // The position is taken before the other process acts. If p1 and p2 stand at 0 and 1, removing
  // p1 puts p3 at 1, so using the number against the new list would delete p3.
  const int32_t p2 = api::GetDomainIndexImpl("p2.test");
  ASSERT_EQ(deleteElsewhere("p1.test"), 0);
  ASSERT_EQ(api::DeleteDomainImpl(p2), 0);
  EXPECT_FALSE(listed("p1.test"));
  EXPECT_FALSE(listed("p2.test"));
  EXPECT_TRUE(listed("p3.test"));
  EXPECT_TRUE(listed("p4.test"));

  const int32_t p5 = api::GetDomainIndexImpl("p5.test");
  ASSERT_EQ(deleteElsewhere("p3.test"), 0);
  // The length 8 counts the characters of the address without its terminator. The old position of
  // p5 must still reach p5, and p4 must stay unbound.
  ASSERT_EQ(api::SetDomainIPImpl(p5, "10.1.2.3", 8), 0);
  EXPECT_EQ(binding("p5.test"), "10.1.2.3");
  EXPECT_EQ(binding("p4.test"), "");

  // A domain gone under the caller's position is refused; nothing else acts.
  const int32_t p4 = api::GetDomainIndexImpl("p4.test");
  // With p4 gone, p5 moves into its place. The stale position must be refused, because acting on
  // it would remove p5.
  ASSERT_EQ(deleteElsewhere("p4.test"), 0);
  EXPECT_EQ(api::DeleteDomainImpl(p4), -1);
  EXPECT_TRUE(listed("p5.test"));
  EXPECT_EQ(binding("p5.test"), "10.1.2.3");
  // The library state is reset while the temporary folder and the fake service still exist, as
  // both are destroyed when the body ends.
  core::ResetLibraryState();
  unsetenv("MA_RUN_DIR");
}
