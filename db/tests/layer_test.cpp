// The SQLite database layer through its C functions, on real database files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "db/dbapi.h"
#include "db/tests/layer_fixture.h"
#include "platform/path.h"
#include "testsupport/tempdir.h"

namespace {

using db::ShortText;

// Reads one column of every row of a query from the file, for checking.
std::vector<std::string> Column(const std::string& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  // Opened read-only and without the create flag, so a check never makes the file it looks for.
  // SQLite usually hands back a handle even when the open fails, so the handle is closed on that
  // way out too.
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  // A query that does not compile, for example on a missing table, gives an empty list just like a
  // query without rows. The statement then stays null, which sqlite3_finalize accepts.
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // A NULL value comes back as a null pointer. It becomes "" so that the row still counts in
      // the list.
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

class DbLayerTest : public DbLayerFixture {
 protected:
  // The connection text in Windows form, as the configuration holds it.
  std::string Conn(const std::string& name) const { return dir.winPath() + name; }
};

TEST_F(DbLayerTest, ConnectionTextIsAWindowsFormFilePath) {
  // Checking a connection opens the database for real: the file is there afterwards. A missing
  // folder on the way is not made, so the third text below answers 0.
  EXPECT_EQ(DBCheckConnection(ShortText(Conn("a.db")).data()), 1);
  EXPECT_TRUE(dir.exists("a.db"));
  EXPECT_EQ(DBCheckConnection(ShortText("").data()), 0);
  EXPECT_EQ(DBCheckConnection(ShortText(Conn("missing\\folder\\a.db")).data()), 0);

  // The text must come back letter for letter in its Windows form, not as the translated path that
  // was opened.
  ShortText got;
  EXPECT_EQ(DBSetConnection(ShortText(Conn("a.db")).data()), 1);
  EXPECT_EQ(DBGetConnection(got.data()), 1);
  EXPECT_EQ(got.str(), Conn("a.db"));
  EXPECT_EQ(DBReloadConfig(), 1);

  // No connection: the table commands fail and say why.
  DBSetConnection(ShortText("").data());
  // The error text is read straight after the failed call, before another call can replace it.
  EXPECT_EQ(DBCreateTables(), 0);
  ShortText err;
  DBGetErrorString(err.data());
  EXPECT_EQ(err.str(), "no connection");
}

TEST_F(DbLayerTest, CreatesAndDropsEachGroupOfTables) {
  DBSetConnection(ShortText(Conn("acc.db")).data());
  const std::string file = dir.file("acc.db");
  // Only tables are asked for, so the indexes SQLite keeps in the same catalogue stay out. The
  // default order compares bytes, which puts upper-case names before "sqlite_sequence".
  const std::string q = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name";

  EXPECT_EQ(DBCreateTables(), 1);
  EXPECT_EQ(DBCreateTables(), 1);  // again: nothing lost, still true
  EXPECT_EQ(DBCreateLogTables(), 1);
  // SQLite makes sqlite_sequence by itself as soon as a table uses AUTOINCREMENT, so it belongs in
  // the expected list although no call here names it.
  EXPECT_EQ(Column(file, q), (std::vector<std::string>{"Domains", "Log", "UserAliases", "Users", "sqlite_sequence"}));

  EXPECT_EQ(DBDropTables(), 1);
  // The log table is a group of its own and survives the drop of the account tables.
  // sqlite_sequence stays as well, since SQLite does not let it be dropped.
  EXPECT_EQ(Column(file, q), (std::vector<std::string>{"Log", "sqlite_sequence"}));
  EXPECT_EQ(DBDropLogTables(), 1);

  // Challenge tables live in the connection they are given.
  EXPECT_EQ(DBChallengeCreateTables(ShortText(Conn("ch.db")).data()), 1);
  EXPECT_EQ(Column(dir.file("ch.db"), q), (std::vector<std::string>{"Challenge"}));
  EXPECT_EQ(DBChallengeDropTables(ShortText(Conn("ch.db")).data()), 1);
  EXPECT_TRUE(Column(dir.file("ch.db"), q).empty());
}

TEST_F(DbLayerTest, LogLinesAreStoredAsGivenWithBoundValues) {
  DBSetConnection(ShortText(Conn("log.db")).data());
  ASSERT_EQ(DBCreateLogTables(), 1);
  // The current connection is moved away on purpose. A DBDoLog that wrote to it instead of to its
  // own argument would leave log.db without rows, and the checks below would fail.
  DBSetConnection(ShortText(Conn("other.db")).data());  // the log names its own

  // Pasted into the SQL, the quote would end the literal and the rest would drop the table. Bound
  // as a value, it is just the message that is read back.
  const std::string hostile = "x'); DROP TABLE Log; --";
  EXPECT_EQ(DBDoLog(ShortText(Conn("log.db")).data(), 0, 1, ShortText("a").data(),
                    ShortText("SMTP").data(), ShortText("0B").data(),
                    ShortText("2026-12-17 01:02:03").data(), ShortText(hostile).data()),
            1);
  // Code-page text arrives as UTF-8 in the file.
  EXPECT_EQ(DBDoLog(ShortText(Conn("log.db")).data(), 11, 2, ShortText("").data(),
                    ShortText("SYSTEM").data(), ShortText("00").data(),
                    ShortText("2026-12-17 01:02:04").data(), ShortText("caf\xE9").data()),
            1);
  const std::string file = dir.file("log.db");
  EXPECT_EQ(Column(file, "SELECT Message FROM Log ORDER BY Id"),
            (std::vector<std::string>{hostile, "caf\xC3\xA9"}));
  // Shows which argument lands in which column: 0 is LogType, 1 Kind, "a" Instance, "SMTP"
  // Service, "0B" ThreadId. Joining with a NULL gives NULL in SQL, so one unset column would turn
  // the whole answer into "".
  EXPECT_EQ(Column(file, "SELECT LogType || '/' || Kind || '/' || Instance || '/' || Service || "
                         "'/' || ThreadId || '/' || LogTime FROM Log WHERE Id = 1"),
            (std::vector<std::string>{"0/1/a/SMTP/0B/2026-12-17 01:02:03"}));

  // A log database without its table: a failed call, nothing created.
  EXPECT_EQ(DBDoLog(ShortText(Conn("nolog.db")).data(), 0, 1, ShortText("").data(),
                    ShortText("S").data(), ShortText("00").data(), ShortText("t").data(),
                    ShortText("m").data()),
            0);
}

// Eight threads write 50 lines each, 400 in all. The answers of DBDoLog are not looked at; a lost
// line shows in the final count instead.
TEST_F(DbLayerTest, SafeFromManyThreadsAtOnce) {
  DBSetConnection(ShortText(Conn("mt.db")).data());
  ASSERT_EQ(DBCreateLogTables(), 1);
  const ShortText conn(Conn("mt.db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing it. The connection text is
    // shared by reference and only read, and it outlives the threads because they are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const ShortText msg("line " + std::to_string(t) + "/" + std::to_string(i));
        DBDoLog(conn.data(), 0, 1, ShortText("").data(), ShortText("S").data(),
                ShortText("00").data(), ShortText("t").data(), msg.data());
        // True for i = 0, 10, 20, 30 and 40, so each thread reloads five times while the others
        // are writing.
        if (i % 10 == 0) DBReloadConfig();  // reconnects while others log
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Column(dir.file("mt.db"), "SELECT COUNT(*) FROM Log"),
            (std::vector<std::string>{"400"}));
}

// No connection is set before these calls. Each kind of function has its own way to say so: counts
// and yes-or-no answers give 0, positions give -1, and DBNextUser gives 1.
TEST_F(DbLayerTest, FunctionsNotBuiltYetGiveTheirNoResultValue) {
  ShortText t("x");
  unsigned char record[2848] = {};
  int32_t index = 5;
  EXPECT_EQ(DBGetDomainCount(), 0);
  EXPECT_EQ(DBGetDomain(t.data(), record), 0);
  EXPECT_EQ(DBGetUsersReal(t.data(), record, 0), -1);
  EXPECT_EQ(DBGetUsersIndex(t.data(), t.data()), -1);
  EXPECT_EQ(DBAuthenticateUser(t.data(), 0), 0);
  EXPECT_EQ(DBNextUser(record), 1);  // an enumeration at its end
  EXPECT_EQ(DBSaveUsers(t.data(), record, &index), 0);
}

}  // namespace

// ---- Challenge-response rows ----

class DbChallengeTest : public DbLayerTest {
 protected:
  // The base SetUp resets the module state, so it has to run before the table is made. If the
  // assertion fails, GoogleTest skips the test body.
  void SetUp() override {
    DbLayerTest::SetUp();
    ASSERT_EQ(DBChallengeCreateTables(conn.data()), 1);
  }
  int32_t Add(const std::string& s, const std::string& r, const std::string& f,
              const std::string& st) {
    return DBAddSenderChallenge(conn.data(), ShortText(s).data(), ShortText(r).data(),
                                ShortText(f).data(), ShortText(st).data());
  }
  // "folder/state" of a known pair, "-" when unknown.
  std::string Get(const std::string& s, const std::string& r) {
    // Filled beforehand so that an output the call forgets to write shows up as "junk" in the
    // answer.
    ShortText folder("junk"), state("junk");
    if (!DBSenderChallenge(conn.data(), ShortText(s).data(), ShortText(r).data(), folder.data(),
                           state.data()))
      return "-";
    return folder.str() + "/" + state.str();
  }
  // An empty list and a failed call both come back as ""; a caller that must tell them apart
  // passes `result`. Length and pointer start with impossible values, so the call has to set both.
  std::string List(const std::string& r, int32_t flags, int32_t* result = nullptr) {
    int32_t len = -1;
    char* buf = reinterpret_cast<char*>(1);
    const int32_t ok = DBChallengeGetList(conn.data(), ShortText(r).data(), flags, 0, &len, &buf);
    if (result) *result = ok;
    std::string out = buf ? std::string(buf, static_cast<size_t>(len)) : std::string();
    // The list belongs to the layer and is given back through its own function, which also clears
    // the pointer. The text has to be copied out before this.
    EXPECT_EQ(DBChallengeFreeList(&buf), 1);
    EXPECT_EQ(buf, nullptr);
    return out;
  }
  // Reads the file past the layer, so the stored spelling shows and not what a lookup makes of it.
  std::string Rows() {
    return testing::PrintToString(Column(dir.file("ch.db"),
                                         "SELECT Sender || '|' || Recipient || '|' || Folder || '|' "
                                         "|| State FROM Challenge ORDER BY Sender, Recipient"));
  }
  // Built from the folder of the base class, which is constructed before this member.
  ShortText conn{Conn("ch.db")};
};

TEST_F(DbChallengeTest, PairsAreStoredFoundChangedListedAndDeleted) {
  const std::string f1(32, 'a'), f2(32, 'b');
  EXPECT_EQ(Get("x@remote.test", "joe@one.test"), "-");
  EXPECT_EQ(Add("X@Remote.test", "Joe@one.test", f1, "2"), 1);
  EXPECT_EQ(Add("y@remote.test", "joe@one.test", f2, "0"), 1);
  EXPECT_EQ(Add("z@remote.test", "ann@one.test", "", "1"), 1);
  // Found whatever the case; kept lower-case.
  EXPECT_EQ(Get("x@REMOTE.test", "JOE@one.test"), f1 + "/2");
  // The two bars side by side in the last row mean the missing folder is stored as an empty text.
  // A NULL would have made the whole joined row NULL, printed as "".
  EXPECT_EQ(Rows(), testing::PrintToString(std::vector<std::string>{
                        "x@remote.test|joe@one.test|" + f1 + "|2",
                        "y@remote.test|joe@one.test|" + f2 + "|0",
                        "z@remote.test|ann@one.test||1"}));

  // Setting the state keeps the folder; adding a known pair replaces both.
  EXPECT_EQ(DBSetSenderChallenge(conn.data(), ShortText("x@remote.test").data(),
                                 ShortText("joe@one.test").data(), ShortText("1").data()),
            1);
  EXPECT_EQ(Get("x@remote.test", "joe@one.test"), f1 + "/1");
  EXPECT_EQ(Add("y@remote.test", "joe@one.test", "", "3"), 1);  // an empty folder keeps the old
  EXPECT_EQ(Get("y@remote.test", "joe@one.test"), f2 + "/3");
  EXPECT_EQ(Add("y@remote.test", "joe@one.test", f1, "3"), 1);
  EXPECT_EQ(Get("y@remote.test", "joe@one.test"), f1 + "/3");
  // A pair set without a row is recorded, without a folder.
  EXPECT_EQ(DBSetSenderChallenge(conn.data(), ShortText("new@remote.test").data(),
                                 ShortText("joe@one.test").data(), ShortText("4").data()),
            1);
  EXPECT_EQ(Get("new@remote.test", "joe@one.test"), "/4");

  // The list of one recipient: "sender TAB state TAB folder CR LF", by sender;
  // flags select states by bit.
  EXPECT_EQ(List("Joe@one.test", 0), "new@remote.test\t4\t\r\nx@remote.test\t1\t" + f1 +
                                         "\r\ny@remote.test\t3\t" + f1 + "\r\n");
  // The flags are 2 + 16 = 18, which picks states 1 and 4; the row in state 3 is left out. Flags
  // of 0, as above, pick every state.
  EXPECT_EQ(List("joe@one.test", (1 << 1) | (1 << 4)),
            "new@remote.test\t4\t\r\nx@remote.test\t1\t" + f1 + "\r\n");
  // Starts at 0 so that the 1 below can only come from the call: a recipient without rows is a
  // success with an empty list.
  int32_t ok = 0;
  EXPECT_EQ(List("nobody@one.test", 0, &ok), "");
  EXPECT_EQ(ok, 1);

  // Deleting: only the named pair; an unknown pair answers false.
  EXPECT_EQ(DBChallengeDeleteEmail(conn.data(), ShortText("joe@one.test").data(),
                                   ShortText("X@remote.test").data()),
            1);
  // This function takes the recipient first and then the sender, the other way round from adding
  // and looking up. Swapped texts would name an unknown pair and also answer 0.
  EXPECT_EQ(DBChallengeDeleteEmail(conn.data(), ShortText("joe@one.test").data(),
                                   ShortText("x@remote.test").data()),
            0);
  EXPECT_EQ(Get("x@remote.test", "joe@one.test"), "-");
  EXPECT_EQ(Get("z@remote.test", "ann@one.test"), "/1");
}

TEST_F(DbChallengeTest, ValuesAreBoundAndBadInputRefused) {
  const std::string hostile = "a'); DROP TABLE Challenge; --@x";
  EXPECT_EQ(Add(hostile, "joe@one.test", "f", "2"), 1);
  EXPECT_EQ(Get(hostile, "joe@one.test"), "f/2");
  // Code-page text arrives as UTF-8 in the file and comes back as it was.
  EXPECT_EQ(Add("caf\xE9@x", "joe@one.test", "", "1"), 1);
  EXPECT_EQ(Column(dir.file("ch.db"), "SELECT Sender FROM Challenge WHERE State = '1'"),
            (std::vector<std::string>{"caf\xC3\xA9@x"}));
  // 0xC9 is the capital of 0xE9 in the code page, so folding the case has to cover letters beyond
  // ASCII as well.
  EXPECT_EQ(Get("CAF\xC9@x", "joe@one.test"), "/1");

  // A state is exactly one digit from 0 to 4. "12" begins with a good digit, so it is refused only
  // if the whole text is looked at.
  struct Bad {
    std::string sender, recipient, state;
  };
  for (const Bad& b : std::vector<Bad>{{"", "joe@one.test", "1"},
                                       {"a@x", "", "1"},
                                       {"a@x", "joe@one.test", ""},
                                       {"a@x", "joe@one.test", "5"},
                                       {"a@x", "joe@one.test", "12"}}) {
    EXPECT_EQ(Add(b.sender, b.recipient, "", b.state), 0) << b.sender << "/" << b.recipient << "/" << b.state;
    // Setting a state records a pair that is not there yet, so it has to refuse the same input as
    // adding does, or bad rows would come in this way.
    EXPECT_EQ(DBSetSenderChallenge(conn.data(), ShortText(b.sender).data(),
                                   ShortText(b.recipient).data(), ShortText(b.state).data()),
              0);
  }
  // Only the two good rows from the start of the test are left; none of the ten refused calls
  // stored anything.
  EXPECT_EQ(Column(dir.file("ch.db"), "SELECT COUNT(*) FROM Challenge"),
            (std::vector<std::string>{"2"}));

  // No table: every call fails, nothing is handed out.
  const ShortText none(Conn("none.db"));
  ShortText f, s;
  EXPECT_EQ(DBSenderChallenge(none.data(), ShortText("a@x").data(), ShortText("b@y").data(),
                              f.data(), s.data()),
            0);
  int32_t len = 7;
  // Any non-null address will do here. The failed call must replace it with null, and the 7 in the
  // length with 0, so that a caller never frees or reads something it was not given.
  char* buf = reinterpret_cast<char*>(&len);
  EXPECT_EQ(DBChallengeGetList(none.data(), ShortText("b@y").data(), 0, 0, &len, &buf), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf, nullptr);
  // The length pointer may be null: the call must still come back with 0 and not write through it.
  EXPECT_EQ(DBChallengeGetList(none.data(), ShortText("b@y").data(), 0, 0, nullptr, &buf), 0);
}
