/*
 * Tests the object list, the case-insensitive hash collection and its expiring variant, mainly for
 * cursor walks, ownership and expiry. Test objects write their ids to a shared log when destroyed,
 * so a test can tell what a collection freed from what it merely let go. The expiry tests pin the
 * clock and build packed stamps from calendar times, so each limit is exact. The last part drives
 * the expiring collection and a plain version that walks every entry through the same random
 * operations, and compares results, contents and freed ids after each step.
 */
#include "core/collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/datetime.h"

using namespace core;

namespace {

// Runs f and gives back the text of the std::exception it throws, so a test can compare exact
// messages. Exceptions of other types pass through to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes its id to the log when destroyed. The log is held by pointer, so it must outlive the
// object; the tests declare it first, since locals are destroyed in reverse order.
class Item : public TObject {
 public:
  Item(int id, std::vector<int>* freed) : id(id), freed_(freed) {}
  ~Item() override { freed_->push_back(id); }
  int id;

 private:
  std::vector<int>* freed_;
};

// An expiring object that logs its end unless the test itself frees it.
class Cached : public TExpireObject {
 public:
  Cached(int id, int32_t stamp, std::vector<int>* freed) : TExpireObject(stamp), id(id), freed_(freed) {}
  ~Cached() override {
    if (!byCaller) freed_->push_back(id);
  }
  int id;
  // Must be set before the delete, because the destructor reads it to decide whether to log.
  bool byCaller = false;

 private:
  std::vector<int>* freed_;
};

// Marks a Cached object before deleting it, so the log keeps only frees made by a collection. Null
// is accepted: the cast gives null and deleting null does nothing.
void FreeByCaller(TObject* o) {
  if (auto* c = dynamic_cast<Cached*>(o)) c->byCaller = true;
  delete o;
}

// Turns an object into a value that can be compared between two collections holding separate
// objects. Null becomes -1, which no id equals because ids start at 1. The cast is unchecked, so o
// must be a Cached.
int IdOf(TObject* o) { return o ? static_cast<Cached*>(o)->id : -1; }

// Local time is UTC in these tests; the clock is fixed by each test.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv alone may not reach the C library's time conversion; tzset makes it read the new
    // zone. Without UTC, PackedAt would shift stamps away from those Packed gives for the same
    // clock reading.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Lets the clock run again, so a fixed time does not carry over into the next test.
  void TearDown() override { platform::ResetClock(); }

  // Dates are counted in days with the time as a fraction, so subtracting the epoch's day number
  // and multiplying by 86400 gives Unix seconds. Noon adds half a day, or 43200 seconds.
  static double Unix(int y, int mo, int d, int h, int mi, int s) {
    return (platform::EncodeDate(y, mo, d) + platform::EncodeTime(h, mi, s) - platform::kUnixEpochDays) *
           86400.0;
  }
  // Packs a calendar time directly. The result is signed, so it turns negative once bit 31 is set;
  // order must then be judged on the unsigned value.
  static int32_t Packed(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<int32_t>(
        platform::DateTimeToDosStamp(platform::EncodeDate(y, mo, d) + platform::EncodeTime(h, mi, s)));
  }
  // Packs a Unix time by way of local time, for tests that derive stamps from the same value they
  // pass to At.
  static int32_t PackedAt(double unix) {
    return static_cast<int32_t>(platform::DateTimeToDosStamp(platform::UnixToLocal(unix)));
  }
  // The clock stays at this moment until the next call; time never passes by itself within a test.
  static void At(double unix) { platform::SetFixedUnixTime(unix); }
};

}  // namespace

// ---- TObjectCollection ----

TEST(ObjectCollection, IndexedAccess) {
  std::vector<int> freed;
  TObjectCollection list;
  // These live on the stack, so the list may refer to them but must not be told to free them.
  Item a(1, &freed), b(2, &freed), c(3, &freed);
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&b), 1);
  EXPECT_EQ(list.Add(&a), 2);
  EXPECT_EQ(list.IndexOf(&a), 0);
  EXPECT_EQ(list.IndexOf(&c), -1);
  // Put overwrites slot 1, so the list is now a, c, a. Removing a below takes slot 0 and moves the
  // rest down, leaving c, a.
  list.Put(1, &c);
  EXPECT_EQ(list.Get(1), &c);
  list.Remove(&a);  // the first occurrence
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), &c);
  EXPECT_EQ(list.Get(1), &a);
  list.Insert(0, &b);
  EXPECT_EQ(list.Get(0), &b);
}

TEST(ObjectCollection, IndexErrors) {
  TObjectCollection list;
  std::vector<int> freed;
  Item a(1, &freed), b(2, &freed);
  list.Add(&a);
  // Removing an object that is not in the list fails with the index of a failed search, -1, in the
  // message.
  EXPECT_EQ(ErrorOf([&] { list.Remove(&b); }), "List index out of bounds (-1)");
  for (int bad : {-1, 1, 100}) {
    EXPECT_THROW(list.Get(bad), EListError) << bad;
    EXPECT_THROW(list.Put(bad, &a), EListError) << bad;
    EXPECT_THROW(list.Delete(bad), EListError) << bad;
  }
  // With one entry, index 2 would leave a gap, so it is refused. The count check below shows that
  // none of the failed calls changed the list.
  EXPECT_THROW(list.Insert(2, &a), EListError);
  EXPECT_EQ(list.Count(), 1);
}

TEST(ObjectCollection, FreeAllFreesInOrder) {
  std::vector<int> freed;
  TObjectCollection list;
  // Allocated with new because FreeAll deletes what the list holds.
  for (int i = 0; i < 4; ++i) list.Add(new Item(i, &freed));
  list.FreeAll();
  EXPECT_THAT(freed, ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(list.Count(), 0);
}

// ---- THashObjectCollection ----

TEST(HashObjectCollection, KeysIgnoreCase) {
  std::vector<int> freed;
  Item a(1, &freed), b(2, &freed);
  THashObjectCollection c;
  // Add returns true for a new key and false when it replaced the object of an existing one. The
  // replaced object is not freed; it remains the caller's, as the empty log at the end shows.
  EXPECT_TRUE(c.Add("Domain.Example", &a));
  EXPECT_FALSE(c.Add("domain.EXAMPLE", &b));  // replaces the object, keeps the key
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.Get("DOMAIN.example"), &b);
  EXPECT_EQ(c.First(), &b);
  EXPECT_EQ(c.CurrentKey(), "Domain.Example");
  EXPECT_EQ(c.Get("other"), nullptr);
  EXPECT_EQ(c.Remove("other"), nullptr);
  EXPECT_EQ(c.Remove("domain.example"), &b);
  EXPECT_EQ(c.Count(), 0);
  EXPECT_TRUE(freed.empty());
}

TEST(HashObjectCollection, ClearAndClearAndFree) {
  std::vector<int> freed;
  THashObjectCollection c;
  Item kept(1, &freed);
  c.Add("a", &kept);
  // Clear drops the entries only. Deleting here would be an error, as the object is on the stack.
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_TRUE(freed.empty());
  c.Add("b", new Item(2, &freed));
  c.Add("c", new Item(3, &freed));
  c.ClearAndFree();
  // Compared as sets because the order of freeing follows the hash table, not the order of adding.
  EXPECT_EQ(std::set<int>(freed.begin(), freed.end()), (std::set<int>{2, 3}));
  EXPECT_EQ(c.Count(), 0);
}

TEST(HashObjectCollection, WalkWithTheCursor) {
  std::vector<int> freed;
  // The test owns the items here. The collection is declared later and so goes first, while its
  // pointers still refer to live objects.
  std::vector<std::unique_ptr<Item>> items;
  THashObjectCollection c;
  // Before any walk.
  EXPECT_EQ(c.Next(), nullptr);
  EXPECT_EQ(c.Current(), nullptr);
  EXPECT_EQ(c.CurrentKey(), "");
  c.DeleteCurrent();
  EXPECT_EQ(c.First(), nullptr);  // empty

  for (int i = 0; i < 25; ++i) {
    items.push_back(std::make_unique<Item>(i, &freed));
    c.Add("k" + std::to_string(i), items.back().get());
  }
  // The order of a hash walk is not predictable, so the first walk records it and the later checks
  // refer to positions in that record.
  std::vector<std::string> order;
  for (TObject* o = c.First(); o; o = c.Next()) {
    EXPECT_EQ(c.Current(), o);
    order.push_back(c.CurrentKey());
  }
  EXPECT_EQ(order.size(), 25u);
  EXPECT_EQ(c.Next(), nullptr);  // past the end stays there
  EXPECT_EQ(c.Next(), nullptr);

  // DeleteCurrent, then Next gives the entry after the deleted one.
  c.First();
  c.Next();
  EXPECT_EQ(c.CurrentKey(), order[1]);
  // Takes the entry out without freeing its object. The cursor then stands between entries:
  // Current gives null until Next moves on to order[2].
  c.DeleteCurrent();
  EXPECT_EQ(c.Current(), nullptr);
  EXPECT_EQ(c.CurrentKey(), "");
  c.Next();
  EXPECT_EQ(c.CurrentKey(), order[2]);
  EXPECT_EQ(c.Count(), 24);
  EXPECT_EQ(c.Get(order[1]), nullptr);

  // First restarts.
  c.First();
  EXPECT_EQ(c.CurrentKey(), order[0]);

  // A change made other than through DeleteCurrent breaks the walk.
  c.Add("new", items[0].get());
  EXPECT_EQ(ErrorOf([&] { c.Next(); }), "Iterator no longer valid");
  EXPECT_EQ(ErrorOf([&] { c.Current(); }), "Iterator no longer valid");
  // First starts a fresh walk and so clears the stale state left by the Add. The Remove that
  // follows makes the walk stale again, this time for DeleteCurrent.
  c.First();
  c.Remove(order[5]);
  EXPECT_EQ(ErrorOf([&] { c.DeleteCurrent(); }), "Iterator no longer valid");
  EXPECT_TRUE(freed.empty());
}

// WalkPosition orders keys exactly as a walk meets them, chains included
// (2,000 keys in a table that started with 10 buckets), and ignores case.
TEST(HashObjectCollection, WalkPositionOrdersKeysAsTheWalkDoes) {
  std::vector<int> freed;
  std::vector<std::unique_ptr<Item>> items;
  THashObjectCollection c;
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    items.push_back(std::make_unique<Item>(i, &freed));
    keys.push_back("user" + std::to_string(i * 7) + "@Domain" + std::to_string(i % 13));
    c.Add(keys.back(), items.back().get());
  }
  std::vector<std::string> walked;
  for (TObject* o = c.First(); o; o = c.Next()) walked.push_back(c.CurrentKey());
  std::mt19937 rng(7);
  // Shuffled so that the sort has to rely on WalkPosition alone and cannot profit from the order
  // in which the keys were added. The fixed seed keeps a failure repeatable.
  std::shuffle(keys.begin(), keys.end(), rng);
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return c.WalkPosition(a) < c.WalkPosition(b);
  });
  EXPECT_EQ(keys, walked);
  EXPECT_EQ(c.WalkPosition("USER0@DOMAIN0"), c.WalkPosition("user0@Domain0"));
  // A key that is not in the collection has no place in the walk and gives -1.
  EXPECT_EQ(c.WalkPosition("nobody"), -1);
}

// ---- TExpireHashObjectCollection ----

class ExpireCollection : public ClockTest {
 protected:
  // The caller or a collection must free the result. Ids follow the order of the calls, so the
  // second object made in a test has id 2.
  Cached* Make(int32_t stamp) { return new Cached(nextId_++, stamp, &freed); }
  // A fixture member outlives the locals of the test body, so objects destroyed at the end of a
  // test can still write to it.
  std::vector<int> freed;
  int nextId_ = 1;
};

// A packed time holds seconds halved in 5 bits, then minutes, then hours, and expiry subtracts
// from that number as a whole. One unit is 2 seconds within a minute: 12:05:40 has 20 in the
// seconds field, and 20 - 15 = 5 gives 12:05:10. When the field is too small it borrows a minute
// as 32 units, not 30: at 12:05:10, 5 - 15 + 32 = 22 gives 12:04:44. A stamp equal to the limit is
// kept.
TEST_F(ExpireCollection, LimitIsThePackedValueMinusExpireTime) {
  struct Case {
    int nowMin, nowSec;       // at 12:nowMin:nowSec
    int stampMin, stampSec;   // object stamped 12:stampMin:stampSec
    bool dropped;
  };
  const std::vector<Case> cases = {
      {5, 40, 5, 8, true},     // limit 12:05:10
      {5, 40, 5, 10, false},
      {5, 40, 4, 59, true},
      {5, 10, 4, 42, true},    // limit 12:04:44: the seconds field borrows 32 units
      {5, 10, 4, 44, false},
      {5, 10, 4, 58, false},
      {5, 4, 4, 36, true},     // limit 12:04:38: 4 seconds closer to now
      {5, 4, 4, 38, false},
      {5, 26, 4, 58, true},    // limit a seconds value of 60: just below 12:05:00
      {5, 26, 5, 0, false},
      {0, 6, 59, 59, true},    // the borrow reaches the hour: just below 12:00:00
      {0, 6, 0, 0, false},
  };
  for (const Case& c : cases) {
    TExpireHashObjectCollection col;
    col.SetExpireTime(15);
    // Minute 59 with the clock at minute 0 means the previous hour, so that stamp is 11:59:59
    // rather than 12:59:59.
    int stampHour = (c.nowMin == 0 && c.stampMin == 59) ? 11 : 12;
    At(Unix(2026, 3, 1, 12, c.nowMin, c.nowSec));
    col.Add("old", Make(Packed(2026, 3, 1, stampHour, c.stampMin, c.stampSec)));
    EXPECT_NE(col.Get("old"), nullptr);  // a sweep runs before an add, never after
    // This add runs the sweep that decides the fate of "old"; its own stamp is the current time.
    col.Add("new", Make(Packed(2026, 3, 1, 12, c.nowMin, c.nowSec)));
    EXPECT_EQ(col.Get("old") == nullptr, c.dropped)
        << "now 12:" << c.nowMin << ":" << c.nowSec << " stamp " << c.stampMin << ":" << c.stampSec;
    // The collection does not free its objects when it is destroyed, so the survivors have to be
    // freed here.
    col.ClearAndFree();
  }
}

// The limit by age is 12:05:10 here, so no stamp is too old and only the count rule acts. The
// sweep comes before the new entry goes in: it finds 3 of 3, frees the oldest, and the add brings
// the count back to 3.
TEST_F(ExpireCollection, CountLimitEvictsTheOldest) {
  At(Unix(2026, 3, 1, 12, 5, 40));
  TExpireHashObjectCollection col;
  col.SetMaxCount(3);
  col.SetExpireTime(15);
  col.Add("b", Make(Packed(2026, 3, 1, 12, 5, 30)));
  col.Add("a", Make(Packed(2026, 3, 1, 12, 5, 26)));  // the oldest
  col.Add("c", Make(Packed(2026, 3, 1, 12, 5, 34)));
  EXPECT_EQ(col.Count(), 3);
  EXPECT_TRUE(freed.empty());
  col.Add("d", Make(Packed(2026, 3, 1, 12, 5, 40)));
  EXPECT_EQ(col.Count(), 3);
  EXPECT_EQ(col.Get("a"), nullptr);
  EXPECT_THAT(freed, ::testing::ElementsAre(2));
  // Replacing an existing key at the limit still evicts first.
  Cached* replaced = static_cast<Cached*>(col.Get("c"));
  EXPECT_FALSE(col.Add("C", Make(Packed(2026, 3, 1, 12, 5, 40))));
  EXPECT_EQ(col.Count(), 2);  // "b" went, "c" got the new object
  EXPECT_EQ(col.Get("b"), nullptr);
  FreeByCaller(replaced);
  col.ClearAndFree();
}

// Add sweeps only when an expire time is set, so the count limit of 3 has no effect either and all
// ten entries stay, although their stamps are decades old.
TEST_F(ExpireCollection, WithoutExpireTimeNothingIsSwept) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col;
  col.SetMaxCount(3);
  for (int i = 0; i < 10; ++i) col.Add("k" + std::to_string(i), Make(Packed(2000, 1, 1, 0, 0, 0)));
  EXPECT_EQ(col.Count(), 10);
  EXPECT_TRUE(freed.empty());
  // An explicit sweep still applies both rules.
  col.SetExpireTime(15);
  col.Sweep();
  EXPECT_EQ(col.Count(), 0);
  EXPECT_EQ(freed.size(), 10u);
}

// The first entry is the oldest when "c" arrives and the count has reached 2, yet nothing is
// evicted. The sweep does not fall back to the next oldest, so the count goes above the limit. The
// expire time of 1000 puts the age limit near 11:32, well before these stamps.
TEST_F(ExpireCollection, AnEmptyKeyIsNeverEvictedAsOldest) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col;
  col.SetMaxCount(2);
  col.SetExpireTime(1000);
  col.Add("", Make(Packed(2026, 3, 1, 11, 59, 0)));
  col.Add("b", Make(Packed(2026, 3, 1, 11, 59, 30)));
  col.Add("c", Make(Packed(2026, 3, 1, 12, 0, 0)));
  EXPECT_EQ(col.Count(), 3);
  EXPECT_TRUE(freed.empty());
  col.ClearAndFree();
}

TEST_F(ExpireCollection, RefreshedStampsCount) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  col.Add("a", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));
  col.Add("b", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));
  At(Unix(2026, 3, 1, 12, 0, 20));
  // Changing the stamp of a held object must also move it in the collection's stamp order, or the
  // next sweep would judge it by its old time.
  static_cast<Cached*>(col.Get("a"))->SetStamp(PackedAt(Unix(2026, 3, 1, 12, 0, 20)));
  At(Unix(2026, 3, 1, 12, 0, 40));
  col.Add("c", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 40))));
  EXPECT_NE(col.Get("a"), nullptr);  // refreshed at :20, limit :10
  EXPECT_EQ(col.Get("b"), nullptr);
  // A stamp set back (a clock turned back) expires by the new value.
  static_cast<Cached*>(col.Get("a"))->SetStamp(PackedAt(Unix(2026, 3, 1, 11, 0, 0)));
  col.Add("d", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 40))));
  EXPECT_EQ(col.Get("a"), nullptr);
  col.ClearAndFree();
}

// The packed year counts from 1980 in the top 7 bits, so 2044 gives 64 and sets bit 31. Compared
// as signed numbers, 2044 would sort before 2043. The limit for 00:00:20 also borrows from the
// date: it falls after 23:59:58 on 31 December and before midnight.
TEST_F(ExpireCollection, StampsKeepTheirOrderPast2043) {
  At(Unix(2044, 1, 1, 0, 0, 20));
  TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  col.SetMaxCount(3);
  EXPECT_LT(Packed(2044, 1, 1, 0, 0, 10), 0);  // bit 31 is set from 2044 on
  col.Add("2043", Make(Packed(2043, 12, 31, 23, 59, 58)));
  col.Add("2044", Make(Packed(2044, 1, 1, 0, 0, 10)));
  col.Add("now", Make(Packed(2044, 1, 1, 0, 0, 20)));
  EXPECT_EQ(col.Get("2043"), nullptr);
  EXPECT_NE(col.Get("2044"), nullptr);
  col.Add("x", Make(Packed(2044, 1, 1, 0, 0, 20)));
  col.Add("y", Make(Packed(2044, 1, 1, 0, 0, 20)));  // at the limit: the 2044 one is oldest
  EXPECT_EQ(col.Get("2044"), nullptr);
  EXPECT_EQ(col.Count(), 3);
  col.ClearAndFree();
}

// An expiring collection takes only expiring objects, and each object may be held under one key of
// one collection at a time. A refused add leaves the collection as it was.
TEST_F(ExpireCollection, AddChecksItsObject) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col, other;
  col.SetExpireTime(15);
  Item plain(1, &freed);
  EXPECT_THROW(col.Add("p", &plain), std::invalid_argument);
  EXPECT_THROW(col.Add("p", nullptr), std::invalid_argument);
  Cached* o = Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0)));
  col.Add("a", o);
  EXPECT_THROW(col.Add("b", o), std::invalid_argument);    // one key per object
  EXPECT_THROW(other.Add("a", o), std::invalid_argument);  // one collection per object
  EXPECT_EQ(col.Count(), 1);
  EXPECT_FALSE(col.Add("A", o));  // the same object under its own key again
  EXPECT_EQ(col.Get("a"), o);
  // Once out of the collection it may go elsewhere.
  EXPECT_EQ(col.Remove("a"), o);
  EXPECT_TRUE(other.Add("a", o));
  other.ClearAndFree();
  EXPECT_TRUE(freed.size() == 1u);
}

// At 12:01:00 the limit is 12:00:34, so the sweep inside Add finds the very object being added
// expired. It must release the entry without deleting the object. Add then returns true, since the
// key is gone by the time it is stored.
TEST_F(ExpireCollection, TheObjectBeingAddedIsNeverFreedBySweep) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  Cached* o = Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0)));
  col.Add("a", o);
  At(Unix(2026, 3, 1, 12, 1, 0));  // o is now expired
  EXPECT_TRUE(col.Add("a", o));    // taken out by the sweep, added anew
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(col.Get("a"), o);
  col.ClearAndFree();
  EXPECT_EQ(freed.size(), 1u);
}

// Deleting a held object empties its entry instead of leaving a dangling pointer. The key still
// counts and stays until it is removed.
TEST_F(ExpireCollection, AnObjectFreedWhileHeldLeavesNil) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  // Held by pointer so that the collection can be destroyed in mid-test, before the objects it
  // refers to.
  auto col = std::make_unique<TExpireHashObjectCollection>();
  col->SetExpireTime(15);
  Cached* o = Make(PackedAt(Unix(2026, 3, 1, 11, 0, 0)));
  col->Add("gone", o);
  FreeByCaller(o);
  EXPECT_EQ(col->Get("gone"), nullptr);
  EXPECT_EQ(col->Count(), 1);
  Cached* a = Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0)));
  Cached* b = Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0)));
  col->Add("a", a);  // the sweeps pass the nil entry by
  col->Add("b", b);
  col->Sweep();
  EXPECT_EQ(col->Count(), 3);
  EXPECT_EQ(col->Remove("gone"), nullptr);
  col.reset();  // frees no object
  EXPECT_TRUE(freed.empty());
  FreeByCaller(a);
  FreeByCaller(b);
}

TEST_F(ExpireCollection, ObjectsOutliveTheirCollection) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  std::vector<std::unique_ptr<Cached>> objs;
  {
    TExpireHashObjectCollection col;
    col.SetExpireTime(15);
    for (int i = 0; i < 5; ++i) {
      // These objects belong to the unique_ptrs, so a sweep must not free one. Stamps equal to the
      // fixed clock keep them all above the limit.
      objs.emplace_back(Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));
      col.Add(std::to_string(i), objs.back().get());
    }
    Cached* replaced = objs[0].get();
    objs.emplace_back(Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));
    col.Add("0", objs.back().get());
    replaced->SetStamp(1);  // no longer held: no effect on the collection
    col.Clear();
  }
  // A stamp change is reported to the holding collection, which is gone by now. This works only if
  // replacing and Clear both cut the link from the object.
  for (auto& o : objs) o->SetStamp(2);  // none refers to the collection any more
  for (auto& o : objs) o->byCaller = true;
}

// Callers can see where a sweep leaves the cursor, so the collection has to leave it as a walk
// over all entries would, however it finds the expired ones.
TEST_F(ExpireCollection, TheWalkIsLeftAsAFullWalkLeavesIt) {
  At(Unix(2026, 3, 1, 12, 0, 0));
  TExpireHashObjectCollection col;
  col.SetExpireTime(15);
  EXPECT_EQ(col.Next(), nullptr);  // no walk yet
  col.Add("a", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));
  // The add walked the collection, then added a key: the walk is stale.
  EXPECT_EQ(ErrorOf([&] { col.Next(); }), "Iterator no longer valid");
  // Puts the cursor on the only entry, so the null from Current below shows that the sweep inside
  // Add moved it.
  col.First();
  Cached* old = static_cast<Cached*>(col.Get("a"));
  col.Add("A", Make(PackedAt(Unix(2026, 3, 1, 12, 0, 0))));  // replaces: no change of the table
  FreeByCaller(old);
  EXPECT_EQ(col.Current(), nullptr);  // the sweep's walk ended past the last entry
  EXPECT_EQ(col.Next(), nullptr);
  col.ClearAndFree();
}

// ---- The stamp order gives the results of a sweep that walks everything ----

namespace {

// The plain rule: walk every entry on each sweep.
class WalkingExpireCollection : public THashObjectCollection {
 public:
  int32_t maxCount = 0;
  int32_t expireTime = 0;

  // Sweeps first, so an expired object under the same key is freed and the add counts as new. An
  // expire time of 0 turns off the sweep, and the count limit with it.
  bool Add(const std::string& key, TObject* obj) override {
    if (expireTime > 0) Sweep();
    return THashObjectCollection::Add(key, obj);
  }

  // Drops each entry below the age limit, then at most one more by count. With a limit of 3 and 10
  // fresh entries, one sweep leaves 9. An exception ends the sweep quietly, and Add still stores
  // its object.
  void Sweep() {
    try {
      const int64_t now = platform::DateTimeToDosStamp(platform::Now());
      // Signed 64-bit, so the subtraction cannot wrap around and stamps with bit 31 set still
      // compare as large positive numbers.
      const int64_t limit = now - expireTime;
      std::string oldestKey;
      uint32_t oldestStamp = 0;
      for (TObject* o = First(); o; o = Next()) {
        auto* e = static_cast<TExpireObject*>(o);
        const uint32_t st = static_cast<uint32_t>(e->Stamp());
        if (static_cast<int64_t>(st) < limit) {
          delete e;
          // Keeps the walk valid: Next continues with the entry after the deleted one, whereas
          // Remove would make the walk stale.
          DeleteCurrent();
        } else if (maxCount > 0 && (oldestStamp == 0 || st < oldestStamp)) {
          // The comparison is strict, so among equal stamps the first one met in the walk is
          // evicted. The fast collection has to settle ties by walk position to match this.
          oldestKey = CurrentKey();
          oldestStamp = st;
        }
      }
      // The eviction waits until the walk is over, because Remove would break it. An empty
      // oldestKey means no candidate, or a candidate whose key is itself empty; nothing is evicted
      // in either case.
      if (maxCount > 0 && Count() >= maxCount && !oldestKey.empty()) delete Remove(oldestKey);
    } catch (...) {
    }
  }
};

// Takes a copy, so the logs keep their real order.
std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One random run: both limits, the number of distinct keys and the seed. A maxCount of 0 leaves
// only the age rule.
struct Scenario {
  int32_t maxCount;
  int32_t expireTime;
  int keys;
  uint32_t seed;
};

}  // namespace

// Runs once for each scenario, with the clock and time zone handling of the other expiry tests.
class ExpireEquivalence : public ClockTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ExpireEquivalence, SameEntriesExpireAtTheSameMoments) {
  const Scenario sc = GetParam();
  std::mt19937 rng(sc.seed);
  // Gives a value from 0 to n - 1; n must be above 0.
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  std::vector<int> freedFast, freedPlain;
  TExpireHashObjectCollection fast;
  WalkingExpireCollection plain;
  fast.SetMaxCount(sc.maxCount);
  fast.SetExpireTime(sc.expireTime);
  plain.maxCount = sc.maxCount;
  plain.expireTime = sc.expireTime;

  std::vector<std::string> pool;
  for (int i = 0; i < sc.keys; ++i) pool.push_back("Key" + std::to_string(i));
  pool.push_back("");
  auto pickKey = [&] {
    std::string k = pool[static_cast<size_t>(rnd(static_cast<int>(pool.size())))];
    if (!k.empty() && rnd(3) == 0) k[0] = 'k';  // another letter case, the same key
    return k;
  };

  // Starts shortly before 13:00, so as the clock advances the limit has to borrow across minutes
  // and then across the hour.
  double clock = Unix(2026, 3, 1, 12, 57, 30);
  At(clock);
  int nextId = 1;

  // Applies one operation to both collections and compares the error text and the object. A call
  // that throws leaves its result null, which IdOf turns into -1.
  auto compareOutcome = [&](const std::function<TObject*(THashObjectCollection&)>& op, const char* what,
                            int step) {
    std::string ef, ep;
    TObject* rf = nullptr;
    TObject* rp = nullptr;
    ef = ErrorOf([&] { rf = op(fast); });
    ep = ErrorOf([&] { rp = op(plain); });
    EXPECT_EQ(ef, ep) << what << " at step " << step;
    EXPECT_EQ(IdOf(rf), IdOf(rp)) << what << " at step " << step;
  };

  for (int step = 0; step < 2500; ++step) {
    const int op = rnd(100);
    if (op < 45) {
      const std::string key = pickKey();
      // Up to 33 seconds in the past, so under the shorter expire times some objects are already
      // too old when added. They stay until the next sweep.
      const int32_t stamp = PackedAt(clock - rnd(4) * rnd(12));
      // Fetched before the add because a replaced object can no longer be looked up. If the sweep
      // frees the old object, its key is new again and Add returns true, so these pointers are
      // used only while still valid.
      TObject* oldF = fast.Get(key);
      TObject* oldP = plain.Get(key);
      const int id = nextId++;
      // Each collection gets its own object with the same id, since both free what they drop.
      const bool addedF = fast.Add(key, new Cached(id, stamp, &freedFast));
      const bool addedP = plain.Add(key, new Cached(id, stamp, &freedPlain));
      ASSERT_EQ(addedF, addedP) << "add at step " << step;
      if (!addedF) {  // the replaced object is the caller's
        FreeByCaller(oldF);
        FreeByCaller(oldP);
      }
    } else if (op < 60) {
      const std::string key = pickKey();
      auto* f = static_cast<Cached*>(fast.Get(key));
      auto* p = static_cast<Cached*>(plain.Get(key));
      if (f && p) {
        // One time in ten the stamp goes back an hour, which makes the object expire at the next
        // sweep. It is drawn once, so both collections get the same value.
        const int32_t stamp = PackedAt(clock - (rnd(10) == 0 ? 3600 : 0));
        f->SetStamp(stamp);
        p->SetStamp(stamp);
      }
    } else if (op < 68) {
      const std::string key = pickKey();
      TObject* f = fast.Remove(key);
      TObject* p = plain.Remove(key);
      ASSERT_EQ(IdOf(f), IdOf(p)) << "remove at step " << step;
      FreeByCaller(f);
      FreeByCaller(p);
    } else if (op < 80) {
      const int kind = rnd(20);
      // One time in twenty the clock jumps by 55 to 74 seconds, enough to expire many entries at
      // once. Seven times in twenty it stands still, and otherwise it moves 1 to 7 seconds.
      clock += kind == 0 ? 55 + rnd(20) : (kind < 8 ? 0 : 1 + rnd(7));
      At(clock);
    } else if (op < 88) {
      // No First comes before these calls, so they also compare a stale or finished walk,
      // including its error message.
      compareOutcome([](THashObjectCollection& c) { return c.Next(); }, "next", step);
      compareOutcome([](THashObjectCollection& c) { return c.Current(); }, "current", step);
    } else if (op < 93) {
      // Walk a few entries and take the one reached out of the collection.
      const int n = rnd(6);
      compareOutcome([](THashObjectCollection& c) { return c.First(); }, "first", step);
      for (int i = 0; i < n; ++i)
        compareOutcome([](THashObjectCollection& c) { return c.Next(); }, "next", step);
      // Read before DeleteCurrent, after which Current gives null. If the walk ran past the end,
      // both are null and there is nothing to free.
      TObject* f = fast.Current();
      TObject* p = plain.Current();
      ASSERT_EQ(IdOf(f), IdOf(p));
      fast.DeleteCurrent();
      plain.DeleteCurrent();
      FreeByCaller(f);
      FreeByCaller(p);
    } else if (op < 96) {
      fast.Sweep();
      plain.Sweep();
    } else if (op < 97) {
      // The whole walk in order, keys and objects.
      std::vector<std::pair<std::string, int>> wf, wp;
      // Compares the order as well as the contents, because ties between equal stamps depend on
      // it.
      for (TObject* o = fast.First(); o; o = fast.Next()) wf.emplace_back(fast.CurrentKey(), IdOf(o));
      for (TObject* o = plain.First(); o; o = plain.Next()) wp.emplace_back(plain.CurrentKey(), IdOf(o));
      ASSERT_EQ(wf, wp) << "walk at step " << step;
    } else if (op < 98) {
      fast.ClearAndFree();
      plain.ClearAndFree();
    }

    ASSERT_EQ(fast.Count(), plain.Count()) << "count at step " << step;
    // The same objects freed (a sweep may free them in another order).
    ASSERT_EQ(Sorted(freedFast), Sorted(freedPlain)) << "freed objects at step " << step;
    // Checks every key after each step, so a difference is reported at the step that caused it.
    for (const std::string& k : pool) {
      auto* f = static_cast<Cached*>(fast.Get(k));
      auto* p = static_cast<Cached*>(plain.Get(k));
      ASSERT_EQ(IdOf(f), IdOf(p)) << "key " << k << " at step " << step;
      if (f) {
        ASSERT_EQ(f->Stamp(), p->Stamp());
      }
    }
  }
  // Makes sure that the run freed something; otherwise the comparisons of the logs would have
  // proved nothing.
  EXPECT_GT(freedFast.size(), 0u);
  fast.ClearAndFree();
  plain.ClearAndFree();
  EXPECT_EQ(Sorted(freedFast), Sorted(freedPlain));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ExpireEquivalence,
    ::testing::Values(Scenario{25, 15, 80, 1}, Scenario{25, 15, 80, 2}, Scenario{0, 15, 80, 3},
                      Scenario{40, 2000, 120, 4},  // count limit first: many equal stamps
                      Scenario{5, 15, 40, 5},
                      Scenario{200, 60, 400, 6}),  // several growths of the table
    [](const ::testing::TestParamInfo<Scenario>& i) {
      // Test names must be unique. The first two scenarios differ only in their seed, so it has to
      // be part of the name.
      return "max" + std::to_string(i.param.maxCount) + "_expire" + std::to_string(i.param.expireTime) +
             "_seed" + std::to_string(i.param.seed);
    });
