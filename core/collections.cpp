/*
 * Keeps objects in an indexed list, in a text-keyed hash table with one built-in cursor, and in a
 * keyed collection that drops its oldest objects. The last one holds each object both in the table
 * and in a set ordered by stamp and bucket, and the object points back to its collection and
 * entry. Stamp changes, removals and the object's own destructor go through the collection so that
 * set, table and back pointers agree. Sweep takes expired objects from the front of the set.
 */
#include "core/collections.h"

#include <algorithm>

#include "platform/datetime.h"

namespace core {

// ---- TObjectCollection ----

EListError::EListError(int32_t index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")") {}

int32_t TObjectCollection::Add(TObject* obj) {
  items_.push_back(obj);
  return Count() - 1;
}

void TObjectCollection::Insert(int32_t index, TObject* obj) {
  if (index < 0 || index > Count()) throw EListError(index);
  items_.insert(items_.begin() + index, obj);
}

TObject* TObjectCollection::Get(int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError(index);
  return items_[static_cast<size_t>(index)];
}

void TObjectCollection::Put(int32_t index, TObject* obj) {
  if (index < 0 || index >= Count()) throw EListError(index);
  items_[static_cast<size_t>(index)] = obj;
}

// Null slots do no harm, but an object must be listed only once, since each slot is deleted in
// turn.
void TObjectCollection::FreeAll() {
  for (TObject* o : items_) delete o;
  items_.clear();
}

int32_t TObjectCollection::IndexOf(const TObject* obj) const {
  auto it = std::find(items_.begin(), items_.end(), obj);
  return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

void TObjectCollection::Delete(int32_t index) {
  if (index < 0 || index >= Count()) throw EListError(index);
  items_.erase(items_.begin() + index);
}

void TObjectCollection::Remove(const TObject* obj) { Delete(IndexOf(obj)); }

// ---- THashObjectCollection ----

THashObjectCollection::THashObjectCollection() = default;

THashObjectCollection::~THashObjectCollection() {
  cursor_.reset();  // before the table it walks
}

int32_t THashObjectCollection::Count() const { return hash_.Count(); }

void THashObjectCollection::Clear() { hash_.Clear(false); }

void THashObjectCollection::ClearAndFree() { hash_.Clear(true); }

bool THashObjectCollection::Add(const std::string& key, TObject* obj) {
  return hash_.Put(key, obj);
}

TObject* THashObjectCollection::Get(const std::string& key) { return hash_.Get(key); }

TObject* THashObjectCollection::Remove(const std::string& key) { return hash_.Remove(key, false); }

// The bucket number sits above the distance from the chain's head, so one integer comparison
// orders by bucket first. The third entry of bucket 5 gives (5 << 32) | 2.
int64_t THashObjectCollection::WalkPosition(const std::string& key) {
  std::unique_ptr<tString> k(hash_.MakeKey(key));
  const tHashTable& table = hash_.Table();
  const tHashEntry* found = table.FindEntry(k.get());
  if (!found) return -1;
  const int32_t bucket = table.BucketOf(k.get());
  int64_t n = 0;
  for (const tHashEntry* e = table.BucketHead(bucket); e && e != found; e = e->Next) ++n;
  return (static_cast<int64_t>(bucket) << 32) | n;
}

TObject* THashObjectCollection::First() {
  if (!cursor_)
    cursor_.reset(hash_.NewIterator());
  else
    cursor_->First();
  return cursor_->Value();
}

TObject* THashObjectCollection::Next() {
  if (!cursor_) return nullptr;
  cursor_->Next();
  return cursor_->Value();
}

void THashObjectCollection::DeleteCurrent() {
  if (cursor_) cursor_->Remove();
}

std::string THashObjectCollection::CurrentKey() {
  return cursor_ ? cursor_->KeyText() : std::string();
}

TObject* THashObjectCollection::Current() { return cursor_ ? cursor_->Value() : nullptr; }

// ---- TExpireObject ----

TExpireObject& TExpireObject::operator=(const TExpireObject& o) {
  // Only the stamp is copied, and each object keeps its own collection and entry. SetStamp moves a
  // held object to its new place.
  if (this != &o) SetStamp(o.stamp_);
  return *this;
}

TExpireObject::~TExpireObject() {
  if (owner_) owner_->Forget(this);
}

void TExpireObject::SetStamp(int32_t stamp) {
  if (owner_)
    owner_->Restamp(this, stamp);
  else
    stamp_ = stamp;
}

// ---- TExpireHashObjectCollection ----

bool TExpireHashObjectCollection::Node::operator<(const Node& o) const {
  // The entry's address is the last tie-break: without it, two objects of equal stamp in one
  // bucket would count as the same node and the set would refuse the second.
  if (stamp != o.stamp) return stamp < o.stamp;
  if (bucket != o.bucket) return bucket < o.bucket;
  return std::less<tHashEntry*>()(entry, o.entry);
}

TExpireHashObjectCollection::Node TExpireHashObjectCollection::NodeOf(const TExpireObject* o) {
  // The stamp becomes unsigned because from 2044 the year field sets the sign bit, and a signed
  // comparison would put those stamps first. Erasing rebuilds the node from these fields, so none
  // may change while the node is in the set.
  return Node{static_cast<uint32_t>(o->stamp_), o->bucket_, o->entry_};
}

TExpireHashObjectCollection::~TExpireHashObjectCollection() { UnindexAll(); }

void TExpireHashObjectCollection::Index(TExpireObject* o, tHashEntry* entry) {
  o->owner_ = this;
  o->entry_ = entry;
  o->bucket_ = hash_.Table().BucketOf(entry->Key);
  order_.insert(NodeOf(o));
}

void TExpireHashObjectCollection::Unindex(TExpireObject* o) {
  // The erase comes first because NodeOf still needs entry_.
  order_.erase(NodeOf(o));
  o->owner_ = nullptr;
  o->entry_ = nullptr;
}

void TExpireHashObjectCollection::UnindexEntry(tHashEntry* e) {
  // Every object of this collection is an indexed TExpireObject, or nil when
  // it was freed while held.
  if (!e || !e->Value) return;
  auto* o = static_cast<TExpireObject*>(e->Value);
  if (o->owner_ == this && o->entry_ == e) Unindex(o);
}

// Runs before the table is emptied, since the objects are reached through its entries. With owner_
// cleared, objects freed by ClearAndFree do not call Forget, and objects that outlive the
// collection keep no pointer to it.
void TExpireHashObjectCollection::UnindexAll() {
  for (const Node& n : order_) {
    auto* o = static_cast<TExpireObject*>(n.entry->Value);
    o->owner_ = nullptr;
    o->entry_ = nullptr;
  }
  order_.clear();
}

void TExpireHashObjectCollection::Restamp(TExpireObject* o, int32_t stamp) {
  if (o->stamp_ == stamp) return;  // its place in the order stays
  // The node can be found only under the old stamp, so it leaves the set before the stamp changes.
  order_.erase(NodeOf(o));
  o->stamp_ = stamp;
  order_.insert(NodeOf(o));
}

int64_t TExpireHashObjectCollection::WalkPositionOf(const TExpireObject* o) const {
  if (!o || o->owner_ != this || !o->entry_) return -1;
  const tHashTable& table = hash_.Table();
  const int32_t bucket = table.BucketOf(o->entry_->Key);
  int64_t n = 0;
  for (const tHashEntry* e = table.BucketHead(bucket); e && e != o->entry_; e = e->Next) ++n;
  return (static_cast<int64_t>(bucket) << 32) | n;
}

void TExpireHashObjectCollection::Forget(TExpireObject* o) {
  // Saved here because Unindex clears entry_. The entry stays in the table with a null object.
  tHashEntry* e = o->entry_;
  Unindex(o);
  e->Value = nullptr;
}

// A bucket number depends on the table's capacity, so a resize makes the stored nodes stale. The
// objects are gathered and the set emptied before any bucket_ changes, because a set breaks when
// its keys change in place.
void TExpireHashObjectCollection::RebuildIfRehashed() {
  int32_t cap = hash_.Table().Capacity();
  if (cap == indexedCapacity_) return;
  std::vector<TExpireObject*> held;
  held.reserve(order_.size());
  for (const Node& n : order_) held.push_back(static_cast<TExpireObject*>(n.entry->Value));
  order_.clear();
  for (TExpireObject* o : held) {
    o->bucket_ = hash_.Table().BucketOf(o->entry_->Key);
    order_.insert(NodeOf(o));
  }
  indexedCapacity_ = cap;
}

bool TExpireHashObjectCollection::Add(const std::string& key, TObject* obj) {
  auto* eo = dynamic_cast<TExpireObject*>(obj);
  if (!eo) throw std::invalid_argument("TExpireHashObjectCollection.Add: not a TExpireObject");
  tHashTable& table = hash_.Table();
  if (eo->owner_ && eo->owner_ != this)
    throw std::invalid_argument("TExpireHashObjectCollection.Add: object held by another collection");
  if (eo->owner_ == this) {
    std::unique_ptr<tString> probe(hash_.MakeKey(key));
    if (table.FindEntry(probe.get()) != eo->entry_)
      throw std::invalid_argument("TExpireHashObjectCollection.Add: object held under another key");
  }

  if (expireTime_ > 0) {
    // The sweep may pick the very object being added. DropEntry then takes it out of the
    // collection without deleting it, and the code below adds it anew.
    protect_ = eo;
    Sweep();
    protect_ = nullptr;
  }

  // Looked up again after the sweep, which may have removed the entry found before.
  std::unique_ptr<tString> probe(hash_.MakeKey(key));
  tHashEntry* existing = table.FindEntry(probe.get());
  if (existing && existing->Value != obj) UnindexEntry(existing);
  bool added = THashObjectCollection::Add(key, obj);
  // Storing a new key may have resized the table. The older nodes need their new bucket numbers
  // before Index inserts one computed for the new capacity.
  RebuildIfRehashed();
  tHashEntry* e = existing ? existing : table.FindEntry(probe.get());
  if (eo->owner_ != this) Index(eo, e);
  return added;
}

TObject* TExpireHashObjectCollection::Remove(const std::string& key) {
  std::unique_ptr<tString> probe(hash_.MakeKey(key));
  // Unindexed while the entry still exists; the returned object then has no owner and may join
  // another collection.
  UnindexEntry(hash_.Table().FindEntry(probe.get()));
  return THashObjectCollection::Remove(key);
}

void TExpireHashObjectCollection::Clear() {
  UnindexAll();
  THashObjectCollection::Clear();
}

void TExpireHashObjectCollection::ClearAndFree() {
  UnindexAll();
  THashObjectCollection::ClearAndFree();
}

void TExpireHashObjectCollection::DeleteCurrent() {
  if (!cursor_) return;
  if (!cursor_->IsValid()) {
    THashObjectCollection::DeleteCurrent();  // raises "Iterator no longer valid"
    return;
  }
  UnindexEntry(cursor_->CurrentEntry());
  THashObjectCollection::DeleteCurrent();
}

void TExpireHashObjectCollection::DropEntry(tHashEntry* e) {
  auto* o = static_cast<TExpireObject*>(e->Value);
  // Clears owner_, so the delete below does not come back through Forget to an entry already
  // removed.
  Unindex(o);
  hash_.Table().RemoveEntry(e->Key, false, nullptr);  // the stored key: freed once
  if (o != protect_) delete o;
}

void TExpireHashObjectCollection::Sweep() {
  RebuildIfRehashed();
  // The packed value of now minus ExpireTime as plain integers: within a
  // minute ExpireTime counts two-second steps; a borrow from the minutes
  // (or hours, days, months) field puts the limit a little closer to now.
  // Taken as unsigned so that stamps keep their order past 2043.
  const int64_t now = platform::DateTimeToDosStamp(platform::Now());
  // At 10:05:40 with ExpireTime 15 the seconds field gives 20 - 15 = 5, so objects stamped before
  // 10:05:10 go. At 10:05:10 it borrows a minute: 5 + 32 - 15 = 22, or 10:04:44, which is 26
  // seconds back instead of 30.
  const int64_t limit = now - expireTime_;
  if (!cursor_) cursor_.reset(hash_.NewIterator());

  while (!order_.empty() && static_cast<int64_t>(order_.begin()->stamp) < limit)
    DropEntry(order_.begin()->entry);
  cursor_->MoveToEnd();  // where a walk over the whole collection ends

  // Reaching the limit is enough, so that the object an Add is about to store still fits: with a
  // limit of 3 and three entries, one goes first.
  if (maxCount_ > 0 && Count() >= maxCount_ && !order_.empty()) {
    // Lowest stamp; of equal stamps the first in walk order: the lowest
    // bucket, then the nearest to the head of that bucket's chain.
    const Node oldest = *order_.begin();
    tHashEntry* chosen = nullptr;
    for (tHashEntry* e = hash_.Table().BucketHead(oldest.bucket); e; e = e->Next) {
      auto* o = static_cast<TExpireObject*>(e->Value);
      if (o && o->owner_ == this && static_cast<uint32_t>(o->stamp_) == oldest.stamp) {
        chosen = e;
        break;
      }
    }
    if (chosen && !static_cast<tString*>(chosen->Key)->Text().empty()) DropEntry(chosen);
  }
}

}  // namespace core
