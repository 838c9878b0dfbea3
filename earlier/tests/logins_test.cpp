// The earlier build's login check and method names beside the current
// build's, over one account written by the current store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/accountrecord.h"
#include "core/digest.h"
#include "earlier/accounts.h"
#include "earlier/library.h"
#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/record.h"
#include "store/account_fields.h"
#include "store/accounts.h"
#include "store/auth.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

using platform::RecordView;

TEST(EarlierMethodNames, KnownNamesOnly) {
  struct Case {
    const char* name;
    int32_t earlier;
    int32_t current;
  } cases[] = {
      {"PLAIN", 0, 0},    {"plain", 0, 0},  {"MD5", 1, 1},     {"md5", 1, 1},
      {"SHA1", 5, 5},     {"CRAM-MD5", 2, 2}, {"cram-md5", 2, 2},
      {"DIGEST-MD5", -1, 4}, {"SYNCML-MD5", -1, 8}, {"NTLM", -1, 0}, {"", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(earlier::HashMethodFromName(c.name), c.earlier) << c.name;
    EXPECT_EQ(store::HashMethodFromName(c.name), c.current) << c.name;
  }
}

class EarlierLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    earlier::ResetEarlierState();
    testsupport::UseStoreInstallation(dir);
    testsupport::AddStoreDomain(dir, "x.test");
    std::vector<uint8_t> bytes(core::kUserRecordSize, 0);
    const RecordView r(bytes.data(), bytes.size());
    r.SetText(store::useroff::kAliasList, 255, "anna");
    r.SetText(store::useroff::kMailboxName, 127, "anna");
    r.SetText(store::useroff::kPassword, 127, kPassword);
    int32_t index = -1;
    ASSERT_TRUE(store::WriteAccount("x.test", r, index, ""));
  }
  void TearDown() override { earlier::ResetEarlierState(); }

  bool Login(uint8_t method, const std::string& response) {
    std::vector<uint8_t> out(core::kUserRecordSize, 0);
    std::string domain;
    return earlier::AuthenticateLogin(method, "anna", response, kChallenge,
                                      RecordView(out.data(), out.size()), domain, "", true, false);
  }

  static constexpr const char* kPassword = "Secret-1";
  static constexpr const char* kChallenge = "<1.2@host>";
  testsupport::TempDir dir;
};

TEST_F(EarlierLogins, EveryMethodOfTheEarlierBuild) {
  const std::string both = std::string(kChallenge) + kPassword;
  const std::string md5 = core::MD5String(both, true);
  const std::string sha1 = core::SHA1String(both, true);
  struct Case {
    const char* what;
    uint8_t method;
    std::string response;
    bool accepted;
  } cases[] = {
      {"plain", 0, kPassword, true},
      {"plain, wrong", 0, "secret-1", false},
      {"MD5 lower-case", 1, md5, true},
      {"MD5 upper-case", 1, platform::AnsiUpperCase(md5), true},
      {"MD5 of another password", 1, core::MD5String(std::string(kChallenge) + "x", true), false},
      {"CRAM-MD5", 2, core::HMACMD5(kPassword, kChallenge), true},
      {"SHA-1 lower-case", 5, sha1, true},
      {"SHA-1 upper-case", 5, platform::AnsiUpperCase(sha1), true},
      {"SHA-1 given for MD5", 1, sha1, false},
      {"method 7 does not exist here", 7, kPassword, false},
      {"method 8 does not exist here", 8, kPassword, false},
      {"nor any other number", 200, kPassword, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Login(c.method, c.response), c.accepted) << c.what;
}

}  // namespace

namespace {

// In database storage a cached account lives 30 s from when it was filled,
// however often it is read in between.
TEST(DatabaseAccountCache, ExpiresThirtySecondsAfterItWasFilled) {
  earlier::ResetEarlierState();
  testsupport::TempDir dir;
  testsupport::UseStoreInstallation(dir);
  ASSERT_NO_FATAL_FAILURE(testsupport::UseDatabaseStorage(dir, testsupport::Storage::Database));
  store::InitAccountCache();
  const int64_t start = 1700000040;  // a whole minute
  platform::SetFixedUnixTime(start);
  std::vector<uint8_t> bytes(core::kUserRecordSize, 0);
  const RecordView r(bytes.data(), bytes.size());
  r.SetText(store::useroff::kAliasList, 255, "anna");
  ASSERT_TRUE(store::AccessAccountCache("anna", "x.test", r, false));
  std::vector<uint8_t> out(core::kUserRecordSize, 0);
  const RecordView o(out.data(), out.size());
  for (int64_t later : {0, 10, 20, 28}) {
    platform::SetFixedUnixTime(start + later);
    EXPECT_TRUE(store::AccessAccountCache("anna", "x.test", o, true)) << later;
  }
  platform::SetFixedUnixTime(start + 32);
  EXPECT_FALSE(store::AccessAccountCache("anna", "x.test", o, true)) << "expired though read often";
  platform::ResetClock();
  earlier::ResetEarlierState();
}

}  // namespace
