// The earlier build's spam.dat and folder learning beside the current
// build's, on the same files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "antispam/spamlearn.h"
#include "antispam/spamsettings.h"
#include "core/mime.h"
#include "core/state.h"
#include "core/strings.h"
#include "earlier/library.h"
#include "earlier/spam.h"
#include "testsupport/child.h"
#include "testsupport/installation.h"
#include "testsupport/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Key -> value of every "Key=Value" line of a file, and the keys in order.
std::map<std::string, std::string> Lines(const std::string& text, std::vector<std::string>* order = nullptr) {
  // The map keeps the last value of a repeated key, while the vector records each occurrence. A
  // test that must notice a key written twice therefore has to count the vector and not the map.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // A last line without CRLF runs to the end of the text. The next start then lies two past the
    // size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    const size_t eq = line.find('=');
    // Lines without "=" are dropped. Only the first "=" splits, so a value may contain more of
    // them, and neither key nor value is trimmed.
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
    if (order) order->push_back(line.substr(0, eq));
  }
  return out;
}

// The check inside is non-fatal: a key the formatter refuses is reported by name and the test goes
// on with whatever text v holds.
std::string Current(const std::string& key) {
  std::string v;
  EXPECT_TRUE(antispam::FormatSpamSetting(antispam::GetSpamSettings(), key, v)) << key;
  return v;
}
// Uses the same formatter as Current() on the settings the earlier build reports, so a difference
// between the two texts comes from the values and not from the formatting.
std::string Earlier(const std::string& key) {
  std::string v;
  EXPECT_TRUE(antispam::FormatSpamSetting(earlier::GetSpamSettings(), key, v)) << key;
  return v;
}

class EarlierSpamTest : public ::testing::Test {
 protected:
  // The settings outlive a test because they belong to the process, so they are reset here before
  // the next test starts.
  void TearDown() override { core::ResetLibraryState(); }
  // winPath() already ends in a separator, so the name is simply appended. The tests write the
  // file through dir by its relative name and hand the library this Windows-style path to the same
  // file.
  std::string File(const std::string& name = "spam.dat") { return dir.winPath() + name; }
  testsupport::TempDir dir;
};

// Reads the defaults of both builds after a reset, without loading a file first. Rows such as
// SpamPercentage, equal in both, show that a difference is confined to the keys that list one.
TEST_F(EarlierSpamTest, BuiltInValuesBesideTheCurrentOnes) {
  struct Row {
    const char* key;
    const char* earlierValue;
    const char* currentValue;
  };
  const Row rows[] = {
      {"SpamAssassinMarked", "0", "1"},
      {"SpamHTMLPartsOnlyScore", "3.00", "2.00"},
      {"SpamHTMLExternalURLScore", "3.00", "2.00"},
      {"SpamHTMLNoTextScore", "3.00", "2.00"},
      {"SpamHTMLScriptScore", "3.00", "2.00"},
      {"SpamHTMLEqualScore", "3.00", "2.00"},
      {"SpamHTMLOtherFiltersScore", "3.00", "2.00"},
      {"SpamBlankMailScore", "3.00", "1.00"},
      {"SpamPercentage", "90", "90"},
      {"AddSubjectString", "[Spam]", "[Spam]"},
      {"CharsetSpamScore", "3.00", "3.00"},
  };
  // The current values are all read before the earlier reset, because that reset replaces the
  // defaults in the settings both builds share.
  core::ResetLibraryState();
  for (const Row& r : rows) EXPECT_EQ(Current(r.key), r.currentValue) << r.key;
  earlier::ResetEarlierState();
  for (const Row& r : rows) EXPECT_EQ(Earlier(r.key), r.earlierValue) << r.key;
  // A file that names none of them leaves them so.
  dir.write("spam.dat", "SpamBayesian=0\r\n");
  // Mode 0 loads the file and mode 1 saves it. SpamBayesian proves that the file was really read,
  // so the unchanged 3.00 is not just the result of a load that did nothing.
  earlier::LoadOrSaveSpamSettings(File(), 0);
  EXPECT_EQ(Earlier("SpamHTMLScriptScore"), "3.00");
  EXPECT_EQ(Earlier("SpamBayesian"), "0");
}

TEST_F(EarlierSpamTest, LinesAsEachBuildReadsThem) {
  struct Row {
    const char* line;
    const char* key;
    // An empty string here means that the earlier build does not know the key, and the loop then
    // takes another check.
    const char* earlierValue;
    const char* currentValue;
  };
  // Both builds trim the ends of a value and match keys without regard to case. They differ inside
  // the value: the earlier one reduces "Junk  Mail" with two blanks to "Junk Mail" with one, and
  // the current one keeps both blanks.
  const Row rows[] = {
      {"AddSubjectString=[Spam]   from   us", "AddSubjectString", "[Spam] from us", "[Spam]   from   us"},
      {"   SpamPercentage  =  85", "SpamPercentage", "85", "85"},
      {"spamimapfolder = Junk  Mail ", "SpamIMAPFolder", "Junk Mail", "Junk  Mail"},
      {"SpamMaxText=   ", "SpamMaxText", "4", "4"},  // an empty value clears nothing
      {"SpamMaxText", "SpamMaxText", "4", "4"},      // no "=": no value
      {"Spam MaxText=9", "SpamMaxText", "4", "4"},   // a blank inside the key
      {"SpamMaxThreads=3", "SpamMaxThreads", "", "3"},  // unknown to the earlier build
      {"SpamCustomLow=12", "SpamCustomLow", "12", "12"},
  };
  for (const Row& r : rows) {
    dir.write("spam.dat", std::string(r.line) + "\r\n");
    // Each build is reset before it loads, otherwise a value from the previous row or the other
    // build could pass for one read from this line.
    core::ResetLibraryState();
    antispam::LoadOrSaveSpamSettings(File(), 0);
    EXPECT_EQ(Current(r.key), r.currentValue) << r.line;
    earlier::ResetEarlierState();
    earlier::LoadOrSaveSpamSettings(File(), 0);
    // For a key the earlier build ignores, the field is compared with that of a freshly
    // constructed SpamSettings. The 3 the current build has just loaded must be gone after the
    // reset and must not come back from the file.
    if (*r.earlierValue) EXPECT_EQ(Earlier(r.key), r.earlierValue) << r.line;
    else EXPECT_EQ(earlier::GetSpamSettings().SpamMaxThreads, antispam::SpamSettings{}.SpamMaxThreads);
  }
  // The threshold itself: 85 is 0.85 in both.
  dir.write("spam.dat", "   SpamPercentage  =  85\r\n");
  // The file holds a percentage and the field a fraction. The formatted text is 85 again, so only
  // the field itself shows the division by 100.
  earlier::ResetEarlierState();
  earlier::LoadOrSaveSpamSettings(File(), 0);
  EXPECT_DOUBLE_EQ(earlier::GetSpamSettings().SpamPercentage, 0.85);
}

// Derives the expected key list from what the current build writes, less the keys in leftOut, so a
// key added to the current build must also be in leftOut or be written by the earlier build.
TEST_F(EarlierSpamTest, AFreshFileHoldsTheEightyFiveKeysInTheCurrentOrder) {
  core::ResetLibraryState();
  antispam::LoadOrSaveSpamSettings(File("current.dat"), 1);
  std::vector<std::string> currentOrder;
  Lines(dir.read("current.dat"), &currentOrder);
  // Counts the ordered vector, so a key written twice would show here although the map would hide
  // it.
  ASSERT_EQ(currentOrder.size(), static_cast<size_t>(antispam::kSpamKeyCount));

  earlier::ResetEarlierState();
  earlier::LoadOrSaveSpamSettings(File("earlier.dat"), 1);
  std::vector<std::string> earlierOrder;
  const auto values = Lines(dir.read("earlier.dat"), &earlierOrder);
  ASSERT_EQ(earlierOrder.size(), static_cast<size_t>(earlier::kEarlierSpamKeyCount));
  std::vector<std::string> expected;
  for (const std::string& k : currentOrder) {
    bool out = false;
    // Once a match is found, out stays true for the rest of the list.
    for (const std::string& l : earlier::SpamFileForm().leftOut) out = out || l == k;
    if (!out) expected.push_back(k);
  }
  EXPECT_EQ(earlierOrder, expected);
  EXPECT_EQ(values.at("SpamBlankMailScore"), "3.00");
  // This looks up the exact key. SpamBlankMail is also the beginning of SpamBlankMailScore, which
  // the earlier build does write.
  EXPECT_EQ(values.count("SpamBlankMail"), 0u);
  EXPECT_EQ(values.at("SpamAssassinMarked"), "0");
}

// One file saved by both builds in turn keeps every key of both.
TEST_F(EarlierSpamTest, AFileSavedByBothBuildsKeepsEveryKey) {
  // The current build writes every key with values of its own.
  core::ResetLibraryState();
  // The changed keys are of two kinds: some that the earlier build reads, such as
  // AddSubjectString, and some it does not know, such as SpamMaxThreads. Values away from the
  // defaults make a lost key visible after the round trip.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) {
    s.SpamMaxThreads = 3;
    s.SpamHashActive = true;
    s.SpamHashExpire = 77;
    s.SpamGLResponse = "450 later";
    s.SpamBlankMail = false;
    s.AddSubjectString = "[Junk]";
    s.SpamHTMLScriptScore = 5.5;
  });
  ASSERT_TRUE(antispam::LoadOrSaveSpamSettings(File(), 1));
  const auto written = Lines(dir.read("spam.dat"));
  ASSERT_EQ(written.size(), static_cast<size_t>(antispam::kSpamKeyCount));

  // The earlier build reads it, changes one value and saves.
  earlier::ResetEarlierState();
  // The reset has removed the current build's values from memory, so keys unknown to the earlier
  // build can survive its save only by being carried over from the file on disk.
  earlier::LoadOrSaveSpamSettings(File(), 0);
  EXPECT_EQ(Earlier("AddSubjectString"), "[Junk]");
  EXPECT_EQ(Earlier("SpamHTMLScriptScore"), "5.50");
  // The update goes through antispam and the save through earlier, which works because both use
  // the same settings in memory.
  antispam::UpdateSpamSettings([](antispam::SpamSettings& s) { s.SpamCustomLow = 11; });
  ASSERT_TRUE(earlier::LoadOrSaveSpamSettings(File(), 1));
  auto after = Lines(dir.read("spam.dat"));
  // The size has to be compared before the loop below, since operator[] adds an entry for each key
  // it does not find. A missing key then shows as an empty value instead of an exception.
  EXPECT_EQ(after.size(), written.size());
  for (const auto& [key, value] : written)
    EXPECT_EQ(after[key], key == "SpamCustomLow" ? "11" : value) << key;

  // The current build reads everything back, its seventeen keys included,
  // and its own rewrite again holds every key once.
  core::ResetLibraryState();
  // Loads after a reset, so what follows comes from the file the earlier build saved and not from
  // memory.
  antispam::LoadOrSaveSpamSettings(File(), 0);
  const antispam::SpamSettings s = antispam::GetSpamSettings();
  EXPECT_EQ(s.SpamMaxThreads, 3);
  EXPECT_TRUE(s.SpamHashActive);
  EXPECT_EQ(s.SpamHashExpire, 77);
  EXPECT_EQ(s.SpamGLResponse, "450 later");
  EXPECT_FALSE(s.SpamBlankMail);
  EXPECT_EQ(s.SpamCustomLow, 11);
  antispam::UpdateSpamSettings([](antispam::SpamSettings& v) { v.SpamCustomLow = 12; });
  ASSERT_TRUE(antispam::LoadOrSaveSpamSettings(File(), 1));
  after = Lines(dir.read("spam.dat"));
  EXPECT_EQ(after.size(), written.size());
  EXPECT_EQ(after["SpamCustomLow"], "12");
  EXPECT_EQ(after["SpamHashExpire"], "77");
}

// Two processes, one of each build, save the same file over and over, each
// changing a key of its own: neither loses the other's value, and the keys
// only the current build knows survive every earlier save.
TEST_F(EarlierSpamTest, TwoProcessesOfBothBuildsSaveOneFile) {
  // The complete file is written before the processes start, so both begin with every key of the
  // current build on disk.
  core::ResetLibraryState();
  ASSERT_TRUE(antispam::LoadOrSaveSpamSettings(File(), 1));
  constexpr int kRounds = 40;
  // Each process returns its number of failed saves, at most 40, and the parent expects 0 from
  // both.
  const std::vector<int> codes = testsupport::RunTogether(2, [&](int who) {
    int bad = 0;
    if (who == 0) {
      core::ResetLibraryState();
      antispam::LoadOrSaveSpamSettings(File(), 0);
      for (int i = 1; i <= kRounds; ++i) {
        // This process loaded SpamCustomHigh once, before the loop, and its copy grows stale while
        // the other one saves. A save that wrote back every value from memory would undo the other
        // process's changes.
        antispam::UpdateSpamSettings([i](antispam::SpamSettings& v) { v.SpamMaxThreads = i; });
        if (!antispam::LoadOrSaveSpamSettings(File(), 1)) ++bad;
      }
    } else {
      earlier::ResetEarlierState();
      earlier::LoadOrSaveSpamSettings(File(), 0);
      for (int i = 1; i <= kRounds; ++i) {
        antispam::UpdateSpamSettings([i](antispam::SpamSettings& v) { v.SpamCustomHigh = 100 + i; });
        if (!earlier::LoadOrSaveSpamSettings(File(), 1)) ++bad;
      }
    }
    return bad;
  });
  EXPECT_EQ(codes, std::vector<int>({0, 0}));
  const auto lines = Lines(dir.read("spam.dat"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(antispam::kSpamKeyCount));
  // Whichever process finishes last, the file must end with the last value of each: 40 for
  // SpamMaxThreads and 100 + 40 = 140 for SpamCustomHigh.
  EXPECT_EQ(lines.at("SpamMaxThreads"), std::to_string(kRounds));
  EXPECT_EQ(lines.at("SpamCustomHigh"), std::to_string(100 + kRounds));
}

TEST_F(EarlierSpamTest, StrictIntegersBesideTheLenientReading) {
  struct Row {
    const char* text;
    bool strictFails;
    int32_t value;  // both readings when the strict one succeeds, else the lenient one
  };
  // A leading blank, a sign and the hexadecimal prefixes "$" and "0x" are accepted by both
  // readings, so "$1F" is 16 + 15 = 31. Anything after the digits, even one blank, fails the
  // strict reading, while the lenient one keeps the number in front: "12abc" gives 12.
  const Row rows[] = {
      {"1", false, 1},      {"0", false, 0},        {" -7", false, -7},   {"+3", false, 3},
      {"$1F", false, 31},   {"0x10", false, 16},    {"word", true, 0},    {"1 ", true, 1},
      {"12abc", true, 12},  {"", true, 0},          {"-", true, 0},       {"0x", true, 0},
      {"1.5", true, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(core::StrToNum(r.text), r.value) << r.text;
    if (r.strictFails) {
      EXPECT_THROW(earlier::StrToNumStrict(r.text), earlier::ConversionError) << r.text;
    } else {
      EXPECT_EQ(earlier::StrToNumStrict(r.text), r.value) << r.text;
    }
  }
}

// A word in an existing mark: the current build reads it as 0 and goes on;
// the earlier build stops the run there and says so.
TEST_F(EarlierSpamTest, AWordInAMarkStopsTheEarlierRunAndIsReported) {
  const std::string good = "Subject: g\r\n\r\nbody\r\n";
  const std::string bad = "X-AntiSpam-Status: word\r\nSubject: b\r\n\r\nbody\r\n";
  for (const bool earlierBuild : {false, true}) {
    SCOPED_TRACE(earlierBuild ? "earlier" : "current");
    // Each build gets a folder of its own, because learning writes marks into the message files
    // and the second run would otherwise meet those of the first.
    testsupport::TempDir d;
    if (earlierBuild) earlier::ResetEarlierState();
    else core::ResetLibraryState();
    testsupport::UseStoreInstallation(d);
    fs::create_directories(d.file("mail/a/~spam"));
    d.write("mail/a/bad.tmp", bad);
    d.write("mail/a/~spam/s.tmp", good);
    const std::string box = d.winPath() + "mail\\a\\";
    const std::string spam = box + "~spam\\";
    bool found = false;
    if (earlierBuild) {
      std::string error;
      // The account folder is learned before the spam folder. The failure at bad.tmp therefore
      // leaves s.tmp without a mark, and the error text quotes the offending value.
      EXPECT_FALSE(earlier::LearnAccountFolders(box, spam, &error));
      EXPECT_NE(error.find("word"), std::string::npos) << error;
      // The spam folder was never reached.
      core::ReadHeaderValue(spam + "s.tmp", "X-AntiSpam-Status:", found);
      EXPECT_FALSE(found);
      // The message that stopped the run must still be byte for byte what it was.
      EXPECT_EQ(d.read("mail/a/bad.tmp"), bad);
    } else {
      delivery::TSMTPConnection c;
      // The current build learns one folder per call, and the last argument says whether its
      // messages count as spam. The bad mark in the first call does not keep the second from
      // marking s.tmp with 1.
      antispam::IndexFolderMessages(c, box, false);
      antispam::IndexFolderMessages(c, spam, true);
      EXPECT_EQ(core::Trim(core::ReadHeaderValue(spam + "s.tmp", "X-AntiSpam-Status:", found)), "1");
    }
  }
  // Without a bad mark the earlier run learns both folders.
  testsupport::TempDir d;
  earlier::ResetEarlierState();
  testsupport::UseStoreInstallation(d);
  fs::create_directories(d.file("mail/a/~spam"));
  d.write("mail/a/g.tmp", good);
  d.write("mail/a/~spam/s.tmp", good);
  const std::string box = d.winPath() + "mail\\a\\";
  EXPECT_TRUE(earlier::LearnAccountFolders(box, box + "~spam\\"));
  bool found = false;
  // The mark depends on the folder: 1 for the message under ~spam and 0 for the one in the account
  // folder, although both files have the same text.
  EXPECT_EQ(core::Trim(core::ReadHeaderValue(box + "~spam\\s.tmp", "X-AntiSpam-Status:", found)), "1");
  EXPECT_EQ(core::Trim(core::ReadHeaderValue(box + "g.tmp", "X-AntiSpam-Status:", found)), "0");
}

}  // namespace
