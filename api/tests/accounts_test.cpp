// The account functions of the flat API on a sample installation: the
// checks of SaveUser and AddUser in their order, and what an account change
// hands to the group seams.
#include "api/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/frame.h"
#include "api/state.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/record.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/domains.h"
#include "store/password.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/apisample.h"
#include "testsupport/tempdir.h"

namespace {

namespace uo = store::useroff;
using platform::Record;

// Passed as the length of every record here; Load expects LoadUserImpl to return this same number.
constexpr int32_t kSize = 2848;

// The mailbox name and password are written only for type 0. For another type both arguments are
// ignored and the fields stay as the new record left them.
Record Account(uint8_t type, const std::string& aliases, const std::string& mailbox = "",
               const std::string& password = "") {
  Record r(store::kUserRecordSize);
  r.SetU8(uo::kAccountType, type);
  r.SetText(uo::kAliasList, 255, aliases);
  if (type == 0) {
    r.SetText(uo::kMailboxName, 127, mailbox);
    r.SetText(uo::kPassword, 127, password);
  }
  return r;
}

class AccountFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MA_RUN_DIR", fake.runFolder().c_str(), 1);
    // A fatal assertion inside a helper only returns from that helper, so this wrapper is what
    // stops SetUp when the sample fails to start.
    ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
    ASSERT_TRUE(store::AppendDomainName("one.test", 1));
  }
  void TearDown() override {
    core::ResetLibraryState();
    unsetenv("MA_RUN_DIR");
  }
  // Returns the new account's position, counted from 0 within the domain, or -1 when the account
  // is refused.
  int32_t Add(const Record& r) { return api::AddUserImpl("one.test", r.data(), kSize); }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a Record.
  Record Load(int32_t index) {
    Record r(store::kUserRecordSize);
    EXPECT_EQ(api::LoadUserImpl("one.test", index, r.data(), kSize), kSize);
    return r;
  }
  testsupport::FakeService fake;
  testsupport::TempDir dir;
};

TEST_F(AccountFunctions, SaveChecksOnlyTheAliasesTheAccountDoesNotHoldYet) {
  ASSERT_EQ(Add(Account(0, "john;jo", "john", "a")), 0);
  ASSERT_EQ(Add(Account(0, "mary", "mary", "b")), 1);
  Record j = Load(0);
  struct Case {
    const char* aliases;
    int32_t result;
  } cases[] = {
      {"JOHN;Jo", 0},          // only the case changed
      {"john;jo;johnny", 0},   // one new alias, free
      {"john;jo;MARY", -1},    // one new alias, held by another account
      {"john;jo;a@b", -1},     // not a valid alias list
      {"", -1},
  };
  // The rows run in order against one stored account. After the second row it holds
  // john;jo;johnny, so the third row drops johnny and offers MARY, which is refused although mary
  // was stored in lower case.
  for (const auto& c : cases) {
    Record n = j;
    n.SetText(uo::kAliasList, 255, c.aliases);
    EXPECT_EQ(api::SaveUserImpl("one.test", 0, n.data(), kSize), c.result) << c.aliases;
  }
  // Taking over another account's login (name and password) is refused.
  Record n = Load(0);
  n.SetText(uo::kMailboxName, 127, "MARY");
  n.SetText(uo::kPassword, 127, "b");
  EXPECT_EQ(api::SaveUserImpl("one.test", 0, n.data(), kSize), -1);
  // The same mailbox name passes with another password: MARY with b collides with the second
  // account, MARY with c does not. The refusal depends on the pair.
  n.SetText(uo::kPassword, 127, "c");
  EXPECT_EQ(api::SaveUserImpl("one.test", 0, n.data(), kSize), 0);
}

TEST_F(AccountFunctions, APasswordThatCannotBeStoredIsRefusedNotCut) {
  store::SetConfigInt(205, 1);  // stored passwords encrypted
  EXPECT_EQ(Add(Account(0, "long", "long", std::string(store::kMaxEncryptedPasswordLength + 1, 'p'))),
            -1);
  // One character over the limit must leave no account behind, not one with a shortened password.
  EXPECT_EQ(api::GetUserCountImpl("one.test"), 0);
  // Exactly at the limit the password is accepted, and loading gives back the full plain text
  // although encryption is on.
  const std::string longest(store::kMaxEncryptedPasswordLength, 'p');
  ASSERT_EQ(Add(Account(0, "ok", "ok", longest)), 0);
  EXPECT_EQ(Load(0).Text(uo::kPassword, 127), longest);
}

TEST_F(AccountFunctions, MissingArgumentsAreRefused) {
  Record r = Account(1, "x");
  EXPECT_EQ(api::AddUserImpl(nullptr, r.data(), kSize), -1);
  EXPECT_EQ(api::AddUserImpl("one.test", nullptr, kSize), -1);
  EXPECT_EQ(api::LoadUserImpl("one.test", 0, nullptr, kSize), -1);
  EXPECT_EQ(api::GetUserIndexImpl("one.test", nullptr), -1);
  // A missing list buffer answers -3, unlike the -1 of the other calls here.
  EXPECT_EQ(api::GetUserListImpl("one.test", nullptr, 10), -3);
  EXPECT_EQ(api::SetUserDefaultsImpl(nullptr, kSize, 1), -1);
}

TEST_F(AccountFunctions, ARenamedOrDeletedAccountIsCarriedIntoItsGroups) {
  std::vector<std::string> changes;
  auto& hooks = store::AccountHooks();
  hooks.groupsOfAddress = [&](const std::string& address) {
    return address == "john@one.test" ? std::vector<std::string>{"team@one.test;Team"}
                                      : std::vector<std::string>{};
  };
  hooks.replaceGroupMember = [&](const std::string& group, const std::string& from,
                                 const std::string& to) {
    changes.push_back(group + ": " + from + " -> " + to);
    return true;
  };
  ASSERT_EQ(Add(Account(0, "john", "john", "a")), 0);
  Record j = Load(0);
  // The first alias decides the address that groups hold: john stays in the list, yet putting
  // johnny before it counts as a rename.
  j.SetText(uo::kAliasList, 255, "johnny;john");
  ASSERT_EQ(api::SaveUserImpl("one.test", 0, j.data(), kSize), 0);
  ASSERT_EQ(Add(Account(0, "john2", "john2", "b")), 1);
  j.SetText(uo::kAliasList, 255, "john");
  ASSERT_EQ(api::SaveUserImpl("one.test", 0, j.data(), kSize), 0);
  ASSERT_EQ(api::DeleteUserImpl("one.test", 0), 0);
  // Comparing the whole list also proves the order and that nothing else was reported. A deletion
  // appears as a replacement by an empty address.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "team@one.test;Team: john@one.test -> johnny@one.test",
                         "team@one.test;Team: john@one.test -> "}));
}

}  // namespace
