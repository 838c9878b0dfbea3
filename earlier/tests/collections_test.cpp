// The earlier object collection beside the current one, the earlier DNS
// cache entries, and the overlay that writes the earlier field tables.
#include "earlier/collections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "earlier/overlay.h"
#include "platform/record.h"

namespace {

// Counts the live objects of the test.
struct Counted : core::TObject {
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() override { --*live_; }
  int* live_;
};

// The same steps on both collections give the same answers: the earlier
// shape wraps the current list.
TEST(EarlierCollection, AnswersAsTheCurrentCollection) {
  int live = 0;
  core::TObjectCollection current;
  earlier::TObjectCollection older;
  std::vector<std::unique_ptr<Counted>> owned;
  for (int i = 0; i < 4; ++i) owned.push_back(std::make_unique<Counted>(&live));
  for (auto& o : owned) {
    EXPECT_EQ(current.Add(o.get()), older.Add(o.get()));
  }
  current.Insert(1, owned[3].get());
  older.Insert(1, owned[3].get());
  current.Remove(owned[3].get());  // the first occurrence
  older.Remove(owned[3].get());
  current.Delete(0);
  older.Delete(0);
  current.Put(0, owned[0].get());
  older.Put(0, owned[0].get());
  ASSERT_EQ(current.Count(), older.Count());
  for (int32_t i = 0; i < current.Count(); ++i) EXPECT_EQ(current.Get(i), older.Get(i)) << i;
  EXPECT_EQ(older.IndexOf(owned[1].get()), -1);
  EXPECT_EQ(current.IndexOf(owned[1].get()), -1);
  EXPECT_THROW(older.Remove(owned[1].get()), core::EListError);
  EXPECT_THROW(older.Get(5), core::EListError);
  EXPECT_THROW(older.Delete(-1), core::EListError);
  older.Clear();  // nothing freed
  EXPECT_EQ(older.Count(), 0);
  EXPECT_EQ(live, 4);
}

TEST(EarlierCollection, FreeAllFreesEveryItemOnce) {
  int live = 0;
  earlier::TObjectCollection c;
  c.FreeAll();  // empty: stays empty, frees nothing
  EXPECT_EQ(c.Count(), 0);
  for (int i = 0; i < 3; ++i) c.Add(new Counted(&live));
  EXPECT_EQ(live, 3);
  c.FreeAll();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(c.Count(), 0);
}

TEST(EarlierDNSCache, FreeDNSCacheListReleasesEntriesAndBlocks) {
  auto list = std::make_unique<earlier::TEarlierDNSCacheList>();
  auto plain = std::make_unique<earlier::TEarlierDNSCacheEntry>();
  plain->Name = "example.com";
  list->push_back(std::move(plain));
  auto full = std::make_unique<earlier::TEarlierDNSCacheEntry>();
  full->Name = "mail.example.com";
  for (size_t i = 0; i < earlier::TEarlierDNSCacheEntry::kBlocks; i += 2)
    full->Blocks[i] = std::make_unique<std::string>(100, 'x');
  list->push_back(std::move(full));
  EXPECT_TRUE(earlier::FreeDNSCacheList(list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(earlier::FreeDNSCacheList(list));  // nothing left to release
  // The lock was left: it can be taken again.
  core::LockDNSCache();
  core::UnlockDNSCache();

  earlier::TAnswerBlock block = std::make_unique<std::string>("answer");
  earlier::FreeBlock(block);
  EXPECT_EQ(block, nullptr);
}

// The overlay rule on a small table: 10-12 shared, 12 moved, 20 only in the
// earlier build, 13 and 30 not answered there.
TEST(EarlierOverlay, AnsweredRangesAndOverrideRows) {
  const platform::FieldDef current[] = {
      {10, 0, platform::FieldKind::U8, 1},   {11, 1, platform::FieldKind::U8, 1},
      {12, 2, platform::FieldKind::U8, 1},   {13, 3, platform::FieldKind::U8, 1},
      {30, 100, platform::FieldKind::U8, 1},
  };
  const earlier::NumberRange answered[] = {{10, 12}};
  const platform::FieldDef overrides[] = {{12, 5, platform::FieldKind::U8, 1},
                                          {20, 6, platform::FieldKind::U8, 1}};
  const earlier::FieldOverlay overlay{answered, overrides};
  struct Case {
    int number;
    int currentOffset, earlierOffset;  // -1: not answered
  };
  const std::vector<Case> cases = {{10, 0, 0}, {11, 1, 1}, {12, 2, 5}, {13, 3, -1},
                                    {20, -1, 6}, {30, 100, -1}, {99, -1, -1}};
  for (const Case& c : cases) {
    const platform::FieldDef* cur = platform::FindField(std::begin(current), std::end(current), c.number);
    const platform::FieldDef* old = earlier::FindEarlierField(overlay, current, c.number);
    EXPECT_EQ(cur ? static_cast<int>(cur->offset) : -1, c.currentOffset) << c.number;
    EXPECT_EQ(old ? static_cast<int>(old->offset) : -1, c.earlierOffset) << c.number;
  }
  EXPECT_TRUE(earlier::FieldFits(current[4], 101));
  EXPECT_FALSE(earlier::FieldFits(current[4], 100));
}

}  // namespace
