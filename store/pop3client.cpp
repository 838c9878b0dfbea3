/*
 * Runs one POP3 session as a state machine: Execute reads a reply, and conn_.state says which step
 * that reply answers. The usual path is 1 (greeting), 0, 2 and 3 (login), 5 (STAT), 4 (UIDL), 7
 * (Download), then 6 for QUIT; 8 is QUIT after a refusal. skipRead_ lets a step run without
 * waiting for a new reply. The lists saved_, pending_ and serverList_ are filled before Download,
 * which uses them to decide what to fetch and what to delete.
 */
#include "store/pop3client.h"

#include <algorithm>

#include "core/digest.h"
#include "core/fileops.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "store/config.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

constexpr size_t kSingleLineLimit = 1000;
constexpr size_t kMessageBuffer = 65536;
constexpr size_t kMessageRead = 65536;
constexpr char kEnd[] = "\r\n.\r\n";

bool StartsOK(const std::string& s) { return platform::AsciiUpperCase(s.substr(0, 3)) == "+OK"; }

}  // namespace

TPOP3ClientThread* TPOP3ClientThread::Create(ClientThreadParams params) {
  auto* t = new TPOP3ClientThread(std::move(params));
  t->Start();
  return t;
}

bool TPOP3ClientThread::Send(const std::string& command, bool log, const std::string& logText) {
  StartCommandClock();
  if (!SendRaw(command + "\r\n")) return false;
  Log("Client session >>> " + (log ? command : logText), false);
  commandSent_ = true;
  return true;
}

// Empties the shared line buffer first, so bytes left from an earlier reply are dropped and a
// command must be answered before the next is sent. A multi-line reply that starts with "-ERR"
// ends at its first line end, because a refusal carries no end marker.
bool TPOP3ClientThread::ReadReply(bool multiLine) {
  std::string& buf = conn_.lineBuffer;
  buf.clear();
  while (true) {
    bool done = false;
    if (multiLine) {
      done = (buf.size() >= 5 && buf.compare(buf.size() - 5, 5, kEnd) == 0) ||
             (platform::AsciiUpperCase(buf.substr(0, 4)) == "-ERR" &&
              buf.find("\r\n") != std::string::npos);
    } else {
      done = buf.size() >= 2 && buf.compare(buf.size() - 2, 2, "\r\n") == 0;
      // An over-long line counts as read, with status_ empty; Execute still judges it by the first
      // three characters of reply_.
      if (!done && buf.size() >= kSingleLineLimit) {
        status_.clear();
        reply_ = buf;
        return true;
      }
    }
    if (done) {
      reply_ = buf;
      status_ = platform::AsciiUpperCase(core::ExtractField(buf, 0, ' '));
      // A bare "+OK\r\n" has no blank to split at, so its line end is still in the field and is
      // cut here.
      status_ = status_.substr(0, status_.find_first_of("\r\n"));
      Log("Client session <<< " + buf.substr(0, buf.find_first_of("\r\n")), false);
      return true;
    }
    if (buf.size() >= kMaxClientReply) {
      status_.clear();
      return false;
    }
    if (!ReceiveSome(buf, multiLine ? 65536 : kSingleLineLimit)) {
      status_.clear();
      return false;
    }
  }
}

// Keeps the text from '<' to '>', both included: "+OK ready <12.34@mail>" gives "<12.34@mail>".
// Without such a pair the earlier stamp stays.
void TPOP3ClientThread::KeepGreetingStamp() {
  const size_t lt = reply_.find('<');
  const size_t gt = lt == std::string::npos ? lt : reply_.find('>', lt);
  if (gt != std::string::npos) conn_.greetingStamp = reply_.substr(lt, gt - lt + 1).substr(0, 255);
}

bool TPOP3ClientThread::Greeting() {
  if (!StartsOK(reply_)) {
    EndSession();
    return false;
  }
  KeepGreetingStamp();
  if (!Send("CAPA") || !ReadReply(true)) return false;
  const std::string capabilities = reply_;
  conn_.state = 0;
  // The login does not depend on the CAPA answer, so a refusal of CAPA still leads on to state 0.
  // That state runs without reading, as the greeting is already used up.
  status_ = "+OK";
  skipRead_ = true;
  if (StartTLSOffered(capabilities, "STLS")) {
    if (!Send("STLS") || !ReadReply(false)) return false;
    if (!AnswerStartTLS(StartsOK(reply_), "STLS")) return false;
    status_ = "+OK";
  }
  return true;
}

void TPOP3ClientThread::Execute() {
  socket_.SetBandwidth(static_cast<uint32_t>(ConfigInt(setting::kPop3MigrationBandwidth)));
  if (Connect()) {
    while (Running()) {
      try {
        if (!skipRead_) {
          if (!ReadReply(false)) break;
          status_ = StartsOK(reply_) ? "+OK" : "-ERR";
        }
        skipRead_ = false;
        commandSent_ = false;
        std::string command;
        const bool ok = status_ == "+OK";
        const std::string login = conn_.remote.Text(raoff::kLogin, 127);
        const std::string password = conn_.remote.Text(raoff::kPassword, 127);
        const std::string uidlFile = UIDLFile();
        switch (conn_.state) {
          case 1:
            Greeting();
            break;
          case 0:
            // Without the capability step the greeting was just read: its
            // time stamp is the APOP stamp all the same.
            if (p_.tlsMode == 2) KeepGreetingStamp();
            if (!ok) {
              command = "QUIT";
              conn_.state = 8;
            } else if (conn_.remote.U8(raoff::kUseAPOP) != 0) {
              conn_.state = 3;
              Send("APOP " + login + " " + core::MD5String(conn_.greetingStamp + password, true));
            } else {
              conn_.state = 2;
              command = "USER " + login;
            }
            break;
          case 2:
            if (!ok) {
              command = "QUIT";
              conn_.state = 8;
            } else {
              conn_.state = 3;
              Send("PASS " + password, false, "PASS " + std::string(password.size(), '*'));
            }
            break;
          case 3:
            if (!ok) {
              command = "QUIT";
              conn_.state = 8;
              session_.SetStatus(3);
            } else {
              session_.SetStatus(1);
              // Run mode 1 ends after the login: confirmsDeletions_ stays false, so the pending
              // deletions file is left alone.
              if (p_.runMode == 1) {
                returnValue_ = 1;
                conn_.state = 6;
                command = "QUIT";
              } else {
                conn_.state = 5;
                command = "STAT";
              }
            }
            break;
          case 5:
            if (!ok) {
              command = "QUIT";
              conn_.state = 8;
              break;
            }
            count_ = core::StrToNum(core::ExtractField(reply_, 1, ' '));
            if (count_ <= 0) {
              if (!uidlFile.empty() && platform::IsFile(uidlFile)) platform::DeleteFile(uidlFile);
              // Nothing left on the server: no deletion is pending.
              confirmsDeletions_ = conn_.remote.U8(raoff::kKeepMessages) == 0;
              conn_.state = 6;
              command = "QUIT";
            } else {
              saved_.clear();
              pending_.clear();
              const bool keep = conn_.remote.U8(raoff::kKeepMessages) != 0;
              // In delete mode an existing UIDL file is still read, so messages it lists are not
              // fetched again.
              if ((keep || platform::IsFile(uidlFile)) && ClientDeliveryHooks().loadUIDLList)
                ClientDeliveryHooks().loadUIDLList(uidlFile, 0, true, saved_);
              if (!keep && ClientDeliveryHooks().loadUIDLList)
                ClientDeliveryHooks().loadUIDLList(PendingDeletionsFile(), 0, true, pending_);
              // Delete mode lists the UIDs too, to record what it deletes.
              conn_.state = 4;
              // State 4 sends UIDL itself, so no reply is outstanding; a read before it would wait
              // in vain.
              skipRead_ = true;
            }
            break;
          case 4: {
            if (!Send("UIDL") || !ReadReply(true)) break;
            serverList_.clear();
            const bool keep = conn_.remote.U8(raoff::kKeepMessages) != 0;
            if (StartsOK(reply_)) {
              if (ClientDeliveryHooks().loadUIDLList)
                ClientDeliveryHooks().loadUIDLList(reply_, count_, false, serverList_);
              conn_.state = 7;
              skipRead_ = true;
            } else if (!keep && saved_.empty() && pending_.empty()) {
              conn_.state = 7;  // nothing to compare: every message is new
              skipRead_ = true;
            } else {
              command = "QUIT";
              conn_.state = 8;
            }
            break;
          }
          case 7:
            Download();
            break;
          default:  // 6, 8: QUIT answered
            // The server has removed what was marked: nothing is pending.
            if (conn_.state == 6 && ok && confirmsDeletions_)
              platform::DeleteFile(PendingDeletionsFile());
            EndSession();
            break;
        }
        if (!command.empty() && !commandSent_ && Running()) Send(command);
      } catch (const std::exception& e) {
        Log(std::string("POP3 Client ") + e.what(), true, true);
        EndSession();
      }
    }
  }
  FinishSession();
}

// A new message is fetched, delivered, recorded and perhaps deleted; a known one is at most
// deleted. A failed RETR or DELE ends the session without QUIT. A POP3 server removes marked
// messages only after QUIT, so they are still there for the next run, which in delete mode
// recognises them by the pending file.
void TPOP3ClientThread::Download() {
  SweepKilledDownloads();
  const ClientDeliveryHookSet& hooks = ClientDeliveryHooks();
  const bool keep = conn_.remote.U8(raoff::kKeepMessages) != 0;
  const uint16_t max = conn_.remote.U16(raoff::kMaxMessages);
  const uint16_t days = conn_.remote.U16(raoff::kDaysToKeep);
  const std::string uidlFile = UIDLFile();
  const bool uidlExists = !uidlFile.empty() && platform::IsFile(uidlFile);
  // In keep mode a limit of 50 makes deletion the default once the server holds 50 or more
  // messages; 0 turns this off.
  const bool deleteAll = keep && max != 0 && count_ >= max;
  const std::string pendingFile = keep ? std::string() : PendingDeletionsFile();
  bool abort = false;
  for (int32_t i = 1; i <= count_ && Running(); ++i) {
    bool del = true, isNew = true;
    std::string uid;
    // Message numbers start at 1, the list at 0. A message past the end of the list has an empty
    // UID and is taken as new.
    if (static_cast<size_t>(i) <= serverList_.size()) uid = serverList_[i - 1].uid;
    int32_t seenStamp = 0, seenSize = 0;
    if (keep || uidlExists) {
      if (keep) del = deleteAll;
      isNew = uid.empty() || !hooks.isNewUIDL || hooks.isNewUIDL(uid, saved_, seenStamp, seenSize);
      // For a known message the age replaces the choice made above: with 7 days, one stamped 1
      // March 10:00 is deleted only after 8 March 10:00.
      if (!isNew && days != 0)
        del = platform::Now() >
              platform::DosStampToDateTime(static_cast<uint32_t>(seenStamp)) + days;
    }
    // Delivered by a run that ended before the server removed it.
    if (!keep && !uid.empty() && hooks.isNewUIDL &&
        !hooks.isNewUIDL(uid, pending_, seenStamp, seenSize)) {
      isNew = false;
      del = true;
    }
    if (isNew) {
      if (hooks.clearDownloadMessageState) hooks.clearDownloadMessageState(conn_);
      if (!Send("RETR " + std::to_string(i)) || !ReceiveMessage()) {
        CountMessage(false);
        abort = true;
      } else {
        CountMessage(true);
        const int32_t stamp = static_cast<int32_t>(downloadedStamp_);
        const int32_t size = static_cast<int32_t>(downloadedSize_);
        if (Deliver()) {
          // The UID is recorded before DELE is sent, so a connection lost in between does not make
          // the next run deliver the message again. Keep mode writes to the lasting UIDL file,
          // delete mode to the pending file that a confirmed QUIT removes.
          if (hooks.appendUIDL) hooks.appendUIDL(keep ? uidlFile : pendingFile, uid, stamp, size);
        } else {
          del = false;  // fetched again by the next run
        }
      }
    }
    if (del && !abort) {
      if (!Send("DELE " + std::to_string(i)) || !ReadReply(false) || !StartsOK(reply_)) abort = true;
    }
    if (abort) break;
  }
  if (abort || !Running()) {
    EndSession();
  } else {
    // Set before the answer to QUIT is handled: state 6 drops the pending file only on "+OK" with
    // this flag.
    confirmsDeletions_ = !keep;
    conn_.state = 6;
    Send("QUIT");
  }
}

bool TPOP3ClientThread::ReceiveMessage() {
  return DownloadMessage("POP3", "p.tmp", [&](const MessageWriter& write) {
    std::string& buf = conn_.lineBuffer;
    buf.clear();
    size_t nl;
    while ((nl = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() >= kSingleLineLimit || !ReceiveSome(buf, kMessageRead))
        throw std::runtime_error("");
    }
    // A refusal has no message after it.
    if (!StartsOK(buf.substr(0, nl))) throw std::runtime_error("");
    // The end marker is looked for across the status line's CR LF and
    // across reads, so a body of only "." and a split marker are found.
    std::string tail = "\r\n";
    std::string data = buf.substr(nl + 2);
    buf.clear();
    std::string chunk;
    chunk.reserve(kMessageBuffer);
    while (true) {
      const std::string joined = tail + data;
      const size_t end = joined.find(kEnd);
      if (end != std::string::npos) {
        // Only bytes of data are counted, since the tail was dealt with earlier. If one read ends
        // in "text\r\n." and the next is "\r\n", the tail is "t\r\n.", the marker starts at 1 and
        // take is 1 + 5 - 4 = 2.
        const size_t take = end + 5 - tail.size();
        chunk.append(data, 0, take);
        write(chunk);
        buf = data.substr(take);
        break;
      }
      chunk += data;
      // Four characters are one fewer than the marker: the next read can complete a split marker,
      // but a whole one cannot sit in the tail.
      tail = joined.substr(joined.size() - std::min<size_t>(4, joined.size()));
      // The two constants are equal, so the threshold is 0 and each read is written out at once.
      if (chunk.size() >= kMessageBuffer - kMessageRead) {
        write(chunk);
        chunk.clear();
      }
      data.clear();
      // A connection that ends before the marker fails the message, so a partial one is not taken
      // for complete.
      if (!ReceiveSome(data, kMessageRead)) throw std::runtime_error("");
    }
    return true;
  });
}

}  // namespace store
