// Several processes sharing one installation, each loading libapi.so on its
// own (a service, an administration tool, a web administration process):
// their changes of the same store files all arrive, and a save killed
// half-way leaves nothing behind after the next load.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/sample_installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using I = int32_t;
constexpr I kRecord = 2848;
constexpr I kDomainRecord = 1169;

// The library as one process sees it, opened after the fork.
struct Lib {
  void* h = nullptr;
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(h, name));
  }
  bool Open() {
    h = dlopen(MA_API_LIB, RTLD_NOW | RTLD_LOCAL);
    return h != nullptr;
  }
  I Init(const std::string& path) { return Get<I (*)(const char*)>("Init")(path.c_str()); }
  I AddDomain(const std::string& d) {
    std::vector<char> r(kDomainRecord, 0);
    return Get<I (*)(const char*, const void*, I)>("AddDomain")(d.c_str(), r.data(), kDomainRecord);
  }
  I AddUser(const std::string& d, const std::string& alias) {
    std::vector<char> r(kRecord, 0);
    r[0] = 1;  // an alias account: no mailbox folder
    r[260] = static_cast<char>(alias.size());
    std::memcpy(&r[261], alias.data(), alias.size());
    return Get<I (*)(const char*, const void*, I)>("AddUser")(d.c_str(), r.data(), kRecord);
  }
  I DeleteUser(const std::string& d, I index) {
    return Get<I (*)(const char*, I)>("DeleteUser")(d.c_str(), index);
  }
  I UserCount(const std::string& d) { return Get<I (*)(const char*)>("GetUserCount")(d.c_str()); }
  I DomainIndex(const std::string& d) { return Get<I (*)(const char*)>("GetDomainIndex")(d.c_str()); }
  I DomainCount() { return Get<I (*)()>("GetDomainCount")(); }
  I SaveConfig() { return Get<I (*)()>("SaveConfig")(); }
  std::string Alias(const std::string& d, I index) {
    std::vector<char> r(kRecord, 0);
    if (Get<I (*)(const char*, I, void*, I)>("LoadUser")(d.c_str(), index, r.data(), kRecord) != kRecord)
      return "<unreadable>";
    return std::string(&r[261], static_cast<unsigned char>(r[260]));
  }
};

// Runs `body` in a child process; its result is the exit code (0 = all
// answers as expected).
pid_t Spawn(const std::function<int(Lib&)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    Lib lib;
    const int rc = lib.Open() ? body(lib) : 90;
    std::fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> TempFilesUnder(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n.find(".~") != std::string::npos || (n.size() > 4 && n.substr(n.size() - 4) == ".tmp"))
      found.push_back(e.path().string());
  }
  return found;
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", (dir.path() + "/run").c_str(), 1);
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  }
  void TearDown() override { unsetenv("MA_RUN_DIR"); }
  testsupport::TempDir dir;
};

TEST_F(Processes, TwoProcessesChangingOneInstallationLoseNothing) {
  const std::string install = dir.winPath();
  ASSERT_EQ(Wait(Spawn([&](Lib& lib) {
              if (lib.Init(install) != 0) return 1;
              return lib.AddDomain("shared.test") == 0 ? 0 : 2;
            })),
            0);

  constexpr int kUsers = 150, kDomains = 12, kDeletes = 60;
  auto worker = [&](int p) {
    return [&, p](Lib& lib) -> int {
      if (lib.Init(install) != 0) return 1;
      const std::string own = "p" + std::to_string(p) + "own.test";
      if (lib.AddDomain(own) != 0) return 2;
      for (int i = 0; i < kUsers; ++i) {
        const std::string alias = "p" + std::to_string(p) + "u" + std::to_string(i);
        if (lib.AddUser("shared.test", alias) < 0) return 3;
        if (lib.AddUser(own, alias) < 0) return 4;
        if (i < kDomains && lib.AddDomain("p" + std::to_string(p) + "d" + std::to_string(i) + ".test") != 0)
          return 5;
        if (i % 25 == 0 && lib.SaveConfig() != 0) return 6;
      }
      // Deletes: the first record of the shared domain (whoever added it)
      // and this process's own records, while the other process does the same.
      for (int i = 0; i < kDeletes; ++i) {
        if (lib.DeleteUser("shared.test", 0) != 0) return 7;
        if (lib.DeleteUser(own, 0) != 0) return 8;
      }
      if (lib.UserCount(own) != kUsers - kDeletes) return 9;
      return 0;
    };
  };
  const pid_t a = Spawn(worker(0)), b = Spawn(worker(1));
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);

  // A fresh process sees every change, and every file whole.
  ASSERT_EQ(Wait(Spawn([&](Lib& lib) -> int {
              if (lib.Init(install) != 0) return 1;
              if (lib.DomainCount() != 3 + 2 * kDomains) return 2;
              for (int p = 0; p < 2; ++p) {
                for (int i = 0; i < kDomains; ++i)
                  if (lib.DomainIndex("p" + std::to_string(p) + "d" + std::to_string(i) + ".test") < 0) return 3;
                const std::string own = "p" + std::to_string(p) + "own.test";
                if (lib.UserCount(own) != kUsers - kDeletes) return 4;
                // Deleted from the front: what is left is the tail, in order.
                for (int i = 0; i < kUsers - kDeletes; ++i)
                  if (lib.Alias(own, i) != "p" + std::to_string(p) + "u" + std::to_string(kDeletes + i)) return 5;
              }
              const I shared = lib.UserCount("shared.test");
              if (shared != 2 * (kUsers - kDeletes)) return 6;
              std::set<std::string> seen;
              for (I i = 0; i < shared; ++i)
                if (!seen.insert(lib.Alias("shared.test", i)).second) return 7;  // no record twice
              return 0;
            })),
            0);
  const std::string config = dir.path() + "/config/";
  EXPECT_EQ(fs::file_size(config + "shared.test/users.cfg") % kRecord, 0u);
  EXPECT_EQ(fs::file_size(config + "domains.cfg"), static_cast<uintmax_t>(3 + 2 * kDomains) * 96);
  EXPECT_EQ(TempFilesUnder(dir.path() + "/config"), std::vector<std::string>{});
}

TEST_F(Processes, AKilledSaveLeavesNoTemporaryFileAfterTheNextLoad) {
  const std::string install = dir.winPath();
  ASSERT_EQ(Wait(Spawn([&](Lib& lib) {
              if (lib.Init(install) != 0) return 1;
              return lib.AddDomain("kept.test") == 0 ? 0 : 2;
            })),
            0);
  // Saves killed at random points, as a stopped service or tool would be.
  for (int round = 0; round < 20; ++round) {
    const pid_t saver = Spawn([&](Lib& lib) {
      if (lib.Init(install) != 0) return 1;
      for (;;) {
        lib.SaveConfig();
        std::vector<char> r(kDomainRecord, 0);
        lib.Get<I (*)(I, const void*, I)>("SaveDomain")(0, r.data(), kDomainRecord);
      }
    });
    usleep(static_cast<useconds_t>(20000 + round * 1000));
    kill(saver, SIGKILL);
    Wait(saver);
  }
  // What the kills left, and one of each kind for certain; all are aged
  // past a minute. A younger temporary file may be another process's save
  // in progress: it stays.
  const std::string config = dir.path() + "/config/";
  for (const char* f : {".settings.cfg.~a1b2c3", ".domains.cfg.~d4e5f6", "kept.test/.domain.cfg.~g7h8i9"})
    std::ofstream(config + f) << "half";
  std::vector<std::string> left = TempFilesUnder(config);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const std::string& f : left) fs::last_write_time(f, old);
  std::ofstream(config + ".settings.cfg.~young1") << "in progress";

  ASSERT_EQ(Wait(Spawn([&](Lib& lib) {
              if (lib.Init(install) != 0) return 1;
              return lib.DomainIndex("kept.test") == 0 ? 0 : 2;
            })),
            0);
  EXPECT_EQ(TempFilesUnder(config), std::vector<std::string>{config + ".settings.cfg.~young1"});
}

}  // namespace
