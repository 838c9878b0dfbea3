/*
 * Maps key objects to value objects through buckets of chained entries, with text keys and a
 * string-based wrapper on top. A key's hash picks the bucket and ObjectsEqual then decides the
 * match along the chain, so keys that compare equal must also hash alike. Adding, removing,
 * clearing and growing advance a modification count in the table; an iterator keeps a copy and
 * refuses to go on once the two differ. Iterators point straight at the table's entries, so the
 * table must outlive them. The string wrapper builds a key object per call, and its ownership
 * afterwards depends on what the table did with it.
 */
#include "core/hashtable.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

namespace core {

namespace {

const char kIteratorInvalid[] = "Iterator no longer valid";
const char kEntryInvalid[] = "The entry is not valid";

std::string NameOf(const TObject* o) { return o ? o->ClassName() : std::string("nil"); }

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int32_t Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Round half to even, as the threshold rule asks (7.5 -> 8, 8.5 -> 8).
int32_t RoundHalfEven(double v) {
  // For 10 buckets at load factor 0.75 the product is 7.5: r is 7 and odd, so the tie moves up to
  // 8.
  double r = std::floor(v);
  double frac = v - r;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // Converting a double beyond the int32_t range is undefined, so the result is capped first.
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

}  // namespace

// ---- TObject and the comparison error ----

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free below; when it fails, the
  // mangled name is used instead.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && plain) ? plain : mangled;
  std::free(plain);
  return out;
}

ECompareException::ECompareException(const std::string& expected, const std::string& got)
    : std::runtime_error(expected + " cannot be compared with " + got) {}

// ---- Text keys ----

int32_t tString::HashOf(const std::string& text, bool foldAsciiCase) {
  // Unsigned arithmetic makes the wrap-around well defined. "ab" gives 97 * 31 + 98 = 3105, and so
  // does "AB" when folding.
  uint32_t h = 0;
  for (unsigned char c : text) h = h * 31u + (foldAsciiCase ? FoldAscii(c) : c);
  return static_cast<int32_t>(h);
}

tString::tString(std::string text) : tString(std::move(text), false) {}

tString::tString(std::string text, bool foldAsciiCase)
    : text_(std::move(text)), hash_(HashOf(text_, foldAsciiCase)) {}

int32_t tString::CompareTo(const TObject* other) const {
  // Descendants pass this cast, so a tStringNoCase can be compared here too, by its exact bytes.
  auto* o = dynamic_cast<const tString*>(other);
  if (!o) throw ECompareException("tString", NameOf(other));
  return Sign(text_.compare(o->text_));  // byte order, unsigned
}

tStringNoCase::tStringNoCase(std::string text) : tString(std::move(text), true) {}

int32_t tStringNoCase::CompareTo(const TObject* other) const {
  auto* o = dynamic_cast<const tString*>(other);
  if (!o) throw ECompareException("tString", NameOf(other));
  const std::string& a = Text();
  const std::string& b = o->Text();
  size_t n = std::min(a.size(), b.size());
  // The first differing folded byte decides; when one text is a prefix of the other the shorter
  // sorts first, so "ab" comes before "ABC".
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- Entries ----

int32_t tHashEntry::CompareTo(const TObject* other) const {
  // Exact class equality is what makes the static_cast below valid.
  if (!other || typeid(*other) != typeid(*this)) throw ECompareException(ClassName(), NameOf(other));
  auto* o = static_cast<const tHashEntry*>(other);
  if (Key == o->Key) return 0;
  if (!Key || !o->Key) return -1;
  return Key->CompareTo(o->Key);
}

int32_t tHashEntry::HashCode() const { return Key ? Key->HashCode() : 0; }

tHashEntry* tHashEntryFactory::CreateEntry(tComparable* key, TObject* value) {
  return new tHashEntry(key, value);
}

bool ObjectsEqual(const TObject* a, const TObject* b) {
  auto* ca = dynamic_cast<const tComparable*>(a);
  auto* cb = dynamic_cast<const tComparable*>(b);
  // This comes before the identity test, so an object that is not a tComparable never matches, not
  // even itself. Nil passes on to the tests below.
  if ((a && !ca) || (b && !cb)) return false;
  if (a == b) return true;
  if (!a || !b) return false;
  // A descendant does not count as the same class: a tString never matches a tStringNoCase, even
  // with identical text. Lookups must therefore use the key class that was stored.
  if (typeid(*a) != typeid(*b)) return false;
  return ca->CompareTo(b) == 0;
}

// ---- The table ----

tHashTable::tHashTable(int32_t capacity, bool ownsKeys, tHashEntryFactory* factory,
                       double loadFactor)
    : factory_(factory), capacity_(capacity), loadFactor_(loadFactor), ownsKeys_(ownsKeys) {
  // The negated comparison also catches NaN. The destructor does not run for a constructor that
  // throws, so the factory, already owned, is freed here.
  if (capacity < 0 || !(loadFactor > 0) || !std::isfinite(loadFactor)) {
    delete factory;
    throw std::invalid_argument("tHashTable: capacity must be >= 0 and load factor > 0");
  }
  if (capacity_ == 0) capacity_ = 1;  // a bucket array is never empty
  if (!factory_) factory_ = new tHashEntryFactory();
  buckets_.assign(static_cast<size_t>(capacity_), nullptr);
  threshold_ = RoundHalfEven(capacity_ * loadFactor_);
}

tHashTable::~tHashTable() {
  // Values are left alone, so the caller needs other pointers to them by now.
  Clear(false);
  delete factory_;
}

void tHashTable::BumpModCount() {
  modCount_ = static_cast<int32_t>(static_cast<uint32_t>(modCount_) + 1u);
}

void tHashTable::FreeKey(tComparable* key) {
  if (ownsKeys_) delete key;
}

int32_t tHashTable::BucketOf(const tComparable* key) const {
  int32_t h = key->HashCode();
  // Negating in 64 bits keeps the lowest int32_t value from overflowing. With 7 buckets, a hash of
  // -10 becomes 10 and lands in bucket 3.
  uint32_t u = h < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(h)) : static_cast<uint32_t>(h);
  return static_cast<int32_t>(u % static_cast<uint32_t>(capacity_));
}

tHashEntry* tHashTable::FindEntry(const tComparable* key) const {
  if (!key) return nullptr;
  for (tHashEntry* e = buckets_[static_cast<size_t>(BucketOf(key))]; e; e = e->Next)
    if (ObjectsEqual(key, e->Key)) return e;
  return nullptr;
}

void tHashTable::Rehash() {
  // 2n+1 would leave the 32-bit range: keep the present array.
  if (capacity_ > (std::numeric_limits<int32_t>::max() - 1) / 2) return;
  int32_t newCapacity = 2 * capacity_ + 1;
  // Allocated before any member changes, so a failed allocation leaves the table as it was.
  std::vector<tHashEntry*> fresh(static_cast<size_t>(newCapacity), nullptr);
  // Redistribution changes the walking order, so iterators already running must become invalid.
  BumpModCount();
  int32_t oldCapacity = capacity_;
  // BucketOf divides by capacity_, so the new value must be in place before the entries are
  // redistributed.
  capacity_ = newCapacity;
  threshold_ = RoundHalfEven(capacity_ * loadFactor_);
  for (int32_t i = 0; i < oldCapacity; ++i) {
    tHashEntry* e = buckets_[static_cast<size_t>(i)];
    while (e) {
      tHashEntry* next = e->Next;
      size_t b = static_cast<size_t>(BucketOf(e->Key));
      // Entries are relinked rather than copied. Each goes to the head of its new chain, which can
      // reverse the order of entries that stay together; next was saved because this line
      // overwrites the link.
      e->Next = fresh[b];
      fresh[b] = e;
      e = next;
    }
  }
  buckets_.swap(fresh);
}

tMapIterator* tHashTable::NewIterator() { return new tHashTableIterator(this); }

bool tHashTable::ContainsKey(const tComparable* key) { return FindEntry(key) != nullptr; }

bool tHashTable::ContainsValue(const TObject* value) {
  // Values are not indexed, so this may walk the whole table.
  for (tHashEntry* head : buckets_)
    for (tHashEntry* e = head; e; e = e->Next)
      if (ObjectsEqual(value, e->Value)) return true;
  return false;
}

TObject* tHashTable::Get(const tComparable* key) {
  tHashEntry* e = FindEntry(key);
  return e ? e->Value : nullptr;
}

bool tHashTable::Put(tComparable* key, TObject* value) {
  if (!key) throw std::invalid_argument("tHashTable.Put: nil key");
  // Replacing a value leaves the modification count alone, so running iterators stay valid and see
  // the new value.
  if (tHashEntry* e = FindEntry(key)) {
    e->Value = value;
    if (key != e->Key) FreeKey(key);  // the stored key stays
    return false;
  }
  BumpModCount();
  // Tested before the new entry is counted. A table of 1 bucket at 0.75 has threshold 1, so the
  // third new key finds a count of 2 and grows it to 3 buckets.
  if (count_ > threshold_) Rehash();
  // Must follow Rehash, since growing changes the bucket a key belongs to.
  size_t b = static_cast<size_t>(BucketOf(key));
  tHashEntry* e = factory_->CreateEntry(key, value);
  e->Next = buckets_[b];
  buckets_[b] = e;
  ++count_;
  return true;
}

TObject* tHashTable::RemoveEntry(tComparable* key, bool freeValue, bool* found) {
  if (found) *found = false;
  if (!key) return nullptr;
  size_t b = static_cast<size_t>(BucketOf(key));
  tHashEntry* prev = nullptr;
  for (tHashEntry* e = buckets_[b]; e; prev = e, e = e->Next) {
    if (!ObjectsEqual(key, e->Key)) continue;
    BumpModCount();
    TObject* value = e->Value;
    if (prev)
      prev->Next = e->Next;
    else
      buckets_[b] = e->Next;
    // The probe may be the stored key itself, as when an iterator removes its entry; the test
    // keeps it from being deleted twice. Neither key may be used after these two lines if the
    // table owns its keys.
    if (key != e->Key) FreeKey(key);
    FreeKey(e->Key);
    delete e;
    --count_;
    if (found) *found = true;
    if (freeValue && value) {
      delete value;
      return nullptr;
    }
    return value;
  }
  return nullptr;
}

TObject* tHashTable::Remove(tComparable* key, bool freeValue) {
  return RemoveEntry(key, freeValue, nullptr);
}

// Keeps the bucket array at its present size. With freeValues, a value stored under two keys would
// be deleted twice, so each must occur once. The count advances even for an empty table.
void tHashTable::Clear(bool freeValues) {
  for (tHashEntry*& head : buckets_) {
    tHashEntry* e = head;
    while (e) {
      tHashEntry* next = e->Next;
      FreeKey(e->Key);
      if (freeValues) delete e->Value;
      delete e;
      e = next;
    }
    head = nullptr;
  }
  count_ = 0;
  BumpModCount();
}

// ---- Iterators ----

tHashTableIterator::tHashTableIterator(tHashTable* table) : table_(table) { First(); }

void tHashTableIterator::First() {
  expectedModCount_ = table_->modCount_;
  removed_ = false;
  position_ = 0;
  current_ = nullptr;
  bucketIndex_ = 0;
  // Starts on the first entry of the lowest non-empty bucket; an empty table leaves no current
  // entry.
  if (table_->count_ > 0) {
    for (int32_t i = 0; i < table_->capacity_; ++i) {
      if (tHashEntry* head = table_->buckets_[static_cast<size_t>(i)]) {
        current_ = head;
        bucketIndex_ = i;
        break;
      }
    }
  }
}

void tHashTableIterator::MoveToEnd() {
  expectedModCount_ = table_->modCount_;
  removed_ = false;
  current_ = nullptr;
  // Next stops counting at the last entry, so a finished walk over 3 entries rests at position 2,
  // not 3.
  position_ = table_->count_ > 0 ? table_->count_ - 1 : 0;
  bucketIndex_ = table_->capacity_;
}

void tHashTableIterator::CheckValid() const {
  if (!IsValid()) throw std::runtime_error(kIteratorInvalid);
}

bool tHashTableIterator::IsValid() const { return table_->modCount_ == expectedModCount_; }

bool tHashTableIterator::IsEntryValid() const {
  return current_ != nullptr && position_ < table_->count_ && !removed_;
}

void tHashTableIterator::Advance() {
  // Follows the chain first, then looks for the next non-empty bucket. Callers must make sure
  // there is a current entry.
  current_ = current_->Next;
  if (current_) return;
  for (int32_t i = bucketIndex_ + 1; i < table_->capacity_; ++i) {
    if (tHashEntry* head = table_->buckets_[static_cast<size_t>(i)]) {
      current_ = head;
      bucketIndex_ = i;
      return;
    }
  }
  bucketIndex_ = table_->capacity_;
}

void tHashTableIterator::Next() {
  CheckValid();
  if (removed_) {
    removed_ = false;  // Current already is the entry that followed
    return;
  }
  // Past the end (no current entry) a further Next does nothing.
  if (position_ >= table_->count_ || !current_) return;
  Advance();
  // Stepping off the last entry leaves the position at count - 1, which keeps HasNext false.
  if (current_) ++position_;
}

void tHashTableIterator::Remove() {
  CheckValid();
  if (removed_ || !current_) return;
  tHashEntry* gone = current_;
  // Moves on while the entry still exists, because the table deletes it in the next step.
  Advance();
  // The value is neither freed nor returned, so a caller who needs it must fetch it with Value
  // beforehand.
  table_->Remove(gone->Key, false);
  removed_ = true;
  // Adopts the count advanced by this removal, so this iterator stays valid while others on the
  // same table do not.
  expectedModCount_ = table_->modCount_;
}

bool tHashTableIterator::HasNext() {
  CheckValid();
  // After a removal the position already belongs to the following entry. Removing the second of 3
  // entries leaves position 1 and count 2: the first test fails, and the second reports the entry
  // still to come.
  return position_ < table_->count_ - 1 || (removed_ && position_ < table_->count_);
}

tComparable* tHashTableIterator::Key() {
  CheckValid();
  return (removed_ || !current_) ? nullptr : current_->Key;
}

TObject* tHashTableIterator::Value() {
  CheckValid();
  return (removed_ || !current_) ? nullptr : current_->Value;
}

void tHashTableIterator::SetValue(TObject* value) {
  CheckValid();
  if (!IsEntryValid()) throw std::runtime_error(kEntryInvalid);
  // The previous value is not freed, and other iterators remain valid.
  current_->Value = value;
}

std::string tStrHashIterator::KeyText() {
  tComparable* k = Key();
  if (!k) return std::string();
  auto* s = dynamic_cast<tString*>(k);
  if (!s) throw std::runtime_error("Wrong hash type. Got " + k->ClassName());
  return s->Text();
}

// ---- Text-keyed table ----

tString* StringKeyFactory::MakeKey(const std::string& text) const {
  // The class chosen here governs both hashing and matching, so changing CaseSensitive once keys
  // are stored would make them unreachable.
  if (CaseSensitive) return new tString(text);
  return new tStringNoCase(text);
}

tStringHash::tStringHash(bool caseSensitive, int32_t capacity)
    : table_(new tHashTable(capacity, true, nullptr, 0.75)),
      keyFactory_(new StringKeyFactory(caseSensitive)) {}

tStringHash::~tStringHash() {
  delete table_;
  delete keyFactory_;
}

tStrHashIterator* tStringHash::NewIterator() { return new tStrHashIterator(table_); }

bool tStringHash::ContainsKey(const std::string& text) {
  // A temporary probe; lookups never take ownership, so it is freed on return.
  std::unique_ptr<tString> key(MakeKey(text));
  return table_->ContainsKey(key.get());
}

bool tStringHash::ContainsValue(const TObject* value) { return table_->ContainsValue(value); }

TObject* tStringHash::Get(const std::string& text) {
  std::unique_ptr<tString> key(MakeKey(text));
  return table_->Get(key.get());
}

bool tStringHash::Put(const std::string& text, TObject* value) {
  return table_->Put(MakeKey(text), value);  // the table keeps or frees the key
}

TObject* tStringHash::Remove(const std::string& text, bool freeValue) {
  std::unique_ptr<tString> key;
  key.reset(MakeKey(text));
  bool found = false;
  // On a match the table, which owns its keys, deletes the probe along with the stored key.
  // Without one the probe is still ours and the unique_ptr frees it.
  TObject* v = table_->RemoveEntry(key.get(), freeValue, &found);
  if (found) key.release();  // the table freed it
  return v;
}

}  // namespace core
