// Before a successful Init every export that makes the initialisation test
// answers -5 (or false), and those that do not make it still work.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/apilib.h"
#include "testsupport/tempdir.h"

namespace {

// Calls the exports of a freshly opened library on which Init has not been run. A table of lambdas
// covers the exports that must answer -5, and one loop runs them all. The account enumeration is
// checked separately because it answers false, and the test ends with exports that have to work
// without initialisation. The fixture opens the library for each test and closes it afterwards;
// calling Init anywhere in between would defeat the checks.
class Uninitialised : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders lie inside the test's own temporary directory, which keeps runs apart from each
    // other. The wrapper stops SetUp if the library cannot be opened.
    ASSERT_NO_FATAL_FAILURE(lib.Open(MA_API_LIB, dir.path() + "/run", dir.path() + "/registry"));
  }
  void TearDown() override { lib.Close(); }
  // Looks the export up at the moment a lambda runs. The caller writes out the whole function
  // pointer type, and nothing compares it with the real export.
  template <class F>
  F Get(const char* name) {
    return lib.Get<F>(name);
  }
  // Declared before lib, so it is destroyed after it: the folders still exist while the library
  // object goes away.
  testsupport::TempDir dir;
  testsupport::ApiLibrary lib;
};

// The arguments are mostly well formed, with proper record sizes and non-null buffers. That way -5
// has to come from the initialisation test and cannot be confused with the -3 for a bad buffer.
TEST_F(Uninitialised, EveryTestedExportAnswersMinusFive) {
  // Two separate zeroed areas, one used as the record and one as the value buffer. The largest
  // size passed with either is 2848, so 4096 is enough for each call.
  std::vector<uint8_t> rec(4096, 0), buf(4096, 0);
  void* r = rec.data();
  void* b = buf.data();
  using I = int32_t;
  // The lambdas capture by reference and run in the loop further down, while rec, buf and dir are
  // still alive. Keeping the calls in a table lets exports with different signatures share one
  // check.
  const std::vector<std::pair<const char*, std::function<I()>>> calls = {
      {"GetConfigSetting", [&] { return Get<I (*)(I, void*, I)>("GetConfigSetting")(27, b, 4); }},
      {"SetConfigSetting", [&] { return Get<I (*)(I, const void*, I)>("SetConfigSetting")(27, b, 4); }},
      {"SpamIndexNow", [&] { return Get<I (*)(const char*)>("SpamIndexNow")(nullptr); }},
      {"BackupConfig", [&] { return Get<I (*)(const char*)>("BackupConfig")(dir.file("b.pak").c_str()); }},
      {"RestoreConfig", [&] { return Get<I (*)(const char*)>("RestoreConfig")(dir.file("b.pak").c_str()); }},
      {"GetScheduleSetting",
       [&] { return Get<I (*)(const void*, I, I, I, void*, I)>("GetScheduleSetting")(r, 284, 0, 2, b, 4); }},
      {"SetScheduleSetting",
       [&] { return Get<I (*)(void*, I, I, I, const void*, I)>("SetScheduleSetting")(r, 284, 0, 2, b, 4); }},
      {"GetDomainCount", [&] { return Get<I (*)()>("GetDomainCount")(); }},
      {"GetDomainList", [&] { return Get<I (*)(void*, I)>("GetDomainList")(b, 100); }},
      {"GetDomainName", [&] { return Get<I (*)(I, void*, I)>("GetDomainName")(0, b, 100); }},
      {"GetDomainIndex", [&] { return Get<I (*)(const char*)>("GetDomainIndex")("a.test"); }},
      {"LoadDomain", [&] { return Get<I (*)(I, void*, I)>("LoadDomain")(0, r, 1169); }},
      {"SaveDomain", [&] { return Get<I (*)(I, const void*, I)>("SaveDomain")(0, r, 1169); }},
      {"AddDomain", [&] { return Get<I (*)(const char*, const void*, I)>("AddDomain")("a.test", r, 1169); }},
      {"RenameDomain", [&] { return Get<I (*)(const char*, const char*)>("RenameDomain")("a.test", "b.test"); }},
      {"DeleteDomain", [&] { return Get<I (*)(I)>("DeleteDomain")(0); }},
      {"GetDomainSetting",
       [&] { return Get<I (*)(const void*, I, I, void*, I)>("GetDomainSetting")(r, 1169, 0, b, 100); }},
      {"SetDomainSetting",
       [&] { return Get<I (*)(void*, I, I, const void*, I)>("SetDomainSetting")(r, 1169, 0, b, 1); }},
      {"SetDomainDefaults", [&] { return Get<I (*)(void*, I, I)>("SetDomainDefaults")(r, 1169, 1); }},
      {"GetDomainIP", [&] { return Get<I (*)(I, void*, I)>("GetDomainIP")(0, b, 100); }},
      {"SetDomainIP", [&] { return Get<I (*)(I, const void*, I)>("SetDomainIP")(0, b, 1); }},
      {"GetUserCount", [&] { return Get<I (*)(const char*)>("GetUserCount")("a.test"); }},
      {"GetUserList", [&] { return Get<I (*)(const char*, void*, I)>("GetUserList")("a.test", b, 100); }},
      {"GetUserIndex", [&] { return Get<I (*)(const char*, const char*)>("GetUserIndex")("a.test", "x"); }},
      {"LoadUser", [&] { return Get<I (*)(const char*, I, void*, I)>("LoadUser")("a.test", 0, r, 2848); }},
      {"SaveUser", [&] { return Get<I (*)(const char*, I, const void*, I)>("SaveUser")("a.test", 0, r, 2848); }},
      {"AddUser", [&] { return Get<I (*)(const char*, const void*, I)>("AddUser")("a.test", r, 2848); }},
      {"DeleteUser", [&] { return Get<I (*)(const char*, I)>("DeleteUser")("a.test", 0); }},
      {"SetUserDefaults", [&] { return Get<I (*)(void*, I, I)>("SetUserDefaults")(r, 2848, 1); }},
      {"AuthenticateUser",
       [&] {
         // A real variable for the domain index, so that no argument of this call is null.
         I domain = 0;
         return Get<I (*)(const char*, const char*, const char*, I*, void*, I)>("AuthenticateUser")(
             "x@a.test", "pw", "127.0.0.1", &domain, r, 2848);
       }},
      {"GetUserStat",
       [&] {
         // The dates are valid and the output path lies in the temporary folder, which leaves the
         // missing initialisation as the reason to refuse.
         std::string out = dir.file("stat.csv");
         return Get<I (*)(const char*, const char*, const char*, const char*)>("GetUserStat")(
             "2026/01/01", "2026/01/31", "*", out.c_str());
       }},
      {"CheckPasswordPolicy",
       [&] { return Get<I (*)(const char*, const char*, const char*)>("CheckPasswordPolicy")("pw", "n", "a"); }},
      {"GetUserSetting",
       [&] { return Get<I (*)(const void*, I, I, void*, I)>("GetUserSetting")(r, 2848, 0, b, 100); }},
      {"SetUserSetting",
       [&] { return Get<I (*)(void*, I, I, const void*, I)>("SetUserSetting")(r, 2848, 0, b, 1); }},
      {"GetRACount", [&] { return Get<I (*)()>("GetRACount")(); }},
      {"LoadRA", [&] { return Get<I (*)(I, void*, I)>("LoadRA")(0, r, 1828); }},
      {"SaveRA", [&] { return Get<I (*)(I, const void*, I)>("SaveRA")(0, r, 1828); }},
      {"AddRA", [&] { return Get<I (*)(const void*, I)>("AddRA")(r, 1828); }},
      {"DeleteRA", [&] { return Get<I (*)(I)>("DeleteRA")(0); }},
      {"GetRASetting", [&] { return Get<I (*)(const void*, I, I, void*, I)>("GetRASetting")(r, 1828, 224, b, 100); }},
      {"SetRASetting", [&] { return Get<I (*)(void*, I, I, const void*, I)>("SetRASetting")(r, 1828, 224, b, 1); }},
  };
  // A mismatch is reported with the export's name and the loop carries on, so a single run lists
  // each export that skips the test.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -5) << name;

  // The enumeration answers false and leaves the handle as it was.
  void* handle = reinterpret_cast<void*>(0x1234);
  // Returns 0 and not -5, because these exports answer true or false. A caller cannot tell a
  // missing Init from another failure by this value.
  EXPECT_EQ(Get<I (*)(void**, const char*)>("APIInitUsers")(&handle, "a.test"), 0);
  // The handle started as a made-up value other than null, so any write to it would show here,
  // including one that merely cleared it.
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(Get<I (*)(void**, const char*, const char*)>("APIInitUsersQuery")(&handle, "a.test", "u_x = 1"), 0);
  // The record buffer and its size are fine in this call; the null handle and the missing Init are
  // what is wrong.
  EXPECT_EQ(Get<I (*)(void*, void*, I)>("APINextUser")(nullptr, r, 2848), 0);
  Get<void (*)(void*)>("APIDoneUsers")(nullptr);  // nothing happens

  // The exports without the test work before Init.
  double v = 0;
  // Works on the caller's 8-byte buffer alone and needs no installation. With a null buffer the
  // same export answers -3 after Init, so it does check its arguments.
  EXPECT_EQ(Get<I (*)(void*, I, I, I, I)>("SetBufferDate")(&v, 8, 2026, 12, 17), 0);
  EXPECT_EQ(Get<I (*)()>("UpdateConfiguration")(), 0);  // no service runs: nothing sent
  // Like the call before it, this reports success with 0 although the test has started no service.
  EXPECT_EQ(Get<I (*)()>("ReloadServices")(), 0);
  // The mailbox name refers to nothing this test created, and the answer is still 0.
  EXPECT_EQ(Get<I (*)(const char*, I, I)>("MailboxConvertMessages")("nobody", 0, 0), 0);
}

}  // namespace
