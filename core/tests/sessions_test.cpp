// Session records, the history of closed sessions and their XML form.
#include "core/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "platform/datetime.h"

namespace {

// The library clock reads the member now, so a test moves time by adding to it and durations come
// out exact. The clock source captures this, so TearDown has to reset the clock before the fixture
// is destroyed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    platform::SetClockSource([this] { return now; });
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
  double now = 1700000000.0;  // Unix seconds
};

TEST_F(SessionTest, InitFillsTheFixedLayout) {
  core::TSessionRecord rec;
  // Filled with 0xAA first, so a byte that InitSessionRecord leaves unwritten shows up in the zero
  // checks below.
  rec.Fill(0, rec.size(), 0xAA);
  std::string ip40(40, '1');
  core::InitSessionRecord(rec, 8, ip40, 3, 0xDEADBEEF);
  std::string b = rec.ToBytes();
  ASSERT_EQ(b.size(), 122u);
  EXPECT_NE(rec.Id(), 0u);
  EXPECT_EQ(b.substr(4, 4), std::string(4, '\0'));  // status, duration, spare
  EXPECT_EQ(b.substr(8, 4), "\xEF\xBE\xAD\xDE");
  EXPECT_EQ(b[12], '\x08');
  EXPECT_DOUBLE_EQ(rec.Start(), platform::Now());
  EXPECT_EQ(b[21], '\x03');
  EXPECT_EQ(b.substr(22, 4), std::string(4, '\0'));
  // The address is a length byte at 26 followed by 31 characters, so the 40 given here are cut to
  // 31 and must not run into the text field at 58.
  EXPECT_EQ(static_cast<unsigned char>(b[26]), 31u);
  EXPECT_EQ(b.substr(27, 31), std::string(31, '1'));
  EXPECT_EQ(b.substr(58), std::string(64, '\0'));
  EXPECT_EQ(rec.IP(), std::string(31, '1'));
}

TEST_F(SessionTest, ClosingSetsDurationAndStatus) {
  core::TSessionRecord a, b;
  core::InitSessionRecord(a, 1, "10.0.0.1", 0, 1);
  core::InitSessionRecord(b, 1, "10.0.0.2", 0, 2);
  b.SetStatus(7);  // the owner's own code is kept
  now += 70000.5;  // longer than 65,535 seconds
  core::AddSessionToHistory(a);
  core::AddSessionToHistory(b);
  // The duration field has 16 bits and drops the fraction: 70000.5 seconds becomes 70000, which
  // wraps to 4464.
  EXPECT_EQ(a.Duration(), 70000 - 65536);
  // Closing turns status 0 into 1.
  EXPECT_EQ(a.Status(), 1);
  EXPECT_EQ(b.Status(), 7);
  std::string h = core::GetSessionHistory(1);
  ASSERT_EQ(h.size(), 244u);
  EXPECT_EQ(h.substr(0, 122), b.ToBytes());  // newest first
  EXPECT_EQ(h.substr(122), a.ToBytes());
  EXPECT_EQ(core::GetSessionHistory(0), "");
}

TEST_F(SessionTest, HistoryKeepsTheNewestHundred) {
  for (uint32_t i = 1; i <= 101; ++i) {
    core::TSessionRecord r;
    core::InitSessionRecord(r, 13, "", 0, i);
    core::AddSessionToHistory(r);
  }
  std::string h = core::GetSessionHistory(13);
  ASSERT_EQ(h.size(), 100u * 122u);
  core::TSessionRecord newest, oldest;
  newest.SetBytes(0, h.substr(0, 122));
  // Records lie back to back, newest first, so the hundredth starts at 99 * 122 = 12078.
  oldest.SetBytes(0, h.substr(99 * 122, 122));
  EXPECT_EQ(newest.Handle(), 101u);
  EXPECT_EQ(oldest.Handle(), 2u);  // the first one was dropped
}

TEST_F(SessionTest, NotStoredWhenOffOrOutOfRange) {
  core::TSessionRecord r;
  core::InitSessionRecord(r, 14, "x", 0, 1);
  now += 5;
  core::AddSessionToHistory(r);
  EXPECT_EQ(r.Status(), 0);  // left as it was
  EXPECT_EQ(core::GetSessionHistory(14), "");

  core::GetSessionSettings().historyOff = true;
  core::InitSessionRecord(r, 2, "x", 0, 1);
  // The whole record is compared, so with the history off neither status nor duration may change,
  // although five seconds have passed.
  std::string before = r.ToBytes();
  now += 5;
  core::AddSessionToHistory(r);
  EXPECT_EQ(r.ToBytes(), before);
  EXPECT_EQ(core::GetSessionHistory(2), "");
}

TEST_F(SessionTest, ConcurrentClosesAreAllStored) {
  std::vector<std::thread> ts;
  // Four threads closing 20 sessions each make 80 records, below the limit of 100, so a smaller
  // result means a lost record and not normal dropping.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        core::TSessionRecord r;
        core::InitSessionRecord(r, 1, "a", 0, 0);
        core::AddSessionToHistory(r);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(core::GetSessionHistory(1).size(), 80u * 122u);
}

TEST(SessionsXML, ItemsAndAttributes) {
  std::string xml = "x";
  // One byte short of a record: the output is emptied, without even the root element, and the old
  // "x" is gone.
  core::SessionsToXML(std::string(121, '\0'), xml);
  EXPECT_EQ(xml, "");

  core::TSessionRecord a, b;
  // Above 2147483647, so a signed conversion would print -294967296.
  a.SetU32(0, 4000000000u);
  a.SetU8(4, 2);
  a.SetU16(5, 65535);
  a.SetU8(7, 9);   // not written
  a.SetU32(8, 12);
  a.SetU8(12, 3);  // not written
  // Start is a day count in which 25569 is 1970-01-01, while the XML gives Unix seconds: 0.5 *
  // 86400 = 43200.
  a.SetF64(13, 25569.5);  // 1970-01-01 12:00, taken as it is
  a.SetU8(21, 1);
  a.SetU32(22, 3000000000u);
  a.SetText(26, 31, "192.168.1.2");
  a.SetText(58, 63, "user <a&b>");
  b.SetF64(13, 25569.0);
  std::string data = a.ToBytes() + b.ToBytes() + std::string(60, '\x01');  // tail ignored
  core::SessionsToXML(data, xml);
  // Empty texts lose their attribute, as in the second item, while zero numbers are still written.
  EXPECT_EQ(xml,
            "<sessions><item id=\"4000000000\" status=\"2\" duration=\"65535\" handle=\"12\" "
            "start=\"43200\" server=\"1\" volume=\"3000000000\" ip=\"192.168.1.2\" "
            "val=\"user &lt;a&amp;b&gt;\"/>\r\n"
            "<item id=\"0\" status=\"0\" duration=\"0\" handle=\"0\" start=\"0\" server=\"0\" "
            "volume=\"0\"/>\r\n"
            "</sessions>\r\n");
}

}  // namespace
