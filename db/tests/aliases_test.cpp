// The accounts database itself refuses a second account of a domain with
// one of an account's aliases (the UserAliases table), on SQLite and on a
// PostgreSQL server the tests start: raw inserts, the layer's unchecked
// appends and updates, deletes, domain renames and deletes keep the alias
// rows in step, and a database written before the table was kept is filled
// when it is opened again and keeps working.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "db/backend.h"
#include "db/dbapi.h"
#include "db/tests/layer_fixture.h"
#include "testsupport/child.h"
#include "testsupport/pgdatabase.h"

namespace {

using db::ShortText;

constexpr size_t kAccountBytes = 2848;

std::vector<unsigned char> Account(const std::string& aliases, const std::string& comment = "") {
  std::vector<unsigned char> r(kAccountBytes, 0);
  r[0] = 1;  // a mailing list: no mailbox or password needed
  auto put = [&](size_t off, const std::string& s) {
    r[off] = static_cast<unsigned char>(s.size());
    std::memcpy(r.data() + off + 1, s.data(), s.size());
  };
  put(4, comment);
  put(260, aliases);
  return r;
}

enum class Backend { SQLite, PostgreSQL };

class UserAliasesTest : public DbLayerFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    DbLayerFixture::SetUp();
    if (GetParam() == Backend::PostgreSQL) {
      ASSERT_NO_FATAL_FAILURE(testsupport::NewPostgresDatabase(connection));
    } else {
      connection = dir.winPath() + "accounts.db";
    }
    ASSERT_EQ(DBSetConnection(ShortText(connection).data()), 1);
    ASSERT_EQ(DBCreateTables(), 1);
    ASSERT_EQ(DBAddDomain(ShortText("one.test").data()), 1);
    ASSERT_EQ(DBAddDomain(ShortText("two.test").data()), 1);
    raw = db::OpenConnection(connection, false);
    ASSERT_TRUE(raw);
  }
  void TearDown() override {
    raw.reset();
    DbLayerFixture::TearDown();
  }

  // One statement on a connection of its own, beside the layer's.
  bool Sql(const char* sql) { return db::Run(raw.get(), sql); }
  std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> out;
    db::Statement s(raw.get(), sql);
    while (s.Row()) out.push_back(s.TextColumn(0));
    return out;
  }

  // DBSaveUsers; the index it answers, -9 when refused.
  int32_t Save(const char* domain, const std::string& aliases, int32_t index,
               const std::string& comment = "") {
    auto r = Account(aliases, comment);
    return DBSaveUsers(ShortText(domain).data(), r.data(), &index) == 1 ? index : -9;
  }
  int32_t Count(const char* domain) { return DBGetUsersReal(ShortText(domain).data(), nullptr, 0); }
  int32_t IndexOf(const char* domain, const char* alias) {
    return DBGetUsersIndex(ShortText(domain).data(), ShortText(alias).data());
  }
  std::string CommentAt(const char* domain, int32_t index) {
    std::vector<unsigned char> r(kAccountBytes, 0);
    if (DBGetUsersReal(ShortText(domain).data(), r.data(), index) <= index) return "<none>";
    return std::string(reinterpret_cast<const char*>(r.data() + 5), r[4]);
  }
  // The comment of the account DBGetLocalUser finds, "<none>" for none.
  static std::string LocalUser(const std::string& address) {
    std::vector<unsigned char> r(kAccountBytes, 0xee);
    if (DBGetLocalUser(ShortText(address).data(), r.data()) != 1) return "<none>";
    return std::string(reinterpret_cast<const char*>(r.data() + 5), r[4]);
  }
  // (domain, alias, position) of every alias row.
  std::vector<std::string> AliasRows() {
    return Rows("SELECT Domain || ' ' || Alias || ' ' || CAST(Position AS TEXT) FROM UserAliases "
                "ORDER BY Domain, Position, Alias");
  }

  std::string connection;
  db::ConnectionPtr raw;
};

TEST_P(UserAliasesTest, TheTableRefusesASecondRowOfAnAlias) {
  ASSERT_EQ(Save("one.test", "anna;Anna.B", -1), 0);
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test anna 0", "one.test anna.b 0"}));
  EXPECT_FALSE(Sql("INSERT INTO UserAliases (Domain, Alias, Position) VALUES ('one.test', 'anna', 5)"));
  // The same alias in another domain is another key.
  EXPECT_TRUE(Sql("INSERT INTO UserAliases (Domain, Alias, Position) VALUES ('two.test', 'anna', 5)"));
}

TEST_P(UserAliasesTest, WritesThatWouldShareAnAliasAreRefusedWhole) {
  ASSERT_EQ(Save("one.test", "anna;bob", -1, "first"), 0);
  ASSERT_EQ(Save("one.test", "carl", -1, "second"), 1);
  struct Case {
    const char* what;
    const char* aliases;
    int32_t index;
    int32_t answer;
  };
  const Case cases[] = {
      // An unchecked append (-1): the layer itself no longer compares.
      {"append of a held alias", "dora;Bob", -1, -9},
      {"append of a held alias, blanks around", "dora; ANNA ", -1, -9},
      {"checked append of a held alias", "dora;anna", kDBAppendIfAliasesFree, -9},
      {"update taking another account's alias", "carl;anna", 1, -9},
      {"update keeping its own aliases", "carl;Carl", 1, 1},
      {"update dropping one and adding a free one", "anna;erik", 0, 0},
      {"the dropped alias is free again", "carl;bob", 1, 1},
      {"an alias twice in one list", "fred;FRED", -1, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(Save("one.test", c.aliases, c.index), c.answer) << c.what;
  // Nothing of a refused write stays: three accounts, each alias once.
  EXPECT_EQ(Count("one.test"), 3);
  EXPECT_EQ(IndexOf("one.test", "dora"), -1);
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test anna 0", "one.test erik 0",
                                                   "one.test bob 1", "one.test carl 1",
                                                   "one.test fred 2"}));
}

TEST_P(UserAliasesTest, DeletesAndDomainChangesKeepTheAliasRowsInStep) {
  for (const char* a : {"a", "b", "c", "d"}) ASSERT_GE(Save("one.test", a, -1), 0);
  ASSERT_EQ(Save("two.test", "a", -1), 0);
  // Deleting position 1 frees "b" and moves the later aliases down.
  ASSERT_GT(DBGetUsers(ShortText("one.test").data(), nullptr, 1), 0);
  ASSERT_EQ(DBDeleteUsers(1), 1);
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test a 0", "one.test c 1", "one.test d 2",
                                                   "two.test a 0"}));
  EXPECT_EQ(Save("one.test", "b", -1), 3);
  EXPECT_EQ(Save("one.test", "d", -1), -9);

  ASSERT_EQ(DBRenameDomain(ShortText("one.test").data(), ShortText("Uno.Test").data()), 1);
  EXPECT_EQ(Save("uno.test", "c", -1), -9);  // still held under the new name
  ASSERT_EQ(DBAddDomain(ShortText("one.test").data()), 1);
  EXPECT_EQ(Save("one.test", "c", -1), 0);  // the old name holds nothing

  ASSERT_EQ(DBDeleteDomain(ShortText("uno.test").data()), 1);
  ASSERT_EQ(DBAddDomain(ShortText("uno.test").data()), 1);
  EXPECT_EQ(Save("uno.test", "a;b;c;d", -1), 0);
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test c 0", "two.test a 0", "uno.test a 0",
                                                   "uno.test b 0", "uno.test c 0", "uno.test d 0"}));
}

TEST_P(UserAliasesTest, ADatabaseWrittenBeforeIsFilledWhenOpenedAndKeepsWorking) {
  for (const char* a : {"anna;ann", "bob", "carl"}) ASSERT_GE(Save("one.test", a, -1), 0);
  ASSERT_EQ(Save("two.test", "anna", -1), 0);
  // The shape of an older database: no alias table, and an alias that two
  // accounts share (a copy of position 0 at position 3).
  ASSERT_TRUE(Sql("DROP TABLE UserAliases"));
  ASSERT_TRUE(Sql("INSERT INTO Users (Domain, Position, Aliases, Record) "
                  "SELECT Domain, 3, Aliases, Record FROM Users WHERE Domain = 'one.test' AND Position = 0"));
  ASSERT_EQ(DBReloadConfig(), 1);  // the layer opens the database again

  EXPECT_EQ(Count("one.test"), 4);
  EXPECT_EQ(IndexOf("one.test", "ann"), 0);
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test ann 0", "one.test anna 0",
                                                   "one.test bob 1", "one.test carl 2",
                                                   "two.test anna 0"}));
  // The filled table refuses as a new one does.
  EXPECT_EQ(Save("one.test", "bob", -1), -9);
  EXPECT_EQ(Save("one.test", "dora", 2), 2);  // carl -> dora: a free alias
  // The account that shares an alias from before can still be saved, but
  // takes no alias another holds.
  EXPECT_EQ(Save("one.test", "anna;ann", 3, "copy"), 3);
  EXPECT_EQ(CommentAt("one.test", 3), "copy");
  EXPECT_EQ(Save("one.test", "anna;ann;bob", 3), -9);
  // Once the first holder goes, the alias stays refused for new accounts
  // while the copy still holds it in its list (the layer's own check).
  ASSERT_GT(DBGetUsers(ShortText("one.test").data(), nullptr, 0), 0);
  ASSERT_EQ(DBDeleteUsers(0), 1);
  EXPECT_EQ(Save("one.test", "anna", kDBAppendIfAliasesFree), -9);
  // A further open fills nothing twice.
  ASSERT_EQ(DBReloadConfig(), 1);
  EXPECT_EQ(Count("one.test"), 3);
  EXPECT_EQ(Save("one.test", "erik", -1), 3);
}

// DBGetLocalUser finds an account by any alias of its list, in any case,
// of the domain named (in any case), and nothing for a part of an alias,
// LIKE wildcards or another domain's alias; with a list of aliases in the
// address, the first account in position order that holds one.
TEST_P(UserAliasesTest, LocalLookupsFindTheAccountHoldingTheAlias) {
  ASSERT_EQ(Save("one.test", "Anna;ann.b", -1, "anna"), 0);
  ASSERT_EQ(Save("one.test", "bob;Robert; bobby ", -1, "bob"), 1);
  ASSERT_EQ(Save("one.test", "carl", -1, "carl"), 2);
  ASSERT_EQ(Save("two.test", "anna", -1, "two-anna"), 0);
  const struct {
    const char* address;
    const char* account;
  } cases[] = {
      {"anna@one.test", "anna"},       {"ANNA@One.Test", "anna"},    {"Ann.B@one.test", "anna"},
      {"robert@one.test", "bob"},      {"bobby@one.test", "bob"},    {"BOB@ONE.TEST", "bob"},
      {"carl@one.test", "carl"},       {"anna@two.test", "two-anna"}, {"bob@two.test", "<none>"},
      {"ann@one.test", "<none>"},      {"nna@one.test", "<none>"},   {"ann.b.c@one.test", "<none>"},
      {"%@one.test", "<none>"},        {"_nna@one.test", "<none>"},  {"anna", "<none>"},
      {"carl;bob@one.test", "bob"},    {"x;carl@one.test", "carl"},  {"@one.test", "<none>"},
      {"anna@three.test", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalUser(c.address), c.account) << c.address;
  // After updates and deletes the lookups follow the accounts.
  EXPECT_EQ(Save("one.test", "bob;bobby", 1, "bob2"), 1);  // Robert dropped
  EXPECT_EQ(LocalUser("robert@one.test"), "<none>");
  EXPECT_EQ(LocalUser("bobby@one.test"), "bob2");
  ASSERT_GT(DBGetUsers(ShortText("one.test").data(), nullptr, 0), 0);
  ASSERT_EQ(DBDeleteUsers(0), 1);
  EXPECT_EQ(LocalUser("anna@one.test"), "<none>");
  EXPECT_EQ(LocalUser("carl@one.test"), "carl");
  EXPECT_EQ(LocalUser("anna@two.test"), "two-anna");
}

// An older database's shared alias: its row names the first holder, and
// when that account lets the alias go (a delete, an update without it) the
// row passes to the next one, so lookups find that account and the table
// still refuses the alias to a new account, checked or not.
TEST_P(UserAliasesTest, ASharedAliasPassesToTheNextHolder) {
  ASSERT_EQ(Save("one.test", "anna;ann", -1, "first"), 0);
  ASSERT_EQ(Save("one.test", "bob", -1, "bob"), 1);
  ASSERT_EQ(Save("one.test", "carl", -1, "carl"), 2);
  // The older database's shape: no alias table, and two copies of the
  // first account at 3 and 4.
  ASSERT_TRUE(Sql("DROP TABLE UserAliases"));
  for (const char* pos : {"3", "4"})
    ASSERT_TRUE(Sql((std::string("INSERT INTO Users (Domain, Position, Aliases, Record) SELECT Domain, ") +
                     pos + ", Aliases, Record FROM Users WHERE Domain = 'one.test' AND Position = 0").c_str()));
  ASSERT_EQ(DBReloadConfig(), 1);
  // The copies may keep what they share.
  ASSERT_EQ(Save("one.test", "anna;ann", 3, "copy3"), 3);
  ASSERT_EQ(Save("one.test", "anna;dora", 4, "copy4"), 4);
  EXPECT_EQ(LocalUser("anna@one.test"), "first");
  EXPECT_EQ(LocalUser("ann@one.test"), "first");
  // The first holder drops both: they pass to the copy at 3.
  ASSERT_EQ(Save("one.test", "zoe", 0, "zoe"), 0);
  EXPECT_EQ(LocalUser("anna@one.test"), "copy3");
  EXPECT_EQ(LocalUser("ann@one.test"), "copy3");
  EXPECT_EQ(Save("one.test", "anna", -1), -9);
  EXPECT_EQ(Save("one.test", "ann", -1), -9);
  // The copy at 3 goes: "anna" passes to the last copy (now at 3), and
  // "ann", which nobody holds any more, is free.
  ASSERT_GT(DBGetUsers(ShortText("one.test").data(), nullptr, 3), 0);
  ASSERT_EQ(DBDeleteUsers(3), 1);
  EXPECT_EQ(LocalUser("anna@one.test"), "copy4");
  EXPECT_EQ(LocalUser("ann@one.test"), "<none>");
  EXPECT_EQ(Save("one.test", "anna", -1), -9);
  EXPECT_EQ(Save("one.test", "ann", -1, "new"), 4);
  EXPECT_EQ(LocalUser("ann@one.test"), "new");
  EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test zoe 0", "one.test bob 1",
                                                   "one.test carl 2", "one.test anna 3",
                                                   "one.test dora 3", "one.test ann 4"}));
}

// Two processes at once: one deletes the first holder of a shared alias
// while the other appends an account with that alias, unchecked. The alias
// passes to the copy in the delete's own transaction, so the append is
// refused whichever goes first, and the copy keeps the alias alone.
TEST_P(UserAliasesTest, TwoProcessesNeverFindASharedAliasFree) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Sql("DELETE FROM UserAliases WHERE Domain = 'one.test'"));
    ASSERT_TRUE(Sql("DELETE FROM Users WHERE Domain = 'one.test'"));
    ASSERT_EQ(Save("one.test", "anna", -1, "first"), 0);
    ASSERT_TRUE(Sql("INSERT INTO Users (Domain, Position, Aliases, Record) "
                    "SELECT Domain, 1, Aliases, Record FROM Users WHERE Domain = 'one.test' AND Position = 0"));
    // No handle of this process may reach the children: they open their own.
    raw.reset();
    DBDoneConnection();
    core::ResetLibraryState();
    const std::string text = connection;
    const std::vector<int> codes = testsupport::RunTogether(2, [&text](int who) {
      if (DBSetConnection(ShortText(text).data()) != 1) return 90;
      if (who == 0) {
        if (DBGetUsers(ShortText("one.test").data(), nullptr, 0) <= 0) return 91;
        return DBDeleteUsers(0) == 1 ? 0 : 92;
      }
      auto r = Account("anna", "intruder");
      int32_t index = -1;
      return DBSaveUsers(ShortText("one.test").data(), r.data(), &index) == 1 ? 93 : 0;
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    ASSERT_EQ(DBSetConnection(ShortText(connection).data()), 1);
    raw = db::OpenConnection(connection, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Count("one.test"), 1);
    EXPECT_EQ(AliasRows(), (std::vector<std::string>{"one.test anna 0"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, UserAliasesTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
