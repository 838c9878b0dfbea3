// The remote-account store over a real configuration folder, with the POP3
// reload notices checked at a fake service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/scramble.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/remote.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

constexpr size_t kSize = store::kRemoteAccountSize;

class RemoteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    platform::CreateFolders(dir.winPath() + "config\\");
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
    scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
    });
    pop3 = core::GetServiceName(1);
    scm->AddRunning(pop3);
  }
  void TearDown() override { core::ResetLibraryState(); }

  // A record whose bytes are all set, with a name and a work file.
  static platform::Record Account(const std::string& name, const std::string& workFile = "") {
    platform::Record r(kSize);
    for (size_t i = 0; i < kSize; ++i) r.data()[i] = static_cast<uint8_t>(i * 31 + name.size());
    r.SetText(store::raoff::kName, 63, name);
    r.SetText(store::raoff::kWorkFile, 255, workFile);
    return r;
  }
  std::string File() const { return dir.exists("config/remote.cfg") ? dir.read("config/remote.cfg") : "<missing>"; }
  // Record n of the file as stored (scrambled).
  std::string Stored(const platform::Record& plain) const {
    platform::Record r = plain;
    core::ScrambleBuffer(r, 0);
    return r.ToBytes();
  }
  std::string Name(int32_t index) {
    platform::Record r(kSize);
    if (store::ReadRemoteAccount(r, index) <= index) return "<none>";
    return r.Text(store::raoff::kName, 63);
  }
  std::vector<std::string> Notices(size_t n) { return std::vector<std::string>(n, pop3 + " 1280 0 0"); }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  std::shared_ptr<testsupport::FakeServiceManager> scm;
  std::string pop3;
};

TEST_F(RemoteStore, AppendOnAMissingFileStoresOneScrambledRecord) {
  platform::Record a = Account("alpha");
  const platform::Record copy = a;
  ASSERT_TRUE(store::WriteRemoteAccount(a, -1));
  EXPECT_EQ(a, copy);  // the caller's record stays plain
  EXPECT_EQ(File(), Stored(a));
  EXPECT_NE(File(), a.ToBytes());

  platform::Record back(kSize);
  EXPECT_EQ(store::ReadRemoteAccount(back, 0), 1);
  EXPECT_EQ(back, a);
  EXPECT_EQ(fake.Commands(), Notices(1));
}

TEST_F(RemoteStore, WriteByIndex) {
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a"), -1));
  ASSERT_TRUE(store::WriteRemoteAccount(Account("b"), -1));
  // Replace, append at the count, refuse beyond it and below -1.
  EXPECT_TRUE(store::WriteRemoteAccount(Account("A"), 0));
  EXPECT_TRUE(store::WriteRemoteAccount(Account("c"), 2));
  const std::string before = File();
  EXPECT_FALSE(store::WriteRemoteAccount(Account("x"), 4));
  EXPECT_FALSE(store::WriteRemoteAccount(Account("y"), -2));
  EXPECT_EQ(File(), before);
  EXPECT_EQ(File().size(), 3 * kSize);
  EXPECT_EQ(Name(0), "A");
  EXPECT_EQ(Name(1), "b");
  EXPECT_EQ(Name(2), "c");
  // Every call told the POP3 service to reload, the refused ones too.
  EXPECT_EQ(fake.Commands(), Notices(6));
}

TEST_F(RemoteStore, ReadLeavesTheRecordAloneWhenThereIsNone) {
  platform::Record r = Account("keep");
  const platform::Record copy = r;
  EXPECT_EQ(store::ReadRemoteAccount(r, 0), 0);  // missing file
  EXPECT_EQ(r, copy);
  ASSERT_TRUE(store::WriteRemoteAccount(Account("one"), -1));
  for (int32_t index : {1, 5, -1, INT32_MIN}) {
    EXPECT_EQ(store::ReadRemoteAccount(r, index), 1) << index;
    EXPECT_EQ(r, copy) << index;
  }
  // Readers send nothing.
  fake.ClearRequests();
  store::ReadRemoteAccount(r, 0);
  EXPECT_TRUE(fake.Commands().empty());
}

// A torn tail (less than a record) is not a record: the count ignores it
// and an append goes right after the last whole record.
TEST_F(RemoteStore, PartialTailIsNotARecord) {
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a"), -1));
  dir.write("config/remote.cfg", File() + std::string(100, 'z'));
  platform::Record r(kSize);
  EXPECT_EQ(store::ReadRemoteAccount(r, 0), 1);
  ASSERT_TRUE(store::WriteRemoteAccount(Account("b"), -1));
  EXPECT_EQ(File(), Stored(Account("a")) + Stored(Account("b")));
}

TEST_F(RemoteStore, UnreadableStoreIsNotReplaced) {
  // A folder where the file should be: neither readable nor replaceable.
  platform::CreateFolders(dir.winPath() + "config\\remote.cfg\\");
  dir.write("config/remote.cfg/inner", "x");
  EXPECT_FALSE(store::WriteRemoteAccount(Account("a"), -1));
  EXPECT_FALSE(store::DeleteRemoteAccount(0));
  EXPECT_EQ(dir.read("config/remote.cfg/inner"), "x");
  EXPECT_EQ(fake.Commands(), Notices(2));
}

TEST_F(RemoteStore, DeleteRemovesTheRecordThenItsWorkFiles) {
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a", "uidl\\a.uid"), -1));
  ASSERT_TRUE(store::WriteRemoteAccount(Account("b", "uidl\\b.uid"), -1));
  ASSERT_TRUE(store::WriteRemoteAccount(Account("c", "uidl\\c.uid"), -1));
  for (std::string n : {"a", "b", "c"})
    for (std::string ext : {"", ".hdr", ".dom", ".rt"}) dir.write("config/uidl/" + n + ".uid" + ext, "w");
  fake.ClearRequests();

  ASSERT_TRUE(store::DeleteRemoteAccount(1));
  EXPECT_EQ(File(), Stored(Account("a", "uidl\\a.uid")) + Stored(Account("c", "uidl\\c.uid")));
  for (std::string ext : {"", ".hdr", ".dom", ".rt"}) {
    EXPECT_FALSE(dir.exists("config/uidl/b.uid" + ext)) << ext;
    EXPECT_TRUE(dir.exists("config/uidl/a.uid" + ext)) << ext;
    EXPECT_TRUE(dir.exists("config/uidl/c.uid" + ext)) << ext;
  }
  EXPECT_EQ(fake.Commands(), Notices(1));
}

TEST_F(RemoteStore, DeletingTheOnlyRecordLeavesAnEmptyFile) {
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a", "a.uid"), -1));
  dir.write("config/a.uid", "w");
  dir.write("config/a.uid.rt", "w");
  ASSERT_TRUE(store::DeleteRemoteAccount(0));
  EXPECT_EQ(File(), "");
  EXPECT_FALSE(dir.exists("config/a.uid"));
  EXPECT_FALSE(dir.exists("config/a.uid.rt"));
  platform::Record r(kSize);
  EXPECT_EQ(store::ReadRemoteAccount(r, 0), 0);
}

// An index that is not a record, or a missing store, removes nothing and
// answers false; the POP3 service is told all the same.
TEST_F(RemoteStore, DeleteRefusesIndexesOutsideTheStore) {
  EXPECT_FALSE(store::DeleteRemoteAccount(0));  // missing file
  EXPECT_EQ(File(), "<missing>");
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a", "a.uid"), -1));
  ASSERT_TRUE(store::WriteRemoteAccount(Account("b", "b.uid"), -1));
  dir.write("config/a.uid", "w");
  dir.write("config/b.uid", "w");
  const std::string before = File();
  fake.ClearRequests();
  for (int32_t index : {2, 3, -1, INT32_MAX, INT32_MIN}) {
    EXPECT_FALSE(store::DeleteRemoteAccount(index)) << index;
    EXPECT_EQ(File(), before) << index;
  }
  EXPECT_TRUE(dir.exists("config/a.uid"));
  EXPECT_TRUE(dir.exists("config/b.uid"));
  EXPECT_EQ(fake.Commands(), Notices(5));
}

// The work-file name is record data: names leading out of the configuration
// folder never select a file to delete.
TEST_F(RemoteStore, WorkFilesOutsideTheConfigurationFolderAreKept) {
  dir.write("outside.uid", "keep");
  dir.write("outside2.uid", "keep");
  const std::vector<std::string> names = {"..\\outside.uid", "../outside.uid",
                                          "uidl\\..\\..\\outside.uid", dir.winPath() + "outside2.uid",
                                          dir.path() + "/outside2.uid"};
  for (const auto& n : names) ASSERT_TRUE(store::WriteRemoteAccount(Account("x", n), -1));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(store::DeleteRemoteAccount(0)) << names[i];
  EXPECT_EQ(File(), "");
  EXPECT_EQ(dir.read("outside.uid"), "keep");
  EXPECT_EQ(dir.read("outside2.uid"), "keep");
}

TEST_F(RemoteStore, NoNoticeWhileThePOP3ServiceIsStopped) {
  scm->SetState(pop3, platform::kServiceStopped);
  ASSERT_TRUE(store::WriteRemoteAccount(Account("a"), -1));
  ASSERT_TRUE(store::DeleteRemoteAccount(0));
  EXPECT_TRUE(fake.Commands().empty());
}

}  // namespace

namespace {

// A held account (saved or deleted with the identity it was opened with)
// acts only on itself: moved, replaced or gone, nothing is written; its
// index now equal to the count appends nothing.
TEST_F(RemoteStore, HeldAccountsActOnlyOnThemselves) {
  struct Row {
    const char* name;
    std::function<void()> change;  // what another caller did meanwhile
    bool saved;
  };
  const std::vector<Row> rows = {
      {"unchanged", [] {}, true},
      {"itself deleted (index now the count)", [] { store::DeleteRemoteAccount(1); }, false},
      {"earlier one deleted", [] { store::DeleteRemoteAccount(0); }, false},
      {"replaced", [] { store::WriteRemoteAccount(Account("other"), 1); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::DeleteFile(dir.winPath() + "config\\remote.cfg");
    ASSERT_TRUE(store::WriteRemoteAccount(Account("a"), -1));
    ASSERT_TRUE(store::WriteRemoteAccount(Account("b"), -1));
    platform::Record held(kSize);
    ASSERT_EQ(store::ReadRemoteAccount(held, 1), 2);
    const store::RemoteAccountIdentity opened = store::IdentityOfRemoteAccount(held);
    row.change();
    const std::string before = File();
    held.SetText(store::raoff::kName, 63, "b");
    EXPECT_EQ(store::WriteRemoteAccount(held, 1, &opened), row.saved);
    if (!row.saved) {
      EXPECT_EQ(File(), before);
      EXPECT_FALSE(store::DeleteRemoteAccount(1, &opened));
      EXPECT_EQ(File(), before);
    }
  }
}

}  // namespace
