/*
 * Opens, uses and closes TCP and UDP sockets, optionally under TLS, and converts and compares the
 * addresses they need. A connect first resolves its target, which also settles IPv4 or IPv6, then
 * makes and binds the handle, then dials. Connect does this in one call; an event loop calls
 * PrepareConnect, StartConnect and FinishConnect in that order. Once TLSSession is set, sends,
 * receives and waits go through it. Closing ends in EndHandle, which sets Handle back to -1.
 */
#include "core/sockets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/dns.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/tls.h"

namespace core {

namespace {

struct SocketModuleState {
  std::mutex mu;
  std::string ipv6DnsServers;
  bool ipv6Sockets = false;
};

SocketModuleState& SocketState() { return ModuleState<SocketModuleState>(); }

// Compares the first prefix bits: whole bytes by memcmp, then the remaining high bits under a
// mask. For prefix 20, two bytes are compared and 0xFF00 >> 4, cut to a byte, gives 0xF0 for the
// third.
bool SameAddressBytes(const uint8_t a[16], const uint8_t b[16], int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Also keeps prefix 128 from reading a[16], one past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF00 >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

void SetSocketConfiguration(const std::string& ipv6DnsServers, bool ipv6Sockets) {
  auto& st = SocketState();
  std::lock_guard l(st.mu);
  st.ipv6DnsServers = ipv6DnsServers;
  st.ipv6Sockets = ipv6Sockets;
}

std::string IPv6DNSServers() {
  auto& st = SocketState();
  std::lock_guard l(st.mu);
  return st.ipv6DnsServers;
}

bool IPv6SocketsDefault() {
  auto& st = SocketState();
  std::lock_guard l(st.mu);
  return st.ipv6Sockets;
}

// ---- The socket object ----

TCustomWinSocket::TCustomWinSocket(int handle) : IPv6(IPv6SocketsDefault()) {
  // IPv6 was copied from the module setting, so a later reload affects only sockets made after it.
  // An adopted handle is set up with the default Timeout of 60000.
  if (handle != -1) {
    Handle = handle;
    SetupHandle(handle);
    Connected = true;
  }
}

TCustomWinSocket::~TCustomWinSocket() {
  if (Connected || Handle != -1) CloseSocket(Handle);
}

void TCustomWinSocket::SetupHandle(int handle) {
  platform::NetSetupHandle(handle, Datagram, Timeout);
}

int TCustomWinSocket::CreateHandle() {
  int fd = platform::NetSocket(IPv6, Datagram);
  if (fd != -1) SetupHandle(fd);
  return fd;
}

// Settles the address family before a handle exists. A given ip decides by its form; otherwise an
// AAAA answer moves the target from host to ip, since the IPv6 branch of MakeSockAddr reads only
// ip. Without an answer IPv6 goes off and host stays for the IPv4 lookup.
void TCustomWinSocket::ResolveIPv6(std::string& host, std::string& ip) {
  if (!IPv6) return;
  if (!ip.empty()) {
    IPv6 = IsIPv6Address(ip);
  } else if (!host.empty()) {
    std::string found = ResolveAAAA(host);
    if (found.empty()) {
      IPv6 = false;
    } else {
      ip = found;
      host.clear();
    }
  }
}

int TCustomWinSocket::PrepareConnect(const std::string& hostIn, const std::string& ipIn, uint16_t port) {
  std::string host = hostIn, ip = ipIn;
  ResolveIPv6(host, ip);
  // Resolve first: an unresolved target is never dialled.
  bool resolved = false;
  platform::SockAddr remote;
  MakeSockAddr(host, ip, port, resolved, remote, IPv6, true);
  if (!resolved) {
    LastError = kSocketHostUnresolved;
    return LastError;
  }
  // Stored only on success, so a failed lookup leaves the previous address in place.
  RemoteAddress = remote;
  return 0;
}

bool TCustomWinSocket::MakeConnectHandle(bool nonBlocking) {
  if (nonBlocking) {
    Handle = platform::NetSocket(IPv6, false, true);
    if (Handle != -1) platform::NetSetupLoopHandle(Handle);
  } else {
    Handle = CreateHandle();
  }
  if (Handle == -1) return false;
  // Binding must come before the connect, which would otherwise pick the local address itself.
  if (!BindAddress.empty() || BindPort != 0) {
    bool bindResolved = false;
    platform::SockAddr local;
    MakeSockAddr("", BindAddress, BindPort, bindResolved, local, IPv6, false);
    platform::NetBind(Handle, local);  // the outcome of the bind is not reported
  }
  return true;
}

int TCustomWinSocket::Connect(const std::string& host, const std::string& ip, uint16_t port) {
  if (Connected) return -1;
  if (PrepareConnect(host, ip, port) != 0) return LastError;
  if (!MakeConnectHandle(false)) {
    LastError = -1;
    return -1;
  }
  // A datagram socket has no handshake: it counts as connected at once, and SendBuf passes
  // RemoteAddress with each send.
  int result = Datagram ? 0 : platform::NetConnect(Handle, RemoteAddress);
  LastError = result;
  if (result != 0)
    CloseSocket(Handle);
  else
    Connected = true;
  return result;
}

// Relies on an earlier PrepareConnect for RemoteAddress and the final value of IPv6. While the
// connect is in progress Connected stays false, so SendAll refuses.
int TCustomWinSocket::StartConnect() {
  if (Connected || Datagram) return -1;
  if (!MakeConnectHandle(true)) {
    LastError = -1;
    return -1;
  }
  int result = platform::NetConnect(Handle, RemoteAddress);
  LastError = result;
  if (result == 0)
    Connected = true;
  else if (result != EINPROGRESS)
    CloseSocket(Handle);
  return result;
}

int TCustomWinSocket::FinishConnect() {
  if (Handle == -1) return -1;
  const int result = platform::NetConnectResult(Handle);
  LastError = result;
  Connected = result == 0;
  return result;
}

void TCustomWinSocket::Open(const std::string& host, const std::string& ip, uint16_t port) {
  int code = Connect(host, ip, port);
  // Connect returns -1 for an already connected socket without touching LastError, so the code is
  // stored here.
  LastError = code;
  if (code != 0) {
    throw ESocketError("Socket error: " + platform::NetErrorText(code) + " (" +
                       std::to_string(code) + "), on API 'open'");
  }
}

// May move fewer bytes than count; SendAll loops over it for the rest. The throttle is given the
// bytes asked for, before the send and before encryption.
int TCustomWinSocket::SendBuf(const void* buffer, int count) {
  if (count <= 0 || Handle == -1) return 0;
  if (SendThrottle.BytesPerSecond != 0) ThrottleBandwidth(static_cast<uint32_t>(count), SendThrottle);
  if (TLSSession) return SSLWrite(TLSSession, buffer, count);
  long n = Datagram ? platform::NetSendTo(Handle, buffer, static_cast<size_t>(count), RemoteAddress)
                    : platform::NetSend(Handle, buffer, static_cast<size_t>(count));
  return n < 0 ? 0 : static_cast<int>(n);
}

int TCustomWinSocket::ReceiveBuf(void* buffer, int size) {
  ReadFailed = false;
  if (size < 0 || Handle == -1) return 0;
  if (ReceiveThrottle.BytesPerSecond != 0)
    ThrottleBandwidth(static_cast<uint32_t>(size), ReceiveThrottle);
  if (TLSSession) return SSLRead(TLSSession, buffer, size, &ReadFailed);
  long n;
  if (Datagram) {
    platform::SockAddr from;
    n = platform::NetRecvFrom(Handle, buffer, static_cast<size_t>(size), from);
    if (n >= 0) {
      // The lock covers just the address, not the blocking receive, so GetPeerAddress and
      // CloseSocket need not wait for a datagram.
      std::lock_guard l(lock_);
      RemoteAddress = from;
    }
  } else {
    n = platform::NetRecv(Handle, buffer, static_cast<size_t>(size));
  }
  ReadFailed = n < 0;
  return n < 0 ? 0 : static_cast<int>(n);
}

bool TCustomWinSocket::SendAll(const void* buffer, int count) {
  // True only when every byte went out: a socket that is not (or stops
  // being) connected answers false.
  if (!Connected) return false;
  const auto* p = static_cast<const char*>(buffer);
  int left = count;
  while (left > 0) {
    if (!Connected) return false;
    int n = SendBuf(p, left);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

int TCustomWinSocket::SendTo(const void* buffer, int count, const std::string& host,
                             const std::string& ip, uint16_t port) {
  bool resolved = false;
  platform::SockAddr to;
  MakeSockAddr(host, ip, port, resolved, to, IPv6, true);
  if (!resolved) return 0;
  {
    std::lock_guard l(lock_);
    // SendBuf takes a datagram's target from this field, so later sends also go there until
    // another call or a received datagram replaces it.
    RemoteAddress = to;
  }
  return SendBuf(buffer, count);
}

bool TCustomWinSocket::WaitForData(uint32_t milliseconds) {
  // Data the session already decrypted counts.
  if (TLSSession) return SSLWaitForData(TLSSession, milliseconds);
  return Handle != -1 && WaitReadable(Handle, milliseconds) > 0;
}

bool TCustomWinSocket::ReceiveAvailable(std::string& data) {
  data.clear();
  if (!WaitForData(Timeout)) return false;
  if (TLSSession) {
    // FIONREAD counts encrypted bytes only: read what the session holds
    // decrypted and what the socket holds, record by record, until neither
    // has more. The first read waits for a whole record.
    constexpr int kRecord = 16384;
    std::string chunk;
    for (;;) {
      // 16384 bytes is the largest plaintext of one TLS record; SSLPending raises the size when
      // more is already decrypted.
      int want = std::max(SSLPending(TLSSession), kRecord);
      chunk.resize(static_cast<size_t>(want));
      int n = SSLRead(TLSSession, chunk.data(), want, &ReadFailed);
      if (n <= 0) break;
      data.append(chunk, 0, static_cast<size_t>(n));
      // More only while application data (or the end) is there at once.
      if (!SSLWaitForData(TLSSession, 0)) break;
    }
    return true;
  }
  long waiting = platform::NetBytesAvailable(Handle);
  if (waiting < 0) return false;
  // A zero count still reads once: it takes an empty datagram off the queue
  // and reports the end of a stream.
  data.resize(static_cast<size_t>(waiting > 0 ? waiting : 1));
  int n = ReceiveBuf(data.data(), static_cast<int>(waiting > 0 ? waiting : 1));
  // n is 0 at the end of a stream, after an error and for an empty datagram. All three return true
  // with empty data; ReadFailed marks the error.
  data.resize(static_cast<size_t>(n));
  return true;
}

int TCustomWinSocket::StartTLS(void* context, const std::string& serverName) {
  if (Handle == -1 || TLSSession) return 0;
  // Stored before the handshake, so that closing the socket ends the session even when
  // SSLConnectSession fails.
  TLSSession = SSLNewSession(context, Handle, serverName);
  if (!TLSSession) return 0;
  return SSLConnectSession(TLSSession);
}

int TCustomWinSocket::AcceptConnection(int listenHandle) { return platform::NetAccept(listenHandle); }

void TCustomWinSocket::CloseSocket(int handle) {
  std::lock_guard l(lock_);
  // A handle that is no longer this socket's is ignored, since its number may have been reused; a
  // second close does nothing.
  if (handle == -1 || handle != Handle) return;
  EndHandle(false);
}

void TCustomWinSocket::CloseByReset() {
  std::lock_guard l(lock_);
  if (Handle == -1) return;
  EndHandle(true);
}

void TCustomWinSocket::EndHandle(bool reset) {
  // The session ends first because its closing message still needs the open handle. Both callers
  // hold lock_ and have checked that Handle is not -1.
  if (TLSSession) {
    SSLEndSession(TLSSession);
    TLSSession = nullptr;
  }
  if (reset)
    platform::NetSetResetOnClose(Handle);
  else
    platform::NetShutdownSend(Handle);
  platform::NetClose(Handle);
  Handle = -1;
  Connected = false;
}

namespace {
std::string AddressText(const platform::SockAddr& a) {
  if (a.isV6()) return SockAddrIPv6ToText(a);
  return platform::IPv4ToText(a.ipv4());
}
}  // namespace

std::string TCustomWinSocket::GetPeerAddress() {
  std::lock_guard l(lock_);
  if (!Connected) return "";
  // Here the peer is the last target or the last sender, whichever was stored later.
  if (Datagram) return AddressText(RemoteAddress);
  platform::SockAddr a;
  if (Handle == -1 || !platform::NetPeerName(Handle, a)) return "";
  return AddressText(a);
}

std::string TCustomWinSocket::GetLocalAddress() {
  std::lock_guard l(lock_);
  platform::SockAddr a;
  if (Handle == -1 || !platform::NetLocalName(Handle, a)) return "";
  return AddressText(a);
}

void TCustomWinSocket::SetBandwidth(uint32_t bytesPerSecond) {
  SendThrottle.BytesPerSecond = bytesPerSecond;
  ReceiveThrottle.BytesPerSecond = bytesPerSecond;
}

// ---- Module operations ----

uint32_t ResolveHostAddress(const std::string& host, bool useSystem) {
  if (!useSystem) {
    auto config = SharedDNSServerConfig();
    if (config && !config->Get().Servers.empty()) {
      auto q = NewSharedQuery();
      // A failed query or one without answers falls through to the system resolver. Answers that
      // hold no address, such as a lone CNAME, give 0 without asking it.
      if (q->QueryA(host) && q->ResponseCode == 0 && q->AnswerCount > 0)
        return q->AddressCount > 0 ? q->GetAddress(0) : 0;
    }
  }
  return platform::SystemResolveIPv4(host);
}

int MakeSockAddr(const std::string& host, const std::string& ip, uint16_t port, bool& resolved,
                 platform::SockAddr& addr, bool ipv6, bool remote) {
  // addr is filled in every case and the return value depends on the family alone, so callers must
  // test resolved. With ipv6 set, host is ignored; in the IPv4 branch host wins over ip.
  resolved = false;
  if (ipv6) {
    uint8_t bytes[16] = {};
    if (!ip.empty()) resolved = platform::NumericIPv6(ip, bytes);
    addr = platform::MakeIPv6SockAddr(bytes, port);
    if (ip.empty() && !remote) resolved = true;  // the local "any" address
    return 28;
  }
  uint32_t a = 0;
  if (!host.empty()) {
    a = ResolveHostAddress(host, false);
    resolved = a != 0;
  } else if (!ip.empty()) {
    in_addr parsed{};
    resolved = inet_pton(AF_INET, Trim(ip).c_str(), &parsed) == 1;
    if (resolved) a = parsed.s_addr;
  } else {
    resolved = !remote;  // "any" is a local address only
  }
  addr = platform::MakeIPv4SockAddr(a, port);
  return 16;
}

int SocketErrorCode(bool failed) { return failed ? platform::NetLastError() : 0; }

int WaitReadable(int handle, uint32_t milliseconds) {
  return platform::NetWaitReadable(handle, milliseconds);
}

bool IsIPv6Address(const std::string& ip) { return ip.find(':') != std::string::npos; }

std::string ReverseIPv4(const std::string& ip) {
  TStringArray parts;
  SplitToArray(ip, '.', parts, false);
  std::string out;
  for (size_t i = parts.size(); i-- > 0;) {
    out += parts[i];
    if (i > 0) out += '.';
  }
  return out;
}

std::string IPv6ReverseNibbles(const std::string& ip) {
  if (ip.empty()) return "";
  uint8_t a[16];
  IPv6TextToBinary(ip, a);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; --i) {
    out += kHex[a[i] & 15];
    out += '.';
    out += kHex[a[i] >> 4];
    if (i > 0) out += '.';
  }
  return out;
}

std::string ReverseAddress(const std::string& ip) {
  return IsIPv6Address(ip) ? IPv6ReverseNibbles(ip) : ReverseIPv4(ip);
}

std::string IPv6AddressToText(const uint8_t addr[16]) {
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g > 0) out += ':';
    out += IntToHexStr(addr[2 * g] << 8 | addr[2 * g + 1]);
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string SockAddrIPv6ToText(const platform::SockAddr& addr) {
  uint8_t a[16];
  addr.ipv6(a);
  return IPv6AddressToText(a);
}

bool IPv6TextToBinary(const std::string& textIn, uint8_t addr[16]) {
  // Zeros first, and a separate buffer copied only at the end: a failure return leaves addr zero,
  // never half filled.
  std::memset(addr, 0, 16);
  std::string text = Trim(textIn);
  const size_t dbl = text.find("::");
  if (dbl != std::string::npos) {
    if (text.find("::", dbl + 1) != std::string::npos) return false;
    const int colons = static_cast<int>(std::count(text.begin(), text.end(), ':'));
    if (colons > 8) return false;
    // One colon of the pair goes and "0:" is added for each missing group. 2001:db8::1 has 3
    // colons, so 5 are inserted, giving 2001:db8:0:0:0:0:0:1. With 8 colons, as in
    // ::2:3:4:5:6:7:8, none is added and the empty first field is the missing group.
    text.erase(dbl, 1);
    std::string fill;
    for (int i = 0; i < 8 - colons; ++i) fill += "0:";
    text.insert(dbl + 1, fill);
  }
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ':')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  if (fields.size() != 8) return false;
  for (auto& f : fields) f = Trim(f);
  uint8_t out[16];
  for (size_t i = 0; i < 8; ++i) {
    const std::string& f = fields[i];
    if (f.size() > 4) return false;
    for (char c : f)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // A "::" at either end leaves an empty field, as in ::1, which counts as 0.
    const uint32_t v = f.empty() ? 0 : HexToInt(f);
    out[2 * i] = static_cast<uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(v);
  }
  std::memcpy(addr, out, 16);
  return true;
}

std::string ResolveAAAA(const std::string& host) {
  const std::string servers = IPv6DNSServers();
  // Without configured servers no AAAA query is made, and ResolveIPv6 then falls back to IPv4.
  if (servers.empty()) return "";
  auto q = NewSharedQuery();
  q->Server = Trim(ExtractField(servers, 0, ';'));
  if (q->QueryAAAA(host) && q->ResponseCode == 0 && q->AnswerCount > 0 && q->IPv6Count > 0) {
    uint8_t a[16];
    q->GetIPv6Address(0, a);
    return IPv6AddressToText(a);
  }
  return "";
}

bool IsIPv6InNetwork(const std::string& ip, const std::string& network, int prefixLength) {
  if (prefixLength < 0 || prefixLength > 128) return false;
  // Decided before parsing, so neither text is looked at.
  if (prefixLength == 0) return true;
  uint8_t a[16], n[16];
  if (!IPv6TextToBinary(ip, a) || !IPv6TextToBinary(network, n)) return false;
  return SameAddressBytes(a, n, prefixLength);
}

}  // namespace core
