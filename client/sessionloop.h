// The event loop plain SMTP sessions run on. One thread per distinct
// processor binding of the callers (all callers of the default binding
// share one) serves every session of the process at once from one epoll
// set: a session is a coroutine (SessionTask) whose socket waits suspend it
// until the socket is ready or its wait time has passed, so a wake-up of
// the loop serves every session whose reply has come instead of one thread
// woken per reply. The caller waits until its session has ended; the
// session never runs on the caller's thread, and sessions share nothing.
//
// A session that needs a library keeping per-thread state (TLS: OpenSSL's)
// leaves the loop (LeaveLoop) and goes on, from where it stood, on a
// session thread of its own (client/sessionthreads.h), where every later
// wait blocks (IoWait answers at once after a blocking poll).
//
// The loop threads end when the library is unloaded or the process exits;
// a child made by fork() starts loops of its own.
#pragma once
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <utility>

namespace client {

struct SessionRun;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // Set on the outermost task of a session: told when the task ends.
  std::shared_ptr<SessionRun> run;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.run) EndRun(std::shared_ptr<SessionRun>(p.run));  // the frame may go from here on
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  static void EndRun(std::shared_ptr<SessionRun> run) noexcept;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  T value{};
  void return_value(T v) { value = std::move(v); }
  T result() { return std::move(value); }
};
template <>
struct Promise<void> : PromiseBase {
  void return_void() const noexcept {}
  void result() const noexcept {}
};

}  // namespace detail

// A step of a session: started when awaited (or by RunSession), its
// exception passed on to the awaiting step. Owns its frame.
template <class T = void>
class [[nodiscard]] SessionTask {
 public:
  struct promise_type : detail::Promise<T> {
    SessionTask get_return_object() {
      return SessionTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };
  SessionTask(SessionTask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  SessionTask& operator=(SessionTask&&) = delete;
  ~SessionTask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return h_.promise().result();
  }

  std::coroutine_handle<promise_type> handle() const { return h_; }

 private:
  explicit SessionTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// The socket of a session as the loop knows it. Forget() before the socket
// is closed or leaves the loop (a forked child may hold the same socket, so
// a close alone would not take it out of the loop's set).
class LoopSocket {
 public:
  LoopSocket() = default;
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;
  ~LoopSocket() { Forget(); }

  // The session's handle (non-blocking while on the loop).
  void Attach(int fd) { fd_ = fd; }
  void Forget();
  // Tells the loop that a receive found no more data: the next wait for
  // data waits. Until then a wait for data answers at once once the loop
  // has seen data come (the loop is told of new data only when it comes,
  // so a receive is tried only when there is something to read). Once the
  // loop has seen the peer close (or the connection fail) a wait never
  // waits again: the close may have come with the last data, and nothing
  // more would wake the wait, so the next receive reports it.
  void Drained() { readable_ = hungUp_; }
  // True while the session runs on a loop thread.
  static bool OnLoop();

 private:
  friend class IoWait;
  friend class LeaveLoop;
  friend class SessionLoop;
  int fd_ = -1;
  bool registered_ = false;
  void* loop_ = nullptr;  // the loop the handle is registered with
  std::coroutine_handle<> waiting_;
  uint32_t events_ = 0;
  bool timedOut_ = false;
  bool readable_ = false;  // data came since the last Drained()
  bool hungUp_ = false;    // the peer closed, or the connection failed
  std::multimap<std::chrono::steady_clock::time_point, LoopSocket*>::iterator deadline_;
};

// co_await IoWait(socket, IoWait::kRead, ms): true once the socket is
// readable (or writable), false when `ms` passed first. Off the loop it
// polls, blocking.
class IoWait {
 public:
  enum Kind : uint8_t { kRead, kWrite };
  IoWait(LoopSocket& socket, Kind kind, uint32_t milliseconds)
      : socket_(socket), kind_(kind), ms_(milliseconds) {}
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const noexcept;

 private:
  LoopSocket& socket_;
  Kind kind_;
  uint32_t ms_;
  bool ready_ = false;
  bool suspended_ = false;
};

// co_await LeaveLoop(): the session goes on on a session thread of its own
// (its handle is taken out of the loop and set to blocking mode first).
// Nothing happens off the loop.
class LeaveLoop {
 public:
  LeaveLoop(LoopSocket& socket, std::shared_ptr<SessionRun> run) : socket_(socket), run_(std::move(run)) {}
  bool await_ready() const noexcept { return !LoopSocket::OnLoop(); }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  LoopSocket& socket_;
  std::shared_ptr<SessionRun> run_;
};

// What a session's caller and the thread running it share.
std::shared_ptr<SessionRun> NewSessionRun();

// Runs the session `task` (not yet started) on the loop of the caller's
// processor binding, and after a LeaveLoop on a session thread, and returns
// when it has ended. `run` is the session's record (NewSessionRun). Throws
// std::system_error when no thread can be started for it; the session has
// then not started, or, after leaving the loop, is abandoned where it stood
// (its frame is destroyed by the task's owner).
void RunSession(SessionTask<void>& task, const std::shared_ptr<SessionRun>& run);

// Loop threads running (for tests).
size_t SessionLoopThreads();

}  // namespace client
