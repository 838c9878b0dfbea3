// The BSD socket calls of the system, in one place: the stand-in for
// Winsock. Every descriptor is close-on-exec, no send raises SIGPIPE in the
// host process (MSG_NOSIGNAL), and waits use poll (no descriptor limit).
// Error codes are errno values; ErrorText gives their English text whatever
// the process locale.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A socket address of either family (the remote or local end of a socket).
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  bool isV6() const { return storage.ss_family == AF_INET6; }
  // AF_INET: the address in network order; 0 for other families.
  uint32_t ipv4() const;
  // The 16 address bytes of an AF_INET6 address; zeros otherwise.
  void ipv6(uint8_t out[16]) const;
  uint16_t port() const;
};

// AF_INET address, `addressNetworkOrder` as it stands.
SockAddr MakeIPv4SockAddr(uint32_t addressNetworkOrder, uint16_t port);
// AF_INET6 address from 16 bytes.
SockAddr MakeIPv6SockAddr(const uint8_t address[16], uint16_t port);

// A new socket (close-on-exec; non-blocking when asked); -1 on failure
// (errno set).
int NetSocket(bool ipv6, bool datagram, bool nonBlocking = false);
// Blocking mode, and for stream sockets the receive and send time-outs.
void NetSetupHandle(int fd, bool datagram, uint32_t timeoutMs);
// For a stream socket an event loop serves: local addresses reused as
// NetSetupHandle does, the mode and time-outs left as they are.
void NetSetupLoopHandle(int fd);
// TCP_NODELAY: small writes go out at once instead of waiting for the
// acknowledgement of earlier ones (a client that writes its data in pieces
// and then waits for the reply). False when the option cannot be set.
bool NetSetNoDelay(int fd, bool on);
// The next close of `fd` resets the connection (SO_LINGER with no wait)
// instead of the FIN exchange: neither end keeps the connection in
// TIME_WAIT. For a connection whose protocol has ended, both sides having
// said so. False when the option cannot be set.
bool NetSetResetOnClose(int fd);
// 0 or the errno of the call.
int NetConnect(int fd, const SockAddr& addr);
// Non-blocking mode on or off (for an event loop: calls that would wait
// fail with EAGAIN, a connect with EINPROGRESS). False when refused.
bool NetSetNonBlocking(int fd, bool on);
// The outcome of a connect started in non-blocking mode once the socket is
// writable (SO_ERROR): 0 or the errno of the connect.
int NetConnectResult(int fd);
int NetBind(int fd, const SockAddr& addr);
// Bytes sent or received; -1 on error. Sends never raise SIGPIPE.
long NetSend(int fd, const void* data, size_t count);
long NetSendTo(int fd, const void* data, size_t count, const SockAddr& to);
long NetRecv(int fd, void* data, size_t size);
long NetRecvFrom(int fd, void* data, size_t size, SockAddr& from);
// > 0 when the descriptor is readable within `milliseconds`, 0 at the
// time-out, < 0 on error. Waits through EINTR.
int NetWaitReadable(int fd, uint32_t milliseconds);
// Bytes waiting to be read (FIONREAD); -1 on error.
long NetBytesAvailable(int fd);
void NetShutdownSend(int fd);
void NetClose(int fd);
int NetAccept(int listenFd);
bool NetPeerName(int fd, SockAddr& out);
bool NetLocalName(int fd, SockAddr& out);
// The errno of the calling thread.
int NetLastError();
// English text of an errno value ("Connection refused"), never translated.
std::string NetErrorText(int code);

// The system resolver (getaddrinfo, IPv4 only): the first address of the
// host in network order, 0 when it does not resolve.
uint32_t SystemResolveIPv4(const std::string& host);
// Numeric IPv6 text to bytes (getaddrinfo with the numeric-host flag);
// false when the text is not an IPv6 address.
bool NumericIPv6(const std::string& text, uint8_t out[16]);
// The IPv4 addresses of every network interface, in the system's order
// (getifaddrs), as dotted quads.
std::vector<std::string> InterfaceIPv4Addresses();
// Dotted quad of an address in network order.
std::string IPv4ToText(uint32_t addressNetworkOrder);

}  // namespace platform
