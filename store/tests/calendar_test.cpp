/*
 * Tests how calendar settings are read from calendar.dat and written back, and how a few text
 * helpers treat server replies and identifiers. Settings live in library-wide state, so a test
 * points the library at a temporary folder, writes a file, loads it and examines the settings
 * returned. State carries over between loads until it is reset, and the folders are set again
 * after each reset. The later tests call the reply and identifier functions directly with strings.
 */
#include "store/calendar.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/state.h"
#include "platform/datetime.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

using store::CalendarSettings;
using store::GetCalendarSettings;

// The library state is reset both before and after each test, so settings neither leak in from
// other tests nor out to them.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ResetLibraryState();
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  }
  void TearDown() override {
    // The identifier test fixes the clock, and the clock is process-wide, so it is released here
    // even when a test stops early on a failed ASSERT.
    platform::ResetClock();
    core::ResetLibraryState();
  }

  void SetCalendarByte(uint8_t type) {
    store::WriteConfigRecord(
        [type](platform::RecordView r) { r.SetU8(store::cfgoff::kCalendarByte, type); });
  }
  void SetConfiguredCalendarFolder(const std::string& folder) {
    auto& cfg = store::Config();
    // Holds the configuration's own mutex until the function returns, so the folder is not changed
    // under a concurrent reader that takes the same lock.
    std::unique_lock l(cfg.mu);
    cfg.calendarFolder = folder;
  }
  // Writes <install>calendar\calendar.dat and loads the default file.
  CalendarSettings Load(const std::string& contents) {
    // The file must be in place before the load. Nothing is reset here, so a second call in one
    // test starts from the state the first one left.
    dir.write("calendar/calendar.dat", contents);
    store::LoadCalendarSettings("");
    return GetCalendarSettings();
  }

  testsupport::TempDir dir;
};

TEST_F(CalendarTest, ValuesReadFromTheFile) {
  struct Case {
    std::string file;
    std::function<void(const CalendarSettings&)> check;
  };
  // Key names match in any letter case. Cache is capped at 1024, so 5000 loads as 1024 while 100
  // stays. A value ends at a second equals sign, and text is cut at 255 characters. An empty value
  // leaves the earlier CalendarSender standing, and lines with an unknown key or no equals sign
  // are skipped.
  const std::vector<Case> cases = {
      {"", [](const CalendarSettings& s) {
         // Missing keys keep the initial values; ODBCCursors is reset to on.
         EXPECT_EQ(s.ConnectionString, "QuorvelCalendar");
         EXPECT_EQ(s.Cache, 64);
         EXPECT_TRUE(s.AutoCreate);
         EXPECT_TRUE(s.CalendarAnonymous);
         EXPECT_FALSE(s.syntax.MagicQuotes);
         EXPECT_TRUE(s.syntax.ODBCCursors);
       }},
      {"cache=5000\r\n", [](const CalendarSettings& s) { EXPECT_EQ(s.Cache, 1024); }},
      {"CACHE=100\r\n", [](const CalendarSettings& s) { EXPECT_EQ(s.Cache, 100); }},
      {"ConnectionString=db.sqlite=extra\r\n",
       [](const CalendarSettings& s) { EXPECT_EQ(s.ConnectionString, "db.sqlite"); }},
      {"MagicQuotes=yes\r\nODBCCursors=0\r\n",
       [](const CalendarSettings& s) {
         EXPECT_FALSE(s.syntax.MagicQuotes);
         EXPECT_FALSE(s.syntax.ODBCCursors);
       }},
      {"magicquotes=1\r\nAutoCreate=2\r\nCalendarAnonymous=0\r\n",
       [](const CalendarSettings& s) {
         // Only 1 switches a flag on: AutoCreate=2 gives false although its initial value is true.
         EXPECT_TRUE(s.syntax.MagicQuotes);
         EXPECT_FALSE(s.AutoCreate);
         EXPECT_FALSE(s.CalendarAnonymous);
       }},
      // The connection's type 3 sets MagicQuotes and ODBCCursors whatever the file says.
      {"MagicQuotes=0\r\nODBCCursors=0\r\nConnectionString=a;b;c;d;3|rest\r\n",
       [](const CalendarSettings& s) {
         // The type is the fifth field between semicolons, taken from the text before the first
         // bar: a;b;c;d;3|rest gives 3.
         EXPECT_TRUE(s.syntax.MagicQuotes);
         EXPECT_TRUE(s.syntax.ODBCCursors);
         EXPECT_EQ(s.databaseType, 3);
       }},
      // Another type resets both to their reset values.
      {"MagicQuotes=1\r\nODBCCursors=0\r\nConnectionString=a;b;c;d;5\r\n",
       [](const CalendarSettings& s) {
         EXPECT_FALSE(s.syntax.MagicQuotes);
         EXPECT_TRUE(s.syntax.ODBCCursors);
       }},
      // A type in a later "|" part does not count.
      {"MagicQuotes=1\r\nConnectionString=a;b|c;d;e;f;3\r\n",
       [](const CalendarSettings& s) {
         // Before the bar there are only two fields, a and b, so no type is found and the file's
         // MagicQuotes=1 stands.
         EXPECT_TRUE(s.syntax.MagicQuotes);
         EXPECT_EQ(s.databaseType, 0);
       }},
      {"CalendarSender=x@y.test\nCalendarSender=\nno equals sign\nUnknown=1\n",
       [](const CalendarSettings& s) { EXPECT_EQ(s.CalendarSender, "x@y.test"); }},
      {"CalendarFrom=" + std::string(300, 'f') + "\r\n",
       [](const CalendarSettings& s) { EXPECT_EQ(s.CalendarFrom, std::string(255, 'f')); }},
      {" CalendarSourceDSN = src \r\nCalendarDestDSN=dst\r\n",
       [](const CalendarSettings& s) {
         EXPECT_EQ(s.CalendarSourceDSN, "src");
         EXPECT_EQ(s.CalendarDestDSN, "dst");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without a reset for each case, keys missing from one file would keep the values of the case
    // before, such as Cache=1024.
    core::ResetLibraryState();
    store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
    c.check(Load(c.file));
  }
}

TEST_F(CalendarTest, ConfigurationByteGivesTheTypeUnlessTheConnectionNamesOne) {
  SetCalendarByte(3);
  CalendarSettings s = Load("MagicQuotes=0\r\n");
  EXPECT_EQ(s.databaseType, 3);
  EXPECT_TRUE(s.syntax.MagicQuotes);

  // The configuration byte is still 3 here, but the connection's fifth field, 7, wins. As 7 is not
  // 3, MagicQuotes goes back to off despite the file.
  s = Load("MagicQuotes=1\r\nConnectionString=a;b;c;d;7\r\n");
  EXPECT_EQ(s.databaseType, 7);
  EXPECT_FALSE(s.syntax.MagicQuotes);
}

TEST_F(CalendarTest, CalendarAndAttachmentsFolders) {
  CalendarSettings s = Load("");
  EXPECT_EQ(s.calendarFolder, dir.winPath() + "calendar\\");
  EXPECT_EQ(s.attachmentsFolder, dir.winPath() + "calendar\\attachments\\");

  struct Case {
    std::string attachments, expected;
  };
  // A relative name is joined to the calendar folder and gets no closing backslash. A path that
  // starts with a drive, a backslash or a slash is kept as it is, with a backslash added unless it
  // already ends in one.
  const std::vector<Case> cases = {
      {"files", dir.winPath() + "calendar\\files"},
      {"D:\\att", "D:\\att\\"},
      {"\\srv\\att\\", "\\srv\\att\\"},
      {"/srv/att", "/srv/att\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Load("CalendarAttachments=" + c.attachments + "\r\n").attachmentsFolder, c.expected)
        << c.attachments;

  // path.dat's calendar folder wins over the installation folder.
  SetConfiguredCalendarFolder(dir.winPath() + "cal");
  // The earlier calendar.dat still exists in the installation folder without a Cache key, so
  // reading 12 shows which file was used.
  dir.write("cal/calendar.dat", "Cache=12\r\n");
  store::LoadCalendarSettings("");
  s = GetCalendarSettings();
  EXPECT_EQ(s.calendarFolder, dir.winPath() + "cal\\");
  EXPECT_EQ(s.Cache, 12);
}

TEST_F(CalendarTest, SaveWritesTheElevenKeysAndLoadGivesThemBack) {
  CalendarSettings s;
  s.syntax.MagicQuotes = true;
  s.syntax.ODBCCursors = false;
  s.AutoCreate = false;
  // This connection has no type field, so the two syntax flags come back from the file instead of
  // being overridden.
  s.ConnectionString = "cal.sqlite";
  s.CalendarSender = "sender@example.test";
  s.CalendarFrom = "Calendar <cal@example.test>";
  s.CalendarAnonymous = false;
  s.CalendarAttachments = "att\\";
  s.Cache = 512;
  s.CalendarSourceDSN = "source";
  s.CalendarDestDSN = "dest";
  store::SetCalendarSettings(s);

  // The calendar folder does not exist yet: the save creates it.
  store::SaveCalendarSettings("");
  // Compares the exact text: key order, CRLF endings, flags as 1 or 0, and the attachments folder
  // as entered, not resolved to a full path.
  EXPECT_EQ(dir.read("calendar/calendar.dat"),
            "MagicQuotes=1\r\nODBCCursors=0\r\nAutoCreate=0\r\nConnectionString=cal.sqlite\r\n"
            "CalendarSender=sender@example.test\r\nCalendarFrom=Calendar <cal@example.test>\r\n"
            "CalendarAnonymous=0\r\nCalendarAttachments=att\\\r\nCache=512\r\n"
            "CalendarSourceDSN=source\r\nCalendarDestDSN=dest\r\n");

  // Clears the settings in memory, so the values checked below can only come from the saved file.
  core::ResetLibraryState();
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  store::LoadCalendarSettings("");
  const CalendarSettings r = GetCalendarSettings();
  EXPECT_TRUE(r.syntax.MagicQuotes);
  EXPECT_FALSE(r.syntax.ODBCCursors);
  EXPECT_FALSE(r.AutoCreate);
  EXPECT_EQ(r.ConnectionString, s.ConnectionString);
  EXPECT_EQ(r.CalendarSender, s.CalendarSender);
  EXPECT_EQ(r.CalendarFrom, s.CalendarFrom);
  EXPECT_FALSE(r.CalendarAnonymous);
  EXPECT_EQ(r.CalendarAttachments, s.CalendarAttachments);
  EXPECT_EQ(r.Cache, 512);
  EXPECT_EQ(r.CalendarSourceDSN, s.CalendarSourceDSN);
  EXPECT_EQ(r.CalendarDestDSN, s.CalendarDestDSN);
  EXPECT_EQ(r.attachmentsFolder, dir.winPath() + "calendar\\att\\");
}

TEST_F(CalendarTest, SaveToANamedFileThatCannotBeCreatedDoesNothing) {
  // A plain file stands where the parent folder would have to be, so neither folder nor file can
  // be created.
  dir.write("blocker", "a file where a folder should be");
  EXPECT_NO_THROW(store::SaveCalendarSettings(dir.winPath() + "blocker\\calendar.dat"));
  EXPECT_EQ(dir.read("blocker"), "a file where a folder should be");
}

TEST_F(CalendarTest, ReplyHeaderAndRecords) {
  std::string reply = "Name&EMAIL&Note&&ignored\r\nAnna+B&anna%40x.test&a%26b\r\nlast&x";
  store::THeaderIndexList list;
  // Parsing changes both arguments: the list gets the lowercased names up to the first empty one,
  // which is why "ignored" is left out, and the header line is removed from the reply. Rows stay
  // encoded, and a last row without a line ending gains CRLF.
  ASSERT_TRUE(store::ParseGroupWareReply(reply, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "name");
  EXPECT_EQ(list[1].name, "email");
  EXPECT_EQ(list[2].name, "note");
  EXPECT_EQ(list[2].index, 2);
  EXPECT_EQ(reply, "Anna+B&anna%40x.test&a%26b\r\nlast&x\r\n");

  const std::string record = "Anna+B&anna%40x.test&a%26b";
  struct Case {
    std::string name, expected;
  };
  const std::vector<Case> cases = {
      {"NAME", "Anna B"}, {"email", "anna@x.test"}, {"note", "a&b"}, {"ignored", ""}, {"x", ""},
  };
  // Fields are split at the ampersand before decoding, so a%26b stays one field and becomes a&b.
  // The "stale" start value shows that an unknown name empties the output.
  for (const Case& c : cases) {
    std::string v = "stale";
    store::GetReplyField(record, c.name, list, v);
    EXPECT_EQ(v, c.expected) << c.name;
  }
  // A record with fewer fields than the header: the missing one is empty.
  std::string v = "stale";
  store::GetReplyField("only", "note", list, v);
  EXPECT_EQ(v, "");

  // An empty first name means no header. The call fails and also clears the three entries left
  // from the earlier parse.
  std::string noHeader = "&a\nrow";
  EXPECT_FALSE(store::ParseGroupWareReply(noHeader, list));
  EXPECT_TRUE(list.empty());
}

TEST_F(CalendarTest, DropFirstLine) {
  struct Case {
    std::string text;
    bool ensure;
    std::string expected;
  };
  // The flag asks for a closing line ending: "b" becomes "b" plus CRLF, while "b" with a bare line
  // feed is left alone. Text without a line feed counts as one line and is dropped whole, and an
  // empty result gets no ending.
  const std::vector<Case> cases = {
      {"a\nb", false, "b"},
      {"a\nb", true, "b\r\n"},
      {"a\r\nb\n", true, "b\n"},
      {"no line feed", true, ""},
      {"a\n", true, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    store::DropFirstLine(t, c.ensure);
    EXPECT_EQ(t, c.expected) << c.text;
  }
}

TEST_F(CalendarTest, RandomHexIdIsHexAndNotDerivedFromTheClock) {
  // With time standing still, an identifier computed from the clock alone would repeat.
  platform::SetFixedUnixTime(1700000000.0);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id;
    store::GenerateRandomHexID(id);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The set drops duplicates, so it reaches 50 entries only if every identifier differs.
    seen.insert(id);
  }
  // The same instant, fifty different identifiers.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
