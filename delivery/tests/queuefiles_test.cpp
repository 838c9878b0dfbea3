// Queue file names in their retry form and the count of complete queue files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/state.h"
#include "delivery/queuefiles.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

class QueueFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    auto& st = store::Config();
    std::unique_lock<std::shared_mutex> l(st.mu);
    st.forwardFolder = dir.winPath() + "forward\\";
    st.retryFolder = dir.winPath() + "forward\\retry\\";
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  static platform::DateTime At(int y, int mo, int d, int h, int mi, int s) {
    return platform::EncodeDate(y, mo, d) + (h * 3600 + mi * 60 + s) / 86400.0;
  }
  testsupport::TempDir dir;
};

TEST_F(QueueFilesTest, RetryNames) {
  const std::string fwd = dir.winPath() + "forward\\";
  const std::string retry = fwd + "retry\\";
  // The clock for a When that is no calendar date.
  platform::SetFixedUnixTime(1700000000);  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* what;
    std::string name;
    int32_t retry;
    bool keepFolder;
    platform::DateTime when;
    std::string expected;
  };
  const Case cases[] = {
      // (2026-1980)*512 + 12*32 + 14 = 23950; 22*2048 = 45056.
      {"deferred delivery", fwd + "s20261214100000" "0001.tm$", 1, false, At(2026, 12, 14, 22, 0, 0),
       retry + "s20261214100000" "0001-1569632256_1.tm$"},
      {"a second deferral replaces the first", retry + "s202612141000000001-1569632256_1.tm$", 2,
       false, At(2027, 1, 2, 3, 4, 6),
       // (47*512 + 32 + 2) = 24098 -> 24098*65536 + 3*2048 + 4*32 + 3
       retry + "s202612141000000001-" + std::to_string(24098LL * 65536 + 6144 + 128 + 3) + "_2.tm$"},
      {"1979 gives stamp 0", fwd + "q1.tm$", 1, false, At(1979, 12, 31, 23, 59, 58), retry + "q1-0_1.tm$"},
      {"2108 gives stamp 0", fwd + "q1.tm$", 1, false, At(2108, 1, 1, 0, 0, 0), retry + "q1-0_1.tm$"},
      // (64*512 + 32 + 1) << 16 = 2149646336, as a signed value:
      {"2044 is negative", fwd + "q1.tm$", 3, false, At(2044, 1, 1, 0, 0, 0), retry + "q1--2145320960_3.tm$"},
      {"2107 is the last year", fwd + "q1.tm$", 1, false, At(2107, 12, 31, 23, 59, 58),
       retry + "q1-" + std::to_string(static_cast<int32_t>(0xFF9FBF7Du)) + "_1.tm$"},
      {"a hyphen after the first dot stays", fwd + "a.b-c.tm$", 1, false, At(1980, 1, 1, 0, 0, 0),
       retry + "a-2162688_1.b-c.tm$"},
      {"keep folder", fwd + "q1.tmp", 5, true, At(1980, 1, 1, 0, 0, 2), fwd + "q1-2162689_5.tmp"},
      {"forward slashes in the name", "/x/y/q1.tm$", 1, true, At(1980, 1, 1, 0, 0, 0), "/x/y/q1-2162688_1.tm$"},
      {"no calendar date keeps now", fwd + "q1.tm$", 1, false, 1e9,
       // 2023-11-14 22:13:20: (43*512 + 11*32 + 14) << 16 | 22*2048 + 13*32 + 10
       retry + "q1-" + std::to_string((22382LL << 16) + 45056 + 416 + 10) + "_1.tm$"},
      {"not a number keeps now", fwd + "q1.tm$", 1, false, std::nan(""),
       retry + "q1-" + std::to_string((22382LL << 16) + 45056 + 416 + 10) + "_1.tm$"},
      {"no dot", fwd + "abc-12_3", 1, false, At(1980, 1, 1, 0, 0, 0), retry + "abc-2162688_1"},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    ASSERT_TRUE(delivery::RenameQueueFile(name, c.retry, c.keepFolder, c.when)) << c.what;
    EXPECT_EQ(name, c.expected) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(dir.file("forward/retry"))) << "the retry folder is created";
}

TEST_F(QueueFilesTest, OverlongRetryNameIsRefusedNotCut) {
  const std::string fwd = dir.winPath() + "forward\\";
  std::string name = fwd + std::string(250 - fwd.size(), 'n') + ".tm$";
  ASSERT_LE(name.size(), 255u);
  const std::string before = name;
  EXPECT_FALSE(delivery::RenameQueueFile(name, 1, true, platform::EncodeDate(2026, 1, 1)));
  EXPECT_EQ(name, before);
}

TEST_F(QueueFilesTest, CountsOnlyCompleteQueueFiles) {
  EXPECT_EQ(delivery::CountQueueFiles(dir.winPath() + "missing\\", false), 0);
  fs::create_directories(dir.file("q/sub.tmp"));
  EXPECT_EQ(delivery::CountQueueFiles(dir.winPath() + "q\\", false), 0) << "folders do not count";
  dir.write("q/a.tm$", "x");
  dir.write("q/b.tmp.old", "x");
  EXPECT_EQ(delivery::CountQueueFiles(dir.winPath() + "q\\", true), 0);
  dir.write("q/a.tmp", "x");
  dir.write("q/b.tmp", "x");
  dir.write("q/c.TMP", "x");
  EXPECT_EQ(delivery::CountQueueFiles(dir.winPath() + "q\\", false), 3);
  EXPECT_EQ(delivery::CountQueueFiles(dir.winPath() + "q\\", true), 1);
}

}  // namespace
