// One installation served by libapi.so and libPeltoCOM.so: every domain
// and account setting whose earlier field differs from the current one is
// written at its longest (and both ways, for flags) by the earlier build,
// saved, and read back by the current build, in file storage and in the
// databases. Every byte and bit outside the current field of the number
// written stays as the current build stored it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "testsupport/apilib.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

using testsupport::Storage;

constexpr int32_t kUser = 2848;
constexpr int32_t kDomain = 913;
constexpr int32_t kCurrentDomain = 1169;
constexpr int kCachesOff = 420;  // the current build's record caches

struct Lib : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*SetConfigSetting)(int32_t, const void*, int32_t);
  int32_t (*AddDomain)(const char*, const void*, int32_t);
  int32_t (*LoadDomain)(int32_t, void*, int32_t);
  int32_t (*SaveDomain)(int32_t, const void*, int32_t);
  int32_t (*GetDomainSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetDomainSetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*GetUserIndex)(const char*, const char*);
  int32_t (*LoadUser)(const char*, int32_t, void*, int32_t);
  int32_t (*SaveUser)(const char*, int32_t, const void*, int32_t);
  int32_t (*AddUser)(const char*, const void*, int32_t);
  int32_t (*GetUserSetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetUserSetting)(void*, int32_t, int32_t, const void*, int32_t);

  void BindAll() {
    Bind(Init, "Init");
    Bind(SetConfigSetting, "SetConfigSetting");
    Bind(AddDomain, "AddDomain");
    Bind(LoadDomain, "LoadDomain");
    Bind(SaveDomain, "SaveDomain");
    Bind(GetDomainSetting, "GetDomainSetting");
    Bind(SetDomainSetting, "SetDomainSetting");
    Bind(GetUserIndex, "GetUserIndex");
    Bind(LoadUser, "LoadUser");
    Bind(SaveUser, "SaveUser");
    Bind(AddUser, "AddUser");
    Bind(GetUserSetting, "GetUserSetting");
    Bind(SetUserSetting, "SetUserSetting");
  }
};

// A value set through a setting export: a text or a 4-byte integer.
using Value = std::variant<std::string, int32_t>;

int32_t Set(int32_t (*set)(void*, int32_t, int32_t, const void*, int32_t), std::vector<char>& r,
            int32_t id, const Value& v) {
  const int32_t size = static_cast<int32_t>(r.size());
  if (const auto* s = std::get_if<std::string>(&v))
    return set(r.data(), size, id, s->data(), static_cast<int32_t>(s->size()));
  const int32_t n = std::get<int32_t>(v);
  return set(r.data(), size, id, &n, 4);
}

// One earlier write: the number, the value, and the bits of the current
// record it may change (bytes first..last, the mask in each).
struct Write {
  int32_t id;
  Value value;
  uint32_t first, last;
  uint8_t mask;
};

// Every changed bit lies inside the write's own field.
void ExpectOnlyOwnBits(const std::vector<char>& before, const std::vector<char>& after,
                       const Write& w) {
  ASSERT_EQ(before.size(), after.size());
  for (uint32_t i = 0; i < before.size(); ++i) {
    const uint8_t allowed = i >= w.first && i <= w.last ? w.mask : 0;
    const uint8_t changed = static_cast<uint8_t>(before[i] ^ after[i]);
    if (changed & ~allowed) {
      ADD_FAILURE() << "setting " << w.id << " changed byte " << i << " from "
                    << int(static_cast<uint8_t>(before[i])) << " to "
                    << int(static_cast<uint8_t>(after[i]));
      return;
    }
  }
}

// A byte pattern over [from, to): every field holds something to lose.
void Fill(std::vector<char>& r, size_t from, size_t to) {
  for (size_t i = from; i < to && i < r.size(); ++i) r[i] = static_cast<char>((i * 131 + 7) & 0xFF);
}

class EarlierWrites : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(current.Open(MA_API_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(current.BindAll());
    ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(current, dir, GetParam()));
    std::vector<char> domain(kCurrentDomain, 0);
    Fill(domain, 0, domain.size());
    domain[61] = 2;       // SIP on, anti-virus off
    domain[875] = 0x5A;   // 33
    ASSERT_EQ(current.AddDomain("shared.test", domain.data(), kCurrentDomain), 0);
    ASSERT_NO_FATAL_FAILURE(earlier.Open(MA_EARLIER_LIB, fake.runFolder(), registry.file("registry")));
    ASSERT_NO_FATAL_FAILURE(earlier.BindAll());
    ASSERT_EQ(earlier.Init(dir.winPath().c_str()), 0);
    // The current build reads each record afresh (no cached copy).
    const int32_t on = 1;
    ASSERT_EQ(current.SetConfigSetting(kCachesOff, &on, 4), 0);
  }
  void TearDown() override {
    earlier.Close();
    current.Close();
  }

  std::vector<char> CurrentDomain() {
    std::vector<char> r(kCurrentDomain, 0);
    EXPECT_EQ(current.LoadDomain(0, r.data(), kCurrentDomain), kCurrentDomain);
    return r;
  }
  // An account of `type` added by the current build: the bytes from
  // `patternFrom` on (its own fields and its layout's) hold the pattern.
  void AddAccount(uint8_t type, const std::string& alias, size_t patternFrom) {
    std::vector<char> r(kUser, 0);
    Fill(r, patternFrom, r.size());
    r[0] = static_cast<char>(type);
    ASSERT_EQ(current.SetUserSetting(r.data(), kUser, 3, alias.data(), static_cast<int32_t>(alias.size())), 0);
    if (type == 0) {
      const std::string box = alias, path = alias + "\\", password = "pw-1";
      ASSERT_EQ(current.SetUserSetting(r.data(), kUser, 16, box.data(), static_cast<int32_t>(box.size())), 0);
      ASSERT_EQ(current.SetUserSetting(r.data(), kUser, 37, path.data(), static_cast<int32_t>(path.size())), 0);
      ASSERT_EQ(current.SetUserSetting(r.data(), kUser, 33, password.data(), 4), 0);
      const std::string other(127, 'p');  // 77, the bytes after the mail path
      ASSERT_EQ(current.SetUserSetting(r.data(), kUser, 77, other.data(), 127), 0);
      r[259] = 2;  // SIP refused (78), anti-virus off
    } else {
      r[1030] = 0;  // not a list server
    }
    ASSERT_GE(current.AddUser("shared.test", r.data(), kUser), 0);
  }
  std::vector<char> CurrentUser(const std::string& alias) {
    std::vector<char> r(kUser, 0);
    const int32_t i = current.GetUserIndex("shared.test", alias.c_str());
    EXPECT_GE(i, 0) << alias;
    EXPECT_EQ(current.LoadUser("shared.test", i, r.data(), kUser), kUser) << alias;
    return r;
  }
  // Loads, sets and saves through the earlier build.
  void EarlierUserWrite(const std::string& alias, const Write& w) {
    const int32_t i = earlier.GetUserIndex("shared.test", alias.c_str());
    ASSERT_GE(i, 0) << alias;
    std::vector<char> r(kUser, 0);
    ASSERT_EQ(earlier.LoadUser("shared.test", i, r.data(), kUser), kUser);
    ASSERT_EQ(Set(earlier.SetUserSetting, r, w.id, w.value), 0) << w.id;
    ASSERT_EQ(earlier.SaveUser("shared.test", i, r.data(), kUser), 0) << w.id;
  }

  testsupport::TempDir dir, registry;
  testsupport::FakeService fake;
  Lib current, earlier;
};

TEST_P(EarlierWrites, DomainSettingsKeepTheCurrentFields) {
  const Write writes[] = {
      {7, std::string(300, 'f'), 641, 874, 0xFF},  // forward-to address; 875 is 33
      {10, 1, 61, 61, 0x01},                       // anti-virus; bit 1 is SIP (34)
      {10, 0, 61, 61, 0x01},
      {0, std::string(80, 'd'), 0, 56, 0xFF},      // a shared field, past it the rest
  };
  for (const Write& w : writes) {
    const std::vector<char> before = CurrentDomain();
    std::vector<char> r(kDomain, 0);
    ASSERT_EQ(earlier.LoadDomain(0, r.data(), kDomain), kDomain);
    ASSERT_EQ(Set(earlier.SetDomainSetting, r, w.id, w.value), 0) << w.id;
    ASSERT_EQ(earlier.SaveDomain(0, r.data(), kDomain), 0) << w.id;
    const std::vector<char> after = CurrentDomain();
    ExpectOnlyOwnBits(before, after, w);
    char out[300];
    const int32_t n = current.GetDomainSetting(after.data(), kCurrentDomain, w.id, out, sizeof out);
    if (const auto* s = std::get_if<std::string>(&w.value))
      EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0),
                s->substr(0, w.last - w.first)) << w.id;
    else
      EXPECT_EQ(n > 0 ? out[0] : -1, std::get<int32_t>(w.value)) << w.id;
  }
  EXPECT_EQ(CurrentDomain()[875], 0x5A);
}

TEST_P(EarlierWrites, AccountSettingsKeepTheCurrentFields) {
  ASSERT_NO_FATAL_FAILURE(AddAccount(0, "anna", 1296));  // past the mail path's neighbours
  ASSERT_NO_FATAL_FAILURE(AddAccount(1, "team", 1031));
  ASSERT_NO_FATAL_FAILURE(AddAccount(3, "note", 516));
  struct AccountWrite {
    const char* alias;
    Write write;
  } writes[] = {
      {"anna", {37, std::string(300, 'm'), 1028, 1155, 0xFF}},  // mail path; 1156 on is 77
      {"anna", {4, 1, 259, 259, 0x01}},                         // anti-virus; bit 1 is 78
      {"anna", {4, 0, 259, 259, 0x01}},
      {"anna", {21, 1, 657, 657, 0xFF}},
      {"team", {114, 1, 773, 773, 0xFF}},
      {"team", {122, 1, 1801, 1801, 0xFF}},
      {"team", {133, std::string(300, 'c'), 2324, 2451, 0xFF}},
      {"team", {142, 1, 2460, 2460, 0xFF}},
      {"team", {143, 0, 2461, 2461, 0x01}},
      {"team", {153, 1, 2461, 2461, 0x02}},
      {"team", {149, std::string(300, 'v'), 774, 1029, 0xFF}},
      {"note", {170, 1, 1301, 1301, 0xFF}},
  };
  for (const AccountWrite& a : writes) {
    const std::vector<char> before = CurrentUser(a.alias);
    ASSERT_NO_FATAL_FAILURE(EarlierUserWrite(a.alias, a.write));
    ExpectOnlyOwnBits(before, CurrentUser(a.alias), a.write);
  }
  const std::vector<char> anna = CurrentUser("anna");
  char out[300];
  int32_t n = current.GetUserSetting(anna.data(), kUser, 37, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), std::string(127, 'm'));
  n = current.GetUserSetting(anna.data(), kUser, 77, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), std::string(127, 'p'));
  EXPECT_EQ(anna[259], 2) << "SIP refused, anti-virus as last written";
}

// The earlier build saves its 913 bytes while the current build, in
// another process, saves whole records with a new mailbox base folder (36,
// past 913) each time: the earlier save's look at the stored fields past
// its record and its write are one step, so the current build always reads
// back the folder it wrote last.
TEST_P(EarlierWrites, SavesOfBothBuildsAtOnceKeepTheCurrentFields) {
  constexpr int kRounds = 120;
  const auto base = [](int i) { return "base" + std::to_string(i) + "\\"; };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid != 0) {
      children.push_back(pid);
      continue;
    }
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (p == 1) {
        std::vector<char> r(kDomain, 0);
        const std::string d = "earlier " + std::to_string(i);
        if (earlier.LoadDomain(0, r.data(), kDomain) != kDomain ||
            earlier.SetDomainSetting(r.data(), kDomain, 0, d.data(), static_cast<int32_t>(d.size())) != 0 ||
            earlier.SaveDomain(0, r.data(), kDomain) != 0)
          ++failures;
        continue;
      }
      std::vector<char> r = CurrentDomain();
      const std::string b = base(i);
      char out[200];
      if (current.SetDomainSetting(r.data(), kCurrentDomain, 36, b.data(), static_cast<int32_t>(b.size())) != 0 ||
          current.SaveDomain(0, r.data(), kCurrentDomain) != 0)
        ++failures;
      const std::vector<char> now = CurrentDomain();
      const int32_t n = current.GetDomainSetting(now.data(), kCurrentDomain, 36, out, sizeof out);
      if (std::string(out, n > 0 ? static_cast<size_t>(n) : 0) != b) ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << ": " << status;
  }
  char out[200];
  const std::vector<char> last = CurrentDomain();
  const int32_t n = current.GetDomainSetting(last.data(), kCurrentDomain, 36, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), base(kRounds - 1));
}

INSTANTIATE_TEST_SUITE_P(Storages, EarlierWrites, testsupport::AllStorages(),
                         testsupport::StorageName);

}  // namespace
