#include "platform/filelock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/path.h"

namespace platform {

namespace {

// A forked child inherits the open lock files of the thread that forked,
// and with them that process's locks (a flock belongs to the open file,
// which both now share). The child must take locks of its own: an entry
// made before the last fork is not a lock this process holds.
std::atomic<unsigned> gForks{0};
void CountFork();
unsigned ForkGeneration() {
  static const bool counted = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)counted;
  return gForks.load(std::memory_order_relaxed);
}

// The locks this thread holds, with their nesting depth.
struct Held {
  std::string key;
  int fd;
  LockMode mode;
  int depth;
  unsigned generation;  // ForkGeneration() when it was taken
};
// A plain pointer, not a vector: a thread-local object with a destructor
// would keep the shared library loaded after dlclose. The list exists only
// while the thread holds a lock.
thread_local std::vector<Held>* tHeld = nullptr;

// In the child, on the thread that forked: its copies of the lock files
// are closed (the parent's locks stay the parent's; a copy kept open
// would hold them until the child ends).
void CountFork() {
  gForks.fetch_add(1, std::memory_order_relaxed);
  if (!tHeld) return;
  for (Held& h : *tHeld)
    if (h.fd >= 0) {
      ::close(h.fd);
      h.fd = -1;
    }
}

Held* FindHeld(const std::string& key) {
  if (!tHeld) return nullptr;
  const unsigned generation = ForkGeneration();
  for (Held& h : *tHeld)
    if (h.key == key && h.generation == generation) return &h;
  return nullptr;
}

bool Flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::string LockFileOf(std::string_view path) {
  const std::string native = NativePath(path);
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return "." + native + ".lock";
  return native.substr(0, slash + 1) + "." + native.substr(slash + 1) + ".lock";
}

bool IsLockFileName(std::string_view name) {
  return name.size() > 6 && name.front() == '.' && name.substr(name.size() - 5) == ".lock";
}

bool FileLock::Lock(std::string_view path, LockMode mode) {
  Unlock();
  std::string key = LockFileOf(path);
  if (Held* h = FindHeld(key)) {
    if (mode == LockMode::Exclusive && h->mode == LockMode::Shared) {
      if (!Flock(h->fd, LOCK_EX)) return false;
      h->mode = LockMode::Exclusive;
    }
    ++h->depth;
    key_ = std::move(key);
    return true;
  }
  const int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  if (!Flock(fd, mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH)) {
    ::close(fd);
    return false;
  }
  if (!tHeld) tHeld = new std::vector<Held>();
  tHeld->push_back({key, fd, mode, 1, ForkGeneration()});
  key_ = std::move(key);
  return true;
}

bool FileLock::ReadNote(std::string& out, size_t maxBytes) const {
  out.clear();
  const Held* h = key_.empty() ? nullptr : FindHeld(key_);
  if (!h) return false;
  out.resize(maxBytes);
  ssize_t n;
  do {
    n = ::pread(h->fd, out.data(), maxBytes, 0);
  } while (n < 0 && errno == EINTR);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n >= 0;
}

bool FileLock::WriteNote(std::string_view text) const {
  const Held* h = key_.empty() ? nullptr : FindHeld(key_);
  if (!h) return false;
  ssize_t n;
  do {
    n = ::pwrite(h->fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

void FileLock::Unlock() {
  if (key_.empty()) return;
  std::vector<Held>& held = *tHeld;
  // This process's own entry; else (a lock object inherited over a fork)
  // the inherited one, whose closing leaves the other process's lock.
  const Held* own = FindHeld(key_);
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].key != key_ || (own && &held[i] != own)) continue;
    if (--held[i].depth == 0) {
      if (held[i].fd >= 0) ::close(held[i].fd);  // releases this process's own lock
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
    break;
  }
  if (held.empty()) {
    delete tHeld;
    tHeld = nullptr;
  }
  key_.clear();
}

}  // namespace platform
