// The service-logon grant through libsetuprights.so bound by name, over the
// rights store of a private installation, with the system's own users.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/logongrant.h"
#include "platform/accountrights.h"
#include "platform/registry.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kInstallKey = "HKEY_LOCAL_MACHINE\\Software\\Wrenhaven\\Halvoric MailServer";

using GrantFn = int32_t (*)(const char*, char*);

// Each test works on its own registry file and installation folder, and calls the grant through
// the loaded library as an installer would. Tests that withhold functions call the copy linked
// into the test program instead.
class SetupRights : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the registry write below, so that the key goes to the private file and not
    // to another registry.
    setenv("MA_REGISTRY_FILE", (dir.path() + "/registry").c_str(), 1);
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "InstallDir", dir.winPath()));
    fs::create_directories(dir.file("config"));
    lib_ = dlopen(MA_SETUPRIGHTS_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    grant_ = reinterpret_cast<GrantFn>(dlsym(lib_, "AddLogonAsService"));
    ASSERT_NE(grant_, nullptr);
  }
  void TearDown() override {
    // Lifts the withholding even when a test stopped early at a failed assertion, so the next test
    // can bind everything again.
    platform::WithholdSystemFunctions({});
    if (lib_) dlclose(lib_);
    unsetenv("MA_REGISTRY_FILE");
  }
  int32_t Grant(const std::string& account, std::string* message = nullptr) {
    char buf[256];
    // No zero is left in the buffer, so the text read back ends correctly only if the call
    // terminated it.
    std::fill(std::begin(buf), std::end(buf), 'x');
    const int32_t r = grant_(account.c_str(), buf);
    if (message) *message = buf;
    return r;
  }
  // A missing store reads as "", so comparing with "" shows that nothing was granted, whether or
  // not the file exists.
  std::string Store() { return dir.exists("config/accountrights.dat") ? dir.read("config/accountrights.dat") : ""; }
  // Builds the line expected in the store for a user: the identifier made from the uid, a tab, the
  // right and CR LF. For root, with uid 0, the identifier is S-1-22-1-0.
  static std::string Line(const char* user) {
    const passwd* pw = getpwnam(user);
    return "S-1-22-1-" + std::to_string(pw ? pw->pw_uid : 999999) + "\tSeServiceLogonRight\r\n";
  }

  testsupport::TempDir dir;
  void* lib_ = nullptr;
  GrantFn grant_ = nullptr;
};

TEST_F(SetupRights, AnExistingUserGetsTheRightOnce) {
  std::string message;
  EXPECT_EQ(Grant("root", &message), 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(Store(), Line("root"));
  EXPECT_EQ(Grant(".\\root", &message), 0);  // the local machine's form
  EXPECT_EQ(Store(), Line("root"));          // granted already: no second line
  // A second account is appended after the first, so the store keeps the order of the grants.
  EXPECT_EQ(Grant("nobody"), 0);
  EXPECT_EQ(Store(), Line("root") + Line("nobody"));
}

TEST_F(SetupRights, AnUnknownAccountGivesOneAndTheLookupError) {
  // An unknown user, an empty name and a name qualified with another host all pass the policy step
  // and fail at the lookup, before anything is added.
  for (const char* account : {"no-such-user-here", "", "OTHERHOST\\root"}) {
    std::string message;
    EXPECT_EQ(Grant(account, &message), 1) << account;
    EXPECT_EQ(message, "1332 = Could not retrieve a security identifier (SID)") << account;
  }
  EXPECT_EQ(Store(), "");
}

TEST_F(SetupRights, ARefusedStoreGivesTwoAndThePolicyText) {
  // The path exists but cannot be used as a file. The failure shows up when the policy is opened,
  // so the message names that step even though root could be resolved.
  fs::create_directories(dir.file("config/accountrights.dat"));  // a folder in the store's place
  std::string message;
  EXPECT_EQ(Grant("root", &message), 2);
  EXPECT_EQ(message,
            "[Wrenhaven] [QLX Library] 5 - Could not open a handle to the Policy object on a local or "
            "remote system");
  // No installation: the store is not found.
  ASSERT_TRUE(platform::RegistryDeleteKey(kInstallKey));
  // Without the key the same step fails with another code in the text, 2 in place of 5, while the
  // returned value stays 2.
  EXPECT_EQ(Grant("root", &message), 2);
  EXPECT_EQ(message,
            "[Wrenhaven] [QLX Library] 2 - Could not open a handle to the Policy object on a local or "
            "remote system");
}

// Through the logic linked here: what cannot be bound, and the access asked.
TEST_F(SetupRights, UnboundFunctionsAndTheAccessAskedFor) {
  char message[256];
  // With nothing to bind, the call returns before a policy is opened, so the result is 1 and the
  // message stays empty.
  platform::WithholdSystemFunctions({"*"});
  EXPECT_EQ(installer::AddLogonAsService("root", message), 1);
  EXPECT_STREQ(message, "");
  platform::WithholdSystemFunctions({"LookupAccountNameA"});
  EXPECT_EQ(installer::AddLogonAsService("root", message), 1);
  EXPECT_STREQ(message, "");
  // Opening the policy and looking root up still work here, so the failure comes from the check in
  // AddRight. The 127 is set there directly and is not mapped from a status.
  platform::WithholdSystemFunctions({"LsaAddAccountRights"});
  EXPECT_EQ(installer::AddLogonAsService("root", message), 2);
  EXPECT_STREQ(message, "[Wrenhaven] [QLX Library] 127 - Could not assign one or more privileges to an account");
  platform::WithholdSystemFunctions({});
  EXPECT_EQ(Store(), "");

  // Only looking names up and adding rights: no other policy access.
  EXPECT_EQ(installer::GrantPolicyAccess(), platform::kPolicyLookupNames | platform::kPolicyCreateAccount);
  // A policy opened for lookups alone cannot add rights.
  unsigned char attributes[24] = {};
  platform::LsaHandle policy = nullptr;
  ASSERT_EQ(platform::LsaOpenPolicy(nullptr, attributes, platform::kPolicyLookupNames, &policy),
            platform::kStatusSuccess);
  unsigned char sid[platform::kMaxSidSize];
  uint32_t sidSize = sizeof sid, domainSize = 64;
  char domain[64];
  int use = 0;
  ASSERT_TRUE(platform::LookupAccountNameA(nullptr, "root", sid, &sidSize, domain, &domainSize, &use));
  EXPECT_EQ(platform::SidToText(sid, sidSize), "S-1-22-1-0");
  const std::u16string name = u"SeServiceLogonRight";
  platform::LsaUnicodeString right{static_cast<uint16_t>(name.size() * 2),
                                   static_cast<uint16_t>(name.size() * 2 + 2), name.c_str()};
  // The identifier and the right are both valid, so the refusal comes from the access the handle
  // was opened with.
  EXPECT_EQ(platform::LsaAddAccountRights(policy, sid, &right, 1), platform::kStatusAccessDenied);
  platform::LsaClose(policy);
  EXPECT_EQ(platform::LsaNtStatusToWinError(platform::kStatusAccessDenied), 5u);
  // A status without a mapping gives the same code that WinError falls back to when the mapping
  // function cannot be bound.
  EXPECT_EQ(platform::LsaNtStatusToWinError(0xC0001234u), platform::kErrorMessageNotFound);
}

// Two processes granting to many accounts at once: every grant lands once.
TEST_F(SetupRights, TwoProcessesGrantingAtOnceLoseNothing) {
  std::vector<std::string> users;
  setpwent();
  while (const passwd* pw = getpwent()) users.push_back(pw->pw_name);
  endpwent();
  ASSERT_GE(users.size(), 4u);
  std::vector<std::string> uidLines;
  // Done after the walk has ended, because getpwnam may overwrite the static storage that getpwent
  // returns. The names were copied for the same reason.
  for (const std::string& u : users) uidLines.push_back(Line(u.c_str()));
  // A lost update depends on timing, so the race is repeated, each time from a missing store.
  for (int round = 0; round < 20; ++round) {
    fs::remove(dir.file("config/accountrights.dat"));
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      children[c] = fork();
      ASSERT_GE(children[c], 0);
      if (children[c] == 0) {
        int failures = 0;
        // Both walk every account, from opposite ends.
        for (size_t i = 0; i < users.size(); ++i) {
          // With users A, B, C and D one child goes A to D and the other D to A, so every grant is
          // tried twice and the two cross midway.
          const std::string& u = c == 0 ? users[i] : users[users.size() - 1 - i];
          char message[256];
          // A right that the other process has granted already also returns 0, so any other result
          // is a real failure.
          if (grant_(u.c_str(), message) != 0) ++failures;
        }
        // Ends the child at once, without running the fixture's teardown or destructors, which
        // belong to the parent. The exit status carries the result back.
        _exit(failures == 0 ? 0 : 1);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = Store();
    std::vector<std::string> lines;
    // Splits the store after each CR LF and keeps the ending, so the pieces compare directly with
    // Line. For root the CR LF is found at 30, the piece is 32 characters long and the next search
    // starts at 32. A torn last line has no ending and fails the assertion.
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = text.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(text.substr(pos, end + 2 - pos));
      pos = end + 2;
    }
    std::vector<std::string> expected = uidLines;
    // The order in the store depends on how the processes interleave, so both lists are sorted.
    // Duplicates are removed only from the expected list, so a grant written twice still fails the
    // comparison.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());  // shared uids
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines, expected) << "round " << round;
  }
}

}  // namespace
