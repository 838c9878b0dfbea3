// Object collections: an indexed list (TObjectCollection), objects under
// case-insensitive text keys with a built-in cursor (THashObjectCollection),
// and a keyed collection whose objects carry a packed time stamp and are
// dropped when too old or when the collection is full
// (TExpireHashObjectCollection).
//
// The collections own their keys (text copies), not their objects, except
// where FreeAll, ClearAndFree and Sweep free them. None of them locks: an
// owner that shares a collection between threads guards every call (and every
// change of a held object's stamp) with its own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hashtable.h"

namespace core {

// The list's index error: "List index out of bounds (<index>)".
class EListError : public std::out_of_range {
 public:
  explicit EListError(int32_t index);
};

class TObjectCollection : public TObject {
 public:
  std::string ClassName() const override { return "TObjectCollection"; }

  // The pointer list's own operations.
  int32_t Add(TObject* obj);
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }
  void Insert(int32_t index, TObject* obj);  // 0 <= index <= Count

  // Get/Put/Delete raise EListError for an index outside 0..Count-1.
  virtual TObject* Get(int32_t index) const;
  virtual void Put(int32_t index, TObject* obj);
  // Frees every object, from index 0 up, and empties the list.
  virtual void FreeAll();
  // Index of the first occurrence, -1 when absent.
  virtual int32_t IndexOf(const TObject* obj) const;
  virtual void Delete(int32_t index);
  // Delete(IndexOf(obj)); an object not in the list raises EListError.
  virtual void Remove(const TObject* obj);

 private:
  std::vector<TObject*> items_;
};

class THashObjectCollection : public TObject {
 public:
  THashObjectCollection();
  ~THashObjectCollection() override;
  THashObjectCollection(const THashObjectCollection&) = delete;
  THashObjectCollection& operator=(const THashObjectCollection&) = delete;

  std::string ClassName() const override { return "THashObjectCollection"; }

  virtual int32_t Count() const;
  // Removes every entry; the objects are not freed.
  virtual void Clear();
  // Removes every entry and frees every object.
  virtual void ClearAndFree();
  // True when the key was new. An existing key (compared without regard to
  // ASCII case) keeps its stored text and gets the new object; the old
  // object is left to the caller.
  virtual bool Add(const std::string& key, TObject* obj);
  virtual TObject* Get(const std::string& key);
  // Takes the entry out and returns its object (not freed); nil when absent.
  virtual TObject* Remove(const std::string& key);

  // The walk. First creates the cursor on first use, else restarts it, and
  // returns the first object (nil when empty). Next, Current, CurrentKey and
  // DeleteCurrent give nil / "" / nothing while no walk was started. A walk
  // that meets a change made other than through DeleteCurrent raises
  // "Iterator no longer valid".
  virtual TObject* First();
  virtual TObject* Next();
  virtual void DeleteCurrent();  // the object is not freed
  // Orders keys as a walk meets their entries (bucket by bucket, each chain
  // from its head): smaller comes first; -1 when the key is absent. Valid
  // until the collection changes.
  int64_t WalkPosition(const std::string& key);
  virtual std::string CurrentKey();
  virtual TObject* Current();

 protected:
  tStringHash hash_{false, 10};
  std::unique_ptr<tStrHashIterator> cursor_;
};

class TExpireHashObjectCollection;

// Base of the objects of an expiring collection. Stamp is the packed
// file-system date-time (bits 31-25 year - 1980, 24-21 month, 20-16 day,
// 15-11 hour, 10-5 minute, 4-0 seconds / 2) that the owner sets when it
// stores or refreshes the object. Stamps order like the times they encode
// (compared as unsigned 32-bit values).
//
// While an expiring collection holds the object it keeps it in its order by
// stamp; change the stamp only through SetStamp (under the collection's
// guard). An object is held by at most one expiring collection, under one
// key. Freeing an object that a collection still holds leaves a nil object
// under its key.
class TExpireObject : public TObject {
 public:
  TExpireObject() = default;
  explicit TExpireObject(int32_t stamp) : stamp_(stamp) {}
  TExpireObject(const TExpireObject& o) : TObject(), stamp_(o.stamp_) {}
  TExpireObject& operator=(const TExpireObject& o);
  ~TExpireObject() override;

  std::string ClassName() const override { return "TExpireObject"; }

  int32_t Stamp() const { return stamp_; }
  void SetStamp(int32_t stamp);

 private:
  friend class TExpireHashObjectCollection;
  int32_t stamp_ = 0;
  TExpireHashObjectCollection* owner_ = nullptr;  // the collection holding it
  tHashEntry* entry_ = nullptr;                   // its entry there
  int32_t bucket_ = 0;                            // bucket of that entry
};

// Keyed collection of TExpireObject with expiry by age and a count limit,
// both applied by Sweep, which every Add runs first while ExpireTime > 0.
//
// Sweep: Limit = packed now - ExpireTime (plain integer subtraction on the
// packed value); every object stamped below Limit is freed and its entry
// removed; then, when MaxCount > 0 and Count >= MaxCount, the object with the
// lowest stamp (of equal stamps, the first in walk order) is freed and its
// entry removed, unless its key is empty. The sweep leaves the cursor where a
// walk of the whole collection leaves it. Its cost is logarithmic in the
// number of entries for each object it drops: the collection keeps its
// entries ordered by stamp.
class TExpireHashObjectCollection : public THashObjectCollection {
 public:
  TExpireHashObjectCollection() = default;
  ~TExpireHashObjectCollection() override;

  std::string ClassName() const override { return "TExpireHashObjectCollection"; }

  int32_t MaxCount() const { return maxCount_; }  // 0: no limit
  void SetMaxCount(int32_t n) { maxCount_ = n; }
  int32_t ExpireTime() const { return expireTime_; }  // packed units; 0: no expiry
  void SetExpireTime(int32_t units) { expireTime_ = units; }

  // Sweep first when ExpireTime > 0, then the keyed Add. obj must be a
  // TExpireObject not held by another collection or under another key, else
  // std::invalid_argument. The sweep an Add runs never frees the object
  // being added (it may take it out of the collection, to be added anew).
  bool Add(const std::string& key, TObject* obj) override;
  TObject* Remove(const std::string& key) override;
  void Clear() override;
  void ClearAndFree() override;
  void DeleteCurrent() override;

  // Drops expired objects and, at the limit, the oldest one. Errors inside
  // are swallowed.
  virtual void Sweep();

  // WalkPosition of the key under which o is held (-1 when it is not held
  // here), found from the object itself.
  int64_t WalkPositionOf(const TExpireObject* o) const;

 private:
  friend class TExpireObject;
  struct Node {
    uint32_t stamp;
    int32_t bucket;
    tHashEntry* entry;
    bool operator<(const Node& o) const;
  };
  static Node NodeOf(const TExpireObject* o);
  void Index(TExpireObject* o, tHashEntry* entry);
  void Unindex(TExpireObject* o);
  void UnindexAll();
  void UnindexEntry(tHashEntry* e);  // the entry's object, when it has one
  void Restamp(TExpireObject* o, int32_t stamp);
  void Forget(TExpireObject* o);     // o is being freed while held
  void RebuildIfRehashed();
  void DropEntry(tHashEntry* e);     // unindex, remove, free (unless protected)

  int32_t maxCount_ = 0;
  int32_t expireTime_ = 0;
  std::set<Node> order_;             // by stamp, then walk order of buckets
  int32_t indexedCapacity_ = 0;      // table capacity the buckets were computed for
  const TObject* protect_ = nullptr; // the object an Add is adding
};

}  // namespace core
