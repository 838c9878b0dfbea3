#include "client/sessionloop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "client/sessionthreads.h"
#include "platform/affinity.h"
#include "platform/net.h"

namespace client {

struct SessionRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::coroutine_handle<> leaving;  // the step that asked to leave the loop
};

std::shared_ptr<SessionRun> NewSessionRun() { return std::make_shared<SessionRun>(); }

void detail::PromiseBase::EndRun(std::shared_ptr<SessionRun> run) noexcept {
  {
    std::lock_guard<std::mutex> l(run->mu);
    run->done = true;
  }
  // After the lock is let go: a caller woken while it is held would only
  // wait again. The record is kept alive by `run` meanwhile.
  run->cv.notify_all();
}

class SessionLoop;

namespace {
thread_local SessionLoop* tLoop = nullptr;  // the loop of the running thread
}  // namespace

class SessionLoop {
 public:
  explicit SessionLoop(const std::vector<uint8_t>& mask) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    if (ep_ == -1 || wake_ == -1 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &e) != 0) {
      const int error = errno;
      CloseHandles();
      throw std::system_error(error, std::generic_category(), "session loop");
    }
    try {
      thread_ = std::thread([this, mask] { Run(mask); });
    } catch (...) {
      CloseHandles();
      throw;
    }
  }

  void Post(std::coroutine_handle<> h) {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      wake = incoming_.empty();  // else a wake-up is already on its way
      incoming_.push_back(h);
    }
    if (wake) Wake();
  }

  // Ends the thread; sessions still waiting on it are abandoned.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    CloseHandles();
  }

  // In a child made by fork(): the thread does not exist there. Only the
  // child's copies of the handles are closed; the record is left alone.
  void Abandon() { CloseHandles(); }

  bool Watch(LoopSocket& s) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.ptr = &s;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd_, &e) == 0;
  }
  void Unwatch(LoopSocket& s) {
    epoll_event e{};
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd_, &e);
  }
  void Suspend(LoopSocket& s, std::coroutine_handle<> h, uint32_t events, uint32_t ms) {
    s.waiting_ = h;
    s.events_ = events;
    s.timedOut_ = false;
    s.deadline_ = deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), &s);
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    ssize_t n;
    do n = ::write(wake_, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  }

  void CloseHandles() {
    if (ep_ != -1) ::close(ep_);
    if (wake_ != -1) ::close(wake_);
    ep_ = wake_ = -1;
  }

  void Resume(LoopSocket& s, bool timedOut) {
    deadlines_.erase(s.deadline_);
    s.timedOut_ = timedOut;
    std::exchange(s.waiting_, {}).resume();
  }

  void Run(const std::vector<uint8_t>& mask) {
    tLoop = this;
    ::pthread_setname_np(::pthread_self(), "smtp-loop");  // seen in ps, perf and the tests
    // The binding of the callers this loop serves, as a thread they
    // started would have.
    if (!mask.empty() && platform::CurrentThreadMask() != mask) platform::ApplyThreadMask(mask);
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    std::vector<std::coroutine_handle<>> starting;
    for (;;) {
      int timeout = -1;
      if (!deadlines_.empty()) {
        const auto left = deadlines_.begin()->first - std::chrono::steady_clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = ms <= 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
      }
      const int n = ::epoll_wait(ep_, events, kEvents, timeout);
      for (int i = 0; i < n; i++) {
        auto* s = static_cast<LoopSocket*>(events[i].data.ptr);
        if (s == nullptr) {
          uint64_t count;
          while (::read(wake_, &count, sizeof count) > 0) {
          }
          continue;
        }
        // Errors and hang-ups end either wait: the next call reports them.
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s->readable_ = true;
        if (events[i].events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s->hungUp_ = true;
        const uint32_t wanted = s->events_ | EPOLLERR | EPOLLHUP;
        if (s->waiting_ && (events[i].events & wanted) != 0) Resume(*s, false);
      }
      const auto now = std::chrono::steady_clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) Resume(*deadlines_.begin()->second, true);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
        starting.swap(incoming_);
      }
      for (std::coroutine_handle<> h : starting) h.resume();
      starting.clear();
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::vector<std::coroutine_handle<>> incoming_;
  bool stop_ = false;
  // Of the loop thread alone: the waits, by when they end.
  std::multimap<std::chrono::steady_clock::time_point, LoopSocket*> deadlines_;

  friend class IoWait;
  std::thread thread_;  // last: started once the fields above exist
};

namespace {

class Loops;
Loops& TheLoops();

// The loops of the process, one per processor binding of the callers.
class Loops {
 public:
  // A fork() while another thread holds the list's lock would leave the
  // child a lock nobody releases: the lock is taken around every fork.
  Loops() {
    ::pthread_atfork([] { TheLoops().mu_.lock(); }, [] { TheLoops().mu_.unlock(); },
                     [] { TheLoops().mu_.unlock(); });
  }
  // At unload or exit.
  ~Loops() {
    std::lock_guard<std::mutex> l(mu_);
    Adopt();
    for (auto& [mask, loop] : loops_) {
      loop->Stop();
      delete loop;
    }
    loops_.clear();
  }

  SessionLoop& For(const std::vector<uint8_t>& mask) {
    std::lock_guard<std::mutex> l(mu_);
    Adopt();
    for (auto& [loopMask, loop] : loops_)
      if (loopMask == mask) return *loop;
    loops_.reserve(loops_.size() + 1);  // the record's place before its thread starts
    std::vector<uint8_t> key = mask;
    SessionLoop* loop = new SessionLoop(mask);
    loops_.emplace_back(std::move(key), loop);
    return *loop;
  }

  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    Adopt();
    return loops_.size();
  }

 private:
  // In a child made by fork() the parent's loop threads do not exist: their
  // records are left alone (never joined or freed) and forgotten.
  void Adopt() {
    const pid_t pid = ::getpid();
    if (pid == pid_) return;
    for (auto& [mask, loop] : loops_) loop->Abandon();
    loops_.clear();
    pid_ = pid;
  }

  std::mutex mu_;
  std::vector<std::pair<std::vector<uint8_t>, SessionLoop*>> loops_;  // a few bindings at most
  pid_t pid_ = ::getpid();
};

Loops& TheLoops() {
  static Loops loops;
  return loops;
}

}  // namespace

bool LoopSocket::OnLoop() { return tLoop != nullptr; }

void LoopSocket::Forget() {
  if (registered_) static_cast<SessionLoop*>(loop_)->Unwatch(*this);
  registered_ = false;
  loop_ = nullptr;
}

bool IoWait::await_ready() {
  SessionLoop* loop = tLoop;
  if (loop == nullptr) {  // on a thread of its own: a blocking wait
    pollfd p{socket_.fd_, static_cast<short>(kind_ == kRead ? POLLIN : POLLOUT), 0};
    const int limit = ms_ > 0x7FFFFFFFu ? -1 : static_cast<int>(ms_);
    int r;
    do r = ::poll(&p, 1, limit);
    while (r < 0 && errno == EINTR);
    ready_ = r > 0;
    return true;
  }
  if (kind_ == kRead && socket_.readable_) {
    ready_ = true;
    return true;
  }
  if (!socket_.registered_) {
    if (!loop->Watch(socket_)) {
      ready_ = false;  // a handle the loop cannot watch ends the session as a silent one would
      return true;
    }
    socket_.registered_ = true;
    socket_.loop_ = loop;
  }
  return false;
}

void IoWait::await_suspend(std::coroutine_handle<> h) {
  tLoop->Suspend(socket_, h, kind_ == kRead ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, ms_);
  suspended_ = true;
}

bool IoWait::await_resume() const noexcept { return suspended_ ? !socket_.timedOut_ : ready_; }

void LeaveLoop::await_suspend(std::coroutine_handle<> h) {
  socket_.Forget();
  if (socket_.fd_ != -1) platform::NetSetNonBlocking(socket_.fd_, false);
  const std::shared_ptr<SessionRun> run = run_;  // this awaiter is in the frame, which the caller takes over
  {
    std::lock_guard<std::mutex> l(run->mu);
    run->leaving = h;
  }
  run->cv.notify_all();
}

void RunSession(SessionTask<void>& task, const std::shared_ptr<SessionRun>& run) {
  task.handle().promise().run = run;
  TheLoops().For(platform::CurrentThreadMask()).Post(task.handle());
  std::coroutine_handle<> leaving;
  {
    std::unique_lock<std::mutex> l(run->mu);
    run->cv.wait(l, [&run] { return run->done || run->leaving; });
    if (run->done) return;
    leaving = run->leaving;
  }
  // The rest on a thread of its own, which ends with the session.
  RunOnSessionThread([leaving] {
    leaving.resume();
    return false;
  });
}

size_t SessionLoopThreads() { return TheLoops().Count(); }

}  // namespace client
