// Configuration settings by number, through the implementation linked in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/buffers.h"
#include "api/frame.h"
#include "api/settings.h"
#include "api/state.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/config_table.h"
#include "store/sample_installation.h"
#include "testsupport/apisample.h"
#include "testsupport/tempdir.h"

namespace {

using platform::FieldKind;

class ConfigApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  }
  void TearDown() override { core::ResetLibraryState(); }

  std::string GetText(int id) {
    std::vector<char> buf(4096);
    int32_t n = api::GetConfigSettingImpl(id, buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_GE(n, 0) << "setting " << id;
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
  }
  int64_t GetInt(int id) {
    uint8_t buf[4] = {0, 0, 0, 0};
    int32_t n = api::GetConfigSettingImpl(id, buf, 4);
    EXPECT_TRUE(n == 4 || n == 1) << "setting " << id << " gave " << n;
    return static_cast<int64_t>(buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<uint32_t>(buf[3]) << 24);
  }
  // Saves and forces the next Init to load again.
  void SaveAndReload() {
    ASSERT_EQ(api::SaveConfigImpl(), 0);
    ASSERT_EQ(api::InitImpl(dir.winPath().c_str()), 0);
  }

  testsupport::TempDir dir;
};

// Every row of the table: the value after the first load, then set, get,
// save, reload, get.
TEST_F(ConfigApi, EveryTableRowRoundTripsThroughSettingsCfg) {
  const std::string install = dir.winPath();
  for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
    const store::ConfigField& cf = store::kConfigFields[i];
    const int id = cf.field.number;
    SCOPED_TRACE("setting " + std::to_string(id));
    if (cf.field.kind == FieldKind::Text) {
      std::string initial = GetText(id);
      if (id == 11) {
        EXPECT_EQ(initial, "mail.example.test");
      } else if (cf.defaultText && std::string(cf.defaultText).rfind("<install>", 0) == 0) {
        // The sample installation writes absolute folders.
        EXPECT_EQ(initial, install + std::string(cf.defaultText).substr(9));
      } else if (cf.initialText) {
        EXPECT_EQ(initial, cf.initialText);  // not empty: no default replaces it
      } else if (cf.defaultText) {
        EXPECT_EQ(initial, cf.defaultText);
      }
      // A value the defaults step keeps as it is: no "," or blank, and a
      // trailing backslash for the folder settings, whose values stay inside
      // the test's installation (files may be written there).
      const bool folder = id == 22 || id == 23 || id == 24 || id == 154;
      std::string value = (folder ? install : std::string()) + "v" + std::to_string(id) +
                          std::string(cf.field.size, 'x');
      value.resize(cf.field.size - 1);
      value += '\\';
      ASSERT_EQ(api::SetConfigSettingImpl(id, value.data(), static_cast<int32_t>(value.size())), 0);
      EXPECT_EQ(GetText(id), value);
      SaveAndReload();
      EXPECT_EQ(GetText(id), value);
    } else {
      int64_t initial = GetInt(id);
      int64_t expected = cf.initialInt != 0 ? cf.initialInt : cf.defaultInt;
      if (id != 432) {  // 432 is the field of 186, set above
        EXPECT_EQ(initial, expected);
      }
      uint32_t value;
      switch (cf.field.kind) {
        case FieldKind::Bool: value = initial ? 0 : 1; break;
        case FieldKind::U8: value = 200; break;
        case FieldKind::U16: value = 60000; break;
        default: value = 4000000 + static_cast<uint32_t>(id); break;
      }
      if (value == 0 && cf.defaultInt != 0) value = 1;
      uint8_t raw[4];
      std::memcpy(raw, &value, 4);
      ASSERT_EQ(api::SetConfigSettingImpl(id, raw, 4), 0);
      EXPECT_EQ(GetInt(id), value);
      SaveAndReload();
      EXPECT_EQ(GetInt(id), value);
    }
  }
}

TEST(ConfigTable, FieldsDoNotOverlapExceptTheSharedOne) {
  struct Span {
    size_t begin, end;
    int number;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
    const auto& f = store::kConfigFields[i].field;
    // Counted here, not by FieldByteSize: a text of N characters takes N + 1
    // bytes (the length byte), so a table row one byte short shows up.
    size_t bytes = platform::FieldByteSize(f);
    switch (f.kind) {
      case platform::FieldKind::Text: bytes = f.size + 1u; break;
      case platform::FieldKind::CText:
      case platform::FieldKind::Bytes: bytes = f.size; break;
      default: break;
    }
    spans.push_back({f.offset, f.offset + bytes, f.number});
    EXPECT_LE(spans.back().end, 28083u) << f.number;
  }
  std::sort(spans.begin(), spans.end(), [](auto& a, auto& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      // Settings 186 and 432 name the same field.
      EXPECT_TRUE((spans[i - 1].number == 186 && spans[i].number == 432) ||
                  (spans[i - 1].number == 432 && spans[i].number == 186))
          << spans[i - 1].number << " overlaps " << spans[i].number;
    }
  }
}

TEST_F(ConfigApi, BufferRulesOfReadsAndWrites) {
  uint8_t buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Port 27 defaults to 25; a 2-byte buffer gets 2 bytes.
  EXPECT_EQ(api::GetConfigSettingImpl(27, buf, 2), 2);
  EXPECT_EQ(buf[0], 25);
  EXPECT_EQ(buf[1], 0);
  // A 1-byte setting into a 4-byte buffer: zero-extended, result 4.
  EXPECT_EQ(api::GetConfigSettingImpl(72, buf, 4), 4);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[3], 0);
  // A text longer than the buffer: -3, nothing written.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(api::GetConfigSettingImpl(11, buf, 4), -3);
  EXPECT_EQ(buf[0], 0xEE);
  // Texts are trimmed and cut.
  std::string longValue = "  " + std::string(300, 'a') + "  ";
  EXPECT_EQ(api::SetConfigSettingImpl(38, longValue.data(), 300), 0);
  EXPECT_EQ(GetText(38), std::string(127, 'a'));
  // A word beyond 16 bits is refused, the setting left as it was (see
  // ValuesOutsideTheirFieldAreRefused).
  uint32_t v = 70000;
  EXPECT_EQ(api::SetConfigSettingImpl(17, &v, 4), -1);
  EXPECT_EQ(GetInt(17), 636);
  // A boolean from 4 bytes holding 256 is 1; from 1 byte holding 2 it is 2.
  v = 256;
  EXPECT_EQ(api::SetConfigSettingImpl(42, &v, 4), 0);
  EXPECT_EQ(GetInt(42), 1);
  uint8_t two = 2;
  EXPECT_EQ(api::SetConfigSettingImpl(42, &two, 1), 0);
  EXPECT_EQ(GetInt(42), 2);
  // An integer from 3 bytes: unsigned little-endian.
  uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(api::SetConfigSettingImpl(49, three, 3), 0);
  EXPECT_EQ(GetInt(49), 0x030201);
}

TEST_F(ConfigApi, ComputedNumbers) {
  uint32_t v = 2;
  EXPECT_EQ(api::SetConfigSettingImpl(126, &v, 4), 0);
  EXPECT_EQ(GetInt(126), 2);
  EXPECT_EQ(store::ConfigByteAt(3900), 0);
  EXPECT_EQ(store::ConfigByteAt(3629), 1);
  v = 1;
  api::SetConfigSettingImpl(126, &v, 4);
  EXPECT_EQ(GetInt(126), 1);

  EXPECT_EQ(GetText(4096), "8.5.0-4");
  EXPECT_EQ(GetText(328), "3.1 (1.5)");
  EXPECT_EQ(GetText(170), dir.winPath() + "config\\");
  EXPECT_EQ(GetText(266), dir.winPath());
  EXPECT_EQ(api::SetConfigSettingImpl(4096, "x", 1), -1);
  EXPECT_EQ(api::SetConfigSettingImpl(170, "x", 1), -1);
  api::State().changed = false;
  EXPECT_EQ(api::SetConfigSettingImpl(266, "x", 1), 0);
  EXPECT_TRUE(api::State().changed);
  EXPECT_EQ(api::GetConfigSettingImpl(10, &v, 4), -1);
  EXPECT_EQ(api::GetConfigSettingImpl(16, &v, 4), -1);

  // 364: no character set reads as one zero byte.
  uint8_t c = 0xEE;
  EXPECT_EQ(api::GetConfigSettingImpl(364, &c, 1), 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(api::SetConfigSettingImpl(364, " #x", 3), 0);
  EXPECT_EQ(GetText(364), "#");

  // Schedules: only the first Length bytes are replaced.
  std::vector<uint8_t> sched(284, 0x11);
  EXPECT_EQ(api::SetConfigSettingImpl(321, sched.data(), 284), 0);
  std::vector<uint8_t> part(10, 0x22);
  EXPECT_EQ(api::SetConfigSettingImpl(321, part.data(), 10), 0);
  std::vector<uint8_t> out(284);
  EXPECT_EQ(api::GetConfigSettingImpl(321, out.data(), 283), -3);
  EXPECT_EQ(api::GetConfigSettingImpl(321, out.data(), 284), 284);
  EXPECT_EQ(out[9], 0x22);
  EXPECT_EQ(out[10], 0x11);

  // A schedule written with more than 284 bytes changes its own 284 bytes
  // and nothing after them.
  for (int32_t id : {149, 321, 355, 374, 382, 431}) {
    std::vector<uint8_t> before, after;
    store::ReadConfigRecord([&](platform::RecordView rec) { before.assign(rec.data(), rec.data() + rec.size()); });
    std::vector<uint8_t> big(400, static_cast<uint8_t>(0x40 + id % 64));
    EXPECT_EQ(api::SetConfigSettingImpl(id, big.data(), static_cast<int32_t>(big.size())), 0) << id;
    store::ReadConfigRecord([&](platform::RecordView rec) { after.assign(rec.data(), rec.data() + rec.size()); });
    ASSERT_EQ(before.size(), after.size());
    size_t first = before.size(), last = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] != after[i]) {
        first = std::min(first, i);
        last = i;
      }
    }
    ASSERT_LT(first, before.size()) << id;
    EXPECT_LT(last - first, 284u) << id;
    std::vector<uint8_t> back(400, 0);
    EXPECT_EQ(api::GetConfigSettingImpl(id, back.data(), 400), 284) << id;
    EXPECT_EQ(back[283], big[283]) << id;
    EXPECT_EQ(back[284], 0) << id;
  }

  // 186 and 432 are the same field.
  uint16_t port = 1234;
  EXPECT_EQ(api::SetConfigSettingImpl(186, &port, 2), 0);
  EXPECT_EQ(GetInt(432), GetInt(186));
}

TEST_F(ConfigApi, MissingValuePointerCarriesNoBytes) {
  std::vector<uint8_t> before(284);
  ASSERT_EQ(api::GetConfigSettingImpl(321, before.data(), 284), 284);
  for (int id : {321, 148, 4097, 27, 73}) EXPECT_EQ(api::SetConfigSettingImpl(id, nullptr, 10), 0) << id;
  std::vector<uint8_t> after(284);
  ASSERT_EQ(api::GetConfigSettingImpl(321, after.data(), 284), 284);
  EXPECT_EQ(before, after);
  EXPECT_EQ(GetInt(27), 0);  // an integer from no bytes is 0
}

TEST_F(ConfigApi, WholeRecordAsCompressedText) {
  std::vector<char> text(100000);
  EXPECT_EQ(api::GetConfigSettingImpl(4097, text.data(), 10), -3);
  int32_t n = api::GetConfigSettingImpl(4097, text.data(), static_cast<int32_t>(text.size()));
  ASSERT_GT(n, 0);
  std::string saved(text.data(), static_cast<size_t>(n));
  uint16_t port = 2525;
  api::SetConfigSettingImpl(27, &port, 2);
  ASSERT_EQ(GetInt(27), 2525);
  EXPECT_EQ(api::SetConfigSettingImpl(4097, saved.data(), static_cast<int32_t>(saved.size())), 0);
  EXPECT_EQ(GetInt(27), 25);
  // Corrupt text is refused and changes nothing.
  api::SetConfigSettingImpl(27, &port, 2);
  std::string corrupt = saved.substr(0, saved.size() / 2);
  EXPECT_EQ(api::SetConfigSettingImpl(4097, corrupt.data(), static_cast<int32_t>(corrupt.size())), -1);
  EXPECT_EQ(GetInt(27), 2525);
  // An empty text changes nothing and succeeds.
  EXPECT_EQ(api::SetConfigSettingImpl(4097, "", 0), 0);
  EXPECT_EQ(GetInt(27), 2525);
}

// Integer values by field size: a value the field holds is stored, one
// outside its range (above it, or negative) is refused with -1 and the
// setting keeps its value; 4 bytes hold any value of a 32-bit field, and a
// value given in the field's own size always fits.
TEST_F(ConfigApi, ValuesOutsideTheirFieldAreRefused) {
  struct Case {
    const char* label;
    int id;          // 72 byte, 27 word, 49 int32, 42 flag
    int64_t value;   // written in `length` little-endian bytes
    int32_t length;
    bool stored;
    uint32_t after;  // the setting afterwards
  };
  const std::vector<Case> cases = {
      {"byte, top of range", 72, 255, 4, true, 255},
      {"byte, one above", 72, 256, 4, false, 5},
      {"byte, negative", 72, -1, 4, false, 5},
      {"byte, from 2 bytes above", 72, 300, 2, false, 5},
      {"byte, from 1 byte", 72, 0xff, 1, true, 255},
      {"word, a port", 27, 2525, 4, true, 2525},
      {"word, top of range", 27, 65535, 4, true, 65535},
      {"word, 99999", 27, 99999, 4, false, 25},
      {"word, -5", 27, -5, 4, false, 25},
      {"word, from 3 bytes", 27, 0x010000, 3, false, 25},
      {"word, from 2 bytes", 27, 0xfffb, 2, true, 0xfffb},
      {"int32, negative", 49, -5, 4, true, 0xfffffffbu},
      {"int32, top", 49, 0xffffffffLL, 4, true, 0xffffffffu},
      {"flag, 4 bytes of 256", 42, 256, 4, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
    uint8_t raw[4];
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(k.value) >> (8 * i));
    EXPECT_EQ(api::SetConfigSettingImpl(k.id, raw, k.length), k.stored ? 0 : -1);
    EXPECT_EQ(GetInt(k.id), k.after);
    // Nothing refused reaches settings.cfg either.
    SaveAndReload();
    EXPECT_EQ(GetInt(k.id), k.after);
    core::ResetLibraryState();
  }
}

}  // namespace
