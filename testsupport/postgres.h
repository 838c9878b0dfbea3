// A PostgreSQL server of a test's own, from the system's packages:
// initdb into a private temporary folder, pg_ctl start on 127.0.0.1 at a
// free port, databases made with createdb, stopped (and the folder removed)
// when the object goes away. When the test program runs as root, the
// server's programs run as the `postgres` account (the server refuses to
// run as root). A watchdog process stops the server should the program end
// without stopping it.
//
// Logins over TCP need the password (scram-sha-256) of the superuser
// `matest`; local socket logins (createdb) are trusted.
//
// Needs nothing of GoogleTest: the benchmarks use it too.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class PostgresServer {
 public:
  PostgresServer() = default;
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster and starts the server. `durable` keeps the
  // server's own fsync settings (benchmarks); otherwise they are off.
  // False with the reason (and the server log's end) in *error.
  bool Start(std::string* error, bool durable = false);
  // pg_ctl stop -m fast: clients are disconnected, the data kept.
  bool Stop(std::string* error = nullptr);
  // Starts the stopped server again on the same folder and port.
  bool Restart(std::string* error = nullptr);
  bool running() const { return running_; }
  // SIGSTOP / SIGCONT to the server and its processes: a server that
  // hangs without closing its connections.
  bool Suspend() { return Signal(SIGSTOP); }
  bool Resume() { return Signal(SIGCONT); }

  // createdb `name` (letters, digits, '_').
  bool CreateDatabase(const std::string& name, std::string* error = nullptr);
  // A database of a new name, created; "" on failure.
  std::string NewDatabase(std::string* error = nullptr);

  // Connection texts of database `db` with the superuser's password and a
  // connect time-out of 30 s.
  std::string Uri(const std::string& db) const;       // postgresql://...
  std::string KeyValue(const std::string& db) const;  // host=... port=...
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  // Runs a server program (bin folder) as the server's account; its output
  // goes to <folder>/commands.log.
  bool Program(const std::string& name, const std::vector<std::string>& args,
               std::string* error);
  bool StartServer(std::string* error);
  void StartWatchdog();
  void StopWatchdog();
  std::string LogTail() const;
  bool Signal(int sig);

  std::string bin_, folder_, user_ = "matest", password_;
  int port_ = 0;
  bool running_ = false, durable_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
  int databases_ = 0;
  pid_t watchdog_ = -1;
  int watchdogPipe_ = -1;
};

// The server shared by the tests of one program: started on first use and
// stopped when the program ends. Null (with the reason) when it cannot
// start.
PostgresServer* SharedPostgres(std::string* error);

}  // namespace testsupport
