// The earlier build's object collection and DNS cache entries.
//
// TObjectCollection (earlier shape): derived from the root object class and
// holding one list object (core::TObjectCollection) that does the work; the
// operations are virtual in the order of the earlier class (Put, Get, Count,
// Clear, FreeAll, Add, Insert, IndexOf, Remove, Delete). Items are not freed
// unless FreeAll is called. Index errors are the list's (core::EListError).
//
// DNS cache entries of the earlier build own up to nine answer blocks
// besides the current entry's fields; a list of them is released block by
// block, then entry by entry, under the DNS cache lock (FreeDNSCacheList).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/collections.h"
#include "core/dns.h"

namespace earlier {

class TObjectCollection : public core::TObject {
 public:
  std::string ClassName() const override { return "TObjectCollection"; }

  virtual void Put(int32_t index, core::TObject* item);
  virtual core::TObject* Get(int32_t index) const;
  virtual int32_t Count() const;
  // Empties the list; the items are not freed.
  virtual void Clear();
  // Frees every item, first to last, then Clear.
  virtual void FreeAll();
  virtual int32_t Add(core::TObject* item);
  virtual void Insert(int32_t index, core::TObject* item);
  // -1 when absent.
  virtual int32_t IndexOf(const core::TObject* item) const;
  // Delete(IndexOf(item)) through the virtual IndexOf; an absent item
  // raises the list's index error.
  virtual void Remove(const core::TObject* item);
  // Removes the entry without freeing the item.
  virtual void Delete(int32_t index);

 private:
  core::TObjectCollection list_;
};

// One answer block of a cache entry.
using TAnswerBlock = std::unique_ptr<std::string>;
// Frees the block and leaves the reference empty.
void FreeBlock(TAnswerBlock& block);

struct TEarlierDNSCacheEntry : core::TDNSCacheEntry {
  static constexpr size_t kBlocks = 9;
  std::array<TAnswerBlock, kBlocks> Blocks;  // the parts of the stored answer; any may be empty
};

using TEarlierDNSCacheList = std::vector<std::unique_ptr<TEarlierDNSCacheEntry>>;

// Under the DNS cache lock: releases every entry, first to last (its blocks
// first), then the list itself (the reference is left empty). False when a
// release failed; the lock is left in either case. An empty reference is
// nothing to release: true.
bool FreeDNSCacheList(std::unique_ptr<TEarlierDNSCacheList>& list);

}  // namespace earlier
