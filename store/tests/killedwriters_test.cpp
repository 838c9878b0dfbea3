// Writers killed (SIGKILL) at random points, over and over: the
// instant-message queue's appends and the user statistics' year roll-over.
// After each kill the next reader or writer must accept the files, and
// nothing the killed writer reported saved may be lost or counted twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/imstore.h"
#include "store/userstats.h"
#include "testsupport/child.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;

constexpr int kKills = 120;

class KilledWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    testsupport::AddStoreDomain(dir, "one.test");
    store::InitAccountCache();
    platform::Record r(store::kUserRecordSize);
    r.SetText(uo::kAliasList, 255, "jo");
    r.SetText(uo::kMailboxName, 127, "jo");
    r.SetText(uo::kMailboxPath, 127, "one.test\\jo\\");
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, ""));
    account = platform::Record(store::kUserRecordSize);
    ASSERT_TRUE(store::FindAccount("jo@one.test", account, true));
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }

  testsupport::TempDir dir;
  platform::Record account;
};

// A writer appending large elements and reporting each stored one (after
// the store answered true) is killed 120 times. After each kill a read
// accepts the queue (a torn tail cut off), every reported element is
// there once, and appends go on after it; xmllint reads the final file.
TEST_F(KilledWriters, InstantMessageQueueAppends) {
  const std::string im = "mail/one.test/jo/~im/";
  std::filesystem::create_directories(dir.file(im));
  dir.write(im + "last.dat", "0\r\n");
  const std::string queue = dir.winPath() + "mail\\one.test\\jo\\~im\\pending.dat";
  const std::string report = dir.file("reported.txt");

  int next = 0;  // the first id the next writer uses
  auto writer = [&](int first) {
    FILE* out = std::fopen(report.c_str(), "a");
    for (int id = first;; ++id) {
      // 0.1-1 MB bodies: a write that large is cut by a kill part-way.
      const std::string body = "id" + std::to_string(id) + "." +
                               std::string(static_cast<size_t>(100000 + id % 10 * 100000), 'x');
      if (!store::StoreIMOfflineMessage("a@b.test", "jo@one.test", "", body, "chat", "", "", {}))
        _exit(3);
      std::fprintf(out, "%d\n", id);
      std::fflush(out);
    }
  };
  testsupport::KillPace pace(20000, 20261217);  // microseconds: several appends
  int kills = 0, torn = 0;
  for (int round = 0; kills < kKills && round < kKills * 10; ++round) {
    if (testsupport::RunAndKill([&] { writer(next); }, pace.Next())) ++kills;
    next += 100000;
    const std::string raw = dir.exists(im + "pending.dat") ? dir.read(im + "pending.dat") : "";
    if (store::WholeIMElementsEnd(raw) != raw.size()) ++torn;

    std::string elements;
    ASSERT_TRUE(store::ReadIMOfflineQueue(queue, elements) || raw.empty());
    ASSERT_EQ(store::WholeIMElementsEnd(elements), elements.size());
    std::map<std::string, int> seen;
    for (size_t at = elements.find("<body>id"); at != std::string::npos;
         at = elements.find("<body>id", at + 1))
      ++seen[elements.substr(at + 8, elements.find('.', at) - at - 8)];
    for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << "element " << id << " twice";
    std::string reported;
    if (dir.exists("reported.txt")) reported = dir.read("reported.txt");
    for (size_t pos = 0; pos < reported.size();) {
      const size_t lf = reported.find('\n', pos);
      if (lf == std::string::npos) break;  // a report cut by the kill
      const std::string id = reported.substr(pos, lf - pos);
      ASSERT_EQ(seen.count(id), 1u) << "reported element " << id << " lost after kill " << kills;
      pos = lf + 1;
    }
    // The service takes the queue away now and then; the next writer
    // starts a new one.
    if (round % 10 == 9) {
      std::filesystem::remove(dir.file(im + "pending.dat"));
      std::filesystem::remove(report);
    }
  }
  EXPECT_GE(kills, kKills);
  std::printf("kills %d, torn tails repaired %d\n", kills, torn);

  // One more append after the last kill, then a real XML parser.
  ASSERT_TRUE(store::StoreIMOfflineMessage("a@b.test", "jo@one.test", "", "last", "chat", "", "", {}));
  dir.write("wrapped.xml", "<queue>" + dir.read(im + "pending.dat") + "</queue>");
  const std::string cmd = "xmllint --noout " + dir.file("wrapped.xml") + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0) << std::string(buf, n);
}

// The first addition of a new year moves last year's days (and older days
// kept behind) to the yearly files, then counts the message. Killed at
// random points 120 times, and then followed by the next addition: each
// year's file holds its days once, and the new year's record counts the
// killed writer's message at most once beside the next one.
TEST_F(KilledWriters, UserStatisticsYearRollOver) {
  const std::string box = "mail/one.test/jo/";
  std::filesystem::create_directories(dir.file(box));
  // 2024-12-20 ... 2025-12-31, received 1 .. 377.
  std::string seed;
  std::map<int, uint64_t> perYear;
  int records = 0;
  for (double day = platform::EncodeDate(2024, 12, 20); day <= platform::EncodeDate(2025, 12, 31);
       day += 1) {
    platform::Record rec(store::kUserStatRecordSize);
    rec.SetF64(store::statoff::kDay, day);
    rec.SetU32(store::statoff::kReceived, static_cast<uint32_t>(++records));
    seed += rec.ToBytes();
    int y, m, d;
    platform::DecodeDate(day, y, m, d);
    perYear[y] += static_cast<uint32_t>(records);
  }
  platform::SetFixedUnixTime((platform::EncodeDate(2026, 1, 2) - 25569.0) * 86400.0 + 3600);
  platform::Record inc(store::kUserStatRecordSize);
  inc.SetU32(store::statoff::kReceived, 1);
  auto fresh = [&] {
    std::filesystem::remove_all(dir.file(box));
    std::filesystem::create_directories(dir.file(box));
    dir.write(box + "userstat.dat", seed);
  };
  auto sum = [&](const std::string& rel, int& count) {
    const std::string data = dir.exists(rel) ? dir.read(rel) : "";
    EXPECT_EQ(data.size() % store::kUserStatRecordSize, 0u) << rel;
    count = static_cast<int>(data.size() / store::kUserStatRecordSize);
    uint64_t total = 0;
    for (size_t off = 0; off + store::kUserStatRecordSize <= data.size(); off += store::kUserStatRecordSize)
      total += platform::RecordView(const_cast<char*>(data.data()) + off, store::kUserStatRecordSize)
                   .U32(store::statoff::kReceived);
    return total;
  };

  testsupport::KillPace pace(2000, 20261217);  // microseconds
  int kills = 0;
  for (int round = 0; kills < kKills && round < kKills * 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fresh();
    const bool killed =
        testsupport::RunAndKill([&] { store::AddUserStatistics(account, inc); }, pace.Next());
    pace.Adapt(killed);
    if (killed) ++kills;
    // The next delivery finishes what the killed one left.
    store::AddUserStatistics(account, inc);
    int count = 0;
    ASSERT_EQ(sum(box + "~stat/2024.dat", count), perYear[2024]);
    ASSERT_EQ(count, 12);
    ASSERT_EQ(sum(box + "~stat/2025.dat", count), perYear[2025]);
    ASSERT_EQ(count, 365);
    const uint64_t now = sum(box + "userstat.dat", count);
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(now == 1 || now == 2) << now;
  }
  EXPECT_GE(kills, kKills);
}

}  // namespace
