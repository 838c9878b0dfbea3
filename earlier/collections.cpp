/*
 * Forwards the collection's operations to an inner list, which never owns its items, and releases
 * DNS cache lists under the cache lock.
 */
#include "earlier/collections.h"

namespace earlier {

void TObjectCollection::Put(int32_t index, core::TObject* item) { list_.Put(index, item); }
core::TObject* TObjectCollection::Get(int32_t index) const { return list_.Get(index); }
int32_t TObjectCollection::Count() const { return list_.Count(); }
void TObjectCollection::Clear() { list_.Clear(); }

// The list holds dangling pointers until Clear runs, so nothing may read the items in between; an
// item added twice would be deleted twice.
void TObjectCollection::FreeAll() {
  for (int32_t i = 0; i < Count(); ++i) delete Get(i);
  Clear();
}

int32_t TObjectCollection::Add(core::TObject* item) { return list_.Add(item); }
void TObjectCollection::Insert(int32_t index, core::TObject* item) { list_.Insert(index, item); }
int32_t TObjectCollection::IndexOf(const core::TObject* item) const { return list_.IndexOf(item); }
void TObjectCollection::Remove(const core::TObject* item) { Delete(IndexOf(item)); }
void TObjectCollection::Delete(int32_t index) { list_.Delete(index); }

void FreeBlock(TAnswerBlock& block) { block.reset(); }

// The unlock stands after the try block, so it is reached whether or not a release threw. Null
// entries are skipped, and after an exception the list may be left partly released.
bool FreeDNSCacheList(std::unique_ptr<TEarlierDNSCacheList>& list) {
  core::LockDNSCache();
  bool ok = true;
  try {
    if (list) {
      for (auto& entry : *list) {
        if (!entry) continue;
        for (auto& block : entry->Blocks) FreeBlock(block);
        entry.reset();
      }
      list.reset();
    }
  } catch (...) {  // a release that failed is reported, the lock still left
    ok = false;
  }
  core::UnlockDNSCache();
  return ok;
}

}  // namespace earlier
