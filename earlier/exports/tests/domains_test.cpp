// The domain exports of libPeltoCOM.so as a caller sees them: loaded with
// dlopen, bound by name, run in file storage and in database storage
// (storage mode 2 over our SQLite layer), with libapi.so beside it for the
// files both builds read.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/scramble.h"
#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Storage;

constexpr int32_t kRecord = 913;
constexpr int32_t kCurrentRecord = 1169;

struct DomainLib : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SaveConfig)();
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*GetDomainCount)();
  int32_t (*GetDomainList)(void*, int32_t);
  int32_t (*GetDomainIndex)(const char*);
  int32_t (*LoadDomain)(int32_t, void*, int32_t);
  int32_t (*SaveDomain)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*RenameDomain)(const char*, const char*);
  int32_t (*DeleteDomain)(int32_t);
  int32_t (*GetDomainSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetDomainSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*GetDomainIP)(int32_t, void*, int32_t);
  int32_t (*SetDomainIP)(int32_t, const void*, int32_t);
  int32_t (*GetUserCount)(const char*);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SaveConfig, "SaveConfig");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(GetDomainCount, "GetDomainCount");
    Bind(GetDomainList, "GetDomainList");
    Bind(GetDomainIndex, "GetDomainIndex");
    Bind(LoadDomain, "LoadDomain");
    Bind(SaveDomain, "SaveDomain");
    Bind(AddDomain, "AddDomain");
    Bind(RenameDomain, "RenameDomain");
    Bind(DeleteDomain, "DeleteDomain");
    Bind(GetDomainSetting, "GetDomainSetting");
    Bind(SetDomainSetting, "SetDomainSetting");
    Bind(GetDomainIP, "GetDomainIP");
    Bind(SetDomainIP, "SetDomainIP");
    Bind(GetUserCount, "GetUserCount");
    Bind(AddUser, "AddUser");
    Bind(SetUserSetting, "SetUserSetting");
  }

  std::vector<std::string> Names() const {
    std::vector<char> buf(1 << 16, 'x');
    int32_t n = GetDomainList(buf.data(), static_cast<int32_t>(buf.size()));
    std::vector<std::string> out;
    if (n < 1) return out;
    for (size_t i = 0; buf[i] != '\0'; i += out.back().size() + 1) out.emplace_back(&buf[i]);
    return out;
  }
  std::string Binding(int32_t index) const {
    char buf[256];
    int32_t n = GetDomainIP(index, buf, sizeof buf);
    return n < 0 ? "<error " + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }
  // A record with a description (setting 0).
  std::vector<char> Record(const std::string& description, int32_t size = kRecord) const {
    std::vector<char> r(static_cast<size_t>(size), 0);
    SetDomainSetting(r.data(), size, 0, description.data(), static_cast<int32_t>(description.size()));
    return r;
  }
};

// The list entry of position i in domains.cfg.
std::string Entry(const testsupport::TempDir& dir, size_t i) {
  const std::string list = dir.read("config/domains.cfg");
  return list.size() >= (i + 1) * 96 ? list.substr(i * 96, 96) : std::string();
}

class EarlierDomains : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(lib.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(lib.BindAll());
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(lib, dir, GetParam()));
  }
  void TearDown() override { lib.Close(); }
  bool InDatabase() const { return testsupport::InDatabase(GetParam()); }
  void Reload() { ASSERT_EQ(lib.Init(dir.winPath().c_str()), 0); }

  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  DomainLib lib;
};

TEST_P(EarlierDomains, RecordSizeAndSettings) {
  auto rec = lib.Record("main");
  ASSERT_EQ(lib.AddDomain("main.test", rec.data(), kRecord), 0);
  EXPECT_EQ(lib.AddDomain("short.test", rec.data(), kRecord - 1), -3);
  std::vector<char> buf(kCurrentRecord, 'x');
  EXPECT_EQ(lib.LoadDomain(0, buf.data(), kRecord - 1), -3);
  EXPECT_EQ(lib.LoadDomain(0, buf.data(), kRecord), kRecord);
  EXPECT_EQ(buf[kRecord], 'x') << "913 bytes copied";
  EXPECT_EQ(lib.SaveDomain(0, buf.data(), kRecord - 1), -3);
  EXPECT_EQ(fs::file_size(dir.file("config/main.test/domain.cfg")), static_cast<uintmax_t>(kRecord));

  std::vector<char> r(kRecord, 0);
  r[61] = 3;
  char out[300];
  EXPECT_EQ(lib.GetDomainSetting(r.data(), kRecord, 10, out, 4), 1) << "the whole byte 61";
  EXPECT_EQ(out[0], 3);
  uint32_t two = 2, zero = 0;
  r[61] = 2;  // the current build's SIP bit
  EXPECT_EQ(lib.SetDomainSetting(r.data(), kRecord, 10, &two, 4), 0);
  EXPECT_EQ(r[61], 3) << "a boolean in bit 0; the SIP bit stays";
  EXPECT_EQ(lib.SetDomainSetting(r.data(), kRecord, 10, &zero, 4), 0);
  EXPECT_EQ(r[61], 2);
  // The forward-to address keeps to the current field: byte 875 is 33.
  const std::string forward(240, 'f');
  r[875] = 0x5A;
  EXPECT_EQ(lib.SetDomainSetting(r.data(), kRecord, 7, forward.data(), 240), 0);
  EXPECT_EQ(lib.GetDomainSetting(r.data(), kRecord, 7, out, sizeof out), 233);
  EXPECT_EQ(r[875], 0x5A);
  for (int id : {2, 26, 32, 33, 34, 35, 36}) {
    EXPECT_EQ(lib.GetDomainSetting(r.data(), kRecord, id, out, sizeof out), -1) << id;
    EXPECT_EQ(lib.SetDomainSetting(r.data(), kRecord, id, "1", 1), -1) << id;
  }
  EXPECT_EQ(lib.GetDomainSetting(r.data(), kRecord - 1, 0, out, sizeof out), -3);
}

TEST_P(EarlierDomains, NamesAddRenameAndDelete) {
  auto rec = lib.Record("x");
  const std::string longest(91, 'a');
  struct Case {
    std::string name;
    int32_t result;
  } cases[] = {
      {"Main.TEST", 0},
      {"main.test", -1},               // already there
      {"under_score.test", -1},
      {"", -1},
      {"..", -1},
      {longest, 0},                    // 91 characters: the marker stays free
      {std::string(92, 'b'), -1},      // would share bytes with the marker
      {std::string(95, 'c'), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(lib.AddDomain(c.name.c_str(), rec.data(), kRecord), c.result) << c.name;
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"main.test", longest}));
  if (!InDatabase()) {
    // The record cannot be written (a file stands where its folder goes):
    // the add takes back its list entry.
    dir.write("config/blocked.test", "a file");
    EXPECT_EQ(lib.AddDomain("blocked.test", rec.data(), kRecord), -1);
    EXPECT_EQ(lib.GetDomainIndex("blocked.test"), -1);
    Reload();
    EXPECT_EQ(lib.Names(), (std::vector<std::string>{"main.test", longest}));
  }

  // A renamed domain is found at once under its lower-cased name.
  EXPECT_EQ(lib.RenameDomain("main.test", "New.Example"), 0);
  EXPECT_EQ(lib.GetDomainIndex("new.example"), 0);
  EXPECT_EQ(lib.GetDomainIndex("main.test"), -1);
  EXPECT_EQ(lib.RenameDomain("new.example", std::string(92, 'd').c_str()), -1);
  EXPECT_EQ(lib.RenameDomain("nothing.test", "other.test"), -1);
  Reload();
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"new.example", longest}));

  // Deleting leaves the files the domain's folder holds besides its own.
  if (!InDatabase() || fs::exists(dir.file("config/new.example/domain.cfg"))) {
    dir.write("config/new.example/notes.txt", "kept");
    EXPECT_EQ(lib.DeleteDomain(0), 0);
    EXPECT_FALSE(fs::exists(dir.file("config/new.example/domain.cfg")));
    EXPECT_EQ(dir.read("config/new.example/notes.txt"), "kept");
  }
  EXPECT_EQ(lib.DeleteDomain(0), 0);
  EXPECT_FALSE(fs::exists(dir.file("config/" + longest))) << "an emptied folder goes";
  EXPECT_EQ(lib.DeleteDomain(0), -3);
  Reload();
  EXPECT_TRUE(lib.Names().empty());
}

TEST_P(EarlierDomains, BindingMarkers) {
  auto rec = lib.Record("x");
  ASSERT_EQ(lib.AddDomain("a.test", rec.data(), kRecord), 0);
  ASSERT_EQ(lib.AddDomain("b.test", rec.data(), kRecord), 0);
  ASSERT_EQ(lib.SetDomainIP(0, " 10.0.0.1 ", 10), 0);
  EXPECT_EQ(lib.Binding(0), "10.0.0.1");
  EXPECT_EQ(Entry(dir, 0).substr(92), std::string(4, '\xff'));
  EXPECT_EQ(dir.read("config/a.test/bind.dat"), "10.0.0.1\r\n");
  EXPECT_EQ(lib.Binding(1), "");
  ASSERT_EQ(lib.SetDomainIP(0, "", 0), 0);
  EXPECT_EQ(lib.Binding(0), "");
  EXPECT_EQ(Entry(dir, 0).substr(92), std::string(4, '\0'));
  EXPECT_FALSE(fs::exists(dir.file("config/a.test/bind.dat")));
  if (InDatabase()) return;  // the list below comes from the file

  // The oldest form: the marker is an address, bind.dat adds to it. And a
  // name of 93 characters from the current build keeps its binding in byte
  // 95 (its flag) and its name whole.
  const std::string longName(93, 'l');
  std::string list = Entry(dir, 0) + Entry(dir, 1);
  list.replace(96 + 92, 4, std::string("\xc0\xa8\x01\x05", 4));  // 192.168.1.5 for b.test
  std::string longEntry(96, '\0');
  longEntry[0] = 93;
  longEntry.replace(1, 93, longName);
  longEntry[95] = 1;
  list += longEntry;
  // settings.cfg still counts two domains: the list holds what the file holds.
  dir.write("config/domains.cfg", list);
  dir.write("config/b.test/bind.dat", "10.0.0.1\r\n");
  dir.write("config/" + longName + "/bind.dat", "10.0.0.9\r\n");
  Reload();
  ASSERT_EQ(lib.Names(), (std::vector<std::string>{"a.test", "b.test", longName}));
  EXPECT_EQ(lib.Binding(1), "192.168.1.5;10.0.0.1");
  EXPECT_EQ(lib.Binding(2), "10.0.0.9");
  ASSERT_EQ(lib.SetDomainIP(2, "10.0.0.8", 8), 0);
  EXPECT_EQ(lib.Binding(2), "10.0.0.8");
  EXPECT_EQ(Entry(dir, 2).substr(0, 94), longEntry.substr(0, 94)) << "the name is whole";

  // An oldest-form address whose last byte is 0 (where the current build
  // keeps its flag): bind.dat still adds to it, and the primary domain
  // counts as bound.
  list = dir.read("config/domains.cfg");
  list.replace(92, 4, std::string("\x0a\x01\x01\x00", 4));  // 10.1.1.0 for a.test
  dir.write("config/domains.cfg", list);
  dir.write("config/a.test/bind.dat", "10.0.0.7\r\n");
  Reload();
  EXPECT_EQ(lib.Binding(0), "10.1.1.0;10.0.0.7");
  EXPECT_EQ(lib.Binding(1), "192.168.1.5;10.0.0.1");

  // Addresses in brackets name the domain bound to them (setting 179):
  // the markers count as the bindings they are. b.test holds one account,
  // so the answers tell the domains apart.
  std::vector<char> user(2848, 0);
  const std::string alias = "someone";
  ASSERT_EQ(lib.SetUserSetting(user.data(), 2848, 3, alias.data(), static_cast<int32_t>(alias.size())), 0);
  ASSERT_EQ(lib.AddUser("b.test", user.data(), 2848), 0);
  uint8_t on = 1;
  ASSERT_EQ(lib.SetConfigSetting(179, &on, 1), 0);
  struct Lookup {
    const char* name;
    int32_t users;  // -1: no domain
  } lookups[] = {
      {"[10.1.1.0]", 0},     // a.test's marker
      {"[10.0.0.7]", 0},     // a.test's bind.dat
      {"[192.168.1.5]", 1},  // b.test's marker
      {"[10.0.0.1]", 1},     // b.test's bind.dat
      {"[10.0.0.8]", 0},     // the long name's bind.dat
      {"[10.9.9.9]", -1},
  };
  for (const Lookup& l : lookups) EXPECT_EQ(lib.GetUserCount(l.name), l.users) << l.name;

  // A rename keeps the marker.
  ASSERT_EQ(lib.RenameDomain("b.test", "c.test"), 0);
  EXPECT_EQ(Entry(dir, 1).substr(92, 4), std::string("\xc0\xa8\x01\x05", 4));
}

TEST_P(EarlierDomains, LookupsDecodeIdnLabelsWhenSettingOn) {
  auto rec = lib.Record("x");
  ASSERT_EQ(lib.AddDomain("b\xfc" "cher.test", rec.data(), kRecord), 0);  // cp1252
  uint8_t on = 1, off = 0;
  ASSERT_EQ(lib.SetConfigSetting(173, &off, 1), 0);
  EXPECT_EQ(lib.GetDomainIndex("xn--bcher-kva.test"), -1);
  ASSERT_EQ(lib.SetConfigSetting(173, &on, 1), 0);
  EXPECT_EQ(lib.GetDomainIndex("xn--bcher-kva.test"), 0);
  EXPECT_EQ(lib.GetDomainIndex("XN--BCHER-KVA.TEST"), 0);
  EXPECT_EQ(lib.GetDomainIndex("b\xfc" "cher.test"), 0);
  // The store's own lookups (here the account exports' domain) decode too.
  EXPECT_EQ(lib.GetUserCount("xn--bcher-kva.test"), 0);
  EXPECT_EQ(lib.GetUserCount("mail.xn--bcher-kva.test"), -1);
  ASSERT_EQ(lib.SetConfigSetting(173, &off, 1), 0);
  EXPECT_EQ(lib.GetUserCount("xn--bcher-kva.test"), -1);
  EXPECT_EQ(lib.GetUserCount("b\xfc" "cher.test"), 0);
}

// A name looked up again is answered from where the list has it now, after
// every change of the list.
TEST_P(EarlierDomains, RepeatedLookupsFollowTheList) {
  auto rec = lib.Record("x");
  for (const char* name : {"a.test", "b.test"}) ASSERT_EQ(lib.AddDomain(name, rec.data(), kRecord), 0);
  struct Step {
    const char* what;
    std::function<int32_t()> change;
    int32_t a, b, c;  // GetDomainIndex of a.test, b.test, c.test after it
  };
  const Step steps[] = {
      {"nothing", [] { return 0; }, 0, 1, -1},
      {"delete a.test", [&] { return lib.DeleteDomain(0); }, -1, 0, -1},
      {"rename b.test", [&] { return lib.RenameDomain("b.test", "c.test"); }, -1, -1, 0},
      {"add b.test", [&] { return lib.AddDomain("b.test", rec.data(), kRecord); }, -1, 1, 0},
      {"reload", [&] { return lib.Init(dir.winPath().c_str()); }, -1, 1, 0},
      {"rename c.test back", [&] { return lib.RenameDomain("c.test", "a.test"); }, 0, 1, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.change(), 0);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(lib.GetDomainIndex("a.test"), s.a);
      EXPECT_EQ(lib.GetDomainIndex("b.test"), s.b);
      EXPECT_EQ(lib.GetDomainIndex("c.test"), s.c);
    }
  }
}

std::string Name(int process, int i) {
  return "p" + std::to_string(process) + "-" + std::to_string(i) + ".test";
}

std::string Address(int process, int i) { return "10." + std::to_string(process) + "." + std::to_string(i) + ".1"; }

TEST_P(EarlierDomains, TwoProcessesAddAndDeleteWithoutLosingAny) {
  auto rec = lib.Record("x");
  ASSERT_EQ(lib.AddDomain("keep.test", rec.data(), kRecord), 0);
  ASSERT_EQ(lib.AddDomain("gone.test", rec.data(), kRecord), 0);
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      if (lib.Init(dir.winPath().c_str()) != 0) _exit(2);
      // Each adds its own domains and deletes every third one again, by
      // the position its list shows: the other's adds and deletes move the
      // positions meanwhile.
      auto remove = [&](const std::string& name) {
        const int32_t index = lib.GetDomainIndex(name.c_str());
        if (index < 0 || lib.DeleteDomain(index) != 0) ++failures;
      };
      for (int i = 0; i < kEach; ++i) {
        if (lib.AddDomain(Name(p, i).c_str(), rec.data(), kRecord) != 0) ++failures;
        const std::string ip = Address(p, i);
        if (lib.SetDomainIP(lib.GetDomainIndex(Name(p, i).c_str()), ip.data(), static_cast<int32_t>(ip.size())) != 0)
          ++failures;
        if (i % 3 == 2) remove(Name(p, i - 1));
        if (p == 1 && i == 3) remove("gone.test");
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Reload();
  const std::vector<std::string> names = lib.Names();
  std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(got.size(), names.size()) << "no name twice";
  std::set<std::string> want = {"keep.test"};
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i)
      if (i % 3 != 1) want.insert(Name(p, i));
  EXPECT_EQ(got, want);
  // Each binding is on the domain it was set for.
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kEach; ++i)
      if (i % 3 != 1) EXPECT_EQ(lib.Binding(lib.GetDomainIndex(Name(p, i).c_str())), Address(p, i)) << Name(p, i);
}

// Lookups on several threads while another renames a domain back and
// forth: a domain that stays where it is is always found there, the
// renamed one only at its place or nowhere.
TEST_P(EarlierDomains, LookupsOnThreadsWhileTheListChanges) {
  auto rec = lib.Record("x");
  for (const char* name : {"a.test", "b.test"}) ASSERT_EQ(lib.AddDomain(name, rec.data(), kRecord), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (lib.GetDomainIndex("a.test") != 0) ++wrong;
        for (const char* name : {"b.test", "c.test"}) {
          const int32_t i = lib.GetDomainIndex(name);
          if (i != 1 && i != -1) ++wrong;
        }
      }
    });
  }
  int failures = 0;
  for (int round = 0; round < 20; ++round) {
    if (lib.RenameDomain("b.test", "c.test") != 0) ++failures;
    if (lib.RenameDomain("c.test", "b.test") != 0) ++failures;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lib.GetDomainIndex("b.test"), 1);
  EXPECT_EQ(lib.GetDomainIndex("c.test"), -1);
}

// One process adds accounts to a domain while another deletes it: once
// deleted nothing of it is left, and the name added again is empty.
TEST_P(EarlierDomains, AccountsAddedWhileTheDomainGoesDoNotComeBack) {
  auto rec = lib.Record("x");
  ASSERT_EQ(lib.AddDomain("keep.test", rec.data(), kRecord), 0);
  ASSERT_EQ(lib.AddDomain("gone.test", rec.data(), kRecord), 0);
  std::vector<pid_t> children;
  for (int side = 0; side < 2; ++side) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (lib.Init(dir.winPath().c_str()) != 0) _exit(2);
      if (side == 1) {
        usleep(20000);
        const int32_t index = lib.GetDomainIndex("gone.test");
        _exit(index >= 0 && lib.DeleteDomain(index) == 0 ? 0 : 1);
      }
      for (int i = 0; i < 200; ++i) {
        std::vector<char> user(2848, 0);
        const std::string alias = "late" + std::to_string(i);
        lib.SetUserSetting(user.data(), 2848, 3, alias.data(), static_cast<int32_t>(alias.size()));
        lib.AddUser("gone.test", user.data(), 2848);  // refused once it is gone
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Reload();
  EXPECT_EQ(lib.GetDomainIndex("gone.test"), -1);
  EXPECT_FALSE(fs::exists(dir.file("config/gone.test/users.cfg"))) << "an account file written after the delete";
  ASSERT_EQ(lib.AddDomain("gone.test", rec.data(), kRecord), 0);
  EXPECT_EQ(lib.GetUserCount("gone.test"), 0) << "accounts of the deleted domain came back";
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"keep.test", "gone.test"}));
}

// A delete killed at any point leaves the domain whole (listed, with its
// accounts) or gone (its name added again starts empty), never listed
// without its accounts.
TEST_P(EarlierDomains, DeleteKilledAtAnyPointLeavesTheDomainWholeOrGone) {
  auto rec = lib.Record("x");
  std::vector<char> user(2848, 0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(lib.AddDomain("x.test", rec.data(), kRecord), 0);
    for (const char* alias : {"u1", "u2", "u3"}) {
      ASSERT_EQ(lib.SetUserSetting(user.data(), 2848, 3, alias, 2), 0);
      ASSERT_EQ(lib.AddUser("x.test", user.data(), 2848), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (lib.Init(dir.winPath().c_str()) != 0) _exit(2);
      const int32_t index = lib.GetDomainIndex("x.test");
      if (write(ready[1], "r", 1) != 1) _exit(3);
      lib.DeleteDomain(index);
      pause();  // killed here at the latest
      _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(round * 400));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Reload();
    if (lib.GetDomainIndex("x.test") >= 0) {
      EXPECT_EQ(lib.GetUserCount("x.test"), 3) << "listed: whole";
      ASSERT_EQ(lib.DeleteDomain(lib.GetDomainIndex("x.test")), 0);
    } else {
      ASSERT_EQ(lib.AddDomain("x.test", rec.data(), kRecord), 0);
      EXPECT_EQ(lib.GetUserCount("x.test"), 0) << "gone: nothing of it comes back";
      ASSERT_EQ(lib.DeleteDomain(lib.GetDomainIndex("x.test")), 0);
    }
    EXPECT_EQ(lib.GetDomainIndex("x.test"), -1);
  }
}

// Names of 91 characters end just before the binding marker (bytes
// 92-95); a name of 92 would share its last byte with it. The earlier build
// takes the first and refuses the second; an entry of 92 characters the
// current build wrote keeps its name whole and its binding in byte 95.
TEST_P(EarlierDomains, NamesOf91And92CharactersBesideTheMarker) {
  auto rec = lib.Record("x");
  const std::string name91 = std::string(86, 'a') + ".test", name92 = std::string(87, 'b') + ".test";
  const std::string renamed91 = std::string(86, 'c') + ".test";
  ASSERT_EQ(name91.size(), 91u);
  ASSERT_EQ(name92.size(), 92u);
  EXPECT_EQ(lib.AddDomain(name92.c_str(), rec.data(), kRecord), -1);
  ASSERT_EQ(lib.AddDomain(name91.c_str(), rec.data(), kRecord), 0);
  EXPECT_EQ(lib.RenameDomain(name91.c_str(), name92.c_str()), -1);
  ASSERT_EQ(lib.RenameDomain(name91.c_str(), renamed91.c_str()), 0);
  ASSERT_EQ(lib.SetDomainIP(0, "10.0.0.1", 8), 0);
  EXPECT_EQ(lib.Binding(0), "10.0.0.1");
  EXPECT_EQ(Entry(dir, 0).substr(92), std::string(4, '\xff'));
  Reload();
  EXPECT_EQ(lib.Names(), std::vector<std::string>{renamed91}) << "the marker left the name whole";
  EXPECT_EQ(lib.Binding(0), "10.0.0.1");
  if (InDatabase()) return;  // the entries below are written into domains.cfg

  // The oldest form after a name of 91 characters: the marker's address.
  std::string first = Entry(dir, 0);
  first.replace(92, 4, std::string("\xc0\xa8\x01\x05", 4));  // 192.168.1.5
  dir.write("config/domains.cfg", first);
  Reload();
  EXPECT_EQ(lib.Binding(0), "192.168.1.5;10.0.0.1");

  std::string entry(96, '\0');
  entry[0] = 92;
  entry.replace(1, 92, name92);
  entry[95] = 1;  // the current build's has-binding flag
  dir.write("config/domains.cfg", Entry(dir, 0) + entry);
  dir.write("config/" + name92 + "/bind.dat", "10.0.0.2\r\n");
  Reload();
  ASSERT_EQ(lib.Names(), (std::vector<std::string>{renamed91, name92}));
  EXPECT_EQ(lib.Binding(1), "10.0.0.2");
  ASSERT_EQ(lib.SetDomainIP(1, "10.0.0.3", 8), 0);
  EXPECT_EQ(lib.Binding(1), "10.0.0.3");
  EXPECT_EQ(Entry(dir, 1).substr(0, 93), entry.substr(0, 93)) << "the name is whole";
  ASSERT_EQ(lib.SetDomainIP(1, "", 0), 0);
  EXPECT_EQ(lib.Binding(1), "");
  EXPECT_EQ(Entry(dir, 1).substr(0, 93), entry.substr(0, 93));
  EXPECT_EQ(Entry(dir, 1)[95], '\0');
}

INSTANTIATE_TEST_SUITE_P(Storages, EarlierDomains, ::testing::Values(Storage::Files, Storage::Database),
                         testsupport::StorageName);

// domain.cfg passes between the builds: the earlier build reads the first
// 913 bytes of the current record and its save keeps the rest.
TEST(EarlierDomainFiles, DomainRecordsPassBetweenTheBuilds) {
  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  DomainLib current, earlier;
  ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
  ASSERT_NO_FATAL_FAILURE(current.BindAll());
  ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, Storage::Files));
  auto rec = current.Record("from the current build", kCurrentRecord);
  const std::string base = "mailboxes\\";
  ASSERT_EQ(current.SetDomainSetting(rec.data(), kCurrentRecord, 36, base.data(), 10), 0);
  uint8_t sip = 1;
  ASSERT_EQ(current.SetDomainSetting(rec.data(), kCurrentRecord, 34, &sip, 1), 0);
  ASSERT_EQ(current.AddDomain("shared.test", rec.data(), kCurrentRecord), 0);
  ASSERT_EQ(fs::file_size(dir.file("config/shared.test/domain.cfg")), static_cast<uintmax_t>(kCurrentRecord));

  ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
  ASSERT_NO_FATAL_FAILURE(earlier.BindAll());
  ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
  ASSERT_EQ(earlier.GetDomainIndex("shared.test"), 0);
  std::vector<char> got(kRecord);
  ASSERT_EQ(earlier.LoadDomain(0, got.data(), kRecord), kRecord);
  EXPECT_EQ(std::string(got.data(), kRecord), std::string(rec.data(), kRecord));
  char out[64];
  EXPECT_EQ(earlier.GetDomainSetting(got.data(), kRecord, 10, out, 1), 1);
  EXPECT_EQ(out[0], 2) << "the SIP bit is part of the earlier byte 61";
  auto changed = earlier.Record("from the earlier build");
  ASSERT_EQ(earlier.SaveDomain(0, changed.data(), kRecord), 0);
  EXPECT_EQ(fs::file_size(dir.file("config/shared.test/domain.cfg")), static_cast<uintmax_t>(kCurrentRecord));

  std::vector<char> after(kCurrentRecord);
  ASSERT_EQ(current.LoadDomain(0, after.data(), kCurrentRecord), kCurrentRecord);
  int32_t n = current.GetDomainSetting(after.data(), kCurrentRecord, 0, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), "from the earlier build");
  n = current.GetDomainSetting(after.data(), kCurrentRecord, 36, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), base) << "past 913: kept";
  earlier.Close();
  current.Close();
}

}  // namespace
