// Packages between the builds: what the earlier writer packs the current
// reader unpacks and the other way round, and hostile entry names are kept
// inside the target folder by both readers.
#include "earlier/packages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "earlier/library.h"
#include "store/packages.h"
#include "testsupport/tempdir.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// A stored (uncompressed) version-2 package with the given entries, written
// from the format: "QPAK", 5, flag 0, version 2, then name length, name,
// 32-bit size, data.
std::string RawPackage(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto le32 = [](int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  std::string out = "QPAK" + le32(5) + std::string(1, '\0') + le32(2);
  for (const auto& [name, data] : entries) {
    out += static_cast<char>(name.size());
    out += name;
    out += le32(static_cast<int32_t>(data.size()));
    out += data;
  }
  return out;
}

class EarlierPackages : public ::testing::Test {
 protected:
  void SetUp() override { earlier::ResetEarlierState(); }
  void TearDown() override { core::ResetLibraryState(); }
  TempDir dir;
  std::string W(const std::string& rel) const { return dir.winPath() + rel; }
};

TEST_F(EarlierPackages, EachBuildReadsTheOthersPackages) {
  dir.write("src/a.txt", "alpha");
  dir.write("src/sub/b.dat", std::string(5000, 'b'));
  dir.write("src/big.bin", std::string(20000, 'x'));
  dir.write("src/skip.tmp", "left out");

  struct Case {
    const char* what;
    bool earlierWriter;
    bool compress;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"earlier writer, stored", true, false,
       {"a.txt", "sub/b.dat", "big.bin"}, {"skip.tmp"}},
      {"earlier writer, compressed", true, true,
       {"a.txt", "sub/b.dat", "big.bin"}, {"skip.tmp"}},
      // The current writer's size limit leaves big.bin out; the earlier
      // reader reads the result like any other package.
      {"current writer with a size limit", false, true,
       {"a.txt", "sub/b.dat"}, {"skip.tmp", "big.bin"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pkg = W("p" + std::to_string(n) + ".pkg");
    const std::string src = dir.winPath() + "src";
    bool built = c.earlierWriter
                     ? earlier::BuildPackage(pkg, src, false, true, " *.TMP ;; ", c.compress, "")
                     : store::BuildPackage(pkg, src, false, "", c.compress, "*.tmp", true, 10000,
                                           0, false);
    ASSERT_TRUE(built) << c.what;
    for (int reader = 0; reader < 2; ++reader) {
      const std::string out = "out" + std::to_string(n) + "_" + std::to_string(reader);
      bool ok = reader == 0 ? store::ExtractPackage(pkg, W(out), true, "", 0, "")
                            : earlier::ExtractPackage(pkg, W(out), true, "", 0, "");
      ASSERT_TRUE(ok) << c.what << " reader " << reader;
      for (const auto& f : c.present)
        EXPECT_EQ(dir.read(out + "/" + f), dir.read("src/" + f)) << c.what << " " << f;
      for (const auto& f : c.absent) EXPECT_FALSE(dir.exists(out + "/" + f)) << c.what << " " << f;
    }
    ++n;
  }
}

TEST_F(EarlierPackages, OneFileUnderAPrefixAndAppending) {
  dir.write("one.txt", "first");
  dir.write("two.txt", "second");
  const std::string pkg = W("p.pkg");
  ASSERT_TRUE(earlier::BuildPackage(pkg, W("one.txt"), false, false, "", false, "cfg\\"));
  ASSERT_TRUE(earlier::BuildPackage(pkg, W("two.txt"), true, false, "", false, "cfg\\"));
  ASSERT_TRUE(store::ExtractPackage(pkg, W("out"), true, "", 0, ""));
  EXPECT_EQ(dir.read("out/cfg/one.txt"), "first");
  EXPECT_EQ(dir.read("out/cfg/two.txt"), "second");

  // Appending to a package that is not there writes nothing.
  EXPECT_FALSE(earlier::BuildPackage(W("missing.pkg"), W("one.txt"), true, false, "", false, ""));
  EXPECT_FALSE(dir.exists("missing.pkg"));
}

TEST_F(EarlierPackages, HostileNamesNeverLeaveTheFolder) {
  struct Case {
    std::string name;
    bool accepted;        // both readers
    std::string landsAt;  // below the target, when accepted
  };
  const std::vector<Case> cases = {
      // The earlier reader handed "/" to the file system unchanged; now
      // both separators are read alike by both builds.
      {"sub/inside.txt", true, "sub/inside.txt"},
      {"sub\\inside.txt", true, "sub/inside.txt"},
      {"a/../inside.txt", true, "inside.txt"},
      {"../escape.txt", false, ""},
      {"..\\escape.txt", false, ""},
      {"sub/../../escape.txt", false, ""},
      {"sub\\..\\..\\escape.txt", false, ""},
      {"/etc/escape.txt", false, ""},
      {"\\escape.txt", false, ""},
      {"C:\\escape.txt", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pkg = "h" + std::to_string(n) + ".pkg";
    dir.write(pkg, RawPackage({{"ok.txt", "fine"}, {c.name, "payload"}}));
    for (int reader = 0; reader < 2; ++reader) {
      const std::string base = "t" + std::to_string(n) + "_" + std::to_string(reader);
      const std::string target = base + "/in";
      bool ok = reader == 0 ? store::ExtractPackage(W(pkg), W(target), true, "", 0, "")
                            : earlier::ExtractPackage(W(pkg), W(target), true, "", 0, "");
      EXPECT_EQ(ok, c.accepted) << c.name << " reader " << reader;
      if (c.accepted) {
        EXPECT_EQ(dir.read(target + "/" + c.landsAt), "payload") << c.name;
      } else {
        // All or nothing: not even the harmless entry was written.
        EXPECT_FALSE(dir.exists(target + "/ok.txt")) << c.name;
      }
      EXPECT_FALSE(dir.exists(base + "/escape.txt")) << c.name;
    }
    ++n;
  }
  // Nothing anywhere in the test folder outside the targets.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string(), "escape.txt") << e.path();
}

// A relative target folder is taken below the working folder, by both
// builds' readers alike (both answered false for one); names stay confined
// to it as they do for an absolute one.
TEST_F(EarlierPackages, RelativeTargetsLandBelowTheWorkingFolder) {
  dir.write("src/a.txt", "alpha");
  dir.write("src/sub/b.txt", "beta");
  const std::string pkg = W("p.pkg");
  ASSERT_TRUE(earlier::BuildPackage(pkg, W("src"), false, true, "", true, ""));
  dir.write("hostile.pkg", RawPackage({{"ok.txt", "fine"}, {"../escape.txt", "payload"}}));
  struct WorkingFolder {
    std::string before = fs::current_path().string();
    ~WorkingFolder() { fs::current_path(before); }
  } restore;
  fs::current_path(dir.path());
  const std::vector<std::string> targets = {"plain", "nested\\deeper", ".\\dotted", "slashed/one/", "up\\..\\back"};
  const std::vector<std::string> landed = {"plain", "nested/deeper", "dotted", "slashed/one", "back"};
  for (size_t i = 0; i < targets.size(); ++i) {
    for (int reader = 0; reader < 2; ++reader) {
      SCOPED_TRACE(targets[i] + " reader " + std::to_string(reader));
      const std::string target = "r" + std::to_string(reader) + "\\" + targets[i];
      const bool ok = reader == 0 ? store::ExtractPackage(pkg, target, true, "", 0, "")
                                  : earlier::ExtractPackage(pkg, target, true, "", 0, "");
      ASSERT_TRUE(ok);
      const std::string at = "r" + std::to_string(reader) + "/" + landed[i];
      EXPECT_EQ(dir.read(at + "/a.txt"), "alpha");
      EXPECT_EQ(dir.read(at + "/sub/b.txt"), "beta");
      // A name climbing out of a relative target refuses the package whole.
      const std::string hostileTarget = target + "\\h";
      EXPECT_FALSE(reader == 0 ? store::ExtractPackage(W("hostile.pkg"), hostileTarget, true, "", 0, "")
                               : earlier::ExtractPackage(W("hostile.pkg"), hostileTarget, true, "", 0, ""));
      EXPECT_FALSE(dir.exists(at + "/h/ok.txt"));
      EXPECT_FALSE(dir.exists(at + "/escape.txt"));
    }
  }
}

}  // namespace
