// Every export of libapi.so called with null pointers and odd sizes, on an
// initialised library: a missing buffer whose size says it holds bytes is
// answered -3 (or false), never written or read through.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/apilib.h"

namespace {

using I = int32_t;

// Calls the exports on an initialised sample installation with null pointers and many sizes, and
// checks their answers. A table of lambdas holds calls that take a buffer and its size. It runs
// first with positive sizes, where -3 is required, then with zero and negative sizes, where a
// result above zero fails. The account enumeration and the null text arguments follow as single
// calls, since their expected answers differ. The domain added at the start serves the rows that
// need one, and the count at the end shows that it is still the one domain there.
struct Api : testsupport::ApiLibrary {
  // Empty because the tests look exports up by name through Get, so there are no pointer members
  // to fill.
  void BindAll() {}
};

class NullBuffers : public testsupport::ApiLibraryTest<Api> {
 protected:
  // F is the full function pointer type of the export. The name is a plain string, so the compiler
  // cannot compare the two: a wrong type here builds and then makes an undefined call.
  template <class F>
  F Get(const char* name) {
    return api.Get<F>(name);
  }
};

TEST_F(NullBuffers, EveryExportAnswersAMissingBufferWithMinusThree) {
  // An ASSERT inside a helper function returns from that helper alone. The wrapper makes a failed
  // installation end the test too, before the table runs against an uninitialised library.
  ASSERT_NO_FATAL_FAILURE(testsupport::InitSampleInstallation(api, dir, testsupport::Storage::Files));
  // Backs the arguments that are not under test. The largest size passed along with it is 2848, so
  // 4096 bytes cover each such call.
  std::vector<uint8_t> rec(4096, 0);
  void* r = rec.data();
  const char* d = "example.test";
  // With this domain present, rows that pass d or domain index 0 refer to something real, which
  // leaves the null buffer as the thing to refuse. The test adds no account, yet LoadUser and
  // SaveUser with index 0 must also answer -3, so the buffer check has to win over the index
  // lookup.
  ASSERT_EQ(Get<I (*)(const char*, const void*, I)>("AddDomain")(d, r, 1169), 0);
  // Rows: export name and a call with the size under test; every pointer
  // the size describes is null.
  const std::vector<std::pair<std::string, std::function<I(I)>>> rows = {
      {"GetConfigSetting 11", [&](I n) { return Get<I (*)(I, void*, I)>("GetConfigSetting")(11, nullptr, n); }},
      {"GetConfigSetting 27", [&](I n) { return Get<I (*)(I, void*, I)>("GetConfigSetting")(27, nullptr, n); }},
      {"GetConfigSetting 321", [&](I n) { return Get<I (*)(I, void*, I)>("GetConfigSetting")(321, nullptr, n); }},
      {"GetConfigSetting 4097", [&](I n) { return Get<I (*)(I, void*, I)>("GetConfigSetting")(4097, nullptr, n); }},
      {"GetConfigSetting 9999", [&](I n) { return Get<I (*)(I, void*, I)>("GetConfigSetting")(9999, nullptr, n); }},
      {"SetBufferDate", [&](I n) { return Get<I (*)(void*, I, I, I, I)>("SetBufferDate")(nullptr, n, 2026, 12, 17); }},
      {"SetBufferTime",
       [&](I n) { return Get<I (*)(void*, I, I, I, I, I)>("SetBufferTime")(nullptr, n, 10, 11, 12, 13); }},
      {"GetBufferDate",
       [&](I n) { return Get<I (*)(const void*, I, I*, I*, I*)>("GetBufferDate")(nullptr, n, nullptr, nullptr, nullptr); }},
      {"GetBufferTime",
       [&](I n) {
         // The output pointers are null as well. The size does not describe them, so the -3 is due
         // even when the caller offers no place for the results.
         return Get<I (*)(const void*, I, I*, I*, I*, I*)>("GetBufferTime")(nullptr, n, nullptr, nullptr, nullptr,
                                                                             nullptr);
       }},
      {"LoadRA", [&](I n) { return Get<I (*)(I, void*, I)>("LoadRA")(0, nullptr, n); }},
      {"SaveRA", [&](I n) { return Get<I (*)(I, const void*, I)>("SaveRA")(0, nullptr, n); }},
      {"AddRA", [&](I n) { return Get<I (*)(const void*, I)>("AddRA")(nullptr, n); }},
      {"GetRASetting record",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetRASetting")(nullptr, n, 224, r, 100); }},
      {"GetRASetting buffer",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetRASetting")(r, 1828, 224, nullptr, n); }},
      {"SetRASetting record",
       [&](I n) { return Get<I (*)(void*, I, I, const void*, I)>("SetRASetting")(nullptr, n, 224, r, 4); }},
      {"GetScheduleSetting record",
       [&](I n) { return Get<I (*)(const void*, I, I, I, void*, I)>("GetScheduleSetting")(nullptr, n, 0, 2, r, 4); }},
      {"GetScheduleSetting buffer",
       [&](I n) { return Get<I (*)(const void*, I, I, I, void*, I)>("GetScheduleSetting")(r, 284, 0, 2, nullptr, n); }},
      {"SetScheduleSetting record",
       [&](I n) { return Get<I (*)(void*, I, I, I, const void*, I)>("SetScheduleSetting")(nullptr, n, 0, 2, r, 4); }},
      {"GetDomainList", [&](I n) { return Get<I (*)(void*, I)>("GetDomainList")(nullptr, n); }},
      {"GetDomainName", [&](I n) { return Get<I (*)(I, void*, I)>("GetDomainName")(0, nullptr, n); }},
      {"LoadDomain", [&](I n) { return Get<I (*)(I, void*, I)>("LoadDomain")(0, nullptr, n); }},
      {"SaveDomain", [&](I n) { return Get<I (*)(I, const void*, I)>("SaveDomain")(0, nullptr, n); }},
      {"AddDomain", [&](I n) { return Get<I (*)(const char*, const void*, I)>("AddDomain")("new.test", nullptr, n); }},
      {"GetDomainSetting record",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetDomainSetting")(nullptr, n, 0, r, 100); }},
      {"GetDomainSetting buffer",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetDomainSetting")(r, 1169, 0, nullptr, n); }},
      {"SetDomainSetting record",
       [&](I n) { return Get<I (*)(void*, I, I, const void*, I)>("SetDomainSetting")(nullptr, n, 0, r, 1); }},
      {"SetDomainDefaults", [&](I n) { return Get<I (*)(void*, I, I)>("SetDomainDefaults")(nullptr, n, 1); }},
      {"GetDomainIP", [&](I n) { return Get<I (*)(I, void*, I)>("GetDomainIP")(0, nullptr, n); }},
      {"GetUserList", [&](I n) { return Get<I (*)(const char*, void*, I)>("GetUserList")(d, nullptr, n); }},
      {"LoadUser", [&](I n) { return Get<I (*)(const char*, I, void*, I)>("LoadUser")(d, 0, nullptr, n); }},
      {"SaveUser", [&](I n) { return Get<I (*)(const char*, I, const void*, I)>("SaveUser")(d, 0, nullptr, n); }},
      {"AddUser", [&](I n) { return Get<I (*)(const char*, const void*, I)>("AddUser")(d, nullptr, n); }},
      {"SetUserDefaults", [&](I n) { return Get<I (*)(void*, I, I)>("SetUserDefaults")(nullptr, n, 1); }},
      {"GetUserSetting record",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetUserSetting")(nullptr, n, 0, r, 100); }},
      {"GetUserSetting buffer",
       [&](I n) { return Get<I (*)(const void*, I, I, void*, I)>("GetUserSetting")(r, 2848, 0, nullptr, n); }},
      {"SetUserSetting record",
       [&](I n) { return Get<I (*)(void*, I, I, const void*, I)>("SetUserSetting")(nullptr, n, 0, r, 1); }},
      {"AuthenticateUser",
       [&](I n) {
         // The test creates no such account, so a failed login would be a plausible answer too.
         // Expecting -3 fixes that the null record is reported instead.
         return Get<I (*)(const char*, const char*, const char*, I*, void*, I)>("AuthenticateUser")(
             "nobody@example.test", "pw", "127.0.0.1", nullptr, nullptr, n);
       }},
  };
  // Mixes sizes that some exports accept, such as 284 for a schedule, 1169 for a domain, 1828 for
  // a remote account and 2848 for a user, with sizes that fit no record. A null pointer with the
  // right size and one with a wrong size must get the same answer.
  for (I size : {1, 4, 7, 8, 100, 284, 1169, 1828, 2848, 100000}) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing pair of row and
    // size.
    for (const auto& [name, call] : rows) EXPECT_EQ(call(size), -3) << name << " size " << size;
  }
  // Zero and negative sizes with null pointers: an answer, no crash.
  for (I size : {0, -1, -100000}) {
    for (const auto& [name, call] : rows) {
      I rc = call(size);
      // Both 0 and an error code are accepted here. A positive result would claim that bytes were
      // handled although no buffer exists.
      EXPECT_LE(rc, 0) << name << " size " << size;
    }
  }
  // The account enumeration: false for a missing handle or buffer.
  EXPECT_EQ(Get<I (*)(void**, const char*)>("APIInitUsers")(nullptr, d), 0);
  // The query form has to refuse a null handle pointer as well, even though its domain and
  // condition are filled in.
  EXPECT_EQ(Get<I (*)(void**, const char*, const char*)>("APIInitUsersQuery")(nullptr, d, "u_x = 1"), 0);
  void* unknown = reinterpret_cast<void*>(0x1234);  // unknown handles do nothing
  // The sizes cover one byte, a whole user record and far too much. The answer stays 0 and not -3,
  // because this export reports true or false.
  for (I size : {1, 2848, 100000}) {
    EXPECT_EQ(Get<I (*)(void*, void*, I)>("APINextUser")(unknown, nullptr, size), 0);
    EXPECT_EQ(Get<I (*)(void*, void*, I)>("APINextUser")(nullptr, nullptr, size), 0);
  }
  // There is no result to compare: the check is that the call returns.
  Get<void (*)(void*)>("APIDoneUsers")(nullptr);

  // Text arguments left null: an answer, no crash, nothing created.
  using T1 = I (*)(const char*);
  // The checks below ask for some negative code without fixing which one, so a change between -1
  // and -3 would not fail them.
  EXPECT_LT(Get<T1>("GetUserCount")(nullptr), 0);
  EXPECT_LT(Get<I (*)(const char*, const char*)>("GetUserIndex")(nullptr, nullptr), 0);
  EXPECT_LT(Get<T1>("GetDomainIndex")(nullptr), 0);
  EXPECT_LT(Get<I (*)(const char*, const char*)>("RenameDomain")(nullptr, nullptr), 0);
  EXPECT_LT(Get<I (*)(const char*, I)>("DeleteUser")(nullptr, 0), 0);
  // The result is ignored on purpose here and in the other bare calls below; they check that a
  // null text does not bring the process down.
  Get<T1>("SpamIndexNow")(nullptr);
  Get<I (*)(const char*, const char*, const char*)>("CheckPasswordPolicy")(nullptr, nullptr, nullptr);
  EXPECT_EQ(Get<I (*)(const char*, I, I)>("MailboxConvertMessages")(nullptr, 0, 0), 0);
  Get<I (*)(const char*, const char*, const char*, const char*)>("GetUserStat")(nullptr, nullptr, nullptr, nullptr);
  // Gives AuthenticateUser a real index variable and a full 2848-byte record, so the null texts
  // are the one thing wrong with the call.
  I index = 7;
  Get<I (*)(const char*, const char*, const char*, I*, void*, I)>("AuthenticateUser")(nullptr, nullptr, nullptr,
                                                                                      &index, rec.data(), 2848);
  // Still the one domain added at the top: neither the refused AddDomain rows for new.test nor the
  // null RenameDomain call changed the number.
  EXPECT_EQ(Get<I (*)()>("GetDomainCount")(), 1);
}

}  // namespace
