#include "client/sessionthreads.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/affinity.h"

namespace client {

namespace {

// More waiting threads than this are ended as their sessions finish.
constexpr size_t kMaxIdle = 64;

class SessionThread {
 public:
  SessionThread() : thread_([this] { Loop(); }) {}

  // The job's result: whether this thread may serve another session.
  bool Run(const std::function<bool()>& job) {
    std::vector<uint8_t> mask = platform::CurrentThreadMask();
    std::unique_lock<std::mutex> l(mu_);
    callerMask_.swap(mask);
    job_ = &job;
    // Woken after the lock is let go: a thread woken while it is held
    // would only wait again, for the lock.
    l.unlock();
    cv_.notify_all();
    l.lock();
    cv_.wait(l, [this] { return job_ == nullptr; });
    return keep_;
  }

  // Ends the thread; called while no session runs on it.
  void End() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::vector<uint8_t> mask = platform::CurrentThreadMask();  // in force
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return job_ != nullptr || stop_; });
      if (job_ == nullptr) return;
      const std::function<bool()>* job = job_;
      // The caller's processor binding, as a thread it started would have.
      if (!callerMask_.empty() && callerMask_ != mask) {
        platform::ApplyThreadMask(callerMask_);
        mask = callerMask_;
      }
      l.unlock();
      const bool keep = (*job)();
      l.lock();
      keep_ = keep;
      job_ = nullptr;
      l.unlock();
      cv_.notify_all();  // the thread is ended (End) only after the loop
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<bool()>* job_ = nullptr;
  std::vector<uint8_t> callerMask_;
  bool keep_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once the fields above exist
};

class SessionThreads;
SessionThreads& Threads();

class SessionThreads {
 public:
  // A fork() while another thread holds the list's lock would leave the
  // child a lock nobody releases: the lock is taken around every fork.
  SessionThreads() {
    ::pthread_atfork([] { Threads().mu_.lock(); }, [] { Threads().mu_.unlock(); },
                     [] { Threads().mu_.unlock(); });
  }
  // At unload or exit.
  ~SessionThreads() { Close(); }

  SessionThread* Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      Adopt();
      if (!idle_.empty()) {
        SessionThread* t = idle_.back();
        idle_.pop_back();
        return t;
      }
    }
    return new SessionThread;
  }

  void Give(SessionThread* t, bool keep) {
    if (keep) {
      std::lock_guard<std::mutex> l(mu_);
      Adopt();
      if (!closed_ && idle_.size() < kMaxIdle) {
        idle_.push_back(t);
        return;
      }
    }
    t->End();
    delete t;
  }

  // Ends the waiting threads; later sessions end their threads when done.
  void Close() {
    std::vector<SessionThread*> idle;
    {
      std::lock_guard<std::mutex> l(mu_);
      Adopt();
      closed_ = true;
      idle.swap(idle_);
    }
    for (SessionThread* t : idle) {
      t->End();
      delete t;
    }
  }

  size_t Idle() {
    std::lock_guard<std::mutex> l(mu_);
    Adopt();
    return idle_.size();
  }

 private:
  // In a child made by fork() the parent's threads do not exist: their
  // records are left alone (never joined or freed) and forgotten.
  void Adopt() {
    const pid_t pid = ::getpid();
    if (pid == pid_) return;
    idle_.clear();
    pid_ = pid;
  }

  std::mutex mu_;
  std::vector<SessionThread*> idle_;
  pid_t pid_ = ::getpid();
  bool closed_ = false;
};

SessionThreads& Threads() {
  static SessionThreads threads;
  return threads;
}

}  // namespace

void RunOnSessionThread(const std::function<bool()>& job) {
  SessionThread* t = Threads().Take();
  bool keep = true;
  try {
    keep = t->Run(job);
  } catch (...) {  // no memory for the hand-over: the job has not run
    Threads().Give(t, true);
    throw;
  }
  Threads().Give(t, keep);
}

size_t IdleSessionThreads() { return Threads().Idle(); }

}  // namespace client
