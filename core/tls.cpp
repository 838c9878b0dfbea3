#include "core/tls.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "core/state.h"
#include "platform/net.h"
#include "platform/process.h"

namespace core {

namespace {

// Every name our code calls, by library; `alt` is the older name tried when
// the first is missing (the binding fails only when both are).
#define MA_SSL_NAMES(X)                                            \
  X(InitSSL, "OPENSSL_init_ssl", "SSL_library_init")               \
  X(TLSClientMethod, "TLS_client_method", "SSLv23_client_method")  \
  X(TLSv1ClientMethod, "TLSv1_client_method", nullptr)             \
  X(CTXNew, "SSL_CTX_new", nullptr)                                \
  X(CTXCtrl, "SSL_CTX_ctrl", nullptr)                              \
  X(CTXFree, "SSL_CTX_free", nullptr)                              \
  X(CTXDefaultVerifyPaths, "SSL_CTX_set_default_verify_paths", nullptr) \
  X(CTXSetVerify, "SSL_CTX_set_verify", nullptr)                   \
  X(New, "SSL_new", nullptr)                                       \
  X(SetBio, "SSL_set_bio", nullptr)                                \
  X(Ctrl, "SSL_ctrl", nullptr)                                     \
  X(Connect, "SSL_connect", nullptr)                               \
  X(Accept, "SSL_accept", nullptr)                                 \
  X(Read, "SSL_read", nullptr)                                     \
  X(Peek, "SSL_peek", nullptr)                                     \
  X(Write, "SSL_write", nullptr)                                   \
  X(Pending, "SSL_pending", nullptr)                               \
  X(GetFd, "SSL_get_fd", nullptr)                                  \
  X(GetError, "SSL_get_error", nullptr)                            \
  X(GetVerifyResult, "SSL_get_verify_result", nullptr)             \
  X(PeerCertificate, "SSL_get1_peer_certificate", "SSL_get_peer_certificate") \
  X(Shutdown, "SSL_shutdown", nullptr)                             \
  X(GetShutdown, "SSL_get_shutdown", nullptr)                      \
  X(Free, "SSL_free", nullptr)

#define MA_CRYPTO_NAMES(X)                                 \
  X(ErrClear, "ERR_clear_error", nullptr)                  \
  X(BioNewIndex, "BIO_get_new_index", nullptr)             \
  X(BioMethNew, "BIO_meth_new", nullptr)                   \
  X(BioMethFree, "BIO_meth_free", nullptr)                 \
  X(BioMethSetWrite, "BIO_meth_set_write", nullptr)        \
  X(BioMethSetRead, "BIO_meth_set_read", nullptr)          \
  X(BioMethSetCtrl, "BIO_meth_set_ctrl", nullptr)          \
  X(BioNew, "BIO_new", nullptr)                            \
  X(BioFree, "BIO_free", nullptr)                          \
  X(BioSetData, "BIO_set_data", nullptr)                   \
  X(BioGetData, "BIO_get_data", nullptr)                   \
  X(BioSetInit, "BIO_set_init", nullptr)                   \
  X(BioClearFlags, "BIO_clear_flags", nullptr)             \
  X(X509CheckHost, "X509_check_host", nullptr)             \
  X(X509CheckIP, "X509_check_ip_asc", nullptr)             \
  X(X509Free, "X509_free", nullptr)

struct Fns {
#define MA_FIELD(field, name, alt) void* field = nullptr;
  MA_SSL_NAMES(MA_FIELD)
  MA_CRYPTO_NAMES(MA_FIELD)
#undef MA_FIELD
};

struct TlsState {
  std::mutex mu;
  std::string sslName = "libssl.so.3";
  std::string cryptoName = "libcrypto.so.3";
  void* sslLib = nullptr;
  void* cryptoLib = nullptr;
  bool attempted = false;
  bool allBound = false;
  bool initialised = false;
  void* bioMethod = nullptr;  // our socket BIO (writes with MSG_NOSIGNAL)
  Fns fn;

  TlsState() = default;
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;
  // The libraries stay loaded; our BIO method goes with the state.
  ~TlsState() {
    if (bioMethod && fn.BioMethFree) reinterpret_cast<void (*)(void*)>(fn.BioMethFree)(bioMethod);
  }
};

TlsState& State() { return ModuleState<TlsState>(); }

template <class F>
F As(void* p) {
  return reinterpret_cast<F>(p);
}

void* Bind(void* lib, const char* name, const char* alt, bool& allBound) {
  void* p = ::dlsym(lib, name);
  if (!p && alt) p = ::dlsym(lib, alt);
  if (!p) allBound = false;
  return p;
}

bool LoadLocked(TlsState& st) {
  if (st.sslLib && st.attempted) return st.allBound;
  if (!st.sslLib) st.sslLib = ::dlopen(st.sslName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!st.cryptoLib) st.cryptoLib = ::dlopen(st.cryptoName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!st.sslLib || !st.cryptoLib) return false;
  st.attempted = true;
  st.allBound = true;
#define MA_BIND_SSL(field, name, alt) st.fn.field = Bind(st.sslLib, name, alt, st.allBound);
#define MA_BIND_CRYPTO(field, name, alt) st.fn.field = Bind(st.cryptoLib, name, alt, st.allBound);
  MA_SSL_NAMES(MA_BIND_SSL)
  MA_CRYPTO_NAMES(MA_BIND_CRYPTO)
#undef MA_BIND_SSL
#undef MA_BIND_CRYPTO
  return st.allBound;
}

// ---- Our socket BIO: OpenSSL's own writes with write(2), which raises
// SIGPIPE at a peer that is gone; ours sends with MSG_NOSIGNAL. ----

constexpr int kBioTypeSourceSink = 0x0400;
constexpr int kBioTypeDescriptor = 0x0100;
constexpr int kBioCtrlFlush = 11;
constexpr int kBioGetFd = 105;

int BioFd(void* bio) {
  auto getData = As<void* (*)(void*)>(State().fn.BioGetData);
  return static_cast<int>(reinterpret_cast<intptr_t>(getData(bio)));
}

// Each read and write starts without the retry flags of the one before
// (OpenSSL sets them on the BIO when a read handled records without
// application data; left set, the end of the connection would read as
// "try again").
void ClearRetry(void* bio) {
  constexpr int kFlagsReadWriteSpecialRetry = 0x0F;
  As<void (*)(void*, int)>(State().fn.BioClearFlags)(bio, kFlagsReadWriteSpecialRetry);
}

int BioWrite(void* bio, const char* data, int len) {
  ClearRetry(bio);
  long n;
  do n = ::send(BioFd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

// Set when a read of this thread met the end of the connection.
thread_local bool tlsConnectionEnded = false;
// How the last peek of this thread that ended its session ended.
struct PeekEnd {
  void* session = nullptr;
  bool failed = false;
};
thread_local PeekEnd tlsPeekEnd;

int BioRead(void* bio, char* data, int len) {
  ClearRetry(bio);
  long n;
  do n = ::recv(BioFd(bio), data, static_cast<size_t>(len), 0);
  while (n < 0 && errno == EINTR);
  if (n == 0) tlsConnectionEnded = true;
  return n < 0 ? -1 : static_cast<int>(n);
}

long BioCtrl(void* bio, int cmd, long, void* ptr) {
  if (cmd == kBioCtrlFlush) return 1;
  if (cmd == kBioGetFd) {
    int fd = BioFd(bio);
    if (ptr) *static_cast<int*>(ptr) = fd;
    return fd;
  }
  return 0;
}

bool InitLocked(TlsState& st) {
  if (st.initialised) return true;
  if (!LoadLocked(st)) return false;
  As<int (*)(uint64_t, const void*)>(st.fn.InitSSL)(0, nullptr);
  int type = As<int (*)()>(st.fn.BioNewIndex)() | kBioTypeSourceSink | kBioTypeDescriptor;
  void* m = As<void* (*)(int, const char*)>(st.fn.BioMethNew)(type, "ma socket");
  if (!m) return false;
  As<int (*)(void*, int (*)(void*, const char*, int))>(st.fn.BioMethSetWrite)(m, BioWrite);
  As<int (*)(void*, int (*)(void*, char*, int))>(st.fn.BioMethSetRead)(m, BioRead);
  As<int (*)(void*, long (*)(void*, int, long, void*))>(st.fn.BioMethSetCtrl)(m, BioCtrl);
  st.bioMethod = m;
  st.initialised = true;
  return true;
}

// Fns of a state already initialised (sessions exist only then).
const Fns& F() { return State().fn; }

void ClearErrors() { As<void (*)()>(F().ErrClear)(); }

// The answer of a session call: > 0 as it is; otherwise 1 when OpenSSL
// reports no error, else 0.
int Outcome(SSLSession s, int r) {
  if (r > 0) return r;
  return As<int (*)(SSLSession, int)>(F().GetError)(s, r) == 0 ? 1 : 0;
}

bool IsAddressText(const std::string& host) {
  uint8_t a6[16];
  if (host.find(':') != std::string::npos) return platform::NumericIPv6(host, a6);
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

void SetOpenSSLLibraryNames(const std::string& sslLibrary, const std::string& cryptoLibrary) {
  auto& st = State();
  std::lock_guard l(st.mu);
  st.sslName = sslLibrary;
  st.cryptoName = cryptoLibrary;
}

bool LoadOpenSSL() {
  auto& st = State();
  std::lock_guard l(st.mu);
  return LoadLocked(st);
}

void UnloadOpenSSL() {
  auto& st = State();
  std::lock_guard l(st.mu);
  if (st.bioMethod && st.fn.BioMethFree) As<void (*)(void*)>(st.fn.BioMethFree)(st.bioMethod);
  st.bioMethod = nullptr;
  if (st.sslLib) ::dlclose(st.sslLib);
  if (st.cryptoLib) ::dlclose(st.cryptoLib);
  st.sslLib = st.cryptoLib = nullptr;
  st.attempted = st.allBound = st.initialised = false;
  st.fn = Fns{};
}

bool CreateSSLClientContext(uint8_t method, SSLContext& context) {
  context = nullptr;
  auto& st = State();
  std::lock_guard l(st.mu);
  if (!InitLocked(st)) return false;
  void* fnMethod = nullptr;
  switch (method) {
    case 1:
    case 2: fnMethod = st.fn.TLSClientMethod; break;
    case 3: fnMethod = st.fn.TLSv1ClientMethod; break;
    default: return false;  // 0: SSL 2 is gone; others are no method
  }
  const void* m = As<const void* (*)()>(fnMethod)();
  if (!m) return false;
  void* ctx = As<void* (*)(const void*)>(st.fn.CTXNew)(m);
  if (!ctx) return false;
  constexpr int kSetSessCacheMode = 44;
  As<long (*)(void*, int, long, void*)>(st.fn.CTXCtrl)(ctx, kSetSessCacheMode, 0, nullptr);
  // A read that handled only records without application data (TLS 1.3
  // session tickets, key updates) comes back instead of blocking for more:
  // the waits decide how long to wait.
  constexpr int kClearMode = 78;
  constexpr long kModeAutoRetry = 4;
  As<long (*)(void*, int, long, void*)>(st.fn.CTXCtrl)(ctx, kClearMode, kModeAutoRetry, nullptr);
  As<int (*)(void*)>(st.fn.CTXDefaultVerifyPaths)(ctx);
  As<void (*)(void*, int, void*)>(st.fn.CTXSetVerify)(ctx, 0, nullptr);  // verify, never stop
  context = ctx;
  return true;
}

void SSLFreeContext(SSLContext context) {
  if (context) As<void (*)(void*)>(F().CTXFree)(context);
}

SSLSession SSLNewSession(SSLContext context, int fd, const std::string& serverName) {
  if (!context || fd < 0) return nullptr;
  const Fns& f = F();
  void* s = As<void* (*)(void*)>(f.New)(context);
  if (!s) return nullptr;
  void* bio = As<void* (*)(const void*)>(f.BioNew)(State().bioMethod);
  if (!bio) {
    As<void (*)(void*)>(f.Free)(s);
    return nullptr;
  }
  As<void (*)(void*, void*)>(f.BioSetData)(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  As<void (*)(void*, int)>(f.BioSetInit)(bio, 1);
  As<void (*)(void*, void*, void*)>(f.SetBio)(s, bio, bio);
  if (!serverName.empty() && !IsAddressText(serverName)) {
    constexpr int kSetTlsextHostname = 55;
    As<long (*)(void*, int, long, void*)>(f.Ctrl)(s, kSetTlsextHostname, 0,
                                                 const_cast<char*>(serverName.c_str()));
  }
  return s;
}

int SSLHandshake(SSLSession session, bool client) {
  if (!session) return 0;
  ClearErrors();
  int r = As<int (*)(void*)>(client ? F().Connect : F().Accept)(session);
  return Outcome(session, r);
}

namespace {

constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorZeroReturn = 6;

// One SSL_read or SSL_peek: > 0 bytes; 0 with `again` set when only records
// without application data came; else 0 with `failed` telling an error (a
// reset, the receive time-out, a broken record) from the end of the stream:
// the peer's close_notify, or its close without one, which HTTP clients
// take as the end as well (a length or the chunks tell a cut body).
int ReadOnce(SSLSession session, void* buffer, int size, bool peek, bool& again, bool& failed) {
  again = failed = false;
  ClearErrors();
  tlsConnectionEnded = false;
  int r = As<int (*)(void*, void*, int)>(peek ? F().Peek : F().Read)(session, buffer, size);
  if (r > 0) return r;
  const int e = As<int (*)(SSLSession, int)>(F().GetError)(session, r);
  if (e == kErrorWantRead || e == kErrorWantWrite) {
    again = true;
    return 0;
  }
  failed = e != kErrorZeroReturn && !tlsConnectionEnded;
  // A wait's peek that met the end tells the read after it, which finds the
  // session closed without reaching the socket.
  if (peek) {
    tlsPeekEnd = {session, failed};
  } else if (tlsPeekEnd.session == session) {
    failed = failed && tlsPeekEnd.failed;
    tlsPeekEnd = {};
  }
  return 0;
}

}  // namespace

int SSLRead(SSLSession session, void* buffer, int size, bool* failed) {
  if (failed) *failed = false;
  if (!session || size <= 0) return 0;
  for (;;) {
    bool again = false, bad = false;
    const int n = ReadOnce(session, buffer, size, false, again, bad);
    if (n > 0) return n;
    // Records without application data: read on (the socket's receive
    // time-out bounds the wait, as for any blocking read).
    if (again) continue;
    if (failed) *failed = bad;
    return 0;
  }
}

int SSLWrite(SSLSession session, const void* buffer, int count) {
  if (!session || count <= 0) return 0;
  ClearErrors();
  int r = As<int (*)(void*, const void*, int)>(F().Write)(session, buffer, count);
  return r > 0 ? r : 0;
}

int SSLPending(SSLSession session) {
  return session ? As<int (*)(void*)>(F().Pending)(session) : 0;
}

bool SSLWaitForData(SSLSession session, uint32_t milliseconds) {
  if (!session) return false;
  if (SSLPending(session) > 0) return true;
  // The peer's close_notify came: a read answers at once (nothing more).
  constexpr int kReceivedShutdown = 2;
  if (As<int (*)(const void*)>(F().GetShutdown)(session) & kReceivedShutdown) return true;
  int fd = As<int (*)(void*)>(F().GetFd)(session);
  if (fd < 0) return false;
  const uint32_t start = platform::TickCount();
  for (;;) {
    const uint32_t spent = platform::TickCount() - start;
    const uint32_t left = spent >= milliseconds ? 0 : milliseconds - spent;
    if (platform::NetWaitReadable(fd, left) <= 0) return false;
    // Readable bytes may be records without application data (a TLS 1.3
    // session ticket after the handshake): those are no data, and the
    // wait goes on. An end or an error is reported by the next read.
    char byte;
    bool again = false, failed = false;
    if (ReadOnce(session, &byte, 1, true, again, failed) > 0 || !again) return true;
    if (left == 0) return false;
  }
}

void SSLEndSession(SSLSession session) {
  if (!session) return;
  if (tlsPeekEnd.session == session) tlsPeekEnd = {};
  ClearErrors();
  As<int (*)(void*)>(F().Shutdown)(session);
  As<void (*)(void*)>(F().Free)(session);
}

bool CheckPeerCertificate(const std::string& host, SSLSession session, int handshakeResult,
                          bool* listed, bool& accepted, int& verifyResult) {
  accepted = true;
  if (listed) *listed = false;
  if (!session) {
    verifyResult = 6;
    return false;
  }
  const Fns& f = F();
  verifyResult = static_cast<int>(As<long (*)(const void*)>(f.GetVerifyResult)(session));
  if (verifyResult == 0 && !host.empty()) {
    void* cert = As<void* (*)(const void*)>(f.PeerCertificate)(session);
    bool named = false;
    if (cert) {
      named = IsAddressText(host)
                  ? As<int (*)(void*, const char*, unsigned)>(f.X509CheckIP)(cert, host.c_str(), 0) == 1
                  : As<int (*)(void*, const char*, size_t, unsigned, char**)>(f.X509CheckHost)(
                        cert, host.c_str(), host.size(), 0, nullptr) == 1;
      As<void (*)(void*)>(f.X509Free)(cert);
    }
    if (!named) verifyResult = kVerifyHostMismatch;
  }
  return handshakeResult >= 1 && verifyResult == 0;
}

}  // namespace core
