// The general hash map of the core runtime: separate chaining over a bucket
// array that grows to 2n+1 buckets, keys that compare themselves and give a
// hash code, a replaceable entry factory, optional ownership of keys, and
// iterators that notice changes of the table (fail-fast).
//
// Objects are held by raw pointer, as the system's object model does:
//  - a table that owns its keys deletes every key object it no longer holds
//    (and a key handed to Put that was not stored, and the probe key that a
//    successful Remove was given);
//  - values are never deleted unless an operation says so (Remove with
//    FreeValue, Clear(true)).
// Tables and iterators are not thread-safe; the owner of a shared table
// guards it with its own lock.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

// Root of every object held by the containers. The class name appears in
// the messages of comparison errors.
class TObject {
 public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const;
};

// Raised when CompareTo is handed an object of an unsuitable class. The
// message is "<expected class> cannot be compared with <other class>".
class ECompareException : public std::runtime_error {
 public:
  ECompareException(const std::string& expected, const std::string& got);
};

class tComparable : public TObject {
 public:
  // < 0, 0 or > 0.
  virtual int32_t CompareTo(const TObject* other) const = 0;
  virtual int32_t HashCode() const = 0;
};

// Case-sensitive text key. The hash is computed once, at creation:
// h = h * 31 + byte over the text, 32-bit with wrap-around.
class tString : public tComparable {
 public:
  explicit tString(std::string text);
  std::string ClassName() const override { return "tString"; }
  // Other must be a tString (or descendant); ordinal byte comparison.
  int32_t CompareTo(const TObject* other) const override;
  int32_t HashCode() const override { return hash_; }
  const std::string& Text() const { return text_; }

  static int32_t HashOf(const std::string& text, bool foldAsciiCase);

 protected:
  tString(std::string text, bool foldAsciiCase);

 private:
  std::string text_;
  int32_t hash_;
};

// Text key compared without regard to ASCII case (A-Z equal a-z, other bytes
// by value); its hash folds A-Z to a-z so that equal keys hash alike.
class tStringNoCase : public tString {
 public:
  explicit tStringNoCase(std::string text);
  std::string ClassName() const override { return "tStringNoCase"; }
  int32_t CompareTo(const TObject* other) const override;
};

class tHashEntry : public tComparable {
 public:
  tHashEntry(tComparable* key, TObject* value) : Key(key), Value(value) {}
  std::string ClassName() const override { return "tHashEntry"; }
  // Other must be of exactly this entry's class; compares the keys.
  int32_t CompareTo(const TObject* other) const override;
  int32_t HashCode() const override;

  tComparable* Key;
  TObject* Value;
  tHashEntry* Next = nullptr;
};

// Creates the entries of a table; derive from it to use another entry class.
class tHashEntryFactory : public TObject {
 public:
  virtual tHashEntry* CreateEntry(tComparable* key, TObject* value);
};

class tMapIterator : public TObject {
 public:
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Remove() = 0;
  virtual bool HasNext() = 0;
  virtual tComparable* Key() = 0;
  virtual TObject* Value() = 0;
  virtual bool IsEntryValid() const = 0;
  virtual void SetValue(TObject* value) = 0;
  virtual bool IsValid() const = 0;
};

// Equality of a probe object A and a stored object B: both nil or the same
// object; else both tComparable of exactly the same class and A.CompareTo(B)
// gives 0. May raise ECompareException.
bool ObjectsEqual(const TObject* a, const TObject* b);

class tHashTable : public TObject {
 public:
  // capacity 0 is taken as 1; a negative capacity or a load factor that is
  // not a positive number raises std::invalid_argument. A nil factory means
  // one that makes tHashEntry objects. The table owns the factory.
  tHashTable(int32_t capacity, bool ownsKeys, tHashEntryFactory* factory = nullptr,
             double loadFactor = 0.75);
  // Clears the table (keys freed when owned, values not) and frees the factory.
  ~tHashTable() override;
  tHashTable(const tHashTable&) = delete;
  tHashTable& operator=(const tHashTable&) = delete;

  std::string ClassName() const override { return "tHashTable"; }

  virtual void Rehash();
  // A new tHashTableIterator, positioned by First. The caller owns it.
  virtual tMapIterator* NewIterator();
  virtual bool ContainsKey(const tComparable* key);
  virtual bool ContainsValue(const TObject* value);
  virtual TObject* Get(const tComparable* key);
  // True when a new entry was added; false when an existing key got the new
  // value (the old value is not freed; an owned passed key is freed unless it
  // is the stored key itself). A nil key raises std::invalid_argument.
  virtual bool Put(tComparable* key, TObject* value);
  // The removed value, or nil when FreeValue freed it or no entry matched.
  virtual TObject* Remove(tComparable* key, bool freeValue);
  virtual int32_t Count() const { return count_; }
  virtual void Clear() { Clear(false); }
  virtual void Clear(bool freeValues);

  // As Remove; *found tells whether an entry matched (so a caller can tell
  // whether an owned probe key was consumed).
  TObject* RemoveEntry(tComparable* key, bool freeValue, bool* found);
  // The stored entry equal to key, or nil.
  tHashEntry* FindEntry(const tComparable* key) const;

  int32_t ModCount() const { return modCount_; }
  int32_t Capacity() const { return capacity_; }
  int32_t Threshold() const { return threshold_; }
  double LoadFactor() const { return loadFactor_; }
  bool OwnsKeys() const { return ownsKeys_; }
  // Bucket of a key: |HashCode| (taken as unsigned) mod Capacity.
  int32_t BucketOf(const tComparable* key) const;
  // Head of the chain of bucket i (0 <= i < Capacity).
  tHashEntry* BucketHead(int32_t i) const { return buckets_[static_cast<size_t>(i)]; }

 private:
  friend class tHashTableIterator;
  void BumpModCount();
  void FreeKey(tComparable* key);

  std::vector<tHashEntry*> buckets_;
  tHashEntryFactory* factory_;
  int32_t modCount_ = 0;
  int32_t capacity_;
  int32_t threshold_;
  double loadFactor_;
  int32_t count_ = 0;
  bool ownsKeys_;
};

// Fail-fast iterator over a table. Messages of its errors:
// "Iterator no longer valid" and "The entry is not valid".
class tHashTableIterator : public tMapIterator {
 public:
  explicit tHashTableIterator(tHashTable* table);
  std::string ClassName() const override { return "tHashTableIterator"; }

  void First() override;
  void Next() override;
  void Remove() override;
  bool HasNext() override;
  tComparable* Key() override;
  TObject* Value() override;
  bool IsEntryValid() const override;
  void SetValue(TObject* value) override;
  bool IsValid() const override;

  // Leaves the iterator where a complete walk from First to the end leaves
  // it: no current entry, valid against the table as it is now.
  void MoveToEnd();
  // The entry under the iterator; nil when there is none or it was removed.
  tHashEntry* CurrentEntry() const { return removed_ ? nullptr : current_; }

 protected:
  void CheckValid() const;
  void Advance();  // Current moves on to the entry after it

  int32_t bucketIndex_ = 0;
  tHashEntry* current_ = nullptr;
  int32_t expectedModCount_ = 0;
  bool removed_ = false;
  int32_t position_ = 0;
  tHashTable* table_;
};

class tStrHashIterator : public tHashTableIterator {
 public:
  using tHashTableIterator::tHashTableIterator;
  std::string ClassName() const override { return "tStrHashIterator"; }
  // The current key's text; empty without a current entry. A key that is
  // not a tString raises "Wrong hash type. Got <class>".
  std::string KeyText();
};

class StringKeyFactory : public TObject {
 public:
  explicit StringKeyFactory(bool caseSensitive) : CaseSensitive(caseSensitive) {}
  tString* MakeKey(const std::string& text) const;
  bool CaseSensitive;
};

// Text keys over a tHashTable that owns them (load factor 0.75).
class tStringHash : public TObject {
 public:
  tStringHash(bool caseSensitive, int32_t capacity);
  ~tStringHash() override;
  tStringHash(const tStringHash&) = delete;
  tStringHash& operator=(const tStringHash&) = delete;

  std::string ClassName() const override { return "tStringHash"; }

  // A new tStrHashIterator; the caller owns it.
  virtual tStrHashIterator* NewIterator();
  virtual bool ContainsKey(const std::string& text);
  virtual bool ContainsValue(const TObject* value);
  virtual TObject* Get(const std::string& text);
  virtual bool Put(const std::string& text, TObject* value);
  virtual TObject* Remove(const std::string& text, bool freeValue);
  virtual int32_t Count() const { return table_->Count(); }
  virtual void Clear() { table_->Clear(false); }
  virtual void Clear(bool freeValues) { table_->Clear(freeValues); }

  tHashTable& Table() { return *table_; }
  const tHashTable& Table() const { return *table_; }
  tString* MakeKey(const std::string& text) const { return keyFactory_->MakeKey(text); }

 private:
  tHashTable* table_;
  StringKeyFactory* keyFactory_;
};

}  // namespace core
