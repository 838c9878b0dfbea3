#include "core/accountrecord.h"
#include "core/fileops.h"
#include "core/lists.h"
#include "core/scramble.h"
#include "core/servertexts.h"
#include "core/sqlquote.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <random>

#include "core/state.h"
#include "testsupport/tempdir.h"

using namespace core;

namespace {

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 + 3);
  return s;
}

// The key bytes, recovered by scrambling zeros.
std::string KeyBytes() {
  std::string z(16, '\0');
  ScrambleBuffer(z.data(), 16, 0);
  return z;
}

}  // namespace

TEST(ScrambleBuffer, IsItsOwnInverseForEveryRecordSize) {
  for (int len : {28083, 1169, 2848, 1828, 48, 96, 1}) {
    for (int offset : {0, 8}) {
      std::string orig = Pattern(static_cast<size_t>(len)), buf = orig;
      ScrambleBuffer(buf.data(), len, offset);
      EXPECT_NE(buf, orig) << len;
      ScrambleBuffer(buf.data(), len, offset);
      EXPECT_EQ(buf, orig) << len << "/" << offset;
    }
  }
}

TEST(ScrambleBuffer, OffsetSelectsTheKeyByte) {
  std::string key = KeyBytes();
  // Sixteen distinct, non-zero bytes make a key worth the name.
  for (char c : key) EXPECT_NE(c, 0);
  // Offset 8 over 32 bytes: key bytes 8..15, 0..15, 0..7.
  std::string z(32, '\0');
  ScrambleBuffer(z.data(), 32, 8);
  EXPECT_EQ(z, key.substr(8) + key + key.substr(0, 8));
  // Offset 17 is offset 1.
  std::string a(5, 'x'), b(5, 'x');
  ScrambleBuffer(a.data(), 5, 17);
  ScrambleBuffer(b.data(), 5, 1);
  EXPECT_EQ(a, b);
}

// The scrambler works on whole words; it must give exactly the bytes of the
// plain rule (byte i XOR key[(offset + i) mod 16]) for every length, offset
// and alignment. The key for the plain rule is read back one byte at a time.
TEST(ScrambleBuffer, EqualsTheByteAtATimeRuleForEveryLengthOffsetAndAlignment) {
  uint8_t key[16];
  for (int k = 0; k < 16; ++k) {
    uint8_t b = 0;
    ScrambleBuffer(&b, 1, k);
    key[k] = b;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), KeyBytes());
  std::mt19937 rng(20240517);
  std::vector<uint8_t> storage(3000 + 16);
  for (int len = 0; len <= 3000; ++len) {
    const int offset = len % 3 == 0 ? 0 : static_cast<int>(rng() % 100000);
    const size_t shift = rng() % 8;  // start at any alignment
    uint8_t* buf = storage.data() + shift;
    for (int i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(rng());
    std::vector<uint8_t> expect(buf, buf + len);
    for (int i = 0; i < len; ++i) expect[i] ^= key[(static_cast<unsigned>(i) + offset) % 16u];
    const uint8_t before = storage[shift + len];
    ScrambleBuffer(buf, len, offset);
    ASSERT_TRUE(std::equal(expect.begin(), expect.end(), buf)) << len << "/" << offset;
    ASSERT_EQ(storage[shift + len], before) << "wrote past the end at " << len;
  }
}

TEST(ScrambleBuffer, NothingChangesForEmptyOrBadArguments) {
  std::string s = "abcdef";
  ScrambleBuffer(s.data(), 0, 0);
  ScrambleBuffer(s.data(), -5, 0);
  ScrambleBuffer(s.data(), 6, -1);
  ScrambleBuffer(nullptr, 6, 0);
  EXPECT_EQ(s, "abcdef");
  // The record form scrambles exactly the view's bytes.
  platform::Record rec(40);
  rec.SetText(0, 10, "hello");
  platform::Record copy = rec;
  ScrambleBuffer(rec.Slice(0, 20));
  EXPECT_EQ(rec.Bytes(20, 20), copy.Bytes(20, 20));
  ScrambleBuffer(rec.Slice(0, 20));
  EXPECT_EQ(rec, copy);
}

TEST(ListHelpers, FirstListItem) {
  EXPECT_EQ(FirstListItem(" a b ; c"), " a b ");
  EXPECT_EQ(FirstListItem("single"), "single");
  EXPECT_EQ(FirstListItem(""), "");
  EXPECT_EQ(FirstListItem(";x"), "");
}

TEST(ListHelpers, FindListItemInText) {
  struct Case {
    const char* items;
    const char* text;
    bool cs;
    char sep;
    bool whole;
    bool found;
  } cases[] = {
      {"spam; virus", "this has a Virus in it", false, ';', false, true},  // trimmed items
      {"spam; virus", "this has a Virus in it", true, ';', false, false},  // case-sensitive
      {" virus", "virus", false, ';', false, false},  // no separator: spaces kept
      {" virus", "a virus", false, ';', false, true},
      {"vir", "a virus", false, ';', true, false},    // whole words only
      {"vir;rus", "a virus", false, ';', true, false},
      {"vir,virus", "a virus", false, ',', true, true},
      {"a;;b", "xyz", false, ';', false, false},      // empty items never match
      {"", "xyz", false, ';', false, false},
      {"\xC4RGER", "viel \xE4rger", false, ';', false, true},  // code-page lower-casing
  };
  for (auto& c : cases)
    EXPECT_EQ(FindListItemInText(c.items, c.text, c.cs, c.sep, c.whole), c.found)
        << c.items << " / " << c.text;
}

TEST(ListHelpers, NormalizeItemListAndSqlQuotes) {
  EXPECT_EQ(NormalizeItemList("  a.com, b.com ,c.com  "), "a.com;b.com;c.com");
  EXPECT_EQ(NormalizeItemList("a.com;b.com"), "a.com;b.com");
  EXPECT_EQ(NormalizeItemList("\ta b\r\n"), "ab");
  EXPECT_EQ(NormalizeItemList(""), "");
  EXPECT_EQ(EscapeSQLQuotes("O'Brien"), "O''Brien");
  EXPECT_EQ(EscapeSQLQuotes("''"), "''''");
  EXPECT_EQ(EscapeSQLQuotes("plain"), "plain");
}

TEST(AccountRecord, SendLimitInTwoWords) {
  platform::Record rec(kUserRecordSize);
  EXPECT_EQ(AccessNumberSendLimit(rec, 70000, true), 0);
  EXPECT_EQ(rec.U16(1018), 1);
  EXPECT_EQ(rec.U16(1024), 4464);
  EXPECT_EQ(rec.U16(1020), 0);  // the bytes between are not touched
  EXPECT_EQ(AccessNumberSendLimit(rec, 0, false), 70000);
  // Both words unsigned: 0xFFFF low word stays positive in the sum.
  rec.SetU16(1018, 0);
  rec.SetU16(1024, 0xFFFF);
  EXPECT_EQ(AccessNumberSendLimit(rec, 0, false), 65535);
  AccessNumberSendLimit(rec, -1, true);
  EXPECT_EQ(AccessNumberSendLimit(rec, 0, false), -1);
  // A record too short for the field reads 0 and is not written past its end.
  platform::Record small(100);
  EXPECT_EQ(AccessNumberSendLimit(small, 5, true), 0);
  EXPECT_EQ(AccessNumberSendLimit(small, 0, false), 0);
}

TEST(AppendFileTo, CopiesOntoTheEndOfAnExistingFile) {
  testsupport::TempDir dir;
  std::string big = Pattern(200000);
  dir.write("dest.txt", "head:");
  dir.write("src.txt", big);
  EXPECT_TRUE(AppendFileTo(dir.winPath() + "dest.txt", dir.winPath() + "src.txt"));
  EXPECT_EQ(dir.read("dest.txt"), "head:" + big);
  EXPECT_EQ(dir.read("src.txt"), big);

  // A missing source or destination: false, nothing changed or created.
  dir.write("dest.txt", "head:");
  EXPECT_FALSE(AppendFileTo(dir.winPath() + "dest.txt", dir.winPath() + "missing.txt"));
  EXPECT_EQ(dir.read("dest.txt"), "head:");
  EXPECT_FALSE(AppendFileTo(dir.winPath() + "new.txt", dir.winPath() + "src.txt"));
  EXPECT_FALSE(dir.exists("new.txt"));
  // An empty source appends nothing and succeeds.
  dir.write("empty.txt", "");
  EXPECT_TRUE(AppendFileTo(dir.winPath() + "dest.txt", dir.winPath() + "empty.txt"));
  EXPECT_EQ(dir.read("dest.txt"), "head:");
  // Over-long names are refused rather than cut to another file's name.
  EXPECT_FALSE(AppendFileTo(dir.winPath() + std::string(300, 'd'), dir.winPath() + "src.txt"));
}

TEST(AppendFileTo, AFailedCopyLeavesTheDestinationAsItWas) {
  // The file-size limit makes the copy fail part-way (EFBIG); the
  // destination must not keep half a copy nor report success.
  testsupport::TempDir dir;
  dir.write("dest.txt", "head:");
  dir.write("src.txt", Pattern(5000));
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = AppendFileTo(dir.winPath() + "dest.txt", dir.winPath() + "src.txt");
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(dir.read("dest.txt"), "head:");
  // A folder as source cannot be opened as a file.
  dir.write("sub/x", "x");
  EXPECT_FALSE(AppendFileTo(dir.winPath() + "dest.txt", dir.winPath() + "sub"));
  EXPECT_EQ(dir.read("dest.txt"), "head:");
}

class ServerTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override { ResetLibraryState(); }
};

TEST_F(ServerTextsTest, DefaultsAndNames) {
  EXPECT_EQ(ServerText(ServerTextId::stDeliveryTo), "Your message %swas successfully delivered to:");
  EXPECT_EQ(ServerTextName(ServerTextId::stDeliveryTo), std::string("stDeliveryTo"));
  EXPECT_EQ(ServerTextName(ServerTextId::stChallengeBody), std::string("stChallengeBody"));
  EXPECT_EQ(ServerTextName(ServerTextId::stSystemWarning), std::string("stSystemWarning"));
  EXPECT_EQ(ServerTextName(ServerTextId::stVirusUpdateProblemBody),
            std::string("stVirusUpdateProblemBody"));
  // Every id has its own name and finds itself back.
  for (int i = 0; i < kServerTextCount; ++i) {
    auto id = static_cast<ServerTextId>(i);
    ServerTextId found;
    ASSERT_TRUE(FindServerText(ServerTextName(id), found)) << i;
    EXPECT_EQ(found, id) << ServerTextName(id);
    EXPECT_FALSE(DefaultServerText(id).empty()) << ServerTextName(id);
  }
  EXPECT_EQ(ServerText(ServerTextId::stVirusAlert), std::string(68, '='));
  EXPECT_EQ(ServerText(ServerTextId::stWarnLine), "    " + std::string(46, '*'));
  EXPECT_EQ(ServerText(ServerTextId::stVirusRemoved),
            "There was a file infected with a virus in this message.\r\n"
            "The file %s was removed by the antivirus system.\r\n");
  std::string body = ServerText(ServerTextId::stChallengeBody);
  EXPECT_EQ(body.size(), 642u);
  EXPECT_EQ(body.substr(0, 16), "Your message\r\n\r\n");
  EXPECT_EQ(body.substr(body.size() - 55), std::string(53, '=') + "\r\n");
  EXPECT_NE(body.find("\r\n%s\r\n"), std::string::npos);
  EXPECT_EQ(ServerText(ServerTextId::Count), "");
}

TEST_F(ServerTextsTest, ReplacedByNameExceptTheChallengeTexts) {
  EXPECT_TRUE(SetServerText("STMAXLIST", "Zu lang"));  // names without regard to case
  EXPECT_EQ(ServerText(ServerTextId::stMaxList), "Zu lang");
  EXPECT_TRUE(SetServerText("stCPUUsage", "cpu %s"));
  EXPECT_EQ(ServerText(ServerTextId::stCPUUsage), "cpu %s");
  EXPECT_FALSE(SetServerText("stChallengeBody", "x"));
  EXPECT_FALSE(SetServerText("stChallengeSubject", "x"));
  EXPECT_FALSE(SetServerText("stNoSuchText", "x"));
  EXPECT_EQ(ServerText(ServerTextId::stChallengeSubject),
            "[Challenge Response] Confirm your email by visiting %s");
  EXPECT_EQ(DefaultServerText(ServerTextId::stMaxList), "The message is too long");
  ResetServerTexts();
  EXPECT_EQ(ServerText(ServerTextId::stMaxList), "The message is too long");
  SetServerText("stMaxList", "again");
  ResetLibraryState();  // library unload and load: defaults again
  EXPECT_EQ(ServerText(ServerTextId::stMaxList), "The message is too long");
}
