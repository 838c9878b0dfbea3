// The database layer on PostgreSQL, against a real server the tests start:
// the connection text picks the backend, both backends answer every call
// alike, the schema is created on first use, and a server that is down,
// refuses the login or hangs makes calls fail in bounded time without
// giving the password away.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "db/backend.h"
#include "db/dbapi.h"
#include "db/tests/layer_fixture.h"
#include "testsupport/pgdatabase.h"
#include "testsupport/postgres.h"
#include "testsupport/tempdir.h"

namespace {

using db::ShortText;
using Clock = std::chrono::steady_clock;

// The size of one account record. Account() builds records of this size and Transcript() hashes
// all of it, so a difference in any byte counts.
constexpr size_t kAccountBytes = 2848;

// One column of every row of a query on a PostgreSQL database, for checking.
std::vector<std::string> PgColumn(const std::string& connection, const std::string& sql) {
  std::vector<std::string> out;
  // libpq hands back a connection object even when connecting fails, so PQfinish runs on both
  // ways. Being a session of its own, it sees only what the layer has committed.
  PGconn* c = PQconnectdb(connection.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    // A failed query has zero rows in libpq, so it gives an empty list and no error of its own.
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// The four texts start at 4, 260, 516 and 772, 256 bytes apart: one length byte and room for 255
// characters. The type is byte 0.
std::vector<unsigned char> Account(const std::string& aliases, const std::string& mailbox,
                                   const std::string& password, unsigned char type = 0) {
  std::vector<unsigned char> r(kAccountBytes, 0);
  r[0] = type;
  auto put = [&](size_t off, const std::string& s) {
    // The length has to fit in one byte. A text over 255 characters would get a wrong length and
    // run into the next field.
    r[off] = static_cast<unsigned char>(s.size());
    std::memcpy(r.data() + off + 1, s.data(), s.size());
  };
  put(4, "Name of " + mailbox);
  put(260, aliases);
  put(516, mailbox);
  put(772, password);
  // The tail is filled with a pattern that wraps at 256: byte 1200 gets 8400 mod 256 = 208. It
  // runs through every byte value, zero included, so a backend that treats the record as text
  // would damage it.
  for (size_t i = 1200; i < kAccountBytes; ++i) r[i] = static_cast<unsigned char>(i * 7);
  return r;
}

// The texts are length-prefixed without relying on a closing zero, so the first byte decides how
// much is read.
std::string Text(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Runs the same calls as a store would and writes every answer down.
std::string Transcript() {
  // Both backends are compared through this one text. Most answers are only written down, not
  // judged, so the caller has to check separately that the interesting cases came out as meant.
  std::string t;
  auto note = [&](const std::string& what, int64_t v) { t += what + "=" + std::to_string(v) + "\n"; };
  // A record goes in as a hash, which keeps the text short while one changed byte still shows.
  // Hashes are compared only within one run of the program, which is all std::hash promises.
  auto rec = [&](const unsigned char* r, size_t n) {
    t += "rec:" + std::to_string(std::hash<std::string>{}(
                      std::string(reinterpret_cast<const char*>(r), n))) + "\n";
  };
  note("create", DBCreateTables());
  // "one.test" repeats "One.Test" in another case and is refused, so five calls leave four
  // domains.
  for (const char* d : {"One.Test", "two.test", "caf\xE9.test", "one.test", "three.test"})
    note(std::string("add ") + d, DBAddDomain(ShortText(d).data()));
  note("count", DBGetDomainCount());
  unsigned char entries[96 * 5];
  note("domains", DBGetDomains(entries, 5));
  for (int i = 0; i < 5; ++i) t += Text(entries + i * 96) + "/" + std::to_string(entries[i * 96 + 95]) + "\n";

  // The pattern wraps at 256, so byte 20 holds 260 - 256 = 4. Zero bytes and high bytes both have
  // to survive the round trip.
  std::vector<unsigned char> drec(1169);
  for (size_t i = 0; i < drec.size(); ++i) drec[i] = static_cast<unsigned char>(i * 13);
  note("setdomain", DBSetDomain(ShortText("ONE.TEST").data(), drec.data()));
  note("setdomain missing", DBSetDomain(ShortText("none.test").data(), drec.data()));
  // Filled with a value other than zero so that bytes a backend leaves alone give another hash
  // than bytes it clears.
  std::vector<unsigned char> got(1169, 0xAA);
  note("getdomain", DBGetDomain(ShortText("one.test").data(), got.data()));
  rec(got.data(), got.size());
  note("getdomain without record", DBGetDomain(ShortText("two.test").data(), got.data()));
  note("bind", DBSetDomainIP(ShortText("Two.Test").data(), ShortText("10.0.0.1").data()));
  // Read again after the binding, so that whatever it changes in the entries, the last byte of
  // each included, is compared too.
  note("domains", DBGetDomains(entries, 5));
  for (int i = 0; i < 4; ++i) t += Text(entries + i * 96) + "/" + std::to_string(entries[i * 96 + 95]) + "\n";

  // Chosen to trip up a query: several aliases in one text, "_" and "%" which LIKE reads as
  // wildcards, a quote that would end an SQL literal, a letter outside ASCII, and two accounts
  // that share the mailbox "anna" and its password.
  const std::vector<std::vector<unsigned char>> accounts = {
      Account("anna;Anna.B", "anna", "pw1"),
      Account("bo_b", "bob", "pw2"),
      Account("c%d; x'); DROP TABLE Users; --", "carl", "pw3"),
      Account("team", "team", "", 1),
      Account("J\xF6rg", "joerg", "pw5"),
      Account("anna2", "anna", "pw1"),
  };
  for (const auto& a : accounts) {
    // DBSaveUsers takes a writable record, so it works on a copy and the constant list stays as it
    // is.
    auto copy = a;
    // With -1 the account is appended and its position is handed back, so the six accounts get 0
    // to 5.
    int32_t index = -1;
    note("save", DBSaveUsers(ShortText("one.test").data(), copy.data(), &index));
    note("at", index);
  }
  // The same alias as the first account but in another domain, so lookups have to keep the domains
  // apart.
  auto other = Account("anna", "anna", "pw9");
  int32_t index = -1;
  note("save other", DBSaveUsers(ShortText("TWO.test").data(), other.data(), &index));
  // A rewrite in place and one past the end.
  auto rewrite = Account("bo_b;robert", "bob", "pw2b");
  // Position 1 is the account saved as "bo_b". It gains the alias "robert", which the lookups
  // below search for. Position 40 lies far behind the last account, 5.
  index = 1;
  note("rewrite", DBSaveUsers(ShortText("one.test").data(), rewrite.data(), &index));
  index = 40;
  note("past end", DBSaveUsers(ShortText("one.test").data(), rewrite.data(), &index));

  // "boxb" would match the stored "bo_b" if the underscore worked as a wildcard, and "c" would
  // match "c%d" if a part of an alias were enough.
  for (const char* a : {"anna", "ANNA.b", "bo_b", "boxb", "c%d", "c", "x'); drop table users; --",
                        "robert", "j\xF6rg", "team", "nobody", ""})
    note(std::string("index ") + a, DBGetUsersIndex(ShortText("One.Test").data(), ShortText(a).data()));
  note("index list", DBGetUsersIndex(ShortText("one.test").data(), ShortText("zz; robert").data()));
  std::vector<unsigned char> r(kAccountBytes);
  // The buffer is not cleared between the calls. Its hash is taken after a failed lookup too, so
  // the backends must also agree on what a failure leaves in it.
  for (const char* a : {"anna@ONE.test", "robert@one.test", "anna@two.test", "anna@none.test", "@one.test"}) {
    note(std::string("local ") + a, DBGetLocalUser(ShortText(a).data(), r.data()));
    rec(r.data(), r.size());
  }
  for (const auto& [login, byAddress] :
       std::vector<std::pair<const char*, int>>{{"anna@one.test", 1}, {"anna", 0}, {"team", 0},
                                                {"bob", 0}, {"nobody", 0}}) {
    // An authentication is a small enumeration: this call opens it, DBAuthenticateNext gives one
    // candidate at a time, and DBAuthenticateDone closes it. A null handle means no candidates and
    // is neither read nor closed.
    const DBHandle h = DBAuthenticateUser(ShortText(login).data(), byAddress);
    t += std::string("auth ") + login + (h ? " found\n" : " none\n");
    ShortText domain;
    int32_t pos = -1;
    while (h && DBAuthenticateNext(h, 1, r.data(), domain.data(), &pos) == 1) {
      t += domain.str() + ":" + std::to_string(pos) + "\n";
      rec(r.data(), r.size());
    }
    if (h) note("auth done", DBAuthenticateDone(h, 0, 0, nullptr, nullptr));
  }
  ShortText domain;
  // Account() names this one "Name of carl", so the search text is a piece of that name in another
  // case.
  note("find", DBFindUserString(ShortText("OF CARL").data(), r.data(), domain.data()));
  t += domain.str() + "\n";
  note("find none", DBFindUserString(ShortText("zzz").data(), r.data(), domain.data()));
  // The first alias of the list is free and the second belongs to the account at position 1, so
  // looking only at the first would miss it.
  note("new alias taken", DBCheckNewAlias(ShortText("x;Robert").data(), ShortText("one.test").data()));
  note("new alias free", DBCheckNewAlias(ShortText("newbie").data(), ShortText("one.test").data()));
  note("mailbox", DBCheckForMailbox(ShortText("anna").data(), ShortText("pw1").data(),
                                    ShortText("anna").data(), 0, ShortText("one.test").data()));
  note("mailbox other", DBCheckForMailbox(ShortText("anna").data(), ShortText("pw9").data(),
                                          ShortText("zz").data(), 0, ShortText("one.test").data()));

  note("users", DBGetUsers(ShortText("one.test").data(), r.data(), 2));
  rec(r.data(), r.size());
  // The call names a position but no domain, so it depends on the calls before it. Keep it behind
  // the DBGetUsers on one.test.
  note("delete", DBDeleteUsers(1));
  note("delete again past end", DBDeleteUsers(9));
  note("real", DBGetUsersReal(ShortText("one.test").data(), r.data(), 1));
  rec(r.data(), r.size());
  note("real none", DBGetUsersReal(ShortText("none.test").data(), nullptr, 0));
  // The context holds the current account at its start, which is why the alias is read at offset
  // 260 as in a plain record. DBNextUser answers 0 as long as it has placed another account there.
  std::vector<unsigned char> ctx(3552, 0);
  note("init", DBInitUsers(ShortText("one.test").data(), ctx.data(), 0, 1));
  while (DBNextUser(ctx.data()) == 0) t += "next " + Text(ctx.data() + 260) + "\n";
  note("done", DBDoneUsers(ctx.data()));

  // The domain is renamed first, so the second call finds the old name gone and the third runs
  // into a name in use. The two counts after them show whether the accounts moved along.
  note("rename", DBRenameDomain(ShortText("ONE.test").data(), ShortText("Uno.Test").data()));
  note("rename missing", DBRenameDomain(ShortText("one.test").data(), ShortText("x.test").data()));
  note("rename onto existing", DBRenameDomain(ShortText("uno.test").data(), ShortText("two.test").data()));
  note("renamed users", DBGetUsersReal(ShortText("uno.test").data(), nullptr, 0));
  note("old users", DBGetUsersReal(ShortText("one.test").data(), nullptr, 0));
  note("delete domain", DBDeleteDomain(ShortText("TWO.TEST").data()));
  note("delete domain again", DBDeleteDomain(ShortText("two.test").data()));
  note("total", DBGetTotalUsers());
  note("count", DBGetDomainCount());
  note("log tables", DBCreateLogTables());
  // Transcript() is not told which database it runs on, so it asks for the current connection text
  // to send the log line to the same place.
  ShortText conn;
  DBGetConnection(conn.data());
  note("log", DBDoLog(conn.data(), 0, 1, ShortText("a").data(), ShortText("SMTP").data(),
                      ShortText("0B").data(), ShortText("2026-12-17 01:02:03").data(),
                      ShortText("caf\xE9 '; --").data()));
  note("drop", DBDropTables());
  note("drop log", DBDropLogTables());
  return t;
}

using PostgresLayerTest = DbLayerFixture;

// A text is PostgreSQL's when it is a URI with one of the two schemes or begins with a libpq
// keyword and "=", spaces allowed. Keywords are matched in lower case only, so "Host=x" counts as
// a file name.
TEST(ConnectionTexts, PickTheBackend) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"postgresql://u:p@127.0.0.1:5432/mail", true},
      {"postgres://127.0.0.1/mail", true},
      {"  postgresql:///mail?host=/run/postgresql", true},
      {"host=127.0.0.1 port=5432 dbname=mail", true},
      {"dbname = mail", true},
      {"service=mail", true},
      {"C:\\srv\\mail\\accounts.db", false},
      {"\\tmp\\ma-test\\accounts.db", false},
      {"/var/lib/mail/accounts.db", false},
      {"accounts.db", false},
      {"files=1.db", false},  // not one of libpq's keywords
      {"Host=x", false},
      {"", false},
  };
  for (const auto& [text, pg] : cases) EXPECT_EQ(db::IsPostgresText(text), pg) << text;
}

TEST(ConnectionTexts, MessagesNeverHoldThePassword) {
  // The password stands in the URI as "s3cr%2Ft" but decodes to "s3cr/t". A message may quote
  // either form, so both are masked.
  EXPECT_EQ(db::WithoutPassword("login as u with s3cr%2Ft failed (s3cr/t)",
                                "postgresql://u:s3cr%2Ft@h/db"),
            "login as u with *** failed (***)");
  EXPECT_EQ(db::WithoutPassword("bad s3cret here", "host=h password=s3cret dbname=x"),
            "bad *** here");
  // A file path carries no password, so the message stays whole even where a word of it occurs in
  // the path.
  EXPECT_EQ(db::WithoutPassword("a file s3cret", "C:\\s3cret.db"), "a file s3cret");
}

TEST_F(PostgresLayerTest, BothBackendsAnswerEveryCallAlike) {
  ASSERT_EQ(DBSetConnection(ShortText(dir.winPath() + "same.db").data()), 1);
  const std::string sqlite = Transcript();
  // Handles and module state of the SQLite run are dropped, so the second transcript starts from
  // the same point as the first.
  DBDoneConnection();
  core::ResetLibraryState();

  std::string pg;
  // A failed assertion inside the helper only leaves the helper. This wrapper ends the test too;
  // otherwise it would go on with an empty connection text.
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  ASSERT_EQ(DBSetConnection(ShortText(pg).data()), 1);
  EXPECT_EQ(Transcript(), sqlite);
  // The transcript does meet the cases it is about.
  EXPECT_NE(sqlite.find("add one.test=0"), std::string::npos);
  // Without these lines two backends that were wrong in the same way would still pass. This one
  // proves that "_" in an alias is no wildcard.
  EXPECT_NE(sqlite.find("index boxb=-1"), std::string::npos);
  EXPECT_NE(sqlite.find("index ANNA.b=0"), std::string::npos);
  // Six accounts were appended and one deleted, which leaves five. They are counted under the new
  // name, so the rename took them along.
  EXPECT_NE(sqlite.find("renamed users=5"), std::string::npos);
}

TEST_F(PostgresLayerTest, SchemaOnFirstUseWithIndexesAndUtf8Texts) {
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg, true));  // key=value form
  ASSERT_EQ(DBSetConnection(ShortText(pg).data()), 1);
  // No DBCreateTables: the first domain call creates them.
  ASSERT_EQ(DBAddDomain(ShortText("caf\xE9.test").data()), 1);
  // PostgreSQL folds unquoted names to lower case, so the tables SQLite lists as "Domains" or
  // "UserAliases" appear like this.
  EXPECT_EQ(PgColumn(pg, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
            (std::vector<std::string>{"domains", "useraliases", "users"}));
  // The names ending in "_pkey" are those PostgreSQL gives to primary keys by itself; the other
  // two indexes belong to the layer's own schema.
  EXPECT_EQ(PgColumn(pg, "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1"),
            (std::vector<std::string>{"domains_pkey", "useraliases_pkey", "useraliasespositions",
                                      "users_pkey", "usersaliases"}));
  // The database holds the two UTF-8 bytes C3 A9, while the same name read through the layer below
  // is the single code-page byte E9 again.
  EXPECT_EQ(PgColumn(pg, "SELECT name FROM domains"), (std::vector<std::string>{"caf\xC3\xA9.test"}));
  unsigned char entry[96] = {};
  ASSERT_EQ(DBGetDomains(entry, 1), 1);
  EXPECT_EQ(Text(entry), "caf\xE9.test");

  ASSERT_EQ(DBCreateLogTables(), 1);
  ASSERT_EQ(DBDoLog(ShortText(pg).data(), 3, 1, ShortText("").data(), ShortText("S").data(),
                    ShortText("0A").data(), ShortText("t").data(), ShortText("x'); DROP TABLE Log; --").data()),
            1);
  EXPECT_EQ(PgColumn(pg, "SELECT message FROM log"), (std::vector<std::string>{"x'); DROP TABLE Log; --"}));
  ASSERT_EQ(DBChallengeCreateTables(ShortText(pg).data()), 1);
  EXPECT_EQ(PgColumn(pg, "SELECT COUNT(*) FROM challenge"), (std::vector<std::string>{"0"}));
}

// The challenge-response rows: the same calls answer alike on both backends.
TEST_F(PostgresLayerTest, ChallengeRowsAlikeOnBothBackends) {
  // These functions take the connection with every call, so no current connection is set and one
  // lambda serves both backends.
  auto transcript = [](const std::string& connection) {
    const ShortText c(connection);
    std::string out = "create=" + std::to_string(DBChallengeCreateTables(c.data()));
    auto add = [&](const char* s, const char* r, const char* f, const char* st) {
      out += " add=" + std::to_string(DBAddSenderChallenge(c.data(), ShortText(s).data(),
                                                            ShortText(r).data(), ShortText(f).data(),
                                                            ShortText(st).data()));
    };
    auto get = [&](const char* s, const char* r) {
      ShortText f, st;
      // The outputs are written down even when the pair is unknown, so both backends must leave
      // the same texts behind after a miss.
      const int32_t ok = DBSenderChallenge(c.data(), ShortText(s).data(), ShortText(r).data(),
                                           f.data(), st.data());
      out += " get=" + std::to_string(ok) + ":" + f.str() + "/" + st.str();
    };
    auto list = [&](const char* r, int32_t flags) {
      int32_t len = 0;
      char* buf = nullptr;
      const int32_t ok = DBChallengeGetList(c.data(), ShortText(r).data(), flags, 0, &len, &buf);
      out += " list=" + std::to_string(ok) + ":" + (buf ? std::string(buf, static_cast<size_t>(len)) : "");
      // Called after failures too. The pointer starts as null, so there is nothing stale to free
      // if the call sets none.
      DBChallengeFreeList(&buf);
    };
    add("X@remote.test", "joe@one.test", "aaaa", "2");
    add("x'); DROP TABLE Challenge; --", "joe@one.test", "", "0");
    add("caf\xE9@remote.test", "joe@one.test", "", "1");
    add("x@remote.test", "joe@one.test", "", "3");  // keeps the folder
    // 9 is no valid state, so this row must be missing from the lists below.
    add("bad@remote.test", "joe@one.test", "", "9");
    get("x@REMOTE.test", "JOE@one.test");
    get("CAF\xC9@remote.test", "joe@one.test");
    get("none@remote.test", "joe@one.test");
    out += " set=" + std::to_string(DBSetSenderChallenge(c.data(), ShortText("new@r.test").data(),
                                                          ShortText("joe@one.test").data(),
                                                          ShortText("4").data()));
    list("joe@one.test", 0);
    // The value 8 has only bit 3 set, so only senders in state 3 are listed.
    list("joe@one.test", 1 << 3);
    out += " del=" + std::to_string(DBChallengeDeleteEmail(c.data(), ShortText("joe@one.test").data(),
                                                            ShortText("x@remote.test").data()));
    out += " del=" + std::to_string(DBChallengeDeleteEmail(c.data(), ShortText("joe@one.test").data(),
                                                            ShortText("x@remote.test").data()));
    list("joe@one.test", 0);
    return out;
  };
  const std::string sqlite = transcript(dir.winPath() + "ch.db");
  DBDoneConnection();
  core::ResetLibraryState();
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  EXPECT_EQ(transcript(pg), sqlite);
  // The pair was added with folder "aaaa" and state 2, then again with no folder and state 3. The
  // new state and the old folder remain.
  EXPECT_NE(sqlite.find("get=1:aaaa/3"), std::string::npos) << sqlite;
  // The line comes directly after "list=1:", so this sender is first in the order and its name has
  // been turned back into code-page text.
  EXPECT_NE(sqlite.find("list=1:caf\xE9@remote.test\t1\t\r\n"), std::string::npos) << sqlite;
  // The delete answers follow right after the one line, which proves that the filtered list held
  // nothing else. The second delete finds no row any more.
  EXPECT_NE(sqlite.find("list=1:x@remote.test\t3\taaaa\r\n del=1 del=0"), std::string::npos) << sqlite;
}

TEST_F(PostgresLayerTest, ARefusedLoginAnswersNoResultAndHidesThePassword) {
  std::string pg;
  ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(pg));
  std::string error;
  testsupport::PostgresServer* server = testsupport::SharedPostgres(&error);
  ASSERT_NE(server, nullptr);
  const std::string good = server->password();
  // Only the password changes, so the server is reached and refuses the login itself. This needs
  // the password to stand in the URI unencoded: if it were not found, replace would throw.
  const std::string bad = pg.replace(pg.find(good), good.size(), "Wrong-S3cret-42");
  EXPECT_EQ(DBCheckConnection(ShortText(bad).data()), 0);
  ShortText message;
  ASSERT_EQ(DBGetErrorString(message.data()), 1);
  EXPECT_NE(message.str().find("password authentication failed"), std::string::npos) << message.str();
  EXPECT_EQ(message.str().find("Wrong-S3cret-42"), std::string::npos) << message.str();

  // Setting a connection only takes the text over and does not log in, so it answers 1 even here.
  // The refusal shows in the calls that use it.
  ASSERT_EQ(DBSetConnection(ShortText(bad).data()), 1);
  EXPECT_EQ(DBGetDomainCount(), 0);
  EXPECT_EQ(DBAddDomain(ShortText("a.test").data()), 0);
  EXPECT_EQ(DBGetUsersReal(ShortText("a.test").data(), nullptr, 0), -1);
  // Checked a second time because this message comes from the domain and account calls, which open
  // handles of their own, and not from DBCheckConnection.
  ASSERT_EQ(DBGetErrorString(message.data()), 1);
  EXPECT_EQ(message.str().find("Wrong-S3cret-42"), std::string::npos) << message.str();
}

// Runs `call` and answers how long it took.
template <class F>
double Seconds(F&& call) {
  // The steady clock is not moved when the system time is set, so the bounds on the result hold.
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(PostgresLayerTest, AServerStoppedMidRunFailsCallsAndIsReachedAgainAfterARestart) {
  // A server of its own, since stopping the shared one would break the other tests that use it.
  testsupport::PostgresServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.CreateDatabase("mail", &error)) << error;
  const std::string pg = server.Uri("mail");
  ASSERT_EQ(DBSetConnection(ShortText(pg).data()), 1);
  ASSERT_EQ(DBAddDomain(ShortText("a.test").data()), 1);
  auto acc = Account("anna", "anna", "pw");
  int32_t index = -1;
  ASSERT_EQ(DBSaveUsers(ShortText("a.test").data(), acc.data(), &index), 1);

  ASSERT_TRUE(server.Stop(&error)) << error;
  // Well within the connect time-out: nothing waits on a server that is gone.
  EXPECT_LT(Seconds([] { EXPECT_EQ(DBGetDomainCount(), 0); }), 10.0);
  EXPECT_LT(Seconds([] { EXPECT_EQ(DBAddDomain(ShortText("b.test").data()), 0); }), 10.0);
  // Also for a lost server a lookup has to answer -1. A 0 would mean the first account, which is
  // where "anna" really is.
  EXPECT_LT(Seconds([] { EXPECT_EQ(DBGetUsersIndex(ShortText("a.test").data(), ShortText("anna").data()), -1); }),
            10.0);
  EXPECT_LT(Seconds([&] { EXPECT_EQ(DBCheckConnection(ShortText(pg).data()), 0); }), 10.0);
  ShortText message;
  DBGetErrorString(message.data());
  // The failure must be explained, but without the password that is part of the connection text.
  EXPECT_FALSE(message.str().empty());
  EXPECT_EQ(message.str().find(server.password()), std::string::npos);

  ASSERT_TRUE(server.Restart(&error)) << error;
  // The next call after the restart reconnects and answers.
  EXPECT_EQ(DBGetDomainCount(), 1);
  EXPECT_EQ(DBGetUsersIndex(ShortText("a.test").data(), ShortText("anna").data()), 0);
  // A domain that exists already answers 0, so the 1 also shows that the failed attempt during the
  // stop left nothing behind.
  EXPECT_EQ(DBAddDomain(ShortText("b.test").data()), 1);
  EXPECT_EQ(DBCheckConnection(ShortText(pg).data()), 1);
}

TEST_F(PostgresLayerTest, AHangingServerCostsACallItsStatementTimeOutOnly) {
  testsupport::PostgresServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.CreateDatabase("mail", &error)) << error;
  // A statement time-out of one second, given by the connection text.
  const std::string pg = server.Uri("mail") + "&options=-c%20statement_timeout%3D1000";
  // Decoded, the options read "-c statement_timeout=1000", in milliseconds. The call below has to
  // take its own waiting limit from there, because a suspended server cannot end the statement
  // itself.
  ASSERT_EQ(DBSetConnection(ShortText(pg).data()), 1);
  // Makes the schema and opens the handle while the server still answers, so the timed call waits
  // for a statement and not for a new connection.
  ASSERT_EQ(DBAddDomain(ShortText("a.test").data()), 1);

  ASSERT_TRUE(server.Suspend());
  const double took = Seconds([] { EXPECT_EQ(DBGetDomainCount(), 0); });
  // Resumed before the times are judged, so the server is running again whatever the checks say.
  ASSERT_TRUE(server.Resume());
  // The lower bound shows that the call really waited for its second and did not fail at once. The
  // upper one leaves room for a slow machine but not for an endless wait.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 8.0);
  ShortText message;
  // The lost connection is replaced by the next call.
  EXPECT_EQ(DBGetDomainCount(), 1);
}

}  // namespace
