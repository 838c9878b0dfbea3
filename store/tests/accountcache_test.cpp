// The walk of the account cache that the login's cache step uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "platform/codepage.h"
#include "store/config.h"
#include "store/iplists.h"
#include "testsupport/tempdir.h"

namespace {

TEST(AccountCache, WalkGivesCopiesUntilTheVisitorStops) {
  core::ResetLibraryState();
  testsupport::TempDir dir;
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  store::SetConfigInt(424, 100);  // cache capacity
  store::InitAccountCache();
  for (const char* alias : {"ann", "bob", "cy"}) {
    platform::Record r(store::kUserRecordSize);
    r.SetText(260, 255, alias);
    store::AccessAccountCache(alias, "example.test", r, false);
  }
  std::vector<std::string> seen;
  store::WalkAccountCache([&](const std::string& alias, const std::string& domain,
                              platform::RecordView rec) {
    EXPECT_EQ(domain, "example.test");
    EXPECT_EQ(rec.Text(260, 255), alias);
    rec.SetText(260, 255, "changed");  // a copy: the cache keeps its record
    seen.push_back(alias);
    return false;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"ann", "bob", "cy"}));

  int visited = 0;
  store::WalkAccountCache([&](const std::string&, const std::string&, platform::RecordView) {
    ++visited;
    return true;  // the first one ends the walk
  });
  EXPECT_EQ(visited, 1);

  platform::Record r(store::kUserRecordSize);
  store::WalkAccountCache([&](const std::string& alias, const std::string&, platform::RecordView rec) {
    if (alias == "bob") r.SetBytes(0, rec.Bytes(0, rec.size()));
    return false;
  });
  EXPECT_EQ(r.Text(260, 255), "bob");
  core::ResetLibraryState();
}

// Every byte of a cached record comes back as stored, however its zero and
// non-zero bytes lie (the cache keeps records without their zero words):
// whole records, empty ones, first and last words, single bytes, runs.
TEST(AccountCache, RecordsComeBackByteForByte) {
  core::ResetLibraryState();
  testsupport::TempDir dir;
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  store::SetConfigInt(424, 1000);
  store::InitAccountCache();
  std::mt19937 rng(7);
  std::vector<platform::Record> stored;
  for (int k = 0; k < 200; ++k) {
    platform::Record r(store::kUserRecordSize);
    const int shape = k % 5;
    for (size_t i = 0; i < r.size(); ++i) {
      uint8_t v = 0;
      if (shape == 1) v = static_cast<uint8_t>(rng() | 1);                  // no zero byte
      if (shape == 2 && rng() % 64 == 0) v = static_cast<uint8_t>(rng());  // scattered bytes
      if (shape == 3 && (i / 8) % (1 + k % 7) == 0) v = static_cast<uint8_t>(rng());
      if (shape == 4 && (i < 8 || i >= r.size() - 1)) v = 0xA5;             // first and last
      r.SetU8(i, v);
    }
    // A user account (type 0) named by the loop, so the walk for its
    // mailbox name meets it.
    r.SetU8(store::useroff::kAccountType, 0);
    r.SetText(store::useroff::kMailboxName, 127, "box" + std::to_string(k));
    stored.push_back(r);
    store::AccessAccountCache("a" + std::to_string(k), "example.test", r, false);
  }
  int walked = 0;
  store::WalkAccountCache([&](const std::string& alias, const std::string&, platform::RecordView rec) {
    const platform::Record& want = stored[std::stoi(alias.substr(1))];
    EXPECT_EQ(rec.Bytes(0, rec.size()), want.Bytes(0, want.size())) << alias;
    ++walked;
    return false;
  });
  EXPECT_EQ(walked, 200);
  for (int k = 0; k < 200; k += 7) {
    store::CacheLoginKey login;
    login.login = "box" + std::to_string(k);
    int met = 0;
    store::WalkAccountCacheFor(login, [&](const std::string&, const std::string&, platform::RecordView rec) {
      EXPECT_EQ(rec.Bytes(0, rec.size()), stored[k].Bytes(0, stored[k].size())) << k;
      ++met;
      return false;
    });
    EXPECT_EQ(met, 1) << k;
  }
  core::ResetLibraryState();
}

platform::Record Entry(const std::string& aliases, uint8_t type, const std::string& mailbox) {
  platform::Record r(store::kUserRecordSize);
  r.SetU8(store::useroff::kAccountType, type);
  r.SetText(store::useroff::kAliasList, 255, aliases);
  r.SetText(store::useroff::kMailboxName, 127, mailbox);
  return r;
}

// What the login step asks of a cached account: a user account whose
// mailbox name is the login, or whose aliases meet the login's alias within
// its domain.
bool LoginCanMatch(const store::CacheLoginKey& login, const std::string& domain,
                   const platform::RecordView& r) {
  if (r.U8(store::useroff::kAccountType) != 0) return false;
  if (!login.byAddress)
    return platform::AnsiLowerCase(r.Text(store::useroff::kMailboxName, 127)) == login.login;
  return domain.substr(0, 127) == login.loginDomain &&
         store::ListsIntersect(login.loginAlias, r.Text(store::useroff::kAliasList, 255), true);
}

std::vector<std::string> Seen(const store::CacheLoginKey& login, bool whole) {
  std::vector<std::string> seen;
  auto visit = [&](const std::string& alias, const std::string& domain, platform::RecordView r) {
    if (LoginCanMatch(login, domain, r)) seen.push_back(alias + "@" + domain);
    return false;
  };
  if (whole)
    store::WalkAccountCache(visit);
  else
    store::WalkAccountCacheFor(login, visit);
  return seen;
}

class AccountCacheFor : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
    dir.write("config/groups.dat", "[grp]\r\nx7\r\n");
    store::SetConfigInt(424, 100000);
    store::InitAccountCache();
  }
  void TearDown() override { core::ResetLibraryState(); }
  void Store(const std::string& key, const std::string& domain, const platform::Record& r) {
    platform::Record copy = r;
    ASSERT_TRUE(store::AccessAccountCache(key, domain, copy, false));
  }
  testsupport::TempDir dir;
};

// The walk for a login shows it exactly what the whole walk shows it, in
// the same order: shared aliases and mailbox names, other domains and
// account types, group references, entries stored anew with other aliases,
// entries dropped as stale.
TEST_F(AccountCacheFor, ShowsALoginWhatTheWholeWalkShowsIt) {
  const char* const domains[] = {"one.test", "two.test", "Three.test"};
  for (int i = 0; i < 600; ++i) {
    const std::string aliases = i % 50 == 9 ? "[Grp];g" + std::to_string(i)
                                            : "x" + std::to_string(i % 150) + "; y" + std::to_string(i);
    Store("k" + std::to_string(i), domains[i % 3],
          Entry(aliases, i % 9 == 4 ? 1 : 0, "M" + std::to_string(i % 97)));
  }
  // Stored anew: other aliases and mailbox names under the same keys.
  for (int i = 0; i < 600; i += 11)
    Store("k" + std::to_string(i), domains[i % 3], Entry("x7;moved" + std::to_string(i), 0, "m5"));
  // Stale entries go at their next lookup (no users.cfg behind them).
  for (int i = 1; i < 600; i += 13) {
    platform::Record r(store::kUserRecordSize);
    EXPECT_FALSE(store::AccessAccountCache("k" + std::to_string(i), domains[i % 3], r, true));
  }
  auto byName = [](const char* login) {
    store::CacheLoginKey k;
    k.login = login;
    return k;
  };
  auto byAddress = [](const char* alias, const char* domain) {
    store::CacheLoginKey k;
    k.byAddress = true;
    k.loginAlias = alias;
    k.loginDomain = domain;
    return k;
  };
  const store::CacheLoginKey logins[] = {
      byName("m5"),    byName("m96"),      byName("none"),
      byAddress("x7", "one.test"),         byAddress("x7", "two.test"),
      byAddress("x8;y23", "three.test"),   byAddress("x8;y23", "Three.test"),
      byAddress("g9", "one.test"),         byAddress("[grp]", "one.test"),
      byAddress("moved22", "two.test"),    byAddress("nobody", "one.test")};
  size_t total = 0;
  for (const auto& login : logins) {
    const auto whole = Seen(login, true);
    EXPECT_EQ(Seen(login, false), whole) << login.login << login.loginAlias << "@" << login.loginDomain;
    total += whole.size();
  }
  EXPECT_GT(total, 40u);
}

// Logins walk the cache while other threads store, replace and drop
// entries: an entry nobody touches is always found.
TEST_F(AccountCacheFor, WalksWhileOthersChangeTheCache) {
  for (int i = 0; i < 200; ++i) Store("k" + std::to_string(i), "one.test", Entry("a" + std::to_string(i), 0, "m" + std::to_string(i)));
  Store("stable", "one.test", Entry("stable;s2", 0, "stablebox"));
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        const std::string key = "k" + std::to_string((n * 7 + t) % 200);
        platform::Record r = Entry("a" + std::to_string(n % 300) + ";s2", 0, "stablebox");
        if (n % 3 == 0) {
          store::AccessAccountCache(key, "one.test", r, true);  // stale: dropped
        } else {
          store::AccessAccountCache(key, "one.test", r, false);
        }
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      store::CacheLoginKey login;
      login.byAddress = t % 2 == 0;
      login.login = "stablebox";
      login.loginAlias = "s2";
      login.loginDomain = "one.test";
      for (int n = 0; n < 300; ++n) {
        bool found = false;
        store::WalkAccountCacheFor(login, [&](const std::string& alias, const std::string&,
                                              platform::RecordView) {
          found = found || alias == "stable";
          return false;
        });
        if (!found) ++missed;
      }
    });
  }
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
