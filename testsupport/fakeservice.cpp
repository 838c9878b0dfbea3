/*
 * A single background thread polls the listening sockets, serves connections and datagrams one
 * after another and records the requests, while test threads change the same maps and read the
 * records under one mutex. Adding or removing a channel also writes to a wake pipe, so that the
 * thread soon builds a new poll set. Readers of the records first wait until no socket has input
 * and the thread is between rounds. The service manager below is separate in-memory state under
 * its own mutex and uses that same wait before it reports a state.
 */
#include "testsupport/fakeservice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/record.h"
#include "platform/unixsock.h"
#include "testsupport/tempdir.h"

namespace testsupport {

namespace {

constexpr int kIoTimeoutMs = 2000;

std::string Int32Bytes(int32_t v) {
  platform::Record r(4);
  r.SetI32(0, v);
  return r.ToBytes();
}

// A field that did not arrive in full reads as 0: with 12 bytes in s, offset 12 needs 16 and gives
// 0.
int32_t ReadI32(const std::string& s, size_t off) {
  if (s.size() < off + 4) return 0;
  return platform::RecordView(const_cast<char*>(s.data()), s.size()).I32(off);
}

// Reads exactly n more bytes into out; false when the stream ended early.
bool ReadExactly(int fd, std::string& out, size_t n) {
  // The target counts from what out already holds, so calls can follow one another: with 4 bytes
  // present and n = 16 it is 20. After a failure the bytes that did arrive stay in out.
  size_t target = out.size() + n;
  char buf[4096];
  while (out.size() < target) {
    long r = platform::SocketRead(fd, buf, std::min(sizeof buf, target - out.size()), kIoTimeoutMs);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Reads whatever follows at once (the rest of a request written in one go).
void ReadAvailable(int fd, std::string& out) {
  char buf[4096];
  // The first read is given 50 ms and later ones 5 ms; the first pause or end of stream finishes
  // the request.
  int wait = 50;
  for (;;) {
    long r = platform::SocketRead(fd, buf, sizeof buf, wait);
    if (r <= 0) return;
    out.append(buf, static_cast<size_t>(r));
    wait = 5;
  }
}

}  // namespace

// State shared by the poll thread and the callers. mu guards the maps, lists and flags; folder and
// wake are set before the thread starts and only read while it runs.
struct FakeService::Impl {
  std::string folder;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> pipes;    // service name -> listening socket
  std::map<std::string, int> windows;  // window class -> datagram socket
  // Sockets already taken out of the maps but still open: the thread may be polling them, and a
  // number closed too early could be reused for another file.
  std::vector<int> toClose;
  std::vector<int> held;  // stalled connections
  std::map<std::string, int32_t> answers;
  std::map<std::pair<std::string, int32_t>, std::string> replies;
  std::map<std::string, Behaviour> behaviours;
  std::map<std::string, int32_t> closeOn;
  std::vector<RecordedRequest> records;
  // True while a round is being handled. An accepted connection no longer shows on its listening
  // socket, so Pending needs this flag to see it.
  bool busy = false;
  bool stop = false;
  int wake[2] = {-1, -1};
  std::thread thread;

  // The write never blocks, and its failure is harmless: a full pipe already holds a wake-up, and
  // Loop looks again after 100 ms anyway.
  void Wake() {
    char c = 1;
    if (wake[1] >= 0) (void)!::write(wake[1], &c, 1);
  }

  // Call with mu held. Bytes given by SetReply win over the defaults, even when they are empty,
  // which means that nothing is written back.
  std::string Reply(const std::string& channel, int32_t code) {
    auto it = replies.find({channel, code});
    if (it != replies.end()) return it->second;
    switch (code) {
      case 4099: {
        auto a = answers.find(channel);
        return Int32Bytes(a == answers.end() ? 0 : a->second);
      }
      case 4098: return std::string(120, '\0');
      case 4100: return std::string(40, '\0');
      case 4102: return std::string(4, '\0');
      case 4105:
      case 4107:
      case 4110: return Block("");
      default: return {};
    }
  }

  // Handles one request from reading to closing, on the poll thread. mu is taken only for short
  // steps, not during input or output, so callers are not held up by a slow client, though other
  // channels wait.
  void ServeConnection(const std::string& channel, int fd) {
    Behaviour b;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = behaviours.find(channel);
      b = it == behaviours.end() ? Behaviour::Normal : it->second;
    }
    // Nothing is read here, so such a connection leaves no record.
    if (b == Behaviour::CloseAtOnce) {
      platform::CloseSocket(fd);
      return;
    }
    RecordedRequest rq;
    rq.kind = RecordedRequest::Pipe;
    rq.channel = channel;
    // An alias of the recorded bytes, so whatever arrives is kept, even from a request that breaks
    // off.
    std::string& in = rq.bytes;
    if (ReadExactly(fd, in, 4)) {
      rq.code = ReadI32(in, 0);
      switch (rq.code) {
        case 4096:
        case 4099:
          // With the code this makes 20 bytes: msg at 4, wParam at 8, lParam at 12, and the last
          // four kept only in bytes. The result may be ignored because ReadI32 gives 0 for missing
          // fields.
          ReadExactly(fd, in, 16);
          rq.msg = ReadI32(in, 4);
          rq.wParam = ReadI32(in, 8);
          rq.lParam = ReadI32(in, 12);
          break;
        case 4098: ReadExactly(fd, in, 1); break;
        case 4102: ReadExactly(fd, in, 121); break;
        case 4100: break;
        case 4105:
        case 4107:
          if (ReadExactly(fd, in, 4)) {
            int32_t len = ReadI32(in, 4);
            // The length counts its own four bytes: 10 means 6 more to read. With 4 or less, or
            // from 64 MiB up, nothing further is read and the record ends after the length.
            if (len > 4 && len < (64 << 20)) ReadExactly(fd, in, static_cast<size_t>(len - 4));
          }
          break;
        default: ReadAvailable(fd, in); break;
      }
    } else {
      ReadAvailable(fd, in);
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> l(mu);
      // Recorded before the reply goes out, so a client that has its answer can count on the
      // request being in the list.
      records.push_back(rq);
      reply = rq.bytes.size() >= 4 ? Reply(channel, rq.code) : std::string();
      if (b == Behaviour::Stall) {
        // Returning without closing keeps the client waiting; the descriptor is closed in the
        // destructor.
        held.push_back(fd);
        return;
      }
    }
    if (!reply.empty()) {
      // A four-byte answer goes out as 2 + 2 bytes with 30 ms between, so a client must be able to
      // join partial reads. Replies of one or two bytes go out whole.
      if (b == Behaviour::SplitReply && reply.size() > 2) {
        platform::SocketWriteAll(fd, reply.data(), 2, kIoTimeoutMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        platform::SocketWriteAll(fd, reply.data() + 2, reply.size() - 2, kIoTimeoutMs);
      } else {
        platform::SocketWriteAll(fd, reply.data(), reply.size(), kIoTimeoutMs);
      }
    }
    platform::CloseSocket(fd);
  }

  // Takes one datagram. A sender address means a sent message that expects an answer; without one
  // it was posted.
  void ServeWindow(const std::string& windowClass, int fd) {
    char buf[64];
    std::string from;
    long n = platform::UnixDatagramReceive(fd, buf, sizeof buf, 0, &from);
    if (n < 0) return;
    RecordedRequest rq;
    rq.kind = from.empty() ? RecordedRequest::PostedMessage : RecordedRequest::SentMessage;
    rq.channel = windowClass;
    rq.bytes.assign(buf, static_cast<size_t>(n));
    // Window messages carry no request code, so the fields start at 0, four bytes earlier than in
    // a pipe command.
    rq.msg = ReadI32(rq.bytes, 0);
    rq.wParam = ReadI32(rq.bytes, 4);
    rq.lParam = ReadI32(rq.bytes, 8);
    int32_t answer = 0;
    bool closeNow = false;
    {
      std::lock_guard<std::mutex> l(mu);
      records.push_back(rq);
      auto a = answers.find(windowClass);
      if (a != answers.end()) answer = a->second;
      auto c = closeOn.find(windowClass);
      closeNow = c != closeOn.end() && c->second == rq.msg;
      // The window disappears before the answer is sent, so a sender that has the answer already
      // finds it gone. windowClass refers to a copy of the name held by Loop, so erasing the map
      // entry leaves it valid.
      if (closeNow) {
        platform::RemoveSocketFile(folder + "/" + windowClass);
        windows.erase(windowClass);
        toClose.push_back(fd);
      }
    }
    if (!from.empty()) {
      std::string out = Int32Bytes(answer);
      int s = platform::UnixDatagramOpen();
      platform::UnixDatagramSendTo(s, from, out.data(), out.size());
      platform::CloseSocket(s);
    }
  }

  // Each round copies sockets and names under mu, then polls and serves without it, so callers can
  // change the maps meanwhile. stop is checked only here, so a round in progress is finished
  // first.
  void Loop() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::pair<std::string, bool>> who;  // channel, is window
      {
        std::lock_guard<std::mutex> l(mu);
        if (stop) return;
        // The previous round's poll set is gone by now, so no descriptor closed here is still in
        // use.
        for (int fd : toClose) platform::CloseSocket(fd);
        toClose.clear();
        // The wake pipe takes index 0, with an empty name beside it to keep fds and who in step.
        // If the pipe could not be made its number is -1, which poll skips.
        fds.push_back({wake[0], POLLIN, 0});
        who.emplace_back("", false);
        for (auto& [n, fd] : pipes) {
          fds.push_back({fd, POLLIN, 0});
          who.emplace_back(n, false);
        }
        for (auto& [n, fd] : windows) {
          fds.push_back({fd, POLLIN, 0});
          who.emplace_back(n, true);
        }
      }
      int r = ::poll(fds.data(), fds.size(), 100);
      if (r <= 0) continue;
      {
        std::lock_guard<std::mutex> l(mu);
        // Set before anything is accepted or received. Until then the input still shows on the
        // sockets, so Pending sees the work at every moment.
        busy = true;
      }
      if (fds[0].revents) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // One connection or datagram per socket is taken in a round; the rest show up again in the
        // next poll.
        if (!(fds[i].revents & POLLIN)) continue;
        if (who[i].second) {
          ServeWindow(who[i].first, fds[i].fd);
        } else {
          int c = platform::UnixStreamAccept(fds[i].fd, 0);
          if (c >= 0) ServeConnection(who[i].first, c);
        }
      }
      {
        std::lock_guard<std::mutex> l(mu);
        busy = false;
      }
      cv.notify_all();
    }
  }

  // Under mu: something is still waiting to be handled.
  bool Pending() {
    // The zero timeout makes this a look, not a wait. Connections queued but not yet accepted
    // count as input.
    if (busy) return true;
    std::vector<pollfd> fds;
    for (auto& [n, fd] : pipes) fds.push_back({fd, POLLIN, 0});
    for (auto& [n, fd] : windows) fds.push_back({fd, POLLIN, 0});
    return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
  }
};

FakeService::FakeService(std::string runFolder) : impl_(std::make_unique<Impl>()) {
  if (runFolder.empty()) {
    temp_ = std::make_unique<TempDir>();
    runFolder = temp_->path();
  }
  platform::EnsurePrivateFolder(runFolder);
  folder_ = runFolder;
  impl_->folder = folder_;
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  // Started last, because Loop reads the folder and the wake pipe without a lock.
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  // After the join no other thread uses the sockets, so the rest needs no lock. The temporary
  // folder is a member and goes only after this body has removed the socket files.
  impl_->thread.join();
  for (auto& [n, fd] : impl_->pipes) {
    platform::CloseSocket(fd);
    platform::RemoveSocketFile(folder_ + "/" + n);
  }
  for (auto& [n, fd] : impl_->windows) {
    platform::CloseSocket(fd);
    platform::RemoveSocketFile(folder_ + "/" + n);
  }
  for (int fd : impl_->toClose) platform::CloseSocket(fd);
  for (int fd : impl_->held) platform::CloseSocket(fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

// A name already listening is left alone, and a failed listen adds nothing. Clients may connect as
// soon as this returns; the connection queues until the thread's next round.
void FakeService::AddPipe(const std::string& serviceName) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->pipes.count(serviceName)) return;
  int fd = platform::UnixStreamListen(folder_ + "/" + serviceName, 64);
  if (fd >= 0) impl_->pipes[serviceName] = fd;
  impl_->Wake();
}

void FakeService::RemovePipe(const std::string& serviceName) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->pipes.find(serviceName);
  if (it == impl_->pipes.end()) return;
  // Removing the file first keeps new clients out; the thread closes the descriptor later.
  platform::RemoveSocketFile(folder_ + "/" + serviceName);
  impl_->toClose.push_back(it->second);
  impl_->pipes.erase(it);
  impl_->Wake();
}

void FakeService::AddWindow(const std::string& windowClass) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->windows.count(windowClass)) return;
  int fd = platform::UnixDatagramBind(folder_ + "/" + windowClass);
  if (fd >= 0) impl_->windows[windowClass] = fd;
  impl_->Wake();
}

void FakeService::RemoveWindow(const std::string& windowClass) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->windows.find(windowClass);
  if (it == impl_->windows.end()) return;
  platform::RemoveSocketFile(folder_ + "/" + windowClass);
  impl_->toClose.push_back(it->second);
  impl_->windows.erase(it);
  impl_->Wake();
}

bool FakeService::HasWindow(const std::string& windowClass) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->windows.count(windowClass) > 0;
}

// Read when a request is recorded, so it also applies to requests still on their way. On a pipe, a
// SetReply for 4099 takes precedence.
void FakeService::SetAnswer(const std::string& channel, int32_t answer) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->answers[channel] = answer;
}

void FakeService::SetReply(const std::string& channel, int32_t code, std::string bytes) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->replies[{channel, code}] = std::move(bytes);
}

// The length counts the data alone, unlike in requests 4105 and 4107: "abc" becomes 3, 0, 0, 0 and
// the three letters, 7 bytes.
std::string FakeService::Block(std::string_view data) {
  return Int32Bytes(static_cast<int32_t>(data.size())) + std::string(data);
}

// Looked up when a connection is served; windows do not consult it.
void FakeService::SetBehaviour(const std::string& channel, Behaviour b) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->behaviours[channel] = b;
}

// Holds one message per window, the latest given. It outlasts the closing, so a window added again
// under this name closes on it too.
void FakeService::CloseWindowOn(const std::string& windowClass, int32_t msg) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->closeOn[windowClass] = msg;
}

size_t FakeService::RequestsReadSoFar() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->records.size();
}

// Call without mu held. The wait releases mu so that the thread can work, and looks again every 5
// ms because arriving input sends no notification. After 5 seconds it gives up, without telling
// the caller.
void FakeService::Drain() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock<std::mutex> l(impl_->mu);
  while (impl_->Pending() && std::chrono::steady_clock::now() < deadline)
    impl_->cv.wait_for(l, std::chrono::milliseconds(5));
}

std::vector<RecordedRequest> FakeService::Requests() {
  Drain();
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->records;
}

// Pipe requests with codes other than 4096 and 4099 are left out; Requests has them.
std::vector<std::string> FakeService::Commands() {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    std::string tail = std::to_string(r.msg) + " " + std::to_string(r.wParam) + " " +
                       std::to_string(r.lParam);
    if (r.kind == RecordedRequest::PostedMessage) out.push_back("post " + r.channel + " " + tail);
    else if (r.kind == RecordedRequest::SentMessage) out.push_back("send " + r.channel + " " + tail);
    else if (r.code == 4096 || r.code == 4099) out.push_back(r.channel + " " + tail);
  }
  return out;
}

void FakeService::ClearRequests() {
  // Without this wait, a request sent earlier could land in the list just after it was emptied.
  Drain();
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->records.clear();
}

// ---- FakeServiceManager ----

void FakeServiceManager::AddRunning(const std::string& name, uint32_t pid) {
  Install(name, platform::kServiceRunning, pid);
  if (service_) service_->AddPipe(name);
}

// For a known name this replaces state and process id but keeps the ignore flags.
void FakeServiceManager::Install(const std::string& name, uint32_t state, uint32_t pid) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = services_[name];
  e.state = state;
  e.pid = pid;
}

// An unknown name becomes installed by this, as it does in IgnoreStop and IgnoreStart.
void FakeServiceManager::SetState(const std::string& name, uint32_t state) {
  std::lock_guard<std::mutex> l(mu_);
  services_[name].state = state;
}

void FakeServiceManager::IgnoreStop(const std::string& name, bool ignore) {
  std::lock_guard<std::mutex> l(mu_);
  services_[name].ignoreStop = ignore;
}

void FakeServiceManager::IgnoreStart(const std::string& name, bool ignore) {
  std::lock_guard<std::mutex> l(mu_);
  services_[name].ignoreStart = ignore;
}

void FakeServiceManager::AddProcess(uint32_t pid, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  processes_.push_back({pid, name});
}

void FakeServiceManager::AddProgramFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  programs_.insert(path);
}

std::vector<std::string> FakeServiceManager::Actions() {
  std::lock_guard<std::mutex> l(mu_);
  return actions_;
}

bool FakeServiceManager::IsInstalled(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return services_.count(name) > 0;
}

// Draining comes before mu_ is taken, so a long wait does not block the manager's other methods.
// For an unknown name state is left untouched.
bool FakeServiceManager::QueryState(const std::string& name, uint32_t& state) {
  // Whatever was sent before this query is recorded before it is answered.
  if (service_) service_->Drain();
  std::lock_guard<std::mutex> l(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return false;
  state = it->second.state;
  return true;
}

// The request is noted even when the name is unknown. Only the state changes: a linked fake does
// not begin to listen.
bool FakeServiceManager::Start(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  actions_.push_back("start " + name);
  auto it = services_.find(name);
  if (it == services_.end()) return false;
  if (!it->second.ignoreStart) it->second.state = platform::kServiceRunning;
  return true;
}

// The process id stays, and a linked fake keeps listening on the channel.
bool FakeServiceManager::Stop(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  actions_.push_back("stop " + name);
  auto it = services_.find(name);
  if (it == services_.end()) return false;
  if (!it->second.ignoreStop) it->second.state = platform::kServiceStopped;
  return true;
}

uint32_t FakeServiceManager::ServiceProcessId(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? 0 : it->second.pid;
}

std::vector<platform::ProcessEntry> FakeServiceManager::ListProcesses() {
  std::lock_guard<std::mutex> l(mu_);
  return processes_;
}

bool FakeServiceManager::TerminateProcess(uint32_t pid) {
  std::lock_guard<std::mutex> l(mu_);
  actions_.push_back("terminate " + std::to_string(pid));
  auto it = std::find_if(processes_.begin(), processes_.end(),
                         [&](const platform::ProcessEntry& p) { return p.pid == pid; });
  bool known = it != processes_.end();
  if (known) processes_.erase(it);
  for (auto& [n, e] : services_) {
    // 0 stands for "no process id" on services, so without this check terminating 0 would stop
    // each service installed without one.
    if (pid != 0 && e.pid == pid) {
      e.state = platform::kServiceStopped;
      known = true;
    }
  }
  return known;
}

// Starts nothing; the result only says whether this exact path was added. Empty parameters leave
// two spaces in the noted action.
bool FakeServiceManager::LaunchProgram(const std::string& program, const std::string& parameters,
                                       const std::string& folder) {
  std::lock_guard<std::mutex> l(mu_);
  actions_.push_back("launch " + program + " " + parameters + " " + folder);
  return programs_.count(program) > 0;
}

}  // namespace testsupport
