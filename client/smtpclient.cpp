#include "client/smtpclient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

#include "client/sessionloop.h"
#include "core/address.h"
#include "core/codecs.h"
#include "core/digest.h"
#include "core/hosts.h"
#include "core/sockets.h"
#include "core/state.h"
#include "core/strings.h"
#include "core/tls.h"
#include "platform/codepage.h"
#include "platform/net.h"

namespace client {

SmtpClientSettings& SmtpSettings() { return core::ModuleState<SmtpClientSettings>(); }

std::string GetRecipientItem(const std::string& list, int32_t index) {
  std::string l = list;
  if (l.find(';') == std::string::npos) l += ';';
  if (index < 0) return {};
  size_t start = 0;
  for (int32_t k = 0; k < index; k++) {
    const size_t semi = l.find(';', start);
    if (semi == std::string::npos) return {};
    start = semi + 1;
  }
  const size_t end = l.find(';', start);
  if (end == std::string::npos) return {};
  return l.substr(start, end - start);
}

std::vector<std::string> RecipientEntries(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = core::Trim(std::string_view(list).substr(start, end - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

bool EhloExtensions::Offers(const std::string& mechanism) const {
  return std::find(mechanisms.begin(), mechanisms.end(), mechanism) != mechanisms.end();
}

EhloExtensions ParseEhloReply(const std::string& whole) {
  EhloExtensions ext;
  size_t start = 0;
  bool first = true;
  while (start < whole.size()) {
    size_t end = whole.find('\n', start);
    if (end == std::string::npos) end = whole.size();
    std::string line = whole.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "250-KEYWORD params" or "250 KEYWORD params"; the first line greets.
    if (line.size() < 4 || (line[3] != '-' && line[3] != ' ')) continue;
    if (first) {
      first = false;
      continue;
    }
    std::vector<std::string> words;
    std::string_view rest = std::string_view(line).substr(4);
    size_t p = 0;
    while (p < rest.size()) {
      while (p < rest.size() && (rest[p] == ' ' || rest[p] == '\t')) p++;
      size_t q = p;
      while (q < rest.size() && rest[q] != ' ' && rest[q] != '\t') q++;
      if (q > p) words.push_back(platform::AsciiUpperCase(rest.substr(p, q - p)));
      p = q;
    }
    if (words.empty()) continue;
    if (words[0] == "STARTTLS") {
      ext.startTls = true;
    } else if (words[0] == "AUTH") {
      ext.auth = true;
      ext.mechanisms.insert(ext.mechanisms.end(), words.begin() + 1, words.end());
    }
  }
  return ext;
}

namespace {

constexpr size_t kCommandMax = 255;
constexpr size_t kHeloLineMax = 132;
constexpr size_t kMailLineMax = 137;
constexpr size_t kShortFieldMax = 127;
// The longest reply line kept (the rest of a longer line is read and
// dropped) and the most bytes one reply, all its lines, may take: a longer
// reply is refused. The EHLO reply's lines are kept whole for the
// capability search; a server's reply of a few KB at most is normal.
constexpr size_t kReplyMax = 1000;
constexpr size_t kReplyBytesMax = 65536;
constexpr size_t kReadPiece = 4096;
constexpr size_t kDataBlock = 65536;
constexpr uint8_t kTlsMethod = 1;

// Protocol states of the connection record.
enum State : uint8_t {
  kHeloAnswered = 0,
  kRecipients = 1,
  kLastRecipient = 2,
  kDataAnswered = 3,
  kDataSent = 4,
  kQuitSent = 6,
  kGreetHelo = 7,
  kGreetEhlo = 8,
};

// Ends the session (the socket is closed); caught in Run.
struct SessionAbort {};

// The response of a send that an exception ended: "The session failed:
// <what the exception says>".
std::string FailureText(std::exception_ptr failure) {
  std::string why = "an exception of an unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {  // only its text is wanted here; the type has none
  }
  return std::string(kSessionFailed) + why;
}

class Session {
 public:
  Session(const std::string& host, const std::vector<std::string_view>& message, const std::string& mailFrom,
          const std::string& recipients, const std::string& helo, const std::string& userName,
          const std::string& password)
      : user_(userName), password_(password), message_(message) {
    from_ = core::NormalizeAddress(mailFrom.empty() ? std::string("<>") : mailFrom);
    if (from_.size() > kShortFieldMax) from_.resize(kShortFieldMax);
    recipients_ = RecipientEntries(core::Trim(recipients));
    if (recipients_.empty()) recipients_.emplace_back();
    core::SplitHostPort(host, 25, ip_, host_, port_);
    authWanted_ = !user_.empty();
    state_ = authWanted_ ? kGreetEhlo : kGreetHelo;
    helo_ = helo.empty() ? std::string("localhost") : helo;
    if (helo_.size() > kShortFieldMax) helo_.resize(kShortFieldMax);
    static constexpr std::string_view kEnd = "\r\n.\r\n";
    // The last bytes of the text, across its chunks.
    std::string last;
    for (auto chunk = message_.rbegin(); chunk != message_.rend() && last.size() < kEnd.size(); ++chunk) {
      const size_t n = std::min(chunk->size(), kEnd.size() - last.size());
      last.insert(0, chunk->substr(chunk->size() - n));
    }
    if (last != kEnd) endMark_ = kEnd;
    waitMs_ = SmtpSettings().replyWaitMs;
    socket_.Timeout = waitMs_;  // sends and the TLS handshake wait as long as a reply
  }
  ~Session() {
    io_.Forget();
    core::SSLFreeContext(tlsContext_);
  }

  // The target's address, looked up on the caller's thread (a name lookup
  // would hold up every session of the loop); false when it does not
  // resolve.
  bool Resolve() { return socket_.PrepareConnect(host_, ip_, port_) == 0; }

  // The session (after Resolve), on a session loop until it goes to TLS;
  // nothing escapes.
  SessionTask<void> Run(std::shared_ptr<SessionRun> run) {
    run_ = std::move(run);
    try {
      int connect = socket_.StartConnect();
      if (connect == EINPROGRESS) {
        io_.Attach(socket_.Handle);
        connect = co_await IoWait(io_, IoWait::kWrite, waitMs_) ? socket_.FinishConnect() : -1;
      }
      if (connect != 0) {
        CloseSocket(false);
        co_return;
      }
      io_.Attach(socket_.Handle);
      connected_ = true;
      // Every command and the data's last segment leave at once: a reply
      // is awaited after each.
      platform::NetSetNoDelay(socket_.Handle, true);
      while (socket_.Connected && !ended_) {
        co_await ReadReply();
        co_await NextStep();
      }
    } catch (const SessionAbort&) {
    } catch (...) {  // the session's boundary: any failure ends the session, its cause kept
      failure_ = FailureText(std::current_exception());
    }
    current_.clear();
    CloseSocket(false);
  }

  bool connected() const { return connected_; }
  bool usedTls() const { return tlsUsed_; }
  bool accepted() const { return accepted_; }
  const std::string& lastReply() const { return lastReply_; }
  // Why the session ended early by an exception; "" when it did not.
  const std::string& failure() const { return failure_; }

 private:
  [[noreturn]] void Abort() {
    ended_ = true;
    CloseSocket(false);
    throw SessionAbort{};
  }

  // Out of the loop's set first: see LoopSocket.
  void CloseSocket(bool reset) {
    io_.Forget();
    if (reset && socket_.Connected)
      socket_.CloseByReset();
    else if (socket_.Handle != -1)
      socket_.Close();
  }

  using Clock = std::chrono::steady_clock;

  // Milliseconds left until `deadline`, 0 when it has passed.
  static uint32_t MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
  }

  // One receive by `deadline`; 0 when the connection ended or the time
  // passed. On the loop the socket is non-blocking and a wait for data
  // suspends the session until the data comes or the deadline passes. The
  // receive is tried once the loop has seen data come: a reply is never
  // there the moment its command has gone.
  SessionTask<int> Receive(char* buf, int size, Clock::time_point deadline) {
    if (LoopSocket::OnLoop()) {
      for (;;) {
        const uint32_t left = MsLeft(deadline);
        if (left == 0 || !co_await IoWait(io_, IoWait::kRead, left)) co_return 0;
        const long n = platform::NetRecv(socket_.Handle, buf, static_cast<size_t>(size));
        // Less than asked for: nothing more waits (more data that comes
        // later is seen by the loop, and so is a close that came with it).
        if (n >= 0 && n < size) io_.Drained();
        if (n >= 0) co_return static_cast<int>(n);
        const int error = platform::NetLastError();
        if (error != EAGAIN && error != EWOULDBLOCK) co_return 0;
        io_.Drained();
      }
    }
    // A plain socket's receive waits as long itself (its receive time-out
    // is the reply wait), without a poll before every read.
    const uint32_t left = MsLeft(deadline);
    if (left == 0 || (socket_.TLSSession && !socket_.WaitForData(left))) co_return 0;
    co_return socket_.ReceiveBuf(buf, size);
  }

  // Takes the bytes of the next line from what was read, up to its LF (a
  // bare LF ends a line as CR LF does); true once the line is whole, in
  // `line_` without its line end and cut to kReplyMax bytes.
  bool TakeLine() {
    const char* from = in_ + inAt_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', inEnd_ - inAt_));
    const size_t n = lf ? static_cast<size_t>(lf - from) : inEnd_ - inAt_;
    if (line_.size() < kReplyMax + 1) line_.append(from, std::min(n, kReplyMax + 1 - line_.size()));
    inAt_ += lf ? n + 1 : n;
    if (!lf) return false;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kReplyMax) line_.resize(kReplyMax);
    return true;
  }

  // One reply, read by the reply wait however its bytes come, refused past
  // kReplyBytesMax: `current_` holds its last line, `whole_` every line
  // (each with CR LF). Bytes after the reply stay for the next one.
  SessionTask<void> ReadReply() {
    whole_.clear();
    line_.clear();
    size_t taken = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    for (;;) {
      if (inAt_ == inEnd_) {
        const int n = co_await Receive(in_, static_cast<int>(sizeof in_), deadline);
        if (n <= 0) Abort();
        inAt_ = 0;
        inEnd_ = static_cast<size_t>(n);
      }
      const size_t before = inAt_;
      const bool whole = TakeLine();
      taken += inAt_ - before;
      if (taken > kReplyBytesMax) Abort();
      if (!whole) continue;
      whole_ += line_;
      whole_ += "\r\n";
      // "250-..." continues the reply; any other line ends it.
      if (line_.size() <= 3 || line_[3] != '-') break;
      line_.clear();
    }
    current_.swap(line_);
    lastReply_ = current_;
  }

  // Bytes read past a reply and not taken yet are dropped (after STARTTLS
  // only what the TLS session carries may be read as a reply).
  void DropUnread() { inAt_ = inEnd_ = 0; }

  int ReplyCode() const {
    if (current_.size() < 3) return 0;
    int code = 0;
    for (int i = 0; i < 3; i++) {
      if (current_[i] < '0' || current_[i] > '9') return 0;
      code = code * 10 + (current_[i] - '0');
    }
    return code;
  }
  // The authentication step's reading: the leading number of the first word.
  int LeadingCode() const {
    return core::StrToNum(current_.substr(0, current_.find(' ')));
  }

  SessionTask<void> Command(std::string line, size_t max = kCommandMax) {
    if (line.size() > max) line.resize(max);
    line += "\r\n";
    co_await Write(line.data(), line.size());
  }

  // On the loop a send that finds the socket's buffer full suspends the
  // session until there is room or the reply wait ends.
  SessionTask<void> Write(const char* data, size_t size) {
    size_t done = 0;
    const bool onLoop = LoopSocket::OnLoop();
    while (done < size) {
      if (!socket_.Connected || ended_) Abort();
      if (onLoop) {
        const long n = platform::NetSend(socket_.Handle, data + done, size - done);
        if (n < 0) {
          const int error = platform::NetLastError();
          if ((error != EAGAIN && error != EWOULDBLOCK) || !co_await IoWait(io_, IoWait::kWrite, waitMs_))
            Abort();
          continue;
        }
        if (n == 0) Abort();
        done += static_cast<size_t>(n);
        continue;
      }
      const int n = socket_.SendBuf(data + done, static_cast<int>(size - done));
      if (n <= 0) Abort();
      done += static_cast<size_t>(n);
    }
  }

  // The message in blocks of 64 KB: its chunks (and the end-of-data mark
  // when the text lacks it) are copied in order to the session's one block
  // buffer, which is handed to the socket in one write (repeated for what a
  // write leaves) whenever it is full and at the end. The chunks are the
  // caller's, who waits for the session. Writes of a few KB would cost a
  // system call and a loopback segment each.
  SessionTask<void> SendData() {
    std::string block;
    block.reserve(kDataBlock);
    for (size_t c = 0; c <= message_.size(); c++) {
      std::string_view chunk = c < message_.size() ? message_[c] : endMark_;
      while (!chunk.empty()) {
        const size_t n = std::min(kDataBlock - block.size(), chunk.size());
        block.append(chunk.substr(0, n));
        chunk.remove_prefix(n);
        if (block.size() == kDataBlock) {
          co_await Write(block.data(), block.size());
          block.clear();
        }
      }
    }
    if (!block.empty()) co_await Write(block.data(), block.size());
  }

  SessionTask<void> Ehlo() { co_await Command("EHLO " + helo_, kHeloLineMax); }

  // RFC 3207: after the EHLO reply offered STARTTLS, credentials go only
  // over TLS with a certificate that names the server. A failure ends the
  // session. OpenSSL keeps per-thread state that only the end of the
  // thread frees: the session leaves the loop for a thread of its own.
  SessionTask<void> SwitchToTls() {
    co_await Command("STARTTLS");
    co_await ReadReply();
    if (ReplyCode() != 220) Abort();
    DropUnread();
    tlsUsed_ = true;
    co_await LeaveLoop(io_, run_);
    socket_.SetupHandle(socket_.Handle);  // blocking, with the reply wait as its time-outs
    if (!core::CreateSSLClientContext(kTlsMethod, tlsContext_)) Abort();
    const int handshake = socket_.StartTLS(tlsContext_, host_);
    bool accepted = false;
    int verify = 0;
    if (handshake <= 0 || !core::CheckPeerCertificate(host_.empty() ? ip_ : host_, socket_.TLSSession,
                                                      handshake, nullptr, accepted, verify))
      Abort();
    co_await Ehlo();
    co_await ReadReply();
    const int code = ReplyCode();
    if (code != 250) Abort();
  }

  SessionTask<bool> Authenticate(const EhloExtensions& ext) {
    if (!ext.auth) co_return true;
    if (ext.Offers("CRAM-MD5")) {
      co_await Command("AUTH CRAM-MD5");
      co_await ReadReply();
      if (LeadingCode() / 100 != 3) co_return false;
      const std::string challenge = core::Base64Decode(core::ExtractField(current_, 1, ' '));
      co_await Command(core::Base64Encode(user_ + " " + core::HMACMD5(password_, challenge)));
    } else if (ext.Offers("LOGIN")) {
      co_await Command("AUTH LOGIN");
      co_await ReadReply();
      if (LeadingCode() / 100 != 3) co_return false;
      co_await Command(core::Base64Encode(user_));
      co_await ReadReply();
      if (LeadingCode() / 100 != 3) co_return false;
      co_await Command(core::Base64Encode(password_));
    } else if (ext.Offers("PLAIN")) {
      co_await Command("AUTH PLAIN " +
                       core::Base64Encode(std::string(1, '\0') + user_ + std::string(1, '\0') + password_));
    } else {
      co_return false;
    }
    co_await ReadReply();
    co_return LeadingCode() / 100 == 2;
  }

  SessionTask<void> NextStep() {
    const int code = ReplyCode();
    switch (state_) {
      case kGreetHelo:
      case kGreetEhlo:
        if (code != 220 && code != 250) Abort();
        if (state_ == kGreetEhlo) co_await Ehlo();
        else co_await Command("HELO " + helo_, kHeloLineMax);
        rcptCount_ = 0;
        state_ = kHeloAnswered;
        co_return;
      case kHeloAnswered:
        if (code != 220 && code != 250) Abort();
        if (authWanted_) {
          EhloExtensions ext = ParseEhloReply(whole_);
          if (ext.startTls) {
            co_await SwitchToTls();
            ext = ParseEhloReply(whole_);
          }
          if (!co_await Authenticate(ext)) Abort();
        }
        co_await Command("MAIL From:" + from_, kMailLineMax);
        rcptCount_ = 0;
        state_ = kRecipients;
        co_return;
      case kRecipients:
        // 251 (user not local; will forward) accepts a recipient as 250 does.
        if (code != 250 && !(code == 251 && rcptCount_ > 0)) Abort();
        rcptCount_++;
        co_await Command("RCPT To:" + recipients_[rcptCount_ - 1]);
        if (rcptCount_ >= recipients_.size()) state_ = kLastRecipient;
        co_return;
      case kLastRecipient:
        if (code != 250 && code != 251) Abort();
        co_await Command("DATA");
        state_ = kDataAnswered;
        co_return;
      case kDataAnswered:
        if (code != 354) Abort();
        co_await SendData();
        state_ = kDataSent;
        co_return;
      case kDataSent:
        if (code != 250) Abort();
        accepted_ = true;
        co_await Command("QUIT");
        state_ = kQuitSent;
        co_return;
      case kQuitSent:
        // The normal end, without unwinding. The server has answered QUIT,
        // so nothing is left to say: the connection is reset rather than
        // wound down (an abort closes in order). One connection per message
        // would otherwise leave a TIME_WAIT entry per message, and two more
        // segments, at the server.
        ended_ = true;
        CloseSocket(true);
        co_return;
      default:
        Abort();
    }
  }

  core::TCustomWinSocket socket_;
  LoopSocket io_;  // the socket as the loop knows it
  std::shared_ptr<SessionRun> run_;
  core::SSLContext tlsContext_ = nullptr;
  std::string host_, ip_;
  uint16_t port_ = 25;
  std::string user_, password_;
  std::string helo_, from_;
  std::vector<std::string> recipients_;
  const std::vector<std::string_view>& message_;  // the caller waits for the session
  std::string_view endMark_;
  std::string current_, whole_, lastReply_;
  std::string failure_;  // why an exception ended the session
  std::string line_;        // the reply line being read
  char in_[kReadPiece];     // bytes received; in_[inAt_, inEnd_) not yet taken
  size_t inAt_ = 0, inEnd_ = 0;
  uint8_t state_ = kGreetHelo;
  size_t rcptCount_ = 0;
  uint32_t waitMs_ = 60000;
  bool authWanted_ = false, accepted_ = false, connected_ = false, ended_ = false, tlsUsed_ = false;
};

}  // namespace

bool SendSMTPMessage(std::string& response, const std::string& host, const std::string& message,
                     const std::string& mailFrom, const std::string& recipients,
                     const std::string& helo, const std::string& userName,
                     const std::string& password) {
  return SendSMTPMessage(response, host, std::vector<std::string_view>{message}, mailFrom, recipients, helo,
                         userName, password);
}

bool SendSMTPMessage(std::string& response, const std::string& host,
                     const std::vector<std::string_view>& message, const std::string& mailFrom,
                     const std::string& recipients, const std::string& helo,
                     const std::string& userName, const std::string& password) {
  response.clear();
  try {
    Session session(host, message, mailFrom, recipients, helo, userName, password);
    if (session.Resolve()) {
      const std::shared_ptr<SessionRun> run = NewSessionRun();
      SessionTask<void> task = session.Run(run);
      RunSession(task, run);
    }
    // Data the server accepted stays sent whatever ended the session after.
    if (session.accepted()) return true;
    if (!session.failure().empty()) {
      response = session.failure();
      return false;
    }
    if (!session.connected()) {
      response = "Could not connect to host " + host.substr(0, 255);
      return false;
    }
    response = session.lastReply();
    return false;
  } catch (...) {  // SendMail's boundary: a failure to start or run the session is a failed send
    response = FailureText(std::current_exception());
    return false;
  }
}

}  // namespace client
