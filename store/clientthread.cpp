#include <chrono>
#include "store/clientthread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/folders.h"
#include "core/serviceapp.h"
#include "core/services.h"
#include "core/state.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/migration.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

constexpr uint8_t kGeneralLock = 0;
constexpr uint8_t kLogTypeIMAP = 2;
constexpr uint8_t kLogTypePOP3 = 1;
constexpr uint8_t kLogTypeError = 11;
constexpr uint8_t kServiceIMAP = 8;
constexpr uint8_t kServicePOP3 = 1;
// The slice in which a wait looks at the terminate flag.
constexpr uint32_t kWaitSliceMs = 200;

struct ClientRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::set<TThreadClientSocket*> running;
  int32_t imapCount = 0, pop3Count = 0;  // under global lock 0
  ClientDeliveryHookSet hooks;
};
ClientRegistry& Registry() { return core::ModuleState<ClientRegistry>(); }

void Unregister(TThreadClientSocket* t) {
  ClientRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.running.erase(t);
  r.cv.notify_all();
}

}  // namespace

ClientDeliveryHookSet& ClientDeliveryHooks() { return Registry().hooks; }

std::string FormatDownloadLogLine(const std::string& label, int32_t messages, int64_t bytes,
                                  const std::string& result, platform::DateTime elapsed) {
  const int64_t secs = static_cast<int64_t>(elapsed * 86400.0 + 0.5);
  char t[32];
  std::snprintf(t, sizeof t, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600 % 24),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return "*** " + label + " " + std::to_string(messages) + " " + std::to_string(bytes) + " " + t +
         " " + result;
}

void StopClientThreads() {
  ClientRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mu);
  for (TThreadClientSocket* t : r.running) t->Terminate();
  r.cv.wait(lock, [&] { return r.running.empty(); });
}

bool WaitForClientThreads(uint32_t ms) {
  ClientRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return r.running.empty(); });
}

int32_t RunningIMAPClients() {
  GlobalLockGuard guard(kGeneralLock);
  return Registry().imapCount;
}
int32_t RunningPOP3Clients() {
  GlobalLockGuard guard(kGeneralLock);
  return Registry().pop3Count;
}

TThreadClientSocket::TThreadClientSocket(bool imap, ClientThreadParams params)
    : imap_(imap), p_(std::move(params)) {
  GlobalLockGuard guard(kGeneralLock);
  ClientRegistry& r = Registry();
  int32_t& count = imap_ ? r.imapCount : r.pop3Count;
  ++count;
  if (p_.host) {
    int32_t& high = imap_ ? p_.host->imapHighWater : p_.host->pop3HighWater;
    if (high < count) high = count;
    ++(imap_ ? p_.host->imapTotal : p_.host->pop3Total);
  }
  selfDelete_ = p_.runMode != 1;
}

TThreadClientSocket::~TThreadClientSocket() {
  if (thread_.joinable()) thread_.join();
}

void TThreadClientSocket::Start() {
  {
    ClientRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.running.insert(this);
  }
  thread_ = std::thread([this] { Run(); });
}

void TThreadClientSocket::Run() {
  threadId_ = platform::CurrentThreadId();
  Execute();
  if (selfDelete_) {
    thread_.detach();
    // Gone from the registry and deleted in one step, so StopClientThreads
    // never reaches a deleted thread.
    ClientRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.running.erase(this);
    delete this;
    r.cv.notify_all();
  } else {
    Unregister(this);
  }
}

int TThreadClientSocket::WaitFor() {
  if (thread_.joinable()) thread_.join();
  return returnValue_;
}

uint32_t TThreadClientSocket::TimeoutMs() const {
  const int64_t secs = ConfigInt(setting::kMigrationSocketTimeout);
  return secs > 0 ? static_cast<uint32_t>(secs * 1000) : 300000u;
}

void TThreadClientSocket::Log(const std::string& text, bool system, bool error, uint8_t kind) {
  const std::string name = system ? std::string("SYSTEM") : socket_.GetPeerAddress();
  WriteLog(threadId_, error ? kLogTypeError : (imap_ ? kLogTypeIMAP : kLogTypePOP3), name, text,
           kind);
}

bool TThreadClientSocket::SendRaw(const std::string& bytes) {
  if (!Running()) return false;
  if (!socket_.SendAll(bytes.data(), static_cast<int>(bytes.size()))) {
    EndSession();
    return false;
  }
  if (p_.host) (imap_ ? p_.host->imapSent : p_.host->pop3Sent) += static_cast<int64_t>(bytes.size());
  bytes_ += static_cast<int64_t>(bytes.size());
  return true;
}

namespace {
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

void TThreadClientSocket::StartCommandClock() { commandDeadline_ = SteadyMs() + p_.commandTimeLimitMs; }

bool TThreadClientSocket::ReceiveSome(std::string& into, size_t max) {
  uint32_t waited = 0;
  const uint32_t limit = TimeoutMs();
  if (commandDeadline_ != 0 && SteadyMs() >= commandDeadline_) {
    Log(std::string(imap_ ? "IMAP" : "POP3") + " Client answer took longer than " +
            std::to_string(p_.commandTimeLimitMs / 1000) + " s",
        true, true);
    EndSession();
    return false;
  }
  while (true) {
    if (!Running()) return false;
    if (socket_.WaitForData(std::min(kWaitSliceMs, limit - std::min(waited, limit)))) break;
    waited += kWaitSliceMs;
    if (waited >= limit) {
      EndSession();
      return false;
    }
  }
  char buf[65536];
  const int n = socket_.ReceiveBuf(buf, static_cast<int>(std::min(max, sizeof buf)));
  if (n <= 0) {
    EndSession();
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  if (p_.host) (imap_ ? p_.host->imapReceived : p_.host->pop3Received) += n;
  bytes_ += n;
  return true;
}

void TThreadClientSocket::EndSession() {
  if (!terminated_.exchange(true) && socket_.Connected) socket_.Close();
  if (socket_.Connected) socket_.Close();
}

bool TThreadClientSocket::StartTLSChecked() {
  tlsActive_ = true;
  startTLSAllowed_ = false;
  const int result = socket_.StartTLS(p_.host->tlsContext, label_);
  if (result < 1) {
    Log("Client session TLS connection could not be established", true);
    EndSession();
    return false;
  }
  bool accepted = false;
  int verify = 0;
  if (!core::CheckPeerCertificate(label_, socket_.TLSSession, result, nullptr, accepted, verify)) {
    Log("Client session TLS certificate of " + label_ + " not accepted (" +
            std::to_string(verify) + ")",
        true);
    EndSession();
    return false;
  }
  return true;
}

bool TThreadClientSocket::StartTLSOffered(const std::string& capabilities,
                                          const char* word) const {
  return p_.host && p_.host->tlsContext && startTLSAllowed_ && !tlsActive_ &&
         platform::AsciiUpperCase(capabilities).find(word) != std::string::npos;
}

bool TThreadClientSocket::AnswerStartTLS(bool accepted, const char* command) {
  if (!accepted) {
    Log(std::string("Client session ") + command + " refused, no login in clear", true);
    EndSession();
    return false;
  }
  conn_.lineBuffer.clear();
  return StartTLSChecked();
}

bool TThreadClientSocket::Connect() {
  const std::string peer = p_.ip.empty() ? p_.hostName : p_.ip;
  core::InitSessionRecord(session_, imap_ ? kServiceIMAP : kServicePOP3, peer, 0, 0);
  session_.SetStatus(2);
  if (p_.host) {
    GlobalLockGuard guard(kGeneralLock);
    (imap_ ? p_.host->imapThreads : p_.host->pop3Threads).push_back(this);
  }
  tlsActive_ = false;
  startTLSAllowed_ = ConfigFlag(setting::kMigrationAllowStarttls);
  skipRead_ = false;
  commandCounter_ = 0;
  started_ = platform::Now();
  messages_ = 0;
  bytes_ = 0;
  label_ = p_.hostName.empty() ? p_.ip : p_.hostName;
  Log("Client session Connecting to " + label_, true);
  try {
    socket_.BindAddress = core::ServiceBindAddress();
    socket_.Timeout = TimeoutMs();
    socket_.Open(p_.hostName, p_.ip, p_.port);
    Log("Client session Connected", false);
    if (p_.tlsMode == 1) {
      if (!p_.host || !p_.host->tlsContext) {
        Log("Client session TLS connection could not be established", true);
        EndSession();
        return false;
      }
      if (!StartTLSChecked()) return false;
    }
    conn_ = TPOP3ClientConnection();
    conn_.state = p_.tlsMode == 2 ? 0 : 1;
    std::memcpy(conn_.remote.data(), p_.remote.data(), kRemoteAccountSize);
    conn_.downloadFolder = p_.downloadFolder;
    session_.SetU32(core::SessionField::Handle, static_cast<uint32_t>(socket_.Handle));
    session_.SetText(core::SessionField::IP, core::SessionField::IPMax, socket_.GetPeerAddress());
    session_.SetVal(p_.remote.Text(raoff::kLogin, 127) + "@" +
                    p_.remote.Text(raoff::kServer, 255));
    return true;
  } catch (const std::exception&) {
    EndSession();
    Log("Client session Could not connect", true);
    return false;
  }
}

void TThreadClientSocket::FinishSession() {
  conn_.lineBuffer.clear();
  conn_.lineBuffer.shrink_to_fit();
  {
    GlobalLockGuard guard(kGeneralLock);
    ClientRegistry& r = Registry();
    --(imap_ ? r.imapCount : r.pop3Count);
    if (p_.status.size() > kClientStatusBusyOffset) p_.status.SetU8(kClientStatusBusyOffset, 0);
    if (p_.host) {
      auto& list = imap_ ? p_.host->imapThreads : p_.host->pop3Threads;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
  }
  core::AddSessionToHistory(session_);
  if (p_.runMode == 2 || p_.runMode == 3) CompleteAccountMigration(conn_, p_.runMode);
  core::PostServiceWindowMessage(kServicePOP3, kMigrationCommand, 0, 0);
  const int64_t mode = ConfigInt(setting::kPop3LogLevel);
  if ((mode == 2 || mode == 3) && conn_.state >= 4 && conn_.state <= 7 && messages_ > 0) {
    const std::string label = "\"" + core::Copy(conn_.remote.Text(raoff::kName, 63), 1, 64) + "\"";
    Log("Client session " + FormatDownloadLogLine(label, messages_, bytes_,
                                                  conn_.state == 6 ? "OK" : "ERROR",
                                                  platform::Now() - started_),
        false, false, 2);
  }
  Log("Client session Disconnected", true);
}

std::string TThreadClientSocket::UIDLFile() const {
  const std::string name = core::Trim(conn_.remote.Text(raoff::kWorkFile, 255));
  return name.empty() ? std::string() : ExpandConfigPath(name, ConfigFolder());
}

std::string TThreadClientSocket::TempMessageFolder() const {
  std::string temp = ConfigText(setting::kTempFolder);
  if (temp.empty()) temp = InstallFolder() + "temp\\";
  return core::AdjustTrailingBackslash(ExpandConfigPath(temp, InstallFolder()), true);
}

std::string TThreadClientSocket::DownloadFolderPath() const {
  const auto& hook = ClientDeliveryHooks().getDownloadFolderPath;
  if (hook) return hook(conn_);
  if (conn_.downloadFolder.empty()) return "";
  std::string path = core::AdjustTrailingBackslash(conn_.downloadFolder, true, true);
  if (!core::IsAbsolutePath(path)) path = GetFolderSettings()->mailFolder + path;
  if (conn_.remote.U8(raoff::kUseIMAP) != 0 && !conn_.currentFolder.empty()) {
    std::string sub = conn_.currentFolder;
    std::replace(sub.begin(), sub.end(), '/', '\\');
    path += core::AdjustTrailingBackslash(sub, true);
  }
  return path;
}

bool TThreadClientSocket::DownloadMessage(const char* protocol, const char* extension,
                                          const std::function<bool(const MessageWriter&)>& receive) {
  const std::string ioError = std::string(protocol) + " Client File I/O error";
  conn_.messageFile.clear();
  writeFailed_ = false;
  const std::string folder = TempMessageFolder();
  static std::atomic<uint32_t> counter{0};
  if (partPrefix_.empty()) {
    partPrefix_ = "~download-" + std::to_string(::getpid()) + "-" +
                  std::to_string(platform::CurrentThreadId()) + "-";
  }
  const std::string part = folder + partPrefix_ + std::to_string(++counter) + ".part";
  platform::File file;
  if (!file.TryOpen(part, platform::OpenMode::CreateNew)) {
    core::EnsureDirectory(folder);
    if (!file.TryOpen(part, platform::OpenMode::CreateNew)) {
      Log(ioError, true, true);
      return false;
    }
  }
  bool ok = false;
  try {
    // After a failed write (logged) the rest of the message is read and
    // dropped.
    ok = receive([&](const std::string& bytes) {
      if (!writeFailed_ && !file.TryWrite(bytes)) {
        Log(ioError, true, true);
        writeFailed_ = true;
      }
    });
  } catch (const std::exception&) {
    ok = false;
  }
  if (writeFailed_) ok = false;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  if (ok && file.SizeAndTimeNs(size, modifiedNs)) {
    downloadedSize_ = static_cast<int64_t>(size);
    downloadedStamp_ = platform::DateTimeToDosStamp(
        platform::UnixToLocal(static_cast<double>(modifiedNs) / 1e9));
  }
  file.Close();
  if (ok) {
    conn_.messageFile = MoveToUniqueFileName(part, folder, extension);
    if (conn_.messageFile.empty()) {
      Log(ioError, true, true);
      ok = false;
    }
  }
  if (ok) {
    ++messages_;
  } else {
    platform::DeleteFile(part);
  }
  return ok;
}

void TThreadClientSocket::CountMessage(bool ok) {
  if (!p_.host) return;
  if (imap_) ++(ok ? p_.host->imapDownloaded : p_.host->imapFailed);
  else ++(ok ? p_.host->pop3Downloaded : p_.host->pop3Failed);
}

bool TThreadClientSocket::Deliver() {
  const auto& hook = ClientDeliveryHooks().deliverDownloadedMessage;
  if (hook) {
    if (hook(conn_, conn_.remote.U8(924), &socket_, p_.runMode)) return true;
    // The server keeps the message for the next run; this copy goes.
    Log("Client session delivery failed, left on the server: " + conn_.messageFile, true, true);
    platform::DeleteFile(conn_.messageFile);
    return false;
  }
  Log("Client session no delivery for " + conn_.messageFile, true, true);
  return true;
}

}  // namespace store
