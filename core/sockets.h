// The socket class of the system and the address helpers around it:
// blocking TCP or UDP sockets over IPv4 or IPv6 (a stream socket may also
// be connected in non-blocking mode for an event loop), bandwidth throttles, a
// per-socket lock, host-name resolution to IPv4 and the reverse forms of
// addresses used by PTR and block-list lookups. The BSD calls themselves are
// in platform/net.h.
//
// TLS: StartTLS runs a client TLS session (core/tls.h) on the connected
// socket; from then on sends, receives and waits go through it, and the
// close ends it.
#pragma once
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/throttle.h"
#include "platform/net.h"

namespace core {

class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Error code of Connect for a target that did not resolve (nothing is sent).
constexpr int kSocketHostUnresolved = EHOSTUNREACH;  // 113, "No route to host"

class TCustomWinSocket {
 public:
  // handle -1: an unconnected object; any other handle is adopted as a
  // connected stream socket.
  explicit TCustomWinSocket(int handle = -1);
  virtual ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // 0 on success; -1 when already connected or no handle could be made;
  // kSocketHostUnresolved when the target did not resolve (no handle is
  // left open and nothing is sent); else the errno of connect.
  int Connect(const std::string& host, const std::string& ip, uint16_t port);
  // Connect in two steps, for an event loop that serves many sockets:
  // PrepareConnect resolves the target (0, or kSocketHostUnresolved and
  // nothing else happens); StartConnect makes the handle in non-blocking
  // mode, without the time-outs of SetupHandle (which a caller going on in
  // blocking calls runs first), and starts the connect: 0 connected, EINPROGRESS
  // while it goes on (FinishConnect once the handle is writable), else the
  // errno (the handle is closed). FinishConnect: 0 and Connected, or the
  // errno of the connect (the handle stays open: the loop that watches it
  // lets go of it before the caller closes it).
  int PrepareConnect(const std::string& host, const std::string& ip, uint16_t port);
  int StartConnect();
  int FinishConnect();
  // Connect, raising ESocketError "Socket error: <text> (<code>), on API 'open'".
  void Open(const std::string& host, const std::string& ip, uint16_t port);

  // One send or receive: the bytes moved, 0 on error or close. A receive
  // sets ReadFailed when its 0 was an error (a reset, the receive time-out,
  // a TLS peer gone without close_notify) rather than the peer's close.
  int SendBuf(const void* buffer, int count);
  int ReceiveBuf(void* buffer, int size);
  // True only when every byte went out.
  bool SendAll(const void* buffer, int count);
  // One datagram to the target; 0 when it does not resolve.
  int SendTo(const void* buffer, int count, const std::string& host, const std::string& ip,
             uint16_t port);
  bool WaitForData(uint32_t milliseconds);
  // Waits Timeout for data and reads all that is waiting (one datagram;
  // with TLS what the session holds decrypted and what the socket holds).
  virtual bool ReceiveAvailable(std::string& data);

  // Starts a client TLS session on the connected socket; > 0 on success.
  // serverName is sent as SNI when it is a host name. No session: 0, and
  // the socket stays plain. On failure the caller closes the socket.
  int StartTLS(void* context, const std::string& serverName = "");

  virtual int AcceptConnection(int listenHandle);
  virtual void Reserved1() {}
  virtual void CloseSocket(int handle);
  void Close() { CloseSocket(Handle); }
  // Closes by a reset instead of the FIN exchange (a TLS session still
  // says close_notify first): for a connection whose protocol both sides
  // have ended, so that neither end keeps it in TIME_WAIT.
  void CloseByReset();

  std::string GetPeerAddress();
  std::string GetLocalAddress();
  void SetBandwidth(uint32_t bytesPerSecond);
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  void SetupHandle(int handle);
  int CreateHandle();
  void ResolveIPv6(std::string& host, std::string& ip);

  int Handle = -1;
  platform::SockAddr RemoteAddress;
  bool Datagram = false;
  bool Connected = false;
  void* OwnerData = nullptr;
  std::string BindAddress;
  uint16_t BindPort = 0;
  bool IPv6 = false;
  // The client TLS session (core/tls.h), none until StartTLS.
  void* TLSSession = nullptr;
  TThrottleState SendThrottle;
  TThrottleState ReceiveThrottle;
  uint32_t Timeout = 60000;  // milliseconds
  int LastError = 0;
  bool ReadFailed = false;

 private:
  // Makes the handle and binds it; false when no handle could be made.
  bool MakeConnectHandle(bool nonBlocking);
  // Ends the TLS session and closes the open handle, by a reset or after
  // the end of sending; under lock_.
  void EndHandle(bool reset);

  std::recursive_mutex lock_;
};

// The socket module's settings, handed over at every configuration load:
// the DNS server text used for AAAA lookups and the IPv6 switch of new sockets.
void SetSocketConfiguration(const std::string& ipv6DnsServers, bool ipv6Sockets);
std::string IPv6DNSServers();
bool IPv6SocketsDefault();

// IPv4 address of a host in network order, 0 when unresolved. With a DNS
// server configuration holding servers and !useSystem, the resolver of
// core/dns.h asks; otherwise (and when it fails) the system resolver.
uint32_t ResolveHostAddress(const std::string& host, bool useSystem);
// Builds the socket address; `resolved` tells whether the target was found
// (an empty target is "any" for a local address and unresolved for a remote one).
int MakeSockAddr(const std::string& host, const std::string& ip, uint16_t port, bool& resolved,
                 platform::SockAddr& addr, bool ipv6, bool remote);
int SocketErrorCode(bool failed);
int WaitReadable(int handle, uint32_t milliseconds);

std::string ReverseAddress(const std::string& ip);
std::string ReverseIPv4(const std::string& ip);
std::string IPv6ReverseNibbles(const std::string& ip);
bool IsIPv6Address(const std::string& ip);
// The 8 groups, each in hexadecimal padded to an even length, lower case,
// joined by ":" (never "::"): 00:00:00:00:00:00:00:01.
std::string IPv6AddressToText(const uint8_t addr[16]);
std::string SockAddrIPv6ToText(const platform::SockAddr& addr);
// Reads an IPv6 text (one "::" expanded); false, with zeros, for a text
// that is not 8 groups of at most 4 hexadecimal digits.
bool IPv6TextToBinary(const std::string& text, uint8_t addr[16]);
// The first IPv6 address of the host as text, "" when none.
std::string ResolveAAAA(const std::string& host);
// Whether ip lies in network/prefix; the network's host bits are masked;
// prefix 0 holds every address, a prefix outside 0-128 none.
bool IsIPv6InNetwork(const std::string& ip, const std::string& network, int prefixLength);
// The IPv6 name functions are always there.
inline bool LoadIPv6Library() { return true; }

}  // namespace core
