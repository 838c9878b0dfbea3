// Account settings by number on a caller's record, through the
// implementation linked in.
#include "api/account_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/buffers.h"
#include "api/state.h"
#include "core/state.h"
#include "store/account_fields.h"
#include "store/config.h"

namespace {

constexpr int32_t kSize = 2848;

// ---- byte helpers ----
std::string LE(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string I4(uint32_t v) { return LE(v, 4); }
std::string B1(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string D8(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}
// A stored text: its length byte, then the characters.
std::string Lt(const std::string& s) { return B1(static_cast<uint8_t>(s.size())) + s; }

using Bytes = std::vector<std::pair<uint32_t, std::string>>;  // (offset, bytes)

struct Row {
  int id;
  uint8_t type;     // account type of the record the row runs on
  Bytes seed;       // raw bytes put into the record first
  std::string get;  // what the first get writes into the buffer
  std::string set;  // the value given to the setter
  std::string after;  // what the get writes after the set
  Bytes check;        // raw bytes expected in the record after the set
  int maxText = 0;    // text fields: the most characters kept
};

Row Text(int id, uint8_t type, uint32_t off, int max) {
  const std::string old = "old" + std::to_string(id), now = "new" + std::to_string(id);
  return {id, type, {{off, Lt(old)}}, old, "  " + now + "\r\n", now, {{off, Lt(now)}}, max};
}
Row Int1(int id, uint8_t type, uint32_t off) {
  return {id, type, {{off, B1(200)}}, I4(200), I4(0x1234567), I4(0x67), {{off, B1(0x67)}}};
}
Row Int4(int id, uint8_t type, uint32_t off) {
  return {id,  type, {{off, I4(0x01020304)}}, I4(0x01020304), I4(0xA0B0C0D0), I4(0xA0B0C0D0),
          {{off, I4(0xA0B0C0D0)}}};
}
// A one-byte value 2 is stored as given and reads back as 2.
Row Bool(int id, uint8_t type, uint32_t off) {
  return {id, type, {{off, B1(1)}}, B1(1), B1(2), B1(2), {{off, B1(2)}}};
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // common part, on records of several types
      {0, 3, {{0, B1(3)}}, I4(3), I4(0x105), I4(5), {{0, B1(5)}}},
      {1, 1, {{2, LE(0x1234, 2)}}, I4(0x1234), I4(0x15678), I4(0x5678), {{2, LE(0x5678, 2)}, {4, B1(0)}}},
      {2, 0, {{4, Lt("Ann;room 4")}}, "Ann", "Bea;x", "Bea", {{4, Lt("Bea;room 4")}}},
      Text(3, 7, 260, 255),
      {4, 2, {{259, B1(2)}}, B1(0), B1(1), B1(1), {{259, B1(3)}}},
      {5, 0, {{4, Lt("Ann; room 4 ")}}, "room 4", "desk", "desk", {{4, Lt("Ann;desk")}}},
      // user
      Text(16, 0, 516, 127),
      Int1(17, 0, 644),
      Bool(18, 0, 645),
      {19, 0, {{648, D8(45000.5)}}, D8(45000.5), D8(46000.25), D8(46000.25), {{648, D8(46000.25)}}},
      Bool(22, 0, 658),
      {23, 0, {{660, I4(0x00070005)}}, I4(5), I4(0x12345), I4(0x2345), {{660, I4(0x00072345)}}},
      Int1(24, 0, 664),
      Int1(25, 0, 665),
      Text(26, 0, 666, 91),
      Int4(27, 0, 760),
      Bool(30, 0, 769),
      Bool(31, 0, 770),
      Bool(32, 0, 771),
      {33, 0, {{772, Lt("pw1")}}, "pw1", " pw2 ", "pw2", {{772, Lt("pw2")}}, 127},
      Text(34, 0, 900, 116),
      Bool(36, 0, 1022),
      Text(37, 0, 1028, 127),
      Bool(38, 0, 1284),
      Bool(39, 0, 1285),
      Int4(40, 0, 1288),
      // only bits 0-1 take the value; the options in bits 2-7 stay
      {42, 0, {{1293, B1(0xA2)}}, I4(2), I4(7), I4(3), {{1293, B1(0xA3)}}},
      // only bit 0 changes; bit 1 (SMTP refused) stays clear
      {43, 0, {{1294, B1(0)}}, B1(0), B1(2), B1(1), {{1294, B1(1)}}},
      Bool(44, 0, 1295),
      Text(45, 0, 1296, 255),
      {46, 0, {{1552, Lt("away.txt;1/1-2/1;x")}}, "away.txt", "back.txt", "back.txt",
       {{1552, Lt("back.txt;1/1-2/1")}}},
      Text(47, 0, 1808, 127),
      Text(48, 0, 1936, 127),
      Text(49, 0, 2064, 255),
      Bool(50, 0, 2320),
      Int4(51, 0, 2324),
      Bool(52, 0, 2328),
      Int4(53, 0, 2332),
      Text(54, 0, 2336, 255),
      Text(55, 0, 2592, 127),
      {57, 0, {{1026, LE(500, 2)}}, I4(500), I4(0x10064), I4(100), {{1026, LE(100, 2)}, {1028, B1(0)}}},
      {58, 0, {{1018, LE(1, 2)}, {1024, LE(2, 2)}}, I4(0x00010002), I4(0x00030004), I4(0x00030004),
       {{1018, LE(3, 2) + std::string(4, '\0') + LE(4, 2)}}},
      Bool(59, 0, 765),
      Bool(60, 0, 656),
      Text(61, 0, 1680, 63),
      Bool(62, 0, 1292),
      Bool(63, 0, 764),
      Int1(64, 0, 766),
      {65, 0, {{660, I4(0x00070005)}}, I4(7), I4(30), I4(30), {{660, I4(0x001E0005)}}},
      {66, 0, {{1293, B1(0xA6)}}, I4(0x29), I4(5), I4(5), {{1293, B1(0x16)}}},
      Int1(67, 0, 767),
      {68, 0, {{1552, Lt("away.txt;1/1-2/1")}}, "1/1", "3/1", "3/1", {{1552, Lt("away.txt;3/1-2/1")}}},
      // service bits of offset 1294: set = refused, the property reads "allowed"
      {69, 0, {{1294, B1(0)}}, B1(1), B1(0), B1(0), {{1294, B1(0x02)}}},
      {70, 0, {{1294, B1(0x04)}}, B1(0), I4(1), B1(1), {{1294, B1(0)}}},
      {71, 0, {{1294, B1(0)}}, B1(1), B1(0), B1(0), {{1294, B1(0x10)}}},
      {72, 0, {{1294, B1(0x20)}}, B1(0), B1(1), B1(1), {{1294, B1(0)}}},
      {73, 0, {{1294, B1(0)}}, B1(1), LE(0, 2), B1(0), {{1294, B1(0x80)}}},
      {74, 0, {{1294, B1(0x08)}}, B1(0), B1(1), B1(1), {{1294, B1(0)}}},
      {75, 0, {{1294, B1(0x01)}}, B1(1), B1(0), B1(0), {{1294, B1(0x41)}}},
      {76, 0, {{1552, Lt("away.txt;1/1-2/1")}}, "2/1", "9/1", "9/1", {{1552, Lt("away.txt;1/1-9/1")}}},
      Text(77, 0, 1156, 127),
      {78, 4, {{259, B1(1)}}, B1(1), B1(0), B1(0), {{259, B1(3)}}},
      {79, 0, {{260, Lt("john;123;j.doe;+49*1")}}, "john;j.doe", "mary;m", "mary;m",
       {{260, Lt("mary;m;123;+49*1")}}},
      // executable
      Text(80, 2, 516, 255),
      Text(81, 2, 772, 255),
      Text(82, 2, 1028, 255),
      Int1(83, 2, 1284),
      Text(84, 2, 1285, 255),
      {85, 0, {{260, Lt("123;john;+49")}}, "+49", "555", "555", {{260, Lt("123;john;555")}}},
      // lists (1), list servers (6), groups (7)
      Text(112, 1, 516, 255),
      Bool(113, 1, 772),
      Int1(114, 1, 773),
      {115, 1, {{774, Lt("members.txt,1,2,x|y;old;3,4")}}, "members.txt,1,2,x|y", "m2.txt", "m2.txt",
       {{774, Lt("m2.txt;old;3,4")}}},
      Bool(116, 6, 1030),
      Bool(117, 1, 1031),
      {118, 1, {{1032, Lt("a;b;c")}}, "a", "z", "z", {{1032, Lt("z;b")}}},
      Int1(119, 1, 1288),
      Text(120, 1, 1289, 255),
      Text(121, 1, 1545, 255),
      {122, 1, {{1801, B1(1)}, {2460, B1(1)}}, I4(2), I4(1), I4(1), {{1801, B1(1)}, {2460, B1(0)}}},
      Text(123, 1, 1802, 127),
      Bool(124, 1, 1930),
      Bool(125, 1, 1931),
      Int4(126, 1, 1932),
      Int1(127, 1, 1936),
      Text(128, 1, 1937, 127),
      Text(129, 1, 2065, 255),
      Bool(130, 1, 2321),
      Int1(131, 1, 2322),
      Int1(132, 1, 2323),
      {133, 1, {{2324, Lt("a|b")}}, "a", "c", "c", {{2324, Lt("c|b")}}},
      Bool(134, 1, 2452),
      Bool(135, 1, 2453),
      Bool(136, 1, 2454),
      Bool(137, 1, 2455),
      Bool(138, 1, 2456),
      Bool(139, 1, 2457),
      Int1(140, 1, 2458),
      Bool(141, 1, 2459),
      {143, 1, {{2461, B1(2)}}, B1(0), B1(1), B1(1), {{2461, B1(3)}}},
      Bool(144, 1, 2462),
      Int4(145, 7, 2464),
      {146, 1, {{2468, B1(0)}}, B1(0), B1(1), B1(1), {{2468, B1(1)}}},
      {147, 1, {{2468, B1(4)}}, B1(0), B1(1), B1(1), {{2468, B1(0)}}},
      {148, 1, {{2468, B1(0)}}, B1(1), B1(0), B1(0), {{2468, B1(2)}}},
      {149, 1, {{774, Lt("f,1,2,x|y;old;3,4")}}, "f;1;2;3;4", "g;5;6;7;8", "g;5;6;7;8",
       {{774, Lt("g,5,6,x|y;old;7,8")}}},
      {150, 1, {{774, Lt("f,1,2,x|y;old;3,4")}}, "old", "new", "new", {{774, Lt("f,1,2,x|y;new;3,4")}}},
      {151, 1, {{1032, Lt("a;b;c")}}, "b", "z", "z", {{1032, Lt("a;z")}}},
      {152, 1, {{2324, Lt("a|b")}}, "b", "z", "z", {{2324, Lt("a|z")}}},
      {153, 1, {{2461, B1(1)}}, B1(0), B1(1), B1(1), {{2461, B1(3)}}},
      {154, 1, {{2468, B1(8)}}, B1(0), B1(1), B1(1), {{2468, B1(0)}}},
      Int1(155, 1, 2463),
      {156, 6, {{774, Lt("f,1,2,x|y;old;3,4")}}, "x;y", "p;q;r", "p;q;r",
       {{774, Lt("f,1,2,p|q|r;old;3,4")}}},
      Bool(157, 7, 2469),
      {158, 1, {{2470, "A"}}, "A", "bcd", "b", {{2470, "b"}}},
      // notification
      Text(160, 3, 516, 255),
      Bool(161, 3, 772),
      Int4(162, 3, 776),
      Bool(163, 3, 780),
      Bool(164, 3, 781),
      Bool(165, 3, 782),
      Bool(166, 3, 783),
      Bool(167, 3, 784),
      Bool(168, 3, 786),
      Text(169, 3, 1045, 255),
      Int1(171, 3, 1302),
      Int1(172, 3, 1303),
      Text(173, 3, 1304, 255),
      Bool(174, 3, 2584),
      Text(175, 3, 1560, 255),
      Text(176, 3, 1816, 255),
      Text(177, 3, 2072, 255),
      Text(178, 3, 2328, 255),
      Int1(179, 3, 785),
      // content-filter routed
      Int1(192, 4, 516),
      Text(193, 4, 517, 255),
      Text(194, 4, 773, 255),
      Int1(195, 4, 1029),
      Text(196, 4, 1030, 255),
      Bool(197, 4, 1286),
      Text(198, 4, 1287, 255),
      Int1(199, 4, 1543),
      // catalog
      Text(208, 5, 776, 127),
      Bool(209, 5, 775),
      Bool(210, 5, 773),
      Bool(211, 5, 774),
      Int1(212, 5, 772),
      Text(213, 5, 516, 255),
      Bool(214, 5, 904),
  };
  return rows;
}

class AccountSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    api::State().initialised = true;
  }
  void TearDown() override { core::ResetLibraryState(); }

  static std::vector<uint8_t> NewRecord(uint8_t type) {
    std::vector<uint8_t> rec(kSize, 0);
    rec[0] = type;
    return rec;
  }
  // The buffer contents of a get into a large buffer; "<-n>" on failure.
  static std::string Get(const std::vector<uint8_t>& rec, int id) {
    std::vector<char> buf(4096);
    int32_t n = api::GetUserSettingImpl(rec.data(), kSize, id, buf.data(), 4096);
    if (n < 0) return "<" + std::to_string(n) + ">";
    return std::string(buf.data(), static_cast<size_t>(n));
  }
  static int32_t Set(std::vector<uint8_t>& rec, int id, const std::string& v) {
    return api::SetUserSettingImpl(rec.data(), kSize, id, v.data(), static_cast<int32_t>(v.size()));
  }
  static std::string At(const std::vector<uint8_t>& rec, uint32_t off, size_t n) {
    return std::string(reinterpret_cast<const char*>(rec.data()) + off, n);
  }
};

// Every property number: get the seeded value, set, get again, and the raw
// bytes the set left in the record.
TEST_F(AccountSettings, EveryPropertyNumberReadsAndWritesItsField) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE("property " + std::to_string(row.id) + " on type " + std::to_string(row.type));
    std::vector<uint8_t> rec = NewRecord(row.type);
    for (const auto& [off, bytes] : row.seed) std::memcpy(rec.data() + off, bytes.data(), bytes.size());

    EXPECT_EQ(Get(rec, row.id), row.get);
    std::vector<uint8_t> before = rec;
    ASSERT_EQ(Set(rec, row.id, row.set), 0);
    EXPECT_EQ(Get(rec, row.id), row.after);
    for (const auto& [off, bytes] : row.check) EXPECT_EQ(At(rec, off, bytes.size()), bytes) << "at " << off;

    // Bytes outside the field stay as they were.
    size_t first = kSize, last = 0;
    for (const auto& [off, bytes] : row.check) {
      first = std::min<size_t>(first, off);
      last = std::max<size_t>(last, off + bytes.size());
    }
    for (size_t i = 0; i < kSize; ++i) {
      if (i < first || i >= last) {
        ASSERT_EQ(rec[i], before[i]) << "byte " << i << " changed";
      }
    }

    // Text fields keep at most their number of characters, and a longer
    // text never runs into the next field.
    if (row.maxText > 0) {
      const uint32_t off = row.check.front().first;
      const uint8_t next = rec[off + row.maxText + 1];
      ASSERT_EQ(Set(rec, row.id, std::string(row.maxText + 20, 'z')), 0);
      EXPECT_EQ(Get(rec, row.id), std::string(row.maxText, 'z'));
      EXPECT_EQ(rec[off + row.maxText + 1], next);
    }
  }
}

TEST_F(AccountSettings, TableAndRowsCoverTheSameNumbers) {
  std::set<int> table, rows{6};  // 6, the whole record, has its own test
  for (size_t i = 0; i < store::kUserFieldCount; ++i) table.insert(store::kUserFields[i].field.number);
  for (const Row& row : Rows()) rows.insert(row.id);
  EXPECT_EQ(table, rows);
}

TEST_F(AccountSettings, NumbersWithoutAPropertyAnswerMinusOne) {
  std::vector<int> unknown = {-1, 215, 1000, 35, 41, 56, 142, 159, 170};
  for (int id = 7; id <= 15; ++id) unknown.push_back(id);
  for (int id : {20, 21, 28, 29, 86, 99, 111, 180, 191, 200, 207}) unknown.push_back(id);
  std::vector<uint8_t> rec = NewRecord(0);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> before = rec;
  for (int id : unknown) {
    char buf[64];
    EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, id, buf, sizeof buf), -1) << id;
    EXPECT_EQ(Set(rec, id, "1"), -1) << id;
  }
  EXPECT_EQ(rec, before);
}

TEST_F(AccountSettings, ResultCodesInTheirOrder) {
  std::vector<uint8_t> rec = NewRecord(0);
  rec[516] = 4;
  std::memcpy(&rec[517], "john", 4);
  char buf[8];
  // record size first, then the number, then the buffer
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize - 1, 7, buf, 8), -3);
  EXPECT_EQ(api::SetUserSettingImpl(rec.data(), kSize - 1, 16, "x", 1), -3);
  EXPECT_EQ(api::GetUserSettingImpl(nullptr, kSize, 16, buf, 8), -3);
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 7, buf, 0), -1);
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 16, buf, 3), -3);  // text longer than the buffer
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 16, buf, 4), 4);
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 19, buf, 7), -3);  // 8-byte value
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 17, buf, 0), -3);
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 17, nullptr, 4), -3);
  // Integers go into as many bytes as the buffer has, up to 4.
  rec[1288] = 0x11, rec[1289] = 0x22, rec[1290] = 0x33;
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 40, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "\x11\x22");
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 40, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("\x11\x22\x33\x00", 4));
  // A big record is fine; only its first 2,848 bytes are the record.
  std::vector<uint8_t> big(kSize + 100, 0xEE);
  EXPECT_EQ(api::SetUserSettingImpl(big.data(), kSize + 100, 16, "x", 1), 0);
  EXPECT_EQ(big[kSize], 0xEE);

  api::State().initialised = false;
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 16, buf, 8), -5);
  EXPECT_EQ(api::SetUserSettingImpl(rec.data(), 0, 16, "x", 1), -5);
  EXPECT_EQ(api::CheckPasswordPolicyImpl("a", "b", "c"), -5);
}

TEST_F(AccountSettings, WholeRecordAsCompressedText) {
  std::vector<uint8_t> rec = NewRecord(0);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>((i * 31) ^ (i >> 3));
  std::vector<char> text(8192);
  int32_t n = api::GetUserSettingImpl(rec.data(), kSize, 6, text.data(), 8192);
  ASSERT_GT(n, 0);
  EXPECT_EQ(api::GetUserSettingImpl(rec.data(), kSize, 6, text.data(), n - 1), -3);

  std::vector<uint8_t> copy = NewRecord(5);
  ASSERT_EQ(api::SetUserSettingImpl(copy.data(), kSize, 6, text.data(), n), 0);
  EXPECT_EQ(copy, rec);

  // A short record text overwrites only the bytes it holds.
  std::vector<uint8_t> shortRec(100, 0xAB);
  const std::string shortText = api::RecordToText(shortRec.data(), 100);
  ASSERT_EQ(Set(copy, 6, shortText), 0);
  EXPECT_EQ(copy[99], 0xAB);
  EXPECT_EQ(copy[100], rec[100]);

  // Text that is not a compressed record is refused; the record stays.
  const std::vector<uint8_t> kept = copy;
  EXPECT_EQ(Set(copy, 6, "this is not a record"), -1);
  EXPECT_EQ(copy, kept);
}

TEST_F(AccountSettings, CompositeEdgeCases) {
  // Setting the responder start or end to an empty value changes nothing.
  std::vector<uint8_t> rec = NewRecord(0);
  ASSERT_EQ(Set(rec, 46, "away.txt;1/1-2/1"), 0);  // the second item comes along as given
  const std::vector<uint8_t> before = rec;
  EXPECT_EQ(Set(rec, 68, "  "), 0);
  EXPECT_EQ(Set(rec, 76, ""), 0);
  EXPECT_EQ(rec, before);

  // The two items of offset 2324 split at the byte 255 when it is there;
  // setters write "|".
  std::vector<uint8_t> list = NewRecord(1);
  const std::string old = Lt("a\xFF" "b|c");
  std::memcpy(&list[2324], old.data(), old.size());
  EXPECT_EQ(Get(list, 133), "a");
  EXPECT_EQ(Get(list, 152), "b|c");
  ASSERT_EQ(Set(list, 133, "z"), 0);
  EXPECT_EQ(At(list, 2324, 6), Lt("z|b|c"));

  // Name and comment: the separator is written even when a part is empty.
  std::vector<uint8_t> user = NewRecord(0);
  ASSERT_EQ(Set(user, 2, "Ann"), 0);
  EXPECT_EQ(At(user, 4, 5), Lt("Ann;"));
  EXPECT_EQ(Get(user, 5), "");
  ASSERT_EQ(Set(user, 5, "room 4"), 0);
  EXPECT_EQ(Get(user, 2), "Ann");
  EXPECT_EQ(Get(user, 5), "room 4");

  // Aliases and numbers: ";" written between the parts even when empty.
  ASSERT_EQ(Set(user, 79, "ann"), 0);
  EXPECT_EQ(At(user, 260, 5), Lt("ann;"));
  ASSERT_EQ(Set(user, 85, "123"), 0);
  EXPECT_EQ(Get(user, 3), "ann;123");
  ASSERT_EQ(Set(user, 79, "bob"), 0);
  EXPECT_EQ(Get(user, 3), "bob;123");

  // Three-state value: 0 clears both bytes, 2 sets the second.
  std::vector<uint8_t> l2 = NewRecord(7);
  ASSERT_EQ(Set(l2, 122, I4(2)), 0);
  EXPECT_EQ(l2[1801], 1);
  EXPECT_EQ(l2[2460], 1);
  ASSERT_EQ(Set(l2, 122, I4(0)), 0);
  EXPECT_EQ(l2[1801], 0);
  EXPECT_EQ(l2[2460], 0);
  EXPECT_EQ(Get(l2, 122), I4(0));

  // An empty character stores 0; the expiry date from a short value is -3.0.
  ASSERT_EQ(Set(l2, 158, ""), 0);
  EXPECT_EQ(l2[2470], 0);
  ASSERT_EQ(Set(user, 19, "ab"), 0);
  EXPECT_EQ(Get(user, 19), D8(-3.0));

  // A list definition without values is rebuilt in the same pattern.
  std::vector<uint8_t> l3 = NewRecord(1);
  ASSERT_EQ(Set(l3, 156, "a;b"), 0);
  EXPECT_EQ(Get(l3, 115), ",,,a|b");
  EXPECT_EQ(Get(l3, 149), ";;;;");
}

TEST_F(AccountSettings, PasswordIsShownOnlyWhereAllowed) {
  std::vector<uint8_t> rec = NewRecord(0);
  ASSERT_EQ(Set(rec, 33, "secret"), 0);
  EXPECT_EQ(Get(rec, 33), "secret");
  rec[1022] = 1;  // an administrator
  EXPECT_EQ(Get(rec, 33), "*");
  store::SetConfigInt(249, 1);
  EXPECT_EQ(Get(rec, 33), "secret");
  store::SetConfigInt(248, 1);
  EXPECT_EQ(Get(rec, 33), "*");
  rec[0] = 1;  // not a user
  EXPECT_EQ(Get(rec, 33), "");
}

TEST_F(AccountSettings, CheckPasswordPolicy) {
  store::SetConfigInt(156, 6);
  store::SetConfigInt(157, 2);
  store::SetConfigInt(247, 1);
  EXPECT_EQ(api::CheckPasswordPolicyImpl("weak", "", ""), 1);  // policy off
  store::SetConfigInt(155, 1);
  EXPECT_EQ(api::CheckPasswordPolicyImpl("weak", "", ""), 0);
  EXPECT_EQ(api::CheckPasswordPolicyImpl("abc12!", "", ""), 1);
  EXPECT_EQ(api::CheckPasswordPolicyImpl(nullptr, nullptr, nullptr), 0);
}

}  // namespace
