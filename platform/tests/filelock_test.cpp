#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "testsupport/tempdir.h"

namespace {

using platform::FileLock;
using platform::LockMode;

// The note a holder leaves in the lock file: only while held, read by the
// next holder in another process, kept apart from the store file's data.
TEST(FileLockNote, TheNextHolderReadsWhatTheLastOneNoted) {
  testsupport::TempDir dir;
  const std::string file = dir.winPath() + "queue.dat";
  dir.write("queue.dat", "data");
  std::string note;
  {
    FileLock none;
    EXPECT_FALSE(none.WriteNote("x"));
    EXPECT_FALSE(none.ReadNote(note));
  }
  {
    FileLock lock(file, LockMode::Exclusive);
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(lock.ReadNote(note));
    EXPECT_EQ(note, "");  // a new lock file holds nothing
    ASSERT_TRUE(lock.WriteNote("0001 first"));
    // A nested lock of the same thread sees the same note.
    FileLock nested(file, LockMode::Exclusive);
    ASSERT_TRUE(nested.ReadNote(note));
    EXPECT_EQ(note, "0001 first");
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock lock(file, LockMode::Exclusive);
    std::string seen;
    const bool ok = lock.ReadNote(seen) && seen == "0001 first" && lock.WriteNote("0002 child");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FileLock lock(file, LockMode::Shared);
  ASSERT_TRUE(lock.ReadNote(note, 4));
  EXPECT_EQ(note, "0002");  // at most the bytes asked for
  std::string data;
  ASSERT_TRUE(platform::ReadWholeFile(file, data));
  EXPECT_EQ(data, "data");
}

}  // namespace

// A child forked while its thread holds a lock shares the open lock file,
// and with it the lock: a lock the child takes must still be its own, and
// giving up what it inherited must leave the parent's lock.
TEST(FileLockFork, AChildForkedUnderALockTakesItsOwn) {
  testsupport::TempDir dir;
  dir.write("queue.dat", "data");
  const std::string file = dir.winPath() + "queue.dat";
  platform::FileLock parent;
  ASSERT_TRUE(parent.Lock(file, platform::LockMode::Exclusive));
  ASSERT_TRUE(parent.WriteNote("parent"));
  int got[2];
  ASSERT_EQ(::pipe(got), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(got[0]);
    platform::FileLock lock(file, platform::LockMode::Exclusive);
    const bool ok = lock.held() && lock.WriteNote("child!");
    const char byte = ok ? 'y' : 'n';
    const bool told = ::write(got[1], &byte, 1) == 1;
    lock.Unlock();
    parent.Unlock();  // only the child's copy of what it inherited
    _exit(told ? 0 : 1);
  }
  ::close(got[1]);
  // While the parent holds the lock the child waits.
  pollfd p{got[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the child took a lock the parent holds";
  std::string note;
  ASSERT_TRUE(parent.ReadNote(note, 6));
  EXPECT_EQ(note, "parent");
  parent.Unlock();
  char byte = 0;
  EXPECT_EQ(::read(got[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  ::close(got[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  platform::FileLock after(file, platform::LockMode::Exclusive);
  ASSERT_TRUE(after.ReadNote(note, 6));
  EXPECT_EQ(note, "child!");
}
