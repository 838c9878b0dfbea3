// The list server: commands delivered to a list-server account, the member
// files they change and the reports that come back, confirmations with
// random tokens, and the checks on who may act for whom.
#include "delivery/listserver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/strings.h"
#include "delivery/mailinglist.h"
#include "fixture.h"
#include "platform/datetime.h"
#include "store/logwriter.h"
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

  Command("join team\r\nJOIN team", "ann@one.test", "Ann <ann@one.test>");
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
  Command("LISTS\r\nWHICH\r\nRECIPIENTS team\r\nREVIEW nolist\r\nHELP\r\nFOO bar baz");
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
  Command("LISTS\r\nWHICH\r\nRECIPIENTS team\r\nHELP\r\nJOIN news\r\nLEAVE news\r\nFOO\r\n"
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
  Command("LISTS\r\nLISTS pa55\r\nLISTS Pa55\r\nJOIN Pa55 team");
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
  Command("BL x@remote.test, ann@one.test\r\nBL x@remote.test, bob@one.test");
  EXPECT_FALSE(dir.exists("mail/one.test/ann/filter.dat"));
  EXPECT_FALSE(dir.exists("mail/one.test/bob/filter.dat"));
  auto got = Box("bob");
  EXPECT_EQ(Subject(got.back()), "List server report: List server command error: x@remote.test, bob@one.test");
}

// Two processes changing the list server's filter.dat through commands
// at once: every entry lands.
TEST_F(ListServerTest, FilterEditsFromTwoProcessesLoseNothing) {
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      for (int i = 0; i < 30; ++i) {
        const std::string message = "From: bob@one.test\r\nSubject: c\r\n\r\nBL p" + std::to_string(p) + "n" +
                                    std::to_string(i) + "@remote.test\r\n.\r\n";
        const std::string file = Spool(message, "m" + std::to_string(p) + "_" + std::to_string(i) + ".tmp");
        delivery::TSMTPConnection c;
        c.MessageFile = file;
        c.MessageSize = static_cast<int32_t>(message.size());
        c.Sender = "<bob@one.test>";
        delivery::SetContextRecipients(c, "<ls@one.test>;");
        delivery::DeliverMessage(c, false);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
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
  // A report read back: one per command, each marked auto-replied.
  Command("HELP\r\nLISTS", "bob@one.test");
  const auto got = Box("bob");
  ASSERT_EQ(got.size(), 2u);
  const std::string out = ReadBackReports(*this, got);
  size_t marked = 0;
  for (size_t at = out.find("headers: "); at != std::string::npos; at = out.find("headers: ", at + 1))
    if (out.substr(at, out.find('\n', at) - at).find(",Auto-Submitted") != std::string::npos) ++marked;
  EXPECT_EQ(marked, 2u) << out;
  for (const std::string& m : got) EXPECT_NE(m.find("\r\nAuto-Submitted: auto-replied\r\n\r\n"), std::string::npos);
}

}  // namespace
