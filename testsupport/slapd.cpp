/*
 * Runs a private OpenLDAP server for tests and holds the process and port helpers it needs. Start
 * writes a configuration, has slaptest check it, launches slapd on a free loopback port, waits
 * until it accepts connections and adds the suffix entry. Modify and Search then work through the
 * command line clients, logged in as the root DN, and Search parses the LDIF they print. A running
 * server is marked by a positive `pid_`, which Start sets and Stop resets. Functions that return a
 * string report success as an empty one.
 */
#include "testsupport/slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/codecs.h"

extern char** environ;

namespace testsupport {

namespace {

// Debian installs the server and its schemas here.
constexpr const char* kSchemaFolder = "/etc/ldap/schema/";
constexpr const char* kModuleFolder = "/usr/lib/ldap";

// Changes ASCII letters alone, whatever the locale. Attribute names ignore case in LDAP, so they
// are stored and looked up in this form.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// posix_spawn does not search PATH, so the usual folders are tried here. A name found in none of
// them comes back unchanged, and the spawn then reports the failure.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string p = std::string(folder) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// "name: value" or "name:: base64"; a DN line is named "dn".
bool ParseLine(const std::string& line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  name = Lower(line.substr(0, colon));
  size_t p = colon + 1;
  // A second colon marks base64: "cn:: QWRh" gives the name "cn" and the value "Ada".
  const bool b64 = p < line.size() && line[p] == ':';
  if (b64) ++p;
  while (p < line.size() && line[p] == ' ') ++p;
  value = line.substr(p);
  if (b64) value = core::Base64Decode(value);
  return true;
}

}  // namespace

std::vector<std::string> LdapEntry::values(const std::string& name) const {
  std::vector<std::string> out;
  // An attribute the entry does not have gives an empty range and so an empty list.
  auto range = attrs.equal_range(Lower(name));
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

bool LoopbackAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binds to port 0, which lets the kernel choose, and reads the choice back. The sockets are closed
// again, so the port is not reserved and callers must allow for its loss. 0 means failure.
uint16_t FreeLoopbackPort() {
  // A port free for TCP that is free for UDP as well (the DNS peers take both).
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    if (port == 0) return 0;
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // getsockname has put the chosen port into `a`, so this tries the very same number for UDP. If
    // that is taken, the loop asks for another port.
    const bool udpFree = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (udp >= 0) ::close(udp);
    if (udpFree) return port;
  }
  return 0;
}

// Returns the program's exit code, 128 plus the signal number if a signal ended it (SIGKILL, 9,
// gives 137), or -1 if it could not be started. `argv` must hold at least the program name.
int RunProgram(const std::vector<std::string>& argv, std::string& output,
               const std::string& stdinFile) {
  output.clear();
  int pipeFds[2];
  // With O_CLOEXEC the child keeps just the copies made as its outputs 1 and 2, so the pipe ends
  // when those close.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<std::string> args = argv;
  args[0] = ProgramPath(args[0]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    output = "cannot start " + args[0];
    return -1;
  }
  // The output is drained before waitpid: a child that fills the pipe would block while the parent
  // waited for its exit. The parent's own write end is closed by now, or read would not reach the
  // end of file.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slapd::url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }

// Order matters: lines after "database" belong to that database, so the global lines stand before
// it, and after the module they may build on. Both inserted option texts must end with a newline
// if not empty, since nothing is added between them and what follows.
std::string Slapd::ConfigText() const {
  std::ostringstream c;
  c << "include " << kSchemaFolder << "core.schema\n"
    << "include " << kSchemaFolder << "cosine.schema\n"
    << "include " << kSchemaFolder << "inetorgperson.schema\n"
    << "pidfile " << folder_ << "/slapd.pid\n"
    << "modulepath " << kModuleFolder << "\n"
    << "moduleload back_mdb\n"
    << options_.globalLines
    << "database mdb\n"
    << "maxsize 67108864\n"
    << "suffix \"" << options_.suffix << "\"\n"
    << "rootdn \"" << options_.rootDN << "\"\n"
    << "rootpw " << options_.rootPassword << "\n"
    << "directory " << folder_ << "/db\n"
    << options_.databaseLines;
  return c.str();
}

std::string Slapd::Start(const std::string& folder, const SlapdOptions& options) {
  // Ends an earlier server first; with `pid_` still set the start loop below would not run.
  Stop();
  folder_ = folder;
  options_ = options;
  ::mkdir(folder_.c_str(), 0700);
  ::mkdir((folder_ + "/db").c_str(), 0700);
  const std::string conf = folder_ + "/slapd.conf";
  WriteFile(conf, ConfigText());
  std::string out;
  // -u checks the configuration without needing the database, so a mistake in it is reported here
  // and not after five failed starts.
  if (RunProgram({"slaptest", "-f", conf, "-u"}, out) != 0) return "slaptest: " + out;

  // A free port can be taken between the look and the start: try again.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) return "no free port";
    // -d, even with level 0, keeps slapd in the foreground. Otherwise it would detach, and the
    // process id held here would not be the server's.
    std::vector<std::string> args = {ProgramPath("slapd"), "-f", conf, "-h", url(), "-d", "0"};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = folder_ + "/slapd.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Follows the opening of output 1, as the actions run in the order they were added; errors
    // then share the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "cannot start slapd: " + std::string(std::strerror(rc));
    // Ready once it accepts connections; gone means the port was taken or
    // the configuration refused.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool ready = false, exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // Checked before the connection: if slapd is gone because another program took the port,
      // that program would answer the connection in its place.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (LoopbackAccepts(port_)) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready) {
      pid_ = pid;
    } else if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ <= 0) {
    // The log is opened for appending, so it holds the output of all attempts.
    std::ifstream f(folder_ + "/slapd.log");
    std::stringstream s;
    s << f.rdbuf();
    return "slapd did not start: " + s.str();
  }
  // The suffix entry: a domain component, or an organization otherwise.
  const std::string& suffix = options_.suffix;
  // For "dc=example,dc=test" this is "dc=example", which gives the attribute "dc" and the value
  // "example". A suffix without a comma is taken whole.
  const std::string rdn = suffix.substr(0, suffix.find(','));
  const std::string attr = Lower(rdn.substr(0, rdn.find('=')));
  const std::string value = rdn.substr(rdn.find('=') + 1);
  std::string ldif = "dn: " + suffix + "\n";
  if (attr == "dc") {
    // dcObject is an auxiliary class and cannot stand alone; organization supplies the structure
    // and requires "o".
    ldif += "objectClass: dcObject\nobjectClass: organization\ndc: " + value + "\no: " + value + "\n";
  } else {
    ldif += "objectClass: organization\no: " + value + "\n";
  }
  // If this fails, the server is still running and stays so until Stop.
  const std::string err = Modify(ldif);
  return err.empty() ? "" : "adding the suffix entry: " + err;
}

// Asks with SIGTERM and gives slapd 10 s to close its database before SIGKILL. Does nothing when
// no server runs.
void Slapd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // 0 means the child still runs; once it has ended, this call reaps it as well.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string Slapd::Modify(const std::string& ldif) const {
  static int serial = 0;
  // The process id and the counter keep change files apart when several programs or servers use
  // one folder.
  const std::string file = folder_ + "/change-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + ".ldif";
  WriteFile(file, ldif);
  std::string out;
  // -a treats records without a changetype as additions, so plain entries work; a record that
  // names its changetype is carried out as written.
  const int rc = RunProgram({"ldapmodify", "-a", "-x", "-H", url(), "-D", options_.rootDN, "-w",
                             options_.rootPassword, "-f", file},
                            out);
  ::unlink(file.c_str());
  return rc == 0 ? "" : "ldapmodify (" + std::to_string(rc) + "): " + out;
}

// The exit code is not looked at, so an empty list can mean no match or a failed search.
std::vector<LdapEntry> Slapd::Search(const std::string& base, const std::string& filter,
                                     const std::string& scope) const {
  std::string out;
  // Turning wrapping off keeps each value on one line; the loop below skips lines that begin with
  // a space and would lose the rest of a folded value.
  RunProgram({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url(), "-D",
              options_.rootDN, "-w", options_.rootPassword, "-b", base, "-s", scope, filter},
             out);
  std::vector<LdapEntry> entries;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
    std::string name, value;
    if (!ParseLine(line, name, value)) continue;
    // A dn line opens a new entry, and the attributes after it belong to that entry. Lines before
    // the first dn, such as error messages, are dropped.
    if (name == "dn") {
      entries.emplace_back();
      entries.back().dn = value;
    } else if (!entries.empty()) {
      entries.back().attrs.emplace(name, value);
    }
  }
  return entries;
}

}  // namespace testsupport
