/*
 * Runs a private PostgreSQL server for a test program and hands out databases on it. Start makes a
 * temporary folder, fills it with initdb, picks a port and starts the server; a forked watchdog
 * then waits on a pipe to stop the server if the program dies. The server's tools run through
 * Program, which waits for them and collects their output in the folder for error texts. Start has
 * to succeed first, since the other operations use the folder, port and password it sets.
 * SharedPostgres keeps one such server per program behind a mutex.
 */
#include "testsupport/postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "testsupport/slapd.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// The newest server version's program folder.
std::string ServerBinFolder() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string v = e.path().filename().string();
    // Versions compare as numbers, so "10" beats "9", which it would not as text. A name that is
    // no number counts as 0.
    const int n = std::atoi(v.c_str());
    if (n > bestVersion && fs::exists(e.path() / "bin" / "pg_ctl")) {
      bestVersion = n;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

std::string RandomHex(size_t n) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

// Generous: a test machine under full load may take seconds to let a
// login through.
constexpr int kConnectTimeoutS = 30;

// Callers may pass a null `error` when they do not want the reason.
void Note(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// The server stops before the watchdog is killed, so a stop is still pending if the program dies
// in between. The folder goes last because pg_ctl needs the data in it.
PostgresServer::~PostgresServer() {
  if (running_) Stop();
  StopWatchdog();
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

bool PostgresServer::Program(const std::string& name, const std::vector<std::string>& args,
                             std::string* error) {
  const std::string path = bin_ + "/" + name;
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers point into the strings of `all`, which must not change from here to execv.
  // Everything that allocates is built before the fork.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = folder_ + "/commands.log";
  const pid_t pid = fork();
  if (pid < 0) {
    Note(error, "fork failed");
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // Groups go first and the user id last: once setuid has given up root, the process may no
    // longer change its groups.
    if (switchUser_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
      _exit(126);
    if (chdir(folder_.c_str()) != 0) _exit(126);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and stdio flushing that the child copied from the test
    // program.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // This is the raw wait status, not the exit code: a tool that exits with 1 shows as 256, a
  // failed execv (127) as 32512.
  Note(error, name + " failed (status " + std::to_string(status) + "): " + LogTail());
  return false;
}

// The server log comes second, so the cut favours it: with 1500 bytes of commands.log and 1800 of
// server.log, the first 1300 go and the server's part stays whole. A file that does not exist adds
// nothing.
std::string PostgresServer::LogTail() const {
  std::string all;
  for (const char* f : {"/commands.log", "/server.log"}) {
    std::ifstream in(folder_ + f);
    all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

bool PostgresServer::Start(std::string* error, bool durable) {
  durable_ = durable;
  bin_ = ServerBinFolder();
  if (bin_.empty()) {
    Note(error, "no PostgreSQL server programs in /usr/lib/postgresql (package postgresql)");
    return false;
  }
  std::string tmpl = (fs::temp_directory_path() / "ma-pg-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    Note(error, "mkdtemp failed");
    return false;
  }
  // Set as soon as the folder exists, so that the destructor removes it after a failure in a later
  // step too.
  folder_ = tmpl;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (!pw) {
      Note(error, "running as root and there is no postgres account");
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    switchUser_ = true;
    // mkdtemp makes the folder for its owner alone, here root, and initdb must write into it as
    // postgres.
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      Note(error, "cannot give the folder to postgres");
      return false;
    }
  }
  password_ = "pw-" + RandomHex(16);
  {
    // The block closes the stream, which writes the password out before initdb reads the file.
    std::ofstream pw(folder_ + "/pwfile");
    pw << password_ << "\n";
  }
  if (switchUser_ && chown((folder_ + "/pwfile").c_str(), uid_, gid_) != 0) {
    Note(error, "cannot give the password file to postgres");
    return false;
  }
  if (!Program("initdb", {"-D", folder_ + "/data", "-U", user_, "--pwfile=" + folder_ + "/pwfile",
                          "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                          "--locale=C", "-N"},
               error))
    return false;
  // Chosen once and kept, so connection texts stay valid across Stop and Restart.
  port_ = FreeLoopbackPort();
  if (!StartServer(error)) return false;
  StartWatchdog();
  return true;
}

bool PostgresServer::StartServer(std::string* error) {
  // -k puts the local socket into the private folder, where CreateDatabase looks for it.
  std::string options = "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + folder_ +
                        " -c max_connections=200";
  // Gives up crash safety for speed; the data of a test need not survive a power loss.
  if (!durable_) options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  if (!Program("pg_ctl", {"-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-t", "60",
                          "-o", options, "start"},
               error))
    return false;
  running_ = true;
  return true;
}

bool PostgresServer::Stop(std::string* error) {
  if (!running_) return true;
  const bool ok = Program("pg_ctl", {"-D", folder_ + "/data", "-m", "fast", "-w", "stop"}, error);
  // A failed stop leaves the server marked as running, so the destructor tries again.
  running_ = !ok;
  return ok;
}

bool PostgresServer::Restart(std::string* error) {
  if (running_) return true;
  return StartServer(error);
}

// The child holds the read end of a pipe and this program the write end. However the program ends,
// the kernel closes its end, and the child wakes up and becomes pg_ctl. Without a pipe or a child
// the server simply runs unwatched.
void PostgresServer::StartWatchdog() {
  int fds[2];
  // O_CLOEXEC keeps the write end out of programs the test executes; a copy there would delay the
  // end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string pgctl = bin_ + "/pg_ctl";
  const std::string data = folder_ + "/data";
  const char* argv[] = {pgctl.c_str(), "-D", data.c_str(), "-m", "immediate", "stop", nullptr};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Waits for the program's end (the pipe's write end closes), then
    // stops the server.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0]) close(fd);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char c;
    // read answers 0 at end of file; an interrupted read answers -1 and is repeated.
    while (read(fds[0], &c, 1) != 0) {
    }
    if (switchUser_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
      _exit(126);
    if (chdir("/") != 0) _exit(126);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[0]);
  watchdog_ = pid;
  watchdogPipe_ = fds[1];
}

void PostgresServer::StopWatchdog() {
  if (watchdog_ > 0) {
    // Killed before the pipe is closed, or the child would see the end of file and run its own
    // pg_ctl stop.
    kill(watchdog_, SIGKILL);
    while (waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watchdog_ = -1;
  }
  if (watchdogPipe_ >= 0) close(watchdogPipe_);
  watchdogPipe_ = -1;
}

// Signals the postmaster, whose process id is the first line of postmaster.pid, and its direct
// children, found by their parent id in /proc.
bool PostgresServer::Signal(int sig) {
  std::ifstream pidFile(folder_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return false;
  std::vector<pid_t> targets{postmaster};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may hold spaces or ')' itself, so the fields are
    // read after the last one: "812 (postgres) S 790" gives state S and parent 790.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster)
      targets.push_back(pid);
  }
  bool ok = true;
  // kill stands before `&& ok` so that the remaining processes get the signal even after one
  // failed.
  for (pid_t p : targets) ok = kill(p, sig) == 0 && ok;
  return ok;
}

bool PostgresServer::CreateDatabase(const std::string& name, std::string* error) {
  // A host that begins with '/' is a socket folder to libpq; local logins need no password.
  return Program("createdb", {"-h", folder_, "-p", std::to_string(port_), "-U", user_, name},
                 error);
}

std::string PostgresServer::NewDatabase(std::string* error) {
  // Process 4711 gets t4711_1, then t4711_2. The counter also moves on when createdb fails, so a
  // name is not tried twice.
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  return CreateDatabase(name, error) ? name : std::string();
}

std::string PostgresServer::Uri(const std::string& db) const {
  return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" +
         db + "?connect_timeout=" + std::to_string(kConnectTimeoutS);
}

std::string PostgresServer::KeyValue(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=" + user_ +
         " password=" + password_ + " connect_timeout=" + std::to_string(kConnectTimeoutS);
}

PostgresServer* SharedPostgres(std::string* error) {
  static std::mutex mu;
  static std::unique_ptr<PostgresServer> server;
  static std::string failure;
  std::lock_guard<std::mutex> l(mu);
  // A failure is remembered, so later calls report it at once and do not go through another start.
  if (!server && failure.empty()) {
    auto s = std::make_unique<PostgresServer>();
    if (s->Start(&failure)) {
      server = std::move(s);
    } else if (failure.empty()) {
      // The text must not stay empty, since an empty `failure` means that no start was tried yet.
      failure = "the server did not start";
    }
  }
  if (!server) Note(error, failure);
  return server.get();
}

}  // namespace testsupport
