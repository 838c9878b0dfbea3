// The registry stand-in: default values, keys, deletion, and writers that
// run at once losing nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/registry.h"
#include "testsupport/tempdir.h"

namespace {

// Gives each test its own registry file in a fresh temporary folder. The location is passed
// through an environment variable, which must be set before the first registry call and is removed
// afterwards so that no later test uses a deleted folder.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { setenv("MA_REGISTRY_FILE", (dir.path() + "registry").c_str(), 1); }
  void TearDown() override { unsetenv("MA_REGISTRY_FILE"); }
  testsupport::TempDir dir;
};

TEST_F(Registry, DefaultValuesKeysAndDeletion) {
  const std::string k = "HKEY_CLASSES_ROOT\\Some.Class";
  EXPECT_FALSE(platform::RegistryKeyExists(k));
  ASSERT_TRUE(platform::RegistryWriteString(k, "", ""));
  EXPECT_TRUE(platform::RegistryKeyExists(k));  // an empty default value makes the key
  EXPECT_TRUE(platform::RegistryValueExists(k, ""));
  ASSERT_TRUE(platform::RegistryWriteString(k + "\\Clsid", "", "{X}"));
  // The trailing backslash is ignored: the value is read back below through the key without it.
  ASSERT_TRUE(platform::RegistryWriteString(k + "\\Clsid\\", "Named", "v=1"));
  // Key and value names are matched without regard to case.
  EXPECT_EQ(platform::RegistryReadString("hkey_classes_root\\some.class\\CLSID", ""), "{X}");
  EXPECT_EQ(platform::RegistryReadString(k + "\\Clsid", "named"), "v=1");
  EXPECT_FALSE(platform::RegistryValueExists(k + "\\Clsid", "Other"));
  // A key whose name begins like another is another key.
  ASSERT_TRUE(platform::RegistryWriteString(k + "Extra", "", "kept"));

  ASSERT_TRUE(platform::RegistryDeleteKey(k + "\\Clsid"));
  EXPECT_FALSE(platform::RegistryKeyExists(k + "\\Clsid"));
  EXPECT_TRUE(platform::RegistryKeyExists(k));
  // Writing a deep key needs no earlier write for the levels above it.
  ASSERT_TRUE(platform::RegistryWriteString(k + "\\Deep\\Er", "x", "1"));
  ASSERT_TRUE(platform::RegistryDeleteKey(k));  // with everything below it
  EXPECT_FALSE(platform::RegistryKeyExists(k));
  EXPECT_FALSE(platform::RegistryKeyExists(k + "\\Deep\\Er"));
  EXPECT_EQ(platform::RegistryReadString(k + "Extra", ""), "kept");
  // Deleting a key that is not there counts as success.
  ASSERT_TRUE(platform::RegistryDeleteKey("HKEY_CLASSES_ROOT\\Not.There"));

  // A line break would make a line of its own: refused, nothing written.
  EXPECT_FALSE(platform::RegistryWriteString(k, "v", "a\nHKEY_CLASSES_ROOT\\Evil\\@=x"));
  // An equals sign is refused in a value's name, though the value v=1 above may hold one.
  EXPECT_FALSE(platform::RegistryWriteString(k, "a=b", "x"));
  EXPECT_FALSE(platform::RegistryKeyExists("HKEY_CLASSES_ROOT\\Evil"));
  // The key was deleted above, so its absence shows that the refused writes did not create even an
  // empty key.
  EXPECT_FALSE(platform::RegistryKeyExists(k));
}

// The eight threads use different keys but share one registry file. If a writer saved its copy
// without seeing another's change, that change would vanish.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      // Each value is distinct, such as 307 for v7 of T3, so a lost or misplaced write shows up in
      // the reads below.
      for (int i = 0; i < 25; i++)
        platform::RegistryWriteString("HKEY_CLASSES_ROOT\\T" + std::to_string(t),
                                      "v" + std::to_string(i), std::to_string(t * 100 + i));
    });
  // All writers must be done before the values are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < 25; i++)
      EXPECT_EQ(platform::RegistryReadString("HKEY_CLASSES_ROOT\\T" + std::to_string(t),
                                             "v" + std::to_string(i)),
                std::to_string(t * 100 + i));
}

}  // namespace
