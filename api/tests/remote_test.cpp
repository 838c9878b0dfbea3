// Remote-account functions of the flat API, through the implementation
// linked in, over a sample installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/buffers.h"
#include "api/frame.h"
#include "api/remote.h"
#include "api/schedules.h"
#include "api/state.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/record.h"
#include "store/remote.h"
#include "store/sample_installation.h"
#include "testsupport/apisample.h"
#include "testsupport/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Length of one account record. The calls below refuse 1827 with -3, and the last run of
// unaddressed bytes (1568 + 260) ends exactly here.
constexpr int32_t kSize = 1828;

// Each test gets a fresh sample installation and works on a record held in its own buffer. The Set
// and Get helpers touch only that buffer; Load, Save, Add and Delete work on the stored list.
class RemoteApi : public ::testing::Test {
 protected:
  // A fatal failure inside a helper only leaves the helper, so the wrapper is needed to stop SetUp
  // as well and keep the test body from running.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  }
  // The library state is shared by the whole process, so a test that clears the initialised flag
  // would otherwise affect the next one.
  void TearDown() override { core::ResetLibraryState(); }

  static int32_t SetText(Bytes& r, int id, const std::string& s) {
    return api::SetRASettingImpl(r.data(), kSize, id, s.data(), static_cast<int32_t>(s.size()));
  }
  // An error code comes back as text such as "<-3>", so a failed read shows its code in the
  // comparison instead of looking like an empty value.
  static std::string GetText(const Bytes& r, int id) {
    std::string buf(4096, '\0');
    int32_t n = api::GetRASettingImpl(r.data(), kSize, id, buf.data(), 4096);
    if (n < 0) return "<" + std::to_string(n) + ">";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // `len` is how many bytes of `v` the call may read; with 1 it sees only the low byte on a
  // little-endian machine.
  static int32_t SetInt(Bytes& r, int id, int32_t v, int32_t len = 4) {
    return api::SetRASettingImpl(r.data(), kSize, id, &v, len);
  }
  // The buffer starts at zero and the bytes are joined as unsigned, so a negative result can only
  // be an error code: stored FE FF FF FF reads as 4294967294, not -2.
  static int64_t GetInt(const Bytes& r, int id) {
    uint8_t b[4] = {};
    int32_t n = api::GetRASettingImpl(r.data(), kSize, id, b, 4);
    if (n < 0) return n;
    return static_cast<int64_t>(static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) |
                                static_cast<uint32_t>(b[3]) << 24);
  }
  static Bytes Named(const std::string& name) {
    Bytes r(kSize, 0);
    SetText(r, 224, name);
    return r;
  }
  std::string LoadName(int32_t index) {
    Bytes r(kSize, 0);
    int32_t n = api::LoadRAImpl(index, r.data(), kSize);
    if (n != kSize) return "<" + std::to_string(n) + ">";
    return GetText(r, 224);
  }

  testsupport::TempDir dir;
};

// Every property gets its own value; reading all of them back shows that
// no two share bytes, and the raw bytes show where the main ones lie.
TEST_F(RemoteApi, PropertiesKeepTheirOwnPlaces) {
  struct Prop {
    int id;
    char kind;  // t text (max length), b boolean, w 16-bit, y byte
    size_t max;
  };
  // 246 and 248 are left out because they cover many bytes at once, the embedded schedule and the
  // whole record; they have tests of their own.
  const std::vector<Prop> props = {
      {224, 't', 63},  {225, 't', 191}, {226, 't', 255}, {227, 't', 127}, {228, 'b', 0},
      {229, 't', 63},  {230, 't', 60},  {231, 'b', 0},   {232, 'b', 0},   {233, 'b', 0},
      {234, 't', 127}, {235, 't', 63},  {236, 'b', 0},   {237, 'b', 0},   {238, 'b', 0},
      {239, 'b', 0},   {240, 'w', 0},   {241, 'w', 0},   {242, 'b', 0},   {243, 'b', 0},
      {244, 't', 255}, {245, 'b', 0},   {247, 'y', 0},
  };
  Bytes r(kSize, 0);
  // Fills the text to its maximum length, so a field one byte too short would spill into its
  // neighbour. The letters start at a point that depends on the id: for 224 the first after
  // "p224-" is (5 + 224) % 26 = 21, a "v".
  auto textOf = [](int id, size_t max) {
    std::string s = "p" + std::to_string(id) + "-";
    while (s.size() < max) s += static_cast<char>('a' + (s.size() + static_cast<size_t>(id)) % 26);
    return s;
  };
  // All writes come before the first read; checking each property straight after its write would
  // miss damage done by a later one.
  for (const auto& p : props) {
    if (p.kind == 't') ASSERT_EQ(SetText(r, p.id, textOf(p.id, p.max)), 0) << p.id;
    else if (p.kind == 'w') ASSERT_EQ(SetInt(r, p.id, 1000 + p.id, 4), 0) << p.id;
    else ASSERT_EQ(SetInt(r, p.id, p.id % 7 + 1, 1), 0) << p.id;  // one byte: stored as given
  }
  for (const auto& p : props) {
    if (p.kind == 't') EXPECT_EQ(GetText(r, p.id), textOf(p.id, p.max)) << p.id;
    else if (p.kind == 'w') EXPECT_EQ(GetInt(r, p.id), 1000 + p.id) << p.id;
    else EXPECT_EQ(GetInt(r, p.id), p.id % 7 + 1) << p.id;
  }
  platform::RecordView v(r.data(), r.size());
  EXPECT_EQ(v.Text(0, 63), textOf(224, 63));
  EXPECT_EQ(v.Text(540, 255), textOf(226, 255));
  EXPECT_EQ(v.Text(1054, 127), textOf(234, 127));
  EXPECT_EQ(v.Text(1312, 255), textOf(244, 255));
  EXPECT_EQ(v.U16(1274), 1240);
  EXPECT_EQ(v.U16(1276), 1241);
  EXPECT_EQ(v.U8(1269), 247 % 7 + 1);
  // The bytes no property addresses stay zero.
  for (auto [off, len] : {std::pair<size_t, size_t>{1246, 23}, {1278, 32}, {1568, 260}})
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(r[off + i], 0) << off + i;
}

TEST_F(RemoteApi, ValueRules) {
  Bytes r(kSize, 0);
  // Texts are trimmed and cut to their field.
  ASSERT_EQ(SetText(r, 230, std::string(70, 'q')), 0);
  EXPECT_EQ(GetText(r, 230), std::string(60, 'q'));
  ASSERT_EQ(SetText(r, 226, "  mail.example.test:110 \r\n"), 0);
  EXPECT_EQ(GetText(r, 226), "mail.example.test:110");
  // 16-bit numbers keep their low 16 bits; the TLS byte its low byte.
  ASSERT_EQ(SetInt(r, 240, 70000), 0);
  // 70000 - 65536 = 4464. The setter reports success although the value was cut.
  EXPECT_EQ(GetInt(r, 240), 70000 - 65536);
  ASSERT_EQ(SetInt(r, 247, 258), 0);
  EXPECT_EQ(GetInt(r, 247), 2);
  // Booleans: a 4-byte 256 is true; a single byte 2 stays 2.
  ASSERT_EQ(SetInt(r, 243, 256, 4), 0);
  // Looks at the raw byte of property 243, so the stored form is checked without the getter.
  EXPECT_EQ(r[1311], 1);
  ASSERT_EQ(SetInt(r, 243, 2, 1), 0);
  EXPECT_EQ(r[1311], 2);
  // A text longer than the caller's buffer is refused whole.
  char small[5] = {'#', '#', '#', '#', '#'};
  // The stored text has 21 characters and the buffer holds 5.
  EXPECT_EQ(api::GetRASettingImpl(r.data(), kSize, 226, small, 5), -3);
  EXPECT_EQ(small[0], '#');
}

TEST_F(RemoteApi, ScheduleProperty) {
  Bytes r(kSize, 0);
  for (size_t i = 0; i < 284; ++i) r[256 + i] = static_cast<uint8_t>(i + 1);
  const Bytes before = r;
  // The 16 extra bytes are a guard area that shows whether a read writes past the schedule.
  Bytes buf(284 + 16, 0xEE);
  EXPECT_EQ(api::GetRASettingImpl(r.data(), kSize, 246, buf.data(), 200), -3);
  EXPECT_EQ(buf, Bytes(300, 0xEE));
  EXPECT_EQ(api::GetRASettingImpl(r.data(), kSize, 246, buf.data(), 300), 284);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 284, r.begin() + 256));
  EXPECT_EQ(buf[284], 0xEE);

  // 10 bytes change only the first 10 bytes of the schedule.
  Bytes ten(10, 0x77);
  ASSERT_EQ(api::SetRASettingImpl(r.data(), kSize, 246, ten.data(), 10), 0);
  Bytes expected = before;
  std::fill(expected.begin() + 256, expected.begin() + 266, 0x77);
  EXPECT_EQ(r, expected);
  // More than 284 bytes copy 284; a negative length copies nothing.
  Bytes big(600, 0x55);
  ASSERT_EQ(api::SetRASettingImpl(r.data(), kSize, 246, big.data(), 600), 0);
  // Bytes 255 and 540 are the neighbours on either side of the schedule, which fills 256 to 539.
  EXPECT_EQ(r[255], 0);
  EXPECT_EQ(r[256 + 283], 0x55);
  EXPECT_EQ(r[540], 0);
  const Bytes now = r;
  ASSERT_EQ(api::SetRASettingImpl(r.data(), kSize, 246, big.data(), -1), 0);
  EXPECT_EQ(r, now);

  // The schedule read out is a schedule for the schedule functions.
  Bytes sched(284, 0);
  ASSERT_EQ(api::GetRASettingImpl(r.data(), kSize, 246, sched.data(), 284), 284);
  int32_t secs = 7200;
  // Changes only the copy; the record follows when the copy is written back. Entry 2 starts at 4 +
  // 2 * 40 = 84 and field 10 lies 8 bytes in, so the value ends up at record byte 256 + 92 = 348,
  // as 7200 / 86400 of a day.
  ASSERT_EQ(api::SetScheduleSettingImpl(sched.data(), 284, 2, 10, &secs, 4), 0);
  ASSERT_EQ(api::SetRASettingImpl(r.data(), kSize, 246, sched.data(), 284), 0);
  int32_t back = 0;
  EXPECT_EQ(api::GetScheduleSettingImpl(r.data() + 256, 284, 2, 10, &back, 4), 4);
  EXPECT_EQ(back, 7200);
}

TEST_F(RemoteApi, WholeRecordAsCompressedText) {
  Bytes a(kSize);
  // The pattern runs through all 256 byte values, so the text form must carry any byte and not
  // just valid field contents.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 13 + 5);
  std::string text = GetText(a, 248);
  ASSERT_EQ(text, api::RecordToText(a.data(), kSize));
  Bytes b(kSize, 0);
  ASSERT_EQ(SetText(b, 248, text), 0);
  EXPECT_EQ(b, a);
  // Corrupt text is refused and changes nothing.
  Bytes c(kSize, 9);
  EXPECT_EQ(SetText(c, 248, text.substr(0, 40)), -1);
  EXPECT_EQ(c, Bytes(kSize, 9));
}

TEST_F(RemoteApi, RefusedArguments) {
  Bytes r(kSize, 3);
  const Bytes before = r;
  uint8_t buf[300];
  int32_t v = 1;
  // 223 and 249 are the direct neighbours of the accepted range 224 to 248.
  for (int id : {223, 249, 0, -1}) {
    EXPECT_EQ(api::GetRASettingImpl(r.data(), kSize, id, buf, 300), -1) << id;
    EXPECT_EQ(api::SetRASettingImpl(r.data(), kSize, id, &v, 4), -1) << id;
  }
  for (int32_t size : {1827, 0, -1}) {
    EXPECT_EQ(api::GetRASettingImpl(r.data(), size, 224, buf, 300), -3);
    EXPECT_EQ(api::SetRASettingImpl(r.data(), size, 224, &v, 4), -3);
    // The list is empty, so index 0 would give -1 here; -3 shows that the size is checked before
    // the index.
    EXPECT_EQ(api::LoadRAImpl(0, r.data(), size), -3);
    // Index 0 equals the count and would append if the size were right, so the missing file below
    // proves that the refusal came before any write.
    EXPECT_EQ(api::SaveRAImpl(0, r.data(), size), -3);
    EXPECT_EQ(api::AddRAImpl(r.data(), size), -3);
  }
  EXPECT_EQ(r, before);
  EXPECT_EQ(api::GetRACountImpl(), 0);
  EXPECT_FALSE(dir.exists("config/remote.cfg"));
}

TEST_F(RemoteApi, NotInitialised) {
  // Cleared after a normal start, so the flag alone causes the -5, even for the two property calls
  // that work only on the caller's buffer.
  api::State().initialised = false;
  Bytes r(kSize, 0);
  uint8_t buf[8];
  int32_t v = 1;
  EXPECT_EQ(api::GetRACountImpl(), -5);
  EXPECT_EQ(api::LoadRAImpl(0, r.data(), kSize), -5);
  EXPECT_EQ(api::SaveRAImpl(0, r.data(), kSize), -5);
  EXPECT_EQ(api::AddRAImpl(r.data(), kSize), -5);
  EXPECT_EQ(api::DeleteRAImpl(0), -5);
  EXPECT_EQ(api::GetRASettingImpl(r.data(), kSize, 224, buf, 8), -5);
  EXPECT_EQ(api::SetRASettingImpl(r.data(), kSize, 224, &v, 4), -5);
  EXPECT_FALSE(dir.exists("config/remote.cfg"));
}

TEST_F(RemoteApi, CountLoadSaveAddDelete) {
  EXPECT_EQ(api::GetRACountImpl(), 0);
  EXPECT_EQ(LoadName(0), "<-1>");
  for (std::string n : {"a", "b", "c"}) ASSERT_EQ(api::AddRAImpl(Named(n).data(), kSize), 0);
  EXPECT_EQ(api::GetRACountImpl(), 3);

  // Load: the record, or -1 with the buffer untouched.
  Bytes out(kSize + 4, 0xCC);
  // The result is the record's length, not the larger size passed in.
  ASSERT_EQ(api::LoadRAImpl(1, out.data(), kSize + 4), kSize);
  EXPECT_EQ(GetText(out, 224), "b");
  EXPECT_EQ(out[kSize], 0xCC);
  // With three records, 3 is the first index past the end.
  for (int32_t index : {3, -1, INT32_MAX, INT32_MIN}) {
    Bytes keep(kSize, 0xCC);
    EXPECT_EQ(api::LoadRAImpl(index, keep.data(), kSize), -1) << index;
    EXPECT_EQ(keep, Bytes(kSize, 0xCC)) << index;
  }

  // Save: at an index, at the count (appends), never beyond it.
  EXPECT_EQ(api::SaveRAImpl(0, Named("A").data(), kSize), 0);
  EXPECT_EQ(api::SaveRAImpl(3, Named("d").data(), kSize), 0);
  // The append above raised the count to 4, so 5 would leave a gap.
  EXPECT_EQ(api::SaveRAImpl(5, Named("x").data(), kSize), -1);
  EXPECT_EQ(api::SaveRAImpl(-2, Named("y").data(), kSize), -1);
  EXPECT_EQ(api::GetRACountImpl(), 4);
  EXPECT_EQ(LoadName(0), "A");
  EXPECT_EQ(LoadName(3), "d");

  // Delete: a record, or -1 for an index that is not one.
  EXPECT_EQ(api::DeleteRAImpl(4), -1);
  EXPECT_EQ(api::DeleteRAImpl(-1), -1);
  EXPECT_EQ(api::GetRACountImpl(), 4);
  EXPECT_EQ(api::DeleteRAImpl(1), 0);
  EXPECT_EQ(api::GetRACountImpl(), 3);
  std::vector<std::string> names;
  for (int32_t i = 0; i < 3; ++i) names.push_back(LoadName(i));
  // Deleting index 1 moved "c" from 2 to 1 and "d" from 3 to 2, so an index kept from before a
  // delete may name another record.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "c", "d"}));

  // The password is not stored in clear.
  Bytes p = Named("secret");
  SetText(p, 234, "hunter2-password");
  ASSERT_EQ(api::AddRAImpl(p.data(), kSize), 0);
  EXPECT_EQ(dir.read("config/remote.cfg").find("hunter2-password"), std::string::npos);
  Bytes q(kSize, 0);
  // Three records were left, so the new one is at index 3. Loading gives the password back in
  // plain text; only the file holds it in another form.
  ASSERT_EQ(api::LoadRAImpl(3, q.data(), kSize), kSize);
  EXPECT_EQ(GetText(q, 234), "hunter2-password");
}

}  // namespace
