// Values one module publishes for others to read while it may replace them
// (the configuration load handing folders, log settings and service
// settings to the modules that keep them).
//
// A published value is an immutable snapshot: readers take the pointer
// (`Get()`) and read through it as long as they like; a writer builds a
// whole new value and swaps the pointer in. A reader never sees a value
// change under it, and a value stays alive while a reader holds it.
#pragma once
#include <memory>
#include <mutex>
#include <utility>

namespace core {

template <class T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

  // The current snapshot (never null).
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  // Publishes `v` as the new snapshot.
  void Set(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard<std::mutex> w(writer_);
    Swap(std::move(next));
  }
  // Copies the current snapshot, lets `edit` change the copy and publishes
  // it. Writers are serialised, so two edits never lose each other's change.
  template <class F>
  void Update(F&& edit) {
    std::lock_guard<std::mutex> w(writer_);
    T copy = *Get();
    edit(copy);
    Swap(std::make_shared<const T>(std::move(copy)));
  }

 private:
  void Swap(std::shared_ptr<const T> next) {
    std::lock_guard<std::mutex> l(mu_);
    value_.swap(next);
    // the old snapshot is released after the lock, by `next`
  }
  mutable std::mutex mu_;  // guards the pointer only (a leaf, held for a copy)
  std::mutex writer_;      // serialises Set and Update
  std::shared_ptr<const T> value_;
};

}  // namespace core
