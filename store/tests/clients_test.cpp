// The IMAP and POP3 download clients against Debian's dovecot on loopback
// (plain, STARTTLS/STLS, TLS at once; USER/PASS and APOP), and against a
// scripted peer for the replies dovecot never gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "core/tests/net_peers.h"
#include "core/tls.h"
#include "platform/datetime.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/clientthread.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/folders.h"
#include "store/imapclient.h"
#include "store/logwriter.h"
#include "store/migration.h"
#include "store/pop3client.h"
#include "testsupport/dovecot.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::Record;

std::string Crlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// A POP3 download as delivery reads it: the final "." line cut, stuffed
// dots removed.
std::string Unstuff(const std::string& s) {
  std::string body = s;
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, ".\r\n") == 0 &&
      (body.size() == 3 || body[body.size() - 4] == '\n'))
    body.resize(body.size() - 3);
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < body.size(); ++i) {
    if (lineStart && body[i] == '.') {
      lineStart = false;
      continue;
    }
    out += body[i];
    lineStart = body[i] == '\n';
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Delivery doubles written from delivery's contract: UIDL files of lines
// "uid stamp size", and a delivery that takes each downloaded file away.
struct Delivered {
  std::string folder;
  std::string bytes;
};
struct DeliveryDouble {
  std::mutex mu;
  std::vector<Delivered> messages;
};

void InstallDeliveryDoubles(DeliveryDouble* d) {
  auto& h = store::ClientDeliveryHooks();
  h.loadUIDLList = [](const std::string& text, int count, bool fromFile, store::TUIDLList& list) {
    list.clear();
    std::string data = fromFile ? ReadFile(platform::NativePath(text)) : text;
    if (!fromFile) list.resize(static_cast<size_t>(std::max(count, 0)));
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string a, b, c;
      w >> a >> b >> c;
      if (fromFile) {
        if (!a.empty()) list.push_back({a, std::atoi(b.c_str()), std::atoi(c.c_str())});
      } else {
        const int n = std::atoi(a.c_str());
        if (n > 0 && n <= count && !b.empty()) list[static_cast<size_t>(n - 1)].uid = b;
      }
    }
  };
  h.isNewUIDL = [](const std::string& uid, const store::TUIDLList& list, int32_t& stamp,
                   int32_t& size) {
    if (uid.empty()) return true;
    for (const auto& r : list) {
      if (r.uid == uid) {
        stamp = r.stamp;
        size = r.size;
        return false;
      }
    }
    return true;
  };
  h.appendUIDL = [](const std::string& file, const std::string& uid, int32_t stamp, int32_t size) {
    if (uid.empty()) return;
    const std::string path = platform::NativePath(file);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << uid << " " << stamp << " " << size << "\n";
  };
  h.deliverDownloadedMessage = [d](store::TPOP3ClientConnection& c, uint8_t, core::TCustomWinSocket*,
                                   int) {
    const std::string path = platform::NativePath(c.messageFile);
    std::lock_guard<std::mutex> lock(d->mu);
    d->messages.push_back({c.currentFolder, ReadFile(path)});
    fs::remove(path);
    return true;
  };
}

class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new core::netpeers::Certificates;
    std::string error;
    ASSERT_TRUE(certs_->Make(error)) << error;
    ::setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
    peerDir_ = new testsupport::TempDir;
    dovecot_ = new testsupport::Dovecot;
    const std::string err = dovecot_->Start(
        peerDir_->path(), {certs_->path("good.pem"), certs_->path("good.key"), "auth_verbose = yes\n"});
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    delete peerDir_;
    delete certs_;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dovecot_, nullptr);
    core::ResetLibraryState();
    testsupport::UseStoreInstallation(dir);
    store::SetConfigInt(12, 20);  // seconds
    // Log lines (errors included) go to the test's own folder.
    fs::create_directories(dir.file("logs"));
    store::UpdateLogSettings([&](auto& s) { s.logsFolder = dir.winPath() + "logs\\"; });
    InstallDeliveryDoubles(&delivered);
    ASSERT_TRUE(core::CreateSSLClientContext(1, host.tlsContext));
    user = "u" + std::to_string(++serial_);
  }
  void TearDown() override {
    store::StopClientThreads();
    core::SSLFreeContext(host.tlsContext);
    core::ResetLibraryState();
    platform::ResetClock();
  }

  store::ClientThreadParams Params(bool imap, uint8_t runMode, const std::string& password,
                                   uint8_t tlsMode = 2, bool tlsPort = false) {
    store::ClientThreadParams p;
    p.ip = "127.0.0.1";
    p.port = imap ? (tlsPort ? dovecot_->imapsPort() : dovecot_->imapPort())
                  : (tlsPort ? dovecot_->pop3sPort() : dovecot_->pop3Port());
    p.remote.SetText(store::raoff::kName, 63, "remote " + user);
    p.remote.SetText(store::raoff::kLogin, 127, user);
    p.remote.SetText(store::raoff::kPassword, 127, password);
    p.remote.SetU8(store::raoff::kUseIMAP, imap ? 1 : 0);
    p.tlsMode = tlsMode;
    p.runMode = runMode;
    p.host = &host;
    return p;
  }
  // Runs a session to its end; the return value in run mode 1.
  int Run(bool imap, store::ClientThreadParams p) {
    const bool awaited = p.runMode == 1;
    store::TThreadClientSocket* t = imap ? static_cast<store::TThreadClientSocket*>(
                                               store::TIMAPClientThread::Create(std::move(p)))
                                         : store::TPOP3ClientThread::Create(std::move(p));
    if (awaited) {
      const int r = t->WaitFor();
      delete t;
      return r;
    }
    EXPECT_TRUE(store::WaitForClientThreads(120000));
    return -1;
  }
  std::vector<std::string> DeliveredBytes() {
    std::vector<std::string> out;
    for (const auto& m : delivered.messages) out.push_back(m.bytes);
    return out;
  }
  std::string DovecotLog() { return ReadFile(peerDir_->file("dovecot.log")); }
  // What dovecot logged after `before` bytes, once it holds `needle`: its
  // log process writes a session's login line a moment after the session.
  std::string DovecotLogOnce(size_t before, const std::string& needle) {
    std::string log;
    for (int i = 0; i < 1000; ++i) {
      const std::string all = DovecotLog();
      log = all.size() > before ? all.substr(before) : std::string();
      if (log.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }

  static core::netpeers::Certificates* certs_;
  static testsupport::TempDir* peerDir_;
  static testsupport::Dovecot* dovecot_;
  static int serial_;
  testsupport::TempDir dir;
  store::TClientHostState host;
  DeliveryDouble delivered;
  std::string user;
};
core::netpeers::Certificates* ClientsTest::certs_ = nullptr;
testsupport::TempDir* ClientsTest::peerDir_ = nullptr;
testsupport::Dovecot* ClientsTest::dovecot_ = nullptr;
int ClientsTest::serial_ = 0;

TEST_F(ClientsTest, LoginCheckThroughMigrateOneAccount) {
  dovecot_->AddUser(user, "se cret:\"x\\y");  // blank, ":", quote and backslash
  const std::string server = "127.0.0.1:";
  struct Case {
    bool imap;
    const char* password;
    bool ok;
  } cases[] = {
      {true, "se cret:\"x\\y", true},  {true, "wrong", false},
      {false, "se cret:\"x\\y", true}, {false, "wrong", false},
  };
  for (const Case& c : cases) {
    const uint16_t port = c.imap ? dovecot_->imapPort() : dovecot_->pop3Port();
    EXPECT_EQ(store::MigrateOneAccount(user, c.password, c.imap, server + std::to_string(port)),
              c.ok)
        << c.imap << " " << c.password;
  }
  EXPECT_FALSE(store::MigrateOneAccount(user, "", true, server));
  // A bulk file splits its lines as the migration queue does: the password
  // runs from the first ":" to the last, so it may hold ":" itself.
  store::UpdateFolderSettings([&](store::FolderSettings& s) {
    s.serverAddresses = server + std::to_string(dovecot_->pop3Port());
  });
  store::SetConfigInt(373, 1);  // POP3 as the source (2 would be IMAP)
  dir.write("bulk.txt", user + ":se cret:\"x\\y:one.test\r\n");
  EXPECT_FALSE(store::MigrateAccountsNow(false, "", "", dir.winPath() + "bulk.txt"));  // nothing failed
  dir.write("bulk.txt", user + ":se cret:one.test\r\n");
  EXPECT_TRUE(store::MigrateAccountsNow(false, "", "", dir.winPath() + "bulk.txt"));
  EXPECT_EQ(store::RunningIMAPClients(), 0);
  EXPECT_EQ(store::RunningPOP3Clients(), 0);
  EXPECT_EQ(host.imapTotal, 0);  // no host state in the library's own check
}

TEST_F(ClientsTest, PasswordsNeverLogged) {
  const std::string logs = dir.path() + "/logs";
  dovecot_->AddUser(user, "Pw-visible-9");
  store::UpdateLogSettings([&](auto& s) {
    s.levels[1] = 3;  // POP3
    s.levels[2] = 3;  // IMAP
  });
  EXPECT_EQ(Run(true, Params(true, 1, "Pw-visible-9")), 1);
  EXPECT_EQ(Run(false, Params(false, 1, "Pw-visible-9")), 1);
  store::FlushLogBuffers();
  std::string all;
  for (const auto& e : fs::directory_iterator(logs)) all += ReadFile(e.path().string());
  EXPECT_EQ(all.find("Pw-visible-9"), std::string::npos);
  EXPECT_NE(all.find("a001 LOGIN " + user + " ************"), std::string::npos) << all;
  EXPECT_NE(all.find("PASS ************"), std::string::npos) << all;
}

TEST_F(ClientsTest, ImapDownloadsEveryFolderAndExpunges) {
  dovecot_->AddUser(user, "pw");
  const std::string big = [] {
    std::string s = "Subject: big\n\n";
    std::string line(99, 'x');
    while (s.size() < 20u * 1024 * 1024) s += line + "\n";
    return s;
  }();
  const std::map<std::string, std::vector<std::string>> stored = {
      {"", {"Subject: one\n\nhello\n.dot line\n..two dots\n.\nend\n", big}},
      {"Work", {"Subject: work\n\nw\n"}},
      {"Work.Deep", {"Subject: deep\r\n\r\nd\r\n"}},
      {"A\"q", {"Subject: quote\n\nq\n"}},
      {"Empty", {}},
  };
  for (const auto& [folder, messages] : stored) {
    dovecot_->MakeFolder(user, folder);
    for (const std::string& m : messages) dovecot_->Put(user, folder, m);
  }
  // Enough folders with long names that the list passes 1,000 characters.
  for (int i = 0; i < 30; ++i) dovecot_->MakeFolder(user, "Long" + std::string(40, 'n') + std::to_string(i));
  store::ClientThreadParams p = Params(true, 0, "pw");
  p.downloadFolder = dir.winPath() + "download\\";
  Run(true, std::move(p));

  std::map<std::string, std::vector<std::string>> got;
  for (const auto& m : delivered.messages) got[m.folder].push_back(m.bytes);
  EXPECT_EQ(got["inbox"].size(), 2u);
  std::sort(got["inbox"].begin(), got["inbox"].end());
  std::vector<std::string> want = {Crlf(stored.at("")[0]), Crlf(big)};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got["inbox"] == want);
  EXPECT_EQ(got["Work"], std::vector<std::string>{Crlf("Subject: work\n\nw\n")});
  EXPECT_EQ(got["Work\\Deep"], std::vector<std::string>{"Subject: deep\r\n\r\nd\r\n"});
  EXPECT_EQ(got["A\"q"], std::vector<std::string>{Crlf("Subject: quote\n\nq\n")});
  EXPECT_EQ(delivered.messages.size(), 5u);
  // The empty folders were created in the download folder.
  EXPECT_TRUE(fs::is_directory(dir.file("download/Empty")));
  EXPECT_TRUE(fs::is_directory(dir.file("download/Long" + std::string(40, 'n') + "29")));
  // Everything was deleted and expunged on the server.
  for (const auto& [folder, messages] : stored) EXPECT_TRUE(dovecot_->Messages(user, folder).empty()) << folder;
  EXPECT_EQ(host.imapDownloaded, 5);
  EXPECT_EQ(host.imapFailed, 0);
  EXPECT_EQ(host.imapTotal, 1);
  EXPECT_GT(host.imapReceived, 20 * 1024 * 1024);
}

TEST_F(ClientsTest, ImapKeepMessagesAndDaysToKeep) {
  dovecot_->AddUser(user, "pw");
  dovecot_->Put(user, "", "Subject: a\n\na\n");
  dovecot_->Put(user, "Sub", "Subject: b\n\nb\n");
  store::ClientThreadParams p = Params(true, 0, "pw");
  p.remote.SetU8(store::raoff::kKeepMessages, 1);
  p.remote.SetText(store::raoff::kWorkFile, 255, "remote\\" + user + ".uidl");
  fs::create_directories(dir.file("config/remote"));
  Record remote = p.remote;
  Run(true, std::move(p));
  EXPECT_EQ(delivered.messages.size(), 2u);
  EXPECT_EQ(dovecot_->Messages(user, "").size(), 1u);  // kept
  const std::string uidl = ReadFile(dir.file("config/remote/" + user + ".uidl"));
  EXPECT_NE(uidl.find("INBOX/1 "), std::string::npos) << uidl;
  EXPECT_NE(uidl.find("Sub/1 "), std::string::npos) << uidl;

  // Again: nothing new, days to keep 0 deletes nothing.
  store::ClientThreadParams again = Params(true, 0, "pw");
  again.remote = remote;
  Run(true, std::move(again));
  EXPECT_EQ(delivered.messages.size(), 2u);
  EXPECT_EQ(dovecot_->Messages(user, "Sub").size(), 1u);

  // Two days later with days to keep 1: the known messages go.
  platform::SetFixedUnixTime(std::time(nullptr) + 2 * 86400);
  store::ClientThreadParams later = Params(true, 0, "pw");
  later.remote = remote;
  later.remote.SetU16(store::raoff::kDaysToKeep, 1);
  Run(true, std::move(later));
  EXPECT_EQ(delivered.messages.size(), 2u);
  EXPECT_TRUE(dovecot_->Messages(user, "").empty());
  EXPECT_TRUE(dovecot_->Messages(user, "Sub").empty());
}

// A folder of more messages than one FETCH takes: UIDs and messages come
// in blocks, known messages split the runs, a message whose delivery fails
// stays on the server (and its file goes), the rest are marked and
// expunged in sets.
TEST_F(ClientsTest, ImapLargeFolderInBlocks) {
  dovecot_->AddUser(user, "pw");
  constexpr int kMessages = 2100;
  std::vector<std::string> all;
  for (int i = 0; i < kMessages; ++i) {
    all.push_back("Subject: " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n");
    dovecot_->Put(user, "", all.back());
  }
  auto failing = [](const std::string& bytes) {
    const int n = std::atoi(bytes.c_str() + std::string("Subject: ").size());
    return n % 500 == 7;
  };
  bool fail = true;
  auto& h = store::ClientDeliveryHooks();
  const auto plain = h.deliverDownloadedMessage;
  h.deliverDownloadedMessage = [&](store::TPOP3ClientConnection& c, uint8_t r,
                                   core::TCustomWinSocket* s, int mode) {
    if (fail && failing(ReadFile(platform::NativePath(c.messageFile)))) return false;
    return plain(c, r, s, mode);
  };
  fs::create_directories(dir.file("config/remote"));
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().extension() == ".imap" || e.path().extension() == ".part") ++n;
    return n;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  // Kept on the server, UIDs noted; the failed deliveries are not noted.
  store::ClientThreadParams p = Params(true, 0, "pw");
  p.remote.SetU8(store::raoff::kKeepMessages, 1);
  p.remote.SetText(store::raoff::kWorkFile, 255, "remote\\" + user + ".uidl");
  Record remote = p.remote;
  Run(true, std::move(p));
  std::vector<std::string> want, failed;
  for (const std::string& m : all) (failing(m) ? failed : want).push_back(Crlf(m));
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_TRUE(sorted(DeliveredBytes()) == sorted(want));
  EXPECT_EQ(static_cast<int>(dovecot_->Messages(user, "").size()), kMessages);
  EXPECT_EQ(leftovers(), 0);

  // Not kept any more: the known messages are deleted unread, the five
  // that failed are fetched (each its own run) and deleted.
  delivered.messages.clear();
  fail = false;
  store::ClientThreadParams again = Params(true, 0, "pw");
  again.remote = remote;
  again.remote.SetU8(store::raoff::kKeepMessages, 0);
  Run(true, std::move(again));
  EXPECT_TRUE(sorted(DeliveredBytes()) == sorted(failed));
  EXPECT_TRUE(dovecot_->Messages(user, "").empty());
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(host.imapDownloaded, kMessages + 5);  // the five twice
}

TEST_F(ClientsTest, Pop3DownloadsAndDeletes) {
  for (bool apop : {false, true}) {
    user = "pop" + std::to_string(++serial_);
    dovecot_->AddUser(user, "p:w");
    delivered.messages.clear();
    const size_t logged = DovecotLog().size();
    const std::vector<std::string> stored = {
        "Subject: one\n\nhello\n.dot line\n..two dots\n.\nend\n",
        "Subject: two\r\n\r\nx\r\n",
        std::string("Subject: big\n\n") + std::string(20u * 1024 * 1024, 'y') + "\n.\n",
    };
    for (const std::string& m : stored) dovecot_->Put(user, "", m);
    store::ClientThreadParams p = Params(false, 0, "p:w");
    p.remote.SetU8(store::raoff::kUseAPOP, apop ? 1 : 0);
    Run(false, std::move(p));
    ASSERT_EQ(delivered.messages.size(), 3u) << apop;
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string& got = delivered.messages[i].bytes;
      ASSERT_GE(got.size(), 5u);
      EXPECT_EQ(got.substr(got.size() - 5), "\r\n.\r\n");  // kept for delivery
      EXPECT_TRUE(Unstuff(got) == Crlf(stored[i])) << i;
    }
    EXPECT_TRUE(dovecot_->Messages(user, "").empty());
    const std::string method = std::string("method=") + (apop ? "APOP" : "PLAIN");
    EXPECT_NE(DovecotLogOnce(logged, method).find(method), std::string::npos);
  }
  EXPECT_EQ(host.pop3Downloaded, 6);
}

// keep-messages, maximum and days to keep on the POP3 side.
TEST_F(ClientsTest, Pop3KeepMaximumAndDays) {
  struct Row {
    int onServer;
    uint16_t max;
    uint16_t days;
    bool earlierSession;   // all messages known from an earlier session
    int daysLater;
    int downloaded;
    int left;
  } rows[] = {
      {12, 10, 0, false, 0, 12, 0},   // 12 >= maximum: every message processed is deleted
      {10, 10, 0, false, 0, 10, 0},   // exactly the maximum: deleted as well
      {9, 10, 0, false, 0, 9, 9},     // below the maximum: kept
      {9, 10, 3, true, 5, 0, 0},      // known and older than days to keep: deleted
      {9, 10, 3, true, 1, 0, 9},      // known, still young: kept
      {3, 0, 0, true, 30, 0, 3},      // days 0: never deleted
  };
  fs::create_directories(dir.file("config/remote"));
  std::vector<std::pair<std::string, std::string>> users = {{"emptybox", "pw"}};
  const int first = serial_ + 1;
  for (size_t i = 0; i < std::size(rows); ++i) users.push_back({"keep" + std::to_string(first + static_cast<int>(i)), "pw"});
  dovecot_->AddUsers(users);
  for (const Row& r : rows) {
    user = "keep" + std::to_string(++serial_);
    for (int i = 0; i < r.onServer; ++i) dovecot_->Put(user, "", "Subject: " + std::to_string(i) + "\n\nb\n");
    store::ClientThreadParams p = Params(false, 0, "pw");
    p.remote.SetU8(store::raoff::kKeepMessages, 1);
    p.remote.SetU16(store::raoff::kMaxMessages, r.max);
    p.remote.SetU16(store::raoff::kDaysToKeep, r.days);
    p.remote.SetText(store::raoff::kWorkFile, 255, "remote\\" + user + ".uidl");
    Record remote = p.remote;
    if (r.earlierSession) {
      platform::SetFixedUnixTime(std::time(nullptr));
      Run(false, std::move(p));
      delivered.messages.clear();
      platform::SetFixedUnixTime(std::time(nullptr) + r.daysLater * 86400);
      p = Params(false, 0, "pw");
      p.remote = remote;
    }
    Run(false, std::move(p));
    platform::ResetClock();
    EXPECT_EQ(static_cast<int>(delivered.messages.size()), r.downloaded) << r.onServer << " " << r.days;
    EXPECT_EQ(static_cast<int>(dovecot_->Messages(user, "").size()), r.left) << r.onServer << " " << r.days;
    delivered.messages.clear();
  }
  // An empty mailbox removes the UIDL file.
  dir.write("config/remote/empty.uidl", "x 1 2\n");
  store::ClientThreadParams p = Params(false, 0, "pw");
  p.remote.SetText(store::raoff::kLogin, 127, "emptybox");
  p.remote.SetText(store::raoff::kWorkFile, 255, "remote\\empty.uidl");
  Run(false, std::move(p));
  EXPECT_FALSE(fs::exists(dir.file("config/remote/empty.uidl")));
}

TEST_F(ClientsTest, TlsModes) {
  dovecot_->AddUser(user, "pw");
  store::SetConfigInt(135, 1);  // STARTTLS allowed
  struct Case {
    bool imap;
    uint8_t tlsMode;
    bool tlsPort;
  } cases[] = {{true, 0, false}, {false, 0, false}, {true, 1, true}, {false, 1, true}};
  for (const Case& c : cases) {
    const size_t before = DovecotLog().size();
    EXPECT_EQ(Run(c.imap, Params(c.imap, 1, "pw", c.tlsMode, c.tlsPort)), 1)
        << c.imap << " " << int(c.tlsMode);
    const std::string log = DovecotLogOnce(before, "user=<" + user + ">");
    EXPECT_NE(log.find("user=<" + user + ">"), std::string::npos) << log;
    EXPECT_NE(log.find("TLS"), std::string::npos) << log;
  }
  // STARTTLS not allowed by the setting: the login goes in clear.
  store::SetConfigInt(135, 0);
  const size_t before = DovecotLog().size();
  EXPECT_EQ(Run(true, Params(true, 1, "pw", 0)), 1);
  const std::string log = DovecotLogOnce(before, "user=<" + user + ">");
  EXPECT_NE(log.find("user=<" + user + ">"), std::string::npos) << log;
  EXPECT_EQ(log.find("TLS"), std::string::npos) << log;
}

// ---- a scripted peer ----

class ScriptPeer {
 public:
  using Script = std::function<void(ScriptPeer&)>;
  explicit ScriptPeer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 4);
    thread_ = std::thread([this] {
      fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ >= 0) script_(*this);
      if (fd_ >= 0) ::close(fd_);
    });
  }
  ~ScriptPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  void Send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // One line from the client ("" when it closed or after 10 s).
  std::string Line() {
    std::string line;
    char c;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::recv(fd_, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    received_ += line;
    return line;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  Script script_;
  int listen_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

TEST_F(ClientsTest, RefusedOrFailedStartTlsSendsNoCredentials) {
  store::SetConfigInt(135, 1);
  struct Case {
    bool imap;
    bool refuse;  // else: agree, then no handshake
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case& c : cases) {
    ScriptPeer peer([&](ScriptPeer& s) {
      if (c.imap) {
        s.Send("* OK ready\r\n");
        s.Line();  // CAPABILITY
        s.Send("* CAPABILITY IMAP4rev1 STARTTLS\r\na001 OK done\r\n");
        s.Line();  // STARTTLS
        s.Send(c.refuse ? "a002 NO not now\r\n" : "a002 OK begin\r\n");
      } else {
        s.Send("+OK ready <1.2@x>\r\n");
        s.Line();  // CAPA
        s.Send("+OK\r\nUSER\r\nSTLS\r\n.\r\n");
        s.Line();  // STLS
        s.Send(c.refuse ? "-ERR not now\r\n" : "+OK begin\r\n");
      }
      // No handshake follows: text where the server's hello belongs.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!c.refuse) s.Send("this is no handshake\r\n");
      while (!s.Line().empty()) {
      }
    });
    store::ClientThreadParams p = Params(c.imap, 1, "secret-pw", 0);
    p.port = peer.port();
    EXPECT_EQ(Run(c.imap, std::move(p)), 0);
    const std::string got = peer.Received();
    EXPECT_EQ(got.find("secret-pw"), std::string::npos) << got;
    EXPECT_EQ(got.find("LOGIN"), std::string::npos) << got;
    EXPECT_EQ(got.find("USER"), std::string::npos) << got;
  }
}

TEST_F(ClientsTest, Pop3EndMarkers) {
  // A body of only "." ends at once; an end marker split over reads is found.
  ScriptPeer peer([](ScriptPeer& s) {
    s.Send("+OK ready\r\n");
    s.Line();  // USER
    s.Send("+OK\r\n");
    s.Line();  // PASS
    s.Send("+OK\r\n");
    s.Line();  // STAT
    s.Send("+OK 2 10\r\n");
    // Delete mode lists the UIDs to record what it deletes; a server
    // without UIDL is downloaded from all the same.
    s.Line();  // UIDL
    s.Send("-ERR no UIDL\r\n");
    s.Line();  // RETR 1
    s.Send("+OK\r\n.\r\n");
    s.Line();  // DELE 1
    s.Send("+OK\r\n");
    s.Line();  // RETR 2
    s.Send("+OK\r\nSubject: x\r\n\r\nbody\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.Send("\n.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.Send("\r\n");
    s.Line();  // DELE 2
    s.Send("+OK\r\n");
    s.Line();  // QUIT
    s.Send("+OK bye\r\n");
  });
  store::SetConfigInt(12, 5);
  store::ClientThreadParams p = Params(false, 0, "pw", 2);
  p.port = peer.port();
  const auto start = std::chrono::steady_clock::now();
  Run(false, std::move(p));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_EQ(delivered.messages.size(), 2u);
  EXPECT_EQ(delivered.messages[0].bytes, ".\r\n");
  EXPECT_EQ(delivered.messages[1].bytes, "Subject: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_NE(peer.Received().find("QUIT"), std::string::npos);
}

TEST_F(ClientsTest, ImapTagsAndOverlongReply) {
  EXPECT_EQ(store::IMAPQuoted("a\"b\\c d"), "\"a\\\"b\\\\c d\"");
  EXPECT_EQ(store::IMAPQuoted("line\r\n"), "");
  const auto list = store::ParseIMAPListReply(
      "* LIST (\\HasNoChildren) \".\" \"A\\\"q\"\r\n"
      "* LIST () NIL INBOX\r\n"
      "* list (\\Noselect (x)) \"/\" {5}\r\nab cd\r\n"
      "* LIST (\\HasChildren) \".\" Work\r\n"
      "a003 OK done\r\n");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "A\"q");
  EXPECT_EQ(list[0].delimiter, ".");
  EXPECT_FALSE(list[1].hasDelimiter);
  EXPECT_EQ(list[1].name, "INBOX");
  EXPECT_EQ(list[2].name, "ab cd");
  EXPECT_EQ(list[2].delimiter, "/");
  EXPECT_EQ(list[3].name, "Work");
}

// A server of the test's own that greets, reads one command and then
// answers it as `behave` says, on 127.0.0.1 at a free port.
class HostileServer {
 public:
  explicit HostileServer(std::function<void(int fd)> behave) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, behave] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      SendAll(fd, "* OK hostile\r\n");
      char ch;
      while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') {
      }
      behave(fd);
      ::close(fd);
    });
  }
  ~HostileServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  static bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Servers that never finish a reply: a line of CR bytes without its LF,
// endless untagged lines, bytes dripping in forever. Each costs the reader
// its limit, never a hang, and the reason is logged. Each case runs under
// the one limit it is about: the size and count cases keep the default
// answer time, so a slow machine cannot end them by the clock first.
TEST_F(ClientsTest, ImapRepliesThatNeverEnd) {
  struct Case {
    const char* name;
    std::function<void(int)> behave;
    const char* logged;
    uint32_t answerTimeMs;
  } cases[] = {
      {"carriage returns",
       [](int fd) {
         const std::string block(65536, '\r');
         for (int i = 0; i < 17 * 16; ++i)
           if (!HostileServer::SendAll(fd, block)) break;
       },
       "bytes without its end", store::kCommandTimeLimitMs},
      {"untagged lines",
       [](int fd) {
         std::string block;
         for (int i = 0; i < 1000; ++i) block += "* 1 EXISTS\r\n";
         for (int i = 0; i < 101; ++i)
           if (!HostileServer::SendAll(fd, block)) break;
       },
       "untagged lines", store::kCommandTimeLimitMs},
      {"dripping",
       [](int fd) {
         for (int i = 0; i < 400; ++i) {
           if (!HostileServer::SendAll(fd, "*")) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       },
       "answer took longer than", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.behave);
    store::ClientThreadParams p = Params(true, 0, "pw");
    p.port = server.port();
    p.commandTimeLimitMs = c.answerTimeMs;
    Run(true, std::move(p));
    store::FlushLogBuffers();
    std::string all;
    for (const auto& e : fs::directory_iterator(dir.path() + "/logs")) all += ReadFile(e.path().string());
    EXPECT_NE(all.find(c.logged), std::string::npos) << all.substr(0, 3000);
  }
}

// Messages are written and delivered beside the reading, and deletions
// follow the deliveries, not the reading: without keep, over several FETCH
// runs (the writer still busy with one run while the next is read),
// exactly the messages whose delivery failed stay on the server, and no
// file is left behind.
TEST_F(ClientsTest, ImapDeletesOnlyWhatWasDelivered) {
  dovecot_->AddUser(user, "pw");
  constexpr int kMessages = 2500;
  std::vector<std::string> all;
  for (int i = 0; i < kMessages; ++i) {
    all.push_back("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(i % 7 * 300, 'b') +
                  "\r\n");
    dovecot_->Put(user, "", all.back());
  }
  auto failing = [](const std::string& bytes) {
    const int n = std::atoi(bytes.c_str() + std::string("Subject: ").size());
    return n % 300 == 11 || n == 999 || n == 1000;  // the last of one run, the first of the next
  };
  auto& h = store::ClientDeliveryHooks();
  const auto plain = h.deliverDownloadedMessage;
  h.deliverDownloadedMessage = [&](store::TPOP3ClientConnection& c, uint8_t r,
                                   core::TCustomWinSocket* s, int mode) {
    if (failing(ReadFile(platform::NativePath(c.messageFile)))) return false;
    return plain(c, r, s, mode);
  };
  Run(true, Params(true, 0, "pw"));
  std::vector<std::string> want, kept;
  for (const std::string& m : all) (failing(m) ? kept : want).push_back(m);
  std::vector<std::string> got = DeliveredBytes(), left = dovecot_->Messages(user, "");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_TRUE(got == want) << got.size() << " delivered";
  EXPECT_TRUE(left == kept) << left.size() << " left on the server";
  EXPECT_EQ(host.imapDownloaded, kMessages);
  EXPECT_EQ(host.imapFailed, 0);
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().extension() != ".imap" && e.path().extension() != ".part") << e.path();
}

// Files of this process can grow to `bytes` at most while this lives; a
// write past it fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : signal_(::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t signal_;
};

// A download that cannot be written (the file size limit here): the message
// is read whole and dropped, stays on the server, and the rest of its FETCH
// is read in step; what was delivered is deleted and expunged.
TEST_F(ClientsTest, ImapDownloadThatCannotBeWrittenStaysOnTheServer) {
  dovecot_->AddUser(user, "pw");
  const std::string big = "Subject: big\r\n\r\n" + std::string(300 * 1024, 'b') + "\r\n";
  const std::vector<std::string> small = {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n",
                                          "Subject: 4\r\n\r\nfour\r\n"};
  dovecot_->Put(user, "", small[0]);
  dovecot_->Put(user, "", small[1]);
  dovecot_->Put(user, "", big);
  dovecot_->Put(user, "", small[2]);
  {
    FileSizeLimit limit(128 * 1024);
    Run(true, Params(true, 0, "pw"));
  }

  std::vector<std::string> got = DeliveredBytes();
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == small);
  EXPECT_EQ(dovecot_->Messages(user, ""), std::vector<std::string>{big});
  EXPECT_EQ(host.imapFailed, 1);
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().extension() != ".imap" && e.path().extension() != ".part") << e.path();
  store::FlushLogBuffers();
  std::string logs;
  for (const auto& e : fs::directory_iterator(dir.path() + "/logs")) logs += ReadFile(e.path().string());
  EXPECT_NE(logs.find("IMAP Client File I/O error"), std::string::npos);
}

// A scripted IMAP server with one INBOX of three messages: `fetch` answers
// each FETCH (given the command after its tag; where the answer holds
// kPause the server waits a moment there), `changed` is set by a STORE or
// EXPUNGE, and `commands`, when given, collects every command.
constexpr std::string_view kPause = "\x01pause\x01";
std::function<void(int)> ThreeMessageImap(std::function<std::string(const std::string&)> fetch,
                                          std::atomic<bool>& changed,
                                          std::vector<std::string>* commands = nullptr) {
  return [fetch = std::move(fetch), &changed, commands](int fd) {
    auto readLine = [fd] {
      std::string line;
      char ch;
      while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      return line;
    };
    HostileServer::SendAll(fd, "a001 OK logged in\r\n");
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      const std::string tag = line.substr(0, line.find(' '));
      const std::string rest = line.substr(tag.size() + 1);
      if (commands) commands->push_back(rest.substr(0, rest.find('\r')));
      std::string answer;
      if (rest.rfind("LIST", 0) == 0) {
        answer = "* LIST () \"/\" INBOX\r\n";
      } else if (rest.rfind("SELECT", 0) == 0) {
        answer = "* 3 EXISTS\r\n";
      } else if (rest.rfind("FETCH", 0) == 0) {
        answer = fetch(rest);
        for (size_t pause; (pause = answer.find(kPause)) != std::string::npos;) {
          if (!HostileServer::SendAll(fd, answer.substr(0, pause))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          answer.erase(0, pause + kPause.size());
        }
      } else if (rest.rfind("STORE", 0) == 0 || rest.rfind("EXPUNGE", 0) == 0) {
        changed = true;
      }
      if (!HostileServer::SendAll(fd, answer + tag + " OK done\r\n")) break;
    }
  };
}

// A server answering a FETCH of three messages in another order: no bytes
// are taken for the wrong message number, nothing is marked deleted, and
// the session ends.
TEST_F(ClientsTest, ImapFetchAnswerForAnotherMessageIsRefused) {
  std::atomic<bool> stored{false};
  HostileServer server(ThreeMessageImap(
      [](const std::string&) {
        std::string answer;
        for (int n : {2, 1, 3}) {
          const std::string m = "Subject: " + std::to_string(n) + "\r\n\r\nx\r\n";
          answer += "* " + std::to_string(n) + " FETCH (RFC822 {" + std::to_string(m.size()) +
                    "}\r\n" + m + ")\r\n";
        }
        return answer;
      },
      stored));
  store::ClientThreadParams p = Params(true, 0, "pw");
  p.port = server.port();
  Run(true, std::move(p));
  EXPECT_TRUE(delivered.messages.empty());
  EXPECT_FALSE(stored);
  EXPECT_EQ(host.imapFailed, 1);
  EXPECT_EQ(host.imapDownloaded, 0);
}

// A message that cannot be written, and one after it that the writer hands
// on only after the reader has settled the run (the failure already known):
// the delivered ones are marked deleted, the failed one is not.
TEST_F(ClientsTest, ImapMessageDeliveredAfterAFailedOneIsStillDeleted) {
  std::atomic<bool> stored{false};
  std::vector<std::string> commands;
  auto literal = [](int n, const std::string& m) {
    return "* " + std::to_string(n) + " FETCH (RFC822 {" + std::to_string(m.size()) + "}\r\n" + m +
           ")\r\n";
  };
  const std::string big = "Subject: 2\r\n\r\n" + std::string(300 * 1024, 'b') + "\r\n";
  auto server = std::make_unique<HostileServer>(ThreeMessageImap(
      [&](const std::string&) {
        return literal(1, "Subject: 1\r\n\r\none\r\n") + literal(2, big) + std::string(kPause) +
               literal(3, "Subject: 3\r\n\r\nthree\r\n");
      },
      stored, &commands));
  auto& h = store::ClientDeliveryHooks();
  const auto plain = h.deliverDownloadedMessage;
  h.deliverDownloadedMessage = [&](store::TPOP3ClientConnection& c, uint8_t r,
                                   core::TCustomWinSocket* s, int mode) {
    if (ReadFile(platform::NativePath(c.messageFile)).find("three") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return plain(c, r, s, mode);
  };
  store::ClientThreadParams p = Params(true, 0, "pw");
  p.port = server->port();
  {
    FileSizeLimit limit(128 * 1024);
    Run(true, std::move(p));
  }
  h.deliverDownloadedMessage = plain;
  server.reset();  // its thread has ended: the commands are all in

  ASSERT_EQ(delivered.messages.size(), 2u);
  EXPECT_EQ(host.imapFailed, 1);
  std::string marked;
  for (const std::string& c : commands)
    if (c.rfind("STORE ", 0) == 0) marked += c.substr(6, c.find(' ', 6) - 6) + ";";
  EXPECT_EQ(marked, "1;3;") << ::testing::PrintToString(commands);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "EXPUNGE"), commands.end());
}

// A first download with keep on takes each message's UID from its FETCH
// response, wherever the server puts the item: before the literal, after
// it (the middle and the last message of the reply), in lower case. The
// UIDL file names every message and nothing is marked deleted.
TEST_F(ClientsTest, ImapUIDsTakenFromTheMessageResponses) {
  struct Case {
    const char* name;
    std::function<std::string(int n, const std::string& literal)> response;
  } cases[] = {
      {"before", [](int n, const std::string& lit) {
         return "* " + std::to_string(n) + " FETCH (UID " + std::to_string(40 + n) + " RFC822 " + lit + ")\r\n";
       }},
      {"after", [](int n, const std::string& lit) {
         return "* " + std::to_string(n) + " FETCH (RFC822 " + lit + " UID " + std::to_string(40 + n) + ")\r\n";
       }},
      {"lower case", [](int n, const std::string& lit) {
         return "* " + std::to_string(n) + " FETCH (FLAGS (\\Seen) uid " + std::to_string(40 + n) + " RFC822 " + lit + ")\r\n";
       }},
  };
  fs::create_directories(dir.file("config/remote"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered.messages.clear();
    std::atomic<bool> stored{false};
    std::string fetched;
    std::mutex mu;
    HostileServer server(ThreeMessageImap(
        [&](const std::string& rest) {
          std::lock_guard<std::mutex> l(mu);
          fetched += rest + "\n";
          std::string answer;
          for (int n = 1; n <= 3; ++n) {
            const std::string m = "Subject: " + std::to_string(n) + "\r\n\r\nx\r\n";
            answer += c.response(n, "{" + std::to_string(m.size()) + "}\r\n" + m);
          }
          return answer;
        },
        stored));
    const std::string uidl = "remote\\" + user + "-" + std::to_string(&c - cases) + ".uidl";
    store::ClientThreadParams p = Params(true, 0, "pw");
    p.port = server.port();
    p.remote.SetU8(store::raoff::kKeepMessages, 1);
    p.remote.SetText(store::raoff::kWorkFile, 255, uidl);
    Run(true, std::move(p));
    EXPECT_EQ(delivered.messages.size(), 3u);
    EXPECT_FALSE(stored);
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_EQ(fetched, "FETCH 1:3 (UID RFC822)\r\n");
    }
    std::vector<std::string> keys;
    std::istringstream in(ReadFile(dir.file("config/remote/" + user + "-" +
                                            std::to_string(&c - cases) + ".uidl")));
    for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(keys, (std::vector<std::string>{"INBOX/41", "INBOX/42", "INBOX/43"}));
  }
}

}  // namespace

namespace {

// Migration passes end to end: the client threads in run modes 2 and 3
// against dovecot, with a delivery double that does what delivery does in
// a first pass (counts the message, stores it in the download folder).
class MigrationPassTest : public ClientsTest {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    testsupport::AddStoreDomain(dir, "one.test");
    store::InitAccountCache();
    store::SetConfigText(368, dir.winPath() + "migrate.log");
    auto& h = store::ClientDeliveryHooks();
    h.deliverDownloadedMessage = [this](store::TPOP3ClientConnection& c, uint8_t,
                                        core::TCustomWinSocket*, int runMode) {
      if (runMode == 2) {
        ++c.migratedMessages;
        store::AddMigratedMessage();
        c.alias = alias;
        c.domain = domain;
      }
      const bool imap = c.remote.U8(store::raoff::kUseIMAP) != 0;
      std::string folder = c.downloadFolder;
      if (folder[0] != '/') folder = store::GetFolderSettings()->mailFolder + folder;
      if (imap) folder += c.currentFolder + "\\";
      const std::string name = store::MakeUniqueFileName(folder, imap ? ".imap" : "p.tmp", false);
      platform::MoveFile(c.messageFile, name, true);
      return true;
    };
  }
  store::ClientThreadParams Pass(bool imap, int runMode, const std::string& login) {
    store::ClientThreadParams p = Params(imap, static_cast<uint8_t>(runMode), "pw");
    p.remote.SetText(store::raoff::kLogin, 127, login);
    p.remote.SetU8(store::raoff::kKeepMessages, 1);
    p.remote.SetText(store::raoff::kWorkFile, 255, "migrate\\" + login + ".uidl");
    p.remote.SetText(store::raoff::kRecipients, 191, login + "@one.test");
    p.downloadFolder = "download\\" + login + "\\";
    return p;
  }
  Record QueueRecord(const std::string& login) {
    Record r(store::kMigrateRecordSize);
    r.SetText(store::migoff::kLogin, 63, login);
    r.SetText(store::migoff::kPassword, 47, "pw");
    EXPECT_TRUE(store::UpdateMigrateRecord(3, r));
    return r;
  }
  std::vector<std::string> Files(const std::string& rel, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.file(rel), ec))
      if (e.path().extension() == ext) out.push_back(ReadFile(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string alias, domain;
};

TEST_F(MigrationPassTest, Pop3FirstAndFinalPass) {
  dovecot_->AddUsers({{"mig1", "pw"}, {"taken", "pw"}});
  const std::vector<std::string> stored = {"Subject: a\n\n.a\n", "Subject: b\n\nb\n"};
  for (const auto& m : stored) dovecot_->Put("mig1", "", m);
  dovecot_->Put("taken", "", "Subject: t\n\nt\n");
  dir.write("bulk.txt", "mig1:pw:one.test\r\ntaken:pw:one.test\r\n");
  ASSERT_TRUE(store::QueueMigrationAccounts(false, "", "", "", dir.file("bulk.txt")));
  EXPECT_EQ(store::FinishMigration(), 0);  // queued, none finished

  Run(false, Pass(false, 2, "mig1"));
  Record account(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("mig1@one.test", account, false))
      << dir.read("migrate.log") << dir.read("config/migrate.err");
  EXPECT_EQ(account.Text(store::useroff::kNameAndComment, 254), "Mig1");
  EXPECT_EQ(account.Text(store::useroff::kMailboxName, 127), "mig1");
  std::vector<std::string> got;
  for (const std::string& f : Files("mail/one.test/mig1", ".tmp")) got.push_back(Unstuff(f));
  std::vector<std::string> want = {Crlf(stored[0]), Crlf(stored[1])};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::exists(dir.file("mail/one.test/mig1/migrateuidl.dat")));
  EXPECT_FALSE(fs::exists(dir.file("mail/download/mig1")));
  EXPECT_EQ(QueueRecord("mig1").U8(store::migoff::kState), 1);
  EXPECT_EQ(QueueRecord("mig1").Text(store::migoff::kTarget, 126), "mig1@one.test");
  Record st = store::MigrationStatusCopy();
  EXPECT_EQ(st.I32(0), 1);
  EXPECT_EQ(st.I32(4), 2);
  EXPECT_EQ(st.I32(8), 1);
  EXPECT_EQ(st.I32(12), 1);
  EXPECT_GT(st.F64(32), 0);

  // The final pass marks the record finished.
  Run(false, Pass(false, 3, "mig1"));
  EXPECT_EQ(QueueRecord("mig1").U8(store::migoff::kState), 2);
  EXPECT_EQ(store::FinishMigration(), 0);  // "taken" is not finished yet

  // An alias that is taken: no account, migrate.err, messages stay.
  Record other(store::kUserRecordSize);
  other.SetU8(store::useroff::kAccountType, store::kUserAccount);
  other.SetText(store::useroff::kAliasList, 255, "taken");
  int32_t index = -1;
  ASSERT_TRUE(store::WriteAccount("one.test", other, index, "test"));
  Run(false, Pass(false, 2, "taken"));
  EXPECT_EQ(store::MigrationStatusCopy().I32(16), 1);
  const std::string err = dir.read("config/migrate.err");
  EXPECT_NE(err.find("Error, 'taken@one.test' cannot be created, alias or mailbox violation\r\n"
                     "You have to create and trim this account manually.\r\n"
                     "Downloaded messages for the account can be found in "),
            std::string::npos)
      << err;
  EXPECT_EQ(Files("mail/download/taken", ".tmp").size(), 1u);
  Run(false, Pass(false, 3, "taken"));
  EXPECT_EQ(store::FinishMigration(), 2);

  const std::string log = dir.read("migrate.log");
  EXPECT_NE(log.find("'mig1@one.test' migrated, 2 messages"), std::string::npos) << log;
  EXPECT_NE(log.find("'mig1@one.test' migration finished, 0 additional messages"),
            std::string::npos)
      << log;
}

TEST_F(MigrationPassTest, ImapSourceMovesTheFolderTree) {
  dovecot_->AddUser("imig", "pw");
  dovecot_->Put("imig", "", "Subject: in\n\ni\n");
  dovecot_->Put("imig", "Sub", "Subject: sub\n\ns\n");
  store::SetConfigInt(373, 2);
  ASSERT_FALSE(store::ParseMigrationLine("imig:pw:one.test"));
  alias = "boss";  // gathered by delivery from the recipients
  domain = "one.test";
  store::SetConfigInt(370, 1);  // keep a gathered alias
  Run(true, Pass(true, 2, "imig"));
  Record account(store::kUserRecordSize);
  ASSERT_TRUE(store::FindAccount("boss@one.test", account, false));
  EXPECT_EQ(account.U8(store::useroff::kMailboxType), 1);
  EXPECT_EQ(Files("mail/one.test/boss/inbox", ".imap"),
            std::vector<std::string>{Crlf("Subject: in\n\ni\n")});
  EXPECT_EQ(Files("mail/one.test/boss/Sub", ".imap"),
            std::vector<std::string>{Crlf("Subject: sub\n\ns\n")});
  EXPECT_FALSE(fs::exists(dir.file("mail/download/imig")));
  EXPECT_EQ(QueueRecord("imig").Text(store::migoff::kTarget, 126), "boss@one.test");
}

// The download folder on another file system (tmpfs): the messages are
// copied and deleted there; a folder that still holds a file is kept and
// named in migrate.err.
TEST_F(MigrationPassTest, DownloadFolderOnAnotherFileSystem) {
  char pattern[] = "/dev/shm/ma-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string shm = pattern;
  dovecot_->AddUser("far", "pw");
  dovecot_->Put("far", "", "Subject: far\n\nf\n");
  ASSERT_FALSE(store::ParseMigrationLine("far:pw:one.test"));
  store::ClientThreadParams p = Pass(false, 2, "far");
  p.downloadFolder = shm + "/dl/";
  fs::create_directories(shm + "/dl");
  std::ofstream(shm + "/dl/stray.txt") << "not a message";
  Run(false, std::move(p));
  EXPECT_EQ(Files("mail/one.test/far", ".tmp").size(), 1u);
  EXPECT_TRUE(fs::exists(shm + "/dl/stray.txt"));
  const std::string err = dir.read("config/migrate.err");
  EXPECT_NE(err.find("could not be moved"), std::string::npos) << err;
  fs::remove(shm + "/dl/stray.txt");
  fs::remove_all(shm);
}

// ---- delete mode after a kill; killed sessions' files ----

// A download in delete mode is killed (SIGKILL) as it starts to deliver
// its k-th message, before the server has removed anything; the next run
// delivers only what the killed one did not, and the server ends empty.
TEST_F(ClientsTest, DeleteModeKilledHalfWayDoublesNothing) {
  constexpr int kMessages = 6;
  const std::string record = dir.file("delivered.txt");
  // Each delivery appends the message's subject line; with killAt the
  // process dies as that delivery begins.
  auto recordDeliveries = [record](int killAt) {
    store::ClientDeliveryHooks().deliverDownloadedMessage =
        [record, killAt, n = 0](store::TPOP3ClientConnection& c, uint8_t, core::TCustomWinSocket*,
                                int) mutable {
          if (++n == killAt) ::raise(SIGKILL);
          const std::string path = platform::NativePath(c.messageFile);
          const std::string bytes = ReadFile(path);
          const size_t at = bytes.find("Subject: ");
          std::ofstream(record, std::ios::app | std::ios::binary)
              << bytes.substr(at, bytes.find('\r', at) - at) << "\n";
          fs::remove(path);
          return true;
        };
  };
  for (const bool imap : {false, true})
    for (const int killAt : {1, 2, 5}) {
      SCOPED_TRACE(std::string(imap ? "imap" : "pop3") + " killed at " + std::to_string(killAt));
      user = "kill" + std::to_string(++serial_);
      dovecot_->AddUser(user, "pw");
      for (int i = 0; i < kMessages; ++i)
        dovecot_->Put(user, "", "Subject: m" + std::to_string(i) + "\n\nbody\n");
      fs::remove(record);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        recordDeliveries(killAt);
        Run(imap, Params(imap, 0, "pw"));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      recordDeliveries(0);
      Run(imap, Params(imap, 0, "pw"));
      std::multiset<std::string> got;
      std::istringstream lines(ReadFile(record));
      for (std::string line; std::getline(lines, line);) got.insert(line);
      std::multiset<std::string> want;
      for (int i = 0; i < kMessages; ++i) want.insert("Subject: m" + std::to_string(i));
      EXPECT_EQ(got, want);
      EXPECT_TRUE(dovecot_->Messages(user, "").empty());
      // Once the server confirmed, nothing is recorded as pending.
      const fs::path pendingFolder = dir.file("config/downloads");
      if (fs::exists(pendingFolder)) {
        EXPECT_TRUE(fs::is_empty(pendingFolder));
      }
    }
}

// What a killed POP3 session left in the temporary folder goes with a later
// session once older than any live session leaves its file unwritten; a
// younger one stays (another session's download in progress).
TEST_F(ClientsTest, KilledDownloadFilesAreSwept) {
  fs::create_directories(dir.file("temp"));
  store::SetConfigText(22, dir.winPath() + "temp\\");
  dovecot_->AddUser(user, "pw");
  dovecot_->Put(user, "", "Subject: a\n\na\n");
  const std::string old = dir.file("temp/~download-1-2-3.part");
  const std::string young = dir.file("temp/~download-1-2-4.part");
  std::ofstream(old) << "half";
  std::ofstream(young) << "half";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  Run(false, Params(false, 0, "pw"));
  EXPECT_EQ(delivered.messages.size(), 1u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
}

}  // namespace
