// The tarpit list and tarpit.dat: the record layout, moving an expiry,
// the default time, expired entries dropped and the file shortened, other
// writers' records kept, and two processes (and two threads) adding and
// dropping addresses at once without losing any.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "delivery/tarpit.h"
#include "delivery/tests/fixture.h"
#include "platform/path.h"
#include "platform/record.h"

namespace {

namespace fs = std::filesystem;
using delivery::kTarpitRecordSize;

constexpr double kStart = 1700000000;  // Unix seconds

class Tarpit : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    platform::SetFixedUnixTime(kStart);
  }
  void TearDown() override { TearDownInstallation(); }

  std::string FilePath() { return platform::NativePath(delivery::TarpitFileName()); }
  // The records of the file as (address, expiry).
  std::vector<delivery::TarpitEntry> Records() {
    std::vector<delivery::TarpitEntry> out;
    std::ifstream in(FilePath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.size() % kTarpitRecordSize, 0u);
    for (size_t at = 0; at + kTarpitRecordSize <= bytes.size(); at += kTarpitRecordSize) {
      std::string rec = bytes.substr(at, kTarpitRecordSize);
      platform::RecordView r(rec.data(), rec.size());
      out.push_back({r.Text(0, 55), r.F64(56)});
    }
    return out;
  }
  static double Minutes(double m) { return m / 1440.0; }
};

TEST_F(Tarpit, RecordsAndEdgeCases) {
  const double now = platform::Now();
  store::SetConfigInt(29, 10);
  EXPECT_FALSE(delivery::TarpitAddress("", 5));
  EXPECT_FALSE(fs::exists(FilePath()));
  ASSERT_TRUE(delivery::TarpitAddress("192.0.2.1", 0));  // setting 29: 10 minutes
  ASSERT_TRUE(delivery::TarpitAddress("192.0.2.2", 30));
  ASSERT_TRUE(delivery::TarpitAddress("192.0.2.1", 60));  // only moves its expiry
  const std::string longName(70, 'a');
  ASSERT_TRUE(delivery::TarpitAddress(longName, 5));
  auto r = Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_NEAR(r[0].expiry, now + Minutes(60), 1e-9);
  EXPECT_EQ(r[1].address, "192.0.2.2");
  EXPECT_NEAR(r[1].expiry, now + Minutes(30), 1e-9);
  EXPECT_EQ(r[2].address, std::string(55, 'a'));
  // The exact bytes of a record: length byte, text, zero padding, double.
  std::ifstream in(FilePath(), std::ios::binary);
  std::string first(kTarpitRecordSize, '\0');
  in.read(first.data(), kTarpitRecordSize);
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 9);
  EXPECT_EQ(first.substr(1, 9), "192.0.2.1");
  EXPECT_EQ(first.substr(10, 46), std::string(46, '\0'));
  double stored = 0;
  std::memcpy(&stored, first.data() + 56, 8);
  EXPECT_NEAR(stored, now + Minutes(60), 1e-9);

  // The default of setting 29, alone.
  store::SetConfigInt(29, 10);
  ASSERT_TRUE(delivery::TarpitAddress("192.0.2.3", 0));
  EXPECT_NEAR(Records().back().expiry, now + Minutes(10), 1e-9);

  // 20 minutes on: two entries expired; they are dropped and the file shrinks.
  platform::SetFixedUnixTime(kStart + 20 * 60);
  ASSERT_TRUE(delivery::SaveTarpitFile());
  r = Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_EQ(r[1].address, "192.0.2.2");
  EXPECT_EQ(fs::file_size(FilePath()), 2 * kTarpitRecordSize);
  EXPECT_EQ(delivery::TarpitEntries().size(), 2u);

  // The switch (setting 307) turns the tarpit off.
  store::SetConfigInt(307, 1);
  EXPECT_FALSE(delivery::TarpitAddress("192.0.2.9", 5));
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(Tarpit, AnotherWritersRecordsStay) {
  ASSERT_TRUE(delivery::TarpitAddress("192.0.2.1", 30));
  // Another process wrote its own list meanwhile (its entry and ours).
  std::string bytes(2 * kTarpitRecordSize, '\0');
  platform::RecordView a(bytes.data(), kTarpitRecordSize);
  a.SetText(0, 55, "192.0.2.1");
  a.SetF64(56, platform::Now() + Minutes(90));
  platform::RecordView b(bytes.data() + kTarpitRecordSize, kTarpitRecordSize);
  b.SetText(0, 55, "198.51.100.4");
  b.SetF64(56, platform::Now() + Minutes(45));
  dir.write("config/tarpit.dat", bytes);
  ASSERT_TRUE(delivery::TarpitAddress("203.0.113.5", 15));
  const auto r = Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].address, "192.0.2.1");
  EXPECT_NEAR(r[0].expiry, platform::Now() + Minutes(90), 1e-9);  // the later write holds
  EXPECT_EQ(r[1].address, "198.51.100.4");
  EXPECT_EQ(r[2].address, "203.0.113.5");
}

// Writer A lists 40 addresses for a week; writer B lists 40 others for one
// minute each while its clock moves two minutes per address, so every B
// entry but the last expires and is dropped by B's next write.
void WriterA(const std::string& prefix) {
  platform::SetFixedUnixTime(kStart);
  for (int i = 0; i < 40; ++i) delivery::TarpitAddress(prefix + std::to_string(i), 7 * 1440);
}
void WriterB(const std::string& prefix) {
  for (int i = 0; i < 40; ++i) {
    platform::SetFixedUnixTime(kStart + i * 120);
    delivery::TarpitAddress(prefix + std::to_string(i), 1);
  }
}

TEST_F(Tarpit, TwoProcessesAddAndDropAtOnce) {
  const pid_t a = fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    WriterA("10.0.0.");
    _exit(0);
  }
  const pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) {
    WriterB("10.1.0.");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  platform::SetFixedUnixTime(kStart + 39 * 120);
  const auto r = Records();
  std::set<std::string> names;
  for (const auto& e : r) names.insert(e.address);
  EXPECT_EQ(names.size(), r.size());  // no address twice
  for (int i = 0; i < 40; ++i) EXPECT_EQ(names.count("10.0.0." + std::to_string(i)), 1u) << i;
  // B's entries: at most its last two are still live when the last write of
  // either process ran; none older.
  size_t fromB = 0;
  for (const auto& e : r)
    if (e.address.rfind("10.1.0.", 0) == 0) {
      ++fromB;
      const int i = std::stoi(e.address.substr(7));
      EXPECT_GE(i, 38) << e.address;
    }
  EXPECT_GE(fromB, 1u);
  EXPECT_EQ(fs::file_size(FilePath()), r.size() * kTarpitRecordSize);
}

TEST_F(Tarpit, ConcurrentThreadsLoseNothing) {
  std::thread one([] {
    for (int i = 0; i < 30; ++i) delivery::TarpitAddress("10.2.0." + std::to_string(i), 60);
  });
  std::thread two([] {
    for (int i = 0; i < 30; ++i) delivery::TarpitAddress("10.3.0." + std::to_string(i), 60);
  });
  one.join();
  two.join();
  EXPECT_EQ(Records().size(), 60u);
  EXPECT_EQ(delivery::TarpitEntries().size(), 60u);
}

}  // namespace

namespace {

// A damaged tarpit.dat: records whose expiry is no number (NaN, an
// infinity) are never kept, whatever the clock says; a good record of the
// same address still holds, and the good records beside them stay.
TEST_F(Tarpit, RecordsWithoutANumberForExpiryGo) {
  const double now = platform::Now();
  const struct {
    const char* address;
    double expiry;
  } rows[] = {
      {"192.0.2.1", std::nan("")},
      {"192.0.2.2", -std::nan("")},
      {"192.0.2.3", HUGE_VAL},
      {"192.0.2.4", now + Minutes(30)},
      {"192.0.2.5", std::nan("")},
      {"192.0.2.5", now + Minutes(20)},
  };
  std::string bytes(std::size(rows) * kTarpitRecordSize, '\0');
  for (size_t i = 0; i < std::size(rows); ++i) {
    platform::RecordView r(bytes.data() + i * kTarpitRecordSize, kTarpitRecordSize);
    r.SetText(0, 55, rows[i].address);
    r.SetF64(56, rows[i].expiry);
  }
  dir.write("config/tarpit.dat", bytes);
  ASSERT_TRUE(delivery::SaveTarpitFile());
  auto r = Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].address, "192.0.2.4");
  EXPECT_EQ(r[1].address, "192.0.2.5");
  EXPECT_NEAR(r[1].expiry, now + Minutes(20), 1e-9);
  // An add over the damaged file writes the same.
  dir.write("config/tarpit.dat", bytes);
  ASSERT_TRUE(delivery::TarpitAddress("203.0.113.7", 10));
  r = Records();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& e : r) EXPECT_TRUE(std::isfinite(e.expiry)) << e.address;
  for (const auto& e : delivery::TarpitEntries()) EXPECT_TRUE(std::isfinite(e.expiry)) << e.address;
}

}  // namespace
