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
  if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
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
  EXPECT_EQ(DBCheckConnection(ShortText(Conn("a.db")).data()), 1);
  EXPECT_TRUE(dir.exists("a.db"));
  EXPECT_EQ(DBCheckConnection(ShortText("").data()), 0);
  EXPECT_EQ(DBCheckConnection(ShortText(Conn("missing\\folder\\a.db")).data()), 0);

  ShortText got;
  EXPECT_EQ(DBSetConnection(ShortText(Conn("a.db")).data()), 1);
  EXPECT_EQ(DBGetConnection(got.data()), 1);
  EXPECT_EQ(got.str(), Conn("a.db"));
  EXPECT_EQ(DBReloadConfig(), 1);

  // No connection: the table commands fail and say why.
  DBSetConnection(ShortText("").data());
  EXPECT_EQ(DBCreateTables(), 0);
  ShortText err;
  DBGetErrorString(err.data());
  EXPECT_EQ(err.str(), "no connection");
}

TEST_F(DbLayerTest, CreatesAndDropsEachGroupOfTables) {
  DBSetConnection(ShortText(Conn("acc.db")).data());
  const std::string file = dir.file("acc.db");
  const std::string q = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name";

  EXPECT_EQ(DBCreateTables(), 1);
  EXPECT_EQ(DBCreateTables(), 1);  // again: nothing lost, still true
  EXPECT_EQ(DBCreateLogTables(), 1);
  EXPECT_EQ(Column(file, q), (std::vector<std::string>{"Domains", "Log", "Users", "sqlite_sequence"}));

  EXPECT_EQ(DBDropTables(), 1);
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
  DBSetConnection(ShortText(Conn("other.db")).data());  // the log names its own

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
  EXPECT_EQ(Column(file, "SELECT LogType || '/' || Kind || '/' || Instance || '/' || Service || "
                         "'/' || ThreadId || '/' || LogTime FROM Log WHERE Id = 1"),
            (std::vector<std::string>{"0/1/a/SMTP/0B/2026-12-17 01:02:03"}));

  // A log database without its table: a failed call, nothing created.
  EXPECT_EQ(DBDoLog(ShortText(Conn("nolog.db")).data(), 0, 1, ShortText("").data(),
                    ShortText("S").data(), ShortText("00").data(), ShortText("t").data(),
                    ShortText("m").data()),
            0);
}

TEST_F(DbLayerTest, SafeFromManyThreadsAtOnce) {
  DBSetConnection(ShortText(Conn("mt.db")).data());
  ASSERT_EQ(DBCreateLogTables(), 1);
  const ShortText conn(Conn("mt.db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const ShortText msg("line " + std::to_string(t) + "/" + std::to_string(i));
        DBDoLog(conn.data(), 0, 1, ShortText("").data(), ShortText("S").data(),
                ShortText("00").data(), ShortText("t").data(), msg.data());
        if (i % 10 == 0) DBReloadConfig();  // reconnects while others log
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Column(dir.file("mt.db"), "SELECT COUNT(*) FROM Log"),
            (std::vector<std::string>{"400"}));
}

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
  int32_t len = 7;
  char* buf = reinterpret_cast<char*>(record);
  EXPECT_EQ(DBChallengeGetList(t.data(), t.data(), 0, 0, &len, &buf), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
