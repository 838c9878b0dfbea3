/*
 * Wraps local stream and datagram sockets, addressed by file path, in calls with time limits.
 * Every socket is opened non-blocking: the transfer calls try the operation first and poll only
 * when it would block, against a deadline on the monotonic clock, so clock changes do not stretch
 * a wait. Descriptors returned to the caller are the caller's to close, and closing one leaves its
 * socket file on disk. Folder and peer checks limit use to the same user or root.
 */
#include "platform/unixsock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace platform {

namespace {

// Rejects paths that are empty, too long or hold a NUL byte. The kernel would end the name at the
// NUL and use another file than the one asked for.
bool MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.size() > kMaxSocketPath || path.find('\0') != std::string::npos)
    return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length covers the family field, the path and its closing NUL. With a two-byte family,
  // /tmp/a gives 2 + 6 + 1 = 9.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int OpenSocket(int type) {
  return ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Waits for `events` on fd; true when ready, false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    // poll takes a negative time-out as endless, so it is turned into an immediate check.
    int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An existing entry of any kind counts as success here. A plain file in the way is caught later,
// by the next mkdir below it or by the final folder check.
bool MakeOneFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

}  // namespace

bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  // Parents first, each created owner-only when missing.
  for (size_t i = 1; i < path.size(); ++i) {
    // Starting at index 1 skips the root slash. For /a/b/run this makes /a and /a/b, and the last
    // part is made after the loop. Existing parents keep their mode.
    if (path[i] == '/' && !MakeOneFolder(path.substr(0, i))) return false;
  }
  if (!MakeOneFolder(path)) return false;
  struct stat st;
  // lstat does not follow links, so a symbolic link in the last place is refused even if it points
  // to a folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  uid_t self = ::geteuid();
  // Only root may go on with a folder that belongs to someone else.
  if (st.st_uid != self && self != 0) return false;
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool UidIsTrusted(uint32_t peerUid, uint32_t selfUid) { return peerUid == selfUid || peerUid == 0; }

// Asks the kernel for the uid at the other end, so the answer does not rest on anything the peer
// sends. A failed query counts as a refusal.
bool PeerIsTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return UidIsTrusted(cred.uid, ::geteuid());
}

int UnixStreamConnect(const std::string& path, bool checkPeer, ConnectResult& result) {
  result = ConnectResult::Failed;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return -1;
  int fd = OpenSocket(SOCK_STREAM);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    // ECONNREFUSED means the socket file exists but nobody listens, as after a crashed service, so
    // it counts as absent like a missing file.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) result = ConnectResult::Absent;
    else if (e == EAGAIN || e == EWOULDBLOCK) result = ConnectResult::Busy;
    return -1;
  }
  if (checkPeer && !PeerIsTrusted(fd)) {
    ::close(fd);
    result = ConnectResult::Untrusted;
    return -1;
  }
  result = ConnectResult::Connected;
  return fd;
}

// Returns the bytes read, 0 at end of stream and -1 on error or time-out. A count of 0 also gives
// 0, so callers who look for the end must ask for at least one byte.
long SocketRead(int fd, void* buffer, size_t count, int timeoutMs) {
  if (fd < 0) return -1;
  if (count == 0) return 0;
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    ssize_t n = ::recv(fd, buffer, count, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Recomputed on every pass, so repeated wake-ups share one time limit.
    int64_t left = deadline - MonotonicMs();
    if (left <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(left))) return -1;
  }
}

// May write less than count; SocketWriteAll loops over the rest.
long SocketWrite(int fd, const void* buffer, size_t count, int timeoutMs) {
  if (fd < 0) return -1;
  if (count == 0) return 0;
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // process.
    ssize_t n = ::send(fd, buffer, count, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0 || !WaitFor(fd, POLLOUT, static_cast<int>(left))) return -1;
  }
}

// One deadline covers the whole buffer. With 1000 ms and 400 used by the first part, the next
// write gets 600. On false, some bytes may already have been sent.
bool SocketWriteAll(int fd, const void* buffer, size_t count, int timeoutMs) {
  const char* p = static_cast<const char*>(buffer);
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  while (count > 0) {
    int64_t left = deadline - MonotonicMs();
    long n = SocketWrite(fd, p, count, static_cast<int>(left < 0 ? 0 : left));
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

void RemoveSocketFile(const std::string& path) {
  struct stat st;
  // Anything that is not a socket is left alone, so a wrong path cannot delete an ordinary file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

int UnixStreamListen(const std::string& path, int backlog) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return -1;
  // bind fails if the file already exists, so one left by an earlier listener has to go first.
  RemoveSocketFile(path);
  int fd = OpenSocket(SOCK_STREAM);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UnixStreamAccept(int listenFd, int timeoutMs) {
  if (listenFd < 0) return -1;
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // ECONNABORTED means that a client gave up before it was accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0 || !WaitFor(listenFd, POLLIN, static_cast<int>(left))) return -1;
  }
}

int UnixDatagramBind(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return -1;
  RemoveSocketFile(path);
  int fd = OpenSocket(SOCK_DGRAM);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UnixDatagramOpen() { return OpenSocket(SOCK_DGRAM); }

// Connecting a datagram socket sends nothing. It fails when no socket is bound to the path, so a
// left-over file alone does not count.
bool UnixDatagramExists(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return false;
  int fd = OpenSocket(SOCK_DGRAM);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

bool UnixDatagramSendTo(int fd, const std::string& path, const void* data, size_t size) {
  sockaddr_un addr;
  socklen_t len;
  if (fd < 0 || !MakeAddress(path, addr, len)) return false;
  for (;;) {
    ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    if (n >= 0) return static_cast<size_t>(n) == size;
    if (errno == EINTR) continue;
    // A full receive queue is waited on for up to a second at a time before the send is tried
    // again.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, 1000)) continue;
    return false;
  }
}

long UnixDatagramReceive(int fd, void* buffer, size_t size, int timeoutMs, std::string* from) {
  if (fd < 0) return -1;
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    sockaddr_un addr{};
    // recvfrom overwrites the length, so it is set anew for each try.
    socklen_t len = sizeof addr;
    ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&addr), &len);
    if (n >= 0) {
      if (from) {
        from->clear();
        size_t off = offsetof(sockaddr_un, sun_path);
        // A sender that never bound a path has no name here, which leaves from empty: there is
        // nowhere to answer.
        if (len > off && addr.sun_path[0] != '\0')
          from->assign(addr.sun_path, strnlen(addr.sun_path, len - off));
      }
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int64_t left = deadline - MonotonicMs();
    if (left <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(left))) return -1;
  }
}

}  // namespace platform
