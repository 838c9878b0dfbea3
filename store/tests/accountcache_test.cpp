// The walk of the account cache that the login's cache step uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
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

}  // namespace
