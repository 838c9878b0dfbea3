// Local sockets: the stand-ins for the services' named pipes and hidden
// windows.
//
// - A named pipe "\\.\pipe\<name>" is the Unix-domain stream socket
//   "<run folder>/<name>". The bytes on it are the pipe's bytes.
// - A service window is the Unix-domain datagram socket
//   "<run folder>/<window class>". A datagram of 12 bytes carries message,
//   wParam and lParam (signed 32-bit, little-endian). A posted message comes
//   from an unbound socket and gets no answer; a sent message comes from a
//   socket bound to a name of its own, and the window answers with one
//   4-byte datagram (the message result) to that name.
//
// Every wait is bounded by a time-out in milliseconds. All sockets are
// opened non-blocking and close-on-exec. Paths here are Linux paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Creates the folder (and missing parents) with owner-only permissions
// (0700). An existing folder is accepted only when it belongs to this
// process's user (or this process runs as root); its mode is then set to
// 0700. False when it cannot be created or is not trustworthy.
bool EnsurePrivateFolder(const std::string& path);

// True when a peer of user id `peerUid` may serve a process of user id
// `selfUid`: the same user, or root.
bool UidIsTrusted(uint32_t peerUid, uint32_t selfUid);
// SO_PEERCRED of a connected Unix socket checked with UidIsTrusted against
// this process's effective user id. False when the credentials are missing.
bool PeerIsTrusted(int fd);

enum class ConnectResult {
  Connected,  // fd is valid
  Absent,     // no socket file, or nobody listens on it
  Busy,       // the listener's queue is full
  Untrusted,  // the listener runs under another user
  Failed,     // any other error (path too long, out of descriptors, ...)
};

// Connects a stream socket to `path`. On Connected the returned descriptor
// is open; else -1. With checkPeer the listener's credentials are checked.
int UnixStreamConnect(const std::string& path, bool checkPeer, ConnectResult& result);

// One read of at most `count` bytes, waiting at most timeoutMs for data.
// Returns the bytes read (> 0), 0 at end of stream, -1 on error or time-out.
long SocketRead(int fd, void* buffer, size_t count, int timeoutMs);
// One write of at most `count` bytes (a partial write is possible), waiting
// at most timeoutMs for room. Returns the bytes written, -1 on error or
// time-out. Never raises SIGPIPE.
long SocketWrite(int fd, const void* buffer, size_t count, int timeoutMs);
// Writes all bytes within timeoutMs overall. False on error or time-out.
bool SocketWriteAll(int fd, const void* buffer, size_t count, int timeoutMs);
void CloseSocket(int fd);

// Listening side (the services, the fake service of the tests). A stale
// socket file of the same name is removed first. -1 on failure.
int UnixStreamListen(const std::string& path, int backlog);
// Waits at most timeoutMs for a connection; -1 when none came.
int UnixStreamAccept(int listenFd, int timeoutMs);

// Datagram sockets. Bind: a stale socket file is removed first.
int UnixDatagramBind(const std::string& path);
// An unbound datagram socket (for posting).
int UnixDatagramOpen();
// True when a datagram socket is bound at `path` (the window exists).
bool UnixDatagramExists(const std::string& path);
// Sends one datagram to `path` from `fd`. False on any failure.
bool UnixDatagramSendTo(int fd, const std::string& path, const void* data, size_t size);
// Receives one datagram within timeoutMs; returns its size, or -1. `from`
// (when given) receives the sender's path, empty for an unbound sender.
long UnixDatagramReceive(int fd, void* buffer, size_t size, int timeoutMs, std::string* from);

// Removes a socket file (ignored when absent).
void RemoveSocketFile(const std::string& path);

// Longest path a Unix socket address holds.
constexpr size_t kMaxSocketPath = 107;

}  // namespace platform
