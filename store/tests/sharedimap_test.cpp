// Shared IMAP folders and access lists on a real installation folder with
// accounts in users.cfg files.
#include "store/sharedimap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "store/accounts.h"
#include "store/folders.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace uo = store::useroff;
using platform::Record;

class SharedImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    fs::create_directories(dir.file("config/groups"));
    testsupport::AddStoreDomain(dir, "one.test");
    store::InitAccountCache();
    AddUser("owner", "one.test\\owner\\", "");
    AddUser("boss", "one.test\\boss\\", "work");
  }
  void TearDown() override { core::ResetLibraryState(); }

  void AddUser(const std::string& alias, const std::string& mailbox,
               const std::string& deliveryFolder) {
    Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, store::kUserAccount);
    r.SetText(uo::kAliasList, 255, alias);
    r.SetText(uo::kMailboxPath, 127, mailbox);
    r.SetText(uo::kDeliveryFolder, 91, deliveryFolder);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
  }
  void AddGroup(const std::string& alias, const std::string& members, uint8_t share = 0) {
    Record r(store::kUserRecordSize);
    r.SetU8(uo::kAccountType, store::kGroupAccount);
    r.SetU8(uo::kGroupWareShare, share);
    r.SetText(uo::kAliasList, 255, alias);
    r.SetText(uo::kListDefinition, 255, "groups\\" + alias + ".txt");
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
    dir.write("config/groups/" + alias + ".txt", members);
  }
  std::string Acl() { return dir.file("mail/one.test/owner/acl.dat"); }
  std::string WinPath(const std::string& rel) { return dir.file(rel); }

  testsupport::TempDir dir;
};

TEST_F(SharedImapTest, PublishWritesListAndAccessLevels) {
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "Team",
                                     {"a@one.test;0", "b@one.test;1", "c@one.test;2",
                                      "d@one.test;3", "e@one.test;132", "f@one.test;9",
                                      "bad,x@one.test;2", "g=h@one.test;2"},
                                     false));
  EXPECT_EQ(dir.read("config/sharedimap.dat"), "owner@one.test;Team\r\n");
  // Members last to first; 132 keeps its low seven bits (4); names that
  // would add entries are left out.
  EXPECT_EQ(dir.read("mail/one.test/owner/acl.dat"),
            "f@one.test,Team=\r\n"
            "e@one.test,Team=lrswipc\r\n"
            "d@one.test,Team=lrswipc\r\n"
            "c@one.test,Team=lrswipcda\r\n"
            "b@one.test,Team=lrswipcd\r\n"
            "a@one.test,Team=lrs\r\n"
            "anyone,Team=\r\n");

  // A second folder of the same owner replaces the first; other lines stay.
  dir.write("config/sharedimap.dat", "# shared\r\nboss@one.test;Boss\r\nOWNER@one.test\\x;Old\r\n");
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "New", {}, false));
  EXPECT_EQ(dir.read("config/sharedimap.dat"),
            "# shared\r\nboss@one.test;Boss\r\nowner@one.test;New\r\n");
  EXPECT_EQ(dir.read("mail/one.test/owner/acl.dat"), "anyone,New=\r\n");

  // Withdrawing removes the line and the access list.
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "New", {}, true));
  EXPECT_EQ(dir.read("config/sharedimap.dat"), "# shared\r\nboss@one.test;Boss\r\n");
  EXPECT_FALSE(fs::exists(Acl()));
  ASSERT_TRUE(store::SetSharedFolder("boss@one.test", "Boss", {}, true));
  EXPECT_EQ(dir.read("config/sharedimap.dat"), "# shared\r\n");
  dir.write("config/sharedimap.dat", "boss@one.test;Boss\r\n");
  ASSERT_TRUE(store::SetSharedFolder("boss@one.test", "Boss", {}, true));
  EXPECT_FALSE(fs::exists(dir.file("config/sharedimap.dat")));  // nothing left: deleted
}

TEST_F(SharedImapTest, RefusedNamesChangeNothing) {
  // "#" starts a comment in sharedimap.dat: readers would see the name cut.
  for (const char* name : {"", "a;b", "a,b", "a=b", "a\r\nboss@one.test;x", "a\nb", "Team #2"}) {
    EXPECT_FALSE(store::SetSharedFolder("owner@one.test", name, {"x@one.test;1"}, false)) << name;
  }
  EXPECT_FALSE(store::SetSharedFolder("", "Team", {}, false));
  EXPECT_FALSE(fs::exists(dir.file("config/sharedimap.dat")));
  EXPECT_FALSE(fs::exists(Acl()));
}

// A folder is withdrawn whatever name it is withdrawn under: a group
// renamed to a name that could not be published ("Sales, EU") still loses
// its line and its access list.
TEST_F(SharedImapTest, WithdrawingIgnoresTheName) {
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "Sales", {"a@one.test;1"}, false));
  ASSERT_TRUE(fs::exists(Acl()));
  for (const char* name : {"Sales, EU", "Sales #EU", ""}) {
    ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "Sales", {"a@one.test;1"}, false));
    EXPECT_TRUE(store::SetSharedFolder("owner@one.test", name, {}, true)) << name;
    EXPECT_FALSE(fs::exists(dir.file("config/sharedimap.dat"))) << name;
    EXPECT_FALSE(fs::exists(Acl())) << name;
  }
}

TEST_F(SharedImapTest, WriteFailureAnswersFalse) {
  // The owner's mailbox folder is a file: acl.dat cannot be written.
  fs::create_directories(dir.file("mail/one.test"));
  dir.write("mail/one.test/owner", "not a folder");
  EXPECT_FALSE(store::SetSharedFolder("owner@one.test", "Team", {}, false));
}

TEST_F(SharedImapTest, FolderNamesResolve) {
  dir.write("config/sharedimap.dat",
            "// folders\r\n"
            "owner@one.test;Team # comment\r\n"
            "boss@one.test;Boss;rest;more\r\n"
            "owner@one.test/Projects/2024;Plans\r\n"
            "ghost@one.test;Ghost\r\n");
  const std::string mail = store::GetFolderSettings()->mailFolder;
  struct Case {
    const char* name;
    const char* path;  // relative to the mail folder; "" none
  } cases[] = {
      {"Team", "one.test\\owner\\inbox\\"},
      {"team", "one.test\\owner\\inbox\\"},
      {"TEAM/Sub", "one.test\\owner\\inbox\\Sub\\"},
      {"Team\\Sub\\Deep", "one.test\\owner\\inbox\\Sub\\Deep\\"},
      {"Teams", ""},
      {"Tea", ""},
      {"Boss", "one.test\\boss\\work\\"},         // the owner's delivery folder
      {"Plans\\Q1", "one.test\\owner\\Projects\\2024\\Q1\\"},
      {"Ghost", "one.test\\ghost\\inbox\\"},     // no account: the built path
      {"Team\\..\\..\\boss", ""},                 // leaves the share
      {"Team/../x", ""},
      {"Team\\a\\..", ""},
      {"Nothing", ""},
  };
  for (const Case& c : cases) {
    const std::string path = store::GetSharedFolderPath(c.name);
    EXPECT_EQ(path, *c.path ? mail + c.path : "") << c.name;
    EXPECT_EQ(store::IsSharedFolder(c.name), std::string(c.name).find("..") != std::string::npos ||
                                                 *c.path != 0)
        << c.name;
  }
  // A name without a subfolder creates the folder.
  EXPECT_TRUE(fs::is_directory(dir.file("mail/one.test/owner/inbox")));

  std::string owner, pub, rest, path;
  store::ParseSharedFolderLine("boss@one.test/a/b;Boss;rest;more", owner, pub, rest, path);
  EXPECT_EQ(owner, "boss@one.test");
  EXPECT_EQ(path, "a\\b");
  EXPECT_EQ(pub, "Boss");
  EXPECT_EQ(rest, "rest;more");
  EXPECT_EQ(store::BuildOwnerMailboxPath("John@One.TEST"), "one.test\\John\\");
}

TEST_F(SharedImapTest, AccessListRights) {
  AddGroup("staff", "[sales@one.test]\r\nmary@one.test\r\n");
  AddGroup("sales", "[staff@one.test]\r\nrep@one.test\r\n");  // each names the other
  const std::string acl = dir.file("acl.dat");
  struct Case {
    const char* file;
    const char* folder;
    const char* user;
    bool result;
    const char* rights;
  } cases[] = {
      // only "anyone" lines: their rights
      {"anyone,Team=lr\r\n", "Team", "x@one.test", true, "lr"},
      // a later line of the user itself overrides them
      {"anyone,Team=lr\r\nx@one.test,Team=lrswi\r\n", "Team", "X@One.test", true, "lrswi"},
      // the user's own line ends the reading
      {"x@one.test,Team=lrs\r\nx@one.test,Team=lrswipcda\r\n", "Team", "x@one.test", true, "lrs"},
      // parent folder rights apply to subfolders
      {"x@one.test,Team=lrs;Team/Sub=lrsw\r\n", "Team\\Sub\\Deep", "x@one.test", true, "lrsw"},
      {"x@one.test,Team=lrs\r\n", "team/sub", "x@one.test", true, "lrs"},
      // "*=" for folders not listed
      {"x@one.test,Other=l;*=LRW\r\n", "Team", "x@one.test", true, "lrw"},
      // anyone's "*=" gives rights but no result
      {"anyone,*=lr\r\n", "Team", "x@one.test", false, "lr"},
      // anyone's folder rights are not replaced by a later anyone "*="
      {"anyone,Team=l\r\nanyone,*=lrswi\r\n", "Team", "x@one.test", true, "l"},
      // groups, nested and naming each other
      {"[staff@one.test],Team=lrsw\r\n", "Team", "mary@one.test", true, "lrsw"},
      {"[staff@one.test],Team=lrsw\r\n", "Team", "rep@one.test", true, "lrsw"},
      {"[sales@one.test],Team=lr\r\n", "Team", "mary@one.test", true, "lr"},
      {"[staff@one.test],Team=lrsw\r\n", "Team", "nobody@one.test", false, ""},
      // other users' lines do not apply
      {"y@one.test,Team=lrswipcda\r\n", "Team", "x@one.test", false, ""},
      {"", "Team", "x@one.test", false, ""},
  };
  for (const Case& c : cases) {
    dir.write("acl.dat", c.file);
    std::string rights = "junk";
    EXPECT_EQ(store::CheckFolderACL(acl, c.folder, c.user, rights), c.result) << c.file;
    EXPECT_EQ(rights, c.rights) << c.file;
  }
  std::string rights;
  EXPECT_FALSE(store::CheckFolderACL(dir.file("missing.dat"), "Team", "x@one.test", rights));
  EXPECT_EQ(rights, "lrswipcda");
}

TEST_F(SharedImapTest, RightsThroughThePublishedFolder) {
  ASSERT_TRUE(store::SetSharedFolder("owner@one.test", "Team",
                                     {"reader@one.test;0", "writer@one.test;1"}, false));
  std::string rights;
  EXPECT_TRUE(store::GetSharedFolderRights("Team/Sub", "writer@one.test", rights));
  EXPECT_EQ(rights, "lrswipcd");
  EXPECT_TRUE(store::GetSharedFolderRights("team", "reader@one.test", rights));
  EXPECT_EQ(rights, "lrs");
  EXPECT_TRUE(store::GetSharedFolderRights("Team", "stranger@one.test", rights));  // anyone line
  EXPECT_EQ(rights, "");
  EXPECT_FALSE(store::GetSharedFolderRights("Nope", "reader@one.test", rights));
}

TEST_F(SharedImapTest, GroupSyncPublishesTheGroupsFolder) {
  AddGroup("crew", "pilot@one.test;2\r\nhost@one.test;0\r\n", 1);
  store::AccountHooks().callGroupWare = [](const std::string&, const std::string&,
                                           const std::string&, const std::string&,
                                           const std::string&) { return std::string(); };
  Record group(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("crew@one.test", group, false));
  store::SyncGroupToGroupWare("one.test", group, false);
  EXPECT_EQ(dir.read("config/sharedimap.dat"), "crew@one.test;crew@one.test\r\n");
  EXPECT_EQ(dir.read("mail/one.test/crew/acl.dat"),
            "host@one.test,crew@one.test=lrs\r\npilot@one.test,crew@one.test=lrswipcda\r\n"
            "anyone,crew@one.test=\r\n");
}

}  // namespace
