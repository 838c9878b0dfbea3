// The IMAP download client (see store/clientthread.h for the run modes).
//
// Commands carry the tag "a00" + the session's command number. Replies are
// read up to the line with the command's tag (at most kMaxClientReply bytes;
// longer replies fail the command, logged). LIST replies are read as
// RFC 3501 says (quoted strings with escapes, literals, NIL delimiters);
// LOGIN and SELECT send their arguments as quoted strings, or literals when
// a text cannot be quoted.
#pragma once
#include <string>
#include <vector>

#include "store/clientthread.h"

namespace store {

// One mailbox of a LIST reply: its name and hierarchy delimiter
// (hasDelimiter false for NIL).
struct IMAPListEntry {
  std::string name;
  std::string delimiter;
  bool hasDelimiter = false;
};
// The "* LIST" responses of a reply, in order.
std::vector<IMAPListEntry> ParseIMAPListReply(const std::string& reply);
// A text as an IMAP string argument: a quoted string with "\" and """
// escaped; empty when it needs a literal (CR, LF, NUL or 8-bit bytes).
std::string IMAPQuoted(const std::string& text);

class TIMAPClientThread : public TThreadClientSocket {
 public:
  // Builds and starts the thread. In run mode 1 the caller owns it (WaitFor,
  // then delete); otherwise it deletes itself and the answer must not be
  // used after the call.
  static TIMAPClientThread* Create(ClientThreadParams params);

 private:
  explicit TIMAPClientThread(ClientThreadParams params)
      : TThreadClientSocket(true, std::move(params)) {}
  void Execute() override;
  std::string Tag() const;
  // Sends a tagged command built from its arguments; texts that need a literal go
  // out as one (waiting for the server's continuation).
  bool SendCommand(const std::vector<std::string>& args, bool log = true,
                   const std::string& logText = "");
  bool ReadReply(bool tagged, bool useBuffered);
  bool Greeting();
  void Download();
  // The UIDs of messages first..last of the selected folder, in one FETCH
  // ("" where the server gave none); false when the FETCH failed.
  bool FetchUIDs(int32_t first, int32_t last, std::vector<std::string>& uids);
  // The literal of message `number` in a FETCH reply (a response for
  // another message fails it); with
  // last, the reply's tagged line is read too. With uid, the response's UID
  // item ("" without one).
  // The bytes go to the download writer (BeginQueuedDownload ...); a
  // literal that does not come whole is aborted there. The caller ends a
  // whole one (EndQueuedDownload).
  bool ReceiveLiteral(int32_t number, bool last, std::string* uid = nullptr);
  bool ReadLiteral(int32_t number, bool last, std::string* uid);
  // Drops the used-up bytes at the front of the line buffer; answers how
  // many.
  size_t Compact();
  // The offset of the next CR LF at or after taken_, reading more as
  // needed (throws at the reply limit or when the session ends).
  size_t LineEnd();

  std::string reply_;
  size_t taken_ = 0;  // used-up bytes at the front of conn_.lineBuffer
};

}  // namespace store
