// The download client threads: the shared base of the IMAP client
// (store/imapclient.h) and the POP3 client (store/pop3client.h), the
// connection record a session works on, the optional state of the service
// hosting them, and the calls into message delivery.
//
// A thread logs into a remote server with the credentials of a
// remote-account record and runs in one of four modes: 0 download for a
// remote account, 1 an awaited login check, 2 the first and 3 the final
// pass of a mailbox migration. It starts once fully built. In run mode 1
// the creator waits for it (WaitFor) and deletes it; in the other modes it
// deletes itself when its session ends. StopClientThreads ends every
// running session and waits for the threads.
//
// Credentials never go out in clear once STARTTLS (STLS) was offered and
// allowed: a refused or failed start, or a peer certificate that does not
// verify, ends the session before any login.
#pragma once
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sessions.h"
#include "core/sockets.h"
#include "core/tls.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/remote.h"

namespace store {

// The longest reply a client reads before it gives up on the command.
constexpr size_t kMaxClientReply = 16u * 1024u * 1024u;
// Untagged lines one IMAP reply may hold before its tagged line.
constexpr size_t kMaxUntaggedLines = 100000;
// Time one command's answer may take (ClientThreadParams).
constexpr uint32_t kCommandTimeLimitMs = 10u * 60u * 1000u;

// The busy byte of a caller's status record, set to 0 when a session ends.
constexpr size_t kClientStatusBusyOffset = 1845;

// The shared state of a hosting service (none inside this library).
struct TClientHostState {
  core::SSLContext tlsContext = nullptr;
  // Changed under global lock 0.
  std::vector<const void*> imapThreads, pop3Threads;
  int32_t imapHighWater = 0, imapTotal = 0, pop3HighWater = 0, pop3Total = 0;
  // Shared by every client thread of the host.
  std::atomic<int64_t> imapSent{0}, imapReceived{0}, pop3Sent{0}, pop3Received{0};
  std::atomic<int32_t> imapDownloaded{0}, imapFailed{0}, pop3Downloaded{0}, pop3Failed{0};
};

// One element of a UIDL list: the unique id (at most 127 characters) and,
// in a saved list, the download stamp (packed file date-time) and size.
struct TUIDLRecord {
  std::string uid;
  int32_t stamp = 0;
  int32_t size = 0;
};
using TUIDLList = std::vector<TUIDLRecord>;

// The connection record of one session (delivery's TPOP3ClientConnection,
// kept in memory only).
class TPOP3ClientConnection {
 public:
  uint8_t state = 0;
  std::string greetingStamp;  // the greeting from "<" to ">"
  std::string messageFile;    // the message being downloaded
  std::string lineBuffer;     // received, not yet consumed
  platform::Record remote{kRemoteAccountSize};
  std::string alias, domain;  // target of a first migration pass
  std::string currentFolder;  // the converted name of the folder downloaded
  int32_t migratedMessages = 0;
  // Where delivery stores the messages of a download folder account (a
  // migration's messages), relative to the mail folder unless absolute.
  std::string downloadFolder;
  // Delivery's own state of the session (delivery/downloaded.h).
  std::any deliveryState;
};

// Calls into message delivery. Each may be empty: then the UIDL lists stay
// empty, every uid is new, nothing is appended, a downloaded message stays
// in the temporary folder (logged), the download folder is
// downloadFolder + current folder, and nothing is reset.
struct ClientDeliveryHookSet {
  // From a file (text = its name) or a server's UIDL reply (count = STAT).
  std::function<void(const std::string& text, int count, bool fromFile, TUIDLList& list)>
      loadUIDLList;
  // True (new) when uid is empty or not in the list; else its stamp and size.
  std::function<bool(const std::string& uid, const TUIDLList& list, int32_t& stamp,
                     int32_t& size)>
      isNewUIDL;
  std::function<void(const std::string& file, const std::string& uid, int32_t stamp,
                     int32_t size)>
      appendUIDL;
  // False: the delivery failed and the message is to be fetched again
  // (kept on the server, its UID not recorded).
  std::function<bool(TPOP3ClientConnection&, uint8_t deliveryByte, core::TCustomWinSocket*,
                     int runMode)>
      deliverDownloadedMessage;
  std::function<std::string(const TPOP3ClientConnection&)> getDownloadFolderPath;
  std::function<void(TPOP3ClientConnection&)> clearDownloadMessageState;
};
ClientDeliveryHookSet& ClientDeliveryHooks();

// "*** label messages bytes hh:nn:ss result".
std::string FormatDownloadLogLine(const std::string& label, int32_t messages, int64_t bytes,
                                  const std::string& result, platform::DateTime elapsed);

// What a creator hands to a new thread.
struct ClientThreadParams {
  std::string hostName, ip;
  uint16_t port = 0;
  platform::Record remote{kRemoteAccountSize};
  uint8_t tlsMode = 0;   // 1 TLS at once, 2 none, else STARTTLS when offered and allowed
  uint8_t runMode = 0;   // 0 download, 1 login check, 2 first pass, 3 final pass
  platform::RecordView status;         // optional caller record (busy byte)
  TClientHostState* host = nullptr;    // optional
  std::string downloadFolder;
  // The longest one command's answer may take to arrive whole, however
  // steadily its bytes come (a server that drips bytes never reaches the
  // socket time-out).
  uint32_t commandTimeLimitMs = kCommandTimeLimitMs;
};

class TThreadClientSocket {
 public:
  virtual ~TThreadClientSocket();
  TThreadClientSocket(const TThreadClientSocket&) = delete;
  TThreadClientSocket& operator=(const TThreadClientSocket&) = delete;

  // Run mode 1: waits for the end and answers the return value (1 logged in).
  int WaitFor();
  // Ends the session at the next turn (any thread).
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

 protected:
  TThreadClientSocket(bool imap, ClientThreadParams params);
  // Starts the thread; the most derived factory calls it.
  void Start();
  virtual void Execute() = 0;

  // ---- shared session work ----
  // Connects; false (session ended, logged) on failure.
  bool Connect();
  void EndSession();
  void FinishSession();
  // Sends all bytes; false ends the session.
  bool SendRaw(const std::string& bytes);
  // Receives what is waiting, appending at most `max` bytes to `into`;
  // false (session ended) on a time-out or a closed connection.
  bool ReceiveSome(std::string& into, size_t max);
  // Starts the clock of one command's answer (ReceiveSome ends the session
  // once commandTimeLimitMs has passed).
  void StartCommandClock();
  bool Running() const { return !terminated_ && socket_.Connected; }
  // Starts TLS with the host's context, then checks the peer. False: logged.
  bool StartTLSChecked();
  // Whether the capabilities offer `word` (STARTTLS, STLS), it is allowed,
  // the host has a TLS context and TLS is not on yet.
  bool StartTLSOffered(const std::string& capabilities, const char* word) const;
  // The server's answer to STARTTLS/STLS: a refusal ends the session (no
  // credential in clear); else bytes received so far are dropped and TLS
  // starts. False when the session ended.
  bool AnswerStartTLS(bool accepted, const char* command);
  void Log(const std::string& text, bool system, bool error = false, uint8_t kind = 1);
  uint32_t TimeoutMs() const;
  std::string UIDLFile() const;
  // The temporary folder downloads are written into ("\"-terminated).
  std::string TempMessageFolder() const;
  std::string DownloadFolderPath() const;
  // In delete mode, the UIDL keys of the messages delivered and marked for
  // deletion whose deletion the server has not yet confirmed (POP3 DELE
  // and IMAP deletion marks take effect only when the session ends): a
  // run after a killed one skips them and deletes them again. The work
  // file's name with ".dele", else a name of the account's own in the
  // configuration folder. The file goes once the server confirmed.
  std::string PendingDeletionsFile() const;
  // Removes the private download files of killed sessions from the
  // temporary folder: those unwritten for longer than a live session
  // waits for the server.
  void SweepKilledDownloads() const;
  bool Deliver();
  void CountMessage(bool ok);
  // Downloads one message into a new file of the temporary folder ending
  // in `extension`, named in conn_.messageFile: `receive` reads it from the
  // server, hands its bytes in order to the writer it gets, and answers
  // whether it came whole (or throws to give up). The bytes go to a private
  // ".part" file that gets the unique name once complete. A file that
  // cannot be opened or written is logged as "<protocol> Client File I/O
  // error" (after a failed write the rest of the message is still read,
  // so the session stays in step; writeFailed_ tells); a message that did
  // not come whole or was not written leaves no file (and conn_.messageFile
  // empty). True counts the message.
  using MessageWriter = std::function<void(const std::string& bytes)>;
  bool DownloadMessage(const char* protocol, const char* extension,
                       const std::function<bool(const MessageWriter&)>& receive);

  // ---- downloads written beside the reading ----
  // A session that receives many messages in one reply (IMAP) hands each
  // one's bytes in order to a writer thread of its own, which does what
  // DownloadMessage does with them (a private file, named once whole:
  // without a name until then where the file system allows, else a ".part"
  // file renamed), then delivers the message (Deliver), records its UIDL
  // key and counts it, while the session reads the next one. The queue takes
  // about kWriterQueueBytes (the reader waits for room), and the writer
  // holds what it took from it, at most as much again. The writer
  // touches conn_ (but not its lineBuffer) and the counters of downloads;
  // the reader leaves them alone until WaitForQueuedDownloads.
  static constexpr size_t kWriterQueueBytes = 2u * 1024u * 1024u;
  // Starts the writer; keys given to EndQueuedDownload go to uidlFile.
  void StartDownloadWriter(const char* protocol, const char* extension, std::string uidlFile);
  // The next message, numbered for its outcome.
  void BeginQueuedDownload(int32_t number);
  void QueueDownloadBytes(std::string bytes);
  // The message came whole; a non-empty uidlKey is recorded (appendUIDL)
  // once it was delivered.
  void EndQueuedDownload(std::string uidlKey);
  // The message did not come whole: no file stays, it counts as failed.
  void AbortQueuedDownload();
  struct QueuedOutcome {
    int32_t number = 0;
    bool stored = false;     // written and named (false: kept on the server)
    bool delivered = false;  // and delivered
  };
  // Waits until the writer has done all that was queued (or, without
  // wait, does not wait); what became of each message ended since the last
  // call, in order.
  std::vector<QueuedOutcome> WaitForQueuedDownloads(bool wait = true);
  // Waits the same, then ends the writer thread (no-op without one).
  void StopDownloadWriter();

  bool imap_;
  ClientThreadParams p_;
  core::TCustomWinSocket socket_;
  TPOP3ClientConnection conn_;
  core::TSessionRecord session_;
  std::string label_;
  uint32_t threadId_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<int> returnValue_{0};
  // per session
  bool tlsActive_ = false, startTLSAllowed_ = false, skipRead_ = false, commandSent_ = false;
  std::string status_;
  platform::DateTime started_ = 0;
  int32_t messages_ = 0;
  int64_t bytes_ = 0;
  uint32_t commandCounter_ = 0;
  uint64_t commandDeadline_ = 0;  // tick count; 0: no command running
  // The last DownloadMessage failed because its file could not be written;
  // the message itself was read whole from the server.
  bool writeFailed_ = false;
  // The size and DOS time stamp of the last downloaded file.
  int64_t downloadedSize_ = 0;
  uint32_t downloadedStamp_ = 0;
  // The start of this thread's private download names.
  std::string partPrefix_;

 private:
  // A new private ".part" name in `folder`.
  std::string PartName(const std::string& folder);
  // The private file of a new download in `folder` (created when missing):
  // `part` names it, or, with unnamed, it has no name (part empty). False:
  // ioError logged.
  bool OpenDownloadFile(platform::File& file, std::string& part, const std::string& folder,
                        const std::string& ioError, bool unnamed);
  // Whether files without a name can be made and named in `folder` (tried
  // once under a private ".part" name, removed again).
  bool UnnamedFilesWork(const std::string& folder);
  // Gives a whole download of `size` bytes its unique name in `folder`
  // (conn_.messageFile, downloadedSize_, downloadedStamp_, messages_). False:
  // ioError logged, the file removed, messageFile empty.
  bool NameDownloadFile(platform::File& file, const std::string& part, const std::string& folder,
                        const char* extension, uint64_t size, const std::string& ioError);
  struct DownloadWriter;
  void WriterLoop();
  std::unique_ptr<DownloadWriter> writer_;

  void Run();
  std::thread thread_;
  bool selfDelete_ = false;
};

// Ends every running client session and waits until the threads are gone.
void StopClientThreads();
// Waits until no client thread runs; false when some still run after ms.
bool WaitForClientThreads(uint32_t ms);
// Running threads of each kind (this process).
int32_t RunningIMAPClients();
int32_t RunningPOP3Clients();

}  // namespace store
