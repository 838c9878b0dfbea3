// The configuration record through the flat exports of libPeltoCOM.so
// beside libapi.so, both bound by name in one process: the setting table,
// the earlier defaults, and settings.cfg written by one build and read by
// the other.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/scramble.h"
#include "platform/datetime.h"
#include "testsupport/tempdir.h"

namespace {

constexpr size_t kEarlierSize = 22204;
constexpr size_t kCurrentSize = 28083;

struct Library {
  void* handle = nullptr;
  int32_t (*init)(const char*) = nullptr;
  int32_t (*save)() = nullptr;
  int32_t (*get)(int32_t, void*, int32_t) = nullptr;
  int32_t (*set)(int32_t, const void*, int32_t) = nullptr;

  explicit Library(const char* file) {
    handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    init = reinterpret_cast<decltype(init)>(dlsym(handle, "Init"));
    save = reinterpret_cast<decltype(save)>(dlsym(handle, "SaveConfig"));
    get = reinterpret_cast<decltype(get)>(dlsym(handle, "GetConfigSetting"));
    set = reinterpret_cast<decltype(set)>(dlsym(handle, "SetConfigSetting"));
  }
  bool ok() const { return handle && init && save && get && set; }

  // The setting's bytes, or the result code as text when it failed.
  std::string Get(int32_t id) const {
    std::vector<char> buf(4096);
    int32_t n = get(id, buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) return "error " + std::to_string(n);
    return std::string(buf.data(), static_cast<size_t>(n));
  }
  int64_t GetInt(int32_t id) const {
    uint8_t buf[4] = {0, 0, 0, 0};
    int32_t n = get(id, buf, 4);
    if (n < 0) return n;
    return buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<int64_t>(buf[3]) << 24;
  }
  int32_t SetInt(int32_t id, uint32_t v) const { return set(id, &v, 4); }
};

// Both libraries, loaded once for the program. The registry names no
// installation, so neither is initialised until a test calls Init.
std::string Scrambled(std::string bytes) {
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  return bytes;
}

// An installation whose settings.cfg holds `record` (as it stands).
struct Installation {
  testsupport::TempDir dir;
  Installation() = default;
  explicit Installation(const std::string& record) { WriteSettings(record); }
  void WriteSettings(const std::string& record) const {
    dir.write("config/settings.cfg", Scrambled(record));
  }
  std::string ReadSettings() const { return Scrambled(dir.read("config/settings.cfg")); }
  std::string folder() const { return dir.path() + "/"; }
};

// The current library keeps the installation it was first initialised
// with (a later Init of another folder answers 0 while its settings.cfg is
// unchanged), so the tests that load a file into both use one installation
// and write its settings.cfg anew.
struct Libraries {
  testsupport::TempDir registry;
  Installation shared;
  Library* earlier = nullptr;
  Library* current = nullptr;
  Libraries() {
    setenv("MA_REGISTRY_FILE", registry.file("registry").c_str(), 1);
    earlier = new Library(MA_EARLIER_LIB);
    current = new Library(MA_API_LIB);
  }
};
Libraries& Libs() {
  static Libraries* libs = new Libraries;
  return *libs;
}

class EarlierConfigExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Libs().earlier->ok()) << dlerror();
    ASSERT_TRUE(Libs().current->ok()) << dlerror();
  }
  const Library& earlier() { return *Libs().earlier; }
  const Library& current() { return *Libs().current; }
};

bool InRanges(int n) {
  static const int ranges[][2] = {
      {11, 15},   {17, 19},   {21, 33},   {38, 49},   {51, 54},   {57, 64},   {69, 89},   {91, 100},
      {103, 113}, {115, 121}, {123, 132}, {134, 137}, {139, 151}, {153, 161}, {172, 215}, {217, 220},
      {222, 222}, {224, 226}, {228, 228}, {230, 231}, {233, 245}, {247, 265}, {267, 304}, {306, 308}};
  for (auto& r : ranges)
    if (n >= r[0] && n <= r[1]) return true;
  return false;
}

// A record of pseudo-random bytes: every field holds something, except
// that the temp, mail and logs folders (settings 22-24, texts at 256, 512
// and 768) lie inside `inst`: random texts there are relative folders,
// and whatever the libraries write (an error log line) would land in the
// current folder.
std::string RandomRecord(size_t size, unsigned seed, const Installation& inst) {
  std::mt19937 gen(seed);
  std::string r(size, '\0');
  for (auto& c : r) c = static_cast<char>(gen() & 0xFF);
  const std::pair<size_t, const char*> folders[] = {{256, "temp\\"}, {512, "mail\\"}, {768, "logs\\"}};
  for (const auto& [offset, sub] : folders) {
    const std::string text = inst.dir.winPath() + sub;
    r[offset] = static_cast<char>(text.size());
    r.replace(offset + 1, text.size(), text);
  }
  return r;
}

TEST_F(EarlierConfigExports, AnswersTheNumbersOfItsTableAndReadsWhatTheCurrentBuildReads) {
  const Installation& inst = Libs().shared;
  std::string record = RandomRecord(kCurrentSize, 7, inst);
  record[7004] = 77;
  std::memset(&record[7020], 0, 4);  // no domains: the list counts its file's entries
  inst.WriteSettings(record);
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);

  const std::set<int> earlierOnly = {70, 113, 173, 206};
  const std::set<int> kindChanged = {58, 126, 140};
  const std::set<int> getOnly = {170, 266};
  for (int n = 1; n <= 460; ++n) {
    SCOPED_TRACE(n);
    const std::string cur = current().Get(n);
    const bool currentAnswers = cur.rfind("error -1", 0) != 0;
    const std::string got = earlier().Get(n);
    if (earlierOnly.count(n) || kindChanged.count(n)) {
      EXPECT_EQ(got.size(), n == 140 ? 4u : 1u) << "a boolean is one byte whatever the buffer";
      continue;
    }
    if (getOnly.count(n)) {
      EXPECT_NE(got.rfind("error", 0), 0u);
      continue;
    }
    if (n == 117) {  // the load puts the storage mode (0x20 here) to 1
      EXPECT_EQ(got, std::string("\x01\0\0\0", 4));
      continue;
    }
    if (InRanges(n) && currentAnswers) {
      EXPECT_EQ(got, cur) << "the same field as the current build";
    } else {
      EXPECT_EQ(got, "error -1");
    }
  }
  // Only the current build answers these.
  for (int n : {37, 309, 326, 333, 348, 351, 356, 358, 360, 363, 394, 396, 422, 424, 445, 447, 455}) {
    SCOPED_TRACE(n);
    EXPECT_NE(current().Get(n).rfind("error -1", 0), 0u);
    EXPECT_EQ(earlier().Get(n), "error -1");
    EXPECT_EQ(earlier().SetInt(n, 1), -1);
  }

  struct Special {
    int id;
    std::string value;  // what Get answers
    int32_t setResult;
  };
  const Special specials[] = {
      {4096, "8.2.0", -1},
      {4097, "error -1", -1},
      {4098, "error -1", -1},
      {170, inst.dir.winPath() + "config\\", -1},
      {266, inst.dir.winPath(), 0},
  };
  for (const Special& s : specials) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(earlier().Get(s.id), s.value);
    EXPECT_EQ(earlier().set(s.id, "x", 1), s.setResult);
    EXPECT_EQ(earlier().Get(s.id), s.value) << "a set stores nothing";
  }
}

TEST_F(EarlierConfigExports, EarlierOnlyBooleansAndTheThreeKindChanges) {
  Installation inst(std::string(kEarlierSize, '\0'));
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);

  // setting, the byte it owns, the value set (4 bytes), the byte stored
  struct Row {
    int id;
    size_t offset;
    uint32_t value;
    uint8_t stored;
  };
  const Row rows[] = {
      {58, 1460, 2, 1},     // a boolean here (the current build stores 2)
      {126, 3900, 1, 1},    // only byte 3900 (the current build: 3900 or 3629)
      {113, 3629, 5, 1},    // only byte 3629
      {70, 1474, 1, 1},   {173, 149, 1, 1}, {206, 197, 1, 1},
      {140, 7004, 200, 200}, // one byte at 7004
  };
  // Each set changes its own byte only: the bytes of the rows set so far
  // hold their values, the others stay 0.
  std::vector<uint8_t> expected(kEarlierSize, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(earlier().SetInt(r.id, r.value), 0);
    expected[r.offset] = r.stored;
    ASSERT_EQ(earlier().save(), 0);
    const std::string file = inst.ReadSettings();
    ASSERT_EQ(file.size(), kEarlierSize);
    for (const Row& other : rows) {
      EXPECT_EQ(static_cast<uint8_t>(file[other.offset]), expected[other.offset]) << other.offset;
    }
    EXPECT_EQ(earlier().GetInt(r.id), r.stored);
  }
  // A value its one byte cannot hold is refused and changes nothing.
  EXPECT_EQ(earlier().SetInt(140, 300), -1);
  EXPECT_EQ(earlier().GetInt(140), 200);
  // A boolean setting writes one byte whatever the buffer; 140 widens.
  uint8_t buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(earlier().get(58, buf, 4), 1);
  EXPECT_EQ(buf[1], 9);
  EXPECT_EQ(earlier().get(140, buf, 4), 4);
  EXPECT_EQ(buf[0], 200);
  EXPECT_EQ(buf[1], 0);
}

TEST_F(EarlierConfigExports, EarlierDefaultsBesideTheCurrentOnes) {
  const Installation& inst = Libs().shared;
  // Setting 12 left 0 takes the value of the last load in the earlier build.
  std::string record(kCurrentSize, '\0');
  record[242] = 120;
  inst.WriteSettings(record);
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
  ASSERT_EQ(earlier().GetInt(12), 120);
  inst.WriteSettings(std::string(kCurrentSize, '\0'));
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);
  struct Row {
    int id;
    int64_t earlierValue, currentValue;
  };
  const Row rows[] = {
      {84, 5, 5000}, {146, 8, 6}, {302, 3, 1}, {30, 0, 32000}, {140, 0, 45}, {12, 120, 300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(earlier().GetInt(r.id), r.earlierValue);
    EXPECT_EQ(current().GetInt(r.id), r.currentValue);
  }
  // The date field at 20336 (no setting number) takes the day of the load.
  ASSERT_EQ(earlier().save(), 0);
  double day = 0;
  std::memcpy(&day, inst.ReadSettings().data() + 20336, 8);
  EXPECT_EQ(day, std::floor(platform::Now()));
}

// The earlier load puts every storage mode but the database's (2) to 1;
// the current build keeps what it read.
TEST_F(EarlierConfigExports, StorageModeAfterTheLoad) {
  const Installation& inst = Libs().shared;
  struct Row {
    uint8_t stored;
    int64_t earlierValue;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.stored));
    std::string record(kCurrentSize, '\0');
    record[3633] = static_cast<char>(r.stored);
    inst.WriteSettings(record);
    ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
    EXPECT_EQ(earlier().GetInt(117), r.earlierValue);
    ASSERT_EQ(earlier().save(), 0);
    EXPECT_EQ(static_cast<uint8_t>(inst.ReadSettings()[3633]), r.earlierValue) << "saved";
    inst.WriteSettings(record);
    ASSERT_EQ(current().init(inst.folder().c_str()), 0);
    EXPECT_EQ(current().GetInt(117), r.stored);
  }
}

TEST_F(EarlierConfigExports, BytesAShortFileDoesNotReachTakeTheInitialValues) {
  std::string full(kEarlierSize, '\0');
  full[7004] = 77;  // setting 140 (initially 45)
  Installation first(full);
  ASSERT_EQ(earlier().init(first.folder().c_str()), 0);
  ASSERT_EQ(earlier().GetInt(140), 77);
  Installation shorter(std::string(1000, '\0'));
  ASSERT_EQ(earlier().init(shorter.folder().c_str()), 0);
  EXPECT_EQ(earlier().GetInt(140), 45) << "not the value of the last load";
}

TEST_F(EarlierConfigExports, SettingsFilesPassBetweenTheBuilds) {
  // The current build writes its file (28,083 bytes) ...
  const Installation& inst = Libs().shared;
  inst.WriteSettings(std::string(kCurrentSize, '\0'));
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);
  const int tail[] = {441, 442, 443, 444, 445, 447, 448, 449, 450, 451, 452, 453, 454, 455};
  for (int n : tail) ASSERT_EQ(current().SetInt(n, 1), 0) << n;
  ASSERT_EQ(current().set(11, "mail.example.org", 16), 0);
  ASSERT_EQ(current().SetInt(27, 2525), 0);
  ASSERT_EQ(current().save(), 0) << "the control service's answer: none runs";
  ASSERT_EQ(inst.dir.read("config/settings.cfg").size(), kCurrentSize);

  // ... the earlier build reads its first 22,204 bytes and saves ...
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
  EXPECT_EQ(earlier().Get(11), "mail.example.org");
  EXPECT_EQ(earlier().GetInt(27), 2525);
  ASSERT_EQ(earlier().SetInt(27, 2626), 0);
  ASSERT_EQ(earlier().save(), 0);
  // ... keeping the current build's fields past its record.
  ASSERT_EQ(inst.dir.read("config/settings.cfg").size(), kCurrentSize);
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);
  EXPECT_EQ(current().GetInt(27), 2626);
  for (int n : tail) EXPECT_EQ(current().GetInt(n), 1) << n;

  // The other way: an earlier file (22,204 bytes) read by the current build,
  // which gives its own fields their defaults and writes its whole record.
  const Installation& older = Libs().shared;
  older.WriteSettings(std::string(kEarlierSize, '\0'));
  ASSERT_EQ(earlier().init(older.folder().c_str()), 0);
  ASSERT_EQ(earlier().set(11, "old.example.org", 15), 0);
  ASSERT_EQ(earlier().SetInt(173, 1), 0);
  ASSERT_EQ(earlier().save(), 0);
  ASSERT_EQ(older.dir.read("config/settings.cfg").size(), kEarlierSize);
  ASSERT_EQ(current().init(older.folder().c_str()), 0);
  EXPECT_EQ(current().Get(11), "old.example.org");
  ASSERT_EQ(current().save(), 0);
  ASSERT_EQ(older.dir.read("config/settings.cfg").size(), kCurrentSize);
  ASSERT_EQ(earlier().init(older.folder().c_str()), 0);
  EXPECT_EQ(earlier().Get(11), "old.example.org");
  EXPECT_EQ(earlier().GetInt(173), 1);
}

}  // namespace

namespace {

// Two processes save settings.cfg at once, one through each build: no
// earlier save ever drops the current build's fields, whatever it finds.
TEST_F(EarlierConfigExports, SavesOfBothBuildsInTwoProcessesKeepTheLongerRecord) {
  const Installation& inst = Libs().shared;
  inst.WriteSettings(std::string(kCurrentSize, '\0'));
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);
  ASSERT_EQ(earlier().init(inst.folder().c_str()), 0);
  constexpr uint32_t kRounds = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const Library& lib = p == 0 ? current() : earlier();
      int failures = 0;
      for (uint32_t i = 1; i <= kRounds; ++i) {
        // the current build: setting 449 past the earlier record; the
        // earlier build: setting 27 inside it
        if (lib.SetInt(p == 0 ? 449 : 27, i) != 0 || lib.save() != 0) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(inst.dir.read("config/settings.cfg").size(), kCurrentSize);
  ASSERT_EQ(current().init(inst.folder().c_str()), 0);
  EXPECT_EQ(current().GetInt(449), static_cast<int64_t>(kRounds));
}

}  // namespace
