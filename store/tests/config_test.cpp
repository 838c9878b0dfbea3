// The configuration record's load, defaults, save and the files around it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/scramble.h"
#include "core/serviceapp.h"
#include "core/services.h"
#include "core/sessions.h"
#include "core/state.h"
#include "platform/fs.h"
#include "platform/record.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/logwriter.h"
#include "store/sample_installation.h"
#include "testsupport/fakeservice.h"
#include "testsupport/tempdir.h"

namespace {

using store::Config;
using store::ConfigInt;
using store::ConfigText;

// Runs each test against a temporary installation folder, with the library state reset before and
// after so that a test neither inherits nor leaves any behind. A test usually starts from the
// initial record, changes a few fields by offset, stores it scrambled with WriteSettings, calls
// LoadConfiguration and then checks the result by setting number, by offset or through Config().
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    install = dir.winPath();
    // Folder names are joined by plain concatenation, so install has to end in a backslash
    // already.
    store::SetFolders(install, install + "config\\");
  }
  void TearDown() override { core::ResetLibraryState(); }

  // Writes settings.cfg from a record (scrambled, as stored).
  void WriteSettings(platform::Record rec) {
    std::string bytes = rec.ToBytes();
    // The loader expects scrambled bytes on disk, so a record written plain would not come back
    // with the values the test set.
    core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
    dir.write("config/settings.cfg", bytes);
  }
  // Gives a full 28083-byte record with valid contents, so a test changes just the fields it is
  // about.
  platform::Record InitialRecord() {
    platform::Record rec(28083);
    store::FillInitialConfig(rec);
    return rec;
  }

  testsupport::TempDir dir;
  std::string install;
};

TEST_F(ConfigLoad, MissingFileKeepsInitialContentsWithDefaults) {
  // With no settings.cfg the first argument decides the result: true reports a failure, false
  // accepts the initial contents.
  EXPECT_FALSE(store::LoadConfiguration(true, true));
  EXPECT_TRUE(store::LoadConfiguration(false, true));
  EXPECT_EQ(ConfigInt(27), 25);
  EXPECT_EQ(ConfigText(73), "MAILER-DAEMON");
  EXPECT_EQ(ConfigText(23), "mail\\");  // initial text, not empty: kept
  EXPECT_EQ(ConfigInt(12), 300);
  EXPECT_EQ(Config().socketTimeoutMs, 300000u);
  EXPECT_EQ(store::ConfigByteAt(store::cfgoff::kPathDelimiter), '\\');
  EXPECT_EQ(store::ConfigTextAt(store::cfgoff::kGroupwareUser, 127), "gwsuperuser");
  // Both folders build on the mail folder text "mail\\", and the retry folder lies inside the
  // forward folder.
  EXPECT_EQ(Config().forwardFolder, "mail\\forward\\");
  EXPECT_EQ(Config().retryFolder, "mail\\forward\\retry\\");
}

TEST_F(ConfigLoad, DefaultsReplaceZeroAndOutOfRangeValues) {
  platform::Record rec = InitialRecord();
  rec.SetText(512, 255, "");            // mail folder empty
  rec.SetI32(2878, 6000000);            // setting 103 above 5 MB
  rec.SetU16(242, 0);                   // setting 12
  rec.SetText(1048, 127, "a, b ,c");    // setting 38: normalised
  rec.SetU8(1444, 1);                   // cleared while setting 61 is set
  rec.SetU8(22122, 1);                  // path mode: loaded, then forced to 0
  rec.SetU8(24186, '+');                // detail separator
  WriteSettings(rec);
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  // An emptied mail folder becomes an absolute path under the installation, unlike the relative
  // initial text "mail\\", which is left as it is.
  EXPECT_EQ(ConfigText(23), install + "mail\\");
  // A value over the limit falls to 0; it is not cut down to the limit.
  EXPECT_EQ(ConfigInt(103), 0);
  EXPECT_EQ(ConfigInt(12), 300);
  EXPECT_EQ(ConfigText(38), "a;b;c");
  EXPECT_EQ(store::ConfigByteAt(1444), 0);
  EXPECT_EQ(store::ConfigByteAt(22122), 0);
  // The record's byte is forced to 0, so the value 1 read from the file survives only in
  // loadedPathMode.
  EXPECT_EQ(Config().loadedPathMode, 1);
  EXPECT_EQ(Config().detailSeparator, '+');
  // A later load without a separator character goes back to ":".
  rec.SetU8(24186, 0);
  // Config() still holds '+' from the first load, so this shows that a zero byte resets the
  // separator and does not just leave the previous one in place.
  WriteSettings(rec);
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(Config().detailSeparator, ':');
}

// The accounts database's connection text (97) is kept as written, blanks
// and commas included, through every load and save; setting 132 beside it
// is still a normalised list.
TEST_F(ConfigLoad, DatabaseConnectionTextKeepsItsBlanks) {
  // The last text has a comma as well as blanks: list normalising, which turns "a, b ,c" into
  // "a;b;c" for setting 38, would break such a path.
  const std::string texts[] = {
      "host=db1.example port=5432 dbname=accounts user=mail password=secret",
      "postgresql://mail@db1.example/accounts?options=-c%20statement_timeout%3D2000",
      "C:\\Program Files\\mail\\accounts, old.db",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    platform::Record rec = InitialRecord();
    rec.SetText(2356, 255, text);                // setting 97
    rec.SetText(4577, 255, "1.2.3.4, 5.6.7.8");  // setting 132
    WriteSettings(rec);
    ASSERT_TRUE(store::LoadConfiguration(true, true));
    EXPECT_EQ(ConfigText(97), text);
    EXPECT_EQ(ConfigText(132), "1.2.3.4;5.6.7.8");
    ASSERT_TRUE(store::WriteConfigurationFiles());
    // The second load reads what the save wrote, so a change made on either the way out or the way
    // in would show.
    ASSERT_TRUE(store::LoadConfiguration(true, true));
    EXPECT_EQ(ConfigText(97), text);
  }
}

TEST_F(ConfigLoad, ShortAndLongFiles) {
  platform::Record rec = InitialRecord();
  rec.SetU16(1028, 2525);   // setting 27, inside the first 22,204 bytes
  rec.SetI32(28070, 77);    // setting 449, past them
  std::string bytes = rec.ToBytes();
  core::ScrambleBuffer(bytes.data(), static_cast<int>(bytes.size()), 0);
  // The cut comes after scrambling, so the test relies on the first 22,204 bytes being readable
  // without the ones that follow. Setting 449 lies at 28070, past the cut, and has to keep its
  // initial 10.
  dir.write("config/settings.cfg", bytes.substr(0, 22204));
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(ConfigInt(27), 2525);
  EXPECT_EQ(ConfigInt(449), 10);  // the initial contents
  ASSERT_TRUE(store::WriteConfigurationFiles());
  // A save writes the whole record, so the short file grows to full length.
  EXPECT_EQ(dir.read("config/settings.cfg").size(), 28083u);

  // Extra bytes past the record are never read and gone after a save.
  dir.write("config/settings.cfg", bytes + std::string(100, 'x'));
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(ConfigInt(449), 77);
  ASSERT_TRUE(store::WriteConfigurationFiles());
  EXPECT_EQ(dir.read("config/settings.cfg").size(), 28083u);
  // The stored file is scrambled; the record in memory is plain.
  EXPECT_NE(dir.read("config/settings.cfg").substr(1477 + 1, 13), "MAILER-DAEMON");
  // The characters of setting 73 start one byte after its offset 1477, hence the 1 added in the
  // raw file comparison.
  EXPECT_EQ(ConfigText(73), "MAILER-DAEMON");
}

TEST_F(ConfigLoad, PathDatOverrides) {
  // The position of a line gives its meaning, so blank lines must stay as placeholders; removing
  // one would shift every later value.
  dir.write("path.cfg",
            "\r\n"                        // 0: blank, configuration folder kept
            "\\line1 # comment\r\n"       // 1
            "ignored\r\n"                 // 2
            " inst2 \r\n"                 // 3: instance suffix
            "\r\n"                        // 4: no network drives
            "\\spam\r\n"                  // 5
            "\\cal\r\n"                   // 6
            "\\fwd\r\n"                   // 7
            "\r\n"                        // 8
            "10.1.1.1;10.1.1.2|10.1.1.9\r\n"  // 9
            "host.example\r\n"            // 10
            "beyond\r\n");
  WriteSettings(InitialRecord());
  // The overrides are read before the configuration and must outlast its load, although
  // settings.cfg itself holds only initial values. Reading path.cfg also leaves it under the name
  // path.dat.
  store::LoadPathOverrides(install);
  EXPECT_TRUE(dir.exists("path.dat"));
  EXPECT_FALSE(dir.exists("path.cfg"));
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  auto& st = Config();
  EXPECT_EQ(st.configFolder, install + "config\\");
  // The comment after "#" and the blank before it are dropped, and a closing backslash is added.
  EXPECT_EQ(st.pathLine1, "\\line1\\");
  EXPECT_EQ(st.instanceSuffix, "inst2");
  EXPECT_EQ(st.spamFolder, "\\spam\\");
  EXPECT_EQ(st.calendarFolder, "\\cal\\");
  EXPECT_EQ(st.forwardFolder, "\\fwd\\");
  // The retry folder follows the overridden forward folder, not the mail folder.
  EXPECT_EQ(st.retryFolder, "\\fwd\\retry\\");
  EXPECT_EQ(ConfigText(39), "10.1.1.1;10.1.1.2");
  EXPECT_EQ(st.bindAddress, "10.1.1.9");
  EXPECT_EQ(ConfigText(11), "host.example");
}

TEST_F(ConfigLoad, BindDatAndArchiveDomains) {
  platform::Record rec = InitialRecord();
  rec.SetU8(28051, 1);  // setting 438: read archivedomains.dat
  WriteSettings(rec);
  dir.write("config/archivedomains.dat", " a.example \n\nb.example\r\n");
  // Key names match in either letter case, with or without blanks around "=". Of the two outgoing
  // addresses the first is used, and the line without "=" does not make the load fail.
  dir.write("config/bind.dat",
            "# outgoing\r\n"
            "outgoing_bind = 192.0.2.1 ; 192.0.2.2\r\n"
            "IPv6_Bind=2001:db8::1\r\n"
            "nonsense\r\n");
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(Config().bindAddress, "192.0.2.1");
  EXPECT_EQ(Config().ipv6Bind, "2001:db8::1");
  // Blanks around a name are trimmed and the empty line adds no entry.
  EXPECT_EQ(Config().archiveDomains, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST_F(ConfigLoad, LimitersAndLogSettingsFollowTheLoad) {
  platform::Record rec = InitialRecord();
  rec.SetI32(21392, 3);  // setting 273: limiter 0
  rec.SetU8(2869, 2);    // setting 100: SMTP log level
  WriteSettings(rec);
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  EXPECT_EQ(store::GlobalLimiter(0)->limit, 3);
  EXPECT_EQ(store::GlobalLimiter(1)->limit, 8);  // anti-spam value before the first read
  EXPECT_EQ(store::GetLogSettings()->levels[0], 2);
  EXPECT_EQ(store::GetLogSettings()->logsFolder, "logs\\");
}

// The session history switch and the local bind address of client sockets
// live in core; every load hands them over.
TEST_F(ConfigLoad, SessionAndBindSettingsFollowTheLoad) {
  struct Case {
    const char* bindDat;  // nullptr: no bind.dat
    const char* ipList;   // setting 39
    uint8_t historyOff;   // setting 447
    const char* bindAddress;
  };
  const Case cases[] = {
      {nullptr, "", 0, ""},
      {nullptr, "192.0.2.10;192.0.2.11", 1, "192.0.2.10"},
      {"Outgoing_Bind = 192.0.2.1 ; 192.0.2.2\r\n", "192.0.2.10", 0, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipList);
    platform::Record rec = InitialRecord();
    rec.SetText(1176, 127, c.ipList);
    rec.SetU8(28068, c.historyOff);
    WriteSettings(rec);
    if (c.bindDat) dir.write("config/bind.dat", c.bindDat);
    ASSERT_TRUE(store::LoadConfiguration(true, true));
    EXPECT_EQ(core::GetSessionSettings().historyOff, c.historyOff != 0);
    EXPECT_EQ(core::ServiceBindAddress(), c.bindAddress);
  }
}

TEST_F(ConfigLoad, BannerAndAntivirusTrigger) {
  EXPECT_EQ(store::GetServerBannerForIP(""), "Halvoric 8.5.0-4");
  Config().banners.push_back({"192.0.2.7", std::string(200, 'b')});
  // The 200-character banner is cut to 127, and an address without an entry of its own gets the
  // default banner.
  EXPECT_EQ(store::GetServerBannerForIP("192.0.2.7"), std::string(127, 'b'));
  EXPECT_EQ(store::GetServerBannerForIP("192.0.2.8"), "Halvoric 8.5.0-4");

  testsupport::FakeService fake;
  auto scm = std::make_shared<testsupport::FakeServiceManager>(&fake);
  // Points the service settings at the fake, so the command sent by the handler can be read back
  // from it.
  core::UpdateServiceSettings([&](auto& s) {
    s.runFolder = fake.runFolder();
    s.manager = scm;
  });
  scm->AddRunning(core::GetServiceName(2));
  dir.write("msg.tmp", "Subject: ANTIVIRUS Active Update now\r\n\r\nbody\r\n");
  std::string file = dir.file("msg.tmp");
  EXPECT_TRUE(store::HandleAntivirusUpdateMessage(file));
  EXPECT_FALSE(store::HandleAntivirusUpdateMessage(file));  // the same file again
  // Two calls on the same file leave a single command, because the repeated one is turned away.
  EXPECT_EQ(fake.Commands(), std::vector<std::string>{core::GetServiceName(2) + " 1280 3 0"});
  dir.write("other.tmp", "Subject: hello\r\n\r\n");
  EXPECT_FALSE(store::HandleAntivirusUpdateMessage(dir.file("other.tmp")));
}

// A reload swaps the whole record in; readers on other threads see the old
// or the new record, never a mix or scrambled bytes.
TEST_F(ConfigLoad, ReloadRacingReaders) {
  // The two records differ in a text and a number that belong together, so text A with port 2222
  // would reveal a mixed read. The 31 characters fill the field completely.
  platform::Record a = InitialRecord(), b = InitialRecord();
  a.SetText(1477, 31, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  a.SetU16(1028, 1111);
  b.SetText(1477, 31, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  b.SetU16(1028, 2222);
  WriteSettings(a);
  // This load has to come before the readers start; otherwise they would count the initial
  // contents, which match neither record, as bad.
  ASSERT_TRUE(store::LoadConfiguration(true, true));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Both fields are read inside one callback. Two separate calls could fall on either side
        // of a reload and report a mix that never existed.
        store::ReadConfigRecord([&](platform::RecordView r) {
          std::string s = r.Text(1477, 31);
          uint16_t port = r.U16(1028);
          bool okA = s == std::string(31, 'A') && port == 1111;
          bool okB = s == std::string(31, 'B') && port == 2222;
          if (!okA && !okB) ++bad;
        });
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Round 0 writes b over the loaded a and the rounds then alternate, so each reload changes
    // both fields. Writing and loading share this thread, so the file is never rewritten during a
    // load.
    WriteSettings(i % 2 ? a : b);
    // An ASSERT in this loop would return while the readers are still joinable, and destroying
    // such threads ends the process.
    store::LoadConfiguration(true, true);
  }
  stop = true;
  // The readers use stop and bad by reference, so they must finish before the count is checked and
  // these locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
