#include "core/hashtable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace core;

namespace {

// A text key that records its destruction, to see which keys a table frees.
class TrackedKey : public tString {
 public:
  TrackedKey(std::string text, std::vector<std::string>* freed) : tString(text), freed_(freed) {}
  ~TrackedKey() override { freed_->push_back(Text()); }
  std::string ClassName() const override { return "TrackedKey"; }

 private:
  std::vector<std::string>* freed_;
};

// A value that records its destruction.
class TrackedValue : public TObject {
 public:
  TrackedValue(int id, std::vector<int>* freed) : id(id), freed_(freed) {}
  ~TrackedValue() override { freed_->push_back(id); }
  int id;

 private:
  std::vector<int>* freed_;
};

// A key with a chosen hash code, to force collisions and extreme codes.
class FixedHashKey : public tComparable {
 public:
  FixedHashKey(int32_t hash, int id) : hash_(hash), id_(id) {}
  std::string ClassName() const override { return "FixedHashKey"; }
  int32_t CompareTo(const TObject* other) const override {
    auto* o = dynamic_cast<const FixedHashKey*>(other);
    if (!o) throw ECompareException(ClassName(), other ? other->ClassName() : "nil");
    return id_ < o->id_ ? -1 : (id_ > o->id_ ? 1 : 0);
  }
  int32_t HashCode() const override { return hash_; }
  int id() const { return id_; }

 private:
  int32_t hash_;
  int id_;
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every key of a table as its iterator walks it.
std::vector<std::string> Walk(tStringHash& h) {
  std::vector<std::string> keys;
  std::unique_ptr<tStrHashIterator> it(h.NewIterator());
  for (; it->Key(); it->Next()) keys.push_back(it->KeyText());
  return keys;
}

}  // namespace

TEST(HashKeys, HashCodesFollowTheTextRule) {
  EXPECT_EQ(tString("abc").HashCode(), 96354);
  EXPECT_EQ(tString("").HashCode(), 0);
  // Bytes count as unsigned values.
  EXPECT_EQ(tString("\xff").HashCode(), 255);
  // 32-bit wrap-around: "aaaaaaaaaaaa" overflows, computed here in 64 bits.
  uint64_t h = 0;
  for (int i = 0; i < 12; ++i) h = (h * 31 + 'a') & 0xFFFFFFFFu;
  EXPECT_EQ(tString("aaaaaaaaaaaa").HashCode(), static_cast<int32_t>(static_cast<uint32_t>(h)));
  // Case-insensitive keys fold A-Z only, so equal keys hash alike.
  EXPECT_EQ(tStringNoCase("ABC").HashCode(), 96354);
  EXPECT_EQ(tStringNoCase("Ab\xC4").HashCode(), tStringNoCase("aB\xC4").HashCode());
  EXPECT_NE(tStringNoCase("\xC4").HashCode(), tStringNoCase("\xE4").HashCode());
}

TEST(HashKeys, CompareToOrdersAndChecksTheClass) {
  tString a("a"), b("b"), upperA("A");
  EXPECT_LT(a.CompareTo(&b), 0);
  EXPECT_GT(b.CompareTo(&a), 0);
  EXPECT_GT(a.CompareTo(&upperA), 0);
  EXPECT_EQ(a.CompareTo(&a), 0);
  tString high("\x80"), low("z");
  EXPECT_GT(high.CompareTo(&low), 0);  // bytes compare unsigned

  tStringNoCase na("HeLLo");
  tString hello("hello");
  EXPECT_EQ(na.CompareTo(&hello), 0);
  EXPECT_LT(tStringNoCase("abc").CompareTo(&hello), 0);
  EXPECT_NE(tStringNoCase("\xC4").CompareTo(&low), 0);

  FixedHashKey other(1, 1);
  EXPECT_EQ(ErrorOf([&] { a.CompareTo(&other); }), "tString cannot be compared with FixedHashKey");
  EXPECT_THROW(na.CompareTo(&other), ECompareException);
  EXPECT_THROW(a.CompareTo(nullptr), ECompareException);

  // Entries compare by key; entries of another class raise.
  tHashEntry e1(&a, nullptr), e2(&b, nullptr), eNil(nullptr, nullptr);
  EXPECT_LT(e1.CompareTo(&e2), 0);
  EXPECT_EQ(eNil.CompareTo(&eNil), 0);
  EXPECT_EQ(eNil.CompareTo(&e1), -1);
  EXPECT_EQ(e1.CompareTo(&eNil), -1);
  EXPECT_THROW(e1.CompareTo(&a), ECompareException);
}

TEST(HashKeys, EqualityNeedsTheSameClass) {
  tString s("a");
  tStringNoCase n("a");
  TrackedValue* none = nullptr;
  EXPECT_FALSE(ObjectsEqual(&s, &n));  // a tString never equals a tStringNoCase
  EXPECT_TRUE(ObjectsEqual(nullptr, nullptr));
  EXPECT_FALSE(ObjectsEqual(&s, nullptr));
  std::vector<int> freed;
  TrackedValue v(1, &freed);
  EXPECT_FALSE(ObjectsEqual(&v, &v));  // not a tComparable
  EXPECT_FALSE(ObjectsEqual(none, &s));
}

TEST(HashTable, ThresholdRoundsHalfToEvenAndGrowsTo2nPlus1) {
  struct Case {
    int32_t capacity;
    double loadFactor;
    int32_t threshold;
  };
  for (const Case& c : {Case{10, 0.75, 8}, Case{2, 0.75, 2}, Case{6, 0.75, 4}, Case{21, 0.75, 16},
                        Case{1, 0.5, 0}, Case{3, 0.5, 2}, Case{0, 0.75, 1}}) {
    tHashTable t(c.capacity, true, nullptr, c.loadFactor);
    EXPECT_EQ(t.Threshold(), c.threshold) << c.capacity << " x " << c.loadFactor;
  }

  tStringHash h(true, 10);
  EXPECT_EQ(h.Table().Capacity(), 10);
  for (int i = 0; i < 9; ++i) h.Put("k" + std::to_string(i), nullptr);
  EXPECT_EQ(h.Table().Capacity(), 10);
  h.Put("k9", nullptr);  // the tenth key: 9 entries > threshold 8
  EXPECT_EQ(h.Table().Capacity(), 21);
  EXPECT_EQ(h.Table().Threshold(), 16);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.ContainsKey("k" + std::to_string(i)));
  EXPECT_EQ(h.Count(), 10);
}

TEST(HashTable, BadConstructionArgumentsAreRefused) {
  EXPECT_THROW(tHashTable(-1, true), std::invalid_argument);
  EXPECT_THROW(tHashTable(10, true, nullptr, 0.0), std::invalid_argument);
  EXPECT_THROW(tHashTable(10, true, nullptr, -0.5), std::invalid_argument);
  EXPECT_THROW(tHashTable(10, true, nullptr, std::nan("")), std::invalid_argument);
  // Capacity 0 is a table of one bucket that still works.
  tStringHash h(true, 0);
  for (int i = 0; i < 50; ++i) h.Put(std::to_string(i), nullptr);
  EXPECT_EQ(h.Count(), 50);
  EXPECT_TRUE(h.ContainsKey("49"));
}

TEST(HashTable, PutOfAnExistingKeyKeepsTheStoredKeyAndFreesTheNewOne) {
  std::vector<std::string> freedKeys;
  std::vector<int> freedValues;
  {
    tHashTable t(10, true);
    TrackedValue v1(1, &freedValues), v2(2, &freedValues);
    auto* k1 = new TrackedKey("key", &freedKeys);
    auto* k2 = new TrackedKey("key", &freedKeys);
    EXPECT_TRUE(t.Put(k1, &v1));
    EXPECT_FALSE(t.Put(k2, &v2));
    EXPECT_THAT(freedKeys, ::testing::ElementsAre("key"));  // k2 went, k1 stays
    EXPECT_EQ(t.Get(k1), &v2);
    EXPECT_TRUE(freedValues.empty());  // the old value is the caller's
    // The stored key handed in again is not freed as a "new" key.
    EXPECT_FALSE(t.Put(k1, &v1));
    EXPECT_EQ(freedKeys.size(), 1u);
    EXPECT_EQ(t.Get(k1), &v1);
    EXPECT_THROW(t.Put(nullptr, &v1), std::invalid_argument);
  }
  // Freeing the table frees the stored key, never the values.
  EXPECT_EQ(freedKeys.size(), 2u);
  EXPECT_EQ(freedValues.size(), 2u);  // only the stack objects' own ends
}

TEST(HashTable, TableWithoutKeyOwnershipFreesNoKey) {
  std::vector<std::string> freedKeys;
  TrackedKey a("a", &freedKeys), a2("a", &freedKeys);
  {
    tHashTable t(4, false);
    t.Put(&a, nullptr);
    t.Put(&a2, nullptr);
    EXPECT_EQ(t.Remove(&a2, false), nullptr);
    EXPECT_EQ(t.Count(), 0);
    t.Put(&a, nullptr);
  }
  EXPECT_TRUE(freedKeys.empty());
}

TEST(HashTable, RemoveFreesKeysAndOptionallyTheValue) {
  std::vector<std::string> freedKeys;
  std::vector<int> freedValues;
  tHashTable t(10, true);
  t.Put(new TrackedKey("a", &freedKeys), new TrackedValue(1, &freedValues));
  t.Put(new TrackedKey("b", &freedKeys), new TrackedValue(2, &freedValues));

  // Found: the probe and the stored key are freed; the value comes back.
  TObject* v = t.Remove(new TrackedKey("a", &freedKeys), false);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(static_cast<TrackedValue*>(v)->id, 1);
  EXPECT_EQ(freedKeys.size(), 2u);
  delete v;

  // With FreeValue the value is freed and nil returned.
  EXPECT_EQ(t.Remove(new TrackedKey("b", &freedKeys), true), nullptr);
  EXPECT_THAT(freedValues, ::testing::ElementsAre(1, 2));
  EXPECT_EQ(freedKeys.size(), 4u);

  // Not found: nothing is freed; the probe stays the caller's.
  TrackedKey probe("zz", &freedKeys);
  EXPECT_EQ(t.Remove(&probe, true), nullptr);
  EXPECT_EQ(freedKeys.size(), 4u);
  EXPECT_EQ(t.Count(), 0);
}

TEST(HashTable, ContainsValueUsesTheEqualityRule) {
  tHashTable t(10, true);
  tString v1("x");
  std::vector<int> freed;
  TrackedValue plain(1, &freed);
  t.Put(new tString("a"), &v1);
  t.Put(new tString("b"), &plain);
  tString probe("x");
  tStringNoCase probeNoCase("x");
  EXPECT_TRUE(t.ContainsValue(&probe));
  EXPECT_FALSE(t.ContainsValue(&probeNoCase));
  EXPECT_FALSE(t.ContainsValue(&plain));  // not comparable: never matches
  EXPECT_FALSE(t.ContainsValue(nullptr));
  t.Put(new tString("c"), nullptr);
  EXPECT_TRUE(t.ContainsValue(nullptr));
}

TEST(HashTable, ExtremeAndCollidingHashCodes) {
  tHashTable t(7, true);
  std::vector<int32_t> codes = {INT32_MIN, INT32_MAX, -1, 0, 7, -7, 14, INT32_MIN + 1};
  for (size_t i = 0; i < codes.size(); ++i) t.Put(new FixedHashKey(codes[i], static_cast<int>(i)), nullptr);
  // |INT32_MIN| taken as unsigned is 2^31.
  FixedHashKey minKey(INT32_MIN, 0);
  EXPECT_EQ(t.BucketOf(&minKey), static_cast<int32_t>(2147483648u % static_cast<uint32_t>(t.Capacity())));
  for (size_t i = 0; i < codes.size(); ++i) {
    FixedHashKey k(codes[i], static_cast<int>(i));
    EXPECT_TRUE(t.ContainsKey(&k)) << codes[i];
  }
  // Same hash, different keys: both kept in one chain.
  FixedHashKey absent(0, 99);
  EXPECT_FALSE(t.ContainsKey(&absent));
  EXPECT_EQ(t.Count(), static_cast<int32_t>(codes.size()));
}

TEST(HashTable, FactoryMakesTheEntries) {
  struct MarkedEntry : tHashEntry {
    using tHashEntry::tHashEntry;
  };
  struct Factory : tHashEntryFactory {
    int made = 0;
    tHashEntry* CreateEntry(tComparable* k, TObject* v) override {
      ++made;
      return new MarkedEntry(k, v);
    }
  };
  auto* f = new Factory();
  tHashTable t(3, true, f);
  for (int i = 0; i < 20; ++i) t.Put(new tString(std::to_string(i)), nullptr);  // with growth
  EXPECT_EQ(f->made, 20);  // rehashing moves entries, it makes none
  tString k("5");
  EXPECT_NE(dynamic_cast<MarkedEntry*>(t.FindEntry(&k)), nullptr);
}

TEST(StringHash, CaseRules) {
  tStringHash noCase(false, 10), cased(true, 10);
  std::vector<int> freed;
  TrackedValue v(1, &freed);
  noCase.Put("abc", &v);
  cased.Put("abc", &v);
  EXPECT_EQ(noCase.Get("ABC"), &v);
  EXPECT_TRUE(noCase.ContainsKey("aBc"));
  EXPECT_EQ(cased.Get("ABC"), nullptr);
  EXPECT_FALSE(cased.ContainsKey("ABC"));
  EXPECT_FALSE(noCase.Put("ABC", &v));
  EXPECT_EQ(Walk(noCase), std::vector<std::string>{"abc"});  // the stored text stays
  EXPECT_TRUE(cased.Put("ABC", &v));
  EXPECT_EQ(cased.Count(), 2);
  EXPECT_EQ(noCase.Remove("ABC", false), &v);
  EXPECT_EQ(noCase.Remove("abc", false), nullptr);  // absent: nil, probe released (ASan)
  EXPECT_EQ(noCase.Count(), 0);
  EXPECT_TRUE(noCase.ContainsValue(nullptr) == false);
}

TEST(StringHash, ClearFreesValuesOnlyWhenAsked) {
  std::vector<int> freed;
  tStringHash h(true, 4);
  auto* keep = new TrackedValue(1, &freed);
  h.Put("a", keep);
  h.Clear();
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(h.Count(), 0);
  delete keep;
  h.Put("b", new TrackedValue(2, &freed));
  h.Put("c", new TrackedValue(3, &freed));
  h.Clear(true);
  EXPECT_EQ(std::set<int>(freed.begin(), freed.end()), (std::set<int>{1, 2, 3}));
}

// ---- Iterators ----

class HashIterator : public ::testing::Test {
 protected:
  // Few buckets, many keys: long chains and empty buckets in between.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) h.Put("k" + std::to_string(i), nullptr);
  }
  tStringHash h{true, 3};
};

TEST_F(HashIterator, WalksEveryEntryOnce) {
  Fill(40);
  auto keys = Walk(h);
  EXPECT_EQ(keys.size(), 40u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 40u);

  tStringHash empty(true, 5);
  std::unique_ptr<tStrHashIterator> it(empty.NewIterator());
  EXPECT_EQ(it->Key(), nullptr);
  EXPECT_EQ(it->KeyText(), "");
  EXPECT_FALSE(it->HasNext());
  it->Next();
  it->Remove();
  EXPECT_EQ(it->Value(), nullptr);
}

TEST_F(HashIterator, HasNextAndPastTheEnd) {
  Fill(3);
  std::unique_ptr<tStrHashIterator> it(h.NewIterator());
  EXPECT_TRUE(it->HasNext());
  it->Next();
  EXPECT_TRUE(it->HasNext());
  it->Next();
  EXPECT_FALSE(it->HasNext());
  EXPECT_NE(it->Key(), nullptr);
  it->Next();
  EXPECT_EQ(it->Key(), nullptr);
  // Further steps past the end stay there.
  it->Next();
  it->Next();
  EXPECT_EQ(it->Key(), nullptr);
  EXPECT_FALSE(it->IsEntryValid());
  it->First();
  EXPECT_NE(it->Key(), nullptr);
}

TEST_F(HashIterator, RemovingThroughTheIteratorSkipsAndRepeatsNothing) {
  // Remove every other entry, then every entry, checking the order of what
  // is visited against a plain walk.
  for (int step : {2, 1, 3}) {
    h.Clear();
    Fill(30);
    const auto order = Walk(h);
    std::vector<std::string> visited, removed;
    std::unique_ptr<tStrHashIterator> it(h.NewIterator());
    int i = 0;
    while (it->Key() || it->HasNext()) {
      if (!it->Key()) {
        it->Next();
        continue;
      }
      visited.push_back(it->KeyText());
      if (i++ % step == 0) {
        removed.push_back(it->KeyText());
        it->Remove();
        EXPECT_TRUE(it->IsValid());
        EXPECT_EQ(it->Key(), nullptr);   // nothing current until Next
        EXPECT_FALSE(it->IsEntryValid());
      }
      it->Next();
    }
    EXPECT_EQ(visited, order) << "step " << step;
    EXPECT_EQ(h.Count(), 30 - static_cast<int>(removed.size()));
    for (const auto& k : removed) EXPECT_FALSE(h.ContainsKey(k));
  }
}

TEST_F(HashIterator, RemoveThenNextYieldsTheFollower) {
  Fill(10);
  const auto order = Walk(h);
  std::unique_ptr<tStrHashIterator> it(h.NewIterator());
  it->Next();
  it->Next();
  EXPECT_EQ(it->KeyText(), order[2]);
  it->Remove();
  it->Remove();  // a second Remove before Next does nothing
  EXPECT_EQ(h.Count(), 9);
  it->Next();
  EXPECT_EQ(it->KeyText(), order[3]);
  // Removing the last entry ends the walk.
  while (it->HasNext()) it->Next();
  EXPECT_EQ(it->KeyText(), order.back());
  it->Remove();
  it->Next();
  EXPECT_EQ(it->Key(), nullptr);
  it->Next();
  EXPECT_EQ(it->Key(), nullptr);
  EXPECT_EQ(h.Count(), 8);
}

TEST_F(HashIterator, ChangesOutsideTheIteratorInvalidateIt) {
  Fill(5);
  struct Change {
    const char* name;
    std::function<void(tStringHash&)> apply;
    bool invalidates;
  };
  const std::vector<Change> changes = {
      {"new key", [](tStringHash& t) { t.Put("new", nullptr); }, true},
      {"existing key", [](tStringHash& t) { t.Put("k1", nullptr); }, false},
      {"remove", [](tStringHash& t) { t.Remove("k1", false); }, true},
      {"remove absent", [](tStringHash& t) { t.Remove("none", false); }, false},
      {"clear", [](tStringHash& t) { t.Clear(); }, true},
      {"growth", [](tStringHash& t) { t.Table().Rehash(); }, true},
  };
  for (const Change& c : changes) {
    h.Clear();
    Fill(5);
    std::unique_ptr<tStrHashIterator> it(h.NewIterator());
    c.apply(h);
    if (std::string(c.name) == "clear") {
      EXPECT_EQ(h.Count(), 0);
    }
    EXPECT_EQ(it->IsValid(), !c.invalidates) << c.name;
    if (c.invalidates) {
      for (auto op : std::vector<std::function<void()>>{
               [&] { it->Next(); }, [&] { it->Remove(); }, [&] { it->HasNext(); },
               [&] { it->Key(); }, [&] { it->Value(); }, [&] { it->SetValue(nullptr); },
               [&] { it->KeyText(); }})
        EXPECT_EQ(ErrorOf(op), "Iterator no longer valid") << c.name;
      it->First();  // restarting makes it valid again
      EXPECT_TRUE(it->IsValid());
    }
  }
}

TEST_F(HashIterator, SetValue) {
  Fill(2);
  std::vector<int> freed;
  TrackedValue v(7, &freed);
  std::unique_ptr<tStrHashIterator> it(h.NewIterator());
  it->SetValue(&v);
  const std::string k = it->KeyText();
  EXPECT_EQ(h.Get(k), &v);
  it->Remove();
  EXPECT_EQ(ErrorOf([&] { it->SetValue(&v); }), "The entry is not valid");
  it->Next();
  it->Next();  // past the end
  EXPECT_EQ(ErrorOf([&] { it->SetValue(&v); }), "The entry is not valid");
}

TEST(StrHashIterator, KeyTextNeedsATextKey) {
  tHashTable t(5, true);
  t.Put(new FixedHashKey(3, 3), nullptr);
  tStrHashIterator it(&t);
  EXPECT_EQ(ErrorOf([&] { it.KeyText(); }), "Wrong hash type. Got FixedHashKey");
}
