// The threads SMTP sessions run on once they leave the session loop
// (client/sessionloop.h) for TLS; the loop hands them over here. A session
// runs on a thread other than its caller's, and the caller waits for it to
// end. Starting and joining a
// new thread for every session costs more than a short session on loopback
// (the new thread is placed on another processor and every reply wakes it
// there), so a thread that finished a session waits for the next one
// instead of ending. Each thread runs one session at a time; callers on
// several threads get threads of their own. A session runs under its
// caller's processor binding, as a thread the caller started would.
// Waiting threads end when the library is unloaded or the process exits; a
// child made by fork() starts threads of its own.
#pragma once
#include <cstddef>
#include <functional>

namespace client {

// Runs `job` on a session thread and returns when it has ended. `job` must
// not throw; it returns false when its thread must not serve another
// session: it holds per-thread state of a library that only the thread's
// end releases in order (OpenSSL's, which a thread still waiting when the
// process exits would leak). Throws std::system_error when no thread can be
// started (the job then has not run).
void RunOnSessionThread(const std::function<bool()>& job);

// Threads waiting for a session (for tests).
size_t IdleSessionThreads();

}  // namespace client
