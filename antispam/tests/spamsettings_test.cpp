/*
 * Exercises loading and saving of the anti-spam settings through LoadOrSaveSpamSettings, where
 * mode 0 reads a file into the settings shared by the library and mode 1 writes them out. The
 * tests put small files into a temporary folder, read them, and then look at the held values, at
 * one key's formatted text or at the saved lines by position. Because the settings are
 * library-wide state, the fixture resets them around each test, and loops over cases reset them
 * again. The last test takes copies on a second thread while reloads run.
 */
#include "antispam/spamsettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "store/config.h"
#include "testsupport/tempdir.h"

namespace {

using antispam::GetSpamSettings;
using antispam::LoadOrSaveSpamSettings;

// A final line break adds no empty element, so "a\r\nb\r\n" gives two lines and the counts below
// are counts of keys. A lone LF does not split and would stay inside a line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Gives the text a save would use for one key, without going through a file. An unknown key is
// reported as a failure here and returns whatever the formatter left in the string.
std::string Formatted(const std::string& key) {
  std::string v;
  EXPECT_TRUE(antispam::FormatSpamSetting(GetSpamSettings(), key, v)) << key;
  return v;
}

class SpamSettingsTest : public ::testing::Test {
 protected:
  // Reset on both sides: before, so that values left by an earlier test cannot leak in, and after,
  // so that this test's values do not reach the next one.
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }

  // Writes spam.dat into the temp folder and reads it.
  void Read(const std::string& contents, const std::string& name = "spam.dat") {
    // The file must exist before the load, because loading a missing file is accepted silently and
    // would leave the old values to be checked.
    dir.write(name, contents);
    LoadOrSaveSpamSettings(dir.winPath() + name, 0);
  }
  std::string Save(const std::string& name = "out.dat") {
    LoadOrSaveSpamSettings(dir.winPath() + name, 1);
    return dir.read(name);
  }

  testsupport::TempDir dir;
};

TEST_F(SpamSettingsTest, WriteGivesEveryKeyInOrderWithItsCanonicalDefault) {
  const std::vector<std::string> lines = SplitCrLf(Save());
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(lines.front(), "SpamBayesian=1");
  EXPECT_EQ(lines.back(), "SpamHashExpire=360");
  // Positions count from zero, so {3, ...} is the fourth line. Adding, removing or moving a key
  // shifts every later index here and in the other tests that pick lines by number.
  const std::vector<std::pair<size_t, std::string>> expected = {
      {3, "SpamPercentage=90"},
      {5, "AddSubjectString=[Spam]"},
      {14, "IndexUsers="},
      {16, "WordStopList=fw;re"},
      {23, "SpamIMAPFolder=Spam"},
      {27, "SpamMaxThreads=8"},
      {28, "SkipIndexingForCharsets=gb2312;big5"},
      {33, "SpamUpdateTime=0:00"},
      {53, "SpamChallengeConnection=QuorvelSpamChallenge"},
      {54, "SpamChallengeEmailFrom=<>"},
      {72, "SpamAssassinMaxScore=10"},
      {76, "SAQuarantineScore=7.00"},
      {79, "SAScoreValue=3.00"},
      {96, "SpamBlankMailScore=1.00"},
  };
  for (const auto& [index, line] : expected) EXPECT_EQ(lines[index], line) << index;
  // The file ends with a line break after the last key.
  EXPECT_EQ(dir.read("out.dat").substr(dir.read("out.dat").size() - 2), "\r\n");
}

TEST_F(SpamSettingsTest, ValuesAreReadByTheirKind) {
  struct Case {
    std::string line, key, written;
  };
  // Some conversions need a look at the numbers: 258 is kept in 8 bits, giving 258 - 256 = 2, and
  // -1 in an unsigned 32-bit value becomes 4294967295. Scores accept a comma or a point, and flags
  // are on only for 1, so both 2 and "yes" are written as 0.
  const std::vector<Case> cases = {
      {"SpamBayesian=2", "SpamBayesian", "0"},
      {"SpamBayesian= 1 ", "SpamBayesian", "1"},
      {"SpamBayesianNoTag=yes", "SpamBayesianNoTag", "0"},
      {"spamupdateurl=a=b", "SpamUpdateURL", "a=b"},
      {"IndexUsers=Anna, Bert", "IndexUsers", "anna,bert"},
      {"WordStopList=FW; Re ;AW", "WordStopList", "fw;re;aw"},
      {"SkipIndexingForCharsets=GB2312; Big5", "SkipIndexingForCharsets", "GB2312;Big5"},
      {"SpamPercentage=70", "SpamPercentage", "70"},
      {"SpamAssassinMaxScore=15", "SpamAssassinMaxScore", "15"},
      {"SAQuarantineScore=6,5", "SAQuarantineScore", "6.50"},
      {"SAQuarantineScore=6.5", "SAQuarantineScore", "6.50"},
      {"SADeleteScore=-2,25", "SADeleteScore", "-2.25"},
      {"OutgoingRules=258", "OutgoingRules", "2"},
      {"SpamMaxThreads=$10", "SpamMaxThreads", "16"},
      {"SpamMaxThreads=0x1F", "SpamMaxThreads", "31"},
      {"SpamMaxThreads=-5x", "SpamMaxThreads", "5"},
      {"SpamChallengeLocalDomains=-3", "SpamChallengeLocalDomains", "-3"},
      {"DeleteSpamMailOlder=-1", "DeleteSpamMailOlder", "4294967295"},
      {"SpamUpdateTime=7:05", "SpamUpdateTime", "7:05"},
      {"SpamUpdateTime=23:59", "SpamUpdateTime", "23:59"},
      {"SpamUpdateTime=12", "SpamUpdateTime", "12:00"},
      {"SpamHashThreshold=", "SpamHashThreshold", "10"},   // empty: no change
      {"SpamHashThreshold", "SpamHashThreshold", "10"},    // no "=": no change
      {"  SPAMIMAPFOLDER = Junk Mail ", "SpamIMAPFolder", "Junk Mail"},
  };
  for (const Case& c : cases) {
    // Without a reset, a line that is meant to change nothing, such as "SpamHashThreshold=", would
    // show the value of an earlier case instead of the default 10.
    core::ResetLibraryState();
    Read(c.line + "\r\n");
    EXPECT_EQ(Formatted(c.key), c.written) << c.line;
  }
}

TEST_F(SpamSettingsTest, HeldFormsOfTheConvertedKinds) {
  Read("IndexUsers=Anna, Bert\r\nSpamPercentage=70\r\nSpamAssassinMaxScore=15\r\n"
       "SAQuarantineScore=6,5\r\nSpamAssassinMaxScore=99999999999\r\n");
  const antispam::SpamSettings s = GetSpamSettings();
  // The held list is lower-cased, has no blanks and carries a semicolon at both ends; the written
  // form drops the outer ones.
  EXPECT_EQ(s.IndexUsers, ";anna,bert;");
  // The file holds whole percent and memory a fraction, so 70 becomes 0.70 and is multiplied back
  // when written.
  EXPECT_DOUBLE_EQ(s.SpamPercentage, 0.70);
  EXPECT_DOUBLE_EQ(s.SAQuarantineScore, 6.5);
  // A later line wins; a value past the 32-bit range saturates, never wraps.
  EXPECT_EQ(s.SpamAssassinMaxScore, 2147483647);
}

TEST_F(SpamSettingsTest, ReadingKeepsWhatTheFileDoesNotSet) {
  Read("SpamMaxThreads=3\r\nSpamChallenge=1\r\nAddSubjectString=[JUNK]\r\n");
  // The second file sets one key only. The three values from the first file must outlive it, which
  // shows that a read merges into the current settings and does not start again from defaults.
  Read("SAScore=0\r\n", "second.dat");
  const antispam::SpamSettings s = GetSpamSettings();
  EXPECT_FALSE(s.SAScore);
  EXPECT_EQ(s.SpamMaxThreads, 3);
  EXPECT_TRUE(s.SpamChallenge);
  EXPECT_EQ(s.AddSubjectString, "[JUNK]");
  EXPECT_TRUE(s.SpamBayesian);  // default untouched

  // A missing file changes nothing either.
  LoadOrSaveSpamSettings(dir.winPath() + "missing.dat", 0);
  EXPECT_EQ(antispam::SpamMaxThreads(), 3);
}

TEST_F(SpamSettingsTest, LinesEndingInLfOnlyAndUnknownKeys) {
  // The last line has no line break at all and must still be read. It also repeats a key, so 4
  // replaces 2.
  Read("# comment\nNoSuchKey=5\n\nSpamGLActive=1\nSpamMaxThreads=2\nSpamMaxThreads=4");
  EXPECT_TRUE(antispam::SpamGLActive());
  EXPECT_EQ(antispam::SpamMaxThreads(), 4);
}

TEST_F(SpamSettingsTest, InvalidUpdateTimeStopsTheReadKeepingEarlierLines) {
  for (const std::string bad : {"25:00", "7:60", "-1:00"}) {
    core::ResetLibraryState();
    dir.write("spam.dat", "SpamMaxThreads=5\r\nSpamUpdateTime=" + bad + "\r\nSpamGLActive=1\r\n");
    // Set beforehand so that the check below can tell that a read which throws still clears the
    // mark.
    antispam::SetSpamAssassinRulesLoaded(true);
    EXPECT_THROW(LoadOrSaveSpamSettings(dir.winPath() + "spam.dat", 0),
                 antispam::SpamSettingsError)
        << bad;
    // Lines take effect in file order up to the bad one: the thread count before it is kept, while
    // SpamGLActive after it is never reached and stays off.
    EXPECT_EQ(antispam::SpamMaxThreads(), 5) << bad;
    EXPECT_FALSE(antispam::SpamGLActive()) << bad;
    EXPECT_FALSE(antispam::SpamAssassinRulesLoaded()) << bad;
  }
}

TEST_F(SpamSettingsTest, ReadThenWriteNormalisesAndRoundTrips) {
  Read("saquarantinescore=6,5\r\nIndexUsers=;Anna; Bert;\r\nSpamUpdateTime=7:5\r\n"
       "SpamPercentage=33\r\nSpamGLResponse=450 try later\r\nSpamGLMode=3\r\n");
  // The input uses odd case, a decimal comma, outer semicolons and a one-digit minute, so the
  // first save has to bring each of them to its standard form.
  const std::string first = Save("first.dat");
  const std::vector<std::string> lines = SplitCrLf(first);
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_EQ(lines[76], "SAQuarantineScore=6.50");
  EXPECT_EQ(lines[14], "IndexUsers=anna;bert");
  EXPECT_EQ(lines[33], "SpamUpdateTime=7:05");
  EXPECT_EQ(lines[3], "SpamPercentage=33");

  // A fresh library reading the written file writes it back unchanged.
  core::ResetLibraryState();
  // The reset above matters: without it the values would still be in memory, and the second save
  // would match even if this read did nothing.
  LoadOrSaveSpamSettings(dir.winPath() + "first.dat", 0);
  EXPECT_EQ(Save("second.dat"), first);
}

TEST_F(SpamSettingsTest, WriteReplacesTheFileWholeAndNeedsTheFolder) {
  // If the save wrote over the old bytes without cutting the file, a leftover run of x would show
  // up as an extra line after the 102 keys.
  dir.write("spam.dat", std::string(10000, 'x'));
  LoadOrSaveSpamSettings(dir.winPath() + "spam.dat", 1);
  EXPECT_EQ(SplitCrLf(dir.read("spam.dat")).size(), 102u);
  // No temporary file is left beside it (the lock file stays).
  size_t entries = 0;
  // The lock file is left out of the count because it remains after a save. Any other entry
  // besides spam.dat would be a leftover.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (!platform::IsLockFileName(e.path().filename().string())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A missing folder: nothing is written, and the result says so.
  EXPECT_FALSE(LoadOrSaveSpamSettings(dir.winPath() + "nofolder\\spam.dat", 1));
  EXPECT_FALSE(dir.exists("nofolder"));
}

TEST_F(SpamSettingsTest, ScoresAreWrittenWithAPointAndTwoDecimals) {
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
    // 4.125 is exact in binary and lies halfway between two results. The expected 4.13 means
    // halves round away from zero here, whereas a plain printf with two decimals commonly gives
    // 4.12.
    s.SAScoreValue = 4.125;
    s.SpamHashScore = -0.5;
    s.CharsetSpamScore = 12;
  });
  const std::vector<std::string> lines = SplitCrLf(Save());
  EXPECT_EQ(lines[79], "SAScoreValue=4.13");
  EXPECT_EQ(lines[98], "SpamHashScore=-0.50");
  EXPECT_EQ(lines[88], "CharsetSpamScore=12.00");
}

TEST_F(SpamSettingsTest, ReadClearsTheRulesLoadedMarkWriteDoesNot) {
  antispam::SetSpamAssassinRulesLoaded(true);
  // A save between setting the mark and checking it must leave it alone. The read that follows
  // clears it even though its file does not exist.
  Save();
  EXPECT_TRUE(antispam::SpamAssassinRulesLoaded());
  LoadOrSaveSpamSettings(dir.winPath() + "missing.dat", 0);
  EXPECT_FALSE(antispam::SpamAssassinRulesLoaded());
}

TEST_F(SpamSettingsTest, EmptyPathUsesTheConfiguredOrTheInstallationSpamFolder) {
  // No anti-spam folder in path.dat: <install>spam\spam.dat.
  store::SetFolders(dir.winPath(), dir.winPath() + "config\\");
  // The value 2 differs from the default of 8, so finding it proves that this file was the one
  // read.
  dir.write("spam/spam.dat", "SpamMaxThreads=2\r\n");
  LoadOrSaveSpamSettings("", 0);
  EXPECT_EQ(antispam::SpamFolder(), dir.winPath() + "spam\\");
  EXPECT_EQ(antispam::SpamMaxThreads(), 2);

  // path.dat names one (without a trailing backslash): that folder.
  {
    auto& cfg = store::Config();
    // The lock lives only in this block, so it is released before the next load runs.
    std::unique_lock l(cfg.mu);
    cfg.spamFolder = dir.winPath() + "other";
  }
  dir.write("other/spam.dat", "SpamMaxThreads=6\r\n");
  LoadOrSaveSpamSettings("", 0);
  // The folder was configured without its trailing backslash, and the getter returns it with one.
  EXPECT_EQ(antispam::SpamFolder(), dir.winPath() + "other\\");
  EXPECT_EQ(antispam::SpamMaxThreads(), 6);

  // Mode 1 with the default file writes there.
  antispam::SetSpamChallengeConnection("challenge.sqlite");
  LoadOrSaveSpamSettings("", 1);
  EXPECT_NE(dir.read("other/spam.dat").find("SpamChallengeConnection=challenge.sqlite\r\n"),
            std::string::npos);
}

// Checks run on other threads while a reload replaces the values: every
// copy they take is the whole of one file or the whole of the other.
TEST_F(SpamSettingsTest, ReadersSeeOneWholeLoadAtATime) {
  // Each file pairs one long and one short string, in opposite order. A copy mixing the two loads
  // would have two long or two short values and match neither pattern.
  dir.write("a.dat", "AddSubjectString=[AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA]\r\nSpamIMAPFolder=A\r\n");
  dir.write("b.dat", "AddSubjectString=[B]\r\nSpamIMAPFolder=BBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\r\n");
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      const antispam::SpamSettings s = GetSpamSettings();
      const bool a = s.AddSubjectString.size() > 10 && s.SpamIMAPFolder == "A";
      const bool b = s.AddSubjectString == "[B]" && s.SpamIMAPFolder.size() > 10;
      // The reader may take copies before the first load has finished, so the default subject text
      // counts as valid too.
      const bool initial = s.AddSubjectString == "[Spam]";
      if (!a && !b && !initial) ++mixed;
    }
  });
  // Even rounds load a.dat and odd rounds b.dat, so each load replaces both strings.
  for (int i = 0; i < 300; ++i)
    LoadOrSaveSpamSettings(dir.winPath() + (i % 2 ? "b.dat" : "a.dat"), 0);
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
