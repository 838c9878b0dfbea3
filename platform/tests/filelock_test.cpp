#include "platform/filelock.h"

#include <gtest/gtest.h>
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
