// The account, remote-account, schedule and backup exports of
// libPeltoCOM.so, loaded beside libapi.so over one installation: records
// written by either build are read, logged in to and restored by the other;
// accounts and logins in file and in database storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/scramble.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Storage;

// These are record sizes in bytes, passed along with each buffer. The checks below expect -3 for
// an account or schedule buffer declared one byte short, so they must match the layouts inside the
// libraries exactly.
constexpr int32_t kUser = 2848;
constexpr int32_t kCurrentDomain = 1169;
// Four leading bytes and seven items of 40 bytes make 4 + 7 * 40 = 284, so items run from 0 to 6.
constexpr int32_t kSchedule = 284;
constexpr int32_t kRemote = 1828;

// One loaded build with its exports as function pointers. Each object has its own set, so the same
// export can be called in either build side by side, and the object named in a call tells which
// build answers. The pointers hold nothing usable until BindAll has run.
struct Lib : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  void (*Done)();
  int32_t (*SaveConfig)();
  int32_t (*GetConfigSetting)(int32_t, void*, int32_t);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*GetDomainCount)();
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*GetUserCount)(const char*);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*DeleteUser)(const char*, int32_t);
  int32_t (*AuthenticateUser)(const char*, const char*, const char*, int32_t*, void*, int32_t);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*GetRACount)();
  int32_t (*LoadRA)(int32_t, void*, int32_t);
  int32_t (*AddRA)(const void*, int32_t);
  int32_t (*GetRASetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetRASetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*GetScheduleSetting)(const void*, int32_t, int32_t, int32_t, void*, int32_t);
  int32_t (*SetScheduleSetting)(void*, int32_t, int32_t, int32_t, const void*, int32_t);
  int32_t (*BackupConfig)(const char*);
  int32_t (*RestoreConfig)(const char*);
  int32_t (*GetUserStat)(const char*, const char*, const char*, const char*);
  int32_t (*SetDomainDefaults)(void*, int32_t, int32_t);

  // Needs the library to be open already. Each string has to be the exported symbol's exact name,
  // and the pointer's declared signature has to match the export, because a symbol looked up by
  // name carries no type to check against.
  void BindAll() {
    Bind(Init, "Init");
    Bind(Done, "Done");
    Bind(SaveConfig, "SaveConfig");
    Bind(GetConfigSetting, "GetConfigSetting");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(GetDomainCount, "GetDomainCount");
    Bind(AddDomain, "AddDomain");
    Bind(GetUserCount, "GetUserCount");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(LoadUser, "LoadUser");
    Bind(SaveUser, "SaveUser");
    Bind(AddUser, "AddUser");
    Bind(DeleteUser, "DeleteUser");
    Bind(AuthenticateUser, "AuthenticateUser");
    Bind(GetUserSetting, "GetUserSetting");
    Bind(SetUserSetting, "SetUserSetting");
    Bind(GetRACount, "GetRACount");
    Bind(LoadRA, "LoadRA");
    Bind(AddRA, "AddRA");
    Bind(GetRASetting, "GetRASetting");
    Bind(SetRASetting, "SetRASetting");
    Bind(GetScheduleSetting, "GetScheduleSetting");
    Bind(SetScheduleSetting, "SetScheduleSetting");
    Bind(BackupConfig, "BackupConfig");
    Bind(RestoreConfig, "RestoreConfig");
    Bind(GetUserStat, "GetUserStat");
    Bind(SetDomainDefaults, "SetDomainDefaults");
  }

  // A user account (type 0) with the alias list and password given.
  std::vector<char> User(const std::string& aliases, const std::string& password) const {
    // The zero fill matters: byte 0 is the account type, so a fresh record is already a user, and
    // fields not set here are empty.
    std::vector<char> r(kUser, 0);
    // Setting 3 takes the alias list and 33 the password. These are EXPECT checks because
    // googletest's ASSERT macros can only be used in functions returning void.
    EXPECT_EQ(SetUserSetting(r.data(), kUser, 3, aliases.data(), static_cast<int32_t>(aliases.size())), 0);
    EXPECT_EQ(SetUserSetting(r.data(), kUser, 33, password.data(), static_cast<int32_t>(password.size())), 0);
    return r;
  }
  std::string Text(const void* record, int32_t size, int32_t id) const {
    // A non-negative result is the number of bytes placed in the buffer, so the string is built
    // from that length and not from a terminator. A failure turns into text such as "<-1>", which
    // shows the code in a failed comparison.
    char buf[512];
    const int32_t n = GetUserSetting(record, size, id, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  std::string Setting(int32_t id) const {
    // Failures become text here as well. Snapshot relies on that: an id that is refused yields the
    // same string each time instead of leftover buffer contents.
    char buf[4096];
    const int32_t n = GetConfigSetting(id, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  // Hands back the export's raw result. The tests read kUser, the size of a whole account record,
  // as an accepted login and other values as a refusal; the record and domain position filled in
  // are dropped.
  int32_t Login(const std::string& user, const std::string& password) const {
    std::vector<char> out(kUser);
    int32_t domain = -1;
    return AuthenticateUser(user.c_str(), password.c_str(), "", &domain, out.data(), kUser);
  }
};

// Both libraries open over one installation with the domain "shared.test".
struct SharedInstallation {
  // The order counts. The current build creates the installation and its domain first, and only
  // then is the earlier build started on the folder, so it finds "shared.test" already there. Both
  // get the same run folder and registry file.
  void Open(Storage storage) {
    ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(current.BindAll());
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, storage));
    std::vector<char> domain(kCurrentDomain, 0);
    ASSERT_GE(current.AddDomain("shared.test", domain.data(), kCurrentDomain), 0);
    ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(earlier.BindAll());
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  }
  // googletest calls TearDown even when SetUp failed, so this can run when one of the libraries
  // was never opened.
  void Close() {
    earlier.Close();
    current.Close();
  }

  // Members are destroyed in reverse order of declaration, so both libraries go before the service
  // and the folders they were opened on. Keep the Lib line last.
  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  Lib current, earlier;
};

// File storage.
class BothBuilds : public ::testing::Test, protected SharedInstallation {
 protected:
  // An ASSERT inside Open only returns from Open. The wrapper passes the failure on, and
  // googletest then skips the test body, so no test runs on a half-open pair.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(Storage::Files)); }
  void TearDown() override { Close(); }
};

// File storage and database storage (storage mode 2 over our SQLite layer).
class BothBuildsIn : public ::testing::TestWithParam<Storage>, protected SharedInstallation {
 protected:
  // The parameter is the storage kind, so a TEST_P body runs once for each value listed in
  // INSTANTIATE_TEST_SUITE_P and asks GetParam() where the two storages differ.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(GetParam())); }
  void TearDown() override { Close(); }
};

// Tells whether the earlier build knows an account setting id. Both ends of a range belong to it:
// 19 and 21 are answered, 20 is not. The range lengths add up to 144, the total the first test
// checks, so a change to the table has to change that number too.
bool Answered(int id) {
  static const int ranges[][2] = {{0, 5},    {16, 19},  {21, 27},   {30, 34},   {36, 40},   {42, 55},
                                  {57, 76},  {80, 84},  {112, 154}, {160, 179}, {192, 199}, {208, 214}};
  for (auto& r : ranges) {
    if (id >= r[0] && id <= r[1]) return true;
  }
  return false;
}

TEST_F(BothBuilds, AccountSettingIdsAgreeWithTheCurrentBuildOutsideTheDifferenceRows) {
  // Ids answered by both builds but not in the same way. They still count as answered; only the
  // comparison is skipped, and AccountSettingDifferenceRows covers each of them instead.
  const std::set<int> differs = {4, 21, 37, 114, 122, 133, 142, 143, 149, 153, 170};
  // A fixed seed gives the same record on every run, so a failing id can be reproduced.
  std::mt19937 random(55);
  std::vector<char> rec(kUser);
  // Values run from 65 to 104, so no byte is zero and a field read from the wrong offset is likely
  // to show. Read as a text length, such a byte stays well below the 600-byte buffers.
  for (char& c : rec) c = static_cast<char>(random() % 40 + 'A');
  int answered = 0;
  for (int id = 0; id < 256; ++id) {
    char a[600], b[600];
    const int32_t e = earlier.GetUserSetting(rec.data(), kUser, id, a, sizeof a);
    // An unknown id must be refused by the getter and the setter alike, and the refused set must
    // not touch a byte. The set works on a copy so that the shared record stays as it was for
    // later ids.
    if (!Answered(id)) {
      EXPECT_EQ(e, -1) << id;
      std::vector<char> copy = rec;
      EXPECT_EQ(earlier.SetUserSetting(copy.data(), kUser, id, "1", 1), -1) << id;
      EXPECT_EQ(copy, rec) << id;
      continue;
    }
    ++answered;
    if (differs.count(id)) continue;
    const int32_t c = current.GetUserSetting(rec.data(), kUser, id, b, sizeof b);
    ASSERT_EQ(e, c) << id;
    // Only a positive result is a byte count. For zero or an error code the buffers hold nothing
    // to compare, and equal results are enough.
    if (e > 0) {
      EXPECT_EQ(std::string(a, static_cast<size_t>(e)), std::string(b, static_cast<size_t>(c))) << id;
    }
  }
  EXPECT_EQ(answered, 144);
  char out[8];
  // Id 0 is a known one, so -3 here comes from the record size being one short and not from the
  // id.
  EXPECT_EQ(earlier.GetUserSetting(rec.data(), kUser - 1, 0, out, sizeof out), -3);
}

TEST_F(BothBuilds, AccountSettingDifferenceRows) {
  struct Case {
    const char* what;
    int id;
    // All other bytes of the record are zero, so the answer can only come from the bytes listed.
    // The row for 122 sets 2460 while 1801 stays zero: an answer of 0 shows that 2460 is not
    // consulted.
    std::vector<std::pair<int, uint8_t>> bytes;  // record bytes before
    int32_t bufSize;
    // Length counts as well as content: 143 fills four bytes where most rows give one. Expected
    // values with zero bytes are built with an explicit length, since a string made from a plain
    // literal would stop at the first zero.
    std::string expected;  // the earlier build's answer
  } cases[] = {
      {"anti-virus: the whole byte 259", 4, {{259, 3}}, 4, std::string(1, '\x03')},
      {"byte 657", 21, {{657, 1}}, 4, std::string(1, '\x01')},
      {"byte 773 as a boolean", 114, {{773, 7}}, 4, std::string(1, '\x07')},
      {"byte 1801 alone", 122, {{1801, 0}, {2460, 1}}, 4, std::string(1, '\x00')},
      {"byte 2460", 142, {{2460, 1}}, 4, std::string(1, '\x01')},
      {"bit 0 of 2461 in four bytes", 143, {{2461, 3}}, 4, std::string("\x01\0\0\0", 4)},
      {"bit 1 of 2461 in two bytes", 153, {{2461, 2}}, 2, std::string("\x01\0", 2)},
      {"byte 1301", 170, {{1301, 1}}, 4, std::string(1, '\x01')},
  };
  for (const Case& c : cases) {
    std::vector<char> rec(kUser, 0);
    for (auto [off, v] : c.bytes) rec[static_cast<size_t>(off)] = static_cast<char>(v);
    char buf[8] = {};
    const int32_t n = earlier.GetUserSetting(rec.data(), kUser, c.id, buf, c.bufSize);
    // Has to be fatal: a negative code cast to size_t on the next line would ask for an enormous
    // string.
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected) << c.what;
  }
  char out[16];
  std::vector<char> rec(kUser, 0);
  EXPECT_EQ(earlier.GetUserSetting(rec.data(), kUser, 6, out, sizeof out), -1);
  for (int id : {6, 77, 78, 79, 85, 155, 156, 157, 158})
    EXPECT_EQ(earlier.GetUserSetting(rec.data(), kUser, id, out, sizeof out), -1) << id;

  // Flag bits: false clears 143's bit, false sets 147's (negated) bit.
  rec[2461] = 1;
  // A one-byte false, used for a plain flag and for a negated one. Byte 2468 starts at zero, so
  // finding bit 2 set after writing false shows that 147 is stored inverted.
  const uint8_t no = 0;
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 143, &no, 1), 0);
  EXPECT_EQ(rec[2461], 0);
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 147, &no, 1), 0);
  EXPECT_EQ(rec[2468] & 4, 4);

  // 133: items split at the byte 255, the second kept on set.
  const std::string stored = std::string("a") + '\xff' + "b";
  // The field is a length byte at 2324 with its characters from 2325 on; the length 3 covers both
  // items and the separator.
  rec[2324] = 3;
  std::memcpy(&rec[2325], stored.data(), 3);
  EXPECT_EQ(earlier.Text(rec.data(), kUser, 133), "a");
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 133, "c", 1), 0);
  EXPECT_EQ(std::string(&rec[2325], static_cast<size_t>(rec[2324])), std::string("c") + '\xff' + "b");

  // 149: the first ";" item of the list definition, later items kept.
  const std::string list = "first;second;third";
  rec[774] = static_cast<char>(list.size());
  std::memcpy(&rec[775], list.data(), list.size());
  // Only the first item is exchanged, and the length byte must follow: "first;second;third" is 18
  // characters, "new;second;third" is 16.
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 149, "new", 3), 0);
  EXPECT_EQ(earlier.Text(rec.data(), kUser, 149), "new");
  EXPECT_EQ(std::string(&rec[775], static_cast<size_t>(rec[774])), "new;second;third");

  // 37: the mail path keeps to the current field's 127 characters (bytes
  // 1156 on are the current build's 77).
  const std::string path(200, 'p');
  // A marker just behind the field. The length byte sits at 1028 and the text starts at 1029, so
  // 127 characters end at 1155. Storing all 200 would overwrite 1156; the call must succeed, cut
  // the text and leave the marker.
  rec[1156] = 0x5A;
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 37, path.data(), 200), 0);
  EXPECT_EQ(earlier.Text(rec.data(), kUser, 37), path.substr(0, 127));
  EXPECT_EQ(rec[1156], 0x5A);

  // 4: read as the whole byte 259, written as its bit 0 (bit 1 is 78).
  rec[259] = 2;
  const uint8_t yes = 1;
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 4, &yes, 1), 0);
  EXPECT_EQ(rec[259], 3);
  ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 4, &no, 1), 0);
  EXPECT_EQ(rec[259], 2);
}

// Each build adds an account, both start again, and then each looks up and logs in to what the
// other wrote. The second half follows a list server through storage and back, and ends with a
// deletion by the earlier build.
TEST_P(BothBuildsIn, AccountsAndLoginsAcrossBuilds) {
  auto fromCurrent = current.User("anna", "secret-a");
  ASSERT_GE(current.AddUser("shared.test", fromCurrent.data(), kUser), 0);
  auto fromEarlier = earlier.User("bert;bertie", "secret-b");
  // Kept to show that AddUser does not write derived values, such as a mail path, back into the
  // record it is given.
  const auto before = fromEarlier;
  EXPECT_EQ(earlier.AddUser("shared.test", fromEarlier.data(), kUser), 0) << "0, not the position";
  EXPECT_EQ(fromEarlier, before) << "the caller's buffer is left alone";
  EXPECT_EQ(earlier.AddUser("shared.test", fromEarlier.data(), kUser), -1) << "alias exists";
  // Both builds start again after the two additions, so the positions compared next reflect what
  // was stored by both.
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(current.GetUserIndex("shared.test", "bert"), earlier.GetUserIndex("shared.test", "bert"));
  EXPECT_GE(earlier.GetUserIndex("shared.test", "anna"), 0);

  struct Case {
    const Lib* lib;
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {&earlier, "anna", "secret-a", true},  {&earlier, "anna", "wrong", false},
      {&current, "bert", "secret-b", true},  {&earlier, "bert", "secret-b", true},
      {&current, "anna", "secret-a", true},  {&earlier, "nobody", "secret-a", false},
  };
  // Comparing with kUser first reduces a login to yes or no, so the row does not depend on which
  // code a refusal returns.
  for (const Case& c : cases)
    EXPECT_EQ(c.lib->Login(c.user, c.password) == kUser, c.accepted)
        << (c.lib == &earlier ? "earlier " : "current ") << c.user << " " << c.password;
  // The two storages part here: file storage must have a users.cfg, and database storage must not
  // have created one.
  EXPECT_EQ(fs::exists(dir.file("config/shared.test/users.cfg")), GetParam() == Storage::Files)
      << "the accounts live in the database layer";

  // A list server travels as a list with the list-server byte.
  std::vector<char> server(kUser, 0);
  // Type 6 is a list server. It is stored as type 1, a list, with byte 1030 set to 1, and turned
  // back into 6 on loading. The checks below look at the stored form and at both builds' loaded
  // form.
  server[0] = 6;
  const std::string alias = "listserv";
  ASSERT_EQ(earlier.SetUserSetting(server.data(), kUser, 3, alias.data(), 8), 0);
  ASSERT_EQ(earlier.AddUser("shared.test", server.data(), kUser), 0);
  const int32_t at = earlier.GetUserIndex("shared.test", "listserv");
  ASSERT_GE(at, 0);
  std::vector<char> loaded(kUser);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  // Only file storage lets the test see the stored bytes. users.cfg is a row of records of kUser
  // bytes in position order, so position 2 would start at byte 5696.
  if (GetParam() == Storage::Files) {
    const std::string users = dir.read("config/shared.test/users.cfg");
    // Checked before the copy so that memcpy cannot read past the end of the file's contents.
    ASSERT_GE(users.size(), static_cast<size_t>(kUser) * static_cast<size_t>(at + 1));
    std::memcpy(loaded.data(), users.data() + static_cast<size_t>(kUser) * static_cast<size_t>(at), kUser);
    // Records are scrambled on disk; this restores the plain bytes in place, without which the two
    // checks below would compare scrambled values.
    core::ScrambleBuffer(loaded.data(), kUser, 0);
    EXPECT_EQ(loaded[0], 1) << "stored as a list";
    EXPECT_EQ(loaded[1030], 1);
  }
  ASSERT_EQ(current.LoadUser("shared.test", current.GetUserIndex("shared.test", "listserv"),
                             loaded.data(), kUser),
            kUser);
  EXPECT_EQ(loaded[0], 6) << "the current build reads a list server too";
  EXPECT_EQ(loaded[1030], 1);
  ASSERT_EQ(earlier.LoadUser("shared.test", at, loaded.data(), kUser), kUser);
  EXPECT_EQ(loaded[0], 6);

  // Deleting through the earlier build leaves the others.
  const int32_t count = earlier.GetUserCount("shared.test");
  // The position is looked up by alias right before the deletion, and the current build starts
  // again before it counts. The login at the end shows that a remaining record is still usable.
  ASSERT_EQ(earlier.DeleteUser("shared.test", earlier.GetUserIndex("shared.test", "anna")), 0);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(current.GetUserCount("shared.test"), count - 1);
  EXPECT_EQ(current.Login("bert", "secret-b"), kUser);
}

// A deleted notification account takes the condition file it names with
// it only from inside the configuration folder.
TEST_F(BothBuilds, DeletedNotificationAccountsRemoveOnlyTheirOwnFiles) {
  dir.write("outside.txt", "kept");
  dir.write("config/conditions.txt", "goes");
  // The field named goes into the record, while file is the path under the installation that is
  // then looked for. The last two rows name the same file in two ways, relative and absolute, and
  // it must outlive both.
  struct Case {
    const char* alias;
    std::string named;
    const char* file;
    bool removed;
  } cases[] = {
      {"n1", "conditions.txt", "config/conditions.txt", true},
      {"n2", "..\\outside.txt", "outside.txt", false},
      {"n3", dir.winPath() + "outside.txt", "outside.txt", false},
  };
  for (const Case& c : cases) {
    std::vector<char> rec(kUser, 0);
    // Type 3 is a notification account, whose condition file name is kept at 1304: a length byte
    // followed by the characters.
    rec[0] = 3;
    ASSERT_EQ(earlier.SetUserSetting(rec.data(), kUser, 3, c.alias, 2), 0);
    rec[1304] = static_cast<char>(c.named.size());
    std::memcpy(&rec[1305], c.named.data(), c.named.size());
    ASSERT_EQ(earlier.AddUser("shared.test", rec.data(), kUser), 0) << c.alias;
    // Adding and deleting within one round ties the file's fate to this one account, as no other
    // round's record is present.
    ASSERT_EQ(earlier.DeleteUser("shared.test", earlier.GetUserIndex("shared.test", c.alias)), 0);
    EXPECT_EQ(fs::exists(dir.file(c.file)), !c.removed) << c.alias;
  }
}

// A record's text field (length byte, characters).
std::string FieldText(const std::vector<char>& rec, size_t offset) {
  return std::string(&rec[offset + 1], static_cast<size_t>(static_cast<uint8_t>(rec[offset])));
}

// The earlier store's writes and deletes leave group member files alone
// (the current one renames and removes the member there), and a new
// account's mail path keeps a final ".".
TEST_F(BothBuilds, EarlierWritesLeaveGroupMembersAndKeepTheirMailPath) {
  dir.write("config/team.txt", "anna@shared.test;\r\nbert@shared.test;\r\ncarl@shared.test;\r\n");
  std::vector<char> group(kUser, 0);
  // Type 7 is a group. Its member file name goes into the field at 774, which the list definition
  // also uses.
  group[0] = 7;
  ASSERT_EQ(current.SetUserSetting(group.data(), kUser, 3, "team", 4), 0);
  const std::string members = "team.txt";
  group[774] = static_cast<char>(members.size());
  std::memcpy(&group[775], members.data(), members.size());
  ASSERT_GE(current.AddUser("shared.test", group.data(), kUser), 0);
  // The file names the first three; "dora" is an account outside the group.
  for (const char* alias : {"anna", "bert", "carl", "dora"}) {
    auto u = current.User(alias, "pw");
    ASSERT_GE(current.AddUser("shared.test", u.data(), kUser), 0) << alias;
  }
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  // Loads a record, changes its aliases and saves it at the same position, using one build
  // throughout. Its ASSERTs only leave the lambda, hence the ASSERT_NO_FATAL_FAILURE around each
  // call.
  auto rename = [&](const Lib& lib, const char* from, const std::string& to) {
    const int32_t at = lib.GetUserIndex("shared.test", from);
    std::vector<char> r(kUser);
    ASSERT_EQ(lib.LoadUser("shared.test", at, r.data(), kUser), kUser);
    ASSERT_EQ(lib.SetUserSetting(r.data(), kUser, 3, to.data(), static_cast<int32_t>(to.size())), 0);
    ASSERT_EQ(lib.SaveUser("shared.test", at, r.data(), kUser), 0);
  };
  ASSERT_EQ(earlier.DeleteUser("shared.test", earlier.GetUserIndex("shared.test", "anna")), 0);
  ASSERT_NO_FATAL_FAILURE(rename(earlier, "carl", "carlo"));
  // Compared as a whole text, so even a rewritten line ending would fail. After a deletion and a
  // renaming by the earlier build, both old names are still listed.
  EXPECT_EQ(dir.read("config/team.txt"),
            "anna@shared.test;\r\nbert@shared.test;\r\ncarl@shared.test;\r\n");
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  ASSERT_EQ(current.DeleteUser("shared.test", current.GetUserIndex("shared.test", "bert")), 0);
  ASSERT_NO_FATAL_FAILURE(rename(current, "carlo", "carla"));
  const std::string now = dir.read("config/team.txt");
  // "bert" was deleted by the current build and is gone from the file. "anna" was deleted by the
  // earlier one and therefore stays, even though the account no longer exists.
  EXPECT_EQ(now.find("bert@"), std::string::npos) << now;
  EXPECT_NE(now.find("anna@shared.test"), std::string::npos) << now;
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);

  // Mail paths derived for accounts added without one.
  struct Case {
    const Lib* lib;
    const char* aliases;
    std::string path;
  } cases[] = {
      {&earlier, "dot.;other", "shared.test\\dot.\\"},
      {&earlier, "plain", "shared.test\\plain\\"},
      {&current, "dot2.", "shared.test\\dot2_\\"},
  };
  for (const Case& c : cases) {
    auto u = c.lib->User(c.aliases, "pw");
    ASSERT_GE(c.lib->AddUser("shared.test", u.data(), kUser), 0) << c.aliases;
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
    ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
    std::vector<char> r(kUser);
    // Only the first alias is looked up. Without a ";" find gives npos, and substr then takes the
    // whole string.
    const std::string first = std::string(c.aliases).substr(0, std::string(c.aliases).find(';'));
    ASSERT_EQ(current.LoadUser("shared.test", current.GetUserIndex("shared.test", first.c_str()),
                               r.data(), kUser),
              kUser);
    // Reads the stored path from the record whichever build wrote it. The earlier build keeps
    // "dot." as the folder name, while the current one turns "dot2." into "dot2_".
    EXPECT_EQ(FieldText(r, 1028), c.path) << c.aliases;
  }
}

// default.ini's "DomainSIP=1" sets a bit of byte 61 in the current domain
// record; the earlier record keeps its anti-virus flag there as a whole
// byte, which the key must not turn on.
TEST_F(BothBuilds, EarlierDomainDefaultsLeaveTheAntivirusFlagAlone) {
  dir.write("config/default.ini", "DomainSIP=1\r\nDomainIM=1\r\n");
  // The earlier build's domain record is shorter than the current 1169 bytes, so each build needs
  // a buffer of its own size.
  constexpr int32_t kEarlierDomain = 913;
  std::vector<char> e(kEarlierDomain, 0), c(kCurrentDomain, 0);
  ASSERT_EQ(earlier.SetDomainDefaults(e.data(), kEarlierDomain, 1), kEarlierDomain);
  ASSERT_GE(current.SetDomainDefaults(c.data(), kCurrentDomain, 1), 0);
  EXPECT_EQ(e[61], 0);
  // The current build stores the key as bit 1, value 2. In the earlier layout a non-zero byte 61
  // would mean anti-virus on, so there it must stay 0.
  EXPECT_EQ(c[61], 2);
  EXPECT_EQ(e[876], 1) << "other keys as in the current build";
  EXPECT_EQ(c[876], 1);
}

// The earlier build adds and deletes accounts in a child process while the
// current build adds accounts in this one: the store's cross-process lock
// is shared, so no write is lost.
TEST_P(BothBuildsIn, TwoProcessesAddingAndDeletingLoseNothing) {
  constexpr int kEach = 20;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own start: no connection of the parent's is used after the fork.
    if (earlier.Init(dir.winPath().c_str()) != 0) _exit(2);
    // The child counts its failures instead of asserting, because googletest results recorded
    // after the fork stay in the child. The exit code carries the outcome: 0 for success, 1 for
    // failed calls, 2 for a failed start.
    int bad = 0;
    for (int i = 0; i < kEach; ++i) {
      auto u = earlier.User("e" + std::to_string(i), "pw");
      if (earlier.AddUser("shared.test", u.data(), kUser) != 0) ++bad;
    }
    for (int i = 0; i < kEach / 2; ++i) {
      const int32_t at = earlier.GetUserIndex("shared.test", ("e" + std::to_string(i)).c_str());
      if (at < 0 || earlier.DeleteUser("shared.test", at) != 0) ++bad;
    }
    // _exit skips destructors and exit handlers. A normal return would run the fixture's cleanup
    // in the child while the parent still works in the same folders.
    _exit(bad == 0 ? 0 : 1);
  }
  int added = 0;
  for (int i = 0; i < kEach; ++i) {
    auto u = current.User("c" + std::to_string(i), "pw");
    // The current AddUser returns a position, so success is zero or above; the earlier one returns
    // plain 0, which the child's loop tests for.
    if (current.AddUser("shared.test", u.data(), kUser) >= 0) ++added;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Also catches a child ended by a signal, for which WIFEXITED is false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(added, kEach);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  // The parent adds 20, and the child adds 20 and deletes 10 of them, which leaves 30. The fresh
  // Init makes the current build read the child's writes before counting.
  EXPECT_EQ(current.GetUserCount("shared.test"), kEach + kEach / 2);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_GE(current.GetUserIndex("shared.test", ("c" + std::to_string(i)).c_str()), 0) << i;
    // e0 to e9 must be gone and e10 to e19 present, so both a lost addition and a lost deletion
    // would show.
    EXPECT_EQ(current.GetUserIndex("shared.test", ("e" + std::to_string(i)).c_str()) >= 0, i >= kEach / 2) << i;
  }
}

// A second account with the mailbox name and password of another would
// make logins without a domain ambiguous; with setting 115 on (logins with
// the whole address) the earlier AddUser does not look.
TEST_P(BothBuildsIn, EarlierAddUserRefusesAMailboxClashUnlessLoginsNeedTheAddress) {
  auto first = earlier.User("sam", "pw");
  ASSERT_EQ(earlier.AddUser("shared.test", first.data(), kUser), 0);
  // Setting 16 is the mailbox name. The alias differs from "sam" each time, so a refusal cannot
  // come from the check for an existing alias.
  auto withMailbox = [&](const std::string& aliases, const std::string& password) {
    auto r = earlier.User(aliases, password);
    EXPECT_EQ(earlier.SetUserSetting(r.data(), kUser, 16, "sam", 3), 0);
    return r;
  };
  auto clash = withMailbox("samuel", "pw");
  EXPECT_EQ(earlier.AddUser("shared.test", clash.data(), kUser), -1);
  auto otherPassword = withMailbox("samantha", "other-pw");
  // The same mailbox with another password is accepted: only the pair of both is a clash.
  EXPECT_EQ(earlier.AddUser("shared.test", otherPassword.data(), kUser), 0);
  const int32_t on = 1;
  ASSERT_EQ(earlier.SetConfigSetting(115, &on, sizeof on), 0);
  // The very record refused above now goes in, so setting 115 is the only thing that changed the
  // answer.
  EXPECT_EQ(earlier.AddUser("shared.test", clash.data(), kUser), 0);
  EXPECT_GE(earlier.GetUserIndex("shared.test", "samuel"), 0);
}

// StorageName supplies the suffix of the test names, which tells the file run from the database
// run in the results.
INSTANTIATE_TEST_SUITE_P(Storages, BothBuildsIn, ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

TEST_F(BothBuilds, RemoteAccountAndScheduleIds) {
  std::vector<char> ra(kRemote, 0);
  char out[2048];
  // Starts four ids before the known range 224 to 247 and ends three after it, so both edges are
  // tested. Inside it the builds are compared by result code only; contents are checked through
  // the stored record below.
  for (int id = 220; id <= 250; ++id) {
    const int32_t e = earlier.GetRASetting(ra.data(), kRemote, id, out, sizeof out);
    if (id < 224 || id > 247) {
      EXPECT_EQ(e, -1) << id;
      continue;
    }
    char cur[2048];
    EXPECT_EQ(e, current.GetRASetting(ra.data(), kRemote, id, cur, sizeof cur)) << id;
  }
  const std::string server = "pop.example";
  ASSERT_EQ(earlier.SetRASetting(ra.data(), kRemote, 224, server.data(), 11), 0);
  EXPECT_EQ(earlier.SetRASetting(ra.data(), kRemote, 248, "x", 1), -1);
  ASSERT_GE(earlier.AddRA(ra.data(), kRemote), 0);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  ASSERT_EQ(current.GetRACount(), 1);
  std::vector<char> back(kRemote);
  ASSERT_EQ(current.LoadRA(0, back.data(), kRemote), kRemote);
  // Compares all 1828 bytes, so a field that one build moved or filled in while storing would be
  // noticed.
  EXPECT_EQ(back, ra);

  // Schedules: fields 10, 13 and 14 are the raw 8-byte values.
  std::vector<char> s(kSchedule, 0);
  struct Field {
    int id;
    int offset;
    double value;
  } fields[] = {{10, 8, 0.75}, {13, 24, 12345.5}, {14, 32, -2.25}};
  for (const Field& f : fields) {
    // The first and the last item. Field 14 of item 6 lies at 4 + 240 + 32 = 276 and fills the
    // record's last eight bytes, so an offset error would run past the end.
    for (int item : {0, 6}) {
      ASSERT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, item, f.id, &f.value, 8), 0) << f.id;
      double stored;
      // memcpy is used because the fields are not aligned for a double: field 10 of item 0 starts
      // at byte 12.
      std::memcpy(&stored, &s[static_cast<size_t>(4 + 40 * item + f.offset)], 8);
      EXPECT_EQ(stored, f.value) << f.id;
      double read = 0;
      EXPECT_EQ(earlier.GetScheduleSetting(s.data(), kSchedule, item, f.id, &read, 8), 8);
      EXPECT_EQ(read, f.value);
      // One byte too few for the value must be an error and not a shortened copy.
      EXPECT_EQ(earlier.GetScheduleSetting(s.data(), kSchedule, item, f.id, out, 7), -3);
    }
  }
  // The refused calls below must leave the record as it is here, which is compared after the last
  // of them.
  const auto before = s;
  const double v = 1.0;
  EXPECT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, 0, 10, &v, 4), -3) << "a short value";
  for (int item : {-1, 7, 1000}) {
    EXPECT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, item, 10, &v, 8), -3) << item;
    EXPECT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, item, 11, &v, 4), -3) << item;
    EXPECT_EQ(earlier.GetScheduleSetting(s.data(), kSchedule, item, 13, out, 8), -3) << item;
  }
  EXPECT_EQ(earlier.GetScheduleSetting(s.data(), kSchedule, 0, 15, out, sizeof out), -1);
  EXPECT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, 0, 15, "x", 1), -1);
  EXPECT_EQ(s, before);
  const uint8_t on = 1;
  ASSERT_EQ(earlier.SetScheduleSetting(s.data(), kSchedule, 2, 12, &on, 1), 0);
  // Item 2 starts at 4 + 2 * 40 = 84 and field 12 is the byte at offset 20 in it.
  EXPECT_EQ(s[4 + 80 + 20], 1);
  EXPECT_EQ(earlier.GetScheduleSetting(s.data(), kSchedule - 1, 0, 10, out, 8), -3);
}

// Splits at each CR LF and drops the separators. Text after the last CR LF is not returned, so an
// unfinished last line would show up as a wrong line count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The same accounts and values as the current build's export; every line
// ends in a "," after its thirteenth value.
TEST_F(BothBuilds, UserStatisticsEndEachLineWithAComma) {
  for (const char* alias : {"dora", "emil"}) {
    auto u = current.User(alias, "pw");
    ASSERT_GE(current.AddUser("shared.test", u.data(), kUser), 0);
  }
  std::vector<char> list(kUser, 0);
  // Type 1 is a list. It is there to show that the report gives lines to users only: the count of
  // five below has no room for it.
  list[0] = 1;
  ASSERT_EQ(current.SetUserSetting(list.data(), kUser, 3, "group", 5), 0);
  ASSERT_GE(current.AddUser("shared.test", list.data(), kUser), 0);
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  // Both reports go into the installation folder, so the test can read them back through dir by
  // their plain names.
  const std::string mine = dir.winPath() + "earlier.csv", theirs = dir.winPath() + "current.csv";
  ASSERT_EQ(earlier.GetUserStat("2020/1/1", "2030/1/1", "*", mine.c_str()), 0);
  ASSERT_EQ(current.GetUserStat("2020/1/1", "2030/1/1", "*", theirs.c_str()), 0);
  const auto e = Lines(dir.read("earlier.csv")), c = Lines(dir.read("current.csv"));
  ASSERT_EQ(e.size(), c.size());
  ASSERT_EQ(e.size(), 5u) << "header, two users, the mail folder, the totals";
  EXPECT_EQ(e[0], c[0]) << "the header is the same";
  for (size_t i = 1; i < e.size(); ++i) {
    // The current line has twelve commas between thirteen values; the closing one makes thirteen.
    // The loop starts at 1 because the header has no extra comma.
    EXPECT_EQ(e[i], c[i] + ",") << i;
    EXPECT_EQ(std::count(e[i].begin(), e[i].end(), ','), 13) << e[i];
  }
  // rfind with position 0 can only match at the start, so this is a "starts with" test.
  EXPECT_EQ(e[1].rfind("shared.test,dora,", 0), 0u) << e[1];
  EXPECT_EQ(earlier.GetUserStat("", "", "*", ""), -3);
  EXPECT_EQ(earlier.GetUserStat("not a date", "", "*", mine.c_str()), -1);
}

// Every setting, domain and account of one installation, as the current
// build reads them.
std::string Snapshot(const Lib& lib, const testsupport::TempDir& dir) {
  std::string all;
  for (int id = 0; id < 600; ++id) all += std::to_string(id) + "=" + lib.Setting(id) + "\n";
  for (const char* f : {"config/domains.cfg", "config/shared.test/domain.cfg", "config/shared.test/users.cfg"})
    all += std::string(f) + ":" + (fs::exists(dir.file(f)) ? dir.read(f) : "<none>") + "\n";
  return all;
}

TEST_F(BothBuilds, BackupOfOneBuildRestoredByTheOther) {
  auto user = current.User("carl", "pw");
  ASSERT_GE(current.AddUser("shared.test", user.data(), kUser), 0);
  fs::create_directories(dir.file("webmail/config"));
  dir.write("webmail/config/settings.xml", "<webmail/>");
  // Saved and started again before the snapshot, so that it describes the stored state, which a
  // later Init can reproduce after a restore.
  ASSERT_EQ(current.SaveConfig(), 0);
  ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
  const std::string original = Snapshot(current, dir);

  // Both packages are made before anything is changed, so each round can be compared with the same
  // original.
  const std::string pkgEarlier = dir.winPath() + "earlier.pkg";
  const std::string pkgCurrent = dir.winPath() + "current.pkg";
  ASSERT_EQ(earlier.BackupConfig(pkgEarlier.c_str()), 0);
  ASSERT_EQ(current.BackupConfig(pkgCurrent.c_str()), 0);

  struct Way {
    const char* what;
    const Lib* restorer;
    std::string package;
  } ways[] = {{"earlier backup, current restore", &current, pkgEarlier},
              {"current backup, earlier restore", &earlier, pkgCurrent}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    // Change a setting, the domain list and the accounts, then restore.
    const std::string hostname = "changed.example";
    // This and the next changes each touch something that is compared later: a setting, the domain
    // list, the account file, and the webmail file, which Snapshot does not cover.
    ASSERT_EQ(current.SetConfigSetting(11, hostname.data(), static_cast<int32_t>(hostname.size())), 0);
    ASSERT_EQ(current.SaveConfig(), 0);
    std::vector<char> domain(kCurrentDomain, 0);
    ASSERT_GE(current.AddDomain("extra.test", domain.data(), kCurrentDomain), 0);
    ASSERT_EQ(current.DeleteUser("shared.test", current.GetUserIndex("shared.test", "carl")), 0);
    dir.write("webmail/config/settings.xml", "changed");
    // The earlier build takes in the changed state first. If its Done wrote that back after the
    // restore, the comparison with the original would fail.
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);

    ASSERT_EQ(w.restorer->RestoreConfig(w.package.c_str()), 0);
    // The earlier build does not reload, and its Done writes nothing back.
    earlier.Done();
    ASSERT_EQ(current.Init(dir.winPath().c_str()), 0);
    EXPECT_EQ(Snapshot(current, dir), original);
    EXPECT_EQ(dir.read("webmail/config/settings.xml"), "<webmail/>");
    // Done has closed the earlier build, so it is started again for the next round and for the
    // last check.
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  }
  EXPECT_EQ(earlier.RestoreConfig((dir.winPath() + "missing.pkg").c_str()), -1);
}

// A package of stored entries, as the package writer lays it out.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string p = "QPAK";
  // Appends the integer in the machine's own byte order.
  auto i32 = [&p](int32_t v) { p.append(reinterpret_cast<const char*>(&v), 4); };
  i32(5);
  p += '\0';
  i32(2);
  for (const auto& [name, data] : entries) {
    p += static_cast<char>(name.size());
    p += name;
    i32(static_cast<int32_t>(data.size()));
    p += data;
  }
  return p;
}

// Restored names stay inside the installation folder: a package with one
// name leaving it is refused whole.
TEST_F(BothBuilds, RestoredNamesStayInsideTheInstallation) {
  // Names are taken relative to the config folder. One step up is still inside the installation
  // and is allowed; two steps up, or an absolute path, are not.
  struct Case {
    const char* what;
    std::string name;
    int32_t result;
  } cases[] = {
      {"beside the configuration", "..\\webmail\\config\\restored.txt", 0},
      {"other separator", "../webmail/config/restored2.txt", 0},
      {"above the installation", "..\\..\\escaped.txt", -1},
      {"absolute", "/tmp/escaped.txt", -1},
  };
  for (const Case& c : cases) {
    // The harmless entry comes first on purpose. If names were checked one at a time while
    // unpacking, first.txt would already be written when the bad name is met.
    dir.write("p.pkg", Package({{"first.txt", "1"}, {c.name, "data"}}));
    // Clears what an accepted round left behind; otherwise the refused rounds would find the old
    // file. Removing a file that does not exist is no error for fs::remove.
    fs::remove(dir.file("config/first.txt"));
    EXPECT_EQ(earlier.RestoreConfig((dir.winPath() + "p.pkg").c_str()), c.result) << c.what;
    EXPECT_EQ(fs::exists(dir.file("config/first.txt")), c.result == 0) << c.what;
  }
  EXPECT_EQ(dir.read("webmail/config/restored.txt"), "data");
  EXPECT_FALSE(fs::exists(dir.file("../escaped.txt")));
}

TEST_F(BothBuilds, EarlierRestoreDoesNotReloadAndADoneAfterItKeepsTheRestoredFiles) {
  const std::string pkg = dir.winPath() + "b.pkg";
  ASSERT_EQ(earlier.BackupConfig(pkg.c_str()), 0);
  const std::string before = earlier.Setting(11);
  const std::string changed = "after.example";
  // Changed in the running library only and not saved, so the value can be told apart from the one
  // in the restored file.
  ASSERT_EQ(earlier.SetConfigSetting(11, changed.data(), static_cast<int32_t>(changed.size())), 0);
  ASSERT_EQ(earlier.RestoreConfig(pkg.c_str()), 0);
  EXPECT_EQ(earlier.Setting(11), changed) << "not reloaded";
  // If Done saved the settings held in memory, "after.example" would replace the restored value,
  // and the check after the next Init would find it.
  earlier.Done();
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(earlier.Setting(11), before) << "the restored file holds";
}

}  // namespace
