// The domain exports of libapi.so as a caller sees them: loaded with dlopen,
// bound by name, and run through the same table in file storage and in
// database storage (storage mode 2 over our SQLite layer, libmadb.so copied
// into the installation folder).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/sample_installation.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Checks the domain exports against one table of domains, addressed by a position that starts at
// 0. A test builds 1169-byte records, adds them under a name, and reads names, records and
// bindings back through small helpers. Reload saves the configuration and runs Init again, which
// separates what was really stored from what was only held in memory. Init has to come before the
// other calls, and the first test pins down the answer they give without it. Expectations are
// shared by both storage modes except where a test asks InDatabase.
constexpr int32_t kRecord = 1169;

// The answers differ by call: LoadDomain and the getters return a length, the changing calls
// return 0 for success, and negative values are errors.
struct DomainApi : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*GetDomainCount)();
  int32_t (*GetDomainList)(void*, int32_t);
  int32_t (*GetDomainName)(int32_t, void*, int32_t);
  int32_t (*GetDomainIndex)(const char*);
  int32_t (*LoadDomain)(int32_t, void*, int32_t);
  int32_t (*SaveDomain)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*RenameDomain)(const char*, const char*);
  int32_t (*DeleteDomain)(int32_t);
  int32_t (*GetDomainSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetDomainSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*SetDomainDefaults)(void*, int32_t, int32_t);
  int32_t (*GetDomainIP)(int32_t, void*, int32_t);
  int32_t (*SetDomainIP)(int32_t, const void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(GetDomainCount, "GetDomainCount");
    Bind(GetDomainList, "GetDomainList");
    Bind(GetDomainName, "GetDomainName");
    Bind(GetDomainIndex, "GetDomainIndex");
    Bind(LoadDomain, "LoadDomain");
    Bind(SaveDomain, "SaveDomain");
    Bind(AddDomain, "AddDomain");
    Bind(RenameDomain, "RenameDomain");
    Bind(DeleteDomain, "DeleteDomain");
    Bind(GetDomainSetting, "GetDomainSetting");
    Bind(SetDomainSetting, "SetDomainSetting");
    Bind(SetDomainDefaults, "SetDomainDefaults");
    Bind(GetDomainIP, "GetDomainIP");
    Bind(SetDomainIP, "SetDomainIP");
  }
};

// Loads the library but does not call Init, so the uninitialised state can be tested;
// DomainExportsTest adds the installation on top.
class DomainExportsBase : public testsupport::ApiLibraryTest<DomainApi> {};

// Runs before any Init of this process.
TEST_F(DomainExportsBase, EveryDomainExportTestsInitialisationFirst) {
  char buf[kRecord] = {};
  EXPECT_EQ(api.GetDomainCount(), -5);
  EXPECT_EQ(api.GetDomainList(buf, sizeof buf), -5);
  EXPECT_EQ(api.GetDomainName(0, buf, sizeof buf), -5);
  EXPECT_EQ(api.GetDomainIndex("a.test"), -5);
  EXPECT_EQ(api.LoadDomain(0, buf, kRecord), -5);
  EXPECT_EQ(api.SaveDomain(0, buf, kRecord), -5);
  EXPECT_EQ(api.AddDomain("a.test", buf, kRecord), -5);
  // Two null names would be an argument error after Init; -5 here shows that the initialisation
  // test comes before the arguments are looked at.
  EXPECT_EQ(api.RenameDomain(nullptr, nullptr), -5);
  EXPECT_EQ(api.DeleteDomain(0), -5);
  EXPECT_EQ(api.GetDomainSetting(buf, kRecord, 0, buf, 10), -5);
  // The record length of 10 is wrong on purpose, for the same reason.
  EXPECT_EQ(api.SetDomainSetting(buf, 10, 0, "x", 1), -5);
  EXPECT_EQ(api.SetDomainDefaults(buf, 10, 1), -5);
  EXPECT_EQ(api.GetDomainIP(0, buf, 10), -5);
  EXPECT_EQ(api.SetDomainIP(0, "x", 1), -5);
}

using testsupport::Storage;

class DomainExportsTest : public DomainExportsBase,
                          public ::testing::WithParamInterface<Storage> {
 protected:
  void SetUp() override {
    DomainExportsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, GetParam()));
  }
  bool InDatabase() const { return testsupport::InDatabase(GetParam()); }

  // A new record with a description.
  std::vector<char> Record(const std::string& description) {
    std::vector<char> r(kRecord, 0);
    // EXPECT is used because ASSERT needs a function that returns void. An empty description is
    // accepted too.
    EXPECT_EQ(api.SetDomainSetting(r.data(), kRecord, 0, description.data(),
                                   static_cast<int32_t>(description.size())),
              0);
    return r;
  }
  std::string Description(int32_t index) {
    std::vector<char> r(kRecord, 0);
    // LoadDomain answers the record length on success, so anything else counts as unreadable. The
    // markers keep a failed read apart from an empty description.
    if (api.LoadDomain(index, r.data(), kRecord) != kRecord) return "<unreadable>";
    char text[64] = {};
    int32_t n = api.GetDomainSetting(r.data(), kRecord, 0, text, sizeof text);
    return n < 0 ? "<error>" : std::string(text, static_cast<size_t>(n));
  }
  // The list holds zero-terminated names and ends with an empty one. For "a\0bc\0\0" the loop
  // reads "a" at 0 and "bc" at 2, then stops at 5. An error answer gives an empty vector, just as
  // an empty table does.
  std::vector<std::string> Names() {
    std::vector<char> buf(4096, 'x');
    int32_t n = api.GetDomainList(buf.data(), static_cast<int32_t>(buf.size()));
    std::vector<std::string> out;
    if (n < 1) return out;
    // The step uses the name just appended, so out.back() is valid whenever the step runs.
    for (size_t i = 0; buf[i] != '\0'; i += out.back().size() + 1) out.emplace_back(&buf[i]);
    return out;
  }
  std::string Binding(int32_t index) {
    char buf[256];
    // The text is taken by the returned length, since the buffer is not initialised and no
    // terminator is relied on.
    int32_t n = api.GetDomainIP(index, buf, sizeof buf);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
  // Forces the next Init to load everything again, from files or database.
  void Reload() {
    // Saving comes before Init, so that what is read back is the state the test has built.
    ASSERT_EQ(api.SaveConfig(), 0);
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  }
};

TEST_P(DomainExportsTest, ListBuffersAndNames) {
  char buf[16];
  // The 'x' filling makes it visible which bytes a call has written.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(api.GetDomainCount(), 0);
  // An empty list still needs one byte, its closing zero.
  EXPECT_EQ(api.GetDomainList(buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '\0');

  auto rec = Record("");
  ASSERT_EQ(api.AddDomain("a", rec.data(), kRecord), 0);
  // Both adds answer 0, so the result is a status and not the position of the new domain.
  ASSERT_EQ(api.AddDomain("BC", rec.data(), kRecord), 0);
  std::memset(buf, 'x', sizeof buf);
  // "a" takes 2 bytes, "bc" takes 3 and the closing zero 1, which makes 6. BC is stored in lower
  // case.
  EXPECT_EQ(api.GetDomainList(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("a\0bc\0\0", 6));
  EXPECT_EQ(buf[15], '\0');  // the whole buffer is zero-filled
  // One byte less than needed is refused; the list is not cut short.
  EXPECT_EQ(api.GetDomainList(buf, 5), -3);

  std::memset(buf, 'x', sizeof buf);
  // The size equals the length of the name, so a terminator is not counted in the space required.
  EXPECT_EQ(api.GetDomainName(1, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 3), "bcx");  // no terminator past Size
  EXPECT_EQ(api.GetDomainName(1, buf, 1), -3);
  // With two domains only positions 0 and 1 exist.
  EXPECT_EQ(api.GetDomainName(2, buf, sizeof buf), -3);
  EXPECT_EQ(api.GetDomainName(-1, buf, sizeof buf), -3);

  EXPECT_EQ(api.GetDomainIndex("Bc"), 1);
  EXPECT_EQ(api.GetDomainIndex("unknown.test"), -1);  // never the primary domain
  EXPECT_EQ(api.GetDomainIndex(nullptr), -1);
}

TEST_P(DomainExportsTest, AddRefusesBadNamesAndKeepsRecords) {
  auto rec = Record("primary");
  ASSERT_EQ(api.AddDomain("main.test", rec.data(), kRecord), 0);
  // The answer -1 stands for a refused name and -3 for a wrong record size. The last case has a
  // good name, so only its size, one byte short, can be the cause.
  struct Case {
    std::string name;
    int32_t size;
    int32_t result;
  } cases[] = {
      {"MAIN.TEST", kRecord, -1},             // already a domain, in any case
      {"", kRecord, -1},
      {"under_score.test", kRecord, -1},
      {".", kRecord, -1},
      {"..", kRecord, -1},
      {std::string(95, 'a'), kRecord, -1},    // would overwrite the binding flag
      {"fine.test", kRecord - 1, -3},
  };
  for (const auto& c : cases) EXPECT_EQ(api.AddDomain(c.name.c_str(), rec.data(), c.size), c.result) << c.name;
  // A null name cannot be held in the std::string of the table, so it is tried separately.
  EXPECT_EQ(api.AddDomain(nullptr, rec.data(), kRecord), -1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"main.test"}));

  auto second = Record("second");
  // 94 characters is the longest name accepted; the table above has 95 refused.
  ASSERT_EQ(api.AddDomain(std::string(94, 'b').c_str(), second.data(), kRecord), 0);
  // The neighbouring entry must be intact after a name of full length has been stored.
  EXPECT_EQ(Description(0), "primary");
  EXPECT_EQ(Description(1), "second");

  auto changed = Record("changed");
  EXPECT_EQ(api.SaveDomain(1, changed.data(), kRecord), 0);
  // Position 2 is one past the last domain: saving there does not add one.
  EXPECT_EQ(api.SaveDomain(2, changed.data(), kRecord), -3);
  EXPECT_EQ(api.SaveDomain(1, changed.data(), kRecord - 1), -3);
  EXPECT_EQ(Description(1), "changed");
  EXPECT_EQ(api.LoadDomain(1, changed.data(), kRecord - 1), -3);
  EXPECT_EQ(api.LoadDomain(2, changed.data(), kRecord), -3);

  // Everything is there after a fresh load; in database storage the list
  // and the records come from the database, and domain.cfg is still written.
  if (InDatabase()) {
    EXPECT_TRUE(fs::exists(dir.file("config/main.test/domain.cfg")));
    EXPECT_TRUE(fs::exists(dir.file("config/" + std::string(94, 'b') + "/domain.cfg")));
    ASSERT_EQ(api.SaveConfig(), 0);
    // Without this file the names can only come from the database.
    fs::remove(dir.file("config/domains.cfg"));
    const fs::path settings = dir.file("config/settings.cfg");
    // Marks settings.cfg as changed after the save. Two seconds show even where file times are
    // kept in whole seconds.
    fs::last_write_time(settings, fs::last_write_time(settings) + std::chrono::seconds(2));
    ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  } else {
    Reload();
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"main.test", std::string(94, 'b')}));
  EXPECT_EQ(Description(1), "changed");
}

TEST_P(DomainExportsTest, BindingsRenameAndDelete) {
  auto rec = Record("");
  for (const char* d : {"one.test", "two.test", "three.test"}) {
    // Each description repeats the domain's first name, so it later tells which record stands at a
    // position, whatever the domain is then called.
    rec = Record(d);
    ASSERT_EQ(api.AddDomain(d, rec.data(), kRecord), 0);
  }
  const std::string ip = "192.0.2.20;192.0.2.21";
  EXPECT_EQ(api.SetDomainIP(1, ip.data(), static_cast<int32_t>(ip.size())), 0);
  // A position that does not exist answers -3, whereas a missing value at a good position answers
  // -1.
  EXPECT_EQ(api.SetDomainIP(3, ip.data(), 1), -3);
  EXPECT_EQ(api.SetDomainIP(1, nullptr, 5), -1);  // no value: the binding stays
  EXPECT_EQ(Binding(1), ip);
  EXPECT_EQ(Binding(0), "");
  char small[4];
  // Four bytes cannot hold the binding, and the call refuses instead of returning part of it.
  EXPECT_EQ(api.GetDomainIP(1, small, sizeof small), -3);
  EXPECT_EQ(api.GetDomainIP(3, small, sizeof small), -3);

  // Rename: the record, the binding and the position go along.
  const char* same = "two.test";
  // The same pointer is passed for both names, and this gives -3; names that are unknown, taken or
  // not allowed give -1.
  EXPECT_EQ(api.RenameDomain(same, same), -3);
  EXPECT_EQ(api.RenameDomain(nullptr, "x.test"), -3);
  EXPECT_EQ(api.RenameDomain("nowhere.test", "new.test"), -1);
  // The new name is compared without regard to case, so it collides with one.test.
  EXPECT_EQ(api.RenameDomain("two.test", "ONE.test"), -1);
  EXPECT_EQ(api.RenameDomain("two.test", "bad_name.test"), -1);
  EXPECT_EQ(api.RenameDomain("two.test", ".."), -1);
  // The old name is found in any case, and the new one is stored in lower case.
  ASSERT_EQ(api.RenameDomain("TWO.test", "New.Test"), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one.test", "new.test", "three.test"}));
  EXPECT_EQ(api.GetDomainIndex("new.test"), 1);
  EXPECT_EQ(api.GetDomainIndex("two.test"), -1);
  // The record still carries the description it was created with, which shows that it moved along
  // with the name.
  EXPECT_EQ(Description(1), "two.test");
  EXPECT_EQ(Binding(1), ip);

  // Delete: later domains move up with their bindings.
  const std::string ip3 = "192.0.2.30";
  // This value differs from the binding at position 1, so after the delete it is clear whether the
  // binding moved up or the deleted one stayed behind.
  EXPECT_EQ(api.SetDomainIP(2, ip3.data(), static_cast<int32_t>(ip3.size())), 0);
  EXPECT_EQ(api.DeleteDomain(3), -3);
  ASSERT_EQ(api.DeleteDomain(1), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one.test", "three.test"}));
  EXPECT_EQ(api.GetDomainIndex("three.test"), 1);
  EXPECT_EQ(Description(1), "three.test");
  EXPECT_EQ(Binding(1), ip3);
  EXPECT_EQ(api.GetDomainIndex("new.test"), -1);

  // An empty binding removes it.
  EXPECT_EQ(api.SetDomainIP(1, "", 0), 0);
  // A domain without a binding reads as an empty text of length 0, not as an error.
  EXPECT_EQ(Binding(1), "");

  // The table is checked again from storage, where the deleted domain must not come back.
  Reload();
  EXPECT_EQ(Names(), (std::vector<std::string>{"one.test", "three.test"}));
  EXPECT_EQ(Description(1), "three.test");
  EXPECT_EQ(api.GetDomainCount(), 2);
}

TEST_P(DomainExportsTest, AnAddWhoseRecordCannotBeWrittenAddsNothing) {
  // A file where the domain's folder would be: domain.cfg cannot be written.
  std::ofstream(dir.file("config/blocked.test")) << "x";
  auto rec = Record("blocked");
  if (InDatabase()) {
    // The database took the record: its answer stands.
    EXPECT_EQ(api.AddDomain("blocked.test", rec.data(), kRecord), 0);
    EXPECT_EQ(Description(0), "blocked");
    return;
  }
  EXPECT_EQ(api.AddDomain("blocked.test", rec.data(), kRecord), -1);
  // The failed add must leave no entry in memory; the check after Reload covers the stored list.
  EXPECT_EQ(api.GetDomainCount(), 0);
  EXPECT_EQ(api.GetDomainIndex("blocked.test"), -1);
  Reload();
  EXPECT_EQ(api.GetDomainCount(), 0);
}

TEST_P(DomainExportsTest, DeleteRemovesTheDomainsFoldersOnly) {
  if (InDatabase()) GTEST_SKIP() << "folders are the file store's";
  auto rec = Record("");
  ASSERT_EQ(api.AddDomain("gone.test", rec.data(), kRecord), 0);
  ASSERT_EQ(api.AddDomain("stays.test", rec.data(), kRecord), 0);
  // Adding a domain is not relied on to create its mail folder, so the test makes one with a
  // message in it.
  fs::create_directories(dir.file("mail/gone.test/user"));
  std::ofstream(dir.file("mail/gone.test/user/1.tmp")) << "m";
  // This file lies beside the domain's folder and would be lost if the delete reached one level
  // too high.
  std::ofstream(dir.file("mail/keep.tmp")) << "k";
  // Without this check the later test for absence would also pass if the file had never been
  // written.
  EXPECT_TRUE(fs::exists(dir.file("config/gone.test/domain.cfg")));
  ASSERT_EQ(api.DeleteDomain(0), 0);
  EXPECT_FALSE(fs::exists(dir.file("config/gone.test")));
  EXPECT_FALSE(fs::exists(dir.file("mail/gone.test")));
  EXPECT_TRUE(fs::exists(dir.file("mail/keep.tmp")));
  EXPECT_TRUE(fs::exists(dir.file("config/settings.cfg")));
  EXPECT_TRUE(fs::exists(dir.file("config/stays.test/domain.cfg")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"stays.test"}));
}

// Runs each TEST_P of DomainExportsTest once per storage mode; the test without Init is a TEST_F
// and is not repeated.
INSTANTIATE_TEST_SUITE_P(BothStorageModes, DomainExportsTest,
                         testsupport::AllStorages(),
                         testsupport::StorageName);

}  // namespace
