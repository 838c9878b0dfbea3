/*
 * Writes small spam.db files into a temporary folder and checks the version and date that
 * GetBayesDatabaseInfo reads from the header line.
 */
#include <gtest/gtest.h>

#include "antispam/bayesinfo.h"
#include "antispam/spamsettings.h"
#include "core/state.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

TEST(BayesInfo, HeaderDateAndVersion) {
  core::ResetLibraryState();
  testsupport::TempDir dir;
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  antispam::LoadOrSaveSpamSettings("", 0);  // sets the anti-spam folder
  // Starting from "x" shows that a missing file clears both texts while the call still succeeds.
  std::string version = "x", date = "x";
  EXPECT_TRUE(antispam::GetBayesDatabaseInfo(version, date));  // no file
  EXPECT_EQ(version, "");
  EXPECT_EQ(date, "");

  dir.write("spam/spam.db", "WORDS\t12\t34\t2007/3/5\tv2.1 words\r\nfoo\t1\t2\r\n");
  EXPECT_TRUE(antispam::GetBayesDatabaseInfo(version, date));
  EXPECT_EQ(version, "v2.1 words");
  EXPECT_EQ(date, "3/5/2007");

  // A y/m/d date is turned round, as 2007/3/5 to 3/5/2007 above, but text such as this is kept; a
  // bare LF ends the header too.
  dir.write("spam/spam.db", "WORDS\t12\t34\tyesterday\tv3\n");
  EXPECT_TRUE(antispam::GetBayesDatabaseInfo(version, date));
  EXPECT_EQ(date, "yesterday");

  // Both texts are cut to 255 characters.
  dir.write("spam/spam.db", "WORDS\t12\t34\t" + std::string(300, 'd') + "\t" +
                                std::string(300, 'v') + "\r\n");
  EXPECT_TRUE(antispam::GetBayesDatabaseInfo(version, date));
  EXPECT_EQ(version, std::string(255, 'v'));
  EXPECT_EQ(date, std::string(255, 'd'));
  core::ResetLibraryState();
}

}  // namespace
