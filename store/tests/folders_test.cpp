/*
 * Runs the store's folder functions against known settings and, where files matter, a temporary
 * folder on the real file system. The fixture gives each test fresh settings in Windows form; a
 * test then changes single settings through UpdateFolderSettings, and its later calls see the
 * change. Unique names and cache ages depend on the clock, so those tests pin or replace it. The
 * counter behind unique names runs on between calls, so an expected name depends on how many calls
 * came before.
 */
#include "store/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "testsupport/child.h"
#include "testsupport/tempdir.h"

namespace {

using store::UpdateFolderSettings;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected file names spell out a time of day, 22:13:20 for 1,700,000,000, so the zone
    // must not vary by machine.
    setenv("TZ", "UTC", 1);
    tzset();
    core::ResetLibraryState();
    UpdateFolderSettings([&](auto& fs) {
      fs.configFolder = "C:\\srv\\config\\";
      fs.mailFolder = "C:\\srv\\mail\\";
      fs.primaryDomainName = [] { return std::string("primary.test"); };
      fs.isLocalDomain = [](const std::string& d) {
        return d == "primary.test" || d == "local.test";
      };
    });
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
};

TEST_F(FoldersTest, DelimitersAndBadCharactersFollowThePathMode) {
  std::string p = "a/b\\c/";
  store::NormalizePathDelimiter(p);
  EXPECT_EQ(p, "a\\b\\c\\");
  // In this mode the slash is stripped with the other bad characters; in mode 1 below it is the
  // delimiter and stays. Control and non-ASCII bytes pass through.
  EXPECT_EQ(store::StripBadPathChars("ab/c?d\"e*f<g>h|i\x01\xE9"), "abcdefghi\x01\xE9");

  UpdateFolderSettings([&](auto& s) { s.pathMode = 1; });
  store::NormalizePathDelimiter(p);
  EXPECT_EQ(p, "a/b/c/");
  EXPECT_EQ(store::StripBadPathChars("a/b?c"), "a/bc");

  UpdateFolderSettings([](auto& s) { s.pathMode = 7; });  // other modes change no delimiter
  std::string q = "a/b\\c";
  store::NormalizePathDelimiter(q);
  EXPECT_EQ(q, "a/b\\c");
  // ... and strip no character
  EXPECT_EQ(store::StripBadPathChars("a/b?c*d|e"), "a/b?c*d|e");
}

TEST_F(FoldersTest, RelativeAndConfigPaths) {
  // An empty base means the config folder. A leading backslash or a drive letter returns the path
  // as it came, even E:x.txt with no slash after the drive. An empty path stays empty instead of
  // becoming the base.
  struct Case {
    std::string path, base, expected;
  } cases[] = {
      {"", "X:\\b\\", ""},
      {"lists/a.txt", "", "C:\\srv\\config\\lists\\a.txt"},
      {"lists\\a.txt", "D:\\base\\", "D:\\base\\lists\\a.txt"},
      {"\\abs\\a.txt", "D:\\base\\", "\\abs\\a.txt"},
      {"E:x.txt", "", "E:x.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::ExpandConfigPath(c.path, c.base), c.expected) << c.path;
  }
  // The folder is relative too, so it goes under the config folder before f.dat is added. A rooted
  // file name ignores the folder and keeps its forward slashes.
  EXPECT_EQ(store::ResolveRelativePath("sub/", "f.dat"), "C:\\srv\\config\\sub\\f.dat");
  EXPECT_EQ(store::ResolveRelativePath("sub\\", "/abs/f.dat"), "/abs/f.dat");
}

TEST_F(FoldersTest, MailboxFolders) {
  // A relative mailbox goes under mailFolder, one with a drive stands alone. With the flag set,
  // the first name of the list is added, or inbox when the list is empty.
  EXPECT_EQ(store::GetMailboxFolder("dom/alice"), "C:\\srv\\mail\\dom\\alice\\");
  EXPECT_EQ(store::GetMailboxFolder("dom\\alice\\", true, ""),
            "C:\\srv\\mail\\dom\\alice\\inbox\\");
  EXPECT_EQ(store::GetMailboxFolder("dom\\alice", true, "Sent;Drafts"),
            "C:\\srv\\mail\\dom\\alice\\Sent\\");
  EXPECT_EQ(store::GetMailboxFolder("D:\\boxes\\bob"), "D:\\boxes\\bob\\");

  // The first alias names the folder. A given base takes the place of the domain, and a final dot,
  // which Windows would drop, becomes an underscore.
  EXPECT_EQ(store::BuildMailboxPath("dom.test", "alice;al", ""), "dom.test\\alice\\");
  EXPECT_EQ(store::BuildMailboxPath("dom.test", "j.r.", "base\\"), "base\\j.r_\\");
  UpdateFolderSettings([&](auto& s) {
    s.letterSubfolders = true;
    s.letterCount = 2;
  });
  EXPECT_EQ(store::BuildMailboxPath("dom.test", "alice;al", ""), "dom.test\\al\\alice\\");
  // The letters are cut before bad characters are stripped: the first two of a?b are a?, which
  // leaves a, while the whole alias becomes ab.
  EXPECT_EQ(store::BuildMailboxPath("dom.test", "a?b", ""), "dom.test\\a\\ab\\");
  EXPECT_EQ(store::ReplaceTrailingDot("x."), "x_");
  EXPECT_EQ(store::ReplaceTrailingDot(""), "");
}

TEST_F(FoldersTest, UniqueNamesCarryTimeAndCounter) {
  testsupport::TempDir dir;
  platform::SetFixedUnixTime(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  UpdateFolderSettings([&](auto& s) { s.instanceSuffix = " x1 "; });
  const std::string folder = dir.winPath() + "new\\";
  const std::string a = store::MakeUniqueFileName(folder, ".tmp", false);
  const std::string b = store::MakeUniqueFileName(folder, ".tmp", false);
  // The name is the trimmed suffix x1, then 20231114221320, then a four-digit counter that starts
  // at 0001 after the reset.
  EXPECT_EQ(a, folder + "x1202311142213200001.tmp");
  EXPECT_EQ(b, folder + "x1202311142213200002.tmp");
  // Claimed: the files exist, and no claim file is left behind.
  EXPECT_TRUE(dir.exists("new/x1202311142213200001.tmp"));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListFolder(folder, "*", entries));
  EXPECT_EQ(entries.size(), 2u);

  // A name another program already holds is passed over.
  dir.write("new/x1202311142213200003.tmp", "taken");
  EXPECT_EQ(store::MakeUniqueFileName(folder, ".tmp", false),
            folder + "x1202311142213200004.tmp");
  EXPECT_EQ(dir.read("new/x1202311142213200003.tmp"), "taken");

  // NoCreate with a missing folder: the bare name, nothing created.
  const std::string none = store::MakeUniqueFileName(dir.winPath() + "none\\", "", true);
  // The call before took 0004. A call that creates nothing still uses up a number, as the wrap
  // test below relies on.
  EXPECT_EQ(none, dir.winPath() + "none\\x120231114221320" "0005");
  EXPECT_FALSE(dir.exists("none"));
}

TEST_F(FoldersTest, UniqueCounterWrapsAfter9999) {
  testsupport::TempDir dir;
  platform::SetFixedUnixTime(1'700'000'000);
  std::string last;
  // With nothing created no name is taken, so each call moves the counter by one: 0001 first, 9999
  // on the 9,999th call, then 0000.
  for (int i = 0; i < 10000; ++i) last = store::MakeUniqueFileName("", ".x", true);
  EXPECT_EQ(last, "202311142213200000.x");  // 10,000 mod 10,000
}

TEST_F(FoldersTest, UniqueNamesAcrossThreadsNeverRepeat) {
  testsupport::TempDir dir;
  platform::SetFixedUnixTime(1'700'000'000);
  // Sized before the threads start, so each thread appends to its own vector without a lock. The
  // clock stands still, so the 400 names can differ only in the counter.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) got[t].push_back(store::MakeUniqueFileName(dir.winPath(), ".m", false));
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 400u);
}

TEST_F(FoldersTest, ClaimedNamesHoldAcrossProcessesThatFreeThemAtOnce) {
  // Forked processes share the counter and the second, so they try the same
  // names; each frees its name again at once, as a private work folder does.
  // A name another process freed between our failed move and our look is
  // still taken by then: every name handed out must be this process's own.
  testsupport::TempDir dir;
  platform::SetFixedUnixTime(1'700'000'000);
  const std::string folder = dir.winPath() + "temp\\";
  ASSERT_TRUE(platform::CreateFolders(folder));
  const std::vector<int> codes = testsupport::RunTogether(4, [&](int) {
    for (int i = 0; i < 400; ++i) {
      const std::string name = store::MakeUniqueFileName(folder, "", false);
      // Code 1 means no name, or a name without its file; code 2 means the work folder could not
      // be made. The folder must go before the name file: once the name is free, another process
      // may claim it and make the same folder.
      if (name.empty() || !platform::PathExists(name)) return 1;
      if (!platform::CreateFolder(name + ".x\\")) return 2;
      platform::RemoveFolder(name + ".x\\");
      platform::DeleteFile(name);
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(4, 0));
}

TEST_F(FoldersTest, CompleteFileMovesOntoAFreeNameAndWaitsForTheNextSecond) {
  testsupport::TempDir dir;
  double now = 1'700'000'000;
  // The clock reads now by reference, so the sleeper below moves time on by adding to it and no
  // real second passes.
  platform::SetClockSource([&] { return now; });
  std::vector<uint32_t> slept;
  platform::SetSleeper([&](uint32_t ms) {
    slept.push_back(ms);
    now += 1;  // the next second
  });
  const std::string folder = dir.winPath() + "box\\";
  dir.write("box/x.part", "whole message");
  // Every counter value of this second is taken: the move waits for the
  // next second and never replaces a file.
  for (int i = 0; i < 10000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "box/20231114221320%04d.tmp", i);
    dir.write(name, "taken");
  }
  const std::string got = store::MoveToUniqueFileName(folder + "x.part", folder, ".tmp");
  EXPECT_EQ(got.rfind(folder + "20231114221321", 0), 0u) << got;
  EXPECT_EQ(slept.size(), 1u);
  EXPECT_FALSE(dir.exists("box/x.part"));
  EXPECT_EQ(dir.read("box/" + got.substr(folder.size())), "whole message");
  EXPECT_EQ(dir.read("box/202311142213200000.tmp"), "taken");

  // A clock that never moves: no name, the file stays where it was.
  platform::SetSleeper([](uint32_t) {});
  dir.write("box/y.part", "second");
  for (int i = 0; i < 10000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "box/20231114221321%04d.tmp", i);
    // The first move left its message under one of these names, and that file is kept. With all
    // 10,000 names taken and time standing still, the call has to give up instead of looping.
    if (!dir.exists(name)) dir.write(name, "taken");
  }
  EXPECT_EQ(store::MoveToUniqueFileName(folder + "y.part", folder, ".tmp"), "");
  EXPECT_EQ(dir.read("box/y.part"), "second");
  platform::ResetSleeper();
}

TEST_F(FoldersTest, FolderSizeAndItsCache) {
  testsupport::TempDir dir;
  dir.write("box/a.imap", std::string(100, 'a'));
  dir.write("box/b.tmp", std::string(20, 'b'));
  dir.write("box/c.TMP", std::string(5, 'c'));  // extension must match exactly
  dir.write("box/d.eml", std::string(7, 'd'));
  dir.write("box/sub/e.imap", std::string(3, 'e'));
  const std::string box = dir.winPath() + "box\\";

  // Without all, .imap and .tmp count: 100 + 20 = 120 in two files, and the subfolder adds 3. With
  // all, .TMP and .eml join in: 120 + 5 + 7 = 132.
  struct Case {
    bool all, recursive;
    int64_t size, count;
  } cases[] = {{false, false, 120, 2}, {false, true, 123, 3}, {true, false, 132, 4}, {true, true, 135, 5}};
  for (const auto& c : cases) {
    int64_t s = 0, n = 0;
    store::GetFolderSize(box, s, n, c.all, c.recursive);
    EXPECT_EQ(s, c.size) << c.all << c.recursive;
    EXPECT_EQ(n, c.count) << c.all << c.recursive;
  }
  EXPECT_FALSE(dir.exists("box/size.dat"));

  // With size.dat: written after measuring, then answered while fresh.
  UpdateFolderSettings([&](auto& s) {
    s.useSizeDat = true;
    s.sizeDatMaxAge = 60;
  });
  // The age of size.dat is measured from its file time, which the real clock sets, so the fixed
  // clock has to start at the present.
  const double now = static_cast<double>(std::time(nullptr));
  platform::SetFixedUnixTime(now);
  int64_t s = 5, n = 1;  // the caller's start is added, not stored
  store::GetFolderSize(box, s, n, false, false);
  EXPECT_EQ(s, 125);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(dir.read("box/size.dat"), "120\r\n2\r\n");

  // No measurement could give these planted figures, so getting them back proves the answer came
  // from the file.
  dir.write("box/size.dat", "999\r\n9\r\n");
  s = n = 0;
  store::GetFolderSize(box, s, n, false, false);
  EXPECT_EQ(s, 999);
  EXPECT_EQ(n, 9);

  // Older than setting 439 seconds: measured again and rewritten.
  platform::SetFixedUnixTime(now + 120);
  s = n = 0;
  store::GetFolderSize(box, s, n, false, false);
  // 120 seconds is past the limit of 60. The count of 2 shows that size.dat itself is not counted.
  EXPECT_EQ(s, 120);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(dir.read("box/size.dat"), "120\r\n2\r\n");
}

TEST_F(FoldersTest, AddressesAndLocalRecipients) {
  std::string alias, domain;
  store::SplitAddress("Alice <Al.Ice@Example.ORG>", alias, domain);
  EXPECT_EQ(alias, "Al.Ice");
  EXPECT_EQ(domain, "example.org");
  store::SplitAddress("bob", alias, domain);
  EXPECT_EQ(alias, "bob");
  EXPECT_EQ(domain, "primary.test");

  struct Case {
    std::string list;
    int count;
    bool any, expected;
  } cases[] = {
      {"", 0, true, false},
      {"", 0, false, false},
      {"a@remote.test;b@local.test", 0, true, false},  // count 0 -> first only
      {"a@remote.test;b@local.test", 2, true, true},
      {"a@local.test;b@remote.test;c@local.test", 3, false, false},
      {"a@local.test;b@remote.test", 1, false, true},
      {"a@local.test;plain", 2, false, true},  // no domain: the primary
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::RecipientsAreLocal(c.list, c.count, c.any), c.expected)
        << c.list << " " << c.count << " " << c.any;
  }
}

TEST_F(FoldersTest, ServerAddressAndDates) {
  EXPECT_EQ(store::GetLocalServerAddress(), "localhost");
  UpdateFolderSettings([&](auto& s) { s.serverAddresses = " 10.0.0.1 ;10.0.0.2"; });
  EXPECT_EQ(store::GetLocalServerAddress(), "10.0.0.1");

  EXPECT_EQ(store::ParseSlashDate("2008/3/5"), platform::EncodeDate(2008, 3, 5));
  EXPECT_EQ(store::ParseSlashDate("2008/02/30"), 0);
  EXPECT_EQ(store::ParseSlashDate("junk"), 0);
  // Dates count days from 1899/12/30, and 0 is also what the parser returns on failure, so the
  // flag makes 0 print as empty. The 0.75 below is a time of day, 18:00, and is dropped.
  EXPECT_EQ(store::FormatDateYMD(true, 0), "");
  EXPECT_EQ(store::FormatDateYMD(false, 0), "1899/12/30");
  EXPECT_EQ(store::FormatDateYMD(true, platform::EncodeDate(2008, 3, 5) + 0.75), "2008/03/05");
  EXPECT_EQ(store::FormatDateYMD(true, 1e12), "");
}

}  // namespace
