// The service control manager stand-in: query, start and stop services by
// their service name, plus the process helpers that service control needs.
//
// ServiceManager is the interface the service control logic uses; tests
// install a fake (testsupport/fakeservice.h) so that nothing on the machine
// is ever started or stopped by a test.
//
// FileServiceManager keeps everything in the run folder (a Linux path):
//   <run>/<service name>.service  the service is installed when this file
//                                 exists; lines "start=<command line>" and
//                                 "stop=<command line>" name the programs
//                                 that start and stop it (both optional)
//   <run>/<service name>.status   "<state> <process id>" in ASCII decimal
//   <run>/<service name>          the service's command socket
// The state of an installed service is the status file's state when the file
// exists, else 4 (running) when its command socket accepts a connection, else
// 1 (stopped). Start and stop run the configured command line through the
// program runner, or, when none is configured, write the status file.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Service states as the service manager reports them.
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

struct ProcessEntry {
  uint32_t pid = 0;
  std::string name;  // base name of the process's program file
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service manager knows a service of that name.
  virtual bool IsInstalled(const std::string& name) = 0;
  // The current state of an installed service; false when it is unknown or
  // the query failed.
  virtual bool QueryState(const std::string& name, uint32_t& state) = 0;
  // Start / stop requests; true when the request was accepted.
  virtual bool Start(const std::string& name) = 0;
  virtual bool Stop(const std::string& name) = 0;
  // The process the service manager runs the service in; 0 when unknown.
  virtual uint32_t ServiceProcessId(const std::string& name) = 0;
  // The processes this user may see, with their program file names.
  virtual std::vector<ProcessEntry> ListProcesses() = 0;
  // Ends one process at once. False when it cannot be ended.
  virtual bool TerminateProcess(uint32_t pid) = 0;
  // Runs a program file (a Linux path) with a parameter text in a working
  // folder, as a desktop program. False when the file is missing or the
  // program could not be started.
  virtual bool LaunchProgram(const std::string& program, const std::string& parameters,
                             const std::string& folder) = 0;
};

// Runs a command line (or program plus parameters) in a folder; the process
// layer supplies it. True when the program was started.
using ProgramRunner = std::function<bool(const std::string& program,
                                         const std::string& parameters,
                                         const std::string& folder)>;

class FileServiceManager : public ServiceManager {
 public:
  // `runner` runs the configured start and stop command lines (and should
  // return once the command finished); `launcher` starts desktop programs
  // and returns at once. Without a runner a configured command fails; without
  // a launcher LaunchProgram fails.
  explicit FileServiceManager(std::string runFolder, ProgramRunner runner = nullptr,
                              ProgramRunner launcher = nullptr);

  bool IsInstalled(const std::string& name) override;
  bool QueryState(const std::string& name, uint32_t& state) override;
  bool Start(const std::string& name) override;
  bool Stop(const std::string& name) override;
  uint32_t ServiceProcessId(const std::string& name) override;
  std::vector<ProcessEntry> ListProcesses() override;
  bool TerminateProcess(uint32_t pid) override;
  bool LaunchProgram(const std::string& program, const std::string& parameters,
                     const std::string& folder) override;

  const std::string& runFolder() const { return run_; }

 private:
  bool ValidName(const std::string& name) const;
  std::string ConfigValue(const std::string& name, const std::string& key);
  bool ReadStatus(const std::string& name, uint32_t& state, uint32_t& pid);
  bool WriteStatus(const std::string& name, uint32_t state, uint32_t pid);

  std::string run_;
  ProgramRunner runner_;
  ProgramRunner launcher_;
};

}  // namespace platform
