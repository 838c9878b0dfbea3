// A fake of the running server services for tests: it listens on the
// command sockets (named pipes) and window sockets of the run folder,
// records every request in the order it arrived, and answers with given
// bytes. FakeServiceManager is the matching in-memory service manager, so
// that no test starts or stops anything on the machine.
//
// Typical use:
//   testsupport::FakeService fake;  // its own private run folder
//   auto scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
//   core::UpdateServiceSettings([&](auto& s) {
//     s.runFolder = fake.runFolder();
//     s.manager = scm;
//   });
//   scm->AddRunning("HalvoricSMTP");  // listening and reported running
//   ... code under test ...
//   EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"HalvoricSMTP 1280 0 0"}));
//
// Requests and Commands wait until everything already sent to the fake has
// been recorded, so a test may read them right after the call under test.
// The manager's state queries do the same, which keeps the recorded order
// equal to the sending order across services.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm.h"

namespace testsupport {

class TempDir;

struct RecordedRequest {
  enum Kind { Pipe, PostedMessage, SentMessage };
  Kind kind = Pipe;
  std::string channel;  // service name (pipe) or window class (window)
  int32_t code = 0;     // the request code (pipe requests); 0 for windows
  // Message, wParam and lParam of commands 4096/4099 and window messages.
  int32_t msg = 0, wParam = 0, lParam = 0;
  std::string bytes;    // the request exactly as it arrived
};

class FakeService {
 public:
  // Empty folder: a private temporary folder of its own, removed at the end.
  explicit FakeService(std::string runFolder = "");
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& runFolder() const { return folder_; }

  // Starts / stops listening on "<run>/<service name>" (stream) or
  // "<run>/<window class>" (datagram).
  void AddPipe(const std::string& serviceName);
  void RemovePipe(const std::string& serviceName);
  void AddWindow(const std::string& windowClass);
  void RemoveWindow(const std::string& windowClass);
  bool HasWindow(const std::string& windowClass) const;

  // Answer of 4099 commands and of sent window messages (default 0).
  void SetAnswer(const std::string& channel, int32_t answer);
  // Exact bytes written back for a request code on a channel. Defaults:
  // 4099 the answer; 4098 120 zero bytes; 4100 40 zero bytes; 4102 four zero
  // bytes; 4105, 4107, 4110 an empty block; 4096 nothing.
  void SetReply(const std::string& channel, int32_t code, std::string bytes);
  // A length-prefixed block (signed 32-bit little-endian length, then data).
  static std::string Block(std::string_view data);

  enum class Behaviour {
    Normal,
    Stall,        // reads the request, never answers, keeps the channel open
    CloseAtOnce,  // accepts and closes at once
    SplitReply,   // writes the reply in two writes: 2 bytes, a pause, the rest
  };
  void SetBehaviour(const std::string& channel, Behaviour b);
  // A window that closes itself (is removed) when it receives this message.
  void CloseWindowOn(const std::string& windowClass, int32_t msg);

  std::vector<RecordedRequest> Requests();
  // How many requests were read so far (no waiting for connections in
  // progress; a request counts once read, before its answer).
  size_t RequestsReadSoFar();
  // Commands and window messages as "<channel> <msg> <wParam> <lParam>",
  // posted window messages prefixed "post ", sent ones "send ".
  std::vector<std::string> Commands();
  void ClearRequests();
  // Waits until every connection or datagram already made has been handled.
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TempDir> temp_;
  std::string folder_;
};

// In-memory service manager. Services are known by name; each has a state,
// a process id and whether it obeys stop requests.
class FakeServiceManager : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(FakeService* service = nullptr) : service_(service) {}

  // Installs the service, reports it running and, with a linked fake
  // service, listens on its channel.
  void AddRunning(const std::string& name, uint32_t pid = 0);
  void Install(const std::string& name, uint32_t state = platform::kServiceStopped,
               uint32_t pid = 0);
  void SetState(const std::string& name, uint32_t state);
  // Stop requests are accepted but the service stays running.
  void IgnoreStop(const std::string& name, bool ignore = true);
  // Start requests are accepted but the service stays stopped.
  void IgnoreStart(const std::string& name, bool ignore = true);
  void AddProcess(uint32_t pid, const std::string& name);
  void AddProgramFile(const std::string& path);  // LaunchProgram finds it

  // What was asked of it, in order: "start <name>", "stop <name>",
  // "terminate <pid>", "launch <program> <parameters> <folder>".
  std::vector<std::string> Actions();

  bool IsInstalled(const std::string& name) override;
  bool QueryState(const std::string& name, uint32_t& state) override;
  bool Start(const std::string& name) override;
  bool Stop(const std::string& name) override;
  uint32_t ServiceProcessId(const std::string& name) override;
  std::vector<platform::ProcessEntry> ListProcesses() override;
  bool TerminateProcess(uint32_t pid) override;
  bool LaunchProgram(const std::string& program, const std::string& parameters,
                     const std::string& folder) override;

 private:
  struct Entry {
    uint32_t state = platform::kServiceStopped;
    uint32_t pid = 0;
    bool ignoreStop = false;
    bool ignoreStart = false;
  };
  FakeService* service_;
  std::mutex mu_;
  std::map<std::string, Entry> services_;
  std::vector<platform::ProcessEntry> processes_;
  std::set<std::string> programs_;
  std::vector<std::string> actions_;
};

}  // namespace testsupport
