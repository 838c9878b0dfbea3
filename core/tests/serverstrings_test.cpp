/*
 * Tests how texts from strings.dat take the place of the built-in server texts. LoadServerStrings
 * reads the file from a folder, ParseStringsValue turns each quoted value into plain text, and
 * ServerText or ListServerText then returns the result, while the Default functions still give the
 * built-in wording. Replaced texts are library-wide state, so the fixture resets it before and
 * after each test. The last test works on the name table alone, with a local table and callbacks
 * that record which entry was hit.
 */
#include "core/serverstrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/servertexts.h"
#include "core/state.h"
#include "testsupport/tempdir.h"

namespace {

using core::ListServerTextId;
using core::ServerTextId;

class ServerStringsTest : public ::testing::Test {
 protected:
  void SetUp() override { core::ResetLibraryState(); }
  void TearDown() override { core::ResetLibraryState(); }

  // The loader gets the folder and finds strings.dat in it by itself. A second call in the same
  // test replaces the file but keeps the texts already loaded.
  void Load(const std::string& contents) {
    dir.write("strings.dat", contents);
    core::LoadServerStrings(dir.winPath());
  }

  // The framework makes a new fixture object for each test, so a file written by one is not found
  // by the next. The missing-file test needs that.
  testsupport::TempDir dir;
};

TEST(ParseStringsValue, PiecesOfAValue) {
  struct Case {
    std::string value, expected;
  };
  // Quoted text is added when its closing quote is reached, so an unclosed piece gives nothing. A
  // code is tested for 0 as a whole number and then cut to a byte: 321 - 256 = 65 gives "A", and
  // 256 is not 0 but leaves the byte 0, which is added.
  const std::vector<Case> cases = {
      {"'Message too long '", "Message too long "},
      {"'a'#13#10'b'", "a\r\nb"},
      {"'a' #13 , #10 x 'b'", "a\r\nb"},   // anything outside quotes is skipped
      {"'x'#0'y'", "xy"},                  // code 0 adds nothing
      {"#321", "A"},                       // codes are taken modulo 256
      {"#39'quoted'#39", "'quoted'"},     // a quote is written as a code
      {"'ab''cd'", "abcd"},                // two quotes close and reopen
      {"'#65 stays'", "#65 stays"},        // "#" inside quotes is text
      {"'unclosed", ""},
      {"'kept'then 'lost", "kept"},
      {"#", ""},
      {"#99999999999999999999999", std::string(1, static_cast<char>(0xFF))},  // no overflow
      {"#256", std::string(1, '\0')},      // not 0, so its character (0) is added
      {"plain words", ""},
  };
  for (const Case& c : cases) {
    // Old text in the output shows that it is replaced even when the value has no usable piece.
    std::string out = "stale";
    core::ParseStringsValue(c.value, out);
    EXPECT_EQ(out, c.expected) << c.value;
  }
}

TEST_F(ServerStringsTest, LinesReplaceTextsByName) {
  // Names match without regard to case, as "STRRC" and "clsmessageitem" show. The line for stRRB
  // is cut to 'one' before it is parsed. Lines that are skipped must not stop the ones after them.
  Load("stMaxList='Message too long '\r\n"
       "STRRC = 'Recipient: %s' \r\n"
       "cLSPassword='Wrong'#32'password'\r\n"
       "clsmessageitem='Item %d'\r\n"
       "stDeliveryTo=\r\n"              // empty value: skipped
       "=orphan\r\n"                    // empty name: skipped
       "stRRA\r\n"                      // no "=": skipped
       "NoSuchName='x'\r\n"
       "stChallengeSubject='not replaceable'\r\n"
       "\r\n"
       "stRRB='one'=two\r\n");           // the value ends at the second "="
  EXPECT_EQ(core::ServerText(ServerTextId::stMaxList), "Message too long ");
  EXPECT_EQ(core::ServerText(ServerTextId::stRRC), "Recipient: %s");
  EXPECT_EQ(core::ListServerText(ListServerTextId::cLSPassword), "Wrong password");
  EXPECT_EQ(core::ListServerText(ListServerTextId::clsMessageItem), "Item %d");
  // Compared with the default function and not with a literal, so the test holds when the built-in
  // wording changes.
  EXPECT_EQ(core::ServerText(ServerTextId::stDeliveryTo),
            core::DefaultServerText(ServerTextId::stDeliveryTo));
  EXPECT_EQ(core::ServerText(ServerTextId::stRRA),
            core::DefaultServerText(ServerTextId::stRRA));
  // The name exists but is not marked replaceable, so its line is treated like one with an unknown
  // name.
  EXPECT_EQ(core::ServerText(ServerTextId::stChallengeSubject),
            core::DefaultServerText(ServerTextId::stChallengeSubject));
  EXPECT_EQ(core::ServerText(ServerTextId::stRRB), "one");
}

TEST_F(ServerStringsTest, AQuotedEqualsSignCutsTheValueAndEmptiesTheText) {
  Load("stMaxSizeString='a=b'\r\n");
  // The cut leaves 'a without a closing quote, which parses to nothing. The value was not empty
  // before parsing, so it is not skipped, and the text really becomes empty.
  EXPECT_EQ(core::ServerText(ServerTextId::stMaxSizeString), "");
}

TEST_F(ServerStringsTest, EveryReplaceableNameIsAccepted) {
  std::string file;
  int names = 0;
  for (int i = 0; i < core::kServerTextCount; ++i) {
    const auto id = static_cast<ServerTextId>(i);
    if (!core::ServerTextReplaceable(id)) continue;
    // Each text contains its own name, for example stRRA='new stRRA', so a value stored under the
    // wrong id is noticed. These lines end in a bare line feed, which the loader must take as well
    // as CR LF.
    file += std::string(core::ServerTextName(id)) + "='new " + core::ServerTextName(id) + "'\n";
    ++names;
  }
  for (int i = 0; i < core::kListServerTextCount; ++i) {
    const auto id = static_cast<ListServerTextId>(i);
    file += std::string(core::ListServerTextName(id)) + "='new " + core::ListServerTextName(id) +
            "'\n";
    ++names;
  }
  // Counts the replaceable server texts and all list server texts together. Adding or removing one
  // means changing this number.
  EXPECT_EQ(names, 97);
  // All lines are loaded at once and checked afterwards, so an entry that overwrote another one
  // would show.
  Load(file);
  for (int i = 0; i < core::kServerTextCount; ++i) {
    const auto id = static_cast<ServerTextId>(i);
    if (core::ServerTextReplaceable(id)) {
      EXPECT_EQ(core::ServerText(id), std::string("new ") + core::ServerTextName(id));
    }
  }
  for (int i = 0; i < core::kListServerTextCount; ++i) {
    const auto id = static_cast<ListServerTextId>(i);
    EXPECT_EQ(core::ListServerText(id), std::string("new ") + core::ListServerTextName(id));
  }
}

TEST_F(ServerStringsTest, RepeatedLoadsAndMissingFile) {
  // No file: nothing changes, and nothing is registered.
  core::LoadServerStrings(dir.winPath());
  EXPECT_EQ(core::ListServerText(ListServerTextId::cLSError),
            core::DefaultListServerText(ListServerTextId::cLSError));

  Load("cLSError='first'\r\nstWarnLine='***'\r\n");
  Load("cLSError='second'\r\n");
  EXPECT_EQ(core::ListServerText(ListServerTextId::cLSError), "second");
  // A line gone from the file does not bring the default back.
  EXPECT_EQ(core::ServerText(ServerTextId::stWarnLine), "***");
  // The shared name table is empty again after a load, so repeated loads do not pile up entries.
  EXPECT_EQ(core::LocalizationTable().Count, 0u);
  EXPECT_TRUE(core::LocalizationTable().Items.empty());
}

TEST(LocalizationTable, GrowsByAHundredAndFindsTheFirstLowerCasedName) {
  core::TLocalizationStrings table;
  std::vector<std::string> hits;
  // The index is captured by value because the callbacks run after the loop has ended, while hits
  // is captured by reference to collect from all of them.
  for (int i = 0; i < 101; ++i)
    core::AddLocalizationString("Name" + std::to_string(i),
                                [&hits, i](const std::string& v) {
                                  hits.push_back(std::to_string(i) + ":" + v);
                                },
                                table);
  core::AddLocalizationString("NAME5", [&hits](const std::string& v) { hits.push_back("dup:" + v); },
                              table);
  EXPECT_EQ(table.Count, 102u);
  // Storage grows by 100 slots at a time: 101 names and one duplicate make 102 entries, so 200
  // slots. Count, not the size of Items, tells how many are in use.
  EXPECT_EQ(table.Items.size(), 200u);
  EXPECT_EQ(table.Items[0].Name, "name0");

  core::SetLocalizationString("nAmE5", "v", table);
  core::SetLocalizationString("unknown", "w", table);
  // Just one hit: the search stops at the first "name5" although a duplicate is stored, and the
  // unknown name is ignored without an error.
  EXPECT_EQ(hits, std::vector<std::string>{"5:v"});

  core::ClearLocalizationStrings(table);
  EXPECT_EQ(table.Count, 0u);
  // Clearing gives up the slots too and does not merely set Count to 0.
  EXPECT_TRUE(table.Items.empty());
}

}  // namespace
