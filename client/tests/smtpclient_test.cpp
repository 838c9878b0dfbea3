// SMTP sessions of Mailer against aiosmtpd (started by the tests) and, where
// a case needs exact replies, a scripted server: authentication mechanisms,
// STARTTLS with a test CA, refusals, early ends, silence; the reply parsing
// and recipient lists.
#include "client/smtpclient.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "client/mailer.h"
#include "client/sessionloop.h"
#include "client/sessionthreads.h"
#include "client/tests/smtp_peers.h"
#include "core/state.h"
#include "core/tests/net_peers.h"
#include "testsupport/child.h"
#include "testsupport/slapd.h"
#include "platform/affinity.h"
#include "platform/datetime.h"

namespace client {
namespace {

using smtptest::AioPeer;
using smtptest::ScriptedServer;

// The data as a server stores it: the end mark gone, transparency undone.
std::string Stored(std::string text) {
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, ".\r\n") == 0) text.resize(text.size() - 3);
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '.' && (i == 0 || text[i - 1] == '\n')) continue;
    out += text[i];
  }
  return out;
}

// A session against a scripted server, and what it should come to.
struct ScriptedCase {
  const char* name;
  std::string greeting;
  ScriptedServer::Script script;
  bool auth;
  int32_t code;
  std::string response;
  std::vector<std::string> commands;  // expected, in order
  // How the connection ended at the server: reset only after the server
  // answered QUIT (nothing is left unsaid); an ended session closes in
  // order. "" is not checked: a failed TLS start leaves replies unread,
  // and a close with unread data resets.
  const char* ending;
};

class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new core::netpeers::Certificates;
    std::string error;
    ASSERT_TRUE(certs_->Make(error)) << error;
    ::setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    core::ResetLibraryState(core::kClientProfile);
    platform::SetFixedUnixTime(1709626023.0);
  }
  void TearDown() override {
    platform::ResetClock();
    core::ResetLibraryState();
  }
  // A message with a stuffed body and one attachment.
  void Fill(Mailer& m, const std::string& host) {
    m.remoteHost = host;
    m.subject = "Session";
    m.fromName = "Ann";
    m.fromAddress = "ann@example.org";
    m.mailFrom = "ann@example.org";
    m.AddAddress("bob@example.org", "Bob", AddressKind::To);
    m.AddAddress("cc@example.org", "", AddressKind::Cc);
    m.SetBody(".first\r\nline\r\n.\r\nlast");
    dir.write("a.bin", std::string(70000, 'x') + std::string("\0\1\2", 3));
    m.AddAttachment(dir.winPath() + "\\a.bin");
  }
  // Sends the filled message (with credentials when the case asks) to the
  // case's server and checks what came of it.
  void RunScripted(const ScriptedCase& c) {
    ScriptedServer server(c.greeting, c.script);
    Mailer m;
    Fill(m, server.host());
    if (c.auth) {
      m.userName = "ann";
      m.password = "s3cret";
    }
    EXPECT_EQ(m.SendMail(), c.code) << c.name;
    EXPECT_EQ(m.response, c.response) << c.name;
    const std::string ending = server.ending();  // the server has read all
    if (*c.ending) {
      EXPECT_EQ(ending, c.ending) << c.name;
    }
    std::vector<std::string> commands = server.commands();
    // The handshake bytes of a failed TLS start are no command lines.
    if (commands.size() > c.commands.size()) commands.resize(c.commands.size());
    EXPECT_EQ(commands, c.commands) << c.name;
    if (c.code == kSent) {
      EXPECT_EQ(server.data(), m.BuildMessage()) << c.name;
    }
  }
  static core::netpeers::Certificates* certs_;
  testsupport::TempDir dir;
};
core::netpeers::Certificates* SmtpTest::certs_ = nullptr;

TEST_F(SmtpTest, DeliversTheComposedMessage) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  Mailer m;
  Fill(m, peer.host());
  m.recipients = "<bob@example.org>;<cc@example.org>";  // no final ";": both are sent
  EXPECT_EQ(m.SendMail(), kSent) << m.response;
  EXPECT_EQ(m.response, "");
  EXPECT_EQ(peer.message(1), Stored(m.BuildMessage()));
  EXPECT_EQ(peer.envelope(1), "ann@example.org\nbob@example.org\ncc@example.org\nauth -\ntls no\n");
}

TEST_F(SmtpTest, AuthenticatesWithEachMechanism) {
  struct Case {
    const char* offered;
    const char* password;
    int32_t code;
    const char* auth;
  } cases[] = {
      {"CRAM-MD5", "s3cret", kSent, "auth ann"},
      {"LOGIN", "s3cret", kSent, "auth ann"},
      {"PLAIN", "s3cret", kSent, "auth ann"},
      {"LOGIN,PLAIN,CRAM-MD5", "s3cret", kSent, "auth ann"},
      {"CRAM-MD5", "wrong", kNotAccepted, ""},
      {"LOGIN", "wrong", kNotAccepted, ""},
      {"PLAIN", "wrong", kNotAccepted, ""},
  };
  for (const auto& c : cases) {
    AioPeer peer({"--user", "ann", "--password", "s3cret", "--mechanisms", c.offered});
    ASSERT_TRUE(peer.started()) << peer.log();
    Mailer m;
    Fill(m, peer.host());
    m.userName = "ann";
    m.password = c.password;
    EXPECT_EQ(m.SendMail(), c.code) << c.offered << " " << m.response;
    if (c.code == kSent) {
      EXPECT_NE(peer.envelope(1).find(std::string(c.auth) + "\n"), std::string::npos) << c.offered;
      EXPECT_EQ(peer.message(1), Stored(m.BuildMessage())) << c.offered;
    } else {
      EXPECT_EQ(m.response.substr(0, 3), "535") << c.offered;
      EXPECT_EQ(peer.message(1), "") << c.offered;
    }
  }
}

// Credentials go only over TLS when the server offers STARTTLS, to a
// certificate that names the server; a failed switch ends the session.
TEST_F(SmtpTest, StartTlsBeforeAuthentication) {
  struct Case {
    const char* cert;
    int32_t code;
  } cases[] = {{"good", kSent}, {"wrong", kNotAccepted}, {"self", kNotAccepted}, {"expired", kNotAccepted}};
  for (const auto& c : cases) {
    AioPeer peer({"--user", "ann", "--password", "s3cret", "--tls", certs_->path(std::string(c.cert) + ".pem"),
                  certs_->path(std::string(c.cert) + ".key")});
    ASSERT_TRUE(peer.started()) << peer.log();
    Mailer m;
    Fill(m, peer.hostByName());
    m.userName = "ann";
    m.password = "s3cret";
    EXPECT_EQ(m.SendMail(), c.code) << c.cert << " " << m.response;
    if (c.code == kSent) {
      EXPECT_EQ(peer.envelope(1), "ann@example.org\nbob@example.org\ncc@example.org\nauth ann\ntls yes\n");
      EXPECT_EQ(peer.message(1), Stored(m.BuildMessage()));
    } else {
      EXPECT_EQ(peer.message(1), "") << c.cert;
    }
  }
}

TEST_F(SmtpTest, RefusedRecipientEndsTheSession) {
  AioPeer peer({"--refuse", "cc@example.org"});
  ASSERT_TRUE(peer.started()) << peer.log();
  Mailer m;
  Fill(m, peer.host());
  EXPECT_EQ(m.SendMail(), kNotAccepted);
  EXPECT_EQ(m.response, "550 5.1.1 No such user here");
  EXPECT_EQ(peer.message(1), "");
}

TEST_F(SmtpTest, NoConnection) {
  const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  Mailer m;
  Fill(m, host);
  EXPECT_EQ(m.SendMail(), kNoConnection);
  EXPECT_EQ(m.response, "Could not connect to host " + host);
}

// Exact replies: what the client sends, and what it makes of each reply.
TEST_F(SmtpTest, ScriptedSessions) {
  const ScriptedCase cases[] = {
      {"251 to RCPT TO is success", "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("RCPT", 0) == 0) return std::string("251 will forward\r\n");
         return smtptest::Accepting(l);
       },
       false, kSent, "",
       {"HELO localhost", "MAIL From:<ann@example.org>", "RCPT To:<bob@example.org>",
        "RCPT To:<cc@example.org>", "DATA", "QUIT"},
       "reset"},
      {"421 after MAIL FROM: no QUIT", "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("MAIL", 0) == 0) return std::string("421 4.3.2 shutting down\r\n");
         return smtptest::Accepting(l);
       },
       false, kNotAccepted, "421 4.3.2 shutting down", {"HELO localhost", "MAIL From:<ann@example.org>"}, "closed"},
      {"data refused", "220 hi\r\n",
       [](const std::string& l) {
         if (l == "<data>") return std::string("554-5.7.1 refused\r\n554 5.7.1 content\r\n");
         return smtptest::Accepting(l);
       },
       false, kNotAccepted, "554 5.7.1 content",
       {"HELO localhost", "MAIL From:<ann@example.org>", "RCPT To:<bob@example.org>",
        "RCPT To:<cc@example.org>", "DATA"},
       "closed"},
      {"server closes after the greeting", "220 hi\r\n",
       [](const std::string&) { return std::string("<close>"); }, false, kNotAccepted, "220 hi",
       {"HELO localhost"}, "server"},
      {"greeting refused", "554 no service\r\n", smtptest::Accepting, false, kNotAccepted,
       "554 no service", {}, "closed"},
      {"EHLO reply in pieces offering three mechanisms: one AUTH, CRAM-MD5",
       "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("EHLO", 0) == 0)
           return std::string("250-peer.test<split>\r\n250-SIZE 100000\r\n250-AU<split>TH LOGIN PLAIN CRAM-MD5\r\n<split>250 HELP\r\n");
         if (l == "AUTH CRAM-MD5") return std::string("334 PDEyMzQ1QHBlZXIudGVzdD4=\r\n");
         if (l.rfind("AUTH", 0) == 0) return std::string("535 no\r\n");
         if (l.find("MAIL") == std::string::npos && l.find("RCPT") == std::string::npos && l != "DATA" &&
             l != "QUIT" && l != "<data>")
           return std::string("235 ok\r\n");
         return smtptest::Accepting(l);
       },
       true, kSent, "",
       {"EHLO localhost", "AUTH CRAM-MD5",
        "YW5uIDVjNDEyNjllN2NhODA5MzY1OGEzZDdhNGE3ZWU4Yzgz", "MAIL From:<ann@example.org>",
        "RCPT To:<bob@example.org>", "RCPT To:<cc@example.org>", "DATA", "QUIT"},
       "reset"},
      {"no AUTH keyword: sent without authenticating", "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("EHLO", 0) == 0) return std::string("250-peer.test AUTH here\r\n250 X-AUTH-LOGIN\r\n");
         return smtptest::Accepting(l);
       },
       true, kSent, "",
       {"EHLO localhost", "MAIL From:<ann@example.org>", "RCPT To:<bob@example.org>",
        "RCPT To:<cc@example.org>", "DATA", "QUIT"},
       "reset"},
      {"offered STARTTLS refused: no AUTH in the clear", "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("EHLO", 0) == 0) return std::string("250-peer.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
         if (l == "STARTTLS") return std::string("454 TLS not available\r\n");
         return smtptest::Accepting(l);
       },
       true, kNotAccepted, "454 TLS not available", {"EHLO localhost", "STARTTLS"}, "closed"},
      {"offered STARTTLS, handshake fails: no AUTH in the clear", "220 hi\r\n",
       [](const std::string& l) {
         if (l.rfind("EHLO", 0) == 0) return std::string("250-peer.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
         if (l == "STARTTLS") return std::string("220 go ahead\r\n");
         return smtptest::Accepting(l);
       },
       true, kNotAccepted, "220 go ahead", {"EHLO localhost", "STARTTLS"}, ""},
  };
  // A TLS start the server does not answer ends after the reply wait.
  SmtpSettings().replyWaitMs = 2000;
  for (const auto& c : cases) RunScripted(c);
}

// A message given in chunks goes out as the one text they make, with the
// end-of-data mark added only when that text lacks it (the mark may span
// chunks), and chunks spanning the 64 KB blocks keep their order.
TEST_F(SmtpTest, MessageInChunks) {
  const std::string a(70000, 'a'), b(65536 - 3, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string sent;
  } cases[] = {
      {"mark in the last chunk", {"Subject: x\r\n\r\n", "body", "\r\n.\r\n"}, "Subject: x\r\n\r\nbody\r\n.\r\n"},
      {"mark across chunks", {"h\r\n\r\nbody\r", "\n.", "\r\n"}, "h\r\n\r\nbody\r\n.\r\n"},
      {"no mark", {"h\r\n\r\n", "body", ""}, "h\r\n\r\nbody\r\n.\r\n"},
      {"large chunks", {"h\r\n\r\n", a, b, "\r\n.\r\n"}, "h\r\n\r\n" + a + b + "\r\n.\r\n"},
      {"mark completes a block", {b, "\r\n.", "\r\n"}, b + "\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server("220 hi\r\n", smtptest::Accepting);
    const std::vector<std::string_view> chunks(c.chunks.begin(), c.chunks.end());
    std::string response;
    EXPECT_TRUE(SendSMTPMessage(response, server.host(), chunks, "a@example.org", "<b@example.org>", "", "", ""))
        << c.name << ": " << response;
    EXPECT_EQ(server.data(), c.sent) << c.name;
  }
}

// A server that stops answering: the session ends after the reply wait
// (shortened here from 60 s), with the last reply read.
TEST_F(SmtpTest, SilentServer) {
  SmtpSettings().replyWaitMs = 300;
  ScriptedServer server("220 hi\r\n", [](const std::string&) { return std::string(); });
  Mailer m;
  Fill(m, server.host());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m.SendMail(), kNotAccepted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(m.response, "220 hi");
}

// Several Mailer objects send at the same time from their own threads.
TEST_F(SmtpTest, ConcurrentSendsFromSeveralThreads) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  constexpr int kThreads = 4;
  std::vector<int32_t> codes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      Mailer m;
      m.remoteHost = peer.host();
      m.AddAddress("t" + std::to_string(i) + "@example.org", "", AddressKind::To);
      std::string body;
      for (int line = 0; line < 2000; line++) body += std::string(50, static_cast<char>('a' + i)) + "\r\n";
      m.SetBody(body);
      codes[i] = m.SendMail();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(codes[i], kSent) << i;
  for (int n = 1; n <= kThreads; n++) EXPECT_NE(peer.message(n), "") << n;
}

// The threads sessions run on: never the caller's, one per session running
// at the same time, kept for the next session rather than one left behind
// per message, and started afresh in a forked child.
TEST(SessionThreads, NeverTheCallersAndNoneLeftPerSession) {
  const std::thread::id caller = std::this_thread::get_id();
  RunOnSessionThread([] { return true; });  // the kept thread exists from here on
  const size_t threads = testsupport::SettledThreads();
  for (int i = 0; i < 50; i++) {
    std::thread::id ranOn = caller;
    RunOnSessionThread([&ranOn] {
      ranOn = std::this_thread::get_id();
      return true;
    });
    EXPECT_NE(ranOn, caller) << i;
  }
  EXPECT_EQ(testsupport::SettledThreads(threads), threads) << "50 sessions one after the other";
  // A session that must not leave its thread to the next one ends it.
  const size_t idle = IdleSessionThreads();
  ASSERT_GE(idle, 1u);
  RunOnSessionThread([] { return false; });
  EXPECT_EQ(IdleSessionThreads(), idle - 1);
  EXPECT_EQ(testsupport::SettledThreads(threads - 1), threads - 1);
}

TEST(SessionThreads, SessionsOfSeveralCallersRunAtTheSameTime) {
  constexpr int kCallers = 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<int> sawAll(kCallers, 0);
  std::vector<std::thread::id> callerIds(kCallers), sessionIds(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++)
    callers.emplace_back([&, i] {
      callerIds[i] = std::this_thread::get_id();
      RunOnSessionThread([&, i] {
        sessionIds[i] = std::this_thread::get_id();
        std::unique_lock<std::mutex> l(mu);
        running++;
        cv.notify_all();
        // Every session waits for all the others: sessions sharing a thread
        // would never all be running.
        sawAll[i] = cv.wait_for(l, std::chrono::seconds(20), [&] { return running == kCallers; });
        return true;
      });
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; i++) {
    EXPECT_TRUE(sawAll[i]) << i;
    EXPECT_NE(sessionIds[i], callerIds[i]) << i;
    for (int j = 0; j < i; j++) EXPECT_NE(sessionIds[i], sessionIds[j]) << i << " " << j;
  }
}

// The first processor of a mask, alone.
std::vector<uint8_t> FirstProcessorOf(std::vector<uint8_t> mask) {
  bool first = true;
  for (uint8_t& byte : mask)
    for (int bit = 0; bit < 8; bit++)
      if (byte & (1u << bit)) {
        if (!first) byte = static_cast<uint8_t>(byte & ~(1u << bit));
        first = false;
      }
  return mask;
}

// A kept thread serves callers bound to different processors: each session
// runs under its own caller's binding, narrower and wider again.
TEST(SessionThreads, RunUnderTheCallersProcessorBinding) {
  auto sessionMask = [] {
    std::vector<uint8_t> seen;
    RunOnSessionThread([&seen] {
      seen = platform::CurrentThreadMask();
      return true;
    });
    return seen;
  };
  sessionMask();  // a kept thread started by an unbound caller
  std::vector<uint8_t> bound, boundSeen, unbound, unboundSeen;
  std::thread([&] {
    bound = FirstProcessorOf(platform::CurrentThreadMask());
    ASSERT_TRUE(platform::ApplyThreadMask(bound));
    boundSeen = sessionMask();
  }).join();
  std::thread([&] {
    unbound = platform::CurrentThreadMask();
    unboundSeen = sessionMask();
  }).join();
  ASSERT_FALSE(bound.empty());
  ASSERT_NE(bound, unbound) << "needs two processors";
  EXPECT_EQ(boundSeen, bound);
  EXPECT_EQ(unboundSeen, unbound);
}

TEST_F(SmtpTest, ForkedChildSendsOnALoopOfItsOwn) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  Mailer m;
  Fill(m, peer.host());
  ASSERT_EQ(m.SendMail(), kSent) << m.response;  // the parent now runs a session loop
  ASSERT_GE(SessionLoopThreads(), 1u);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::alarm(30);  // a hand-over to a loop the child does not have never returns
    const bool sent = m.SendMail() == kSent && m.SendMail() == kSent;
    _exit(sent && SessionLoopThreads() == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(m.SendMail(), kSent) << "and the parent's loop still serves";
  EXPECT_TRUE(peer.message(4) == Stored(m.BuildMessage())) << "the fourth message is the parent's last";
}

// The session loop: the sessions of every caller at once on one thread,
// each with its own reply wait, its own socket and its caller's binding.
std::string LoopMessage(int caller, int message) {
  std::string text = "Subject: caller " + std::to_string(caller) + " message " + std::to_string(message) + "\r\n\r\n";
  // Past one 64 KB block: the writes outrun the server and wait for room.
  for (int line = 0; line < 1200; line++)
    text += std::to_string(caller * 1000 + message) + std::string(60, static_cast<char>('a' + (line + caller) % 26)) + "\r\n";
  return text;
}

TEST_F(SmtpTest, SessionLoopManyCallersAtOnce) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  constexpr int kCallers = 64, kMessages = 3;
  std::vector<std::string> failures(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++)
    callers.emplace_back([&, c] {
      for (int k = 0; k < kMessages; k++) {
        std::string response;
        if (!SendSMTPMessage(response, peer.host(), LoopMessage(c, k), "c" + std::to_string(c) + "@example.org",
                             "<to@example.org>", "", "", ""))
          failures[c] += "message " + std::to_string(k) + ": " + response + "; ";
      }
    });
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; c++) EXPECT_EQ(failures[c], "") << "caller " << c;
  // Every message arrived once and whole, whatever the order.
  std::multiset<std::string> expected, arrived;
  for (int c = 0; c < kCallers; c++)
    for (int k = 0; k < kMessages; k++) expected.insert(Stored(LoopMessage(c, k) + "\r\n.\r\n"));
  for (int n = 1; n <= kCallers * kMessages + 1; n++)
    if (!peer.message(n).empty()) arrived.insert(peer.message(n));
  EXPECT_TRUE(arrived == expected) << arrived.size() << " messages arrived";
}

// A server that never answers ends its session at the reply wait, while
// the sessions of other callers on the same loop go on meanwhile.
TEST_F(SmtpTest, SessionLoopSilentServerWhileOthersGoOn) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  constexpr uint32_t kWaitMs = 4000;
  SmtpSettings().replyWaitMs = kWaitMs;
  ScriptedServer silent("220 hi\r\n", [](const std::string&) { return std::string(); });
  std::atomic<bool> silentDone{false};
  std::string silentResponse;
  bool silentSent = true;
  std::chrono::steady_clock::duration silentTook{};
  std::thread silentCaller([&] {
    const auto start = std::chrono::steady_clock::now();
    silentSent = SendSMTPMessage(silentResponse, silent.host(), "Subject: s\r\n\r\nx\r\n", "a@example.org",
                                 "<b@example.org>", "", "", "");
    silentTook = std::chrono::steady_clock::now() - start;
    silentDone = true;
  });
  // The silent session waits for its HELO reply from here on.
  for (int i = 0; i < 500 && silent.commands().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.commands(), std::vector<std::string>{"HELO localhost"});
  constexpr int kCallers = 8, kMessages = 2;
  std::vector<int> sent(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++)
    callers.emplace_back([&, c] {
      for (int k = 0; k < kMessages; k++) {
        std::string response;
        sent[c] += SendSMTPMessage(response, peer.host(), LoopMessage(c, k), "a@example.org", "<b@example.org>", "",
                                   "", "");
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_FALSE(silentDone) << "the other sessions waited for the silent one";
  silentCaller.join();
  for (int c = 0; c < kCallers; c++) EXPECT_EQ(sent[c], kMessages) << c;
  EXPECT_FALSE(silentSent);
  EXPECT_EQ(silentResponse, "220 hi");
  EXPECT_GE(silentTook, std::chrono::milliseconds(kWaitMs - 100)) << "ended before its reply wait";
}

// A server that closes the connection while the data is on its way: the
// session ends at once with the last reply, and the loop serves the next.
TEST_F(SmtpTest, SessionLoopServerClosesDuringTheData) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  size_t dataRead = 0;
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    auto say = [fd](const char* text) { (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL); };
    say("220 hi\r\n");
    std::string buffer;
    char chunk[4096];
    bool inData = false;
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (inData) {
        dataRead += static_cast<size_t>(n);
        if (dataRead >= 100000) break;  // closed with the rest unread: the client's sends fail
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while (!inData && (end = buffer.find("\r\n")) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (line == "DATA") {
          say("354 go ahead\r\n");
          inData = true;
          dataRead = buffer.size();
        } else {
          say("250 ok\r\n");
        }
      }
    }
    ::close(fd);
  });
  std::string response;
  const std::string big = "Subject: big\r\n\r\n" + std::string(4 << 20, 'z');
  EXPECT_FALSE(SendSMTPMessage(response, host, big, "a@example.org", "<b@example.org>", "", "", ""));
  EXPECT_EQ(response, "354 go ahead");
  server.join();
  ::close(listener);
  EXPECT_GE(dataRead, 100000u);
  ScriptedServer next("220 hi\r\n", smtptest::Accepting);
  EXPECT_TRUE(SendSMTPMessage(response, next.host(), "Subject: n\r\n\r\nx\r\n", "a@example.org",
                              "<b@example.org>", "", "", ""))
      << response;
}

// The masks of the loop threads of the process.
std::set<std::vector<uint8_t>> LoopThreadMasks() {
  std::set<std::vector<uint8_t>> masks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "smtp-loop") continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(std::stoi(e.path().filename().string()), sizeof set, &set) != 0) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&set);
    masks.insert(std::vector<uint8_t>(bytes, bytes + sizeof set));
  }
  return masks;
}

// A caller bound to one processor has its sessions run by a loop under
// that binding; callers of the default binding share one loop.
TEST_F(SmtpTest, SessionLoopUnderTheCallersProcessorBinding) {
  ScriptedServer first("220 hi\r\n", smtptest::Accepting), second("220 hi\r\n", smtptest::Accepting),
      third("220 hi\r\n", smtptest::Accepting);
  auto send = [](const ScriptedServer& server) {
    std::string response;
    return SendSMTPMessage(response, server.host(), "Subject: m\r\n\r\nx\r\n", "a@example.org", "<b@example.org>",
                           "", "", "");
  };
  const std::vector<uint8_t> unbound = platform::CurrentThreadMask();
  ASSERT_TRUE(send(first));
  const size_t loops = SessionLoopThreads();
  EXPECT_TRUE(LoopThreadMasks().count(unbound));
  const std::vector<uint8_t> bound = FirstProcessorOf(unbound);
  ASSERT_NE(bound, unbound) << "needs two processors";
  bool sent = false;
  std::thread([&] {
    if (platform::ApplyThreadMask(bound)) sent = send(second);
  }).join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(SessionLoopThreads(), loops + 1);
  EXPECT_TRUE(LoopThreadMasks().count(bound));
  sent = false;
  std::thread([&] { sent = send(third); }).join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(SessionLoopThreads(), loops + 1) << "a caller of the default binding shares its loop";
}

TEST(SmtpText, RecipientEntriesAndItems) {
  struct Case {
    const char* list;
    std::vector<std::string> entries;
  } cases[] = {
      {"<a@x>;<b@x>;", {"<a@x>", "<b@x>"}},
      {"<a@x>", {"<a@x>"}},
      {"<a@x>;<b@x>", {"<a@x>", "<b@x>"}},
      {" <a@x> ; ;<b@x>; ", {"<a@x>", "<b@x>"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RecipientEntries(c.list), c.entries) << c.list;
  EXPECT_EQ(GetRecipientItem("<a>;<b>;", 0), "<a>");
  EXPECT_EQ(GetRecipientItem("<a>;<b>;", 1), "<b>");
  EXPECT_EQ(GetRecipientItem("<a>;<b>;", 2), "");
  EXPECT_EQ(GetRecipientItem("<a>", 0), "<a>");
  EXPECT_EQ(GetRecipientItem("<a>;<b>", 1), "");
}

TEST(SmtpText, EhloExtensions) {
  struct Case {
    const char* reply;
    bool startTls, auth;
    std::vector<std::string> mechanisms;
  } cases[] = {
      {"250-mx.test Hello AUTH STARTTLS\r\n250 SIZE 10\r\n", false, false, {}},
      {"250-mx.test\r\n250-auth login Cram-Md5\r\n250 starttls\r\n", true, true, {"LOGIN", "CRAM-MD5"}},
      {"250-mx.test\r\n250-X-AUTH PLAIN\r\n250 AUTHX LOGIN\r\n", false, false, {}},
      {"250-mx.test\r\n250 AUTH\r\n", false, true, {}},
      {"250 mx.test\r\n", false, false, {}},
  };
  for (const auto& c : cases) {
    EhloExtensions e = ParseEhloReply(c.reply);
    EXPECT_EQ(e.startTls, c.startTls) << c.reply;
    EXPECT_EQ(e.auth, c.auth) << c.reply;
    EXPECT_EQ(e.mechanisms, c.mechanisms) << c.reply;
  }
}

}  // namespace
}  // namespace client

namespace client {
namespace {

// A server whose reply and close (FIN) arrive in one segment: the session
// sees the close at once in every state, not after the reply wait.
TEST_F(SmtpTest, SessionLoopCloseWithTheLastReply) {
  auto closingAt = [](std::string command, std::string reply) -> ScriptedServer::Script {
    return [command, reply](const std::string& l) {
      return l.rfind(command, 0) == 0 ? reply + "<fin>" : smtptest::Accepting(l);
    };
  };
  const std::vector<std::string> envelope = {"HELO localhost", "MAIL From:<ann@example.org>",
                                             "RCPT To:<bob@example.org>", "RCPT To:<cc@example.org>", "DATA",
                                             "QUIT"};
  auto first = [&envelope](size_t n) { return std::vector<std::string>(envelope.begin(), envelope.begin() + n); };
  const ScriptedCase cases[] = {
      {"after the greeting", "220 hi\r\n<fin>", smtptest::Accepting, false, kNotAccepted, "220 hi", first(1),
       "closed"},
      {"inside the greeting", "220-hi\r\n<fin>", smtptest::Accepting, false, kNotAccepted, "", {}, "closed"},
      {"after HELO", "220 hi\r\n", closingAt("HELO", "250 ok\r\n"), false, kNotAccepted, "250 ok", first(2),
       "closed"},
      {"inside the EHLO reply", "220 hi\r\n", closingAt("EHLO", "250-peer.test\r\n250-AUTH PLAIN\r\n"), true,
       kNotAccepted, "220 hi", {"EHLO localhost"}, "closed"},
      {"after MAIL", "220 hi\r\n", closingAt("MAIL", "250 ok\r\n"), false, kNotAccepted, "250 ok", first(3),
       "closed"},
      {"inside the reply to MAIL", "220 hi\r\n", closingAt("MAIL", "250-fine\r\n250-so"), false, kNotAccepted,
       "250 ok", first(2), "closed"},
      {"after the last RCPT", "220 hi\r\n", closingAt("RCPT To:<cc", "250 ok\r\n"), false, kNotAccepted,
       "250 ok", first(5), "closed"},
      {"after the 354", "220 hi\r\n", closingAt("DATA", "354 go ahead\r\n"), false, kNotAccepted,
       "354 go ahead", first(5), "closed"},
      {"after the 250 to the data", "220 hi\r\n", closingAt("<data>", "250 queued\r\n"), false, kSent, "",
       first(6), "closed"},
  };
  constexpr uint32_t kWaitMs = 8000;
  SmtpSettings().replyWaitMs = kWaitMs;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RunScripted(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 2))
        << c.name << ": the close was seen only at the reply wait";
  }
}

// The growth of the process's resident memory at its peak while `run` runs
// (the peak is reset first), in KB.
long PeakGrowthKb(const std::function<void()>& run) {
  auto status = [](const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak becomes the current size
  const long before = status("VmRSS:");
  run();
  return status("VmHWM:") - before;
}

// Replies that never end, or end after 64 MB, are refused within a bound:
// the session ends at once with little memory taken; a long line is cut
// and the rest of it dropped, not read as the next reply.
TEST_F(SmtpTest, LongRepliesAreRefusedWithinABound) {
  const std::string line = "250-" + std::string(60, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string heloReply;
    int32_t code;
    std::string response;
  } cases[] = {
      {"64 MB of continuation lines", "<flood " + std::to_string((64 << 20) / line.size()) + ">" + line +
                                          "<end>250 ok\r\n",
       kNotAccepted, "220 hi"},
      {"continuation lines for ever", "<flood 0>" + line, kNotAccepted, "220 hi"},
      {"one line for ever", "<flood 0>250 xxxxxxxx", kNotAccepted, "220 hi"},
      {"a line of 3000 bytes: cut", "250 " + std::string(3000, 'y') + "\r\n", kSent, ""},
  };
  SmtpSettings().replyWaitMs = 3000;
  for (auto& c : cases) {
    const std::string reply = c.heloReply;
    ScriptedServer server("220 hi\r\n", [reply](const std::string& l) {
      return l.rfind("HELO", 0) == 0 ? reply : smtptest::Accepting(l);
    });
    Mailer m;
    Fill(m, server.host());
    int32_t code = 0;
    const auto start = std::chrono::steady_clock::now();
    const long growth = PeakGrowthKb([&] { code = m.SendMail(); });
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(m.response, c.response) << c.name;
    EXPECT_LT(growth, 32 * 1024) << c.name << ": KB more at the peak";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
}

// A server that sends its reply a byte at a time holds the session no
// longer than the reply wait, however long each byte takes to come.
TEST_F(SmtpTest, TricklingServerEndsAtTheReplyWait) {
  constexpr uint32_t kWaitMs = 1000;
  SmtpSettings().replyWaitMs = kWaitMs;
  for (const char* trickle : {"<trickle>250-slow\r\n", "<trickle>2"}) {
    const std::string reply = trickle;
    ScriptedServer server("220 hi\r\n", [reply](const std::string& l) {
      return l.rfind("HELO", 0) == 0 ? reply : smtptest::Accepting(l);
    });
    Mailer m;
    Fill(m, server.host());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.SendMail(), kNotAccepted) << trickle;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kWaitMs - 100)) << trickle;
    EXPECT_LT(took, std::chrono::milliseconds(4 * kWaitMs)) << trickle << ": held past the reply wait";
    EXPECT_EQ(m.response, "220 hi") << trickle;
  }
}

// A body file appended in the middle of a line arrives as it was: the
// server stores the line whole, without a doubled dot.
TEST_F(SmtpTest, BodyFileAppendedMidLineArrivesAsWritten) {
  AioPeer peer;
  ASSERT_TRUE(peer.started()) << peer.log();
  dir.write("rest.txt", ".x\r\nsecond\r\n.third\r\n");
  Mailer m;
  m.remoteHost = peer.host();
  m.AddAddress("bob@example.org", "", AddressKind::To);
  m.SetBody("abc");
  m.AppendBodyFromFile(dir.winPath() + "\\rest.txt");
  ASSERT_EQ(m.SendMail(), kSent) << m.response;
  const std::string stored = peer.message(1);
  EXPECT_NE(stored.find("\r\n\r\nabc.x\r\nsecond\r\n.third\r\n"), std::string::npos) << stored;
}

// Replies whose lines end in LF alone are read as those ending in CR LF,
// the EHLO reply's keywords included.
TEST_F(SmtpTest, RepliesEndingInBareLF) {
  auto lfOnly = [](const std::string& l) {
    if (l.rfind("EHLO", 0) == 0) return std::string("250-peer.test\n250-SIZE 100\n250 AUTH PLAIN\n");
    if (l.rfind("AUTH", 0) == 0) return std::string("235 ok\n");
    std::string reply = smtptest::Accepting(l);
    reply.erase(reply.size() - 2, 1);
    return reply;
  };
  SmtpSettings().replyWaitMs = 3000;
  for (const bool auth : {false, true}) {
    ScriptedServer server("220-hi\n220 there\n", lfOnly);
    Mailer m;
    Fill(m, server.host());
    if (auth) {
      m.userName = "ann";
      m.password = "s3cret";
    }
    EXPECT_EQ(m.SendMail(), kSent) << auth << " " << m.response;
    EXPECT_EQ(server.data(), m.BuildMessage()) << auth;
    const std::vector<std::string> commands = server.commands();
    ASSERT_FALSE(commands.empty());
    if (auth) {
      ASSERT_GE(commands.size(), 2u);
      EXPECT_EQ(commands[1], "AUTH PLAIN AGFubgBzM2NyZXQ=");
    }
    EXPECT_EQ(commands.back(), "QUIT");
  }
}

// ---- a send that an exception ends ----

// A session loop that cannot start (no descriptor left for it, in a forked
// child) fails the send with the cause as the response, never an empty one.
// The child first sends once the same way with room to spare (the
// sanitizers' checks of each type need descriptors of their own the first
// time), then under another processor binding, which needs a loop of its
// own, with one descriptor left: the socket takes it.
TEST(SmtpFailures, ASessionThatCannotStartNamesItsCause) {
  const std::vector<uint8_t> unbound = platform::CurrentThreadMask();
  const std::vector<uint8_t> bound = FirstProcessorOf(unbound);
  ASSERT_NE(bound, unbound) << "needs two processors";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(30);
    auto send = [&host](std::string& response) {
      return SendSMTPMessage(response, host, "Subject: x\r\n\r\nbody\r\n", "a@example.org",
                             "b@example.org", "", "", "");
    };
    auto mail = [&host](Mailer& m) {
      m.remoteHost = host;
      m.mailFrom = "a@example.org";
      m.AddAddress("b@example.org", "", AddressKind::To);
      return m.SendMail();
    };
    std::string response;
    Mailer first;
    if (send(response) || mail(first) != kNoConnection) _exit(2);
    try {
      throw std::system_error(EMFILE, std::generic_category(), "first");
    } catch (const std::exception& e) {
      response = e.what();
    }
    if (!platform::ApplyThreadMask(bound)) _exit(3);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int last = -1;
    for (int fd; (fd = ::dup(fds[1])) != -1;) last = fd;
    ::close(last);
    const bool sent = send(response);
    Mailer m;  // the Mailer's code for it: a failed send, not a refusal
    const int32_t code = mail(m);
    const std::string out =
        (sent ? "sent " : "failed ") + response + "|" + std::to_string(code) + " " + m.response;
    _exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string cause = "The session failed: session loop: " + std::string(std::strerror(EMFILE));
  EXPECT_EQ(out, "failed " + cause + "|" + std::to_string(kSendFailed) + " " + cause);
}

}  // namespace
}  // namespace client
