// The command channel and the service command sender, against the fake
// service on real Unix sockets in a private temporary run folder.
#include "core/servicecmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/codecs.h"
#include "core/pipe.h"
#include "core/services.h"
#include "core/state.h"
#include "platform/unixsock.h"
#include "testsupport/fakeservice.h"

namespace {

using testsupport::FakeService;
using testsupport::FakeServiceManager;
using testsupport::RecordedRequest;

// Writes the lowest byte first whatever the byte order of the machine. The cast to unsigned keeps
// the shift well defined for negative numbers: -5 becomes FB FF FF FF.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// The 20 bytes a command has on the channel: the request code, the message, its two parameters and
// a closing zero field.
std::string Command(int32_t code, int32_t msg, int32_t w, int32_t l) {
  return LE32(code) + LE32(msg) + LE32(w) + LE32(l) + LE32(0);
}

// Gives each test its own run folder and a manager that reports five services as running. The
// commands ask that manager before they send, so without AddRunning they would return 0.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
      // Short limits, in milliseconds, so that the tests with a silent or busy service end
      // quickly.
      s.pipeTimeoutMs = 400;
      s.pipeBusyWaitMs = 200;
    });
    for (const char* n : {"HalvoricSMTP", "HalvoricPOP3", "HalvoricControl", "HalvoricIM",
                          "HalvoricCalendar"})
      scm->AddRunning(n);
  }
  // Runs before the members are destroyed, so the library lets go of the manager, which holds a
  // pointer to fake, while both still exist.
  void TearDown() override { core::ResetLibraryState(); }

  // Must be declared before scm: members are set up in this order, and the manager is given the
  // address of this object.
  FakeService fake;
  std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>(&fake);
};

// ---- Commands: every notification the system sends, byte for byte ----

struct Notification {
  int32_t msg, wParam, lParam;
  // Service numbers in the order in which they must be told, which the test checks as well.
  std::vector<uint8_t> services;
  bool pipeOnly;  // sent with SendServicePipeMessage, without the running test
  bool wait;      // answer wanted
};

TEST_F(ChannelTest, EveryNotificationReachesItsServicesInOrder) {
  // A row with several services stands for one notification sent to each in turn. The row with (2
  // << 16) | 5 packs two 16-bit numbers into one parameter, 131072 + 5 = 131077.
  const Notification table[] = {
      {1280, 0, 0, {0, 1, 4, 3, 2}, false, false},  // reload the configuration
      {1280, 257, 0, {0, 1, 3, 4, 2}, false, false},
      {1280, 0, 0, {1}, false, false},
      {1280, 1, 17, {1}, false, false},
      {1280, 1, 3, {0}, false, false},
      {1280, 3, 0, {2}, false, false},
      {1280, 4, 0, {2}, false, false},
      {1280, 5, 9, {2}, false, false},
      {1280, 6, 0, {2}, false, false},
      {1280, 7, (2 << 16) | 5, {2}, false, false},
      {1280, 2, 1, {0}, false, false},
      {1280, 3, 2, {0}, false, false},
      {1280, 4, 3, {0}, false, false},
      {1280, 3841, 1, {4}, false, false},
      {1280, 3845, 2, {4}, false, false},
      {1280, 3841, 0, {4}, false, true},
      {1280, 3842, 0, {4}, false, true},
      {1281, 12, 0, {3}, false, false},
      {1290, 0, 0, {2}, false, false},
      {1299, 0, 0, {2}, false, false},
      {1440, 0, 0, {0}, true, false},
      {1440, 3, 0, {0}, false, false},
      {1536, 2, 0, {1}, false, false},
      {1536, 1, 0, {1}, false, false},
  };
  // The waited rows all go to this service. With the answer 1 they return the same value as a
  // command that is merely posted, so one check serves all rows.
  fake.SetAnswer("HalvoricCalendar", 1);
  std::vector<RecordedRequest> expected;
  for (const auto& n : table) {
    for (uint8_t s : n.services) {
      int32_t r;
      if (n.pipeOnly) r = core::SendServicePipeMessage(s, n.msg, n.wParam, n.lParam, false);
      else if (n.wait) r = core::SendServiceCommandWait(s, n.msg, n.wParam, n.lParam);
      else r = core::PostServiceCommand(s, n.msg, n.wParam, n.lParam);
      EXPECT_EQ(r, 1) << n.msg << " " << n.wParam << " to " << int(s);
      RecordedRequest e;
      e.channel = core::GetServiceName(s, false);
      // Waiting changes just the request code, 4099 instead of 4096. The other 16 bytes are the
      // same.
      e.bytes = Command(n.wait ? 4099 : 4096, n.msg, n.wParam, n.lParam);
      expected.push_back(e);
    }
  }
  auto got = fake.Requests();
  // Ends the test on a difference, because the loop below uses one index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].channel, expected[i].channel) << i;
    EXPECT_EQ(got[i].bytes, expected[i].bytes) << i;
  }
  // The first row: services 0, 1, 4, 3 and 2 in that order.
  auto cmds = fake.Commands();
  std::vector<std::string> first(cmds.begin(), cmds.begin() + 5);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "HalvoricSMTP 1280 0 0", "HalvoricPOP3 1280 0 0", "HalvoricCalendar 1280 0 0",
                       "HalvoricIM 1280 0 0", "HalvoricControl 1280 0 0"}));
}

TEST_F(ChannelTest, AnswersAndStoppedServices) {
  fake.SetAnswer("HalvoricControl", -123456);
  // The answer is taken as a signed number, so a negative one comes back unchanged.
  EXPECT_EQ(core::SendServiceCommandWait(2, 1280, 4, 0), -123456);

  // A stopped service gets nothing, and the command gives 0.
  scm->SetState("HalvoricPOP3", platform::kServiceStopped);
  // Drops the request made above, so that the check for an empty list covers just the commands to
  // the stopped service.
  fake.ClearRequests();
  EXPECT_EQ(core::PostServiceCommand(1, 1280, 0, 0), 0);
  EXPECT_EQ(core::SendServiceCommandWait(1, 1280, 0, 0), 0);
  EXPECT_TRUE(fake.Requests().empty());

  // An answer shorter than 4 bytes gives 0.
  fake.SetReply("HalvoricSMTP", 4099, std::string("\x05\x00", 2));
  // From here on 0 stands for several failures, and it looks the same as an answer of 0. Callers
  // cannot tell them apart.
  EXPECT_EQ(core::SendServiceCommandWait(0, 1280, 0, 0), 0);
  // A service that closes without answering gives 0.
  fake.SetBehaviour("HalvoricIM", FakeService::Behaviour::CloseAtOnce);
  EXPECT_EQ(core::SendServiceCommandWait(3, 1281, 1, 0), 0);
  // A number without an entry has no channel.
  EXPECT_EQ(core::SendServicePipeMessage(5, 1280, 0, 0, false), 0);
}

// ---- Counters ----

TEST_F(ChannelTest, StatisticsRequestsAndReplies) {
  core::TServiceStatistics stats;
  // Something to clear: the failed poll must leave all 120 bytes zero and not the old counter.
  stats.SetI32(0, 77);
  // The last argument says whether the service runs. With false nothing is sent, which the empty
  // request list shows.
  EXPECT_FALSE(core::PollServiceStatistics(0, stats, false));
  EXPECT_EQ(stats.ToBytes(), std::string(120, '\0'));
  EXPECT_TRUE(fake.Requests().empty());

  std::string full;
  // The bytes 1 to 150 are all different, so a shifted copy would be noticed. They are more than
  // the 120 the structure holds, and the last 30 must be dropped.
  for (int i = 0; i < 150; ++i) full.push_back(static_cast<char>(i + 1));
  fake.SetReply("HalvoricSMTP", 4098, full);
  ASSERT_TRUE(core::PollServiceStatistics(0, stats, true));
  EXPECT_EQ(stats.ToBytes(), full.substr(0, 120));

  // A short reply fills its own length; the rest stays zero.
  fake.SetReply("HalvoricPOP3", 4098, full.substr(0, 50));
  ASSERT_TRUE(core::PollServiceStatistics(8, stats, true));  // IMAP: the POP3 program
  EXPECT_EQ(stats.ToBytes(), full.substr(0, 50) + std::string(70, '\0'));

  core::TServiceStatistics reset;
  // One value of each width, placed at the first byte, at offsets 8 and 16 and in the last four
  // bytes, so the whole block is seen to be sent.
  reset.SetI32(0, 5);
  reset.SetF64(8, 45000.5);
  reset.SetI64(16, 1LL << 40);
  reset.SetI32(116, -1);
  EXPECT_TRUE(core::ResetServiceStatistics(2, reset, true));
  EXPECT_FALSE(core::ResetServiceStatistics(2, reset, false));

  auto got = fake.Requests();
  // Two polls and one reset. The calls made with false left no request.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, LE32(4098) + std::string(1, '\0'));
  EXPECT_EQ(got[1].channel, "HalvoricPOP3");
  // The POP3 program answers for IMAP, but the request still carries 8, so the program knows which
  // counters are wanted.
  EXPECT_EQ(got[1].bytes, LE32(4098) + std::string(1, '\x08'));
  EXPECT_EQ(got[2].channel, "HalvoricControl");
  EXPECT_EQ(got[2].bytes, LE32(4102) + std::string(1, '\x02') + reset.ToBytes());
  // 4 bytes of code, 1 for the service number and 120 of counters.
  EXPECT_EQ(got[2].bytes.size(), 125u);
}

TEST(ServiceStatisticsLayout, FieldsByStatisticsType) {
  EXPECT_EQ(core::kServiceStatisticsSize, 120u);
  struct { int type; uint32_t off, size; } rows[] = {
      {25, 0, 4}, {0, 8, 8}, {1, 16, 8}, {4, 40, 8}, {5, 48, 4}, {8, 60, 4},
      {23, 64, 4}, {24, 68, 4}, {11, 72, 4}, {12, 76, 4}, {22, 116, 4}};
  for (auto r : rows) {
    auto* f = core::FindServiceStatisticsField(r.type);
    ASSERT_NE(f, nullptr) << r.type;
    EXPECT_EQ(f->offset, r.off) << r.type;
    EXPECT_EQ(f->size, r.size) << r.type;
  }
  // Not every type has a field in this block. For those the lookup gives null, so callers have to
  // check before they use it.
  EXPECT_EQ(core::FindServiceStatisticsField(9), nullptr);
  EXPECT_EQ(core::FindServiceStatisticsField(10), nullptr);
  // The fields cover bytes 0-3 and 8-119 without overlap.
  std::vector<int> used(120, 0);
  for (size_t i = 0; i < core::kServiceStatisticsFieldCount; ++i)
    for (uint32_t b = 0; b < core::kServiceStatisticsFields[i].size; ++b)
      ++used[core::kServiceStatisticsFields[i].offset + b];
  for (int b = 0; b < 120; ++b) EXPECT_EQ(used[b], (b >= 4 && b < 8) ? 0 : 1) << b;
}

// ---- Sessions ----

TEST_F(ChannelTest, SessionsRequestAndBlockReply) {
  // Two records of 122 bytes, each marked in its first byte, so a lost or swapped record would
  // show.
  std::string two(244, '\0');
  two[0] = 1;
  two[122] = 2;
  fake.SetReply("HalvoricIM", 4110, FakeService::Block(two));
  std::string records = "old";
  core::GetServiceSessions(3, true, records);
  // The old content is replaced and the length field is not part of the result.
  EXPECT_EQ(records, two);
  core::GetServiceSessions(12, false, records);  // SIP: the IM program
  EXPECT_EQ(records, two);

  // The reply written in two writes (the length field split) is put together.
  fake.SetBehaviour("HalvoricSMTP", FakeService::Behaviour::SplitReply);
  fake.SetReply("HalvoricSMTP", 4110, FakeService::Block(two));
  core::GetServiceSessions(0, false, records);
  EXPECT_EQ(records, two);

  // A zero or negative length gives no records.
  fake.SetReply("HalvoricPOP3", 4110, LE32(-5));
  // Records still holds the two from before, so this also shows that it is emptied.
  core::GetServiceSessions(1, false, records);
  EXPECT_EQ(records, "");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 4u);
  // After the code comes text: the service number, ";" and the flag as 1 or 0. As with the
  // counters, the number is the one asked for, so 12 is sent and not 3.
  EXPECT_EQ(got[0].bytes, LE32(4110) + "3;1");
  EXPECT_EQ(got[1].bytes, LE32(4110) + "12;0");
  EXPECT_EQ(got[2].bytes, LE32(4110) + "0;0");
}

// ---- Groupware and challenge-response calls ----

TEST_F(ChannelTest, GroupWareCallForm) {
  fake.SetReply("HalvoricCalendar", 4105, FakeService::Block("answer text"));
  std::string reply = "x";
  EXPECT_TRUE(core::CallGroupWareFunction(reply, "GetEvents", "", "", "", ""));
  EXPECT_EQ(reply, "answer text");
  // An empty argument in the middle, and a byte outside ASCII in the last place.
  EXPECT_TRUE(core::CallGroupWareFunction(reply, "F", "a", "bc", "", "\xE9"));

  fake.SetReply("HalvoricSMTP", 4107, FakeService::Block("ok"));
  EXPECT_TRUE(core::SendGroupWareRequest(reply, "Authorize", "x@y", "", "", "", 0,
                                         core::kRequestChallengeResponse));
  EXPECT_EQ(reply, "ok");

  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The function name and four arguments are encoded one by one and joined by ";". Empty ones keep
  // their separator, so the receiver can go by position.
  std::string p0 = core::Base64Encode("GetEvents") + ";;;;";
  EXPECT_EQ(p0, "R2V0RXZlbnRz;;;;");
  // The length sent counts its own 4 bytes, here 16 + 4 = 20. A reply is different: its length
  // covers just the data behind it.
  EXPECT_EQ(got[0].bytes, LE32(4105) + LE32(static_cast<int32_t>(p0.size() + 4)) + p0);
  // The byte E9 is encoded as it stands and gives "6Q==", so no conversion to UTF-8 takes place.
  std::string p1 = "Rg==;YQ==;YmM=;;6Q==";
  EXPECT_EQ(got[1].bytes, LE32(4105) + LE32(static_cast<int32_t>(p1.size() + 4)) + p1);
  EXPECT_EQ(got[2].channel, "HalvoricSMTP");
  EXPECT_EQ(got[2].code, 4107);
}

TEST_F(ChannelTest, FailedCallsGiveEmptyResults) {
  std::string reply = "x";
  // A block length far above the limit is an error, not an allocation.
  fake.SetReply("HalvoricCalendar", 4105, LE32(0x7FFFFFF0) + "abc");
  // The announced length must be checked before a buffer of that size is made.
  EXPECT_FALSE(core::CallGroupWareFunction(reply, "F", "", "", "", ""));
  EXPECT_EQ(reply, "");
  // The stream ends after the length field.
  fake.SetReply("HalvoricCalendar", 4105, LE32(10) + "abc");
  EXPECT_FALSE(core::CallGroupWareFunction(reply, "F", "", "", "", ""));
  // The three bytes that did arrive are thrown away here, although ReadBlock itself leaves them in
  // its string.
  EXPECT_EQ(reply, "");
  // Not running: no channel.
  fake.RemovePipe("HalvoricCalendar");
  EXPECT_FALSE(core::CallGroupWareFunction(reply, "F", "", "", "", ""));
  std::string records = "x";
  fake.RemovePipe("HalvoricIM");
  core::GetServiceSessions(3, false, records);
  // This call returns no success flag, so a missing channel looks the same as a service without
  // sessions.
  EXPECT_EQ(records, "");
}

// A service that accepts and never answers cannot hang the caller.
TEST_F(ChannelTest, WedgedServiceTimesOut) {
  // The service takes the request and stays silent, so each call below has to end by the 400 ms
  // limit of the fixture.
  fake.SetBehaviour("HalvoricSMTP", FakeService::Behaviour::Stall);
  core::TServiceStatistics stats;
  EXPECT_FALSE(core::PollServiceStatistics(0, stats, true));
  EXPECT_EQ(core::SendServiceCommandWait(0, 1280, 0, 0), 0);
  std::string reply = "x";
  EXPECT_FALSE(core::SendGroupWareRequest(reply, "F", "", "", "", "", 0, 4107));
  EXPECT_EQ(reply, "");
  // All three requests arrived, so the failures come from the missing answer, and none was sent a
  // second time.
  EXPECT_EQ(fake.Requests().size(), 3u);
}

// ---- The channel itself ----

TEST_F(ChannelTest, PipeClientBasics) {
  core::TPipeClient none("HalvoricNothing");
  // The constructor does not throw when the channel is missing. Callers must ask Connected, and a
  // write on such an object just gives false.
  EXPECT_FALSE(none.Connected());
  EXPECT_FALSE(none.WriteString("abc"));
  core::TPipeClient bad("..");
  EXPECT_FALSE(bad.Connected());

  // The migration status query (4100): 4 bytes out, at most 2048 read.
  std::string status(40, '\0');
  status[0] = 9;
  fake.SetReply("HalvoricPOP3", 4100, status);
  core::TPipeClient pipe("HalvoricPOP3");
  ASSERT_TRUE(pipe.Connected());
  // The name keeps the Windows pipe form even though a Unix socket carries the data.
  EXPECT_EQ(pipe.Name(), "\\\\.\\pipe\\HalvoricPOP3");
  // Writing nothing succeeds and sends nothing: the request recorded at the end has just the 4
  // bytes of the code.
  EXPECT_TRUE(pipe.WriteString(""));
  std::string s = "keep";
  // A limit of 0 is an error and still empties the string, so old content does not survive a
  // failed read.
  EXPECT_FALSE(pipe.ReadString(s, 0));
  EXPECT_EQ(s, "");
  ASSERT_TRUE(pipe.WriteString(LE32(4100)));
  // The limit is a maximum: 40 bytes are enough for success, without waiting for 2048.
  EXPECT_TRUE(pipe.ReadString(s, 2048));
  EXPECT_EQ(s, status);
  // The service closed its end: a further read fails.
  EXPECT_FALSE(pipe.ReadString(s, 2048));
  EXPECT_EQ(s, "");
  EXPECT_EQ(fake.Requests().back().bytes, LE32(4100));
}

TEST_F(ChannelTest, ReadBlockEndingAfterLengthKeepsAnnouncedLength) {
  fake.SetReply("HalvoricSMTP", 4110, LE32(6) + "ab");
  core::TPipeClient pipe("HalvoricSMTP");
  ASSERT_TRUE(pipe.Connected());
  ASSERT_TRUE(pipe.WriteString(LE32(4110) + "0;0"));
  std::string s;
  EXPECT_FALSE(pipe.ReadBlock(s));
  // The string is first given the announced 6 bytes, so 2 letters and 4 zeros remain. Callers must
  // go by the result and not by the length of the string.
  EXPECT_EQ(s, std::string("ab\0\0\0\0", 6));
}

// A channel whose queue is full is waited for once, then given up.
TEST_F(ChannelTest, BusyChannelWaitsOnce) {
  std::string path = fake.runFolder() + "/HalvoricBusy";
  // The queue length 0 lets one waiting connection fill the channel, as nobody accepts yet.
  int listener = platform::UnixStreamListen(path, 0);
  ASSERT_GE(listener, 0);
  platform::ConnectResult r;
  int filler = platform::UnixStreamConnect(path, false, r);  // fills the queue
  ASSERT_GE(filler, 0);
  int second = platform::UnixStreamConnect(path, false, r);
  if (second >= 0) {  // the kernel queued more than expected: nothing to test
    platform::CloseSocket(second);
  } else {
    EXPECT_EQ(r, platform::ConnectResult::Busy);
    core::TPipeClient busy("HalvoricBusy");
    // Nothing frees the queue, so the client gives up after the 200 ms set by the fixture.
    EXPECT_FALSE(busy.Connected());

    // Freed during the wait: the client gets in.
    core::UpdateServiceSettings([&](auto& s) { s.pipeBusyWaitMs = 5000; });
    // Accepting takes the filler out of the queue and makes room. It happens after 50 ms, well
    // inside the 5000 ms wait, so the client is already waiting by then.
    std::thread freeing([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::CloseSocket(platform::UnixStreamAccept(listener, 1000));
    });
    core::TPipeClient later("HalvoricBusy");
    // The thread must be joined before the listener it uses is closed, and a thread object
    // destroyed while joinable would end the program.
    freeing.join();
    EXPECT_TRUE(later.Connected());
  }
  platform::CloseSocket(filler);
  platform::CloseSocket(listener);
}

// The run folder: a setting, else MA_RUN_DIR; created owner-only.
TEST(RunFolder, SettingEnvironmentAndPermissions) {
  // No fixture here, because its setting for the run folder would hide the environment variable.
  // The fake service just lends its temporary folder.
  core::ResetLibraryState();
  FakeService fake;
  std::string env = fake.runFolder() + "/fromenv";
  ::setenv("MA_RUN_DIR", env.c_str(), 1);
  EXPECT_EQ(core::ServiceRunFolder(), env);
  struct stat st;
  // Asking for the folder has created it; nothing else in the test does.
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("MA_RUN_DIR");
  core::UpdateServiceSettings([&](auto& s) { s.runFolder = fake.runFolder() + "/set/"; });
  // The setting wins over the environment, and its closing slash is removed so that paths do not
  // get two.
  EXPECT_EQ(core::ServiceRunFolder(), fake.runFolder() + "/set");
  EXPECT_EQ(core::ServiceChannelPath("HalvoricSMTP"), fake.runFolder() + "/set/HalvoricSMTP");
  // A name with a slash would lead to another folder, so it gives an empty path.
  EXPECT_EQ(core::ServiceChannelPath("a/b"), "");
  core::ResetLibraryState();
}

}  // namespace
