// The earlier build's small store operations beside the current build's on
// the same installation: group and IP-list checks, paths, unique names,
// address splitting, the local server address and folder sizes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/state.h"
#include "earlier/library.h"
#include "earlier/storeops.h"
#include "earlier/userstats.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/iplists.h"
#include "testsupport/child.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

// Byte offset of the flag in the configuration record, where the address test writes it as 0 or 1.
constexpr size_t kLocalAddressFromList = 1474;  // setting 70

class EarlierStoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique names contain the date and time, so the zone and the clock are both fixed to make
    // them predictable.
    setenv("TZ", "UTC", 1);
    tzset();
    earlier::ResetEarlierState();
    testsupport::UseStoreInstallation(dir);
    platform::SetFixedUnixTime(1'700'000'000);  // 2023-11-14 22:13:20 UTC
    // The folder is known only after the installation has been set up, so this line has to follow
    // UseStoreInstallation.
    config = store::ConfigFolder();
  }
  void TearDown() override {
    // The fixed clock is process-wide, like the library state, and would otherwise reach the next
    // test.
    platform::ResetClock();
    core::ResetLibraryState();
  }
  // Group files, word lists and relay.dat are looked up by plain name in the config folder, so the
  // tests place them there.
  void WriteConfigFile(const std::string& name, const std::string& text) {
    dir.write("config/" + name, text);
  }

  testsupport::TempDir dir;
  std::string config;
};

TEST_F(EarlierStoreOps, GroupsMatchIPsAndMasksTheEarlierWay) {
  // The mask has 261 characters with the star last. Cut to 255 it loses the star and becomes a
  // plain text of 255 letters, which the 270 letters of the last case no longer equal.
  const std::string longMask = std::string(260, 'a') + "*";
  WriteConfigFile("groups.dat",
                  "[Staff]\r\n10.1.2.*\r\n*@x.test\r\nbob@y.test\r\n\r\n"
                  "[Outer]\r\n[Staff]\r\n");
  WriteConfigFile("words.txt", "spam\r\n");
  WriteConfigFile("long.txt", longMask + "\r\n");

  struct Case {
    const char* what;
    std::string value, group, ip;
    bool substring, fileMode;
    // With the limit 10, "spam" at position 20 of "a-long-subject-with-spam" is too late for the
    // current build, while in "spam-first" it stands at position 0 and both builds find it.
    int currentLimit;  // the end position only the current build takes
    bool current, earlier;
  } cases[] = {
      {"address pattern", "anna@x.test", "[Staff]", "", false, false, 0, true, true},
      {"exact address", "bob@y.test", "[Staff]", "", false, false, 0, true, true},
      {"no member", "carol@z.test", "[Staff]", "", false, false, 0, false, false},
      {"IP of the pattern", "", "[Staff]", "10.1.2.3", false, false, 0, true, true},
      // The earlier IP matcher reads only the first four fields of the address.
      {"five fields", "", "[Staff]", "10.1.2.3.4", false, false, 0, false, true},
      {"through a group", "", "[Outer]", "10.1.2.3.4", false, false, 0, false, true},
      // No end position: a member counts wherever it occurs.
      {"substring past the end", "a-long-subject-with-spam", "words.txt", "", true, true, 10,
       false, true},
      {"substring inside the end", "spam-first", "words.txt", "", true, true, 10, true, true},
      // The mask is cut to 255 characters before the comparison.
      {"mask past 255", std::string(270, 'a'), "long.txt", "", false, true, 0, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::IsInGroup(c.value, c.group, c.ip, c.currentLimit, false, c.substring,
                               c.fileMode),
              c.current)
        << c.what;
    // This call has no limit argument, so currentLimit has no effect on the earlier result.
    EXPECT_EQ(earlier::IsInGroup(c.value, c.group, c.ip, false, c.substring, c.fileMode),
              c.earlier)
        << c.what;
  }
}

TEST_F(EarlierStoreOps, IPListsUseTheEarlierMatcher) {
  WriteConfigFile("relay.dat", "192.168.0.1\r\n10.1.2.*\r\n");
  struct Case {
    std::string ip, list;
    // When set, the addresses come from relay.dat and the list in the row is empty.
    bool useFile;
    bool current, earlier;
  } cases[] = {
      {"10.1.2.3", "10.1.2.*", false, true, true},
      {"10.1.3.3", "10.1.2.*;10.9.0.0/16", false, false, false},
      {"10.1.2.3.4", "10.1.2.*", false, false, true},
      // A field that is not a number is not in a range.
      {"10.1.x.3", "10.1.0-5.*", false, true, false},
      {"10.1.2.3.4", "", true, false, true},  // relay.dat
      {"192.168.0.1", "", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::IsIPInList(c.ip, c.list, c.useFile), c.current) << c.ip << " " << c.list;
    EXPECT_EQ(earlier::IsIPInList(c.ip, c.list, c.useFile), c.earlier) << c.ip << " " << c.list;
  }
}

TEST_F(EarlierStoreOps, PathsAddressesAndTheLocalAddress) {
  struct PathCase {
    std::string path, current, earlier;
  } paths[] = {
      {"", config, ""},
      {"lists\\a.txt", config + "lists\\a.txt", config + "lists\\a.txt"},
      {"lists/a.txt", config + "lists\\a.txt", config + "lists/a.txt"},
      {"\\srv\\a.txt", "\\srv\\a.txt", "\\srv\\a.txt"},
      {"E:x.txt", "E:x.txt", "E:x.txt"},
  };
  for (const PathCase& c : paths) {
    // The current function is given the base folder and the earlier one uses the config folder by
    // itself. Only the current one turns "/" into "\\" and answers an empty path with the base.
    // Paths with a leading backslash or a drive are left as they are by both.
    EXPECT_EQ(store::ResolveRelativePath(config, c.path), c.current) << c.path;
    EXPECT_EQ(earlier::ResolveRelativePath(c.path), c.earlier) << c.path;
  }

  store::UpdateFolderSettings([](store::FolderSettings& fs) {
    fs.mailFolder = "C:\\mail\\";
    // The primary domain is supplied as a function. It answers for addresses without "@", such as
    // "carol" below.
    fs.primaryDomainName = [] { return std::string("primary.test"); };
  });
  // With withSubfolder set, an empty subfolder stands for "inbox", and of a list such as
  // "Sent;Drafts" the first name is taken. A path with a drive does not get the mail folder in
  // front.
  struct BoxCase {
    std::string path, subfolder;
    bool withSubfolder;
    std::string current, earlier;
  } boxes[] = {
      {"dom\\alice", "", false, "C:\\mail\\dom\\alice\\", "C:\\mail\\dom\\alice\\"},
      {"dom/alice", "", false, "C:\\mail\\dom\\alice\\", "C:\\mail\\dom/alice\\"},
      // A "\\" is added after a final "/" as after any other character.
      {"dom/alice/", "", true, "C:\\mail\\dom\\alice\\inbox\\",
       "C:\\mail\\dom/alice/\\inbox\\"},
      {"D:/boxes/bob", "Sent;Drafts", true, "D:\\boxes\\bob\\Sent\\", "D:/boxes/bob\\Sent\\"},
  };
  for (const BoxCase& c : boxes) {
    EXPECT_EQ(store::GetMailboxFolder(c.path, c.withSubfolder, c.subfolder), c.current) << c.path;
    EXPECT_EQ(earlier::GetMailboxFolder(c.path, c.withSubfolder, c.subfolder), c.earlier)
        << c.path;
  }

  struct SplitCase {
    std::string address, alias, currentDomain, earlierDomain;
  } splits[] = {
      {"Anna@X.Test", "Anna", "x.test", "X.Test"},
      {"<bob@y.test>", "bob", "y.test", "y.test"},
      {"carol", "carol", "primary.test", "primary.test"},
  };
  // Both builds strip the angle brackets and keep the case of the alias. The domain differs:
  // "X.Test" becomes "x.test" in the current build and stays as written in the earlier one.
  for (const SplitCase& c : splits) {
    std::string alias, domain;
    store::SplitAddress(c.address, alias, domain);
    EXPECT_EQ(alias, c.alias) << c.address;
    EXPECT_EQ(domain, c.currentDomain) << c.address;
    earlier::SplitAddress(c.address, alias, domain);
    EXPECT_EQ(alias, c.alias) << c.address;
    EXPECT_EQ(domain, c.earlierDomain) << c.address;
  }

  struct AddressCase {
    bool fromList;  // setting 70
    std::string serverAddresses;
    std::string current, earlier;
  } addresses[] = {
      {false, "10.0.0.1;10.0.0.2", "10.0.0.1", "localhost"},
      {true, " 10.0.0.1 ;10.0.0.2", "10.0.0.1", "10.0.0.1"},
      {true, "", "localhost", "localhost"},
      {false, "", "localhost", "localhost"},
  };
  for (const AddressCase& c : addresses) {
    // The flag is in the configuration record and the addresses are in the folder settings, so
    // both are written for each row before the two builds are asked. With the flag off the current
    // build still takes the first address, but the earlier one answers "localhost".
    store::WriteConfigRecord(
        [&](platform::RecordView r) { r.SetU8(kLocalAddressFromList, c.fromList ? 1 : 0); });
    store::UpdateFolderSettings(
        [&](store::FolderSettings& fs) { fs.serverAddresses = c.serverAddresses; });
    EXPECT_EQ(store::GetLocalServerAddress(), c.current) << c.serverAddresses;
    EXPECT_EQ(earlier::GetLocalServerAddress(), c.earlier) << c.serverAddresses;
  }
}

TEST_F(EarlierStoreOps, UniqueNamesKeepTheWholeCounterAndCreateTheFolder) {
  store::UpdateFolderSettings([](store::FolderSettings& fs) { fs.instanceSuffix = " x1 "; });
  // The suffix without its blanks, "x1", comes first and is followed by the fixed time 2023-11-14
  // 22:13:20 written as digits.
  const std::string stamp = "x120231114221320";
  const std::string folder = dir.winPath() + "new\\";
  // The folder must not exist yet, otherwise the next call would not show that it creates it.
  ASSERT_FALSE(dir.exists("new"));
  const std::string first = earlier::MakeUniqueFileName(folder, ".tmp");
  EXPECT_EQ(first, folder + stamp + "0001.tmp");
  EXPECT_TRUE(dir.exists("new/" + stamp + "0001.tmp"));  // claimed
  // A name another program holds is passed over.
  dir.write("new/" + stamp + "0002.tmp", "taken");
  // The counter stands at 2, but that file exists, so the next free number 3 is used and the other
  // program's file keeps its content.
  EXPECT_EQ(earlier::MakeUniqueFileName(folder, ".tmp"), folder + stamp + "0003.tmp");
  EXPECT_EQ(dir.read("new/" + stamp + "0002.tmp"), "taken");

  // Past 9,999 the earlier name carries the whole counter; the current one
  // (same counter) its last four digits.
  for (int i = 4; i < 9999; ++i) earlier::MakeUniqueFileName("", ".x");
  // The loop used up 4 to 9998, so this call gets 9999 and the next one 10000, with five digits.
  EXPECT_EQ(earlier::MakeUniqueFileName("", ".x"), stamp + "9999.x");
  EXPECT_EQ(earlier::MakeUniqueFileName("", ".x"), stamp + "10000.x");
  // The shared counter is now 10001, of which the current build keeps the last four digits, 0001.
  // The earlier build then continues with 10002.
  EXPECT_EQ(store::MakeUniqueFileName("", ".x", true), stamp + "0001.x");
  EXPECT_EQ(earlier::MakeUniqueFileName("", ".x"), stamp + "10002.x");
}

TEST_F(EarlierStoreOps, TwoProcessesNeverGetOneUniqueName) {
  // Both processes start from the same counter in the same second: every
  // name they get must still be theirs alone.
  constexpr int kNames = 300;
  // The folder is not created beforehand, so the two processes may both try to create it.
  const std::string folder = dir.winPath() + "queue\\";
  const std::vector<int> codes = testsupport::RunTogether(2, [&](int who) {
    // The processes share no memory, so each writes its names to a file of its own for the parent
    // to compare.
    std::ofstream out(dir.file("names" + std::to_string(who) + ".txt"));
    for (int i = 0; i < kNames; ++i) {
      // One process takes the earlier names, the other the current ones.
      const std::string name = who == 0 ? earlier::MakeUniqueFileName(folder, ".tmp")
                                        : store::MakeUniqueFileName(folder, ".tmp", false);
      out << name << "\n";
    }
    // Closing flushes the names, so a write that fails this late still shows in the stream's state
    // and is returned as 98.
    out.close();
    return out ? 0 : 98;
  });
  EXPECT_EQ(codes, std::vector<int>({0, 0}));
  std::set<std::string> all;
  for (int who = 0; who < 2; ++who) {
    std::ifstream in(dir.file("names" + std::to_string(who) + ".txt"));
    int got = 0;
    for (std::string line; std::getline(in, line); ++got) {
      // insert() reports false for a name already in the set, whether it came from the same
      // process or the other one.
      EXPECT_TRUE(all.insert(line).second) << "given twice: " << line;
      EXPECT_EQ(line.rfind(folder, 0), 0u) << line;
    }
    EXPECT_EQ(got, kNames);
  }
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListFolder(folder, "*.tmp", entries));
  // Each name must also exist as a file: 2 * 300 = 600 entries. A smaller number would mean that a
  // name was handed out without being claimed.
  EXPECT_EQ(entries.size(), static_cast<size_t>(2 * kNames));  // each claimed, none lost
}

TEST_F(EarlierStoreOps, FolderSumsIgnoreTheSizeCache) {
  dir.write("box/a.tmp", "12345");
  dir.write("box/b.imap", "123");
  dir.write("box/note.txt", "1234567");
  dir.write("box/inbox/c.imap", "12");
  // The totals match nothing in the folder, so an answer taken from this file cannot be confused
  // with a real sum.
  dir.write("box/size.dat", "999999\r\n77\r\n");  // a fresh cache with other totals
  store::UpdateFolderSettings([](store::FolderSettings& fs) {
    fs.useSizeDat = true;
    fs.sizeDatMaxAge = 1'000'000'000;
  });
  // The files just written carry the real time, while SetUp fixed the clock in 2023. With the real
  // clock back, the age of size.dat is a matter of moments and well within sizeDatMaxAge.
  platform::ResetClock();
  const std::string folder = dir.winPath() + "box\\";

  int64_t size = 0, count = 0;
  store::GetFolderSize(folder, size, count, false, true);
  EXPECT_EQ(size, 999999);  // the current build answers from size.dat
  EXPECT_EQ(count, 77);

  // Without allFiles the .tmp and .imap files count, subfolders included: 5 + 3 + 2 = 10 bytes in
  // 3 files. With it, note.txt adds 7 and size.dat 12, which makes 29 bytes in 5 files.
  struct Case {
    bool allFiles;
    int64_t size, count;
  } cases[] = {
      {false, 10, 3},
      {true, 10 + 7 + 12, 5},  // size.dat itself is a file too
  };
  for (const Case& c : cases) {
    int64_t s = 0, n = 0;
    // Starts at 0, so a value above 0 afterwards shows that the sum took a time from the files.
    platform::DateTime oldest = 0;
    earlier::SumFolderFiles(folder, s, n, c.allFiles, oldest);
    EXPECT_EQ(s, c.size) << c.allFiles;
    EXPECT_EQ(n, c.count) << c.allFiles;
    EXPECT_GT(oldest, 0);
  }
  EXPECT_EQ(dir.read("box/size.dat"), "999999\r\n77\r\n");  // left as it was
}

}  // namespace
