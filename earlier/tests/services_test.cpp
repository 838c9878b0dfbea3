// The service tables and the service channel under both profiles: the
// earlier build answers from its own table (data of its profile) through
// the same channel code, against the fake services (nothing on the machine
// is started or stopped).
#include "earlier/services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/servicecmd.h"
#include "core/services.h"
#include "core/state.h"
#include "earlier/library.h"
#include "testsupport/fakeservice.h"

namespace {

// The five answers the service lookups give for one number, held together so that a whole table
// row can be compared. A default-constructed Names, written {} in the rows below, expects every
// answer to be an empty string.
struct Names {
  std::string shortName, name, exe, cls, title;
};

// Answers come from whichever profile was reset last, so the caller has to select one first. The
// result of GetServiceExeName is ignored: r.exe starts empty, and a number without a program is
// expected to leave it so.
Names Read(uint8_t n) {
  Names r;
  r.shortName = core::GetServiceName(n, true);
  r.name = core::GetServiceName(n, false);
  core::GetServiceExeName(n, r.exe);
  r.cls = core::GetServiceWindowClass(n);
  r.title = core::GetServiceWindowTitle(n);
  return r;
}

TEST(EarlierServiceTable, BesideTheCurrentTable) {
  struct Row {
    uint8_t n;
    Names current, earlier;
  };
  // Each Names lists short name, name, program, window class and title, the current build's first.
  // Number 7 has names but no program in the current build and nothing at all in the earlier one;
  // number 10 loses only its program there; 5 and 255 are empty in both.
  const std::vector<Row> rows = {
      {0, {"SMTP", "HalvoricSMTP", "smtp.exe", "TSMTPForm", "SMTP"},
       {"HalvoricSMTP", "HalvoricSMTP", "smtp.exe", "TSMTPForm", "SMTP"}},
      {1, {"POP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3"},
       {"HalvoricPOP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3"}},
      {2, {"Control", "HalvoricControl", "control.exe", "TControlForm", "Control"},
       {"HalvoricControl", "HalvoricControl", "control.exe", "TControlForm", "Control"}},
      {3, {"IM", "HalvoricIM", "im.exe", "TIMForm", "Instant Messaging"},
       {"HalvoricIM", "HalvoricIM", "im.exe", "TIMForm", "Instant Messaging Server"}},
      {4, {"GroupWare", "HalvoricCalendar", "cal.exe", "TGroupWareForm", "GroupWare"},
       {"HalvoricCalendar", "HalvoricCalendar", "cal.exe", "TGroupWareForm", "GroupWare"}},
      {6, {"WebMail", "QWebMail", "webmail.exe", "TWebMailForm", "Quorvel Web Mail"},
       {"QWebMail", "QWebMail", "webmail.exe", "TWebMailForm", "Quorvel Web Mail"}},
      {7, {"Control", "HalvoricControl", "", "TControlForm", "Control"}, {}},
      {8, {"POP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3"},
       {"HalvoricPOP3", "HalvoricPOP3", "pop3.exe", "TPOP3Form", "POP3"}},
      {10, {"Control", "HalvoricControl", "control.exe", "TControlForm", "Control"},
       {"HalvoricControl", "HalvoricControl", "", "TControlForm", "Control"}},
      {12, {"IM", "HalvoricIM", "im.exe", "TIMForm", "Instant Messaging"}, {}},
      {5, {}, {}},
      {255, {}, {}},
  };
  auto expectRow = [](const Names& got, const Names& want, int n, const char* build) {
    EXPECT_EQ(got.shortName, want.shortName) << build << " " << n;
    EXPECT_EQ(got.name, want.name) << build << " " << n;
    EXPECT_EQ(got.exe, want.exe) << build << " " << n;
    EXPECT_EQ(got.cls, want.cls) << build << " " << n;
    EXPECT_EQ(got.title, want.title) << build << " " << n;
  };
  for (const Row& r : rows) {
    // The profile is library-wide state, so it is switched before each of the two reads of a row.
    core::ResetLibraryState(core::kApiProfile);
    expectRow(Read(r.n), r.current, r.n, "current");
    earlier::ResetEarlierState();
    expectRow(Read(r.n), r.earlier, r.n, "earlier");
  }
  // 13, the host program: a short name in the current build only.
  core::ResetLibraryState(core::kApiProfile);
  core::UpdateServiceSettings([](auto& s) { s.hostProgramFile = "host.exe"; });
  EXPECT_EQ(core::GetServiceName(13, true), "host.exe");
  earlier::ResetEarlierState();
  // Set again after the reset, so that the empty short name below comes from the earlier profile
  // and not from a missing program name.
  core::UpdateServiceSettings([](auto& s) { s.hostProgramFile = "host.exe"; });
  EXPECT_EQ(core::GetServiceName(13, true), "");
  // This test has no fixture to reset the library when it ends, so it does so itself.
  core::ResetLibraryState();
}

class EarlierChannelTest : public ::testing::Test {
 protected:
  // May be called several times in one test: each call resets the library and then plugs the fake
  // back in. Windows and services already added stay, because they belong to the fixture's members
  // and not to the library.
  void Use(const core::Profile& profile) {
    core::ResetLibraryState(profile);
    core::UpdateServiceSettings([&](auto& s) {
      s.runFolder = fake.runFolder();
      s.manager = scm;
      s.windowTimeoutMs = 500;
    });
  }
  void TearDown() override { core::ResetLibraryState(); }

  testsupport::FakeService fake;
  // Declared after fake because its initializer takes fake's address, and members are built in
  // order of declaration.
  std::shared_ptr<testsupport::FakeServiceManager> scm =
      std::make_shared<testsupport::FakeServiceManager>(&fake);
};

TEST_F(EarlierChannelTest, WindowsOfTypesWithTheTopBitSet) {
  fake.AddWindow("TSMTPForm");
  fake.AddWindow("TIMForm");
  struct Case {
    uint8_t type;
    bool current, earlier;
  };
  // With the top bit cleared, 0x80 becomes 0 and finds the TSMTPForm window, while 0x8C becomes
  // 12, which the earlier table lacks. The current build finds no window for either.
  const std::vector<Case> cases = {
      {0, true, true},
      {0x80, false, true},  // the earlier build clears the top bit
      {3, true, true},
      {12, true, false},    // no entry 12 in the earlier table
      {0x8C, false, false},
  };
  for (const Case& c : cases) {
    Use(core::kApiProfile);
    EXPECT_EQ(core::FindServiceWindow(c.type) != 0, c.current) << int(c.type);
    Use(core::kEarlierProfile);
    EXPECT_EQ(core::FindServiceWindow(c.type) != 0, c.earlier) << int(c.type);
  }
}

TEST_F(EarlierChannelTest, CommandsTravelOverTheEarlierPipeNames) {
  Use(core::kEarlierProfile);
  for (const char* name : {"HalvoricSMTP", "HalvoricPOP3", "HalvoricControl", "HalvoricIM",
                           "HalvoricCalendar"})
    scm->AddRunning(name);
  fake.SetAnswer("HalvoricControl", 7);
  EXPECT_EQ(core::SendServiceCommandWait(2, 1299, 1, 2), 7);
  EXPECT_EQ(core::SendServiceCommandWait(10, 1299, 0, 0), 7);  // 10 runs inside control
  EXPECT_EQ(core::SendServiceCommandWait(12, 1299, 0, 0), 0);  // no such service earlier
  // Drops the requests made above, so the list compared below holds only what UpdateConfiguration
  // sent.
  fake.ClearRequests();

  // The earlier reload order: SMTP, POP3, control, groupware, instant
  // messaging; the result is 0 when every running service took it.
  EXPECT_EQ(earlier::UpdateConfiguration(), 0);
  // The comparison is ordered: HalvoricCalendar, number 4, comes before HalvoricIM, number 3.
  EXPECT_EQ(fake.Commands(),
            (std::vector<std::string>{"HalvoricSMTP 1280 0 0", "HalvoricPOP3 1280 0 0",
                                      "HalvoricControl 1280 0 0", "HalvoricCalendar 1280 0 0",
                                      "HalvoricIM 1280 0 0"}));
}

TEST_F(EarlierChannelTest, NothingIsSentToServicesThatDoNotRun) {
  Use(core::kEarlierProfile);
  // A service that is not running is skipped and does not count as a failure, so the result is
  // still 0.
  EXPECT_EQ(earlier::UpdateConfiguration(), 0);
  EXPECT_TRUE(fake.Commands().empty());
}

}  // namespace

namespace {

TEST_F(EarlierChannelTest, AServiceThatRunsButCannotBeToldFailsTheNotice) {
  Use(core::kEarlierProfile);
  scm->AddRunning("HalvoricSMTP");
  scm->AddRunning("HalvoricIM");
  // Reported running, but nothing listens on its channel.
  scm->Install("HalvoricPOP3", platform::kServiceRunning);
  EXPECT_EQ(earlier::UpdateConfiguration(), -1);
  // The services after the failed one were told all the same.
  EXPECT_EQ(fake.Commands(),
            (std::vector<std::string>{"HalvoricSMTP 1280 0 0", "HalvoricIM 1280 0 0"}));
}

}  // namespace
