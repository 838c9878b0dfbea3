// The log writer's sinks on real files, a real UDP socket on 127.0.0.1 and
// a real SQLite log database through the bound layer; the clock is fixed
// and TZ is UTC.
#include "platform/process.h"
#include "store/logwriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "store/dblayer.h"
#include "store/folders.h"
#include "testsupport/tempdir.h"

namespace {

// 1,700,000,000 is 19675 whole days plus 80000 seconds, so adding or taking away multiples of
// 86400 changes only the date in file names and lines and keeps 22:13:20.
constexpr double kT0 = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

// Each test gets its own temporary folder as the log root and a stopped clock, so file names and
// whole lines can be compared as exact text. The logs folder itself is not created here, which
// lets a test prove that nothing was written by checking that it is absent.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The reset has to come before the settings below, because settings from an earlier test would
    // otherwise carry over.
    core::ResetLibraryState();
    store::UpdateLogSettings([&](auto& s) { s.logsFolder = dir.winPath() + "logs\\"; });
    platform::SetFixedUnixTime(kT0);
  }
  // Resetting the library can still write buffered lines, so it runs while the clock is fixed and
  // the temporary folder still exists.
  void TearDown() override {
    core::ResetLibraryState();
    platform::ResetClock();
  }
  std::string Log(const std::string& rel) const { return dir.read("logs/" + rel); }
  testsupport::TempDir dir;
};

// For ordinary types the level works like two flags: 1 lets kind 1 through, 2 lets only kind 2
// through, and 3 lets both through. Level 4 with kind 3 is refused, so the pattern does not go on
// to a third flag. Types 11 and 13 are written even at level 0, types 6, 12 and 15 are refused
// even at level 3, and type 14 depends on its own switch.
TEST_F(LogWriterTest, LevelsDecideWhichLinesAreWritten) {
  struct Case {
    uint8_t type;
    int32_t level;
    uint8_t kind;
    bool written;
  } cases[] = {
      {0, 1, 2, false}, {0, 2, 2, true},  {0, 3, 2, true},  {0, 1, 1, true},
      {0, 2, 1, false}, {0, 4, 3, false}, {9, 3, 1, true},  {6, 3, 1, false},
      {11, 0, 2, true}, {13, 0, 1, true}, {12, 3, 1, false}, {15, 3, 1, false},
      {14, 0, 1, false},  // maintenance log off
  };
  for (const auto& c : cases) {
    store::UpdateLogSettings([&](auto& s) {
      // Clearing every level first leaves the case's own type as the only one that could be
      // enabled, so a wrong index shows up as a failure.
      s.levels.fill(0);
      s.levels[c.type] = c.level;
    });
    EXPECT_EQ(store::GetLogFilePrefix(c.type, c.kind, true).enabled, c.written)
        << int(c.type) << " level " << c.level << " kind " << int(c.kind);
  }
  store::UpdateLogSettings([&](auto& s) { s.maintenanceLog = true; });
  EXPECT_TRUE(store::GetLogFilePrefix(14, 1, true).enabled);

  // The path is built only when enabled, unless asked for.
  store::UpdateFolderSettings([&](auto& s) { s.instanceSuffix = " n2 "; });
  // Type 4 has level 0 after the loop, so it is disabled. With the last argument true the path
  // stays empty; with false it is built anyway, with the blanks around the instance suffix
  // trimmed.
  EXPECT_EQ(store::GetLogFilePrefix(4, 1, true).path, "");
  EXPECT_EQ(store::GetLogFilePrefix(4, 1, false).path, dir.winPath() + "logs\\antivirus\\n2");
  // A type number beyond the known ones is reported as disabled.
  EXPECT_EQ(store::GetLogFilePrefix(200, 1, false).enabled, false);

  // Written end to end: type 0 kind 2 with level 1 leaves no file.
  store::UpdateLogSettings([&](auto& s) {
    s.levels.fill(0);
    s.levels[0] = 1;
  });
  // The suffix set above is still in force, so the file written below is named "s", then "n2",
  // then the date. Neither the refused line nor the one without a service may even create the
  // folder.
  store::WriteLog(0x10, 0, "SMTP", "detailed", 2);
  EXPECT_FALSE(dir.exists("logs"));
  store::WriteLog(0x10, 0, "", "no service", 1);
  EXPECT_FALSE(dir.exists("logs"));
  store::WriteLog(0x10, 0, "SMTP", "ordinary", 1);
  EXPECT_EQ(Log("sn220231114.log"), "SMTP            [0010] 22:13:20 ordinary\r\n");
}

// One file collects four lines, one for each formatting rule. Only the text before the first line
// break is kept, and it is trimmed, so a message that starts with a line break leaves an empty
// text.
TEST_F(LogWriterTest, LineFormat) {
  store::UpdateLogSettings([&](auto& s) { s.levels[3] = 3; });
  // The 20-character service name is longer than the 16-column field and is kept whole with one
  // blank after it. The five hex digits of the thread id are padded to an even six.
  store::WriteLog(0xABCDE, 3, "CONTROL-SERVICE-LONG", "  first line \r\nsecond", 1);
  store::WriteLog(0x1, 3, "C", "\nafter an empty first line", 1);
  store::UpdateLogSettings([&](auto& s) { s.timeFormat = 1; });
  // The line is cut at 255 characters, not counting the line end. The prefix takes 16 for the
  // service, 6 for the thread id, 1 blank, 19 for date and time and 1 blank, 43 in all, which
  // leaves 212 of the 300 characters.
  store::WriteLog(0x12, 3, "C", std::string(300, 'x'), 1);
  store::UpdateLogSettings([&](auto& s) { s.timeFormat = 2; });
  store::WriteLog(0x12, 3, "C", "rfc", 1);
  const std::string expected = "CONTROL-SERVICE-LONG [0ABCDE] 22:13:20 first line\r\n"
                               "C               [0001] 22:13:20 \r\n"
                               "C               [0012] 2023-11-14 22:13:20 " +
                               std::string(255 - 43, 'x') +
                               "\r\n"
                               "C               [0012] Tue, 14 Nov 2023 22:13:20 -0000 rfc\r\n";
  EXPECT_EQ(Log("c20231114.log"), expected);
  // The second argument is a minimum number of digits; the result is then padded to an even
  // length, so five digits with a minimum of 4 become six.
  EXPECT_EQ(store::ThreadIdHex(0xB, 0), "0B");
  EXPECT_EQ(store::ThreadIdHex(0, 0), "00");
  EXPECT_EQ(store::ThreadIdHex(0x12345, 4), "012345");
}

TEST_F(LogWriterTest, SubfolderPrefixesAndSizeNumberedFiles) {
  store::UpdateLogSettings([&](auto& s) {
    s.levels[4] = 1;
    s.maxFileSizeKb = 1;
  });
  // At 2048 bytes this file is already over the 1 kB limit, so the writer has to move on to number
  // 01 and leave 00 as it is.
  dir.write("logs/antivirus/20231114-00.log", std::string(2048, 'z'));
  store::WriteLog(1, 4, "AV", "one", 1);
  EXPECT_EQ(Log("antivirus/20231114-01.log"), "AV              [0001] 22:13:20 one\r\n");
  EXPECT_EQ(Log("antivirus/20231114-00.log").size(), 2048u);

  // A new day starts again from 00.
  platform::SetFixedUnixTime(kT0 + 86400);
  store::WriteLog(1, 4, "AV", "two", 1);
  EXPECT_EQ(Log("antivirus/20231115-00.log"), "AV              [0001] 22:13:20 two\r\n");

  // All hundred files full: the last one keeps the lines.
  for (int n = 0; n < 100; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "logs/antivirus/20231116-%02d.log", n);
    dir.write(name, std::string(2048, 'z'));
  }
  platform::SetFixedUnixTime(kT0 + 2 * 86400);
  store::WriteLog(1, 4, "AV", "three", 1);
  // The added line has 39 bytes: 32 up to the blank after the time, 5 for "three" and 2 for the
  // line end.
  EXPECT_EQ(Log("antivirus/20231116-99.log").size(), 2048u + 39);
}

// The steps build on each other: each check compares the whole file so far, which also proves that
// buffered lines keep their order and are written once.
TEST_F(LogWriterTest, BufferingFollowsTheTimeStamps) {
  store::UpdateLogSettings([&](auto& s) {
    s.levels[1] = 1;
    // Each line here is 35 bytes, so 4096 is never reached and only the clock or the thread id can
    // cause a write.
    s.bufferSize = 4096;
  });
  store::WriteLog(5, 1, "POP3", "a", 1);
  store::WriteLog(5, 1, "POP3", "b", 1);  // same clock tick: still buffered
  EXPECT_FALSE(dir.exists("logs/p20231114.log"));

  platform::SetFixedUnixTime(kT0 + 1);
  store::WriteLog(5, 1, "POP3", "c", 1);  // later: flushes a and b, buffers c
  EXPECT_EQ(Log("p20231114.log"),
            "POP3            [0005] 22:13:20 a\r\nPOP3            [0005] 22:13:20 b\r\n");

  store::WriteLog(0, 1, "POP3", "d", 1);  // thread id 0 forces the flush
  EXPECT_EQ(Log("p20231114.log"),
            "POP3            [0005] 22:13:20 a\r\nPOP3            [0005] 22:13:20 b\r\n"
            "POP3            [0005] 22:13:21 c\r\nPOP3            [0000] 22:13:21 d\r\n");

  // Error lines go straight to their file whatever the buffering.
  store::WriteLog(7, 11, "SYSTEM", "err", 1);
  EXPECT_EQ(Log("e20231114.log"), "SYSTEM          [0007] 22:13:21 err\r\n");

  // A full buffer is written at once.
  store::UpdateLogSettings([&](auto& s) { s.bufferSize = 10; });
  // The clock has not moved since the previous line, so the write can only come from the 35-byte
  // line exceeding the 10-byte buffer.
  store::WriteLog(5, 1, "POP3", "e", 1);
  EXPECT_NE(Log("p20231114.log").find("22:13:21 e\r\n"), std::string::npos);

  // A negative buffer size buffers (it is not 0) and every line reaches it.
  store::UpdateLogSettings([&](auto& s) { s.bufferSize = -1; });
  store::WriteLog(5, 1, "POP3", "f", 1);
  EXPECT_NE(Log("p20231114.log").find("22:13:21 f\r\n"), std::string::npos);
}

TEST_F(LogWriterTest, BufferedTextIsWrittenAtUnload) {
  store::UpdateLogSettings([&](auto& s) {
    s.levels[7] = 1;
    s.bufferSize = 4096;
  });
  store::WriteLog(9, 7, "GW", "kept", 1);
  EXPECT_FALSE(dir.exists("logs/g20231114.log"));
  // The buffered line must reach its file under the settings that were in force when it was
  // logged, although the reset ends their use.
  core::ResetLibraryState();  // the library goes away
  EXPECT_EQ(Log("g20231114.log"), "GW              [0009] 22:13:20 kept\r\n");

  // And on request.
  store::UpdateLogSettings([&](auto& s) {
    // The folder and levels are set again because the reset above dropped them. The date is
    // unchanged, so the new line is appended to the same file.
    s.logsFolder = dir.winPath() + "logs\\";
    s.levels[7] = 1;
    s.bufferSize = 4096;
  });
  store::WriteLog(9, 7, "GW", "more", 1);
  store::FlushLogBuffers();
  EXPECT_EQ(Log("g20231114.log"),
            "GW              [0009] 22:13:20 kept\r\nGW              [0009] 22:13:20 more\r\n");
}

TEST_F(LogWriterTest, MaintenanceAndSystemErrorLines) {
  // An empty first argument is shown as 'System'. An empty second one is replaced by "created" or
  // "updated" according to the flag, while a given word such as "deleted" is used as it is.
  store::LogConfigChange("", "", "", true);
  EXPECT_FALSE(dir.exists("logs"));  // maintenance log off
  store::UpdateLogSettings([&](auto& s) { s.maintenanceLog = true; });
  store::LogConfigChange("", "", "", true);
  store::LogConfigChange("admin", "", "a@b.test", false);
  store::LogConfigChange("admin", "deleted", "a@b.test", false);
  const std::string tid = store::ThreadIdHex(platform::CurrentThreadId(), 4);
  EXPECT_EQ(Log("maintenance/20231114.log"),
            "SYSTEM          [" + tid + "] 22:13:20 'System' created ''\r\n" +
            "SYSTEM          [" + tid + "] 22:13:20 'admin' updated 'a@b.test'\r\n" +
            "SYSTEM          [" + tid + "] 22:13:20 'admin' deleted 'a@b.test'\r\n");

  store::UpdateLogSettings([&](auto& s) { s.hostProgramName = "hostprog"; });
  // The flag decides whether the argument appears in quotes: false quotes it, true prints it raw.
  // The texts after the error numbers are the system's own messages for 13 and 2. No level is set
  // for these lines, and their thread id is 0.
  store::LogSystemError("OpenThing", "C:\\x", false, 13);
  store::LogSystemError("Raw", "arg", true, 2);
  EXPECT_EQ(Log("e20231114.log"),
            "SYSTEM          [0000] 22:13:20 hostprog function OpenThing('C:\\x') error 13 : "
            "Permission denied\r\n"
            "SYSTEM          [0000] 22:13:20 hostprog function Raw(arg) error 2 : "
            "No such file or directory\r\n");
}

TEST_F(LogWriterTest, DebuggerSinkWritesToStderr) {
  store::UpdateLogSettings([&](auto& s) {
    s.levels[5] = 1;
    s.noFileLog = true;
    s.debuggerLog = true;
  });
  // The capture has to start before the write and end right after it, so that nothing else on
  // stderr gets into the comparison.
  testing::internal::CaptureStderr();
  store::WriteLog(0x2A, 5, "IM", "hello", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "IM              [002A] 22:13:20 hello\r\n");
  EXPECT_FALSE(dir.exists("logs"));  // the file sink is off
}

// A UDP receiver on 127.0.0.1 with an ephemeral port.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, which makes the system pick a free one; getsockname
    // then reads it back for the tests to put in the server setting.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  int port() const { return port_; }
  // One datagram, or "" after the wait.
  std::string Receive(int waitMs = 2000) {
    // A timeout and a poll error both end as an empty string. Datagrams sent before this call wait
    // in the socket, so a test can log first and receive afterwards on one thread.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "";
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(LogWriterTest, SyslogDatagramsFollowRfc3164) {
  UdpReceiver rx;
  store::UpdateLogSettings([&](auto& s) {
    s.levels[0] = 3;
    s.noFileLog = true;
    s.syslogLog = true;
    s.hostName = "mail.example.test";
  });

  // Empty server: nothing is sent.
  store::WriteLog(0x12, 0, "SMTP", "quiet", 1);
  // This wait runs its full length when the test passes, hence the shorter 200 ms.
  EXPECT_EQ(rx.Receive(200), "");

  store::UpdateLogSettings([&](auto& s) { s.syslogServer = "127.0.0.1:" + std::to_string(rx.port()); });
  // PRI is facility times 8 plus severity, so 2 * 8 + 6 gives 22. The datagram carries the same
  // line as the file but without the line end.
  store::WriteLog(0x12, 0, "SMTP", "hello", 1);
  // facility 2 (mail), severity 6 (informational): PRI 22, no blank after it
  EXPECT_EQ(rx.Receive(),
            "<22>Nov 14 22:13:20 mail.example.test SMTP            [0012] 22:13:20 hello");

  // Bracketed address with a port; a day below 10 is space-padded; English
  // month names; detailed lines are debug (23), error lines error (19).
  store::UpdateLogSettings([&](auto& s) { s.syslogServer = "[127.0.0.1]:" + std::to_string(rx.port()); });
  platform::SetFixedUnixTime(kT0 - 10 * 86400);  // 2023-11-04
  store::WriteLog(0x12, 0, "SMTP", "detail", 2);
  EXPECT_EQ(rx.Receive(),
            "<23>Nov  4 22:13:20 mail.example.test SMTP            [0012] 22:13:20 detail");
  store::WriteLog(0, 11, "SYSTEM", "broken", 1);
  EXPECT_EQ(rx.Receive(),
            "<19>Nov  4 22:13:20 mail.example.test SYSTEM          [0000] 22:13:20 broken");
}

TEST_F(LogWriterTest, DatabaseSinkWritesThroughTheBoundLayer) {
  // The real layer, installed where the binder looks.
  const std::string lib = dir.file("inst/libmadb.so");
  std::filesystem::create_directories(dir.file("inst"));
  // The binder loads the layer from the install folder, so the built library is copied there
  // before that folder is configured and the load is tried.
  std::filesystem::copy_file(MA_DB_LIB_PATH, lib);
  store::UpdateFolderSettings([&](auto& s) {
    s.installFolder = dir.winPath() + "inst\\";
    s.instanceSuffix = "n1";
  });
  ASSERT_TRUE(store::LoadDatabaseLibrary());
  const db::ShortText conn(dir.winPath() + "log.db");
  const auto& f = store::DbEntries();
  store::CallDb(f.DBSetConnection, 0, conn.data());
  // The log table has to exist before the writer inserts into it, so a failure here ends the test.
  ASSERT_EQ(store::CallDb(f.DBCreateLogTables, 0), 1);

  store::UpdateLogSettings([&](auto& s) {
    s.levels[0] = 1;
    s.databaseLog = true;
    s.logConnection = conn.str();
  });
  // The apostrophe must survive the insert, and only the trimmed first line is stored. The thread
  // id is stored as "0B", without the four-digit minimum used in files.
  store::WriteLog(0xB, 0, "SMTP", " it's here \nnot this", 1);

  sqlite3* h = nullptr;
  // Opening read-only does not create a missing database, so a sink that wrote elsewhere fails
  // here and not later as an empty result.
  ASSERT_EQ(sqlite3_open_v2(dir.file("log.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "SELECT LogType || '|' || Kind || '|' || Instance || '|' || Service || '|' || "
                     "ThreadId || '|' || LogTime || '|' || Message FROM Log",
                     -1, &st, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(rows, (std::vector<std::string>{"0|1|n1|SMTP|0B|2023-11-14 22:13:20|it's here"}));
  // The file sink ran as well.
  EXPECT_TRUE(dir.exists("logs/sn120231114.log"));
}

}  // namespace
