/*
 * Runs the file, folder, program, date, command line, throttle, version and logon helpers against
 * a real temporary folder and real child processes. FilesTest gives each test its own folder and
 * sets the time zone to UTC; afterwards it puts back the clock, sleeper and logon source, which
 * are shared by the whole process. Tests usually prepare and inspect files through dir with "/"
 * names, and pass the helpers backslash paths built by W, so results are checked independently of
 * the code under test. Tests outside the fixture have to undo such replacements themselves.
 */
#include "core/cmdline.h"
#include "core/dateformat.h"
#include "core/fileops.h"
#include "core/folders.h"
#include "core/logon.h"
#include "core/programs.h"
#include "core/throttle.h"
#include "core/version.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "testsupport/tempdir.h"

using namespace core;
using testsupport::TempDir;

namespace {

// Google Test builds a new object for each test, so dir starts fresh every time and no test sees
// another's files.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File stamps and date macros work in local time, so the expected texts hold only in a fixed
    // zone. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Runs even when an ASSERT has ended the test early, so a fixed clock or a test logon source
  // cannot leak into the next one.
  void TearDown() override {
    platform::ResetClock();
    platform::ResetSleeper();
    platform::SetLogonSource(nullptr);
  }
  // Joins without adding a separator, relying on winPath() to end in a backslash.
  std::string W(const std::string& rel) const { return dir.winPath() + rel; }
  // Lists what a folder really holds, which lets a test show that no temporary file was left next
  // to the expected one.
  std::vector<std::string> Entries(const std::string& rel = "") const {
    std::vector<platform::DirEntry> list;
    platform::ListFolder(W(rel), "", list);
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e.name);
    return out;
  }
  TempDir dir;
};

// Accepts a single name and password in any domain, and lets tests see what was parsed out of a
// command line.
class OneAccount : public platform::LogonSource {
 public:
  bool Logon(std::string_view user, std::string_view domain, std::string_view password,
             platform::LogonKind kind, platform::LogonToken& token) override {
    // Recorded before the check, so a refused attempt can be inspected too.
    lastUser = std::string(user);
    lastDomain = std::string(domain);
    if (user != "alice" || password != "secret") return false;
    // Hands out the ids the test already runs under, so starting a program as this user asks for
    // no change of account.
    token.uid = ::geteuid();
    token.gid = ::getegid();
    return true;
  }
  std::string lastUser, lastDomain;
};

}  // namespace

// The first flag adds or removes the delimiter, the second turns "/" into a backslash. A "/" at
// the end already counts as a delimiter, so "a/b/" gets no second one. An empty path stays empty;
// adding a backslash would turn it into the root.
TEST(PathTexts, AdjustTrailingBackslash) {
  struct Case {
    const char* in;
    bool include, toBackslash;
    const char* out;
  } cases[] = {
      {"C:\\a", true, false, "C:\\a\\"},   {"C:\\a\\", false, false, "C:\\a"},
      {"C:\\a", false, false, "C:\\a"},    {"a/b", true, true, "a\\b\\"},
      {"a/b/", true, false, "a/b/"},       {"", true, true, ""},
      {"a\\\\", false, false, "a\\"},      // only one delimiter removed
      {"a/b/", false, false, "a/b"},
  };
  for (auto& c : cases)
    EXPECT_EQ(AdjustTrailingBackslash(c.in, c.include, c.toBackslash), c.out) << c.in;
}

// The test looks at the text alone: a leading slash of either kind or a colon is enough, and
// nothing has to exist on disk.
TEST(PathTexts, IsAbsolutePath) {
  EXPECT_TRUE(IsAbsolutePath("\\srv\\mail"));
  EXPECT_TRUE(IsAbsolutePath("/srv/mail"));
  EXPECT_TRUE(IsAbsolutePath("C:\\x"));
  EXPECT_TRUE(IsAbsolutePath("rel:ative"));  // any ":" counts
  EXPECT_FALSE(IsAbsolutePath("config\\x"));
  EXPECT_FALSE(IsAbsolutePath(""));
}

TEST_F(FilesTest, FoldersAreCreatedLevelByLevel) {
  EXPECT_TRUE(EnsureDirectory(W("one\\two\\three\\")));
  EXPECT_TRUE(IsDirectoryPresent(W("one\\two\\three")));
  EXPECT_TRUE(EnsureDirectory(W("one")));  // already there
  // The same level-by-level creation has to work with forward slashes and one at the end.
  CreateDirectoryTree(dir.path() + "/slash/form/");
  EXPECT_TRUE(IsDirectoryPresent(W("slash\\form")));
  dir.write("file", "x");
  EXPECT_FALSE(EnsureDirectory(W("file\\sub")));  // a file is in the way
  EXPECT_FALSE(EnsureDirectory(""));
  // Something exists under this name, but it is a file, so it does not count as a folder.
  EXPECT_FALSE(IsDirectoryPresent(W("file")));
  EXPECT_FALSE(IsDirectoryPresent(""));
  // A path over 255 characters is refused, not cut to a shorter folder.
  std::string longPath = W(std::string(150, 'a') + "\\" + std::string(150, 'b'));
  EXPECT_FALSE(EnsureDirectory(longPath));
  // The first level alone would have been short enough to create, so its absence shows that the
  // length is checked before any folder is made.
  EXPECT_FALSE(dir.exists(std::string(150, 'a')));
}

TEST_F(FilesTest, SaveStringToFileModes) {
  // Append on a missing file in a missing folder creates both.
  EXPECT_TRUE(SaveStringToFile("one", W("new\\sub\\f.txt"), false, true));
  EXPECT_EQ(dir.read("new/sub/f.txt"), "one");
  EXPECT_TRUE(SaveStringToFile("+two", W("new\\sub\\f.txt"), false, true));
  EXPECT_EQ(dir.read("new/sub/f.txt"), "one+two");
  // Without append the file is replaced whole, and no temporary file stays.
  EXPECT_TRUE(SaveStringToFile("three", W("new\\sub\\f.txt")));
  EXPECT_EQ(dir.read("new/sub/f.txt"), "three");
  // Comparing the whole listing, not just the one file, is what would reveal a leftover temporary
  // file.
  EXPECT_EQ(Entries("new\\sub"), std::vector<std::string>{"f.txt"});
  // A missing folder is created for a plain write too.
  EXPECT_TRUE(SaveStringToFile("x", W("a\\b\\c.txt")));
  EXPECT_EQ(dir.read("a/b/c.txt"), "x");
  // Empty data: with DeleteIfEmpty the file goes and nothing is created.
  EXPECT_TRUE(SaveStringToFile("", W("a\\b\\c.txt"), true));
  EXPECT_FALSE(dir.exists("a/b/c.txt"));
  // The same call gives false now that there is no file left to delete.
  EXPECT_FALSE(SaveStringToFile("", W("a\\b\\c.txt"), true));
  EXPECT_FALSE(dir.exists("a/b/c.txt"));
  // Without it an empty file is written.
  EXPECT_TRUE(SaveStringToFile("", W("empty.txt")));
  EXPECT_TRUE(dir.exists("empty.txt"));
  EXPECT_EQ(dir.read("empty.txt"), "");
  // Bad names: nothing written.
  EXPECT_FALSE(SaveStringToFile("x", ""));
  // 300 characters is more than a file name may have.
  EXPECT_FALSE(SaveStringToFile("x", W(std::string(300, 'n'))));
  dir.write("folder/keep", "k");
  // A folder already has this name, so both the replacing and the appending form must fail and
  // leave its contents alone.
  EXPECT_FALSE(SaveStringToFile("x", W("folder")));
  EXPECT_FALSE(SaveStringToFile("x", W("folder"), false, true));
  EXPECT_EQ(dir.read("folder/keep"), "k");
}

// Makes a write fail part way through by limiting the file size, then checks that the old contents
// survive.
TEST_F(FilesTest, SaveStringToFileNeverLeavesHalfAFile) {
  dir.write("settings.cfg", "the old record");
  // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, the write
  // returns an error instead.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = SaveStringToFile(std::string(28083, 'r'), W("settings.cfg"));
  // Put back before any check runs, since the limit applies to the whole process, including a
  // report the test program writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(written);  // the write error comes back as the result
  EXPECT_EQ(dir.read("settings.cfg"), "the old record");
  // The part written before the failure must be gone as well, not left under a temporary name.
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.cfg"});
}

TEST_F(FilesTest, LoadFileToString) {
  // The explicit length of 6 keeps the zero byte and what follows it; without it the string would
  // stop after "a".
  std::string bytes("a\0b\xff\r\n", 6);
  dir.write("f.bin", bytes);
  EXPECT_EQ(LoadFileToString(W("f.bin")), bytes);
  EXPECT_TRUE(dir.exists("f.bin"));
  EXPECT_EQ(LoadFileToString(W("f.bin"), true), bytes);
  EXPECT_FALSE(dir.exists("f.bin"));  // deleted after a whole read
  // A missing file reads as "", the same as an empty one, so callers cannot tell the two apart
  // from the result.
  EXPECT_EQ(LoadFileToString(W("missing"), true), "");
  EXPECT_EQ(LoadFileToString(""), "");
  EXPECT_EQ(LoadFileToString(W(std::string(300, 'x'))), "");
}

TEST_F(FilesTest, LoadFileToStringKeepsAFileItCouldNotRead) {
  // A link whose target cannot be opened: nothing was read, so the entry
  // must stay.
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(LoadFileToString(W("link"), true), "");
  struct stat st;
  // lstat looks at the link itself; stat would follow it to the missing target and fail even with
  // the link in place.
  EXPECT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  if (geteuid() != 0) {  // permissions do not stop root
    dir.write("locked.txt", "precious");
    chmod(dir.file("locked.txt").c_str(), 0);
    EXPECT_EQ(LoadFileToString(W("locked.txt"), true), "");
    EXPECT_TRUE(dir.exists("locked.txt"));
  }
}

TEST_F(FilesTest, SizesAndStamps) {
  dir.write("a.dat", std::string(1234, 'x'));
  dir.write("b.log", "12");
  dir.write("sub/c", "");
  EXPECT_EQ(GetFileSizeByName(W("a.dat")), 1234);
  // The name may hold wildcards, and the size is that of a matching file.
  EXPECT_EQ(GetFileSizeByName(W("*.dat")), 1234);
  EXPECT_EQ(GetFileSizeByName(W("b.*")), 2);
  EXPECT_EQ(GetFileSizeByName(W("missing")), -1);
  EXPECT_EQ(GetFileSizeByName(W("*.none")), -1);
  // The path ends in a delimiter and so names no file, although the folder exists.
  EXPECT_EQ(GetFileSizeByName(W("sub\\")), -1);
  EXPECT_EQ(GetFileSizeByName(""), -1);
  // This variant gives 0 where the other gives -1, so a missing file looks like an empty one.
  EXPECT_EQ(GetFileSizeShort(W("missing")), 0);
  EXPECT_EQ(GetFileSizeShort(W("a.dat")), 1234);

  // 2024-02-29 13:45:58 local.
  uint32_t stamp = ((2024u - 1980u) << 25) | (2u << 21) | (29u << 16) | (13u << 11) |
                   (45u << 5) | (58u / 2);
  // The stamp is packed the DOS way: years since 1980 from bit 25, month from 21, day from 16,
  // hour from 11, minute from 5, and seconds halved in the lowest bits. 58 seconds are stored as
  // 29 and come back exactly; an odd second would not.
  EXPECT_TRUE(SetFileStamp(W("a.dat"), stamp));
  EXPECT_EQ(GetFileStamp(W("a.dat")), stamp);
  EXPECT_EQ(GetFileStamp(W("a.*")), stamp);
  EXPECT_EQ(platform::FileModTime(W("a.dat")),
            platform::EncodeDate(2024, 2, 29) + platform::EncodeTime(13, 45, 58));
  // 0 is no valid stamp, since its month and day are 0, so it can stand for "no file".
  EXPECT_EQ(GetFileStamp(W("missing")), 0u);
  EXPECT_FALSE(SetFileStamp(W("missing"), stamp));
  // No valid date-time: refused, the file keeps its time.
  uint32_t badDay = ((2024u - 1980u) << 25) | (2u << 21) | (30u << 16);
  // Hour 25 fits in its five bits, as day 30 does for February, so only a check of the calendar
  // values can reject these stamps.
  uint32_t badHour = ((2024u - 1980u) << 25) | (2u << 21) | (1u << 16) | (25u << 11);
  EXPECT_FALSE(SetFileStamp(W("a.dat"), badDay));
  EXPECT_FALSE(SetFileStamp(W("a.dat"), badHour));
  EXPECT_EQ(GetFileStamp(W("a.dat")), stamp);
}

// A settings save writes what its caller changed over the file as it is
// now: other keys keep the file's value (another process's save), a key
// the file lacks or holds empty takes the held value, and the lines come
// in the caller's order with its key spelling.
TEST_F(FilesTest, SaveSettingLinesKeepsOtherWritersValues) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    // The flag in each line is true where the caller changed the value. A changed line overrides
    // the file, an unchanged one takes the file's value: with "A=9" and "B=8" in the file,
    // unchanged A becomes 9 and changed B is written as 2.
    std::vector<SettingLine> lines;
    const char* written;
    std::vector<std::string> values;  // what `lines` hold afterwards
    // When set, lines with keys the caller does not hold follow its own lines. In the last row
    // they keep their inner blanks and their order, blank lines are dropped, and the bare LF comes
    // out as CR LF.
    bool keepOthers = false;
  } cases[] = {
      {"no file: every held value", nullptr,
       {{"A", "1", false}, {"B", "2", true}}, "A=1\r\nB=2\r\n", {"1", "2"}},
      {"another writer's value kept, own change written", "A=9\r\nB=8\r\n",
       {{"A", "1", false}, {"B", "2", true}}, "A=9\r\nB=2\r\n", {"9", "2"}},
      {"keys in any case, later lines win, blanks trimmed, LF lines", "a = x\nA= y \nzz=1\n",
       {{"A", "1", false}}, "A=y\r\n", {"y"}},
      {"an empty or missing value takes the held one", "A=\r\nnoequals\r\n",
       {{"A", "1", false}, {"B", "2", false}}, "A=1\r\nB=2\r\n", {"1", "2"}},
      {"a value holding \"=\" stays whole", "A=k=v; x=y\r\n",
       {{"A", "1", false}}, "A=k=v; x=y\r\n", {"k=v; x=y"}},
      {"other keys' lines kept after the caller's, as they stood",
       "Other = 5 \r\nA=9\r\nno value line\n\r\n  \r\nb=7\r\nZ=\r\n",
       {{"A", "1", true}, {"B", "2", false}},
       "A=1\r\nB=7\r\nOther = 5 \r\nno value line\r\nZ=\r\n", {"1", "7"}, true},
  };
  // Taken by non-const reference because saving updates the lines in place, and those updated
  // values are checked too.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.winPath() + "settings.dat";
    // Without this, the file saved by the row before would be merged into the current one.
    platform::DeleteFile(path);
    if (c.file) dir.write("settings.dat", c.file);
    ASSERT_TRUE(SaveSettingLines(path, c.lines, c.keepOthers));
    EXPECT_EQ(dir.read("settings.dat"), c.written);
    std::vector<std::string> values;
    for (const SettingLine& l : c.lines) values.push_back(l.value);
    EXPECT_EQ(values, c.values);
  }
  // A folder that is missing: false, nothing written.
  std::vector<SettingLine> one = {{"A", "1", true}};
  // Unlike SaveStringToFile, this does not create the folder.
  EXPECT_FALSE(SaveSettingLines(dir.winPath() + "missing\\settings.dat", one));
}

// The last argument of CopyFileTo makes an existing target an error. MoveFileTo has no such
// choice: it refuses an existing target and leaves the source where it is.
TEST_F(FilesTest, CopyAndMove) {
  dir.write("a.txt", "A");
  dir.write("b.txt", "B");
  EXPECT_FALSE(CopyFileTo(W("a.txt"), W("b.txt"), true));
  EXPECT_EQ(dir.read("b.txt"), "B");
  EXPECT_TRUE(CopyFileTo(W("a.txt"), W("b.txt"), false));
  EXPECT_EQ(dir.read("b.txt"), "A");
  EXPECT_FALSE(MoveFileTo(W("a.txt"), W("b.txt")));
  EXPECT_TRUE(dir.exists("a.txt"));
  EXPECT_TRUE(MoveFileTo(W("a.txt"), W("c.txt")));
  EXPECT_FALSE(dir.exists("a.txt"));
  EXPECT_EQ(dir.read("c.txt"), "A");
}

// The mask applies to files and to the sub-folders entered, and the result tells whether the
// folder itself is gone. Matching files are deleted even when the result is false.
TEST_F(FilesTest, DeleteDirectoryTreeByMask) {
  dir.write("t/a.tmp", "1");
  dir.write("t/b.dat", "2");
  dir.write("t/s.tmp/x.tmp", "3");   // a folder matching the mask
  dir.write("t/s.tmp/y.dat", "4");
  dir.write("t/other/z.tmp", "5");   // a folder not matching: not visited
  EXPECT_FALSE(DeleteDirectoryTree(W("t"), "*.tmp", true));  // not empty afterwards
  EXPECT_FALSE(dir.exists("t/a.tmp"));
  EXPECT_TRUE(dir.exists("t/b.dat"));
  EXPECT_FALSE(dir.exists("t/s.tmp/x.tmp"));
  EXPECT_TRUE(dir.exists("t/s.tmp/y.dat"));
  EXPECT_TRUE(dir.exists("t/other/z.tmp"));

  // Everything, recursively; a link inside is removed, not followed.
  dir.write("outside/keep.txt", "k");
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("t/link").c_str()), 0);
  // An empty mask matches everything, and the delimiter at the end of the name does no harm.
  EXPECT_TRUE(DeleteDirectoryTree(W("t\\"), "", true));
  EXPECT_FALSE(dir.exists("t"));
  // Following the link would have emptied a folder outside the tree.
  EXPECT_EQ(dir.read("outside/keep.txt"), "k");

  dir.write("n/f", "1");
  dir.write("n/sub/g", "2");
  // "*.*" also matches names without a dot, such as "f".
  EXPECT_FALSE(DeleteDirectoryTree(W("n"), "*.*", false));  // sub-folder kept
  EXPECT_FALSE(dir.exists("n/f"));
  EXPECT_TRUE(dir.exists("n/sub/g"));
  // An empty name is refused, so it cannot end up meaning the current folder or the root.
  EXPECT_FALSE(DeleteDirectoryTree("", "*", true));
}

// After source and target come a sub-folder to start from, the recursion flag and the move flag.
TEST_F(FilesTest, CopyDirectoryTree) {
  dir.write("src/a.txt", "A");
  dir.write("src/d/b.txt", "B");
  dir.write("src/d/e/c.txt", "C");
  EXPECT_TRUE(CopyDirectoryTree(W("src\\"), W("dst\\"), "", true, false));
  EXPECT_EQ(dir.read("dst/a.txt"), "A");
  EXPECT_EQ(dir.read("dst/d/e/c.txt"), "C");
  EXPECT_TRUE(dir.exists("src/d/e/c.txt"));
  // Without recursion only the top files.
  EXPECT_TRUE(CopyDirectoryTree(W("src\\"), W("flat\\"), "", false, false));
  EXPECT_TRUE(dir.exists("flat/a.txt"));
  EXPECT_FALSE(dir.exists("flat/d"));
  // A sub-folder only.
  EXPECT_TRUE(CopyDirectoryTree(W("src\\"), W("part\\"), "d\\", true, false));
  // The sub-folder's own name is kept below the target, so src\d\b.txt arrives as part\d\b.txt.
  EXPECT_EQ(dir.read("part/d/b.txt"), "B");
  EXPECT_FALSE(dir.exists("part/a.txt"));

  // Moving does not replace: the clash fails the whole call, the rest moves,
  // and source folders stay.
  dir.write("dst2/d/b.txt", "old");
  EXPECT_FALSE(CopyDirectoryTree(W("src\\"), W("dst2\\"), "", true, true));
  EXPECT_EQ(dir.read("dst2/d/b.txt"), "old");
  EXPECT_TRUE(dir.exists("src/d/b.txt"));
  EXPECT_EQ(dir.read("dst2/a.txt"), "A");
  EXPECT_FALSE(dir.exists("src/a.txt"));
  EXPECT_TRUE(dir.exists("src/d/e"));
  // This file lies below the folder with the clash and was still moved, so one failure does not
  // end the walk.
  EXPECT_FALSE(dir.exists("src/d/e/c.txt"));
}

TEST_F(FilesTest, SpecialFolders) {
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  // TMPDIR holds a Unix path without a delimiter at the end; the result has backslashes and one at
  // the end.
  EXPECT_EQ(GetTempDir(), dir.winPath());
  if (saved.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(GetSystemDir(), "\\etc\\");
  // Kinds without a folder: the program's folder, or "" with NoFallback.
  std::string exe = GetSpecialDir(1, false);
  // An assertion, because calling back() on an empty string is undefined.
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.back(), '\\');
  EXPECT_EQ(exe, platform::ExecutableFolder());
  EXPECT_EQ(GetSpecialDir(1, true), "");
}

TEST_F(FilesTest, FormatDateTimeLanguage) {
  platform::DateTime dt =
      platform::EncodeDate(2026, 3, 7) + platform::EncodeTime(14, 5, 9, 42);  // a Saturday
  struct Case {
    const char* format;
    const char* out;
  } cases[] = {
      {"yyyymmdd", "20260307"},
      {"yyyy-mm-dd hh:nn:ss.zzz", "2026-03-07 14:05:09.042"},
      {"yy m d", "26 3 7"},
      {"h:m:s", "14:5:9"},            // "m" after an hour is the minute
      {"hh:mm", "14:05"},
      {"h:nn am/pm", "2:05 pm"},
      {"h:nn AM/PM", "2:05 PM"},
      {"h a/p", "2 p"},
      {"hh ampm", "02 PM"},
      {"mmm mmmm ddd dddd", "Mar March Sat Saturday"},
      {"ddddd", "3/7/2026"},
      {"dddddd", "Saturday, March 7, 2026"},
      {"t", "2:05 PM"},
      {"tt", "2:05:09 PM"},
      {"c", "3/7/2026 2:05:09 PM"},
      {"'yyyy' \"mm\" yyyy", "yyyy mm 2026"},
      {"[x]", "[x]"},
      {"z zz", "42 042"},             // "zz" is three digits, as "zzz"
      {"hh:nn hh ampm", "14:05 02 PM"},  // am/pm belongs to the nearest hour only
      {"h a ampm", "14 a PM"},        // the first "a" decides: here no am/pm
      {"h 'a' ampm", "2 a PM"},       // a quoted "a" is skipped
  };
  // The same letter depends on its neighbours: "mm" after "yyyy" is the month 03, but in "hh:mm"
  // it is the minute 05. An am/pm mark turns the hour to its left into the 12-hour form, so "h:nn
  // am/pm" gives 2:05 pm for 14:05.
  for (auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.out) << c.format;
  // An empty format acts like "c", the short date followed by the long time.
  EXPECT_EQ(FormatDateTime("", dt), "3/7/2026 2:05:09 PM");
  // With "c" a time of exactly midnight is left out altogether.
  EXPECT_EQ(FormatDateTime("c", platform::EncodeDate(2026, 3, 7)), "3/7/2026");  // midnight
  // Hour 0 reads as 12 on the 12-hour clock.
  EXPECT_EQ(FormatDateTime("h am/pm", platform::EncodeDate(2026, 3, 7)), "12 am");
}

TEST_F(FilesTest, ExpandDateMacros) {
  // 2026-12-17 08:09:10 UTC; TZ=UTC.
  platform::SetFixedUnixTime(1797494950.0);
  // Only the part between double quotes is a date format; the rest is copied as it stands,
  // including the blank before ".txt".
  EXPECT_EQ(ExpandDateMacros("log-\"yyyy\" .txt"), "log-2026 .txt");
  EXPECT_EQ(ExpandDateMacros("plain text"), "plain text");
  // Without a closing quote the format runs to the end of the text.
  EXPECT_EQ(ExpandDateMacros("x\"yy"), "x26");
  // Blanks just inside the quotes are dropped, and each quoted part is expanded separately.
  EXPECT_EQ(ExpandDateMacros("backup-\" yyyymmdd \"-\"hhnn\".zip"), "backup-20261217-0809.zip");
  // An empty pair of quotes is an empty format, so it gives the full date and time.
  EXPECT_EQ(ExpandDateMacros("\"\""), "12/17/2026 8:09:10 AM");
  EXPECT_EQ(ExpandDateMacros(""), "");
}

TEST_F(FilesTest, RunProgram) {
  // 99 is a value none of the programs returns, so a code that was never set stands out.
  int code = 99;
  EXPECT_TRUE(RunProgram("sh -c \"exit 5\"", code, 0, platform::kInfiniteWait));
  EXPECT_EQ(code, 5);
  code = 99;
  EXPECT_FALSE(RunProgram("no-such-program-x", code, 0, platform::kInfiniteWait));
  // -1 marks a program that did not start, apart from whatever code a started one returns.
  EXPECT_EQ(code, -1);
  // A program killed at its time-out is a failure, not a success.
  code = 99;
  // The limit is 100 milliseconds, far below the 30 seconds the program would take.
  EXPECT_FALSE(RunProgram("sleep 30", code, 0, 100));
  EXPECT_EQ(code, -1);
}

// A command may end in "|user;domain;password" and then runs under that logon. The marker file
// proves whether the program really started, so the refused attempts must come before the accepted
// one that creates it.
TEST_F(FilesTest, RunAsForm) {
  std::string marker = dir.file("ran");
  std::string cmd = "sh -c \"echo x > '" + marker + "'\"";
  int code = 99;
  // No logon source: refused, nothing started.
  EXPECT_FALSE(RunProgram(cmd + "|alice;;secret", code, 0, platform::kInfiniteWait));
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(dir.exists("ran"));

  // The test keeps its own pointer so that it can read the recorded fields after the source is
  // registered.
  auto src = std::make_shared<OneAccount>();
  platform::SetLogonSource(src);
  EXPECT_FALSE(RunProgram(cmd + "| alice ; CORP ; wrong ", code, 0, platform::kInfiniteWait));
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(dir.exists("ran"));
  EXPECT_EQ(src->lastUser, "alice");  // fields are trimmed
  EXPECT_EQ(src->lastDomain, "CORP");
  EXPECT_TRUE(RunProgram(cmd + "|alice;;secret", code, 0, platform::kInfiniteWait));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dir.exists("ran"));

  std::string out;
  EXPECT_FALSE(RunProgramCapture("echo hi|alice;;wrong", code, 0, out));
  // A refused logon leaves no output, because "echo" was never run.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(RunProgramCapture("echo hi|alice;;secret", code, 0, out));
  EXPECT_EQ(out, "hi\n");
}

TEST_F(FilesTest, RunProgramCapture) {
  int code = 99;
  std::string out = "stale";
  EXPECT_TRUE(RunProgramCapture("sh -c \"echo a; echo b >&2; echo c; exit 2\"", code, 0, out));
  // Error output is captured together with normal output, in the order in which it was written.
  EXPECT_EQ(out, "a\nb\nc\n");
  EXPECT_EQ(code, 2);

  // A grandchild holding the pipe does not keep the call waiting.
  EXPECT_TRUE(RunProgramCapture("sh -c \"sleep 60 & echo $!\"", code, 0, out));
  EXPECT_EQ(code, 0);
  // "$!" is the process id of the background sleep, so the captured text gives the process to
  // clean up.
  pid_t grandchild = static_cast<pid_t>(std::atoi(out.c_str()));
  // atoi gives 0 for text that is no number, and kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);

  // A program that closes its output but keeps running is killed: failure,
  // not exit code 0.
  EXPECT_FALSE(
      RunProgramCapture("sh -c \"echo partial; exec >/dev/null 2>&1; sleep 60\"", code, 0, out));
  EXPECT_EQ(code, -1);
  // Output read before the program was killed is kept, even though the call fails.
  EXPECT_EQ(out, "partial\n");

  out = "stale";
  EXPECT_FALSE(RunProgramCapture("no-such-program-x", code, 0, out));
  // For a program that cannot be started this call sets the code to 0, where RunProgram sets -1,
  // so callers must look at the result and not at the code.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
}

TEST(CommandLineSwitches, OverGivenParameters) {
  using V = std::vector<std::string>;
  struct Case {
    V params;
    const char* name;
    // cs asks for an exact case match. charSwitch is for values without "=": they follow the name
    // directly, as in "-p123", or come as the next parameter.
    bool cs, charSwitch;
    bool found;
    const char* value;
  } cases[] = {
      {{"--config=x.ini"}, "config", false, false, true, "x.ini"},
      {{"/CONFIG=x.ini"}, "config", false, false, true, "x.ini"},
      {{"/CONFIG=x.ini"}, "config", true, false, false, ""},
      {{"-systray"}, "systray", false, false, true, ""},
      {{"x", "-", "/a=1", "-b=2=3"}, "b", false, false, true, "2=3"},
      {{"-p123"}, "p", false, true, true, "123"},
      {{"-p", "123"}, "p", false, true, true, "123"},
      {{"-p"}, "p", false, true, true, ""},
      {{"-q", "-p", "-x"}, "p", false, true, true, "-x"},  // the next parameter, whatever it holds
      {{"systray"}, "systray", false, false, false, ""},   // no "-" or "/"
      {{}, "x", false, false, false, ""},
  };
  // The value is cleared even when the switch is not found, so "stale" never survives. In "-b=2=3"
  // only the first "=" separates, which gives "2=3", and the lone "-" before it is passed over.
  for (auto& c : cases) {
    std::string value = "stale";
    EXPECT_EQ(GetCmdLineSwitchIn(c.params, c.name, value, c.cs, c.charSwitch), c.found)
        << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  std::string v;
  // This form reads the real command line of the test program.
  EXPECT_FALSE(GetCmdLineSwitch("no-such-switch-here", v));
}

TEST(Throttle, DelayIsPaidBeforeTheNextTransfer) {
  std::vector<uint32_t> slept;
  // The waits are recorded but not carried out, so the test takes no time and can check their
  // lengths.
  platform::SetSleeper([&](uint32_t ms) { slept.push_back(ms); });
  TThrottleState off;
  ThrottleBandwidth(500, off);
  ThrottleBandwidth(500, off);
  EXPECT_TRUE(slept.empty());  // no limit

  TThrottleState st;
  st.BytesPerSecond = 1000;
  ThrottleBandwidth(500, st);
  EXPECT_TRUE(slept.empty());  // the first transfer does not wait
  ThrottleBandwidth(500, st);
  ASSERT_EQ(slept.size(), 1u);
  // 500 bytes at 1000 per second cost 500 ms, charged to the second call less the time already
  // gone by. The lower bound leaves 100 ms for a slow machine.
  EXPECT_LE(slept[0], 500u);
  EXPECT_GE(slept[0], 400u);

  // A NextTick behind the counter (also across its wrap) means no wait.
  slept.clear();
  st.NextTick = platform::TickCount() - 1000;
  ThrottleBandwidth(1, st);
  // Seen as a signed 32-bit difference, this distance is negative, so the tick counts as past. A
  // plain comparison would ask for a wait of more than 24 days.
  st.NextTick = platform::TickCount() + 0x80000010u;  // far "ahead" only without wrap care
  ThrottleBandwidth(1, st);
  EXPECT_TRUE(slept.empty());
  // This test has no fixture to put the real sleeper back.
  platform::ResetSleeper();
}

// Parts are compared as numbers from left to right, so 9.9 is below 10.0.0 although "9" sorts
// after "1" as text. What follows "-" is ignored, which is why 10.1.2 satisfies 10.1.2-99.
TEST(Versions, IsVersionAtLeast) {
  struct Case {
    const char* v;
    const char* req;
    bool ok;
  } cases[] = {
      {"10.1.2-45", "10.1.2", true}, {"10.1.1", "10.1.2", false}, {"9.9", "10.0.0", false},
      {"10.2", "10.1.9", true},      {"10.1.2", "10.1.2-99", true}, {"", "", true},
      {"1", "0.9.9", true},          {"8.5.0-4", "8.5.1", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsVersionAtLeast(c.v, c.req), c.ok) << c.v << " vs " << c.req;
}

TEST(SystemFacts, StandIns) {
  EXPECT_TRUE(IsWindowsNT());
  // Starts from a known state; with no source every logon is refused, even with the right
  // password.
  platform::SetLogonSource(nullptr);
  EXPECT_FALSE(CheckWindowsLogon("alice", "", "secret"));
  auto src = std::make_shared<OneAccount>();
  platform::SetLogonSource(src);
  EXPECT_TRUE(CheckWindowsLogon("alice", "", "secret"));
  EXPECT_FALSE(CheckWindowsLogon("alice", "", "nope"));
  // Cleared by hand, because no TearDown runs for a plain TEST.
  platform::SetLogonSource(nullptr);
  EXPECT_TRUE(EnablePrivilege("SeDebugPrivilege", true));
  // The name is looked at, so an unknown privilege is not reported as enabled.
  EXPECT_FALSE(EnablePrivilege("NoSuchPrivilege", true));
  EXPECT_FALSE(ConnectNetworkShare("\\\\host\\share", "u", "p"));
  ShellExecuteStr(0, "", "\\no\\file", "", "", 1);  // nothing happens
}
