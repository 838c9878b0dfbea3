// A reader/writer lock that lets a waiting writer in before new readers:
// with std::shared_mutex (glibc's default rwlock) a steady stream of readers
// can keep a writer out for ever. Not re-entrant. Usable with
// std::unique_lock and std::shared_lock.
#pragma once
#include <pthread.h>

namespace core {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace core
