// The list server: commands delivered to a list-server account, the member
// files they change and the reports that come back, confirmations with
// random tokens, and the checks on who may act for whom.
#include "delivery/listserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/strings.h"
#include "delivery/mailinglist.h"
#include "fixture.h"
#include "platform/datetime.h"
#include "store/logwriter.h"
#include "delivery/members.h"
#include "testsupport/installation.h"
#include "testsupport/pgdatabase.h"
#include "testsupport/shell.h"
#include "testsupport/slapd.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::Field;
using deliverytest::Layout;

class ListServerTest : public ::testing::Test, public deliverytest::DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(false));
    delivery::WireListServer();
    store::UpdateLogSettings([&](auto& s) {
      s.logsFolder = dir.winPath() + "logs\\";
      s.levels.fill(1);
    });
    for (const char* user : {"bob", "ann", "carl", "owner", "eve"})
      ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, Layout::kPop3));
    ASSERT_NO_FATAL_FAILURE(Account("team", {{115, "team.txt", 0}}, false));
    dir.write("config/team.txt", "");
    ASSERT_NO_FATAL_FAILURE(Server({}));
  }
  void TearDown() override { TearDownInstallation(); }

  void Account(const std::string& alias, const std::vector<Field>& fields, bool listServer,
               const std::vector<std::pair<size_t, uint8_t>>& bytes = {}) {
    ListAccount(alias, fields, listServer, bytes);
  }
  // The list server ls@one.test: every switch on, owner owner@one.test.
  void Server(const std::vector<Field>& extra, const std::vector<std::pair<size_t, uint8_t>>& bytes = {}) {
    std::vector<Field> fields = {{134, "", 1}, {135, "", 1}, {136, "", 1}, {137, "", 1}, {138, "", 1},
                                 {112, "owner@one.test", 0}, {2, "List Server", 0}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(Account("ls", fields, true, bytes));
  }
  // Sends a command message; the envelope sender and the From header are
  // the same unless `from` says otherwise.
  void Command(const std::string& body, const std::string& sender = "bob@one.test",
               const std::string& from = "", const std::string& subject = "commands",
               const std::string& extraHeaders = "") {
    const std::string message = "From: " + (from.empty() ? sender : from) + "\r\nSubject: " + subject + "\r\n" +
                                extraHeaders + "\r\n" + body + "\r\n.\r\n";
    ASSERT_TRUE(Deliver("<ls@one.test>;", message, [&](delivery::TSMTPConnection& c) {
      c.Sender = sender.empty() ? "<>" : "<" + sender + ">";
    }));
  }
  // A command message delivered the way the spool hands it over (also in
  // child processes, where ASSERTs cannot stop the test).
  void SpoolCommand(const std::string& sender, const std::string& body, const std::string& name) {
    const std::string message = "From: " + sender + "\r\nSubject: c\r\n\r\n" + body + "\r\n.\r\n";
    delivery::TSMTPConnection c;
    c.MessageFile = Spool(message, name);
    c.MessageSize = static_cast<int32_t>(message.size());
    c.Sender = "<" + sender + ">";
    delivery::SetContextRecipients(c, "<ls@one.test>;");
    delivery::DeliverMessage(c, false);
  }
  // work(0) and work(1) in two processes at once; both must end normally.
  void InTwoProcesses(const std::function<void(int)>& work) {
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
      pids[p] = fork();
      ASSERT_GE(pids[p], 0);
      if (pids[p] == 0) {
        work(p);
        _exit(0);
      }
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // Each line sent as a message of its own (one report each).
  void EachCommand(const std::string& lines, const std::string& sender = "bob@one.test") {
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t end = lines.find("\r\n", pos);
      if (end == std::string::npos) end = lines.size();
      ASSERT_NO_FATAL_FAILURE(Command(lines.substr(pos, end - pos), sender));
      pos = end + 2;
    }
  }
  // The reports in a mailbox (and the mailbox emptied).
  // In the order they arrived (the stored names count up).
  std::vector<std::string> Box(const std::string& user) {
    std::vector<std::string> names, got;
    const fs::path folder = dir.file("mail/one.test/" + user);
    if (fs::is_directory(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) got.push_back(dir.read("mail/one.test/" + user + "/" + n));
    for (const std::string& n : names) fs::remove(folder / n);
    return got;
  }
  static std::string Subject(const std::string& m) {
    const size_t at = m.find("\r\nSubject: ");
    return at == std::string::npos ? "" : m.substr(at + 11, m.find("\r\n", at + 2) - at - 11);
  }
  static std::string Body(const std::string& m) { return m.substr(m.find("\r\n\r\n") + 4); }
  static std::string Token(const std::string& m) {
    std::smatch match;
    const std::string body = Body(m);
    return std::regex_search(body, match, std::regex("\\[([0-9a-f]{32})\\]")) ? match[1].str() : "";
  }
  std::string Members() { return dir.read("config/team.txt"); }
  std::string Log() {
    store::FlushLogBuffers();
    std::string log;
    if (fs::is_directory(dir.file("logs")))
      for (const auto& e : fs::directory_iterator(dir.file("logs")))
        log += dir.read("logs/" + e.path().filename().string());
    return log;
  }
};

TEST_F(ListServerTest, JoinModesAndLeave) {
  Command("JOIN team\r\n\r\nLEAVE team");  // the empty line ends the commands
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  auto got = Box("bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Subject(got[0]),
            "List server report: User bob@one.test has been successfully subscribed to the mailing list: "
            "team@one.test");
  EXPECT_NE(got[0].find("From: List Server <ls@one.test>"), std::string::npos);

  Command("join team", "ann@one.test", "Ann <ann@one.test>");
  Command("JOIN team", "ann@one.test", "Ann <ann@one.test>");
  EXPECT_EQ(Members(), "bob@one.test\r\nAnn <ann@one.test>\r\n");
  got = Box("ann");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(Subject(got[1]).find("User Ann <ann@one.test> is already subscribed"), std::string::npos);

  // Mode changes keep the parameters; DIGEST on rights 5 keeps 5.
  dir.write("config/team.txt", "carl@one.test;5;city=Oulu\r\nbob@one.test\r\n");
  struct Step {
    const char* command;
    const char* line;
  } steps[] = {{"DIGEST team", "carl@one.test;5;city=Oulu"},
               {"NORMAL team", "carl@one.test;1;city=Oulu"},
               {"NOVACATION team", "carl@one.test;8;city=Oulu"},
               {"VACATION team", "carl@one.test;1;city=Oulu"}};
  for (const Step& s : steps) {
    Command(s.command, "carl@one.test");
    EXPECT_EQ(Members(), std::string(s.line) + "\r\nbob@one.test\r\n") << s.command;
  }
  Command("LEAVE team", "carl@one.test");
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  got = Box("carl");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(Subject(got[0]).find("changed in the the mailing list: team@one.test"), std::string::npos);
  EXPECT_NE(Subject(got[4]).find("User carl@one.test has been successfully unsubscribed"), std::string::npos);
  Command("LEAVE team", "carl@one.test");
  EXPECT_NE(Subject(Box("carl").at(0)).find("User carl@one.test was not found"), std::string::npos);
  // JOIN-DIGEST with rights and fields.
  Command("JOIN-DIGEST team, , , 1, name=Eve", "eve@one.test");
  EXPECT_EQ(Members(), "bob@one.test\r\neve@one.test;5;name=Eve\r\n");
}

TEST_F(ListServerTest, ListsWhichRecipientsHelpAndErrors) {
  ASSERT_NO_FATAL_FAILURE(Account("news", {{115, "news.txt", 0}, {2, "News list", 0}}, false));
  dir.write("config/team.txt", "bob@one.test;1\r\nann@one.test;4\r\n");
  dir.write("config/news.txt", "Bob <bob@one.test>\r\n");
  EachCommand("LISTS\r\nWHICH\r\nRECIPIENTS team\r\nREVIEW nolist\r\nHELP\r\nFOO bar baz");
  auto got = Box("bob");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_NE(Body(got[0]).find("News list <news@one.test>\r\n"), std::string::npos) << got[0];
  EXPECT_NE(Body(got[0]).find(" <team@one.test>\r\n"), std::string::npos) << got[0];
  EXPECT_EQ(Body(got[1]), "List of all subscribed mailing lists for: bob@one.test\r\n\r\n"
                          " <team@one.test>\r\nNews list <news@one.test>\r\n.\r\n");
  EXPECT_EQ(Body(got[2]), "All members of the mailing list: team@one.test\r\n\r\nbob@one.test\r\n\r\n"
                          "Members total: 1\r\n.\r\n");
  EXPECT_EQ(Subject(got[3]), "List server report: No such mailing list: nolist@one.test");
  const std::string help = Body(got[4]);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 77);  // 76 lines and "."
  EXPECT_EQ(help.rfind("List server commands:\r\n\r\nJOIN or SUBSCRIBE", 0), 0u);
  EXPECT_EQ(Subject(got[5]), "List server report: Unknown list server command: FOO");
}

// With the moderation byte set, every command starts with the password.
// Every kind of report parses with Python's email package without defects.
TEST_F(ListServerTest, ReportsParseWithPythonsEmailPackage) {
  ASSERT_NO_FATAL_FAILURE(Account("news", {{115, "news.txt", 0}, {2, "News \"list\"", 0}}, false));
  dir.write("config/team.txt", "bob@one.test;1\r\n");
  EachCommand("LISTS\r\nWHICH\r\nRECIPIENTS team\r\nHELP\r\nJOIN news\r\nLEAVE news\r\nFOO\r\n"
              "BL x@remote.test");
  const auto got = Box("bob");
  ASSERT_EQ(got.size(), 8u);
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, email\n"
                                   "from email import policy\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    raw = open(p, 'rb').read()\n"
                                   "    raw = raw[:-3] if raw.endswith(b'\\r\\n.\\r\\n') else raw\n"
                                   "    m = email.message_from_bytes(raw.replace(b'\\r\\n..', b'\\r\\n.'), policy=policy.default)\n"
                                   "    print(len(m.defects), m['From'].addresses[0].addr_spec, m['Subject'][:19])\n"};
  for (size_t i = 0; i < got.size(); ++i) {
    dir.write("r" + std::to_string(i) + ".eml", got[i]);
    argv.push_back(dir.file("r" + std::to_string(i) + ".eml"));
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::string want;
  for (size_t i = 0; i < got.size(); ++i) want += "0 ls@one.test List server report:\n";
  EXPECT_EQ(out, want);
}

TEST_F(ListServerTest, APasswordInEveryCommand) {
  ASSERT_NO_FATAL_FAILURE(Server({{123, "Pa55", 0}}, {{1801, 1}}));
  EachCommand("LISTS\r\nLISTS pa55\r\nLISTS Pa55\r\nJOIN Pa55 team");
  auto got = Box("bob");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Subject(got[0]), "List server report: Incorrect password");
  EXPECT_EQ(Subject(got[1]), "List server report: Incorrect password");
  EXPECT_NE(Body(got[2]).find("All public mailing lists"), std::string::npos);
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  EXPECT_EQ(Log().find("Pa55"), std::string::npos);
}

// Joining somebody else waits for that address; a reply from anybody else,
// a wrong token or a late reply does nothing.
TEST_F(ListServerTest, OtherAddressesConfirmThemselves) {
  Command("JOIN team, carl@one.test, Carl Smith");
  EXPECT_EQ(Members(), "");
  EXPECT_TRUE(Box("bob").empty());
  auto request = Box("carl");
  ASSERT_EQ(request.size(), 1u);
  const std::string token = Token(request[0]);
  ASSERT_EQ(token.size(), 32u) << request[0];
  EXPECT_NE(Body(request[0]).find("Please, reply to this message"), std::string::npos);
  // Bob cannot confirm for Carl; a guessed token confirms nothing.
  Command("", "bob@one.test", "", "Re: " + token);
  Command("", "carl@one.test", "", "Re: " + std::string(32, '0'));
  EXPECT_EQ(Members(), "");
  EXPECT_NE(Log().find("the token quoted by carl@one.test confirms no pending request"), std::string::npos);
  Command("", "carl@one.test", "", "Re: [" + token + "] please");
  EXPECT_EQ(Members(), "Carl Smith <carl@one.test>\r\n");
  EXPECT_NE(Subject(Box("carl").at(0)).find("successfully subscribed"), std::string::npos);
  // Used once only.
  dir.write("config/team.txt", "");
  Command("", "carl@one.test", "", "Re: " + token);
  EXPECT_EQ(Members(), "");

  // Leaving for somebody else: the same.
  dir.write("config/team.txt", "ann@one.test\r\n");
  Command("LEAVE team, ann@one.test");
  EXPECT_EQ(Members(), "ann@one.test\r\n");
  const std::string leaveToken = Token(Box("ann").at(0));
  ASSERT_EQ(leaveToken.size(), 32u);
  Command("", "ann@one.test", "", "ok " + leaveToken);
  EXPECT_EQ(Members(), "");
  EXPECT_NE(Log().find("join of carl@one.test by bob@one.test waits for the member's confirmation"),
            std::string::npos);
}

TEST_F(ListServerTest, ConfirmationModesAndExpiry) {
  ASSERT_NO_FATAL_FAILURE(Server({{114, "", 1}}));
  platform::SetFixedUnixTime(1798000000);
  Command("JOIN team");
  EXPECT_EQ(Members(), "");
  const std::string token = Token(Box("bob").at(0));
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), delivery::kPendingRecordSize);
  platform::SetFixedUnixTime(1798000000 + 23 * 3600);
  Command("", "bob@one.test", "", "Re: " + token);
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  // A day later the request is gone.
  dir.write("config/team.txt", "");
  Command("JOIN team", "ann@one.test");
  const std::string late = Token(Box("ann").at(0));
  platform::SetFixedUnixTime(1798000000 + 48 * 3600);
  Command("", "ann@one.test", "", "Re: " + late);
  EXPECT_EQ(Members(), "");
  // Mode 2: the request goes to the owners, any reply with the token joins.
  ASSERT_NO_FATAL_FAILURE(Server({{114, "", 2}}));
  Command("JOIN team", "eve@one.test");
  EXPECT_TRUE(Box("eve").empty());
  const std::string ownerToken = Token(Box("owner").at(0));
  Command("", "owner@one.test", "", "yes " + ownerToken);
  EXPECT_EQ(Members(), "eve@one.test\r\n");
  platform::ResetClock();
}

// The From header names an owner but proves nothing: without a password the
// owners confirm; with one, the command must carry it.
TEST_F(ListServerTest, OwnerCommandsNeedProof) {
  dir.write("config/team.txt", "bob@one.test;1\r\n");
  ASSERT_NO_FATAL_FAILURE(Server({{138, "", 0}}));
  Command("RECIPIENTS team", "eve@one.test", "owner@one.test");
  EXPECT_TRUE(Box("eve").empty());
  auto request = Box("owner");
  ASSERT_EQ(request.size(), 1u);
  const std::string token = Token(request[0]);
  ASSERT_EQ(token.size(), 32u);
  // Not an owner at all: refused.
  Command("RECIPIENTS team", "eve@one.test");
  EXPECT_EQ(Subject(Box("eve").at(0)),
            "List server report: You do not have the sufficient rights to perform the command: RECIPIENTS");
  // The owner's confirmation runs it; the report goes to the owner.
  Command("", "owner@one.test", "", "Re: " + token);
  auto report = Box("owner");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(Body(report[0]).find("bob@one.test\r\n\r\nMembers total: 1"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(Server({{138, "", 0}, {123, "Own3r", 0}}));
  Command("RECIPIENTS team", "eve@one.test", "owner@one.test");
  EXPECT_EQ(Subject(Box("eve").at(0)), "List server report: Incorrect password");
  Command("RECIPIENTS Own3r team", "owner@one.test");
  EXPECT_NE(Body(Box("owner").at(0)).find("Members total: 1"), std::string::npos);
  EXPECT_NE(Log().find("RECIPIENTS by eve@one.test refused"), std::string::npos);
}

TEST_F(ListServerTest, BlackAndWhiteListsOfTheListServer) {
  Command("WL friend@remote.test\r\nBL spam@remote.test\r\nBL spam@remote.test\r\nWL other@remote.test");
  EXPECT_EQ(dir.read("mail/one.test/ls/filter.dat"),
            "1:friend@remote.test\r\n0:spam@remote.test\r\n1:other@remote.test\r\n");
  Command("WL friend@remote.test, , REMOVE");
  EXPECT_EQ(dir.read("mail/one.test/ls/filter.dat"), "0:spam@remote.test\r\n1:other@remote.test\r\n");
  // Another account's list is not the sender's to change.
  EachCommand("BL x@remote.test, ann@one.test\r\nBL x@remote.test, bob@one.test");
  EXPECT_FALSE(dir.exists("mail/one.test/ann/filter.dat"));
  EXPECT_FALSE(dir.exists("mail/one.test/bob/filter.dat"));
  auto got = Box("bob");
  EXPECT_EQ(Subject(got.back()), "List server report: List server command error: x@remote.test, bob@one.test");
}

// Two processes changing the list server's filter.dat through commands
// at once: every entry lands.
TEST_F(ListServerTest, FilterEditsFromTwoProcessesLoseNothing) {
  InTwoProcesses([&](int p) {
    for (int i = 0; i < 30; ++i)
      SpoolCommand("bob@one.test", "BL p" + std::to_string(p) + "n" + std::to_string(i) + "@remote.test",
                   "m" + std::to_string(p) + "_" + std::to_string(i) + ".tmp");
  });
  const std::string text = dir.read("mail/one.test/ls/filter.dat");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60) << text;
}

TEST_F(ListServerTest, QuietAndUnansweredMessages) {
  ASSERT_NO_FATAL_FAILURE(Server({{125, "", 1}}));
  Command("JOIN team\r\nLISTS");
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  auto got = Box("bob");
  ASSERT_EQ(got.size(), 1u);  // only LISTS is answered
  EXPECT_NE(Body(got[0]).find("All public mailing lists"), std::string::npos);
  // The null sender and automatic messages run nothing.
  ASSERT_NO_FATAL_FAILURE(Server({}));
  Command("JOIN team", "");
  Command("JOIN team", "ann@one.test", "", "x", "Precedence: bulk\r\n");
  Command("JOIN team", "carl@one.test", "", "x", "Auto-Submitted: auto-replied\r\n");
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  EXPECT_TRUE(Box("ann").empty());
  EXPECT_TRUE(Box("carl").empty());
  // Commands in the subject.
  ASSERT_NO_FATAL_FAILURE(Server({{139, "", 1}}));
  Command("", "ann@one.test", "", "join team");
  EXPECT_EQ(Members(), "bob@one.test\r\nann@one.test\r\n");
}

// ---- hostile mail ----

// The reports read back by Python's email package (reply_check.py): its
// output, one block per report in the order given.
std::string ReadBackReports(deliverytest::DeliveryFixture& f, const std::vector<std::string>& reports) {
  std::string args;
  for (size_t i = 0; i < reports.size(); ++i) {
    f.dir.write("report" + std::to_string(i) + ".eml", reports[i]);
    args += " '" + f.dir.file("report" + std::to_string(i) + ".eml") + "'";
  }
  const char* src = std::getenv("MA_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "MA_SOURCE_DIR names the source tree";
  if (src == nullptr) return "";
  int status = -1;
  const std::string out = testsupport::RunShell(
      "/usr/bin/python3 '" + std::string(src) + "/delivery/tests/reply_check.py'" + args + " 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// NOVACATION stops the copies, whatever the member line held before: a line
// without rights (the list's defaults) or with rights of its own. The post
// right stays; VACATION brings the copies back.
TEST_F(ListServerTest, VacationStopsAndRestoresDelivery) {
  delivery::WireMailingLists();
  const std::string post = "From: <carl@one.test>\r\nSubject: News\r\n\r\nHello\r\n.\r\n";
  struct Case {
    uint8_t defaults;
    const char* line;
    const char* away;
    const char* back;
  } cases[] = {{0, "bob@one.test", "bob@one.test;2", "bob@one.test;3"},
               {1, "bob@one.test", "bob@one.test;8", "bob@one.test;1"},
               {3, "bob@one.test;1;city=Oulu", "bob@one.test;8;city=Oulu", "bob@one.test;1;city=Oulu"},
               {0, "bob@one.test;5", "bob@one.test;4", "bob@one.test;5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(Account("team", {{115, "team.txt", 0}, {155, "", c.defaults}}, false));
    dir.write("config/team.txt", std::string(c.line) + "\r\n");
    Command("NOVACATION team");
    EXPECT_EQ(Members(), std::string(c.away) + "\r\n");
    EXPECT_NE(Subject(Box("bob").at(0)).find("successfully unsubscribed"), std::string::npos);
    ASSERT_TRUE(Deliver("<team@one.test>;", post, [](delivery::TSMTPConnection& m) { m.Sender = "<carl@one.test>"; }));
    ASSERT_TRUE(delivery::WaitForListFanOuts(60000));
    EXPECT_TRUE(Box("bob").empty());
    Command("VACATION team");
    EXPECT_EQ(Members(), std::string(c.back) + "\r\n");
    Box("bob");
    ASSERT_TRUE(Deliver("<team@one.test>;", post, [](delivery::TSMTPConnection& m) { m.Sender = "<carl@one.test>"; }));
    ASSERT_TRUE(delivery::WaitForListFanOuts(60000));
    const size_t copies = std::string(c.back).find(";5") != std::string::npos ? 0u : 1u;  // digest only
    EXPECT_EQ(Box("bob").size(), copies);
  }
  delivery::StopListFanOuts();
}

// Commands read from an encoded Subject: the decoded line breaks stay inside
// one line of the report, so no lone "." ends it early and no text of the
// sender's starts a line; Python's email package reads the report whole.
TEST_F(ListServerTest, ASubjectCommandCannotEndAReport) {
  ASSERT_NO_FATAL_FAILURE(Server({{139, "", 1}}));
  const char* subjects[] = {"=?utf-8?q?FOO=0D=0A.=0D=0ABcc:_victim@x.test?=",
                            "=?utf-8?q?JOIN_nosuch=0D=0A.=0D=0AX-Injected:_1?=",
                            "=?utf-8?q?.=0A.=0D.=0D=0A..?="};
  std::vector<std::string> reports;
  for (const char* subject : subjects) {
    Command("", "bob@one.test", "", subject);
    const auto got = Box("bob");
    ASSERT_EQ(got.size(), 1u) << subject;
    const std::string body = Body(got[0]);
    EXPECT_EQ(body.find("\r\n.\r\n"), body.size() - 5) << body;
    EXPECT_EQ(body.find("\r\nBcc:"), std::string::npos) << body;
    EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos) << body;
    reports.push_back(got[0]);
  }
  const std::string out = ReadBackReports(*this, reports);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 18) << out;
  for (size_t i = 0; i < std::size(subjects); ++i) {
    const std::string name = "== report" + std::to_string(i) + ".eml\n";
    const size_t at = out.find(name);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string part = out.substr(at, out.find("== ", at + 3) - at);
    EXPECT_NE(part.find("defects: 0\nbody-dot-lines: 0\n"), std::string::npos) << part;
  }
}

// Reports never start a loop: they are marked auto-replied, and the list
// server takes no command from its own address or another list server's,
// even with reports sent from the command's sender (setting 140 = 1).
TEST_F(ListServerTest, ReportsDoNotLoop) {
  ASSERT_NO_FATAL_FAILURE(Server({{140, "", 1}}));
  ASSERT_NO_FATAL_FAILURE(Account("ls2", {{2, "Other", 0}}, true));
  for (const char* sender : {"ls@one.test", "LS@one.test", "ls2@one.test"}) {
    Command("JOIN team\r\nHELP", sender);
    EXPECT_EQ(Members(), "") << sender;
  }
  EXPECT_NE(Log().find("no commands taken from ls2@one.test"), std::string::npos);
  // A report read back: one per message, each marked auto-replied.
  EachCommand("HELP\r\nLISTS", "bob@one.test");
  const auto got = Box("bob");
  ASSERT_EQ(got.size(), 2u);
  const std::string out = ReadBackReports(*this, got);
  size_t marked = 0;
  for (size_t at = out.find("headers: "); at != std::string::npos; at = out.find("headers: ", at + 1))
    if (out.substr(at, out.find('\n', at) - at).find(",Auto-Submitted") != std::string::npos) ++marked;
  EXPECT_EQ(marked, 2u) << out;
  for (const std::string& m : got) EXPECT_NE(m.find("\r\nAuto-Submitted: auto-replied\r\n\r\n"), std::string::npos);
}

// ---- one message, a bounded amount of work ----

// All answers to one message come in one report, each after the command it
// answers; Python's email package reads it whole: one report, marked
// auto-replied, no lone "." inside the body.
TEST_F(ListServerTest, OneReportAnswersEveryCommandOfAMessage) {
  dir.write("config/team.txt", "ann@one.test\r\n");
  Command("LISTS\r\nWHICH\r\nHELP\r\nRECIPIENTS team\r\nFOO .\r\nJOIN team\r\n..HELLO");  // ".HELLO"
  const auto got = Box("bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Subject(got[0]), "List server report: 7 answers");
  const std::string body = Body(got[0]);
  size_t last = 0;
  for (const char* quoted : {"> LISTS\r\nAll public", "> WHICH\r\nList of all subscribed", "> HELP\r\nList server commands:",
                             "> RECIPIENTS team\r\nAll members", "> FOO .\r\nUnknown list server command: FOO\r\n",
                             "> JOIN team\r\nUser bob@one.test has been successfully subscribed",
                             "> .HELLO\r\nUnknown list server command: .HELLO\r\n"}) {
    const size_t at = body.find(quoted);
    ASSERT_NE(at, std::string::npos) << quoted << "\n" << body;
    EXPECT_GT(at + 1, last) << quoted;  // in the order of the commands
    last = at;
  }
  EXPECT_EQ(Members(), "ann@one.test\r\nbob@one.test\r\n");
  const std::string out = ReadBackReports(*this, got);
  EXPECT_NE(out.find("headers: "), std::string::npos);
  EXPECT_NE(out.substr(out.find("headers: "), out.find('\n', out.find("headers: ")) - out.find("headers: "))
                .find(",Auto-Submitted"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("defects: 0\nbody-dot-lines: 0\n"), std::string::npos) << out;
}

// A 10,000-line command message: one report, the first kMaxCommandLines
// commands run and the report says how many were left.
TEST_F(ListServerTest, CommandLinesOfAMessageAreBounded) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "F" + (i < 100 ? "OO" + std::to_string(i) : "") + "\r\n";
  body += "JOIN team";  // beyond the bound: not run
  Command(body);
  const auto got = Box("bob");
  ASSERT_EQ(got.size(), 1u);
  const size_t n = delivery::kMaxCommandLines;
  EXPECT_EQ(Subject(got[0]), "List server report: " + std::to_string(n + 1) + " answers");
  EXPECT_NE(Body(got[0]).find("Unknown list server command: FOO" + std::to_string(n - 1) + "\r\n"), std::string::npos);
  EXPECT_EQ(Body(got[0]).find("FOO" + std::to_string(n) + "\r\n"), std::string::npos);
  EXPECT_NE(Body(got[0]).find("Only the first " + std::to_string(n) + " command lines of a message are read; " +
                              std::to_string(10001 - n) + " more were ignored"),
            std::string::npos);
  EXPECT_EQ(Members(), "");
}

// One message asking to join many addresses: confirmation requests go to
// the first kMaxConfirmationsPerMessage only, the rest are refused in the
// sender's report; two requests to one address come in one mail.
TEST_F(ListServerTest, ConfirmationsOfAMessageAreBounded) {
  std::string body = "JOIN team, carl@one.test\r\nLEAVE team, carl@one.test\r\n";
  for (int i = 0; i < 40; ++i) body += "JOIN team, v" + std::to_string(i) + "@victim.test, Buy now\r\n";
  Command(body);
  const size_t n = delivery::kMaxConfirmationsPerMessage;
  EXPECT_EQ(handedOff.size(), n - 2) << "carl's two requests come in one mail";
  const auto carl = Box("carl");
  ASSERT_EQ(carl.size(), 1u);
  EXPECT_EQ(Subject(carl[0]), "List server report: 2 answers");
  const auto report = Box("bob");
  ASSERT_EQ(report.size(), 1u);
  const std::string text = Body(report[0]);
  size_t refused = 0;
  for (size_t at = text.find("no confirmation request sent (at most " + std::to_string(n) + " per message)");
       at != std::string::npos; at = text.find("no confirmation request sent", at + 1))
    ++refused;
  EXPECT_EQ(refused, 42 - n);
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), n * delivery::kPendingRecordSize);
  EXPECT_EQ(Members(), "");
}

// The pending file keeps valid requests only: expired, used and damaged
// records are dropped whenever it is written, and a full file refuses
// requests (with a report) until its requests are used or expire.
TEST_F(ListServerTest, PendingFileDropsWhatIsNoLongerValid) {
  ASSERT_NO_FATAL_FAILURE(Server({{114, "", 1}}));
  platform::SetFixedUnixTime(1798000000);
  for (const char* who : {"ann@one.test", "carl@one.test", "eve@one.test"}) Command("JOIN team", who);
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), 3 * delivery::kPendingRecordSize);
  // A damaged record (time not a number) and one far in the future.
  std::string data = dir.read("config/ls.cfl");
  for (double bad : {std::nan(""), 1e300}) {
    std::string rec = data.substr(0, delivery::kPendingRecordSize);
    std::memcpy(rec.data() + 512, &bad, sizeof bad);
    data += rec;
  }
  dir.write("config/ls.cfl", data);
  platform::SetFixedUnixTime(1798000000 + 2 * 86400);
  Command("JOIN team");
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), delivery::kPendingRecordSize);
  // A used request leaves the file.
  Command("", "bob@one.test", "", "Re: " + Token(Box("bob").at(0)));
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), 0u);
  // A full file: the request is refused, the sender told.
  std::string full;
  Command("JOIN team", "ann@one.test");
  const std::string record = dir.read("config/ls.cfl");
  ASSERT_EQ(record.size(), delivery::kPendingRecordSize);
  for (size_t i = 0; i < delivery::kMaxPendingRecords; ++i) full += record;
  dir.write("config/ls.cfl", full);
  Box("ann");
  Box("carl");
  Command("JOIN team", "carl@one.test");
  const auto refused = Box("carl");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(Body(refused[0]).find("the request could not be held for confirmation"), std::string::npos) << refused[0];
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), full.size());
  platform::ResetClock();
}

// ---- member addresses ----

TEST(MemberAddressFault, RefusesWhatMailCannotCarry) {
  struct Case {
    std::string address;
    const char* fault;  // a piece of the reason, "" when the address is fine
  } cases[] = {
      {"bob@one.test", ""},
      {"a.b+c-d@sub.one.test", ""},
      {"\"john smith\"@one.test", ""},
      {"x@[127.0.0.1]", ""},
      {std::string(64, 'l') + "@one.test", ""},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(61, 'd'), ""},
      {std::string(65, 'l') + "@one.test", "longer than 64"},
      {std::string(144, 'l') + "@one.test", "longer than 64"},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(62, 'd'),
       "longer than 254"},
      {std::string(70000, 'v') + "@one.test", "longer than 254"},
      {"bad@", "not a domain"},
      {"@one.test", "not a mailbox name"},
      {"bob", "no \"@\""},
      {"", "no address"},
      {"a..b@one.test", "not a mailbox name"},
      {".a@one.test", "not a mailbox name"},
      {"a b@one.test", "not a mailbox name"},
      {"bob@one..test", "not a domain"},
      {"bob@-one.test", "not a domain"},
      {"bob@one.test.", "not a domain"},
      {"\"a;b\"@x.test", "\";\" separates"},
      {"a;b@x.test", "\";\" separates"},
      {"bob@one.test\r\nBcc: x@y", "line break"},
      {std::string("bob\0x@one.test", 14), "control character"},
      {"\"unclosed@one.test", "not a mailbox name"},
  };
  for (const Case& c : cases) {
    const std::string fault = delivery::MemberAddressFault(c.address);
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(fault, "") << c.address;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.address.substr(0, 80) << ": " << fault;
    }
  }
}

// JOIN and LEAVE of an address mail cannot carry are refused with the
// reason, before any confirmation request goes out; nothing is stored.
TEST_F(ListServerTest, MemberAddressesAreChecked) {
  struct Case {
    std::string command;
    const char* reason;
  } cases[] = {
      {"JOIN team, " + std::string(70000, 'v') + "@victim.test", "the address is longer than 254 octets"},
      {"JOIN team, " + std::string(144, 'l') + "@victim.test", "the part before \"@\" is longer than 64 octets"},
      {"JOIN team, bad@", "the part after \"@\" is not a domain name"},
      {"JOIN team, \"a;b\"@x.test", "\";\" separates the fields of a member line"},
      {"JOIN team, a;b@x.test", "\";\" separates the fields of a member line"},
      {"JOIN team, carl@one.test, Carl; 2", "a \";\" or a line break in the name"},
      {"LEAVE team, bad@", "the part after \"@\" is not a domain name"},
      {"DIGEST team, x..y@one.test", "the part before \"@\" is not a mailbox name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 60));
    Command(c.command);
    const auto got = Box("bob");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(Subject(got[0]).find("List server report: List server command error: team@one.test"), std::string::npos)
        << Subject(got[0]).substr(0, 200);
    EXPECT_NE(Body(got[0]).find(c.reason), std::string::npos) << Body(got[0]).substr(0, 300);
  }
  EXPECT_TRUE(handedOff.empty());
  EXPECT_TRUE(Box("carl").empty());
  EXPECT_FALSE(dir.exists("config/ls.cfl"));
  EXPECT_EQ(Members(), "");
  // One address however it is written: one member line.
  Command("JOIN team\r\nJOIN team, BOB@One.Test\r\nJOIN team, Bob <bob@one.test>");
  EXPECT_EQ(Members(), "bob@one.test\r\n");
  EXPECT_EQ(Subject(Box("bob").at(0)), "List server report: 3 answers");
}

// A member file that lists an address twice (written by hand) still
// gives that address one copy of a post.
TEST_F(ListServerTest, AMemberListedTwiceGetsOneCopy) {
  delivery::WireMailingLists();
  dir.write("config/team.txt", "bob@one.test\r\nBob <BOB@one.test>;1\r\nann@one.test\r\n");
  const std::string post = "From: <carl@one.test>\r\nSubject: News\r\n\r\nHello\r\n.\r\n";
  ASSERT_TRUE(Deliver("<team@one.test>;", post, [](delivery::TSMTPConnection& m) { m.Sender = "<carl@one.test>"; }));
  ASSERT_TRUE(delivery::WaitForListFanOuts(60000));
  EXPECT_EQ(Box("bob").size(), 1u);
  EXPECT_EQ(Box("ann").size(), 1u);
  delivery::StopListFanOuts();
}

// ---- rights asked for by mail ----

// Only members with the post right may post, new members get receive-only
// rights: a stranger's JOIN asking for rights 3 gets rights 1, and its
// next post reaches nobody. The owner (by the password) gives any rights.
TEST_F(ListServerTest, RightsAskedByMailStayWithinTheDefaults) {
  delivery::WireMailingLists();
  ASSERT_NO_FATAL_FAILURE(Account("team", {{115, "team.txt", 0}, {155, "", 1}, {130, "", 1}}, false));
  dir.write("config/team.txt", "bob@one.test\r\n");
  Command("JOIN team,eve@one.test,,3", "eve@one.test");
  EXPECT_EQ(Members(), "bob@one.test\r\n<eve@one.test>;1\r\n");
  const auto report = Box("eve");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(Body(report[0]).find("rights 3 (the list owner gives rights beyond the list's defaults)"),
            std::string::npos)
      << report[0];
  EXPECT_NE(Body(report[0]).find("successfully subscribed"), std::string::npos);
  const std::string post = "From: <eve@one.test>\r\nSubject: Buy\r\n\r\nNow\r\n.\r\n";
  ASSERT_TRUE(Deliver("<team@one.test>;", post, [](delivery::TSMTPConnection& m) {
    m.Sender = "<eve@one.test>";
    m.RemoteIP = "192.0.2.7";
    m.HasRemoteIP = true;
  }));
  ASSERT_TRUE(delivery::WaitForListFanOuts(60000));
  EXPECT_TRUE(Box("bob").empty());
  delivery::StopListFanOuts();

  struct Case {
    uint8_t defaults;
    const char* command;
    bool owner;
    const char* line;
  } cases[] = {
      {0, "JOIN team,,,3", false, "ann@one.test;3"},          // defaults 0 mean 3
      {1, "JOIN team,,,2", false, "ann@one.test"},            // nothing left: the defaults
      {1, "JOIN-DIGEST team,,,1", false, "ann@one.test;5"},   // receiving modes are the member's
      {1, "JOIN team,,,18", false, "ann@one.test"},           // unknown bits are dropped
      {1, "JOIN team,,,3,city=Oulu", false, "ann@one.test;1;city=Oulu"},
      {1, "JOIN Own3r team,,,3", true, "<ann@one.test>;3"},     // the owner gives more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_NO_FATAL_FAILURE(Account("team", {{115, "team.txt", 0}, {155, "", c.defaults}}, false));
    if (c.owner) {
      ASSERT_NO_FATAL_FAILURE(Server({{134, "", 0}, {123, "Own3r", 0}}));
    }
    dir.write("config/team.txt", "");
    Command(c.command, "ann@one.test", c.owner ? "owner@one.test" : "");
    EXPECT_EQ(Members(), std::string(c.line) + "\r\n");
    Box("ann");
  }
}

// ---- lists whose members are not a member file ----

class DatabaseMembersTest : public ListServerTest {
 protected:
  void SetUp() override {
    ListServerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testsupport::CopyDatabaseLayer(dir));
  }
  std::string Rows(const std::string& connection, bool postgres) {
    std::string rows;
    const std::vector<std::string> argv =
        postgres ? std::vector<std::string>{"psql", "-tA", connection, "-c",
                                            "SELECT Email || '|' || coalesce(Rights, '') FROM Members ORDER BY 1"}
                 : std::vector<std::string>{"sqlite3", dir.file("members.db"),
                                            "SELECT Email || '|' || coalesce(Rights, '') FROM Members ORDER BY 1"};
    EXPECT_EQ(testsupport::RunProgram(argv, rows), 0) << rows;
    return rows;
  }
  // JOIN and LEAVE change the table; mode commands are refused with the
  // reason; no member file is written anywhere.
  void Run(const std::string& connection, bool postgres) {
    const std::string sql =
        "CREATE TABLE Members (Email TEXT, Rights TEXT, Extra TEXT);\n"
        "INSERT INTO Members VALUES ('Carl <carl@one.test>', NULL, NULL);\n"
        "INSERT INTO Members VALUES ('ann@one.test', '1', NULL);\n";
    std::string out;
    const std::vector<std::string> argv =
        postgres ? std::vector<std::string>{"psql", "-q", "-v", "ON_ERROR_STOP=1", connection, "-c", sql}
                 : std::vector<std::string>{"sqlite3", dir.file("members.db"), sql};
    ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    const std::string db = postgres ? connection : dir.winPath() + "members.db";
    ASSERT_NO_FATAL_FAILURE(Account("team", {{119, "", 5}, {115, db + ",Email,Rights,Members;;Extra,", 0}}, false));
    const auto before = Files();
    Command("JOIN team,,,1\r\nJOIN team\r\nLEAVE team, ann@one.test\r\nDIGEST team\r\nJOIN team, BOB@one.test",
            "bob@one.test");
    Command("LEAVE team", "carl@one.test");
    Command("LEAVE team", "carl@one.test");
    Command("JOIN team", "ann@one.test");
    // Parameters the layer's texts would cut are not stored cut.
    Command("JOIN team,,,,p=" + std::string(300, 'x'), "eve@one.test");
    EXPECT_NE(Body(Box("eve").at(0)).find("the member could not be stored"), std::string::npos);
    EXPECT_EQ(Rows(connection, postgres), "ann@one.test|1\nbob@one.test|1\n");
    const auto bob = Box("bob");
    ASSERT_EQ(bob.size(), 1u);
    const std::string text = Body(bob[0]);
    for (const char* want : {"> JOIN team,,,1\r\nUser bob@one.test has been successfully subscribed",
                             "> JOIN team\r\nUser bob@one.test is already subscribed",
                             "> DIGEST team\r\nList server command error: team@one.test: the members of this list are "
                             "kept in a database: the list owner changes their modes",
                             "> JOIN team, BOB@one.test\r\nUser <BOB@one.test> is already subscribed"})
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_TRUE(Box("ann").size() == 2u);  // the confirmation request, and the join
    const auto carl = Box("carl");
    ASSERT_EQ(carl.size(), 2u);
    EXPECT_NE(Subject(carl[0]).find("User carl@one.test has been successfully unsubscribed"), std::string::npos);
    EXPECT_NE(Subject(carl[1]).find("User carl@one.test was not found"), std::string::npos);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Log().find("the database layer failed"), std::string::npos) << Log();
  }
  // Every file of the installation but the mailboxes, the logs, the
  // temporary files and the pending file.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("")))
      if (e.is_regular_file()) {
        const std::string p = e.path().string();
        if (p.find("/mail/") == std::string::npos && p.find("/logs/") == std::string::npos &&
            p.find("/temp/") == std::string::npos && p.find(".cfl") == std::string::npos &&
            p.find("/spool/") == std::string::npos && p.find(".eml") == std::string::npos)
          out.push_back(p);
      }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DatabaseMembersTest, JoinAndLeaveChangeTheTableOnSqliteAndPostgres) {
  ASSERT_NO_FATAL_FAILURE(Run("", false));
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg, true));
  ASSERT_NO_FATAL_FAILURE(Run(pg, true));
}

// A database list the layer cannot reach, and a list of accounts: JOIN and
// LEAVE are refused with the reason, never answered as done.
TEST_F(DatabaseMembersTest, ListsTheListServerCannotChangeSaySo) {
  struct Case {
    std::vector<Field> fields;
    const char* reason;
  } cases[] = {
      {{{119, "", 5}, {115, dir.winPath() + "nowhere\\none.db,Email,,Members;;,", 0}}, "the member could not be stored"},
      {{{119, "", 1}, {115, "team.txt", 0}}, "the members of this list are the accounts of the server"},
      {{{119, "", 2}, {115, "", 0}}, "the members of this list are the accounts of the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_NO_FATAL_FAILURE(Account("team", c.fields, false));
    fs::remove(dir.file("config/team.txt"));
    const auto before = Files();
    Command("JOIN team");
    const auto got = Box("bob");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Subject(got[0]).find("successfully"), std::string::npos) << Subject(got[0]);
    EXPECT_NE(got[0].find(c.reason), std::string::npos) << got[0];
    EXPECT_EQ(Files(), before);
  }
}

// Two processes joining the same addresses of a database list at once:
// one row per address.
TEST_F(DatabaseMembersTest, TwoProcessesJoiningAddOneRowEach) {
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"sqlite3", dir.file("members.db"), "CREATE TABLE Members (Email TEXT, Rights TEXT);"},
                                    out),
            0)
      << out;
  ASSERT_NO_FATAL_FAILURE(
      Account("team", {{119, "", 5}, {115, dir.winPath() + "members.db,Email,Rights,Members;;,", 0}}, false));
  ASSERT_NO_FATAL_FAILURE(Server({{123, "Own3r", 0}, {134, "", 0}}));
  InTwoProcesses([&](int p) {
    for (int i = 0; i < 20; ++i)
      SpoolCommand("owner@one.test", "JOIN Own3r team, m" + std::to_string(i) + "@one.test",
                   "m" + std::to_string(p) + "_" + std::to_string(i) + ".tmp");
  });
  std::string rows;
  ASSERT_EQ(testsupport::RunProgram({"sqlite3", dir.file("members.db"), "SELECT count(*), count(DISTINCT Email) FROM Members"},
                                    rows),
            0);
  EXPECT_EQ(rows, "20|20\n");
}

// ---- pending requests from several processes ----

// Two processes asking for confirmations at once: every request is held.
TEST_F(ListServerTest, PendingRequestsFromTwoProcessesLoseNothing) {
  InTwoProcesses([&](int p) {
    for (int i = 0; i < 25; ++i)
      SpoolCommand("bob@one.test", "JOIN team, p" + std::to_string(p) + "n" + std::to_string(i) + "@remote.test",
                   "m" + std::to_string(p) + "_" + std::to_string(i) + ".tmp");
  });
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), 50 * delivery::kPendingRecordSize);
}

// A process killed at any point while it writes the pending file leaves a
// file of whole records, each a request that was made; the next request is
// added to it.
TEST_F(ListServerTest, APendingFileWriterKilledAnywhereLeavesWholeRecords) {
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i)
        SpoolCommand("bob@one.test", "JOIN team, k" + std::to_string(i % 7) + "@remote.test",
                     "k" + std::to_string(i) + ".tmp");
    }
    usleep(static_cast<useconds_t>(50000 + round * 10000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string data = dir.exists("config/ls.cfl") ? dir.read("config/ls.cfl") : "";
    ASSERT_EQ(data.size() % delivery::kPendingRecordSize, 0u) << round;
    for (size_t off = 0; off < data.size(); off += delivery::kPendingRecordSize)
      ASSERT_EQ(data.substr(off + 1, 11).rfind("<k", 0), 0u) << round << " " << data.substr(off + 1, 20);
  }
  ASSERT_TRUE(dir.exists("config/ls.cfl"));
  const size_t before = fs::file_size(dir.file("config/ls.cfl"));
  Command("JOIN team, last@remote.test");
  EXPECT_EQ(fs::file_size(dir.file("config/ls.cfl")), before + delivery::kPendingRecordSize);
}

}  // namespace
