/*
 * Wraps the socket calls so that callers deal in plain descriptors, errno values and byte counts.
 * SockAddr carries an address with the length the kernel needs, from the Make functions into
 * connect, bind and sendto, and back out of recvfrom and the name queries. Transfers, accept and
 * the readable wait repeat a call that a signal interrupted; after other failures errno has to be
 * read before another call overwrites it. Addresses stay in network order, while ports are in host
 * order at this interface.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

uint32_t SockAddr::ipv4() const {
  if (storage.ss_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr;
}

void SockAddr::ipv6(uint8_t out[16]) const {
  std::memset(out, 0, 16);
  if (storage.ss_family == AF_INET6)
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, 16);
}

uint16_t SockAddr::port() const {
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

SockAddr MakeIPv4SockAddr(uint32_t addressNetworkOrder, uint16_t port) {
  SockAddr a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = addressNetworkOrder;
  // The length is that of the IPv4 form, not of the larger storage, because connect, bind and
  // sendto pass it to the kernel as it stands.
  a.length = sizeof(sockaddr_in);
  return a;
}

SockAddr MakeIPv6SockAddr(const uint8_t address[16], uint16_t port) {
  SockAddr a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, address, 16);
  a.length = sizeof(sockaddr_in6);
  return a;
}

int NetSocket(bool ipv6, bool datagram, bool nonBlocking) {
  // Giving the flags to socket itself leaves no moment in which another thread could fork and exec
  // with the descriptor still inheritable.
  return ::socket(ipv6 ? AF_INET6 : AF_INET,
                  (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// A datagram socket passes through unchanged. For a stream socket 1500 ms becomes 1 s and 500000
// us, and 0 means the calls wait without limit.
void NetSetupHandle(int fd, bool datagram, uint32_t timeoutMs) {
  if (!datagram) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Stream sockets reuse local addresses. Datagram sockets do not: on
  // Linux an unbound datagram socket with SO_REUSEADDR can be given the
  // ephemeral port another such socket holds, and the replies meant for one
  // then reach the other.
  if (!datagram) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
}

void NetSetupLoopHandle(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int NetConnect(int fd, const SockAddr& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool NetSetNonBlocking(int fd, bool on) {
  // The present flags are read first so that F_SETFL changes the one bit and keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

int NetConnectResult(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call would report 0 for a connect that failed.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int NetBind(int fd, const SockAddr& addr) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0 ? 0 : errno;
}

// The count returned can be smaller than the one asked for, notably in non-blocking mode; the
// caller sends the rest.
long NetSend(int fd, const void* data, size_t count) {
  ssize_t n;
  do n = ::send(fd, data, count, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

long NetSendTo(int fd, const void* data, size_t count, const SockAddr& to) {
  ssize_t n;
  do
    n = ::sendto(fd, data, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.storage),
                 to.length);
  while (n < 0 && errno == EINTR);
  return n;
}

// On a stream socket 0 means the peer has finished sending, unless size was 0.
long NetRecv(int fd, void* data, size_t size) {
  ssize_t n;
  do n = ::recv(fd, data, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

long NetRecvFrom(int fd, void* data, size_t size, SockAddr& from) {
  ssize_t n;
  do {
    // The length is both input (room available) and output (bytes used), so it is set again before
    // each attempt.
    from = SockAddr{};
    from.length = sizeof from.storage;
    n = ::recvfrom(fd, data, size, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
  } while (n < 0 && errno == EINTR);
  return n;
}

int NetWaitReadable(int fd, uint32_t milliseconds) {
  pollfd p{fd, POLLIN, 0};
  // poll takes a signed int: values above 0x7FFFFFFF become -1, which waits without limit.
  const int limit = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
  int r;
  do r = ::poll(&p, 1, limit);
  while (r < 0 && errno == EINTR);
  // A hang-up or socket error also gives a positive result; the read that follows then reports it.
  return r;
}

long NetBytesAvailable(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

void NetShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }
void NetClose(int fd) { ::close(fd); }

int NetAccept(int listenFd) {
  int fd;
  // The accepted socket starts in blocking mode even when the listening one is non-blocking, since
  // Linux does not pass that flag on.
  do fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool NetPeerName(int fd, SockAddr& out) {
  out = SockAddr{};
  out.length = sizeof out.storage;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

bool NetLocalName(int fd, SockAddr& out) {
  out = SockAddr{};
  out.length = sizeof out.storage;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) == 0;
}

int NetLastError() { return errno; }

std::string NetErrorText(int code) {
  // strerrordesc_np is never translated (strerror follows LC_MESSAGES).
  const char* text = ::strerrordesc_np(code);
  return text ? text : "Unknown error " + std::to_string(code);
}

uint32_t SystemResolveIPv4(const std::string& host) {
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t out = 0;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      // Copied out before freeaddrinfo releases the list that holds it.
      out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  ::freeaddrinfo(res);
  return out;
}

bool NumericIPv6(const std::string& text, uint8_t out[16]) {
  std::memset(out, 0, 16);
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // With this flag a host name fails at once instead of causing a DNS query.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
  ::freeaddrinfo(res);
  return true;
}

std::vector<std::string> InterfaceIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(IPv4ToText(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::string IPv4ToText(uint32_t addressNetworkOrder) {
  // Network order puts the first octet lowest in memory, so reading bytes works on either
  // endianness: 7F 00 00 01 gives 127.0.0.1.
  const auto* b = reinterpret_cast<const uint8_t*>(&addressNetworkOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

bool NetSetNoDelay(int fd, bool on) {
  const int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool NetSetResetOnClose(int fd) {
  // Lingering on with a time of zero: data still unsent at the close is discarded.
  const linger l{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

}  // namespace platform
