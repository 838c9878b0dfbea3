// The domain and account functions on the layer's current connection: each
// group keeps a handle of its own that follows the connection text, and the
// groups may be called from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "db/dbapi.h"
#include "db/tests/layer_fixture.h"
#include "testsupport/tempdir.h"

namespace {

using db::ShortText;

constexpr size_t kAccountBytes = 2848;
constexpr size_t kAliasOffset = 260;

std::vector<unsigned char> Account(const std::string& alias) {
  std::vector<unsigned char> r(kAccountBytes, 0);
  r[kAliasOffset] = static_cast<unsigned char>(alias.size());
  std::memcpy(r.data() + kAliasOffset + 1, alias.data(), alias.size());
  return r;
}

class DbConnectionTest : public DbLayerFixture {
 protected:
  void Use(const std::string& name) { DBSetConnection(ShortText(dir.winPath() + name).data()); }
  static int32_t Users(const std::string& domain) {
    return DBGetUsersReal(ShortText(domain).data(), nullptr, -1);
  }
};

TEST_F(DbConnectionTest, DomainAndAccountFunctionsFollowTheConnectionText) {
  Use("a.db");
  ASSERT_EQ(DBAddDomain(ShortText("one.test").data()), 1);
  auto rec = Account("anna");
  int32_t index = -1;
  ASSERT_EQ(DBSaveUsers(ShortText("one.test").data(), rec.data(), &index), 1);
  EXPECT_EQ(index, 0);

  // Another file: both groups reopen on it (its tables created on the way).
  Use("b.db");
  EXPECT_EQ(DBGetDomainCount(), 0);
  EXPECT_TRUE(dir.exists("b.db"));
  EXPECT_EQ(Users("one.test"), 0);
  EXPECT_EQ(DBGetTotalUsers(), 0);
  ASSERT_EQ(DBAddDomain(ShortText("two.test").data()), 1);

  // Back again: the first file's rows, untouched by the second.
  Use("a.db");
  EXPECT_EQ(DBGetDomainCount(), 1);
  EXPECT_EQ(DBGetUsersIndex(ShortText("one.test").data(), ShortText("anna").data()), 0);
  EXPECT_EQ(DBGetTotalUsers(), 1);
  unsigned char entry[96] = {};
  ASSERT_EQ(DBGetDomains(entry, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry + 1), entry[0]), "one.test");

  // No connection: each function gives its "no result" value.
  Use("");
  EXPECT_EQ(DBGetDomainCount(), 0);
  EXPECT_EQ(DBAddDomain(ShortText("three.test").data()), 0);
  EXPECT_EQ(Users("one.test"), -1);
  EXPECT_EQ(DBGetTotalUsers(), 0);

  // A file that cannot be opened: the same, and the next good text works.
  Use("missing\\folder\\c.db");
  EXPECT_EQ(DBGetDomainCount(), 0);
  EXPECT_EQ(Users("one.test"), -1);
  Use("b.db");
  EXPECT_EQ(DBGetDomainCount(), 1);
}

TEST_F(DbConnectionTest, ReloadReopensEveryHandleOnAReplacedFile) {
  // Two files with different rows; the first is in use.
  Use("other.db");
  ASSERT_EQ(DBAddDomain(ShortText("restored.test").data()), 1);
  ASSERT_EQ(DBAddDomain(ShortText("second.test").data()), 1);
  auto rec = Account("rita");
  int32_t index = -1;
  ASSERT_EQ(DBSaveUsers(ShortText("restored.test").data(), rec.data(), &index), 1);
  Use("live.db");
  ASSERT_EQ(DBAddDomain(ShortText("old.test").data()), 1);
  EXPECT_EQ(DBGetDomainCount(), 1);
  EXPECT_EQ(Users("restored.test"), 0);
  DBDoneConnection();
  Use("live.db");
  EXPECT_EQ(DBGetDomainCount(), 1);  // both groups hold live.db open again
  EXPECT_EQ(DBGetTotalUsers(), 0);

  // A restore replaces the file under the same name.
  std::filesystem::rename(dir.file("other.db"), dir.file("live.db"));
  EXPECT_EQ(DBReloadConfig(), 1);
  EXPECT_EQ(DBGetDomainCount(), 2);
  EXPECT_EQ(Users("restored.test"), 1);
  EXPECT_EQ(DBGetTotalUsers(), 1);
}

TEST_F(DbConnectionTest, DomainAndAccountCallsFromManyThreadsLoseNoWrite) {
  Use("mt.db");
  ASSERT_EQ(DBAddDomain(ShortText("mt.test").data()), 1);
  constexpr int kWriters = 4, kPerWriter = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(2 * kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto rec = Account("u" + std::to_string(t) + "_" + std::to_string(i));
        int32_t index = -1;
        if (DBSaveUsers(ShortText("mt.test").data(), rec.data(), &index) != 1) ++failures[t];
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        const ShortText binding("10.0.0." + std::to_string(t * kPerWriter + i));
        if (DBSetDomainIP(ShortText("mt.test").data(), binding.data()) != 1 ||
            DBGetDomainCount() != 1)
          ++failures[kWriters + t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(Users("mt.test"), kWriters * kPerWriter);
  // The positions stay 0..n-1 without gaps: an enumeration reads every
  // account once.
  std::vector<unsigned char> ctx(3552, 0);
  ASSERT_EQ(DBInitUsers(ShortText("mt.test").data(), ctx.data(), 0, 0), 1);
  std::vector<std::string> seen;
  while (DBNextUser(ctx.data()) == 0)
    seen.emplace_back(reinterpret_cast<char*>(ctx.data() + kAliasOffset + 1), ctx[kAliasOffset]);
  DBDoneUsers(ctx.data());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
