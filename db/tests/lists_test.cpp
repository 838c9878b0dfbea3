// The list member functions of the database layer on SQLite and PostgreSQL:
// the members written as member lines, one address removed, and names
// that are no table or column refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "db/backend.h"
#include "layer_fixture.h"
#include "platform/fs.h"
#include "testsupport/pgdatabase.h"

namespace {

using db::ShortText;

class ListMembers : public DbLayerFixture {
 protected:
  // The member table on the database of `connection`.
  void MakeTable(const std::string& connection) {
    db::ConnectionPtr h = db::OpenConnection(connection, true);
    ASSERT_NE(h, nullptr);
    for (const char* sql : {
             "CREATE TABLE Members (Email TEXT, Rights TEXT, Extra TEXT, City TEXT)",
             "INSERT INTO Members VALUES ('ann@one.test', '4', 'a=1', 'Oulu')",
             "INSERT INTO Members VALUES ('Bob <bob@one.test>', NULL, NULL, 'New York & Co')",
             // A ";" or a line break cannot stand in a member line: such rows are left out.
             "INSERT INTO Members VALUES ('x''); DROP TABLE Members; --@evil.test', '1', NULL, NULL)",
             "INSERT INTO Members VALUES ('split@one.test' || char(13) || char(10) || 'To: y@z', '1', NULL, NULL)",
             "INSERT INTO Members VALUES ('caf' || char(233) || '@one.test', '3', NULL, 'Espoo')",
         }) {
      std::string text = sql;
      if (db::IsPostgresText(connection)) {
        // The same rows in PostgreSQL's words.
        for (const char* from : {"char(13)", "char(10)", "char(233)"}) {
          const size_t at = text.find(from);
          if (at != std::string::npos) text.replace(at, std::string(from).size(), "chr(" + std::string(from).substr(5));
        }
      }
      db::Statement s(h.get(), text.c_str());
      ASSERT_TRUE(s.Done()) << text << ": " << h->Error();
    }
  }

  // `transcript` on a SQLite file and then on a new PostgreSQL database,
  // each holding the member table: SQLite's text is `expected`, and
  // PostgreSQL's the same.
  void ExpectOnBothBackends(const std::function<std::string(const std::string&)>& transcript,
                            const std::string& expected) {
    const std::string sqlite = dir.winPath() + "members.db";
    ASSERT_NO_FATAL_FAILURE(MakeTable(sqlite));
    const std::string fromSqlite = transcript(sqlite);
    EXPECT_EQ(fromSqlite, expected) << fromSqlite;
    DBDoneConnection();
    core::ResetLibraryState();
    std::string pg;
    ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
    ASSERT_NO_FATAL_FAILURE(MakeTable(pg));
    EXPECT_EQ(transcript(pg), fromSqlite);
  }

  // What the functions answer, in one text.
  std::string Transcript(const std::string& database) {
    const std::string file = dir.winPath() + "members.txt";
    std::string out;
    auto email = [&](const std::string& connection, const std::string& table, const std::string& columns) {
      platform::DeleteFile(file);
      const int32_t r = DBEmailFile(ShortText(connection).data(), ShortText(table).data(),
                                    ShortText(file).data(), ShortText(columns).data());
      std::string text;
      platform::ReadWholeFile(file, text);
      out += "email=" + std::to_string(r) + "[" + text + "] ";
    };
    email(database + ";Email;Rights;Extra;", "Members", "City;Nothing;");
    email(database + ";;;;", "Members", "");
    email(database + ";Email;Rights;;", "Members\"; DROP TABLE Members; --", "");
    email(database + ";Email;NoSuchColumn;;", "Members", "");
    email(database + ";Email;Rights;;", "Nowhere", "");
    out += "remove=" + std::to_string(DBRemoveEmailList(ShortText(database + ";Email;;;").data(),
                                                       ShortText("Members").data(),
                                                       ShortText("ANN@one.test").data())) + " ";
    out += "remove=" + std::to_string(DBRemoveEmailList(ShortText(database + ";Email;;;").data(),
                                                       ShortText("Nowhere").data(),
                                                       ShortText("x").data())) + " ";
    email(database + ";Email;Rights;;", "Members", "");
    return out;
  }
};

TEST_F(ListMembers, SameLinesOnBothBackends) {
  ExpectOnBothBackends([this](const std::string& d) { return Transcript(d); },
            "email=1[ann@one.test;4;a=1&City=Oulu&Nothing=\r\n"
            "Bob <bob@one.test>;;City=New+York+%26+Co&Nothing=\r\n"
            "caf\xE9@one.test;3;City=Espoo&Nothing=\r\n] "
            "email=1[ann@one.test;;\r\nBob <bob@one.test>;;\r\n"
            "caf\xE9@one.test;;\r\n] "
            "email=0[] email=0[] email=0[] remove=1 remove=0 "
            "email=1[Bob <bob@one.test>;;\r\ncaf\xE9@one.test;3;\r\n] ");
}

}  // namespace

namespace {

// One member added or removed at a time (the list server's JOIN and LEAVE):
// rows are matched by their bare address, whatever display name or letter
// case they were written with; new rows hold the bare address; texts a
// member line cannot carry are refused before they reach the database.
class OneListMember : public ListMembers {
 protected:
  std::string Changes(const std::string& database) {
    const std::string connection = database + ";Email;Rights;Extra;";
    std::string out;
    auto add = [&](const std::string& address, const std::string& rights, const std::string& params,
                   const std::string& table = "Members") {
      out += "add=" + std::to_string(DBAddListMember(ShortText(connection).data(), ShortText(table).data(),
                                                      ShortText(address).data(), ShortText(rights).data(),
                                                      ShortText(params).data())) + " ";
    };
    auto remove = [&](const std::string& address, const std::string& table = "Members") {
      out += "remove=" + std::to_string(DBDeleteListMember(ShortText(connection).data(), ShortText(table).data(),
                                                            ShortText(address).data())) + " ";
    };
    add("BOB@one.test", "1", "");  // "Bob <bob@one.test>" is there
    add("new@one.test", "3", "a=1");
    add("New@One.Test", "", "");
    add(std::string("x@one.test\0' OR '1'='1", 21), "1", "");
    add("a;b@one.test", "1", "");
    add("x@one.test", "1;2", "");
    add("x@one.test", "1", "", "Nowhere");
    remove("bob@one.test");
    remove("bob@one.test");
    remove(std::string("ann@one.test\0x", 14));
    remove("x@one.test", "Nowhere");
    const std::string file = dir.winPath() + "members.txt";
    platform::DeleteFile(file);
    DBEmailFile(ShortText(connection).data(), ShortText("Members").data(), ShortText(file).data(), ShortText("").data());
    std::string text;
    platform::ReadWholeFile(file, text);
    return out + "[" + text + "]";
  }
};

TEST_F(OneListMember, SameChangesOnBothBackends) {
  ExpectOnBothBackends([this](const std::string& d) { return Changes(d); },
                       "add=2 add=1 add=2 add=0 add=0 add=0 add=0 remove=1 remove=2 remove=0 remove=0 "
                       "[ann@one.test;4;a=1\r\ncaf\xE9@one.test;3;\r\nnew@one.test;3;a=1\r\n]");
}

}  // namespace

namespace {

// Removing one member: every row whose address a member line reads as that
// address goes (display name, brackets, any case), rows of other addresses
// that merely hold it stay; the answer says whether a row went. A text with
// a NUL is refused before it reaches the database (PostgreSQL would read
// only up to the NUL and remove the member it names).
class RemoveMember : public DbLayerFixture {
 protected:
  void MakeTable(const std::string& connection) {
    db::ConnectionPtr h = db::OpenConnection(connection, true);
    ASSERT_NE(h, nullptr);
    for (const char* sql : {"CREATE TABLE Members (Email TEXT, Rights TEXT)",
                            "INSERT INTO Members VALUES ('bob@one.test', '1')",
                            "INSERT INTO Members VALUES ('Carl <carl@one.test>', '1')",
                            "INSERT INTO Members VALUES ('carl@one.test', '3')",
                            "INSERT INTO Members VALUES (' <CARL@One.Test> ', NULL)",
                            "INSERT INTO Members VALUES ('xcarl@one.test', '1')",
                            "INSERT INTO Members VALUES ('Carl <carl@one.test.other>', '1')",
                            "INSERT INTO Members VALUES ('100%_carl@one.test', '1')",
                            "INSERT INTO Members VALUES (NULL, '1')"}) {
      db::Statement s(h.get(), sql);
      ASSERT_TRUE(s.Done()) << sql << ": " << h->Error();
    }
  }
  int32_t Remove(const std::string& database, const std::string& address, const std::string& table = "Members") {
    return DBRemoveEmailList(ShortText(database + ";Email;;;").data(), ShortText(table).data(),
                             ShortText(address).data());
  }
  std::string Rows(const std::string& database) {
    const std::string file = dir.winPath() + "rows.txt";
    platform::DeleteFile(file);
    EXPECT_EQ(DBEmailFile(ShortText(database + ";Email;;;").data(), ShortText("Members").data(),
                          ShortText(file).data(), ShortText("").data()),
              1);
    std::string text;
    platform::ReadWholeFile(file, text);
    return text;
  }
  void Check(const std::string& database) {
    ASSERT_NO_FATAL_FAILURE(MakeTable(database));
    using namespace std::string_literals;
    EXPECT_EQ(Remove(database, "bob@one.test\0' OR '1'='1"s), 0);
    EXPECT_EQ(Remove(database, "bob@one.test"s, "Members\0x"s), 0);
    EXPECT_EQ(Remove(database, "carl@one.test"), 1);
    EXPECT_EQ(Remove(database, "carl@one.test"), 0);  // nothing left to remove
    EXPECT_EQ(Remove(database, "nobody@one.test"), 0);
    EXPECT_EQ(Remove(database, "100%_carl@one.test"), 1);
    EXPECT_EQ(Rows(database),
              "bob@one.test;;\r\nxcarl@one.test;;\r\nCarl <carl@one.test.other>;;\r\n");
  }
};

TEST_F(RemoveMember, EveryRowOfTheAddressAndNoOther) {
  ASSERT_NO_FATAL_FAILURE(Check(dir.winPath() + "members.db"));
  DBDoneConnection();
  core::ResetLibraryState();
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  ASSERT_NO_FATAL_FAILURE(Check(pg));
}

}  // namespace

namespace {

// Two processes remove members of one table at once, each its own half,
// and both remove one shared member: every member of a half goes, each
// removal answers 1, and the shared member is answered removed by exactly
// one of them.
class RemoveMembersTwoProcesses : public DbLayerFixture {
 protected:
  void Run(const std::string& database) {
    {
      db::ConnectionPtr h = db::OpenConnection(database, true);
      ASSERT_NE(h, nullptr);
      ASSERT_TRUE(db::Run(h.get(), "CREATE TABLE Crowd (Email TEXT)")) << h->Error();
      ASSERT_TRUE(db::Run(h.get(), "INSERT INTO Crowd VALUES ('Both <both@one.test>')")) << h->Error();
      for (int i = 0; i < 200; ++i) {
        db::Statement s(h.get(), "INSERT INTO Crowd VALUES (?)");
        s.Text("Member " + std::to_string(i) + " <m" + std::to_string(i) + "@one.test>");
        ASSERT_TRUE(s.Done()) << h->Error();
      }
    }
    DBDoneConnection();
    core::ResetLibraryState();
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
      pids[p] = fork();
      ASSERT_GE(pids[p], 0);
      if (pids[p] == 0) {
        // Exit code: bit 0 whether the shared member was answered
        // removed, the rest the removals of the half not answered 1.
        int failed = 0, shared = 0;
        for (int i = p; i < 200; i += 2) {
          if (i == 100 + p) shared = Remove(database, "both@one.test");
          failed += Remove(database, "m" + std::to_string(i) + "@one.test") == 1 ? 0 : 1;
        }
        _exit(std::min(failed, 100) * 2 + (shared == 1 ? 1 : 0));
      }
    }
    int sharedRemovedBy = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      sharedRemovedBy += code & 1;
      EXPECT_EQ(code >> 1, 0) << "removals not answered 1";
    }
    EXPECT_EQ(sharedRemovedBy, 1);
    db::ConnectionPtr h = db::OpenConnection(database, false);
    ASSERT_NE(h, nullptr);
    db::Statement s(h.get(), "SELECT count(*) FROM Crowd");
    ASSERT_TRUE(s.Row());
    EXPECT_EQ(s.Int64(0), 0);
  }
  static int32_t Remove(const std::string& database, const std::string& address) {
    return DBRemoveEmailList(ShortText(database + ";Email;;;").data(), ShortText("Crowd").data(),
                             ShortText(address).data());
  }
};

TEST_F(RemoveMembersTwoProcesses, EachRowGoesOnce) {
  ASSERT_NO_FATAL_FAILURE(Run(dir.winPath() + "crowd.db"));
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  ASSERT_NO_FATAL_FAILURE(Run(pg));
}

}  // namespace
