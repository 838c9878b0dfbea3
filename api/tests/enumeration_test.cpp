// The account query (token rewriting, property values, evaluation) on
// records built in memory, with the shipped constants file installed in a
// temporary installation.
#include "api/enumeration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/account_settings.h"
#include "api/propnames.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/apiconstants.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

constexpr size_t kSize = 2848;

class AccountQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    ASSERT_TRUE(store::InstallApiConstants(dir.path() + "/inst"));
    store::SetFolders(dir.winPath() + "inst\\", dir.winPath() + "inst\\config\\");
  }
  void TearDown() override { core::ResetLibraryState(); }

  static void SetText(platform::Record& r, int32_t id, const std::string& v) {
    ASSERT_EQ(api::WriteUserProperty(r, id, v.data(), static_cast<int32_t>(v.size())), 0) << id;
  }
  static void SetInt(platform::Record& r, int32_t id, uint32_t v) {
    ASSERT_EQ(api::WriteUserProperty(r, id, &v, 4), 0) << id;
  }
  // A user: John Smith, aliases John;J.Doe, 250 MB limit, enabled.
  static platform::Record John() {
    platform::Record r(kSize);
    SetText(r, 2, "John Smith");
    SetText(r, 3, "John;J.Doe");
    SetText(r, 16, "john");
    SetInt(r, 40, 250);
    return r;
  }
  static bool Holds(const std::string& query, const platform::RecordView& r) {
    api::TAccountQuery q;
    q.Compile(query);
    return q.Matches(r);
  }

  testsupport::TempDir dir;
};

TEST_F(AccountQueryTest, QueriesOverOneRecord) {
  const platform::Record john = John();
  struct Case {
    const char* query;
    bool holds;
  } const cases[] = {
      {"u_account_type = '0'", true},
      {"u_account_type <> '0'", false},
      {"U_ACCOUNT_TYPE = '0'", true},
      // both sides lower-cased: letter case never matters
      {"u_alias_list = 'JOHN;J.DOE'", true},
      {"u_full_name = 'john smith'", true},
      {"u_full_name like 'jo_n%'", true},
      {"u_full_name like 'J%H'", true},
      {"u_full_name like '%smit'", false},
      {"u_full_name like '%'", true},
      {"u_comment like '%'", true},  // an empty value matches a lone "%"
      {"u_comment = ''", true},
      // quoted numbers compare as numbers
      {"u_mailbox_size_limit > '99'", true},
      {"u_mailbox_size_limit < '1000'", true},
      {"u_mailbox_size_limit = '250.0'", true},
      // the token ends at "=" as well as at a space
      {"u_account_type='0' and u_mailbox_name='john'", true},
      {"u_account_type = '0' and (u_full_name like 'x%' or u_mailbox_name = 'john')", true},
      {"not u_account_type = '1'", true},
      {"u_full_name like 'j%' and not u_full_name like '%doe'", true},
      {"u_account_type = '0' and false", false},
      {"true", true},
      {"false", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Holds(c.query, john), c.holds) << c.query;
}

TEST_F(AccountQueryTest, UnusableQueriesLetNothingPass) {
  const platform::Record john = John();
  const char* const queries[] = {
      "",
      "   ",
      "u_no_such_property = '1'",        // not in the table
      "u_full_name like 'jo",            // pattern without its closing quote
      "u_full_name like",                // no pattern at all
      "u_account_type = ",               // the evaluator's syntax error
      "u_account_type = '0' or",
      "u_account_type",                  // no space or "=": the name is left to the evaluator
      "u_full_name = 'john smith' and mystery = '1'",  // unknown name
      "u_full_name",                     // a text is not above 0
  };
  for (const char* q : queries) {
    api::TAccountQuery query;
    EXPECT_FALSE(query.Compile(q) && query.Matches(john)) << q;
  }
  api::TAccountQuery bad;
  EXPECT_FALSE(bad.Compile("u_no_such_property = '1'"));
  EXPECT_FALSE(bad.IsValid());
}

// Whatever an account holds is compared as a value: quotes, query words and
// property names inside a value never change the expression.
TEST_F(AccountQueryTest, AccountValuesAreDataNeverSyntax) {
  const char* const hostile[] = {
      "x' or 'a'='a",
      "') or (true",
      "u_account_type",
      "u_password = '",
      "zz u_alias_list",
      "a'' or ''1''=''1",
      "%",
      "_",
      "1 or 1",
  };
  for (const char* value : hostile) {
    platform::Record r = John();
    SetText(r, 2, value);
    SetText(r, 33, "secret");
    EXPECT_FALSE(Holds("u_full_name = 'nobody'", r)) << value;
    EXPECT_TRUE(Holds("u_full_name <> 'nobody'", r)) << value;
    EXPECT_FALSE(Holds("u_full_name like 'nobody%'", r)) << value;
    EXPECT_TRUE(Holds("u_full_name like '%' and u_mailbox_name = 'john'", r)) << value;
    EXPECT_EQ(api::QueryPropertyValue(r, 2, api::kPropText), value);
  }
  // The pattern is matched against the value itself, not a quoted form.
  platform::Record r = John();
  SetText(r, 2, "O'Neil");
  EXPECT_TRUE(Holds("u_full_name like 'o_neil'", r));
  EXPECT_TRUE(Holds("u_full_name like 'o%'", r));
}

TEST_F(AccountQueryTest, PropertyValuesAsTheQuerySeesThem) {
  platform::Record r = John();
  SetInt(r, 40, static_cast<uint32_t>(-5));
  uint8_t type = 1;
  ASSERT_EQ(api::WriteUserProperty(r, 25, &type, 1), 0);
  SetText(r, 2, "\xC4nne");  // Windows-1252 A with diaeresis
  EXPECT_EQ(api::QueryPropertyValue(r, 40, api::kPropInteger), "-5");  // four bytes: signed
  EXPECT_EQ(api::QueryPropertyValue(r, 25, api::kPropInteger), "1");
  EXPECT_EQ(api::QueryPropertyValue(r, 0, api::kPropInteger), "0");
  EXPECT_EQ(api::QueryPropertyValue(r, 2, api::kPropText), "\xE4nne");
  EXPECT_EQ(api::QueryPropertyValue(r, 7, api::kPropText), "");   // no such property
  EXPECT_TRUE(Holds("u_mailbox_size_limit < '0'", r));
  EXPECT_TRUE(Holds("u_full_name = '\xC4NNE'", r));
}

// One byte integer fields read zero-extended.
TEST_F(AccountQueryTest, ShortIntegersReadUnsigned) {
  platform::Record r = John();
  uint8_t disabled = 200;
  ASSERT_EQ(api::WriteUserProperty(r, 17, &disabled, 1), 0);
  EXPECT_EQ(api::QueryPropertyValue(r, 17, api::kPropInteger), "200");
  EXPECT_TRUE(Holds("u_account_disabled > '127'", r));
}

TEST_F(AccountQueryTest, WithoutConstantsFileNoRecordPasses) {
  core::ResetLibraryState();
  store::SetFolders(dir.winPath() + "empty\\", dir.winPath() + "empty\\config\\");
  const platform::Record john = John();
  EXPECT_FALSE(Holds("u_account_type = '0'", john));
  EXPECT_TRUE(Holds("true", john));  // no token: the evaluator alone
  // The filter looks the names up again once the file is there.
  EXPECT_FALSE(api::AccountQueryFilter("u_account_type = '0'", john));
  ASSERT_TRUE(store::InstallApiConstants(dir.path() + "/empty"));
  EXPECT_TRUE(api::AccountQueryFilter("u_account_type = '0'", john));
}

// The filter the store calls: compiled once per query text, any number of
// texts, and shared between threads.
TEST_F(AccountQueryTest, FilterKeepsQueriesApart) {
  const platform::Record john = John();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string q = "u_mailbox_size_limit = '" + std::to_string(i) + "'";
      ASSERT_EQ(api::AccountQueryFilter(q, john), i == 250) << q;
    }
  }
}

}  // namespace
