// Names of IMAP message files and the folder's empty flags file.
#include "store/imapfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/state.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "store/folders.h"
#include "testsupport/tempdir.h"

namespace {

TEST(ImapFiles, MessageNamesAndFlagsFile) {
  core::ResetLibraryState();
  platform::SetFixedUnixTime(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  testsupport::TempDir dir;
  const std::string folder = dir.winPath() + "box\\inbox\\";

  EXPECT_EQ(store::MakeIMAPMessageFileName(folder + "x", true), folder + "x.imap");
  const std::string a = store::MakeIMAPMessageFileName(folder, false);
  const std::string b = store::MakeIMAPMessageFileName(folder, false);
  EXPECT_EQ(a, folder + "202311142213200001.imap");
  EXPECT_EQ(b, folder + "202311142213200002.imap");
  // The folder was made; the claimed extension-less names are not left.
  EXPECT_TRUE(dir.exists("box/inbox"));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::ListFolder(folder, "*", entries));
  EXPECT_TRUE(entries.empty());

  dir.write("box/inbox/flagsext.dat", "old flags");
  EXPECT_TRUE(store::ClearFolderFlagsFile(folder));
  EXPECT_EQ(dir.read("box/inbox/flagsext.dat"), "");
  // Once empty, the file is left as it is (no new file per delivery).
  struct stat before {}, after {};
  ASSERT_EQ(::stat(dir.file("box/inbox/flagsext.dat").c_str(), &before), 0);
  EXPECT_TRUE(store::ClearFolderFlagsFile(folder));
  ASSERT_EQ(::stat(dir.file("box/inbox/flagsext.dat").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  dir.write("box/inbox/flagsext.dat", "x");
  EXPECT_TRUE(store::ClearFolderFlagsFile(folder));
  EXPECT_EQ(dir.read("box/inbox/flagsext.dat"), "");
  EXPECT_TRUE(store::ClearFolderFlagsFile(dir.winPath() + "new\\sub"));  // created, "\" added
  EXPECT_EQ(dir.read("new/sub/flagsext.dat"), "");
  platform::ResetClock();
  core::ResetLibraryState();
}

}  // namespace
