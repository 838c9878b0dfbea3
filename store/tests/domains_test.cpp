// The domain store on real configuration folders: the list and its legacy
// layouts, lookups, records and their cache, bindings, and the guards of
// rename and delete.
#include "store/domains.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/scramble.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "testsupport/shell.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Builds one 96-byte list entry: the length in byte 0, the name from byte 1 and the bind flag in
// byte 95. That leaves 94 characters for a name. Unused bytes stay zero.
std::string Entry(const std::string& name, bool bound = false) {
  std::string e(96, '\0');
  e[0] = static_cast<char>(name.size());
  e.replace(1, name.size(), name);
  if (bound) e[95] = 1;
  return e;
}

// Runs the store on real folders below a temporary directory. The list is described twice, by the
// entries in domains.cfg and by a count in the configuration record, and the helpers can set the
// two separately to produce states that disagree.
class DomainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(core::kApiProfile); }
  // A clean library under the profile, on the test's folders.
  void Start(const core::Profile& profile) {
    setenv("TZ", "UTC", 1);
    tzset();
    // The reset comes first because it starts the library under the given profile; the folders and
    // settings that follow belong to that new state. Start can run again within a test, but files
    // already in the folders stay.
    core::ResetLibraryState(profile);
    fs::create_directories(dir.file("config"));
    fs::create_directories(dir.file("mail"));
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
    store::UpdateFolderSettings([&](auto& s) { s.configFolder = dir.winPath() + "config\\"; });
    store::SetConfigText(23, dir.winPath() + "mail\\");
    SetCount(0);
  }
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  // The count is a 32-bit number at offset 7020, right before the names of the oldest layout at
  // 7024.
  void SetCount(int32_t n) {
    store::WriteConfigRecord([n](platform::RecordView r) { r.SetI32(7020, n); });
  }
  int32_t CountField() {
    int32_t n = 0;
    store::ReadConfigRecord([&](platform::RecordView r) { n = r.I32(7020); });
    return n;
  }
  // A list of the given names in domains.cfg, loaded.
  void LoadNames(const std::vector<std::string>& names) {
    std::string bytes;
    for (const auto& n : names) bytes += Entry(n);
    dir.write("config/domains.cfg", bytes);
    SetCount(static_cast<int32_t>(names.size()));
    ASSERT_TRUE(store::LoadDomainList());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < store::GetDomainListCount(); ++i)
      out.push_back(store::GetDomainNameByIndex(i));
    return out;
  }
  // main.test and bare.test listed, the record cache on, bare.test's
  // folder without domain.cfg.
  void CachedBareDomain() {
    LoadNames({"main.test", "bare.test"});
    store::SetConfigInt(425, 100);
    ASSERT_TRUE(store::InitDomainCache());
    fs::create_directories(dir.file("config/bare.test"));
  }
  // Writes the record past the store, as another program would, so the cache gets no notice of it.
  // bytes is a copy because the scrambling works in place.
  void WriteRecord(const std::string& domain, std::string bytes) {
    fs::create_directories(dir.file("config/" + domain));
    core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
    dir.write("config/" + domain + "/domain.cfg", bytes);
  }
  testsupport::TempDir dir;
};

// The file size decides, not the count field: 480 / 96 is 5, and 520 / 96 is also 5 with 40 bytes
// left over.
TEST_F(DomainStoreTest, DomainsCfgCountsItsWholeEntries) {
  const std::string five =
      Entry("a.test") + Entry("b.test") + Entry("c.test") + Entry("d.test") + Entry("e.test");
  struct Case {
    int32_t countField;
    std::string bytes;
    int32_t loaded;
  } cases[] = {
      {0, five, 5},                                // counted from the file size
      {7, five, 5},                                // a count field of another list: the file's
      {3, five, 5},                                //   (a save killed between the two files)
      {0, five + std::string(40, 'x'), 5},         // a trailing partial entry is ignored
  };
  for (const auto& c : cases) {
    dir.write("config/domains.cfg", c.bytes);
    SetCount(c.countField);
    ASSERT_TRUE(store::LoadDomainList());
    EXPECT_EQ(store::GetDomainListCount(), c.loaded);
    // Loading also corrects the count field, so 7 and 3 both end as 5.
    EXPECT_EQ(CountField(), c.loaded);
    EXPECT_EQ(store::GetDomainNameByIndex(4), "e.test");
    EXPECT_EQ(store::GetDomainNameByIndex(c.loaded - 1), "e.test");
  }
  EXPECT_EQ(store::FindDomainIndex("C.TEST", true), 2);
}

TEST_F(DomainStoreTest, WithoutDomainsCfgTheListComesFromSettingsCfg) {
  // The list starts behind 20344 other bytes. Only the list is scrambled, with 8 as the last
  // argument where domain.cfg uses 0.
  std::string settings(20344, 'S');
  std::string list = Entry("old.test") + Entry("older.test");
  core::ScrambleBuffer(list.data(), static_cast<int>(list.size()), 8);
  dir.write("config/settings.cfg", settings + list);
  SetCount(2);
  ASSERT_TRUE(store::LoadDomainList());
  EXPECT_EQ(Names(), (std::vector<std::string>{"old.test", "older.test"}));
}

TEST_F(DomainStoreTest, LegacyLayoutsAreConverted) {
  // The oldest layout: 128-byte names inside the configuration record.
  store::WriteConfigRecord([](platform::RecordView r) {
    // Names are 128 bytes apart. The empty middle one is dropped and First.test is lowered, so
    // three slots become two entries and the count goes from 3 to 2.
    r.SetText(7024, 127, "First.test");
    r.SetText(7024 + 128, 127, "");
    r.SetText(7024 + 256, 127, "third.test");
  });
  // Three blank entries of the current size hold no names, so the names can only come from the
  // configuration record.
  dir.write("config/domains.cfg", std::string(3 * 96, '\0'));
  SetCount(3);
  ASSERT_TRUE(store::LoadDomainList());
  EXPECT_EQ(Names(), (std::vector<std::string>{"first.test", "third.test"}));
  EXPECT_EQ(CountField(), 2);

  // An empty 128-byte list: nothing is left.
  store::WriteConfigRecord([](platform::RecordView r) { r.Fill(7024, 3 * 128, 0); });
  // The previous load left 2 in the count field, so it is set again before the next layout is
  // tried.
  SetCount(3);
  ASSERT_TRUE(store::LoadDomainList());
  EXPECT_EQ(store::GetDomainListCount(), 0);

  // Packed 32-byte entries, before the list was converted.
  std::string packed;
  for (const char* n : {"p1.test", "p2.test", "p3.test"}) {
    std::string e(32, '\0');
    e[0] = static_cast<char>(std::strlen(n));
    e.replace(1, std::strlen(n), n);
    packed += e;
  }
  // Three packed entries take 96 bytes. Zeros pad them to 288, the size that a count of 3 has in
  // the current format.
  dir.write("config/domains.cfg", packed + std::string(3 * 96 - packed.size(), '\0'));
  // Zero in byte 7001 marks the list as not yet converted; the load sets it to 1.
  store::WriteConfigRecord([](platform::RecordView r) { r.SetU8(7001, 0); });
  SetCount(3);
  ASSERT_TRUE(store::LoadDomainList());
  EXPECT_EQ(Names(), (std::vector<std::string>{"p1.test", "p2.test", "p3.test"}));
  EXPECT_EQ(store::ConfigByteAt(7001), 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store::GetDomainBindFlag(i));
}

TEST_F(DomainStoreTest, StrictAndLenientLookupsAndSubdomainPatterns) {
  LoadNames({"main.test", "Other.test", "third.test"});
  EXPECT_EQ(store::FindDomainIndex("OTHER.test", true), 1);
  // A strict lookup reports an unknown name as -1, while a lenient one falls back to position 0,
  // the primary domain.
  EXPECT_EQ(store::FindDomainIndex("nowhere.test", true), -1);
  EXPECT_EQ(store::FindDomainIndex("nowhere.test", false), 0);
  EXPECT_EQ(store::FindDomainIndex("", true), -1);
  EXPECT_TRUE(store::IsLocalDomain("Someone@Third.Test"));
  EXPECT_FALSE(store::IsLocalDomain("someone@x.test"));

  dir.write("config/subdomains.dat",
            "; mapped names\r\n"
            "*.third.test = third.test\r\n"
            "loop.test=loop.test\r\n"
            "a.test=b.test\r\n"
            "b.test=a.test\r\n"
            "no equals sign\r\n"
            "lost.test=gone.test\r\n");
  store::SetSubdomainsFlag(true);
  // The pattern *.third.test matches mx.third.test, and its target is then looked up in the list,
  // giving 2.
  EXPECT_EQ(store::FindDomainIndex("mx.third.test", true), 2);
  EXPECT_EQ(store::FindDomainIndex("loop.test", true), -1);  // the target is the name itself
  EXPECT_EQ(store::FindDomainIndex("lost.test", true), 0);   // an unknown target: the primary
  // Lines that lead back to each other end instead of recursing for ever.
  EXPECT_GE(store::FindDomainIndex("a.test", true), -1);
  std::string name = "mx.third.test";
  // The argument is also an output: on a match it is replaced by the target name.
  EXPECT_EQ(store::FindSubdomainTarget(name), 2);
  EXPECT_EQ(name, "third.test");
}

TEST_F(DomainStoreTest, BracketedIpLiteralsResolveThroughBindings) {
  LoadNames({"main.test", "bound.test"});
  fs::create_directories(dir.file("config/main.test"));
  fs::create_directories(dir.file("config/bound.test"));
  store::SetConfigInt(179, 1);

  // Domain 0 has no binding: the host's own addresses name domain 0.
  EXPECT_EQ(store::FindDomainIndex("[127.0.0.1]", true), 0);
  EXPECT_EQ(store::FindDomainIndex("[192.0.2.77]", true), -1);

  store::SetDomainBinding(0, "192.0.2.1");
  // One domain may own several addresses, separated by semicolons; the second one resolves as
  // well.
  store::SetDomainBinding(1, "192.0.2.10;192.0.2.11");
  EXPECT_TRUE(store::IsPrimaryDomainBound());
  EXPECT_EQ(store::FindDomainIndex("[192.0.2.11]", true), 1);
  // Domain 0 now has its own binding, so the host's addresses no longer fall to it.
  EXPECT_EQ(store::FindDomainIndex("[127.0.0.1]", true), -1);
  EXPECT_EQ(dir.read("config/bound.test/bind.dat"), "192.0.2.10;192.0.2.11\r\n");
  EXPECT_EQ(store::GetDomainBinding(1), "192.0.2.10;192.0.2.11");

  // With setting 179 off, bracketed addresses are not resolved, even those that matched a binding
  // before.
  store::SetConfigInt(179, 0);
  EXPECT_EQ(store::FindDomainIndex("[192.0.2.11]", true), -1);
  store::SetDomainBinding(1, "");
  EXPECT_FALSE(dir.exists("config/bound.test/bind.dat"));
  EXPECT_FALSE(store::GetDomainBindFlag(1));
}

TEST_F(DomainStoreTest, RemovingAnEntryCarriesLaterBindingsDown) {
  LoadNames({"a.test", "b.test", "c.test"});
  for (const char* d : {"a.test", "b.test", "c.test"}) fs::create_directories(dir.file("config/") + d);
  store::SetDomainBinding(2, "192.0.2.3");
  // Removing position 1 moves c.test from 2 to 1. Its flag moves with it, and its binding is found
  // through the new position.
  ASSERT_TRUE(store::RemoveDomainFromList(1));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.test", "c.test"}));
  EXPECT_EQ(store::FindDomainIndex("c.test", true), 1);
  EXPECT_EQ(store::FindDomainIndex("b.test", true), -1);
  EXPECT_TRUE(store::GetDomainBindFlag(1));
  EXPECT_EQ(store::GetDomainBinding(1), "192.0.2.3");
  EXPECT_EQ(CountField(), 2);
  EXPECT_FALSE(store::RemoveDomainFromList(2));
  EXPECT_FALSE(store::RemoveDomainFromList(-1));
}

TEST_F(DomainStoreTest, NamesThatWouldOverwriteTheFlagOrLeaveTheFolderAreRefused) {
  // Validity only concerns the characters, so "", "." and ".." pass it. A new domain must also
  // make a usable folder name and fit its entry: 94 characters fill bytes 1 to 94, and a 95th
  // would land on the flag in byte 95.
  struct Case {
    std::string name;
    bool valid;       // IsValidDomainName
    bool acceptable;  // as a new domain
  } cases[] = {
      {"mail-1.example.test", true, true},
      {"[192.0.2.1]", true, true},
      {"b\xE4r.test", true, true},  // code 127 and above
      {"under_score.test", false, false},
      {"with space.test", false, false},
      {"", true, false},
      {".", true, false},
      {"..", true, false},
      {"a\\..\\b", false, false},
      {std::string(94, 'a'), true, true},
      {std::string(95, 'a'), true, false},  // its last character would be byte 95
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::IsValidDomainName(c.name), c.valid) << c.name;
    EXPECT_EQ(store::IsAcceptableNewDomainName(c.name), c.acceptable) << c.name;
  }
  // The append refuses an overlong name itself and does not rely on the caller having checked it.
  EXPECT_FALSE(store::AppendDomainName(std::string(95, 'a'), 1));
  ASSERT_TRUE(store::AppendDomainName(std::string(94, 'a'), 1));
  // Setting the flag must not change the last character of the longest name, its neighbour in byte
  // 94.
  store::SetDomainBindFlag(0, true);
  EXPECT_EQ(store::GetDomainNameByIndex(0), std::string(94, 'a'));
  EXPECT_TRUE(store::GetDomainBindFlag(0));
}

TEST_F(DomainStoreTest, DeletesNeverLeaveTheirFolders) {
  dir.write("config/settings.cfg", "keep");
  dir.write("mail/other/msg.tmp", "keep");
  // Names a stored list may hold although no add accepts them.
  LoadNames({"..", ".", "gone.test"});
  dir.write("config/gone.test/domain.cfg", "x");
  // A ".." below config would be the whole temporary directory, and "." below mail the whole mail
  // folder.
  EXPECT_FALSE(store::DeleteDomainFolder(dir.winPath() + "config\\", ".."));
  EXPECT_FALSE(store::DeleteDomainFolder(dir.winPath() + "mail\\", "."));
  EXPECT_FALSE(store::DeleteDomainFolder(dir.winPath() + "mail\\", "x\\..\\.."));
  // Reports success, yet the files checked below must remain. The deletes do not take entries off
  // the list, so gone.test is still position 2 afterwards.
  EXPECT_TRUE(store::DeleteDomainStore(0, ""));
  EXPECT_TRUE(store::DeleteDomainStore(1, ""));
  EXPECT_TRUE(dir.exists("config/settings.cfg"));
  EXPECT_TRUE(dir.exists("mail/other/msg.tmp"));
  EXPECT_TRUE(store::DeleteDomainStore(2, ""));
  EXPECT_FALSE(dir.exists("config/gone.test"));
}

TEST_F(DomainStoreTest, RecordsLoadShortFilesAndSavingKeepsTheCallersBuffer) {
  LoadNames({"main.test"});
  // The file holds a length byte and four letters, 5 bytes; the other 1169 - 5 = 1164 must be
  // cleared, not left at the 0xEE filled in below.
  WriteRecord("main.test", std::string("\x04") + "desc");  // 5 bytes only
  platform::Record r(1169);
  r.Fill(0, 1169, 0xEE);
  ASSERT_TRUE(store::LoadDomainRecord("MAIN.test", r));
  EXPECT_EQ(r.Text(0, 56), "desc");
  EXPECT_EQ(r.Bytes(5, 1164), std::string(1164, '\0'));

  platform::Record mine(1169);
  mine.SetText(0, 56, "saved");
  mine.SetI32(57, 1234);
  const platform::Record before = mine;
  ASSERT_TRUE(store::SaveDomainRecord(mine, 0, false, ""));
  // The file gets scrambled bytes, but the caller's record has to stay readable, so it must not be
  // scrambled in place.
  EXPECT_EQ(mine, before);
  std::string stored = dir.read("config/main.test/domain.cfg");
  ASSERT_EQ(stored.size(), 1169u);
  // A second pass with the same argument undoes the first, so ScrambleBuffer serves for both
  // directions.
  core::ScrambleBuffer(stored.data(), static_cast<int>(stored.size()), 0);
  EXPECT_EQ(stored, before.ToBytes());

  EXPECT_FALSE(store::LoadDomainRecord("missing.test", r));
  EXPECT_FALSE(store::LoadDomainRecordByIndex(r, 5));
}

// domain.cfg keeps the record size of the library's profile: the fields
// inside it come back, those beyond it read as zero and are never written.
TEST_F(DomainStoreTest, DomainRecordsKeepTheSizeOfTheProfile) {
  const struct {
    const core::Profile* profile;
    size_t size;
  } cases[] = {{&core::kApiProfile, 1169}, {&core::kEarlierProfile, 913},
               {&core::kClientProfile, 1041}};
  const std::vector<std::string> names = {"a.test", "b.test"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile->name);
    Start(*c.profile);
    // The temporary folder outlives the restart, so records in the previous profile's size have to
    // go first.
    for (const std::string& name : names) fs::remove_all(dir.file("config/" + name));
    std::vector<platform::Record> written;
    for (const std::string& name : names) {
      ASSERT_TRUE(store::AppendDomainName(name, 1));
      platform::Record r(1169);
      r.SetText(0, 56, "about " + name);  // description
      r.SetI32(57, 4321);                // disk quota
      r.SetU8(880, 1);                   // disabled: inside every record size
      // A field beginning at 1041 lies just past a record of 1,041 bytes, whose last offset is
      // 1040.
      r.SetText(1041, 127, "base\\");  // mailbox base: beyond 913 and 1,041
      ASSERT_TRUE(store::SaveDomainRecord(r, store::GetDomainListCount() - 1, true, ""));
      written.push_back(r);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      std::string stored = dir.read("config/" + names[i] + "/domain.cfg");
      ASSERT_EQ(stored.size(), c.size);
      core::ScrambleBuffer(stored.data(), static_cast<int>(stored.size()), 0);
      EXPECT_EQ(stored, written[i].ToBytes().substr(0, c.size));
      platform::Record got(1169);
      // The nonzero fill shows that the load clears the part past the stored size, rather than
      // leaving the caller's bytes.
      got.Fill(0, 1169, 0xEE);
      ASSERT_TRUE(store::LoadDomainRecord(names[i], got));
      EXPECT_EQ(got.Text(0, 56), "about " + names[i]);
      EXPECT_EQ(got.I32(57), 4321);
      EXPECT_FALSE(store::IsDomainEnabled(names[i]));
      EXPECT_EQ(got.Bytes(c.size, 1169 - c.size), std::string(1169 - c.size, '\0'));
      // Only the 1169-byte profile brings the mailbox base back; the others answer with an empty
      // text.
      EXPECT_EQ(store::GetDomainMailboxBase(names[i]), c.size == 1169 ? "base\\" : "");
    }
  }
}

TEST_F(DomainStoreTest, TheCacheSeesEveryRewriteWithinTheSameSecond) {
  LoadNames({"main.test"});
  store::SetConfigInt(425, 100);
  ASSERT_TRUE(store::InitDomainCache());
  // With the clock fixed and the record size constant, neither can tell one version from the next;
  // the texts alone differ.
  platform::SetFixedUnixTime(1'700'000'000);  // the clock stands still

  platform::Record r(1169);
  r.SetText(0, 56, "first");
  ASSERT_TRUE(store::SaveDomainRecord(r, 0, true, ""));
  platform::Record got(1169);
  ASSERT_TRUE(store::LoadDomainRecord("main.test", got));
  EXPECT_EQ(got.Text(0, 56), "first");

  // Through the store: same size, same second.
  r.SetText(0, 56, "secnd");
  ASSERT_TRUE(store::SaveDomainRecord(r, 0, false, ""));
  ASSERT_TRUE(store::LoadDomainRecord("main.test", got));
  EXPECT_EQ(got.Text(0, 56), "secnd");

  // Written by another program: same size, the same two-second step.
  platform::Record other(1169);
  other.SetText(0, 56, "third");
  WriteRecord("main.test", other.ToBytes());
  ASSERT_TRUE(store::LoadDomainRecord("main.test", got));
  EXPECT_EQ(got.Text(0, 56), "third");
}

// A domain without domain.cfg is remembered as such: the library's own
// save ends that at once, a file another process creates is seen from the
// next millisecond tick on, and one it removes again at the next lookup.
TEST_F(DomainStoreTest, ADomainKnownWithoutRecordSeesTheRecordAppear) {
  ASSERT_NO_FATAL_FAILURE(CachedBareDomain());
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  platform::Record got(1169);
  // Repeated lookups let the missing record be remembered before the file appears.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store::LoadDomainRecord("bare.test", got));

  // Another process writes the record.
  platform::Record other(1169);
  other.SetText(0, 56, "theirs");
  std::string bytes = other.ToBytes();
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  // Written elsewhere, so no code in this process can tell the cache; the wait of 3 ms then passes
  // the one-millisecond tick.
  ASSERT_TRUE(testsupport::WriteFromAnotherProcess(dir.file("config/bare.test/domain.cfg"), bytes));
  settle();
  ASSERT_TRUE(store::LoadDomainRecord("bare.test", got));
  EXPECT_EQ(got.Text(0, 56), "theirs");

  // ... and removes it: the cached record goes with the file.
  int status = -1;
  testsupport::RunShell("rm '" + dir.file("config/bare.test/domain.cfg") + "'", status);
  ASSERT_EQ(status, 0);
  // The first lookup must drop the cached record, and the second must not bring it back.
  EXPECT_FALSE(store::LoadDomainRecord("bare.test", got));
  EXPECT_FALSE(store::LoadDomainRecord("bare.test", got));

  // Our own save is seen without waiting for the tick.
  platform::Record mine(1169);
  mine.SetText(0, 56, "ours");
  ASSERT_TRUE(store::SaveDomainRecord(mine, 1, false, ""));
  ASSERT_TRUE(store::LoadDomainRecord("bare.test", got));
  EXPECT_EQ(got.Text(0, 56), "ours");
}

// Lookups on several threads while the record is saved and removed: each
// one sees no record or the whole saved one, and the last save is seen.
TEST_F(DomainStoreTest, RecordLookupsWhileTheRecordComesAndGoes) {
  ASSERT_NO_FATAL_FAILURE(CachedBareDomain());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      platform::Record r(1169);
      while (!stop) {
        // A failed load is allowed, because the record may just have been deleted. Only a success
        // with another text counts as torn.
        if (store::LoadDomainRecord("bare.test", r) && r.Text(0, 56) != "saved") ++torn;
      }
    });
  }
  platform::Record mine(1169);
  mine.SetText(0, 56, "saved");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store::SaveDomainRecord(mine, 1, false, ""));
    // Deleting the file directly skips the store, so each round alternates a save the store knows
    // of with a removal it is not told about.
    platform::DeleteFile(dir.file("config/bare.test/domain.cfg"));
  }
  // The readers are still running, so the last save must win over an absence they may have
  // remembered.
  ASSERT_TRUE(store::SaveDomainRecord(mine, 1, false, ""));
  platform::Record r(1169);
  EXPECT_TRUE(store::LoadDomainRecord("bare.test", r));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(DomainStoreTest, ExpiryEnabledStateAndDiskQuota) {
  LoadNames({"main.test", "quota.test"});
  platform::SetFixedUnixTime(1'700'000'000);  // 2023-11-14
  const double today = static_cast<double>(static_cast<int64_t>(platform::Now()));
  platform::Record r(1169);
  r.SetU8(898, 1);
  r.SetF64(899, today + 0.5);
  r.SetU8(880, 1);
  r.SetText(1041, 127, "D:\\boxes");
  ASSERT_TRUE(store::SaveDomainRecord(r, 0, false, ""));
  // The expiry is noon and the clock stands at 22:13, yet the domain is unexpired: it stays valid
  // for the whole of its last day and has expired one day later.
  EXPECT_TRUE(store::IsDomainUnexpired("main.test"));
  platform::SetFixedUnixTime(1'700'000'000 + 86'400);
  EXPECT_FALSE(store::IsDomainUnexpired("main.test"));
  EXPECT_TRUE(store::IsDomainUnexpired("no-record.test"));
  EXPECT_FALSE(store::IsDomainEnabled("main.test"));
  EXPECT_EQ(store::GetDomainMailboxBase("main.test"), "D:\\boxes");

  // The first matching line wins, the default line included.
  dir.write("config/diskquot.dat", "; quotas\r\n*=1\r\nquota.test=100\r\n");
  EXPECT_EQ(store::ReadKeyLineInt(dir.winPath() + "config\\diskquot.dat", "quota.test"), 1);
  dir.write("mail/quota.test/u/a.tmp", std::string(3000, 'x'));
  int64_t used = -1;
  // The 3000 bytes exceed a quota of 1 but, below, not one of 10, so the quota is counted in units
  // larger than a byte.
  EXPECT_FALSE(store::CheckDomainDiskQuota("quota.test", {}, used));
  EXPECT_EQ(used, 3000);
  platform::Record own(1169);
  own.SetI32(57, 10);
  used = -1;
  // The 10 in the passed record takes precedence over the 1 from diskquot.dat.
  EXPECT_TRUE(store::CheckDomainDiskQuota("quota.test", own, used));
  EXPECT_EQ(used, 3000);
  own.SetI32(57, 0);
  // A 0 in the record defers to the file, where no line matches any more, so no usage is reported.
  dir.write("config/diskquot.dat", "other.test=5\r\n");
  used = -1;
  EXPECT_TRUE(store::CheckDomainDiskQuota("quota.test", own, used));
  EXPECT_EQ(used, -1);  // no quota: left as it was
}

TEST_F(DomainStoreTest, RenameMovesTheFolderOrChangesNothing) {
  LoadNames({"main.test", "old.test"});
  dir.write("config/old.test/users.cfg", "accounts");
  // A lenient lookup would return position 0 here, and main.test would be renamed.
  EXPECT_FALSE(store::RenameDomainStore("unknown.test", "new.test"));  // never the primary
  EXPECT_EQ(Names(), (std::vector<std::string>{"main.test", "old.test"}));

  // The target folder is taken: the move fails and nothing changes.
  dir.write("config/taken.test/x", "");
  // Had the list been changed before the move, this failure would leave a name without its folder.
  EXPECT_FALSE(store::RenameDomainStore("old.test", "taken.test"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"main.test", "old.test"}));
  EXPECT_TRUE(dir.exists("config/old.test/users.cfg"));

  std::vector<std::string> renamed;
  // The hook gets lower-case names, although the call below is made with OLD.test and New.test.
  store::DomainHooks().renameGroupMembers = [&](const std::string& a, const std::string& b) {
    renamed = {a, b};
  };
  ASSERT_TRUE(store::RenameDomainStore("OLD.test", "New.test"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"main.test", "new.test"}));
  EXPECT_EQ(store::FindDomainIndex("new.test", true), 1);
  EXPECT_EQ(store::FindDomainIndex("old.test", true), -1);
  EXPECT_EQ(dir.read("config/new.test/users.cfg"), "accounts");
  EXPECT_EQ(renamed, (std::vector<std::string>{"old.test", "new.test"}));
}

TEST_F(DomainStoreTest, LookupsRunSafelyWhileTheListGrowsAndShrinks) {
  LoadNames({"main.test"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_EQ(store::FindDomainIndex("main.test", true), 0);
        // The list can shrink between the two calls, so the position may be stale. The result is
        // ignored; the call only has to return.
        store::GetDomainNameByIndex(store::GetDomainListCount() - 1);
      }
    });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store::AppendDomainName("d" + std::to_string(i) + ".test", 1));
  // 1 + 300 - 100 leaves 201 entries. Removing position 1 a hundred times takes d0 to d99, so d100
  // then follows main.test.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store::RemoveDomainFromList(1));
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(store::GetDomainListCount(), 201);
  EXPECT_EQ(store::FindDomainIndex("d100.test", true), 1);
}

// A position found by name and the name read there come from one state of
// the list while earlier entries are removed on another thread: never the
// neighbour that moved into the position meanwhile.
TEST_F(DomainStoreTest, NameAndPositionAreReadTogetherWhileEarlierEntriesGo) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("d" + std::to_string(i) + ".test");
  names.push_back("keep.test");
  names.push_back("after.test");
  LoadNames(names);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        std::string name;
        const int32_t i = store::FindDomainIndexAndName("KEEP.test", true, name);
        // keep.test starts at 200 and moves down by one per removal, so each position from 0 to
        // 200 is right at some moment, while the name has to match every time.
        if (name != "keep.test" || i < 0 || i > 200) wrong++;
      }
    });
  // Two hundred removals at the front leave keep.test at 0 and after.test at 1.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store::RemoveDomainFromList(0));
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::string name;
  EXPECT_EQ(store::FindDomainIndexAndName("after.test", true, name), 1);
  EXPECT_EQ(name, "after.test");
  // A failed lookup empties the output name, so the previous "after.test" does not linger.
  EXPECT_EQ(store::FindDomainIndexAndName("gone.test", true, name), -1);
  EXPECT_EQ(name, "");
}

}  // namespace
