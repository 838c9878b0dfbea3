// Property-name table: the reader of the API constants file, the lookups by
// name and number, the COM resolution, and the shipped constants file
// checked against the field tables of the records it names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/frame.h"
#include "api/propnames.h"
#include "api/remote.h"
#include "api/schedules.h"
#include "api/wiring.h"
#include "core/state.h"
#include "platform/fs.h"
#include "store/account_fields.h"
#include "store/apiconstants.h"
#include "store/config.h"
#include "store/config_table.h"
#include "store/domain_fields.h"
#include "store/sample_installation.h"
#include "testsupport/apisample.h"
#include "testsupport/tempdir.h"

namespace {

using api::kPropDate;
using api::kPropInteger;
using api::kPropText;
using api::PropEntry;
using api::PropFamily;
using platform::FieldKind;

// ---- Parsing rules ----

struct LineCase {
  // One line of the constants file without a line end. The fields after it hold the name, number
  // and type the parser must give for it.
  const char* line;
  const char* name;
  int32_t value;
  uint8_t type;
};

// Each row is handed to the parser as a complete text of its own, so the last line of a file needs
// no line end to be taken. For "x = $1F; // Date" the "$" marks a hex number, giving 31, and the
// word in the comment gives the date type.
TEST(ApiConstantsParse, OneLineGivesOneEntry) {
  const LineCase cases[] = {
      // mixed case and leading blanks; "string" in the comment
      {"   MixedCase_Name = 6; // String", "mixedcase_name", 6, kPropText},
      {"x = $1F; // Date", "x", 31, kPropDate},
      {"y = $ff; // integer", "y", 255, kPropInteger},
      {"plain = 42; // integer", "plain", 42, kPropInteger},
      {"neg = -7; // integer", "neg", -7, kPropInteger},
      // the value ends at the next "=" and at its first ";"
      {"two = 5 = 9; // integer", "two", 5, kPropInteger},
      {"nosemi = 12 // integer", "nosemi", 12, kPropInteger},
      {"empty = ; // integer", "empty", 0, kPropInteger},
      {"junk = abc; // integer", "junk", 0, kPropInteger},
      // the type words are sought in the whole line, name included
      {"  string_name = 3; // integer", "string_name", 3, kPropText},
      {"a = 1; // a date or a string", "a", 1, kPropText},
      {"b = 1; // the update", "b", 1, kPropInteger},  // "update" has no blank before "date"
      // lower-cased by the 8-bit code page
      {"\xC4" "Bc = 2; // integer", "\xE4" "bc", 2, kPropInteger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto entries = api::ParseApiConstants(c.line);
    // A fatal check, because the lines below read entries[0] and would run past the end of an
    // empty result.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
    EXPECT_EQ(entries[0].value, c.value);
    EXPECT_EQ(entries[0].type, c.type);
  }
}

// A line needs both an "=" and a "//" to count: "a = 1;" has only the first and "// a comment"
// only the second. The "=" inside "b := 2" does not help either, as that line has no comment.
TEST(ApiConstantsParse, LinesWithoutEqualsOrCommentAreSkipped) {
  const char* skipped[] = {"unit propnames;", "a = 1;", "// a comment", "const", "", "b := 2"};
  for (const char* line : skipped) EXPECT_TRUE(api::ParseApiConstants(line).empty()) << line;
}

TEST(ApiConstantsParse, EveryLineEndFormAndFileOrder) {
  // The four lines end in CR LF, LF, a lone CR and nothing at all. Were the lone CR not a line
  // end, "c" and "d" would merge and only three entries would come back.
  auto entries = api::ParseApiConstants(
      "a = 1; // integer\r\nb = 2; // string\nc = 3; // date\rd = 4; // integer");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[1].type, kPropText);
  EXPECT_EQ(entries[2].type, kPropDate);
  EXPECT_EQ(entries[3].value, 4);
}

// Both limits concern long input: a name of 200 characters keeps its first 127 and its line still
// gives an entry, while the number of entries is not capped at 200.
TEST(ApiConstantsParse, LongNamesAreCutTo127AndTablesGrowPast200) {
  std::string longName(200, 'n');
  auto one = api::ParseApiConstants(longName + " = 1; // integer");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, std::string(127, 'n'));

  std::string text;
  // Name, number and position agree for each line, so checking the last entry (p449 at index 449)
  // also shows that no line was dropped or moved before it.
  for (int i = 0; i < 450; ++i) text += "p" + std::to_string(i) + " = " + std::to_string(i) + "; // integer\r\n";
  auto many = api::ParseApiConstants(text);
  ASSERT_EQ(many.size(), 450u);
  EXPECT_EQ(many[449].name, "p449");
  EXPECT_EQ(many[449].value, 449);
}

// ---- The table of an installation ----

class PropTable : public ::testing::Test {
 protected:
  // Creates the installation folder but no constants file, so each test starts from the "file is
  // missing" state and writes what it needs.
  void SetUp() override {
    ASSERT_TRUE(platform::CreateFolders(dir.file("inst")));
    Reset();
  }
  // The loaded table belongs to the library state and not to the fixture. Without this reset a
  // later test would see the entries and folders of this one.
  void TearDown() override { core::ResetLibraryState(); }
  // Starts a new library state on the same folders. Tests call it again after changing the file,
  // since a table already loaded is not read a second time. The folders are set after the reset so
  // that the new state points at the test's installation.
  void Reset() {
    core::ResetLibraryState();
    store::SetFolders(dir.winPath() + "inst\\", dir.winPath() + "inst\\config\\");
  }
  // Writes the constants file at the first candidate place.
  void WriteFile(const std::string& text, const std::string& rel = "inst/api/pascal/propnames.pas") {
    std::string path = dir.file(rel);
    // Keeps everything up to and including the last slash, so "inst/api/pascal/propnames.pas"
    // creates "inst/api/pascal/" before the file is written there.
    ASSERT_TRUE(platform::CreateFolders(path.substr(0, path.rfind('/') + 1)));
    ASSERT_TRUE(platform::WriteFileAtomic(path, text));
  }
  // Turns a refusal into its text so that a test can compare the whole message. A lookup that
  // succeeds gives "(found)", which matches no expected message; an exception of another type is
  // not caught and fails the test.
  std::string NotFoundMessage(const std::string& command, PropFamily f = PropFamily::Any) {
    try {
      api::FindVariableIndex(command, f);
    } catch (const api::PropertyNotFound& e) {
      return e.what();
    }
    return "(found)";
  }

  // As a member it outlives TearDown, so the folder is still there while the library state is
  // being reset.
  testsupport::TempDir dir;
};

// Six lines give entries, at indexes 0 to 5 in this order; the "unit", "const" and "end." lines
// have no "=" and are skipped. The numbers 40 and 19 each occur twice, for the tests of duplicates
// and of families.
const char* const kSample =
    "unit sample;\r\n"
    "const\r\n"
    "  Mixed_Name = 6; // string\r\n"
    "  first_dup  = 40; // date\r\n"
    "  second_dup = 40; // integer\r\n"
    "  hexed      = $1F; // integer\r\n"
    "  cfg_port   = 19; // integer\r\n"
    "  u_expiry   = 19; // date\r\n"
    "end.\r\n";

// The result is a position in the table and not the property number: "31" finds hexed, whose $1F
// is 31, at index 3.
TEST_F(PropTable, NamesInAnyCaseAndNumbersFindTheirEntry) {
  WriteFile(kSample);
  EXPECT_EQ(api::FindVariableIndex("mixed_name"), 0);
  EXPECT_EQ(api::FindVariableIndex("MIXED_NAME"), 0);
  EXPECT_EQ(api::FindVariableIndex("6"), 0);
  EXPECT_EQ(api::FindVariableIndex("31"), 3);
  // digits followed by letters: the number of the leading digits
  EXPECT_EQ(api::FindVariableIndex("6abc"), 0);
  // two lines of one number: the first in file order
  EXPECT_EQ(api::FindVariableIndex("40"), 1);
  // The second line of a shared number can still be reached by its name, though "40" stops at
  // first_dup.
  EXPECT_EQ(api::FindVariableIndex("second_dup"), 2);
  // An empty command gives -1 instead of raising PropertyNotFound, so a caller has to test for it
  // before using the index.
  EXPECT_EQ(api::FindVariableIndex(""), -1);
  EXPECT_EQ(api::ApiConstants().size(), 6u);
}

TEST_F(PropTable, UnknownNamesAndNumbersRaiseNotFound) {
  WriteFile(kSample);
  // a name is lower-cased, not trimmed
  EXPECT_EQ(NotFoundMessage(" Mixed_Name"), "Property  mixed_name not found");
  // The message shows the command after lower-casing. It has no ending about the constants file,
  // because here one was loaded.
  EXPECT_EQ(NotFoundMessage("Nothing"), "Property nothing not found");
  EXPECT_EQ(NotFoundMessage("7"), "Property 7 not found");
  // the command is cut to 255 characters
  std::string longCmd(300, 'q');
  EXPECT_EQ(NotFoundMessage(longCmd), "Property " + std::string(255, 'q') + " not found");
}

TEST_F(PropTable, NoFileLeavesTheTableEmpty) {
  EXPECT_TRUE(api::ApiConstants().empty());
  EXPECT_FALSE(api::ApiConstantsLoaded());
  // The refusal names the file that is missing.
  const std::string missing = ": the constants file " + dir.winPath() + "inst\\api\\pascal\\propnames.pas is missing";
  // With no file both a name and a number are refused, and the message then carries the full path
  // of the first candidate place.
  EXPECT_EQ(NotFoundMessage("cfg_smtp_port"), "Property cfg_smtp_port not found" + missing);
  EXPECT_EQ(NotFoundMessage("27"), "Property 27 not found" + missing);
  EXPECT_EQ(api::FindVariableIndex(""), -1);
  // a missing file does not count as loaded: once it is there, the next
  // lookup of the same library state reads it
  WriteFile(kSample);
  EXPECT_EQ(api::FindVariableIndex("mixed_name"), 0);
  EXPECT_EQ(api::ApiConstants().size(), 6u);
}

// The files are written from the last candidate to the first, so each new one must win over those
// already there. In the other order the first file would hide the rest and nothing would be shown
// about their rank.
TEST_F(PropTable, CandidatePlacesInOrder) {
  const std::string install = dir.winPath() + "inst\\";
  EXPECT_EQ(api::FindApiConstantsFile(install), "");
  WriteFile("c = 3; // integer", "api/propnames.pas");  // <install>..\api\ .
  // The last place lies beside the installation folder, not in it, and the ".." is kept in the
  // returned path.
  EXPECT_EQ(api::FindApiConstantsFile(install), install + "..\\api\\propnames.pas");
  WriteFile("b = 2; // integer", "inst/propnames.pas");
  EXPECT_EQ(api::FindApiConstantsFile(install), install + "propnames.pas");
  WriteFile("a = 1; // integer");
  EXPECT_EQ(api::FindApiConstantsFile(install), install + "api\\pascal\\propnames.pas");
  // This is the first call here that loads the table, and by now all three files exist. A size of
  // one shows that the first file found is used alone and the files are not merged.
  ASSERT_EQ(api::ApiConstants().size(), 1u);
  EXPECT_EQ(api::ApiConstants()[0].name, "a");

  // the third place alone is read too
  ASSERT_TRUE(platform::DeleteFile(dir.file("inst/api/pascal/propnames.pas")));
  ASSERT_TRUE(platform::DeleteFile(dir.file("inst/propnames.pas")));
  // The table with "a" is already loaded, so deleting its file changes nothing until the state is
  // reset.
  Reset();
  EXPECT_EQ(api::FindVariableIndex("c"), 0);
}

TEST_F(PropTable, LoadedOncePerLibraryState) {
  WriteFile("a = 1; // integer");
  EXPECT_EQ(api::FindVariableIndex("a"), 0);
  WriteFile("a = 1; // integer\r\nb = 2; // integer");
  // An explicit load after a successful one leaves the table as it is, so "b" stays unknown
  // although the file now has it.
  api::LoadApiConstants();
  EXPECT_EQ(NotFoundMessage("b"), "Property b not found");
  Reset();
  EXPECT_EQ(api::FindVariableIndex("b"), 1);
}

// Nothing touches the table before the threads start, so the first load happens among them. A
// table filled twice would show as a size other than 300.
TEST_F(PropTable, ConcurrentFirstCallsLoadOneTable) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "p" + std::to_string(i) + " = " + std::to_string(i) + "; // integer\r\n";
  WriteFile(text);
  // Shared by all the threads, hence atomic; they only count mismatches, and the one gtest check
  // runs after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&wrong, t] {
      // Index and number are equal in this file, so thread 0 expects 299 for "p299" and thread 7
      // expects 292 for "p292".
      if (api::FindVariableIndex("p" + std::to_string(299 - t)) != 299 - t) ++wrong;
      if (api::ApiConstants().size() != 300u) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A family narrows which entries may match, but the index returned still counts from the start of
// the whole table: "19" gives 4 for Config and 5 for Account.
TEST_F(PropTable, FamiliesKeepNumbersAndNamesApart) {
  WriteFile(kSample);
  // the whole table: number 19 is the first line that declares it
  EXPECT_EQ(api::FindVariableIndex("19"), 4);
  EXPECT_EQ(api::FindVariableIndex("19", PropFamily::Config), 4);
  EXPECT_EQ(api::FindVariableIndex("19", PropFamily::Account), 5);
  EXPECT_EQ(api::FindVariableIndex("u_expiry", PropFamily::Account), 5);
  // The name is in the table, but its prefix is not that of the account family, so it is refused
  // as if it did not exist.
  EXPECT_EQ(NotFoundMessage("cfg_port", PropFamily::Account), "Property cfg_port not found");
  EXPECT_EQ(NotFoundMessage("6", PropFamily::Domain), "Property 6 not found");
}

// Resolving gives the property number and type where FindVariableIndex gives a position. The
// second argument says whether the command was an empty VARIANT, and the third is the kind of the
// value passed, if there is one.
TEST_F(PropTable, ResolveVariableForGettersAndSetters) {
  WriteFile(kSample);
  using api::ValueKind;
  auto r = api::ResolveVariable("Mixed_Name", false, std::nullopt);
  EXPECT_EQ(r.number, 6);
  EXPECT_EQ(r.type, kPropText);
  // a found entry decides the type whatever the value
  r = api::ResolveVariable("40", false, ValueKind::Text);
  EXPECT_EQ(r.number, 40);
  EXPECT_EQ(r.type, kPropDate);
  r = api::ResolveVariable("19", false, std::nullopt, PropFamily::Account);
  EXPECT_EQ(r.number, 19);
  EXPECT_EQ(r.type, kPropDate);

  // empty command of an empty VARIANT: number 0, type from the value
  struct {
    std::optional<ValueKind> value;
    uint8_t type;
  } const empties[] = {{std::nullopt, kPropText},
                       {ValueKind::Date, kPropDate},
                       {ValueKind::Text, kPropText},
                       {ValueKind::Other, kPropInteger}};
  // The value kind counts only in this case. No value at all gives text, the same as a text value,
  // and Other falls to integer.
  for (const auto& e : empties) {
    r = api::ResolveVariable("", true, e.value);
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.type, e.type);
  }
  // an empty text does not convert to a number: the defaults stand
  r = api::ResolveVariable("", false, std::nullopt);
  EXPECT_EQ(r.number, 0);
  EXPECT_EQ(r.type, kPropInteger);
  // Passing a value does not rescue an unknown name: the defaults are for empty commands.
  EXPECT_THROW(api::ResolveVariable("nothing", false, ValueKind::Text), api::PropertyNotFound);
}

// ---- The shipped file ----

TEST_F(PropTable, InstalledFileIsTheDataFileAndLoads) {
  // Puts the constants text built into the program at the first candidate place, so the lookups
  // further down read it as they would in a real installation.
  ASSERT_TRUE(store::InstallApiConstants(dir.path() + "/inst"));
  std::string installed;
  ASSERT_TRUE(platform::ReadWholeFile(dir.file("inst/api/pascal/propnames.pas"), installed));
  EXPECT_EQ(installed, store::ApiConstantsText());
  const char* src = std::getenv("MA_SOURCE_DIR");
  // The comparison with the source tree runs only where the variable is set and not empty;
  // elsewhere the test still checks the installed copy against the built-in text.
  if (src != nullptr && *src != '\0') {
    std::string data;
    ASSERT_TRUE(platform::ReadWholeFile(std::string(src) + "/data/api/pascal/propnames.pas", data));
    EXPECT_EQ(data, installed) << "run tools/embed_api_constants.py after changing the data file";
  }
  EXPECT_GT(api::ApiConstants().size(), 500u);
  auto r = api::ResolveVariable("CFG_SMTP_PORT", false, std::nullopt);
  EXPECT_EQ(r.number, 27);
  EXPECT_EQ(r.type, kPropInteger);
  r = api::ResolveVariable("u_expiry_date", false, std::nullopt);
  EXPECT_EQ(r.number, 19);
  EXPECT_EQ(r.type, kPropDate);
}

// Entries of the shipped file by family: number -> entries.
struct Family {
  // A list for each number, so that two lines with the same number are both kept and ExpectFamily
  // can report them.
  std::map<int32_t, std::vector<PropEntry>> byNumber;
};

// Sorts the built-in text by name prefix, without using the library state or an installed file. An
// entry that fits two prefixes is filed under both, and one that fits none is left out; either way
// the owner count is not 1 and the test fails.
std::map<PropFamily, Family> ShippedFamilies() {
  std::map<PropFamily, Family> out;
  const PropFamily families[] = {PropFamily::Config, PropFamily::Account, PropFamily::Domain,
                                 PropFamily::RemoteAccount, PropFamily::Schedule,
                                 PropFamily::Statistics};
  for (const auto& e : api::ParseApiConstants(store::ApiConstantsText())) {
    int owners = 0;
    for (PropFamily f : families) {
      auto p = api::PropFamilyPrefix(f);
      // A name shorter than the prefix simply compares unequal, so no length check is needed
      // first.
      if (e.name.compare(0, p.size(), p) == 0) {
        out[f].byNumber[e.value].push_back(e);
        ++owners;
      }
    }
    // A non-fatal check, since gtest's fatal ones return without a value and cannot be used in a
    // function that returns a map.
    EXPECT_EQ(owners, 1) << e.name << " belongs to no family or to several";
  }
  return out;
}

// Maps the storage kind of a record field to the type its line must declare. Byte fields count as
// text and F64 fields as dates; the remaining kinds all fall to integer.
uint8_t TypeOfKind(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
    case FieldKind::CText:
    case FieldKind::Bytes: return kPropText;
    case FieldKind::F64: return kPropDate;
    default: return kPropInteger;
  }
}

// Every number of `expected` has exactly one line of that type, and the
// family has no other number.
void ExpectFamily(const Family& fam, const std::map<int32_t, uint8_t>& expected, const char* what) {
  SCOPED_TRACE(what);
  for (const auto& [number, type] : expected) {
    auto it = fam.byNumber.find(number);
    if (it == fam.byNumber.end()) {
      // Records the failure and goes on, so one run lists all the missing numbers. It also keeps
      // the end iterator from being read below.
      ADD_FAILURE() << "no line for " << number;
      continue;
    }
    // Fatal for this function only: the numbers after it go unchecked, and control returns to the
    // calling test.
    ASSERT_EQ(it->second.size(), 1u) << "several lines for " << number;
    EXPECT_EQ(it->second[0].type, type) << it->second[0].name;
  }
  // The opposite direction: a number in the file that the tables do not know. Reading entries[0]
  // is valid because a list is created only when an entry is added to it.
  for (const auto& [number, entries] : fam.byNumber)
    EXPECT_TRUE(expected.count(number)) << entries[0].name << " = " << number << " is no property";
}

TEST(ShippedConstants, NamesAreUniqueAndUsableInQueries) {
  std::set<std::string> names;
  for (const auto& e : api::ParseApiConstants(store::ApiConstantsText())) {
    // The parser has already lower-cased the names, so two that differ only in case are caught as
    // duplicates too. The insert reports false when the name was there before.
    EXPECT_TRUE(names.insert(e.name).second) << "duplicate name " << e.name;
    EXPECT_EQ(e.name.find_first_of(" ='\"();"), std::string::npos) << e.name;
    EXPECT_FALSE(e.name.empty());
  }
}

TEST(ShippedConstants, ConfigurationSettingsMatchTheFieldTable) {
  std::map<int32_t, uint8_t> expected;
  for (size_t i = 0; i < store::kConfigFieldCount; ++i) {
    const auto& f = store::kConfigFields[i].field;
    // Checked before the assignment, which would otherwise silently replace the first of two rows
    // with the same number.
    EXPECT_FALSE(expected.count(f.number));
    expected[f.number] = TypeOfKind(f.kind);
  }
  // Numbers computed or held outside the record.
  const std::map<int32_t, uint8_t> computed = {
      {126, kPropInteger}, {148, kPropText},    {149, kPropText},    {321, kPropText},
      {355, kPropText},    {374, kPropText},    {382, kPropText},    {431, kPropText},
      {170, kPropText},    {210, kPropText},    {266, kPropText},    {326, kPropText},
      {327, kPropText},    {328, kPropText},    {329, kPropText},    {330, kPropInteger},
      {331, kPropText},    {364, kPropText},    {375, kPropInteger}, {376, kPropInteger},
      {377, kPropInteger}, {378, kPropInteger}, {379, kPropInteger}, {380, kPropInteger},
      {381, kPropInteger}, {4096, kPropText},   {4097, kPropText},   {4098, kPropInteger}};
  for (const auto& [n, t] : computed) {
    // Keeps the list above apart from the field table; 4098 alone may be in both, and then the
    // type given here replaces the one from the table.
    EXPECT_TRUE(expected.count(n) == 0 || n == 4098) << n << " is also a table row";
    expected[n] = t;
  }
  // The index operator gives an empty family when no entry has the prefix, so a family lost from
  // the file shows up as a missing line for each number. The temporary map lives until the call
  // returns.
  ExpectFamily(ShippedFamilies()[PropFamily::Config], expected, "settings");
}

TEST(ShippedConstants, AccountPropertiesMatchTheFieldTable) {
  std::map<int32_t, uint8_t> expected;
  for (size_t i = 0; i < store::kUserFieldCount; ++i) {
    const auto& u = store::kUserFields[i];
    uint8_t t = TypeOfKind(u.field.kind);
    // These two rules are handed out as text whatever the field's storage kind is, so they
    // override the type derived from it.
    if (u.rule == store::UserFieldRule::Character || u.rule == store::UserFieldRule::WholeRecord)
      t = kPropText;
    expected[u.field.number] = t;
  }
  ExpectFamily(ShippedFamilies()[PropFamily::Account], expected, "accounts");
}

TEST(ShippedConstants, DomainPropertiesMatchTheFieldTable) {
  std::map<int32_t, uint8_t> expected;
  for (size_t i = 0; i < store::kDomainFieldCount; ++i)
    expected[store::kDomainFields[i].number] = TypeOfKind(store::kDomainFields[i].kind);
  // Added after the loop, so the whole record is expected as text even if a table row had its
  // number.
  expected[store::domainprop::kWholeRecord] = kPropText;
  ExpectFamily(ShippedFamilies()[PropFamily::Domain], expected, "domains");
}

TEST(ShippedConstants, RemoteAccountPropertiesMatchTheFieldTable) {
  std::map<int32_t, uint8_t> expected;
  for (size_t i = 0; i < api::kRemoteAccountFieldCount; ++i)
    expected[api::kRemoteAccountFields[i].number] = TypeOfKind(api::kRemoteAccountFields[i].kind);
  ExpectFamily(ShippedFamilies()[PropFamily::RemoteAccount], expected, "remote accounts");
}

TEST(ShippedConstants, SampleInstallationShipsTheFile) {
  testsupport::TempDir dir;
  // A fatal failure inside the helper ends only the helper; this wrapper ends the test as well, so
  // nothing below runs on a half-started installation.
  ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  // The sample installation is the temporary folder itself, not an "inst" folder below it as in
  // the fixture.
  EXPECT_TRUE(platform::IsFile(dir.winPath() + "api\\pascal\\propnames.pas"));
  auto r = api::ResolveVariable("cfg_mail_folder", false, std::nullopt);
  EXPECT_EQ(r.number, 23);
  EXPECT_EQ(r.type, kPropText);
  // A plain TEST has no TearDown of the fixture, so the state of the sample installation has to be
  // dropped here.
  core::ResetLibraryState();
}

// Schedule fields have no table: the numbers the reader knows are probed.
TEST(ShippedConstants, ScheduleFieldsMatchTheReader) {
  testsupport::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  std::vector<uint8_t> schedule(api::kScheduleRecordSize, 0);
  std::vector<char> out(4096);
  std::map<int32_t, uint8_t> expected;
  // The range begins below zero and runs well past the 15 known numbers, so a number the reader
  // accepts at either edge is noticed.
  for (int32_t id = -2; id < 64; ++id) {
    int32_t n = api::GetScheduleSettingImpl(schedule.data(), api::kScheduleRecordSize, 0, id,
                                            out.data(), static_cast<int32_t>(out.size()));
    ASSERT_NE(n, -3) << id;
    // A result of -1 is taken as an unknown number and leaves no expectation. Any other result
    // counts as known, even on this record of zeros.
    if (n != -1) expected[id] = id == 15 ? kPropText : kPropInteger;  // 15: the whole schedule
  }
  // The fixed count catches a field lost from the reader even when its line was lost from the file
  // at the same time, which the comparison below would let pass.
  EXPECT_EQ(expected.size(), 15u);
  ExpectFamily(ShippedFamilies()[PropFamily::Schedule], expected, "schedules");
  core::ResetLibraryState();
}

// Every counter the reader knows has one stat_ name (the start time a
// date), and no stat_ name is something else.
TEST(ShippedConstants, ServiceCountersMatchTheReader) {
  testsupport::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testsupport::StartSampleApi(dir));
  std::vector<uint8_t> counters(120, 0);
  std::vector<char> out(64);
  std::map<int32_t, uint8_t> expected;
  for (int32_t id = -2; id < 64; ++id) {
    int32_t n = api::GetServiceStatistic(counters.data(), 120, id, out.data(),
                                         static_cast<int32_t>(out.size()));
    // Any result that is not negative marks a known counter. Number 0 is the start time, so its
    // line must declare a date.
    if (n >= 0) expected[id] = id == 0 ? kPropDate : kPropInteger;
  }
  // Guards the probe itself: if the reader refused everything, the expected set would be empty and
  // only this count would say so plainly.
  EXPECT_EQ(expected.size(), 25u);
  ExpectFamily(ShippedFamilies()[PropFamily::Statistics], expected, "service counters");
  core::ResetLibraryState();
}

// ---- Settings by number without the installation's file ----

// Without a constants file a number is looked up in the table as it ships:
// its number and type, the family kept apart; names still need the file.
// Once a file is there, it decides.
TEST_F(PropTable, NumbersWithoutAFileTakeTheShippedTable) {
  using api::ValueKind;
  // The command "11" appears for two families with different types, so a lookup that ignored the
  // family would fail one of the rows.
  struct Case {
    const char* command;
    PropFamily family;
    int32_t number;
    uint8_t type;
  } cases[] = {
      {"27", PropFamily::Config, 27, kPropInteger},  // cfg_smtp_port
      {"11", PropFamily::Config, 11, kPropText},     // cfg_host_name
      {"11abc", PropFamily::Config, 11, kPropText},
      {"19", PropFamily::Account, 19, kPropDate},      // u_expiry_date
      {"11", PropFamily::Domain, 11, kPropInteger},    // dom_disk_quota, not cfg_host_name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = api::ResolveVariableOrShippedNumber(c.command, false, ValueKind::Other, c.family);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.type, c.type);
  }
  const std::string missing = ": the constants file " + dir.winPath() + "inst\\api\\pascal\\propnames.pas is missing";
  // Like NotFoundMessage, but through the lookup that falls back to the shipped table. It returns
  // strings by value, since the exception's text is gone after the catch block.
  auto refusal = [](const std::string& command, PropFamily f) {
    try {
      api::ResolveVariableOrShippedNumber(command, false, std::nullopt, f);
    } catch (const api::PropertyNotFound& e) {
      return std::string(e.what());
    }
    return std::string("(resolved)");
  };
  // cfg_smtp_port is in the shipped file as number 27, yet the name is refused: the fallback
  // serves numbers only. A number the shipped table lacks, such as 99999, gets the same message.
  EXPECT_EQ(refusal("cfg_smtp_port", PropFamily::Config), "Property cfg_smtp_port not found" + missing);
  EXPECT_EQ(refusal("99999", PropFamily::Config), "Property 99999 not found" + missing);
  // An empty command is no number: as ResolveVariable.
  EXPECT_EQ(api::ResolveVariableOrShippedNumber("", true, std::nullopt).type, kPropText);

  // A file, once there, decides: number 27 is what it says.
  WriteFile("cfg_other = 27; // string\r\n");
  Reset();
  const auto r = api::ResolveVariableOrShippedNumber("27", false, std::nullopt, PropFamily::Config);
  // The shipped table has 27 as an integer; the text type shows that the line just written was
  // used.
  EXPECT_EQ(r.type, kPropText);
  // The shipped table knows 11, but once a file is loaded there is no fallback for the numbers it
  // leaves out. The message has no ending because the file was found and read.
  EXPECT_EQ(refusal("11", PropFamily::Config), "Property 11 not found");
}

// A file the rule names but that cannot be read is reported as such.
TEST_F(PropTable, AFileThatCannotBeReadIsNamed) {
  // The rule receives the installation folder and returns the path to read. This one points into a
  // folder that was not created, so the message must give that path and say "could not be read"
  // instead of "is missing".
  api::SetApiConstantsFileRule([](const std::string& install) { return install + "gone\\propnames.pas"; });
  EXPECT_EQ(NotFoundMessage("cfg_smtp_port"), "Property cfg_smtp_port not found: the constants file " +
                                                  dir.winPath() + "inst\\gone\\propnames.pas could not be read");
}

}  // namespace
