#include "platform/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/datetime.h"
#include "testsupport/child.h"
#include "testsupport/tempdir.h"

using namespace platform;
using testsupport::TempDir;

namespace {

// Names of the folder's entries, for comparing listings.
std::vector<std::string> Names(const std::vector<DirEntry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.name);
  return out;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  TempDir dir;
  std::string W(const std::string& rel) const { return dir.winPath() + rel; }
};

}  // namespace

TEST_F(FsTest, WindowsFormPathsReachTheLinuxFile) {
  // Backslashes and a drive prefix are mapped when the file is touched.
  ASSERT_TRUE(WriteFileAtomic("C:" + W("a.txt"), "abc"));
  EXPECT_EQ(dir.read("a.txt"), "abc");
  std::string back;
  ASSERT_TRUE(ReadWholeFile(dir.file("a.txt"), back));  // "/" form works as well
  EXPECT_EQ(back, "abc");
}

TEST_F(FsTest, ReadWholeFileKeepsEveryByte) {
  std::string bytes("a\0b\r\n\xff", 6);
  bytes += std::string(200000, 'x');
  dir.write("bin.dat", bytes);
  std::string out = "junk";
  ASSERT_TRUE(ReadWholeFile(W("bin.dat"), out));
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(ReadWholeFile(W("missing.dat"), out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ReadWholeFile(dir.winPath(), out));  // a folder is not a file
  EXPECT_FALSE(ReadWholeFile("", out));
}

TEST_F(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  dir.write("s.cfg", std::string(1000, 'o'));
  chmod(dir.file("s.cfg").c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(W("s.cfg"), "new"));
  EXPECT_EQ(dir.read("s.cfg"), "new");
  struct stat st;
  ASSERT_EQ(stat(dir.file("s.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // permission bits kept
  if (geteuid() == 0) {  // the owner is kept too, where the process may set it
    ASSERT_EQ(chown(dir.file("s.cfg").c_str(), 12345, 12345), 0);
    ASSERT_TRUE(WriteFileAtomic(W("s.cfg"), "again"));
    ASSERT_EQ(stat(dir.file("s.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12345u);
  }
  std::vector<DirEntry> list;
  ASSERT_TRUE(ListFolder(dir.winPath(), "", list));
  EXPECT_EQ(Names(list), std::vector<std::string>{"s.cfg"});
  // A missing folder is not created: false and nothing written.
  EXPECT_FALSE(WriteFileAtomic(W("no\\s.cfg"), "x"));
  EXPECT_FALSE(dir.exists("no"));
  // An empty text makes an empty file.
  ASSERT_TRUE(WriteFileAtomic(W("s.cfg"), ""));
  EXPECT_EQ(FileSize(W("s.cfg")), 0);
}

TEST_F(FsTest, WholeWritesTakeNamesOfAnyAllowedLength) {
  // The temporary file beside a 250-character name must not be longer than
  // a folder entry may be.
  const std::string name(250, 'n');
  ASSERT_TRUE(WriteFileAtomic(W(name), "first"));
  EXPECT_EQ(dir.read(name), "first");
  ASSERT_TRUE(WriteFileAtomic(W(name), "second"));
  EXPECT_EQ(dir.read(name), "second");
  const std::string copy(249, 'c');
  EXPECT_TRUE(CopyFile(W(name), W(copy), false));
  EXPECT_EQ(dir.read(copy), "second");
  std::vector<DirEntry> list;
  ASSERT_TRUE(ListFolder(dir.winPath(), "", list));
  EXPECT_EQ(list.size(), 2u);  // no temporary file left behind
}

TEST_F(FsTest, AtomicWriteFailureKeepsTheOldFile) {
  // A write error after the temporary file was opened: the file-size limit
  // makes the write fail with EFBIG.
  dir.write("s.cfg", "old contents");
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const FsResult r = TryWriteFileAtomic(W("s.cfg"), std::string(5000, 'n'));
  const bool written = WriteFileAtomic(W("s.cfg"), std::string(5000, 'n'));
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), EFBIG);
  EXPECT_NE(r.message().find("s.cfg"), std::string::npos) << r.message();
  EXPECT_FALSE(written);
  EXPECT_EQ(dir.read("s.cfg"), "old contents");
  std::vector<DirEntry> list;
  ASSERT_TRUE(ListFolder(dir.winPath(), "", list));
  EXPECT_EQ(Names(list), std::vector<std::string>{"s.cfg"});  // temporary file removed
  // The target is a folder: refused, folder untouched.
  dir.write("d/keep.txt", "k");
  EXPECT_FALSE(WriteFileAtomic(W("d"), "x"));
  EXPECT_EQ(dir.read("d/keep.txt"), "k");
}

TEST_F(FsTest, FileHandleModes) {
  File f;
  EXPECT_FALSE(f.Open(W("x.dat"), OpenMode::Read));
  EXPECT_FALSE(f.Open(W("x.dat"), OpenMode::ReadWrite));
  ASSERT_TRUE(f.Open(W("x.dat"), OpenMode::OpenAlways));
  ASSERT_TRUE(f.TryWrite("hello world"));
  uint64_t size = 0, at = 0;
  ASSERT_TRUE(f.TrySize(size));
  EXPECT_EQ(size, 11u);
  ASSERT_TRUE(f.TryPosition(at));
  EXPECT_EQ(at, 11u);
  ASSERT_TRUE(f.TryWriteAt(6, "WORLD", 5));
  char buf[5];
  size_t got = 0;
  ASSERT_TRUE(f.TryReadAt(0, buf, 5, got));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(f.TryReadAt(9, buf, 5, got));
  EXPECT_EQ(got, 2u);  // short read at the end
  ASSERT_TRUE(f.TrySeek(6, at));
  EXPECT_EQ(at, 6u);
  ASSERT_TRUE(f.TryRead(buf, 5, got));
  EXPECT_EQ(std::string(buf, got), "WORLD");
  ASSERT_TRUE(f.TryRead(buf, 5, got));
  EXPECT_EQ(got, 0u);  // 0 at the end
  ASSERT_TRUE(f.TryTruncate(5));
  ASSERT_TRUE(f.TrySeekToEnd(at));
  EXPECT_EQ(at, 5u);
  ASSERT_TRUE(f.TrySync());
  f.Close();
  EXPECT_EQ(dir.read("x.dat"), "hello");

  ASSERT_TRUE(f.Open(W("x.dat"), OpenMode::Append));
  ASSERT_TRUE(f.TryWrite("++"));
  ASSERT_TRUE(f.Open(W("x.dat"), OpenMode::OpenAlways));  // contents kept
  std::string rest;
  ASSERT_TRUE(f.TryReadRest(rest));
  EXPECT_EQ(rest, "hello++");
  ASSERT_TRUE(f.Open(W("x.dat"), OpenMode::Create));  // emptied
  ASSERT_TRUE(f.TrySize(size));
  EXPECT_EQ(size, 0u);
  File moved = std::move(f);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(moved.IsOpen());

  EXPECT_FALSE(f.Open(dir.winPath(), OpenMode::Read));  // a folder
  ASSERT_TRUE(AppendToFile(W("y.log"), "a"));  // created when missing
  ASSERT_TRUE(AppendToFile(W("y.log"), "b"));
  EXPECT_EQ(dir.read("y.log"), "ab");
}

// A locked open waits for the holder in another process. When the holder
// deleted or replaced the file meanwhile, the waiter ends up holding the
// file the path names now (not one nobody reads any more); Create empties
// the file only once it holds the lock.
TEST_F(FsTest, LockedOpenHoldsTheFileThePathNamesOnceLocked) {
  struct Case {
    const char* what;
    OpenMode mode;
    void (*change)(const TempDir&);
    bool opens;
    const char* seen;  // the waiter's contents
  };
  const Case cases[] = {
      {"kept", OpenMode::OpenAlways, [](const TempDir&) {}, true, "old"},
      {"deleted, created again", OpenMode::OpenAlways,
       [](const TempDir& d) { ::unlink(d.file("q.dat").c_str()); }, true, ""},
      {"deleted, not created", OpenMode::ReadWrite,
       [](const TempDir& d) { ::unlink(d.file("q.dat").c_str()); }, false, ""},
      {"replaced", OpenMode::ReadWrite,
       [](const TempDir& d) {
         d.write("new.tmp", "new");
         ::rename(d.file("new.tmp").c_str(), d.file("q.dat").c_str());
       },
       true, "new"},
      {"written, then emptied by the waiter", OpenMode::Create,
       [](const TempDir& d) {
         const int fd = ::open(d.file("q.dat").c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "more", 4);
         ::close(fd);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("q.dat", "old");
    File waiter;
    FsResult opened;
    const testsupport::LockHolding held = testsupport::WhileAnotherProcessHoldsTheLock(
        W("q.dat"),
        [&] {
          c.change(dir);
          return 0;
        },
        [&] { opened = waiter.TryOpenLocked(W("q.dat"), c.mode); });
    EXPECT_TRUE(held.waiterSeen);
    EXPECT_EQ(held.holderExit, 0);
    ASSERT_EQ(opened.ok(), c.opens) << opened.message();
    if (!c.opens) {
      EXPECT_EQ(opened.error(), ENOENT);
      continue;
    }
    struct stat now;
    ASSERT_EQ(::stat(dir.file("q.dat").c_str(), &now), 0);
    uint64_t device = 0, inode = 0, size = 0;
    int64_t ns = 0;
    ASSERT_TRUE(waiter.Identity(device, inode));
    EXPECT_EQ(inode, static_cast<uint64_t>(now.st_ino));
    EXPECT_EQ(device, static_cast<uint64_t>(now.st_dev));
    ASSERT_TRUE(waiter.OpenedSizeAndTimeNs(size, ns));
    EXPECT_EQ(size, std::string(c.seen).size());
    std::string rest;
    ASSERT_TRUE(waiter.TryReadRest(rest));
    EXPECT_EQ(rest, c.seen);
    // Held: a second locked open (here another thread's) waits for it.
    File other;
    std::atomic<bool> got{false};
    std::thread second([&] {
      got = other.TryOpenLocked(W("q.dat"), OpenMode::ReadWrite).ok();
    });
    usleep(50000);
    EXPECT_FALSE(got);
    waiter.Close();
    second.join();
    EXPECT_TRUE(got);
  }
}

// A note kept with the file: read back through another open, gone with a
// file that replaced it.
TEST_F(FsTest, NotesKeptWithTheFile) {
  File f;
  std::string note;
  EXPECT_FALSE(f.WriteNote("t", "x"));  // not open
  ASSERT_TRUE(f.Open(W("n.dat"), OpenMode::OpenAlways));
  EXPECT_FALSE(f.ReadNote("t", note));
  ASSERT_TRUE(f.WriteNote("t", "first note"));
  ASSERT_TRUE(f.WriteNote("t", "second"));
  File g;
  ASSERT_TRUE(g.Open(W("n.dat"), OpenMode::Read));
  ASSERT_TRUE(g.ReadNote("t", note));
  EXPECT_EQ(note, "second");
  EXPECT_FALSE(g.ReadNote("t", note, 3));  // longer than asked for
  EXPECT_EQ(note, "");
  ASSERT_TRUE(WriteFileAtomic(W("n.dat"), "data"));
  ASSERT_TRUE(g.Open(W("n.dat"), OpenMode::Read));
  EXPECT_FALSE(g.ReadNote("t", note));
}

TEST_F(FsTest, FailedOperationsOnAnOpenFileAreResults) {
  // A closed file: every operation fails with EBADF.
  File f;
  uint64_t n = 0;
  std::string rest = "old";
  EXPECT_EQ(f.TrySeek(0, n).error(), EBADF);
  EXPECT_EQ(f.TrySeekToEnd(n).error(), EBADF);
  EXPECT_EQ(f.TryPosition(n).error(), EBADF);
  EXPECT_EQ(f.TrySize(n).error(), EBADF);
  EXPECT_EQ(f.TryTruncate(0).error(), EBADF);
  EXPECT_EQ(f.TrySync().error(), EBADF);
  EXPECT_EQ(f.TryWriteAt(0, "x", 1).error(), EBADF);
  EXPECT_EQ(f.TryReadRest(rest).error(), EBADF);
  EXPECT_EQ(rest, "");
  // A file open for reading takes no write and no truncation, and says which.
  dir.write("ro.txt", "abc");
  ASSERT_TRUE(f.Open(W("ro.txt"), OpenMode::Read));
  FsResult r = f.TryWrite("x");
  EXPECT_EQ(r.error(), EBADF);
  EXPECT_NE(r.message().find("write"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find("ro.txt"), std::string::npos) << r.message();
  EXPECT_FALSE(f.TryTruncate(0));
  f.Close();
  EXPECT_EQ(dir.read("ro.txt"), "abc");
  // A full device: the write fails after the open; the conveniences say false.
  ASSERT_EQ(access("/dev/full", W_OK), 0) << "/dev/full is part of every Linux system";
  ASSERT_TRUE(f.Open("/dev/full", OpenMode::ReadWrite));
  r = f.TryWrite("x");
  EXPECT_EQ(r.error(), ENOSPC);
  EXPECT_NE(r.message().find("/dev/full"), std::string::npos) << r.message();
  EXPECT_FALSE(AppendToFile("/dev/full", "x"));
}

TEST_F(FsTest, TryFormsAnswerEveryFailureWithoutThrowing) {
  // Open failures carry the reason.
  File f;
  FsResult r = f.TryOpen(W("missing\\x.txt"), OpenMode::Create);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), ENOENT);
  EXPECT_NE(r.message().find("x.txt"), std::string::npos);
  std::string out = "old";
  r = TryReadWholeFile(W("none.txt"), out);
  EXPECT_EQ(r.error(), ENOENT);
  EXPECT_EQ(out, "");
  EXPECT_EQ(TryWriteFileAtomic(W("missing\\x.txt"), "x").error(), ENOENT);
  EXPECT_FALSE(TryWriteFileAtomic(dir.winPath(), "x"));
  EXPECT_FALSE(TryReadWholeFile(dir.winPath(), out));
  // A write to a file open for reading, a read of a closed file.
  dir.write("r.txt", "abc");
  ASSERT_TRUE(f.TryOpen(W("r.txt"), OpenMode::Read));
  EXPECT_EQ(f.TryWrite("x").error(), EBADF);
  size_t got = 7;
  char buf[8];
  ASSERT_TRUE(f.TryReadAt(1, buf, sizeof buf, got));
  EXPECT_EQ(std::string(buf, got), "bc");
  f.Close();
  EXPECT_EQ(f.TryRead(buf, sizeof buf, got).error(), EBADF);
  EXPECT_EQ(got, 0u);
  // Success paths.
  ASSERT_TRUE(TryAppendToFile(W("a.log"), "1"));
  ASSERT_TRUE(TryAppendToFile(W("a.log"), "2"));
  ASSERT_TRUE(TryWriteFileAtomic(W("w.txt"), "whole"));
  ASSERT_TRUE(TryReadWholeFile(W("a.log"), out));
  EXPECT_EQ(out, "12");
  EXPECT_EQ(dir.read("w.txt"), "whole");
  EXPECT_EQ(FsResult().message(), "");
  // Write errors after the open.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(TryAppendToFile("/dev/full", "x").error(), ENOSPC);
    ASSERT_TRUE(f.TryOpen("/dev/full", OpenMode::ReadWrite));
    EXPECT_EQ(f.TryWrite("x").error(), ENOSPC);
    EXPECT_EQ(f.TryWriteAt(0, "x", 1).error(), ENOSPC);
  }
}

TEST_F(FsTest, FactsAndTimes) {
  dir.write("f.txt", "12345");
  FileInfo info;
  ASSERT_TRUE(GetFileInfo(W("f.txt"), info));
  EXPECT_FALSE(info.isDir);
  EXPECT_EQ(info.size, 5u);
  EXPECT_TRUE(PathExists(W("f.txt")));
  EXPECT_TRUE(IsFile(W("f.txt")));
  EXPECT_FALSE(IsDirectory(W("f.txt")));
  EXPECT_TRUE(IsDirectory(dir.winPath()));
  EXPECT_FALSE(IsFile(dir.winPath()));
  EXPECT_FALSE(PathExists(W("nope")));
  EXPECT_EQ(FileSize(W("nope")), -1);
  EXPECT_EQ(FileModTime(W("nope")), 0);
  EXPECT_EQ(FileModTimeNs(W("nope")), 0);

  // 2021-03-04 05:06:08 local (TZ=UTC here).
  DateTime t = EncodeDate(2021, 3, 4) + EncodeTime(5, 6, 8);
  ASSERT_TRUE(SetFileModTime(W("f.txt"), t));
  EXPECT_NEAR(FileModTime(W("f.txt")), t, 1.0 / 86400000.0);
  EXPECT_EQ(FileModTimeNs(W("f.txt")), 1614834368LL * 1000000000LL);
  EXPECT_FALSE(SetFileModTime(W("nope"), t));

  // An open file's size and time: as the open saw them, and as they are now.
  File f;
  ASSERT_TRUE(f.Open(W("f.txt"), OpenMode::ReadWrite));
  uint64_t openedSize = 0, size = 0;
  int64_t openedNs = 0, ns = 0;
  ASSERT_TRUE(f.OpenedSizeAndTimeNs(openedSize, openedNs));
  EXPECT_EQ(openedSize, 5u);
  EXPECT_EQ(openedNs, 1614834368LL * 1000000000LL);
  ASSERT_TRUE(f.TryWriteAt(5, "678", 3).ok());
  ASSERT_TRUE(f.SizeAndTimeNs(size, ns));
  EXPECT_EQ(size, 8u);
  EXPECT_NE(ns, openedNs);
  ASSERT_TRUE(f.OpenedSizeAndTimeNs(openedSize, openedNs));
  EXPECT_EQ(openedSize, 5u);
  f.Close();
  EXPECT_FALSE(f.OpenedSizeAndTimeNs(openedSize, openedNs));
}

TEST_F(FsTest, FoldersAndTreeDeletion) {
  EXPECT_TRUE(CreateFolders(W("a\\b\\c\\")));
  EXPECT_TRUE(IsDirectory(W("a\\b\\c")));
  EXPECT_TRUE(CreateFolders(W("a\\b")));  // already there
  EXPECT_FALSE(CreateFolder(W("a")));     // exists: not created
  dir.write("file", "x");
  EXPECT_FALSE(CreateFolders(W("file\\sub")));  // a file in the way
  EXPECT_FALSE(RemoveFolder(W("a")));           // not empty
  dir.write("a/b/c/deep.txt", "d");

  // A link inside the tree is removed, its target is not followed.
  dir.write("outside/keep.txt", "k");
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/b/link").c_str()), 0);
  EXPECT_TRUE(DeleteTree(W("a\\")));
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_EQ(dir.read("outside/keep.txt"), "k");
  EXPECT_TRUE(DeleteTree(W("a")));  // nothing left: true
  EXPECT_FALSE(DeleteTree(""));
  EXPECT_FALSE(DeleteTree("\\"));
}

TEST_F(FsTest, ListFolderWithMasks) {
  for (auto n : {"A.TXT", "b.txt", "c.dat", "noext", "x.tar.gz"}) dir.write(n, "1");
  dir.write("sub/in.txt", "2");
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"A.TXT", "b.txt", "c.dat", "noext", "sub", "x.tar.gz"}},
      {"*.*", {"A.TXT", "b.txt", "c.dat", "noext", "sub", "x.tar.gz"}},
      {"*.txt", {"A.TXT", "b.txt"}},
      {"?.dat", {"c.dat"}},
      {"no*.*", {"noext"}},
      {"*.gz", {"x.tar.gz"}},
      {"s?b", {"sub"}},
      {"zz*", {}},
  };
  for (auto& c : cases) {
    std::vector<DirEntry> list;
    ASSERT_TRUE(ListFolder(dir.winPath(), c.mask, list)) << c.mask;
    EXPECT_EQ(Names(list), c.names) << c.mask;
  }
  std::vector<DirEntry> list;
  ASSERT_TRUE(ListFolder(dir.winPath(), "sub", list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].isDir);
  EXPECT_FALSE(ListFolder(W("missing"), "*", list));
}

TEST_F(FsTest, MoveCopyDelete) {
  dir.write("a.txt", "A");
  dir.write("b.txt", "B");
  EXPECT_FALSE(MoveFile(W("a.txt"), W("b.txt")));  // destination exists
  EXPECT_EQ(dir.read("b.txt"), "B");
  EXPECT_TRUE(MoveFile(W("a.txt"), W("b.txt"), true));
  EXPECT_EQ(dir.read("b.txt"), "A");
  EXPECT_FALSE(dir.exists("a.txt"));
  EXPECT_FALSE(MoveFile(W("a.txt"), W("c.txt")));  // source missing
  dir.write("d1/x", "x");
  EXPECT_TRUE(MoveFile(W("d1"), W("d2")));  // folders move too
  EXPECT_EQ(dir.read("d2/x"), "x");

  DateTime t = EncodeDate(2020, 1, 2) + EncodeTime(3, 4, 6);
  ASSERT_TRUE(SetFileModTime(W("b.txt"), t));
  EXPECT_TRUE(CopyFile(W("b.txt"), W("c.txt"), true));
  EXPECT_EQ(dir.read("c.txt"), "A");
  EXPECT_NEAR(FileModTime(W("c.txt")), t, 1.0 / 86400000.0);  // write time copied
  dir.write("c.txt", "old");
  EXPECT_FALSE(CopyFile(W("b.txt"), W("c.txt"), true));
  EXPECT_EQ(dir.read("c.txt"), "old");
  EXPECT_TRUE(CopyFile(W("b.txt"), W("c.txt"), false));
  EXPECT_EQ(dir.read("c.txt"), "A");
  EXPECT_FALSE(CopyFile(W("b.txt"), W("b.txt"), false));  // onto itself
  EXPECT_EQ(dir.read("b.txt"), "A");
  EXPECT_FALSE(CopyFile(W("missing"), W("e.txt"), false));
  EXPECT_FALSE(CopyFile(W("d2"), W("e.txt"), false));  // a folder

  EXPECT_TRUE(DeleteFile(W("c.txt")));
  EXPECT_FALSE(DeleteFile(W("c.txt")));
  EXPECT_FALSE(DeleteFile(W("d2")));  // folders are not deleted by it
}

// A file without a name: invisible while written, named whole by
// TryLinkAs (never over another file), and gone when closed unnamed or
// when its process is killed before naming it.
TEST_F(FsTest, UnnamedFilesAreNamedWholeOrVanish) {
  std::vector<DirEntry> listing;
  {
    File f;
    ASSERT_TRUE(f.TryOpenUnnamed(dir.winPath()).ok());
    ASSERT_TRUE(f.TryWrite("whole message").ok());
    ASSERT_TRUE(ListFolder(dir.winPath(), "*", listing));
    EXPECT_TRUE(listing.empty());
    dir.write("taken.txt", "other");
    const FsResult taken = f.TryLinkAs(W("taken.txt"));
    EXPECT_EQ(taken.error(), EEXIST);
    EXPECT_EQ(dir.read("taken.txt"), "other");
    ASSERT_TRUE(f.TryLinkAs(W("m.txt")).ok());
    EXPECT_EQ(dir.read("m.txt"), "whole message");
  }
  {
    File f;
    ASSERT_TRUE(f.TryOpenUnnamed(dir.winPath()).ok());
    ASSERT_TRUE(f.TryWrite("dropped").ok());
  }
  EXPECT_FALSE(File().TryOpenUnnamed(W("missing")).ok());
  EXPECT_FALSE(File().TryLinkAs(W("x.txt")).ok());  // nothing open

  // A writer killed halfway leaves nothing behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    File f;
    if (f.TryOpenUnnamed(dir.winPath()).ok() && f.TryWrite(std::string(100000, 'h')).ok())
      ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not write";
  ASSERT_TRUE(ListFolder(dir.winPath(), "*", listing));
  std::vector<std::string> names = Names(listing);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m.txt", "taken.txt"}));
}

// Leftovers of killed writers go once they are older than the age given;
// younger ones, other files, folders and links stay. Extra endings count
// without regard to case.
TEST_F(FsTest, StaleTemporariesAndWorkingNamesAreRemoved) {
  struct Entry {
    std::string name;
    bool old;
    bool removedPlain;   // by the plain form
    bool removedExtra;   // with the endings ".part" and ".tm$"
  } entries[] = {
      {".users.cfg.~Ab12Cd", true, true, true},
      {".users.cfg.~Zz99Yy", false, false, false},
      {"~deliver-1-2-3.part", true, false, true},
      {"~deliver-1-2-4.part", false, false, false},
      {"2026121000000001.TM$", true, false, true},
      {"2026121000000001.tmp", true, false, false},
      {"users.cfg", true, false, false},
      {".~Ab12Cd", true, false, false},  // too short for the pattern
      {"part", true, false, false},
  };
  for (const bool extra : {false, true}) {
    SCOPED_TRACE(extra ? "with endings" : "plain");
    const std::string folder = extra ? "b" : "a";
    ASSERT_TRUE(CreateFolders(W(folder + "\\dir.part\\")));
    for (const Entry& e : entries) {
      const std::string rel = folder + "/" + e.name;
      dir.write(rel, "x");
      if (e.old) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 120, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(rel).c_str(), times, 0), 0);
      }
    }
    ASSERT_EQ(symlink("nowhere", dir.file(folder + "/link.part").c_str()), 0);
    const std::string_view endings[] = {".part", ".tm$"};
    const int removed = extra ? RemoveStaleTempFiles(W(folder), 60, endings)
                              : RemoveStaleTempFiles(W(folder), 60);
    int expected = 0;
    for (const Entry& e : entries) {
      const bool gone = extra ? e.removedExtra : e.removedPlain;
      expected += gone;
      EXPECT_EQ(dir.exists(folder + "/" + e.name), !gone) << e.name;
    }
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(IsDirectory(W(folder + "\\dir.part")));
    struct stat st;
    EXPECT_EQ(lstat(dir.file(folder + "/link.part").c_str(), &st), 0);
  }
}

TEST(FsSpecialFolders, WindowsFormWithTrailingBackslash) {
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TempFolder(), "\\var\\tmp\\");
  unsetenv("TMPDIR");
  EXPECT_EQ(TempFolder(), "\\tmp\\");
  if (!saved.empty()) setenv("TMPDIR", saved.c_str(), 1);
  std::string exe = ExecutableFolder();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.back(), '\\');
  EXPECT_TRUE(IsDirectory(exe));
  EXPECT_EQ(HostsFilePath(), "\\etc\\hosts");
}

// A locked open that does not wait: refused at once while another open
// holds the lock (error EWOULDBLOCK), taken once that open closed, and
// ENOENT for a file deleted meanwhile.
TEST_F(FsTest, LockedOpenWithoutWaiting) {
  dir.write("q.dat", "held");
  File holder, other;
  ASSERT_TRUE(holder.TryOpenLocked(W("q.dat"), OpenMode::ReadWrite));
  const FsResult refused = other.TryOpenLocked(W("q.dat"), OpenMode::ReadWrite, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  EXPECT_FALSE(other.IsOpen());
  holder.Close();
  ASSERT_TRUE(other.TryOpenLocked(W("q.dat"), OpenMode::ReadWrite, false));
  other.Close();
  ::unlink(dir.file("q.dat").c_str());
  EXPECT_EQ(other.TryOpenLocked(W("q.dat"), OpenMode::ReadWrite, false).error(), ENOENT);
}
