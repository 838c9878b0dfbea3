// The client end of a service's command channel (PipeUnit).
//
// A caller opens one TPipeClient per request, writes the request, reads at
// most one reply and frees the object; nothing stays open between requests.
// The channel "\\.\pipe\<service name>" is the stream socket
// "<run folder>/<service name>" (core/services.h, platform/unixsock.h); the
// listener must run under this user or root.
//
// Every read and write waits at most the pipe time-out of the service
// settings, so a wedged service cannot hang a caller. End of stream counts
// as a failed read, as on a closed pipe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

class TPipe {
 public:
  TPipe() = default;
  virtual ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // One read of at most `count` bytes. A count of 0 fails at once.
  bool Read(void* buffer, uint32_t count, uint32_t& bytesRead);
  // Writes all `count` bytes; true when no write failed.
  bool Write(const void* buffer, uint32_t count, uint32_t& bytesWritten);
  // One read of at most `count` bytes into s; s is cut to what was read
  // (also after a failed read).
  bool ReadString(std::string& s, uint32_t count);
  // A length-prefixed block: a signed 32-bit little-endian length L, then L
  // bytes. L < 1 gives an empty text and true. A length field that arrives
  // split across reads is put together. A length above the settings' block limit
  // fails (s empty) without reading on. When the stream ends early the
  // result is false and s keeps length L.
  bool ReadBlock(std::string& s);
  // Writes the bytes as they are; an empty text succeeds without writing.
  bool WriteString(std::string_view s);

  // The channel's full name ("\\.\pipe\<name>"), set once a connection
  // attempt got past its first step.
  const std::string& Name() const { return name_; }

 protected:
  int fd_ = -1;
  std::string name_;
  uint32_t timeoutMs_ = 0;
  uint32_t maxBlock_ = 0;
};

class TPipeClient : public TPipe {
 public:
  // Connects to the channel of the service whose Windows service name is
  // `name`. Never fails loudly: a missing service gives an object whose
  // Connected() is false, at once. A busy channel is waited for once (at
  // most the busy wait of the settings, one thread of the process at a
  // time) and tried once more.
  explicit TPipeClient(std::string_view name);
  bool Connected() const { return connected_; }

 private:
  bool connected_ = false;
};

}  // namespace core
