#include "store/imapclient.h"

#include <algorithm>
#include <string_view>

#include "core/fileops.h"
#include "core/folders.h"
#include "core/strings.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/config.h"
#include "store/imapfolders.h"
#include "store/setting_numbers.h"

namespace store {

namespace {

constexpr size_t kLiteralBuffer = 65536;
constexpr size_t kLiteralRead = 65536;
// Messages fetched per command, and UIDs asked for per command (each an
// untagged line, well below kMaxUntaggedLines).
constexpr int32_t kFetchBlock = 1000;
constexpr int32_t kUIDBlock = 10000;

// Ascending message numbers from numbers[from] on as an IMAP set of at most
// kSetItems items (a run "a:b" is one), keeping command lines short; `from`
// moves past the numbers taken.
constexpr size_t kSetItems = 500;
std::string MessageSet(const std::vector<int32_t>& numbers, size_t& from) {
  std::string set;
  for (size_t items = 0; from < numbers.size() && items < kSetItems; ++items) {
    size_t j = from;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += std::to_string(numbers[from]);
    if (j > from) set += ":" + std::to_string(numbers[j]);
    from = j + 1;
  }
  return set;
}

// An argument that must go out as a literal is marked by this prefix.
constexpr char kLiteralMark = '\x01';

bool NeedsLiteral(const std::string& s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return true;
  return false;
}

std::string Argument(const std::string& text) {
  if (NeedsLiteral(text)) return std::string(1, kLiteralMark) + text;
  return IMAPQuoted(text);
}

// The UID item of a FETCH response text ("UID 7" after "(" or a blank),
// up to the end of its line; "" without one.
std::string UIDItem(std::string_view text, size_t from = 0) {
  const size_t end = std::min(text.find('\n', from), text.size());
  // The letters compared without regard to case, in place (this runs for
  // every message of a first download with keep).
  auto isUID = [&](size_t at) {
    return (text[at] | 0x20) == 'u' && (text[at + 1] | 0x20) == 'i' &&
           (text[at + 2] | 0x20) == 'd' && text[at + 3] == ' ';
  };
  for (size_t at = from; at + 4 <= end; ++at) {
    if ((at > from && text[at - 1] != '(' && text[at - 1] != ' ') || !isUID(at)) continue;
    size_t to = at + 4;
    while (to < end && std::isdigit(static_cast<unsigned char>(text[to]))) ++to;
    if (to > at + 4) return std::string(text.substr(at + 4, to - at - 4));
  }
  return "";
}

// The word `n` (from 0) of a line, split at blanks.
std::string Word(const std::string& line, int n) { return core::ExtractField(line, n, ' '); }

// A token reader over a reply: atoms, quoted strings, literals, lists.
class Tokens {
 public:
  Tokens(const std::string& s, size_t pos) : s_(s), pos_(pos) {}
  void SkipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  // A parenthesised list, skipped whole (quoted strings inside respected).
  bool SkipList() {
    SkipBlanks();
    if (pos_ >= s_.size() || s_[pos_] != '(') return false;
    int depth = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '"') {
        std::string ignored;
        if (!Quoted(ignored)) return false;
        --pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        ++pos_;
        return true;
      } else if (c == '\r' || c == '\n') {
        return false;
      }
    }
    return false;
  }
  // A string: quoted, literal or atom; nil tells a NIL atom.
  bool String(std::string& out, bool& nil) {
    nil = false;
    out.clear();
    SkipBlanks();
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '"') return Quoted(out);
    if (s_[pos_] == '{') {
      const size_t close = s_.find('}', pos_);
      if (close == std::string::npos) return false;
      const std::string digits = s_.substr(pos_ + 1, close - pos_ - 1);
      if (digits.empty() || digits.find_first_not_of("0123456789+") != std::string::npos)
        return false;
      const size_t n = std::stoul(digits);
      size_t at = close + 1;
      if (s_.compare(at, 2, "\r\n") == 0) at += 2;
      else if (at < s_.size() && s_[at] == '\n') at += 1;
      else return false;
      if (at + n > s_.size()) return false;
      out = s_.substr(at, n);
      pos_ = at + n;
      return true;
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
    out = s_.substr(start, pos_ - start);
    nil = platform::AsciiUpperCase(out) == "NIL";
    return !out.empty();
  }
  size_t pos() const { return pos_; }

 private:
  bool Quoted(std::string& out) {
    ++pos_;  // the opening quote
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size()) {
        out += s_[++pos_];
      } else if (c == '"') {
        ++pos_;
        return true;
      } else if (c == '\r' || c == '\n') {
        return false;
      } else {
        out += c;
      }
    }
    return false;
  }
  const std::string& s_;
  size_t pos_;
};

}  // namespace

std::string IMAPQuoted(const std::string& text) {
  if (NeedsLiteral(text)) return "";
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<IMAPListEntry> ParseIMAPListReply(const std::string& reply) {
  std::vector<IMAPListEntry> out;
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t next = std::string::npos;
    if (platform::AsciiUpperCase(reply.substr(pos, 7)) == "* LIST ") {
      Tokens t(reply, pos + 7);
      IMAPListEntry e;
      bool nil = false;
      std::string name;
      if (t.SkipList() && t.String(e.delimiter, nil)) {
        e.hasDelimiter = !nil;
        if (nil) e.delimiter.clear();
        bool nameNil = false;
        if (t.String(name, nameNil)) {
          e.name = name;
          out.push_back(e);
        }
      }
      next = reply.find('\n', t.pos());
    } else {
      next = reply.find('\n', pos);
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

TIMAPClientThread* TIMAPClientThread::Create(ClientThreadParams params) {
  auto* t = new TIMAPClientThread(std::move(params));
  t->Start();
  return t;
}

std::string TIMAPClientThread::Tag() const { return "a00" + std::to_string(commandCounter_); }

bool TIMAPClientThread::SendCommand(const std::vector<std::string>& args, bool log,
                                    const std::string& logText) {
  ++commandCounter_;
  StartCommandClock();
  std::string line = Tag();
  for (const std::string& arg : args) {
    line += ' ';
    if (!arg.empty() && arg[0] == kLiteralMark) {
      const std::string data = arg.substr(1);
      line += "{" + std::to_string(data.size()) + "}\r\n";
      if (!SendRaw(line)) return false;
      // The server's continuation ("+ ...") before the literal's bytes.
      if (!ReadReply(false, false)) return false;
      if (reply_.empty() || reply_[0] != '+') return false;
      line = data;
    } else {
      line += arg;
    }
  }
  const std::string logged = log ? line : Tag() + " " + logText;
  line += "\r\n";
  if (!SendRaw(line)) return false;
  Log("Client session >>> " + logged, false);
  commandSent_ = true;
  return true;
}

bool TIMAPClientThread::ReadReply(bool tagged, bool useBuffered) {
  std::string& buf = conn_.lineBuffer;
  Compact();
  if (!useBuffered) buf.clear();
  const std::string tag = Tag() + " ";
  size_t searched = 0;  // lines before this offset were looked at
  size_t scanned = 0;   // no line feed before this offset (the open line)
  size_t untagged = 0;
  while (true) {
    size_t lineStart = std::string::npos, lineEnd = std::string::npos;
    if (tagged) {
      size_t at = searched;
      while (at < buf.size()) {
        // Only bytes not looked at before are searched: a line without its
        // end costs its length once, not once per read.
        const size_t nl = buf.find('\n', std::max(at, scanned));
        if (nl == std::string::npos) {
          scanned = buf.size();
          break;
        }
        if (buf.compare(at, tag.size(), tag) == 0) {
          lineStart = at;
          lineEnd = nl;
          break;
        }
        at = nl + 1;
        searched = at;
        if (++untagged > kMaxUntaggedLines) {
          Log("IMAP Client reply of more than " + std::to_string(kMaxUntaggedLines) +
                  " untagged lines",
              true, true);
          status_.clear();
          reply_.clear();
          EndSession();
          return false;
        }
      }
    } else {
      const size_t nl = buf.find('\n', scanned);
      if (nl != std::string::npos) {
        lineStart = 0;
        lineEnd = nl;
      } else {
        scanned = buf.size();
      }
    }
    if (lineEnd != std::string::npos) {
      std::string line = buf.substr(lineStart, lineEnd - lineStart);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      status_ = Word(line, 1);
      reply_ = buf.substr(0, lineEnd + 1);
      buf.erase(0, lineEnd + 1);
      const std::string first = reply_.substr(0, reply_.find_first_of("\r\n"));
      Log("Client session <<< " + first, false);
      return true;
    }
    if (buf.size() >= kMaxClientReply) {
      Log("IMAP Client reply of more than " + std::to_string(kMaxClientReply) +
              " bytes without its end",
          true, true);
      status_.clear();
      reply_.clear();
      return false;
    }
    if (!ReceiveSome(buf, 65536)) {
      status_.clear();
      reply_.clear();
      return false;
    }
  }
}

bool TIMAPClientThread::Greeting() {
  if (status_ != "OK") {
    EndSession();
    return false;
  }
  const size_t lt = reply_.find('<'), gt = reply_.find('>', lt == std::string::npos ? 0 : lt);
  if (lt != std::string::npos && gt != std::string::npos)
    conn_.greetingStamp = reply_.substr(lt, gt - lt + 1).substr(0, 255);
  if (!SendCommand({"CAPABILITY"}) || !ReadReply(true, false)) return false;
  const std::string capabilities = reply_;
  conn_.state = 0;
  status_ = "OK";
  skipRead_ = true;
  if (StartTLSOffered(capabilities, "STARTTLS")) {
    if (!SendCommand({"STARTTLS"}) || !ReadReply(true, false)) return false;
    if (!AnswerStartTLS(platform::AsciiUpperCase(status_) == "OK", "STARTTLS")) return false;
    status_ = "OK";
  }
  return true;
}

void TIMAPClientThread::Execute() {
  socket_.SetBandwidth(static_cast<uint32_t>(ConfigInt(setting::kImapMigrationBandwidth)));
  if (Connect()) {
    bool tagged = false;  // the greeting
    while (Running()) {
      try {
        if (!skipRead_ && !ReadReply(tagged, false)) break;
        tagged = true;
        skipRead_ = false;
        commandSent_ = false;
        std::vector<std::string> command;
        switch (conn_.state) {
          case 1:
            Greeting();
            break;
          case 0:
            if (status_ != "OK") {
              command = {"LOGOUT"};
              conn_.state = 8;
            } else {
              conn_.state = 3;
              const std::string login = conn_.remote.Text(raoff::kLogin, 127);
              const std::string password = conn_.remote.Text(raoff::kPassword, 127);
              SendCommand({"LOGIN", Argument(login), Argument(password)}, false,
                          "LOGIN " + login + " " + std::string(password.size(), '*'));
            }
            break;
          case 3:
            if (status_ != "OK") {
              command = {"LOGOUT"};
              conn_.state = 8;
              session_.SetStatus(3);
            } else {
              session_.SetStatus(1);
              if (p_.runMode == 1) {
                returnValue_ = 1;
                conn_.state = 6;
                command = {"LOGOUT"};
              } else {
                conn_.state = 7;
                command = {"LIST", "\"\"", "*"};
              }
            }
            break;
          case 7:
            Download();
            commandSent_ = false;  // the walk's own commands went out
            conn_.state = 6;
            command = {"LOGOUT"};
            break;
          default:  // 6, 8: the logout was answered
            EndSession();
            break;
        }
        if (!command.empty() && !commandSent_ && Running()) SendCommand(command);
      } catch (const std::exception& e) {
        Log(std::string("IMAP Client ") + e.what(), true, true);
        EndSession();
      }
    }
  }
  FinishSession();
}

void TIMAPClientThread::Download() {
  SweepKilledDownloads();
  const std::string listReply = reply_;
  bool abort = false;
  const bool keep = conn_.remote.U8(raoff::kKeepMessages) != 0;
  const uint16_t days = conn_.remote.U16(raoff::kDaysToKeep);
  const std::string uidlFile = UIDLFile();
  const bool uidlExists = !uidlFile.empty() && platform::IsFile(uidlFile);
  const ClientDeliveryHookSet& hooks = ClientDeliveryHooks();
  TUIDLList saved, pending;
  if ((keep || uidlExists) && hooks.loadUIDLList) hooks.loadUIDLList(uidlFile, 0, true, saved);
  // Delete mode records what it delivered until the server expunged it.
  const std::string pendingFile = keep ? std::string() : PendingDeletionsFile();
  if (!keep && hooks.loadUIDLList) hooks.loadUIDLList(pendingFile, 0, true, pending);
  bool allExpunged = true;
  // Messages are written and delivered by a thread of their own while the
  // next ones are read; it is gone when this walk ends, however it ends.
  StartDownloadWriter("IMAP", ".imap", keep ? uidlFile : pendingFile);
  struct WriterStop {
    TIMAPClientThread* client;
    ~WriterStop() { client->StopDownloadWriter(); }
  } writerStop{this};

  for (const IMAPListEntry& entry : ParseIMAPListReply(listReply)) {
    if (entry.name.empty() || !Running()) break;
    std::string folder = entry.name;
    NormalizeIMAPFolderName(folder, true, entry.delimiter, false);
    if (entry.hasDelimiter && !entry.delimiter.empty())
      core::ReplaceSubstring(folder, entry.delimiter, "\\", true, true);
    // A remote name is never a path out of the download folder.
    if (platform::HasParentReference(folder) || core::IsAbsolutePath(folder) ||
        folder.find(':') != std::string::npos) {
      Log("IMAP Client folder name refused: " + entry.name, true, true);
      continue;
    }
    conn_.currentFolder = folder;
    if (!SendCommand({"SELECT", Argument(entry.name)}) || !ReadReply(true, false)) break;
    if (status_ != "OK") allExpunged = false;  // its pending deletions stay pending
    if (status_ != "OK" || reply_.find(" EXISTS") == std::string::npos) continue;
    int32_t count = 0;
    for (std::string_view raw : core::SplitLines(reply_)) {
      std::string line = core::TrimBlanksRight(raw);
      if (line.size() >= 7 && line.compare(line.size() - 7, 7, " EXISTS") == 0) {
        count = core::StrToNum(Word(line, 1));
        break;
      }
    }
    if (count == 0 && !conn_.downloadFolder.empty()) core::EnsureDirectory(DownloadFolderPath());
    // Messages are taken in windows of kUIDBlock: what each message is (its
    // UIDL key with keep or a UIDL file, new or known, to be deleted or
    // kept) from one FETCH of the window's UIDs, then the window's new
    // messages in runs of neighbours, each run one FETCH whose messages are
    // delivered as they arrive. With no UID known yet every message is new:
    // the UIDs then come with the messages ("(UID RFC822)"), saving the
    // listing. The delivered and expired messages are marked after each run
    // and expunged at the end.
    const bool listUIDs = ((keep || uidlExists) && !saved.empty()) || !pending.empty();
    const bool uidsWithBodies = !listUIDs;
    struct Item {
      std::string key;
      bool isNew = true;
      bool del = true;
    };
    std::vector<Item> items;
    std::vector<int32_t> toDelete;
    bool marked = false, stopAfterRun = false;
    auto markDeleted = [&] {
      bool ok = true;
      for (size_t from = 0; ok && from < toDelete.size() && Running();) {
        ok = SendCommand({"STORE", MessageSet(toDelete, from), "+FLAGS", "\\Deleted"}) &&
             ReadReply(true, false);
        marked = marked || ok;
      }
      toDelete.clear();
      return ok;
    };
    for (int32_t base = 1; base <= count && Running() && !abort; base += kUIDBlock) {
      const int32_t end = static_cast<int32_t>(std::min<int64_t>(count, int64_t{base} + kUIDBlock - 1));
      items.assign(static_cast<size_t>(end - base + 1), Item());
      if (keep && !listUIDs) {
        for (Item& it : items) it.del = false;
      } else if (listUIDs) {
        std::vector<std::string> uids;
        if (!FetchUIDs(base, end, uids)) {
          abort = true;
          break;
        }
        for (size_t n = 0; n < items.size(); ++n) {
          Item& it = items[n];
          const std::string& uid = uids[n];
          if (keep) it.del = false;
          it.key = entry.name + "/" + uid;
          int32_t stamp = 0, size = 0;
          it.isNew = uid.empty() || !hooks.isNewUIDL || hooks.isNewUIDL(it.key, saved, stamp, size);
          if (!it.isNew && days != 0)
            it.del = platform::Now() > platform::DosStampToDateTime(static_cast<uint32_t>(stamp)) + days;
          // Delivered by a run that ended before the server expunged it.
          if (!keep && !uid.empty() && hooks.isNewUIDL &&
              !hooks.isNewUIDL(it.key, pending, stamp, size)) {
            it.isNew = false;
            it.del = true;
          }
        }
      }
      auto at = [&](int32_t k) -> Item& { return items[static_cast<size_t>(k - base)]; };
      // What the writer made of the messages it has finished (with wait:
      // of all given to it): only those delivered are marked deleted. One
      // read whole but not stored stays on the server, and the download
      // stops once the run in reading is done.
      auto settle = [&](bool wait) {
        for (const QueuedOutcome& o : WaitForQueuedDownloads(wait)) {
          Item& it = at(o.number);
          if (!o.stored) {
            it.del = false;
            stopAfterRun = true;
          } else if (!o.delivered) {
            it.del = false;  // fetched again by the next run
          }
          if (it.del) toDelete.push_back(o.number);
        }
      };
      for (int32_t i = base; i <= end && Running() && !abort;) {
        if (!at(i).isNew) {
          if (at(i).del) toDelete.push_back(i);
          ++i;
          continue;
        }
        int32_t last = i;
        while (last < end && last - i + 1 < kFetchBlock && at(last + 1).isNew) ++last;
        if (!SendCommand({"FETCH", std::to_string(i) + (last > i ? ":" + std::to_string(last) : ""),
                          uidsWithBodies ? "(UID RFC822)" : "RFC822"})) {
          abort = true;
          break;
        }
        for (int32_t k = i; k <= last; ++k) {
          if (!Running()) {  // stopped: the rest of the run is not read
            abort = true;
            break;
          }
          std::string uid;
          if (!ReceiveLiteral(k, k == last, uidsWithBodies ? &uid : nullptr)) {
            abort = true;
            break;
          }
          Item& it = at(k);
          if (uidsWithBodies) it.key = entry.name + "/" + uid;
          EndQueuedDownload(it.key);
        }
        // The next run is asked for while the writer finishes this one's
        // messages; what it has finished is settled now.
        settle(abort);
        if (abort) {
          // Part of the FETCH reply may still be on its way: nothing after
          // it can be read reliably, so the session ends; this run's
          // messages are fetched again by the next one.
          EndSession();
          break;
        }
        if (!markDeleted() || stopAfterRun) abort = true;
        i = last + 1;
      }
      // The window's items are reused by the next one: all of its messages
      // are settled first. What the writer delivered after the run was
      // settled is marked too, also when the download stops here (a
      // message it could not store): left unmarked, it would be fetched
      // and delivered again. A session that ended sends nothing.
      settle(true);
      if (!markDeleted() || stopAfterRun) abort = true;
    }
    if (!abort && !markDeleted()) abort = true;
    if (marked && Running()) {
      if (!SendCommand({"EXPUNGE"}) || !ReadReply(true, false) || status_ != "OK")
        allExpunged = false;
    }
    if (abort) break;
  }
  if (!keep && allExpunged && !abort && Running()) platform::DeleteFile(pendingFile);
}

bool TIMAPClientThread::FetchUIDs(int32_t first, int32_t last, std::vector<std::string>& uids) {
  uids.assign(static_cast<size_t>(last - first + 1), std::string());
  if (!SendCommand({"FETCH", std::to_string(first) + ":" + std::to_string(last), "UID"}) ||
      !ReadReply(true, false))
    return false;
  // "* n FETCH (... UID u ...)" lines, n within the range.
  for (std::string_view raw : core::SplitLines(reply_)) {
    const std::string line(raw);
    if (line.compare(0, 2, "* ") != 0) continue;
    const std::string upper = platform::AsciiUpperCase(line);
    if (Word(upper, 2) != "FETCH") continue;
    const int32_t n = core::StrToNum(Word(line, 1));
    const size_t open = line.find('(');
    if (n < first || n > last || open == std::string::npos) continue;
    uids[static_cast<size_t>(n - first)] = UIDItem(line, open + 1);
  }
  return true;
}

size_t TIMAPClientThread::Compact() {
  const size_t shift = taken_;
  if (shift != 0) conn_.lineBuffer.erase(0, std::min(shift, conn_.lineBuffer.size()));
  taken_ = 0;
  return shift;
}

size_t TIMAPClientThread::LineEnd() {
  std::string& buf = conn_.lineBuffer;
  size_t scanned = taken_;  // no CR LF starts before this offset
  size_t nl;
  while ((nl = buf.find("\r\n", scanned)) == std::string::npos) {
    scanned = buf.size() > taken_ ? buf.size() - 1 : taken_;
    scanned -= Compact();
    if (buf.size() >= kMaxClientReply || !ReceiveSome(buf, kLiteralRead))
      throw std::runtime_error("");
  }
  return nl;
}

bool TIMAPClientThread::ReceiveLiteral(int32_t number, bool last, std::string* uid) {
  BeginQueuedDownload(number);
  bool whole = false;
  try {
    whole = ReadLiteral(number, last, uid);
  } catch (const std::exception&) {
    whole = false;
  }
  if (!whole) AbortQueuedDownload();
  return whole;
}

bool TIMAPClientThread::ReadLiteral(int32_t number, bool last, std::string* uid) {
  // The buffer may hold the start of this message already (read with the
  // end of the one before it in the same FETCH). Bytes before taken_ are
  // used up; they are dropped only before the next read, so a buffer of
  // several small messages is not moved once per message.
  std::string& buf = conn_.lineBuffer;
  size_t nl;
  std::string first;
  size_t untagged = 0;
  while (true) {
    nl = LineEnd();
    first.assign(buf, taken_, nl - taken_);
    // Untagged news ("* 5 EXISTS") before the message's own response.
    if (first.compare(0, 2, "* ") != 0 || (!first.empty() && first.back() == '}')) break;
    taken_ = nl + 2;
    if (++untagged > kMaxUntaggedLines) throw std::runtime_error("");
  }
  // The answer for the message asked for, nothing else: its bytes are
  // noted (and deleted) under this number.
  if (core::StrToNum(Word(first, 1)) != number ||
      platform::AsciiUpperCase(Word(first, 2)) != "FETCH")
    throw std::runtime_error("");
  const size_t open = first.rfind('{'), close = first.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open + 2 ||
      close != first.size() - 1)
    throw std::runtime_error("");
  uint64_t remaining = std::stoull(first.substr(open + 1, close - open - 1));
  // The UID may stand before the literal or after it, in the rest of the line.
  if (uid) *uid = UIDItem(std::string_view(first).substr(0, open), first.find('(') + 1);
  taken_ = nl + 2;
  // The literal goes to the writer in pieces of about kLiteralBuffer bytes
  // (a small message in one), each copied once out of the buffer.
  std::string chunk;
  while (true) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, buf.size() - taken_));
    if (chunk.empty()) chunk.reserve(static_cast<size_t>(std::min<uint64_t>(remaining, kLiteralBuffer)));
    chunk.append(buf, taken_, take);
    taken_ += take;
    remaining -= take;
    if (chunk.size() >= kLiteralBuffer || remaining == 0) {
      QueueDownloadBytes(std::move(chunk));
      chunk = std::string();
    }
    if (remaining == 0) break;
    Compact();
    if (!ReceiveSome(buf, kLiteralRead)) throw std::runtime_error("");
  }
  if (last) {
    Compact();
    if (!ReadReply(true, true)) return false;
    if (uid && uid->empty()) *uid = UIDItem(reply_);
    return true;
  }
  // More messages of the same FETCH follow: the rest of this one's
  // response line goes.
  nl = LineEnd();
  if (uid && uid->empty()) *uid = UIDItem(std::string_view(buf).substr(taken_, nl - taken_));
  taken_ = nl + 2;
  return true;
}

}  // namespace store
