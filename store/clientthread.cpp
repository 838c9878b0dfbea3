/*
 * Runs mail download sessions against remote IMAP or POP3 servers, each session object on its own
 * thread. The constructor counts the session, Start registers it, and Run calls Execute and then
 * unregisters it; Connect opens the link and FinishSession takes the count back. Messages reach
 * the disk directly through DownloadMessage, or through a queue to a second thread that writes,
 * names and delivers them while the session goes on reading. The registry's mutex guards the set
 * of running threads, while global lock 0 guards the counts and the hosts' thread lists.
 */
#include <chrono>
#include "store/clientthread.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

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

// The mutex guards running only. Whoever removes a thread from the set signals cv, so that
// StopClientThreads and WaitForClientThreads look again whether it is empty.
struct ClientRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::set<TThreadClientSocket*> running;
  int32_t imapCount = 0, pop3Count = 0;  // under global lock 0
  // Read by session and writer threads without a lock, so the hooks have to be in place before the
  // first session starts.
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

// The elapsed time is a fraction of a day, rounded to whole seconds: 0.0625 gives 5400 s and
// prints 01:30:00. Hours wrap at 24, so a session of 1.5 days prints 12:00:00.
std::string FormatDownloadLogLine(const std::string& label, int32_t messages, int64_t bytes,
                                  const std::string& result, platform::DateTime elapsed) {
  const int64_t secs = static_cast<int64_t>(elapsed * 86400.0 + 0.5);
  char t[32];
  std::snprintf(t, sizeof t, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600 % 24),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return "*** " + label + " " + std::to_string(messages) + " " + std::to_string(bytes) + " " + t +
         " " + result;
}

// Terminate is called with the mutex held, which keeps a self-deleting thread from vanishing
// during the loop. The wait then releases the mutex so the threads can unregister. It has no time
// limit, and it does not stop new sessions from being started.
void StopClientThreads() {
  ClientRegistry& r = Registry();
  std::unique_lock<std::mutex> lock(r.mu);
  for (TThreadClientSocket* t : r.running) t->Terminate();
  r.cv.wait(lock, [&] { return r.running.empty(); });
}

// False means that at least one session was still registered when the time ran out; nothing is
// asked to stop.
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

// The session counts from construction, not from Start. The count, the host's high-water mark and
// its total change under one lock, so two sessions made at once cannot lose an update: when the
// count goes from 2 to 3, a mark of 2 is raised to 3.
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
  // In run mode 1 the creator owns the object and may call WaitFor; in the other modes the object
  // deletes itself at the end of Run and must not be touched by its creator after Start.
  selfDelete_ = p_.runMode != 1;
}

// The writer thread uses this object's members, so it is drained and joined before they are
// destroyed. A self-deleting session has already detached thread_, which keeps it from joining
// itself here.
TThreadClientSocket::~TThreadClientSocket() {
  StopDownloadWriter();
  if (thread_.joinable()) thread_.join();
}

// Registration comes before the thread exists; otherwise a short session could unregister first
// and leave a dead pointer in the set for good.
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
    // Must precede the delete, since the destructor joins a thread that is still joinable and this
    // is that very thread.
    thread_.detach();
    // Gone from the registry and deleted in one step, so StopClientThreads
    // never reaches a deleted thread.
    ClientRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.running.erase(this);
    delete this;
    // Uses the local reference r and no member, because the object is gone by now.
    r.cv.notify_all();
  } else {
    Unregister(this);
  }
}

// Only for sessions that do not delete themselves. A second call skips the join and returns the
// same value.
int TThreadClientSocket::WaitFor() {
  if (thread_.joinable()) thread_.join();
  return returnValue_;
}

// The setting is in seconds; zero or a negative number means 300000 ms, five minutes.
uint32_t TThreadClientSocket::TimeoutMs() const {
  const int64_t secs = ConfigInt(setting::kMigrationSocketTimeout);
  return secs > 0 ? static_cast<uint32_t>(secs * 1000) : 300000u;
}

// The error flag overrides the protocol's log type. Without the system flag the line carries the
// peer's address, which is asked of the socket at that moment.
void TThreadClientSocket::Log(const std::string& text, bool system, bool error, uint8_t kind) {
  const std::string name = system ? std::string("SYSTEM") : socket_.GetPeerAddress();
  WriteLog(threadId_, error ? kLogTypeError : (imap_ ? kLogTypeIMAP : kLogTypePOP3), name, text,
           kind);
}

// A failed send ends the session, so later calls return false at once. bytes_ adds up both
// directions, which makes the byte number in the closing log line the session's traffic and not
// the size of its messages.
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
// An open of a file in `folder`, tried once more after making the folder
// when it failed.
bool OpenMakingFolder(const std::string& folder, const std::function<bool()>& open) {
  if (open()) return true;
  core::EnsureDirectory(folder);
  return open();
}

// The steady clock does not jump when the system time is set, so a deadline keeps its length.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

// The deadline covers a whole command's answer, however many ReceiveSome calls it takes. This
// stops a server that sends a few bytes now and then from holding the session, which the idle
// timeout alone would allow.
void TThreadClientSocket::StartCommandClock() { commandDeadline_ = SteadyMs() + p_.commandTimeLimitMs; }

// Appends one read's worth of bytes to the buffer and leaves its earlier content alone. False
// means the session is over, whether by termination, timeout, a closed connection or an error.
bool TThreadClientSocket::ReceiveSome(std::string& into, size_t max) {
  uint32_t waited = 0;
  const uint32_t limit = TimeoutMs();
  // A deadline of 0 means that no clock was started. The check is made on entry only, so an answer
  // can overrun by the length of one wait for data.
  if (commandDeadline_ != 0 && SteadyMs() >= commandDeadline_) {
    Log(std::string(imap_ ? "IMAP" : "POP3") + " Client answer took longer than " +
            std::to_string(p_.commandTimeLimitMs / 1000) + " s",
        true, true);
    EndSession();
    return false;
  }
  while (true) {
    if (!Running()) return false;
    // The wait is sliced so that termination is noticed soon. The last slice is shortened to fit:
    // a limit of 500 ms waits 200, 200 and 100, after which waited is 600 and the session ends.
    if (socket_.WaitForData(std::min(kWaitSliceMs, limit - std::min(waited, limit)))) break;
    waited += kWaitSliceMs;
    if (waited >= limit) {
      EndSession();
      return false;
    }
  }
  char buf[65536];
  const int n = socket_.ReceiveBuf(buf, static_cast<int>(std::min(max, sizeof buf)));
  // Data was announced, so a count of zero means the peer closed the connection; a negative one is
  // an error.
  if (n <= 0) {
    EndSession();
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  if (p_.host) (imap_ ? p_.host->imapReceived : p_.host->pop3Received) += n;
  bytes_ += n;
  return true;
}

// Sets the terminate flag as well as closing the socket, which is how the loops that test Running
// learn of a failure. It may be called repeatedly.
void TThreadClientSocket::EndSession() {
  if (!terminated_.exchange(true) && socket_.Connected) socket_.Close();
  if (socket_.Connected) socket_.Close();
}

// Needs p_.host with a TLS context; both callers' paths check that first. The flags change before
// the handshake, so StartTLSOffered says no from here on and TLS is not begun twice.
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
  // A completed handshake is not enough: the peer's certificate must be accepted too, or the
  // session ends before any login is sent.
  if (!core::CheckPeerCertificate(label_, socket_.TLSSession, result, nullptr, accepted, verify)) {
    Log("Client session TLS certificate of " + label_ + " not accepted (" +
            std::to_string(verify) + ")",
        true);
    EndSession();
    return false;
  }
  return true;
}

// The capabilities are upper-cased before the search, so word has to be given in upper case. It is
// found anywhere in the text, not just as a whole word.
bool TThreadClientSocket::StartTLSOffered(const std::string& capabilities,
                                          const char* word) const {
  return p_.host && p_.host->tlsContext && startTLSAllowed_ && !tlsActive_ &&
         platform::AsciiUpperCase(capabilities).find(word) != std::string::npos;
}

// Called with the server's answer to the TLS command. A refusal ends the session instead of going
// on unencrypted.
bool TThreadClientSocket::AnswerStartTLS(bool accepted, const char* command) {
  if (!accepted) {
    Log(std::string("Client session ") + command + " refused, no login in clear", true);
    EndSession();
    return false;
  }
  // Bytes already buffered came in clear. They are dropped so that they cannot be taken for
  // answers from the encrypted session.
  conn_.lineBuffer.clear();
  return StartTLSChecked();
}

// The session enters the host's thread list before the connection is tried, so a failed attempt
// still needs FinishSession to remove it. Exceptions while opening or preparing the session are
// caught and become false.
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
    // Mode 1 encrypts before the first protocol line. In the other modes the session starts in
    // clear, and StartTLSOffered decides later whether to switch.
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

// Undoes the count taken by the constructor and the list entry made by Connect, so it may run only
// once for an object. A second run would leave the count one too low.
void TThreadClientSocket::FinishSession() {
  conn_.lineBuffer.clear();
  conn_.lineBuffer.shrink_to_fit();
  {
    GlobalLockGuard guard(kGeneralLock);
    ClientRegistry& r = Registry();
    --(imap_ ? r.imapCount : r.pop3Count);
    // The status record may be absent or short, so the busy byte is cleared only when the record
    // reaches that far.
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
  // The summary needs log level 2 or 3, a connection state from 4 to 7 and at least one stored
  // message. State 6 is reported as OK, the other three as ERROR.
  if ((mode == 2 || mode == 3) && conn_.state >= 4 && conn_.state <= 7 && messages_ > 0) {
    const std::string label = "\"" + core::Copy(conn_.remote.Text(raoff::kName, 63), 1, 64) + "\"";
    Log("Client session " + FormatDownloadLogLine(label, messages_, bytes_,
                                                  conn_.state == 6 ? "OK" : "ERROR",
                                                  platform::Now() - started_),
        false, false, 2);
  }
  Log("Client session Disconnected", true);
}

// An account without a work file gives an empty result, which PendingDeletionsFile tests for; a
// relative name is taken from the configuration folder.
std::string TThreadClientSocket::UIDLFile() const {
  const std::string name = core::Trim(conn_.remote.Text(raoff::kWorkFile, 255));
  return name.empty() ? std::string() : ExpandConfigPath(name, ConfigFolder());
}

// A relative setting is taken from the install folder. The result ends in a backslash because file
// names are appended to it directly.
std::string TThreadClientSocket::TempMessageFolder() const {
  std::string temp = ConfigText(setting::kTempFolder);
  if (temp.empty()) temp = InstallFolder() + "temp\\";
  return core::AdjustTrailingBackslash(ExpandConfigPath(temp, InstallFolder()), true);
}

// The name must come out the same on each run, so that a later session finds what an earlier one
// left. Changing the text that is hashed would orphan existing files. The protocol and port are
// part of it, so an IMAP and a POP3 account with one login stay apart.
std::string TThreadClientSocket::PendingDeletionsFile() const {
  const std::string uidl = UIDLFile();
  if (!uidl.empty()) return uidl + ".dele";
  // Without a work file the account's server, port, protocol and login
  // name the file.
  const std::string who = (p_.hostName.empty() ? p_.ip : p_.hostName) + ":" +
                          std::to_string(p_.port) + (imap_ ? "/imap/" : "/pop3/") +
                          core::Trim(conn_.remote.Text(raoff::kLogin, 127));
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char ch : who) hash = (hash ^ ch) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return ExpandConfigPath(std::string("downloads\\") + name + ".dele", ConfigFolder());
}

void TThreadClientSocket::SweepKilledDownloads() const {
  // A live session writes to its file at least once per wait for the
  // server; older private names are what killed sessions left.
  const uint32_t waitMs = std::max(TimeoutMs(), p_.commandTimeLimitMs);
  // The age limit is the longest quiet time of a live session plus a minute: with a 300 s timeout
  // and a shorter command limit, files older than 360 s are swept. A smaller margin could remove a
  // file still being written.
  SweepStaleLeftovers(TempMessageFolder(), static_cast<int>(waitMs / 1000) + 60);
}

// A delivery hook, when set, decides alone. Otherwise an empty folder gives an empty path, and a
// relative one lies under the mail folder.
std::string TThreadClientSocket::DownloadFolderPath() const {
  const auto& hook = ClientDeliveryHooks().getDownloadFolderPath;
  if (hook) return hook(conn_);
  if (conn_.downloadFolder.empty()) return "";
  std::string path = core::AdjustTrailingBackslash(conn_.downloadFolder, true, true);
  if (!core::IsAbsolutePath(path)) path = GetFolderSettings()->mailFolder + path;
  // IMAP accounts keep the server's folder tree below the download folder: the current folder a/b
  // becomes a\b there.
  if (conn_.remote.U8(raoff::kUseIMAP) != 0 && !conn_.currentFolder.empty()) {
    std::string sub = conn_.currentFolder;
    std::replace(sub.begin(), sub.end(), '/', '\\');
    path += core::AdjustTrailingBackslash(sub, true);
  }
  return path;
}

// The process and thread ids separate processes and sessions, and the counter separates files. The
// prefix is fixed by the first call, so the writer thread may reuse the session thread's; the
// shared atomic counter still keeps the names distinct.
std::string TThreadClientSocket::PartName(const std::string& folder) {
  static std::atomic<uint32_t> counter{0};
  if (partPrefix_.empty()) {
    partPrefix_ = "~download-" + std::to_string(::getpid()) + "-" +
                  std::to_string(platform::CurrentThreadId()) + "-";
  }
  return folder + partPrefix_ + std::to_string(++counter) + ".part";
}

// CreateNew refuses an existing file, so another download's file is never overwritten. On failure
// part is emptied, which tells later cleanup that there is nothing to delete.
bool TThreadClientSocket::OpenDownloadFile(platform::File& file, std::string& part,
                                           const std::string& folder, const std::string& ioError,
                                           bool unnamed) {
  part = unnamed ? std::string() : PartName(folder);
  if (!OpenMakingFolder(folder, [&] {
        return unnamed ? file.TryOpenUnnamed(folder).ok()
                       : file.TryOpen(part, platform::OpenMode::CreateNew).ok();
      })) {
    Log(ioError, true, true);
    part.clear();
    return false;
  }
  return true;
}

// Closes the file in either case and leaves its final name in conn_.messageFile, empty on failure.
// messages_ rises only after naming worked, so it counts stored files, not attempts.
bool TThreadClientSocket::NameDownloadFile(platform::File& file, const std::string& part,
                                           const std::string& folder, const char* extension,
                                           uint64_t size, const std::string& ioError) {
  if (part.empty()) {  // an unnamed file: it gets its first name
    // The link must be made while the file is open, because an unnamed file disappears when it is
    // closed. A named one is closed first and then moved.
    conn_.messageFile = LinkToUniqueFileName(file, folder, extension);
    file.Close();
  } else {
    file.Close();
    conn_.messageFile = MoveToUniqueFileName(part, folder, extension);
  }
  if (conn_.messageFile.empty()) {
    Log(ioError, true, true);
    if (!part.empty()) platform::DeleteFile(part);
    return false;
  }
  // Written just now: its size is what was written, its time the clock's.
  downloadedSize_ = static_cast<int64_t>(size);
  downloadedStamp_ = platform::DateTimeToDosStamp(platform::Now());
  ++messages_;
  return true;
}

// Tries the link as well as the open, since a file system may allow unnamed files and still be
// unable to name them later. The probe file is removed again.
bool TThreadClientSocket::UnnamedFilesWork(const std::string& folder) {
  platform::File file;
  if (!OpenMakingFolder(folder, [&] { return file.TryOpenUnnamed(folder).ok(); })) return false;
  const std::string probe = PartName(folder);
  if (!file.TryLinkAs(probe)) return false;
  platform::DeleteFile(probe);
  return true;
}

// The direct way, on the session's own thread, and with a named part file. It sets the same
// members as the writer thread does, such as conn_.messageFile, so the two must not work at the
// same time.
bool TThreadClientSocket::DownloadMessage(const char* protocol, const char* extension,
                                          const std::function<bool(const MessageWriter&)>& receive) {
  const std::string ioError = std::string(protocol) + " Client File I/O error";
  conn_.messageFile.clear();
  writeFailed_ = false;
  const std::string folder = TempMessageFolder();
  platform::File file;
  std::string part;
  if (!OpenDownloadFile(file, part, folder, ioError, false)) return false;
  bool ok = false;
  uint64_t size = 0;
  try {
    // After a failed write (logged) the rest of the message is read and
    // dropped.
    ok = receive([&](const std::string& bytes) {
      // Returning instead of stopping keeps the protocol in step: the receiver still reads up to
      // the message's end, and the next command gets its own answer.
      if (writeFailed_) return;
      if (!file.TryWrite(bytes)) {
        Log(ioError, true, true);
        writeFailed_ = true;
      } else {
        size += bytes.size();
      }
    });
  } catch (const std::exception&) {
    ok = false;
  }
  // The receiver may report success although the disk failed, so the write error has the last
  // word.
  if (writeFailed_) ok = false;
  if (ok) return NameDownloadFile(file, part, folder, extension, size, ioError);
  file.Close();
  platform::DeleteFile(part);
  return false;
}

// ---- the writer thread ----

struct TThreadClientSocket::DownloadWriter {
  // One message is a kBegin, any number of kBytes and then kEnd or kAbort, in that order. The
  // number is set on kBegin only, and the writer remembers it until the end.
  struct Piece {
    enum Kind : uint8_t { kBegin, kBytes, kEnd, kAbort, kStop } kind = kBytes;
    int32_t number = 0;
    std::string bytes;  // kBytes: the message's; kEnd: the UIDL key
  };
  // Pieces without bytes (a message's begin and end) count this much
  // against the queue's room, so tiny messages cannot pile up unbounded.
  static constexpr size_t kPieceCost = 256;
  static constexpr size_t kWakeBytes = 256 * 1024;

  std::string protocol, extension, uidlFile, folder, ioError;
  // Downloads are written to files without a name, named once whole (one
  // rename fewer); where the folder's file system cannot, to ".part" files.
  bool unnamed = false;
  std::mutex mu;
  std::condition_variable work, room, done;
  std::deque<Piece> queue;
  size_t queued = 0;  // bytes and piece costs in the queue
  // Pieces put into the queue and pieces fully handled. They are equal exactly when nothing is
  // queued or in work, which an empty queue alone would not show, as the writer takes whole
  // batches out.
  uint64_t pushed = 0, finished = 0;
  // Who sleeps: a wake-up is sent only then (each costs a system call).
  bool writerWaits = false, readerWaits = false, drainWaits = false;
  std::vector<QueuedOutcome> outcomes;
  std::thread thread;

  static size_t Cost(const Piece& p) { return p.bytes.size() + kPieceCost; }
  // Blocks the session while the queue is full, which holds back reading from the server when the
  // disk is slower.
  void Push(Piece p) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> l(mu);
      // Room is tested before the piece is added, so the limit can be passed by one piece, and a
      // piece larger than the whole limit still gets through.
      if (queued >= kWriterQueueBytes) {
        readerWaits = true;
        room.wait(l, [&] { return queued < kWriterQueueBytes; });
        readerWaits = false;
      }
      // A message of 100 bytes with a 20-character key costs 256 + 356 + 276 = 888, not 120.
      queued += Cost(p);
      // A sleeping writer is woken once a message is complete (or enough
      // of a long one came), not for each piece: fewer wake-ups, bigger
      // batches.
      wake = writerWaits && ((p.kind != Piece::kBegin && p.kind != Piece::kBytes) ||
                             queued >= kWakeBytes);
      queue.push_back(std::move(p));
      ++pushed;
    }
    if (wake) work.notify_one();
  }
};

// An earlier writer is finished first, so there is at most one. The folder and the unnamed-file
// test are settled before the thread starts, which then reads them without a lock.
void TThreadClientSocket::StartDownloadWriter(const char* protocol, const char* extension,
                                              std::string uidlFile) {
  StopDownloadWriter();
  writer_ = std::make_unique<DownloadWriter>();
  DownloadWriter& w = *writer_;
  w.protocol = protocol;
  w.extension = extension;
  w.uidlFile = std::move(uidlFile);
  w.folder = TempMessageFolder();
  w.ioError = std::string(protocol) + " Client File I/O error";
  w.unnamed = UnnamedFilesWork(w.folder);
  w.thread = std::thread([this] { WriterLoop(); });
}

void TThreadClientSocket::BeginQueuedDownload(int32_t number) {
  DownloadWriter::Piece p;
  p.kind = DownloadWriter::Piece::kBegin;
  p.number = number;
  writer_->Push(std::move(p));
}

void TThreadClientSocket::QueueDownloadBytes(std::string bytes) {
  DownloadWriter::Piece p;
  p.kind = DownloadWriter::Piece::kBytes;
  p.bytes = std::move(bytes);
  writer_->Push(std::move(p));
}

// The key is written to the UIDL file only after delivery; an empty key writes none.
void TThreadClientSocket::EndQueuedDownload(std::string uidlKey) {
  DownloadWriter::Piece p;
  p.kind = DownloadWriter::Piece::kEnd;
  p.bytes = std::move(uidlKey);
  writer_->Push(std::move(p));
}

void TThreadClientSocket::AbortQueuedDownload() {
  DownloadWriter::Piece p;
  p.kind = DownloadWriter::Piece::kAbort;
  writer_->Push(std::move(p));
}

// Hands over the outcomes gathered so far, in queue order, and empties the list. Without wait it
// does not block for the writer, and messages still in work turn up in a later call.
std::vector<TThreadClientSocket::QueuedOutcome> TThreadClientSocket::WaitForQueuedDownloads(
    bool wait) {
  if (!writer_) return {};
  DownloadWriter& w = *writer_;
  std::unique_lock<std::mutex> l(w.mu);
  if (wait && w.finished != w.pushed) {
    // A sleeping writer is not woken for a lone begin or bytes piece, so the drain has to wake it
    // or would wait forever.
    if (w.writerWaits) w.work.notify_one();
    w.drainWaits = true;
    w.done.wait(l, [&] { return w.finished == w.pushed; });
    w.drainWaits = false;
  }
  return std::exchange(w.outcomes, {});
}

// Outcomes not yet collected are dropped here, so callers that need them call
// WaitForQueuedDownloads first. The stop piece follows the drain, so it is the last in the queue.
void TThreadClientSocket::StopDownloadWriter() {
  if (!writer_) return;
  WaitForQueuedDownloads();
  DownloadWriter::Piece p;
  p.kind = DownloadWriter::Piece::kStop;
  writer_->Push(std::move(p));
  writer_->thread.join();
  writer_.reset();
}

// A failure spoils one message, not the loop: failed makes the rest of its bytes be skipped, and
// the next kBegin starts afresh.
void TThreadClientSocket::WriterLoop() {
  using Piece = DownloadWriter::Piece;
  DownloadWriter& w = *writer_;
  const ClientDeliveryHookSet& hooks = ClientDeliveryHooks();
  platform::File file;
  std::string part;
  bool failed = false;
  uint64_t size = 0;
  int32_t number = 0;
  auto dropFile = [&] {
    file.Close();
    if (!part.empty()) platform::DeleteFile(part);
    part.clear();
  };
  std::deque<Piece> batch;
  std::vector<QueuedOutcome> done;
  bool stop = false;
  while (!stop) {
    // All that is queued at once: one lock (and at most one wake-up) per
    // batch, not per piece.
    {
      std::unique_lock<std::mutex> l(w.mu);
      if (!done.empty()) {
        for (QueuedOutcome& o : done) w.outcomes.push_back(o);
        done.clear();
      }
      // Counted only after the batch was handled, and under the same lock that published its
      // outcomes. A reader that sees finished equal to pushed therefore finds every outcome in the
      // list.
      w.finished += batch.size();
      batch.clear();
      const bool wakeDrain = w.drainWaits && w.finished == w.pushed;
      if (wakeDrain) w.done.notify_all();
      if (w.queue.empty()) {
        w.writerWaits = true;
        w.work.wait(l, [&] { return !w.queue.empty(); });
        w.writerWaits = false;
      }
      // Emptying the queue frees its room at once, so the session can fill it again while this
      // batch is written. Memory can thus hold about two queues' worth.
      batch.swap(w.queue);
      w.queued = 0;
      if (w.readerWaits) w.room.notify_one();
    }
    for (Piece& p : batch) {
      if (p.kind == Piece::kStop) {
        stop = true;
        break;
      }
      bool ended = false;
      QueuedOutcome outcome;
      try {
        switch (p.kind) {
          case Piece::kBegin:
            // Removes what is left of a message that never reached its end, for instance after an
            // exception.
            dropFile();
            number = p.number;
            size = 0;
            conn_.messageFile.clear();
            if (hooks.clearDownloadMessageState) hooks.clearDownloadMessageState(conn_);
            failed = !OpenDownloadFile(file, part, w.folder, w.ioError, w.unnamed);
            break;
          case Piece::kBytes:
            if (failed) break;
            if (file.TryWrite(p.bytes)) {
              size += p.bytes.size();
            } else {
              Log(w.ioError, true, true);
              failed = true;
            }
            break;
          // An aborted message is counted as failed but yields no outcome, unlike kEnd.
          case Piece::kAbort:
            dropFile();
            CountMessage(false);
            break;
          default: {  // kEnd
            // Set before the work, so that a message whose delivery throws is still reported.
            ended = true;
            outcome.number = number;
            const bool named = !failed && NameDownloadFile(file, part, w.folder,
                                                          w.extension.c_str(), size, w.ioError);
            if (named) part.clear();
            if (!named) {
              dropFile();
              CountMessage(false);
              break;
            }
            outcome.stored = true;
            CountMessage(true);
            const int32_t stamp = static_cast<int32_t>(downloadedStamp_);
            const int32_t bytes = static_cast<int32_t>(downloadedSize_);
            outcome.delivered = Deliver();
            // The key is recorded after delivery and not before: if delivery fails, the message is
            // not noted as fetched and can be downloaded again.
            if (outcome.delivered && !p.bytes.empty() && hooks.appendUIDL)
              hooks.appendUIDL(w.uidlFile, p.bytes, stamp, bytes);
            break;
          }
        }
      } catch (const std::exception& e) {
        // A delivery that threw leaves the message on the server, and this
        // copy goes.
        Log(w.protocol + " Client " + e.what(), true, true);
        // The stored file is deleted only if delivery had not succeeded. An exception from
        // appendUIDL comes after that, so a delivered message is kept.
        if (p.kind == Piece::kEnd) {
          if (outcome.stored && !outcome.delivered && !conn_.messageFile.empty())
            platform::DeleteFile(conn_.messageFile);
        } else {
          dropFile();
          failed = true;
        }
      }
      if (ended) done.push_back(outcome);
      p.bytes = std::string();  // the memory goes back now, not with the batch
    }
  }
  // Cleans up a message that was begun but neither ended nor aborted before the stop.
  dropFile();
}

void TThreadClientSocket::CountMessage(bool ok) {
  if (!p_.host) return;
  if (imap_) ++(ok ? p_.host->imapDownloaded : p_.host->imapFailed);
  else ++(ok ? p_.host->pop3Downloaded : p_.host->pop3Failed);
}

// False means the local copy was deleted. Without a hook the file stays where it was stored and
// the result is true, so the message counts as delivered.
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
