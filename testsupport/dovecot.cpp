/*
 * Runs a private Dovecot server for tests and works on its mail store directly through the file
 * system. Start has to come first: it sets the folder, the owner ids and the ports that the other
 * methods and the server's configuration share. Users live in a password file that is rewritten
 * whole on each change, while mail lies in Maildir folders below home/<user>, the path the
 * configuration gives the server. Files made here are handed to the mail user, so that the server
 * can change them as well.
 */
#include "testsupport/dovecot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/child.h"
#include "testsupport/slapd.h"  // FreeLoopbackPort, LoopbackAccepts

namespace testsupport {

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Works on three bytes at a time, written as four 6-bit digits: "a:b" is 0x613A62, which splits
// into 24, 19, 41, 34 and gives "YTpi".
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i, and not subtracting from size(), keeps the unsigned comparison right for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over fills two digits and two "=" ("a" gives "YQ=="); two bytes fill three
  // digits and one "=" ("a:" gives "YTo=").
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// Answers an empty string once the server accepts connections, otherwise the reason it does not
// run.
std::string Dovecot::Start(const std::string& folder, const DovecotOptions& options) {
  folder_ = folder;
  // Only root can give files to another user, so a test run as root uses id 65534 for the mail and
  // any other run uses its own ids.
  uid_ = ::getuid() == 0 ? 65534u : ::getuid();
  gid_ = ::getuid() == 0 ? 65534u : ::getgid();
  fs::create_directories(folder_ + "/run");
  fs::create_directories(folder_ + "/state");
  fs::create_directories(folder_ + "/home");
  // The mail user walks down to its home (only folders below the system's
  // temporary folder are opened up).
  const std::string temp = fs::temp_directory_path().string() + "/";
  // For /tmp/a/b this opens /tmp/a/b and /tmp/a and stops at /tmp, which lacks the trailing slash
  // of the prefix. A folder elsewhere is left as it is.
  for (fs::path p = folder_; p.string().compare(0, temp.size(), temp) == 0 &&
                             p.string().size() > temp.size();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  Own(folder_ + "/home");
  WriteFile(folder_ + "/passwd", "");
  // AddUsers counts on from this value by one second for each rewrite, so two rewrites within the
  // same second still get different times.
  passwdStamp_ = ::time(nullptr);
  const bool tls = !options.certFile.empty();
  // A port is only known to be free at the moment it is looked up, and another process may take it
  // before the server does. Each attempt therefore picks new ports and writes a new configuration.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    imap_ = FreeLoopbackPort();
    imaps_ = FreeLoopbackPort();
    pop3_ = FreeLoopbackPort();
    pop3s_ = FreeLoopbackPort();
    lmtp_ = options.lmtp ? FreeLoopbackPort() : 0;
    std::ostringstream c;
    c << "protocols = imap pop3" << (options.lmtp ? " lmtp" : "")
      << "\nlisten = 127.0.0.1\nbase_dir = " << folder_
      << "/run\nstate_dir = " << folder_ << "/state\nlog_path = " << folder_
      << "/dovecot.log\nssl = " << (tls ? "yes" : "no") << "\n";
    // The "<" tells Dovecot to take the value from the contents of the named file.
    if (tls) c << "ssl_cert = <" << options.certFile << "\nssl_key = <" << options.keyFile << "\n";
    // Passwords may be sent without TLS, which a test without a certificate needs. In that case
    // port 0 turns the imaps and pop3s listeners off. APOP needs the password itself and not a
    // hash of it, which is why the password file stores it in plain form.
    c << "disable_plaintext_auth = no\nauth_mechanisms = plain apop\n"
      << "mail_location = maildir:~/Maildir\nfirst_valid_uid = 1\n"
      << "pop3_uidl_format = %08Xu%08Xv\n"
      << "service imap-login {\n  inet_listener imap {\n    port = " << imap_
      << "\n  }\n  inet_listener imaps {\n    port = " << (tls ? imaps_ : 0)
      << "\n    ssl = yes\n  }\n}\n"
      << "service pop3-login {\n  inet_listener pop3 {\n    port = " << pop3_
      << "\n  }\n  inet_listener pop3s {\n    port = " << (tls ? pop3s_ : 0)
      << "\n    ssl = yes\n  }\n}\n";
    if (options.lmtp) {
      c << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << lmtp_
        << "\n  }\n}\n";
    }
    // The static userdb gives every user the same ids and the home home/<name>; FolderPath builds
    // the same path, so the two have to change together.
    c << "passdb {\n  driver = passwd-file\n  args = " << folder_ << "/passwd\n}\n"
      << "userdb {\n  driver = static\n  args = uid=" << uid_ << " gid=" << gid_
      << " home=" << folder_ << "/home/%u\n}\n";
    // Without root the server cannot switch to its usual internal accounts, so they are set to the
    // current user.
    if (::getuid() != 0 && std::getenv("USER")) {
      c << "default_internal_user = " << std::getenv("USER")
        << "\ndefault_login_user = " << std::getenv("USER") << "\n";
    }
    // Placed last, so a setting repeated here replaces the one above.
    c << options.extraLines;
    WriteFile(folder_ + "/dovecot.conf", c.str());
    // With -F the server stays in the foreground, so this pid is the master process itself and can
    // be watched and stopped.
    pid_t pid = StartChild({"/usr/sbin/dovecot", "-F", "-c", folder_ + "/dovecot.conf"},
                           folder_ + "/master.log");
    if (pid < 0) return "cannot start dovecot (package dovecot-core)";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ready = false;
    // Also ends when the server exits by itself, so a port already taken leads straight to the
    // next attempt.
    while (std::chrono::steady_clock::now() < until && ChildRunning(pid)) {
      if (LoopbackAccepts(imap_) && LoopbackAccepts(pop3_) &&
          (!options.lmtp || LoopbackAccepts(lmtp_))) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready) {
      pid_ = pid;
    } else {
      StopChild(pid);
    }
  }
  if (pid_ <= 0) {
    return "dovecot did not start: " + ReadFile(folder_ + "/master.log") +
           ReadFile(folder_ + "/dovecot.log");
  }
  return "";
}

void Dovecot::Stop() {
  if (pid_ > 0) StopChild(pid_);
  pid_ = -1;
}

void Dovecot::Own(const std::string& path) const {
  // Without root there is nothing to do, as the files already belong to the ids in use. A failed
  // chown is ignored.
  if (::getuid() == 0 && ::chown(path.c_str(), uid_, gid_) != 0) return;
}

void Dovecot::AddUser(const std::string& name, const std::string& password) {
  // Each call waits for the server to notice the change, so several users are added faster with
  // one AddUsers.
  AddUsers({{name, password}});
}

void Dovecot::AddUsers(const std::vector<std::pair<std::string, std::string>>& users) {
  for (const auto& [name, password] : users) {
    // Adding a known name replaces its entry, which is how a password is changed; for a name given
    // twice in one call, the last one counts.
    users_.erase(std::remove_if(users_.begin(), users_.end(),
                                [&n = name](const auto& u) { return u.first == n; }),
                 users_.end());
    users_.emplace_back(name, password);
  }
  std::string text;
  for (const auto& [user, pass] : users_) {
    // A colon separates the fields of the password file and would cut the password short. Base64
    // text contains none: "a:b" is stored as {PLAIN.B64}YTpi.
    if (pass.find(':') != std::string::npos) text += user + ":{PLAIN.B64}" + Base64(pass) + "\n";
    else text += user + ":{PLAIN}" + pass + "\n";
  }
  // Replaced whole with a later time stamp each time.
  const std::string path = folder_ + "/passwd";
  // Written under another name and then renamed over the old file, so the server never reads a
  // half-written list.
  WriteFile(path + ".new", text);
  const timespec times[2] = {{passwdStamp_, 0}, {passwdStamp_, 0}};
  ++passwdStamp_;
  ::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0);
  ::rename((path + ".new").c_str(), path.c_str());
  for (const auto& [name, password] : users) {
    const std::string home = folder_ + "/home/" + name;
    fs::create_directories(home);
    Own(home);
    MakeFolder(name, "");
  }
  // The server looks at the file at most once a second: the next second
  // sees the change.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

std::string Dovecot::FolderPath(const std::string& user, const std::string& folder) const {
  // Maildir keeps subfolders side by side and not nested: "A.B" is Maildir/.A.B, and an empty name
  // is the inbox, Maildir itself.
  return folder_ + "/home/" + user + "/Maildir" + (folder.empty() ? "" : "/." + folder);
}

void Dovecot::MakeFolder(const std::string& user, const std::string& folder) {
  const std::string root = folder_ + "/home/" + user + "/Maildir";
  std::vector<std::string> chain = {""};
  // Lists the inbox and each parent before the folder itself: "A.B.C" gives "", "A", "A.B" and
  // "A.B.C". An empty name leaves just the inbox.
  for (size_t at = 0; !folder.empty(); ) {
    const size_t dot = folder.find('.', at);
    chain.push_back(folder.substr(0, dot));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  for (const std::string& f : chain) {
    const std::string p = FolderPath(user, f);
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
      fs::create_directories(p + sub);
      Own(p + sub);
    }
    if (!f.empty()) {
      // This empty file marks a directory as a subfolder of a Maildir; the inbox does not get one.
      WriteFile(p + "/maildirfolder", "");
      Own(p + "/maildirfolder");
    }
  }
  Own(root);
}

std::string Dovecot::Put(const std::string& user, const std::string& folder,
                         const std::string& bytes) {
  MakeFolder(user, folder);
  char name[64];
  // The counter makes each name unique and raises its leading time by one second, so names sort in
  // the order the messages were put.
  std::snprintf(name, sizeof name, "%d.M%dP%d.test", 1700000000 + counter_, counter_,
                static_cast<int>(::getpid()));
  ++counter_;
  // Nothing follows ":2,", so the message has no flags and counts as unread.
  const std::string path = FolderPath(user, folder) + "/cur/" + name + ":2,";
  WriteFile(path, bytes);
  Own(path);
  return path;
}

std::vector<std::string> Dovecot::Messages(const std::string& user,
                                           const std::string& folder) const {
  std::vector<std::string> names;
  for (const char* sub : {"/cur", "/new"}) {
    std::error_code ec;
    // With the error code, a missing folder yields no entries and does not throw.
    for (const auto& e : fs::directory_iterator(FolderPath(user, folder) + sub, ec))
      names.push_back(e.path().string());
  }
  // Whole paths are sorted, so messages in cur come before those in new, each group by file name.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(ReadFile(n));
  return out;
}

}  // namespace testsupport
