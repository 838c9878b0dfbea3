// The client TLS channel over OpenSSL. OpenSSL is not linked: its two
// libraries are opened by file name the first time a context is needed
// (libssl.so.3 and libcrypto.so.3 by default, both settings) and the names
// our code calls are bound by name. A library or a name that is missing
// makes every CreateSSLClientContext false.
//
// Contexts belong to whoever asked for them (SSLFreeContext); a session
// belongs to the socket that started it (TCustomWinSocket::StartTLS) and
// ends with the socket's close.
#pragma once
#include <cstdint>
#include <string>

namespace core {

using SSLContext = void*;  // an OpenSSL SSL_CTX
using SSLSession = void*;  // an OpenSSL SSL

// The two library file names (dlopen search rules). Takes effect at the
// next load; a library already open stays in use until UnloadOpenSSL.
void SetOpenSSLLibraryNames(const std::string& sslLibrary, const std::string& cryptoLibrary);

// Loads both libraries and binds every name; true when all were found.
// Once loaded, the outcome of that first binding is answered.
bool LoadOpenSSL();
// Releases both libraries; the next LoadOpenSSL opens them again.
void UnloadOpenSSL();

// Method 0: SSL 2 (gone: false); 1 negotiated and 2 (SSL 3, gone) the
// negotiating client method with OpenSSL's default versions (TLS 1.2, 1.3);
// 3 TLS 1.0 only. Any other method, or a library that cannot be bound:
// false with context none. Every context loads the system trust store,
// keeps no session cache and does not stop a handshake on a bad chain.
bool CreateSSLClientContext(uint8_t method, SSLContext& context);
void SSLFreeContext(SSLContext context);

// Session operations of the socket (blocking socket with its time-outs).
// serverName: sent as SNI when it is a host name (not an address).
SSLSession SSLNewSession(SSLContext context, int fd, const std::string& serverName);
// > 0 success; 1 also when OpenSSL reports no error; else 0.
int SSLHandshake(SSLSession session, bool client);
inline int SSLConnectSession(SSLSession session) { return SSLHandshake(session, true); }
// Bytes moved; 0 on error or close (failed, when given, tells an error -
// a reset, the receive time-out, a broken record - from the end of the
// stream, with or without the peer's close_notify). Records without
// application data are read past.
int SSLRead(SSLSession session, void* buffer, int size, bool* failed = nullptr);
int SSLWrite(SSLSession session, const void* buffer, int count);
// Decrypted bytes waiting inside the library.
int SSLPending(SSLSession session);
// True at once when decrypted data waits, else when application data, the
// peer's close or an error arrives within the time; records without
// application data (TLS 1.3 session tickets) do not end the wait.
bool SSLWaitForData(SSLSession session, uint32_t milliseconds);
void SSLEndSession(SSLSession session);

// X509 verify result code for a name that does not match the certificate.
constexpr int kVerifyHostMismatch = 62;
// The peer's certificate: verifyResult is the chain's verdict (6 without a
// session); when it is 0 and host is given the certificate must name the
// host (DNS names, or an IP entry for an address), else 62. accepted is
// set true and *listed false. True when handshakeResult >= 1 and
// verifyResult is 0.
bool CheckPeerCertificate(const std::string& host, SSLSession session, int handshakeResult,
                          bool* listed, bool& accepted, int& verifyResult);

}  // namespace core
