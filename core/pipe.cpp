/*
 * Carries requests and replies between a caller and a service over a Unix stream socket. The
 * TPipeClient constructor copies the time-out and block limit from the service settings, then
 * connects; after that TPipe moves the bytes. ReadString and ReadBlock go through Read, and
 * WriteString goes through Write. Without a connection fd_ stays negative, so Read and Write fail
 * at once.
 */
#include "core/pipe.h"

#include <chrono>
#include <mutex>

#include "core/services.h"
#include "core/state.h"
#include "platform/datetime.h"
#include "platform/record.h"
#include "platform/unixsock.h"

namespace core {

namespace {

// Serialises the wait for a busy channel across the threads of the process.
struct PipeModule {
  std::mutex waitLock;
};

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

}  // namespace

TPipe::~TPipe() { platform::CloseSocket(fd_); }

bool TPipe::Read(void* buffer, uint32_t count, uint32_t& bytesRead) {
  bytesRead = 0;
  if (count == 0 || fd_ < 0) return false;
  long n = platform::SocketRead(fd_, buffer, count, static_cast<int>(timeoutMs_));
  if (n <= 0) return false;  // error, time-out, or the service closed its end
  bytesRead = static_cast<uint32_t>(n);
  return true;
}

bool TPipe::Write(const void* buffer, uint32_t count, uint32_t& bytesWritten) {
  bytesWritten = 0;
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(buffer);
  while (bytesWritten < count) {
    long n = platform::SocketWrite(fd_, p + bytesWritten, count - bytesWritten,
                                   static_cast<int>(timeoutMs_));
    if (n < 0) return false;
    // A write that takes nothing ends the loop but still gives true, so the caller has to compare
    // bytesWritten with count, as WriteString does.
    if (n == 0) break;
    bytesWritten += static_cast<uint32_t>(n);
  }
  return true;
}

bool TPipe::ReadString(std::string& s, uint32_t count) {
  s.assign(count, '\0');
  uint32_t got = 0;
  bool ok = count > 0 && Read(s.data(), count, got);
  s.resize(got);
  return ok;
}

bool TPipe::ReadBlock(std::string& s) {
  char head[4];
  uint32_t have = 0;
  // The length field may arrive split across reads.
  while (have < 4) {
    uint32_t got = 0;
    if (!Read(head + have, 4 - have, got)) return false;
    have += got;
  }
  int32_t len = platform::RecordView(head, 4).I32(0);
  if (len < 1) {
    s.clear();
    return true;
  }
  // Checked before s is sized, so a wild length allocates nothing. The refused bytes stay unread,
  // so the next ReadBlock would take them for a length.
  if (static_cast<uint32_t>(len) > maxBlock_) {
    s.clear();
    return false;
  }
  s.assign(static_cast<size_t>(len), '\0');
  uint32_t filled = 0;
  while (filled < static_cast<uint32_t>(len)) {
    uint32_t got = 0;
    if (!Read(s.data() + filled, static_cast<uint32_t>(len) - filled, got)) return false;
    filled += got;
  }
  return true;
}

bool TPipe::WriteString(std::string_view s) {
  if (s.empty()) return true;
  uint32_t written = 0;
  return Write(s.data(), static_cast<uint32_t>(s.size()), written) && written == s.size();
}

TPipeClient::TPipeClient(std::string_view name) {
  const auto snapshot = GetServiceSettings();
  const ServiceSettings& st = *snapshot;
  timeoutMs_ = st.pipeTimeoutMs;
  maxBlock_ = st.maxBlockBytes;
  std::string path = ServiceChannelPath(std::string(name));
  // An empty path leaves name_ empty and the object unconnected.
  if (path.empty()) return;
  name_ = kPipePrefix + std::string(name);
  platform::ConnectResult r;
  fd_ = platform::UnixStreamConnect(path, true, r);
  if (r == platform::ConnectResult::Busy) {
    // One thread at a time waits for the channel to take a connection.
    std::lock_guard<std::mutex> l(ModuleState<PipeModule>().waitLock);
    // The clock starts once the lock is held, so queuing behind another thread uses up none of the
    // wait. The loop connects before it looks at the clock, so even a wait of 0 gives one more
    // try.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(st.pipeBusyWaitMs);
    for (;;) {
      fd_ = platform::UnixStreamConnect(path, true, r);
      if (r != platform::ConnectResult::Busy || std::chrono::steady_clock::now() >= deadline) break;
      platform::SleepMs(10);
    }
  }
  connected_ = fd_ >= 0;
}

}  // namespace core
