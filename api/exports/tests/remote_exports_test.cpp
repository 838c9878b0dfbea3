// Remote-account and schedule exports of libapi.so as a caller sees them:
// loaded with dlopen, bound by name, the POP3 reload notices checked at a
// fake service.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/services.h"
#include "platform/fs.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/apilib.h"
#include "testsupport/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Drives the remote account and schedule exports through bound function pointers and checks both
// the stored records and the commands that reach a fake service. Records are built in memory with
// SetRASetting, handed to AddRA or SaveRA, and read back with LoadRA and GetRASetting. The fixture
// opens the library and creates the installation but leaves Init to the tests, so that one of them
// can check the state before it. A test that expects notices calls Serve first, because without a
// running service they are dropped.
constexpr int32_t kSize = 1828;

// The pointers have no initial value and are usable only after SetUp has bound them. A new member
// needs its own Bind line there, and its type must match the export exactly.
struct Api : testsupport::ApiLibrary {
  int32_t (*Init)(const char*);
  int32_t (*GetRACount)();
  int32_t (*LoadRA)(int32_t, void*, int32_t);
  int32_t (*SaveRA)(int32_t, const void*, int32_t);
  int32_t (*AddRA)(const void*, int32_t);
  int32_t (*DeleteRA)(int32_t);
  int32_t (*GetRASetting)(const void*, int32_t, int32_t, void*, int32_t);
  int32_t (*SetRASetting)(void*, int32_t, int32_t, const void*, int32_t);
  int32_t (*GetScheduleSetting)(const void*, int32_t, int32_t, int32_t, void*, int32_t);
  int32_t (*SetScheduleSetting)(void*, int32_t, int32_t, int32_t, const void*, int32_t);
};

class RemoteExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library gets the fake's run folder, which is how its notices end up at the fake service.
    // If opening fails, SetUp stops here and nothing is bound.
    ASSERT_NO_FATAL_FAILURE(api.Open(MA_API_LIB, fake.runFolder()));
    api.Bind(api.Init, "Init");
    api.Bind(api.GetRACount, "GetRACount");
    api.Bind(api.LoadRA, "LoadRA");
    api.Bind(api.SaveRA, "SaveRA");
    api.Bind(api.AddRA, "AddRA");
    api.Bind(api.DeleteRA, "DeleteRA");
    api.Bind(api.GetRASetting, "GetRASetting");
    api.Bind(api.SetRASetting, "SetRASetting");
    api.Bind(api.GetScheduleSetting, "GetScheduleSetting");
    api.Bind(api.SetScheduleSetting, "SetScheduleSetting");
    ASSERT_TRUE(store::CreateSampleInstallation(dir.winPath()));
  }
  // When the whole suite runs in one process, the test for calls before Init comes after tests
  // that did call Init, so it depends on that state not outliving Close.
  void TearDown() override { api.Close(); }
  // Makes service `n` installed and running: its socket accepts.
  std::string Serve(uint8_t n) { return testsupport::ServeService(fake, n); }
  // Builds a record in memory without storing it: name in setting 224, server in 226, and 1 in
  // setting 245. Texts are passed by length, so "first" goes in as 5 bytes without a terminator.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Bytes Account(const std::string& name, const std::string& server) {
    Bytes r(kSize, 0);
    EXPECT_EQ(api.SetRASetting(r.data(), kSize, 224, name.data(), static_cast<int32_t>(name.size())), 0);
    EXPECT_EQ(api.SetRASetting(r.data(), kSize, 226, server.data(), static_cast<int32_t>(server.size())), 0);
    uint8_t imap = 1;
    EXPECT_EQ(api.SetRASetting(r.data(), kSize, 245, &imap, 1), 0);
    return r;
  }
  // An error code comes back as text, for instance "<-3>", so a failed read shows up in the
  // comparison message and not as an empty string.
  std::string Text(const Bytes& r, int id) {
    char buf[256];
    int32_t n = api.GetRASetting(r.data(), kSize, id, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }

  testsupport::TempDir dir;
  testsupport::FakeService fake;
  Api api;
};

TEST_F(RemoteExports, EveryChangeTellsThePOP3ServiceToReload) {
  const std::string pop3 = Serve(1);
  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  // Forgets whatever was recorded up to and including Init, so the count below covers the account
  // calls alone.
  fake.ClearRequests();

  EXPECT_EQ(api.GetRACount(), 0);
  EXPECT_EQ(api.AddRA(Account("first", "pop.example.test").data(), kSize), 0);
  EXPECT_EQ(api.AddRA(Account("second", "imap.example.test:993").data(), kSize), 0);
  EXPECT_EQ(api.SaveRA(0, Account("FIRST", "pop.example.test").data(), kSize), 0);
  EXPECT_EQ(api.SaveRA(7, Account("x", "y").data(), kSize), -1);
  EXPECT_EQ(api.DeleteRA(2), -1);  // past the last record: refused, nothing removed
  EXPECT_EQ(api.GetRACount(), 2);
  // Five notices: two from AddRA, one from the SaveRA that worked, and one each from the refused
  // SaveRA(7) and DeleteRA(2). GetRACount sends none.
  EXPECT_EQ(fake.Commands(), std::vector<std::string>(5, pop3 + " 1280 0 0"));

  Bytes r(kSize, 0);
  ASSERT_EQ(api.LoadRA(1, r.data(), kSize), kSize);
  EXPECT_EQ(Text(r, 224), "second");
  EXPECT_EQ(Text(r, 226), "imap.example.test:993");
  uint8_t imap = 0;
  EXPECT_EQ(api.GetRASetting(r.data(), kSize, 245, &imap, 1), 1);
  EXPECT_EQ(imap, 1);

  fake.ClearRequests();
  EXPECT_EQ(api.DeleteRA(0), 0);
  EXPECT_EQ(api.GetRACount(), 1);
  // Records close up after a delete: "second" moves from index 1 to index 0, and index 1 is then
  // refused with -1.
  ASSERT_EQ(api.LoadRA(0, r.data(), kSize), kSize);
  EXPECT_EQ(Text(r, 224), "second");
  EXPECT_EQ(api.LoadRA(1, r.data(), kSize), -1);
  EXPECT_EQ(fake.Commands(), std::vector<std::string>(1, pop3 + " 1280 0 0"));
}

// Serve is not called, so no service listens. The changes must still succeed with 0, and no
// command may be recorded.
TEST_F(RemoteExports, NoticeIsDroppedWhileThePOP3ServiceIsStopped) {
  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  EXPECT_EQ(api.AddRA(Account("a", "b").data(), kSize), 0);
  EXPECT_EQ(api.DeleteRA(0), 0);
  EXPECT_TRUE(fake.Commands().empty());
}

TEST_F(RemoteExports, CollectionScheduleThroughTheScheduleFunctions) {
  ASSERT_EQ(api.Init(dir.winPath().c_str()), 0);
  Bytes r = Account("sched", "pop.example.test");
  Bytes s(284, 0);
  // This copies the schedule out of the account. Changes to s reach the record only when it is
  // written back with setting 246 further down.
  ASSERT_EQ(api.GetRASetting(r.data(), kSize, 246, s.data(), 284), 284);
  int32_t eight = 8 * 3600, monday = 1, count = 2;
  ASSERT_EQ(api.SetScheduleSetting(s.data(), 284, 6, 10, &eight, 4), 0);
  // Passes just the first byte of the 32-bit variable, which holds the 1 on a little-endian
  // machine.
  ASSERT_EQ(api.SetScheduleSetting(s.data(), 284, 6, 2, &monday, 1), 0);
  ASSERT_EQ(api.SetScheduleSetting(s.data(), 284, 6, 11, &count, 4), 0);
  // Index 6 was accepted above, so 7 is the first one past the end. The next call is one byte
  // short of a whole schedule; both are refused with -3.
  EXPECT_EQ(api.SetScheduleSetting(s.data(), 284, 7, 11, &count, 4), -3);
  EXPECT_EQ(api.SetScheduleSetting(s.data(), 283, 0, 11, &count, 4), -3);
  ASSERT_EQ(api.SetRASetting(r.data(), kSize, 246, s.data(), 284), 0);
  ASSERT_EQ(api.AddRA(r.data(), kSize), 0);

  Bytes back(kSize, 0), bs(284, 0);
  ASSERT_EQ(api.LoadRA(0, back.data(), kSize), kSize);
  ASSERT_EQ(api.GetRASetting(back.data(), kSize, 246, bs.data(), 284), 284);
  EXPECT_EQ(bs, s);
  int32_t v = 0;
  EXPECT_EQ(api.GetScheduleSetting(bs.data(), 284, 6, 10, &v, 4), 4);
  EXPECT_EQ(v, 8 * 3600);
  // A setting that cannot be read gives -1, while the bad index in the next call gives -3.
  EXPECT_EQ(api.GetScheduleSetting(bs.data(), 284, 6, 1, &v, 4), -1);
  EXPECT_EQ(api.GetScheduleSetting(bs.data(), 284, -1, 11, &v, 4), -3);
}

TEST_F(RemoteExports, EveryExportAnswersNotInitialisedBeforeInit) {
  // The service is running, so the empty command list at the end is due to the refused calls and
  // not to a stopped service.
  Serve(1);
  Bytes r(kSize, 0), s(284, 0);
  uint8_t buf[8];
  int32_t v = 1;
  EXPECT_EQ(api.GetRACount(), -5);
  EXPECT_EQ(api.LoadRA(0, r.data(), kSize), -5);
  EXPECT_EQ(api.SaveRA(0, r.data(), kSize), -5);
  EXPECT_EQ(api.AddRA(r.data(), kSize), -5);
  EXPECT_EQ(api.DeleteRA(0), -5);
  EXPECT_EQ(api.GetRASetting(r.data(), kSize, 224, buf, 8), -5);
  EXPECT_EQ(api.SetRASetting(r.data(), kSize, 224, &v, 4), -5);
  EXPECT_EQ(api.GetScheduleSetting(s.data(), 284, 0, 9, buf, 8), -5);
  EXPECT_EQ(api.SetScheduleSetting(s.data(), 284, 0, 9, &v, 4), -5);
  EXPECT_TRUE(fake.Commands().empty());
  EXPECT_FALSE(dir.exists("config/remote.cfg"));
}

}  // namespace
