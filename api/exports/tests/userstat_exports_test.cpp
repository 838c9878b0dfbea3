// GetUserStat as a caller sees it: libapi.so loaded with dlopen, the export
// bound by name, in file storage and in database storage (storage mode 2
// over our SQLite layer). Also the group member files that follow account
// and domain changes made through the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;

// Checks GetUserStat from the raw per-mailbox statistics files to the finished text file, and
// checks that group member files follow account and domain changes. The base fixture fixes the
// time zone and opens the library; the derived one initialises an installation with two domains
// and runs its tests once per storage kind. Accounts are created through the exports, their
// mailbox folders are read back, and hand-made day records are written there before GetUserStat
// runs. The test for a missing Init uses the base fixture, since the derived SetUp would already
// have initialised the library.
constexpr int32_t kUserRecord = 2848;
constexpr int32_t kDomainRecord = 1169;

struct StatApi : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*RenameDomain)(const char*, const char*);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*GetUserStat)(const char*, const char*, const char*, const char*);

  // Nothing else in this file fills the pointers above, so one left out here would be called with
  // an indeterminate value.
  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(RenameDomain, "RenameDomain");
    Bind(AddUser, "AddUser");
    Bind(LoadUser, "LoadUser");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(DeleteUser, "DeleteUser");
    Bind(GetUserStat, "GetUserStat");
  }
};

// Builds one 32-byte day record: the day as a double at offset 0, the received count at 8 and the
// received bytes at 20. Several results joined together make a file covering several days.
std::string Stat(double day, uint32_t received, uint32_t receivedBytes) {
  platform::Record rec(32);
  rec.SetF64(0, day);
  rec.SetU32(8, received);
  rec.SetU32(20, receivedBytes);
  return rec.Bytes(0, 32);
}

class UserStatExportsBase : public testsupport::ApiLibraryTest<StatApi> {
 protected:
  void SetUp() override {
    // Fixes the zone so that day boundaries do not depend on the machine. This comes before the
    // library is opened, and tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    ApiLibraryTest::SetUp();
  }
};

// Runs before any Init of this process.
TEST_F(UserStatExportsBase, GetUserStatTestsInitialisationFirst) {
  // After Init a null path gives -3, as a later test shows. Getting -5 here proves that
  // initialisation is tested before the arguments.
  EXPECT_EQ(api.GetUserStat("2026/1/1", "2026/1/2", "", nullptr), -5);
  EXPECT_EQ(api.GetUserStat("2026/1/1", "2026/1/2", "", (dir.path() + "/x.csv").c_str()), -5);
  EXPECT_FALSE(dir.exists("x.csv"));
}

using testsupport::Storage;

class UserStatExportsTest : public UserStatExportsBase,
                            public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    UserStatExportsBase::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this line the
    // code below would go on to use a library that may not be open.
    if (HasFatalFailure()) return;
    // The test parameter chooses between file and database storage; the rest of each test is the
    // same for both.
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, GetParam()));
    std::vector<char> domain(kDomainRecord, 0);
    ASSERT_EQ(api.AddDomain("one.test", domain.data(), kDomainRecord), 0);
    ASSERT_EQ(api.AddDomain("two.test", domain.data(), kDomainRecord), 0);
  }
  // Adds an account and answers its mailbox folder (Linux path, "/" at the end).
  std::string Add(const std::string& domain, const std::string& alias, uint8_t type = 0,
                  const std::string& listDefinition = "") {
    platform::Record r(kUserRecord);
    r.SetU8(uo::kAccountType, type);
    r.SetText(uo::kAliasList, 255, alias);
    if (!listDefinition.empty()) r.SetText(uo::kListDefinition, 255, listDefinition);
    const int32_t index = api.AddUser(domain.c_str(), r.data(), kUserRecord);
    EXPECT_GE(index, 0) << alias;
    // Only accounts of type 0 go on to a mailbox folder. Other types, and accounts that could not
    // be added, give an empty string.
    if (index < 0 || type != 0) return {};
    // The record sent to AddUser held no mailbox path, so the stored record is loaded again to
    // learn the path the library assigned.
    EXPECT_EQ(api.LoadUser(domain.c_str(), index, r.data(), kUserRecord), kUserRecord);
    std::string path = r.Text(uo::kMailboxPath, 127);
    // The stored path may use backslashes, so "a\b\" becomes "a/b/". An absolute path is then used
    // as it is, and a relative one is placed under mail/.
    for (char& c : path) c = c == '\\' ? '/' : c;
    const std::string folder = path.front() == '/' ? path : dir.file("mail/" + path);
    fs::create_directories(folder);
    return folder;
  }
  // Creates the parent folders first, which the ~stat subfolder needs. Binary mode keeps the \r\n
  // bytes exact. A failed ASSERT here leaves this function but not the calling test.
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

INSTANTIATE_TEST_SUITE_P(Storage, UserStatExportsTest,
                         ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

TEST_P(UserStatExportsTest, WritesTheStatisticsFile) {
  const std::string john = Add("one.test", "john");
  const std::string ann = Add("two.test", "ann");
  ASSERT_FALSE(john.empty());
  // Days of an earlier year sit in a file named after that year, the others in userstat.dat. The
  // range asked for below spans both, so the two files have to be added up.
  Write(john + "~stat/2025.dat", Stat(platform::EncodeDate(2025, 12, 20), 2, 4096));
  // The 3 January record counts and the 1 March one lies outside the range. John therefore has 2 +
  // 3 = 5 messages and 4096 + 1024 = 5120 bytes, shown as 5 in units of 1024. With ann's 1 message
  // and 2048 bytes the totals are 6 and 7.
  Write(john + "userstat.dat", Stat(platform::EncodeDate(2026, 1, 3), 3, 1024) +
                                   Stat(platform::EncodeDate(2026, 3, 1), 50, 0));
  Write(ann + "userstat.dat", Stat(platform::EncodeDate(2026, 1, 4), 1, 2048));

  const std::string out = dir.winPath() + "stats.csv";
  ASSERT_EQ(api.GetUserStat("2025/12/1", "2026/1/31", "", out.c_str()), 0);
  EXPECT_EQ(dir.read("stats.csv"),
            "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],"
            "[Sent Amount],[Sent Out Messages],[Sent Out Amount],[Last Sent],[Last Received],"
            "[Last Login],[Messages Count],[Messages Amount]\r\n"
            "one.test,john,5,5,0,0,0,0,,,,0,0\r\n"
            "two.test,ann,1,2,0,0,0,0,,,,0,0\r\n"
            "-,-,0,0,0,0,0,0,,,,0,0\r\n"
            "*,*,6,7,0,0,0,0,,,,0,0\r\n");

  // The filter limits the totals as well as the rows: the last line repeats ann's 1 and 2, and the
  // "-,-" row is absent.
  ASSERT_EQ(api.GetUserStat("2025/12/1", "2026/1/31", "@two.test", out.c_str()), 0);
  // Skips the header by cutting after the first line end, since the full text was compared above.
  EXPECT_EQ(dir.read("stats.csv").substr(dir.read("stats.csv").find("\r\n") + 2),
            "two.test,ann,1,2,0,0,0,0,,,,0,0\r\n"
            "*,*,1,2,0,0,0,0,,,,0,0\r\n");

  // A null or empty output path is a bad argument and gives -3. An unreadable date or a folder
  // that does not exist gives -1.
  EXPECT_EQ(api.GetUserStat("2026/1/1", "2026/1/31", "", nullptr), -3);
  EXPECT_EQ(api.GetUserStat("2026/1/1", "2026/1/31", "", ""), -3);
  EXPECT_EQ(api.GetUserStat("2026/1/1", "not a date", "", out.c_str()), -1);
  EXPECT_EQ(api.GetUserStat("2026/1/1", "2026/1/31", "",
                            (dir.winPath() + "missing\\stats.csv").c_str()),
            -1);
  EXPECT_EQ(api.GetUserStat(nullptr, nullptr, nullptr, out.c_str()), 0)
      << "no dates: an empty range, still a file with its header and totals";
}

TEST_P(UserStatExportsTest, GroupMemberFilesFollowAccountAndDomainChanges) {
  Add("one.test", "john");
  Add("one.test", "mary");
  Add("two.test", "ann");
  // The group is an account of type 7 whose list definition names the member file, which is looked
  // for in the config folder.
  Add("two.test", "team", 7, "team.txt");
  Write(dir.file("config/team.txt"),
        "john@one.test;rw\r\nmary@one.test;r\r\nann@two.test\r\nfriend@example.test\r\n");

  // Deleting an account takes it out of every group.
  const int32_t johnIndex = api.GetUserIndex("one.test", "john");
  ASSERT_GE(johnIndex, 0);
  ASSERT_EQ(api.DeleteUser("one.test", johnIndex), 0);
  // John's line is gone, and the others keep their order and the text after the semicolon.
  EXPECT_EQ(dir.read("config/team.txt"),
            "mary@one.test;r\r\nann@two.test\r\nfriend@example.test\r\n");

  // Renaming a domain moves its members to the new name, keeping their info.
  ASSERT_EQ(api.RenameDomain("one.test", "uno.test"), 0);
  // The renamed member is taken out and added at the end, so mary moves from first to last with
  // ";r" intact. Members of other domains stay untouched.
  EXPECT_EQ(dir.read("config/team.txt"),
            "ann@two.test\r\nfriend@example.test\r\nmary@uno.test;r\r\n");
}

}  // namespace
