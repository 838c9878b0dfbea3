// Local sockets and the file-based service manager, in real temporary
// folders.
#include "platform/unixsock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/scm.h"
#include "testsupport/tempdir.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFolder, CreatedAndTightenedOwnerOnly) {
  testsupport::TempDir t;
  std::string nested = t.file("a/b/run");
  ASSERT_TRUE(platform::EnsurePrivateFolder(nested));
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(t.file("a")), 0700u);
  // An existing folder open to others is made owner-only.
  ASSERT_EQ(::mkdir(t.file("open").c_str(), 0777), 0);
  ::chmod(t.file("open").c_str(), 0777);
  ASSERT_TRUE(platform::EnsurePrivateFolder(t.file("open")));
  EXPECT_EQ(ModeOf(t.file("open")), 0700u);
  // A file in the way, or nothing usable.
  t.write("file", "x");
  EXPECT_FALSE(platform::EnsurePrivateFolder(t.file("file")));
  EXPECT_FALSE(platform::EnsurePrivateFolder(""));
}

TEST(PeerCredentials, SameUserOrRootOnly) {
  struct { uint32_t peer, self; bool ok; } rows[] = {
      {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {1000, 0, false}, {0, 0, true}};
  for (auto r : rows) EXPECT_EQ(platform::UidIsTrusted(r.peer, r.self), r.ok) << r.peer << " " << r.self;
}

TEST(StreamSockets, ConnectReadWriteAndEnd) {
  testsupport::TempDir t;
  std::string path = t.file("svc");
  platform::ConnectResult r;
  EXPECT_EQ(platform::UnixStreamConnect(path, true, r), -1);
  EXPECT_EQ(r, platform::ConnectResult::Absent);
  EXPECT_EQ(platform::UnixStreamConnect(std::string(200, 'x'), true, r), -1);
  EXPECT_EQ(r, platform::ConnectResult::Failed);

  int l = platform::UnixStreamListen(path, 4);
  ASSERT_GE(l, 0);
  int c = platform::UnixStreamConnect(path, true, r);  // our own user: trusted
  ASSERT_GE(c, 0);
  EXPECT_EQ(r, platform::ConnectResult::Connected);
  EXPECT_TRUE(platform::PeerIsTrusted(c));
  int s = platform::UnixStreamAccept(l, 1000);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(platform::SocketWriteAll(c, "hello", 5, 1000));
  char buf[16];
  EXPECT_EQ(platform::SocketRead(s, buf, sizeof buf, 1000), 5);
  // Nothing to read: the wait ends at the time-out.
  EXPECT_EQ(platform::SocketRead(s, buf, sizeof buf, 50), -1);
  platform::CloseSocket(c);
  EXPECT_EQ(platform::SocketRead(s, buf, sizeof buf, 1000), 0);  // end of stream
  EXPECT_EQ(platform::SocketWrite(s, "x", 1, 100) , -1);          // peer gone, no SIGPIPE
  platform::CloseSocket(s);
  platform::CloseSocket(l);
  // The socket file left behind by a dead listener counts as absent.
  EXPECT_EQ(platform::UnixStreamConnect(path, true, r), -1);
  EXPECT_EQ(r, platform::ConnectResult::Absent);
}

TEST(DatagramSockets, PostedAndSentMessages) {
  testsupport::TempDir t;
  std::string win = t.file("TForm");
  EXPECT_FALSE(platform::UnixDatagramExists(win));
  int w = platform::UnixDatagramBind(win);
  ASSERT_GE(w, 0);
  EXPECT_TRUE(platform::UnixDatagramExists(win));

  int anon = platform::UnixDatagramOpen();
  ASSERT_TRUE(platform::UnixDatagramSendTo(anon, win, "abc", 3));
  char buf[16];
  std::string from = "x";
  EXPECT_EQ(platform::UnixDatagramReceive(w, buf, sizeof buf, 1000, &from), 3);
  EXPECT_EQ(from, "");  // posted: no answer address

  std::string replyPath = t.file("reply");
  int rep = platform::UnixDatagramBind(replyPath);
  ASSERT_TRUE(platform::UnixDatagramSendTo(rep, win, "q", 1));
  EXPECT_EQ(platform::UnixDatagramReceive(w, buf, sizeof buf, 1000, &from), 1);
  EXPECT_EQ(from, replyPath);
  EXPECT_EQ(platform::UnixDatagramReceive(w, buf, sizeof buf, 30, &from), -1);
  platform::CloseSocket(anon);
  platform::CloseSocket(rep);
  platform::CloseSocket(w);
  platform::RemoveSocketFile(win);
  EXPECT_FALSE(platform::UnixDatagramExists(win));
}

// ---- FileServiceManager ----

TEST(FileServiceManager, StatusFilesSocketsAndPrograms) {
  testsupport::TempDir t;
  std::vector<std::string> ran;
  auto record = [&](const std::string& p, const std::string& a, const std::string& f) {
    ran.push_back(p + "|" + a + "|" + f);
    return true;
  };
  platform::FileServiceManager m(t.path(), record, record);
  uint32_t state = 0;
  EXPECT_FALSE(m.IsInstalled("HalvoricSMTP"));
  EXPECT_FALSE(m.QueryState("HalvoricSMTP", state));
  EXPECT_FALSE(m.Start("HalvoricSMTP"));
  for (const char* bad : {"", "..", "a/b", "a\\b"}) EXPECT_FALSE(m.IsInstalled(bad)) << bad;

  // Installed, no status: running exactly while its socket accepts.
  t.write("HalvoricSMTP.service", "");
  ASSERT_TRUE(m.QueryState("HalvoricSMTP", state));
  EXPECT_EQ(state, platform::kServiceStopped);
  int l = platform::UnixStreamListen(t.file("HalvoricSMTP"), 4);
  ASSERT_TRUE(m.QueryState("HalvoricSMTP", state));
  EXPECT_EQ(state, platform::kServiceRunning);
  platform::CloseSocket(l);

  // Without programs, start and stop write the status.
  ASSERT_TRUE(m.Stop("HalvoricSMTP"));
  ASSERT_TRUE(m.QueryState("HalvoricSMTP", state));
  EXPECT_EQ(state, platform::kServiceStopped);
  ASSERT_TRUE(m.Start("HalvoricSMTP"));
  ASSERT_TRUE(m.QueryState("HalvoricSMTP", state));
  EXPECT_EQ(state, platform::kServiceRunning);
  EXPECT_EQ(t.read("HalvoricSMTP.status"), "4 0\n");
  EXPECT_TRUE(ran.empty());

  // A status file with a process; configured programs are run.
  t.write("HalvoricPOP3.service", "# pop3\nstart = /opt/pop3 -start\nstop=/opt/pop3 -stop\n");
  t.write("HalvoricPOP3.status", "3 4321\n");
  ASSERT_TRUE(m.QueryState("HalvoricPOP3", state));
  EXPECT_EQ(state, platform::kServiceStopPending);
  EXPECT_EQ(m.ServiceProcessId("HalvoricPOP3"), 4321u);
  EXPECT_EQ(m.ServiceProcessId("HalvoricSMTP"), 0u);
  EXPECT_TRUE(m.Start("HalvoricPOP3"));
  EXPECT_TRUE(m.Stop("HalvoricPOP3"));
  EXPECT_EQ(ran, (std::vector<std::string>{"/opt/pop3 -start||" + t.path(),
                                           "/opt/pop3 -stop||" + t.path()}));
  // A damaged status file falls back to the socket test.
  t.write("HalvoricPOP3.status", "banana");
  ASSERT_TRUE(m.QueryState("HalvoricPOP3", state));
  EXPECT_EQ(state, platform::kServiceStopped);

  // Desktop programs: only existing files are run.
  EXPECT_FALSE(m.LaunchProgram(t.file("missing.exe"), "/systray", t.path()));
  t.write("smtp.exe", "");
  EXPECT_TRUE(m.LaunchProgram(t.file("smtp.exe"), "/systray", t.path()));
  EXPECT_EQ(ran.back(), t.file("smtp.exe") + "|/systray|" + t.path());

  // Never ends itself or process 1.
  EXPECT_FALSE(m.TerminateProcess(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(m.TerminateProcess(1));
  EXPECT_FALSE(m.TerminateProcess(0));
  // This process is listed under its own program file.
  bool self = false;
  for (const auto& p : m.ListProcesses()) self |= p.pid == static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(self);
}

}  // namespace
