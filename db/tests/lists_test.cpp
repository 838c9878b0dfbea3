// The list member functions of the database layer on SQLite and PostgreSQL:
// the members written as member lines, one address removed, and names
// that are no table or column refused.
#include <gtest/gtest.h>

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
  const std::string sqlite = dir.winPath() + "members.db";
  ASSERT_NO_FATAL_FAILURE(MakeTable(sqlite));
  const std::string fromSqlite = Transcript(sqlite);
  EXPECT_EQ(fromSqlite,
            "email=1[ann@one.test;4;a=1&City=Oulu&Nothing=\r\n"
            "Bob <bob@one.test>;;City=New+York+%26+Co&Nothing=\r\n"
            "caf\xE9@one.test;3;City=Espoo&Nothing=\r\n] "
            "email=1[ann@one.test;;\r\nBob <bob@one.test>;;\r\n"
            "caf\xE9@one.test;;\r\n] "
            "email=0[] email=0[] email=0[] remove=1 remove=0 "
            "email=1[Bob <bob@one.test>;;\r\ncaf\xE9@one.test;3;\r\n] ")
      << fromSqlite;
  DBDoneConnection();
  core::ResetLibraryState();
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  ASSERT_NO_FATAL_FAILURE(MakeTable(pg));
  EXPECT_EQ(Transcript(pg), fromSqlite);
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
    const std::string spec = database + ";Email;Rights;Extra;";
    std::string out;
    auto add = [&](const std::string& address, const std::string& rights, const std::string& params,
                   const std::string& table = "Members") {
      out += "add=" + std::to_string(DBAddListMember(ShortText(spec).data(), ShortText(table).data(),
                                                      ShortText(address).data(), ShortText(rights).data(),
                                                      ShortText(params).data())) + " ";
    };
    auto remove = [&](const std::string& address, const std::string& table = "Members") {
      out += "remove=" + std::to_string(DBDeleteListMember(ShortText(spec).data(), ShortText(table).data(),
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
    DBEmailFile(ShortText(spec).data(), ShortText("Members").data(), ShortText(file).data(), ShortText("").data());
    std::string text;
    platform::ReadWholeFile(file, text);
    return out + "[" + text + "]";
  }
};

TEST_F(OneListMember, SameChangesOnBothBackends) {
  const std::string sqlite = dir.winPath() + "members.db";
  ASSERT_NO_FATAL_FAILURE(MakeTable(sqlite));
  const std::string fromSqlite = Changes(sqlite);
  EXPECT_EQ(fromSqlite,
            "add=2 add=1 add=2 add=0 add=0 add=0 add=0 remove=1 remove=2 remove=0 remove=0 "
            "[ann@one.test;4;a=1\r\ncaf\xE9@one.test;3;\r\nnew@one.test;3;a=1\r\n]")
      << fromSqlite;
  DBDoneConnection();
  core::ResetLibraryState();
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  ASSERT_NO_FATAL_FAILURE(MakeTable(pg));
  EXPECT_EQ(Changes(pg), fromSqlite);
}

}  // namespace
