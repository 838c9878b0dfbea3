// An IMAP and POP3 server for tests and benchmarks: Debian's dovecot
// (dovecot-imapd, dovecot-pop3d, dovecot-lmtpd) started in the foreground
// from a private folder, listening on 127.0.0.1 at free ports (IMAP, IMAPS,
// POP3, POP3S, and LMTP when asked for),
// with a passwd-file of plain passwords (so APOP works), STARTTLS/STLS and
// the TLS ports served with a given certificate, and Maildir mailboxes the
// caller fills. Mail is owned by an unprivileged user (dovecot refuses mail
// access as root). No GoogleTest here: failures come back as texts.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct DovecotOptions {
  std::string certFile, keyFile;  // PEM; both empty: no TLS at all
  std::string extraLines;         // further configuration lines
  bool lmtp = false;              // also an LMTP service at a free port
};

class Dovecot {
 public:
  Dovecot() = default;
  ~Dovecot() { Stop(); }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Writes the configuration into folder (which must exist) and starts the
  // server. "" on success, else what failed (with dovecot's log).
  std::string Start(const std::string& folder, const DovecotOptions& options = {});
  void Stop();
  uint16_t imapPort() const { return imap_; }
  uint16_t imapsPort() const { return imaps_; }
  uint16_t pop3Port() const { return pop3_; }
  uint16_t pop3sPort() const { return pop3s_; }
  uint16_t lmtpPort() const { return lmtp_; }  // 0 without options.lmtp

  // Adds (or replaces) a user; a password with ":" is stored Base64-coded.
  // Returns once the server sees the change (a second later).
  void AddUser(const std::string& name, const std::string& password);
  void AddUsers(const std::vector<std::pair<std::string, std::string>>& users);
  // A message file in the user's folder ("" the inbox; "A.B" a subfolder,
  // created with its parents when missing), in "cur" under a name of its own.
  // Returns the file's path.
  std::string Put(const std::string& user, const std::string& folder, const std::string& bytes);
  // Creates an (empty) folder.
  void MakeFolder(const std::string& user, const std::string& folder);
  // The message files of a folder (cur and new), their contents in name order.
  std::vector<std::string> Messages(const std::string& user, const std::string& folder) const;

 private:
  std::string FolderPath(const std::string& user, const std::string& folder) const;
  void Own(const std::string& path) const;
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> users_;
  uint16_t imap_ = 0, imaps_ = 0, pop3_ = 0, pop3s_ = 0, lmtp_ = 0;
  pid_t pid_ = -1;
  unsigned uid_ = 0, gid_ = 0;
  int counter_ = 0;
  long passwdStamp_ = 0;
};

}  // namespace testsupport
