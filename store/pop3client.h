// The POP3 download client (see store/clientthread.h for the run modes).
// A downloaded message file holds the message as the server sent it, its
// dot-stuffing and final "." line included (delivery removes them).
#pragma once
#include <string>

#include "store/clientthread.h"

namespace store {

class TPOP3ClientThread : public TThreadClientSocket {
 public:
  // As TIMAPClientThread::Create.
  static TPOP3ClientThread* Create(ClientThreadParams params);

 private:
  explicit TPOP3ClientThread(ClientThreadParams params)
      : TThreadClientSocket(false, std::move(params)) {}
  void Execute() override;
  bool Send(const std::string& command, bool log = true, const std::string& logText = "");
  bool ReadReply(bool multiLine);
  bool Greeting();
  void KeepGreetingStamp();
  void Download();
  bool ReceiveMessage();

  std::string reply_;
  int32_t count_ = 0;
  TUIDLList serverList_, saved_;
  // Delete mode: the keys of the pending deletions file, and whether the
  // answer to QUIT confirms the deletions it records.
  TUIDLList pending_;
  bool confirmsDeletions_ = false;
};

}  // namespace store
