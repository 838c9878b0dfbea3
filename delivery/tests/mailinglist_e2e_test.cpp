// A mailing list with local and remote members, end to end: the post goes
// through the driver, the fan-out delivers the local copies into the
// mailboxes and hands the remote ones off as queue files, and the queue
// files are replayed as SMTP to python3-aiosmtpd (started here on
// 127.0.0.1). Every member gets exactly one copy with the list's header
// rewrites, personalised copies carry the member's own values, and members
// from a member file, from SQLite and from PostgreSQL get the same copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "delivery/handoff.h"
#include "delivery/hooks.h"
#include "delivery/mailinglist.h"
#include "delivery/settings.h"
#include "delivery/tests/fixture.h"
#include "delivery/tests/smtp_peer.h"
#include "store/config.h"
#include "testsupport/slapd.h"
#include "testsupport/pgdatabase.h"

namespace {

using namespace deliverytest;

std::string Stuff(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char ch : message) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  return out + ".\r\n";
}

// A stored POP3 copy (the SMTP data form) as the message a client reads.
std::string Unstuff(const std::string& data) {
  std::string body = data;
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, ".\r\n") == 0) body.resize(body.size() - 3);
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

// Every value of a header in the header block, unfolded.
std::vector<std::string> HeaderValues(const std::string& message, const std::string& name) {
  const size_t end = message.find("\r\n\r\n");
  const std::string block = "\r\n" + message.substr(0, end == std::string::npos ? message.size() : end + 2);
  std::vector<std::string> values;
  std::string lowerBlock = block, lowerName = "\r\n" + name + ":";
  std::transform(lowerBlock.begin(), lowerBlock.end(), lowerBlock.begin(), ::tolower);
  std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
  for (size_t at = lowerBlock.find(lowerName); at != std::string::npos; at = lowerBlock.find(lowerName, at + 2)) {
    size_t pos = at + lowerName.size(), stop;
    std::string value;
    for (;;) {
      stop = block.find("\r\n", pos);
      value += block.substr(pos, stop - pos);
      if (stop + 2 < block.size() && (block[stop + 2] == ' ' || block[stop + 2] == '\t')) pos = stop + 2;
      else break;
    }
    const size_t first = value.find_first_not_of(" \t");
    values.push_back(first == std::string::npos ? "" : value.substr(first));
  }
  return values;
}

std::string Body(const std::string& message) {
  const size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

struct Member {
  std::string line;     // as the member file has it
  std::string address;  // bare
  std::string rights;   // "" or the digit
  std::string name;     // the personal value
  bool local;
};

// Local members (bob, carl, ann) and remote ones over three domains; ann
// takes the digest only and gets no single copy.
const std::vector<Member> kMembers = {
    {"Bob Smith <bob@one.test>;1;name=Bob+Smith", "bob@one.test", "1", "Bob Smith", true},
    {"carl@one.test;;name=Carl%20J.", "carl@one.test", "", "Carl J.", true},
    {"ann@one.test;4;name=Ann", "ann@one.test", "4", "Ann", true},
    {"x1@a.remote.test;1;name=Xena", "x1@a.remote.test", "1", "Xena", false},
    {"x2@a.remote.test;;name=Z%26Co", "x2@a.remote.test", "", "Z&Co", false},
    {"y@b.remote.test;1;name=%C4ll%E4", "y@b.remote.test", "1", "\xC4ll\xE4", false},
    {"z@c.remote.test;1;", "z@c.remote.test", "1", "", false},
};

const std::string kPost =
    "From: Sender <sender@remote.test>\r\nTo: team@one.test\r\nSubject: News\r\n\r\n"
    "Dear {{name}},\r\n.a line that starts with a dot\r\nBye\r\n";

struct Case {
  const char* what;
  bool personalise;
  int bundleByDomain;  // setting 41
  int queueFiles;      // for the four remote members over three domains
};
const Case kCases[] = {
    {"one queue file per domain", false, 1, 3},
    {"queue files of many domains", false, 0, 1},
    {"personalised", true, 1, 4},
};

class ListEndToEndTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpInstallation(true));
    delivery::WireMailingLists();
    for (const char* user : {"bob", "carl", "ann"}) ASSERT_NO_FATAL_FAILURE(AddUser("one.test", user, Layout::kPop3));
    {
      auto& st = store::Config();
      std::unique_lock<std::shared_mutex> l(st.mu);
      st.forwardFolder = dir.winPath() + "mail\\forward\\";
      st.retryFolder = dir.winPath() + "mail\\forward\\retry\\";
    }
    delivery::Hooks().handOffRemote = delivery::HandOffRemote;
    store::SetConfigInt(delivery::setting::kFurtherQueueRecipients, 100);
    std::string file;
    for (const Member& m : kMembers) file += m.line + "\r\n";
    dir.write("config/team.txt", file);
  }
  void TearDown() override {
    delivery::StopListFanOuts();
    TearDownInstallation();
  }

  // team@one.test with the header rewrites: the poster's From as Reply-To
  // (131), the list as From (127/128), a subject prefix and an extra header
  // (133), the poster as envelope sender of the copies (140).
  void List(const std::string& memberText, uint8_t source, bool personalise, int senderMode = 1,
            int listSender = 1, int swap = 0,
            const std::string& subjectAndHeaders = "[team]|X-List-Id: <team.one.test>") {
    platform::Record r(store::kUserRecordSize);
    r.SetU8(store::useroff::kAccountType, 1);
    r.SetText(store::useroff::kAliasList, 255, "team");
    Set(r, 115, memberText, 0);
    Set(r, 119, "", source);
    Set(r, 131, "", senderMode);
    Set(r, 127, "", listSender);
    Set(r, 132, "", swap);
    Set(r, 128, "Team List <team@one.test>|replies@one.test", 0);
    Set(r, 133, subjectAndHeaders, 0);
    Set(r, 140, "", 1);
    Set(r, 146, "", personalise ? 1 : 0);
    int32_t index = store::FindAccountIndex("one.test", "team");
    ASSERT_TRUE(store::WriteAccount("one.test", r, index, "test"));
  }

  // Posts to the list, waits for the fan-out and gathers every copy: the
  // local ones from the mailboxes, the remote ones as aiosmtpd received
  // them from the replayed queue files. Key: the bare recipient address.
  void PostAndCollect(SmtpSink& sink, std::map<std::string, std::vector<std::string>>& copies, int& queueFiles,
                      const std::string& post = kPost) {
    queueFiles = 0;
    fs::remove_all(dir.file("mail/forward"));
    fs::create_directories(dir.file("mail/forward"));
    ASSERT_TRUE(Deliver("<team@one.test>;", Stuff(post)));
    ASSERT_TRUE(delivery::WaitForListFanOuts(60000));
    for (const Member& m : kMembers) {
      if (!m.local) continue;
      const std::string user = m.address.substr(0, m.address.find('@'));
      for (const std::string& stored : Stored("one.test/" + user, ".tmp")) copies[m.address].push_back(Unstuff(stored));
      fs::remove_all(dir.file("mail/one.test/" + user));
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.file("mail/forward"))) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      ASSERT_EQ(name.substr(name.size() - 4), ".tmp") << "an unfinished queue file: " << name;
      const std::string queued = dir.read(fs::relative(e.path(), dir.path()).string());
      std::string from;
      std::vector<std::string> to;
      size_t pos = 0;
      for (;;) {
        const size_t lf = queued.find("\r\n", pos);
        ASSERT_NE(lf, std::string::npos);
        const std::string line = queued.substr(pos, lf - pos);
        if (line.rfind("From: ", 0) == 0) from = line.substr(6);
        else if (line.rfind("To: ", 0) == 0) to.push_back(line.substr(4, line.find(" NOTIFY=") - 4));
        else if (line.rfind("MsgID: ", 0) != 0 && line.rfind("ListFile: ", 0) != 0 &&
                 line.rfind("EnvID: ", 0) != 0 && line.rfind("Ret: ", 0) != 0 && line.rfind("Host: ", 0) != 0)
          break;
        pos = lf + 2;
      }
      ASSERT_EQ(from, "<sender@remote.test>") << name;
      ASSERT_FALSE(to.empty()) << name;
      SmtpClient client(sink.port());
      ASSERT_TRUE(client.Transaction(queued.substr(pos), from, to)) << name;
      ++replayed;
      ++queueFiles;
      const std::string envelope = sink.Envelope(replayed);
      std::vector<std::string> rcpts;
      for (size_t p = envelope.find('\n') + 1; p < envelope.size();) {
        const size_t nl = envelope.find('\n', p);
        rcpts.push_back(envelope.substr(p, nl - p));
        p = nl + 1;
      }
      const std::string arrived = sink.Received(replayed);
      for (const std::string& rcpt : rcpts) copies[rcpt].push_back(arrived);
    }
  }

  // Checks one post's copies; returns each member's copy reduced to what
  // must not depend on the member source (the rewritten headers and body).
  std::map<std::string, std::string> Check(const std::map<std::string, std::vector<std::string>>& copies,
                                           bool personalise, const std::string& label) {
    std::map<std::string, std::string> reduced;
    std::set<std::string> expected;
    for (const Member& m : kMembers)
      if (m.rights != "4") expected.insert(m.address);
    std::set<std::string> got;
    for (const auto& [rcpt, list] : copies) got.insert(rcpt);
    EXPECT_EQ(got, expected) << label;
    for (const Member& m : kMembers) {
      const auto it = copies.find(m.address);
      if (it == copies.end()) continue;
      EXPECT_EQ(it->second.size(), 1u) << label << ": " << m.address << " got " << it->second.size() << " copies";
      const std::string& copy = it->second.front();
      using V = std::vector<std::string>;
      EXPECT_EQ(HeaderValues(copy, "Subject"), V{"[team] News"}) << label << " " << m.address << "\n" << copy;
      EXPECT_EQ(HeaderValues(copy, "From"), V{"Team List <team@one.test>"}) << label << " " << m.address;
      EXPECT_EQ(HeaderValues(copy, "Reply-To"), V{"Sender <sender@remote.test>"}) << label << " " << m.address;
      EXPECT_EQ(HeaderValues(copy, "X-List-Id"), V{"<team.one.test>"}) << label << " " << m.address;
      EXPECT_EQ(HeaderValues(copy, "To"), V{"team@one.test"}) << label << " " << m.address;
      const std::string greeting = personalise ? "Dear " + m.name + "," : "Dear {{name}},";
      EXPECT_EQ(Body(copy), greeting + "\r\n.a line that starts with a dot\r\nBye\r\n")
          << label << " " << m.address;
      reduced[m.address] = "Subject: " + HeaderValues(copy, "Subject").at(0) +
                           "\r\nFrom: " + HeaderValues(copy, "From").at(0) +
                           "\r\nReply-To: " + HeaderValues(copy, "Reply-To").at(0) +
                           "\r\nX-List-Id: " + HeaderValues(copy, "X-List-Id").at(0) + "\r\n\r\n" + Body(copy);
    }
    return reduced;
  }

  // The members as a table of a database, created with the database's own
  // client: sqlite3 on a file, psql on a PostgreSQL database.
  void MakeTable(const std::string& connection, bool postgres) {
    std::string sql = "CREATE TABLE Members (Email TEXT, Rights TEXT, Extra TEXT, Name TEXT);\n";
    auto quoted = [](const std::string& s) {
      if (s.empty()) return std::string("NULL");
      std::string out = "'";
      for (char ch : s) {
        if (ch == '\'') out += '\'';
        out += ch;
      }
      return out + "'";
    };
    for (const Member& m : kMembers) {
      // The database holds text as UTF-8; the layer gives it back in the
      // 8-bit code page.
      std::string name;
      for (unsigned char ch : m.name) {
        if (ch < 0x80) name += static_cast<char>(ch);
        else {
          name += static_cast<char>(0xC0 | (ch >> 6));
          name += static_cast<char>(0x80 | (ch & 0x3F));
        }
      }
      const std::string address = m.line.substr(0, m.line.find(';'));
      sql += "INSERT INTO Members VALUES (" + quoted(address) + ", " + quoted(m.rights) + ", NULL, " +
             quoted(name) + ");\n";
    }
    std::string out;
    const std::vector<std::string> argv =
        postgres ? std::vector<std::string>{"psql", "-q", "-v", "ON_ERROR_STOP=1", connection, "-c", sql}
                 : std::vector<std::string>{"sqlite3", dir.file("members.db"), sql};
    ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  }

  int replayed = 0;
};

// Each case with members from the member file, then from SQLite and from
// PostgreSQL: the same copies to the same members.
TEST_F(ListEndToEndTest, EveryMemberGetsOneRewrittenCopyFromEverySource) {
  SmtpSink sink(dir);
  ASSERT_GT(sink.port(), 0) << "python3-aiosmtpd could not be started";
  ASSERT_NO_FATAL_FAILURE(MakeTable("", false));
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg, true));
  ASSERT_NO_FATAL_FAILURE(MakeTable(pg, true));
  struct Source {
    const char* what;
    std::string memberText;
    uint8_t source;
  };
  const std::vector<Source> sources = {
      {"member file", "team.txt", 0},
      {"SQLite", dir.winPath() + "members.db,Email,Rights,Members;;Extra,", 5},
      {"PostgreSQL", pg + ",Email,Rights,Members;;Extra,", 5},
  };
  for (const Case& k : kCases) {
    store::SetConfigInt(delivery::setting::kBundleByDomain, k.bundleByDomain);
    std::map<std::string, std::string> fromFile;
    for (const Source& s : sources) {
      const std::string label = std::string(k.what) + ", " + s.what;
      ASSERT_NO_FATAL_FAILURE(List(s.memberText, s.source, k.personalise)) << label;
      std::map<std::string, std::vector<std::string>> copies;
      int queueFiles = 0;
      ASSERT_NO_FATAL_FAILURE(PostAndCollect(sink, copies, queueFiles)) << label;
      EXPECT_EQ(queueFiles, k.queueFiles) << label;
      const auto reduced = Check(copies, k.personalise, label);
      if (s.source == 0) fromFile = reduced;
      else EXPECT_EQ(reduced, fromFile) << label;
    }
  }
}

// The header settings as every member's copy shows them, local or remote:
// the poster's From (131), the list's sender values (127/128) and which
// header mode 1 writes (132), the subject prefix and extra header lines
// (133, "|" or the character 255 as separator).
TEST_F(ListEndToEndTest, HeaderSettingsInEveryCopy) {
  SmtpSink sink(dir);
  ASSERT_GT(sink.port(), 0) << "python3-aiosmtpd could not be started";
  store::SetConfigInt(delivery::setting::kBundleByDomain, 1);
  const std::string poster = "Sender <sender@remote.test>", list = "Team List <team@one.test>";
  const std::string none = "<none>";
  struct HeaderCase {
    int senderMode, listSender, swap;
    std::string subjectAndHeaders, subjectLine;  // "" subjectLine: the post has no Subject
    std::string from, replyTo, subject;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const std::vector<HeaderCase> cases = {
      {0, 0, 0, "", "News", poster, none, "News", {}},
      {1, 0, 0, "", "News", poster, poster, "News", {}},
      {1, 0, 1, "", "News", poster, none, "News", {}},
      {2, 0, 0, "", "News", poster, poster, "News", {}},
      {0, 1, 0, "", "News", list, none, "News", {}},
      {0, 1, 1, "", "News", poster, list, "News", {}},
      {0, 2, 0, "", "News", list, "replies@one.test", "News", {}},
      {1, 1, 1, "", "News", poster, list, "News", {}},
      {2, 2, 0, "", "News", list, "replies@one.test", "News", {}},
      // A subject that holds the prefix in any case keeps it once; a post
      // without a subject gets the prefix alone.
      {0, 0, 0, "[Team]", "Re: [team] News", poster, none, "Re: [team] News", {}},
      {0, 0, 0, "[team]", "", poster, none, "[team]", {}},
      {0, 0, 0, "|X-One: 1\r\nX-Two: two words", "News", poster, none, "News",
       {{"X-One", "1"}, {"X-Two", "two words"}}},
      {0, 0, 0, "[a|b]\xFFX-Bar: a|b", "News", poster, none, "[a|b] News", {{"X-Bar", "a|b"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const HeaderCase& k = cases[i];
    const std::string label = "case " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(List("team.txt", 0, false, k.senderMode, k.listSender, k.swap, k.subjectAndHeaders))
        << label;
    const std::string post = "From: " + poster + "\r\nTo: team@one.test\r\n" +
                             (k.subjectLine.empty() ? "" : "Subject: " + k.subjectLine + "\r\n") + "\r\nHello\r\n";
    std::map<std::string, std::vector<std::string>> copies;
    int queueFiles = 0;
    ASSERT_NO_FATAL_FAILURE(PostAndCollect(sink, copies, queueFiles, post)) << label;
    EXPECT_EQ(copies.size(), 6u) << label;
    for (const auto& [rcpt, got] : copies) {
      ASSERT_EQ(got.size(), 1u) << label << " " << rcpt;
      const auto one = [&](const std::string& name) {
        const std::vector<std::string> v = HeaderValues(got[0], name);
        return v.empty() ? none : v.size() == 1 ? v[0] : "several: " + v[0] + ", " + v[1];
      };
      EXPECT_EQ(one("From"), k.from) << label << " " << rcpt;
      EXPECT_EQ(one("Reply-To"), k.replyTo) << label << " " << rcpt;
      EXPECT_EQ(one("Subject"), k.subject) << label << " " << rcpt;
      for (const auto& [name, value] : k.extra) EXPECT_EQ(one(name), value) << label << " " << rcpt;
      EXPECT_EQ(Body(got[0]), "Hello\r\n") << label << " " << rcpt;
    }
  }
}

}  // namespace
